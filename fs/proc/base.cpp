/* The process directories of /proc: /proc/<pid> and /proc/<pid>/task/<tid>,
 * their fixed contents, the lookups and listings over the process numbers,
 * the hidepid= rules, the cwd/root/exe links and the small per-process
 * files. Inodes hold the task's pid, never the task: every call finds the
 * live task again and treats a missing one as a dead process. */
#include <vexlo/swap.h>
#include <vexlo/math64.h>
#include <asm/uaccess.h>
#include <vexlo/kallsyms.h>
#include <vexlo/binfmts.h>
#include <vexlo/mount.h>
#include <vexlo/cred.h>
#include <vexlo/dcache.h>
#include <vexlo/errno.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs_struct.h>
#include <vexlo/gfp.h>
#include <vexlo/kstrtox.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/mm_types.h>
#include <vexlo/mnt_namespace.h>
#include <vexlo/namei.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/ptrace_access.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/init.h>
#include "internal.h"

// Listing positions of the root: below 256 the registered entries, then
// "self", "thread-self" and the processes from id + 258.
#define FIRST_PROCESS_ENTRY 256
#define TGID_OFFSET (FIRST_PROCESS_ENTRY + 2)
#define PROC_NUMBUF 13

extern "C" {

unsigned long get_wchan(struct task_struct *task);
__attribute__((weak)) long oom_badness(struct task_struct *p, void *memcg, const void *nodemask,
                                       unsigned long totalpages);
__attribute__((weak)) int task_current_syscall(struct task_struct *target, long *callno,
                                               unsigned long args[6], unsigned int maxargs, unsigned long *sp,
                                               unsigned long *pc);

/* Generic helpers. */

int dir_emit_dots(struct file *file, struct dir_context *ctx)
{
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file->f_path.dentry->d_inode->i_ino, DT_DIR))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        struct dentry *parent = file->f_path.dentry->d_parent;
        spin_lock(&file->f_path.dentry->d_lock);
        u64 ino = parent->d_inode->i_ino;
        spin_unlock(&file->f_path.dentry->d_lock);
        if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
            return 0;
        ctx->pos = 2;
    }
    return 1;
}

static ssize_t read_from_buffer(char *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (static_cast<u64>(pos) >= available || !count)
        return 0;
    size_t n = available - static_cast<size_t>(pos);
    if (n > count)
        n = count;
    if (copy_to_user(to, static_cast<const char *>(from) + pos, n))
        return -EFAULT;
    *ppos = pos + n;
    return static_cast<ssize_t>(n);
}

struct task_struct *get_proc_task(const struct inode *inode)
{
    return get_pid_task(proc_pid(inode), PIDTYPE_PID);
}

/* A task may be inspected by its owner while its address space says so;
 * kernel threads and exited tasks never. */
bool task_dumpable(struct task_struct *task)
{
    bool dumpable = false;
    task_lock(task);
    auto *mm = static_cast<struct mm_struct *>(task->mm);
    if (mm && !(task->flags & PF_KTHREAD))
        dumpable = get_dumpable(mm) == SUID_DUMP_USER;
    task_unlock(task);
    return dumpable;
}

void task_dump_owner(struct task_struct *task, kuid_t *uid, kgid_t *gid)
{
    rcu_read_lock();
    const struct cred *cred = task->cred;
    *uid = cred->euid;
    *gid = cred->egid;
    rcu_read_unlock();
}

/* Decimal process or descriptor number; ~0U for anything else. */
unsigned int name_to_int(const struct qstr *qstr)
{
    const char *name = reinterpret_cast<const char *>(qstr->name);
    int len = static_cast<int>(qstr->len);
    unsigned int n = 0;
    if (len > 1 && *name == '0')
        return ~0U;
    while (len-- > 0) {
        unsigned c = static_cast<unsigned char>(*name++) - '0';
        if (c > 9)
            return ~0U;
        if (n >= (~0U - 9) / 10)
            return ~0U;
        n *= 10;
        n += c;
    }
    return n;
}

/* The hidepid= rule with a minimum level: members of the gid= group and
 * callers who may inspect the task pass. */
static bool has_pid_permissions(struct task_struct *task, int hide_pid_min)
{
    if (proc_ns_opts.hidepid < hide_pid_min)
        return true;
    if (in_group_p(proc_ns_opts.proc_gid))
        return true;
    return ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
}

static int proc_pid_permission(struct inode *inode, int mask)
{
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -ESRCH;
    bool has_perms = has_pid_permissions(task, 1);
    put_task_struct(task);
    if (!has_perms)
        return proc_ns_opts.hidepid == 2 ? -ENOENT : -EPERM;
    return generic_permission(inode, mask);
}

/* Inodes and dentries of a task. */

const struct inode_operations proc_def_inode_operations = {
    .setattr = proc_setattr,
};

struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    struct proc_inode *ei = PROC_I(inode);
    inode->i_ino = get_next_ino();
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
    inode->i_op = &proc_def_inode_operations;
    ei->pid = get_task_pid(task, PIDTYPE_PID);
    if (!ei->pid) {
        iput(inode);
        return nullptr;
    }
    if (task_dumpable(task))
        task_dump_owner(task, &inode->i_uid, &inode->i_gid);
    return inode;
}

