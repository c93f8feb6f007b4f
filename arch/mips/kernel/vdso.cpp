// The signal-return page in every program's space: mapped at exec next to
// the top of the space, its address kept in the space for the signal code.
#include <vexlo/binfmts.h>
#include <vexlo/err.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/rwsem.h>
#include <vexlo/sched.h>

extern "C" {

extern struct page *vdso_page;
unsigned int get_random_int(void);

unsigned long mips_vdso_base(void)
{
    struct mm_struct *mm = static_cast<struct mm_struct *>(current->mm);
    return mm ? mm->vdso : 0;
}

int arch_setup_additional_pages(struct binprm *bprm, int uses_interp)
{
    struct mm_struct *mm = static_cast<struct mm_struct *>(current->mm);
    if (!mm || !vdso_page)
        return -EINVAL;
    unsigned long hint = 0x7ffff000ul;
    if (current->flags & PF_RANDOMIZE)
        hint += ((unsigned long)get_random_int() << PAGE_SHIFT) & 0xfffffful;
    down_write(&mm->mmap_sem);
    unsigned long addr = get_unmapped_area(nullptr, hint, PAGE_SIZE, 0, 0);
    int ret;
    if (IS_ERR_VALUE(addr)) {
        ret = (int)addr;
    } else {
        ret = install_special_mapping(mm, addr, PAGE_SIZE,
                                      VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC, &vdso_page);
        if (!ret)
            mm->vdso = addr;
    }
    up_write(&mm->mmap_sem);
    return ret;
}

/* The signal-return page is named in the maps listing by where exec put it. */
const char *arch_vma_name(struct vm_area_struct *vma)
{
    struct mm_struct *mm = vma->vm_mm;
    if (mm && mm->vdso && vma->vm_start == mm->vdso)
        return "[vdso]";
    return nullptr;
}

}  // extern "C"
