// Scatter lists: entries, tables, the page and mapping iterators and copies
// between a list and a flat buffer.
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/irqflags.h>
#include <vexlo/kernel.h>
#include <vexlo/preempt.h>
#include <vexlo/scatterlist.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

// Pages an entry covers from its first page.
unsigned int sg_page_count(const struct scatterlist *sg)
{
    return (unsigned int)PAGE_ALIGN((unsigned long)sg->offset + sg->length) >> PAGE_SHIFT;
}

void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
    if (nents == SG_MAX_SINGLE_ALLOC)
        free_pages((unsigned long)sg, 0);
    else
        kfree(sg);
}

}  // namespace

extern "C" {

void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
    memset(sgl, 0, sizeof(*sgl) * nents);
    if (nents)
        sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
    sg_init_table(sg, 1);
    sg_set_buf(sg, buf, buflen);
}

struct scatterlist *sg_next(struct scatterlist *sg)
{
    if (sg_is_last(sg))
        return nullptr;
    sg++;
    if (unlikely(sg_is_chain(sg)))
        sg = sg_chain_ptr(sg);
    return sg;
}

int sg_nents(struct scatterlist *sg)
{
    int nents = 0;
    for (; sg; sg = sg_next(sg))
        nents++;
    return nents;
}

struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
    return &sgl[nents - 1];
}

struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp_mask)
{
    if (nents == SG_MAX_SINGLE_ALLOC)
        return (struct scatterlist *)__get_free_pages(gfp_mask, 0);
    return (struct scatterlist *)__kmalloc(nents * sizeof(struct scatterlist), gfp_mask);
}

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
                     struct scatterlist *first_chunk, gfp_t gfp_mask, sg_alloc_fn *alloc_fn)
{
    memset(table, 0, sizeof(*table));
    if (nents == 0)
        return -EINVAL;
    // Entry arrays cannot be chained on this processor.
    if (WARN_ON_ONCE(nents > max_ents))
        return -EINVAL;

    struct scatterlist *sg = first_chunk ? first_chunk : alloc_fn(nents, gfp_mask);
    if (unlikely(!sg))
        return -ENOMEM;
    sg_init_table(sg, nents);
    table->sgl = sg;
    table->nents = table->orig_nents = nents;
    return 0;
}

void __sg_free_table(struct sg_table *table, unsigned int max_ents, bool skip_first_chunk,
                     sg_free_fn *free_fn)
{
    if (unlikely(!table->sgl))
        return;
    struct scatterlist *sgl = table->sgl;
    while (table->orig_nents) {
        unsigned int alloc_size = table->orig_nents;
        unsigned int sg_size;
        struct scatterlist *next;
        if (alloc_size > max_ents) {
            next = sg_chain_ptr(&sgl[max_ents - 1]);
            alloc_size = max_ents;
            sg_size = alloc_size - 1;
        } else {
            sg_size = alloc_size;
            next = nullptr;
        }
        table->orig_nents -= sg_size;
        if (skip_first_chunk)
            skip_first_chunk = false;
        else
            free_fn(sgl, alloc_size);
        sgl = next;
    }
    table->sgl = nullptr;
}

void sg_free_table(struct sg_table *table)
{
    __sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree);
}

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp_mask)
{
    int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, gfp_mask, sg_kmalloc);
    if (unlikely(ret))
        __sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree);
    return ret;
}

int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
                              unsigned long offset, unsigned long size, gfp_t gfp_mask)
{
    unsigned int chunks = 1;
    for (unsigned int i = 1; i < n_pages; ++i)
        if (page_to_pfn(pages[i]) != page_to_pfn(pages[i - 1]) + 1)
            ++chunks;

    int ret = sg_alloc_table(sgt, chunks, gfp_mask);
    if (unlikely(ret))
        return ret;

    unsigned int cur_page = 0;
    struct scatterlist *s;
    unsigned int i;
    for_each_sg(sgt->sgl, s, sgt->orig_nents, i) {
        unsigned int j;
        for (j = cur_page + 1; j < n_pages; ++j)
            if (page_to_pfn(pages[j]) != page_to_pfn(pages[j - 1]) + 1)
                break;
        unsigned long chunk_size = ((unsigned long)(j - cur_page) << PAGE_SHIFT) - offset;
        sg_set_page(s, pages[cur_page], (unsigned int)min(size, chunk_size), (unsigned int)offset);
        size -= chunk_size;
        offset = 0;
        cur_page = j;
    }
    return 0;
}

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist,
                          unsigned int nents, unsigned long pgoffset)
{
    piter->pg_advance = 0;
    piter->nents_left = nents;
    piter->sg = sglist;
    piter->page_index = (unsigned int)pgoffset;
}

