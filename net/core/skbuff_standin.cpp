// The least socket buffer until the networking core exists: one linear
// kmalloc'd area that message builders append to.
#include <vexlo/bug.h>
#include <vexlo/printk.h>
#include <vexlo/skbuff.h>
#include <vexlo/slab.h>

extern "C" {

struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
    auto *skb = static_cast<struct sk_buff *>(kzalloc(sizeof(struct sk_buff), priority));
    if (!skb)
        return nullptr;
    skb->head = static_cast<unsigned char *>(kmalloc(size ? size : 1, priority));
    if (!skb->head) {
        kfree(skb);
        return nullptr;
    }
    skb->data = skb->tail = skb->head;
    skb->end = skb->head + size;
    return skb;
}

void kfree_skb(struct sk_buff *skb)
{
    if (!skb)
        return;
    kfree(skb->head);
    kfree(skb);
}

// Appending past the end would write over whatever follows the buffer.
void *skb_put(struct sk_buff *skb, unsigned int len)
{
    unsigned char *tmp = skb->tail;
    BUG_ON(skb_is_nonlinear(skb));
    if (skb->tail + len > skb->end) {
        printk(KERN_EMERG "skb_over_panic: len:%u put:%u\n", skb->len, len);
        BUG();
    }
    skb->tail += len;
    skb->len += len;
    return tmp;
}

}  // extern "C"
