/* The I/O cursor: a position in an array of segments that are user
 * buffers, kernel buffers or pieces of pages. Copies move data through it
 * without knowing which kind of memory stands behind, and advance it by
 * exactly the bytes moved. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/types.h>

struct page;

struct iovec {
    void *iov_base;
    size_t iov_len;
};

struct kvec {
    void *iov_base; /* same layout as iovec: the two may stand for each other */
    size_t iov_len;
};

struct bio_vec {
    struct page *bv_page;
    unsigned int bv_len;
    unsigned int bv_offset;
};

#define READ 0
#define WRITE 1
#define ITER_KVEC 2
#define ITER_BVEC 4

#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024
#define MAX_RW_COUNT 0x7ffff000

struct iov_iter {
    int type;
    size_t iov_offset;
    size_t count;
    union {
        const struct iovec *iov;
        const struct kvec *kvec;
        const struct bio_vec *bvec;
    };
    unsigned long nr_segs;
};

static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
static inline bool iter_is_iovec(const struct iov_iter *i) { return !(i->type & (ITER_BVEC | ITER_KVEC)); }
static inline int iov_iter_rw(const struct iov_iter *i) { return i->type & WRITE; }
static inline void iov_iter_truncate(struct iov_iter *i, u64 count)
{
    if (i->count > count)
        i->count = (size_t)count;
}
static inline void iov_iter_reexpand(struct iov_iter *i, size_t count) { i->count = count; }

__BEGIN_C
void iov_iter_init(struct iov_iter *i, int direction, const struct iovec *iov,
                   unsigned long nr_segs, size_t count);
void iov_iter_kvec(struct iov_iter *i, int direction, const struct kvec *kvec,
                   unsigned long nr_segs, size_t count);
void iov_iter_bvec(struct iov_iter *i, int direction, const struct bio_vec *bvec,
                   unsigned long nr_segs, size_t count);
int import_single_range(int rw, void *buf, size_t len, struct iovec *iov, struct iov_iter *i);
/* 0 with *iov the array to free afterwards (null: the caller's own array
 * was used), or a negative error with *iov null. */
ssize_t import_iovec(int type, const struct iovec *uvector, unsigned nr_segs, unsigned fast_segs,
                     struct iovec **iov, struct iov_iter *i);
const void *dup_iter(struct iov_iter *n, struct iov_iter *old, gfp_t flags);

size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
                                      size_t bytes);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);
/* Copies adding the data into the Internet-checksum accumulator *csum. */
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, u32 *csum, struct iov_iter *i);
size_t csum_and_copy_from_iter(void *addr, size_t bytes, u32 *csum, struct iov_iter *i);
void memcpy_to_page(struct page *page, size_t offset, const char *from, size_t len);
void memcpy_from_page(char *to, struct page *page, size_t offset, size_t len);
void memzero_page(struct page *page, size_t offset, size_t len);

void iov_iter_advance(struct iov_iter *i, size_t size);
unsigned long iov_iter_alignment(const struct iov_iter *i);
int iov_iter_npages(const struct iov_iter *i, int maxpages);
size_t iov_iter_single_seg_count(const struct iov_iter *i);
int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes);
int iov_iter_fault_in_multipages_readable(struct iov_iter *i, size_t bytes);
ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize,
                           unsigned maxpages, size_t *start);
ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize,
                                 size_t *start);
struct page **get_pages_array(size_t n);
__END_C
