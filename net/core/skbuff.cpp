// Socket buffers: allocation from the two record caches and the general
// allocator, receive buffers carved from per-processor page blocks,
// release, cloning (shared data), copying (private data), head expansion,
// and the byte-editing and queue operations over linear part, page
// fragments and fragment list.
#include <net/checksum.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <vexlo/bug.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>
#include <vexlo/netdevice.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/skbuff.h>
#include <vexlo/slab.h>
#include <vexlo/utility.h>

namespace {

struct kmem_cache *skbuff_head_cache;
struct kmem_cache *skbuff_fclone_cache;

DEFINE_PER_CPU(struct page_frag_cache, netdev_alloc_cache);
DEFINE_PER_CPU(struct page_frag_cache, napi_alloc_cache);

struct sk_buff_fclones *fclones_of(struct sk_buff *skb, bool orig)
{
    return orig ? container_of(skb, struct sk_buff_fclones, skb1) : container_of(skb, struct sk_buff_fclones, skb2);
}

// The data block: never warns and never touches the reserves first.
void *kmalloc_data(size_t size, gfp_t gfp)
{
    return kmalloc(size, gfp | __GFP_NOWARN | __GFP_NOMEMALLOC);
}

// Steps 5 and 6 of setting up a buffer around a data block of `usable`
// bytes (the shared information follows them).
void skb_setup_data(struct sk_buff *skb, u8 *data, unsigned int usable)
{
    memset(skb, 0, __builtin_offsetof(struct sk_buff, tail));
    skb->truesize = SKB_TRUESIZE(usable);
    atomic_set(&skb->users, 1);
    skb->head = skb->data = skb->tail = data;
    skb->end = data + usable;
    skb->mac_header = 0xFFFF;
    skb->transport_header = 0xFFFF;
    struct skb_shared_info *shinfo = skb_shinfo(skb);
    memset(shinfo, 0, __builtin_offsetof(struct skb_shared_info, dataref));
    atomic_set(&shinfo->dataref, 1);
}

void skb_free_head(struct sk_buff *skb)
{
    if (skb->head_frag)
        put_page(virt_to_head_page(skb->head));
    else
        kfree(skb->head);
}

void skb_zcopy_complete(struct sk_buff *skb, bool success)
{
    auto *uarg = static_cast<struct ubuf_info *>(skb_shinfo(skb)->destructor_arg);
    if (uarg && uarg->callback)
        uarg->callback(uarg, success);
}

void skb_drop_fraglist(struct sk_buff *skb)
{
    kfree_skb_list(skb_shinfo(skb)->frag_list);
    skb_shinfo(skb)->frag_list = nullptr;
}

void skb_clone_fraglist(struct sk_buff *skb)
{
    for (struct sk_buff *l = skb_shinfo(skb)->frag_list; l; l = l->next)
        skb_get(l);
}

// Drops this holder's share of the data area.
void skb_release_data(struct sk_buff *skb)
{
    struct skb_shared_info *shinfo = skb_shinfo(skb);
    if (skb->cloned && atomic_sub_return(skb->nohdr ? (1 << SKB_DATAREF_SHIFT) + 1 : 1, &shinfo->dataref))
        return;
    for (int i = 0; i < shinfo->nr_frags; i++)
        __skb_frag_unref(&shinfo->frags[i]);
    if (shinfo->tx_flags & SKBTX_DEV_ZEROCOPY)
        skb_zcopy_complete(skb, true);
    if (shinfo->frag_list)
        kfree_skb_list(shinfo->frag_list);
    skb_free_head(skb);
}

void kfree_skbmem(struct sk_buff *skb)
{
    switch (skb->fclone) {
    case SKB_FCLONE_UNAVAILABLE:
        kmem_cache_free(skbuff_head_cache, skb);
        return;
    case SKB_FCLONE_ORIG: {
        struct sk_buff_fclones *fc = fclones_of(skb, true);
        // Alone in the pair: no atomic operation needed.
        if (atomic_read(&fc->fclone_ref) == 1 || atomic_dec_and_test(&fc->fclone_ref))
            kmem_cache_free(skbuff_fclone_cache, fc);
        return;
    }
    default: {
        struct sk_buff_fclones *fc = fclones_of(skb, false);
        if (atomic_dec_and_test(&fc->fclone_ref))
            kmem_cache_free(skbuff_fclone_cache, fc);
        return;
    }
    }
}

void skb_release_all(struct sk_buff *skb)
{
    skb_release_head_state(skb);
    if (likely(skb->head))
        skb_release_data(skb);
}

struct sk_buff *__skb_clone(struct sk_buff *n, struct sk_buff *skb)
{
    n->next = n->prev = nullptr;
    n->sk = nullptr;
    __copy_skb_header(n, skb);
    n->len = skb->len;
    n->data_len = skb->data_len;
    n->mac_len = skb->mac_len;
    n->hdr_len = skb->nohdr ? (u16)skb_headroom(skb) : skb->hdr_len;
    n->cloned = 1;
    n->nohdr = 0;
    n->peeked = 0;
    n->xmit_more = 0;
    n->destructor = nullptr;
    n->tail = skb->tail;
    n->end = skb->end;
    n->head = skb->head;
    n->head_frag = skb->head_frag;
    n->data = skb->data;
    n->truesize = skb->truesize;
    atomic_set(&n->users, 1);
    atomic_inc(&skb_shinfo(skb)->dataref);
    skb->cloned = 1;
    return n;
}

void copy_skb_header(struct sk_buff *n, const struct sk_buff *old)
{
    __copy_skb_header(n, old);
    skb_shinfo(n)->gso_size = skb_shinfo(old)->gso_size;
    skb_shinfo(n)->gso_segs = skb_shinfo(old)->gso_segs;
    skb_shinfo(n)->gso_type = skb_shinfo(old)->gso_type;
}

int skb_alloc_rx_flag(const struct sk_buff *skb) { return skb->pfmemalloc ? SKB_ALLOC_RX : 0; }

// Fragment bytes: a fragment of a compound block may run past its first
// page; the kernel maps every page, so the block is one address range.
const u8 *frag_vaddr(const skb_frag_t *f) { return static_cast<const u8 *>(skb_frag_address(f)); }

// The bytes of a packet in data order: linear part, page fragments, then
// the members of the fragment list (recursively). Calls step(address,
// count, position) for each piece of [offset, offset + len); position
// counts from the start of the range. Returns 0, or -EFAULT when the
// bytes run out; an inconsistent buffer warns and carries on.
template <typename Step> int skb_walk(const struct sk_buff *skb, int offset, int len, Step &&step, int pos = 0)
{
    int start = (int)skb_headlen(skb);
    int copy = start - offset;
    if (copy > 0) {
        if (copy > len)
            copy = len;
        step(skb->data + offset, copy, pos);
        if ((len -= copy) == 0)
            return 0;
        offset += copy;
        pos += copy;
    }
    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        const skb_frag_t *f = &skb_shinfo(skb)->frags[i];
        WARN_ON(start > offset + len);
        int end = start + (int)f->size;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            step(const_cast<u8 *>(frag_vaddr(f)) + (offset - start), copy, pos);
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    for (struct sk_buff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
        WARN_ON(start > offset + len);
        int end = start + (int)frag->len;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            if (skb_walk(frag, offset - start, copy, step, pos))
                return -EFAULT;
            if ((len -= copy) == 0)
                return 0;
            offset += copy;
            pos += copy;
        }
        start = end;
    }
    return len ? -EFAULT : 0;
}

