/* Page batches: a few page references gathered so that work on them (LRU
 * moves, releases) takes the zone locks once per batch. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define PAGEVEC_SIZE 14

struct page;
struct address_space;

struct pagevec {
    unsigned long nr;
    unsigned long cold;
    struct page *pages[PAGEVEC_SIZE];
};

__BEGIN_C
void __pagevec_release(struct pagevec *pvec);
void __pagevec_lru_add(struct pagevec *pvec);
unsigned pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, unsigned long start,
                        unsigned nr_pages);
unsigned pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping, unsigned long *index,
                            int tag, unsigned nr_pages);
void pagevec_remove_exceptionals(struct pagevec *pvec);
/* A reference on a tail page of a compound page, counted in its head;
 * false when the caller must take an ordinary reference on the page. */
bool __get_page_tail(struct page *page);
struct kvec;
/* References on the pages behind page-sized kernel segments. */
int get_kernel_pages(const struct kvec *kiov, int nr_segs, int write, struct page **pages);
int get_kernel_page(unsigned long start, int write, struct page **pages);
__END_C

static inline void pagevec_init(struct pagevec *pvec, int cold)
{
    pvec->nr = 0;
    pvec->cold = cold;
}
static inline void pagevec_reinit(struct pagevec *pvec) { pvec->nr = 0; }
static inline unsigned pagevec_count(struct pagevec *pvec) { return pvec->nr; }
static inline unsigned pagevec_space(struct pagevec *pvec) { return PAGEVEC_SIZE - pvec->nr; }
/* Adds a page; the room left (0: the batch is full). */
static inline unsigned pagevec_add(struct pagevec *pvec, struct page *page)
{
    pvec->pages[pvec->nr++] = page;
    return pagevec_space(pvec);
}
static inline void pagevec_release(struct pagevec *pvec)
{
    if (pagevec_count(pvec))
        __pagevec_release(pvec);
}
