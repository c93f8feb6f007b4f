/* The scatter-list cursor shared by the block-cipher, AEAD and IV-generator
 * code: maps the current page, copies between flat buffers and lists across
 * entry and page boundaries, and flushes the pages it wrote. */
#include "internal.h"

extern "C" void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg)
{
    walk->sg = sg;
    if (!sg->length)
        panic("crypto: scatter walk started on an empty entry\n");
    walk->offset = sg->offset;
}

extern "C" void *scatterwalk_map(struct scatter_walk *walk)
{
    return (u8 *)kmap_atomic(scatterwalk_page(walk)) + (walk->offset & (PAGE_SIZE - 1));
}

static void scatterwalk_pagedone(struct scatter_walk *walk, int out, unsigned int more)
{
    if (out) {
        /* The page holding the last byte written. */
        struct page *page = nth_page(sg_page(walk->sg), (walk->offset - 1) >> PAGE_SHIFT);
        if (!PageSlab(page))
            flush_dcache_page(page);
    }
    if (more) {
        walk->offset += PAGE_SIZE - 1;
        walk->offset &= ~(PAGE_SIZE - 1);
        if (walk->offset >= walk->sg->offset + walk->sg->length)
            scatterwalk_start(walk, sg_next(walk->sg));
    }
}

extern "C" void scatterwalk_done(struct scatter_walk *walk, int out, int more)
{
    if (!(scatterwalk_pagelen(walk) & (PAGE_SIZE - 1)) || !more)
        scatterwalk_pagedone(walk, out, more);
}

extern "C" void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out)
{
    for (;;) {
        unsigned int len_this_page = scatterwalk_pagelen(walk);
        if (len_this_page > nbytes)
            len_this_page = (unsigned int)nbytes;
        u8 *vaddr = (u8 *)scatterwalk_map(walk);
        if (out)
            memcpy(vaddr, buf, len_this_page);
        else
            memcpy(buf, vaddr, len_this_page);
        scatterwalk_unmap(vaddr);
        scatterwalk_advance(walk, len_this_page);
        if (nbytes == len_this_page)
            break;
        buf = (u8 *)buf + len_this_page;
        nbytes -= len_this_page;
        scatterwalk_pagedone(walk, out, 1);
    }
}

extern "C" void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start,
                                         unsigned int nbytes, int out)
{
    struct scatter_walk walk;
    unsigned int offset = 0;
    if (!nbytes)
        return;
    for (;;) {
        scatterwalk_start(&walk, sg);
        if (start < offset + sg->length)
            break;
        offset += sg->length;
        sg = sg_next(sg);
    }
    scatterwalk_advance(&walk, start - offset);
    scatterwalk_copychunks(buf, &walk, nbytes, out);
    scatterwalk_done(&walk, out, 0);
}

extern "C" int scatterwalk_bytes_sglen(struct scatterlist *sg, int num_bytes)
{
    int offset = 0, n = 0;
    if ((unsigned int)num_bytes < sg->length)
        return -1;
    do {
        offset += (int)sg->length;
        n++;
        sg = sg_next(sg);
        if (unlikely(!sg && num_bytes < offset))
            return -1;
    } while (sg && num_bytes > offset);
    return n;
}
