// Program execution: the registry of binary formats, the per-execution
// record, the argument area at the top of the new stack, the search for a
// loader, and the services the loaders call back.
#include <asm/uaccess.h>
#include <vexlo/fsnotify.h>
#include <vexlo/binfmts.h>
#include <vexlo/bitops.h>
#include <vexlo/cred.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/fs_struct.h>
#include <vexlo/gfp.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/sched/signal.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/pagemap.h>
#include <vexlo/posix-timers.h>
#include <vexlo/pid.h>
#include <vexlo/ptrace.h>
#include <asm/cacheflush.h>
#include <uapi/asm/signal.h>
#include "internal.h"

#define __FMODE_EXEC 0x20  // opened for exec (shares its value with FMODE_EXEC)

extern "C" {

struct module;
bool try_module_get(struct module *m);
void module_put(struct module *m);
int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);

/* Credentials of the new program and the capability rules; the credential
 * layer provides them. */
int cap_bprm_set_creds(struct binprm *bprm);
/* Thread-group and signal services of the process layer. */
int de_thread(struct task_struct *tsk);
int unshare_files(struct files_struct **displaced);
int unshare_sighand(struct task_struct *tsk);
void flush_signal_handlers(struct task_struct *tsk, int force_default);
void flush_thread(void);
int force_sigsegv(int sig, struct task_struct *p);
unsigned long exec_stack_rlimit(void);
unsigned long arch_align_stack(unsigned long sp);
extern unsigned long mmap_min_addr;

static LIST_HEAD(formats);
static DEFINE_RWLOCK(binfmt_lock);  // formats

void __register_binfmt(struct binfmt *fmt, int insert)
{
    if (!fmt->load_program) {
        WARN_ON(1);
        return;
    }
    write_lock(&binfmt_lock);
    if (insert)
        list_add(&fmt->lh, &formats);
    else
        list_add_tail(&fmt->lh, &formats);
    write_unlock(&binfmt_lock);
}

void unregister_binfmt(struct binfmt *fmt)
{
    write_lock(&binfmt_lock);
    list_del(&fmt->lh);
    write_unlock(&binfmt_lock);
}

char *get_task_comm(char *buf, struct task_struct *tsk)
{
    // The name is always NUL-terminated within its 16 bytes.
    size_t n = strnlen(tsk->comm, TASK_COMM_LEN - 1);
    memcpy(buf, tsk->comm, n);
    buf[n] = '\0';
    return buf;
}

void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec)
{
    strlcpy(tsk->comm, buf, TASK_COMM_LEN);
}

ssize_t read_code(struct file *file, unsigned long addr, loff_t pos, size_t len)
{
    loff_t p = pos;
    ssize_t res = vfs_read(file, reinterpret_cast<char *>(addr), len, &p);
    if (res > 0)
        flush_icache_range(addr, addr + len);
    return res;
}

