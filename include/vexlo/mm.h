/* Memory-management entry points used at start-up. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/types.h>

struct zone;
struct pglist_data;

__BEGIN_C
extern unsigned long totalram_pages;
void build_all_zonelists(struct pglist_data *pgdat, struct zone *zone);
void page_alloc_init(void);
void mem_init(void);
void paging_init(void);
void percpu_init_late(void);
void vmalloc_init(void);
void setup_per_cpu_pageset(void);
void anon_vma_init(void);
void page_writeback_init(void);
int shmem_init(void);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
__END_C
