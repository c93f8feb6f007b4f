// The vmalloc window: page-granular ranges of kernel virtual addresses, each
// backed by single pages entered into the kernel page tables. Freed ranges
// are unmapped at once but stay reserved until enough of them collect for
// one TLB flush over all of them (lazy freeing).
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <asm/tlbflush.h>
#include <vexlo/atomic.h>
#include <vexlo/bitops.h>
#include <vexlo/bug.h>
#include <vexlo/cpumask.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/memblock.h>
#include <vexlo/kernel.h>
#include <vexlo/llist.h>
#include <vexlo/mm.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/radix-tree.h>
#include <vexlo/ratelimit.h>
#include <vexlo/rcupdate.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/init.h>
#include <vexlo/seq_file.h>
#include <vexlo/proc_fs.h>
#include <vexlo/fs.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>
#include <vexlo/workqueue.h>

#define GFP_RECLAIM_MASK 0x13ef0u

extern "C" {
// The kernel page directory and its empty page table (as 32-bit words: the
// directory holds page-table addresses).
extern u32 swapper_pg_dir[];
extern u32 invalid_pte_table[];
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
}

// The cache back end's vmap flushes are pointers it fills in at start-up;
// before it has, there is nothing cached to flush.
static inline void flush_cache_vmap(unsigned long, unsigned long)
{
    if (__flush_cache_vmap)
        __flush_cache_vmap();
}
static inline void flush_cache_vunmap(unsigned long, unsigned long)
{
    if (__flush_cache_vunmap)
        __flush_cache_vunmap();
}

// Page-table entries: frame number in bits 31:11, then the cache
// attribute and the flag bits; a cleared entry keeps its global bit so the
// TLB pair stays global.
typedef u32 pte_t;
constexpr u32 kPtePresent = 1u << 0;
constexpr u32 kPteGlobal = 1u << 5;
constexpr unsigned kPfnShift = 11;
constexpr unsigned kPgdirShift = 22;
constexpr unsigned long kPgdirSize = 1UL << kPgdirShift;

inline unsigned long pgd_index(unsigned long address) { return address >> kPgdirShift; }
inline unsigned long pte_index(unsigned long address) { return (address >> PAGE_SHIFT) & 1023; }
inline pte_t pfn_pte(unsigned long pfn, u32 prot) { return (pte_t)(pfn << kPfnShift) | prot; }
inline unsigned long pte_pfn(pte_t pte) { return pte >> kPfnShift; }
inline bool pte_present(pte_t pte) { return (pte & kPtePresent) != 0; }
inline bool pte_none(pte_t pte) { return (pte & ~kPteGlobal) == 0; }
inline pte_t *pgd_table(unsigned long addr) { return reinterpret_cast<pte_t *>(swapper_pg_dir[pgd_index(addr)]); }
inline bool pgd_empty(unsigned long addr) { return swapper_pg_dir[pgd_index(addr)] == (u32)invalid_pte_table; }

DEFINE_SPINLOCK(init_mm_page_table_lock);  // guards new kernel directory slots

// A page table for a directory slot that still points at the empty one.
int pte_alloc_kernel(unsigned long address)
{
    auto *table = reinterpret_cast<pte_t *>(get_zeroed_page(GFP_MASK_KERNEL));
    if (!table)
        return -ENOMEM;
    spin_lock(&init_mm_page_table_lock);
    if (pgd_empty(address)) {
        swapper_pg_dir[pgd_index(address)] = (u32)table;
        table = nullptr;
    }
    spin_unlock(&init_mm_page_table_lock);
    if (table)
        free_page((unsigned long)table);
    return 0;
}

namespace {

DEFINE_SPINLOCK(vmap_area_lock);  // guards the tree, the list's writers, the free-area cache
DEFINE_SPINLOCK(purge_lock);      // one purge pass at a time; taken before vmap_area_lock
LIST_HEAD(vmap_area_list);
struct rb_root vmap_area_root = RB_ROOT;
struct rb_node *free_vmap_cache;
unsigned long cached_hole_size;
unsigned long cached_vstart;
unsigned long cached_align;
unsigned long vmap_area_pcpu_hole;
atomic_t vmap_lazy_nr = ATOMIC_INIT(0);
bool vmap_initialized;
struct vm_struct *vmlist;
unsigned long vm_init_off;

// Blocks freed from interrupt context wait here, linked through their own
// first word, until this processor's work item frees them in task context.
struct vfree_deferred {
    struct llist_head list;
    struct work_struct wq;  // frees the list in task context
};
DEFINE_PER_CPU(struct vfree_deferred, vfree_deferred);

// ---------------------------------------------------------------- page tables

void vunmap_pte_range(pte_t *pte, unsigned long addr, unsigned long end)
{
    do {
        pte_t ptent = *pte;
        *pte = kPteGlobal;
        if (!pte_none(ptent) && !pte_present(ptent))
            warn_slowpath_null(__FILE__, __LINE__);
        pte++;
    } while (addr += PAGE_SIZE, addr != end);
}

void vunmap_page_range(unsigned long addr, unsigned long end)
{
    BUG_ON(addr >= end);
    do {
        unsigned long next = min((addr + kPgdirSize) & ~(kPgdirSize - 1), end);
        if (!next)
            next = end;
        if (!pgd_empty(addr))
            vunmap_pte_range(pgd_table(addr) + pte_index(addr), addr, next);
        addr = next;
    } while (addr != end);
}

int vmap_page_range_noflush(unsigned long start, unsigned long end, u32 prot, struct page **pages)
{
    BUG_ON(start >= end);
    unsigned long addr = start;
    int nr = 0;
    do {
        unsigned long next = min((addr + kPgdirSize) & ~(kPgdirSize - 1), end);
        if (!next)
            next = end;
        if (pgd_empty(addr) && pte_alloc_kernel(addr))
            return -ENOMEM;
        pte_t *pte = pgd_table(addr) + pte_index(addr);
        do {
            struct page *page = pages[nr];
            if (!pte_none(*pte)) {
                warn_slowpath_null(__FILE__, __LINE__);
                return -EBUSY;
            }
            if (!page) {
                warn_slowpath_null(__FILE__, __LINE__);
                return -ENOMEM;
            }
            *pte = pfn_pte(page_to_pfn(page), prot);
            nr++;
            pte++;
        } while (addr += PAGE_SIZE, addr != next);
    } while (addr != end);
    return nr;
}

int vmap_page_range(unsigned long start, unsigned long end, u32 prot, struct page **pages)
{
    int ret = vmap_page_range_noflush(start, end, prot, pages);
    flush_cache_vmap(start, end);
    return ret;
}

// ---------------------------------------------------------------- ranges

struct vmap_area *__find_vmap_area(unsigned long addr)
{
    struct rb_node *n = vmap_area_root.rb_node;
    while (n) {
        struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);
        if (addr < va->va_start)
            n = n->rb_left;
        else if (addr >= va->va_end)
            n = n->rb_right;
        else
            return va;
    }
    return nullptr;
}

