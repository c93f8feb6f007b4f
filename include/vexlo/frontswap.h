/* A second store in front of the swap devices: a back end may keep a
 * page's copy in place of the device write, and give it back on swap-in. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct page;
struct swap_info_struct;

struct frontswap_ops {
    void (*init)(unsigned type);
    int (*store)(unsigned type, unsigned long offset, struct page *page);
    int (*load)(unsigned type, unsigned long offset, struct page *page);
    void (*invalidate_page)(unsigned type, unsigned long offset);
    void (*invalidate_area)(unsigned type);
};

__BEGIN_C
struct frontswap_ops *frontswap_register_ops(struct frontswap_ops *ops);
void frontswap_writethrough(bool enable);
void frontswap_tmem_exclusive_gets(bool enable);
void __frontswap_init(unsigned type, unsigned long *map);
bool __frontswap_test(struct swap_info_struct *sis, unsigned long offset);
int __frontswap_store(struct page *page);
int __frontswap_load(struct page *page);
void __frontswap_invalidate_page(unsigned type, unsigned long offset);
void __frontswap_invalidate_area(unsigned type);
unsigned long frontswap_curr_pages(void);
void frontswap_shrink(unsigned long target_pages);
__END_C
