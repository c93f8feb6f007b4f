// eventfd: a 64-bit counter behind a descriptor. Writes add, reads take the
// whole count (or one in semaphore mode), polls report whether either side
// would block. Kernel users add with eventfd_signal, also from interrupts,
// so the count is only touched under the wait queue's lock with interrupts off.
#include <asm/uaccess.h>
#include <vexlo/anon_inodes.h>
#include <vexlo/eventfd.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/kref.h>
#include <vexlo/poll.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>

extern "C" {

struct eventfd_ctx {
    struct kref refcount;  // the file's, plus one per kernel user
    wait_queue_head_t wqh;  // its lock guards count
    u64 count;
    unsigned int flags;
};

#define EFD_SHARED_FCNTL_FLAGS (O_CLOEXEC | O_NONBLOCK)
#define EFD_FLAGS_SET (EFD_SHARED_FCNTL_FLAGS | EFD_SEMAPHORE)
#define EVENTFD_MAX ULLONG_MAX

u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n)
{
    vx::spin_guard_irqsave g(ctx->wqh.lock);
    // Saturates at the top value, which polls report as an error.
    if (EVENTFD_MAX - ctx->count < n)
        n = EVENTFD_MAX - ctx->count;
    ctx->count += n;
    if (waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_INTERRUPTIBLE, poll_key(POLLIN));
    return n;
}

static void eventfd_free(struct kref *kref)
{
    kfree(container_of(kref, struct eventfd_ctx, refcount));
}

struct eventfd_ctx *eventfd_ctx_get(struct eventfd_ctx *ctx)
{
    kref_get(&ctx->refcount);
    return ctx;
}

void eventfd_ctx_put(struct eventfd_ctx *ctx) { kref_put(&ctx->refcount, eventfd_free); }

static int eventfd_release(struct inode *inode, struct file *file)
{
    auto *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
    // Kernel users watching the queue learn that the file is gone.
    __wake_up(&ctx->wqh, TASK_NORMAL, 0, poll_key(POLLHUP));
    eventfd_ctx_put(ctx);
    return 0;
}

static unsigned int eventfd_poll(struct file *file, poll_table *wait)
{
    auto *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
    poll_wait(file, &ctx->wqh, wait);
    smp_rmb();
    u64 count = READ_ONCE(ctx->count);
    unsigned int events = 0;
    if (count > 0)
        events |= POLLIN;
    if (count == EVENTFD_MAX)
        events |= POLLERR;
    if (EVENTFD_MAX - 1 > count)
        events |= POLLOUT;
    return events;
}

// Takes what a read takes; the queue's lock is held. An empty counter gives
// nothing, in semaphore mode too: kernel waiters read without checking first.
static void eventfd_ctx_do_read(struct eventfd_ctx *ctx, u64 *cnt)
{
    *cnt = (ctx->flags & EFD_SEMAPHORE) && ctx->count ? 1 : ctx->count;
    ctx->count -= *cnt;
}

int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, wait_queue_t *wait, u64 *cnt)
{
    vx::spin_guard_irqsave g(ctx->wqh.lock);
    eventfd_ctx_do_read(ctx, cnt);
    list_del_init(&wait->task_list);
    if (*cnt != 0 && waitqueue_active(&ctx->wqh))
        __wake_up_locked_key(&ctx->wqh, TASK_INTERRUPTIBLE, poll_key(POLLOUT));
    return *cnt != 0 ? 0 : -EAGAIN;
}

static bool eventfd_readable(struct eventfd_ctx *ctx, u64) { return ctx->count > 0; }
static bool eventfd_fits(struct eventfd_ctx *ctx, u64 n) { return EVENTFD_MAX - ctx->count > n; }

/* Sleeps on the counter's queue, lock held on entry and exit, until
 * ready(ctx, n) holds or a signal is pending (-ERESTARTSYS). */
static int eventfd_wait_locked(struct eventfd_ctx *ctx, bool (*ready)(struct eventfd_ctx *, u64), u64 n)
{
    DECLARE_WAITQUEUE(wait, current);
    list_add_tail(&wait.task_list, &ctx->wqh.task_list);
    int res = 0;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (ready(ctx, n))
            break;
        if (signal_pending(current)) {
            res = -ERESTARTSYS;
            break;
        }
        spin_unlock_irq(&ctx->wqh.lock);
        schedule();
        spin_lock_irq(&ctx->wqh.lock);
    }
    list_del(&wait.task_list);
    __set_current_state(TASK_RUNNING);
    return res;
}