void __insert_vmap_area(struct vmap_area *va)
{
    struct rb_node **p = &vmap_area_root.rb_node;
    struct rb_node *parent = nullptr;
    while (*p) {
        parent = *p;
        struct vmap_area *tmp_va = rb_entry(parent, struct vmap_area, rb_node);
        if (va->va_start < tmp_va->va_end)
            p = &(*p)->rb_left;
        else if (va->va_end > tmp_va->va_start)
            p = &(*p)->rb_right;
        else
            BUG();
    }
    rb_link_node(&va->rb_node, parent, p);
    rb_insert_color(&va->rb_node, &vmap_area_root);
    // The list follows the tree: after the predecessor, or first.
    struct rb_node *tmp = rb_prev(&va->rb_node);
    if (tmp) {
        struct vmap_area *prev = rb_entry(tmp, struct vmap_area, rb_node);
        list_add(&va->list, &prev->list);
    } else {
        list_add(&va->list, &vmap_area_list);
    }
}

void __purge_vmap_area_lazy(unsigned long *start, unsigned long *end, bool sync, bool force_flush);
void purge_fragmented_blocks_allcpus(void);

struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                                  unsigned long vend, gfp_t gfp_mask)
{
    struct vmap_area *va;
    struct rb_node *n;
    unsigned long addr;
    bool purged = false;
    struct vmap_area *first;

    BUG_ON(!size);
    BUG_ON(size & ~PAGE_MASK);
    BUG_ON(align & (align - 1));

    va = static_cast<struct vmap_area *>(kmalloc(sizeof(struct vmap_area), gfp_mask & GFP_RECLAIM_MASK));
    if (!va)
        return static_cast<struct vmap_area *>(ERR_PTR(-ENOMEM));

retry:
    spin_lock(&vmap_area_lock);
    // A smaller request, a looser bound or a smaller alignment than the
    // last one may fit in a hole below the cached position.
    if (!free_vmap_cache || size < cached_hole_size || vstart < cached_vstart ||
        align < cached_align) {
    nocache:
        cached_hole_size = 0;
        free_vmap_cache = nullptr;
    }
    cached_vstart = vstart;
    cached_align = align;

    if (free_vmap_cache) {
        first = rb_entry(free_vmap_cache, struct vmap_area, rb_node);
        addr = ALIGN(first->va_end, align);
        if (addr < vstart)
            goto nocache;
        if (addr + size < addr)
            goto overflow;
    } else {
        addr = ALIGN(vstart, align);
        if (addr + size < addr)
            goto overflow;
        n = vmap_area_root.rb_node;
        first = nullptr;
        while (n) {
            struct vmap_area *tmp = rb_entry(n, struct vmap_area, rb_node);
            if (tmp->va_end >= addr) {
                first = tmp;
                if (tmp->va_start <= addr)
                    break;
                n = n->rb_left;
            } else {
                n = n->rb_right;
            }
        }
        if (!first)
            goto found;
    }

    while (addr + size > first->va_start && addr + size <= vend) {
        if (addr + cached_hole_size < first->va_start)
            cached_hole_size = first->va_start - addr;
        addr = ALIGN(first->va_end, align);
        if (addr + size < addr)
            goto overflow;
        if (list_is_last(&first->list, &vmap_area_list))
            goto found;
        first = list_next_entry(first, list);
    }

found:
    if (addr + size > vend)
        goto overflow;
    va->va_start = addr;
    va->va_end = addr + size;
    va->flags = 0;
    va->vm = nullptr;
    __insert_vmap_area(va);
    free_vmap_cache = &va->rb_node;
    spin_unlock(&vmap_area_lock);
    BUG_ON(va->va_start & (align - 1));
    BUG_ON(va->va_start < vstart);
    BUG_ON(va->va_end > vend);
    return va;

overflow:
    spin_unlock(&vmap_area_lock);
    if (!purged) {
        unsigned long s = ULONG_MAX, e = 0;
        spin_lock(&purge_lock);
        __purge_vmap_area_lazy(&s, &e, true, false);
        purged = true;
        goto retry;
    }
    static DEFINE_RATELIMIT_STATE(vmap_rs, 5000, 10);
    if (___ratelimit(&vmap_rs, "alloc_vmap_area"))
        printk(KERN_WARNING
               "vmap allocation for size %lu failed: use vmalloc=<size> to increase size.\n",
               size);
    kfree(va);
    return static_cast<struct vmap_area *>(ERR_PTR(-EBUSY));
}

void free_vmap_area_rcu(struct rcu_head *head)
{
    kfree(container_of(head, struct vmap_area, rcu_head));
}

void __free_vmap_area(struct vmap_area *va)
{
    BUG_ON(RB_EMPTY_NODE(&va->rb_node));
    if (free_vmap_cache) {
        if (va->va_end < cached_vstart) {
            free_vmap_cache = nullptr;
        } else {
            struct vmap_area *cache = rb_entry(free_vmap_cache, struct vmap_area, rb_node);
            if (va->va_start <= cache->va_start)
                free_vmap_cache = rb_prev(&va->rb_node);
        }
    }
    rb_erase(&va->rb_node, &vmap_area_root);
    RB_CLEAR_NODE(&va->rb_node);
    list_del(&va->list);
    if (va->va_end > VMALLOC_START && va->va_end <= VMALLOC_END)
        vmap_area_pcpu_hole = max(vmap_area_pcpu_hole, va->va_end);
    call_rcu(&va->rcu_head, free_vmap_area_rcu);
}

unsigned long lazy_max_pages(void)
{
    return (unsigned long)fls(hweight32(__cpu_online_mask.bits[0])) * (32UL * 1024 * 1024 / PAGE_SIZE);
}

