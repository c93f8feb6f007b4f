// Memory areas of a process: the sorted list and gap-annotated tree of
// areas, the per-thread lookup cache, free-range search, area surgery
// (merge, adjust, split, link), commit accounting, and the calls that make
// and remove areas: mmap, munmap, brk, special mappings and teardown at exit.
#include "as_internal.h"

#include <uapi/asm/mman.h>
#include <vexlo/cred.h>
#include <vexlo/security.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/filelock.h>
#include <vexlo/init.h>
#include <vexlo/kernel.h>
#include <vexlo/printk.h>
#include <vexlo/rbtree_augmented.h>
#include <vexlo/string.h>
#include <vexlo/vmstat.h>

extern "C" {
int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;
int sysctl_overcommit_memory = 0;
unsigned long sysctl_user_reserve_kbytes = 1UL << 17;
unsigned long sysctl_admin_reserve_kbytes = 1UL << 13;
int sysctl_legacy_va_layout = 0;

/* Commit charge in pages. One counter: charges are rare next to faults,
 * and an exact value keeps the strict mode exact. */
atomic_long_t vm_committed_as;

/* Entries for new pages, by read, write, exec and shared: no access is
 * present with the cache attribute 3 only; private pages never get the
 * writable bit here (copy-on-write makes them writable); shared writable
 * ones do. */
unsigned long protection_map[16];
extern unsigned long _page_cachable_default;
}

namespace {

struct kmem_cache *vm_area_cachep;

// The processor's cache set-up fills the map at boot; this is the same
// table for a start that has not run it.
void fill_protection_map()
{
    const u32 c = _page_cachable_default ? (u32)_page_cachable_default : _CACHE_CACHABLE_NONCOHERENT;
    const u32 kProtNone = _PAGE_PRESENT | _CACHE_CACHABLE_NONCOHERENT;
    const u32 kProtRead = _PAGE_PRESENT | _PAGE_READ | c;
    const u32 kProtShared = _PAGE_PRESENT | _PAGE_READ | _PAGE_WRITE | c;
    for (int i = 0; i < 16; i++) {
        bool shared = i & 8, any = i & 7, wr = i & 2;
        protection_map[i] = !any ? kProtNone : (shared && wr) ? kProtShared : kProtRead;
    }
}

// ---- Largest-gap annotation ----

unsigned long vma_own_gap(struct vm_area_struct *vma)
{
    return vma->vm_start - (vma->vm_prev ? vma->vm_prev->vm_end : 0);
}

unsigned long vma_compute_subtree_gap(struct vm_area_struct *vma)
{
    unsigned long max = vma_own_gap(vma);
    if (vma->vm_rb.rb_left) {
        unsigned long g = rb_entry(vma->vm_rb.rb_left, struct vm_area_struct, vm_rb)->rb_subtree_gap;
        if (g > max)
            max = g;
    }
    if (vma->vm_rb.rb_right) {
        unsigned long g = rb_entry(vma->vm_rb.rb_right, struct vm_area_struct, vm_rb)->rb_subtree_gap;
        if (g > max)
            max = g;
    }
    return max;
}

void gap_propagate(struct rb_node *rb, struct rb_node *stop)
{
    while (rb != stop) {
        struct vm_area_struct *v = rb_entry(rb, struct vm_area_struct, vm_rb);
        unsigned long g = vma_compute_subtree_gap(v);
        if (v->rb_subtree_gap == g)
            break;
        v->rb_subtree_gap = g;
        rb = rb_parent(&v->vm_rb);
    }
}
void gap_copy(struct rb_node *o, struct rb_node *n)
{
    rb_entry(n, struct vm_area_struct, vm_rb)->rb_subtree_gap =
        rb_entry(o, struct vm_area_struct, vm_rb)->rb_subtree_gap;
}
void gap_rotate(struct rb_node *o, struct rb_node *n)
{
    struct vm_area_struct *old = rb_entry(o, struct vm_area_struct, vm_rb);
    rb_entry(n, struct vm_area_struct, vm_rb)->rb_subtree_gap = old->rb_subtree_gap;
    old->rb_subtree_gap = vma_compute_subtree_gap(old);
}
const struct rb_augment_callbacks vma_gap_callbacks = {gap_propagate, gap_copy, gap_rotate};

void vma_rb_insert(struct vm_area_struct *vma, struct rb_root *root)
{
    rb_insert_augmented(&vma->vm_rb, root, &vma_gap_callbacks);
}

void vma_rb_erase(struct vm_area_struct *vma, struct rb_root *root)
{
    rb_erase_augmented(&vma->vm_rb, root, &vma_gap_callbacks);
}

// ---- The per-thread area cache ----

bool vmacache_valid_mm(struct mm_struct *mm)
{
    struct task_struct *t = current;
    return t->mm == mm && !(t->flags & 0x00200000 /* PF_KTHREAD */);
}

bool vmacache_valid(struct mm_struct *mm)
{
    if (!vmacache_valid_mm(mm))
        return false;
    struct task_struct *t = current;
    if (mm->vmacache_seqnum != t->vmacache_seqnum) {
        t->vmacache_seqnum = mm->vmacache_seqnum;
        for (auto &slot : t->vmacache)
            slot = nullptr;
        return false;
    }
    return true;
}

inline unsigned vmacache_hash(unsigned long addr) { return (addr >> PAGE_SHIFT) & 3; }

void vmacache_invalidate(struct mm_struct *mm)
{
    mm->vmacache_seqnum++;
    if (mm->vmacache_seqnum == 0)
        vmacache_flush_all(mm);
}

// ---- Linking ----

void __vma_link_file(struct vm_area_struct *vma)
{
    struct file *file = vma->vm_file;
    if (!file)
        return;
    struct address_space *mapping = file->f_mapping;
    if (vma->vm_flags & VM_DENYWRITE)
        atomic_dec(&file_inode(file)->i_writecount);
    if (vma->vm_flags & VM_SHARED)
        atomic_inc(&mapping->i_mmap_writable);
    vma_interval_tree_insert(vma, &mapping->i_mmap);
}

void __remove_shared_vm_struct(struct vm_area_struct *vma, struct file *file,
                               struct address_space *mapping)
{
    if (vma->vm_flags & VM_DENYWRITE)
        atomic_inc(&file_inode(file)->i_writecount);
    if (vma->vm_flags & VM_SHARED)
        atomic_dec(&mapping->i_mmap_writable);
    vma_interval_tree_remove(vma, &mapping->i_mmap);
}

void __vma_unlink(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev)
{
    vma_rb_erase(vma, &mm->mm_rb);
    struct vm_area_struct *next = vma->vm_next;
    if (prev)
        prev->vm_next = next;
    else
        mm->mmap = next;
    if (next)
        next->vm_prev = prev;
    vmacache_invalidate(mm);
}

// Finds where [addr, end) goes: the predecessor and the tree link. Fails
// when an area overlaps.
int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end,
                   struct vm_area_struct **pprev, struct rb_node ***rb_link, struct rb_node **rb_parent)
{
    struct rb_node **link = &mm->mm_rb.rb_node, *parent = nullptr, *rb_prev = nullptr;
    while (*link) {
        parent = *link;
        struct vm_area_struct *t = rb_entry(parent, struct vm_area_struct, vm_rb);
        if (t->vm_end > addr) {
            if (t->vm_start < end)
                return -ENOMEM;
            link = &parent->rb_left;
        } else {
            rb_prev = parent;
            link = &parent->rb_right;
        }
    }
    *pprev = rb_prev ? rb_entry(rb_prev, struct vm_area_struct, vm_rb) : nullptr;
    *rb_link = link;
    *rb_parent = parent;
    return 0;
}

