/* In-kernel cases of the neighbour tables, on a private table of the test
 * with its own small thresholds: the hash growing under its entries, the
 * forced collection when the table is full (and how often it may run), the
 * periodic collection and its threshold, flushing a device while a user
 * still holds an entry, proxy entries with and without a device,
 * per-device parameter sets, and changes announced on the netevent chain. */
#include "neighbour_internal.h"

#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <vexlo/netlink.h>
#include <vexlo/skbuff.h>
#include <vexlo/err.h>
#include <vexlo/ktest.h>
#include <vexlo/netdevice.h>
#include <vexlo/notifier.h>
#include <vexlo/percpu.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>

namespace {

int solicits;
int sent;
bool refuse_proxy;
struct neigh_parms *ctor_parms;  // the set new entries move to, when given

void kt_solicit(struct neighbour *, struct sk_buff *) { solicits++; }
void kt_error_report(struct neighbour *, struct sk_buff *skb) { kfree_skb(skb); }
int kt_output(struct neighbour *, struct sk_buff *skb)
{
    sent++;
    kfree_skb(skb);
    return 0;
}

const struct neigh_ops kt_ops = {
    .family = 12,
    .solicit = kt_solicit,
    .error_report = kt_error_report,
    .output = kt_output,
    .connected_output = kt_output,
};

u32 kt_hash(const void *pkey, const struct net_device *dev, u32 *rnd)
{
    u32 key;
    memcpy(&key, pkey, 4);
    return (key ^ (u32)(unsigned long)dev) * rnd[0];
}

bool kt_key_eq(const struct neighbour *n, const void *pkey) { return !memcmp(n->primary_key, pkey, 4); }

int kt_constructor(struct neighbour *n)
{
    n->ops = &kt_ops;
    n->output = kt_ops.output;
    if (ctor_parms) {
        neigh_parms_put(n->parms);
        n->parms = neigh_parms_clone(ctor_parms);
    }
    return 0;
}

int kt_pconstructor(struct pneigh_entry *) { return refuse_proxy ? -ENOMEM : 0; }

struct neigh_table kt_tbl;
const u8 mac[6] = {2, 0, 0, 0, 0x5e, 1};

// A fresh table in the slot no protocol of this system uses, with
// collection thresholds small enough to reach.
void tbl_up(int thresh1 = 1000, int base_reachable = 30 * HZ)
{
    memset(&kt_tbl, 0, sizeof(kt_tbl));
    kt_tbl.family = 12;
    kt_tbl.key_len = 4;
    kt_tbl.hash = kt_hash;
    kt_tbl.key_eq = kt_key_eq;
    kt_tbl.constructor = kt_constructor;
    kt_tbl.pconstructor = kt_pconstructor;
    kt_tbl.id = "ktest_cache";
    kt_tbl.parms.tbl = &kt_tbl;
    kt_tbl.parms.base_reachable_time = base_reachable;
    kt_tbl.parms.retrans_time = HZ;
    kt_tbl.parms.gc_stale_time = HZ / 10;
    kt_tbl.parms.delay_first_probe_time = 5 * HZ;
    kt_tbl.parms.mcast_solicit = 3;
    kt_tbl.parms.unres_qlen_bytes = 65536;
    kt_tbl.parms.proxy_qlen = 64;
    kt_tbl.gc_thresh1 = thresh1;
    kt_tbl.gc_thresh2 = 8;
    kt_tbl.gc_thresh3 = 12;
    solicits = sent = 0;
    refuse_proxy = false;
    ctor_parms = nullptr;
    neigh_table_init(NEIGH_DN_TABLE, &kt_tbl);
}

void tbl_down()
{
    neigh_table_clear(NEIGH_DN_TABLE, &kt_tbl);
    rcu_barrier();
}

unsigned long stat_sum(size_t offset)
{
    unsigned long sum = 0;
    for (int cpu = 0; cpu < nr_cpu_ids; cpu++)
        sum += *reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(per_cpu_ptr(kt_tbl.stats, cpu)) + offset);
    return sum;
}
#define STAT(field) stat_sum(offsetof(struct neigh_statistics, field))