// Caller holds purge_lock (taken here when neither sync nor force_flush).
void __purge_vmap_area_lazy(unsigned long *start, unsigned long *end, bool sync, bool force_flush)
{
    LIST_HEAD(valist);
    if (sync)
        purge_fragmented_blocks_allcpus();
    struct vmap_area *va, *n_va;
    int nr = 0;
    struct vmap_area *v;
    list_for_each_entry(v, &vmap_area_list, list)
    {
        if (v->flags & VM_LAZY_FREE) {
            if (v->va_start < *start)
                *start = v->va_start;
            if (v->va_end > *end)
                *end = v->va_end;
            nr += (int)((v->va_end - v->va_start) >> PAGE_SHIFT);
            list_add_tail(&v->purge_list, &valist);
            v->flags &= ~VM_LAZY_FREE;
            v->flags |= VM_LAZY_FREEING;
        }
    }
    if (nr)
        atomic_sub(nr, &vmap_lazy_nr);
    if (nr || force_flush)
        flush_tlb_kernel_range(*start, *end);
    if (nr) {
        spin_lock(&vmap_area_lock);
        list_for_each_entry_safe(va, n_va, &valist, purge_list) __free_vmap_area(va);
        spin_unlock(&vmap_area_lock);
    }
    spin_unlock(&purge_lock);
}

void try_purge_vmap_area_lazy(void)
{
    unsigned long start = ULONG_MAX, end = 0;
    if (spin_trylock(&purge_lock))
        __purge_vmap_area_lazy(&start, &end, false, false);
}

void free_vmap_area_noflush(struct vmap_area *va)
{
    va->flags |= VM_LAZY_FREE;
    atomic_add((int)((va->va_end - va->va_start) >> PAGE_SHIFT), &vmap_lazy_nr);
    if ((unsigned long)atomic_read(&vmap_lazy_nr) > lazy_max_pages())
        try_purge_vmap_area_lazy();
}

void setup_vmalloc_vm(struct vm_struct *vm, struct vmap_area *va, unsigned long flags,
                      const void *caller)
{
    spin_lock(&vmap_area_lock);
    vm->flags = flags;
    vm->addr = reinterpret_cast<void *>(va->va_start);
    vm->size = va->va_end - va->va_start;
    vm->caller = caller;
    va->vm = vm;
    va->flags |= VM_VM_AREA;
    spin_unlock(&vmap_area_lock);
}

struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags,
                                     unsigned long start, unsigned long end, int node,
                                     gfp_t gfp_mask, const void *caller)
{
    BUG_ON(in_interrupt());
    if (flags & VM_IOREMAP)
        align = 1UL << clamp_t(int, fls((unsigned)size), PAGE_SHIFT, 19);
    size = PAGE_ALIGN(size);
    if (!size)
        return nullptr;
    auto *area = static_cast<struct vm_struct *>(
        kzalloc(sizeof(struct vm_struct), gfp_mask & GFP_RECLAIM_MASK));
    if (!area)
        return nullptr;
    if (!(flags & VM_NO_GUARD))
        size += PAGE_SIZE;
    struct vmap_area *va = alloc_vmap_area(size, align, start, end, gfp_mask);
    if (IS_ERR(va)) {
        kfree(area);
        return nullptr;
    }
    setup_vmalloc_vm(area, va, flags, caller);
    return area;
}

}  // namespace

struct vmap_area *find_vmap_area(unsigned long addr)
{
    spin_lock(&vmap_area_lock);
    struct vmap_area *va = __find_vmap_area(addr);
    spin_unlock(&vmap_area_lock);
    return va;
}

namespace {

unsigned long get_vm_area_size(const struct vm_struct *area)
{
    return (area->flags & VM_NO_GUARD) ? area->size : area->size - PAGE_SIZE;
}

void __vunmap(const void *addr, int deallocate_pages);

void free_work(struct work_struct *w)
{
    struct vfree_deferred *p = container_of(w, struct vfree_deferred, wq);
    struct llist_node *llnode = llist_del_all(&p->list);
    while (llnode) {
        void *next = llnode->next;
        __vunmap(llnode, 1);
        llnode = static_cast<struct llist_node *>(next);
    }
}

void __vunmap(const void *addr, int deallocate_pages)
{
    if (!addr)
        return;
    if ((unsigned long)addr & ~PAGE_MASK) {
        warn_slowpath_fmt(__FILE__, __LINE__, "Trying to vfree() bad address (%p)\n", addr);
        return;
    }
    struct vm_struct *area = remove_vm_area(addr);
    if (!area) {
        warn_slowpath_fmt(__FILE__, __LINE__, "Trying to vfree() nonexistent vm area (%p)\n",
                          addr);
        return;
    }
    if (deallocate_pages) {
        for (unsigned int i = 0; i < area->nr_pages; i++) {
            struct page *page = area->pages[i];
            BUG_ON(!page);
            __free_page(page);
        }
        if (area->flags & VM_VPAGES)
            vfree(area->pages);
        else
            kfree(area->pages);
    }
    kfree(area);
}

void *__vmalloc_area_node(struct vm_struct *area, gfp_t gfp_mask, u32 prot, int node)
{
    const gfp_t nested_gfp = (gfp_mask & GFP_RECLAIM_MASK) | GFP_ZERO_FILL;
    const gfp_t alloc_mask = gfp_mask | GFP_QUIET;
    unsigned int nr_pages = (unsigned)(get_vm_area_size(area) >> PAGE_SHIFT);
    unsigned int array_size = nr_pages * sizeof(struct page *);
    struct page **pages;

    area->nr_pages = nr_pages;
    if (array_size > PAGE_SIZE) {
        pages = static_cast<struct page **>(__vmalloc_node_range(
            array_size, 1, VMALLOC_START, VMALLOC_END, nested_gfp | GFP_ZONE_HIGHMEM, prot, 0,
            node, area->caller));
        area->flags |= VM_VPAGES;
    } else {
        pages = static_cast<struct page **>(kmalloc(array_size, nested_gfp));
    }
    area->pages = pages;
    if (!area->pages) {
        remove_vm_area(area->addr);
        kfree(area);
        return nullptr;
    }
    for (unsigned int i = 0; i < area->nr_pages; i++) {
        struct page *page = alloc_page(alloc_mask);
        if (!page) {
            area->nr_pages = i;
            goto fail;
        }
        area->pages[i] = page;
    }
    if (map_vm_area(area, prot, pages))
        goto fail;
    return area->addr;

fail:
    warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure, allocated %ld of %ld bytes\n",
                      (long)area->nr_pages * (long)PAGE_SIZE, (long)area->size);
    vfree(area->addr);
    return nullptr;
}

}  // namespace

extern "C" {

bool is_vmalloc_or_module_addr(const void *x) { return is_vmalloc_addr(x); }

int map_kernel_range_noflush(unsigned long addr, unsigned long size, u32 prot, struct page **pages)
{
    return vmap_page_range_noflush(addr, addr + size, prot, pages);
}

void unmap_kernel_range_noflush(unsigned long addr, unsigned long size)
{
    vunmap_page_range(addr, addr + size);
}

void unmap_kernel_range(unsigned long addr, unsigned long size)
{
    unsigned long end = addr + size;
    flush_cache_vunmap(addr, end);
    vunmap_page_range(addr, end);
    flush_tlb_kernel_range(addr, end);
}

int map_vm_area(struct vm_struct *area, u32 prot, struct page **pages)
{
    unsigned long addr = (unsigned long)area->addr;
    unsigned long end = addr + get_vm_area_size(area);
    int err = vmap_page_range(addr, end, prot, pages);
    return err > 0 ? 0 : err;
}

struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
                                unsigned long end)
{
    return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_MASK_KERNEL,
                              __builtin_return_address(0));
}

struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                                       unsigned long end, const void *caller)
{
    return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_MASK_KERNEL, caller);
}

struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
    return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE,
                              GFP_MASK_KERNEL, __builtin_return_address(0));
}

struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
    return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE,
                              GFP_MASK_KERNEL, caller);
}

struct vm_struct *find_vm_area(const void *addr)
{
    struct vmap_area *va = find_vmap_area((unsigned long)addr);
    if (va && (va->flags & VM_VM_AREA))
        return va->vm;
    return nullptr;
}

struct vm_struct *remove_vm_area(const void *addr)
{
    struct vmap_area *va = find_vmap_area((unsigned long)addr);
    if (!va || !(va->flags & VM_VM_AREA))
        return nullptr;
    struct vm_struct *vm = va->vm;
    spin_lock(&vmap_area_lock);
    va->vm = nullptr;
    va->flags &= ~VM_VM_AREA;
    spin_unlock(&vmap_area_lock);
    flush_cache_vunmap(va->va_start, va->va_end);
    vunmap_page_range(va->va_start, va->va_end);
    free_vmap_area_noflush(va);
    vm->size -= PAGE_SIZE;
    return vm;
}

void free_vm_area(struct vm_struct *area)
{
    struct vm_struct *ret = remove_vm_area(area->addr);
    BUG_ON(ret != area);
    kfree(area);
}

void vfree(const void *addr)
{
    BUG_ON(in_nmi());
    if (!addr)
        return;
    if (in_interrupt()) {
        // Link through the block's first word: no memory is needed here.
        struct vfree_deferred *p = this_cpu_ptr(&vfree_deferred);
        if (llist_add(static_cast<struct llist_node *>(const_cast<void *>(addr)), &p->list))
            schedule_work(&p->wq);
        return;
    }
    __vunmap(addr, 1);
}

void vunmap(const void *addr)
{
    BUG_ON(in_interrupt());
    if (addr)
        __vunmap(addr, 0);
}

void *vmap(struct page **pages, unsigned int count, unsigned long flags, u32 prot)
{
    if (count > totalram_pages)
        return nullptr;
    struct vm_struct *area =
        get_vm_area_caller((unsigned long)count << PAGE_SHIFT, flags, __builtin_return_address(0));
    if (!area)
        return nullptr;
    if (map_vm_area(area, prot, pages)) {
        vunmap(area->addr);
        return nullptr;
    }
    return area->addr;
}

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
                           unsigned long end, gfp_t gfp_mask, u32 prot, unsigned long vm_flags,
                           int node, const void *caller)
{
    unsigned long real_size = size;
    size = PAGE_ALIGN(size);
    if (!size || (size >> PAGE_SHIFT) > totalram_pages)
        goto fail;
    {
        struct vm_struct *area = __get_vm_area_node(size, align,
                                                    VM_ALLOC | VM_UNINITIALIZED | vm_flags, start,
                                                    end, node, gfp_mask, caller);
        if (!area)
            goto fail;
        void *addr = __vmalloc_area_node(area, gfp_mask, prot, node);
        if (!addr)
            return nullptr;
        smp_wmb();
        area->flags &= ~VM_UNINITIALIZED;
        return addr;
    }
fail:
    warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure: %lu bytes\n", real_size);
    return nullptr;
}

static void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, u32 prot,
                            int node, const void *caller)
{
    return __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp_mask, prot, 0, node,
                                caller);
}

void *__vmalloc(unsigned long size, gfp_t gfp_mask, u32 prot)
{
    return __vmalloc_node(size, 1, gfp_mask, prot, NUMA_NO_NODE, __builtin_return_address(0));
}

#define GFP_VMALLOC (GFP_MASK_KERNEL | GFP_ZONE_HIGHMEM)

void *vmalloc(unsigned long size)
{
    return __vmalloc_node(size, 1, GFP_VMALLOC, PAGE_KERNEL, NUMA_NO_NODE,
                          __builtin_return_address(0));
}

void *vzalloc(unsigned long size)
{
    return __vmalloc_node(size, 1, GFP_VMALLOC | GFP_ZERO_FILL, PAGE_KERNEL, NUMA_NO_NODE,
                          __builtin_return_address(0));
}

void *vmalloc_node(unsigned long size, int node) { return vmalloc(size); }
void *vzalloc_node(unsigned long size, int node) { return vzalloc(size); }
void *vmalloc_exec(unsigned long size) { return vmalloc(size); }

void *vmalloc_32(unsigned long size)
{
    return __vmalloc_node(size, 1, GFP_MASK_KERNEL, PAGE_KERNEL, NUMA_NO_NODE,
                          __builtin_return_address(0));
}

static void *vmalloc_user_common(unsigned long size, unsigned long align, gfp_t gfp)
{
    void *ret = __vmalloc_node(size, align, gfp, PAGE_KERNEL, NUMA_NO_NODE,
                               __builtin_return_address(0));
    struct vm_struct *area = ret ? find_vm_area(ret) : nullptr;
    if (area)
        area->flags |= VM_USERMAP;
    return ret;
}

void *vmalloc_user(unsigned long size)
{
    return vmalloc_user_common(size, 0x40000, GFP_VMALLOC | GFP_ZERO_FILL);
}

void *vmalloc_32_user(unsigned long size)
{
    return vmalloc_user_common(size, PAGE_SIZE, GFP_MASK_KERNEL | GFP_ZERO_FILL);
}

struct page *vmalloc_to_page(const void *vmalloc_addr)
{
    unsigned long addr = (unsigned long)vmalloc_addr;
    if (pgd_empty(addr))
        return nullptr;
    pte_t pte = pgd_table(addr)[pte_index(addr)];
    if (!pte_present(pte))
        return nullptr;
    return pfn_to_page(pte_pfn(pte));
}

unsigned long vmalloc_to_pfn(const void *vmalloc_addr)
{
    struct page *page = vmalloc_to_page(vmalloc_addr);
    return page ? page_to_pfn(page) : 0;
}

void set_iounmap_nonlazy(void) { atomic_set(&vmap_lazy_nr, (int)lazy_max_pages() + 1); }