unsigned long count_vma_pages_range(struct mm_struct *mm, unsigned long addr, unsigned long end)
{
    unsigned long n = 0;
    for (struct vm_area_struct *v = find_vma(mm, addr); v && v->vm_start < end; v = v->vm_next) {
        unsigned long s = v->vm_start > addr ? v->vm_start : addr;
        unsigned long e = v->vm_end < end ? v->vm_end : end;
        n += (e - s) >> PAGE_SHIFT;
    }
    return n;
}

bool is_mergeable_vma(struct vm_area_struct *vma, struct file *file, unsigned long vm_flags)
{
    return vma->vm_flags == vm_flags && vma->vm_file == file && !(vma->vm_ops && vma->vm_ops->close);
}

bool single_chain(struct vm_area_struct *vma)
{
    return !list_empty(&vma->anon_vma_chain) && vma->anon_vma_chain.next->next == &vma->anon_vma_chain;
}

bool is_mergeable_anon_vma(struct anon_vma *a1, struct anon_vma *a2, struct vm_area_struct *vma)
{
    if ((!a1 || !a2) && (!vma || single_chain(vma) || list_empty(&vma->anon_vma_chain)))
        return true;
    return a1 == a2;
}

bool can_vma_merge_before(struct vm_area_struct *vma, unsigned long vm_flags, struct anon_vma *anon,
                          struct file *file, unsigned long vm_pgoff)
{
    return is_mergeable_vma(vma, file, vm_flags) && is_mergeable_anon_vma(anon, vma->anon_vma, vma) &&
           vma->vm_pgoff == vm_pgoff;
}

bool can_vma_merge_after(struct vm_area_struct *vma, unsigned long vm_flags, struct anon_vma *anon,
                         struct file *file, unsigned long vm_pgoff)
{
    return is_mergeable_vma(vma, file, vm_flags) && is_mergeable_anon_vma(anon, vma->anon_vma, vma) &&
           vma->vm_pgoff + vma_pages(vma) == vm_pgoff;
}

bool accountable_mapping(struct file *file, unsigned long vm_flags)
{
    return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

int mlock_allowed(unsigned long locked_pages)
{
    unsigned long lim = rlimit_cur(RLIMIT_MEMLOCK);
    if (lim != RLIM_INFINITY && locked_pages > (lim >> PAGE_SHIFT) && !capable(CAP_IPC_LOCK))
        return 0;
    return 1;
}

void detach_vmas_to_be_unmapped(struct mm_struct *mm, struct vm_area_struct *vma,
                                struct vm_area_struct *prev, unsigned long end)
{
    struct vm_area_struct **insertion_point = prev ? &prev->vm_next : &mm->mmap;
    struct vm_area_struct *tail_vma = nullptr;
    vma->vm_prev = nullptr;
    do {
        vma_rb_erase(vma, &mm->mm_rb);
        mm->map_count--;
        tail_vma = vma;
        vma = vma->vm_next;
    } while (vma && vma->vm_start < end);
    *insertion_point = vma;
    if (vma) {
        vma->vm_prev = prev;
        vma_gap_update(vma);
    } else {
        mm->highest_vm_end = prev ? prev->vm_end : 0;
    }
    tail_vma->vm_next = nullptr;
    vmacache_invalidate(mm);
}

}  // namespace

extern "C" {

struct vm_area_struct *vm_area_alloc(void)
{
    if (!vm_area_cachep)
        as_caches_init();
    auto *v = static_cast<struct vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL | GFP_ZERO_FILL));
    if (v)
        INIT_LIST_HEAD(&v->anon_vma_chain);
    return v;
}

void vm_area_free(struct vm_area_struct *vma) { kmem_cache_free(vm_area_cachep, vma); }

// A copy is written whole, so it skips the new area's clearing.
struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig)
{
    auto *v = static_cast<struct vm_area_struct *>(kmem_cache_alloc(vm_area_cachep, GFP_KERNEL));
    if (v) {
        *v = *orig;
        INIT_LIST_HEAD(&v->anon_vma_chain);
        v->vm_next = v->vm_prev = nullptr;
    }
    return v;
}

void vma_gap_update(struct vm_area_struct *vma) { gap_propagate(&vma->vm_rb, nullptr); }

// ---- Lookup ----

// Inline in find_vma: every page fault looks its area up there first.
static inline struct vm_area_struct *vmacache_lookup(struct mm_struct *mm, unsigned long addr)
{
    if (!vmacache_valid(mm))
        return nullptr;
    for (struct vm_area_struct *v : current->vmacache) {
        if (!v)
            continue;
        if (v->vm_mm != mm) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_warn("WARNING: at mm/vmacache:100\n");
            }
            return nullptr;
        }
        if (v->vm_start <= addr && v->vm_end > addr)
            return v;
    }
    return nullptr;
}

struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr)
{
    return vmacache_lookup(mm, addr);
}

void vmacache_update(unsigned long addr, struct vm_area_struct *vma)
{
    if (vmacache_valid_mm(vma->vm_mm))
        current->vmacache[vmacache_hash(addr)] = vma;
}

// Without a process list to walk, only the running thread's cache can be
// emptied; the others notice the sequence number on their next lookup
// (a full wrap of 2^32 removals between two lookups of one thread is the
// only case this misses).
void vmacache_flush_all(struct mm_struct *mm)
{
    if (atomic_read(&mm->mm_users) == 1)
        return;
    if (current->mm == mm)
        for (auto &slot : current->vmacache)
            slot = nullptr;
}

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
    struct vm_area_struct *vma = vmacache_lookup(mm, addr);
    if (vma)
        return vma;
    struct rb_node *node = mm->mm_rb.rb_node;
    while (node) {
        struct vm_area_struct *t = rb_entry(node, struct vm_area_struct, vm_rb);
        if (t->vm_end > addr) {
            vma = t;
            if (t->vm_start <= addr)
                break;
            node = node->rb_left;
        } else {
            node = node->rb_right;
        }
    }
    if (vma)
        vmacache_update(addr, vma);
    return vma;
}

struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr,
                                     struct vm_area_struct **pprev)
{
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (vma) {
        *pprev = vma->vm_prev;
    } else {
        struct rb_node *rb = mm->mm_rb.rb_node;
        *pprev = nullptr;
        while (rb) {
            *pprev = rb_entry(rb, struct vm_area_struct, vm_rb);
            rb = rb->rb_right;
        }
    }
    return vma;
}

// ---- Free-range search ----