ssize_t eventfd_ctx_read(struct eventfd_ctx *ctx, int no_wait, u64 *cnt)
{
    spin_lock_irq(&ctx->wqh.lock);
    *cnt = 0;
    ssize_t res = 0;
    if (ctx->count == 0) {
        if (no_wait)
            res = -EAGAIN;
        else
            res = eventfd_wait_locked(ctx, eventfd_readable, 0);
    }
    if (res == 0) {
        eventfd_ctx_do_read(ctx, cnt);
        if (waitqueue_active(&ctx->wqh))
            __wake_up_locked_key(&ctx->wqh, TASK_INTERRUPTIBLE, poll_key(POLLOUT));
    }
    spin_unlock_irq(&ctx->wqh.lock);
    return res;
}

static ssize_t eventfd_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    auto *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
    if (count < sizeof(u64))
        return -EINVAL;
    u64 cnt;
    ssize_t res = eventfd_ctx_read(ctx, file->f_flags & O_NONBLOCK, &cnt);
    if (res < 0)
        return res;
    return copy_to_user(buf, &cnt, sizeof(cnt)) ? -EFAULT : static_cast<ssize_t>(sizeof(cnt));
}

static ssize_t eventfd_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    auto *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
    if (count < sizeof(u64))
        return -EINVAL;
    u64 ucnt;
    if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
        return -EFAULT;
    if (ucnt == EVENTFD_MAX)
        return -EINVAL;
    spin_lock_irq(&ctx->wqh.lock);
    ssize_t res = 0;
    if (!eventfd_fits(ctx, ucnt)) {
        if (file->f_flags & O_NONBLOCK)
            res = -EAGAIN;
        else
            res = eventfd_wait_locked(ctx, eventfd_fits, ucnt);
    }
    if (res == 0) {
        ctx->count += ucnt;
        res = sizeof(ucnt);
        if (waitqueue_active(&ctx->wqh))
            __wake_up_locked_key(&ctx->wqh, TASK_INTERRUPTIBLE, poll_key(POLLIN));
    }
    spin_unlock_irq(&ctx->wqh.lock);
    return res;
}

static void eventfd_show_fdinfo(struct seq_file *m, struct file *f)
{
    auto *ctx = static_cast<struct eventfd_ctx *>(f->private_data);
    u64 count;
    {
        vx::spin_guard_irqsave g(ctx->wqh.lock);
        count = ctx->count;
    }
    seq_printf(m, "eventfd-count: %16llx\n", static_cast<unsigned long long>(count));
}

static const struct file_operations eventfd_fops = {
    .llseek = noop_llseek,
    .read = eventfd_read,
    .write = eventfd_write,
    .poll = eventfd_poll,
    .release = eventfd_release,
    .show_fdinfo = eventfd_show_fdinfo,
};

struct eventfd_ctx *eventfd_ctx_fileget(struct file *file)
{
    if (file->f_op != &eventfd_fops)
        return static_cast<struct eventfd_ctx *>(ERR_PTR(-EINVAL));
    return eventfd_ctx_get(static_cast<struct eventfd_ctx *>(file->private_data));
}

struct file *eventfd_fget(int fd)
{
    struct file *file = fget(fd);
    if (!file)
        return static_cast<struct file *>(ERR_PTR(-EBADF));
    if (file->f_op != &eventfd_fops) {
        fput(file);
        return static_cast<struct file *>(ERR_PTR(-EINVAL));
    }
    return file;
}

struct eventfd_ctx *eventfd_ctx_fdget(int fd)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return static_cast<struct eventfd_ctx *>(ERR_PTR(-EBADF));
    struct eventfd_ctx *ctx = eventfd_ctx_fileget(f.file);
    fdput(f);
    return ctx;
}

struct file *eventfd_file_create(unsigned int count, int flags)
{
    if (flags & ~EFD_FLAGS_SET)
        return static_cast<struct file *>(ERR_PTR(-EINVAL));
    auto *ctx = static_cast<struct eventfd_ctx *>(kmalloc(sizeof(struct eventfd_ctx), GFP_KERNEL));
    if (!ctx)
        return static_cast<struct file *>(ERR_PTR(-ENOMEM));
    kref_init(&ctx->refcount);
    init_waitqueue_head(&ctx->wqh);
    ctx->count = count;
    ctx->flags = static_cast<unsigned int>(flags);
    struct file *file =
        anon_inode_getfile("[eventfd]", &eventfd_fops, ctx, O_RDWR | (flags & EFD_SHARED_FCNTL_FLAGS));
    if (IS_ERR(file))
        kfree(ctx);
    return file;
}

long sys_eventfd2(unsigned int count, int flags)
{
    if (flags & ~EFD_FLAGS_SET)
        return -EINVAL;
    int fd = get_unused_fd_flags(flags & EFD_SHARED_FCNTL_FLAGS);
    if (fd < 0)
        return fd;
    struct file *file = eventfd_file_create(count, flags);
    if (IS_ERR(file)) {
        put_unused_fd(fd);
        return PTR_ERR(file);
    }
    fd_install(fd, file);
    return fd;
}

long sys_eventfd(unsigned int count) { return sys_eventfd2(count, 0); }

}  // extern "C"
