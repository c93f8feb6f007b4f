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

void stop_tty(struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->flow_lock, flags);
    if (!tty->stopped) {
        tty->stopped = 1;
        if (tty->ops->stop)
            tty->ops->stop(tty);
    }
    spin_unlock_irqrestore(&tty->flow_lock, flags);
}

void start_tty(struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->flow_lock, flags);
    if (tty->stopped && !tty->flow_stopped) {
        tty->stopped = 0;
        if (tty->ops->start)
            tty->ops->start(tty);
        spin_unlock_irqrestore(&tty->flow_lock, flags);
        tty_wakeup(tty);
        return;
    }
    spin_unlock_irqrestore(&tty->flow_lock, flags);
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

int n_tty_ioctl_helper(struct tty_struct *tty, struct file *file, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case TCXONC: {
        int retval = tty_check_change(tty);
        if (retval)
            return retval;
        switch (arg) {
        case 0:  // TCOOFF
            stop_tty(tty);
            return 0;
        case 1:  // TCOON
            start_tty(tty);
            return 0;
        case 2:  // TCIOFF
            if (STOP_CHAR(tty) != 0)
                tty_put_char(tty, STOP_CHAR(tty));
            return 0;
        case 3:  // TCION
            if (START_CHAR(tty) != 0)
                tty_put_char(tty, START_CHAR(tty));
            return 0;
        default:
            return -EINVAL;
        }
    }
    case TCFLSH: {
        int retval = tty_check_change(tty);
        if (retval)
            return retval;
        auto *ld = static_cast<struct tty_ldisc *>(tty->ldisc);
        switch (arg) {
        case 0:  // TCIFLUSH
            if (ld && ld->ops->flush_buffer)
                ld->ops->flush_buffer(tty);
            return 0;
        case 2:  // TCIOFLUSH
            if (ld && ld->ops->flush_buffer)
                ld->ops->flush_buffer(tty);
            [[fallthrough]];
        case 1:  // TCOFLUSH
            tty_driver_flush_buffer(tty);
            return 0;
        default:
            return -EINVAL;
        }
    }
    default: {
        int r = tty_mode_ioctl(tty, file, cmd, arg);
        return r == -ENOIOCTLCMD ? -ENOTTY : r;
    }
    }
}

}  // extern "C"