unsigned long unmapped_area(struct vm_unmapped_area_info *info)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    unsigned long length = info->length + info->align_mask;
    if (length < info->length)
        return -ENOMEM;
    if (info->high_limit < length)
        return -ENOMEM;
    unsigned long high_limit = info->high_limit - length;
    if (info->low_limit > high_limit)
        return -ENOMEM;
    unsigned long low_limit = info->low_limit + length;
    unsigned long gap_start, gap_end;
    struct vm_area_struct *vma;

    if (RB_EMPTY_ROOT(&mm->mm_rb))
        goto check_highest;
    vma = rb_entry(mm->mm_rb.rb_node, struct vm_area_struct, vm_rb);
    if (vma->rb_subtree_gap < length)
        goto check_highest;

    for (;;) {
        gap_end = vma->vm_start;
        if (gap_end >= low_limit && vma->vm_rb.rb_left) {
            struct vm_area_struct *left = rb_entry(vma->vm_rb.rb_left, struct vm_area_struct, vm_rb);
            if (left->rb_subtree_gap >= length) {
                vma = left;
                continue;
            }
        }
        gap_start = vma->vm_prev ? vma->vm_prev->vm_end : 0;
    check_current:
        if (gap_start > high_limit)
            return -ENOMEM;
        if (gap_end >= low_limit && gap_end - gap_start >= length)
            goto found;
        if (vma->vm_rb.rb_right) {
            struct vm_area_struct *right = rb_entry(vma->vm_rb.rb_right, struct vm_area_struct, vm_rb);
            if (right->rb_subtree_gap >= length) {
                vma = right;
                continue;
            }
        }
        for (;;) {
            struct rb_node *prev = &vma->vm_rb;
            if (!rb_parent(prev))
                goto check_highest;
            vma = rb_entry(rb_parent(prev), struct vm_area_struct, vm_rb);
            if (prev == vma->vm_rb.rb_left) {
                gap_start = vma->vm_prev->vm_end;
                gap_end = vma->vm_start;
                goto check_current;
            }
        }
    }

check_highest:
    gap_start = mm->highest_vm_end;
    gap_end = ~0UL;
    if (gap_start > high_limit)
        return -ENOMEM;
found:
    if (gap_start < info->low_limit)
        gap_start = info->low_limit;
    gap_start += (info->align_offset - gap_start) & info->align_mask;
    return gap_start;
}

unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    unsigned long length = info->length + info->align_mask;
    if (length < info->length)
        return -ENOMEM;
    if (info->high_limit < length)
        return -ENOMEM;
    unsigned long high_limit = info->high_limit - length;
    if (info->low_limit > high_limit)
        return -ENOMEM;
    unsigned long low_limit = info->low_limit + length;
    unsigned long gap_start = mm->highest_vm_end, gap_end;
    struct vm_area_struct *vma;

    gap_end = info->high_limit;
    if (gap_start <= high_limit)
        goto found_highest;
    if (RB_EMPTY_ROOT(&mm->mm_rb))
        return -ENOMEM;
    vma = rb_entry(mm->mm_rb.rb_node, struct vm_area_struct, vm_rb);
    if (vma->rb_subtree_gap < length)
        return -ENOMEM;

    for (;;) {
        gap_start = vma->vm_prev ? vma->vm_prev->vm_end : 0;
        if (gap_start <= high_limit && vma->vm_rb.rb_right) {
            struct vm_area_struct *right = rb_entry(vma->vm_rb.rb_right, struct vm_area_struct, vm_rb);
            if (right->rb_subtree_gap >= length) {
                vma = right;
                continue;
            }
        }
    check_current:
        gap_end = vma->vm_start;
        if (gap_end < low_limit)
            return -ENOMEM;
        if (gap_start <= high_limit && gap_end - gap_start >= length)
            goto found;
        if (vma->vm_rb.rb_left) {
            struct vm_area_struct *left = rb_entry(vma->vm_rb.rb_left, struct vm_area_struct, vm_rb);
            if (left->rb_subtree_gap >= length) {
                vma = left;
                continue;
            }
        }
        for (;;) {
            struct rb_node *prev = &vma->vm_rb;
            if (!rb_parent(prev))
                return -ENOMEM;
            vma = rb_entry(rb_parent(prev), struct vm_area_struct, vm_rb);
            if (prev == vma->vm_rb.rb_right) {
                gap_start = vma->vm_prev ? vma->vm_prev->vm_end : 0;
                goto check_current;
            }
        }
    }

found:
    if (gap_end > info->high_limit)
        gap_end = info->high_limit;
found_highest:
    gap_end -= info->length;
    gap_end -= (gap_end - info->align_offset) & info->align_mask;
    return gap_end;
}

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
                                unsigned long pgoff, unsigned long flags)
{
    if (len > TASK_SIZE)
        return -ENOMEM;
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    auto fn = mm->get_unmapped_area ? mm->get_unmapped_area : arch_get_unmapped_area;
    if (file && file->f_op && file->f_op->get_unmapped_area)
        fn = file->f_op->get_unmapped_area;
    addr = fn(file, addr, len, pgoff, flags);
    if (IS_ERR_VALUE(addr))
        return addr;
    if (addr > TASK_SIZE - len)
        return -ENOMEM;
    if (addr & ~PAGE_MASK)
        return -EINVAL;
    int err = cap_mmap_addr(addr);
    return err ? (unsigned long)err : addr;
}

// ---- Linking ----

void __vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
                     struct rb_node *rb_parent)
{
    struct vm_area_struct *next;
    vma->vm_prev = prev;
    if (prev) {
        next = prev->vm_next;
        prev->vm_next = vma;
    } else {
        mm->mmap = vma;
        next = rb_parent ? rb_entry(rb_parent, struct vm_area_struct, vm_rb) : nullptr;
    }
    vma->vm_next = next;
    if (next)
        next->vm_prev = vma;
}

void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
                   struct rb_node *rb_parent)
{
    if (vma->vm_next)
        vma_gap_update(vma->vm_next);
    else
        mm->highest_vm_end = vma->vm_end;
    rb_link_node(&vma->vm_rb, rb_parent, rb_link);
    vma->rb_subtree_gap = 0;
    vma_gap_update(vma);
    vma_rb_insert(vma, &mm->mm_rb);
}

void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
              struct rb_node **rb_link, struct rb_node *rb_parent)
{
    struct address_space *mapping = vma->vm_file ? vma->vm_file->f_mapping : nullptr;
    if (mapping)
        down_write(&mapping->i_mmap_rwsem);
    __vma_link_list(mm, vma, prev, rb_parent);
    __vma_link_rb(mm, vma, rb_link, rb_parent);
    __vma_link_file(vma);
    if (mapping)
        up_write(&mapping->i_mmap_rwsem);
    mm->map_count++;
}

void unlink_file_vma(struct vm_area_struct *vma)
{
    struct file *file = vma->vm_file;
    if (!file)
        return;
    struct address_space *mapping = file->f_mapping;
    down_write(&mapping->i_mmap_rwsem);
    __remove_shared_vm_struct(vma, file, mapping);
    up_write(&mapping->i_mmap_rwsem);
}

// ---- Surgery ----

int vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end, unsigned long pgoff,
               struct vm_area_struct *insert)
{
    struct mm_struct *mm = vma->vm_mm;
    struct vm_area_struct *next = vma->vm_next, *importer = nullptr;
    struct file *file = vma->vm_file;
    struct address_space *mapping = nullptr;
    struct anon_vma *anon_vma = nullptr;
    bool start_changed = false, end_changed = false;
    long adjust_next = 0;
    int remove_next = 0;

    struct vm_area_struct *exporter;
    if (next && !insert) {
        exporter = nullptr;
        if (end >= next->vm_end) {
        again:
            remove_next = 1 + (end > next->vm_end);
            end = next->vm_end;
            exporter = next;
            importer = vma;
        } else if (end > next->vm_start) {
            adjust_next = (long)((end - next->vm_start) >> PAGE_SHIFT);
            exporter = next;
            importer = vma;
        } else if (end < vma->vm_end) {
            adjust_next = -(long)((vma->vm_end - end) >> PAGE_SHIFT);
            exporter = vma;
            importer = next;
        }
        if (exporter && exporter->anon_vma && !importer->anon_vma) {
            importer->anon_vma = exporter->anon_vma;
            int err = anon_vma_clone(importer, exporter);
            if (err)
                return err;
        }
    }

