// Copying between the caller's memory and another process's address space
// without going through a file: the remote pages are pinned a chunk at a
// time and copied to or from the local I/O cursor.
#include <asm/uaccess.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/uio.h>

#include "as_internal.h"

#define PVM_MAX_KMALLOC_PAGES (PAGE_SIZE * 2)
#define PVM_MAX_PP_ARRAY_COUNT 16
#define PVM_GUP_CHUNK 2048UL

__BEGIN_C
// The process layer's target lookup and access check.
struct task_struct *find_task_by_vpid(int nr);
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
void __put_task_struct(struct task_struct *t);
long sys_process_vm_readv(int pid, const struct iovec *lvec, unsigned long liovcnt, const struct iovec *rvec,
                          unsigned long riovcnt, unsigned long flags);
long sys_process_vm_writev(int pid, const struct iovec *lvec, unsigned long liovcnt, const struct iovec *rvec,
                           unsigned long riovcnt, unsigned long flags);
ssize_t process_vm_rw_mm(struct task_struct *task, struct mm_struct *mm, struct iov_iter *iter,
                         const struct iovec *rvec, unsigned long riovcnt, int vm_write);
__END_C

// Task references (the process layer frees the record at the last one).
static void pvm_get_task(struct task_struct *t) { atomic_inc(&t->usage); }
static void pvm_put_task(struct task_struct *t)
{
    if (atomic_dec_and_test(&t->usage))
        __put_task_struct(t);
}

#include <vexlo/ptrace_access.h>

// Copies between one remote range and the cursor; *copied counts the bytes.
static int process_vm_rw_pages(struct task_struct *task, struct mm_struct *mm, unsigned long addr,
                               unsigned long len, struct iov_iter *iter, int vm_write, struct page **pages,
                               unsigned long max_pages, ssize_t *copied)
{
    unsigned long start_offset = addr & ~PAGE_MASK;
    unsigned long pa = addr & PAGE_MASK;
    unsigned long nr_pages = (addr + len - 1) / PAGE_SIZE - addr / PAGE_SIZE + 1;
    int rc = 0;
    while (!rc && nr_pages && iov_iter_count(iter)) {
        unsigned long chunk = nr_pages < max_pages ? nr_pages : max_pages;
        if (chunk > PVM_GUP_CHUNK)
            chunk = PVM_GUP_CHUNK;
        long pinned = get_user_pages_unlocked(task, mm, pa, chunk, vm_write, 0, pages);
        if (pinned <= 0)
            return -EFAULT;
        size_t bytes = pinned * PAGE_SIZE - start_offset;
        if (bytes > len)
            bytes = len;
        for (long i = 0; i < pinned; i++) {
            struct page *page = pages[i];
            size_t n = PAGE_SIZE - start_offset;
            if (n > bytes)
                n = bytes;
            if (!n || rc)
                goto put;
            {
                size_t done;
                if (vm_write) {
                    done = copy_page_from_iter(page, start_offset, n, iter);
                    set_page_dirty_lock ? (void)set_page_dirty_lock(page) : (void)set_page_dirty(page);
                } else {
                    done = copy_page_to_iter(page, start_offset, n, iter);
                }
                *copied += done;
                bytes -= done;
                len -= done;
                start_offset = 0;
                if (done < n && iov_iter_count(iter))
                    rc = -EFAULT;
            }
        put:
            put_page(page);
        }
        nr_pages -= pinned;
        pa += pinned * PAGE_SIZE;
        start_offset = 0;
    }
    return rc;
}