int pid_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = dentry->d_inode;
    generic_fillattr(inode, stat);
    stat->uid = GLOBAL_ROOT_UID;
    stat->gid = GLOBAL_ROOT_GID;
    struct task_struct *task = get_proc_task(inode);
    if (task) {
        if (!has_pid_permissions(task, 2)) {
            put_task_struct(task);
            return -ENOENT;
        }
        if (inode->i_mode == (S_IFDIR | S_IRUGO | S_IXUGO) || task_dumpable(task))
            task_dump_owner(task, &stat->uid, &stat->gid);
        put_task_struct(task);
    }
    return 0;
}

int proc_setattr(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = dentry->d_inode;
    if (attr->ia_valid & ATTR_MODE)
        return -EPERM;
    int error = inode_change_ok(inode, attr);
    if (error)
        return error;
    setattr_copy(inode, attr);
    mark_inode_dirty(inode);
    return 0;
}

/* Keeps ownership current with the task's credentials and drops the
 * dentry once the task is gone. */
int pid_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    struct inode *inode = dentry->d_inode;
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return 0;
    if (inode->i_mode == (S_IFDIR | S_IRUGO | S_IXUGO) || task_dumpable(task)) {
        task_dump_owner(task, &inode->i_uid, &inode->i_gid);
    } else {
        inode->i_uid = GLOBAL_ROOT_UID;
        inode->i_gid = GLOBAL_ROOT_GID;
    }
    inode->i_mode &= ~(S_ISUID | S_ISGID);
    put_task_struct(task);
    return 1;
}

int pid_delete_dentry(const struct dentry *dentry)
{
    struct pid *pid = proc_pid(dentry->d_inode);
    return pid && !pid_task(pid, PIDTYPE_PID);
}

const struct dentry_operations pid_dentry_operations = {
    .revalidate = pid_revalidate,
    .delete_dentry = pid_delete_dentry,
};

/* Emits one entry, making its dentry when the cache does not hold it, so
 * that listed inode numbers match those of stat. */
bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, int len,
                     instantiate_t instantiate, struct task_struct *task, const void *ptr)
{
    struct dentry *dir = file->f_path.dentry;
    struct qstr qname = QSTR_INIT(name, static_cast<u32>(len));
    u64 ino = 0;
    unsigned type = DT_UNKNOWN;
    struct dentry *child = d_hash_and_lookup(dir, &qname);
    if (IS_ERR(child))
        child = nullptr;
    if (!child) {
        child = d_alloc(dir, &qname);
        if (child && instantiate(dir->d_inode, child, task, ptr) < 0) {
            dput(child);
            child = nullptr;
        }
    }
    if (child) {
        if (child->d_inode) {
            ino = child->d_inode->i_ino;
            type = child->d_inode->i_mode >> 12;
        }
        dput(child);
    }
    if (!ino)
        ino = 1;
    return dir_emit(ctx, name, len, ino, type);
}

/* cwd, root and exe. */

bool proc_fd_access_allowed(struct inode *inode)
{
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return false;
    bool allowed = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
    put_task_struct(task);
    return allowed;
}

static int get_task_fs_path(struct inode *inode, struct path *path, bool root)
{
    struct task_struct *task = get_proc_task(inode);
    int result = -ENOENT;
    if (task) {
        task_lock(task);
        if (task->fs) {
            if (root)
                get_fs_root(task->fs, path);
            else
                get_fs_pwd(task->fs, path);
            result = 0;
        }
        task_unlock(task);
        put_task_struct(task);
    }
    return result;
}

static int proc_cwd_link(struct dentry *dentry, struct path *path)
{
    return get_task_fs_path(dentry->d_inode, path, false);
}

static int proc_root_link(struct dentry *dentry, struct path *path)
{
    return get_task_fs_path(dentry->d_inode, path, true);
}

static struct file *mm_exe_file_get(struct mm_struct *mm)
{
    down_read(&mm->mmap_sem);
    struct file *file = mm->exe_file;
    if (file)
        get_file(file);
    up_read(&mm->mmap_sem);
    return file;
}

static int proc_exe_link(struct dentry *dentry, struct path *exe_path)
{
    struct task_struct *task = get_proc_task(dentry->d_inode);
    if (!task)
        return -ENOENT;
    struct mm_struct *mm = get_task_mm(task);
    put_task_struct(task);
    if (!mm)
        return -ENOENT;
    struct file *exe_file = mm_exe_file_get(mm);
    mmput(mm);
    if (!exe_file)
        return -ENOENT;
    *exe_path = exe_file->f_path;
    path_get(exe_path);
    fput(exe_file);
    return 0;
}

static void *proc_pid_follow_link(struct dentry *dentry, struct walk_state *nd)
{
    struct inode *inode = dentry->d_inode;
    if (!proc_fd_access_allowed(inode))
        return ERR_PTR(-EACCES);
    struct path path;
    int error = reinterpret_cast<proc_get_link_t>(PROC_I(inode)->op)(dentry, &path);
    if (error)
        return ERR_PTR(error);
    nd_jump_link(nd, &path);
    return nullptr;
}

static int proc_pid_readlink(struct dentry *dentry, char *buffer, int buflen)
{
    struct inode *inode = dentry->d_inode;
    if (!proc_fd_access_allowed(inode))
        return -EACCES;
    struct path path;
    int error = reinterpret_cast<proc_get_link_t>(PROC_I(inode)->op)(dentry, &path);
    if (error)
        return error;
    char *tmp = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!tmp) {
        path_put(&path);
        return -ENOMEM;
    }
    char *pathname = d_path(&path, tmp, PAGE_SIZE);
    int len = IS_ERR(pathname) ? static_cast<int>(PTR_ERR(pathname))
                               : static_cast<int>(tmp + PAGE_SIZE - 1 - pathname);
    if (len > buflen)
        len = buflen;
    if (len > 0 && copy_to_user(buffer, pathname, len))
        len = -EFAULT;
    kfree(tmp);
    path_put(&path);
    return len;
}

