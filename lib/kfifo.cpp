/* The ring-buffer core: sizing, two-part copies and the record format. */
#include <vexlo/errno.h>
#include <vexlo/kfifo.h>

#ifdef VEXLO_HOST
#include <stdlib.h>
#include <string.h>
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
namespace {
inline void *fifo_alloc(size_t n, gfp_t) { return malloc(n); }
inline void fifo_free(void *p) { free(p); }
}  // namespace
#else
#include <asm/barrier.h>
#include <asm/uaccess.h>
#include <vexlo/bug.h>
#include <vexlo/mm.h>
#include <vexlo/scatterlist.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
namespace {
inline void *fifo_alloc(size_t n, gfp_t gfp) { return kmalloc(n, gfp); }
inline void fifo_free(void *p) { kfree(p); }
}  // namespace
#endif

namespace {

inline unsigned min_u(unsigned a, unsigned b) { return a < b ? a : b; }

/* The largest power of two not above n (n > 0). */
inline unsigned rounddown_pow_of_two(unsigned n) { return 1U << (31 - __builtin_clz(n)); }
inline bool is_power_of_2(unsigned n) { return n && !(n & (n - 1)); }

/* A copy of len elements at ring position off, in bytes: it starts at off
 * and runs first (at most) to the ring's end, then on from its start. */
struct ring_span {
    unsigned off, len, first;
};
inline ring_span span_of(const __kfifo *fifo, unsigned len, unsigned off)
{
    unsigned size = fifo->mask + 1;
    unsigned esize = fifo->esize;
    off &= fifo->mask;
    if (esize != 1) {
        off *= esize;
        size *= esize;
        len *= esize;
    }
    return {off, len, min_u(len, size - off)};
}

void kfifo_copy_in(__kfifo *fifo, const void *src, unsigned len, unsigned off)
{
    ring_span sp = span_of(fifo, len, off);
    memcpy(static_cast<char *>(fifo->data) + sp.off, src, sp.first);
    memcpy(fifo->data, static_cast<const char *>(src) + sp.first, sp.len - sp.first);
    /* The data is visible before the caller publishes it through in. */
    smp_wmb();
}

void kfifo_copy_out(__kfifo *fifo, void *dst, unsigned len, unsigned off)
{
    ring_span sp = span_of(fifo, len, off);
    memcpy(dst, static_cast<const char *>(fifo->data) + sp.off, sp.first);
    memcpy(static_cast<char *>(dst) + sp.first, fifo->data, sp.len - sp.first);
    /* The copy is complete before the caller frees the room through out. */
    smp_wmb();
}

/* The length field of the record header at out. */
unsigned kfifo_peek_n(__kfifo *fifo, size_t recsize)
{
    const unsigned char *data = static_cast<const unsigned char *>(fifo->data);
    unsigned l = data[fifo->out & fifo->mask];
    if (--recsize)
        l |= data[(fifo->out + 1) & fifo->mask] << 8;
    return l;
}

void kfifo_poke_n(__kfifo *fifo, unsigned n, size_t recsize)
{
    unsigned char *data = static_cast<unsigned char *>(fifo->data);
    data[fifo->in & fifo->mask] = (unsigned char)n;
    if (recsize > 1)
        data[(fifo->in + 1) & fifo->mask] = (unsigned char)(n >> 8);
}

unsigned kfifo_out_copy_r(__kfifo *fifo, void *buf, unsigned len, size_t recsize, unsigned *n)
{
    *n = kfifo_peek_n(fifo, recsize);
    if (len > *n)
        len = *n;
    kfifo_copy_out(fifo, buf, len, fifo->out + recsize);
    return len;
}

}  // namespace

