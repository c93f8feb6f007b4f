// Pipes and FIFOs: a ring of page slots between the open files of two ends.
// Anonymous pipes live on the internal file system pipefs; FIFOs attach the
// same ring to an inode of any file system on first open.
#include <asm/uaccess.h>
#include <uapi/asm/ioctls.h>
#include <vexlo/cred.h>
#include <vexlo/fasync.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/gfp.h>
#include <vexlo/init.h>
#include <vexlo/mm.h>
#include <vexlo/mount.h>
#include <vexlo/pagemap.h>
#include <vexlo/pipe_fs_i.h>
#include <vexlo/poll.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/sysctl.h>
#include <vexlo/uio.h>
#include <vexlo/utility.h>
#include "internal.h"

#define SIGPIPE_SIGNAL 13
#define CAP_SYS_RESOURCE 24

extern "C" {

unsigned int pipe_max_size = 1048576;
unsigned int pipe_min_size = PAGE_SIZE;

static struct vfsmount *pipe_mnt;

void pipe_lock(struct pipe_inode_info *pipe)
{
    if (pipe->files)
        mutex_lock(&pipe->lock);
}

void pipe_unlock(struct pipe_inode_info *pipe)
{
    if (pipe->files)
        mutex_unlock(&pipe->lock);
}

void pipe_double_lock(struct pipe_inode_info *a, struct pipe_inode_info *b)
{
    BUG_ON(a == b);
    if (a < b) {
        pipe_lock(a);
        pipe_lock(b);
    } else {
        pipe_lock(b);
        pipe_lock(a);
    }
}

/* One interruptible sleep with the pipe unlocked; the caller re-checks. */
void pipe_wait(struct pipe_inode_info *pipe)
{
    DEFINE_WAIT(wait);
    prepare_to_wait(&pipe->waitq, &wait, TASK_INTERRUPTIBLE);
    pipe_unlock(pipe);
    schedule();
    finish_wait(&pipe->waitq, &wait);
    pipe_lock(pipe);
}

// A sleeper joins the wait queue while it holds the pipe lock, and every
// change it waits for is made under that lock, so an empty queue seen after
// the change means nobody is asleep on it and the wake-up has nothing to do.
static inline bool pipe_has_sleeper(struct pipe_inode_info *pipe)
{
    smp_mb();
    return waitqueue_active(&pipe->waitq);
}

void pipe_wake_readers(struct pipe_inode_info *pipe)
{
    if (pipe_has_sleeper(pipe))
        __wake_up_sync_key(&pipe->waitq, TASK_INTERRUPTIBLE, 1, poll_key(POLLIN | POLLRDNORM));
    kill_fasync(&pipe->async_readers, SIGIO_SIGNAL, POLL_IN);
}

void pipe_wake_writers(struct pipe_inode_info *pipe)
{
    if (pipe_has_sleeper(pipe))
        __wake_up_sync_key(&pipe->waitq, TASK_INTERRUPTIBLE, 1, poll_key(POLLOUT));
    kill_fasync(&pipe->async_writers, SIGIO_SIGNAL, POLL_OUT);
}

int generic_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buf *) { return 0; }
void generic_pipe_buf_get(struct pipe_inode_info *, struct pipe_buf *buf) { get_page(buf->page); }
void generic_pipe_buf_release(struct pipe_inode_info *, struct pipe_buf *buf) { put_page(buf->page); }
int generic_pipe_buf_nosteal(struct pipe_inode_info *, struct pipe_buf *) { return 1; }

int generic_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buf *buf)
{
    if (page_count(buf->page) == 1) {
        lock_page(buf->page);
        return 0;
    }
    return 1;
}

/* A page nobody else holds becomes the pipe's spare for the next write. */
static void anon_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buf *buf)
{
    struct page *page = buf->page;
    if (page_count(page) == 1 && !pipe->spare_page)
        pipe->spare_page = page;
    else
        put_page(page);
}