const struct inode_operations proc_pid_link_inode_operations = {
    .follow_link = proc_pid_follow_link,
    .readlink = proc_pid_readlink,
    .setattr = proc_setattr,
};

/* One-record files: show(seq_file, namespace, pid, task). */

static int proc_single_show(struct seq_file *m, void *v)
{
    auto *inode = static_cast<struct inode *>(m->private_);
    struct pid *pid = proc_pid(inode);
    struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
    if (!task)
        return -ESRCH;
    int ret = reinterpret_cast<proc_show_t>(PROC_I(inode)->op)(m, &init_pid_ns, pid, task);
    put_task_struct(task);
    return ret;
}

static int proc_single_open(struct inode *inode, struct file *filp)
{
    return single_open(filp, proc_single_show, inode);
}

static const struct file_operations proc_single_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_single_open,
    .release = single_release,
};

/* The address space for an opener that passed the access check; the
 * opener keeps the record, not the memory. */
struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode)
{
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return static_cast<struct mm_struct *>(ERR_PTR(-ESRCH));
    struct mm_struct *mm = mm_access(task, mode | PTRACE_MODE_FSCREDS);
    put_task_struct(task);
    if (mm && !IS_ERR(mm)) {
        atomic_inc(&mm->mm_count);
        mmput(mm);
    }
    return mm;
}

static int __mem_open(struct inode *inode, struct file *file, unsigned int mode)
{
    struct mm_struct *mm = proc_mem_open(inode, mode);
    if (IS_ERR(mm))
        return static_cast<int>(PTR_ERR(mm));
    file->private_data = mm;
    return 0;
}

static int mem_open(struct inode *inode, struct file *file)
{
    int ret = __mem_open(inode, file, PTRACE_MODE_ATTACH);
    file->f_mode |= FMODE_UNSIGNED_OFFSET;
    return ret;
}

static ssize_t mem_rw(struct file *file, char *buf, size_t count, loff_t *ppos, int write)
{
    auto *mm = static_cast<struct mm_struct *>(file->private_data);
    unsigned long addr = static_cast<unsigned long>(*ppos);
    if (!mm)
        return 0;
    char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    ssize_t copied = 0;
    if (!atomic_inc_not_zero(&mm->mm_users))
        goto free;
    while (count > 0) {
        {
            int this_len = static_cast<int>(min(count, static_cast<size_t>(PAGE_SIZE)));
            if (write && copy_from_user(page, buf, this_len)) {
                copied = -EFAULT;
                break;
            }
            this_len = access_remote_vm(mm, addr, page, this_len, write);
            if (this_len <= 0) {
                if (!copied)
                    copied = -EIO;
                break;
            }
            if (!write && copy_to_user(buf, page, this_len)) {
                copied = -EFAULT;
                break;
            }
            buf += this_len;
            addr += this_len;
            copied += this_len;
            count -= this_len;
        }
    }
    *ppos = addr;
    mmput(mm);
free:
    kfree(page);
    return copied;
}

static ssize_t mem_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    return mem_rw(file, buf, count, ppos, 0);
}

static ssize_t mem_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    return mem_rw(file, const_cast<char *>(buf), count, ppos, 1);
}

loff_t mem_lseek(struct file *file, loff_t offset, int orig)
{
    switch (orig) {
    case 0:
        file->f_pos = offset;
        break;
    case 1:
        file->f_pos = static_cast<loff_t>(static_cast<u64>(file->f_pos) + static_cast<u64>(offset));
        break;
    default:
        return -EINVAL;
    }
    return file->f_pos;
}

static int mem_release(struct inode *inode, struct file *file)
{
    auto *mm = static_cast<struct mm_struct *>(file->private_data);
    if (mm)
        mmdrop(mm);
    return 0;
}

static const struct file_operations proc_mem_operations = {
    .llseek = mem_lseek,
    .read = mem_read,
    .write = mem_write,
    .open = mem_open,
    .release = mem_release,
};

static int environ_open(struct inode *inode, struct file *file)
{
    return __mem_open(inode, file, PTRACE_MODE_READ);
}

static ssize_t environ_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    auto *mm = static_cast<struct mm_struct *>(file->private_data);
    unsigned long src = static_cast<unsigned long>(*ppos);
    if (!mm)
        return 0;
    char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    ssize_t ret = 0;
    if (!atomic_inc_not_zero(&mm->mm_users))
        goto free;
    while (count > 0) {
        if (src >= mm->env_end - mm->env_start)
            break;
        size_t this_len = mm->env_end - (mm->env_start + src);
        size_t max_len = min(static_cast<size_t>(PAGE_SIZE), count);
        this_len = min(max_len, this_len);
        int retval = access_remote_vm(mm, mm->env_start + src, page, static_cast<int>(this_len), 0);
        if (retval <= 0) {
            // Bytes already handed over stay counted: the position has
            // moved past them.
            if (!ret)
                ret = retval;
            break;
        }
        if (copy_to_user(buf, page, retval)) {
            ret = -EFAULT;
            break;
        }
        ret += retval;
        src += retval;
        buf += retval;
        count -= retval;
    }
    *ppos = src;
    mmput(mm);
free:
    kfree(page);
    return ret;
}

