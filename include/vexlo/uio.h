/* I/O vectors and the iterator that walks them. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct page;

struct iovec {
    void *iov_base;
    size_t iov_len;
};

struct kvec {
    void *iov_base;
    size_t iov_len;
};

#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024

#define ITER_IOVEC 0
#define ITER_KVEC 2

struct iov_iter {
    int type;              // READ (0) or WRITE (1), plus ITER_KVEC
    size_t iov_offset;     // into the current segment
    size_t count;          // bytes left
    const struct iovec *iov;
    unsigned long nr_segs;
};

__BEGIN_C
void iov_iter_init(struct iov_iter *i, int direction, const struct iovec *iov,
                   unsigned long nr_segs, size_t count);
void iov_iter_kvec(struct iov_iter *i, int direction, const struct kvec *kvec,
                   unsigned long nr_segs, size_t count);
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
                                      size_t bytes);
void iov_iter_advance(struct iov_iter *i, size_t bytes);
int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes);
size_t iov_iter_single_seg_count(const struct iov_iter *i);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);
__END_C

static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
static inline void iov_iter_truncate(struct iov_iter *i, u64 count)
{
    if (i->count > count)
        i->count = (size_t)count;
}