const struct pipe_buf_operations anon_pipe_buf_ops = {
    .mergeable = 1,
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

const struct pipe_buf_operations packet_pipe_buf_ops = {
    .mergeable = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = anon_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

static ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to)
{
    size_t total_len = iov_iter_count(to);
    struct file *filp = iocb->ki_filp;
    struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
    bool do_wakeup = false;
    ssize_t ret = 0;

    if (total_len == 0)
        return 0;
    pipe_lock(pipe);
    for (;;) {
        if (pipe->nr_full) {
            struct pipe_buf *buf = &pipe->slots[pipe->head];
            size_t chars = min_t(size_t, buf->len, total_len);
            int error = pipe_buf_confirm(pipe, buf);
            if (error) {
                if (!ret)
                    ret = error;
                break;
            }
            size_t written = copy_page_to_iter(buf->page, buf->offset, chars, to);
            if (written < chars) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            ret += chars;
            buf->offset += chars;
            buf->len -= chars;
            // A packet is read whole or its rest is dropped.
            if (buf->flags & PIPE_BUF_PACKET) {
                total_len = chars;
                buf->len = 0;
            }
            if (!buf->len) {
                pipe_buf_release(pipe, buf);
                pipe->head = pipe_slot(pipe, pipe->head + 1);
                pipe->nr_full--;
                do_wakeup = true;
            }
            total_len -= chars;
            if (!total_len)
                break;
            if (pipe->nr_full)
                continue;
        }
        if (!pipe->writers)
            break;
        if (!pipe->blocked_writers) {
            if (ret)
                break;
            if (filp->f_flags & O_NONBLOCK) {
                ret = -EAGAIN;
                break;
            }
        }
        if (signal_pending(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        if (do_wakeup) {
            pipe_wake_writers(pipe);
            do_wakeup = false;
        }
        pipe_wait(pipe);
    }
    pipe_unlock(pipe);
    if (do_wakeup)
        pipe_wake_writers(pipe);
    if (ret > 0)
        file_accessed(filp);
    return ret;
}

static bool is_packetized(struct file *file) { return (file->f_flags & O_DIRECT) != 0; }

static ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *filp = iocb->ki_filp;
    struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
    size_t total_len = iov_iter_count(from);
    bool do_wakeup = false;
    ssize_t ret = 0;

    if (total_len == 0)
        return 0;
    pipe_lock(pipe);
    if (!pipe->readers) {
        send_sig(SIGPIPE_SIGNAL, current, 0);
        ret = -EPIPE;
        goto out;
    }

    // Only the part beyond a whole number of pages may join the newest slot.
    {
        size_t chars = total_len & (PAGE_SIZE - 1);
        if (pipe->nr_full && chars != 0) {
            struct pipe_buf *buf = &pipe->slots[pipe_slot(pipe, pipe->head + pipe->nr_full - 1)];
            size_t offset = buf->offset + buf->len;
            if (buf->ops->mergeable && offset + chars <= PAGE_SIZE) {
                ret = pipe_buf_confirm(pipe, buf);
                if (ret)
                    goto out;
                if (copy_page_from_iter(buf->page, offset, chars, from) != chars) {
                    ret = -EFAULT;
                    goto out;
                }
                do_wakeup = true;
                buf->len += chars;
                ret = chars;
                if (!iov_iter_count(from))
                    goto out;
            }
        }
    }

    for (;;) {
        if (!pipe->readers) {
            send_sig(SIGPIPE_SIGNAL, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        if (pipe->nr_full < pipe->nr_slots) {
            struct page *page = pipe->spare_page;
            if (!page) {
                page = alloc_page(GFP_KERNEL);
                if (!page) {
                    if (!ret)
                        ret = -ENOMEM;
                    break;
                }
                pipe->spare_page = page;
            }
            do_wakeup = true;
            size_t want = min_t(size_t, iov_iter_count(from), PAGE_SIZE);
            size_t copied = copy_page_from_iter(page, 0, want, from);
            if (copied < want && iov_iter_count(from)) {
                if (!ret)
                    ret = -EFAULT;
                break;
            }
            ret += copied;
            struct pipe_buf *buf = &pipe->slots[pipe_slot(pipe, pipe->head + pipe->nr_full)];
            buf->page = page;
            buf->offset = 0;
            buf->len = copied;
            buf->private_word = 0;
            if (is_packetized(filp)) {
                buf->ops = &packet_pipe_buf_ops;
                buf->flags = PIPE_BUF_PACKET;
            } else {
                buf->ops = &anon_pipe_buf_ops;
                buf->flags = 0;
            }
            pipe->nr_full++;
            pipe->spare_page = nullptr;
            if (!iov_iter_count(from))
                break;
        }
        if (pipe->nr_full < pipe->nr_slots)
            continue;
        if (filp->f_flags & O_NONBLOCK) {
            if (!ret)
                ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        if (do_wakeup) {
            pipe_wake_readers(pipe);
            do_wakeup = false;
        }
        pipe->blocked_writers++;
        pipe_wait(pipe);
        pipe->blocked_writers--;
    }
out:
    pipe_unlock(pipe);
    if (do_wakeup)
        pipe_wake_readers(pipe);
    // Within one tick of the clock the times are already current: no need
    // to hold off a freeze for nothing.
    if (ret > 0 && file_update_time_due(filp) && sb_start_write_trylock(file_inode(filp)->i_sb)) {
        int err = file_update_time(filp);
        if (err)
            ret = err;
        sb_end_write(file_inode(filp)->i_sb);
    }
    return ret;
}

static long pipe_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
    if (cmd != FIONREAD)
        return -ENOIOCTLCMD;
    pipe_lock(pipe);
    int count = 0;
    for (unsigned i = 0; i < pipe->nr_full; i++)
        count += pipe->slots[pipe_slot(pipe, pipe->head + i)].len;
    pipe_unlock(pipe);
    return put_user(count, (int *)arg);
}

static unsigned int pipe_poll(struct file *filp, poll_table *wait)
{
    struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
    poll_wait(filp, &pipe->waitq, wait);
    // Pairs with pipe_has_sleeper: either the waker sees this entry on the
    // queue or this read sees the waker's change.
    smp_mb();
    unsigned nr_full = READ_ONCE(pipe->nr_full);
    unsigned int mask = 0;
    if (filp->f_mode & FMODE_READ) {
        mask = nr_full > 0 ? POLLIN | POLLRDNORM : 0;
        if (!pipe->writers && filp->f_version != pipe->writer_opens)
            mask |= POLLHUP;
    }
    if (filp->f_mode & FMODE_WRITE) {
        mask |= nr_full < pipe->nr_slots ? POLLOUT | POLLWRNORM : 0;
        if (!pipe->readers)
            mask |= POLLERR;
    }
    return mask;
}

static void put_pipe_info(struct inode *inode, struct pipe_inode_info *pipe)
{
    bool kill = false;
    spin_lock(&inode->i_lock);
    if (!--pipe->files) {
        inode->i_pipe = nullptr;
        kill = true;
    }
    spin_unlock(&inode->i_lock);
    if (kill)
        free_pipe_info(pipe);
}

static int pipe_release(struct inode *inode, struct file *file)
{
    struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(file->private_data);
    pipe_lock(pipe);
    if (file->f_mode & FMODE_READ)
        pipe->readers--;
    if (file->f_mode & FMODE_WRITE)
        pipe->writers--;
    if (pipe->readers || pipe->writers) {
        __wake_up_sync_key(&pipe->waitq, TASK_INTERRUPTIBLE, 1,
                           poll_key(POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM | POLLERR | POLLHUP));
        kill_fasync(&pipe->async_readers, SIGIO_SIGNAL, POLL_IN);
        kill_fasync(&pipe->async_writers, SIGIO_SIGNAL, POLL_OUT);
    }
    pipe_unlock(pipe);
    put_pipe_info(inode, pipe);
    return 0;
}

static int pipe_fasync(int fd, struct file *filp, int on)
{
    struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
    int retval = 0;
    pipe_lock(pipe);
    if (filp->f_mode & FMODE_READ)
        retval = fasync_helper(fd, filp, on, &pipe->async_readers);
    if ((filp->f_mode & FMODE_WRITE) && retval >= 0) {
        retval = fasync_helper(fd, filp, on, &pipe->async_writers);
        if (retval < 0 && (filp->f_mode & FMODE_READ))
            fasync_helper(-1, filp, 0, &pipe->async_readers);
    }
    pipe_unlock(pipe);
    return retval;
}

struct pipe_inode_info *alloc_pipe_info(void)
{
    auto *pipe = static_cast<struct pipe_inode_info *>(kzalloc(sizeof(struct pipe_inode_info), GFP_KERNEL));
    if (!pipe)
        return nullptr;
    pipe->slots = static_cast<struct pipe_buf *>(kcalloc(PIPE_DEF_BUFFERS, sizeof(struct pipe_buf), GFP_KERNEL));
    if (!pipe->slots) {
        kfree(pipe);
        return nullptr;
    }
    init_waitqueue_head(&pipe->waitq);
    pipe->reader_opens = pipe->writer_opens = 1;
    pipe->nr_slots = PIPE_DEF_BUFFERS;
    mutex_init(&pipe->lock);
    return pipe;
}

void free_pipe_info(struct pipe_inode_info *pipe)
{
    for (unsigned i = 0; i < pipe->nr_slots; i++) {
        struct pipe_buf *buf = &pipe->slots[i];
        if (buf->ops)
            pipe_buf_release(pipe, buf);
    }
    if (pipe->spare_page)
        put_page(pipe->spare_page);
    kfree(pipe->slots);
    kfree(pipe);
}

static int fifo_open(struct inode *inode, struct file *filp);

const struct file_operations pipefifo_fops = {
    .llseek = no_llseek,
    .read_iter = pipe_read,
    .write_iter = pipe_write,
    .poll = pipe_poll,
    .unlocked_ioctl = pipe_ioctl,
    .open = fifo_open,
    .release = pipe_release,
    .fasync = pipe_fasync,
};

struct pipe_inode_info *get_pipe_info(struct file *file)
{
    return file->f_op == &pipefifo_fops ? static_cast<struct pipe_inode_info *>(file->private_data) : nullptr;
}

static bool is_pipefs(struct inode *inode) { return inode->i_sb->s_magic == PIPEFS_MAGIC; }

/* Sleeps until the counter moves on from its value at entry (a partner end
 * opened); -ERESTARTSYS when a signal comes first. */
static int wait_for_partner(struct pipe_inode_info *pipe, unsigned int *cnt)
{
    unsigned int cur = *cnt;
    while (cur == *cnt) {
        pipe_wait(pipe);
        if (signal_pending(current))
            break;
    }
    return cur == *cnt ? -ERESTARTSYS : 0;
}

static void wake_up_partner(struct pipe_inode_info *pipe) { wake_up_interruptible(&pipe->waitq); }

static int fifo_open(struct inode *inode, struct file *filp)
{
    struct pipe_inode_info *pipe;
    bool is_pipe = is_pipefs(inode);
    int ret;

    filp->f_version = 0;
    spin_lock(&inode->i_lock);
    if (inode->i_pipe) {
        pipe = inode->i_pipe;
        pipe->files++;
        spin_unlock(&inode->i_lock);
    } else {
        spin_unlock(&inode->i_lock);
        pipe = alloc_pipe_info();
        if (!pipe)
            return -ENOMEM;
        pipe->files = 1;
        spin_lock(&inode->i_lock);
        if (unlikely(inode->i_pipe)) {
            inode->i_pipe->files++;
            spin_unlock(&inode->i_lock);
            free_pipe_info(pipe);
            pipe = inode->i_pipe;
        } else {
            inode->i_pipe = pipe;
            spin_unlock(&inode->i_lock);
        }
    }
    filp->private_data = pipe;
    pipe_lock(pipe);
    filp->f_mode &= (FMODE_READ | FMODE_WRITE);

    switch (filp->f_mode) {
    case FMODE_READ:
        pipe->reader_opens++;
        if (pipe->readers++ == 0)
            wake_up_partner(pipe);
        if (!is_pipe && !pipe->writers) {
            if (filp->f_flags & O_NONBLOCK) {
                // No hang-up until a first writer came and went.
                filp->f_version = pipe->writer_opens;
            } else if (wait_for_partner(pipe, &pipe->writer_opens)) {
                if (!--pipe->readers)
                    wake_up_partner(pipe);
                ret = -ERESTARTSYS;
                goto err;
            }
        }
        break;
    case FMODE_WRITE:
        ret = -ENXIO;
        if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers)
            goto err;
        pipe->writer_opens++;
        if (!pipe->writers++)
            wake_up_partner(pipe);
        if (!is_pipe && !pipe->readers && wait_for_partner(pipe, &pipe->reader_opens)) {
            if (!--pipe->writers)
                wake_up_partner(pipe);
            ret = -ERESTARTSYS;
            goto err;
        }
        break;
    case FMODE_READ | FMODE_WRITE:
        pipe->readers++;
        pipe->writers++;
        pipe->reader_opens++;
        pipe->writer_opens++;
        if (pipe->readers == 1 || pipe->writers == 1)
            wake_up_partner(pipe);
        break;
    default:
        ret = -EINVAL;
        goto err;
    }
    pipe_unlock(pipe);
    return 0;
err:
    pipe_unlock(pipe);
    put_pipe_info(inode, pipe);
    return ret;
}

static char *pipefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
    // Path builders expect the name at the end of the buffer.
    char temp[32];
    int sz = snprintf(temp, sizeof(temp), "pipe:[%lu]", dentry->d_inode->i_ino) + 1;
    if (sz > (int)sizeof(temp) || sz > buflen)
        return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
    buffer += buflen - sz;
    return static_cast<char *>(memcpy(buffer, temp, sz));
}

static const struct dentry_operations pipefs_dentry_operations = {
    .dname = pipefs_dname,
};

static const struct super_operations pipefs_ops = {
    .statfs = simple_statfs,
};

static struct inode *get_pipe_inode(void)
{
    struct inode *inode = new_inode_pseudo(pipe_mnt->mnt_sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    struct pipe_inode_info *pipe = alloc_pipe_info();
    if (!pipe) {
        iput(inode);
        return nullptr;
    }
    inode->i_pipe = pipe;
    pipe->files = 2;
    pipe->readers = pipe->writers = 1;
    inode->i_fop = &pipefifo_fops;
    // Marked dirty so that it is never queued for writeback.
    inode->i_state = I_DIRTY;
    inode->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
    return inode;
}

int create_pipe_files(struct file **res, int flags)
{
    struct inode *inode = get_pipe_inode();
    if (!inode)
        return -ENFILE;
    static const struct qstr empty_name = QSTR_INIT("", 0);
    struct path path;
    int err = -ENOMEM;
    path.dentry = d_alloc_pseudo(pipe_mnt->mnt_sb, &empty_name);
    if (!path.dentry)
        goto err_inode;
    path.mnt = mntget(pipe_mnt);
    d_instantiate(path.dentry, inode);

    {
        err = -ENFILE;
        struct file *f = alloc_file(&path, FMODE_WRITE, &pipefifo_fops);
        if (IS_ERR(f))
            goto err_dentry;
        f->f_flags = O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT));
        f->private_data = inode->i_pipe;

        path_get(&path);
        struct file *r = alloc_file(&path, FMODE_READ, &pipefifo_fops);
        if (IS_ERR(r)) {
            path_put(&path);
            put_filp(f);
            goto err_dentry;
        }
        r->f_flags = O_RDONLY | (flags & O_NONBLOCK);
        r->private_data = inode->i_pipe;
        res[0] = r;
        res[1] = f;
        return 0;
    }

err_dentry:
    free_pipe_info(inode->i_pipe);
    path_put(&path);
    return err;
err_inode:
    free_pipe_info(inode->i_pipe);
    iput(inode);
    return err;
}

static int __do_pipe_flags(int *fd, struct file **files, int flags)
{
    if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT))
        return -EINVAL;
    int error = create_pipe_files(files, flags);
    if (error)
        return error;
    error = get_unused_fd_flags(flags);
    if (error < 0)
        goto err_files;
    fd[0] = error;
    error = get_unused_fd_flags(flags);
    if (error < 0)
        goto err_fd0;
    fd[1] = error;
    return 0;