    if (file) {
        mapping = file->f_mapping;
        down_write(&mapping->i_mmap_rwsem);
        if (insert)
            __vma_link_file(insert);
    }

    anon_vma = vma->anon_vma;
    if (!anon_vma && adjust_next)
        anon_vma = next->anon_vma;
    if (anon_vma) {
        down_write(&anon_vma->root->rwsem);
        anon_vma_interval_tree_pre_update_vma(vma);
        if (adjust_next)
            anon_vma_interval_tree_pre_update_vma(next);
    }

    if (mapping) {
        vma_interval_tree_remove(vma, &mapping->i_mmap);
        if (adjust_next)
            vma_interval_tree_remove(next, &mapping->i_mmap);
    }

    if (start != vma->vm_start) {
        vma->vm_start = start;
        start_changed = true;
    }
    if (end != vma->vm_end) {
        vma->vm_end = end;
        end_changed = true;
    }
    vma->vm_pgoff = pgoff;
    if (adjust_next) {
        next->vm_start += (unsigned long)adjust_next << PAGE_SHIFT;
        next->vm_pgoff += adjust_next;
    }

    if (mapping) {
        if (adjust_next)
            vma_interval_tree_insert(next, &mapping->i_mmap);
        vma_interval_tree_insert(vma, &mapping->i_mmap);
    }

    if (remove_next) {
        __vma_unlink(mm, next, vma);
        if (file)
            __remove_shared_vm_struct(next, file, mapping);
    } else if (insert) {
        struct vm_area_struct *prev;
        struct rb_node **rb_link, *rb_parent;
        if (find_vma_links(mm, insert->vm_start, insert->vm_end, &prev, &rb_link, &rb_parent))
            __builtin_trap();
        __vma_link_list(mm, insert, prev, rb_parent);
        __vma_link_rb(mm, insert, rb_link, rb_parent);
        mm->map_count++;
    } else {
        if (start_changed)
            vma_gap_update(vma);
        if (end_changed) {
            if (!next)
                mm->highest_vm_end = end;
            else if (!adjust_next)
                vma_gap_update(next);
        }
    }
    if (adjust_next)
        vma_gap_update(next);
    if (insert && insert->vm_next)
        vma_gap_update(insert->vm_next);

    if (anon_vma) {
        anon_vma_interval_tree_post_update_vma(vma);
        if (adjust_next)
            anon_vma_interval_tree_post_update_vma(next);
        up_write(&anon_vma->root->rwsem);
    }
    if (mapping)
        up_write(&mapping->i_mmap_rwsem);

    if (remove_next) {
        if (file)
            fput(file);
        unlink_anon_vmas(next);
        mm->map_count--;
        vm_area_free(next);
        next = vma->vm_next;
        if (remove_next == 2) {
            remove_next = 1;
            end = next->vm_end;
            goto again;
        } else if (next) {
            vma_gap_update(next);
        } else {
            mm->highest_vm_end = end;
        }
    }
    return 0;
}

struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev, unsigned long addr,
                                 unsigned long end, unsigned long vm_flags, struct anon_vma *anon_vma,
                                 struct file *file, unsigned long pgoff, void *policy)
{
    unsigned long pglen = (end - addr) >> PAGE_SHIFT;
    if (vm_flags & VM_SPECIAL)
        return nullptr;
    struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap, *area = next;
    if (next && next->vm_end == end)
        next = next->vm_next;

    if (prev && prev->vm_end == addr && can_vma_merge_after(prev, vm_flags, anon_vma, file, pgoff)) {
        int err;
        if (next && end == next->vm_start &&
            can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen) &&
            is_mergeable_anon_vma(prev->anon_vma, next->anon_vma, nullptr))
            err = vma_adjust(prev, prev->vm_start, next->vm_end, prev->vm_pgoff, nullptr);
        else
            err = vma_adjust(prev, prev->vm_start, end, prev->vm_pgoff, nullptr);
        return err ? nullptr : prev;
    }
    if (next && end == next->vm_start &&
        can_vma_merge_before(next, vm_flags, anon_vma, file, pgoff + pglen)) {
        int err;
        if (prev && addr < prev->vm_end)
            err = vma_adjust(prev, prev->vm_start, addr, prev->vm_pgoff, nullptr);
        else
            err = vma_adjust(area, addr, next->vm_end, next->vm_pgoff - pglen, nullptr);
        if (err)
            return nullptr;
        return (prev && addr < prev->vm_end) ? next : area;
    }
    return nullptr;
}

struct anon_vma *find_mergeable_anon_vma(struct vm_area_struct *vma)
{
    const unsigned long mask = ~(VM_READ | VM_WRITE | VM_EXEC);
    struct vm_area_struct *near = vma->vm_next;
    if (near && near->vm_start == vma->vm_end && near->vm_file == vma->vm_file &&
        !((near->vm_flags ^ vma->vm_flags) & mask) &&
        vma->vm_pgoff + vma_pages(vma) == near->vm_pgoff && near->anon_vma && single_chain(near))
        return near->anon_vma;
    near = vma->vm_prev;
    if (near && near->vm_end == vma->vm_start && near->vm_file == vma->vm_file &&
        !((near->vm_flags ^ vma->vm_flags) & mask) &&
        near->vm_pgoff + vma_pages(near) == vma->vm_pgoff && near->anon_vma && single_chain(near))
        return near->anon_vma;
    return nullptr;
}

static int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
    struct vm_area_struct *nv = vm_area_dup(vma);
    if (!nv)
        return -ENOMEM;
    if (new_below) {
        nv->vm_end = addr;
    } else {
        nv->vm_start = addr;
        nv->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
    }
    int err = anon_vma_clone(nv, vma);
    if (err) {
        vm_area_free(nv);
        return err;
    }
    if (nv->vm_file)
        get_file(nv->vm_file);
    if (nv->vm_ops && nv->vm_ops->open)
        nv->vm_ops->open(nv);
    if (new_below)
        err = vma_adjust(vma, addr, vma->vm_end, vma->vm_pgoff + ((addr - nv->vm_start) >> PAGE_SHIFT), nv);
    else
        err = vma_adjust(vma, vma->vm_start, addr, vma->vm_pgoff, nv);
    if (!err)
        return 0;
    if (nv->vm_ops && nv->vm_ops->close)
        nv->vm_ops->close(nv);
    if (nv->vm_file)
        fput(nv->vm_file);
    unlink_anon_vmas(nv);
    vm_area_free(nv);
    return err;
}

int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
    if (mm->map_count >= sysctl_max_map_count)
        return -ENOMEM;
    return __split_vma(mm, vma, addr, new_below);
}

// ---- Accounting ----

int may_expand_vm(struct mm_struct *mm, unsigned long npages)
{
    unsigned long lim = rlimit_cur(RLIMIT_AS);
    if (lim == RLIM_INFINITY)
        return 1;
    return mm->total_vm + npages <= (lim >> PAGE_SHIFT);
}