static struct file *do_open_execat(int fd, struct filename *name, int flags)
{
    struct open_flags op = {
        .open_flag = O_LARGEFILE | O_RDONLY | __FMODE_EXEC,
        .mode = 0,
        .acc_mode = MAY_EXEC | MAY_OPEN,
        .intent = LOOKUP_OPEN,
        .lookup_flags = LOOKUP_FOLLOW,
    };
    if ((flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
        return static_cast<struct file *>(ERR_PTR(-EINVAL));
    if (flags & AT_SYMLINK_NOFOLLOW)
        op.lookup_flags &= ~LOOKUP_FOLLOW;
    if (flags & AT_EMPTY_PATH)
        op.lookup_flags |= LOOKUP_EMPTY;
    struct file *file = do_filp_open(fd, name, &op);
    if (IS_ERR(file))
        return file;
    int err = -EACCES;
    if (!S_ISREG(file_inode(file)->i_mode) || (file->f_path.mnt->mnt_flags & MNT_NOEXEC))
        goto exit;
    err = deny_write_access(file);
    if (err)
        goto exit;
    fsnotify_open(file);
    return file;
exit:
    fput(file);
    return static_cast<struct file *>(ERR_PTR(err));
}

struct file *open_exec(const char *name)
{
    struct filename *filename = getname_kernel(name);
    if (IS_ERR(filename))
        return static_cast<struct file *>(ERR_CAST(filename));
    struct file *f = do_open_execat(AT_FDCWD, filename, 0);
    putname(filename);
    return f;
}

void would_dump(struct binprm *bprm, struct file *file)
{
    if (inode_permission(file_inode(file), MAY_READ) < 0)
        bprm->exec_flags |= EXEC_FLAG_NONDUMP;
}

int bprm_change_interp(const char *interp, struct binprm *bprm)
{
    if (bprm->exec_name != bprm->display_name)
        kfree(bprm->exec_name);
    bprm->exec_name = kstrdup(interp, GFP_KERNEL);
    if (!bprm->exec_name)
        return -ENOMEM;
    return 0;
}

// Charges the argument pages to the old address space while it lives, so
// memory accounting sees them until the new space is installed.
static void acct_arg_size(struct binprm *bprm, unsigned long pages)
{
    struct mm_struct *mm = static_cast<struct mm_struct *>(current->mm);
    long diff = (long)pages - (long)bprm->charged_pages;
    if (!mm || !diff)
        return;
    bprm->charged_pages = pages;
    add_mm_counter(mm, MM_ANONPAGES, diff);
}

// Counts a vector's strings; a null vector has none.
static int count(struct user_arg_ptr argv, int max)
{
    int i = 0;
    if (!argv.ptr)
        return 0;
    for (;;) {
        unsigned long p;
        if (get_user(p, reinterpret_cast<const unsigned long *>(argv.ptr + i)))
            return -EFAULT;
        if (!p)
            break;
        if (i >= max)
            return -E2BIG;
        ++i;
        if (fatal_signal_pending(current))
            return -ERESTARTNOHAND;
        cond_resched();
    }
    return i;
}

// Reaches the stack page holding pos and charges the area's size, refusing
// an argument area past its limits.
static struct page *get_arg_page(struct binprm *bprm, unsigned long pos, int write)
{
    struct page *page = exec_stack_page(bprm, pos, write);
    if (!page)
        return nullptr;
    if (write) {
        unsigned long size = exec_stack_size(bprm);
        acct_arg_size(bprm, size / PAGE_SIZE);
        // The argument area may always reach 32 pages; beyond, a quarter of
        // the stack limit.
        if (size > MAX_ARG_PAGES * PAGE_SIZE && size > exec_stack_rlimit() / 4)
            return nullptr;
    }
    return page;
}

static int copy_strings(int argc, struct user_arg_ptr argv, struct binprm *bprm)
{
    struct page *kmapped_page = nullptr;
    char *kaddr = nullptr;
    unsigned long kpos = 0;
    int ret;
    while (argc-- > 0) {
        unsigned long ustr;
        if (get_user(ustr, reinterpret_cast<const unsigned long *>(argv.ptr + argc))) {
            ret = -EFAULT;
            goto out;
        }
        const char *str = reinterpret_cast<const char *>(ustr);
        long len = strnlen_user(str, MAX_ARG_STRLEN);
        if (!len) {
            ret = -EFAULT;
            goto out;
        }
        if (len > (long)MAX_ARG_STRLEN) {
            ret = -E2BIG;
            goto out;
        }
        // Copied from its end downward, one piece per stack page.
        unsigned long pos = bprm->arg_pos;
        str += len;
        bprm->arg_pos -= len;
        while (len > 0) {
            if (fatal_signal_pending(current)) {
                ret = -ERESTARTNOHAND;
                goto out;
            }
            cond_resched();
            unsigned long offset = pos % PAGE_SIZE;
            if (offset == 0)
                offset = PAGE_SIZE;
            long bytes_to_copy = offset;
            if (bytes_to_copy > len)
                bytes_to_copy = len;
            offset -= bytes_to_copy;
            pos -= bytes_to_copy;
            str -= bytes_to_copy;
            len -= bytes_to_copy;
            if (!kmapped_page || kpos != (pos & PAGE_MASK)) {
                struct page *page = get_arg_page(bprm, pos, 1);
                if (!page) {
                    ret = -E2BIG;
                    goto out;
                }
                kmapped_page = page;
                kaddr = static_cast<char *>(page_address(page));
                kpos = pos & PAGE_MASK;
                flush_dcache_page(page);
            }
            if (copy_from_user(kaddr + offset, str, bytes_to_copy)) {
                ret = -EFAULT;
                goto out;
            }
        }
    }
    ret = 0;
out:
    return ret;
}

int copy_strings_kernel(int argc, const char *const *argv, struct binprm *bprm)
{
    unsigned long oldfs = get_fs();
    struct user_arg_ptr p = {argv};
    set_fs(KERNEL_DS);
    int r = copy_strings(argc, p, bprm);
    set_fs(oldfs);
    return r;
}

int remove_arg_zero(struct binprm *bprm)
{
    if (!bprm->argc)
        return 0;
    unsigned long offset;
    do {
        offset = bprm->arg_pos & ~PAGE_MASK;
        struct page *page = get_arg_page(bprm, bprm->arg_pos, 0);
        if (!page)
            return -EFAULT;
        char *kaddr = static_cast<char *>(page_address(page));
        for (; offset < PAGE_SIZE && kaddr[offset]; offset++, bprm->arg_pos++)
            ;
    } while (offset == PAGE_SIZE);
    bprm->arg_pos++;
    bprm->argc--;
    return 0;
}

int prepare_binprm(struct binprm *bprm)
{
    struct inode *inode = file_inode(bprm->file);
    struct cred *nc = bprm->new_cred;
    const struct cred *old = current_cred();
    nc->euid = old->euid;
    nc->egid = old->egid;
    if (!(bprm->file->f_path.mnt->mnt_flags & MNT_NOSUID) && !task_no_new_privs(current)) {
        umode_t mode = READ_ONCE(inode->i_mode);
        if (mode & (S_ISUID | S_ISGID)) {
            mutex_lock(&inode->i_mutex);
            mode = inode->i_mode;
            kuid_t uid = inode->i_uid;
            kgid_t gid = inode->i_gid;
            mutex_unlock(&inode->i_mutex);
            // Privilege gain drops the personality bits that weaken layout
            // protection.
            if (mode & S_ISUID) {
                bprm->personality_clear |= 0x740000;
                nc->euid = uid;
            }
            // Set-group-ID without group-execute marks mandatory locking.
            if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
                bprm->personality_clear |= 0x740000;
                nc->egid = gid;
            }
        }
    }
    int r = cap_bprm_set_creds(bprm);
    if (r)
        return r;
    bprm->creds_ready = 1;
    memset(bprm->header, 0, BINPRM_BUF_SIZE);
    return kernel_read(bprm->file, 0, bprm->header, BINPRM_BUF_SIZE);
}

static bool printable(char c) { return c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7f); }

