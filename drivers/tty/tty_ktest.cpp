/* Terminal files through the VFS: devtmpfs nodes, ttyS0 and the console
 * opened, input pushed into the line's flip buffer and read back through
 * N_TTY, the settings ioctls; the memory devices and getrandom. */
#include <asm/uaccess.h>
#include <uapi/asm/serial.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/string.h>
#include <vexlo/tty.h>
#include <vexlo/workqueue.h>
#include <vexlo/jiffies.h>
#include <vexlo/sched/signal.h>
#include <vexlo/timer.h>
#include "tty_ktest_util.h"

extern "C" {
long sys_getrandom(char *buf, size_t count, unsigned int flags);
bool random_nonblocking_ready(void);
}

namespace {

using namespace tty_ktest_util;

// Input as if the UART had received it.
void push(struct file *f, const char *s)
{
    struct tty_port *port = tty_lookup_by_file(f)->port;
    tty_insert_flip_string_fixed_flag(port, reinterpret_cast<const unsigned char *>(s), TTY_NORMAL, strlen(s));
    tty_flip_buffer_push(port);
    flush_work(&port->buf.work);
}

}  // namespace

KTEST(ttydev, devtmpfs_nodes_and_sysfs_number)
{
    struct vfsmount *dev = mount_type("devtmpfs");
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    static const struct {
        const char *name;
        unsigned major, minor;
        umode_t perm;
    } nodes[] = {
        {"ttyS0", 4, 64, 0600}, {"console", 5, 1, 0600}, {"tty", 5, 0, 0666},
        {"null", 1, 3, 0666},   {"zero", 1, 5, 0666},    {"urandom", 1, 9, 0666},
    };
    for (const auto &n : nodes) {
        struct dentry *root = dev->mnt_root;
        inode_lock(d_inode(root));
        struct dentry *d = lookup_one_len(n.name, root, (int)strlen(n.name));
        inode_unlock(d_inode(root));
        if (IS_ERR(d) || d_really_is_negative(d)) {
            ktest_fail(t, __FILE__, __LINE__, "no node %s", n.name);
        } else {
            struct inode *i = d_inode(d);
            if (!S_ISCHR(i->i_mode) || i->i_rdev != MKDEV(n.major, n.minor) || (i->i_mode & 0777) != n.perm)
                ktest_fail(t, __FILE__, __LINE__, "%s: mode %o dev %u:%u", n.name, i->i_mode, MAJOR(i->i_rdev),
                           MINOR(i->i_rdev));
        }
        if (!IS_ERR(d))
            dput(d);
    }
    struct vfsmount *sys = mount_type("sysfs");
    KT_EXPECT_TRUE(t, sys != nullptr);
    if (sys) {
        struct file *f = open_in(sys, "class/tty/ttyS0/dev", O_RDONLY);
        KT_EXPECT_TRUE(t, !IS_ERR(f));
        if (!IS_ERR(f)) {
            char buf[16] = {};
            KT_EXPECT_EQ(t, kread(f, buf, sizeof(buf) - 1), 5);
            KT_EXPECT_STREQ(t, buf, "4:64\n");
            filp_close(f, nullptr);
        }
        mntput(sys);
    }
    mntput(dev);
}

