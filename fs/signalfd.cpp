// signalfd: a descriptor that holds a set of signals. Reads dequeue pending
// signals of that set from the reading task and polls report them, both
// waiting on the signal-handler table's queue, which the signal code wakes
// whenever it queues a signal.
#include <asm/uaccess.h>
#include <vexlo/anon_inodes.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/poll.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/seq_file.h>
#include <vexlo/signalfd.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {

void render_sigset_t(struct seq_file *m, const char *header, const sigset_t *set);

#define POLLFREE 0x4000  // wake-up key: the queue is going away

struct signalfd_ctx {
    sigset_t sigmask;  // the signals reads skip: the complement of the set
};

void signalfd_cleanup(struct sighand_struct *sighand)
{
    wait_queue_head_t *wqh = &sighand->signalfd_wqh;
    if (likely(!waitqueue_active(wqh)))
        return;
    // Waiters such as epoll items unhook themselves; those that looked at
    // the queue just before finish before the table is freed.
    __wake_up(wqh, TASK_NORMAL, 0, poll_key(POLLHUP | POLLFREE));
    synchronize_rcu();
}

static int signalfd_release(struct inode *inode, struct file *file)
{
    kfree(file->private_data);
    return 0;
}

static unsigned int signalfd_poll(struct file *file, poll_table *wait)
{
    auto *ctx = static_cast<struct signalfd_ctx *>(file->private_data);
    poll_wait(file, &current->sighand->signalfd_wqh, wait);
    unsigned int events = 0;
    spin_lock_irq(&current->sighand->siglock);
    if (next_signal(&current->pending, &ctx->sigmask) || next_signal(&current->signal->shared_pending, &ctx->sigmask))
        events |= POLLIN;
    spin_unlock_irq(&current->sighand->siglock);
    return events;
}

/* Fills one user record by the signal code's class. */
static int signalfd_copyinfo(struct signalfd_siginfo *uinfo, const siginfo_t *kinfo)
{
    struct signalfd_siginfo new_info;
    memset(&new_info, 0, sizeof(new_info));
    new_info.ssi_signo = static_cast<u32>(kinfo->si_signo);
    new_info.ssi_errno = kinfo->si_errno;
    new_info.ssi_code = static_cast<s16>(kinfo->si_code);
    switch (static_cast<u32>(kinfo->si_code) & __SI_MASK) {
    case __SI_KILL:
        new_info.ssi_pid = static_cast<u32>(kinfo->si_pid);
        new_info.ssi_uid = kinfo->si_uid;
        break;
    case __SI_TIMER:
        new_info.ssi_tid = static_cast<u32>(kinfo->si_timerid);
        new_info.ssi_overrun = static_cast<u32>(kinfo->si_overrun);
        new_info.ssi_ptr = static_cast<u64>(static_cast<s64>(reinterpret_cast<long>(kinfo->si_ptr)));
        new_info.ssi_int = kinfo->si_int;
        break;
    case __SI_POLL:
        new_info.ssi_band = static_cast<u32>(kinfo->si_band);
        new_info.ssi_fd = kinfo->si_fd;
        break;
    case __SI_FAULT:
        new_info.ssi_addr = static_cast<u64>(static_cast<s64>(reinterpret_cast<long>(kinfo->si_addr)));
        // Memory-failure codes carry the size of the lost area.
        if (kinfo->si_signo == SIGBUS && (kinfo->si_code == 0x30004 || kinfo->si_code == 0x30005))
            new_info.ssi_addr_lsb = static_cast<u16>(kinfo->si_addr_lsb);
        break;
    case __SI_CHLD:
        new_info.ssi_pid = static_cast<u32>(kinfo->si_pid);
        new_info.ssi_uid = kinfo->si_uid;
        new_info.ssi_status = kinfo->si_status;
        new_info.ssi_utime = static_cast<u64>(static_cast<s64>(kinfo->si_utime));
        new_info.ssi_stime = static_cast<u64>(static_cast<s64>(kinfo->si_stime));
        break;
    default:
        // Real-time, message-queue and user-queued codes.
        new_info.ssi_pid = static_cast<u32>(kinfo->si_pid);
        new_info.ssi_uid = kinfo->si_uid;
        new_info.ssi_ptr = static_cast<u64>(static_cast<s64>(reinterpret_cast<long>(kinfo->si_ptr)));
        new_info.ssi_int = kinfo->si_int;
        break;
    }
    return copy_to_user(uinfo, &new_info, sizeof(new_info)) ? -EFAULT : 0;
}

