// Driver-facing helpers of the terminal core: flow control, output room,
// and starting and stopping output.
#include <vexlo/tty.h>
#include <vexlo/pid.h>

extern "C" {

int tty_chars_in_buffer(struct tty_struct *tty)
{
    return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

int tty_write_room(struct tty_struct *tty)
{
    return tty->ops->write_room ? tty->ops->write_room(tty) : 2048;
}

void tty_driver_flush_buffer(struct tty_struct *tty)
{
    if (tty->ops->flush_buffer)
        tty->ops->flush_buffer(tty);
}

int tty_put_char(struct tty_struct *tty, unsigned char ch)
{
    if (tty->ops->put_char)
        return tty->ops->put_char(tty, ch);
    return tty->ops->write(tty, &ch, 1);
}

void tty_unthrottle(struct tty_struct *tty)
{
    mutex_lock(&tty->termios_mutex);
    if ((tty->flags & (1ul << TTY_THROTTLED)) && tty->ops->unthrottle)
        tty->ops->unthrottle(tty);
    tty->flags &= ~(1ul << TTY_THROTTLED);
    tty->flow_change = 0;
    mutex_unlock(&tty->termios_mutex);
}

void tty_throttle(struct tty_struct *tty)
{
    mutex_lock(&tty->termios_mutex);
    if (!(tty->flags & (1ul << TTY_THROTTLED))) {
        tty->flags |= 1ul << TTY_THROTTLED;
        if (tty->ops->throttle)
            tty->ops->throttle(tty);
    }
    tty->flow_change = 0;
    mutex_unlock(&tty->termios_mutex);
}

int tty_throttle_safe(struct tty_struct *tty)
{
    int ret = 0;
    mutex_lock(&tty->throttle_mutex);
    if (!(tty->flags & (1ul << TTY_THROTTLED))) {
        if (tty->flow_change != 1)
            ret = 1;
        else {
            tty->flags |= 1ul << TTY_THROTTLED;
            if (tty->ops->throttle)
                tty->ops->throttle(tty);
        }
    }
    mutex_unlock(&tty->throttle_mutex);
    return ret;
}

int tty_unthrottle_safe(struct tty_struct *tty)
{
    int ret = 0;
    mutex_lock(&tty->throttle_mutex);
    if (tty->flags & (1ul << TTY_THROTTLED)) {
        if (tty->flow_change != 2)
            ret = 1;
        else {
            tty->flags &= ~(1ul << TTY_THROTTLED);
            if (tty->ops->unthrottle)
                tty->ops->unthrottle(tty);
        }
    }
    mutex_unlock(&tty->throttle_mutex);
    return ret;
}

// Both under flow_lock. Output stopped by TCOOFF (flow_stopped) stays
// stopped until TCOON, whatever the start character says.
static void __stop_tty(struct tty_struct *tty)
{
    if (tty->stopped)
        return;
    tty->stopped = 1;
    if (tty->ops->stop)
        tty->ops->stop(tty);
}

// True when output was restarted; the caller then wakes the writers once
// the lock is dropped.
static bool __start_tty(struct tty_struct *tty)
{
    if (!tty->stopped || tty->flow_stopped)
        return false;
    tty->stopped = 0;
    if (tty->ops->start)
        tty->ops->start(tty);
    return true;
}

void stop_tty(struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->flow_lock, flags);
    __stop_tty(tty);
    spin_unlock_irqrestore(&tty->flow_lock, flags);
}

void start_tty(struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->flow_lock, flags);
    bool started = __start_tty(tty);
    spin_unlock_irqrestore(&tty->flow_lock, flags);
    if (started)
        tty_wakeup(tty);
}

// TCOOFF and TCOON: flow_stopped records who stopped the output, so that
// only TCOON restarts what TCOOFF stopped.
static void tty_flow_off(struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->flow_lock, flags);
    if (!tty->flow_stopped) {
        tty->flow_stopped = 1;
        __stop_tty(tty);
    }
    spin_unlock_irqrestore(&tty->flow_lock, flags);
}

static void tty_flow_on(struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->flow_lock, flags);
    bool started = false;
    if (tty->flow_stopped) {
        tty->flow_stopped = 0;
        started = __start_tty(tty);
    }
    spin_unlock_irqrestore(&tty->flow_lock, flags);
    if (started)
        tty_wakeup(tty);
}

struct pid *tty_get_pgrp(struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    struct pid *pgrp = get_pid(tty->pgrp);
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    return pgrp;
}

}  // extern "C"

// The settings ioctls every line discipline shares.
#include <asm/uaccess.h>
#include <vexlo/fs.h>
#include <vexlo/jiffies.h>
#include <vexlo/sched.h>
#include <vexlo/string.h>

namespace {

void user_to_ktermios(struct ktermios *k, const struct termios *u)
{
    k->c_iflag = u->c_iflag;
    k->c_oflag = u->c_oflag;
    k->c_cflag = u->c_cflag;
    k->c_lflag = u->c_lflag;
    k->c_line = u->c_line;
    memcpy(k->c_cc, u->c_cc, NCCS);
}

void ktermios_to_user(struct termios *u, const struct ktermios *k)
{
    u->c_iflag = k->c_iflag;
    u->c_oflag = k->c_oflag;
    u->c_cflag = k->c_cflag;
    u->c_lflag = k->c_lflag;
    u->c_line = k->c_line;
    memcpy(u->c_cc, k->c_cc, NCCS);
}

// Installs new settings: the locked bits keep their values, the speed is
// re-derived, and the driver and the discipline hear of the change.
void tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios)
{
    mutex_lock(&tty->termios_mutex);
    struct ktermios old = tty->termios;
    tty->termios = *new_termios;
    int baud = tty_termios_baud_rate(&tty->termios);
    int ibaud = tty_termios_input_baud_rate(&tty->termios);
    tty_termios_encode_baud_rate(&tty->termios, ibaud, baud);
    if (tty->ops->set_termios)
        tty->ops->set_termios(tty, &old);
    else
        tty_termios_copy_hw(&tty->termios, &old);
    auto *ld = static_cast<struct tty_ldisc *>(tty->ldisc);
    if (ld && ld->ops->set_termios)
        ld->ops->set_termios(tty, &old);
    mutex_unlock(&tty->termios_mutex);
}

