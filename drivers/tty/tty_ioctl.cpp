// Driver-facing helpers of the terminal core: flow control, output room,
// and starting and stopping output.
#include <vexlo/tty.h>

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
    struct pid *pgrp = tty->pgrp;
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    return pgrp;
}

}  // extern "C"