// Cuts eat bytes off the front of a fragment-list member, pulling them
// into its linear part first when it holds fewer.
bool pskb_pull_fix(struct sk_buff *list, int eat)
{
    if ((int)skb_headlen(list) < eat && !__pskb_pull_tail(list, eat - (int)skb_headlen(list)))
        return false;
    __skb_pull(list, (unsigned)eat);
    return true;
}

}  // namespace

extern "C" {

void skb_init(void)
{
    skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(struct sk_buff), 0,
                                          SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(struct sk_buff_fclones), 0,
                                            SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

struct sk_buff *__alloc_skb(unsigned int size, gfp_t gfp, int flags, int node)
{
    struct kmem_cache *cache = (flags & SKB_ALLOC_FCLONE) ? skbuff_fclone_cache : skbuff_head_cache;
    // A receive buffer may be what a sock serving reclaim is waiting for.
    if ((flags & SKB_ALLOC_RX) && sk_memalloc_socks())
        gfp |= __GFP_MEMALLOC;
    auto *skb = static_cast<struct sk_buff *>(kmem_cache_alloc(cache, gfp & ~__GFP_DMA));
    if (!skb)
        return nullptr;
    size = SKB_DATA_ALIGN(size) + SKB_SHINFO_SIZE;
    auto *data = static_cast<u8 *>(kmalloc_data(size, gfp));
    bool pfmemalloc = false;
    if (!data && gfp_pfmemalloc_allowed(gfp)) {
        data = static_cast<u8 *>(kmalloc(size, gfp));
        pfmemalloc = data != nullptr;
    }
    if (!data) {
        kmem_cache_free(cache, skb);
        return nullptr;
    }
    unsigned int usable = (unsigned int)ksize(data) - SKB_SHINFO_SIZE;
    skb_setup_data(skb, data, usable);
    skb->pfmemalloc = pfmemalloc;
    if (flags & SKB_ALLOC_FCLONE) {
        struct sk_buff_fclones *fc = fclones_of(skb, true);
        skb->fclone = SKB_FCLONE_ORIG;
        atomic_set(&fc->fclone_ref, 1);
        fc->skb2.fclone = SKB_FCLONE_CLONE;
        fc->skb2.pfmemalloc = pfmemalloc;
    }
    return skb;
}

struct sk_buff *__alloc_skb_head(gfp_t gfp, int node)
{
    auto *skb = static_cast<struct sk_buff *>(kmem_cache_alloc(skbuff_head_cache, gfp & ~__GFP_DMA));
    if (!skb)
        return nullptr;
    memset(skb, 0, __builtin_offsetof(struct sk_buff, tail));
    skb->head = nullptr;
    skb->truesize = sizeof(struct sk_buff);
    atomic_set(&skb->users, 1);
    skb->mac_header = 0xFFFF;
    return skb;
}

struct sk_buff *__build_skb(void *data, unsigned int frag_size)
{
    unsigned int size = frag_size ? frag_size : (unsigned int)ksize(data);
    auto *skb = static_cast<struct sk_buff *>(kmem_cache_alloc(skbuff_head_cache, GFP_ATOMIC));
    if (!skb)
        return nullptr;
    skb_setup_data(skb, static_cast<u8 *>(data), size - SKB_SHINFO_SIZE);
    return skb;
}

struct sk_buff *build_skb(void *data, unsigned int frag_size)
{
    struct sk_buff *skb = __build_skb(data, frag_size);
    if (skb && frag_size) {
        skb->head_frag = 1;
        if (skb_page_from_reserves(virt_to_head_page(data)))
            skb->pfmemalloc = 1;
    }
    return skb;
}

void *__alloc_page_frag(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp)
{
    struct page *page = nc->page;
    int offset;
    if (unlikely(!page)) {
    refill:
        page = alloc_pages(gfp | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC, 3);
        nc->size = 32768;
        if (unlikely(!page)) {
            page = alloc_pages(gfp, 0);
            nc->size = 4096;
            if (unlikely(!page)) {
                nc->page = nullptr;
                return nullptr;
            }
        }
        nc->page = page;
        // The block holds `size` references; the cache owns them all
        // until fragments are handed out.
        atomic_add(nc->size - 1, &page->_count);
        nc->pagecnt_bias = nc->size;
        nc->offset = nc->size;
    }
    offset = (int)nc->offset - (int)fragsz;
    if (unlikely(offset < 0)) {
        if (!atomic_sub_and_test((int)nc->pagecnt_bias, &page->_count))
            goto refill;  // fragments of this block are still alive
        atomic_set(&page->_count, nc->size);
        nc->pagecnt_bias = nc->size;
        offset = (int)nc->size - (int)fragsz;
        if (offset < 0)
            return nullptr;
    }
    nc->pagecnt_bias--;
    nc->offset = (u16)offset;
    return static_cast<u8 *>(page_address(page)) + offset;
}

void *netdev_alloc_frag(unsigned int fragsz)
{
    unsigned long flags;
    local_irq_save(flags);
    void *data = __alloc_page_frag(this_cpu_ptr(&netdev_alloc_cache), fragsz, GFP_ATOMIC | __GFP_COLD);
    local_irq_restore(flags);
    return data;
}

void *napi_alloc_frag(unsigned int fragsz)
{
    return __alloc_page_frag(this_cpu_ptr(&napi_alloc_cache), fragsz, GFP_ATOMIC | __GFP_COLD);
}

struct sk_buff *__alloc_rx_skb(unsigned int length, gfp_t gfp, int flags)
{
    unsigned int fragsz = SKB_DATA_ALIGN(length) + SKB_SHINFO_SIZE;
    if (fragsz <= PAGE_SIZE && !(gfp & (__GFP_WAIT | __GFP_DMA))) {
        void *data;
        if (sk_memalloc_socks())
            gfp |= __GFP_MEMALLOC;
        if (flags & SKB_ALLOC_NAPI) {
            data = __alloc_page_frag(this_cpu_ptr(&napi_alloc_cache), fragsz, gfp);
        } else {
            unsigned long irq;
            local_irq_save(irq);
            data = __alloc_page_frag(this_cpu_ptr(&netdev_alloc_cache), fragsz, gfp);
            local_irq_restore(irq);
        }
        if (unlikely(!data))
            return nullptr;
        struct sk_buff *skb = build_skb(data, fragsz);
        if (unlikely(!skb))
            put_page(virt_to_head_page(data));
        return skb;
    }
    return __alloc_skb(length, gfp, SKB_ALLOC_RX, -1);
}

struct sk_buff *__netdev_alloc_skb(struct net_device *dev, unsigned int length, gfp_t gfp)
{
    struct sk_buff *skb = __alloc_rx_skb(length + NET_SKB_PAD, gfp, 0);
    if (likely(skb)) {
        skb_reserve(skb, NET_SKB_PAD);
        skb->dev = dev;
    }
    return skb;
}

struct sk_buff *__napi_alloc_skb(struct napi_struct *napi, unsigned int length, gfp_t gfp)
{
    struct sk_buff *skb = __alloc_rx_skb(length + NET_SKB_PAD + NET_IP_ALIGN, gfp, SKB_ALLOC_NAPI);
    if (likely(skb)) {
        skb_reserve(skb, NET_SKB_PAD + NET_IP_ALIGN);
        skb->dev = napi->dev;
    }
    return skb;
}

struct sk_buff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order,
                                     int *errcode, gfp_t gfp)
{
    unsigned long npages = (data_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
    *errcode = -EMSGSIZE;
    if (npages > MAX_SKB_FRAGS)
        return nullptr;
    *errcode = -ENOBUFS;
    gfp_t gfp_head = gfp;
    if (gfp_head & __GFP_WAIT)
        gfp_head |= GFP_RETRY_COSTLY;
    struct sk_buff *skb = __alloc_skb((unsigned)header_len, gfp_head, 0, -1);
    if (!skb)
        return nullptr;
    skb->truesize += (unsigned)(npages << PAGE_SHIFT);
    for (int i = 0; npages > 0; i++) {
        int order = max_page_order;
        struct page *page = nullptr;
        while (order) {
            if (npages >= 1ul << order) {
                page = alloc_pages((gfp & ~__GFP_WAIT) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY, (unsigned)order);
                if (page)
                    break;
                max_page_order = 0;  // no higher orders for the rest of the call
            }
            order--;
        }
        if (!page) {
            order = 0;
            page = alloc_page(gfp);
            if (!page) {
                kfree_skb(skb);
                return nullptr;
            }
        }
        unsigned long chunk = min(data_len, PAGE_SIZE << order);
        skb_fill_page_desc(skb, i, page, 0, (int)chunk);
        if (skb_page_from_reserves(page))
            skb->pfmemalloc = 1;
        data_len -= chunk;
        npages -= 1ul << order;
    }
    return skb;
}

void skb_release_head_state(struct sk_buff *skb)
{
    if (skb->dst_ref) {
        if (!(skb->dst_ref & 1))
            dst_release(reinterpret_cast<struct dst_entry *>(skb->dst_ref));
        skb->dst_ref = 0;
    }
    secpath_put(skb_sec_path(skb));
    skb->sec_path = nullptr;
    nf_conntrack_put(skb->conntrack);
    skb->conntrack = nullptr;
    if (skb->destructor) {
        WARN_ON(in_irq());
        skb->destructor(skb);
    }
}

void __kfree_skb(struct sk_buff *skb)
{
    skb_release_all(skb);
    kfree_skbmem(skb);
}

void kfree_skb(struct sk_buff *skb)
{
    if (unlikely(!skb))
        return;
    if (likely(atomic_read(&skb->users) == 1))
        smp_rmb();
    else if (likely(!atomic_dec_and_test(&skb->users)))
        return;
    __kfree_skb(skb);
}

void consume_skb(struct sk_buff *skb) { kfree_skb(skb); }

void kfree_skb_list(struct sk_buff *segs)
{
    while (segs) {
        struct sk_buff *next = segs->next;
        kfree_skb(segs);
        segs = next;
    }
}

void kfree_skb_partial(struct sk_buff *skb, bool head_stolen)
{
    if (head_stolen) {
        skb_release_head_state(skb);
        // The record goes back where it came from: a fast-clone record
        // lives inside its pair.
        kfree_skbmem(skb);
    } else {
        __kfree_skb(skb);
    }
}

void skb_tx_error(struct sk_buff *skb)
{
    if (skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY) {
        skb_zcopy_complete(skb, false);
        skb_shinfo(skb)->tx_flags &= (u8)~SKBTX_DEV_ZEROCOPY;
    }
}

void __copy_skb_header(struct sk_buff *n, const struct sk_buff *old)
{
    n->tstamp = old->tstamp;
    n->dev = old->dev;
    memcpy(n->cb, old->cb, sizeof(old->cb));
    n->dst_ref = old->dst_ref;
    if (n->dst_ref && !(n->dst_ref & 1))
        dst_clone(reinterpret_cast<struct dst_entry *>(n->dst_ref));
    n->sec_path = old->sec_path;
    secpath_get(skb_sec_path(n));
    n->conntrack = old->conntrack;
    nf_conntrack_get(n->conntrack);
    n->queue_mapping = old->queue_mapping;
    memcpy(n->header_block, old->header_block, sizeof(n->header_block));
}

struct sk_buff *skb_clone(struct sk_buff *skb, gfp_t gfp)
{
    if (skb_zcopy(skb) && skb_copy_ubufs(skb, gfp))
        return nullptr;
    struct sk_buff *n;
    struct sk_buff_fclones *fc = fclones_of(skb, true);
    if (skb->fclone == SKB_FCLONE_ORIG && atomic_read(&fc->fclone_ref) == 1) {
        // Only the holder of the first record can reach its companion.
        n = &fc->skb2;
        atomic_set(&fc->fclone_ref, 2);
    } else {
        if (skb->pfmemalloc)
            gfp |= __GFP_MEMALLOC;
        n = static_cast<struct sk_buff *>(kmem_cache_alloc(skbuff_head_cache, gfp));
        if (!n)
            return nullptr;
        n->fclone = SKB_FCLONE_UNAVAILABLE;
    }
    return __skb_clone(n, skb);
}

struct sk_buff *skb_morph(struct sk_buff *dst, struct sk_buff *src)
{
    skb_release_all(dst);
    return __skb_clone(dst, src);
}

struct sk_buff *skb_copy(const struct sk_buff *skb, gfp_t gfp)
{
    int headerlen = (int)skb_headroom(skb);
    unsigned int size = skb_end_offset(skb) + skb->data_len;
    struct sk_buff *n = __alloc_skb(size, gfp, skb_alloc_rx_flag(skb), -1);
    if (!n)
        return nullptr;
    skb_reserve(n, headerlen);
    skb_put(n, skb->len);
    if (skb_copy_bits(skb, -headerlen, n->head, headerlen + (int)skb->len))
        BUG();
    copy_skb_header(n, skb);
    return n;
}

struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom, int newtailroom, gfp_t gfp)
{
    struct sk_buff *n = __alloc_skb((unsigned)(newheadroom + (int)skb->len + newtailroom), gfp,
                                    skb_alloc_rx_flag(skb), -1);
    int oldheadroom = (int)skb_headroom(skb);
    int head_copy_len, head_copy_off;
    if (!n)
        return nullptr;
    skb_reserve(n, newheadroom);
    skb_put(n, skb->len);
    head_copy_len = oldheadroom;
    head_copy_off = 0;
    if (newheadroom <= head_copy_len)
        head_copy_len = newheadroom;
    else
        head_copy_off = newheadroom - head_copy_len;
    if (skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off, (int)skb->len + head_copy_len))
        BUG();
    copy_skb_header(n, skb);
    skb_headers_offset_update(n, newheadroom - oldheadroom);
    return n;
}