void vm_stat_account(struct mm_struct *mm, unsigned long flags, struct file *file, long pages)
{
    mm->total_vm += pages;
    if (file) {
        mm->shared_vm += pages;
        if ((flags & (VM_EXEC | VM_WRITE)) == VM_EXEC)
            mm->exec_vm += pages;
    } else if (flags & VM_GROWSDOWN) {
        mm->stack_vm += pages;
    }
}

u32 vm_get_page_prot(unsigned long vm_flags)
{
    if (!protection_map[0])
        fill_protection_map();
    return (u32)protection_map[vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)];
}

int vma_wants_writenotify(struct vm_area_struct *vma)
{
    unsigned long vm_flags = vma->vm_flags;
    if ((vm_flags & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED))
        return 0;
    if (vma->vm_ops && vma->vm_ops->page_mkwrite)
        return 1;
    u32 expect = vm_get_page_prot(vm_flags);
    if ((vma->vm_page_prot & _CACHE_MASK) == _CACHE_UNCACHED)
        expect = (expect & ~_CACHE_MASK) | _CACHE_UNCACHED;
    if (vma->vm_page_prot != expect)
        return 0;
    if (vm_flags & VM_PFNMAP)
        return 0;
    return vma->vm_file && mapping_cap_account_dirty(vma->vm_file->f_mapping);
}

void vma_set_page_prot(struct vm_area_struct *vma)
{
    unsigned long vm_flags = vma->vm_flags;
    u32 uncached = (vma->vm_page_prot & _CACHE_MASK) == _CACHE_UNCACHED;
    auto with_cache = [&](u32 p) { return uncached ? ((p & ~_CACHE_MASK) | _CACHE_UNCACHED) : p; };
    vma->vm_page_prot = with_cache(vm_get_page_prot(vm_flags));
    if (vma_wants_writenotify(vma))
        vma->vm_page_prot = with_cache(vm_get_page_prot(vm_flags & ~VM_SHARED));
}

void vm_unacct_memory(long pages) { atomic_long_add(-pages, &vm_committed_as); }

unsigned long vm_memory_committed(void)
{
    long v = atomic_long_read(&vm_committed_as);
    return v < 0 ? 0 : (unsigned long)v;
}

int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
    atomic_long_add(pages, &vm_committed_as);
    if (sysctl_overcommit_memory == 1)
        return 0;
    if (sysctl_overcommit_memory == 0) {
        // Free swap counts: reclaim can move anonymous pages out to it.
        long free = (long)global_page_state(NR_FREE_PAGES) + (long)global_page_state(NR_FILE_PAGES) -
                    (long)global_page_state(NR_SHMEM) + atomic_long_read(&nr_swap_pages) +
                    (long)global_page_state(NR_SLAB_RECLAIMABLE);
        if (free <= (long)totalreserve_pages)
            goto error;
        free -= totalreserve_pages;
        if (!cap_sys_admin)
            free -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
        if (free > pages)
            return 0;
        goto error;
    }
    {
        long allowed = (long)vm_commit_limit();
        if (!cap_sys_admin)
            allowed -= (long)(sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
        if (mm) {
            long reserve = (long)(sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10));
            long t = (long)(mm->total_vm / 32);
            allowed -= t < reserve ? t : reserve;
        }
        if ((long)vm_memory_committed() < allowed)
            return 0;
    }
error:
    vm_unacct_memory(pages);
    return -ENOMEM;
}

int security_vm_enough_memory_mm(struct mm_struct *mm, long pages) { return cap_vm_enough_memory(mm, pages); }

// ---- Stack growth ----

int expand_downwards(struct vm_area_struct *vma, unsigned long address)
{
    address &= PAGE_MASK;
    int error = cap_mmap_addr(address);
    if (error)
        return error;
    if (anon_vma_prepare(vma))
        return -ENOMEM;
    struct mm_struct *mm = vma->vm_mm;
    down_write(&vma->anon_vma->root->rwsem);
    if (address < vma->vm_start) {
        unsigned long size = vma->vm_end - address;
        unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
        error = -ENOMEM;
        if (grow <= vma->vm_pgoff) {
            unsigned long lim_stack = rlimit_cur(RLIMIT_STACK);
            bool ok = may_expand_vm(mm, grow);
            if (ok && lim_stack != RLIM_INFINITY && size - PAGE_SIZE > lim_stack)
                ok = false;
            if (ok && (vma->vm_flags & VM_LOCKED) && !mlock_allowed(mm->locked_vm + grow))
                ok = false;
            if (ok && security_vm_enough_memory_mm(mm, grow))
                ok = false;
            if (ok) {
                if (vma->vm_flags & VM_LOCKED)
                    mm->locked_vm += grow;
                vm_stat_account(mm, vma->vm_flags, vma->vm_file, grow);
                spin_lock(&mm->page_table_lock);
                anon_vma_interval_tree_pre_update_vma(vma);
                vma->vm_start = address;
                vma->vm_pgoff -= grow;
                anon_vma_interval_tree_post_update_vma(vma);
                vma_gap_update(vma);
                spin_unlock(&mm->page_table_lock);
                error = 0;
            }
        }
    }
    up_write(&vma->anon_vma->root->rwsem);
    return error;
}

int expand_stack(struct vm_area_struct *vma, unsigned long address)
{
    address &= PAGE_MASK;
    struct vm_area_struct *prev = vma->vm_prev;
    if (prev && prev->vm_end == address && !(prev->vm_flags & VM_GROWSDOWN))
        return -ENOMEM;
    return expand_downwards(vma, address);
}

struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr)
{
    addr &= PAGE_MASK;
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (!vma)
        return nullptr;
    if (vma->vm_start <= addr)
        return vma;
    if (!(vma->vm_flags & VM_GROWSDOWN))
        return nullptr;
    unsigned long start = vma->vm_start;
    if (expand_stack(vma, addr))
        return nullptr;
    if (vma->vm_flags & VM_LOCKED)
        populate_vma_page_range(vma, addr, start, nullptr);
    return vma;
}

// ---- Insertion and copies ----

int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
    struct vm_area_struct *prev;
    struct rb_node **rb_link, *rb_parent;
    if (!vma->vm_file) {
        if (vma->anon_vma)
            __builtin_trap();
        vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
    }
    if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
        return -ENOMEM;
    if ((vma->vm_flags & VM_ACCOUNT) && security_vm_enough_memory_mm(mm, (long)vma_pages(vma)))
        return -ENOMEM;
    vma_link(mm, vma, prev, rb_link, rb_parent);
    return 0;
}

struct vm_area_struct *copy_vma(struct vm_area_struct **vmap, unsigned long addr, unsigned long len,
                                unsigned long pgoff, bool *need_rmap_locks)
{
    struct vm_area_struct *vma = *vmap;
    struct mm_struct *mm = vma->vm_mm;
    struct vm_area_struct *prev;
    struct rb_node **rb_link, *rb_parent;
    bool faulted_in_anon_vma = true;

    if (!vma->vm_file && !vma->anon_vma) {
        pgoff = addr >> PAGE_SHIFT;
        faulted_in_anon_vma = false;
    }
    if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent))
        return nullptr;
    struct vm_area_struct *nv =
        vma_merge(mm, prev, addr, addr + len, vma->vm_flags, vma->anon_vma, vma->vm_file, pgoff, nullptr);
    if (nv) {
        if (nv->vm_start <= vma->vm_start && vma->vm_start < nv->vm_end) {
            (void)faulted_in_anon_vma;
            *vmap = vma = nv;
        }
        *need_rmap_locks = nv->vm_pgoff <= vma->vm_pgoff;
        return nv;
    }
    nv = vm_area_dup(vma);
    if (!nv)
        return nullptr;
    nv->vm_start = addr;
    nv->vm_end = addr + len;
    nv->vm_pgoff = pgoff;
    if (anon_vma_clone(nv, vma)) {
        vm_area_free(nv);
        return nullptr;
    }
    if (nv->vm_file)
        get_file(nv->vm_file);
    if (nv->vm_ops && nv->vm_ops->open)
        nv->vm_ops->open(nv);
    vma_link(mm, nv, prev, rb_link, rb_parent);
    *need_rmap_locks = false;
    return nv;
}

