/* Address spaces: area flags, fault records, page-table entry helpers and
 * the interfaces of the area, fault, reverse-mapping and pinning code. */
#pragma once

#include <asm/page.h>
#include <asm/pgtable.h>
#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/mm_types.h>
#include <vexlo/rbtree.h>
#include <vexlo/rwsem.h>
#include <vexlo/types.h>

struct task_struct;
struct address_space;
struct file;

/* Area flags. */
#define VM_NONE 0x00000000UL
#define VM_READ 0x00000001UL
#define VM_WRITE 0x00000002UL
#define VM_EXEC 0x00000004UL
#define VM_SHARED 0x00000008UL
#define VM_MAYREAD 0x00000010UL
#define VM_MAYWRITE 0x00000020UL
#define VM_MAYEXEC 0x00000040UL
#define VM_MAYSHARE 0x00000080UL
#define VM_GROWSDOWN 0x00000100UL
#define VM_PFNMAP 0x00000400UL
#define VM_DENYWRITE 0x00000800UL
#define VM_LOCKED 0x00002000UL
#define VM_IO 0x00004000UL
#define VM_SEQ_READ 0x00008000UL
#define VM_RAND_READ 0x00010000UL
#define VM_DONTCOPY 0x00020000UL
#define VM_DONTEXPAND 0x00040000UL
#define VM_ACCOUNT 0x00100000UL
#define VM_NORESERVE 0x00200000UL
#define VM_DONTDUMP 0x04000000UL
#define VM_MIXEDMAP 0x10000000UL
#define VM_SPECIAL (VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)
#define VM_STACK_FLAGS (VM_GROWSDOWN | VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT)
#define VM_DATA_DEFAULT_FLAGS 0x77UL

#define TASK_SIZE 0x80000000UL
#define READ_IMPLIES_EXEC 0x00400000
#define ADDR_COMPAT_LAYOUT 0x00200000
#define DEFAULT_MAX_MAP_COUNT 65530

/* Fault flags and results. */
#define FAULT_FLAG_WRITE 0x01
#define FAULT_FLAG_MKWRITE 0x02
#define FAULT_FLAG_ALLOW_RETRY 0x04
#define FAULT_FLAG_RETRY_NOWAIT 0x08
#define FAULT_FLAG_KILLABLE 0x10
#define FAULT_FLAG_TRIED 0x20
#define FAULT_FLAG_USER 0x40

#define VM_FAULT_OOM 0x0001
#define VM_FAULT_SIGBUS 0x0002
#define VM_FAULT_MAJOR 0x0004
#define VM_FAULT_WRITE 0x0008
#define VM_FAULT_HWPOISON 0x0010
#define VM_FAULT_HWPOISON_LARGE 0x0020
#define VM_FAULT_SIGSEGV 0x0040
#define VM_FAULT_NOPAGE 0x0100
#define VM_FAULT_LOCKED 0x0200
#define VM_FAULT_RETRY 0x0400
#define VM_FAULT_FALLBACK 0x0800
#define VM_FAULT_ERROR 0x0873

/* Page-walk flags. */
#define FOLL_WRITE 0x01
#define FOLL_TOUCH 0x02
#define FOLL_GET 0x04
#define FOLL_DUMP 0x08
#define FOLL_FORCE 0x10
#define FOLL_NOWAIT 0x20
#define FOLL_MLOCK 0x40
#define FOLL_HWPOISON 0x100
#define FOLL_NUMA 0x200
#define FOLL_TRIED 0x800
/* Internal: the walk broke copy-on-write for this page and must now find
 * the private (anonymous) copy, never the file's page. */
#define FOLL_COW 0x4000

struct vm_fault {
    unsigned int flags;
    unsigned long pgoff;
    void *virtual_address;
    struct page *cow_page;
    struct page *page;
    unsigned long max_pgoff;
    pte_t *pte;
};

/* Anchor of a family of anonymous pages. */
struct anon_vma {
    struct anon_vma *root;
    struct rw_semaphore rwsem; /* on the root: the whole family's trees */
    atomic_t refcount;
    unsigned int degree;
    struct anon_vma *parent;
    struct rb_root rb_root;
};

struct anon_vma_chain {
    struct vm_area_struct *vma;
    struct anon_vma *anon_vma;
    struct list_head same_vma;
    struct rb_node rb;
    unsigned long rb_subtree_last;
};

struct vm_special_mapping {
    const char *name;
    struct page **pages;
};