int search_binary_handler(struct binprm *bprm)
{
    bool need_retry = true;
    if (bprm->loader_depth > MAX_LOADER_DEPTH)
        return -ELOOP;
    int retval = -ENOENT;
retry:
    read_lock(&binfmt_lock);
    struct binfmt *fmt;
    list_for_each_entry(fmt, &formats, lh) {
        if (!try_module_get(fmt->module))
            continue;
        read_unlock(&binfmt_lock);
        bprm->loader_depth++;
        retval = fmt->load_program(bprm);
        read_lock(&binfmt_lock);
        module_put(fmt->module);
        bprm->loader_depth--;
        if (retval < 0 && !bprm->new_mm) {
            // Past the point of no return: the old program is gone.
            read_unlock(&binfmt_lock);
            force_sigsegv(SIGSEGV, current);
            return retval;
        }
        if (retval != -ENOEXEC || !bprm->file) {
            read_unlock(&binfmt_lock);
            return retval;
        }
    }
    read_unlock(&binfmt_lock);
    if (need_retry) {
        if (printable(bprm->header[0]) && printable(bprm->header[1]) && printable(bprm->header[2]) &&
            printable(bprm->header[3]))
            return retval;
        unsigned int magic = (u8)bprm->header[2] | ((u8)bprm->header[3] << 8);
        if (__request_module(true, "binfmt-%04x", magic) < 0)
            return retval;
        need_retry = false;
        goto retry;
    }
    return retval;
}

