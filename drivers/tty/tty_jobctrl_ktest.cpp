/* Sessions, controlling terminals and job control on a loopback terminal
 * driver of the test image (one line, "ttyT0"); hangups, discipline
 * switching and console redirection; the discipline semaphore. */
#include <asm/uaccess.h>
#include <vexlo/completion.h>
#include <vexlo/fs.h>
#include <vexlo/kmod_last.h>
#include <vexlo/kthread.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/pid.h>
#include <vexlo/poll.h>
#include <vexlo/sched/signal.h>
#include <vexlo/string.h>
#include <vexlo/tty.h>
#include <vexlo/workqueue.h>
#include "tty_ktest_util.h"

extern "C" {
struct file *tty_console_redirect(void);
int f_getown(struct file *filp);
extern const struct file_operations tty_ldiscs_proc_fops;
long sys_setsid(void);
long sys_getsid(int pid);
long sys_getpgid(int pid);
long sys_setpgid(int pid, int pgid);
}

namespace {

using namespace tty_ktest_util;

long kioctl_int(struct file *f, unsigned cmd, int v) { return kioctl(f, cmd, &v); }

// The loopback line: output is kept for the test to read back.
struct loop_line {
    struct tty_port port;
    char out[256];
    int out_len;
    int opens, closes, hangups;
};
struct loop_line loop;
struct tty_driver *loop_driver;

int loop_open(struct tty_struct *tty, struct file *filp)
{
    loop.opens++;
    tty_port_tty_set(&loop.port, tty);
    return 0;
}
void loop_close(struct tty_struct *tty, struct file *filp)
{
    loop.closes++;
    if (tty->count == 1)
        tty_port_tty_set(&loop.port, nullptr);
}
int loop_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
    for (int i = 0; i < count && loop.out_len < (int)sizeof(loop.out) - 1; i++)
        loop.out[loop.out_len++] = (char)buf[i];
    return count;
}
int loop_write_room(struct tty_struct *tty) { return 4096; }
void loop_hangup(struct tty_struct *tty) { loop.hangups++; }

const struct tty_operations loop_ops = {
    .open = loop_open,
    .close = loop_close,
    .write = loop_write,
    .write_room = loop_write_room,
    .hangup = loop_hangup,
};

// Registers the loopback driver once for all cases.
bool loop_ready()
{
    if (loop_driver)
        return true;
    struct tty_driver *d = tty_alloc_driver(1, 0);
    if (IS_ERR(d))
        return false;
    d->driver_name = "loop";
    d->name = "ttyT";
    d->type = TTY_DRIVER_TYPE_SERIAL;
    d->init_termios = tty_std_termios;
    tty_set_operations(d, &loop_ops);
    tty_port_init(&loop.port);
    d->ports[0] = &loop.port;
    if (tty_register_driver(d)) {
        put_tty_driver(d);
        return false;
    }
    loop_driver = d;
    return true;
}

// Runs fn in a kernel thread of its own (so that it can lead a session)
// with the job-control signals blocked, hence kept pending for the checks.
struct session_run {
    struct ktest *t;
    struct vfsmount *dev;
    void (*fn)(struct session_run *r);
    struct completion done;
    struct file *keep;  // a file the thread hands back
};

int session_thread(void *data)
{
    auto *r = static_cast<struct session_run *>(data);
    sigset_t block;
    sigemptyset(&block);
    static const int sigs[] = {SIGHUP, SIGCONT, SIGWINCH, SIGTTOU, SIGTTIN, SIGINT};
    for (int sig : sigs)
        sigaddset(&block, sig);
    spin_lock_irq(&current->sighand->siglock);
    sigorsets(&current->blocked, &current->blocked, &block);
    spin_unlock_irq(&current->sighand->siglock);
    r->fn(r);
    complete(&r->done);
    return 0;
}

void run_in_session(struct ktest *t, struct vfsmount *dev, void (*fn)(struct session_run *r),
                    struct file **keep = nullptr)
{
    struct session_run r = {t, dev, fn, {}, nullptr};
    init_completion(&r.done);
    struct task_struct *k = kthread_run(session_thread, &r, "ktest-session");
    if (IS_ERR(k)) {
        ktest_fail(t, __FILE__, __LINE__, "no thread");
        return;
    }
    wait_for_completion(&r.done);
    if (keep)
        *keep = r.keep;
}