struct vm_unmapped_area_info {
#define VM_UNMAPPED_AREA_TOPDOWN 1
    unsigned long flags;
    unsigned long length;
    unsigned long low_limit;
    unsigned long high_limit;
    unsigned long align_mask;
    unsigned long align_offset;
};

struct zap_details {
    struct address_space *check_mapping;
    unsigned long first_index;
    unsigned long last_index;
};

struct mmu_gather_batch {
    struct mmu_gather_batch *next;
    unsigned int nr;
    unsigned int max;
    struct page *pages[0];
};
#define MMU_GATHER_BUNDLE 8
#define MAX_GATHER_BATCH ((PAGE_SIZE - sizeof(struct mmu_gather_batch)) / sizeof(void *))
#define MAX_GATHER_BATCH_COUNT 9

struct mmu_gather {
    struct mm_struct *mm;
    unsigned long start, end;
    unsigned int fullmm : 1;
    unsigned int need_flush_all : 1;
    struct mmu_gather_batch *active;
    struct mmu_gather_batch local;
    struct page *__pages[MMU_GATHER_BUNDLE];
    unsigned int batch_count;
};

struct mm_walk {
    int (*pmd_entry)(pgd_t *pmd, unsigned long addr, unsigned long next, struct mm_walk *walk);
    int (*pte_entry)(pte_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk);
    int (*pte_hole)(unsigned long addr, unsigned long next, struct mm_walk *walk);
    int (*hugetlb_entry)(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long next,
                         struct mm_walk *walk);
    int (*test_walk)(unsigned long start, unsigned long end, struct mm_walk *walk);
    struct mm_struct *mm;
    struct vm_area_struct *vma;
    void *private_;
};

struct rmap_walk_control {
    void *arg;
    int (*rmap_one)(struct page *page, struct vm_area_struct *vma, unsigned long addr, void *arg);
    int (*done)(struct page *page);
    struct anon_vma *(*anon_lock)(struct page *page);
    bool (*invalid_vma)(struct vm_area_struct *vma, void *arg);
};

enum { SWAP_SUCCESS = 0, SWAP_AGAIN = 1, SWAP_FAIL = 2, SWAP_MLOCK = 3 };
#define TTU_UNMAP 1
#define TTU_MIGRATION 2
#define TTU_MUNLOCK 4
#define TTU_ACTION_MASK 0xff
#define TTU_IGNORE_MLOCK 0x100
#define TTU_IGNORE_ACCESS 0x200
#define TTU_IGNORE_HWPOISON 0x400

/* ---- Page-table entries ---- */
static inline u32 pte_val(pte_t p) { return p.pte; }
static inline pte_t __pte(u32 v) { return pte_t{v}; }
static inline bool pte_none(pte_t p) { return (p.pte & ~_PAGE_GLOBAL) == 0; }
static inline bool pte_present(pte_t p) { return p.pte & _PAGE_PRESENT; }
static inline bool pte_write(pte_t p) { return p.pte & _PAGE_WRITE; }
static inline bool pte_dirty(pte_t p) { return p.pte & _PAGE_MODIFIED; }
static inline bool pte_young(pte_t p) { return p.pte & _PAGE_ACCESSED; }
static inline unsigned long pte_pfn(pte_t p) { return p.pte >> _PFN_SHIFT; }
static inline pte_t pfn_pte(unsigned long pfn, u32 prot) { return __pte((u32)(pfn << _PFN_SHIFT) | prot); }
static inline pte_t pte_mkyoung(pte_t p)
{
    p.pte |= _PAGE_ACCESSED;
    if (p.pte & _PAGE_READ)
        p.pte |= _PAGE_VALID;
    return p;
}
static inline pte_t pte_mkdirty(pte_t p)
{
    p.pte |= _PAGE_MODIFIED;
    if (p.pte & _PAGE_WRITE)
        p.pte |= _PAGE_DIRTY;
    return p;
}
static inline pte_t pte_mkwrite(pte_t p)
{
    p.pte |= _PAGE_WRITE;
    if (p.pte & _PAGE_MODIFIED)
        p.pte |= _PAGE_DIRTY;
    return p;
}
static inline pte_t pte_wrprotect(pte_t p) { return __pte(p.pte & 0xffffff7bu); }
static inline pte_t pte_mkclean(pte_t p) { return __pte(p.pte & 0xffffff6fu); }
static inline pte_t pte_mkold(pte_t p) { return __pte(p.pte & 0xffffffb7u); }
static inline pte_t pte_modify(pte_t p, u32 newprot)
{
    return __pte((p.pte & (_PFN_MASK | _CACHE_MASK | _PAGE_ACCESSED | _PAGE_MODIFIED)) | newprot);
}
/* A fresh entry made young/dirty gets its hardware bits from its software
 * ones when the protection changes. */
