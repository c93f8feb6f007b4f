// The I/O cursor: set-up, the segment walk shared by every copy and
// inspection, and page pinning for direct I/O.
#include <asm/page.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/kernel.h>
#include <vexlo/mm.h>
#include <vexlo/preempt.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/uio.h>
#include <vexlo/vmalloc.h>
#include <asm/uaccess.h>
#include <vexlo/mm_area.h>
#include <vexlo/fs.h>
#include <net/checksum.h>

extern "C" u32 __csum_partial_copy_from_user(const void *src, void *dst, int len, u32 sum, int *err);
extern "C" u32 __csum_partial_copy_to_user(const void *src, void *dst, int len, u32 sum, int *err);

namespace {

// User pieces: the faulting user-copy routines report what they could not
// move, which ends the walk there.
size_t user_copy_to(void *to, const void *from, size_t n) { return __copy_to_user(to, from, n); }
size_t user_copy_from(void *to, const void *from, size_t n) { return __copy_from_user(to, from, n); }
size_t user_clear(void *to, size_t n) { return __clear_user(to, n); }

inline size_t seg_len(const struct iovec *s) { return s->iov_len; }
inline size_t seg_len(const struct bio_vec *s) { return s->bv_len; }

// Walks n bytes of one kind of segment from (seg, skip). piece(seg, skip,
// len) returns the bytes it left over: nonzero only for user pieces, and it
// ends the walk. Stores the new position; returns the bytes processed.
template <typename Seg, typename Piece>
size_t walk_segs(const Seg *&seg, unsigned long &nr_segs, size_t &iov_offset, size_t n, Piece piece)
{
    const Seg *s = seg;
    size_t skip = iov_offset, done = 0;
    size_t len = min(n, seg_len(s) - skip);
    bool stopped = false;
    if (len) {
        size_t left = piece(s, skip, len);
        len -= left;
        skip += len;
        done += len;
        n -= len;
        stopped = left != 0;
    }
    while (!stopped && n) {
        s++;
        skip = 0;
        len = min(n, seg_len(s));
        if (!len)
            continue; // empty segments are skipped
        size_t left = piece(s, skip, len);
        len -= left;
        skip = len;
        done += len;
        n -= len;
        stopped = left != 0;
    }
    if (skip == seg_len(s)) {
        s++;
        skip = 0;
    }
    nr_segs -= (unsigned long)(s - seg);
    seg = s;
    iov_offset = skip;
    return done;
}

// The walk over whichever kind the iterator holds, tested in the order
// page, kernel, user. user(base, len) and kern(base, len) take addresses,
// page(page, offset, len) a page piece. With advance false the iterator is
// left as it was.
template <typename U, typename K, typename P>
size_t iterate(struct iov_iter *i, size_t n, bool advance, U user, K kern, P page)
{
    if (!n)
        return 0;
    struct iov_iter it = *i;
    size_t done;
    if (it.type & ITER_BVEC) {
        done = walk_segs(it.bvec, it.nr_segs, it.iov_offset, n,
                         [&](const struct bio_vec *b, size_t skip, size_t len) {
                             page(b->bv_page, b->bv_offset + skip, len);
                             return (size_t)0;
                         });
    } else if (it.type & ITER_KVEC) {
        done = walk_segs(it.iov, it.nr_segs, it.iov_offset, n,
                         [&](const struct iovec *v, size_t skip, size_t len) {
                             kern((char *)v->iov_base + skip, len);
                             return (size_t)0;
                         });
    } else {
        done = walk_segs(it.iov, it.nr_segs, it.iov_offset, n,
                         [&](const struct iovec *v, size_t skip, size_t len) {
                             return user((char *)v->iov_base + skip, len);
                         });
    }
    if (advance) {
        it.count -= done;
        *i = it;
    }
    return done;
}

inline char *page_data(struct page *page, size_t offset) { return (char *)page_address(page) + offset; }

// Most transfers move user memory that the current segment holds whole:
// one user copy and a step of the cursor. A fault leaves the cursor for
// the general walk, which copies again and ends at the fault.
inline bool in_one_user_piece(const struct iov_iter *i, size_t bytes)
{
    return !(i->type & (ITER_BVEC | ITER_KVEC)) && bytes <= i->iov->iov_len - i->iov_offset;
}

inline void step_in_piece(struct iov_iter *i, size_t bytes)
{
    i->count -= bytes;
    i->iov_offset += bytes;
    if (i->iov_offset == i->iov->iov_len) {
        i->iov++;
        i->nr_segs--;
        i->iov_offset = 0;
    }
}

// The first non-empty piece: its segment and offset.
template <typename Seg> const Seg *first_piece(const Seg *s, size_t &skip)
{
    while (skip == seg_len(s)) {
        s++;
        skip = 0;
    }
    return s;
}

}  // namespace

