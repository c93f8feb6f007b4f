/* Scatter lists: one buffer lying in pieces across physical pages. An entry
 * names the first page of its piece in a word whose two low bits are marks
 * (bit 0: a link to the next entry array, bit 1: the last entry). Tables are
 * single arrays of at most SG_MAX_SINGLE_ALLOC entries here: links are never
 * built, though walking and freeing understand them. */
#pragma once

#include <asm/page.h>
#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/mm.h>
#include <vexlo/types.h>

struct scatterlist {
    unsigned long page_link;
    unsigned int offset;
    unsigned int length;
    dma_addr_t dma_address; /* the mapped length is length itself */
};
static_assert(sizeof(struct scatterlist) == 16, "entries are four words");

struct sg_table {
    struct scatterlist *sgl;
    unsigned int nents;      /* mapped entries */
    unsigned int orig_nents; /* allocated entries */
};

#define SG_MAX_SINGLE_ALLOC (PAGE_SIZE / sizeof(struct scatterlist))

#define SG_CHAIN_BIT 0x01UL
#define SG_END_BIT 0x02UL
#define SG_MARK_BITS (SG_CHAIN_BIT | SG_END_BIT)

#define sg_is_chain(sg) (((sg)->page_link & SG_CHAIN_BIT) != 0)
#define sg_is_last(sg) (((sg)->page_link & SG_END_BIT) != 0)
#define sg_chain_ptr(sg) ((struct scatterlist *)((sg)->page_link & ~SG_MARK_BITS))

static inline struct page *sg_page(const struct scatterlist *sg)
{
    return (struct page *)(sg->page_link & ~SG_MARK_BITS);
}

/* Points the entry at a page, keeping its own marks. */
static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
    sg->page_link = (sg->page_link & SG_MARK_BITS) | (unsigned long)page;
}

static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len,
                               unsigned int offset)
{
    sg_assign_page(sg, page);
    sg->offset = offset;
    sg->length = len;
}

static inline void sg_set_buf(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
    sg_set_page(sg, virt_to_page(buf), buflen, (unsigned long)buf & ~PAGE_MASK);
}

static inline void sg_mark_end(struct scatterlist *sg)
{
    sg->page_link = (sg->page_link | SG_END_BIT) & ~SG_CHAIN_BIT;
}

static inline void sg_unmark_end(struct scatterlist *sg) { sg->page_link &= ~SG_END_BIT; }

static inline dma_addr_t sg_phys(struct scatterlist *sg)
{
    return page_to_phys(sg_page(sg)) + sg->offset;
}

static inline void *sg_virt(struct scatterlist *sg)
{
    return (char *)page_address(sg_page(sg)) + sg->offset;
}

#define sg_dma_address(sg) ((sg)->dma_address)
#define sg_dma_len(sg) ((sg)->length)

#define for_each_sg(sglist, sg, nr, __i) \
    for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))

typedef struct scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp_mask);
typedef void(sg_free_fn)(struct scatterlist *sgl, unsigned int nents);

/* Page iterator: steps over every page the entries cover. */
struct sg_page_iter {
    struct scatterlist *sg;
    unsigned int page_index; /* page within the current entry */
    unsigned int nents_left;
    unsigned int pg_advance; /* 0 before the first step, then 1 */
};

/* Mapping iterator: presents each piece, page by page, at a kernel address. */
#define SG_MITER_ATOMIC 0x1u  /* map with page faults off: callers may hold spinlocks */
#define SG_MITER_TO_SG 0x2u   /* the caller writes into the list */
#define SG_MITER_FROM_SG 0x4u /* the caller reads from it */

struct sg_mapping_iter {
    struct page *page;
    void *addr;
    size_t length;
    size_t consumed; /* the user may lower it before the next step */
    struct sg_page_iter piter;
    unsigned int __offset;    /* offset within the current page */
    unsigned int __remaining; /* bytes left in the current page of the entry */
    unsigned int __flags;
};
static_assert(sizeof(struct sg_mapping_iter) == 44 || sizeof(void *) != 4,
              "the mapping iterator is eleven words");

__BEGIN_C
void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);
struct scatterlist *sg_next(struct scatterlist *sg);
int sg_nents(struct scatterlist *sg);
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents);

struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask);
int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
                     struct scatterlist *first_chunk, gfp_t gfp_mask, sg_alloc_fn *alloc_fn);
int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask);
void __sg_free_table(struct sg_table *table, unsigned int max_ents, bool skip_first_chunk,
                     sg_free_fn *free_fn);
void sg_free_table(struct sg_table *table);
int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
                              unsigned long offset, unsigned long size, gfp_t gfp_mask);

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist,
                          unsigned int nents, unsigned long pgoffset);
bool __sg_page_iter_next(struct sg_page_iter *piter);

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
                    unsigned int flags);
bool sg_miter_skip(struct sg_mapping_iter *miter, size_t offset);
bool sg_miter_next(struct sg_mapping_iter *miter);
void sg_miter_stop(struct sg_mapping_iter *miter);

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
                      size_t skip, bool to_buffer);
size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
                           size_t buflen);
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
                            size_t buflen, size_t skip);
size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
                          size_t skip);
__END_C

static inline struct page *sg_page_iter_page(struct sg_page_iter *piter)
{
    return sg_page(piter->sg) + piter->page_index;
}

#define for_each_sg_page(sglist, piter, nents, pgoffset)            \
    for (__sg_page_iter_start((piter), (sglist), (nents), (pgoffset)); \
         __sg_page_iter_next(piter);)