static const struct file_operations proc_environ_operations = {
    .llseek = generic_file_llseek,
    .read = environ_read,
    .open = environ_open,
    .release = mem_release,
};

/* Small one-record files. */

static int proc_pid_cmdline(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                            struct task_struct *task)
{
    char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int len = get_cmdline(task, buf, PAGE_SIZE);
    if (len > 0)
        seq_write(m, buf, static_cast<size_t>(len));
    kfree(buf);
    return 0;
}

static int proc_pid_auxv(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                         struct task_struct *task)
{
    struct mm_struct *mm = mm_access(task, PTRACE_MODE_READ_FSCREDS);
    if (IS_ERR(mm))
        return static_cast<int>(PTR_ERR(mm));
    if (mm) {
        unsigned int nwords = 0;
        do {
            nwords += 2;
        } while (mm->saved_auxv[nwords - 2] != 0 && nwords < ARRAY_SIZE(mm->saved_auxv));
        seq_write(m, mm->saved_auxv, nwords * sizeof(mm->saved_auxv[0]));
        mmput(mm);
    }
    return 0;
}

struct limit_names {
    const char *name;
    const char *unit;
};

static const struct limit_names lnames[RLIM_NLIMITS] = {
    {"Max cpu time", "seconds"},   {"Max file size", "bytes"},      {"Max data size", "bytes"},
    {"Max stack size", "bytes"},   {"Max core file size", "bytes"}, {"Max open files", "files"},
    {"Max address space", "bytes"}, {"Max resident set", "bytes"},  {"Max processes", "processes"},
    {"Max locked memory", "bytes"}, {"Max file locks", "locks"},    {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"}, {"Max nice priority", nullptr}, {"Max realtime priority", nullptr},
    {"Max realtime timeout", "us"},
};

static int proc_pid_limits(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                           struct task_struct *task)
{
    struct rlimit rlim[RLIM_NLIMITS];
    unsigned long flags;
    if (!__lock_task_sighand(task, &flags))
        return 0;
    memcpy(rlim, task->signal->rlim, sizeof(rlim));
    spin_unlock_irqrestore(&task->sighand->siglock, flags);
    seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
    for (int i = 0; i < RLIM_NLIMITS; i++) {
        if (rlim[i].rlim_cur == RLIM_INFINITY)
            seq_printf(m, "%-25s %-20s ", lnames[i].name, "unlimited");
        else
            seq_printf(m, "%-25s %-20lu ", lnames[i].name, static_cast<unsigned long>(rlim[i].rlim_cur));
        if (rlim[i].rlim_max == RLIM_INFINITY)
            seq_printf(m, "%-20s ", "unlimited");
        else
            seq_printf(m, "%-20lu ", static_cast<unsigned long>(rlim[i].rlim_max));
        if (lnames[i].unit)
            seq_printf(m, "%-10s\n", lnames[i].unit);
        else
            seq_putc(m, '\n');
    }
    return 0;
}

static int proc_pid_wchan(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                          struct task_struct *task)
{
    char symname[128];
    unsigned long wchan = get_wchan(task);
    if (wchan && ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS) && !lookup_symbol_name(wchan, symname))
        seq_printf(m, "%s", symname);
    else
        seq_putc(m, '0');
    return 0;
}

static int lock_trace(struct task_struct *task)
{
    int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
    if (err)
        return err;
    if (!ptrace_may_access(task, PTRACE_MODE_ATTACH_FSCREDS)) {
        mutex_unlock(&task->signal->cred_guard_mutex);
        return -EPERM;
    }
    return 0;
}

static void unlock_trace(struct task_struct *task) { mutex_unlock(&task->signal->cred_guard_mutex); }

static int proc_pid_syscall(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                            struct task_struct *task)
{
    long nr;
    unsigned long args[6], sp, pc;
    int res = lock_trace(task);
    if (res)
        return res;
    if (!task_current_syscall || task_current_syscall(task, &nr, args, 6, &sp, &pc))
        seq_puts(m, "running\n");
    else if (nr < 0)
        seq_printf(m, "%ld 0x%lx 0x%lx\n", nr, sp, pc);
    else
        seq_printf(m, "%ld 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n", nr, args[0], args[1], args[2],
                   args[3], args[4], args[5], sp, pc);
    unlock_trace(task);
    return 0;
}

static int proc_pid_personality(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                                struct task_struct *task)
{
    int err = lock_trace(task);
    if (!err) {
        seq_printf(m, "%08x\n", task->personality);
        unlock_trace(task);
    }
    return err;
}

static int proc_oom_score(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
                          struct task_struct *task)
{
    unsigned long totalpages = totalram_pages + static_cast<unsigned long>(total_swap_pages);
    unsigned long points = 0;
    read_lock(&tasklist_lock);
    // The per-mille product is taken in 64 bits: a large score times 1000
    // does not fit in a word.
    if (pid_alive(task) && oom_badness && totalpages)
        points = static_cast<unsigned long>(
            div64_u64(static_cast<u64>(oom_badness(task, nullptr, nullptr, totalpages)) * 1000, totalpages));
    read_unlock(&tasklist_lock);
    seq_printf(m, "%lu\n", points);
    return 0;
}

/* comm: readable by anyone, writable within the thread group. */

static int comm_show(struct seq_file *m, void *v)
{
    auto *inode = static_cast<struct inode *>(m->private_);
    struct task_struct *p = get_proc_task(inode);
    if (!p)
        return -ESRCH;
    task_lock(p);
    seq_printf(m, "%s\n", p->comm);
    task_unlock(p);
    put_task_struct(p);
    return 0;
}