static inline pte_t pte_fixhw(pte_t p)
{
    if ((p.pte & (_PAGE_ACCESSED | _PAGE_READ)) == (_PAGE_ACCESSED | _PAGE_READ))
        p.pte |= _PAGE_VALID;
    if ((p.pte & (_PAGE_MODIFIED | _PAGE_WRITE)) == (_PAGE_MODIFIED | _PAGE_WRITE))
        p.pte |= _PAGE_DIRTY;
    return p;
}

static inline pgd_t *pgd_offset(struct mm_struct *mm, unsigned long addr)
{
    return (pgd_t *)mm->pgd + (addr >> PGDIR_SHIFT);
}
static inline bool pgd_none(pgd_t d) { return d.pgd == (u32)(unsigned long)invalid_pte_table; }
static inline bool pgd_bad(pgd_t d) { return (d.pgd & ~PAGE_MASK) != 0; }
static inline pte_t *pte_offset(pgd_t *d, unsigned long addr)
{
    return (pte_t *)(unsigned long)d->pgd + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}
static inline unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
    unsigned long b = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
    return (b - 1 < end - 1) ? b : end;
}
static inline unsigned long vma_pages(const struct vm_area_struct *vma)
{
    return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}
static inline unsigned long linear_page_index(const struct vm_area_struct *vma, unsigned long address)
{
    return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

static inline void add_mm_counter(struct mm_struct *mm, int member, long value)
{
    atomic_add((int)value, &mm->rss_stat[member]);
}
static inline long get_mm_counter(struct mm_struct *mm, int member)
{
    return atomic_read(&mm->rss_stat[member]);
}
static inline unsigned long get_mm_rss(struct mm_struct *mm)
{
    return get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES);
}

__BEGIN_C
extern struct mm_struct init_mm;
extern unsigned long protection_map[16];
extern int sysctl_max_map_count;
extern int sysctl_overcommit_memory;
extern unsigned long sysctl_user_reserve_kbytes, sysctl_admin_reserve_kbytes;
extern unsigned long mmap_min_addr;
extern int sysctl_legacy_va_layout;
extern unsigned long fault_around_bytes;
extern int randomize_va_space;
extern unsigned long zero_pfn;
extern unsigned long shm_align_mask;

/* Area lookup and surgery. */
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr);
struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr, struct vm_area_struct **pprev);
struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr);
void vmacache_update(unsigned long addr, struct vm_area_struct *vma);
void vmacache_flush_all(struct mm_struct *mm);
unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
                                unsigned long pgoff, unsigned long flags);
unsigned long unmapped_area(struct vm_unmapped_area_info *info);
unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info);
unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
                                     unsigned long pgoff, unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags);
struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
                                 unsigned long end, unsigned long vm_flags, struct anon_vma *anon,
                                 struct file *file, unsigned long pgoff, void *policy);
int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below);
int vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
               struct vm_area_struct *insert);
int expand_stack(struct vm_area_struct *vma, unsigned long address);
int expand_downwards(struct vm_area_struct *vma, unsigned long address);
struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr);
int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma);
struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
                                unsigned long pgoff, bool *need_rmap_locks);
void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
              struct rb_node **rb_link, struct rb_node *rb_parent);
void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
                   struct rb_node *rb_parent);
void __vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
                     struct rb_node *rb_parent);
void unlink_file_vma(struct vm_area_struct *vma);
int may_expand_vm(struct mm_struct *mm, unsigned long npages);
void vm_stat_account(struct mm_struct *mm, unsigned long flags, struct file *file, long pages);
u32 vm_get_page_prot(unsigned long vm_flags);
int vma_wants_writenotify(struct vm_area_struct *vma);
void vma_set_page_prot(struct vm_area_struct *vma);
struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma);
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages);
void vm_unacct_memory(long pages);
unsigned long vm_memory_committed(void);
int cap_mmap_addr(unsigned long addr);

/* Mapping and unmapping. */
unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff, unsigned long *populate);
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len,
                          unsigned long vm_flags, unsigned long pgoff);
unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flag, unsigned long pgoff);
unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flag, unsigned long offset);
long SyS_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff);
int do_munmap(struct mm_struct *mm, unsigned long start, size_t len);
int vm_munmap(unsigned long start, size_t len);
unsigned long do_brk(unsigned long addr, unsigned long len);
unsigned long vm_brk(unsigned long addr, unsigned long len);
long sys_brk(unsigned long brk);
long sys_munmap(unsigned long addr, size_t len);
void exit_mmap(struct mm_struct *mm);
int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm);
int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                            unsigned long flags, struct page **pages);
struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                                unsigned long flags, const struct vm_special_mapping *spec);

/* Page tables and faults. */
int handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
                    unsigned int flags);
int __pte_alloc(struct mm_struct *mm, struct vm_area_struct *vma, pgd_t *pmd, unsigned long address);
int __pte_alloc_kernel(pgd_t *pmd, unsigned long address);
struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte);
void do_set_pte(struct vm_area_struct *vma, unsigned long address, struct page *page, pte_t *pte,
                bool write, bool anon);
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, int write);
int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, int write);
void print_vma_addr(const char *prefix, unsigned long ip);
void set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte);
void pte_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep);
/* A corrupt directory entry: reported, and a middle-level one reset. */
void pgd_clear_bad(pgd_t *pgd);
void pud_clear_bad(pgd_t *pud);
void pmd_clear_bad(pgd_t *pmd);
int pmdp_set_access_flags(struct vm_area_struct *vma, unsigned long address, pgd_t *pmdp, pgd_t entry, int dirty);
int pmdp_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pgd_t *pmdp);
int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry,
                          int dirty);
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
pte_t ptep_get_and_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep);
void update_mmu_cache(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
void flush_tlb_page(struct vm_area_struct *vma, unsigned long page);
void flush_tlb_mm(struct mm_struct *mm);
void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
bool is_zero_pfn(unsigned long pfn);
unsigned long my_zero_pfn(unsigned long addr);

/* Copy, teardown, driver mappings. */
int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma);
void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
                unsigned long end_addr);
void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor,
                   unsigned long ceiling);
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling);
void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
                      unsigned long end, struct zap_details *details);
void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size,
                    struct zap_details *details);
void zap_page_range_single(struct vm_area_struct *vma, unsigned long start, unsigned long size,
                           struct zap_details *details);
int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size);
void unmap_mapping_range(struct address_space *mapping, loff_t holebegin, loff_t holelen, int even_cows);
void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end);
void tlb_flush_mmu(struct mmu_gather *tlb);
void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end);
int __tlb_remove_page(struct mmu_gather *tlb, struct page *page);
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    u32 prot);
int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len);
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);
int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
typedef int (*pte_fn_t)(pte_t *pte, struct page *pmd_page, unsigned long addr, void *data);
int apply_to_page_range(struct mm_struct *mm, unsigned long address, unsigned long size, pte_fn_t fn,
                        void *data);
int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn);

/* Reverse mapping. */
int __anon_vma_prepare(struct vm_area_struct *vma);
/* Every anonymous fault asks, and all but an area's first find the anon_vma
 * in place: that test is made here, without a call. */
static inline int anon_vma_prepare(struct vm_area_struct *vma)
{
    if (likely(vma->anon_vma))
        return 0;
    return __anon_vma_prepare(vma);
}
int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src);
int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma);
void unlink_anon_vmas(struct vm_area_struct *vma);
void __put_anon_vma(struct anon_vma *anon_vma);
struct anon_vma *page_get_anon_vma(struct page *page);
struct anon_vma *page_lock_anon_vma_read(struct page *page);
void page_unlock_anon_vma_read(struct anon_vma *anon_vma);
void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address,
                           int exclusive);
void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
void page_add_file_rmap(struct page *page);
void page_remove_rmap(struct page *page);
void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address);
int rmap_walk(struct page *page, struct rmap_walk_control *rwc);
int page_referenced(struct page *page, int is_locked, void *memcg, unsigned long *vm_flags);
int page_mkclean(struct page *page);
int try_to_unmap(struct page *page, unsigned int flags);
int try_to_munlock(struct page *page);
unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma);
unsigned long vma_address(struct page *page, struct vm_area_struct *vma);
int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma);
pte_t *__page_check_address(struct page *page, struct mm_struct *mm, unsigned long address, int sync);
pgd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address);
int is_vma_temporary_stack(struct vm_area_struct *vma);
void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root *root);
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
                                    struct rb_root *root);