// Whether sig is pending for the caller's group; takes it away.
bool take_pending(int sig)
{
    spin_lock_irq(&current->sighand->siglock);
    bool p = sigismember(&current->signal->shared_pending.signal, sig) || sigismember(&current->pending.signal, sig);
    sigdelset(&current->signal->shared_pending.signal, sig);
    sigdelset(&current->pending.signal, sig);
    spin_unlock_irq(&current->sighand->siglock);
    return p;
}

void session_cases(struct session_run *r)
{
    struct ktest *t = r->t;
    int me = task_tgid_vnr(current);
    KT_EXPECT_EQ(t, sys_setsid(), me);
    KT_EXPECT_EQ(t, sys_getsid(0), me);
    KT_EXPECT_EQ(t, sys_getpgid(0), me);
    KT_EXPECT_EQ(t, sys_setsid(), -EPERM);        // already leads its session
    KT_EXPECT_EQ(t, sys_setpgid(0, 0), -EPERM);   // a session leader keeps its group

    // The first terminal a session leader opens becomes its own.
    struct file *f = open_in(r->dev, "ttyT0", O_RDWR | O_NONBLOCK);
    if (IS_ERR(f))
        return ktest_fail(t, __FILE__, __LINE__, "open ttyT0: %ld", PTR_ERR(f));
    struct tty_struct *tty = tty_lookup_by_file(f);
    struct tty_struct *ct = get_current_tty();
    KT_EXPECT_TRUE(t, ct == tty);
    tty_kref_put(ct);
    int v = -1;
    KT_EXPECT_EQ(t, kioctl(f, TIOCGSID, &v), 0);
    KT_EXPECT_EQ(t, v, me);
    KT_EXPECT_EQ(t, kioctl(f, TIOCGPGRP, &v), 0);
    KT_EXPECT_EQ(t, v, me);

    // /dev/tty is the same terminal.
    struct file *ft = open_in(r->dev, "tty", O_RDWR);
    KT_EXPECT_TRUE(t, !IS_ERR(ft) && tty_lookup_by_file(ft) == tty);
    if (!IS_ERR(ft))
        filp_close(ft, nullptr);

    // The foreground group must exist and be in the session.
    KT_EXPECT_EQ(t, kioctl_int(f, TIOCSPGRP, -1), -EINVAL);
    KT_EXPECT_EQ(t, kioctl_int(f, TIOCSPGRP, 30000), -ESRCH);
    KT_EXPECT_EQ(t, kioctl_int(f, TIOCSPGRP, 1), -EPERM);
    KT_EXPECT_EQ(t, kioctl_int(f, TIOCSPGRP, me), 0);

    // Asking for SIGIO makes the foreground group the file's owner.
    KT_EXPECT_EQ(t, f->f_op->fasync(3, f, 1), 0);
    KT_EXPECT_TRUE(t, tty->fasync != nullptr);
    KT_EXPECT_EQ(t, f_getown(f), -me);
    KT_EXPECT_EQ(t, f->f_op->fasync(3, f, 0), 0);
    KT_EXPECT_TRUE(t, tty->fasync == nullptr);

    // A size change tells the foreground group; the same size does not.
    struct winsize ws = {30, 100, 0, 0};
    KT_EXPECT_EQ(t, kioctl(f, TIOCSWINSZ, &ws), 0);
    KT_EXPECT_TRUE(t, take_pending(SIGWINCH));
    KT_EXPECT_EQ(t, kioctl(f, TIOCSWINSZ, &ws), 0);
    KT_EXPECT_TRUE(t, !take_pending(SIGWINCH));

    // Typed input from the owner of the terminal.
    KT_EXPECT_EQ(t, kioctl(f, TIOCSTI, const_cast<char *>("x")), 0);
    KT_EXPECT_EQ(t, kioctl(f, TIOCSTI, const_cast<char *>("\n")), 0);
    int inq = 0;
    KT_EXPECT_EQ(t, kioctl(f, TIOCINQ, &inq), 0);
    KT_EXPECT_EQ(t, inq, 2);

    // In the background: settings changes are refused to an orphaned group
    // (this thread's parent is in another session) unless SIGTTOU is
    // blocked.
    struct pid *fg = tty->pgrp;
    tty->pgrp = task_pid(kthreadd_task);
    struct termios tio;
    KT_EXPECT_EQ(t, kioctl(f, TCGETS, &tio), 0);
    KT_EXPECT_EQ(t, kioctl(f, TCSETS, &tio), 0);  // SIGTTOU blocked
    kernel_sigaction(SIGTTOU, SIG_DFL);
    kernel_sigaction(SIGTTIN, SIG_DFL);
    spin_lock_irq(&current->sighand->siglock);
    sigdelset(&current->blocked, SIGTTOU);
    sigdelset(&current->blocked, SIGTTIN);
    spin_unlock_irq(&current->sighand->siglock);
    KT_EXPECT_EQ(t, kioctl(f, TCSETS, &tio), -EIO);
    char c;
    KT_EXPECT_EQ(t, kread(f, &c, 1), -EIO);
    spin_lock_irq(&current->sighand->siglock);
    sigaddset(&current->blocked, SIGTTOU);
    sigaddset(&current->blocked, SIGTTIN);
    spin_unlock_irq(&current->sighand->siglock);
    tty->pgrp = fg;

    // Giving the terminal up tells the foreground group.
    KT_EXPECT_EQ(t, kioctl(f, TIOCNOTTY, nullptr), 0);
    KT_EXPECT_TRUE(t, take_pending(SIGHUP));
    KT_EXPECT_TRUE(t, take_pending(SIGCONT));
    KT_EXPECT_TRUE(t, get_current_tty() == nullptr);
    KT_EXPECT_TRUE(t, tty->session == nullptr && tty->pgrp == nullptr);
    KT_EXPECT_EQ(t, kioctl(f, TIOCNOTTY, nullptr), -ENOTTY);
    KT_EXPECT_EQ(t, kioctl(f, TIOCGPGRP, &v), -ENOTTY);
    ft = open_in(r->dev, "tty", O_RDWR);
    KT_EXPECT_EQ(t, PTR_ERR(ft), -ENXIO);

    // Taken back explicitly.
    KT_EXPECT_EQ(t, kioctl(f, TIOCSCTTY, nullptr), 0);
    KT_EXPECT_EQ(t, kioctl(f, TIOCSCTTY, nullptr), 0);  // already ours: no change
    KT_EXPECT_EQ(t, kioctl(f, TIOCGSID, &v), 0);
    KT_EXPECT_EQ(t, v, me);

    // A hangup: the session leader gets SIGHUP and SIGCONT, the session
    // loses the terminal, the file falls to the hung-up operations.
    int hangups = loop.hangups;
    tty_vhangup(tty);
    KT_EXPECT_EQ(t, loop.hangups, hangups + 1);
    KT_EXPECT_TRUE(t, take_pending(SIGHUP));
    KT_EXPECT_TRUE(t, take_pending(SIGCONT));
    KT_EXPECT_TRUE(t, get_current_tty() == nullptr);
    KT_EXPECT_TRUE(t, tty_hung_up_p(f));
    KT_EXPECT_EQ(t, kread(f, &c, 1), 0);
    KT_EXPECT_EQ(t, kwrite(f, "x", 1), -EIO);
    KT_EXPECT_EQ(t, kioctl_int(f, TIOCSPGRP, me), -ENOTTY);
    KT_EXPECT_EQ(t, kioctl(f, TCGETS, &tio), -EIO);
    KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM);
    tty_vhangup(tty);  // once per open cycle
    KT_EXPECT_EQ(t, loop.hangups, hangups + 1);
    filp_close(f, nullptr);

    // A session leader that exits hangs its terminal up: the file of
    // another holder (handed back to the test) falls to the hung-up set.
    f = open_in(r->dev, "ttyT0", O_RDWR | O_NONBLOCK);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        ct = get_current_tty();
        KT_EXPECT_TRUE(t, ct == tty_lookup_by_file(f));
        tty_kref_put(ct);
        r->keep = f;
    }
}

}  // namespace