int flush_old_exec(struct binprm *bprm)
{
    int retval = de_thread(current);
    if (retval)
        return retval;
    // The new program reports its end to its parent the ordinary way, and
    // owns its signal handlers alone; the old program's interval timers
    // and their pending signals go with it.
    current->exit_signal = SIGCHLD;
    exit_itimers(current->signal);
    flush_itimer_signals();
    retval = unshare_sighand(current);
    if (retval)
        return retval;
    acct_arg_size(bprm, 0);
    retval = exec_mmap(bprm);
    if (retval)
        return retval;
    bprm->new_mm = nullptr;  // the point of no return
    set_fs(USER_DS);
    current->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_KTHREAD | PF_NOFREEZE | PF_NO_SETAFFINITY);
    flush_thread();
    current->personality &= ~bprm->personality_clear;
    return 0;
}

void setup_new_exec(struct binprm *bprm)
{
    // The old program's alternate signal stack is not mapped any more.
    current->sas_ss_sp = 0;
    current->sas_ss_size = 0;
    const char *name = bprm->display_name;
    const char *last = strrchr(name, '/');
    __set_task_comm(current, last ? last + 1 : name, true);
    // The new image is its owner's to inspect unless it runs with ids the
    // caller does not hold; a credential change at commit lowers it again.
    const struct cred *cred = current_cred();
    if (cred->euid == cred->uid && cred->egid == cred->gid)
        set_dumpable(static_cast<struct mm_struct *>(current->mm), SUID_DUMP_USER);
    else
        set_dumpable(static_cast<struct mm_struct *>(current->mm), suid_dumpable);
    // A program that runs with other ids keeps no parent-death signal; an
    // unreadable file makes the image undumpable like a set-id one.
    if (bprm->new_cred->uid != cred->euid || bprm->new_cred->gid != cred->egid) {
        current->pdeath_signal = 0;
    } else {
        would_dump(bprm, bprm->file);
        if (bprm->exec_flags & EXEC_FLAG_NONDUMP)
            set_dumpable(static_cast<struct mm_struct *>(current->mm), suid_dumpable);
    }
    set_mm_exe_file(static_cast<struct mm_struct *>(current->mm), bprm->file);
    // Signals a child sends at its end reach this program only if it
    // was the parent that created the child.
    current->self_exec_id++;
    flush_signal_handlers(current, 0);
    do_close_on_exec(current->files);
}

int setup_arg_pages(struct binprm *bprm, unsigned long stack_top, int executable_stack)
{
    stack_top = PAGE_ALIGN(arch_align_stack(stack_top));
    unsigned long size = exec_stack_size(bprm);
    if (stack_top < mmap_min_addr || size >= stack_top - mmap_min_addr)
        return -ENOMEM;
    unsigned long shift = STACK_TOP_MAX - stack_top;
    bprm->arg_pos -= shift;
    if (bprm->loader_addr)
        bprm->loader_addr -= shift;
    bprm->execfn_addr -= shift;
    return exec_stack_relocate(bprm, shift, executable_stack);
}

void install_exec_creds(struct binprm *bprm)
{
    commit_creds(bprm->new_cred);
    bprm->new_cred = nullptr;
    mutex_unlock(&current->signal->cred_guard_mutex);
}

void set_binfmt(struct binfmt *fmt) {}

static void free_bprm(struct binprm *bprm)
{
    if (bprm->new_cred) {
        mutex_unlock(&current->signal->cred_guard_mutex);
        abort_creds(bprm->new_cred);
    }
    if (bprm->file) {
        allow_write_access(bprm->file);
        fput(bprm->file);
    }
    if (bprm->exec_name != bprm->display_name)
        kfree(bprm->exec_name);
    kfree(bprm);
}

