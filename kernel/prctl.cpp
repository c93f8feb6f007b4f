// prctl: per-process and per-thread options without a call of their own.
// Per-thread fields are changed by the thread itself; the memory-map
// fields under the map's lock held for writing.
#include <asm/uaccess.h>
#include <vexlo/binfmts.h>
#include <vexlo/bitops.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/mm_types.h>
#include <vexlo/mount.h>
#include <vexlo/ptrace_access.h>
#include <vexlo/rwsem.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/security.h>
#include <vexlo/string.h>

extern "C" {
int mips_get_process_fp_mode(struct task_struct *task);
int mips_set_process_fp_mode(struct task_struct *task, unsigned int value);
}

namespace {

enum : int {
    PR_SET_PDEATHSIG = 1,
    PR_GET_PDEATHSIG = 2,
    PR_GET_DUMPABLE = 3,
    PR_SET_DUMPABLE = 4,
    PR_GET_TIMING = 13,
    PR_SET_TIMING = 14,
    PR_SET_NAME = 15,
    PR_GET_NAME = 16,
    PR_SET_TIMERSLACK = 29,
    PR_GET_TIMERSLACK = 30,
    PR_MCE_KILL = 33,
    PR_MCE_KILL_GET = 34,
    PR_SET_MM = 35,
    PR_SET_CHILD_SUBREAPER = 36,
    PR_GET_CHILD_SUBREAPER = 37,
    PR_SET_NO_NEW_PRIVS = 38,
    PR_GET_NO_NEW_PRIVS = 39,
    PR_SET_THP_DISABLE = 41,
    PR_GET_THP_DISABLE = 42,
    PR_SET_FP_MODE = 45,
    PR_GET_FP_MODE = 46,
};

enum : unsigned long {
    PR_SET_MM_START_CODE = 1,
    PR_SET_MM_END_CODE = 2,
    PR_SET_MM_START_DATA = 3,
    PR_SET_MM_END_DATA = 4,
    PR_SET_MM_START_STACK = 5,
    PR_SET_MM_START_BRK = 6,
    PR_SET_MM_BRK = 7,
    PR_SET_MM_ARG_START = 8,
    PR_SET_MM_ARG_END = 9,
    PR_SET_MM_ENV_START = 10,
    PR_SET_MM_ENV_END = 11,
    PR_SET_MM_AUXV = 12,
    PR_SET_MM_EXE_FILE = 13,
    PR_SET_MM_MAP = 14,
    PR_SET_MM_MAP_SIZE = 15,
};

constexpr int kRlimitData = 2;  // RLIMIT_DATA
constexpr unsigned int PF_MCE_PROCESS = 0x00000080;
constexpr unsigned int PF_MCE_EARLY = 0x08000000;
constexpr unsigned long VM_NOHUGEPAGE = 0x40000000;
constexpr int MMF_EXE_FILE_CHANGED = 18;
constexpr int PR_MCE_KILL_CLEAR = 0, PR_MCE_KILL_SET = 1;
constexpr int PR_MCE_KILL_LATE = 0, PR_MCE_KILL_EARLY = 1, PR_MCE_KILL_DEFAULT = 2;

struct mm_struct *current_mm() { return static_cast<struct mm_struct *>(current->mm); }

// Whether the executable file of mm is still mapped by one of its areas.
bool exe_file_mapped(struct mm_struct *mm, struct file *exe)
{
    for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
        struct file *f = vma->vm_file;
        if (f && f->f_path.mnt == exe->f_path.mnt && f->f_path.dentry == exe->f_path.dentry)
            return true;
    }
    return false;
}

int prctl_set_mm_exe_file(struct mm_struct *mm, unsigned int fd)
{
    struct fd exe = fdget(fd);
    if (!exe.file)
        return -EBADF;
    struct inode *inode = file_inode(exe.file);
    int err = -EACCES;
    if (!S_ISREG(inode->i_mode) || (exe.file->f_path.mnt->mnt_flags & MNT_NOEXEC))
        goto out;
    err = inode_permission(inode, MAY_EXEC);
    if (err)
        goto out;
    {
        struct file *old = get_mm_exe_file(mm);
        if (old) {
            down_read(&mm->mmap_sem);
            bool mapped = exe_file_mapped(mm, old);
            up_read(&mm->mmap_sem);
            fput(old);
            err = -EBUSY;
            if (mapped)
                goto out;
        }
    }
    err = -EPERM;
    if (test_and_set_bit(MMF_EXE_FILE_CHANGED, &mm->flags))
        goto out;
    err = 0;
    {
        struct file *old = xchg(&mm->exe_file, get_file(exe.file));
        if (old)
            fput(old);
    }
out:
    fdput(exe);
    return err;
}