// ---- Removing areas ----

struct vm_area_struct *remove_vma(struct vm_area_struct *vma)
{
    struct vm_area_struct *next = vma->vm_next;
    if (vma->vm_ops && vma->vm_ops->close)
        vma->vm_ops->close(vma);
    if (vma->vm_file)
        fput(vma->vm_file);
    vm_area_free(vma);
    return next;
}

void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
                  unsigned long start, unsigned long end)
{
    struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
    struct mmu_gather tlb;
    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, start, end);
    if (get_mm_rss(mm) > mm->hiwater_rss)
        mm->hiwater_rss = get_mm_rss(mm);
    unmap_vmas(&tlb, vma, start, end);
    free_pgtables(&tlb, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
    tlb_finish_mmu(&tlb, start, end);
}

int do_munmap(struct mm_struct *mm, unsigned long start, size_t len)
{
    if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
        return -EINVAL;
    len = PAGE_ALIGN(len);
    if (len == 0)
        return -EINVAL;
    unsigned long end = start + len;
    struct vm_area_struct *vma = find_vma(mm, start);
    if (!vma)
        return 0;
    struct vm_area_struct *prev = vma->vm_prev;
    if (vma->vm_start >= end)
        return 0;

    if (start > vma->vm_start) {
        if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count)
            return -ENOMEM;
        int error = __split_vma(mm, vma, start, 0);
        if (error)
            return error;
        prev = vma;
    }
    struct vm_area_struct *last = find_vma(mm, end);
    if (last && end > last->vm_start) {
        int error = __split_vma(mm, last, end, 1);
        if (error)
            return error;
    }
    vma = prev ? prev->vm_next : mm->mmap;

    if (mm->locked_vm) {
        for (struct vm_area_struct *t = vma; t && t->vm_start < end; t = t->vm_next)
            if (t->vm_flags & VM_LOCKED) {
                mm->locked_vm -= vma_pages(t);
                munlock_vma_pages_range(t, t->vm_start, t->vm_end);
            }
    }
    detach_vmas_to_be_unmapped(mm, vma, prev, end);
    unmap_region(mm, vma, prev, start, end);

    if (mm->total_vm > mm->hiwater_vm)
        mm->hiwater_vm = mm->total_vm;
    long nr_accounted = 0;
    while (vma) {
        long nrpages = (long)vma_pages(vma);
        if (vma->vm_flags & VM_ACCOUNT)
            nr_accounted += nrpages;
        vm_stat_account(mm, vma->vm_flags, vma->vm_file, -nrpages);
        vma = remove_vma(vma);
    }
    vm_unacct_memory(nr_accounted);
    return 0;
}

int vm_munmap(unsigned long start, size_t len)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    down_write(&mm->mmap_sem);
    int ret = do_munmap(mm, start, len);
    up_write(&mm->mmap_sem);
    return ret;
}

long sys_munmap(unsigned long addr, size_t len) { return vm_munmap(addr, len); }

// ---- Creating areas ----

unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len,
                          unsigned long vm_flags, unsigned long pgoff)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    struct vm_area_struct *vma, *prev;
    struct rb_node **rb_link, *rb_parent;
    unsigned long charged = 0;
    int error;
    bool denied = false, writable = false;

    if (!may_expand_vm(mm, len >> PAGE_SHIFT)) {
        unsigned long nr_pages = count_vma_pages_range(mm, addr, addr + len);
        if (!may_expand_vm(mm, (len >> PAGE_SHIFT) - nr_pages))
            return -ENOMEM;
    }
    while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
        if (do_munmap(mm, addr, len))
            return -ENOMEM;
    }
    if (accountable_mapping(file, vm_flags)) {
        charged = len >> PAGE_SHIFT;
        if (security_vm_enough_memory_mm(mm, (long)charged))
            return -ENOMEM;
        vm_flags |= VM_ACCOUNT;
    }
    vma = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, file, pgoff, nullptr);
    if (vma)
        goto out;

    vma = vm_area_alloc();
    if (!vma) {
        error = -ENOMEM;
        goto unacct_error;
    }
    vma->vm_mm = mm;
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_flags = vm_flags;
    vma->vm_page_prot = vm_get_page_prot(vm_flags);
    vma->vm_pgoff = pgoff;

    if (file) {
        if (vm_flags & VM_DENYWRITE) {
            if (!atomic_dec_unless_positive(&file_inode(file)->i_writecount)) {
                error = -ETXTBSY;
                goto free_vma;
            }
            denied = true;
        }
        if (vm_flags & VM_SHARED) {
            if (!atomic_inc_unless_negative(&file->f_mapping->i_mmap_writable)) {
                error = -EPERM;
                goto allow_write_and_free_vma;
            }
            writable = true;
        }
        vma->vm_file = get_file(file);
        error = file->f_op->mmap(file, vma);
        if (error)
            goto unmap_and_free_vma;
        if (addr != vma->vm_start) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_warn("WARNING: at mm/mmap:1630\n");
            }
        }
        addr = vma->vm_start;
        vm_flags = vma->vm_flags;
    } else if (vm_flags & VM_SHARED) {
        error = shmem_zero_setup ? shmem_zero_setup(vma) : -ENOMEM;
        if (error)
            goto free_vma;
    }

    vma_link(mm, vma, prev, rb_link, rb_parent);
    if (file) {
        if (writable)
            atomic_dec(&file->f_mapping->i_mmap_writable);
        if (denied)
            atomic_inc(&file_inode(file)->i_writecount);
    }
    file = vma->vm_file;
out:
    vm_stat_account(mm, vm_flags, file, (long)(len >> PAGE_SHIFT));
    if (vm_flags & VM_LOCKED) {
        if (!((vm_flags & VM_SPECIAL)))
            mm->locked_vm += len >> PAGE_SHIFT;
        else
            vma->vm_flags &= ~VM_LOCKED;
    }
    vma_set_page_prot(vma);
    return addr;

unmap_and_free_vma:
    vma->vm_file = nullptr;
    fput(file);
    unmap_region(mm, vma, prev, vma->vm_start, vma->vm_end);
    if (writable)
        atomic_dec(&file->f_mapping->i_mmap_writable);
allow_write_and_free_vma:
    if (denied)
        atomic_inc(&file_inode(file)->i_writecount);
free_vma:
    vm_area_free(vma);
unacct_error:
    /* Every failure after the charge returns it, the file operation's
     * failure included: nothing of the mapping remains to hold it. */
    if (charged)
        vm_unacct_memory((long)charged);
    return (unsigned long)error;
}

