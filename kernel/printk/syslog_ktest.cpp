/* The syslog actions and /proc/kmsg over the live log: rights, console
 * levels, reads that consume lines (in pieces when the buffer is short),
 * reads of the whole log, and waiting readers. */
#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/timer.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/kthread.h>
#include <vexlo/poll.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/string.h>
#include <vexlo/syslog.h>

extern "C" {
extern const struct file_operations kmsg_fops;
extern const struct file_operations proc_kmsg_operations;
}

namespace {

struct address_limit {
    unsigned long old = get_fs();
    explicit address_limit(unsigned long limit) { set_fs(limit); }
    ~address_limit() { set_fs(old); }
};

int syslog(int type, char *buf, int len, int source = SYSLOG_FROM_READER)
{
    address_limit ks(KERNEL_DS);
    return do_syslog(type, buf, len, source);
}

// Runs the test body with only the given capabilities in effect.
struct with_caps {
    const cred *old;
    cred *c;
    explicit with_caps(kernel_cap_t caps)
    {
        c = prepare_kernel_cred(nullptr);
        c->cap_effective = caps;
        old = override_creds(c);
    }
    ~with_caps()
    {
        revert_creds(old);
        put_cred(c);
    }
};

// Plain lines ("<6>text\n") whatever the boot options say about times.
struct no_times {
    bool old = printk_time;
    no_times() { printk_time = false; }
    ~no_times() { printk_time = old; }
};

void drain_syslog()
{
    static char buf[1024];
    while (syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0) > 0)
        syslog(SYSLOG_ACTION_READ, buf, sizeof(buf));
}

// A file on the /proc/kmsg operations without a node behind it.
struct proc_kmsg_file {
    struct file f = {};
    int err;
    explicit proc_kmsg_file(unsigned flags)
    {
        f.f_op = &proc_kmsg_operations;
        f.f_flags = flags;
        err = proc_kmsg_operations.open(nullptr, &f);
    }
    ~proc_kmsg_file()
    {
        if (!err)
            proc_kmsg_operations.release(nullptr, &f);
    }
    ssize_t read(char *buf, size_t n)
    {
        address_limit ks(KERNEL_DS);
        loff_t pos = 0;
        return proc_kmsg_operations.read(&f, buf, n, &pos);
    }
};

}  // namespace

KTEST(syslog, rights_follow_restrict_and_capabilities)
{
    char buf[64];
    {
        with_caps none(0);
        // Reading the whole log and its size are free.
        KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0), 16384);
        KT_EXPECT_TRUE(t, syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf)) >= 0);
        static const int restricted[] = {0, 1, 2, 4, 5, 6, 7, 8, 9};
        for (int type : restricted)
            KT_EXPECT_EQ(t, syslog(type, buf, 1), -EPERM);
        // /proc/kmsg is checked at open only.
        KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC), -EPERM);
        KT_EXPECT_TRUE(t, syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC) >= 0);
        proc_kmsg_file k(O_RDONLY);
        KT_EXPECT_EQ(t, k.err, -EPERM);
        // /dev/kmsg readers need the read-all right, writers nothing.
        struct file f = {};
        f.f_flags = O_RDONLY;
        dmesg_restrict = 1;
        KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf)), -EPERM);
        KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0), -EPERM);
        KT_EXPECT_EQ(t, kmsg_fops.open(nullptr, &f), -EPERM);
        f.f_flags = O_WRONLY;
        KT_EXPECT_EQ(t, kmsg_fops.open(nullptr, &f), 0);
        dmesg_restrict = 0;
    }
    {
        // The older administrator right still opens everything.
        with_caps admin(1ull << CAP_SYS_ADMIN);
        dmesg_restrict = 1;
        KT_EXPECT_TRUE(t, syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0) >= 0);
        KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0), 16384);
        dmesg_restrict = 0;
    }
    {
        with_caps syslog_only(1ull << 34);
        KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_OPEN, nullptr, 0, SYSLOG_FROM_PROC), 0);
    }
    KT_EXPECT_EQ(t, syslog(11, buf, 1), -EINVAL);
    KT_EXPECT_EQ(t, syslog(-1, buf, 1), -EINVAL);
}

KTEST(syslog, console_level_switches)
{
    int saved[4];
    memcpy(saved, console_printk, sizeof(saved));
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 0), -EINVAL);
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 9), -EINVAL);
    minimum_console_loglevel = 1;
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 1), 0);
    KT_EXPECT_EQ(t, console_loglevel, 1);
    minimum_console_loglevel = 4;
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 3), 0);
    KT_EXPECT_EQ(t, console_loglevel, 4);  // never below the minimum
    console_loglevel = 7;
    // Off twice then on: the level before the first "off" comes back.
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0), 0);
    KT_EXPECT_EQ(t, console_loglevel, 4);
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0), 0);
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0), 0);
    KT_EXPECT_EQ(t, console_loglevel, 7);
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0), 0);
    KT_EXPECT_EQ(t, console_loglevel, 7);
    // Setting a level forgets the saved one.
    syslog(SYSLOG_ACTION_CONSOLE_OFF, nullptr, 0);
    syslog(SYSLOG_ACTION_CONSOLE_LEVEL, nullptr, 5);
    syslog(SYSLOG_ACTION_CONSOLE_ON, nullptr, 0);
    KT_EXPECT_EQ(t, console_loglevel, 5);
    memcpy(console_printk, saved, sizeof(saved));
}

