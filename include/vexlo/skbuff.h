/* Socket buffers as far as message builders need them: one linear data
 * area with room at its tail. */
#pragma once
#include <vexlo/gfp.h>
#include <vexlo/types.h>

struct sk_buff {
    unsigned char *head, *data, *tail, *end;
    unsigned int len;
    unsigned int data_len;  // bytes in page fragments (none here)
};

__BEGIN_C
struct sk_buff *alloc_skb(unsigned int size, gfp_t priority);
void kfree_skb(struct sk_buff *skb);
void *skb_put(struct sk_buff *skb, unsigned int len);
__END_C

static inline bool skb_is_nonlinear(const struct sk_buff *skb) { return skb->data_len != 0; }
static inline int skb_tailroom(const struct sk_buff *skb)
{
    return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}