// Small short-lived mappings come from 4 MB blocks each processor reserves
// for itself. Addresses in a block are handed out once, bump-pointer style,
// and never reused while it lives, so releasing one needs no TLB flush: the
// stale entries go when the whole block is retired through the lazy purge.
namespace {

constexpr unsigned long kVmapMaxAlloc = 32;     // pages served from a block
constexpr unsigned long kVmapBbmapBits = 1024;  // pages per block
constexpr unsigned long kVmapBlockSize = kVmapBbmapBits * PAGE_SIZE;

struct vmap_block_queue {
    spinlock_t lock;
    struct list_head free;  // this processor's blocks with free pages
};

struct vmap_block {
    spinlock_t lock;
    struct vmap_area *va;
    unsigned long free, dirty;
    unsigned long dirty_min, dirty_max;  // released pages lie in [min, max)
    struct list_head free_list;          // walked under RCU
    struct rcu_head rcu_head;
    struct list_head purge;
};

DEFINE_PER_CPU(struct vmap_block_queue, vmap_block_queue);
DEFINE_SPINLOCK(vmap_block_tree_lock);
RADIX_TREE(vmap_block_tree, GFP_ATOMIC);

unsigned long addr_to_vb_idx(unsigned long addr)
{
    return ((addr - VMALLOC_START) & ~(kVmapBlockSize - 1)) / kVmapBlockSize;
}

unsigned long vmap_block_vaddr(unsigned long va_start, unsigned long pages_off)
{
    unsigned long addr = va_start + (pages_off << PAGE_SHIFT);
    BUG_ON(addr_to_vb_idx(addr) != addr_to_vb_idx(va_start));
    return addr;
}

// Queue links seen by lock-free walkers: publish the node before linking it
// in; an unlinked node keeps its forward link for a walker standing on it.
void vb_queue_add_tail(struct list_head *n, struct list_head *head)
{
    n->next = head;
    n->prev = head->prev;
    rcu_assign_pointer(head->prev->next, n);
    head->prev = n;
}

void vb_queue_del(struct list_head *entry)
{
    __list_del(entry->prev, entry->next);
    entry->prev = LIST_POISON2;
}

unsigned order_of_pages(unsigned long count)
{
    unsigned order = 0;
    while ((1UL << order) < count)
        order++;
    return order;
}

void *new_vmap_block(unsigned order, gfp_t gfp_mask)
{
    auto *vb = static_cast<struct vmap_block *>(kmalloc(sizeof(struct vmap_block), gfp_mask & GFP_RECLAIM_MASK));
    if (!vb)
        return ERR_PTR(-ENOMEM);
    struct vmap_area *va = alloc_vmap_area(kVmapBlockSize, kVmapBlockSize, VMALLOC_START, VMALLOC_END, gfp_mask);
    if (IS_ERR(va)) {
        kfree(vb);
        return ERR_CAST(va);
    }
    int err = radix_tree_preload(gfp_mask);
    if (err) {
        kfree(vb);
        spin_lock(&vmap_area_lock);
        __free_vmap_area(va);
        spin_unlock(&vmap_area_lock);
        return ERR_PTR(err);
    }
    void *vaddr = (void *)vmap_block_vaddr(va->va_start, 0);
    spin_lock_init(&vb->lock);
    vb->va = va;
    vb->free = kVmapBbmapBits - (1UL << order);
    vb->dirty = 0;
    vb->dirty_min = kVmapBbmapBits;
    vb->dirty_max = 0;
    INIT_LIST_HEAD(&vb->free_list);

    unsigned long idx = addr_to_vb_idx(va->va_start);
    spin_lock(&vmap_block_tree_lock);
    err = radix_tree_insert(&vmap_block_tree, idx, vb);
    spin_unlock(&vmap_block_tree_lock);
    BUG_ON(err);
    radix_tree_preload_end();

    struct vmap_block_queue *vbq = this_cpu_ptr(&vmap_block_queue);
    spin_lock(&vbq->lock);
    vb_queue_add_tail(&vb->free_list, &vbq->free);
    spin_unlock(&vbq->lock);
    return vaddr;
}

void free_vmap_block(struct vmap_block *vb)
{
    unsigned long idx = addr_to_vb_idx(vb->va->va_start);
    spin_lock(&vmap_block_tree_lock);
    struct vmap_block *tmp = static_cast<struct vmap_block *>(radix_tree_delete(&vmap_block_tree, idx));
    spin_unlock(&vmap_block_tree_lock);
    BUG_ON(tmp != vb);
    free_vmap_area_noflush(vb->va);
    kfree_rcu(vb, rcu_head);
}

// Blocks whose handed-out pages are all released but which still have
// unused pages can serve only small requests: give them up.
void purge_fragmented_blocks(int cpu)
{
    LIST_HEAD(purge);
    struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
    rcu_read_lock();
    for (struct list_head *l = rcu_dereference(vbq->free.next), *next; l != &vbq->free; l = next) {
        next = rcu_dereference(l->next);
        struct vmap_block *vb = list_entry(l, struct vmap_block, free_list);
        if (!(vb->free + vb->dirty == kVmapBbmapBits && vb->dirty != kVmapBbmapBits))
            continue;
        spin_lock(&vb->lock);
        if (vb->free + vb->dirty == kVmapBbmapBits && vb->dirty != kVmapBbmapBits) {
            vb->free = 0;
            vb->dirty = kVmapBbmapBits;
            vb->dirty_min = 0;
            vb->dirty_max = kVmapBbmapBits;
            spin_lock(&vbq->lock);
            vb_queue_del(&vb->free_list);
            spin_unlock(&vbq->lock);
            spin_unlock(&vb->lock);
            list_add_tail(&vb->purge, &purge);
        } else {
            spin_unlock(&vb->lock);
        }
    }
    rcu_read_unlock();
    struct vmap_block *vb, *n_vb;
    list_for_each_entry_safe(vb, n_vb, &purge, purge)
    {
        list_del(&vb->purge);
        free_vmap_block(vb);
    }
}

void *vb_alloc(unsigned long size, gfp_t gfp_mask)
{
    BUG_ON(size & ~PAGE_MASK);
    BUG_ON(size > PAGE_SIZE * kVmapMaxAlloc);
    if (WARN_ON(size == 0))
        return nullptr;
    unsigned order = order_of_pages(size >> PAGE_SHIFT);
    void *vaddr = nullptr;

    rcu_read_lock();
    struct vmap_block_queue *vbq = this_cpu_ptr(&vmap_block_queue);
    for (struct list_head *l = rcu_dereference(vbq->free.next); l != &vbq->free; l = rcu_dereference(l->next)) {
        struct vmap_block *vb = list_entry(l, struct vmap_block, free_list);
        spin_lock(&vb->lock);
        if (vb->free < (1UL << order)) {
            spin_unlock(&vb->lock);
            continue;
        }
        unsigned long pages_off = kVmapBbmapBits - vb->free;
        vaddr = (void *)vmap_block_vaddr(vb->va->va_start, pages_off);
        vb->free -= 1UL << order;
        if (vb->free == 0) {
            spin_lock(&vbq->lock);
            vb_queue_del(&vb->free_list);
            spin_unlock(&vbq->lock);
        }
        spin_unlock(&vb->lock);
        break;
    }
    rcu_read_unlock();

    // Block creation may sleep, so it runs outside the reader section.
    if (!vaddr)
        vaddr = new_vmap_block(order, gfp_mask);
    return vaddr;
}

void vb_free(const void *addr, unsigned long size)
{
    BUG_ON(size & ~PAGE_MASK);
    BUG_ON(size > PAGE_SIZE * kVmapMaxAlloc);
    flush_cache_vunmap((unsigned long)addr, (unsigned long)addr + size);
    unsigned order = order_of_pages(size >> PAGE_SHIFT);
    unsigned long offset = ((unsigned long)addr & (kVmapBlockSize - 1)) >> PAGE_SHIFT;
    unsigned long idx = addr_to_vb_idx((unsigned long)addr);

    rcu_read_lock();
    auto *vb = static_cast<struct vmap_block *>(radix_tree_lookup(&vmap_block_tree, idx));
    rcu_read_unlock();
    BUG_ON(!vb);

    vunmap_page_range((unsigned long)addr, (unsigned long)addr + size);

    spin_lock(&vb->lock);
    vb->dirty_min = min(vb->dirty_min, offset);
    vb->dirty_max = max(vb->dirty_max, offset + (1UL << order));
    vb->dirty += 1UL << order;
    if (vb->dirty == kVmapBbmapBits) {
        BUG_ON(vb->free);
        spin_unlock(&vb->lock);
        free_vmap_block(vb);
    } else {
        spin_unlock(&vb->lock);
    }
}

void free_unmap_vmap_area_addr(unsigned long addr)
{
    struct vmap_area *va = find_vmap_area(addr);
    BUG_ON(!va);
    flush_cache_vunmap(va->va_start, va->va_end);
    vunmap_page_range(va->va_start, va->va_end);
    free_vmap_area_noflush(va);
}

void purge_fragmented_blocks_allcpus(void)
{
    int cpu;
    for_each_possible_cpu(cpu) purge_fragmented_blocks(cpu);
}

}  // namespace

