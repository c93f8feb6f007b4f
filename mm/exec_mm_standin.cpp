// Stand-in for the address-space side of program execution until process
// address spaces exist: the new space is a record holding the pages of its
// stack area, counted down from the top of the user address space. The
// space cannot be installed, so an exec stops before its point of no return
// with -ENOSYS and the old program goes on.
#include <vexlo/binfmts.h>
#include <vexlo/errno.h>
#include <vexlo/gfp.h>
#include <vexlo/mm.h>
#include <vexlo/slab.h>

namespace {

constexpr unsigned long stack_top = STACK_TOP_MAX;
constexpr unsigned int max_pages = 64;  // 256 KB of arguments

struct exec_space {
    unsigned int nr_pages;  // stack area size in pages
    struct page *pages[max_pages];
};

exec_space *space_of(struct binprm *bprm) { return reinterpret_cast<exec_space *>(bprm->new_mm); }

}  // namespace

extern "C" {


int exec_mm_create(struct binprm *bprm)
{
    exec_space *s = static_cast<exec_space *>(kzalloc(sizeof(exec_space), GFP_KERNEL));
    if (!s)
        return -ENOMEM;
    s->nr_pages = 1;
    bprm->new_mm = reinterpret_cast<struct mm_struct *>(s);
    bprm->arg_pos = stack_top - sizeof(void *);
    return 0;
}

// Writing grows the area downward like a fault below a grows-down area.
struct page *exec_stack_page(struct binprm *bprm, unsigned long pos, int write)
{
    exec_space *s = space_of(bprm);
    if (!s || pos >= stack_top)
        return nullptr;
    unsigned long idx = (stack_top - 1 - pos) / PAGE_SIZE;
    if (idx >= max_pages)
        return nullptr;
    if (idx >= s->nr_pages) {
        if (!write)
            return nullptr;
        s->nr_pages = idx + 1;
    }
    if (!s->pages[idx]) {
        s->pages[idx] = alloc_page(GFP_KERNEL | __GFP_ZERO);
        if (!s->pages[idx])
            return nullptr;
    }
    return s->pages[idx];
}

unsigned long exec_stack_size(struct binprm *bprm)
{
    exec_space *s = space_of(bprm);
    return s ? s->nr_pages * PAGE_SIZE : 0;
}

int exec_stack_relocate(struct binprm *bprm, unsigned long shift, int executable_stack) { return -ENOSYS; }

int exec_mmap(struct binprm *bprm) { return -ENOSYS; }

void exec_mm_drop(struct binprm *bprm)
{
    exec_space *s = space_of(bprm);
    if (!s)
        return;
    for (unsigned i = 0; i < max_pages; i++)
        if (s->pages[i])
            __free_page(s->pages[i]);
    kfree(s);
    bprm->new_mm = nullptr;
}

// The soft stack limit (no resource limits per process yet).
unsigned long exec_stack_rlimit(void) { return 8ul << 20; }

__weak unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                             unsigned long flag, unsigned long offset)
{
    return (unsigned long)-ENOSYS;
}
__weak int vm_munmap(unsigned long start, size_t len) { return -ENOSYS; }
__weak unsigned long vm_brk(unsigned long addr, unsigned long len) { return (unsigned long)-ENOSYS; }

}  // extern "C"