KTEST(ttyjob, sessions_and_controlling_terminal)
{
    if (!loop_ready())
        return ktest_fail(t, __FILE__, __LINE__, "no loopback driver");
    struct vfsmount *dev = mount_type("devtmpfs");
    if (!dev)
        return ktest_fail(t, __FILE__, __LINE__, "no devtmpfs");
    int hangups = loop.hangups;
    struct file *kept = nullptr;
    run_in_session(t, dev, session_cases, &kept);
    if (kept) {
        // The thread has gone; its exit ran as work and hung the line up.
        // That work may run on the other processor: wait for the driver's
        // hangup count too, not only for the file's mark.
        for (int i = 0; i < 1000 && (!tty_hung_up_p(kept) || loop.hangups < hangups + 2); i++)
            schedule_timeout_uninterruptible(1);
        KT_EXPECT_TRUE(t, tty_hung_up_p(kept));
        KT_EXPECT_EQ(t, loop.hangups, hangups + 2);
        filp_close(kept, nullptr);
    }
    // A terminal that nobody owns is not a caller's /dev/tty.
    struct file *f = open_in(dev, "ttyT0", O_RDWR | O_NONBLOCK);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        KT_EXPECT_TRUE(t, tty_lookup_by_file(f)->session == nullptr);
        KT_EXPECT_TRUE(t, !tty_hung_up_p(f));  // a new open is live again
        KT_EXPECT_EQ(t, kwrite(f, "a\n", 2), 2);
        filp_close(f, nullptr);
    }
    mntput(dev);
}