static int comm_open(struct inode *inode, struct file *filp) { return single_open(filp, comm_show, inode); }

static ssize_t comm_write(struct file *file, const char *buf, size_t count, loff_t *offset)
{
    char buffer[TASK_COMM_LEN];
    memset(buffer, 0, sizeof(buffer));
    const size_t maxlen = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count > maxlen ? maxlen : count))
        return -EFAULT;
    struct task_struct *p = get_proc_task(file_inode(file));
    if (!p)
        return -ESRCH;
    if (p->signal == current->signal)
        __set_task_comm(p, buffer, false);
    else
        count = static_cast<size_t>(-EINVAL);
    put_task_struct(p);
    return static_cast<ssize_t>(count);
}

static const struct file_operations proc_pid_set_comm_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = comm_write,
    .open = comm_open,
    .release = single_release,
};

/* Out-of-memory score adjustments of the thread group. */

#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_SCORE_ADJ_MAX 1000
#define OOM_DISABLE (-17)
#define OOM_ADJUST_MIN (-16)
#define OOM_ADJUST_MAX 15

static ssize_t oom_adj_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    char buffer[PROC_NUMBUF];
    int oom_adj = OOM_ADJUST_MIN;
    unsigned long flags;
    if (__lock_task_sighand(task, &flags)) {
        if (task->signal->oom_score_adj == OOM_SCORE_ADJ_MAX)
            oom_adj = OOM_ADJUST_MAX;
        else
            oom_adj = task->signal->oom_score_adj * -OOM_DISABLE / OOM_SCORE_ADJ_MAX;
        spin_unlock_irqrestore(&task->sighand->siglock, flags);
    }
    put_task_struct(task);
    int len = snprintf(buffer, sizeof(buffer), "%d\n", oom_adj);
    return read_from_buffer(buf, count, ppos, buffer, static_cast<size_t>(len));
}

static int oom_adj_parse(const char *buf, size_t count, int *value)
{
    char buffer[PROC_NUMBUF];
    memset(buffer, 0, sizeof(buffer));
    if (count > sizeof(buffer) - 1)
        count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, count))
        return -EFAULT;
    return kstrtoint(strstrip(buffer), 0, value);
}

static int oom_adj_store(struct file *file, int value, bool legacy)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    int err = 0;
    unsigned long flags;
    task_lock(task);
    if (!task->mm) {
        err = -EINVAL;
        goto err_task_lock;
    }
    if (!__lock_task_sighand(task, &flags)) {
        err = -ESRCH;
        goto err_task_lock;
    }
    if (legacy) {
        if (value < task->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
            err = -EACCES;
            goto err_sighand;
        }
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
                    current->comm, task_pid_nr(current), task_pid_nr(task), task_pid_nr(task));
        }
    } else {
        if (value < task->signal->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
            err = -EACCES;
            goto err_sighand;
        }
        if (has_capability_noaudit(current, CAP_SYS_RESOURCE))
            task->signal->oom_score_adj_min = static_cast<short>(value);
    }
    task->signal->oom_score_adj = static_cast<short>(value);
err_sighand:
    spin_unlock_irqrestore(&task->sighand->siglock, flags);
err_task_lock:
    task_unlock(task);
    put_task_struct(task);
    return err;
}

static ssize_t oom_adj_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    int oom_adj;
    int err = oom_adj_parse(buf, count, &oom_adj);
    if (err)
        return err;
    if ((oom_adj < OOM_ADJUST_MIN || oom_adj > OOM_ADJUST_MAX) && oom_adj != OOM_DISABLE)
        return -EINVAL;
    // The old scale runs from -17 to 15; 15 means the top of the new one.
    if (oom_adj == OOM_ADJUST_MAX)
        oom_adj = OOM_SCORE_ADJ_MAX;
    else
        oom_adj = (oom_adj * OOM_SCORE_ADJ_MAX) / -OOM_DISABLE;
    err = oom_adj_store(file, oom_adj, true);
    return err < 0 ? err : static_cast<ssize_t>(count);
}

static const struct file_operations proc_oom_adj_operations = {
    .llseek = generic_file_llseek,
    .read = oom_adj_read,
    .write = oom_adj_write,
};

static ssize_t oom_score_adj_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    char buffer[PROC_NUMBUF];
    short oom_score_adj = OOM_SCORE_ADJ_MIN;
    unsigned long flags;
    if (__lock_task_sighand(task, &flags)) {
        oom_score_adj = task->signal->oom_score_adj;
        spin_unlock_irqrestore(&task->sighand->siglock, flags);
    }
    put_task_struct(task);
    int len = snprintf(buffer, sizeof(buffer), "%hd\n", oom_score_adj);
    return read_from_buffer(buf, count, ppos, buffer, static_cast<size_t>(len));
}

static ssize_t oom_score_adj_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    int value;
    int err = oom_adj_parse(buf, count, &value);
    if (err)
        return err;
    if (value < OOM_SCORE_ADJ_MIN || value > OOM_SCORE_ADJ_MAX)
        return -EINVAL;
    err = oom_adj_store(file, value, false);
    return err < 0 ? err : static_cast<ssize_t>(count);
}

static const struct file_operations proc_oom_score_adj_operations = {
    .llseek = default_llseek,
    .read = oom_score_adj_read,
    .write = oom_score_adj_write,
};

/* The mount listings find their task through the inode; opened without one
 * (by the kernel itself) they describe the opener. */