void vm_unmap_aliases(void)
{
    if (!vmap_initialized)
        return;
    unsigned long start = ULONG_MAX, end = 0;
    bool flush = false;
    int cpu;
    for_each_possible_cpu(cpu)
    {
        struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
        rcu_read_lock();
        for (struct list_head *l = rcu_dereference(vbq->free.next); l != &vbq->free;
             l = rcu_dereference(l->next)) {
            struct vmap_block *vb = list_entry(l, struct vmap_block, free_list);
            spin_lock(&vb->lock);
            if (vb->dirty) {
                unsigned long va_start = vb->va->va_start;
                start = min(start, va_start + (vb->dirty_min << PAGE_SHIFT));
                end = max(end, va_start + (vb->dirty_max << PAGE_SHIFT));
                flush = true;
            }
            spin_unlock(&vb->lock);
        }
        rcu_read_unlock();
    }
    spin_lock(&purge_lock);
    __purge_vmap_area_lazy(&start, &end, true, flush);
}

void vm_unmap_ram(const void *mem, unsigned int count)
{
    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    unsigned long addr = (unsigned long)mem;
    BUG_ON(!addr);
    BUG_ON(addr < VMALLOC_START);
    BUG_ON(addr > VMALLOC_END);
    BUG_ON(addr & (PAGE_SIZE - 1));
    if (count <= kVmapMaxAlloc)
        vb_free(mem, size);
    else
        free_unmap_vmap_area_addr(addr);
}

void *vm_map_ram(struct page **pages, unsigned int count, int node, u32 prot)
{
    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    unsigned long addr;
    void *mem;
    if (count <= kVmapMaxAlloc) {
        mem = vb_alloc(size, GFP_KERNEL);
        if (IS_ERR_OR_NULL(mem))
            return nullptr;
        addr = (unsigned long)mem;
    } else {
        struct vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, GFP_KERNEL);
        if (IS_ERR(va))
            return nullptr;
        addr = va->va_start;
        mem = (void *)addr;
    }
    if (vmap_page_range(addr, addr + size, prot, pages) < 0) {
        vm_unmap_ram(mem, count);
        return nullptr;
    }
    return mem;
}

void vmalloc_sync_all(void) {}

void vm_area_add_early(struct vm_struct *vm)
{
    BUG_ON(vmap_initialized);
    struct vm_struct *tmp, **p;
    for (p = &vmlist; (tmp = *p) != nullptr; p = &tmp->next) {
        if ((unsigned long)tmp->addr >= (unsigned long)vm->addr) {
            BUG_ON((unsigned long)tmp->addr < (unsigned long)vm->addr + vm->size);
            break;
        }
        BUG_ON((unsigned long)tmp->addr + tmp->size > (unsigned long)vm->addr);
    }
    vm->next = *p;
    *p = vm;
}

void vm_area_register_early(struct vm_struct *vm, size_t align)
{
    unsigned long addr = ALIGN(VMALLOC_START + vm_init_off, align);
    vm_init_off = PFN_ALIGN(addr + vm->size) - VMALLOC_START;
    vm->addr = reinterpret_cast<void *>(addr);
    vm_area_add_early(vm);
}

void vmalloc_init(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
    {
        struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
        spin_lock_init(&vbq->lock);
        INIT_LIST_HEAD(&vbq->free);
    }
    for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
        auto *va = static_cast<struct vmap_area *>(kzalloc(sizeof(struct vmap_area), GFP_NOWAIT));
        BUG_ON(!va);
        va->flags = VM_VM_AREA;
        va->va_start = (unsigned long)tmp->addr;
        va->va_end = va->va_start + tmp->size;
        va->vm = tmp;
        __insert_vmap_area(va);
    }
    vmap_area_pcpu_hole = VMALLOC_END;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        init_llist_head(&per_cpu(vfree_deferred, cpu).list);
        INIT_WORK(&per_cpu(vfree_deferred, cpu).wq, free_work);
    }
    vmap_initialized = true;
}


// ---------------------------------------------------------------- copies through the window

