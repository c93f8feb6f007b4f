/* Shared between the address-space files: the record caches, resource
 * limits, and the services of neighbours that may not be linked in yet. */
#pragma once

#include <vexlo/swap.h>
#include <vexlo/errno.h>
#include <vexlo/gfp.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/pagemap.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>

/* Resource limits the address-space calls check (numbering of the user ABI). */
#ifndef RLIMIT_DATA
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_AS 6
#define RLIMIT_MEMLOCK 9
#define RLIM_INFINITY 0x7fffffffu
#endif

__BEGIN_C
/* A task's soft resource limit (the process code's). */
unsigned long task_rlimit_cur(struct task_struct *tsk, unsigned int limit);
__weak int set_page_dirty_lock(struct page *page);
__weak void shmem_zero_setup_hook(struct vm_area_struct *vma);
__weak int shmem_zero_setup(struct vm_area_struct *vma);

struct vm_area_struct *vm_area_alloc(void);
void vm_area_free(struct vm_area_struct *vma);
struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig);
void as_caches_init(void);
void anon_vma_interval_tree_pre_update_vma(struct vm_area_struct *vma);
void anon_vma_interval_tree_post_update_vma(struct vm_area_struct *vma);
void vma_gap_update(struct vm_area_struct *vma);
void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
                  unsigned long start, unsigned long end);
struct vm_area_struct *remove_vma(struct vm_area_struct *vma);
pte_t *get_locked_pte(struct mm_struct *mm, unsigned long addr);
__END_C

static inline unsigned long rlimit_cur(unsigned int limit)
{
    return task_rlimit_cur(current, limit);
}

/* The unlocked directory lookup for a user address (null when no table). */
static inline pte_t *pte_lookup(struct mm_struct *mm, unsigned long addr)
{
    pgd_t *d = pgd_offset(mm, addr);
    if (pgd_none(*d) || pgd_bad(*d))
        return nullptr;
    return pte_offset(d, addr);
}

static inline void put_page_ref(struct page *page) { put_page(page); }

#ifndef CAP_IPC_LOCK
#define CAP_IPC_LOCK 14
#endif
#ifndef CAP_SYS_RAWIO
#define CAP_SYS_RAWIO 17
#endif

#include <vexlo/fs.h>
#include <vexlo/mount.h>

static inline bool path_noexec(const struct path *path)
{
    return path->mnt && (path->mnt->mnt_flags & MNT_NOEXEC);
}

/* Whether writes through shared mappings of this file are dirty-accounted
 * (every page-cache file here is: there is no backing device without
 * accounting yet). */
static inline bool mapping_cap_account_dirty(struct address_space *mapping)
{
    return mapping && mapping->a_ops;
}

static inline bool atomic_dec_unless_positive(atomic_t *v)
{
    int c = atomic_read(v);
    for (;;) {
        if (c > 0)
            return false;
        int old = atomic_cmpxchg(v, c, c - 1);
        if (old == c)
            return true;
        c = old;
    }
}
static inline bool atomic_inc_unless_negative(atomic_t *v)
{
    int c = atomic_read(v);
    for (;;) {
        if (c < 0)
            return false;
        int old = atomic_cmpxchg(v, c, c + 1);
        if (old == c)
            return true;
        c = old;
    }
}