unsigned long do_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff, unsigned long *populate)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    *populate = 0;
    if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
        if (!file || !path_noexec(&file->f_path))
            prot |= PROT_EXEC;
    if (!len)
        return -EINVAL;
    if (!(flags & MAP_FIXED)) {
        addr &= PAGE_MASK;
        if (addr && addr < mmap_min_addr)
            addr = PAGE_ALIGN(mmap_min_addr);
    }
    len = PAGE_ALIGN(len);
    if (!len)
        return -ENOMEM;
    if (pgoff + (len >> PAGE_SHIFT) < pgoff)
        return -EOVERFLOW;
    if (mm->map_count > sysctl_max_map_count)
        return -ENOMEM;
    addr = get_unmapped_area(file, addr, len, pgoff, flags);
    if (addr & ~PAGE_MASK)
        return addr;

    unsigned long vm_flags = (prot & (PROT_READ | PROT_WRITE | PROT_EXEC)) |
                             ((flags & MAP_GROWSDOWN) ? VM_GROWSDOWN : 0) |
                             ((flags & MAP_DENYWRITE) ? VM_DENYWRITE : 0) |
                             ((flags & MAP_LOCKED) ? VM_LOCKED : 0) | mm->def_flags | VM_MAYREAD |
                             VM_MAYWRITE | VM_MAYEXEC;
    if ((flags & MAP_LOCKED) && !can_do_mlock())
        return -EPERM;
    if ((vm_flags & VM_LOCKED) && !mlock_allowed(mm->locked_vm + (len >> PAGE_SHIFT)))
        return -EAGAIN;

    if (file) {
        struct inode *inode = file_inode(file);
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            if ((prot & PROT_WRITE) && !(file->f_mode & FMODE_WRITE))
                return -EACCES;
            if (IS_APPEND(inode) && (file->f_mode & FMODE_WRITE))
                return -EACCES;
            if (locks_verify_locked(file))
                return -EAGAIN;
            vm_flags |= VM_SHARED | VM_MAYSHARE;
            if (!(file->f_mode & FMODE_WRITE))
                vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
            [[fallthrough]];
        case MAP_PRIVATE:
            if (!(file->f_mode & FMODE_READ))
                return -EACCES;
            if (path_noexec(&file->f_path)) {
                if (vm_flags & VM_EXEC)
                    return -EPERM;
                vm_flags &= ~VM_MAYEXEC;
            }
            if (!file->f_op || !file->f_op->mmap)
                return -ENODEV;
            if (vm_flags & VM_GROWSDOWN)
                return -EINVAL;
            break;
        default:
            return -EINVAL;
        }
    } else {
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            if (vm_flags & VM_GROWSDOWN)
                return -EINVAL;
            pgoff = 0;
            vm_flags |= VM_SHARED | VM_MAYSHARE;
            break;
        case MAP_PRIVATE:
            pgoff = addr >> PAGE_SHIFT;
            break;
        default:
            return -EINVAL;
        }
    }
    if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != 2)
        vm_flags |= VM_NORESERVE;

    addr = mmap_region(file, addr, len, vm_flags, pgoff);
    if (!IS_ERR_VALUE(addr) && ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
        *populate = len;
    return addr;
}

long SyS_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff)
{
    struct file *file = nullptr;
    if (!(flags & MAP_ANONYMOUS)) {
        file = fget((unsigned int)fd);
        if (!file)
            return -EBADF;
    }
    long ret = -EINVAL;
    if (!(flags & MAP_HUGETLB)) {
        flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
        ret = (long)vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
    }
    if (file)
        fput(file);
    return ret;
}

// ---- The heap ----

unsigned long do_brk(unsigned long addr, unsigned long len)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    struct vm_area_struct *vma, *prev;
    struct rb_node **rb_link, *rb_parent;
    len = PAGE_ALIGN(len);
    if (!len)
        return addr;
    unsigned long flags = VM_DATA_DEFAULT_FLAGS | VM_ACCOUNT | mm->def_flags;
    unsigned long pgoff = addr >> PAGE_SHIFT;
    unsigned long r = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
    if (r & ~PAGE_MASK)
        return r;
    if ((mm->def_flags & VM_LOCKED) && !mlock_allowed(mm->locked_vm + (len >> PAGE_SHIFT)))
        return -EAGAIN;
    while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
        if (do_munmap(mm, addr, len))
            return -ENOMEM;
    }
    if (!may_expand_vm(mm, len >> PAGE_SHIFT))
        return -ENOMEM;
    if (mm->map_count > sysctl_max_map_count)
        return -ENOMEM;
    if (security_vm_enough_memory_mm(mm, (long)(len >> PAGE_SHIFT)))
        return -ENOMEM;
    vma = vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, pgoff, nullptr);
    if (!vma) {
        vma = vm_area_alloc();
        if (!vma) {
            vm_unacct_memory((long)(len >> PAGE_SHIFT));
            return -ENOMEM;
        }
        vma->vm_mm = mm;
        vma->vm_start = addr;
        vma->vm_end = addr + len;
        vma->vm_pgoff = pgoff;
        vma->vm_flags = flags;
        vma->vm_page_prot = vm_get_page_prot(flags);
        vma_link(mm, vma, prev, rb_link, rb_parent);
    }
    mm->total_vm += len >> PAGE_SHIFT;
    if (flags & VM_LOCKED)
        mm->locked_vm += len >> PAGE_SHIFT;
    return addr;
}

unsigned long vm_brk(unsigned long addr, unsigned long len)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    down_write(&mm->mmap_sem);
    unsigned long ret = do_brk(addr, len);
    bool populate = (mm->def_flags & VM_LOCKED) != 0;
    up_write(&mm->mmap_sem);
    if (populate && !IS_ERR_VALUE(ret))
        __mm_populate(addr, len, 1);
    return ret;
}

long sys_brk(unsigned long brk)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    unsigned long retval;
    bool populate = false;
    down_write(&mm->mmap_sem);
    unsigned long min_brk = mm->start_brk != mm->end_data ? mm->start_brk : mm->end_data;
    unsigned long lim = rlimit_cur(RLIMIT_DATA);
    unsigned long newbrk, oldbrk;
    if (brk < min_brk)
        goto out;
    if (lim < RLIM_INFINITY && (brk - mm->start_brk) + (mm->end_data - mm->start_data) > lim)
        goto out;
    newbrk = PAGE_ALIGN(brk);
    oldbrk = PAGE_ALIGN(mm->brk);
    if (oldbrk == newbrk)
        goto set_brk;
    if (brk <= mm->brk) {
        if (!do_munmap(mm, newbrk, oldbrk - newbrk))
            goto set_brk;
        goto out;
    }
    {
        struct vm_area_struct *next = find_vma(mm, oldbrk);
        if (next && newbrk + PAGE_SIZE > next->vm_start)
            goto out;
    }
    if (do_brk(oldbrk, newbrk - oldbrk) != oldbrk)
        goto out;
set_brk:
    populate = newbrk > oldbrk && (mm->def_flags & VM_LOCKED);
    mm->brk = brk;
    up_write(&mm->mmap_sem);
    if (populate)
        __mm_populate(oldbrk, newbrk - oldbrk, 1);
    return (long)brk;
out:
    retval = mm->brk;
    up_write(&mm->mmap_sem);
    return (long)retval;
}

long SyS_brk(unsigned long brk) __attribute__((alias("sys_brk")));

// ---- Special mappings ----

static int special_mapping_fault(struct vm_area_struct *vma, struct vm_fault *vmf);
static const char *special_mapping_name(struct vm_area_struct *vma)
{
    return static_cast<const struct vm_special_mapping *>(vma->vm_private_data)->name;
}
static void special_mapping_close(struct vm_area_struct *) {}