namespace {

int failing_open_calls;
int test_ldisc_open(struct tty_struct *tty)
{
    failing_open_calls++;
    return -ENODEV;
}
struct tty_ldisc_ops test_ldisc;
struct tty_ldisc_ops failing_ldisc;

}  // namespace

// TIOCSETD switches the discipline; a failing open keeps the old one; an
// unknown number is asked of the module loader first.
KTEST(ttyjob, line_discipline_switching)
{
    if (!loop_ready())
        return ktest_fail(t, __FILE__, __LINE__, "no loopback driver");
    struct vfsmount *dev = mount_type("devtmpfs");
    if (!dev)
        return ktest_fail(t, __FILE__, __LINE__, "no devtmpfs");
    n_tty_inherit_ops(&test_ldisc);
    test_ldisc.name = "test";
    n_tty_inherit_ops(&failing_ldisc);
    failing_ldisc.name = "failing";
    failing_ldisc.open = test_ldisc_open;
    KT_EXPECT_EQ(t, tty_register_ldisc(25, &test_ldisc), 0);
    KT_EXPECT_EQ(t, tty_register_ldisc(27, &failing_ldisc), 0);
    KT_EXPECT_EQ(t, tty_register_ldisc(30, &test_ldisc), -EINVAL);
    struct file *f = open_in(dev, "ttyT0", O_RDWR | O_NONBLOCK);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        struct tty_struct *tty = tty_lookup_by_file(f);
        int d = -1;
        KT_EXPECT_EQ(t, kioctl(f, TIOCGETD, &d), 0);
        KT_EXPECT_EQ(t, d, N_TTY);
        KT_EXPECT_EQ(t, kioctl_int(f, TIOCSETD, 25), 0);
        KT_EXPECT_EQ(t, kioctl(f, TIOCGETD, &d), 0);
        KT_EXPECT_EQ(t, d, 25);
        KT_EXPECT_EQ(t, tty->termios.c_line, 25);
        KT_EXPECT_EQ(t, tty_unregister_ldisc(25), -EBUSY);  // in use
        {
            // The listing shows every registered discipline.
            struct file lf = {};
            KT_EXPECT_EQ(t, tty_ldiscs_proc_fops.open(nullptr, &lf), 0);
            char list[128] = {};
            kernel_space ks;
            loff_t pos = 0;
            KT_EXPECT_EQ(t, tty_ldiscs_proc_fops.read(&lf, list, sizeof(list) - 1, &pos), 42);
            KT_EXPECT_STREQ(t, list, "n_tty       0\ntest       25\nfailing    27\n");
            tty_ldiscs_proc_fops.release(nullptr, &lf);
        }
        KT_EXPECT_EQ(t, kioctl_int(f, TIOCSETD, 25), 0);    // same number: nothing to do
        unsigned before = 0, after = 0;
        request_module_last(&before);
        KT_EXPECT_EQ(t, kioctl_int(f, TIOCSETD, 26), -EINVAL);
        KT_EXPECT_STREQ(t, request_module_last(&after), "tty-ldisc-26");
        KT_EXPECT_EQ(t, after, before + 1);
        KT_EXPECT_EQ(t, kioctl_int(f, TIOCSETD, 27), -ENODEV);
        KT_EXPECT_EQ(t, failing_open_calls, 1);
        KT_EXPECT_EQ(t, kioctl(f, TIOCGETD, &d), 0);
        KT_EXPECT_EQ(t, d, 25);  // the old discipline came back
        KT_EXPECT_EQ(t, tty->termios.c_line, 25);
        // Input still flows through the new discipline.
        KT_EXPECT_EQ(t, kioctl(f, TIOCSTI, const_cast<char *>("z")), 0);
        char c = 0;
        struct termios tio;
        KT_EXPECT_EQ(t, kioctl(f, TCGETS, &tio), 0);
        tio.c_lflag &= ~ICANON;
        KT_EXPECT_EQ(t, kioctl(f, TCSETS, &tio), 0);
        KT_EXPECT_EQ(t, kread(f, &c, 1), 1);
        KT_EXPECT_EQ(t, c, 'z');
        tio.c_lflag |= ICANON;
        KT_EXPECT_EQ(t, kioctl(f, TCSETS, &tio), 0);
        // A hangup keeps the number of a driver that keeps its settings.
        tty_vhangup(tty);
        KT_EXPECT_EQ(t, static_cast<struct tty_ldisc *>(tty->ldisc)->ops->num, 25);
        filp_close(f, nullptr);
        flush_scheduled_work();
        // The line's saved settings record N_TTY again.
        KT_EXPECT_EQ(t, loop_driver->termios[0] ? loop_driver->termios[0]->c_line : 0, N_TTY);
    }
    KT_EXPECT_EQ(t, tty_unregister_ldisc(25), 0);
    KT_EXPECT_EQ(t, tty_unregister_ldisc(27), 0);
    mntput(dev);
}