static int do_execveat_common(int fd, struct filename *filename, struct user_arg_ptr argv,
                              struct user_arg_ptr envp, int flags)
{
    char *pathbuf = nullptr;
    struct binprm *bprm;
    struct file *file;
    struct fs_struct *fs = current->fs;
    struct files_struct *displaced;
    int retval;

    if (IS_ERR(filename))
        return PTR_ERR(filename);
    // A change of user that left the new user over its process limit
    // fails here, at the first exec, where the caller can be told.
    if ((current->flags & PF_NPROC_EXCEEDED) &&
        (unsigned long)atomic_read(&current_user()->processes) > rlimit(RLIMIT_NPROC)) {
        retval = -EAGAIN;
        goto out_ret;
    }
    current->flags &= ~PF_NPROC_EXCEEDED;
    // Close-on-exec applies to this task's table only: a table shared
    // with another process is copied first.
    retval = unshare_files(&displaced);
    if (retval)
        goto out_ret;
    bprm = static_cast<struct binprm *>(kzalloc(sizeof(*bprm), GFP_KERNEL));
    retval = -ENOMEM;
    if (!bprm)
        goto out_files;
    // Held until the new credentials are installed, so that tracing and
    // /proc never see them half changed.
    retval = -ERESTARTNOINTR;
    if (mutex_lock_interruptible(&current->signal->cred_guard_mutex))
        goto out_free;
    retval = -ENOMEM;
    bprm->new_cred = prepare_exec_creds();
    if (!bprm->new_cred) {
        mutex_unlock(&current->signal->cred_guard_mutex);
        goto out_free;
    }
    // A traced program gains no privileges its tracer could then steal.
    if (current->ptrace)
        bprm->unsafe_mask |= (current->ptrace & PT_PTRACE_CAP) ? UNSAFE_PTRACE_CAP : UNSAFE_PTRACE;
    if (task_no_new_privs(current))
        bprm->unsafe_mask |= UNSAFE_NO_NEW_PRIVS;

    // A working directory shared with another process makes privilege gain
    // unsafe; otherwise no sharer may join while the exec runs.
    spin_lock(&fs->lock);
    if (fs->users > 1)
        bprm->unsafe_mask |= UNSAFE_SHARE;
    else
        fs->in_exec = 1;
    spin_unlock(&fs->lock);

    file = do_open_execat(fd, filename, flags);
    retval = PTR_ERR(file);
    if (IS_ERR(file))
        goto out_unmark;

    sched_exec();

    bprm->file = file;
    if (fd == AT_FDCWD || filename->name[0] == '/') {
        bprm->display_name = filename->name;
    } else {
        if (filename->name[0] == '\0')
            pathbuf = kasprintf(GFP_KERNEL, "/dev/fd/%d", fd);
        else
            pathbuf = kasprintf(GFP_KERNEL, "/dev/fd/%d/%s", fd, filename->name);
        retval = -ENOMEM;
        if (!pathbuf)
            goto out_unmark;
        // A close-on-exec descriptor is gone for the new program, and so is
        // its /dev/fd name.
        struct files_struct *files = current->files;
        spin_lock(&files->file_lock);
        struct fdtable *fdt = files->fdt;
        if ((unsigned)fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec))
            bprm->exec_flags |= EXEC_FLAG_NAME_GONE;
        spin_unlock(&files->file_lock);
        bprm->display_name = pathbuf;
    }
    bprm->exec_name = bprm->display_name;

    retval = exec_mm_create(bprm);
    if (retval)
        goto out_unmark;

    bprm->argc = count(argv, MAX_ARG_STRINGS);
    if ((retval = bprm->argc) < 0)
        goto out;
    bprm->envc = count(envp, MAX_ARG_STRINGS);
    if ((retval = bprm->envc) < 0)
        goto out;

    retval = prepare_binprm(bprm);
    if (retval < 0)
        goto out;
    retval = copy_strings_kernel(1, &bprm->display_name, bprm);
    if (retval < 0)
        goto out;
    bprm->execfn_addr = bprm->arg_pos;
    retval = copy_strings(bprm->envc, envp, bprm);
    if (retval < 0)
        goto out;
    retval = copy_strings(bprm->argc, argv, bprm);
    if (retval < 0)
        goto out;

    {
        // The number the tracer knew the task by, reported with the event.
        rcu_read_lock();
        int old_vpid = current->parent ? __task_pid_nr_ns(current, PIDTYPE_PID, task_active_pid_ns(current->parent)) : 0;
        rcu_read_unlock();
        retval = bprm->loader_depth > MAX_LOADER_DEPTH ? -ELOOP : search_binary_handler(bprm);
        if (retval < 0)
            goto out;
        ptrace_event(PTRACE_EVENT_EXEC, static_cast<unsigned long>(old_vpid));
    }

    fs->in_exec = 0;
    free_bprm(bprm);
    kfree(pathbuf);
    putname(filename);
    if (displaced)
        put_files_struct(displaced);
    return retval;