struct neighbour *make(u32 key, struct net_device *dev)
{
    struct neighbour *n = neigh_create(&kt_tbl, &key, dev);
    return IS_ERR(n) ? nullptr : n;
}

// Whether the table still has an entry for the key on the device.
bool listed(u32 key, struct net_device *dev)
{
    struct neighbour *n = neigh_lookup(&kt_tbl, &key, dev);
    if (n)
        neigh_release(n);
    return n != nullptr;
}

void ktn_setup(struct net_device *dev)
{
    ether_setup(dev);
    static const struct net_device_ops ops = {};
    dev->netdev_ops = &ops;
}

struct net_device *test_dev()
{
    struct net_device *dev = alloc_netdev(0, "kneigh%d", NET_NAME_ENUM, ktn_setup);
    if (!dev)
        return nullptr;
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

void drop_dev(struct net_device *dev)
{
    unregister_netdev(dev);
    free_netdev(dev);
}

}  // namespace

// The ninth entry doubles the buckets and every entry is found again under
// the new seeds; a second creator gets the entry already in the hash; a
// match whose count already fell to 0 is not handed out but counts a hit.
KTEST(neigh, hash_grows_and_lookups)
{
    struct net_device *lo = init_net.loopback_dev;
    tbl_up();
    struct neighbour *held[9] = {};
    for (u32 i = 0; i < 8; i++)
        held[i] = make(0x0a000001 + i, lo);
    KT_EXPECT_EQ(t, kt_tbl.nht->hash_shift, 3u);
    held[8] = make(0x0a000009, lo);
    KT_EXPECT_EQ(t, kt_tbl.nht->hash_shift, 4u);
    KT_EXPECT_EQ(t, STAT(hash_grows), 1ul);
    int found = 0;
    for (u32 i = 0; i < 9; i++) {
        u32 key = 0x0a000001 + i;
        struct neighbour *n = neigh_lookup(&kt_tbl, &key, lo);
        found += held[i] && n == held[i];
        if (n)
            neigh_release(n);
    }
    KT_EXPECT_EQ(t, found, 9);

    u32 key = 0x0a000003;
    struct neighbour *again = __neigh_create(&kt_tbl, &key, lo, true);
    KT_EXPECT_TRUE(t, again == held[2]);
    KT_EXPECT_EQ(t, atomic_read(&kt_tbl.entries), 9);
    if (!IS_ERR_OR_NULL(again))
        neigh_release(again);

    // An entry on its way out: the count is 0 while it is still chained.
    unsigned long hits = STAT(hits), lookups = STAT(lookups);
    if (held[4]) {
        int saved = atomic_read(&held[4]->refcnt);
        atomic_set(&held[4]->refcnt, 0);
        key = 0x0a000005;
        KT_EXPECT_TRUE(t, neigh_lookup(&kt_tbl, &key, lo) == nullptr);
        atomic_set(&held[4]->refcnt, saved);
    }
    KT_EXPECT_EQ(t, STAT(hits), hits + 1);
    KT_EXPECT_EQ(t, STAT(lookups), lookups + 1);

    for (auto *n : held)
        if (n)
            neigh_release(n);
    tbl_down();
    KT_EXPECT_EQ(t, atomic_read(&kt_tbl.entries), 0);
}

