// /dev/kmsg: every opener reads the log one structured record per read,
// from its own position; a write logs one message.
#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/ctype.h>
#include <vexlo/fs.h>
#include <vexlo/math64.h>
#include <vexlo/mutex.h>
#include <vexlo/poll.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

#include "printk_internal.h"

extern "C" {
int dmesg_restrict;
}

namespace {

constexpr size_t CONSOLE_EXT_LOG_MAX = 8192;
constexpr size_t LOG_LINE_MAX = 992 - 1;
constexpr int CAP_SYSLOG = 34;

struct devkmsg_user {
    u64 seq;
    u32 idx;
    u8 prev;
    struct mutex lock;
    char buf[CONSOLE_EXT_LOG_MAX];
};

// Reading the whole log is free unless restricted; restricted reads take
// CAP_SYSLOG (CAP_SYS_ADMIN still works, with a warning once).
int check_read_all_permission()
{
    if (!dmesg_restrict)
        return 0;
    if (capable(CAP_SYSLOG))
        return 0;
    if (capable(CAP_SYS_ADMIN)) {
        static bool warned;
        if (!warned) {
            warned = true;
            printk(KERN_WARNING "%s (%d): Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG "
                                "(deprecated).\n",
                   current->comm, task_pid_nr(current));
        }
        return 0;
    }
    return -EPERM;
}

// Appends s[0..n) with control bytes, bytes from 0x7f and the backslash
// escaped; stops short of the end of the buffer.
size_t append_escaped(char *buf, size_t len, size_t size, const char *s, size_t n)
{
    for (size_t i = 0; i < n && len + 5 < size; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c >= 0x7f || c == '\\')
            len += scnprintf(buf + len, size - len, "\\x%02x", c);
        else
            buf[len++] = (char)c;
    }
    return len;
}

// Renders one record as "prefix,seq,usec,flag;text\n" and its dictionary
// lines.
size_t render(struct devkmsg_user *user, const struct printk_log *msg)
{
    char cont = '-';
    u8 flags = msg_flags(msg);
    if (flags & LOG_CONT && !(user->prev & LOG_CONT))
        cont = 'c';
    else if ((flags & LOG_CONT) || ((user->prev & LOG_CONT) && !(flags & LOG_PREFIX)))
        cont = '+';
    size_t size = sizeof(user->buf);
    u64 usec = msg->ts_nsec;
    do_div(usec, 1000);
    size_t len = scnprintf(user->buf, size, "%u,%llu,%llu,%c;", (unsigned)(msg->facility << 3) | msg_level(msg),
                           (unsigned long long)user->seq, (unsigned long long)usec, cont);
    const char *text = reinterpret_cast<const char *>(msg) + sizeof(*msg);
    len = append_escaped(user->buf, len, size - 1, text, msg->text_len);
    user->buf[len++] = '\n';
    if (msg->dict_len) {
        const char *dict = text + msg->text_len;
        bool line = true;
        for (size_t i = 0; i < msg->dict_len && len + 6 < size; i++) {
            if (line) {
                user->buf[len++] = ' ';
                line = false;
            }
            if (!dict[i]) {
                user->buf[len++] = '\n';
                line = true;
                continue;
            }
            len = append_escaped(user->buf, len, size - 1, dict + i, 1);
        }
        if (!line)
            user->buf[len++] = '\n';
    }
    return len;
}

ssize_t devkmsg_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    auto *user = static_cast<struct devkmsg_user *>(file->private_data);
    if (!user)
        return -EBADF;
    int ret = mutex_lock_interruptible(&user->lock);
    if (ret)
        return ret;
    struct printk_log_positions pos;
    unsigned long flags = printk_logbuf_lock();
    printk_ring_positions_locked(&pos);
    while (user->seq == pos.next_seq) {
        if (file->f_flags & O_NONBLOCK) {
            printk_logbuf_unlock(flags);
            mutex_unlock(&user->lock);
            return -EAGAIN;
        }
        printk_logbuf_unlock(flags);
        u64 seq = user->seq;
        ret = wait_event_interruptible(log_wait, ({
                                           struct printk_log_positions p;
                                           unsigned long f = printk_logbuf_lock();
                                           printk_ring_positions_locked(&p);
                                           printk_logbuf_unlock(f);
                                           p.next_seq != seq;
                                       }));
        if (ret) {
            mutex_unlock(&user->lock);
            return ret;
        }
        flags = printk_logbuf_lock();
        printk_ring_positions_locked(&pos);
    }
    if (user->seq < pos.first_seq) {
        // Overwritten: say so once, then go on from the oldest record.
        user->idx = pos.first_idx;
        user->seq = pos.first_seq;
        printk_logbuf_unlock(flags);
        mutex_unlock(&user->lock);
        return -EPIPE;
    }
    const struct printk_log *msg = printk_log_at(user->idx);
    size_t len = render(user, msg);
    user->prev = msg_flags(msg);
    user->idx = printk_log_after(user->idx);
    user->seq++;
    printk_logbuf_unlock(flags);
    ssize_t result;
    if (len > count)
        result = -EINVAL;
    else if (copy_to_user(buf, user->buf, len))
        result = -EFAULT;
    else
        result = (ssize_t)len;
    mutex_unlock(&user->lock);
    return result;
}

