// Pseudo-terminals: pairs of terminals where what one side writes arrives
// as the other side's input. A pair is made by opening /dev/ptmx, which
// gives the master; the slave appears as /dev/pts/<n> once devpts is
// mounted, locked until the master's owner unlocks it.
#include <asm/uaccess.h>
#include <vexlo/bug.h>
#include <vexlo/cdev.h>
#include <vexlo/devpts_fs.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/kdev_t.h>
#include <vexlo/poll.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/tty.h>

#define UNIX98_PTY_MASTER_MAJOR 128
#define UNIX98_PTY_SLAVE_MAJOR 136
#define NR_UNIX98_PTY_MAX (1 << 20)
#define PTY_BUFFER_LIMIT 8192

#define wake_up_interruptible_poll(x, m) \
    __wake_up(x, TASK_INTERRUPTIBLE, 1, reinterpret_cast<void *>(static_cast<unsigned long>(m)))

extern "C" {
struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx);
void free_tty_struct(struct tty_struct *tty);
}

namespace {

DEFINE_MUTEX(devpts_mutex);  // devpts node operations and pair numbers
struct tty_driver *ptm_driver;
struct tty_driver *pts_driver;
struct file_operations ptmx_fops;
struct cdev ptmx_cdev;

bool is_master(struct tty_struct *tty) { return tty->driver->subtype == PTY_TYPE_MASTER; }

void pty_close(struct tty_struct *tty, struct file *filp)
{
    if (is_master(tty)) {
        WARN_ON(tty->count > 1);
    } else {
        if (test_bit(TTY_IO_ERROR, &tty->flags))
            return;
        // The master holds one count of its slave: more than two means
        // other slave files stay open.
        if (tty->count > 2)
            return;
    }
    set_bit(TTY_IO_ERROR, &tty->flags);
    wake_up_interruptible(&tty->read_wait);
    wake_up_interruptible(&tty->write_wait);
    spin_lock_irq(&tty->ctrl_lock);
    tty->packet = 0;
    spin_unlock_irq(&tty->ctrl_lock);
    if (!tty->link)
        return;
    set_bit(TTY_OTHER_CLOSED, &tty->link->flags);
    // The peer's reader sees the end once everything sent has arrived.
    tty_flip_buffer_push(tty->link->port);
    wake_up_interruptible(&tty->link->write_wait);
    if (is_master(tty)) {
        set_bit(TTY_OTHER_CLOSED, &tty->flags);
        mutex_lock(&devpts_mutex);
        if (tty->link->driver_data) {
            devpts_pty_kill(static_cast<struct inode *>(tty->link->driver_data));
            tty->link->driver_data = nullptr;
        }
        mutex_unlock(&devpts_mutex);
        tty_vhangup(tty->link);
    }
}

void pty_unthrottle(struct tty_struct *tty)
{
    tty_wakeup(tty->link);
    set_bit(TTY_THROTTLED, &tty->flags);
}

int pty_write(struct tty_struct *tty, const unsigned char *buf, int c)
{
    struct tty_struct *to = tty->link;
    if (tty->stopped)
        return 0;
    if (c > 0) {
        c = tty_insert_flip_string(to->port, buf, c);
        if (c)
            tty_flip_buffer_push(to->port);
    }
    return c;
}

int pty_write_room(struct tty_struct *tty)
{
    if (tty->stopped)
        return 0;
    return tty_buffer_space_avail(tty->link->port);
}

int pty_chars_in_buffer(struct tty_struct *tty) { return 0; }

int pty_set_lock(struct tty_struct *tty, int *arg)
{
    int val;
    if (get_user(val, arg))
        return -EFAULT;
    if (val)
        set_bit(TTY_PTY_LOCK, &tty->flags);
    else
        clear_bit(TTY_PTY_LOCK, &tty->flags);
    return 0;
}

int pty_get_lock(struct tty_struct *tty, int *arg)
{
    int locked = test_bit(TTY_PTY_LOCK, &tty->flags);
    return put_user(locked, arg);
}

int pty_set_pktmode(struct tty_struct *tty, int *arg)
{
    int pktmode;
    if (get_user(pktmode, arg))
        return -EFAULT;
    spin_lock_irq(&tty->ctrl_lock);
    if (pktmode) {
        if (!tty->packet) {
            tty->link->ctrl_status = 0;
            tty->packet = 1;
        }
    } else {
        tty->packet = 0;
    }
    spin_unlock_irq(&tty->ctrl_lock);
    return 0;
}

int pty_get_pktmode(struct tty_struct *tty, int *arg)
{
    int pktmode = tty->packet;
    return put_user(pktmode, arg);
}

int pty_signal(struct tty_struct *tty, int sig)
{
    if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP)
        return -EINVAL;
    if (tty->link) {
        struct pid *pgrp = tty_get_pgrp(tty->link);
        if (pgrp)
            kill_pgrp(pgrp, sig, 1);
        put_pid(pgrp);
    }
    return 0;
}

