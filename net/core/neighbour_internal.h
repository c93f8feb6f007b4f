// What the neighbour files share: the state timer, the statistics file and
// small buffer helpers.
#pragma once

#include <net/neighbour.h>

__BEGIN_C
void neigh_timer_handler(unsigned long arg);
int neigh_stat_proc_create(struct neigh_table *tbl);
void neigh_stat_proc_remove(struct neigh_table *tbl);
struct nlmsghdr;
int neigh_add(struct sk_buff *skb, struct nlmsghdr *nlh);
int neigh_delete(struct sk_buff *skb, struct nlmsghdr *nlh);
int neightbl_set(struct sk_buff *skb, struct nlmsghdr *nlh);
__END_C

static inline struct sk_buff *skb_peek_tail_(const struct sk_buff_head *list)
{
    struct sk_buff *skb = list->prev;
    return skb == reinterpret_cast<const struct sk_buff *>(list) ? nullptr : skb;
}

/* A buffer that waits beyond the current RCU section needs a counted
 * reference on its route. */
static inline void skb_dst_force_(struct sk_buff *skb)
{
    if (skb->dst_ref & 1) {
        dst_hold(skb_dst(skb));
        skb->dst_ref &= ~1ul;
    }
}
