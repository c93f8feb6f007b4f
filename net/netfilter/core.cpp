// The packet-filter hook core: registrations kept per family and hook
// number in priority order, counted in a patched branch per point so that
// paths with nothing registered pay nothing, and the runner that walks a
// point's list and acts on the verdicts.
#include <net/netfilter.h>
#include <vexlo/init.h>
#include <vexlo/mutex.h>
#include <vexlo/rculist.h>
#include <vexlo/rcupdate.h>

extern "C" {
struct list_head nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];  // under nf_hook_mutex; readers under RCU
struct static_key nf_hooks_needed[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
}

namespace {
DEFINE_MUTEX(nf_hook_mutex);
}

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
    // No queue handler exists to hold packets of this registration.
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
            // No queue handler is registered: a bypassing verdict goes on
            // with the next hook, any other one drops the packet.
            if (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS)
                goto next_hook;
            kfree_skb(skb);
            ret = 0;
        } else {
            ret = 0;  // stolen: the hook owns the packet
        }
    }
    rcu_read_unlock();
    return ret;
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

void __init netfilter_init(void)
{
    for (int i = 0; i < NFPROTO_NUMPROTO; i++)
        for (int h = 0; h < NF_MAX_HOOKS; h++)
            INIT_LIST_HEAD(&nf_hooks[i][h]);
}

}  // extern "C"