void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root *root);
struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *root, unsigned long start,
                                                    unsigned long last);
struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long start,
                                                   unsigned long last);
void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root *root);
void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root *root);
struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root *root, unsigned long start,
                                                         unsigned long last);
struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long start,
                                                        unsigned long last);
static inline void put_anon_vma(struct anon_vma *a)
{
    if (atomic_dec_and_test(&a->refcount))
        __put_anon_vma(a);
}
#define vma_interval_tree_foreach(vma, root, start, last)                                  \
    for (vma = vma_interval_tree_iter_first(root, start, last); vma;                       \
         vma = vma_interval_tree_iter_next(vma, start, last))
#define anon_vma_interval_tree_foreach(avc, root, start, last)                             \
    for (avc = anon_vma_interval_tree_iter_first(root, start, last); avc;                  \
         avc = anon_vma_interval_tree_iter_next(avc, start, last))

/* Pinning and population. */
struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address, unsigned int foll_flags,
                              unsigned int *page_mask);
long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                      unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                      struct vm_area_struct **vmas, int *nonblocking);
long get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                    unsigned long nr_pages, int write, int force, struct page **pages,
                    struct vm_area_struct **vmas);
long get_user_pages_locked(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                           unsigned long nr_pages, int write, int force, struct page **pages, int *locked);
long __get_user_pages_unlocked(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                               unsigned long nr_pages, int write, int force, struct page **pages,
                               unsigned int gup_flags);
long get_user_pages_unlocked(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                             unsigned long nr_pages, int write, int force, struct page **pages);
int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
                     unsigned int fault_flags);
long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                             int *nonblocking);
int __mm_populate(unsigned long start, unsigned long len, int ignore_errors);
/* Board hook: pages of a reserved region handed out directly. */
int bmem_get_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long start,
                  struct page **page);

/* Protection, remapping, locking. */
int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
                   unsigned long end, unsigned long newflags);
unsigned long change_protection(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                                u32 newprot, int dirty_accountable, int prot_numa);
long sys_mprotect(unsigned long start, size_t len, unsigned long prot);
long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                unsigned long new_addr);
unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
                               struct vm_area_struct *new_vma, unsigned long new_addr, unsigned long len,
                               bool need_rmap_locks);
long sys_mlock(unsigned long start, size_t len);
long sys_munlock(unsigned long start, size_t len);
long sys_mlockall(int flags);
long sys_munlockall(void);
int can_do_mlock(void);
void mlock_vma_page(struct page *page);
unsigned int munlock_vma_page(struct page *page);
void clear_page_mlock(struct page *page);
void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);

/* Queries and advice. */
long sys_madvise(unsigned long start, size_t len, int behavior);
long sys_mincore(unsigned long start, size_t len, unsigned char *vec);
long sys_msync(unsigned long start, size_t len, int flags);
int walk_page_range(unsigned long start, unsigned long end, struct mm_walk *walk);
int walk_page_vma(struct vm_area_struct *vma, struct mm_walk *walk);

/* Borrowed address spaces and the address-space switch. */
void use_mm(struct mm_struct *mm);
void unuse_mm(struct mm_struct *mm);
void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
u32 *pgd_alloc(struct mm_struct *mm);
void pgd_free(struct mm_struct *mm, u32 *pgd);

/* Address-space life (the process code's). */
struct mm_struct *mm_alloc(void);
void mmput(struct mm_struct *mm);
void __mmdrop(struct mm_struct *mm);
struct mm_struct *get_task_mm(struct task_struct *task);

/* Page-cache fault operations. */
int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf);
void filemap_map_pages(struct vm_area_struct *vma, struct vm_fault *vmf);
int filemap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf);
extern const struct vm_operations_struct generic_file_vm_ops;
struct user_struct;
int user_shm_lock(size_t size, struct user_struct *user);
void user_shm_unlock(size_t size, struct user_struct *user);
__END_C

static inline void mmdrop(struct mm_struct *mm)
{
    if (atomic_dec_and_test(&mm->mm_count))
        __mmdrop(mm);
}

__BEGIN_C
void *memdup_user(const void *src, size_t len);
char *strndup_user(const char *s, long n);
int get_cmdline(struct task_struct *task, char *buffer, int buflen);
const char *arch_vma_name(struct vm_area_struct *vma);
struct task_struct *task_of_stack(struct task_struct *task, struct vm_area_struct *vma, bool in_group);
__END_C

__BEGIN_C
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
__END_C