void pty_flush_buffer(struct tty_struct *tty)
{
    struct tty_struct *to = tty->link;
    if (!to)
        return;
    struct tty_ldisc *ld = tty_ldisc_ref(to);
    tty_buffer_flush(to, ld);
    if (ld)
        tty_ldisc_deref(ld);
    if (to->packet) {
        spin_lock_irq(&tty->ctrl_lock);
        tty->ctrl_status |= TIOCPKT_FLUSHWRITE;
        wake_up_interruptible(&to->read_wait);
        spin_unlock_irq(&tty->ctrl_lock);
    }
}

int pty_open(struct tty_struct *tty, struct file *filp)
{
    if (!tty || !tty->link)
        return -ENODEV;
    if (test_bit(TTY_OTHER_CLOSED, &tty->flags) || test_bit(TTY_PTY_LOCK, &tty->link->flags) ||
        (tty->driver->subtype == PTY_TYPE_SLAVE && tty->link->count != 1)) {
        set_bit(TTY_IO_ERROR, &tty->flags);
        return -EIO;
    }
    clear_bit(TTY_IO_ERROR, &tty->flags);
    clear_bit(TTY_OTHER_CLOSED, &tty->link->flags);
    clear_bit(TTY_OTHER_DONE, &tty->link->flags);
    set_bit(TTY_THROTTLED, &tty->flags);
    return 0;
}

// A packet-mode master hears when the slave turns software flow control
// on or off, so that a remote end can do it itself.
void pty_set_termios(struct tty_struct *tty, struct ktermios *old_termios)
{
    if (tty->link->packet) {
        int extproc = (old_termios->c_lflag & EXTPROC) | (tty->termios.c_lflag & EXTPROC);
        int old_flow = ((old_termios->c_iflag & IXON) && old_termios->c_cc[VSTOP] == '\023' &&
                        old_termios->c_cc[VSTART] == '\021');
        int new_flow = ((tty->termios.c_iflag & IXON) && STOP_CHAR(tty) == '\023' && START_CHAR(tty) == '\021');
        if (old_flow != new_flow || extproc) {
            spin_lock_irq(&tty->ctrl_lock);
            if (old_flow != new_flow) {
                tty->ctrl_status &= ~(TIOCPKT_DOSTOP | TIOCPKT_NOSTOP);
                if (new_flow)
                    tty->ctrl_status |= TIOCPKT_DOSTOP;
                else
                    tty->ctrl_status |= TIOCPKT_NOSTOP;
            }
            if (extproc)
                tty->ctrl_status |= TIOCPKT_IOCTL;
            spin_unlock_irq(&tty->ctrl_lock);
            wake_up_interruptible(&tty->link->read_wait);
        }
    }
    tty->termios.c_cflag &= ~(CSIZE | PARENB);
    tty->termios.c_cflag |= (CS8 | CREAD);
}

int pty_resize(struct tty_struct *tty, struct winsize *ws)
{
    struct tty_struct *pty = tty->link;
    mutex_lock(&tty->winsize_mutex);
    if (memcmp(ws, &tty->winsize, sizeof(*ws))) {
        struct pid *pgrp = tty_get_pgrp(tty);
        struct pid *rpgrp = tty_get_pgrp(pty);
        if (pgrp)
            kill_pgrp(pgrp, SIGWINCH, 1);
        if (rpgrp != pgrp && rpgrp)
            kill_pgrp(rpgrp, SIGWINCH, 1);
        put_pid(pgrp);
        put_pid(rpgrp);
        tty->winsize = *ws;
        pty->winsize = *ws;
    }
    mutex_unlock(&tty->winsize_mutex);
    return 0;
}

// A packet-mode master hears when the slave's output stops or starts.
void pty_flow_notice(struct tty_struct *tty, unsigned char set, unsigned char clear)
{
    if (tty->link && tty->link->packet) {
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        tty->ctrl_status &= ~clear;
        tty->ctrl_status |= set;
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
        wake_up_interruptible_poll(&tty->link->read_wait, POLLIN);
    }
}

void pty_start(struct tty_struct *tty) { pty_flow_notice(tty, TIOCPKT_START, TIOCPKT_STOP); }

void pty_stop(struct tty_struct *tty) { pty_flow_notice(tty, TIOCPKT_STOP, TIOCPKT_START); }

