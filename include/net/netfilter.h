/* Packet-filter hook points: registrations per family and hook number, the
 * runner a path calls when a hook is registered, and the verdicts. */
#pragma once

#include <vexlo/jump_label.h>
#include <vexlo/list.h>
#include <vexlo/netdevice.h>

#define NF_DROP 0
#define NF_ACCEPT 1
#define NF_STOLEN 2
#define NF_QUEUE 3
#define NF_REPEAT 4
#define NF_STOP 5
#define NF_MAX_VERDICT NF_STOP
#define NF_VERDICT_MASK 0x000000ff
#define NF_VERDICT_FLAG_QUEUE_BYPASS 0x00008000
#define NF_VERDICT_QMASK 0xffff0000
#define NF_VERDICT_QBITS 16

enum { NFPROTO_UNSPEC = 0, NFPROTO_INET = 1, NFPROTO_IPV4 = 2, NFPROTO_ARP = 3, NFPROTO_BRIDGE = 7,
       NFPROTO_IPV6 = 10, NFPROTO_DECNET = 12, NFPROTO_NUMPROTO };
enum { NF_INET_PRE_ROUTING, NF_INET_LOCAL_IN, NF_INET_FORWARD, NF_INET_LOCAL_OUT, NF_INET_POST_ROUTING,
       NF_INET_NUMHOOKS };
#define NF_MAX_HOOKS 8

struct nf_hook_ops;
struct nf_hook_state {
    unsigned int hook;
    int thresh;
    u8 pf;
    struct net_device *in;
    struct net_device *out;
    struct sock *sk;
    int (*okfn)(struct sock *, struct sk_buff *);
};

typedef unsigned int nf_hookfn(const struct nf_hook_ops *ops, struct sk_buff *skb,
                               const struct nf_hook_state *state);

struct nf_hook_ops {
    struct list_head list;
    nf_hookfn *hook;
    struct module *owner;
    void *priv;
    u8 pf;
    unsigned int hooknum;
    int priority;
};

__BEGIN_C
extern struct list_head nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
extern struct static_key nf_hooks_needed[NFPROTO_NUMPROTO][NF_MAX_HOOKS];
int nf_register_hook(struct nf_hook_ops *reg);
void nf_unregister_hook(struct nf_hook_ops *reg);
int nf_register_hooks(struct nf_hook_ops *reg, unsigned int n);
void nf_unregister_hooks(struct nf_hook_ops *reg, unsigned int n);
int nf_hook_slow(struct sk_buff *skb, struct nf_hook_state *state);
unsigned int nf_iterate(struct list_head *head, struct sk_buff *skb, struct nf_hook_state *state,
                        struct nf_hook_ops **elemp);
int skb_make_writable(struct sk_buff *skb, unsigned int writable_len);
int netfilter_init(void);

/* Set by a connection-tracking module, before it gives any packet a
 * connection; null while none is loaded. */
extern void (*ip_ct_attach)(struct sk_buff *new_skb, const struct sk_buff *old_skb);
extern void (*nf_ct_destroy)(struct nf_conntrack *nfct);
void nf_ct_attach(struct sk_buff *new_skb, const struct sk_buff *old_skb);
__END_C

/* A hook point: the continuation runs directly while nothing is registered
 * (the branch is patched per family and hook, so both are constants). */
template <u8 PF, unsigned int HOOK>
static inline int nf_hook_point(struct sock *sk, struct sk_buff *skb, struct net_device *in,
                                struct net_device *out, int (*okfn)(struct sock *, struct sk_buff *), bool cond)
{
    if (cond && static_key_false(&nf_hooks_needed[PF][HOOK])) {
        struct nf_hook_state state = {HOOK, (int)0x80000000, PF, in, out, sk, okfn};
        int ret = nf_hook_slow(skb, &state);
        if (ret != 1)
            return ret;
    }
    return okfn(sk, skb);
}

/* The hook alone: 1 when the caller is to go on with the continuation
 * itself, else the hooks' verdict. */
template <u8 PF, unsigned int HOOK>
static inline int nf_hook_only(struct sock *sk, struct sk_buff *skb, struct net_device *in, struct net_device *out,
                               int (*okfn)(struct sock *, struct sk_buff *))
{
    if (static_key_false(&nf_hooks_needed[PF][HOOK])) {
        struct nf_hook_state state = {HOOK, (int)0x80000000, PF, in, out, sk, okfn};
        return nf_hook_slow(skb, &state);
    }
    return 1;
}

#define NF_HOOK_COND(pf, hook, sk, skb, in, out, okfn, cond) nf_hook_point<pf, hook>(sk, skb, in, out, okfn, cond)
#define NF_HOOK(pf, hook, sk, skb, in, out, okfn) nf_hook_point<pf, hook>(sk, skb, in, out, okfn, true)