// Copies between a buffer and the window page by page; unmapped pages read
// as zeros and take no writes. The mapping itself is used once its entry is
// known to be present.
static void aligned_vcopy(char *buf, char *addr, unsigned long count, bool to_window)
{
    while (count) {
        unsigned long offset = (unsigned long)addr & ~PAGE_MASK;
        unsigned long length = PAGE_SIZE - offset;
        if (length > count)
            length = count;
        bool mapped = vmalloc_to_page(addr) != nullptr;
        if (to_window) {
            if (mapped)
                memcpy(addr, buf, length);
        } else if (mapped) {
            memcpy(buf, addr, length);
        } else {
            memset(buf, 0, length);
        }
        addr += length;
        buf += length;
        count -= length;
    }
}

// Reads `count` bytes from the window: holes between areas and I/O ranges
// read as zeros. Gives 0 when no area was reached, else the count (clamped
// so that the range does not wrap).
long vread(char *buf, char *addr, unsigned long count)
{
    if ((unsigned long)addr + count < count)
        count = -(unsigned long)addr;
    char *buf_start = buf;
    unsigned long buflen = count;
    struct vmap_area *va;
    spin_lock(&vmap_area_lock);
    list_for_each_entry(va, &vmap_area_list, list)
    {
        if (!count)
            break;
        if (!(va->flags & VM_VM_AREA))
            continue;
        struct vm_struct *vm = va->vm;
        char *vaddr = static_cast<char *>(vm->addr);
        if (addr >= vaddr + get_vm_area_size(vm))
            continue;
        while (addr < vaddr) {
            if (count == 0)
                goto finished;
            *buf++ = 0;
            addr++;
            count--;
        }
        unsigned long n = (unsigned long)(vaddr + get_vm_area_size(vm) - addr);
        if (n > count)
            n = count;
        if (vm->flags & VM_IOREMAP)
            memset(buf, 0, n);
        else
            aligned_vcopy(buf, addr, n, false);
        buf += n;
        addr += n;
        count -= n;
    }
finished:
    spin_unlock(&vmap_area_lock);
    if (buf == buf_start)
        return 0;
    if (buf != buf_start + buflen)
        memset(buf, 0, buflen - (unsigned long)(buf - buf_start));
    return (long)buflen;
}

// Writes into the mapped pages of ordinary areas only; holes and I/O ranges
// are passed over. Gives 0 when nothing was written, else the clamped count.
long vwrite(char *buf, char *addr, unsigned long count)
{
    if ((unsigned long)addr + count < count)
        count = -(unsigned long)addr;
    unsigned long buflen = count;
    bool copied = false;
    struct vmap_area *va;
    spin_lock(&vmap_area_lock);
    list_for_each_entry(va, &vmap_area_list, list)
    {
        if (!count)
            break;
        if (!(va->flags & VM_VM_AREA))
            continue;
        struct vm_struct *vm = va->vm;
        char *vaddr = static_cast<char *>(vm->addr);
        if (addr >= vaddr + get_vm_area_size(vm))
            continue;
        if (addr < vaddr) {
            unsigned long skip = (unsigned long)(vaddr - addr);
            if (skip >= count)
                break;
            buf += skip;
            addr += skip;
            count -= skip;
        }
        unsigned long n = (unsigned long)(vaddr + get_vm_area_size(vm) - addr);
        if (n > count)
            n = count;
        if (!(vm->flags & VM_IOREMAP)) {
            aligned_vcopy(buf, addr, n, true);
            copied = true;
        }
        buf += n;
        addr += n;
        count -= n;
    }
    spin_unlock(&vmap_area_lock);
    return copied ? (long)buflen : 0;
}

// Used bytes and the largest gap of the window; lazily freed ranges count
// as free. Read without the lock.
void get_vmalloc_info(struct vmalloc_info *vmi)
{
    unsigned long prev_end = VMALLOC_START;
    vmi->used = 0;
    vmi->largest_chunk = 0;
    rcu_read_lock();
    struct vmap_area *va;
    bool any = false;
    list_for_each_entry(va, &vmap_area_list, list)
    {
        if (va->va_start < VMALLOC_START)
            continue;
        if (va->va_start >= VMALLOC_END)
            break;
        if (va->flags & (VM_LAZY_FREE | VM_LAZY_FREEING))
            continue;
        any = true;
        vmi->used += va->va_end - va->va_start;
        if (va->va_start - prev_end > vmi->largest_chunk)
            vmi->largest_chunk = va->va_start - prev_end;
        prev_end = va->va_end;
    }
    if (!any)
        vmi->largest_chunk = VMALLOC_END - VMALLOC_START;
    else if (VMALLOC_END > prev_end && VMALLOC_END - prev_end > vmi->largest_chunk)
        vmi->largest_chunk = VMALLOC_END - prev_end;
    rcu_read_unlock();
}

// ---------------------------------------------------------------- per-CPU placement

namespace {

struct vmap_area *node_to_va(struct rb_node *n) { return n ? rb_entry(n, struct vmap_area, rb_node) : nullptr; }

// The areas around end: *pnext is the first one ending above it, *pprev the
// one before. False when no area exists at all.
bool pvm_find_next_prev(unsigned long end, struct vmap_area **pnext, struct vmap_area **pprev)
{
    struct rb_node *n = vmap_area_root.rb_node;
    struct vmap_area *va = nullptr;
    while (n) {
        va = rb_entry(n, struct vmap_area, rb_node);
        if (end < va->va_end)
            n = n->rb_left;
        else if (end > va->va_end)
            n = n->rb_right;
        else
            break;
    }
    if (!va)
        return false;
    if (va->va_end > end) {
        *pnext = va;
        *pprev = node_to_va(rb_prev(&va->rb_node));
    } else {
        *pprev = va;
        *pnext = node_to_va(rb_next(&va->rb_node));
    }
    return true;
}

// Highest aligned end below *pnext that *pprev does not reach past; moves
// both down while the previous area still ends above it.
unsigned long pvm_determine_end(struct vmap_area **pnext, struct vmap_area **pprev, unsigned long align)
{
    const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
    unsigned long addr = *pnext ? min((*pnext)->va_start & ~(align - 1), vmalloc_end) : vmalloc_end;
    while (*pprev && (*pprev)->va_end > addr) {
        *pnext = *pprev;
        *pprev = node_to_va(rb_prev(&(*pnext)->rb_node));
    }
    return addr;
}

}  // namespace