int prctl_set_auxv(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
    unsigned long user_auxv[42];
    if (len > sizeof(user_auxv))
        return -EINVAL;
    if (copy_from_user(user_auxv, (const void *)addr, len))
        return -EFAULT;
    // The vector must end in a null pair, whatever was copied.
    user_auxv[40] = user_auxv[41] = 0;
    task_lock(current);
    memcpy(mm->saved_auxv, user_auxv, len);
    task_unlock(current);
    return 0;
}

int prctl_set_mm(int opt, unsigned long addr, unsigned long arg4, unsigned long arg5)
{
    struct mm_struct *mm = current_mm();
    if (arg5 || (arg4 && opt != PR_SET_MM_AUXV && opt != PR_SET_MM_MAP && opt != PR_SET_MM_MAP_SIZE))
        return -EINVAL;
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    if (opt == PR_SET_MM_EXE_FILE)
        return prctl_set_mm_exe_file(mm, (unsigned int)addr);
    if (addr >= 0x80000000ul || addr < mmap_min_addr)
        return -EINVAL;
    if (opt == PR_SET_MM_AUXV)
        return prctl_set_auxv(mm, addr, arg4);

    int error = -EINVAL;
    down_write(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, addr);
    unsigned long data_lim = rlimit(kRlimitData);
    unsigned long data_size = mm->end_data - mm->start_data;
    switch (opt) {
    case PR_SET_MM_START_CODE:
        mm->start_code = addr;
        break;
    case PR_SET_MM_END_CODE:
        mm->end_code = addr;
        break;
    case PR_SET_MM_START_DATA:
        mm->start_data = addr;
        break;
    case PR_SET_MM_END_DATA:
        mm->end_data = addr;
        break;
    case PR_SET_MM_START_BRK:
        if (addr <= mm->end_data)
            goto out;
        if (data_lim < RLIM_INFINITY && (mm->brk - addr) + data_size > data_lim)
            goto out;
        mm->start_brk = addr;
        break;
    case PR_SET_MM_BRK:
        if (addr <= mm->end_data)
            goto out;
        if (data_lim < RLIM_INFINITY && (addr - mm->start_brk) + data_size > data_lim)
            goto out;
        mm->brk = addr;
        break;
    case PR_SET_MM_START_STACK:
    case PR_SET_MM_ARG_START:
    case PR_SET_MM_ARG_END:
    case PR_SET_MM_ENV_START:
    case PR_SET_MM_ENV_END:
        if (!vma) {
            error = -EFAULT;
            goto out;
        }
        if (opt == PR_SET_MM_START_STACK)
            mm->start_stack = addr;
        else if (opt == PR_SET_MM_ARG_START)
            mm->arg_start = addr;
        else if (opt == PR_SET_MM_ARG_END)
            mm->arg_end = addr;
        else if (opt == PR_SET_MM_ENV_START)
            mm->env_start = addr;
        else
            mm->env_end = addr;
        break;
    default:
        goto out;
    }
    error = 0;
out:
    up_write(&mm->mmap_sem);
    return error;
}

int prctl_mce_kill(unsigned long arg2, unsigned long arg3)
{
    struct task_struct *me = current;
    if (arg2 == PR_MCE_KILL_CLEAR) {
        if (arg3 != 0)
            return -EINVAL;
        me->flags &= ~PF_MCE_PROCESS;
        return 0;
    }
    if (arg2 != PR_MCE_KILL_SET)
        return -EINVAL;
    me->flags |= PF_MCE_PROCESS;
    if (arg3 == PR_MCE_KILL_EARLY)
        me->flags |= PF_MCE_EARLY;
    else if (arg3 == PR_MCE_KILL_LATE)
        me->flags &= ~PF_MCE_EARLY;
    else if (arg3 == PR_MCE_KILL_DEFAULT)
        me->flags &= ~(PF_MCE_EARLY | PF_MCE_PROCESS);
    else
        return -EINVAL;
    return 0;
}

}  // namespace

