/*
 * clear_page and copy_page are written at start-up by the micro-assembler,
 * with the word size, unrolling and prefetches chosen for the processor.
 *
 * Calling convention of the generated routines: clear_page(a0 = page),
 * copy_page(a0 = destination, a1 = source), both 4 KB aligned; they use a2,
 * t0 to t3 and t9 and return with jr ra.
 */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

__BEGIN_C

void clear_page(void *page);
void copy_page(void *to, void *from);

/* The slots the routines are written into. */
extern u32 __clear_page_start[], __clear_page_end[];
extern u32 __copy_page_start[], __copy_page_end[];

/* Called from the cache set-up on every processor start; only the first
 * call generates. */
void build_clear_page(void);
void build_copy_page(void);
void set_prefetch_parameters(void);


__END_C