static struct task_struct *mounts_get_task(struct inode *inode)
{
    if (!inode) {
        get_task_struct(current);
        return current;
    }
    return get_proc_task(inode);
}
static void mounts_put_task(struct task_struct *task) { put_task_struct(task); }

/* The tables. */

#define NOD(NAME, MODE, IOP, FOP, OP) \
    {NAME, sizeof(NAME) - 1, static_cast<umode_t>(MODE), IOP, FOP, (void *)(OP)}
#define DIR(NAME, MODE, iops, fops) NOD(NAME, (S_IFDIR | (MODE)), &iops, &fops, nullptr)
#define LNK(NAME, get_link) NOD(NAME, (S_IFLNK | S_IRWXUGO), &proc_pid_link_inode_operations, nullptr, get_link)
#define REG(NAME, MODE, fops) NOD(NAME, (S_IFREG | (MODE)), nullptr, &fops, nullptr)
#define ONE(NAME, MODE, show) NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_single_file_operations, show)

extern const struct inode_operations proc_task_inode_operations;
extern const struct file_operations proc_task_operations;

static const struct pid_entry tgid_base_stuff[] = {
    DIR("task", S_IRUGO | S_IXUGO, proc_task_inode_operations, proc_task_operations),
    DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
    DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
    DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
    DIR("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
    REG("environ", S_IRUSR, proc_environ_operations),
    ONE("auxv", S_IRUSR, proc_pid_auxv),
    ONE("status", S_IRUGO, proc_pid_status),
    ONE("personality", S_IRUSR, proc_pid_personality),
    ONE("limits", S_IRUGO, proc_pid_limits),
    REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
    ONE("syscall", S_IRUSR, proc_pid_syscall),
    ONE("cmdline", S_IRUGO, proc_pid_cmdline),
    ONE("stat", S_IRUGO, proc_tgid_stat),
    ONE("statm", S_IRUGO, proc_pid_statm),
    REG("maps", S_IRUGO, proc_pid_maps_operations),
    REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", S_IRUGO, proc_mounts_fops),
    REG("mountinfo", S_IRUGO, proc_mountinfo_fops),
    REG("mountstats", S_IRUSR, proc_mountstats_fops),
    REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
    REG("smaps", S_IRUGO, proc_pid_smaps_operations),
    REG("pagemap", S_IRUSR, proc_pagemap_operations),
    ONE("wchan", S_IRUGO, proc_pid_wchan),
    ONE("oom_score", S_IRUGO, proc_oom_score),
    REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
    REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
};

static const struct pid_entry tid_base_stuff[] = {
    DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
    DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
    DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
    DIR("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
    REG("environ", S_IRUSR, proc_environ_operations),
    ONE("auxv", S_IRUSR, proc_pid_auxv),
    ONE("status", S_IRUGO, proc_pid_status),
    ONE("personality", S_IRUSR, proc_pid_personality),
    ONE("limits", S_IRUGO, proc_pid_limits),
    REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
    ONE("syscall", S_IRUSR, proc_pid_syscall),
    ONE("cmdline", S_IRUGO, proc_pid_cmdline),
    ONE("stat", S_IRUGO, proc_tid_stat),
    ONE("statm", S_IRUGO, proc_pid_statm),
    REG("maps", S_IRUGO, proc_tid_maps_operations),
    REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
    LNK("cwd", proc_cwd_link),
    LNK("root", proc_root_link),
    LNK("exe", proc_exe_link),
    REG("mounts", S_IRUGO, proc_mounts_fops),
    REG("mountinfo", S_IRUGO, proc_mountinfo_fops),
    REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
    REG("smaps", S_IRUGO, proc_tid_smaps_operations),
    REG("pagemap", S_IRUSR, proc_pagemap_operations),
    ONE("wchan", S_IRUGO, proc_pid_wchan),
    ONE("oom_score", S_IRUGO, proc_oom_score),
    REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
    REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
};

static_assert(ARRAY_SIZE(tgid_base_stuff) == 30);
static_assert(ARRAY_SIZE(tid_base_stuff) == 28);

static unsigned int pid_entry_count_dirs(const struct pid_entry *entries, unsigned int n)
{
    unsigned int count = 0;
    for (unsigned int i = 0; i < n; ++i)
        if (S_ISDIR(entries[i].mode))
            ++count;
    return count;
}

static int proc_pident_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
                                   const void *ptr)
{
    auto *p = static_cast<const struct pid_entry *>(ptr);
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
    if (!inode)
        return -ENOENT;
    inode->i_mode = p->mode;
    if (S_ISDIR(inode->i_mode))
        set_nlink(inode, 2);
    if (p->iop)
        inode->i_op = p->iop;
    if (p->fop)
        inode->i_fop = p->fop;
    PROC_I(inode)->op = p->op;
    d_set_d_op(dentry, &pid_dentry_operations);
    d_add(dentry, inode);
    return pid_revalidate(dentry, 0) ? 0 : -ENOENT;
}

static struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry, const struct pid_entry *ents,
                                         unsigned int nents)
{
    int error = -ENOENT;
    struct task_struct *task = get_proc_task(dir);
    if (!task)
        return static_cast<struct dentry *>(ERR_PTR(error));
    for (const struct pid_entry *p = ents; p < ents + nents; p++) {
        if (p->len != static_cast<int>(dentry->d_name.len))
            continue;
        if (!memcmp(dentry->d_name.name, p->name, p->len)) {
            error = proc_pident_instantiate(dir, dentry, task, p);
            break;
        }
    }
    put_task_struct(task);
    return error ? static_cast<struct dentry *>(ERR_PTR(error)) : nullptr;
}