err_fd0:
    put_unused_fd(fd[0]);
err_files:
    fput(files[0]);
    fput(files[1]);
    return error;
}

int do_pipe_flags(int *fd, int flags)
{
    struct file *files[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (!error) {
        fd_install(fd[0], files[0]);
        fd_install(fd[1], files[1]);
    }
    return error;
}

long sys_pipe2(int *fildes, int flags)
{
    struct file *files[2];
    int fd[2];
    int error = __do_pipe_flags(fd, files, flags);
    if (!error) {
        if (unlikely(copy_to_user(fildes, fd, sizeof(fd)))) {
            fput(files[0]);
            fput(files[1]);
            put_unused_fd(fd[0]);
            put_unused_fd(fd[1]);
            error = -EFAULT;
        } else {
            fd_install(fd[0], files[0]);
            fd_install(fd[1], files[1]);
        }
    }
    return error;
}

long sys_pipe(int *fildes) { return sys_pipe2(fildes, 0); }

/* Pages for a requested size: rounded up to a power of two; 0 when the
 * request is 0 or too large to count. */
static unsigned long round_pipe_size(unsigned int size)
{
    unsigned long nr_pages = ((unsigned long)size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if (nr_pages == 0)
        return 0;
    unsigned long pow = 1;
    while (pow < nr_pages)
        pow <<= 1;
    return pow;
}

static long pipe_set_size(struct pipe_inode_info *pipe, unsigned long nr_pages)
{
    if (nr_pages < pipe->nr_full)
        return -EBUSY;
    auto *slots = static_cast<struct pipe_buf *>(kcalloc(nr_pages, sizeof(struct pipe_buf), GFP_KERNEL | __GFP_NOWARN));
    if (unlikely(!slots))
        return -ENOMEM;
    if (pipe->nr_full) {
        unsigned head = pipe->head;
        unsigned tail = head + pipe->nr_full;
        if (tail <= pipe->nr_slots) {
            memcpy(slots, pipe->slots + head, pipe->nr_full * sizeof(struct pipe_buf));
        } else {
            unsigned first = pipe->nr_slots - head;
            memcpy(slots, pipe->slots + head, first * sizeof(struct pipe_buf));
            memcpy(slots + first, pipe->slots, (tail & (pipe->nr_slots - 1)) * sizeof(struct pipe_buf));
        }
    }
    pipe->head = 0;
    kfree(pipe->slots);
    pipe->slots = slots;
    pipe->nr_slots = nr_pages;
    return nr_pages * PAGE_SIZE;
}

long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct pipe_inode_info *pipe = get_pipe_info(file);
    if (!pipe)
        return -EBADF;
    long ret;
    pipe_lock(pipe);
    switch (cmd) {
    case F_SETPIPE_SZ: {
        unsigned long nr_pages = round_pipe_size((unsigned int)arg);
        ret = -EINVAL;
        if (!nr_pages || nr_pages >= (1UL << 20))
            break;
        ret = -EPERM;
        if (!capable(CAP_SYS_RESOURCE) && (unsigned int)arg > pipe_max_size)
            break;
        ret = pipe_set_size(pipe, nr_pages);
        break;
    }
    case F_GETPIPE_SZ:
        ret = pipe->nr_slots * PAGE_SIZE;
        break;
    default:
        ret = -EINVAL;
        break;
    }
    pipe_unlock(pipe);
    return ret;
}

static struct dentry *pipefs_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
    return mount_pseudo_flags(fs_type, flags, &pipefs_ops, &pipefs_dentry_operations, PIPEFS_MAGIC);
}

static struct file_system_type pipe_fs_type = {
    .name = "pipefs",
    .mount = pipefs_mount,
    .kill_sb = kill_anon_super,
};

static int __init init_pipe_fs(void)
{
    int err = register_filesystem(&pipe_fs_type);
    if (!err) {
        pipe_mnt = kern_mount(&pipe_fs_type);
        if (IS_ERR(pipe_mnt)) {
            err = PTR_ERR(pipe_mnt);
            unregister_filesystem(&pipe_fs_type);
        }
    }
    return err;
}
/* fs/pipe-max-size: a size accepted for the limit is kept as whole pages,
 * rounded up to a power of two like the sizes callers ask for. */
int pipe_proc_fn(struct ctl_table *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buf, lenp, ppos);
    if (ret < 0 || !write)
        return ret;
    pipe_max_size = (unsigned int)(round_pipe_size(pipe_max_size) * PAGE_SIZE);
    return ret;
}

fs_initcall(init_pipe_fs);

}  // extern "C"
