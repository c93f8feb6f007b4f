// The packet-filter hook core: registrations kept per family and hook
// number in priority order, counted in a patched branch per point so that
// paths with nothing registered pay nothing, and the runner that walks a
// point's list and acts on the verdicts.
#include "nf_internals.h"

#include <net/net_namespace.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/proc_fs.h>
#include <vexlo/skbuff.h>
#include <vexlo/mutex.h>
#include <vexlo/rculist.h>
#include <vexlo/rcupdate.h>

extern "C" {
struct list_head nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];  // under nf_hook_mutex; readers under RCU
struct static_key nf_hooks_needed[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
}

namespace {
DEFINE_MUTEX(nf_hook_mutex);
DEFINE_MUTEX(afinfo_mutex);
int nf_net_id;
}

extern "C" {

const struct nf_afinfo *nf_afinfo[NFPROTO_NUMPROTO];  // under afinfo_mutex; RCU

struct netns_nf *nf_net(const struct net *net) { return static_cast<struct netns_nf *>(net_generic(net, nf_net_id)); }

const struct nf_afinfo *nf_get_afinfo(unsigned short family) { return rcu_dereference(nf_afinfo[family]); }

int nf_register_afinfo(const struct nf_afinfo *afinfo)
{
    vx::mutex_guard g(afinfo_mutex);
    rcu_assign_pointer(nf_afinfo[afinfo->family], afinfo);
    return 0;
}

void nf_unregister_afinfo(const struct nf_afinfo *afinfo)
{
    {
        vx::mutex_guard g(afinfo_mutex);
        RCU_INIT_POINTER(nf_afinfo[afinfo->family], nullptr);
    }
    synchronize_rcu();
}

}  // extern "C"

extern "C" {

int nf_register_hook(struct nf_hook_ops *reg)
{
    struct nf_hook_ops *elem;
    {
        vx::mutex_guard g(nf_hook_mutex);
        // Before the first entry of strictly greater priority: equal
        // priorities keep their registration order.
        list_for_each_entry(elem, &nf_hooks[reg->pf][reg->hooknum], list) {
            if (reg->priority < elem->priority)
                break;
        }
        list_add_rcu(&reg->list, elem->list.prev);
    }
    static_key_slow_inc(&nf_hooks_needed[reg->pf][reg->hooknum]);
    return 0;
}

void nf_unregister_hook(struct nf_hook_ops *reg)
{
    {
        vx::mutex_guard g(nf_hook_mutex);
        list_del_rcu(&reg->list);
    }
    static_key_slow_dec(&nf_hooks_needed[reg->pf][reg->hooknum]);
    synchronize_net();
    nf_queue_nf_hook_drop(reg);
}

int nf_register_hooks(struct nf_hook_ops *reg, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++)
        (void)nf_register_hook(&reg[i]);
    return 0;
}

void nf_unregister_hooks(struct nf_hook_ops *reg, unsigned int n)
{
    while (n-- > 0)
        nf_unregister_hook(&reg[n]);
}

unsigned int nf_iterate(struct list_head *head, struct sk_buff *skb, struct nf_hook_state *state,
                        struct nf_hook_ops **elemp)
{
    unsigned int verdict;
    for (;;) {
        struct list_head *next = READ_ONCE((*elemp)->list.next);
        if (next == head)
            return NF_ACCEPT;
        *elemp = list_entry(next, struct nf_hook_ops, list);
        if (state->thresh > (*elemp)->priority)
            continue;
    repeat:
        verdict = (*elemp)->hook(*elemp, skb, state);
        if (verdict != NF_ACCEPT) {
            if (verdict != NF_REPEAT)
                return verdict;
            goto repeat;
        }
    }
}

int nf_hook_slow(struct sk_buff *skb, struct nf_hook_state *state)
{
    struct list_head *head = &nf_hooks[state->pf][state->hook];
    auto *elem = list_entry(head, struct nf_hook_ops, list);
    int ret;
    rcu_read_lock();
next_hook:
    {
        unsigned int verdict = nf_iterate(head, skb, state, &elem);
        if (verdict == NF_ACCEPT || verdict == NF_STOP) {
            ret = 1;
        } else if ((verdict & NF_VERDICT_MASK) == NF_DROP) {
            kfree_skb(skb);
            ret = -(int)(verdict >> NF_VERDICT_QBITS);
            if (ret == 0)
                ret = -EPERM;
        } else if ((verdict & NF_VERDICT_MASK) == NF_QUEUE) {
            int err = nf_queue(skb, elem, state, verdict >> NF_VERDICT_QBITS);
            if (err < 0) {
                // The entry could not be pinned, or no handler listens
                // and the verdict allows going on: the next hook decides.
                if (err == -ECANCELED)
                    goto next_hook;
                if (err == -ESRCH && (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS))
                    goto next_hook;
                kfree_skb(skb);
            }
            ret = 0;
        } else {
            ret = 0;  // stolen: the hook owns the packet
        }
    }
    rcu_read_unlock();
    return ret;
}

void (*ip_ct_attach)(struct sk_buff *, const struct sk_buff *);
void (*nf_ct_destroy)(struct nf_conntrack *);

// A reply made for a packet (an ICMP error) joins that packet's connection.
void nf_ct_attach(struct sk_buff *new_skb, const struct sk_buff *old_skb)
{
    if (!old_skb->conntrack)
        return;
    rcu_read_lock();
    auto attach = rcu_dereference(ip_ct_attach);
    if (attach)
        attach(new_skb, old_skb);
    rcu_read_unlock();
}

// The last reference of a packet's connection is gone. Only a tracking
// module gives packets connections, and it installs the destroy routine
// first, so a packet with a connection and no routine is a broken module.
void nf_conntrack_destroy(struct nf_conntrack *nfct)
{
    rcu_read_lock();
    auto destroy = rcu_dereference(nf_ct_destroy);
    BUG_ON(!destroy);
    destroy(nfct);
    rcu_read_unlock();
}

int skb_make_writable(struct sk_buff *skb, unsigned int writable_len)
{
    if (writable_len > skb->len)
        return 0;
    if (!skb_cloned(skb)) {
        if (writable_len <= skb_headlen(skb))
            return 1;
    } else if (!skb_header_cloned(skb) && skb_headroom(skb) + writable_len <= skb->hdr_len) {
        return 1;
    }
    unsigned int need = writable_len <= skb_headlen(skb) ? 0 : writable_len - skb_headlen(skb);
    return !!__pskb_pull_tail(skb, (int)need);
}

}  // extern "C"

namespace {

int netfilter_net_init(struct net *net)
{
    nf_net(net)->proc_netfilter = proc_mkdir_data("netfilter", 0, net->proc_net, net);
    return nf_net(net)->proc_netfilter ? 0 : -ENOMEM;
}

void netfilter_net_exit(struct net *net) { remove_proc_entry("netfilter", net->proc_net); }

struct pernet_operations netfilter_net_ops = {
    .init = netfilter_net_init,
    .exit = netfilter_net_exit,
    .id = &nf_net_id,
    .size = sizeof(struct netns_nf),
};

}  // namespace

extern "C" {

int __init netfilter_init(void)
{
    for (int i = 0; i < NFPROTO_NUMPROTO; i++)
        for (int h = 0; h < NF_MAX_HOOKS; h++)
            INIT_LIST_HEAD(&nf_hooks[i][h]);
    int err = register_pernet_subsys(&netfilter_net_ops);
    if (err < 0)
        return err;
    err = netfilter_log_init();
    if (err < 0)
        unregister_pernet_subsys(&netfilter_net_ops);
    return err;
}

}  // extern "C"
