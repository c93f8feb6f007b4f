/* /proc/kmsg: the kernel log read through the log's own syslog actions,
 * consuming what it returns. */
#include <vexlo/errno.h>
#include <vexlo/poll.h>
#include <vexlo/wait.h>
#include <vexlo/init.h>
#include "internal.h"

#define SYSLOG_ACTION_CLOSE 0
#define SYSLOG_ACTION_OPEN 1
#define SYSLOG_ACTION_READ 2
#define SYSLOG_ACTION_SIZE_UNREAD 9
#define SYSLOG_FROM_PROC 1

extern "C" {

// The log's syslog entry and its reader wait queue; absent until the log
// provides them, and then the file cannot be opened.
__attribute__((weak)) int do_syslog(int type, char *buf, int len, int source);
__attribute__((weak)) extern wait_queue_head_t log_wait;

static int kmsg_open(struct inode *inode, struct file *file)
{
    if (!do_syslog)
        return -ENOSYS;
    return do_syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC);
}

static int kmsg_release(struct inode *inode, struct file *file)
{
    (void)do_syslog(SYSLOG_ACTION_CLOSE, nullptr, 0, SYSLOG_FROM_PROC);
    return 0;
}

static ssize_t kmsg_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    if ((file->f_flags & O_NONBLOCK) && !do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
        return -EAGAIN;
    return do_syslog(SYSLOG_ACTION_READ, buf, static_cast<int>(count), SYSLOG_FROM_PROC);
}

static unsigned int kmsg_poll(struct file *file, poll_table *wait)
{
    if (&log_wait)
        poll_wait(file, &log_wait, wait);
    if (do_syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC))
        return POLLIN | POLLRDNORM;
    return 0;
}

static const struct file_operations proc_kmsg_operations = {
    .llseek = generic_file_llseek,
    .read = kmsg_read,
    .poll = kmsg_poll,
    .open = kmsg_open,
    .release = kmsg_release,
};

static int proc_kmsg_init(void)
{
    proc_create("kmsg", S_IRUSR, nullptr, &proc_kmsg_operations);
    return 0;
}
fs_initcall(proc_kmsg_init);

}  // extern "C"