KTEST(syslog, read_consumes_lines_in_pieces)
{
    no_times nt;
    char buf[128];
    drain_syslog();
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0), 0);
    printk(KERN_INFO "syslog-one\n");
    printk(KERN_ERR "syslog-two\n");
    // Bytes of rendered lines for the call, records for /proc/kmsg.
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0), 28);
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 2);

    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_READ, buf, 5), 5);
    KT_EXPECT_STREQ(t, buf, "<6>sy");
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0), 23);
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_READ, buf, sizeof(buf)), 23);
    KT_EXPECT_STREQ(t, buf, "slog-one\n<3>syslog-two\n");
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0), 0);

    // Arguments: no buffer or a negative length, nothing asked, a buffer
    // outside the caller's range.
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_READ, nullptr, 10), -EINVAL);
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_READ, buf, -1), -EINVAL);
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_READ, buf, 0), 0);
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_READ_ALL, nullptr, 10), -EINVAL);
    {
        address_limit user(USER_DS);
        KT_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_READ, buf, sizeof(buf), SYSLOG_FROM_READER), -EFAULT);
        KT_EXPECT_EQ(t, do_syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf), SYSLOG_FROM_READER), -EFAULT);
    }
}

KTEST(syslog, read_all_newest_lines_since_clear)
{
    no_times nt;
    char buf[128];
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_CLEAR, nullptr, 0), 0);
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf)), 0);
    drain_syslog();
    printk(KERN_INFO "ra-1\n");
    printk(KERN_INFO "ra-2\n");
    printk(KERN_INFO "ra-3\n");
    // Only the newest whole lines that fit.
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_READ_ALL, buf, 20), 16);
    KT_EXPECT_STREQ(t, buf, "<6>ra-2\n<6>ra-3\n");
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf)), 24);
    KT_EXPECT_STREQ(t, buf, "<6>ra-1\n<6>ra-2\n<6>ra-3\n");
    // Nothing was consumed from the shared position.
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0), 24);

    // /dev/kmsg's data seek goes to the first record after the clear.
    struct file f = {};
    f.f_flags = O_RDONLY | O_NONBLOCK;
    KT_EXPECT_EQ(t, kmsg_fops.open(nullptr, &f), 0);
    KT_EXPECT_EQ(t, kmsg_fops.llseek(&f, 0, SEEK_DATA), 0);
    memset(buf, 0, sizeof(buf));
    {
        address_limit ks(KERNEL_DS);
        loff_t pos = 0;
        KT_EXPECT_TRUE(t, kmsg_fops.read(&f, buf, sizeof(buf), &pos) > 0);
    }
    const char *body = strchr(buf, ';');
    KT_EXPECT_STREQ(t, body ? body + 1 : "", "ra-1\n");
    kmsg_fops.release(nullptr, &f);

    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_READ_CLEAR, buf, sizeof(buf)), 24);
    KT_EXPECT_EQ(t, syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf)), 0);
    drain_syslog();
}

namespace {
// A record printed a little later, plainly or deferred (as from under a
// run-queue lock, where the readers are woken only from the irq_work).
int late_printer(void *deferred)
{
    msleep(5);
    if (deferred)
        printk_deferred(KERN_NOTICE "kmsg-late\n");
    else
        printk(KERN_NOTICE "kmsg-late\n");
    return 0;
}
}  // namespace

KTEST(syslog, proc_kmsg_reads_block_or_fail)
{
    no_times nt;
    char buf[64];
    drain_syslog();
    proc_kmsg_file nb(O_RDONLY | O_NONBLOCK);
    KT_EXPECT_EQ(t, nb.err, 0);
    KT_EXPECT_EQ(t, nb.read(buf, sizeof(buf)), -EAGAIN);
    KT_EXPECT_EQ(t, proc_kmsg_operations.poll(&nb.f, nullptr), 0u);
    printk(KERN_INFO "kmsg-a\n");
    KT_EXPECT_EQ(t, proc_kmsg_operations.poll(&nb.f, nullptr), 0x41u);
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(t, nb.read(buf, sizeof(buf)), 10);
    KT_EXPECT_STREQ(t, buf, "<6>kmsg-a\n");
    KT_EXPECT_EQ(t, nb.read(buf, sizeof(buf)), -EAGAIN);

    // A blocking reader sleeps until a record arrives, printed either way.
    proc_kmsg_file b(O_RDONLY);
    KT_EXPECT_EQ(t, b.err, 0);
    for (long deferred = 0; deferred < 2; deferred++) {
        struct task_struct *k = kthread_run(late_printer, (void *)deferred, "ktest-kmsg");
        KT_EXPECT_TRUE(t, !IS_ERR(k));
        memset(buf, 0, sizeof(buf));
        KT_EXPECT_EQ(t, b.read(buf, sizeof(buf)), 13);
        KT_EXPECT_STREQ(t, buf, "<5>kmsg-late\n");
    }
}
