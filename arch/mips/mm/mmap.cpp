// Where new user mappings go: the free-range search with the data cache's
// colour respected for shared and file mappings, so that every user
// mapping of a page has the same colour.
#include <uapi/asm/mman.h>
#include <vexlo/errno.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/sched.h>

__BEGIN_C
unsigned int get_random_int(void);
// The stack limit of the task (the process layer's; unlimited stacks take
// the old layout, so the default without it is the usual 8 MB).
unsigned long task_rlimit_cur(struct task_struct *tsk, unsigned int limit);
unsigned long arch_mmap_rnd(void);
unsigned long arch_randomize_brk(void *mm, unsigned long brk);
void arch_pick_mmap_layout(struct mm_struct *mm);
int __virt_addr_valid(const volatile void *kaddr);
__END_C

namespace {

#ifndef ADDR_COMPAT_LAYOUT
#define ADDR_COMPAT_LAYOUT 0x0200000
#endif
#define RLIM_INFINITY_STACK 0x7fffffffUL
#define RLIMIT_STACK_NR 3
#define TASK_UNMAPPED_BASE_LEGACY 0x2aaab000UL
#define PAGE_OFFSET_LOW 0x80000000UL
#define MIN_GAP (128UL * 1024 * 1024)
#define MAX_GAP (TASK_SIZE / 6 * 5)

unsigned long rlimit_stack(void)
{
    return task_rlimit_cur(current, RLIMIT_STACK_NR);
}

unsigned long mmap_gap(unsigned long gap)
{
    if (gap < MIN_GAP)
        return MIN_GAP;
    if (gap > MAX_GAP)
        return MAX_GAP;
    return gap;
}

enum mmap_allocation_direction { UP, DOWN };

unsigned long colour_align(unsigned long addr, unsigned long pgoff)
{
    return ((addr + shm_align_mask) & ~shm_align_mask) + ((pgoff << PAGE_SHIFT) & shm_align_mask);
}

unsigned long arch_get_unmapped_area_common(struct file *filp, unsigned long addr0, unsigned long len,
                                            unsigned long pgoff, unsigned long flags,
                                            enum mmap_allocation_direction dir)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    unsigned long addr = addr0;
    if (len > TASK_SIZE)
        return -ENOMEM;
    if (flags & MAP_FIXED) {
        if (TASK_SIZE - len < addr)
            return -EINVAL;
        if ((flags & MAP_SHARED) && ((addr - (pgoff << PAGE_SHIFT)) & shm_align_mask))
            return -EINVAL;
        return addr;
    }
    bool do_colour_align = filp || (flags & MAP_SHARED);
    if (addr) {
        addr = do_colour_align ? colour_align(addr, pgoff) : PAGE_ALIGN(addr);
        struct vm_area_struct *vma = find_vma(mm, addr);
        if (TASK_SIZE - len >= addr && (!vma || addr + len <= vma->vm_start))
            return addr;
    }
    struct vm_unmapped_area_info info = {};
    info.length = len;
    info.align_mask = do_colour_align ? (PAGE_MASK & shm_align_mask) : 0;
    info.align_offset = pgoff << PAGE_SHIFT;
    if (dir == DOWN) {
        info.flags = VM_UNMAPPED_AREA_TOPDOWN;
        info.low_limit = PAGE_SIZE;
        info.high_limit = mm->mmap_base;
        addr = unmapped_area_topdown(&info);
        if (!(addr & ~PAGE_MASK))
            return addr;
    }
    info.flags = 0;
    info.low_limit = mm->mmap_base;
    info.high_limit = TASK_SIZE;
    return unmapped_area(&info);
}

}  // namespace

extern "C" {

unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr0, unsigned long len,
                                     unsigned long pgoff, unsigned long flags)
{
    return arch_get_unmapped_area_common(filp, addr0, len, pgoff, flags, UP);
}

unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr0, unsigned long len,
                                             unsigned long pgoff, unsigned long flags)
{
    return arch_get_unmapped_area_common(filp, addr0, len, pgoff, flags, DOWN);
}

// A page-aligned offset below 16 MB for the mapping base.
unsigned long arch_mmap_rnd(void) { return ((unsigned long)get_random_int() << PAGE_SHIFT) & 0xffffff; }

// The heap starts up to 8 MB above where the program ends; brk itself when
// the sum would wrap.
unsigned long arch_randomize_brk(void *mm, unsigned long brk)
{
    (void)mm;
    unsigned long base = PAGE_ALIGN(brk + (((unsigned long)get_random_int() << PAGE_SHIFT) & 0x7fffff));
    return base < brk ? brk : base;
}

// The layout of a program being started: top-down below a gap for the
// stack, or bottom-up from a third of the space for programs that ask for
// the old layout or have no stack limit.
void arch_pick_mmap_layout(struct mm_struct *mm)
{
    unsigned long random_factor = (current->flags & PF_RANDOMIZE) ? arch_mmap_rnd() : 0;
    unsigned long stack_limit = rlimit_stack();
    if ((current->personality & ADDR_COMPAT_LAYOUT) || stack_limit == RLIM_INFINITY_STACK ||
        sysctl_legacy_va_layout) {
        mm->mmap_base = TASK_UNMAPPED_BASE_LEGACY + random_factor;
        mm->get_unmapped_area = arch_get_unmapped_area;
    } else {
        mm->mmap_base = PAGE_ALIGN(TASK_SIZE - mmap_gap(stack_limit) - random_factor);
        mm->get_unmapped_area = arch_get_unmapped_area_topdown;
    }
}

// Whether a kernel address lies in directly mapped memory.
int __virt_addr_valid(const volatile void *kaddr)
{
    return ((unsigned long)kaddr - PAGE_OFFSET_LOW) / PAGE_SIZE < max_mapnr;
}

}  // extern "C"