struct sk_buff *__pskb_copy_fclone(struct sk_buff *skb, int headroom, gfp_t gfp, bool fclone)
{
    unsigned int size = skb_headlen(skb) + (unsigned)headroom;
    int flags = skb_alloc_rx_flag(skb) | (fclone ? SKB_ALLOC_FCLONE : 0);
    struct sk_buff *n = __alloc_skb(size, gfp, flags, -1);
    if (!n)
        return nullptr;
    skb_reserve(n, headroom);
    skb_put(n, skb_headlen(skb));
    memcpy(n->data, skb->data, skb_headlen(skb));
    n->truesize += skb->data_len;
    n->data_len = skb->data_len;
    n->len = skb->len;
    if (skb_shinfo(skb)->nr_frags) {
        if (skb_zcopy(skb) && skb_copy_ubufs(skb, gfp)) {
            kfree_skb(n);
            return nullptr;
        }
        for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
            skb_shinfo(n)->frags[i] = skb_shinfo(skb)->frags[i];
            __skb_frag_ref(&skb_shinfo(n)->frags[i]);
        }
        skb_shinfo(n)->nr_frags = skb_shinfo(skb)->nr_frags;
    }
    if (skb_has_frag_list(skb)) {
        skb_shinfo(n)->frag_list = skb_shinfo(skb)->frag_list;
        skb_clone_fraglist(n);
    }
    copy_skb_header(n, skb);
    return n;
}