static int proc_pident_readdir(struct file *file, struct dir_context *ctx, const struct pid_entry *ents,
                               unsigned int nents)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ENOENT;
    if (dir_emit_dots(file, ctx) && ctx->pos < static_cast<loff_t>(nents) + 2) {
        for (const struct pid_entry *p = ents + (ctx->pos - 2); p < ents + nents; p++) {
            if (!proc_fill_cache(file, ctx, p->name, p->len, proc_pident_instantiate, task, p))
                break;
            ctx->pos++;
        }
    }
    put_task_struct(task);
    return 0;
}

static int proc_tgid_base_readdir(struct file *file, struct dir_context *ctx)
{
    return proc_pident_readdir(file, ctx, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

static struct dentry *proc_tgid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    return proc_pident_lookup(dir, dentry, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

static const struct file_operations proc_tgid_base_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_tgid_base_readdir,
};

static const struct inode_operations proc_tgid_base_inode_operations = {
    .lookup = proc_tgid_base_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

static int proc_tid_base_readdir(struct file *file, struct dir_context *ctx)
{
    return proc_pident_readdir(file, ctx, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

static struct dentry *proc_tid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    return proc_pident_lookup(dir, dentry, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

static const struct file_operations proc_tid_base_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_tid_base_readdir,
};

static const struct inode_operations proc_tid_base_inode_operations = {
    .lookup = proc_tid_base_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

/* /proc/<pid> and /proc/<pid>/task/<tid>. */

static int proc_dir_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, bool thread)
{
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
    if (!inode)
        return -ENOENT;
    inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
    inode->i_flags |= S_IMMUTABLE;
    if (thread) {
        inode->i_op = &proc_tid_base_inode_operations;
        inode->i_fop = &proc_tid_base_operations;
        set_nlink(inode, 2 + pid_entry_count_dirs(tid_base_stuff, ARRAY_SIZE(tid_base_stuff)));
    } else {
        inode->i_op = &proc_tgid_base_inode_operations;
        inode->i_fop = &proc_tgid_base_operations;
        set_nlink(inode, 2 + pid_entry_count_dirs(tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff)));
    }
    d_set_d_op(dentry, &pid_dentry_operations);
    d_add(dentry, inode);
    return pid_revalidate(dentry, 0) ? 0 : -ENOENT;
}

static int proc_pid_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *)
{
    return proc_dir_instantiate(dir, dentry, task, false);
}

static int proc_task_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *)
{
    return proc_dir_instantiate(dir, dentry, task, true);
}

struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    unsigned int tgid = name_to_int(&dentry->d_name);
    if (tgid == ~0U)
        return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
    rcu_read_lock();
    struct task_struct *task = find_task_by_pid_ns(static_cast<int>(tgid), &init_pid_ns);
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    if (!task)
        return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
    int result = proc_pid_instantiate(dir, dentry, task, nullptr);
    put_task_struct(task);
    return result ? static_cast<struct dentry *>(ERR_PTR(result)) : nullptr;
}

/* The next thread-group leader at or above the number, with a reference. */
static struct task_struct *next_tgid(int *tgid)
{
    struct task_struct *task = nullptr;
    rcu_read_lock();
    for (;;) {
        struct pid *pid = find_ge_pid(*tgid, &init_pid_ns);
        if (!pid)
            break;
        *tgid = pid_nr_ns(pid, &init_pid_ns);
        task = pid_task(pid, PIDTYPE_PID);
        if (task && task->pid == task->tgid) {
            get_task_struct(task);
            break;
        }
        task = nullptr;
        *tgid += 1;
    }
    rcu_read_unlock();
    return task;
}

int proc_pid_readdir(struct file *file, struct dir_context *ctx)
{
    const loff_t end = PID_MAX_LIMIT + TGID_OFFSET;
    if (ctx->pos >= end)
        return 0;
    if (ctx->pos == FIRST_PROCESS_ENTRY) {
        if (!dir_emit(ctx, "self", 4, self_inum, DT_LNK))
            return 0;
        ctx->pos++;
    }
    if (ctx->pos == FIRST_PROCESS_ENTRY + 1) {
        if (!dir_emit(ctx, "thread-self", 11, thread_self_inum, DT_LNK))
            return 0;
        ctx->pos++;
    }
    int tgid = static_cast<int>(ctx->pos - TGID_OFFSET);
    for (struct task_struct *task = next_tgid(&tgid); task; tgid++, task = next_tgid(&tgid)) {
        if (!has_pid_permissions(task, 2)) {
            put_task_struct(task);
            continue;
        }
        char name[PROC_NUMBUF];
        int len = snprintf(name, sizeof(name), "%d", tgid);
        ctx->pos = tgid + TGID_OFFSET;
        bool more = proc_fill_cache(file, ctx, name, len, proc_pid_instantiate, task, nullptr);
        put_task_struct(task);
        if (!more)
            return 0;
    }
    ctx->pos = end;
    return 0;
}

int proc_nr_processes(void) { return nr_processes(); }

/* The task directory. */

static struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    int result = -ENOENT;
    struct task_struct *leader = get_proc_task(dir);
    if (!leader)
        return static_cast<struct dentry *>(ERR_PTR(result));
    unsigned int tid = name_to_int(&dentry->d_name);
    if (tid != ~0U) {
        rcu_read_lock();
        struct task_struct *task = find_task_by_pid_ns(static_cast<int>(tid), &init_pid_ns);
        if (task)
            get_task_struct(task);
        rcu_read_unlock();
        if (task) {
            if (task->signal == leader->signal)
                result = proc_task_instantiate(dir, dentry, task, nullptr);
            put_task_struct(task);
        }
    }
    put_task_struct(leader);
    return result ? static_cast<struct dentry *>(ERR_PTR(result)) : nullptr;
}