out:
    if (bprm->new_mm) {
        acct_arg_size(bprm, 0);
        exec_mm_drop(bprm);
    }
out_unmark:
    fs->in_exec = 0;
out_free:
    free_bprm(bprm);
    kfree(pathbuf);
out_files:
    if (displaced)
        reset_files_struct(displaced);
out_ret:
    putname(filename);
    return retval;
}

int do_execve(struct filename *filename, const char *const *argv, const char *const *envp)
{
    return do_execveat_common(AT_FDCWD, filename, {argv}, {envp}, 0);
}

int do_execveat(int fd, struct filename *filename, const char *const *argv, const char *const *envp, int flags)
{
    return do_execveat_common(fd, filename, {argv}, {envp}, flags);
}

/* The first user program and helpers: kernel strings, read through the
 * user-copy routines under the kernel's address limit. */
int kernel_execve(const char *filename, const char *const argv[], const char *const envp[])
{
    unsigned long oldfs = get_fs();
    set_fs(KERNEL_DS);
    int r = do_execve(getname_kernel(filename), argv, envp);
    set_fs(oldfs);
    return r;
}

long sys_execve(const char *filename, const char *const *argv, const char *const *envp)
{
    return do_execve(getname(filename), argv, envp);
}

long sys_execveat(int fd, const char *filename, const char *const *argv, const char *const *envp, int flags)
{
    int lookup_flags = (flags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0;
    return do_execveat(fd, getname_flags(filename, lookup_flags, nullptr), argv, envp, flags);
}

long sys_uselib(const char *library)
{
    struct filename *tmp = getname(library);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    struct open_flags op = {
        .open_flag = O_LARGEFILE | O_RDONLY | __FMODE_EXEC,
        .mode = 0,
        .acc_mode = MAY_READ | MAY_EXEC | MAY_OPEN,
        .intent = LOOKUP_OPEN,
        .lookup_flags = LOOKUP_FOLLOW,
    };
    struct file *file = do_filp_open(AT_FDCWD, tmp, &op);
    putname(tmp);
    if (IS_ERR(file))
        return PTR_ERR(file);
    long error = -EINVAL;
    if (!S_ISREG(file_inode(file)->i_mode))
        goto exit;
    error = -EACCES;
    if (file->f_path.mnt->mnt_flags & MNT_NOEXEC)
        goto exit;
    fsnotify_open(file);
    error = -ENOEXEC;
    {
        read_lock(&binfmt_lock);
        struct binfmt *fmt;
        list_for_each_entry(fmt, &formats, lh) {
            if (!fmt->load_library || !try_module_get(fmt->module))
                continue;
            read_unlock(&binfmt_lock);
            error = fmt->load_library(file);
            read_lock(&binfmt_lock);
            module_put(fmt->module);
            if (error != -ENOEXEC)
                break;
        }
        read_unlock(&binfmt_lock);
    }
exit:
    fput(file);
    return error;
}

}  // extern "C"
