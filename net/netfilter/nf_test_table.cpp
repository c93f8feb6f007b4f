// A rule table for the system-test image, driven through IP-level socket
// options: "kttest", family IPv4, at local input. Each rule names a
// registered match (looked up and checked by the table framework) with
// its data and gives a verdict: drop, accept, queue, or log and go on.
// A logger "kttest" and a queue handler that holds packets until told
// what to do with them come with it. Built only into the test image.
//
// Options (level IP):
//   set 64: replace the rules ({expected rule count, count, rules});
//   get 64: {rule count, count at registration, hits of each rule};
//   set 65: give every held packet back with the verdict given (an int);
//   get 65: the number of held packets.
#include <asm/uaccess.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter_ext.h>
#include <net/x_tables.h>
#include <vexlo/cred.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/module.h>
#include <vexlo/netdevice.h>
#include <vexlo/printk.h>
#include <vexlo/skbuff.h>
#include <vexlo/slab.h>
#include <vexlo/smp.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>

namespace {

constexpr int KTT_SO_RULES = 64, KTT_SO_QUEUE = 65;
constexpr u8 KTT_LOG = 0x10;
constexpr unsigned int KTT_MAX_RULES = 16;

// A rule as user space gives it.
struct ktt_rule {
    char match[XT_EXTENSION_MAXNAMELEN];
    u8 revision;
    u8 proto;
    u8 verdict;  // NF_DROP, NF_ACCEPT, NF_QUEUE or KTT_LOG
    u8 size;     // of data, as the rule loader would pass it
    u8 __pad[3];
    u8 data[16];
};
static_assert(sizeof(struct ktt_rule) == 52);

struct ktt_replace {
    u32 num_counters;
    u32 count;
    struct ktt_rule rules[0];
};

// The kernel's copy, in each processor's blob.
struct ktt_krule {
    struct xt_match *match;
    u8 proto, verdict;
    u8 data[16];
};

struct xt_table *ktt_table;
struct nf_hook_ops *ktt_ops;
atomic_t ktt_hits[KTT_MAX_RULES];

const struct xt_table ktt_template = {
    .valid_hooks = 1u << NF_INET_LOCAL_IN,
    .af = NFPROTO_IPV4,
    .priority = 0,
    .name = "kttest",
};

unsigned int ktt_hook(const struct nf_hook_ops *, struct sk_buff *skb, const struct nf_hook_state *state)
{
    rcu_read_lock_bh();
    struct xt_table_info *priv = READ_ONCE(ktt_table->priv);
    auto *rules = static_cast<const struct ktt_krule *>(priv->entries[smp_processor_id()]);
    const struct iphdr *iph = ip_hdr(skb);
    unsigned int verdict = NF_ACCEPT;
    for (unsigned int i = 0; i < priv->number; i++) {
        const struct ktt_krule *r = &rules[i];
        if (r->proto && r->proto != iph->protocol)
            continue;
        struct xt_action_param par = {};
        par.match = r->match;
        par.matchinfo = r->data;
        par.in = state->in;
        par.out = state->out;
        par.fragoff = ntohs(iph->frag_off) & 0x1FFF;
        par.thoff = ip_hdrlen(skb);
        par.hooknum = state->hook;
        par.family = NFPROTO_IPV4;
        bool hit = r->match->match(skb, &par);
        if (par.hotdrop) {
            verdict = NF_DROP;
            break;
        }
        if (!hit)
            continue;
        atomic_inc(&ktt_hits[i]);
        if (r->verdict == KTT_LOG) {
            nf_log_packet(&init_net, NFPROTO_IPV4, state->hook, skb, state->in, state->out, nullptr, "rule%u ",
                          i);
            continue;
        }
        verdict = r->verdict;
        break;
    }
    rcu_read_unlock_bh();
    return verdict;
}

void put_matches(struct xt_table_info *info)
{
    auto *rules = static_cast<struct ktt_krule *>(info->entries[0]);
    for (unsigned int i = 0; i < info->number; i++)
        module_put(rules[i].match->me);
}

// Looks up and checks every rule's match, then swaps the rule set in
// under the table's family lock, as a rule loader does.
int ktt_replace_rules(const struct ktt_replace *req, const struct ktt_rule *urules)
{
    struct ktt_krule krules[KTT_MAX_RULES] = {};
    unsigned int n = 0;
    int err = 0;
    for (; n < req->count; n++) {
        const struct ktt_rule *r = &urules[n];
        char name[XT_EXTENSION_MAXNAMELEN];
        memcpy(name, r->match, sizeof(name));
        name[sizeof(name) - 1] = 0;
        struct xt_match *m = xt_request_find_match(NFPROTO_IPV4, name, r->revision);
        if (IS_ERR(m)) {
            err = (int)PTR_ERR(m);
            break;
        }
        krules[n].match = m;
        krules[n].proto = r->proto;
        krules[n].verdict = r->verdict;
        memcpy(krules[n].data, r->data, sizeof(krules[n].data));
        struct xt_mtchk_param par = {};
        par.net = &init_net;
        par.table = ktt_template.name;
        par.match = m;
        par.matchinfo = krules[n].data;
        par.hook_mask = ktt_template.valid_hooks;
        par.family = NFPROTO_IPV4;
        err = xt_check_match(&par, r->size, r->proto, false);
        if (err) {
            module_put(m->me);
            break;
        }
    }
    struct xt_table_info *info = err ? nullptr : xt_alloc_table_info(sizeof(krules));
    if (!err && !info)
        err = -ENOMEM;
    if (err) {
        while (n-- > 0)
            module_put(krules[n].match->me);
        return err;
    }
    int cpu;
    for_each_possible_cpu(cpu)
        memcpy(info->entries[cpu], krules, sizeof(krules));
    info->number = req->count;
    info->stacksize = 1;
    struct xt_table *t = xt_find_table_lock(&init_net, NFPROTO_IPV4, "kttest");
    struct xt_table_info *old = nullptr;
    err = -ENOENT;
    if (t) {
        old = xt_replace_table(t, req->num_counters, info, &err);
        module_put(t->me);
        xt_table_unlock(t);
    }
    if (!old) {
        put_matches(info);
        xt_free_table_info(info);
        return err;
    }
    synchronize_net();
    for (unsigned int i = 0; i < KTT_MAX_RULES; i++)
        atomic_set(&ktt_hits[i], 0);
    put_matches(old);
    xt_free_table_info(old);
    // The hook is linked once rules exist, so images that never use the
    // table pay nothing on input.
    if (!ktt_ops && req->count) {
        struct nf_hook_ops *ops = xt_hook_link(ktt_table, ktt_hook);
        if (IS_ERR(ops))
            return (int)PTR_ERR(ops);
        ktt_ops = ops;
    }
    return 0;
}

// Held packets, in arrival order.
DEFINE_SPINLOCK(ktt_queue_lock);
LIST_HEAD(ktt_queue);
unsigned int ktt_queued, ktt_next_id;

int ktt_outfn(struct nf_queue_entry *entry, unsigned int)
{
    spin_lock_bh(&ktt_queue_lock);
    entry->id = ++ktt_next_id;
    list_add_tail(&entry->list, &ktt_queue);
    ktt_queued++;
    spin_unlock_bh(&ktt_queue_lock);
    return 0;
}

void ktt_flush(unsigned int verdict, const struct nf_hook_ops *only)
{
    LIST_HEAD(taken);
    struct nf_queue_entry *e, *next;
    spin_lock_bh(&ktt_queue_lock);
    list_for_each_entry_safe(e, next, &ktt_queue, list) {
        if (!only || e->elem == only) {
            list_move_tail(&e->list, &taken);
            ktt_queued--;
        }
    }
    spin_unlock_bh(&ktt_queue_lock);
    list_for_each_entry_safe(e, next, &taken, list) {
        list_del(&e->list);
        nf_reinject(e, verdict);
    }
}

void ktt_hook_drop(struct net *, struct nf_hook_ops *ops) { ktt_flush(NF_DROP, ops); }

const struct nf_queue_handler ktt_qh = {
    .outfn = ktt_outfn,
    .nf_hook_drop = ktt_hook_drop,
};

int ktt_set(struct sock *, int optval, void *user, unsigned int len)
{
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    if (optval == KTT_SO_QUEUE) {
        int verdict;
        if (len < sizeof(int) || copy_from_user(&verdict, user, sizeof(int)))
            return -EINVAL;
        ktt_flush((unsigned int)verdict, nullptr);
        return 0;
    }
    struct ktt_replace req;
    if (len < sizeof(req) || copy_from_user(&req, user, sizeof(req)))
        return -EINVAL;
    if (req.count > KTT_MAX_RULES || len != sizeof(req) + req.count * sizeof(struct ktt_rule))
        return -EINVAL;
    auto *rules = static_cast<struct ktt_rule *>(kmalloc(req.count * sizeof(struct ktt_rule) + 1, GFP_KERNEL));
    if (!rules)
        return -ENOMEM;
    int err = -EFAULT;
    if (!copy_from_user(rules, static_cast<char *>(user) + sizeof(req), req.count * sizeof(struct ktt_rule)))
        err = ktt_replace_rules(&req, rules);
    kfree(rules);
    return err;
}

// The IP level has read the caller's length already: len is ours.
int ktt_get(struct sock *, int optval, void *user, int *len)
{
    int klen = *len;
    if (optval == KTT_SO_QUEUE) {
        int n = (int)READ_ONCE(ktt_queued);
        if (klen < (int)sizeof(int) || copy_to_user(user, &n, sizeof(int)))
            return -EINVAL;
        *len = (int)sizeof(int);
        return 0;
    }
    u32 out[2 + KTT_MAX_RULES] = {};
    struct xt_table *t = xt_find_table_lock(&init_net, NFPROTO_IPV4, "kttest");
    if (!t)
        return -ENOENT;
    out[0] = t->priv->number;
    out[1] = t->priv->initial_entries;
    for (unsigned int i = 0; i < out[0]; i++)
        out[2 + i] = (u32)atomic_read(&ktt_hits[i]);
    module_put(t->me);
    xt_table_unlock(t);
    int size = (int)((2 + out[0]) * sizeof(u32));
    if (klen < size)
        return -EINVAL;
    if (copy_to_user(user, out, (unsigned long)size))
        return -EFAULT;
    *len = size;
    return 0;
}

struct nf_sockopt_ops ktt_sockopts = {
    .pf = PF_INET,
    .set_optmin = KTT_SO_RULES,
    .set_optmax = KTT_SO_QUEUE + 1,
    .set = ktt_set,
    .get_optmin = KTT_SO_RULES,
    .get_optmax = KTT_SO_QUEUE + 1,
    .get = ktt_get,
};

// One line per logged packet.
void ktt_logfn(struct net *, u8, unsigned int hooknum, const struct sk_buff *skb, const struct net_device *in,
               const struct net_device *out, const struct nf_loginfo *, const char *prefix)
{
    const struct iphdr *iph = ip_hdr(skb);
    struct nf_log_buf *m = nf_log_buf_open();
    nf_log_buf_add(m, KERN_INFO "kttest: %sIN=%s OUT=%s HOOK=%u ", prefix, in ? in->name : "",
                   out ? out->name : "", hooknum);
    nf_log_buf_add(m, "SRC=%pI4 DST=%pI4 PROTO=%u", &iph->saddr, &iph->daddr, iph->protocol);
    nf_log_buf_close(m);
}

struct nf_logger ktt_logger = {
    .name = "kttest",
    .type = NF_LOG_TYPE_LOG,
    .logfn = ktt_logfn,
};

int __init ktt_init(void)
{
    struct xt_table_info *bootstrap = xt_alloc_table_info(sizeof(struct ktt_krule));
    struct xt_table_info *info = xt_alloc_table_info(sizeof(struct ktt_krule));
    if (!bootstrap || !info)
        return -ENOMEM;
    info->stacksize = 1;
    struct xt_table *t = xt_register_table(&init_net, &ktt_template, bootstrap, info);
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    ktt_table = t;
    xt_free_table_info(bootstrap);
    int err = xt_proto_init(&init_net, NFPROTO_IPV4);
    if (!err)
        err = nf_log_register(NFPROTO_IPV4, &ktt_logger);
    if (!err)
        err = nf_register_sockopt(&ktt_sockopts);
    if (!err)
        nf_register_queue_handler(&ktt_qh);
    if (err)
        pr_err("kttest table: %d\n", err);
    return err;
}

}  // namespace

late_initcall(ktt_init);