// TIOCCONS sends console writes to another terminal until taken back.
KTEST(ttyjob, console_redirection)
{
    if (!loop_ready())
        return ktest_fail(t, __FILE__, __LINE__, "no loopback driver");
    struct vfsmount *dev = mount_type("devtmpfs");
    if (!dev)
        return ktest_fail(t, __FILE__, __LINE__, "no devtmpfs");
    struct file *f = open_in(dev, "ttyT0", O_RDWR | O_NONBLOCK);
    struct file *con = open_in(dev, "console", O_RDWR | O_NONBLOCK);
    KT_EXPECT_TRUE(t, !IS_ERR(f) && !IS_ERR(con));
    if (!IS_ERR(f) && !IS_ERR(con)) {
        struct termios tio;
        KT_EXPECT_EQ(t, kioctl(f, TCGETS, &tio), 0);
        tio.c_oflag &= ~OPOST;
        KT_EXPECT_EQ(t, kioctl(f, TCSETS, &tio), 0);
        KT_EXPECT_EQ(t, kioctl(f, TIOCCONS, nullptr), 0);
        KT_EXPECT_EQ(t, kioctl(f, TIOCCONS, nullptr), -EBUSY);
        loop.out_len = 0;
        KT_EXPECT_EQ(t, kwrite(con, "redirected", 10), 10);
        KT_EXPECT_EQ(t, loop.out_len, 10);
        KT_EXPECT_MEMEQ(t, loop.out, "redirected", 10);
        struct file *red = tty_console_redirect();
        KT_EXPECT_TRUE(t, red == f);
        if (red)
            fput(red);
        KT_EXPECT_EQ(t, kioctl(con, TIOCCONS, nullptr), 0);  // on the console: taken back
        KT_EXPECT_TRUE(t, tty_console_redirect() == nullptr);
        tio.c_oflag |= OPOST;
        KT_EXPECT_EQ(t, kioctl(f, TCSETS, &tio), 0);
    }
    if (!IS_ERR(f))
        filp_close(f, nullptr);
    if (!IS_ERR(con))
        filp_close(con, nullptr);
    mntput(dev);
}

namespace {

struct ldsem_race {
    struct ld_semaphore *sem;
    struct completion started, done;
    int result;
};

int ldsem_writer(void *data)
{
    auto *r = static_cast<struct ldsem_race *>(data);
    complete(&r->started);
    r->result = ldsem_down_write(r->sem, 200);
    if (r->result)
        ldsem_up_write(r->sem);
    complete(&r->done);
    return 0;
}

}  // namespace