// Creates the slave with the master; only /dev/ptmx makes pairs.
int pty_unix98_install(struct tty_driver *driver, struct tty_struct *tty)
{
    if (driver->subtype != PTY_TYPE_MASTER)
        return -EIO;
    int idx = tty->index;
    auto *ports1 = static_cast<struct tty_port *>(kmalloc(sizeof(struct tty_port), GFP_KERNEL));
    auto *ports2 = static_cast<struct tty_port *>(kmalloc(sizeof(struct tty_port), GFP_KERNEL));
    struct tty_struct *o_tty = (ports1 && ports2) ? alloc_tty_struct(driver->other, idx) : nullptr;
    if (!o_tty) {
        kfree(ports1);
        kfree(ports2);
        return -ENOMEM;
    }
    memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
    memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
    tty->termios = driver->init_termios;
    o_tty->termios = driver->other->init_termios;
    kref_get(&driver->other->kref);
    tty->link = o_tty;
    o_tty->link = tty;
    tty_port_init(ports1);
    tty_port_init(ports2);
    (void)tty_buffer_set_limit(ports1, PTY_BUFFER_LIMIT);
    (void)tty_buffer_set_limit(ports2, PTY_BUFFER_LIMIT);
    o_tty->port = ports1;
    tty->port = ports2;
    ports1->itty = o_tty;
    kref_get(&driver->kref);
    tty->count++;
    o_tty->count++;
    return 0;
}

void pty_cleanup(struct tty_struct *tty) { tty_port_put(tty->port); }

void pty_unix98_remove(struct tty_driver *driver, struct tty_struct *tty) {}

// The last release of either side gives the pair number back.
void pty_unix98_shutdown(struct tty_struct *tty)
{
    struct inode *ptmx_inode = static_cast<struct inode *>(is_master(tty) ? tty->driver_data
                                                                          : tty->link->driver_data);
    // A pair whose set-up failed before it was tied to /dev/ptmx: the
    // opener gives its number back.
    if (!ptmx_inode)
        return;
    devpts_kill_index(ptmx_inode, tty->index);
    devpts_del_ref(ptmx_inode);
}

// A master is reachable only through /dev/ptmx.
struct tty_struct *ptm_unix98_lookup(struct tty_driver *driver, struct file *file, int idx)
{
    return static_cast<struct tty_struct *>(ERR_PTR(-EIO));
}

// The slave of an opened devpts node; any other node of the slave major
// (made with mknod elsewhere) reaches no terminal.
struct tty_struct *pts_unix98_lookup(struct tty_driver *driver, struct file *file, int idx)
{
    mutex_lock(&devpts_mutex);
    auto *tty = static_cast<struct tty_struct *>(devpts_get_priv(file_inode(file)));
    mutex_unlock(&devpts_mutex);
    if (!tty)
        return static_cast<struct tty_struct *>(ERR_PTR(-EIO));
    return tty;
}

int pty_unix98_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    int *p = reinterpret_cast<int *>(arg);
    switch (cmd) {
    case TIOCSPTLCK:
        return pty_set_lock(tty, p);
    case TIOCGPTLCK:
        return pty_get_lock(tty, p);
    case TIOCPKT:
        return pty_set_pktmode(tty, p);
    case TIOCGPKT:
        return pty_get_pktmode(tty, p);
    case TIOCGPTN:
        return put_user(tty->index, reinterpret_cast<unsigned int *>(arg));
    case TIOCSIG:
        return pty_signal(tty, (int)arg);
    }
    return -ENOIOCTLCMD;
}

const struct tty_operations ptm_unix98_ops = {
    .lookup = ptm_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .shutdown = pty_unix98_shutdown,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .ioctl = pty_unix98_ioctl,
    .unthrottle = pty_unthrottle,
    .flush_buffer = pty_flush_buffer,
    .resize = pty_resize,
};

const struct tty_operations pty_unix98_ops = {
    .lookup = pts_unix98_lookup,
    .install = pty_unix98_install,
    .remove = pty_unix98_remove,
    .open = pty_open,
    .close = pty_close,
    .shutdown = pty_unix98_shutdown,
    .cleanup = pty_cleanup,
    .write = pty_write,
    .write_room = pty_write_room,
    .chars_in_buffer = pty_chars_in_buffer,
    .set_termios = pty_set_termios,
    .unthrottle = pty_unthrottle,
    .stop = pty_stop,
    .start = pty_start,
    .flush_buffer = pty_flush_buffer,
};

}  // namespace

