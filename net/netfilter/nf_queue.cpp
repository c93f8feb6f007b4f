// The queue hand-off: a queue verdict passes the packet, with what is
// needed to resume its traversal, to the one registered handler, which
// gives it back with a verdict later.
#include "nf_internals.h"

#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sock.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/interrupt.h>
#include <vexlo/module.h>
#include <vexlo/rcupdate.h>
#include <vexlo/skbuff.h>
#include <vexlo/slab.h>

namespace {

const struct nf_queue_handler *queue_handler;  // RCU

void nf_queue_entry_release_refs(struct nf_queue_entry *entry)
{
    struct nf_hook_state *state = &entry->state;
    if (state->in)
        dev_put(state->in);
    if (state->out)
        dev_put(state->out);
    if (state->sk)
        sock_put(state->sk);
    module_put(entry->elem->owner);
}

// A borrowed route reference would not outlive the RCU section.
void skb_dst_force(struct sk_buff *skb)
{
    if (skb->dst_ref & 1ul) {
        struct dst_entry *dst = skb_dst(skb);
        dst_hold(dst);
        skb_dst_set(skb, dst);
    }
}

}  // namespace

extern "C" {

void nf_register_queue_handler(const struct nf_queue_handler *qh)
{
    WARN_ON(rcu_access_pointer(queue_handler));
    rcu_assign_pointer(queue_handler, qh);
}

void nf_unregister_queue_handler(const struct nf_queue_handler *)
{
    RCU_INIT_POINTER(queue_handler, nullptr);
    synchronize_rcu();
}

void nf_queue_nf_hook_drop(struct nf_hook_ops *ops)
{
    rtnl_lock();
    rcu_read_lock();
    const struct nf_queue_handler *qh = rcu_dereference(queue_handler);
    if (qh) {
        for_each_net(net)
            qh->nf_hook_drop(net, ops);
    }
    rcu_read_unlock();
    rtnl_unlock();
}

int nf_queue(struct sk_buff *skb, struct nf_hook_ops *elem, struct nf_hook_state *state, unsigned int queuenum)
{
    int status;
    struct nf_queue_entry *entry = nullptr;
    const struct nf_afinfo *afinfo;
    const struct nf_queue_handler *qh;
    rcu_read_lock();
    qh = rcu_dereference(queue_handler);
    if (!qh) {
        status = -ESRCH;
        goto err_unlock;
    }
    afinfo = nf_get_afinfo(state->pf);
    if (!afinfo) {
        status = -ENOENT;
        goto err_unlock;
    }
    entry = static_cast<struct nf_queue_entry *>(
        kmalloc(sizeof(*entry) + (size_t)afinfo->route_key_size, GFP_ATOMIC));
    if (!entry) {
        status = -ENOMEM;
        goto err_unlock;
    }
    INIT_LIST_HEAD(&entry->list);
    entry->skb = skb;
    entry->id = 0;
    entry->elem = elem;
    entry->state = *state;
    entry->size = (u16)(sizeof(*entry) + (size_t)afinfo->route_key_size);
    if (!try_module_get(entry->elem->owner)) {
        status = -ECANCELED;
        goto err_unlock;
    }
    if (state->in)
        dev_hold(state->in);
    if (state->out)
        dev_hold(state->out);
    if (state->sk)
        sock_hold(state->sk);
    skb_dst_force(skb);
    afinfo->saveroute(skb, entry);
    status = qh->outfn(entry, queuenum);
    rcu_read_unlock();
    if (status < 0) {
        nf_queue_entry_release_refs(entry);
        kfree(entry);
        return status;
    }
    return 0;
err_unlock:
    rcu_read_unlock();
    kfree(entry);
    return status;
}

void nf_reinject(struct nf_queue_entry *entry, unsigned int verdict)
{
    struct sk_buff *skb = entry->skb;
    struct nf_hook_ops *elem = entry->elem;
    const struct nf_afinfo *afinfo;
    int err;
    rcu_read_lock();
    nf_queue_entry_release_refs(entry);
    // Repeat: back one so the queuing hook runs again.
    if (verdict == NF_REPEAT) {
        elem = list_entry(elem->list.prev, struct nf_hook_ops, list);
        verdict = NF_ACCEPT;
    }
    if (verdict == NF_ACCEPT) {
        afinfo = nf_get_afinfo(entry->state.pf);
        if (!afinfo || afinfo->reroute(skb, entry) < 0)
            verdict = NF_DROP;
    }
    entry->state.thresh = (int)0x80000000;
    if (verdict == NF_ACCEPT) {
    next_hook:
        verdict = nf_iterate(&nf_hooks[entry->state.pf][entry->state.hook], skb, &entry->state, &elem);
    }
    switch (verdict & NF_VERDICT_MASK) {
    case NF_ACCEPT:
    case NF_STOP:
        local_bh_disable();
        entry->state.okfn(entry->state.sk, skb);
        local_bh_enable();
        break;
    case NF_QUEUE:
        err = nf_queue(skb, elem, &entry->state, verdict >> NF_VERDICT_QBITS);
        if (err < 0) {
            if (err == -ECANCELED)
                goto next_hook;
            if (err == -ESRCH && (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS))
                goto next_hook;
            kfree_skb(skb);
        }
        break;
    case NF_STOLEN:
        break;
    default:
        kfree_skb(skb);
    }
    rcu_read_unlock();
    kfree(entry);
}

}  // extern "C"