// The copy loop over the remote ranges of an address space the caller may
// access: bytes copied if any, else the error.
ssize_t process_vm_rw_mm(struct task_struct *task, struct mm_struct *mm, struct iov_iter *iter,
                         const struct iovec *rvec, unsigned long riovcnt, int vm_write)
{
    struct page *pp_stack[PVM_MAX_PP_ARRAY_COUNT];
    struct page **pages = pp_stack;
    unsigned long nr_pages = 0;
    for (unsigned long i = 0; i < riovcnt; i++) {
        if (!rvec[i].iov_len)
            continue;
        unsigned long base = (unsigned long)rvec[i].iov_base;
        unsigned long n = (base + rvec[i].iov_len) / PAGE_SIZE - base / PAGE_SIZE + 1;
        if (n > nr_pages)
            nr_pages = n;
    }
    if (!nr_pages)
        return 0;
    unsigned long max_pages = PVM_MAX_PP_ARRAY_COUNT;
    if (nr_pages > PVM_MAX_PP_ARRAY_COUNT) {
        size_t bytes = sizeof(struct page *) * nr_pages;
        if (bytes > PVM_MAX_KMALLOC_PAGES)
            bytes = PVM_MAX_KMALLOC_PAGES;
        pages = static_cast<struct page **>(kmalloc(bytes, GFP_KERNEL));
        if (!pages)
            return -ENOMEM;
        max_pages = bytes / sizeof(struct page *);
    }
    ssize_t copied = 0;
    int rc = 0;
    for (unsigned long i = 0; i < riovcnt && iov_iter_count(iter) && !rc; i++) {
        if (!rvec[i].iov_len)
            continue;
        rc = process_vm_rw_pages(task, mm, (unsigned long)rvec[i].iov_base, rvec[i].iov_len, iter, vm_write,
                                 pages, max_pages, &copied);
    }
    if (pages != pp_stack)
        kfree(pages);
    return copied ? copied : rc;
}

static ssize_t process_vm_rw_core(int pid, struct iov_iter *iter, const struct iovec *rvec,
                                  unsigned long riovcnt, int vm_write)
{
    rcu_read_lock();
    struct task_struct *task = find_task_by_vpid(pid);
    if (task)
        pvm_get_task(task);
    rcu_read_unlock();
    if (!task)
        return -ESRCH;
    ssize_t rc;
    struct mm_struct *mm = mm_access(task, PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS);
    if (!mm || IS_ERR(mm)) {
        rc = !mm ? -ESRCH : PTR_ERR(mm);
        // A refused trace check reads as "not permitted" to the caller.
        if (rc == -EACCES)
            rc = -EPERM;
    } else {
        rc = process_vm_rw_mm(task, mm, iter, rvec, riovcnt, vm_write);
        mmput(mm);
    }
    pvm_put_task(task);
    return rc;
}

static ssize_t process_vm_rw(int pid, const struct iovec *lvec, unsigned long liovcnt,
                             const struct iovec *rvec, unsigned long riovcnt, unsigned long flags, int vm_write)
{
    if (flags)
        return -EINVAL;
    struct iovec iovstack_l[UIO_FASTIOV], iovstack_r[UIO_FASTIOV];
    struct iovec *iov_l = iovstack_l, *iov_r = iovstack_r;
    struct iov_iter iter;
    int dir = vm_write ? WRITE : READ;
    ssize_t rc = import_iovec(dir, lvec, (unsigned)liovcnt, UIO_FASTIOV, &iov_l, &iter);
    if (rc < 0)
        goto free_iovecs;
    if (!iov_iter_count(&iter))
        goto free_iovecs;
    // The remote addresses belong to the other space: only the array is
    // checked here, the walk of that space checks the ranges.
    rc = rw_copy_check_uvector(-1, rvec, riovcnt, UIO_FASTIOV, iovstack_r, &iov_r);
    if (rc <= 0)
        goto free_iovecs;
    rc = process_vm_rw_core(pid, &iter, iov_r, riovcnt, vm_write);
free_iovecs:
    if (iov_r != iovstack_r)
        kfree(iov_r);
    kfree(iov_l);
    return rc;
}

long sys_process_vm_readv(int pid, const struct iovec *lvec, unsigned long liovcnt, const struct iovec *rvec,
                          unsigned long riovcnt, unsigned long flags)
{
    return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 0);
}

long sys_process_vm_writev(int pid, const struct iovec *lvec, unsigned long liovcnt, const struct iovec *rvec,
                           unsigned long riovcnt, unsigned long flags)
{
    return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 1);
}