static ssize_t signalfd_dequeue(struct signalfd_ctx *ctx, siginfo_t *info, int nonblock)
{
    spin_lock_irq(&current->sighand->siglock);
    ssize_t ret = dequeue_signal(current, &ctx->sigmask, info);
    if (ret != 0 || nonblock) {
        spin_unlock_irq(&current->sighand->siglock);
        return ret ? ret : -EAGAIN;
    }
    DECLARE_WAITQUEUE(wait, current);
    add_wait_queue(&current->sighand->signalfd_wqh, &wait);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        ret = dequeue_signal(current, &ctx->sigmask, info);
        if (ret != 0)
            break;
        // A signal outside the set that will be delivered stops the read.
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        spin_unlock_irq(&current->sighand->siglock);
        schedule();
        spin_lock_irq(&current->sighand->siglock);
    }
    spin_unlock_irq(&current->sighand->siglock);
    remove_wait_queue(&current->sighand->signalfd_wqh, &wait);
    __set_current_state(TASK_RUNNING);
    return ret;
}

static ssize_t signalfd_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    auto *ctx = static_cast<struct signalfd_ctx *>(file->private_data);
    auto *siginfo = reinterpret_cast<struct signalfd_siginfo *>(buf);
    count /= sizeof(struct signalfd_siginfo);
    if (!count)
        return -EINVAL;
    int nonblock = file->f_flags & O_NONBLOCK;
    ssize_t ret, total = 0;
    siginfo_t info;
    do {
        ret = signalfd_dequeue(ctx, &info, nonblock);
        if (unlikely(ret <= 0))
            break;
        ret = signalfd_copyinfo(siginfo, &info);
        if (ret < 0)
            break;
        siginfo++;
        total += sizeof(struct signalfd_siginfo);
        // Only the first record waits.
        nonblock = 1;
    } while (--count);
    return total ? total : ret;
}

static void signalfd_show_fdinfo(struct seq_file *m, struct file *f)
{
    auto *ctx = static_cast<struct signalfd_ctx *>(f->private_data);
    sigset_t sigmask;
    for (int i = 0; i < _NSIG_WORDS; i++)
        sigmask.sig[i] = ~ctx->sigmask.sig[i];
    render_sigset_t(m, "sigmask:\t", &sigmask);
}

static const struct file_operations signalfd_fops = {
    .llseek = noop_llseek,
    .read = signalfd_read,
    .poll = signalfd_poll,
    .release = signalfd_release,
    .show_fdinfo = signalfd_show_fdinfo,
};

long sys_signalfd4(int ufd, sigset_t *user_mask, size_t sizemask, int flags)
{
    if (flags & ~(O_CLOEXEC | O_NONBLOCK))
        return -EINVAL;
    sigset_t mask;
    if (sizemask != sizeof(sigset_t) || copy_from_user(&mask, user_mask, sizeof(mask)))
        return -EINVAL;
    // SIGKILL and SIGSTOP can never be read.
    sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
    for (int i = 0; i < _NSIG_WORDS; i++)
        mask.sig[i] = ~mask.sig[i];

    if (ufd == -1) {
        auto *ctx = static_cast<struct signalfd_ctx *>(kmalloc(sizeof(struct signalfd_ctx), GFP_KERNEL));
        if (!ctx)
            return -ENOMEM;
        ctx->sigmask = mask;
        ufd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx, O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
        if (ufd < 0)
            kfree(ctx);
        return ufd;
    }
    struct fd f = fdget(ufd);
    if (!f.file)
        return -EBADF;
    if (f.file->f_op != &signalfd_fops) {
        fdput(f);
        return -EINVAL;
    }
    auto *ctx = static_cast<struct signalfd_ctx *>(f.file->private_data);
    spin_lock_irq(&current->sighand->siglock);
    ctx->sigmask = mask;
    spin_unlock_irq(&current->sighand->siglock);
    // Sleeping readers look again with the new set.
    wake_up(&current->sighand->signalfd_wqh);
    fdput(f);
    return ufd;
}

long sys_signalfd(int ufd, sigset_t *user_mask, size_t sizemask) { return sys_signalfd4(ufd, user_mask, sizemask, 0); }

}  // extern "C"
