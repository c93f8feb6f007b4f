/* The page descriptor: one per 4 KB frame in the flat array mem_map,
 * indexed by frame number. Eight words; their meaning depends on the state
 * of the page (free block, per-CPU list, slab, page cache, compound tail). */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/list.h>
#include <vexlo/types.h>

struct page {
    unsigned long flags; /* page-flag bits 0..21; bit 31 the owning zone */
    union {
        void *mapping; /* page cache / anonymous anchor; null when free */
        void *s_mem;   /* slab: address of object 0 */
    };
    union {
        unsigned long index; /* file offset; free migrate type; pfmemalloc marker */
        void *freelist;      /* slab: the index array */
    };
    union {
        atomic_t _mapcount; /* page-table mappings - 1; -128 heads a free block */
        unsigned int active; /* slab: objects in use */
    };
    atomic_t _count; /* references; 0 when free and for compound tails */
    struct list_head lru;
    union {
        unsigned long private_; /* buddy order; compound tail: head page */
        struct kmem_cache *slab_cache;
        struct page *first_page;
    };
};

static_assert(sizeof(struct page) == 32, "the memory-map cost assumes 32-byte descriptors");

/* ---- Process address spaces ---- */
#include <vexlo/rbtree.h>
#include <vexlo/rwsem.h>
#include <vexlo/spinlock.h>

struct file;
struct vm_area_struct;
struct vm_fault;
struct anon_vma;
struct kioctx_table;

/* What an area's owner does for it; an empty slot is "not supported". */
struct vm_operations_struct {
    void (*open)(struct vm_area_struct *area);
    void (*close)(struct vm_area_struct *area);
    int (*fault)(struct vm_area_struct *vma, struct vm_fault *vmf);
    void (*map_pages)(struct vm_area_struct *vma, struct vm_fault *vmf);
    int (*page_mkwrite)(struct vm_area_struct *vma, struct vm_fault *vmf);
    int (*pfn_mkwrite)(struct vm_area_struct *vma, struct vm_fault *vmf);
    int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
    const char *(*name)(struct vm_area_struct *vma);
    struct page *(*find_special_page)(struct vm_area_struct *vma, unsigned long addr);
};

/* One area of an address space: [vm_start, vm_end), page aligned.
 * Fields are guarded by the owner's mmap_sem. */
struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end;
    struct vm_area_struct *vm_next, *vm_prev;
    struct rb_node vm_rb;
    unsigned long rb_subtree_gap; /* largest free gap below any area of this subtree */
    struct mm_struct *vm_mm;
    u32 vm_page_prot;
    unsigned long vm_flags;
    struct {
        struct rb_node rb;
        unsigned long rb_subtree_last;
    } shared; /* node in the file's i_mmap tree, under i_mmap_rwsem */
    struct list_head anon_vma_chain; /* under mmap_sem and the anon_vma root lock */
    struct anon_vma *anon_vma;
    const struct vm_operations_struct *vm_ops;
    unsigned long vm_pgoff;
    struct file *vm_file;
    void *vm_private_data;
};

enum { MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS, NR_MM_COUNTERS };

/* A process's user address space. */
struct mm_struct {
    struct vm_area_struct *mmap; /* areas sorted by address, under mmap_sem */
    struct rb_root mm_rb;
    u32 vmacache_seqnum;
    unsigned long (*get_unmapped_area)(struct file *filp, unsigned long addr, unsigned long len,
                                       unsigned long pgoff, unsigned long flags);
    unsigned long mmap_base;
    unsigned long mmap_legacy_base;
    unsigned long task_size;
    unsigned long highest_vm_end;
    u32 *pgd;
    atomic_t mm_users;
    atomic_t mm_count;
    atomic_t nr_ptes;
    atomic_t fp_mode_switching;  // set while prctl changes the group's FP mode
    int map_count;
    spinlock_t page_table_lock; /* page tables, rss counters, concurrent stack growth */
    struct rw_semaphore mmap_sem;
    struct list_head mmlist;
    unsigned long hiwater_rss, hiwater_vm;
    unsigned long total_vm, locked_vm, pinned_vm, shared_vm, exec_vm, stack_vm;
    unsigned long def_flags;
    unsigned long start_code, end_code, start_data, end_data;
    unsigned long start_brk, brk;
    unsigned long start_stack, arg_start, arg_end, env_start, env_end;
    unsigned long saved_auxv[42];
    atomic_long_t rss_stat[NR_MM_COUNTERS];
    u32 context_asid[2];     /* per-processor ASID word (version | ASID) */
    unsigned long cpu_vm_mask; /* processors that run on it */
    unsigned long flags;
    struct file *exe_file;
    void *binfmt;
    unsigned long vdso; /* where the signal-return page is mapped */
    spinlock_t ioctx_lock; /* guards replacing ioctx_table */
    struct kioctx_table *ioctx_table; /* asynchronous-I/O contexts; read under RCU */
};