extern "C" {

int __kfifo_alloc(__kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask)
{
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = esize;
    /* The capacity is a power of two so positions reduce with a mask. */
    if (size >= 2 && !is_power_of_2(size))
        size = rounddown_pow_of_two(size) << 1;
    if (size < 2) {
        fifo->data = nullptr;
        fifo->mask = 0;
        return -EINVAL;
    }
    fifo->data = esize && size > 0xffffffffu / esize ? nullptr : fifo_alloc((size_t)size * esize, gfp_mask);
    if (!fifo->data) {
        fifo->mask = 0;
        return -ENOMEM;
    }
    fifo->mask = size - 1;
    return 0;
}

void __kfifo_free(__kfifo *fifo)
{
    fifo_free(fifo->data);
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = 0;
    fifo->data = nullptr;
    fifo->mask = 0;
}

int __kfifo_init(__kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
    size /= esize;
    fifo->in = 0;
    fifo->out = 0;
    fifo->esize = esize;
    fifo->data = buffer;
    if (size < 2) {
        fifo->mask = 0;
        return -EINVAL;
    }
    /* A count that is not a power of two is rounded down, so the ring never
     * reaches beyond the caller's buffer. */
    if (!is_power_of_2(size))
        size = rounddown_pow_of_two(size);
    fifo->mask = size - 1;
    return 0;
}

unsigned int __kfifo_in(__kfifo *fifo, const void *buf, unsigned int len)
{
    len = min_u(len, __kfifo_unused(fifo));
    kfifo_copy_in(fifo, buf, len, fifo->in);
    fifo->in += len;
    return len;
}

unsigned int __kfifo_out_peek(__kfifo *fifo, void *buf, unsigned int len)
{
    len = min_u(len, fifo->in - fifo->out);
    kfifo_copy_out(fifo, buf, len, fifo->out);
    return len;
}

unsigned int __kfifo_out(__kfifo *fifo, void *buf, unsigned int len)
{
    len = __kfifo_out_peek(fifo, buf, len);
    fifo->out += len;
    return len;
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
    unsigned max = (1U << (recsize << 3)) - 1;
    return len > max ? max : len;
}

unsigned int __kfifo_len_r(__kfifo *fifo, size_t recsize) { return kfifo_peek_n(fifo, recsize); }

unsigned int __kfifo_in_r(__kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
    if (len + recsize > __kfifo_unused(fifo))
        return 0;
    kfifo_poke_n(fifo, len, recsize);
    kfifo_copy_in(fifo, buf, len, fifo->in + recsize);
    fifo->in += len + recsize;
    return len;
}

unsigned int __kfifo_out_peek_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
    unsigned n;
    if (fifo->in == fifo->out)
        return 0;
    return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(__kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
    unsigned n;
    if (fifo->in == fifo->out)
        return 0;
    len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
    fifo->out += n + recsize;
    return len;
}

void __kfifo_skip_r(__kfifo *fifo, size_t recsize)
{
    unsigned n = kfifo_peek_n(fifo, recsize);
    fifo->out += n + recsize;
}

}  // extern "C"

#ifndef VEXLO_HOST
// The pieces that touch user memory or describe the ring for DMA: kernel only.
namespace {

// Copies len elements between user memory and the ring at off, in its two
// parts; a part whose range fails the address check copies nothing and the
// second part is not tried after a failed first. Gives the elements not copied.
template <bool FromUser>
unsigned kfifo_copy_user(__kfifo *fifo, void *ubuf, unsigned len, unsigned off, unsigned *copied)
{
    unsigned esize = fifo->esize;
    ring_span sp = span_of(fifo, len, off);
    off = sp.off;
    len = sp.len;
    unsigned l = sp.first;
    char *ring = static_cast<char *>(fifo->data);
    char *user = static_cast<char *>(ubuf);
    unsigned long ret = FromUser ? copy_from_user(ring + off, user, l) : copy_to_user(user, ring + off, l);
    if (ret)
        ret = ret + len - l;
    else
        ret = FromUser ? copy_from_user(ring, user + l, len - l) : copy_to_user(user + l, ring, len - l);
    if (esize != 1)
        ret = (ret + esize - 1) / esize;  // a partly copied element counts as not copied
    *copied = len - (unsigned)ret * esize;
    // The data is visible before in is published (from user), or the copy
    // is complete before out frees the room (to user).
    smp_wmb();
    return (unsigned)ret;
}

unsigned kfifo_copy_from_user(__kfifo *fifo, const void *from, unsigned len, unsigned off, unsigned *copied)
{
    return kfifo_copy_user<true>(fifo, const_cast<void *>(from), len, off, copied);
}

unsigned kfifo_copy_to_user(__kfifo *fifo, void *to, unsigned len, unsigned off, unsigned *copied)
{
    return kfifo_copy_user<false>(fifo, to, len, off, copied);
}

// Describes len bytes at buf in up to nents entries, one per run of
// physically contiguous pages.
int setup_sgl_buf(struct scatterlist *sgl, void *buf, int nents, unsigned len)
{
    if (!nents || !len)
        return 0;
    char *p = static_cast<char *>(buf);
    struct page *page = virt_to_page(p);
    unsigned off = offset_in_page(p);
    unsigned l = 0;
    int n = 0;
    while (len >= l + PAGE_SIZE - off) {
        struct page *npage;
        l += PAGE_SIZE;
        p += PAGE_SIZE;
        npage = virt_to_page(p);
        if (page_to_phys(page) != page_to_phys(npage) - l) {
            sg_set_page(sgl, page, l - off, off);
            sgl = sg_next(sgl);
            if (++n == nents || sgl == nullptr)
                return n;
            page = npage;
            len -= l - off;
            l = off = 0;
        }
    }
    sg_set_page(sgl, page, len, off);
    return n + 1;
}

unsigned setup_sgl(__kfifo *fifo, struct scatterlist *sgl, int nents, unsigned len, unsigned off)
{
    ring_span sp = span_of(fifo, len, off);
    char *ring = static_cast<char *>(fifo->data);
    int n = setup_sgl_buf(sgl, ring + sp.off, nents, sp.first);
    n += setup_sgl_buf(sgl + n, ring, nents - n, sp.len - sp.first);
    return (unsigned)n;
}

}  // namespace