extern "C" long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                          unsigned long arg5)
{
    struct task_struct *me = current;
    long error = cap_task_prctl(option, arg2, arg3, arg4, arg5);
    if (error != -ENOSYS)
        return error;
    error = 0;
    switch (option) {
    case PR_SET_PDEATHSIG:
        if (!valid_signal(arg2))
            return -EINVAL;
        me->pdeath_signal = (int)arg2;
        return 0;
    case PR_GET_PDEATHSIG:
        return put_user(me->pdeath_signal, (int *)arg2) ? -EFAULT : 0;
    case PR_GET_DUMPABLE:
        return get_dumpable(current_mm());
    case PR_SET_DUMPABLE:
        if (arg2 != 0 && arg2 != 1)
            return -EINVAL;
        set_dumpable(current_mm(), (int)arg2);
        return 0;
    case PR_GET_TIMING:
        return 0;  // statistical timing, the only kind
    case PR_SET_TIMING:
        return arg2 != 0 ? -EINVAL : 0;
    case PR_SET_NAME: {
        char comm[TASK_COMM_LEN];
        comm[TASK_COMM_LEN - 1] = 0;
        if (strncpy_from_user(comm, (const char *)arg2, TASK_COMM_LEN - 1) < 0)
            return -EFAULT;
        __set_task_comm(me, comm, false);
        return 0;
    }
    case PR_GET_NAME: {
        char comm[TASK_COMM_LEN];
        get_task_comm(comm, me);
        return copy_to_user((void *)arg2, comm, sizeof(comm)) ? -EFAULT : 0;
    }
    case PR_SET_TIMERSLACK:
        me->timer_slack_ns = arg2 ? arg2 : me->default_timer_slack_ns;
        return 0;
    case PR_GET_TIMERSLACK:
        return (long)me->timer_slack_ns;
    case PR_MCE_KILL:
        if (arg4 | arg5)
            return -EINVAL;
        return prctl_mce_kill(arg2, arg3);
    case PR_MCE_KILL_GET:
        if (arg2 | arg3 | arg4 | arg5)
            return -EINVAL;
        if (!(me->flags & PF_MCE_PROCESS))
            return PR_MCE_KILL_DEFAULT;
        return (me->flags & PF_MCE_EARLY) ? PR_MCE_KILL_EARLY : PR_MCE_KILL_LATE;
    case PR_SET_MM:
        return prctl_set_mm((int)arg2, arg3, arg4, arg5);
    case PR_SET_CHILD_SUBREAPER:
        me->signal->is_child_subreaper = !!arg2;
        return 0;
    case PR_GET_CHILD_SUBREAPER:
        return put_user((int)me->signal->is_child_subreaper, (int *)arg2) ? -EFAULT : 0;
    case PR_SET_NO_NEW_PRIVS:
        if (arg2 != 1 || arg3 || arg4 || arg5)
            return -EINVAL;
        task_set_no_new_privs(me);
        return 0;
    case PR_GET_NO_NEW_PRIVS:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        return task_no_new_privs(me) ? 1 : 0;
    case PR_SET_THP_DISABLE: {
        if (arg3 || arg4 || arg5)
            return -EINVAL;
        struct mm_struct *mm = current_mm();
        down_write(&mm->mmap_sem);
        if (arg2)
            mm->def_flags |= VM_NOHUGEPAGE;
        else
            mm->def_flags &= ~VM_NOHUGEPAGE;
        up_write(&mm->mmap_sem);
        return 0;
    }
    case PR_GET_THP_DISABLE:
        if (arg2 || arg3 || arg4 || arg5)
            return -EINVAL;
        return !!(current_mm()->def_flags & VM_NOHUGEPAGE);
    case PR_SET_FP_MODE:
        return mips_set_process_fp_mode(me, (unsigned int)arg2);
    case PR_GET_FP_MODE:
        return mips_get_process_fp_mode(me);
    default:
        return -EINVAL;
    }
}