extern "C" {

int ptmx_open(struct inode *inode, struct file *filp)
{
    nonseekable_open(inode, filp);
    // Terminal traffic is no file change to report.
    filp->f_mode |= FMODE_NONOTIFY;
    int retval = tty_alloc_file(filp);
    if (retval)
        return retval;
    mutex_lock(&devpts_mutex);
    int index = devpts_new_index(inode);
    mutex_unlock(&devpts_mutex);
    if (index < 0) {
        tty_free_file(filp);
        return index;
    }
    mutex_lock(&tty_mutex);
    struct tty_struct *tty = tty_init_dev(ptm_driver, index);
    mutex_unlock(&tty_mutex);
    if (IS_ERR(tty)) {
        mutex_lock(&devpts_mutex);
        devpts_kill_index(inode, index);
        mutex_unlock(&devpts_mutex);
        tty_free_file(filp);
        return PTR_ERR(tty);
    }
    set_bit(TTY_PTY_LOCK, &tty->flags);
    tty->driver_data = inode;
    // The devpts instance and this inode outlive every file of the pair.
    devpts_add_ref(inode);
    tty_add_file(tty, filp, static_cast<struct tty_file_private *>(filp->private_data));
    mutex_lock(&devpts_mutex);
    struct inode *slave_inode = devpts_pty_new(inode, MKDEV(UNIX98_PTY_SLAVE_MAJOR, index), index, tty->link);
    mutex_unlock(&devpts_mutex);
    if (IS_ERR(slave_inode)) {
        retval = PTR_ERR(slave_inode);
        goto err_release;
    }
    tty->link->driver_data = slave_inode;
    retval = ptm_driver->ops->open(tty, filp);
    if (retval)
        goto err_release;
    tty_unlock(tty);
    return 0;
err_release:
    tty_unlock(tty);
    tty_release(inode, filp);
    return retval;
}

static int __init pty_init(void)
{
    ptm_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
                                                         TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM |
                                                         TTY_DRIVER_DYNAMIC_ALLOC);
    if (IS_ERR(ptm_driver))
        panic("Couldn't allocate Unix98 ptm driver");
    pts_driver = tty_alloc_driver(NR_UNIX98_PTY_MAX, TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW |
                                                         TTY_DRIVER_DYNAMIC_DEV | TTY_DRIVER_DEVPTS_MEM |
                                                         TTY_DRIVER_DYNAMIC_ALLOC);
    if (IS_ERR(pts_driver))
        panic("Couldn't allocate Unix98 pts driver");
    ptm_driver->driver_name = "pty_master";
    ptm_driver->name = "ptm";
    ptm_driver->major = UNIX98_PTY_MASTER_MAJOR;
    ptm_driver->minor_start = 0;
    ptm_driver->type = TTY_DRIVER_TYPE_PTY;
    ptm_driver->subtype = PTY_TYPE_MASTER;
    ptm_driver->init_termios = tty_std_termios;
    ptm_driver->init_termios.c_iflag = 0;
    ptm_driver->init_termios.c_oflag = 0;
    ptm_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
    ptm_driver->init_termios.c_lflag = 0;
    ptm_driver->init_termios.c_ispeed = 38400;
    ptm_driver->init_termios.c_ospeed = 38400;
    ptm_driver->other = pts_driver;
    tty_set_operations(ptm_driver, &ptm_unix98_ops);

    pts_driver->driver_name = "pty_slave";
    pts_driver->name = "pts";
    pts_driver->major = UNIX98_PTY_SLAVE_MAJOR;
    pts_driver->minor_start = 0;
    pts_driver->type = TTY_DRIVER_TYPE_PTY;
    pts_driver->subtype = PTY_TYPE_SLAVE;
    pts_driver->init_termios = tty_std_termios;
    pts_driver->init_termios.c_cflag = B38400 | CS8 | CREAD;
    pts_driver->init_termios.c_ispeed = 38400;
    pts_driver->init_termios.c_ospeed = 38400;
    pts_driver->other = ptm_driver;
    tty_set_operations(pts_driver, &pty_unix98_ops);

    if (tty_register_driver(ptm_driver))
        panic("Couldn't register Unix98 ptm driver");
    if (tty_register_driver(pts_driver))
        panic("Couldn't register Unix98 pts driver");

    tty_default_fops(&ptmx_fops);
    ptmx_fops.open = ptmx_open;
    cdev_init(&ptmx_cdev, &ptmx_fops);
    if (cdev_add(&ptmx_cdev, MKDEV(TTYAUX_MAJOR, 2), 1) ||
        register_chrdev_region(MKDEV(TTYAUX_MAJOR, 2), 1, "/dev/ptmx") < 0)
        panic("Couldn't register /dev/ptmx driver");
    device_create(tty_class, nullptr, MKDEV(TTYAUX_MAJOR, 2), nullptr, "ptmx");
    return 0;
}
device_initcall(pty_init);

}  // extern "C"