extern "C" {

void iov_iter_init(struct iov_iter *i, int direction, const struct iovec *iov,
                   unsigned long nr_segs, size_t count)
{
    // Kernel code that switched its address limit passes kernel buffers.
    if (current_thread_info()->addr_limit == 0)
        direction |= ITER_KVEC;
    i->type = direction;
    i->iov = iov;
    i->nr_segs = nr_segs;
    i->iov_offset = 0;
    i->count = count;
}

void iov_iter_kvec(struct iov_iter *i, int direction, const struct kvec *kvec,
                   unsigned long nr_segs, size_t count)
{
    BUG_ON(!(direction & ITER_KVEC));
    i->type = direction;
    i->kvec = kvec;
    i->nr_segs = nr_segs;
    i->iov_offset = 0;
    i->count = count;
}

void iov_iter_bvec(struct iov_iter *i, int direction, const struct bio_vec *bvec,
                   unsigned long nr_segs, size_t count)
{
    BUG_ON(!(direction & ITER_BVEC));
    i->type = direction;
    i->bvec = bvec;
    i->nr_segs = nr_segs;
    i->iov_offset = 0;
    i->count = count;
}

int import_single_range(int rw, void *buf, size_t len, struct iovec *iov, struct iov_iter *i)
{
    if (len > MAX_RW_COUNT)
        len = MAX_RW_COUNT;
    unsigned long addr = (unsigned long)buf, limit = current_thread_info()->addr_limit;
    if ((addr | (addr + len) | len) & limit)
        return -EFAULT;
    iov->iov_base = buf;
    iov->iov_len = len;
    iov_iter_init(i, rw, iov, 1, len);
    return 0;
}

// The segment array comes from the caller's fast array when it fits, from
// kmalloc otherwise; *iov is left pointing at what the caller must free.
ssize_t import_iovec(int type, const struct iovec *uvector, unsigned nr_segs, unsigned fast_segs,
                     struct iovec **iov, struct iov_iter *i)
{
    struct iovec *p;
    ssize_t n = rw_copy_check_uvector(type, uvector, nr_segs, fast_segs, *iov, &p);
    if (n < 0) {
        if (p != *iov)
            kfree(p);
        *iov = nullptr;
        return n;
    }
    iov_iter_init(i, type, p, nr_segs, (size_t)n);
    *iov = p == *iov ? nullptr : p;
    return 0;
}

const void *dup_iter(struct iov_iter *n, struct iov_iter *old, gfp_t flags)
{
    *n = *old;
    size_t each = (n->type & ITER_BVEC) ? sizeof(struct bio_vec) : sizeof(struct iovec);
    return n->iov = (const struct iovec *)kmemdup(n->iov, n->nr_segs * each, flags);
}

void memcpy_to_page(struct page *page, size_t offset, const char *from, size_t len)
{
    preempt_disable(); // no page faults while mapped
    memcpy(page_data(page, offset), from, len);
    preempt_enable();
}

void memcpy_from_page(char *to, struct page *page, size_t offset, size_t len)
{
    preempt_disable();
    memcpy(to, page_data(page, offset), len);
    preempt_enable();
}

void memzero_page(struct page *page, size_t offset, size_t len)
{
    preempt_disable();
    memset(page_data(page, offset), 0, len);
    preempt_enable();
}

// The general walk, out of line: the common single-piece user copy above
// it then needs no frame for the walk's state.
static noinline size_t copy_to_iter_walk(const char *from, size_t bytes, struct iov_iter *i)
{
    size_t off = 0;
    return iterate(
        i, bytes, true,
        [&](char *base, size_t len) {
            size_t left = user_copy_to(base, from + off, len);
            off += len - left;
            return left;
        },
        [&](char *base, size_t len) {
            memcpy(base, from + off, len);
            off += len;
        },
        [&](struct page *page, size_t offset, size_t len) {
            memcpy_to_page(page, offset, from + off, len);
            off += len;
        });
}

size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
    const char *from = (const char *)addr;
    if (bytes > i->count)
        bytes = i->count;
    if (!bytes)
        return 0;
    if (in_one_user_piece(i, bytes) &&
        !user_copy_to((char *)i->iov->iov_base + i->iov_offset, from, bytes)) {
        step_in_piece(i, bytes);
        return bytes;
    }
    return copy_to_iter_walk(from, bytes, i);
}