int pskb_expand_head(struct sk_buff *skb, int nhead, int ntail, gfp_t gfp)
{
    BUG_ON(nhead < 0);
    BUG_ON(skb_shared(skb));
    unsigned int size = SKB_DATA_ALIGN(skb_end_offset(skb) + (unsigned)nhead + (unsigned)ntail);
    if (skb->pfmemalloc)
        gfp |= __GFP_MEMALLOC;
    auto *data = static_cast<u8 *>(kmalloc_data(size + SKB_SHINFO_SIZE, gfp));
    if (!data && gfp_pfmemalloc_allowed(gfp))
        data = static_cast<u8 *>(kmalloc(size + SKB_SHINFO_SIZE, gfp));
    if (!data)
        return -ENOMEM;
    size = (unsigned int)ksize(data) - SKB_SHINFO_SIZE;
    memcpy(data + nhead, skb->head, (size_t)(skb->tail - skb->head));
    struct skb_shared_info *old = skb_shinfo(skb);
    memcpy(data + size, old, __builtin_offsetof(struct skb_shared_info, frags[old->nr_frags]));
    if (skb_cloned(skb)) {
        if (skb_zcopy(skb) && skb_copy_ubufs(skb, gfp)) {
            kfree(data);
            return -ENOMEM;
        }
        // The copied fragment descriptors may have changed by the copy of
        // the zero-copy pages: take them again.
        memcpy(data + size, old, __builtin_offsetof(struct skb_shared_info, frags[old->nr_frags]));
        for (int i = 0; i < old->nr_frags; i++)
            __skb_frag_ref(&old->frags[i]);
        if (old->frag_list)
            skb_clone_fraglist(skb);
        skb_release_data(skb);
    } else {
        skb_free_head(skb);
    }
    long off = (data + nhead) - skb->head;
    skb->head = data;
    skb->head_frag = 0;
    skb->data += off;
    skb->end = skb->head + size;
    skb->tail += off;
    skb_headers_offset_update(skb, nhead);
    skb->cloned = 0;
    skb->hdr_len = 0;
    skb->nohdr = 0;
    atomic_set(&skb_shinfo(skb)->dataref, 1);
    return 0;
}

void skb_headers_offset_update(struct sk_buff *skb, int off)
{
    if (skb->ip_summed == CHECKSUM_PARTIAL)
        skb->csum_start = (u16)(skb->csum_start + off);
    skb->transport_header = (u16)(skb->transport_header + off);
    skb->network_header = (u16)(skb->network_header + off);
    if (skb_mac_header_was_set(skb))
        skb->mac_header = (u16)(skb->mac_header + off);
    skb->inner_transport_header = (u16)(skb->inner_transport_header + off);
    skb->inner_network_header = (u16)(skb->inner_network_header + off);
    skb->inner_mac_header = (u16)(skb->inner_mac_header + off);
}

struct sk_buff *skb_realloc_headroom(struct sk_buff *skb, unsigned int headroom)
{
    int delta = (int)headroom - (int)skb_headroom(skb);
    if (delta <= 0)
        return __pskb_copy_fclone(skb, (int)skb_headroom(skb), GFP_ATOMIC, false);
    struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
    if (skb2 && pskb_expand_head(skb2, SKB_DATA_ALIGN(delta), 0, GFP_ATOMIC)) {
        kfree_skb(skb2);
        skb2 = nullptr;
    }
    return skb2;
}