// A full table refuses a new entry when nothing can be collected, takes
// one when an entry only the hash holds can go (never a permanent one),
// and between the two thresholds collects at most every five seconds.
KTEST(neigh, forced_collection)
{
    struct net_device *lo = init_net.loopback_dev;
    tbl_up();
    struct neighbour *held[12] = {};
    for (u32 i = 0; i < 12; i++)
        held[i] = make(0x0b000001 + i, lo);
    // 9 to 12 were made between the thresholds within five seconds of the
    // table's start: no collection ran for them.
    KT_EXPECT_EQ(t, STAT(forced_gc_runs), 0ul);
    u32 key = 0x0b0000ff;
    struct neighbour *n = neigh_create(&kt_tbl, &key, lo);
    KT_EXPECT_EQ(t, PTR_ERR(n), -ENOBUFS);
    KT_EXPECT_EQ(t, STAT(forced_gc_runs), 1ul);
    KT_EXPECT_EQ(t, atomic_read(&kt_tbl.entries), 12);

    // A permanent entry that only the hash holds still stays.
    if (held[0])
        neigh_update(held[0], mac, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN);
    neigh_release(held[0]);
    n = neigh_create(&kt_tbl, &key, lo);
    KT_EXPECT_EQ(t, PTR_ERR(n), -ENOBUFS);
    KT_EXPECT_TRUE(t, listed(0x0b000001, lo));

    // An ordinary one goes, and the new entry takes its place.
    neigh_release(held[1]);
    n = neigh_create(&kt_tbl, &key, lo);
    KT_EXPECT_TRUE(t, !IS_ERR(n));
    KT_EXPECT_TRUE(t, !listed(0x0b000002, lo));
    KT_EXPECT_EQ(t, atomic_read(&kt_tbl.entries), 12);
    if (!IS_ERR(n))
        neigh_release(n);  // the new one, too, is now held by the hash only

    // Below the top: a collection only once the last is five seconds old.
    neigh_release(held[2]);
    neigh_release(held[3]);
    unsigned long runs = STAT(forced_gc_runs);
    key = 0x0b000100;  // table at 12 with 3 unheld: the top forces a run
    n = neigh_create(&kt_tbl, &key, lo);
    KT_EXPECT_TRUE(t, !IS_ERR(n));
    KT_EXPECT_EQ(t, STAT(forced_gc_runs), runs + 1);
    int after = atomic_read(&kt_tbl.entries);  // 10: three collected, one made
    KT_EXPECT_EQ(t, after, 10);
    key = 0x0b000101;
    struct neighbour *m = neigh_create(&kt_tbl, &key, lo);
    KT_EXPECT_EQ(t, STAT(forced_gc_runs), runs + 1);
    if (!IS_ERR(m))
        neigh_release(m);  // only the hash holds it now
    kt_tbl.last_flush = jiffies - 6 * HZ;
    key = 0x0b000102;
    struct neighbour *k = neigh_create(&kt_tbl, &key, lo);
    KT_EXPECT_EQ(t, STAT(forced_gc_runs), runs + 2);
    KT_EXPECT_TRUE(t, !listed(0x0b000101, lo));

    for (u32 i = 4; i < 12; i++)
        if (held[i])
            neigh_release(held[i]);
    if (!IS_ERR(n))
        neigh_release(n);
    if (!IS_ERR(k))
        neigh_release(k);
    tbl_down();
}

// Waits for the periodic collection to run n more times (its timer does not
// wake an idle processor, so this polls), at most five seconds.
namespace {
bool wait_runs(unsigned long n)
{
    unsigned long until = STAT(periodic_gc_runs) + n;
    for (int i = 0; i < 100 && STAT(periodic_gc_runs) < until; i++)
        msleep(50);
    return STAT(periodic_gc_runs) >= until;
}
}  // namespace

// The periodic collection leaves a small table alone however stale its
// entries are; past the first threshold it takes the stale unheld ones,
// but not permanent, held or fresh ones.
KTEST(neigh, periodic_collection)
{
    struct net_device *lo = init_net.loopback_dev;
    tbl_up(4, HZ / 5);  // runs every tenth of a second
    struct neighbour *n[4] = {};
    for (u32 i = 0; i < 3; i++)
        n[i] = make(0x0c000001 + i, lo);
    for (auto *e : n)
        if (e)
            e->used = e->confirmed = jiffies - 10 * HZ;
    if (n[0])
        neigh_update(n[0], mac, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN);
    for (u32 i = 0; i < 2; i++)
        if (n[i])
            neigh_release(n[i]);
    // Two whole runs after the one that may be under way.
    KT_EXPECT_TRUE(t, wait_runs(3));
    KT_EXPECT_TRUE(t, listed(0x0c000002, lo));
    // A fourth entry reaches the threshold: the stale unheld one goes.
    n[3] = make(0x0c000004, lo);
    KT_EXPECT_TRUE(t, wait_runs(3));
    KT_EXPECT_TRUE(t, !listed(0x0c000002, lo));
    KT_EXPECT_TRUE(t, listed(0x0c000001, lo));  // permanent
    KT_EXPECT_TRUE(t, listed(0x0c000003, lo));  // held
    KT_EXPECT_TRUE(t, listed(0x0c000004, lo));  // held
    for (u32 i = 2; i < 4; i++)
        if (n[i])
            neigh_release(n[i]);
    tbl_down();
}

