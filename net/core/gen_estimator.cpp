// Rate estimators: a counter pair sampled every 250 ms << index (index 0
// to 5) with exponentially weighted averages of its byte and packet
// rates. The averages are kept scaled (bytes by 32, packets by 1024) so
// that the shifts lose little.
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <vexlo/jiffies.h>
#include <vexlo/rbtree.h>
#include <vexlo/rculist.h>
#include <vexlo/slab.h>
#include <vexlo/timer.h>

namespace {

struct gen_estimator {
    struct list_head list;
    struct gnet_stats_basic_packed *bstats;  // cleared under est_lock when killed
    struct gnet_stats_rate_est64 *rate_est;
    spinlock_t *stats_lock;
    int ewma_log;
    u32 last_packets;
    unsigned long avpps;  // packets per second << 10
    u64 last_bytes;
    u64 avbps;  // bytes per second << 5
    struct rcu_head e_rcu;
    struct rb_node node;
    struct gnet_stats_basic_cpu *cpu_bstats;
};

constexpr int EST_MAX_INTERVAL = 5;

struct gen_estimator_head {
    struct timer_list timer;
    struct list_head list;
};

gen_estimator_head elist[EST_MAX_INTERVAL + 1];

// Orders the timer's use of an estimator's counters against its kill.
DEFINE_RWLOCK(est_lock);

// Guards the tree and the lists' membership.
struct rb_root est_root = RB_ROOT;
DEFINE_SPINLOCK(est_tree_lock);

unsigned long est_period(int idx) { return ((unsigned long)HZ / 4) << idx; }

void est_timer(unsigned long arg)
{
    const int idx = (int)arg;
    struct gen_estimator *e;
    rcu_read_lock();
    list_for_each_entry_rcu(e, &elist[idx].list, list) {
        spin_lock(e->stats_lock);
        read_lock(&est_lock);
        if (e->bstats) {
            struct gnet_stats_basic_packed b = {0, 0};
            __gnet_stats_copy_basic(&b, e->cpu_bstats, e->bstats);
            u64 brate = (b.bytes - e->last_bytes) << (7 - idx);
            e->last_bytes = b.bytes;
            e->avbps += (brate >> e->ewma_log) - (e->avbps >> e->ewma_log);
            e->rate_est->bps = (e->avbps + 0xF) >> 5;
            u32 rate = (b.packets - e->last_packets) << (12 - idx);
            e->last_packets = b.packets;
            e->avpps = (u32)(e->avpps + (rate >> e->ewma_log) - (e->avpps >> e->ewma_log));
            e->rate_est->pps = ((u32)e->avpps + 0x1FF) >> 10;
        }
        read_unlock(&est_lock);
        spin_unlock(e->stats_lock);
    }
    if (!list_empty(&elist[idx].list))
        mod_timer(&elist[idx].timer, jiffies + est_period(idx));
    rcu_read_unlock();
}

void gen_add_node(struct gen_estimator *est)
{
    struct rb_node **p = &est_root.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        auto *e = rb_entry(parent, struct gen_estimator, node);
        if (est->bstats > e->bstats)
            p = &parent->rb_right;
        else
            p = &parent->rb_left;
    }
    rb_link_node(&est->node, parent, p);
    rb_insert_color(&est->node, &est_root);
}

struct gen_estimator *gen_find_node(const struct gnet_stats_basic_packed *bstats,
                                    const struct gnet_stats_rate_est64 *rate_est)
{
    struct rb_node *p = est_root.rb_node;
    while (p) {
        auto *e = rb_entry(p, struct gen_estimator, node);
        if (bstats > e->bstats)
            p = p->rb_right;
        else if (bstats < e->bstats || rate_est != e->rate_est)
            p = p->rb_left;
        else
            return e;
    }
    return nullptr;
}

void gen_free_estimator(struct rcu_head *head) { kfree(container_of(head, struct gen_estimator, e_rcu)); }

}  // namespace

extern "C" {

int gen_new_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_basic_cpu *cpu_bstats,
                      struct gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock, struct nlattr *opt)
{
    if (nla_len(opt) < (int)sizeof(struct gnet_estimator))
        return -EINVAL;
    auto *parm = static_cast<const struct gnet_estimator *>(nla_data(opt));
    if (parm->interval < -2 || parm->interval > 3)
        return -EINVAL;
    auto *est = static_cast<struct gen_estimator *>(kzalloc(sizeof(struct gen_estimator), GFP_KERNEL));
    if (!est)
        return -ENOBUFS;
    struct gnet_stats_basic_packed b = {0, 0};
    __gnet_stats_copy_basic(&b, cpu_bstats, bstats);
    const int idx = parm->interval + 2;
    est->bstats = bstats;
    est->rate_est = rate_est;
    est->stats_lock = stats_lock;
    est->ewma_log = parm->ewma_log;
    est->last_bytes = b.bytes;
    est->avbps = rate_est->bps << 5;
    est->last_packets = b.packets;
    est->avpps = (u32)(rate_est->pps << 10);
    est->cpu_bstats = cpu_bstats;

    spin_lock_bh(&est_tree_lock);
    if (!elist[idx].timer.function) {
        INIT_LIST_HEAD(&elist[idx].list);
        setup_timer(&elist[idx].timer, est_timer, (unsigned long)idx);
    }
    if (list_empty(&elist[idx].list))
        mod_timer(&elist[idx].timer, jiffies + est_period(idx));
    list_add_rcu(&est->list, &elist[idx].list);
    gen_add_node(est);
    spin_unlock_bh(&est_tree_lock);
    return 0;
}

void gen_kill_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_rate_est64 *rate_est)
{
    struct gen_estimator *e;
    spin_lock_bh(&est_tree_lock);
    while ((e = gen_find_node(bstats, rate_est)) != nullptr) {
        rb_erase(&e->node, &est_root);
        write_lock(&est_lock);
        e->bstats = nullptr;
        write_unlock(&est_lock);
        list_del_rcu(&e->list);
        call_rcu(&e->e_rcu, gen_free_estimator);
    }
    spin_unlock_bh(&est_tree_lock);
}

int gen_replace_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_basic_cpu *cpu_bstats,
                          struct gnet_stats_rate_est64 *rate_est, spinlock_t *stats_lock, struct nlattr *opt)
{
    gen_kill_estimator(bstats, rate_est);
    return gen_new_estimator(bstats, cpu_bstats, rate_est, stats_lock, opt);
}

bool gen_estimator_active(const struct gnet_stats_basic_packed *bstats, const struct gnet_stats_rate_est64 *rate_est)
{
    ASSERT_RTNL();
    spin_lock_bh(&est_tree_lock);
    bool res = gen_find_node(bstats, rate_est) != nullptr;
    spin_unlock_bh(&est_tree_lock);
    return res;
}

}  // extern "C"