int skb_copy_ubufs(struct sk_buff *skb, gfp_t gfp)
{
    int num_frags = skb_shinfo(skb)->nr_frags;
    struct page *pages[MAX_SKB_FRAGS];
    for (int i = 0; i < num_frags; i++) {
        skb_frag_t *f = &skb_shinfo(skb)->frags[i];
        pages[i] = alloc_page(gfp);
        if (!pages[i]) {
            while (--i >= 0)
                put_page(pages[i]);
            return -ENOMEM;
        }
        memcpy(page_address(pages[i]), frag_vaddr(f), f->size);
    }
    for (int i = 0; i < num_frags; i++)
        __skb_frag_unref(&skb_shinfo(skb)->frags[i]);
    skb_zcopy_complete(skb, false);
    for (int i = 0; i < num_frags; i++) {
        skb_shinfo(skb)->frags[i].page = pages[i];
        skb_shinfo(skb)->frags[i].page_offset = 0;
        if (skb_page_from_reserves(pages[i]))
            skb->pfmemalloc = 1;
    }
    skb_shinfo(skb)->tx_flags &= (u8)~SKBTX_DEV_ZEROCOPY;
    return 0;
}

void skb_panic(struct sk_buff *skb, unsigned int sz, void *addr, const char msg[])
{
    printk(KERN_EMERG "skbuff: %s: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n", msg,
           addr, skb->len, sz, skb->head, skb->data, (unsigned long)skb->tail, (unsigned long)skb->end,
           skb->dev ? skb->dev->name : "<NULL>");
    BUG();
}

// ---- Linear part ----

void *skb_put(struct sk_buff *skb, unsigned int len)
{
    unsigned char *tmp = skb->tail;
    BUG_ON(skb_is_nonlinear(skb));
    skb->tail += len;
    skb->len += len;
    if (unlikely(skb->tail > skb->end))
        skb_panic(skb, len, __builtin_return_address(0), "skb_over_panic");
    return tmp;
}

void *pskb_put(struct sk_buff *skb, struct sk_buff *tail, int len)
{
    if (tail != skb) {
        skb->data_len += (unsigned)len;
        skb->len += (unsigned)len;
    }
    return skb_put(tail, (unsigned)len);
}

void *skb_push(struct sk_buff *skb, unsigned int len)
{
    skb->data -= len;
    skb->len += len;
    if (unlikely(skb->data < skb->head))
        skb_panic(skb, len, __builtin_return_address(0), "skb_under_panic");
    return skb->data;
}

void *skb_pull(struct sk_buff *skb, unsigned int len)
{
    return unlikely(len > skb->len) ? nullptr : __skb_pull(skb, len);
}

void skb_trim(struct sk_buff *skb, unsigned int len)
{
    if (len < skb->len) {
        if (WARN_ON(skb_is_nonlinear(skb)))
            return;
        __skb_trim(skb, len);
    }
}

int ___pskb_trim(struct sk_buff *skb, unsigned int len)
{
    int offset = (int)skb_headlen(skb);
    int nfrags = skb_shinfo(skb)->nr_frags;
    int i = 0, err;
    bool cut = offset >= (int)len;  // the cut lies in the linear part or a fragment
    if (skb_cloned(skb) && unlikely((err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC))))
        return err;
    for (; !cut && i < nfrags; i++) {
        int end = offset + (int)skb_shinfo(skb)->frags[i].size;
        if (end < (int)len) {
            offset = end;
            continue;
        }
        skb_shinfo(skb)->frags[i].size = (u16)(len - (unsigned)offset);
        cut = true;
    }
    if (cut) {
        skb_shinfo(skb)->nr_frags = (u8)i;
        for (; i < nfrags; i++)
            __skb_frag_unref(&skb_shinfo(skb)->frags[i]);
        if (skb_has_frag_list(skb))
            skb_drop_fraglist(skb);
        goto done;
    }
    {
        struct sk_buff **fragp = &skb_shinfo(skb)->frag_list, *frag;
        for (; (frag = *fragp); fragp = &frag->next) {
            int end = offset + (int)frag->len;
            if (skb_shared(frag)) {
                struct sk_buff *nfrag = skb_clone(frag, GFP_ATOMIC);
                if (unlikely(!nfrag))
                    return -ENOMEM;
                nfrag->next = frag->next;
                consume_skb(frag);
                frag = nfrag;
                *fragp = frag;
            }
            if (end < (int)len) {
                offset = end;
                continue;
            }
            if (end > (int)len && unlikely((err = pskb_trim(frag, len - (unsigned)offset))))
                return err;
            if (frag->next)
                kfree_skb_list(frag->next);
            frag->next = nullptr;
            break;
        }
    }
done:
    if (len > skb_headlen(skb)) {
        skb->data_len -= skb->len - len;
        skb->len = len;
    } else {
        skb->len = len;
        skb->data_len = 0;
        skb_set_tail_pointer(skb, (int)len);
    }
    return 0;
}

int skb_pad(struct sk_buff *skb, int pad)
{
    int err, ntail;
    if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
        memset(skb->data + skb->len, 0, (size_t)pad);
        return 0;
    }
    ntail = (int)skb->data_len + pad - (int)(skb->end - skb->tail);
    if (likely(skb_cloned(skb) || ntail > 0)) {
        err = pskb_expand_head(skb, 0, ntail, GFP_ATOMIC);
        if (unlikely(err))
            goto free_skb;
    }
    if (skb_is_nonlinear(skb) && !__pskb_pull_tail(skb, (int)skb->data_len)) {
        err = -ENOMEM;
        goto free_skb;
    }
    memset(skb->data + skb->len, 0, (size_t)pad);
    return 0;
free_skb:
    kfree_skb(skb);
    return err;
}

unsigned char *__pskb_pull_tail(struct sk_buff *skb, int delta)
{
    int i, k, eat = (int)(skb->tail + delta - skb->end);
    if (eat > 0 || skb_cloned(skb)) {
        if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, GFP_ATOMIC))
            return nullptr;
    }
    if (skb_copy_bits(skb, (int)skb_headlen(skb), skb->tail, delta))
        BUG();
    if (!skb_has_frag_list(skb))
        goto pull_pages;
    eat = delta;
    for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        int size = (int)skb_shinfo(skb)->frags[i].size;
        if (size >= eat)
            goto pull_pages;
        eat -= size;
    }
    {
        struct sk_buff *list = skb_shinfo(skb)->frag_list, *clone = nullptr, *insp = nullptr;
        do {
            BUG_ON(!list);
            if ((int)list->len <= eat) {
                eat -= (int)list->len;
                list = list->next;
                insp = list;
            } else {
                if (skb_shared(list)) {
                    clone = skb_clone(list, GFP_ATOMIC);
                    if (!clone)
                        return nullptr;
                    insp = list->next;
                    list = clone;
                } else {
                    insp = list;
                }
                if (!pskb_pull_fix(list, eat)) {
                    kfree_skb(clone);
                    return nullptr;
                }
                break;
            }
        } while (eat);
        // Free the buffers eaten whole.
        while ((list = skb_shinfo(skb)->frag_list) != insp) {
            skb_shinfo(skb)->frag_list = list->next;
            kfree_skb(list);
        }
        if (clone) {
            clone->next = list;
            skb_shinfo(skb)->frag_list = clone;
        }
    }