constexpr int TERMIOS_FLUSH = 1, TERMIOS_WAIT = 2;

int set_termios(struct tty_struct *tty, unsigned long arg, int opt)
{
    // Only the foreground group changes the settings.
    int retval = tty_check_change(tty);
    if (retval)
        return retval;
    struct termios u;
    if (copy_from_user(&u, reinterpret_cast<void *>(arg), sizeof(u)))
        return -EFAULT;
    struct ktermios tmp = tty->termios;
    user_to_ktermios(&tmp, &u);
    tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
    tmp.c_ospeed = tty_termios_baud_rate(&tmp);
    auto *ld = static_cast<struct tty_ldisc *>(tty->ldisc);
    if (opt & TERMIOS_FLUSH && ld && ld->ops->flush_buffer)
        tty_buffer_flush(tty, ld);
    if (opt & TERMIOS_WAIT) {
        tty_wait_until_sent(tty, 0);
        if (signal_pending(current))
            return -ERESTARTSYS;
    }
    tty_set_termios(tty, &tmp);
    return 0;
}

}  // namespace

extern "C" {

// Waits until the driver's output has drained (no limit for 0).
void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
    if (!timeout)
        timeout = MAX_SCHEDULE_TIMEOUT;
    while (tty_chars_in_buffer(tty) > 0 && timeout > 0) {
        if (signal_pending(current))
            return;
        schedule_timeout_interruptible(1);
        if (timeout != MAX_SCHEDULE_TIMEOUT)
            timeout--;
    }
    if (tty->ops->wait_until_sent)
        tty->ops->wait_until_sent(tty, timeout == MAX_SCHEDULE_TIMEOUT ? 0 : (int)timeout);
}

int tty_mode_ioctl(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
    void *p = reinterpret_cast<void *>(arg);
    switch (cmd) {
    case TCGETS: {
        struct termios u = {};
        mutex_lock(&tty->termios_mutex);
        ktermios_to_user(&u, &tty->termios);
        mutex_unlock(&tty->termios_mutex);
        return copy_to_user(p, &u, sizeof(u)) ? -EFAULT : 0;
    }
    case TCSETSF:
        return set_termios(tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT);
    case TCSETSW:
        return set_termios(tty, arg, TERMIOS_WAIT);
    case TCSETS:
        return set_termios(tty, arg, 0);
    case TIOCGSOFTCAR:
        return put_user(C_CLOCAL(tty) ? 1 : 0, static_cast<int *>(p));
    case TIOCSSOFTCAR: {
        int v;
        if (get_user(v, static_cast<int *>(p)))
            return -EFAULT;
        struct ktermios tmp = tty->termios;
        tmp.c_cflag = (tmp.c_cflag & ~CLOCAL) | (v ? CLOCAL : 0);
        tty_set_termios(tty, &tmp);
        return 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

// TCIFLUSH drops the discipline's input and lets the sender go again;
// TCOFLUSH drops what the driver still holds; TCIOFLUSH both.
static int __tty_perform_flush(struct tty_struct *tty, struct tty_ldisc *ld, unsigned long arg)
{
    switch (arg) {
    case TCIFLUSH:
    case TCIOFLUSH:
        if (ld && ld->ops->flush_buffer) {
            ld->ops->flush_buffer(tty);
            tty_unthrottle(tty);
        }
        if (arg == TCIFLUSH)
            return 0;
        [[fallthrough]];
    case TCOFLUSH:
        tty_driver_flush_buffer(tty);
        return 0;
    default:
        return -EINVAL;
    }
}

int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
    int retval = tty_check_change(tty);
    if (retval)
        return retval;
    struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
    retval = __tty_perform_flush(tty, ld, arg);
    if (ld)
        tty_ldisc_deref(ld);
    return retval;
}

int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case TCXONC: {
        int retval = tty_check_change(tty);
        if (retval)
            return retval;
        switch (arg) {
        case TCOOFF:
            tty_flow_off(tty);
            return 0;
        case TCOON:
            tty_flow_on(tty);
            return 0;
        case TCIOFF:
            if (STOP_CHAR(tty) != 0)
                return tty_send_xchar(tty, STOP_CHAR(tty));
            return 0;
        case TCION:
            if (START_CHAR(tty) != 0)
                return tty_send_xchar(tty, START_CHAR(tty));
            return 0;
        default:
            return -EINVAL;
        }
    }
    case TCFLSH: {
        // The caller holds the discipline already: a second, waiting
        // reference could queue behind a discipline change and never come.
        int retval = tty_check_change(tty);
        if (retval)
            return retval;
        return __tty_perform_flush(tty, static_cast<struct tty_ldisc *>(tty->ldisc), arg);
    }
    default: {
        int r = tty_mode_ioctl(tty, file, cmd, arg);
        return r == -ENOIOCTLCMD ? -ENOTTY : r;
    }
    }
}

}  // extern "C"