// Places nr_vms ranges that keep the given offsets from one common base,
// searching downwards from the last per-CPU placement, so that every
// processor's unit of a per-CPU chunk lies at the same distance from its
// base.
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms,
                                     size_t align)
{
    const unsigned long vmalloc_start = ALIGN(VMALLOC_START, align);
    const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
    struct vmap_area **vas, *prev = nullptr, *next = nullptr;
    struct vm_struct **vms;
    int area, last_area, term_area;
    unsigned long base, start, end, last_end;
    bool purged = false;

    BUG_ON((align & ~PAGE_MASK) || !align || (align & (align - 1)));
    last_area = 0;
    for (area = 0; area < nr_vms; area++) {
        start = offsets[area];
        end = start + sizes[area];
        BUG_ON(offsets[area] & (align - 1));
        BUG_ON(sizes[area] & (align - 1));
        if (start > offsets[last_area])
            last_area = area;
        for (int area2 = 0; area2 < nr_vms; area2++) {
            if (area2 == area)
                continue;
            unsigned long start2 = offsets[area2], end2 = start2 + sizes[area2];
            BUG_ON(start2 >= start && start2 < end);
            BUG_ON(end2 <= end && end2 > start);
        }
    }
    last_end = offsets[last_area] + sizes[last_area];
    if (vmalloc_end - vmalloc_start < last_end) {
        warn_slowpath_null(__FILE__, __LINE__);
        return nullptr;
    }

    vms = static_cast<struct vm_struct **>(kzalloc(sizeof(vms[0]) * nr_vms, GFP_KERNEL));
    vas = static_cast<struct vmap_area **>(kzalloc(sizeof(vas[0]) * nr_vms, GFP_KERNEL));
    if (!vas || !vms)
        goto err_free2;
    for (area = 0; area < nr_vms; area++) {
        vas[area] = static_cast<struct vmap_area *>(kzalloc(sizeof(struct vmap_area), GFP_KERNEL));
        vms[area] = static_cast<struct vm_struct *>(kzalloc(sizeof(struct vm_struct), GFP_KERNEL));
        if (!vas[area] || !vms[area])
            goto err_free;
    }
retry:
    spin_lock(&vmap_area_lock);
    area = term_area = last_area;
    start = offsets[area];
    end = start + sizes[area];
    if (!pvm_find_next_prev(vmap_area_pcpu_hole, &next, &prev)) {
        base = vmalloc_end - last_end;
        goto found;
    }
    base = pvm_determine_end(&next, &prev, align) - end;
    while (true) {
        // Below the window (compared so that a wrapped base counts as below).
        if (base + last_end < vmalloc_start + last_end) {
            spin_unlock(&vmap_area_lock);
            if (!purged) {
                unsigned long s = ULONG_MAX, e = 0;
                spin_lock(&purge_lock);
                __purge_vmap_area_lazy(&s, &e, true, false);
                purged = true;
                goto retry;
            }
            goto err_free;
        }
        // An area above overlaps this one: move the base below it.
        if (next && next->va_start < base + end) {
            base = pvm_determine_end(&next, &prev, align) - end;
            term_area = area;
            continue;
        }
        // The area below reaches into this one: move below it.
        if (prev && prev->va_end > base + start) {
            next = prev;
            prev = node_to_va(rb_prev(&next->rb_node));
            base = pvm_determine_end(&next, &prev, align) - end;
            term_area = area;
            continue;
        }
        // This one fits; check the others in turn until all fit at base.
        area = (area + nr_vms - 1) % nr_vms;
        if (area == term_area)
            break;
        start = offsets[area];
        end = start + sizes[area];
        next = prev = nullptr;
        pvm_find_next_prev(base + end, &next, &prev);
    }
found:
    for (area = 0; area < nr_vms; area++) {
        struct vmap_area *va = vas[area];
        va->va_start = base + offsets[area];
        va->va_end = va->va_start + sizes[area];
        __insert_vmap_area(va);
    }
    vmap_area_pcpu_hole = base + offsets[last_area];
    spin_unlock(&vmap_area_lock);
    for (area = 0; area < nr_vms; area++)
        setup_vmalloc_vm(vms[area], vas[area], VM_ALLOC, reinterpret_cast<const void *>(&pcpu_get_vm_areas));
    kfree(vas);
    return vms;

err_free:
    for (area = 0; area < nr_vms; area++) {
        kfree(vas[area]);
        kfree(vms[area]);
    }
err_free2:
    kfree(vas);
    kfree(vms);
    return nullptr;
}

void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
    for (int i = 0; i < nr_vms; i++)
        free_vm_area(vms[i]);
    kfree(vms);
}

}  // extern "C"

// ---------------------------------------------------------------- /proc/vmallocinfo

namespace {

void *s_start(struct seq_file *m, loff_t *pos)
{
    spin_lock(&vmap_area_lock);
    return seq_list_start(&vmap_area_list, *pos);
}

void *s_next(struct seq_file *m, void *p, loff_t *pos) { return seq_list_next(p, &vmap_area_list, pos); }

void s_stop(struct seq_file *m, void *p) { spin_unlock(&vmap_area_lock); }

int s_show(struct seq_file *m, void *p)
{
    struct vmap_area *va = list_entry(static_cast<struct list_head *>(p), struct vmap_area, list);
    // Ranges being reserved or freed lazily have no area to show.
    if (!(va->flags & VM_VM_AREA))
        return 0;
    struct vm_struct *v = va->vm;
    seq_printf(m, "0x%pK-0x%pK %7ld", v->addr, static_cast<char *>(v->addr) + v->size, (long)v->size);
    if (v->caller)
        seq_printf(m, " %pS", v->caller);
    if (v->nr_pages)
        seq_printf(m, " pages=%d", (int)v->nr_pages);
    if (v->phys_addr)
        seq_printf(m, " phys=%llx", (unsigned long long)v->phys_addr);
    if (v->flags & VM_IOREMAP)
        seq_puts(m, " ioremap");
    if (v->flags & VM_ALLOC)
        seq_puts(m, " vmalloc");
    if (v->flags & VM_MAP)
        seq_puts(m, " vmap");
    if (v->flags & VM_USERMAP)
        seq_puts(m, " user");
    if (v->flags & VM_VPAGES)
        seq_puts(m, " vpages");
    seq_putc(m, '\n');
    return 0;
}

const struct seq_operations vmalloc_op = {.start = s_start, .stop = s_stop, .next = s_next, .show = s_show};

int vmalloc_open(struct inode *inode, struct file *file) { return seq_open(file, &vmalloc_op); }

const struct file_operations proc_vmalloc_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = vmalloc_open, .release = seq_release};

}  // namespace

extern "C" int __init proc_vmalloc_init(void)
{
    proc_create("vmallocinfo", 0400, nullptr, &proc_vmalloc_operations);
    return 0;
}
device_initcall(proc_vmalloc_init);