// Canonical editing on ttyS0, then raw reads with VMIN/VTIME set through
// TCSETS; the settings stay with the line after the last close.
KTEST(ttydev, serial_line_through_the_vfs)
{
    struct vfsmount *dev = mount_type("devtmpfs");
    if (!dev)
        return ktest_fail(t, __FILE__, __LINE__, "no devtmpfs");
    struct file *f = open_in(dev, "ttyS0", O_RDWR | O_NONBLOCK);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (IS_ERR(f)) {
        mntput(dev);
        return;
    }
    char buf[64];
    KT_EXPECT_EQ(t, kread(f, buf, sizeof(buf)), -EAGAIN);  // nothing typed yet
    push(f, "ab\x7f" "c\x15xy\n");                           // erase, kill
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(t, kread(f, buf, sizeof(buf)), 3);
    KT_EXPECT_STREQ(t, buf, "xy\n");
    push(f, "one\ntwo\n");
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(t, kread(f, buf, sizeof(buf)), 4);  // one line per read
    KT_EXPECT_STREQ(t, buf, "one\n");
    KT_EXPECT_EQ(t, kread(f, buf, sizeof(buf)), 4);
    push(f, "\x04");  // end of file on an empty line
    KT_EXPECT_EQ(t, kread(f, buf, sizeof(buf)), 0);

    struct termios tio;
    KT_EXPECT_EQ(t, kioctl(f, TCGETS, &tio), 0);
    KT_EXPECT_TRUE(t, (tio.c_lflag & ICANON) && (tio.c_oflag & ONLCR));
    struct termios raw = tio;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    KT_EXPECT_EQ(t, kioctl(f, TCSETS, &raw), 0);
    struct termios back;
    KT_EXPECT_EQ(t, kioctl(f, TCGETS, &back), 0);
    KT_EXPECT_EQ(t, back.c_lflag & ICANON, 0u);
    push(f, "q\x7fz");
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(t, kread(f, buf, 2), 2);  // raw: erase is data, the count bounds the read
    KT_EXPECT_MEMEQ(t, buf, "q\x7f", 2);
    KT_EXPECT_EQ(t, kread(f, buf, sizeof(buf)), 1);
    KT_EXPECT_EQ(t, kread(f, buf, sizeof(buf)), 0);  // VMIN=0 VTIME=0: nothing there, no wait

    int inq = -1;
    push(f, "abc");
    KT_EXPECT_EQ(t, kioctl(f, TIOCINQ, &inq), 0);
    KT_EXPECT_EQ(t, inq, 3);
    KT_EXPECT_EQ(t, kioctl(f, TCFLSH, reinterpret_cast<void *>(0)), 0);
    KT_EXPECT_EQ(t, kioctl(f, TIOCINQ, &inq), 0);
    KT_EXPECT_EQ(t, inq, 0);

    struct winsize ws = {24, 80, 0, 0}, ws2 = {};
    KT_EXPECT_EQ(t, kioctl(f, TIOCSWINSZ, &ws), 0);
    KT_EXPECT_EQ(t, kioctl(f, TIOCGWINSZ, &ws2), 0);
    KT_EXPECT_EQ(t, ws2.ws_row, 24);
    KT_EXPECT_EQ(t, ws2.ws_col, 80);
    struct serial_struct ss;
    memset(&ss, 0xff, sizeof(ss));
    KT_EXPECT_EQ(t, kioctl(f, 0x5484 /* TIOCGSERIAL */, &ss), 0);
    KT_EXPECT_EQ(t, ss.line, 0);
    KT_EXPECT_TRUE(t, ss.baud_base > 0 && ss.xmit_fifo_size > 0);
    KT_EXPECT_EQ(t, kioctl(f, 0x5499, nullptr), -ENOTTY);
    KT_EXPECT_EQ(t, kwrite(f, "ok\n", 3), 3);
    KT_EXPECT_EQ(t, kioctl(f, 0x5405 /* TCSBRK */, reinterpret_cast<void *>(1)), 0);  // tcdrain
    filp_close(f, nullptr);

    // A second open finds the settings of the first.
    f = open_in(dev, "ttyS0", O_RDWR | O_NONBLOCK);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        KT_EXPECT_EQ(t, kioctl(f, TCGETS, &back), 0);
        KT_EXPECT_EQ(t, back.c_lflag & ICANON, 0u);
        KT_EXPECT_EQ(t, kioctl(f, TCSETS, &tio), 0);
        filp_close(f, nullptr);
    }
    // /dev/console reaches the same line.
    f = open_in(dev, "console", O_RDWR | O_NONBLOCK);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        KT_EXPECT_EQ(t, kioctl(f, TCGETS, &back), 0);
        KT_EXPECT_TRUE(t, tty_lookup_by_file(f) && !strcmp(tty_lookup_by_file(f)->name, "ttyS0"));
        filp_close(f, nullptr);
    }
    // /dev/tty without a controlling terminal.
    f = open_in(dev, "tty", O_RDWR);
    KT_EXPECT_EQ(t, PTR_ERR(f), -ENXIO);
    mntput(dev);
}

KTEST(ttydev, memory_devices_and_getrandom)
{
    struct vfsmount *dev = mount_type("devtmpfs");
    if (!dev)
        return ktest_fail(t, __FILE__, __LINE__, "no devtmpfs");
    char buf[100];
    struct file *f = open_in(dev, "null", O_RDWR);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        KT_EXPECT_EQ(t, kwrite(f, "abc", 3), 3);
        KT_EXPECT_EQ(t, kread(f, buf, sizeof(buf)), 0);
        filp_close(f, nullptr);
    }
    f = open_in(dev, "full", O_RDWR);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        KT_EXPECT_EQ(t, kwrite(f, "abc", 3), -ENOSPC);
        memset(buf, 1, sizeof(buf));
        KT_EXPECT_EQ(t, kread(f, buf, sizeof(buf)), (ssize_t)sizeof(buf));
        KT_EXPECT_EQ(t, buf[0] | buf[99], 0);
        filp_close(f, nullptr);
    }
    f = open_in(dev, "urandom", O_RDONLY);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        char a[16] = {}, b[16] = {};
        KT_EXPECT_EQ(t, kread(f, a, 16), 16);
        KT_EXPECT_EQ(t, kread(f, b, 16), 16);
        KT_EXPECT_TRUE(t, memcmp(a, b, 16) != 0);
        filp_close(f, nullptr);
    }
    mntput(dev);

    kernel_space ks;
    KT_EXPECT_EQ(t, sys_getrandom(buf, 16, 4), -EINVAL);
    long r = sys_getrandom(buf, 16, 1);
    KT_EXPECT_EQ(t, r, random_nonblocking_ready() ? 16 : -EAGAIN);
    KT_EXPECT_EQ(t, sys_getrandom(buf, 0, 2 | 1), 0);
}

extern "C" int random_wait_initialized(bool (*ready)(void));

namespace {
bool never_ready(void) { return false; }
void signal_waiter(unsigned long data)
{
    signal_wake_up_state(reinterpret_cast<struct task_struct *>(data), 0);
}
}  // namespace

// A getrandom caller sleeping for the pool's first credit leaves with
// -ERESTARTSYS when a signal arrives, so the signal code can restart the
// call or fail it with EINTR. The pool may be ready by now, so the wait is
// given a readiness check that never holds.
KTEST(ttydev, getrandom_wait_interrupted_by_signal)
{
    struct timer_list tm;
    setup_timer(&tm, signal_waiter, reinterpret_cast<unsigned long>(current));
    unsigned long start = jiffies;
    mod_timer(&tm, start + 3);
    int r = random_wait_initialized(never_ready);
    unsigned long waited = jiffies - start;
    del_timer_sync(&tm);
    recalc_sigpending();
    KT_EXPECT_EQ(t, r, -ERESTARTSYS);
    KT_EXPECT_TRUE(t, waited >= 3);
    KT_EXPECT_TRUE(t, !signal_pending(current));
}
