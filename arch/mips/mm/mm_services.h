/* What the processor's memory code asks of the memory-management core
 * about address spaces, areas and the page cache. Weak until the core is
 * linked in; callers handle a missing one. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/mm_types.h>
#include <vexlo/types.h>

struct mm_struct;
struct vm_area_struct;
struct page;
struct task_struct;

#define VM_READ 0x1UL
#define VM_WRITE 0x2UL
#define VM_EXEC 0x4UL
#define VM_GROWSDOWN 0x100UL

/* The dcache-dirty mark of a page (page flag bit 9). */
#define PG_dcache_dirty 9

__BEGIN_C
/* A page-cache page whose file has no user mappings at all. */
__weak int page_cache_without_user_mappings(struct page *page);
__END_C

static inline bool vma_is_exec(struct vm_area_struct *vma)
{
    return vma && (vma->vm_flags & VM_EXEC);
}
