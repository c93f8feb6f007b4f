/* A simple allocator: one free list in address order, first fit, blocks
 * split on allocation and merged with their neighbours on release. Memory
 * comes from __morecore (the program break on the target) in chunks of at
 * least 64 KB and is never given back. Blocks are 8-byte aligned. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

void *__morecore(size_t size);

#define ALIGN 8u
#define CHUNK 65536u

union header {
    struct {
        size_t size;        /* whole block, header included */
        union header *next; /* free blocks only */
    } b;
    unsigned long long align;
};

#define HDR ((sizeof(size_t) + ALIGN - 1) & ~(size_t)(ALIGN - 1))
#define MIN_BLOCK ((sizeof(union header) + ALIGN - 1) & ~(size_t)(ALIGN - 1))

static union header *free_list; /* address order */

static union header *of(void *p)
{
    return (union header *)((char *)p - HDR);
}

static void insert(union header *blk)
{
    union header **link = &free_list;
    while (*link && *link < blk)
        link = &(*link)->b.next;
    union header *next = *link;
    if (next && (char *)blk + blk->b.size == (char *)next) {
        blk->b.size += next->b.size;
        next = next->b.next;
    }
    blk->b.next = next;
    /* Merge with the previous block when they touch. */
    if (link != &free_list) {
        union header *prev = (union header *)((char *)link - offsetof(union header, b.next));
        if ((char *)prev + prev->b.size == (char *)blk) {
            prev->b.size += blk->b.size;
            prev->b.next = blk->b.next;
            return;
        }
    }
    *link = blk;
}

static size_t block_size(size_t n)
{
    if (n > SIZE_MAX / 2)
        return 0;
    size_t need = (n + HDR + ALIGN - 1) & ~(size_t)(ALIGN - 1);
    return need < MIN_BLOCK ? MIN_BLOCK : need;
}

void *malloc(size_t n)
{
    size_t need = block_size(n);
    if (!need)
        return 0;
    for (int tries = 0; tries < 2; tries++) {
        for (union header **link = &free_list; *link; link = &(*link)->b.next) {
            union header *blk = *link;
            if (blk->b.size < need)
                continue;
            if (blk->b.size - need >= MIN_BLOCK) {
                union header *rest = (union header *)((char *)blk + need);
                rest->b.size = blk->b.size - need;
                rest->b.next = blk->b.next;
                *link = rest;
                blk->b.size = need;
            } else {
                *link = blk->b.next;
            }
            return (char *)blk + HDR;
        }
        size_t grow = need < CHUNK ? CHUNK : need;
        union header *more = __morecore(grow);
        if (!more)
            return 0;
        more->b.size = grow;
        insert(more);
    }
    return 0;
}

void free(void *p)
{
    if (p)
        insert(of(p));
}

void *calloc(size_t n, size_t size)
{
    if (size && n > SIZE_MAX / size)
        return 0;
    void *p = malloc(n * size);
    if (p)
        memset(p, 0, n * size);
    return p;
}

void *realloc(void *p, size_t n)
{
    if (!p)
        return malloc(n);
    if (!n) {
        free(p);
        return 0;
    }
    size_t need = block_size(n);
    if (!need)
        return 0;
    size_t have = of(p)->b.size;
    if (have >= need)
        return p;
    void *q = malloc(n);
    if (q) {
        memcpy(q, p, have - HDR);
        free(p);
    }
    return q;
}