static noinline size_t copy_from_iter_walk(char *to, size_t bytes, struct iov_iter *i)
{
    size_t off = 0;
    return iterate(
        i, bytes, true,
        [&](char *base, size_t len) {
            size_t left = user_copy_from(to + off, base, len);
            memset(to + off + (len - left), 0, left); // a fault zero-fills the rest
            off += len - left;
            return left;
        },
        [&](char *base, size_t len) {
            memcpy(to + off, base, len);
            off += len;
        },
        [&](struct page *page, size_t offset, size_t len) {
            memcpy_from_page(to + off, page, offset, len);
            off += len;
        });
}

size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
    char *to = (char *)addr;
    if (bytes > i->count)
        bytes = i->count;
    if (!bytes)
        return 0;
    if (in_one_user_piece(i, bytes) &&
        !user_copy_from(to, (char *)i->iov->iov_base + i->iov_offset, bytes)) {
        step_in_piece(i, bytes);
        return bytes;
    }
    return copy_from_iter_walk(to, bytes, i);
}

// A piece's partial sum joins the accumulator at its byte offset within
// the call: at an odd offset its bytes sit in the other halves of the words.
static inline u32 csum_piece_add(u32 acc, u32 piece, size_t off)
{
    if (off & 1)
        piece = ((piece & 0x00ff00ffu) << 8) + ((piece >> 8) & 0x00ff00ffu);
    u32 res = acc + piece;
    return res + (res < piece);
}

size_t csum_and_copy_to_iter(const void *addr, size_t bytes, u32 *csum, struct iov_iter *i)
{
    const char *from = (const char *)addr;
    if (bytes > i->count)
        bytes = i->count;
    u32 sum = *csum;
    size_t off = 0;
    size_t done = iterate(
        i, bytes, true,
        [&](char *base, size_t len) {
            int err = 0;
            u32 part = 0;
            if (access_ok(VERIFY_WRITE, base, len))
                part = __csum_partial_copy_to_user(from + off, base, (int)len, 0, &err);
            else
                err = -EFAULT;
            if (err)
                return len; // the whole piece counts as not copied
            sum = csum_piece_add(sum, part, off);
            off += len;
            return (size_t)0;
        },
        [&](char *base, size_t len) {
            sum = csum_piece_add(sum, csum_partial_copy_nocheck(from + off, base, (int)len, 0), off);
            off += len;
        },
        [&](struct page *page, size_t offset, size_t len) {
            sum = csum_piece_add(sum, csum_partial_copy_nocheck(from + off, page_data(page, offset), (int)len, 0),
                                 off);
            off += len;
        });
    *csum = sum;
    return done;
}