extern "C" {

int __kfifo_from_user(struct __kfifo *fifo, const void *from, unsigned long len, unsigned int *copied)
{
    unsigned esize = fifo->esize;
    if (esize != 1)
        len /= esize;
    unsigned l = __kfifo_unused(fifo);
    if (len > l)
        len = l;
    int err = 0;
    unsigned ret = kfifo_copy_from_user(fifo, from, (unsigned)len, fifo->in, copied);
    if (ret) {
        len -= ret;
        err = -EFAULT;
    }
    fifo->in += (unsigned)len;
    return err;
}

int __kfifo_to_user(struct __kfifo *fifo, void *to, unsigned long len, unsigned int *copied)
{
    unsigned esize = fifo->esize;
    if (esize != 1)
        len /= esize;
    unsigned l = fifo->in - fifo->out;
    if (len > l)
        len = l;
    int err = 0;
    unsigned ret = kfifo_copy_to_user(fifo, to, (unsigned)len, fifo->out, copied);
    if (ret) {
        len -= ret;
        err = -EFAULT;
    }
    fifo->out += (unsigned)len;
    return err;
}

int __kfifo_from_user_r(struct __kfifo *fifo, const void *from, unsigned long len, unsigned int *copied,
                        size_t recsize)
{
    len = __kfifo_max_r((unsigned)len, recsize);
    if (len + recsize > __kfifo_unused(fifo)) {
        *copied = 0;
        return 0;
    }
    kfifo_poke_n(fifo, (unsigned)len, recsize);
    if (kfifo_copy_from_user(fifo, from, (unsigned)len, fifo->in + (unsigned)recsize,
                              copied)) {
        *copied = 0;
        return -EFAULT;
    }
    fifo->in += (unsigned)(len + recsize);
    return 0;
}

int __kfifo_to_user_r(struct __kfifo *fifo, void *to, unsigned long len, unsigned int *copied, size_t recsize)
{
    if (fifo->in == fifo->out) {
        *copied = 0;
        return 0;
    }
    unsigned n = kfifo_peek_n(fifo, recsize);
    if (len > n)
        len = n;
    if (kfifo_copy_to_user(fifo, to, (unsigned)len, fifo->out + (unsigned)recsize, copied)) {
        *copied = 0;
        return -EFAULT;
    }
    fifo->out += n + (unsigned)recsize;
    return 0;
}

unsigned int __kfifo_dma_in_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len)
{
    unsigned l = __kfifo_unused(fifo);
    if (len > l)
        len = l;
    return setup_sgl(fifo, sgl, nents, len, fifo->in);
}

unsigned int __kfifo_dma_out_prepare(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len)
{
    unsigned l = fifo->in - fifo->out;
    if (len > l)
        len = l;
    return setup_sgl(fifo, sgl, nents, len, fifo->out);
}

unsigned int __kfifo_dma_in_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
                                      size_t recsize)
{
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > __kfifo_unused(fifo))
        return 0;
    return setup_sgl(fifo, sgl, nents, len, fifo->in + (unsigned)recsize);
}

void __kfifo_dma_in_finish_r(struct __kfifo *fifo, unsigned int len, size_t recsize)
{
    len = __kfifo_max_r(len, recsize);
    kfifo_poke_n(fifo, len, recsize);
    fifo->in += len + (unsigned)recsize;
}

unsigned int __kfifo_dma_out_prepare_r(struct __kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
                                       size_t recsize)
{
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > fifo->in - fifo->out)
        return 0;
    return setup_sgl(fifo, sgl, nents, len, fifo->out + (unsigned)recsize);
}

void __kfifo_dma_out_finish_r(struct __kfifo *fifo, size_t recsize)
{
    unsigned len = kfifo_peek_n(fifo, recsize);
    fifo->out += len + (unsigned)recsize;
}

}  // extern "C"
#endif