pull_pages:
    eat = delta;
    k = 0;
    for (i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        int size = (int)skb_shinfo(skb)->frags[i].size;
        if (size <= eat) {
            __skb_frag_unref(&skb_shinfo(skb)->frags[i]);
            eat -= size;
        } else {
            skb_shinfo(skb)->frags[k] = skb_shinfo(skb)->frags[i];
            if (eat) {
                skb_shinfo(skb)->frags[k].page_offset = (u16)(skb_shinfo(skb)->frags[k].page_offset + eat);
                skb_shinfo(skb)->frags[k].size = (u16)(skb_shinfo(skb)->frags[k].size - eat);
                eat = 0;
            }
            k++;
        }
    }
    skb_shinfo(skb)->nr_frags = (u8)k;
    skb->tail += delta;
    skb->data_len -= (unsigned)delta;
    return skb->tail;
}

int skb_ensure_writable(struct sk_buff *skb, int write_len)
{
    if (!pskb_may_pull(skb, (unsigned)write_len))
        return -ENOMEM;
    if (!skb_cloned(skb) || (!skb_header_cloned(skb) && (int)skb_headroom(skb) + write_len <= skb->hdr_len))
        return 0;
    return pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
}

// ---- Bytes at an offset ----

int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
    if (offset > (int)skb->len - len)
        return -EFAULT;
    return skb_walk(skb, offset, len, [&](u8 *p, int count, int pos) {
        memcpy(static_cast<u8 *>(to) + pos, p, (size_t)count);
    });
}

int skb_store_bits(struct sk_buff *skb, int offset, const void *from, int len)
{
    if (offset > (int)skb->len - len)
        return -EFAULT;
    return skb_walk(skb, offset, len, [&](u8 *p, int count, int pos) {
        memcpy(p, static_cast<const u8 *>(from) + pos, (size_t)count);
    });
}

// ---- Fragments and buffer-to-buffer operations ----

void skb_add_rx_frag(struct sk_buff *skb, int i, struct page *page, int off, int size, unsigned int truesize)
{
    skb_fill_page_desc(skb, i, page, off, size);
    if (skb_page_from_reserves(page))
        skb->pfmemalloc = 1;
    skb->len += (unsigned)size;
    skb->data_len += (unsigned)size;
    skb->truesize += truesize;
}

void skb_coalesce_rx_frag(struct sk_buff *skb, int i, int size, unsigned int truesize)
{
    skb_shinfo(skb)->frags[i].size = (u16)(skb_shinfo(skb)->frags[i].size + size);
    skb->len += (unsigned)size;
    skb->data_len += (unsigned)size;
    skb->truesize += truesize;
}

void skb_split(struct sk_buff *skb, struct sk_buff *skb1, const u32 len)
{
    int pos = (int)skb_headlen(skb);
    skb_shinfo(skb1)->tx_flags = skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG;
    if ((int)len < pos) {
        memcpy(skb_put(skb1, (unsigned)pos - len), skb->data + len, (size_t)(pos - (int)len));
        for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
            skb_shinfo(skb1)->frags[i] = skb_shinfo(skb)->frags[i];
        skb_shinfo(skb1)->nr_frags = skb_shinfo(skb)->nr_frags;
        skb_shinfo(skb)->nr_frags = 0;
        skb1->data_len = skb->data_len;
        skb1->len += skb1->data_len;
        skb->data_len = 0;
        skb->len = len;
        skb_set_tail_pointer(skb, (int)len);
        return;
    }
    int nfrags = skb_shinfo(skb)->nr_frags, k = 0;
    skb1->len = skb1->data_len = skb->len - len;
    skb->len = len;
    skb->data_len = len - (unsigned)pos;
    skb_shinfo(skb)->nr_frags = 0;
    for (int i = 0; i < nfrags; i++) {
        int size = (int)skb_shinfo(skb)->frags[i].size;
        if (pos + size > (int)len) {
            skb_shinfo(skb1)->frags[k] = skb_shinfo(skb)->frags[i];
            if (pos < (int)len) {
                // The fragment straddles the cut: both halves keep the page.
                __skb_frag_ref(&skb_shinfo(skb)->frags[i]);
                skb_shinfo(skb1)->frags[0].page_offset = (u16)(skb_shinfo(skb1)->frags[0].page_offset + len - pos);
                skb_shinfo(skb1)->frags[0].size = (u16)(size - ((int)len - pos));
                skb_shinfo(skb)->frags[i].size = (u16)((int)len - pos);
                skb_shinfo(skb)->nr_frags++;
            }
            k++;
        } else {
            skb_shinfo(skb)->nr_frags++;
        }
        pos += size;
    }
    skb_shinfo(skb1)->nr_frags = (u8)k;
}

bool skb_try_coalesce(struct sk_buff *to, struct sk_buff *from, bool *fragstolen, int *delta_truesize)
{
    int len = (int)from->len;
    *fragstolen = false;
    if (skb_cloned(to))
        return false;
    if (len <= skb_tailroom(to)) {
        if (len)
            BUG_ON(skb_copy_bits(from, 0, skb_put(to, (unsigned)len), len));
        *delta_truesize = 0;
        return true;
    }
    if (skb_has_frag_list(to) || skb_has_frag_list(from))
        return false;
    int delta;
    if (skb_headlen(from) != 0) {
        if (skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags >= MAX_SKB_FRAGS)
            return false;
        if (skb_head_is_locked(from))
            return false;
        delta = (int)from->truesize - SKB_HEAD_SIZE;
        struct page *page = virt_to_head_page(from->head);
        unsigned int offset = (unsigned)(from->data - static_cast<u8 *>(page_address(page)));
        skb_fill_page_desc(to, skb_shinfo(to)->nr_frags, page, (int)offset, (int)skb_headlen(from));
        if (skb_page_from_reserves(page))
            to->pfmemalloc = 1;
        *fragstolen = true;
    } else {
        if (skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags > MAX_SKB_FRAGS)
            return false;
        delta = (int)from->truesize - (int)SKB_TRUESIZE(skb_end_offset(from));
    }
    WARN_ON_ONCE(delta < len);
    memcpy(skb_shinfo(to)->frags + skb_shinfo(to)->nr_frags, skb_shinfo(from)->frags,
           skb_shinfo(from)->nr_frags * sizeof(skb_frag_t));
    skb_shinfo(to)->nr_frags = (u8)(skb_shinfo(to)->nr_frags + skb_shinfo(from)->nr_frags);
    if (!skb_cloned(from))
        skb_shinfo(from)->nr_frags = 0;
    else
        for (int i = 0; i < skb_shinfo(from)->nr_frags; i++)
            __skb_frag_ref(&skb_shinfo(from)->frags[i]);
    to->truesize += (unsigned)delta;
    to->len += (unsigned)len;
    to->data_len += (unsigned)len;
    *delta_truesize = delta;
    return true;
}