size_t csum_and_copy_from_iter(void *addr, size_t bytes, u32 *csum, struct iov_iter *i)
{
    char *to = (char *)addr;
    if (bytes > i->count)
        bytes = i->count;
    u32 sum = *csum;
    size_t off = 0;
    size_t done = iterate(
        i, bytes, true,
        [&](char *base, size_t len) {
            int err = 0;
            u32 part = 0;
            if (access_ok(VERIFY_READ, base, len))
                part = __csum_partial_copy_from_user(base, to + off, (int)len, 0, &err);
            else
                err = -EFAULT;
            if (err)
                return len;
            sum = csum_piece_add(sum, part, off);
            off += len;
            return (size_t)0;
        },
        [&](char *base, size_t len) {
            sum = csum_piece_add(sum, csum_partial_copy_nocheck(base, to + off, (int)len, 0), off);
            off += len;
        },
        [&](struct page *page, size_t offset, size_t len) {
            sum = csum_piece_add(sum, csum_partial_copy_nocheck(page_data(page, offset), to + off, (int)len, 0),
                                 off);
            off += len;
        });
    *csum = sum;
    return done;
}

size_t copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
    return copy_from_iter(addr, bytes, i); // no non-caching copy on this processor
}

// The page stays mapped at its kernel address, so the copy may sleep: a
// user piece not yet present, or shared copy-on-write, faults in on the way
// (with faults refused here, a read into a fresh buffer would fail).
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
    return copy_to_iter(page_data(page, offset), bytes, i);
}

size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
    return copy_from_iter(page_data(page, offset), bytes, i);
}

size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
                                      size_t bytes)
{
    char *to = page_data(page, offset);
    size_t off = 0;
    preempt_disable();
    size_t done = iterate(
        i, bytes, false,
        [&](char *base, size_t len) {
            size_t left = user_copy_from(to + off, base, len); // no zero-filling here
            off += len - left;
            return left;
        },
        [&](char *base, size_t len) {
            memcpy(to + off, base, len);
            off += len;
        },
        [&](struct page *p, size_t o, size_t len) {
            memcpy_from_page(to + off, p, o, len);
            off += len;
        });
    preempt_enable();
    return done;
}

size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
    if (bytes > i->count)
        bytes = i->count;
    if (!bytes)
        return 0;
    return iterate(
        i, bytes, true, [&](char *base, size_t len) { return user_clear(base, len); },
        [&](char *base, size_t len) { memset(base, 0, len); },
        [&](struct page *page, size_t offset, size_t len) { memzero_page(page, offset, len); });
}

void iov_iter_advance(struct iov_iter *i, size_t size)
{
    iterate(
        i, size, true, [](char *, size_t) { return (size_t)0; }, [](char *, size_t) {},
        [](struct page *, size_t, size_t) {});
}

unsigned long iov_iter_alignment(const struct iov_iter *i)
{
    if (!i->count)
        return 0;
    unsigned long res = 0;
    struct iov_iter it = *i;
    iterate(
        &it, it.count, false,
        [&](char *base, size_t len) {
            res |= (unsigned long)base | len;
            return (size_t)0;
        },
        [&](char *base, size_t len) { res |= (unsigned long)base | len; },
        [&](struct page *, size_t offset, size_t len) { res |= offset | len; });
    return res;
}

int iov_iter_npages(const struct iov_iter *i, int maxpages)
{
    if (!i->count)
        return 0;
    int npages = 0;
    auto span = [&](char *base, size_t len) {
        unsigned long p = (unsigned long)base;
        if (npages < maxpages)
            npages += (int)(DIV_ROUND_UP(p + len, PAGE_SIZE) - p / PAGE_SIZE);
    };
    struct iov_iter it = *i;
    iterate(
        &it, it.count, false,
        [&](char *base, size_t len) {
            span(base, len);
            return (size_t)0;
        },
        span,
        [&](struct page *, size_t, size_t) {
            if (npages < maxpages)
                npages++;
        });
    return min(npages, maxpages);
}