/* The thread to list at a position: the cached resume id when it is still
 * in the group, else counted from the leader. */
static struct task_struct *first_tid(struct pid *pid, int tid, loff_t f_pos)
{
    struct task_struct *pos = nullptr, *task;
    unsigned long nr = static_cast<unsigned long>(f_pos);
    if (nr != static_cast<u64>(f_pos))
        return nullptr;
    rcu_read_lock();
    task = pid_task(pid, PIDTYPE_PID);
    if (!task)
        goto fail;
    if (tid && nr) {
        pos = find_task_by_pid_ns(tid, &init_pid_ns);
        if (pos && pos->signal == task->signal)
            goto found;
    }
    pos = nullptr;
    if (nr && nr >= static_cast<unsigned long>(task->signal->nr_threads))
        goto fail;
    for (pos = task->group_leader; nr > 0; --nr) {
        pos = next_thread(pos);
        if (pos == task->group_leader) {
            pos = nullptr;
            goto fail;
        }
    }
found:
    get_task_struct(pos);
fail:
    rcu_read_unlock();
    return pos;
}

static struct task_struct *next_tid(struct task_struct *start)
{
    struct task_struct *pos = nullptr;
    rcu_read_lock();
    if (pid_alive(start)) {
        pos = next_thread(start);
        if (pos == start->group_leader)
            pos = nullptr;
        else
            get_task_struct(pos);
    }
    rcu_read_unlock();
    put_task_struct(start);
    return pos;
}

static int proc_task_readdir(struct file *file, struct dir_context *ctx)
{
    struct inode *inode = file_inode(file);
    if (!pid_task(proc_pid(inode), PIDTYPE_PID))
        return -ENOENT;
    if (!dir_emit_dots(file, ctx))
        return 0;
    int tid = static_cast<int>(file->f_version);
    file->f_version = 0;
    for (struct task_struct *task = first_tid(proc_pid(inode), tid, ctx->pos - 2); task;
         task = next_tid(task), ctx->pos++) {
        char name[PROC_NUMBUF];
        tid = task_pid_nr(task);
        int len = snprintf(name, sizeof(name), "%d", tid);
        if (!proc_fill_cache(file, ctx, name, len, proc_task_instantiate, task, nullptr)) {
            file->f_version = static_cast<u64>(tid);
            put_task_struct(task);
            break;
        }
    }
    return 0;
}

static int proc_task_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = dentry->d_inode;
    generic_fillattr(inode, stat);
    struct task_struct *p = get_proc_task(inode);
    if (p) {
        stat->nlink += p->signal->nr_threads;
        put_task_struct(p);
    }
    return 0;
}

const struct inode_operations proc_task_inode_operations = {
    .lookup = proc_task_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = proc_task_getattr,
};

const struct file_operations proc_task_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_task_readdir,
};

/* A reaped task's cached directories go at once. */

extern struct vfsmount *proc_internal_mount;

// A pid's decimal name: every exit looks its /proc entries up by it, and
// the general formatter costs several times this loop.
static u32 pid_name(char *buf, int pid)
{
    char digits[PROC_NUMBUF];
    unsigned int v = pid < 0 ? 0u - (unsigned int)pid : (unsigned int)pid;
    u32 n = 0, len = 0;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    if (pid < 0)
        buf[len++] = '-';
    while (n)
        buf[len++] = digits[--n];
    buf[len] = 0;
    return len;
}

static void proc_flush_task_mnt(struct vfsmount *mnt, int pid, int tgid)
{
    char buf[PROC_NUMBUF];
    struct qstr name;
    name.name = reinterpret_cast<const unsigned char *>(buf);
    name.len = pid_name(buf, pid);
    struct dentry *dentry = d_hash_and_lookup(mnt->mnt_root, &name);
    if (dentry && !IS_ERR(dentry)) {
        d_invalidate(dentry);
        dput(dentry);
    }
    if (pid == tgid)
        return;
    name.len = pid_name(buf, tgid);
    struct dentry *leader = d_hash_and_lookup(mnt->mnt_root, &name);
    if (!leader || IS_ERR(leader))
        return;
    name.name = reinterpret_cast<const unsigned char *>("task");
    name.len = 4;
    struct dentry *dir = d_hash_and_lookup(leader, &name);
    if (dir && !IS_ERR(dir)) {
        name.name = reinterpret_cast<const unsigned char *>(buf);
        name.len = pid_name(buf, pid);
        dentry = d_hash_and_lookup(dir, &name);
        if (dentry && !IS_ERR(dentry)) {
            d_invalidate(dentry);
            dput(dentry);
        }
        dput(dir);
    }
    dput(leader);
}

void proc_flush_task(struct task_struct *task)
{
    if (proc_internal_mount && task->pid)
        proc_flush_task_mnt(proc_internal_mount, task->pid, task->tgid);
}

static int proc_base_init(void)
{
    proc_mounts_register(mounts_get_task, mounts_put_task);
    return 0;
}
fs_initcall(proc_base_init);

}  // extern "C"