void skb_orphan(struct sk_buff *skb)
{
    if (skb->destructor) {
        skb->destructor(skb);
        skb->destructor = nullptr;
        skb->sk = nullptr;
    } else {
        BUG_ON(skb->sk);
    }
}

void skb_scrub_packet(struct sk_buff *skb, bool xnet)
{
    skb->tstamp = 0;
    skb->pkt_type = PACKET_HOST;
    skb->iif = 0;
    skb->ignore_df = 0;
    skb->sender_cpu = 0;
    if (skb->dst_ref) {
        if (!(skb->dst_ref & 1))
            dst_release(reinterpret_cast<struct dst_entry *>(skb->dst_ref));
        skb->dst_ref = 0;
    }
    secpath_put(skb_sec_path(skb));
    skb->sec_path = nullptr;
    nf_conntrack_put(skb->conntrack);
    skb->conntrack = nullptr;
    if (!xnet)
        return;
    skb_orphan(skb);
    skb->mark = 0;
}

// ---- VLAN tags ----

static u16 vlan_encapsulated_proto(const struct sk_buff *skb, const u8 *type_field)
{
    u16 proto;
    memcpy(&proto, type_field, 2);
    if (ntohs(proto) >= ETH_P_802_3_MIN)
        return proto;
    u16 next;
    memcpy(&next, type_field + 2, 2);
    return next == 0xFFFF ? htons(ETH_P_802_3) : htons(ETH_P_802_2);
}

static bool eth_type_vlan(u16 proto) { return proto == htons(ETH_P_8021Q) || proto == htons(ETH_P_8021AD); }

int __skb_vlan_pop(struct sk_buff *skb, u16 *vlan_tci)
{
    unsigned int offset = (unsigned)(skb->data - skb_mac_header(skb));
    __skb_push(skb, offset);
    int err = skb_ensure_writable(skb, VLAN_ETH_HLEN);
    if (unlikely(err)) {
        __skb_pull(skb, offset);
        return err;
    }
    u8 *tag = skb->data + 2 * ETH_ALEN;
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_sub(skb->csum, csum_partial(tag, VLAN_HLEN, 0));
    else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < VLAN_ETH_HLEN)
        skb->ip_summed = CHECKSUM_NONE;
    u16 tci;
    memcpy(&tci, tag + 2, 2);
    *vlan_tci = ntohs(tci);
    memmove(skb->data + VLAN_HLEN, skb->data, 2 * ETH_ALEN);
    __skb_pull(skb, VLAN_HLEN);
    skb->protocol = vlan_encapsulated_proto(skb, skb->data + 2 * ETH_ALEN);
    skb->mac_header = (u16)(skb->mac_header + VLAN_HLEN);
    if (skb_network_offset(skb) < ETH_HLEN)
        skb_set_network_header(skb, ETH_HLEN);
    skb_reset_mac_len(skb);
    __skb_pull(skb, offset);
    return 0;
}

int skb_vlan_pop(struct sk_buff *skb)
{
    u16 vlan_tci;
    u16 vlan_proto;
    if (likely(skb_vlan_tag_present(skb))) {
        skb->vlan_tci = 0;
    } else {
        if (unlikely(!eth_type_vlan(skb->protocol) || skb->len < VLAN_ETH_HLEN))
            return 0;
        if (__skb_vlan_pop(skb, &vlan_tci))
            return -ENOMEM;
    }
    // A second tag in the packet becomes the out-of-band one.
    if (likely(!eth_type_vlan(skb->protocol) || skb->len < VLAN_ETH_HLEN))
        return 0;
    vlan_proto = skb->protocol;
    if (unlikely(__skb_vlan_pop(skb, &vlan_tci)))
        return -ENOMEM;
    skb->vlan_proto = vlan_proto;
    skb->vlan_tci = vlan_tci | VLAN_TAG_PRESENT;
    return 0;
}

int skb_vlan_push(struct sk_buff *skb, u16 vlan_proto, u16 vlan_tci)
{
    if (skb_vlan_tag_present(skb)) {
        unsigned int offset = (unsigned)(skb->data - skb_mac_header(skb));
        // The existing out-of-band tag goes into the packet first.
        __skb_push(skb, offset);
        if (skb_headroom(skb) < VLAN_HLEN || skb_header_cloned(skb)) {
            int nhead = skb_headroom(skb) < VLAN_HLEN ? NET_SKB_PAD : 0;
            if (pskb_expand_head(skb, nhead, 0, GFP_ATOMIC))
                return -ENOMEM;
        }
        u8 *veth = static_cast<u8 *>(__skb_push(skb, VLAN_HLEN));
        memmove(veth, veth + VLAN_HLEN, 2 * ETH_ALEN);
        skb->mac_header = (u16)(skb->mac_header - VLAN_HLEN);
        u16 proto = skb->vlan_proto, tci = htons((u16)(skb->vlan_tci & ~VLAN_TAG_PRESENT));
        memcpy(veth + 2 * ETH_ALEN, &proto, 2);
        memcpy(veth + 2 * ETH_ALEN + 2, &tci, 2);
        skb->protocol = skb->vlan_proto;
        skb->mac_len = (u16)(skb->mac_len + VLAN_HLEN);
        __skb_pull(skb, offset);
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->csum = csum_add(skb->csum, csum_partial(skb->data + (2 * ETH_ALEN), VLAN_HLEN, 0));
    }
    skb->vlan_proto = vlan_proto;
    skb->vlan_tci = vlan_tci | VLAN_TAG_PRESENT;
    return 0;
}