// Time limits on both sides, writers before new readers, try-locks.
KTEST(ttyjob, ldisc_semaphore)
{
    static struct ld_semaphore sem;
    __init_ldsem(&sem);
    KT_EXPECT_EQ(t, ldsem_down_read(&sem, 10), 1);
    KT_EXPECT_EQ(t, ldsem_down_read_trylock(&sem), 1);
    KT_EXPECT_EQ(t, ldsem_down_write_trylock(&sem), 0);
    KT_EXPECT_EQ(t, ldsem_down_write(&sem, 5), 0);  // readers hold: times out
    KT_EXPECT_EQ(t, sem.readers, 2);
    // A waiting writer keeps new readers out; it gets in once the readers
    // are gone.
    static struct ldsem_race r;
    r.sem = &sem;
    init_completion(&r.started);
    init_completion(&r.done);
    struct task_struct *k = kthread_run(ldsem_writer, &r, "ktest-ldsem");
    KT_EXPECT_TRUE(t, !IS_ERR(k));
    if (!IS_ERR(k)) {
        wait_for_completion(&r.started);
        for (int i = 0; i < 100 && !sem.wait_writers; i++)
            schedule_timeout_uninterruptible(1);
        KT_EXPECT_EQ(t, ldsem_down_read_trylock(&sem), 0);
        ldsem_up_read(&sem);
        ldsem_up_read(&sem);
        wait_for_completion(&r.done);
        KT_EXPECT_EQ(t, r.result, 1);
    } else {
        ldsem_up_read(&sem);
        ldsem_up_read(&sem);
    }
    KT_EXPECT_EQ(t, ldsem_down_write_trylock(&sem), 1);
    KT_EXPECT_EQ(t, ldsem_down_read(&sem, 5), 0);  // writer holds: times out
    ldsem_up_write(&sem);
    KT_EXPECT_EQ(t, ldsem_down_read(&sem, 5), 1);
    ldsem_up_read(&sem);
    KT_EXPECT_EQ(t, sem.readers + sem.writer + (int)sem.wait_readers + (int)sem.wait_writers, 0);
}

namespace {

struct completion sak_ready, sak_done, sak_checked;
struct tty_struct *sak_tty;
bool sak_killed;

void sak_session(struct session_run *r)
{
    kernel_sigaction(SIGKILL, SIG_DFL);
    sys_setsid();
    struct file *f = open_in(r->dev, "ttyT0", O_RDWR | O_NONBLOCK);
    if (IS_ERR(f)) {
        complete(&sak_ready);
        return;
    }
    sak_tty = tty_lookup_by_file(f);
    complete(&sak_ready);
    wait_for_completion(&sak_done);
    sak_killed = fatal_signal_pending(current) || sigismember(&current->signal->shared_pending.signal, SIGKILL);
    filp_close(f, nullptr);
    complete(&sak_checked);
}

}  // namespace

// The secure attention key kills the terminal's session.
KTEST(ttyjob, secure_attention_key)
{
    if (!loop_ready())
        return ktest_fail(t, __FILE__, __LINE__, "no loopback driver");
    struct vfsmount *dev = mount_type("devtmpfs");
    if (!dev)
        return ktest_fail(t, __FILE__, __LINE__, "no devtmpfs");
    init_completion(&sak_ready);
    init_completion(&sak_done);
    init_completion(&sak_checked);
    sak_tty = nullptr;
    static struct session_run r;
    r.t = t;
    r.dev = dev;
    r.fn = sak_session;
    init_completion(&r.done);
    struct task_struct *k = kthread_run(session_thread, &r, "ktest-sak");
    KT_EXPECT_TRUE(t, !IS_ERR(k));
    if (!IS_ERR(k)) {
        wait_for_completion(&sak_ready);
        KT_EXPECT_TRUE(t, sak_tty != nullptr);
        if (sak_tty) {
            do_SAK(sak_tty);
            flush_scheduled_work();
        }
        complete(&sak_done);
        wait_for_completion(&sak_checked);
        KT_EXPECT_TRUE(t, sak_killed);
        wait_for_completion(&r.done);
    }
    mntput(dev);
}

// The console device lists the terminals the kernel console writes to.
KTEST(ttyjob, console_active_attribute)
{
    struct vfsmount *sys = mount_type("sysfs");
    if (!sys)
        return ktest_fail(t, __FILE__, __LINE__, "no sysfs");
    struct file *f = open_in(sys, "class/tty/console/active", O_RDONLY);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        char buf[32] = {};
        KT_EXPECT_EQ(t, kread(f, buf, sizeof(buf) - 1), 6);
        KT_EXPECT_STREQ(t, buf, "ttyS0\n");
        filp_close(f, nullptr);
    }
    mntput(sys);
}