static const struct vm_operations_struct special_mapping_vmops = {
    .close = special_mapping_close,
    .fault = special_mapping_fault,
    .name = special_mapping_name,
};
static const struct vm_operations_struct legacy_special_mapping_vmops = {
    .close = special_mapping_close,
    .fault = special_mapping_fault,
};

static int special_mapping_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct page **pages = vma->vm_ops == &legacy_special_mapping_vmops
                              ? static_cast<struct page **>(vma->vm_private_data)
                              : static_cast<const struct vm_special_mapping *>(vma->vm_private_data)->pages;
    unsigned long pgoff = vmf->pgoff - vma->vm_pgoff;
    for (; pgoff && *pages; --pgoff)
        pages++;
    if (*pages) {
        get_page(*pages);
        vmf->page = *pages;
        return 0;
    }
    return VM_FAULT_SIGBUS;
}

static struct vm_area_struct *__install_special_mapping(struct mm_struct *mm, unsigned long addr,
                                                        unsigned long len, unsigned long vm_flags,
                                                        const struct vm_operations_struct *ops, void *priv)
{
    struct vm_area_struct *vma = vm_area_alloc();
    if (!vma)
        return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
    vma->vm_mm = mm;
    vma->vm_start = addr;
    vma->vm_end = addr + len;
    vma->vm_flags = vm_flags | mm->def_flags | VM_DONTEXPAND;
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    vma->vm_ops = ops;
    vma->vm_private_data = priv;
    int ret = insert_vm_struct(mm, vma);
    if (ret) {
        vm_area_free(vma);
        return (struct vm_area_struct *)ERR_PTR(ret);
    }
    mm->total_vm += len >> PAGE_SHIFT;
    return vma;
}

struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                                unsigned long vm_flags, const struct vm_special_mapping *spec)
{
    return __install_special_mapping(mm, addr, len, vm_flags, &special_mapping_vmops, (void *)spec);
}

int install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                            unsigned long vm_flags, struct page **pages)
{
    struct vm_area_struct *vma =
        __install_special_mapping(mm, addr, len, vm_flags, &legacy_special_mapping_vmops, pages);
    return IS_ERR(vma) ? (int)PTR_ERR(vma) : 0;
}

// ---- Teardown ----

void exit_mmap(struct mm_struct *mm)
{
    struct mmu_gather tlb;
    if (mm->locked_vm) {
        for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next)
            if (v->vm_flags & VM_LOCKED) {
                mm->locked_vm -= vma_pages(v);
                munlock_vma_pages_range(v, v->vm_start, v->vm_end);
            }
    }
    struct vm_area_struct *vma = mm->mmap;
    if (!vma)
        return;
    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, 0, ~0UL);
    unmap_vmas(&tlb, vma, 0, ~0UL);
    free_pgtables(&tlb, vma, 0, 0);
    tlb_finish_mmu(&tlb, 0, ~0UL);
    long nr_accounted = 0;
    while (vma) {
        if (vma->vm_flags & VM_ACCOUNT)
            nr_accounted += (long)vma_pages(vma);
        vma = remove_vma(vma);
    }
    mm->mmap = nullptr;
    mm->mm_rb = RB_ROOT;
    mm->map_count = 0;
    vm_unacct_memory(nr_accounted);
}

// ---- Fork: the area walk of a duplicated address space ----

int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm)
{
    struct vm_area_struct *mpnt, *tmp, *prev = nullptr;
    struct rb_node **rb_link = &mm->mm_rb.rb_node, *rb_parent = nullptr;
    int retval = 0;
    unsigned long charge;

    down_write(&oldmm->mmap_sem);
    down_write(&mm->mmap_sem);
    mm->total_vm = oldmm->total_vm;
    mm->shared_vm = oldmm->shared_vm;
    mm->exec_vm = oldmm->exec_vm;
    mm->stack_vm = oldmm->stack_vm;

    for (mpnt = oldmm->mmap; mpnt; mpnt = mpnt->vm_next) {
        if (mpnt->vm_flags & VM_DONTCOPY) {
            vm_stat_account(mm, mpnt->vm_flags, mpnt->vm_file, -(long)vma_pages(mpnt));
            continue;
        }
        charge = 0;
        if (mpnt->vm_flags & VM_ACCOUNT) {
            unsigned long len = vma_pages(mpnt);
            if (security_vm_enough_memory_mm(oldmm, (long)len)) {
                retval = -ENOMEM;
                break;
            }
            charge = len;
        }
        tmp = vm_area_dup(mpnt);
        if (!tmp) {
            vm_unacct_memory((long)charge);
            retval = -ENOMEM;
            break;
        }
        tmp->vm_mm = mm;
        if (anon_vma_fork(tmp, mpnt)) {
            vm_area_free(tmp);
            vm_unacct_memory((long)charge);
            retval = -ENOMEM;
            break;
        }
        tmp->vm_flags &= ~VM_LOCKED;
        struct file *file = tmp->vm_file;
        if (file) {
            struct address_space *mapping = file->f_mapping;
            get_file(file);
            if (tmp->vm_flags & VM_DENYWRITE)
                atomic_dec(&file_inode(file)->i_writecount);
            down_write(&mapping->i_mmap_rwsem);
            if (tmp->vm_flags & VM_SHARED)
                atomic_inc(&mapping->i_mmap_writable);
            vma_interval_tree_insert_after(tmp, mpnt, &mapping->i_mmap);
            up_write(&mapping->i_mmap_rwsem);
        }
        tmp->vm_prev = prev;
        if (prev)
            prev->vm_next = tmp;
        else
            mm->mmap = tmp;
        prev = tmp;
        __vma_link_rb(mm, tmp, rb_link, rb_parent);
        rb_link = &tmp->vm_rb.rb_right;
        rb_parent = &tmp->vm_rb;
        mm->map_count++;
        retval = copy_page_range(mm, oldmm, mpnt);
        if (tmp->vm_ops && tmp->vm_ops->open)
            tmp->vm_ops->open(tmp);
        if (retval)
            break;
    }
    up_write(&mm->mmap_sem);
    flush_tlb_mm(oldmm);
    up_write(&oldmm->mmap_sem);
    if (!retval) {
        mm->hiwater_rss = get_mm_rss(mm);
        mm->hiwater_vm = mm->total_vm;
    }
    return retval;
}

// ---- Start-up ----

void as_caches_init(void)
{
    if (vm_area_cachep)
        return;
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 0, SLAB_PANIC, nullptr);
    if (!protection_map[0])
        fill_protection_map();
}

}  // extern "C"

namespace {

int init_reserve_notifier() { return 0; }
int init_user_reserve()
{
    unsigned long free_kbytes = global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
    sysctl_user_reserve_kbytes = free_kbytes / 32 < (1UL << 17) ? free_kbytes / 32 : (1UL << 17);
    return 0;
}
int init_admin_reserve()
{
    unsigned long free_kbytes = global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10);
    sysctl_admin_reserve_kbytes = free_kbytes / 32 < (1UL << 13) ? free_kbytes / 32 : (1UL << 13);
    return 0;
}
int mmap_caches_init()
{
    as_caches_init();
    return 0;
}

}  // namespace

subsys_initcall(init_reserve_notifier);
subsys_initcall(init_user_reserve);
subsys_initcall(init_admin_reserve);
core_initcall(mmap_caches_init);