ssize_t devkmsg_write(struct file *file, const char *ubuf, size_t len, loff_t *ppos)
{
    if (len > LOG_LINE_MAX + 1)
        return -EINVAL;
    auto *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    if (copy_from_user(buf, ubuf, len)) {
        kfree(buf);
        return -EFAULT;
    }
    buf[len] = '\0';
    int level = LOGLEVEL_DEFAULT;
    int facility = 1;  // user-level messages
    char *line = buf;
    // An optional "<N>" prefix gives level (low 3 bits) and facility.
    if (line[0] == '<') {
        char *endp = nullptr;
        unsigned long u = simple_strtoul(line + 1, &endp, 10);
        if (endp && endp[0] == '>') {
            level = (int)(u & 7);
            if (u >> 3)
                facility = (int)(u >> 3);
            line = endp + 1;
        }
    }
    printk_emit(facility, level, nullptr, 0, "%s", line);
    kfree(buf);
    return (ssize_t)len;
}

loff_t devkmsg_llseek(struct file *file, loff_t offset, int whence)
{
    auto *user = static_cast<struct devkmsg_user *>(file->private_data);
    if (!user)
        return -EBADF;
    if (offset)
        return -ESPIPE;
    struct printk_log_positions pos;
    loff_t ret = 0;
    unsigned long flags = printk_logbuf_lock();
    printk_ring_positions_locked(&pos);
    switch (whence) {
    case SEEK_SET:
    case SEEK_DATA:
        // Nothing clears the log here, so the first record after the last
        // clear is the oldest one.
        user->idx = pos.first_idx;
        user->seq = pos.first_seq;
        break;
    case SEEK_END:
        user->idx = pos.next_idx;
        user->seq = pos.next_seq;
        break;
    default:
        ret = -EINVAL;
    }
    printk_logbuf_unlock(flags);
    return ret;
}

unsigned int devkmsg_poll(struct file *file, poll_table *wait)
{
    auto *user = static_cast<struct devkmsg_user *>(file->private_data);
    if (!user)
        return POLLERR | POLLNVAL;
    poll_wait(file, &log_wait, wait);
    struct printk_log_positions pos;
    unsigned int ret = 0;
    unsigned long flags = printk_logbuf_lock();
    printk_ring_positions_locked(&pos);
    if (user->seq < pos.next_seq) {
        if (user->seq < pos.first_seq)
            ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
        else
            ret = POLLIN | POLLRDNORM;
    }
    printk_logbuf_unlock(flags);
    return ret;
}

int devkmsg_open(struct inode *inode, struct file *file)
{
    // Writers need no reading position.
    if ((file->f_flags & O_ACCMODE) == O_WRONLY)
        return 0;
    int err = check_read_all_permission();
    if (err)
        return err;
    auto *user = static_cast<struct devkmsg_user *>(kmalloc(sizeof(struct devkmsg_user), GFP_KERNEL));
    if (!user)
        return -ENOMEM;
    mutex_init(&user->lock);
    struct printk_log_positions pos;
    unsigned long flags = printk_logbuf_lock();
    printk_ring_positions_locked(&pos);
    user->idx = pos.first_idx;
    user->seq = pos.first_seq;
    user->prev = 0;
    printk_logbuf_unlock(flags);
    file->private_data = user;
    return 0;
}

int devkmsg_release(struct inode *inode, struct file *file)
{
    kfree(file->private_data);
    return 0;
}

}  // namespace

extern "C" {

extern const struct file_operations kmsg_fops;
const struct file_operations kmsg_fops = {
    .llseek = devkmsg_llseek,
    .read = devkmsg_read,
    .write = devkmsg_write,
    .poll = devkmsg_poll,
    .open = devkmsg_open,
    .release = devkmsg_release,
};

}  // extern "C"