// Taking a device down unlinks its entries. One a user still holds keeps
// its memory but sends nothing: queue emptied, timer stopped, state no
// longer resolving; other devices' entries and unbound proxy entries stay.
KTEST(neigh, flush_device_with_held_entries)
{
    struct net_device *lo = init_net.loopback_dev;
    struct net_device *dev = test_dev();
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    tbl_up();
    struct neighbour *valid = make(0x0d000001, dev);
    struct neighbour *resolving = make(0x0d000002, dev);
    struct neighbour *unheld = make(0x0d000003, dev);
    struct neighbour *other = make(0x0d000001, lo);
    if (!valid || !resolving || !unheld || !other) {
        KT_EXPECT_TRUE(t, false);
        tbl_down();
        drop_dev(dev);
        return;
    }
    neigh_update(valid, mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    skb_put(skb, 100);
    KT_EXPECT_EQ(t, neigh_event_send(resolving, skb), 1);
    KT_EXPECT_EQ(t, resolving->nud_state, NUD_INCOMPLETE);
    KT_EXPECT_EQ(t, skb_queue_len(&resolving->arp_queue), 1u);
    KT_EXPECT_EQ(t, solicits, 1);
    neigh_release(unheld);
    u32 pkey = 0x0d000009;
    rtnl_lock();
    KT_EXPECT_TRUE(t, pneigh_lookup(&kt_tbl, &init_net, &pkey, dev, 1) != nullptr);
    u32 anykey = 0x0d00000a;
    KT_EXPECT_TRUE(t, pneigh_lookup(&kt_tbl, &init_net, &anykey, nullptr, 1) != nullptr);
    rtnl_unlock();

    KT_EXPECT_EQ(t, neigh_ifdown(&kt_tbl, dev), 0);
    KT_EXPECT_TRUE(t, !listed(0x0d000001, dev) && !listed(0x0d000002, dev) && !listed(0x0d000003, dev));
    KT_EXPECT_TRUE(t, listed(0x0d000001, lo));
    KT_EXPECT_TRUE(t, __pneigh_lookup(&kt_tbl, &init_net, &pkey, dev) == nullptr);
    KT_EXPECT_TRUE(t, __pneigh_lookup(&kt_tbl, &init_net, &anykey, dev) != nullptr);
    KT_EXPECT_TRUE(t, valid->dead && resolving->dead);
    KT_EXPECT_EQ(t, valid->nud_state, NUD_NOARP);
    KT_EXPECT_EQ(t, resolving->nud_state, NUD_NONE);
    KT_EXPECT_EQ(t, skb_queue_len(&resolving->arp_queue), 0u);
    KT_EXPECT_EQ(t, resolving->arp_queue_len_bytes, 0u);
    KT_EXPECT_TRUE(t, !timer_pending(&resolving->timer) && !timer_pending(&valid->timer));
    // Late senders through the held entries: dropped, never sent.
    sent = 0;
    struct neighbour *held[] = {valid, resolving};
    for (struct neighbour *n : held) {
        struct sk_buff *late = alloc_skb(64, GFP_KERNEL);
        KT_EXPECT_EQ(t, n->output(n, late), -ENETDOWN);
    }
    KT_EXPECT_EQ(t, sent, 0);
    // Both still counted until their holders let go.
    KT_EXPECT_EQ(t, atomic_read(&kt_tbl.entries), 3);
    neigh_release(valid);
    neigh_release(resolving);
    KT_EXPECT_EQ(t, atomic_read(&kt_tbl.entries), 1);
    neigh_release(other);
    tbl_down();
    drop_dev(dev);
}

// A proxy entry without a device answers on every device and is deleted
// only by naming no device; one with a device answers there alone. A
// refusing set-up leaves no entry.
KTEST(neigh, proxy_entries)
{
    struct net_device *lo = init_net.loopback_dev;
    struct net_device *dev = test_dev();
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    tbl_up();
    u32 any = 0x0e000001, bound = 0x0e000002, refused = 0x0e000003;
    rtnl_lock();
    struct pneigh_entry *pa = pneigh_lookup(&kt_tbl, &init_net, &any, nullptr, 1);
    struct pneigh_entry *pb = pneigh_lookup(&kt_tbl, &init_net, &bound, dev, 1);
    refuse_proxy = true;
    struct pneigh_entry *pr = pneigh_lookup(&kt_tbl, &init_net, &refused, dev, 1);
    refuse_proxy = false;
    rtnl_unlock();
    KT_EXPECT_TRUE(t, pa && pb && !pr && pa->flags == 0);
    KT_EXPECT_TRUE(t, pneigh_lookup(&kt_tbl, &init_net, &any, lo, 0) == pa);
    KT_EXPECT_TRUE(t, pneigh_lookup(&kt_tbl, &init_net, &any, dev, 0) == pa);
    KT_EXPECT_TRUE(t, pneigh_lookup(&kt_tbl, &init_net, &bound, dev, 0) == pb);
    KT_EXPECT_TRUE(t, pneigh_lookup(&kt_tbl, &init_net, &bound, lo, 0) == nullptr);
    KT_EXPECT_TRUE(t, pneigh_lookup(&kt_tbl, &init_net, &refused, dev, 0) == nullptr);
    KT_EXPECT_EQ(t, pneigh_delete(&kt_tbl, &init_net, &any, lo), -ENOENT);
    KT_EXPECT_EQ(t, pneigh_delete(&kt_tbl, &init_net, &bound, nullptr), -ENOENT);
    KT_EXPECT_EQ(t, pneigh_delete(&kt_tbl, &init_net, &any, nullptr), 0);
    KT_EXPECT_EQ(t, pneigh_delete(&kt_tbl, &init_net, &bound, dev), 0);
    KT_EXPECT_TRUE(t, pneigh_lookup(&kt_tbl, &init_net, &any, lo, 0) == nullptr);
    tbl_down();
    drop_dev(dev);
}

// A device's set starts as a copy of the defaults as they are now and is
// listed right after them; entries moved to it keep it alive after it is
// released, and no new entry can be made on a released set.
KTEST(neigh, device_parameter_sets)
{
    struct net_device *dev = test_dev();
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    tbl_up();
    kt_tbl.parms.mcast_solicit = 7;
    kt_tbl.parms.data_state = 1;
    struct neigh_parms *p = neigh_parms_alloc(dev, &kt_tbl);
    KT_EXPECT_TRUE(t, p != nullptr);
    if (!p) {
        tbl_down();
        drop_dev(dev);
        return;
    }
    KT_EXPECT_TRUE(t, p->dev == dev && p->tbl == &kt_tbl && !p->sysctl_table && !p->dead);
    KT_EXPECT_EQ(t, p->mcast_solicit, 7);
    KT_EXPECT_EQ(t, p->data_state, 0ul);
    KT_EXPECT_EQ(t, atomic_read(&p->refcnt), 1);
    KT_EXPECT_TRUE(t, kt_tbl.parms_list.next == &kt_tbl.parms.list && kt_tbl.parms.list.next == &p->list);
    KT_EXPECT_TRUE(t, p->reachable_time >= 15 * HZ && p->reachable_time < 45 * HZ);

    ctor_parms = p;
    struct neighbour *n = make(0x0f000001, dev);
    KT_EXPECT_TRUE(t, n && n->parms == p);
    KT_EXPECT_EQ(t, atomic_read(&p->refcnt), 2);
    neigh_parms_release(&kt_tbl, p);
    KT_EXPECT_TRUE(t, p->dead && kt_tbl.parms.list.next == &kt_tbl.parms_list);
    u32 key = 0x0f000002;
    KT_EXPECT_EQ(t, PTR_ERR(neigh_create(&kt_tbl, &key, dev)), -EINVAL);
    KT_EXPECT_EQ(t, atomic_read(&kt_tbl.entries), 1);
    ctor_parms = nullptr;
    rcu_barrier();
    // The set's own reference is gone; the entry's keeps it.
    KT_EXPECT_EQ(t, atomic_read(&p->refcnt), 1);
    neigh_release(n);
    // The defaults and a missing set are left alone.
    neigh_parms_release(&kt_tbl, &kt_tbl.parms);
    neigh_parms_release(&kt_tbl, nullptr);
    KT_EXPECT_TRUE(t, !kt_tbl.parms.dead);
    tbl_down();
    drop_dev(dev);
}

// The random reachable time lies in [base/2, 3*base/2), and 0 stays 0.
KTEST(neigh, reachable_time_range)
{
    KT_EXPECT_EQ(t, neigh_rand_reach_time(0), 0ul);
    bool in_range = true, low = false, high = false;
    for (int i = 0; i < 200; i++) {
        unsigned long v = neigh_rand_reach_time(1000);
        in_range = in_range && v >= 500 && v < 1500;
        low = low || v < 750;
        high = high || v >= 1250;
    }
    KT_EXPECT_TRUE(t, in_range && low && high);
    KT_EXPECT_EQ(t, neigh_rand_reach_time(1), 0ul);
}

namespace {
struct neighbour *announced;
int announcements;
int on_netevent(struct notifier_block *, unsigned long event, void *ptr)
{
    if (event == NETEVENT_NEIGH_UPDATE) {
        announced = static_cast<struct neighbour *>(ptr);
        announcements++;
    }
    return NOTIFY_OK;
}
}  // namespace

// A change of state or link-layer address is announced on the netevent
// chain with the entry; an update that changes nothing is not, nor is
// anything once the listener is gone.
KTEST(neigh, updates_announced_as_netevents)
{
    struct net_device *dev = test_dev();
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    tbl_up();
    struct notifier_block nb = {};
    nb.notifier_call = on_netevent;
    KT_EXPECT_EQ(t, register_netevent_notifier(&nb), 0);
    announced = nullptr;
    announcements = 0;
    struct neighbour *n = make(0x10000001, dev);
    if (n) {
        neigh_update(n, mac, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
        KT_EXPECT_TRUE(t, announced == n);
        KT_EXPECT_EQ(t, announcements, 1);
        neigh_update(n, mac, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
        KT_EXPECT_EQ(t, announcements, 1);
        static const u8 other[6] = {2, 0, 0, 0, 0x5e, 2};
        neigh_update(n, other, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
        KT_EXPECT_EQ(t, announcements, 2);
        KT_EXPECT_EQ(t, unregister_netevent_notifier(&nb), 0);
        neigh_update(n, mac, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
        KT_EXPECT_EQ(t, announcements, 2);
        neigh_release(n);
    } else {
        KT_EXPECT_TRUE(t, false);
        unregister_netevent_notifier(&nb);
    }
    tbl_down();
    drop_dev(dev);
}

namespace {

// A routing request to the neighbour handlers, as the routing socket hands
// it on: the sender's sock in the buffer's control block.
struct nd_req {
    struct sk_buff *skb;
    struct nlmsghdr *nlh;

    nd_req(struct sock *sender, u16 type, const void *body, int body_len)
    {
        skb = alloc_skb(256, GFP_KERNEL);
        nlh = static_cast<struct nlmsghdr *>(skb_put(skb, NLMSG_HDRLEN));
        memset(nlh, 0, NLMSG_HDRLEN);
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = NLM_F_REQUEST;
        memcpy(skb_put(skb, NLMSG_ALIGN(body_len)), body, body_len);
        NETLINK_CB(skb).sk = sender;
        nlh->nlmsg_len = skb->len;
    }
    ~nd_req() { kfree_skb(skb); }
    struct nlattr *put(u16 type, const void *data, int len)
    {
        auto *a = static_cast<struct nlattr *>(skb_put(skb, NLA_ALIGN(NLA_HDRLEN + len)));
        memset(a, 0, NLA_ALIGN(NLA_HDRLEN + len));
        a->nla_type = type;
        a->nla_len = (u16)(NLA_HDRLEN + len);
        if (len)
            memcpy(reinterpret_cast<char *>(a) + NLA_HDRLEN, data, len);
        nlh->nlmsg_len = skb->len;
        return a;
    }
    void close_nest(struct nlattr *nest)
    {
        nest->nla_len = (u16)(skb_tail_pointer(skb) - reinterpret_cast<unsigned char *>(nest));
        nlh->nlmsg_len = skb->len;
    }
};

}  // namespace

// Devices named in a request are looked for in the sender's namespace: lo
// is found for a sender of the initial namespace (the request then fails
// further on, or changes nothing) and unknown to a sender of a namespace
// that has no devices.
KTEST(neigh, requests_act_in_the_senders_namespace)
{
    struct net *empty = static_cast<struct net *>(kzalloc(sizeof(struct net), GFP_KERNEL));
    auto *chains = static_cast<struct hlist_head *>(kzalloc(256 * sizeof(struct hlist_head), GFP_KERNEL));
    auto *home_sk = static_cast<struct sock *>(kzalloc(sizeof(struct sock), GFP_KERNEL));
    auto *away_sk = static_cast<struct sock *>(kzalloc(sizeof(struct sock), GFP_KERNEL));
    KT_EXPECT_TRUE(t, empty && chains && home_sk && away_sk);
    if (!empty || !chains || !home_sk || !away_sk) {
        kfree(empty);
        kfree(chains);
        kfree(home_sk);
        kfree(away_sk);
        return;
    }
    empty->dev_index_head = chains;
    home_sk->sk_net = &init_net;
    away_sk->sk_net = empty;
    int lo = init_net.loopback_dev->ifindex;
    u32 key = __builtin_bswap32(0x7f090909), short_ll = 0;  // 127.9.9.9

    const struct {
        struct sock *sender;
        int op;  // 0 add, 1 delete, 2 table set
        int want;
    } cases[] = {
        {home_sk, 0, -EINVAL},   // lo found; its 6-byte address given in 2
        {away_sk, 0, -ENODEV},
        {home_sk, 1, -ENOENT},   // lo found; no entry for the key
        {away_sk, 1, -ENODEV},
        {home_sk, 2, 0},         // lo's ARP set found; nothing to change
        {away_sk, 2, -ENOENT},
    };
    rtnl_lock();
    for (const auto &c : cases) {
        int got;
        if (c.op < 2) {
            struct ndmsg ndm = {};
            ndm.ndm_family = AF_INET;
            ndm.ndm_ifindex = lo;
            ndm.ndm_state = NUD_PERMANENT;
            nd_req r(c.sender, c.op == 0 ? RTM_NEWNEIGH : RTM_DELNEIGH, &ndm, sizeof(ndm));
            r.put(NDA_DST, &key, 4);
            if (c.op == 0)
                r.put(NDA_LLADDR, &short_ll, 2);
            got = c.op == 0 ? neigh_add(r.skb, r.nlh) : neigh_delete(r.skb, r.nlh);
        } else {
            struct ndtmsg ndtm = {};
            ndtm.ndtm_family = AF_INET;
            nd_req r(c.sender, RTM_SETNEIGHTBL, &ndtm, sizeof(ndtm));
            r.put(NDTA_NAME, "arp_cache", 10);
            struct nlattr *nest = r.put(NDTA_PARMS, nullptr, 0);
            u32 index = (u32)lo;
            r.put(NDTPA_IFINDEX, &index, 4);
            r.close_nest(nest);
            got = neightbl_set(r.skb, r.nlh);
        }
        KT_EXPECT_EQ(t, got, c.want);
    }
    rtnl_unlock();
    kfree(away_sk);
    kfree(home_sk);
    kfree(chains);
    kfree(empty);
}
