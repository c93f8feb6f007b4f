// Helpers around the allocators: copies of strings and buffers into kmalloc
// memory, freeing memory of either origin, the page mapping word and the
// commit limit.
#include <vexlo/errno.h>
#include <vexlo/mm.h>
#include <vexlo/fs.h>
#include <vexlo/swap.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <vexlo/err.h>
#include <vexlo/mm_area.h>
#include <vexlo/sched.h>

extern "C" {

extern char __start_rodata[], __end_rodata[];

int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;

static bool is_kernel_rodata(const void *p)
{
    return p >= (const void *)__start_rodata && p < (const void *)__end_rodata;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
    void *p = __kmalloc_track_caller(len, gfp, (unsigned long)__builtin_return_address(0));
    if (p)
        memcpy(p, src, len);
    return p;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = strnlen(s, max);
    auto *buf = static_cast<char *>(
        __kmalloc_track_caller(len + 1, gfp, (unsigned long)__builtin_return_address(0)));
    if (buf) {
        memcpy(buf, s, len);
        buf[len] = '\0';
    }
    return buf;
}

char *kstrdup(const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    auto *buf = static_cast<char *>(
        __kmalloc_track_caller(len, gfp, (unsigned long)__builtin_return_address(0)));
    if (buf)
        memcpy(buf, s, len);
    return buf;
}

// Strings of the image's read-only data live for ever: no copy needed.
const char *kstrdup_const(const char *s, gfp_t gfp)
{
    if (is_kernel_rodata(s))
        return s;
    return kstrdup(s, gfp);
}

void kfree_const(const void *x)
{
    if (!is_kernel_rodata(x))
        kfree(x);
}

void kvfree(const void *p)
{
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

void *page_rmapping(struct page *page)
{
    page = compound_head(page);
    return reinterpret_cast<void *>((unsigned long)page->mapping & ~3UL);
}

void *page_anon_vma(struct page *page)
{
    page = compound_head(page);
    unsigned long mapping = (unsigned long)page->mapping;
    if ((mapping & 3) != 1)
        return nullptr;
    return reinterpret_cast<void *>(mapping & ~3UL);
}

// A swap-cache page belongs to its area's swap space.
void *page_mapping(struct page *page)
{
    page = compound_head(page);
    if (PageSlab(page))
        return nullptr;
    if (PageSwapCache(page)) {
        struct swap_entry entry = {page_private(page)};
        return swap_address_space(entry);
    }
    unsigned long mapping = (unsigned long)page->mapping;
    if (mapping & 3)
        return nullptr;
    return page->mapping;
}

unsigned long vm_commit_limit(void)
{
    unsigned long allowed;
    if (sysctl_overcommit_kbytes)
        allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
    else
        allowed = totalram_pages * (unsigned long)sysctl_overcommit_ratio / 100;
    return allowed + (unsigned long)total_swap_pages;
}

// The two settings exclude each other: the last one written wins.
void overcommit_ratio_set(int ratio)
{
    sysctl_overcommit_ratio = ratio;
    sysctl_overcommit_kbytes = 0;
}

void overcommit_kbytes_set(unsigned long kbytes)
{
    sysctl_overcommit_kbytes = kbytes;
    sysctl_overcommit_ratio = 0;
}

unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flag, unsigned long pgoff)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    unsigned long populate;
    down_write(&mm->mmap_sem);
    unsigned long ret = do_mmap_pgoff(file, addr, len, prot, flag, pgoff, &populate);
    up_write(&mm->mmap_sem);
    if (populate)
        __mm_populate(ret, populate, 1);
    return ret;
}

unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
                      unsigned long flag, unsigned long offset)
{
    if (offset + PAGE_ALIGN(len) < offset)
        return -EINVAL;
    if (offset & ~PAGE_MASK)
        return -EINVAL;
    return vm_mmap_pgoff(file, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

void *memdup_user(const void *src, size_t len)
{
    void *p = kmalloc(len, GFP_MASK_KERNEL);
    if (!p)
        return ERR_PTR(-ENOMEM);
    if (copy_from_user(p, src, len)) {
        kfree(p);
        return ERR_PTR(-EFAULT);
    }
    return p;
}

char *strndup_user(const char *s, long n)
{
    long length = strnlen_user(s, n);
    if (!length)
        return (char *)ERR_PTR(-EFAULT);
    if (length > n)
        return (char *)ERR_PTR(-EINVAL);
    char *p = (char *)memdup_user(s, (size_t)length);
    if (IS_ERR(p))
        return p;
    p[length - 1] = '\0';
    return p;
}

/* The thread whose user stack pointer lies in the area: the task itself,
 * or with in_group any thread of its group. Group threads are walked under
 * RCU; the caller holds it while it uses the result. */
struct task_struct *task_of_stack(struct task_struct *task, struct vm_area_struct *vma, bool in_group)
{
    auto holds_stack = [vma](struct task_struct *t) {
        if (!t->stack || !(t->mm == vma->vm_mm))
            return false;
        unsigned long sp = reinterpret_cast<struct pt_regs *>(static_cast<char *>(t->stack) + THREAD_SIZE - 32)[-1]
                               .regs[29];
        return sp >= vma->vm_start && sp <= vma->vm_end;
    };
    if (holds_stack(task))
        return task;
    if (in_group) {
        for (struct task_struct *t = next_thread(task); t != task; t = next_thread(t))
            if (holds_stack(t))
                return t;
    }
    return nullptr;
}

int get_cmdline(struct task_struct *task, char *buffer, int buflen)
{
    int res = 0;
    struct mm_struct *mm = get_task_mm(task);
    if (!mm)
        return 0;
    if (!mm->arg_end)
        goto out_mm;
    {
        unsigned int len = mm->arg_end - mm->arg_start;
        if (len > (unsigned int)buflen)
            len = (unsigned int)buflen;
        res = access_process_vm(task, mm->arg_start, buffer, (int)len, 0);
        if (res > 0 && buffer[res - 1] != '\0' && len < (unsigned int)buflen) {
            len = strnlen(buffer, (size_t)res);
            if (len < (unsigned int)res) {
                res = (int)len;
            } else {
                len = mm->env_end - mm->env_start;
                if (len > (unsigned int)(buflen - res))
                    len = (unsigned int)(buflen - res);
                res += access_process_vm(task, mm->env_start, buffer + res, (int)len, 0);
                res = (int)strnlen(buffer, (size_t)res);
            }
        }
    }
out_mm:
    mmput(mm);
    return res;
}

}  // extern "C"