size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
    if (i->nr_segs == 1)
        return i->count;
    size_t len = (i->type & ITER_BVEC) ? i->bvec->bv_len : i->iov->iov_len;
    return min(i->count, len - i->iov_offset);
}

int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes)
{
    if (!iter_is_iovec(i))
        return 0;
    size_t len = min(bytes, i->iov->iov_len - i->iov_offset);
    if (!len)
        return 0;
    // Touch the first and the last byte: a fault brings the pages in, a
    // hole is reported.
    const char *p = (const char *)i->iov->iov_base + i->iov_offset;
    char c;
    if (!access_ok(VERIFY_READ, p, len) || __get_user(c, p) || __get_user(c, p + len - 1))
        return -EFAULT;
    (void)c;
    return 0;
}

int iov_iter_fault_in_multipages_readable(struct iov_iter *i, size_t bytes)
{
    if (!iter_is_iovec(i))
        return 0;
    return iov_iter_fault_in_readable(i, bytes);
}

struct page **get_pages_array(size_t n)
{
    struct page **p = (struct page **)__kmalloc(n * sizeof(struct page *), GFP_KERNEL | __GFP_NOWARN);
    if (!p)
        p = (struct page **)vmalloc(n * sizeof(struct page *));
    return p;
}

ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize,
                           unsigned maxpages, size_t *start)
{
    if (maxsize > i->count)
        maxsize = i->count;
    if (!maxsize)
        return 0;
    if (i->type & ITER_KVEC)
        return -EFAULT;
    if (!(i->type & ITER_BVEC)) {
        // The first user piece, pinned with the lockless walk or the faulting one.
        const struct iovec *v = i->iov;
        size_t skip = i->iov_offset;
        while (skip >= v->iov_len) {
            skip -= v->iov_len;
            v++;
        }
        unsigned long addr = (unsigned long)v->iov_base + skip;
        size_t len = min(maxsize, v->iov_len - skip);
        *start = addr & ~PAGE_MASK;
        len += *start;
        addr &= PAGE_MASK;
        unsigned n = (unsigned)((len + PAGE_SIZE - 1) >> PAGE_SHIFT);
        if (n > maxpages)
            n = maxpages;
        int res = get_user_pages_fast(addr, (int)n, (i->type & WRITE) != WRITE, pages);
        if (res < 0)
            return res;
        return (ssize_t)(((size_t)res << PAGE_SHIFT) > len ? len : ((size_t)res << PAGE_SHIFT)) - (ssize_t)*start;
    }
    size_t skip = i->iov_offset;
    const struct bio_vec *b = first_piece(i->bvec, skip);
    size_t len = min(maxsize, (size_t)b->bv_len - skip);
    *start = b->bv_offset + skip;
    get_page(*pages = b->bv_page);
    return (ssize_t)len;
}

ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize,
                                 size_t *start)
{
    if (maxsize > i->count)
        maxsize = i->count;
    if (!maxsize)
        return 0;
    if (i->type & ITER_KVEC)
        return -EFAULT;
    unsigned n = 1;
    if (!(i->type & ITER_BVEC)) {
        const struct iovec *v = i->iov;
        size_t skip = i->iov_offset;
        while (skip >= v->iov_len) {
            skip -= v->iov_len;
            v++;
        }
        unsigned long addr = (unsigned long)v->iov_base + skip;
        size_t len = min(maxsize, v->iov_len - skip) + (addr & ~PAGE_MASK);
        n = (unsigned)((len + PAGE_SIZE - 1) >> PAGE_SHIFT);
    }
    struct page **p = get_pages_array(n);
    if (!p)
        return -ENOMEM;
    *pages = p;
    ssize_t res = iov_iter_get_pages(i, p, maxsize, n, start);
    if (res <= 0) {
        kvfree(p);
        *pages = nullptr;
    }
    return res;
}

}  // extern "C"
