// Address spaces at fork and exit: creating one (for exec, or as the copy
// a forked process gets), the two reference counts and the final release.
// mm_users counts the tasks and temporary users of the mappings; mm_count
// counts references to the record itself, all users together holding one.
#include <vexlo/aio.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/kstrtox.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/sched/mm.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>
#include <vexlo/swapops.h>

#define MMF_INIT_MASK 0x1ffUL          // dumpable bits and the core-dump filter
#define MMF_DUMP_FILTER_MASK 0x1fcUL   // the filter alone, bits 2 to 8
#define VM_INIT_DEF_MASK 0x40000000UL  // the default area flags a copy keeps

extern "C" {
DEFINE_SPINLOCK(mmlist_lock);  // the swap-off list of address spaces
}

namespace {

struct kmem_cache *mm_cachep;
unsigned long default_dump_filter = 0x8c;

int coredump_filter_setup(char *s)
{
    unsigned long v;
    if (kstrtoul(s, 0, &v) == 0)
        default_dump_filter = (v << 2) & MMF_DUMP_FILTER_MASK;
    return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

struct mm_struct *allocate_mm(void)
{
    return static_cast<struct mm_struct *>(kmem_cache_zalloc(mm_cachep, GFP_KERNEL));
}

void free_mm(struct mm_struct *mm) { kmem_cache_free(mm_cachep, mm); }

// The common part of a new record, whether zero-filled or copied from the
// parent: no areas, both counts 1, its own locks, zero counters, the
// creator's dump settings, a fresh page directory and no address-space
// identifier on any processor.
struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p)
{
    mm->mmap = nullptr;
    mm->mm_rb = RB_ROOT;
    mm->vmacache_seqnum = 0;
    atomic_set(&mm->mm_users, 1);
    atomic_set(&mm->mm_count, 1);
    init_rwsem(&mm->mmap_sem);
    INIT_LIST_HEAD(&mm->mmlist);
    atomic_set(&mm->nr_ptes, 0);
    mm->map_count = 0;
    mm->locked_vm = 0;
    mm->pinned_vm = 0;
    for (int i = 0; i < NR_MM_COUNTERS; i++)
        atomic_long_set(&mm->rss_stat[i], 0);
    spin_lock_init(&mm->page_table_lock);
    for (auto &asid : mm->context_asid)
        asid = 0;
    mm->cpu_vm_mask = 0;
    spin_lock_init(&mm->ioctx_lock);
    mm->ioctx_table = nullptr;
    auto *creator = static_cast<struct mm_struct *>(current->mm);
    if (creator) {
        mm->flags = creator->flags & MMF_INIT_MASK;
        mm->def_flags = creator->def_flags & VM_INIT_DEF_MASK;
    } else {
        mm->flags = default_dump_filter;
        mm->def_flags = 0;
    }
    mm->pgd = pgd_alloc(mm);
    if (!mm->pgd) {
        free_mm(mm);
        return nullptr;
    }
    return mm;
}

}  // namespace

extern "C" {

struct mm_struct *mm_alloc(void)
{
    struct mm_struct *mm = allocate_mm();
    if (!mm)
        return nullptr;
    // Until exec picks the layout: bottom-up from the usual base.
    mm->task_size = TASK_SIZE;
    mm->mmap_base = 0x2aaab000;
    mm->get_unmapped_area = arch_get_unmapped_area;
    return mm_init(mm, current);
}

void __mmdrop(struct mm_struct *mm)
{
    if (mm == &init_mm)
        __builtin_trap();
    pgd_free(mm, mm->pgd);
    for (int i = 0; i < NR_MM_COUNTERS; i++) {
        long x = atomic_long_read(&mm->rss_stat[i]);
        if (x)
            printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", mm, i, x);
    }
    if (atomic_read(&mm->nr_ptes))
        printk(KERN_ALERT "BUG: non-zero nr_ptes on freeing mm: %ld\n", (long)atomic_read(&mm->nr_ptes));
    free_mm(mm);
}

struct file *get_mm_exe_file(struct mm_struct *mm)
{
    rcu_read_lock();
    struct file *f = READ_ONCE(mm->exe_file);
    if (f && !atomic_inc_not_zero(&f->f_count))
        f = nullptr;
    rcu_read_unlock();
    return f;
}

void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file)
{
    if (new_exe_file)
        get_file(new_exe_file);
    struct file *old = mm->exe_file;
    smp_store_release(&mm->exe_file, new_exe_file);
    if (old)
        fput(old);
}

void mmput(struct mm_struct *mm)
{
    if (!atomic_dec_and_test(&mm->mm_users))
        return;
    exit_aio(mm);
    exit_mmap(mm);
    set_mm_exe_file(mm, nullptr);
    if (!list_empty(&mm->mmlist)) {
        spin_lock(&mmlist_lock);
        list_del(&mm->mmlist);
        spin_unlock(&mmlist_lock);
    }
    mmdrop(mm);
}

void mmget(struct mm_struct *mm) { atomic_inc(&mm->mm_users); }

// The child's copy of the caller's address space: the record copied whole
// and re-initialised, then its areas copied copy-on-write.
struct mm_struct *dup_mm(struct task_struct *tsk)
{
    struct mm_struct *oldmm = static_cast<struct mm_struct *>(current->mm);
    // Copied whole, so not cleared first.
    auto *mm = static_cast<struct mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
    if (!mm)
        return nullptr;
    memcpy(mm, oldmm, sizeof(*mm));
    if (!mm_init(mm, tsk))
        return nullptr;
    if (mm->exe_file)
        get_file(mm->exe_file);
    if (dup_mmap(mm, oldmm)) {
        // No format reference was taken for the half-built copy.
        mm->binfmt = nullptr;
        mmput(mm);
        return nullptr;
    }
    mm->hiwater_rss = get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES);
    mm->hiwater_vm = mm->total_vm;
    return mm;
}

struct mm_struct *get_task_mm(struct task_struct *task)
{
    task_lock(task);
    auto *mm = static_cast<struct mm_struct *>(task->mm);
    if (mm && !(task->flags & PF_KTHREAD))
        atomic_inc(&mm->mm_users);
    else
        mm = nullptr;
    task_unlock(task);
    return mm;
}

void mm_caches_init(void)
{
    mm_cachep = kmem_cache_create("mm_struct", sizeof(struct mm_struct), 32,
                                  SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}

}  // extern "C"