struct sk_buff *skb_vlan_untag(struct sk_buff *skb)
{
    if (unlikely(skb_vlan_tag_present(skb)))
        return skb;
    if (skb_shared(skb)) {
        struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
        kfree_skb(skb);
        if (!nskb)
            return nullptr;
        skb = nskb;
    }
    if (unlikely(!pskb_may_pull(skb, VLAN_HLEN)))
        goto err_free;
    {
        u16 tci;
        memcpy(&tci, skb->data, 2);
        skb->vlan_proto = skb->protocol;
        skb->vlan_tci = ntohs(tci) | VLAN_TAG_PRESENT;
        skb_pull_rcsum(skb, VLAN_HLEN);
        skb->protocol = vlan_encapsulated_proto(skb, skb->data - 2);
        if (skb_cow_head(skb, 0) < 0)
            goto err_free;
        // The addresses move up against the new data start.
        memmove(skb->data - ETH_HLEN, skb->data - VLAN_ETH_HLEN, 2 * ETH_ALEN);
        skb->mac_header = (u16)(skb->mac_header + VLAN_HLEN);
        skb_reset_network_header(skb);
        skb_reset_transport_header(skb);
        skb_reset_mac_len(skb);
    }
    return skb;
err_free:
    kfree_skb(skb);
    return nullptr;
}

// ---- Queues ----

void skb_queue_head(struct sk_buff_head *list, struct sk_buff *newsk)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_queue_head(list, newsk);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_queue_tail(struct sk_buff_head *list, struct sk_buff *newsk)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_queue_tail(list, newsk);
    spin_unlock_irqrestore(&list->lock, flags);
}

struct sk_buff *skb_dequeue(struct sk_buff_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    struct sk_buff *skb = __skb_dequeue(list);
    spin_unlock_irqrestore(&list->lock, flags);
    return skb;
}

struct sk_buff *skb_dequeue_tail(struct sk_buff_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    struct sk_buff *skb = list->prev == reinterpret_cast<struct sk_buff *>(list) ? nullptr : list->prev;
    if (skb)
        __skb_unlink(skb, list);
    spin_unlock_irqrestore(&list->lock, flags);
    return skb;
}

void skb_unlink(struct sk_buff *skb, struct sk_buff_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_unlink(skb, list);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_append(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_queue_after(list, old, newsk);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_insert(struct sk_buff *old, struct sk_buff *newsk, struct sk_buff_head *list)
{
    unsigned long flags;
    spin_lock_irqsave(&list->lock, flags);
    __skb_queue_before(list, old, newsk);
    spin_unlock_irqrestore(&list->lock, flags);
}

void skb_queue_purge(struct sk_buff_head *list)
{
    struct sk_buff *skb;
    while ((skb = skb_dequeue(list)) != nullptr)
        kfree_skb(skb);
}

// ---- Checksums ----

u32 csum_partial_ext(const void *buff, int len, u32 sum) { return csum_partial(buff, len, sum); }

u32 csum_block_add_ext(u32 csum, u32 csum2, int offset, int len) { return csum_block_add(csum, csum2, offset); }

u32 __skb_checksum(const struct sk_buff *skb, int offset, int len, u32 csum,
                   u32 (*update)(const void *mem, int len, u32 wsum),
                   u32 (*combine)(u32 csum, u32 csum2, int offset, int len))
{
    int left = skb_walk(skb, offset, len, [&](u8 *p, int count, int pos) {
        csum = pos ? combine(csum, update(p, count, 0), pos, count) : update(p, count, csum);
    });
    BUG_ON(left);
    return csum;
}

u32 skb_checksum(const struct sk_buff *skb, int offset, int len, u32 csum)
{
    return __skb_checksum(skb, offset, len, csum, csum_partial_ext, csum_block_add_ext);
}

u32 skb_copy_and_csum_bits(const struct sk_buff *skb, int offset, u8 *to, int len, u32 csum)
{
    int left = skb_walk(skb, offset, len, [&](u8 *p, int count, int pos) {
        u32 part = csum_partial_copy_nocheck(p, to + pos, count, pos ? 0 : csum);
        csum = pos ? csum_block_add(csum, part, pos) : part;
    });
    BUG_ON(left);
    return csum;
}

void skb_copy_and_csum_dev(const struct sk_buff *skb, u8 *to)
{
    long csstart = skb->ip_summed == CHECKSUM_PARTIAL ? skb_checksum_start_offset(skb) : (long)skb_headlen(skb);
    BUG_ON(csstart > (long)skb_headlen(skb));
    memcpy(to, skb->data, (size_t)csstart);
    u32 csum = 0;
    if (csstart != (long)skb->len)
        csum = skb_copy_and_csum_bits(skb, (int)csstart, to + csstart, (int)(skb->len - csstart), 0);
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        u16 folded = csum_fold(csum);
        memcpy(to + csstart + skb->csum_offset, &folded, 2);
    }
}

unsigned char *skb_pull_rcsum(struct sk_buff *skb, unsigned int len)
{
    BUG_ON(len > skb->len);
    skb->len -= len;
    BUG_ON(skb->len < skb->data_len);
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_sub(skb->csum, csum_partial(skb->data, (int)len, 0));
    else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < (int)len)
        skb->ip_summed = CHECKSUM_NONE;
    return skb->data += len;
}

bool skb_partial_csum_set(struct sk_buff *skb, u16 start, u16 off)
{
    if (unlikely(start > skb_headlen(skb)) || unlikely((int)start + off > (int)skb_headlen(skb) - 2)) {
        if (net_ratelimit())
            printk(KERN_WARNING "skbuff: bad partial csum: csum=%u/%u len=%u\n", start, off, skb_headlen(skb));
        return false;
    }
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = (u16)(skb_headroom(skb) + start);
    skb->csum_offset = off;
    skb_set_transport_header(skb, start);
    return true;
}

u16 __skb_checksum_complete_head(struct sk_buff *skb, int len)
{
    u16 sum = csum_fold(skb_checksum(skb, 0, len, skb->csum));
    if (likely(!sum) && unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
        netdev_rx_csum_fault(skb->dev);
    if (!skb_shared(skb))
        skb->csum_valid = !sum;
    return sum;
}

u16 __skb_checksum_complete(struct sk_buff *skb)
{
    u32 csum = skb_checksum(skb, 0, (int)skb->len, 0);
    u16 sum = csum_fold(csum_add(skb->csum, csum));
    if (likely(!sum) && unlikely(skb->ip_summed == CHECKSUM_COMPLETE) && !skb->csum_complete_sw)
        netdev_rx_csum_fault(skb->dev);
    if (!skb_shared(skb)) {
        skb->csum = csum;
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->csum_complete_sw = 1;
        skb->csum_valid = !sum;
    }
    return sum;
}

}  // extern "C"