bool __sg_page_iter_next(struct sg_page_iter *piter)
{
    if (!piter->nents_left || !piter->sg)
        return false;
    piter->page_index += piter->pg_advance;
    piter->pg_advance = 1;
    while (piter->page_index >= sg_page_count(piter->sg)) {
        piter->page_index -= sg_page_count(piter->sg);
        piter->sg = sg_next(piter->sg);
        if (!--piter->nents_left || !piter->sg)
            return false;
    }
    return true;
}

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
                    unsigned int flags)
{
    memset(miter, 0, sizeof(*miter));
    __sg_page_iter_start(&miter->piter, sgl, nents, 0);
    WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
    miter->__flags = flags;
}

}  // extern "C"

namespace {

// Steps to the next page holding bytes, when the current one has none left.
bool sg_miter_get_next_page(struct sg_mapping_iter *miter)
{
    if (!miter->__remaining) {
        if (!__sg_page_iter_next(&miter->piter))
            return false;
        struct scatterlist *sg = miter->piter.sg;
        unsigned long pgoffset = (unsigned long)miter->piter.page_index << PAGE_SHIFT;
        miter->__offset = pgoffset ? 0 : sg->offset;
        miter->__remaining =
            (unsigned int)min((unsigned long)sg->offset + sg->length - pgoffset - miter->__offset,
                              PAGE_SIZE - miter->__offset);
    }
    return true;
}

}  // namespace

extern "C" {

bool sg_miter_skip(struct sg_mapping_iter *miter, size_t offset)
{
    sg_miter_stop(miter);
    while (offset) {
        if (!sg_miter_get_next_page(miter))
            return false;
        size_t consumed = min((size_t)offset, (size_t)miter->__remaining);
        miter->__offset += (unsigned int)consumed;
        miter->__remaining -= (unsigned int)consumed;
        offset -= consumed;
    }
    return true;
}

bool sg_miter_next(struct sg_mapping_iter *miter)
{
    sg_miter_stop(miter);
    if (!sg_miter_get_next_page(miter))
        return false;
    miter->page = sg_page_iter_page(&miter->piter);
    miter->consumed = miter->length = miter->__remaining;
    // Every page is in the direct map: mapping is an address computation.
    if (miter->__flags & SG_MITER_ATOMIC)
        preempt_count_add(1);
    miter->addr = (char *)page_address(miter->page) + miter->__offset;
    return true;
}

void sg_miter_stop(struct sg_mapping_iter *miter)
{
    WARN_ON(miter->consumed > miter->length);
    if (miter->addr) {
        miter->__offset += (unsigned int)miter->consumed;
        miter->__remaining -= (unsigned int)miter->consumed;
        // Kernel mappings do not alias on this processor: no flush after writes.
        if (miter->__flags & SG_MITER_ATOMIC)
            preempt_count_sub(1);
        miter->page = nullptr;
        miter->addr = nullptr;
        miter->length = 0;
        miter->consumed = 0;
    }
}

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
                      size_t skip, bool to_buffer)
{
    struct sg_mapping_iter miter;
    unsigned int sg_flags = SG_MITER_ATOMIC | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG);
    sg_miter_start(&miter, sgl, nents, sg_flags);
    if (!sg_miter_skip(&miter, skip))
        return 0;

    size_t offset = 0;
    unsigned long flags;
    local_irq_save(flags);
    while (sg_miter_next(&miter) && offset < buflen) {
        size_t len = min(miter.length, buflen - offset);
        if (to_buffer)
            memcpy((char *)buf + offset, miter.addr, len);
        else
            memcpy(miter.addr, (char *)buf + offset, len);
        miter.consumed = len;
        offset += len;
    }
    sg_miter_stop(&miter);
    local_irq_restore(flags);
    return offset;
}

size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
                           size_t buflen)
{
    return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, 0, false);
}

size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf,
                            size_t buflen, size_t skip)
{
    return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, skip, false);
}

size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen,
                          size_t skip)
{
    return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

}  // extern "C"
