// The serial core: turns a UART driver's ports into terminal lines, with a
// transmit ring per line, the terminal operations, speed and divisor
// arithmetic, and the console helpers.
#include <uapi/asm/serial.h>
#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/device.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/irq.h>
#include <vexlo/notifier.h>
#include <vexlo/printk.h>
#include <vexlo/timer.h>
#include <vexlo/sched.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/serial_core.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {
unsigned long get_zeroed_page(gfp_t gfp_mask);
void free_pages(unsigned long addr, unsigned int order);
void udelay(unsigned long usecs);
extern int console_suspend_enabled;  // cleared by "no_console_suspend"
void synchronize_irq(unsigned int irq);
int register_reboot_notifier(struct notifier_block *nb);
}

namespace {

DEFINE_MUTEX(port_mutex);  // adding and removing ports of every serial driver

void uart_change_pm(struct uart_state *state, int pm_state)
{
    struct uart_port *port = state->uart_port;
    if (state->pm_state != pm_state) {
        if (port && port->ops->pm)
            port->ops->pm(port, pm_state, state->pm_state);
        state->pm_state = pm_state;
    }
}

void uart_update_mctrl(struct uart_port *port, unsigned int set, unsigned int clear)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    unsigned int old = port->mctrl;
    port->mctrl = (old & ~clear) | set;
    if (old != port->mctrl)
        port->ops->set_mctrl(port, port->mctrl);
    spin_unlock_irqrestore(&port->lock, flags);
}

#define uart_set_mctrl(port, set) uart_update_mctrl(port, set, 0)
#define uart_clear_mctrl(port, clear) uart_update_mctrl(port, 0, clear)

void __uart_start(struct tty_struct *tty)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    struct uart_port *port = state->uart_port;
    if (port && !uart_tx_stopped(port))
        port->ops->start_tx(port);
}

void uart_start(struct tty_struct *tty)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    struct uart_port *port = state->uart_port;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    __uart_start(tty);
    spin_unlock_irqrestore(&port->lock, flags);
}

void uart_change_speed(struct tty_struct *tty, struct uart_state *state, struct ktermios *old_termios)
{
    struct uart_port *uport = state->uart_port;
    if (!tty || uport->type == PORT_UNKNOWN)
        return;
    struct ktermios *termios = &tty->termios;
    uport->ops->set_termios(uport, termios, old_termios);
    unsigned long flags;
    spin_lock_irqsave(&uport->lock, flags);
    if (termios->c_cflag & CRTSCTS)
        uport->status |= UPSTAT_CTS_ENABLE;
    else
        uport->status &= ~UPSTAT_CTS_ENABLE;
    if (termios->c_cflag & CLOCAL)
        uport->status &= ~UPSTAT_DCD_ENABLE;
    else
        uport->status |= UPSTAT_DCD_ENABLE;
    int hw_stopped = uport->hw_stopped;
    uport->hw_stopped = uart_softcts_mode(uport) && !(uport->ops->get_mctrl(uport) & TIOCM_CTS);
    if (uport->hw_stopped) {
        if (!hw_stopped)
            uport->ops->stop_tx(uport);
    } else if (hw_stopped) {
        __uart_start(tty);
    }
    spin_unlock_irqrestore(&uport->lock, flags);
}

int uart_port_startup(struct tty_struct *tty, struct uart_state *state, int init_hw)
{
    struct uart_port *uport = state->uart_port;
    int retval = 0;
    if (uport->type == PORT_UNKNOWN)
        return 1;
    uart_change_pm(state, UART_PM_STATE_ON);
    if (!state->xmit.buf) {
        unsigned long page = get_zeroed_page(GFP_KERNEL);
        if (!page)
            return -ENOMEM;
        state->xmit.buf = reinterpret_cast<char *>(page);
        uart_circ_clear(&state->xmit);
    }
    retval = uport->ops->startup(uport);
    if (retval == 0) {
        if (uart_console(uport) && uport->cons->cflag) {
            tty->termios.c_cflag = uport->cons->cflag;
            uport->cons->cflag = 0;
        }
        uart_change_speed(tty, state, nullptr);
        if (init_hw && C_BAUD(tty))
            uart_set_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
    }
    // An administrator may open a line whose start-up failed to correct it.
    if (retval && capable(CAP_SYS_ADMIN))
        return 1;
    return retval;
}

int uart_startup(struct tty_struct *tty, struct uart_state *state, int init_hw)
{
    struct tty_port *port = &state->port;
    if (port->flags & ASYNC_INITIALIZED)
        return 0;
    tty->flags |= 1ul << TTY_IO_ERROR;
    int retval = uart_port_startup(tty, state, init_hw);
    if (!retval) {
        port->flags |= ASYNC_INITIALIZED;
        tty->flags &= ~(1ul << TTY_IO_ERROR);
    } else if (retval > 0) {
        retval = 0;
    }
    return retval;
}

void uart_port_shutdown(struct tty_port *port)
{
    struct uart_state *state = container_of(port, struct uart_state, port);
    struct uart_port *uport = state->uart_port;
    uport->ops->shutdown(uport);
    synchronize_irq(uport->irq);
}

void uart_shutdown(struct tty_struct *tty, struct uart_state *state)
{
    struct uart_port *uport = state->uart_port;
    struct tty_port *port = &state->port;
    if (tty)
        tty->flags |= 1ul << TTY_IO_ERROR;
    if (port->flags & ASYNC_INITIALIZED) {
        port->flags &= ~ASYNC_INITIALIZED;
        if (uart_console(uport) && tty)
            uport->cons->cflag = tty->termios.c_cflag;
        if (!tty || (tty->termios.c_cflag & HUPCL))
            uart_clear_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
        uart_port_shutdown(port);
    }
    // TIOCMIWAIT sleepers look again and see the line gone.
    wake_up_interruptible(&state->delta_msr_wait);
    port->flags &= ~ASYNC_SUSPENDED;
    if (state->xmit.buf) {
        free_pages(reinterpret_cast<unsigned long>(state->xmit.buf), 0);
        state->xmit.buf = nullptr;
    }
}

int uart_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    if (!state) {
        WARN_ON(1);
        return -EL3HLT;
    }
    struct uart_port *port = state->uart_port;
    struct circ_buf *circ = &state->xmit;
    if (!circ->buf)
        return 0;
    int ret = 0;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    while (1) {
        int c = CIRC_SPACE_TO_END(circ->head, circ->tail, UART_XMIT_SIZE);
        if (count < c)
            c = count;
        if (c <= 0)
            break;
        memcpy(circ->buf + circ->head, buf, c);
        circ->head = (circ->head + c) & (UART_XMIT_SIZE - 1);
        buf += c;
        count -= c;
        ret += c;
    }
    __uart_start(tty);
    spin_unlock_irqrestore(&port->lock, flags);
    return ret;
}

int uart_put_char(struct tty_struct *tty, unsigned char c)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    struct uart_port *port = state->uart_port;
    struct circ_buf *circ = &state->xmit;
    int ret = 0;
    if (!circ->buf)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    if (uart_circ_chars_free(circ) != 0) {
        circ->buf[circ->head] = c;
        circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
        ret = 1;
    }
    spin_unlock_irqrestore(&port->lock, flags);
    return ret;
}

void uart_flush_chars(struct tty_struct *tty) { uart_start(tty); }

int uart_write_room(struct tty_struct *tty)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    unsigned long flags;
    spin_lock_irqsave(&state->uart_port->lock, flags);
    int ret = uart_circ_chars_free(&state->xmit);
    spin_unlock_irqrestore(&state->uart_port->lock, flags);
    return ret;
}

int uart_chars_in_buffer(struct tty_struct *tty)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    unsigned long flags;
    spin_lock_irqsave(&state->uart_port->lock, flags);
    int ret = uart_circ_chars_pending(&state->xmit);
    spin_unlock_irqrestore(&state->uart_port->lock, flags);
    return ret;
}

void uart_flush_buffer(struct tty_struct *tty)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    if (!state) {
        WARN_ON(1);
        return;
    }
    struct uart_port *port = state->uart_port;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    uart_circ_clear(&state->xmit);
    if (port->ops->flush_buffer)
        port->ops->flush_buffer(port);
    spin_unlock_irqrestore(&port->lock, flags);
    tty_wakeup(tty);
}

void uart_send_xchar(struct tty_struct *tty, char ch)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    struct uart_port *port = state->uart_port;
    if (port->ops->send_xchar) {
        port->ops->send_xchar(port, ch);
        return;
    }
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    port->x_char = ch;
    if (ch)
        port->ops->start_tx(port);
    spin_unlock_irqrestore(&port->lock, flags);
}

// Input flow control: what the hardware does for itself is left to it, the
// rest is done with the flow-control characters and the RTS line.
void uart_flow(struct tty_struct *tty, bool throttle)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    struct uart_port *port = state->uart_port;
    unsigned int mask = 0;
    if (I_IXOFF(tty))
        mask |= UPSTAT_AUTOXOFF;
    if (C_CRTSCTS(tty))
        mask |= UPSTAT_AUTORTS;
    if (port->status & mask) {
        if (throttle)
            port->ops->throttle(port);
        else
            port->ops->unthrottle(port);
        mask &= ~port->status;
    }
    if (mask & UPSTAT_AUTOXOFF)
        uart_send_xchar(tty, throttle ? STOP_CHAR(tty) : START_CHAR(tty));
    if (mask & UPSTAT_AUTORTS) {
        if (throttle)
            uart_clear_mctrl(port, TIOCM_RTS);
        else
            uart_set_mctrl(port, TIOCM_RTS);
    }
}

void uart_throttle(struct tty_struct *tty) { uart_flow(tty, true); }
void uart_unthrottle(struct tty_struct *tty) { uart_flow(tty, false); }

void uart_stop(struct tty_struct *tty)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    struct uart_port *port = state->uart_port;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    port->ops->stop_tx(port);
    spin_unlock_irqrestore(&port->lock, flags);
}

int uart_tiocmget(struct tty_struct *tty)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    struct uart_port *uport = state->uart_port;
    int result = -EIO;
    mutex_lock(&state->port.mutex);
    if (!(tty->flags & (1ul << TTY_IO_ERROR))) {
        result = uport->mctrl;
        unsigned long flags;
        spin_lock_irqsave(&uport->lock, flags);
        result |= uport->ops->get_mctrl(uport);
        spin_unlock_irqrestore(&uport->lock, flags);
    }
    mutex_unlock(&state->port.mutex);
    return result;
}

int uart_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    struct uart_port *uport = state->uart_port;
    int ret = -EIO;
    mutex_lock(&state->port.mutex);
    if (!(tty->flags & (1ul << TTY_IO_ERROR))) {
        uart_update_mctrl(uport, set, clear);
        ret = 0;
    }
    mutex_unlock(&state->port.mutex);
    return ret;
}

int uart_break_ctl(struct tty_struct *tty, int break_state)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    struct uart_port *uport = state->uart_port;
    mutex_lock(&state->port.mutex);
    if (uport->type != PORT_UNKNOWN)
        uport->ops->break_ctl(uport, break_state);
    mutex_unlock(&state->port.mutex);
    return 0;
}

void uart_set_termios(struct tty_struct *tty, struct ktermios *old_termios)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    struct uart_port *uport = state->uart_port;
    unsigned int cflag = tty->termios.c_cflag;
    unsigned int iflag_mask = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
    bool sw_changed = false;
    if (uport->flags & UPF_SOFT_FLOW) {
        iflag_mask |= IXANY | IXON | IXOFF;
        sw_changed = tty->termios.c_cc[VSTART] != old_termios->c_cc[VSTART] ||
                     tty->termios.c_cc[VSTOP] != old_termios->c_cc[VSTOP];
    }
    if ((cflag ^ old_termios->c_cflag) == 0 && tty->termios.c_ospeed == old_termios->c_ospeed &&
        tty->termios.c_ispeed == old_termios->c_ispeed &&
        ((tty->termios.c_iflag ^ old_termios->c_iflag) & iflag_mask) == 0 && !sw_changed)
        return;
    mutex_lock(&state->port.mutex);
    uart_change_speed(tty, state, old_termios);
    mutex_unlock(&state->port.mutex);
    cflag = tty->termios.c_cflag;
    if ((old_termios->c_cflag & CBAUD) && !(cflag & CBAUD)) {
        uart_clear_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
    } else if (!(old_termios->c_cflag & CBAUD) && (cflag & CBAUD)) {
        unsigned int mask = TIOCM_DTR;
        if (!(cflag & CRTSCTS) || !(tty->flags & (1ul << TTY_THROTTLED)))
            mask |= TIOCM_RTS;
        uart_set_mctrl(uport, mask);
    }
}

void uart_wait_until_sent(struct tty_struct *tty, int timeout)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    struct uart_port *port = state->uart_port;
    if (port->type == PORT_UNKNOWN || port->fifosize == 0)
        return;
    unsigned long char_time = (port->timeout - 20) / port->fifosize;
    char_time = char_time / 5;
    if (char_time == 0)
        char_time = 1;
    if (timeout && timeout < (int)char_time)
        char_time = timeout;
    unsigned long limit = (timeout == 0 || timeout > (int)(2 * port->timeout)) ? 2 * port->timeout : timeout;
    // Sleeping comes with timers: each interval is a busy wait of as many
    // milliseconds, bounded by the deadline.
    for (unsigned long waited = 0; !port->ops->tx_empty(port); waited += char_time) {
        if (waited >= limit)
            break;
        udelay(char_time * 1000);
    }
}

int uart_open(struct tty_struct *tty, struct file *filp)
{
    struct uart_driver *drv = static_cast<struct uart_driver *>(tty->driver->driver_state);
    int line = tty->index;
    struct uart_state *state = drv->state + line;
    struct tty_port *port = &state->port;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    ++port->count;
    spin_unlock_irqrestore(&port->lock, flags);
    mutex_lock(&port->mutex);
    int retval;
    if (!state->uart_port || state->uart_port->flags & UPF_DEAD) {
        retval = -ENXIO;
        goto err_unlock;
    }
    tty->driver_data = state;
    state->uart_port->state = state;
    port->low_latency = (state->uart_port->flags & UPF_LOW_LATENCY) ? 1 : 0;
    tty_port_tty_set(port, tty);
    retval = uart_startup(tty, state, 0);
    mutex_unlock(&port->mutex);
    if (retval == 0)
        port->flags |= ASYNC_NORMAL_ACTIVE;
    if (retval == 0 && C_BAUD(tty))
        uart_set_mctrl(state->uart_port, TIOCM_DTR | TIOCM_RTS);
    return retval;
err_unlock:
    mutex_unlock(&port->mutex);
    return retval;
}

void uart_close(struct tty_struct *tty, struct file *filp)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    if (!state) {
        struct uart_driver *drv = static_cast<struct uart_driver *>(tty->driver->driver_state);
        state = drv->state + tty->index;
        unsigned long flags;
        spin_lock_irqsave(&state->port.lock, flags);
        --state->port.count;
        spin_unlock_irqrestore(&state->port.lock, flags);
        return;
    }
    struct tty_port *port = &state->port;
    struct uart_port *uport = state->uart_port;
    // A hung-up file's close was already counted by the hangup.
    if (tty_hung_up_p(filp))
        return;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    if (port->count == 0 || --port->count > 0) {
        spin_unlock_irqrestore(&port->lock, flags);
        return;
    }
    port->flags |= ASYNC_CLOSING;
    spin_unlock_irqrestore(&port->lock, flags);
    if (port->flags & ASYNC_INITIALIZED) {
        spin_lock_irqsave(&uport->lock, flags);
        uport->ops->stop_rx(uport);
        spin_unlock_irqrestore(&uport->lock, flags);
        uart_wait_until_sent(tty, uport->timeout);
    }
    mutex_lock(&port->mutex);
    uart_shutdown(tty, state);
    tty_port_tty_set(port, nullptr);
    if (!port->blocked_open && !uart_console(uport))
        uart_change_pm(state, UART_PM_STATE_OFF);
    port->flags &= ~(ASYNC_NORMAL_ACTIVE | ASYNC_CLOSING);
    mutex_unlock(&port->mutex);
}

void uart_hangup(struct tty_struct *tty)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    struct tty_port *port = &state->port;
    mutex_lock(&port->mutex);
    if (port->flags & ASYNC_NORMAL_ACTIVE) {
        uart_flush_buffer(tty);
        uart_shutdown(tty, state);
        unsigned long flags;
        spin_lock_irqsave(&port->lock, flags);
        port->count = 0;
        port->flags &= ~ASYNC_NORMAL_ACTIVE;
        spin_unlock_irqrestore(&port->lock, flags);
        tty_port_tty_set(port, nullptr);
        if (!uart_console(state->uart_port))
            uart_change_pm(state, UART_PM_STATE_OFF);
    }
    mutex_unlock(&port->mutex);
}

int uart_carrier_raised(struct tty_port *port)
{
    struct uart_state *state = container_of(port, struct uart_state, port);
    struct uart_port *uport = state->uart_port;
    unsigned long flags;
    spin_lock_irqsave(&uport->lock, flags);
    if (uport->ops->enable_ms)
        uport->ops->enable_ms(uport);
    int mctrl = uport->ops->get_mctrl(uport);
    spin_unlock_irqrestore(&uport->lock, flags);
    return (mctrl & TIOCM_CAR) ? 1 : 0;
}

void uart_dtr_rts(struct tty_port *port, int onoff)
{
    struct uart_state *state = container_of(port, struct uart_state, port);
    if (onoff)
        uart_set_mctrl(state->uart_port, TIOCM_DTR | TIOCM_RTS);
    else
        uart_clear_mctrl(state->uart_port, TIOCM_DTR | TIOCM_RTS);
}

int uart_port_activate(struct tty_port *port, struct tty_struct *tty) { return 0; }

constexpr unsigned TIOCGSERIAL_ = 0x5484, TIOCSSERIAL_ = 0x5485, TIOCSERCONFIG_ = 0x5488,
                   TIOCSERGWILD_ = 0x5489, TIOCSERSWILD_ = 0x548a, TIOCSERGETLSR_ = 0x548e,
                   TIOCMIWAIT_ = 0x5491, TIOCGRS485_ = 0x4020542e, TIOCSRS485_ = 0xc020542f;

struct uart_match {
    struct uart_port *port;
    struct uart_driver *driver;
};

// Openers of the line, counting those still waiting in open.
int uart_port_users(struct tty_port *port)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    int users = port->count + port->blocked_open;
    spin_unlock_irqrestore(&port->lock, flags);
    return users;
}

// TIOCSSERIAL: a user may change only the speed flags, low latency and the
// custom divisor; the port's place, interrupt and clock are the
// administrator's. Called with the port mutex held.
int uart_set_info(struct tty_struct *tty, struct tty_port *port, struct uart_state *state,
                  struct serial_struct *new_info)
{
    struct uart_port *uport = state->uart_port;
    if (!uport)
        return -EIO;
    unsigned long new_port = new_info->port;
    unsigned int change_irq, change_port, closing_wait, close_delay, old_custom_divisor;
    unsigned long old_flags, new_flags;
    int retval = 0;

    // Hundredths of a second to 1 ms ticks; 0xffff means "never wait".
    close_delay = new_info->close_delay * 10;
    closing_wait = new_info->closing_wait == 0xffff ? 0xffff : new_info->closing_wait * 10;

    change_irq = !(uport->flags & UPF_FIXED_PORT) && new_info->irq != (int)uport->irq;
    change_port = !(uport->flags & UPF_FIXED_PORT) &&
                  (new_port != uport->iobase || (unsigned long)new_info->iomem_base != uport->mapbase ||
                   new_info->hub6 != uport->hub6 || new_info->io_type != uport->iotype ||
                   new_info->iomem_reg_shift != uport->regshift || new_info->type != (int)uport->type);

    old_flags = uport->flags;
    new_flags = (u32)new_info->flags;
    old_custom_divisor = uport->custom_divisor;

    if (!capable(CAP_SYS_ADMIN)) {
        if (change_irq || change_port || new_info->baud_base != (int)(uport->uartclk / 16) ||
            close_delay != port->close_delay || closing_wait != port->closing_wait ||
            (new_info->xmit_fifo_size && new_info->xmit_fifo_size != (int)uport->fifosize) ||
            (((new_flags ^ old_flags) & ~UPF_USR_MASK) != 0))
            return -EPERM;
        uport->flags = (uport->flags & ~UPF_USR_MASK) | (new_flags & UPF_USR_MASK);
        uport->custom_divisor = new_info->custom_divisor;
        goto check_and_exit;
    }

    if (uport->ops->verify_port)
        retval = uport->ops->verify_port(uport, new_info);
    if (new_info->irq >= NR_IRQS || new_info->irq < 0 || new_info->baud_base < 9600)
        retval = -EINVAL;
    if (retval)
        return retval;

    if (change_port || change_irq) {
        // Moving the port under another opener would pull it from them.
        if (uart_port_users(port) > 1)
            return -EBUSY;
        uart_shutdown(tty, state);
    }

    if (change_port) {
        unsigned long old_iobase = uport->iobase;
        u32 old_mapbase = uport->mapbase;
        unsigned int old_type = uport->type;
        unsigned char old_hub6 = uport->hub6, old_iotype = uport->iotype, old_shift = uport->regshift;

        if (old_type != PORT_UNKNOWN && uport->ops->release_port)
            uport->ops->release_port(uport);
        uport->iobase = new_port;
        uport->type = new_info->type;
        uport->hub6 = new_info->hub6;
        uport->iotype = new_info->io_type;
        uport->regshift = new_info->iomem_reg_shift;
        uport->mapbase = (u32)(unsigned long)new_info->iomem_base;

        if (uport->type != PORT_UNKNOWN && uport->ops->request_port) {
            retval = uport->ops->request_port(uport);
        } else {
            retval = 0;
        }
        if (retval) {
            // Take the old resources back; if even that fails the port is
            // unusable and says so by its type.
            uport->iobase = old_iobase;
            uport->type = old_type;
            uport->hub6 = old_hub6;
            uport->iotype = old_iotype;
            uport->regshift = old_shift;
            uport->mapbase = old_mapbase;
            if (old_type != PORT_UNKNOWN) {
                if (uport->ops->request_port && uport->ops->request_port(uport))
                    uport->type = PORT_UNKNOWN;
                return -EBUSY;
            }
            return retval;
        }
    }

    if (change_irq)
        uport->irq = new_info->irq;
    if (!(uport->flags & UPF_FIXED_PORT))
        uport->uartclk = new_info->baud_base * 16;
    uport->flags = (uport->flags & ~UPF_CHANGE_MASK) | (new_flags & UPF_CHANGE_MASK);
    uport->custom_divisor = new_info->custom_divisor;
    port->close_delay = close_delay;
    port->closing_wait = closing_wait;
    if (new_info->xmit_fifo_size)
        uport->fifosize = new_info->xmit_fifo_size;
    port->low_latency = (uport->flags & UPF_LOW_LATENCY) ? 1 : 0;

check_and_exit:
    if (uport->type == PORT_UNKNOWN)
        return 0;
    if (port->flags & ASYNC_INITIALIZED) {
        if (((old_flags ^ uport->flags) & UPF_SPD_MASK) || old_custom_divisor != uport->custom_divisor) {
            if (uport->flags & UPF_SPD_MASK)
                dev_notice(uport->dev, "%s sets custom speed on %s. This is deprecated.\n", current->comm,
                           tty->name);
            uart_change_speed(tty, state, nullptr);
        }
        return 0;
    }
    return uart_startup(tty, state, 1);
}

int uart_set_info_user(struct tty_struct *tty, struct uart_state *state, void *uarg)
{
    struct serial_struct info;
    if (copy_from_user(&info, uarg, sizeof(info)))
        return -EFAULT;
    // The settings lock first, then the port mutex: a termios change
    // cannot interleave with the new parameters.
    mutex_lock(&tty->termios_mutex);
    mutex_lock(&state->port.mutex);
    int ret = uart_set_info(tty, &state->port, state, &info);
    mutex_unlock(&state->port.mutex);
    mutex_unlock(&tty->termios_mutex);
    return ret;
}

// TIOCSERCONFIG: probe the port's type (and interrupt) again and restart it.
int uart_do_autoconfig(struct tty_struct *tty, struct uart_state *state)
{
    struct tty_port *port = &state->port;
    struct uart_port *uport = state->uart_port;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (mutex_lock_interruptible(&port->mutex))
        return -ERESTARTSYS;
    int ret = -EBUSY;
    if (uport && uart_port_users(port) == 1) {
        uart_shutdown(tty, state);
        if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
            uport->ops->release_port(uport);
        int flags = UART_CONFIG_TYPE;
        if (uport->flags & UPF_AUTO_IRQ)
            flags |= UART_CONFIG_IRQ;
        if (uport->ops->config_port)
            uport->ops->config_port(uport, flags);
        ret = uart_startup(tty, state, 1);
    }
    mutex_unlock(&port->mutex);
    return ret;
}

void uart_copy_icount(struct uart_port *uport, struct uart_icount *out)
{
    unsigned long flags;
    spin_lock_irqsave(&uport->lock, flags);
    *out = uport->icount;
    spin_unlock_irqrestore(&uport->lock, flags);
}

// TIOCMIWAIT: sleep until one of the selected modem-line counters moves.
int uart_wait_modem_status(struct uart_state *state, unsigned long arg)
{
    struct uart_port *uport = state->uart_port;
    struct uart_icount prev, cnow;
    unsigned long flags;
    int ret;

    spin_lock_irqsave(&uport->lock, flags);
    prev = uport->icount;
    if (uport->ops->enable_ms)
        uport->ops->enable_ms(uport);
    spin_unlock_irqrestore(&uport->lock, flags);

    DECLARE_WAITQUEUE(wait, current);
    add_wait_queue(&state->delta_msr_wait, &wait);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        uart_copy_icount(uport, &cnow);
        if (((arg & TIOCM_RNG) && cnow.rng != prev.rng) || ((arg & TIOCM_DSR) && cnow.dsr != prev.dsr) ||
            ((arg & TIOCM_CD) && cnow.dcd != prev.dcd) || ((arg & TIOCM_CTS) && cnow.cts != prev.cts)) {
            ret = 0;
            break;
        }
        schedule();
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        prev = cnow;
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&state->delta_msr_wait, &wait);
    return ret;
}

int uart_get_rs485(struct uart_port *uport, void *uarg)
{
    struct serial_rs485 rs485;
    unsigned long flags;
    spin_lock_irqsave(&uport->lock, flags);
    rs485 = uport->rs485;
    spin_unlock_irqrestore(&uport->lock, flags);
    return copy_to_user(uarg, &rs485, sizeof(rs485)) ? -EFAULT : 0;
}

int uart_set_rs485(struct uart_port *uport, void *uarg)
{
    struct serial_rs485 rs485;
    unsigned long flags;
    if (!uport->rs485_config)
        return -ENOIOCTLCMD;
    if (copy_from_user(&rs485, uarg, sizeof(rs485)))
        return -EFAULT;
    spin_lock_irqsave(&uport->lock, flags);
    int ret = uport->rs485_config(uport, &rs485);
    spin_unlock_irqrestore(&uport->lock, flags);
    if (ret)
        return ret;
    spin_lock_irqsave(&uport->lock, flags);
    rs485 = uport->rs485;
    spin_unlock_irqrestore(&uport->lock, flags);
    return copy_to_user(uarg, &rs485, sizeof(rs485)) ? -EFAULT : 0;
}

// The serial ioctls: the port's parameters and the transmitter state;
// anything else goes to the UART driver, then back to the terminal core.
int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    void *uarg = reinterpret_cast<void *>(arg);
    int ret = -ENOIOCTLCMD;
    switch (cmd) {
    case TIOCGSERIAL_: {
        struct serial_struct info;
        uart_get_info(&state->port, &info);
        ret = copy_to_user(uarg, &info, sizeof(info)) ? -EFAULT : 0;
        break;
    }
    case TIOCSSERIAL_:
        ret = uart_set_info_user(tty, state, uarg);
        break;
    case TIOCSERCONFIG_:
        mutex_lock(&tty->termios_mutex);
        ret = uart_do_autoconfig(tty, state);
        mutex_unlock(&tty->termios_mutex);
        break;
    case TIOCSERGWILD_:
    case TIOCSERSWILD_:
        ret = 0;
        break;
    }
    if (ret != -ENOIOCTLCMD)
        return ret;
    if (tty->flags & (1ul << TTY_IO_ERROR))
        return -EIO;
    if (cmd == TIOCMIWAIT_)
        return state->uart_port ? uart_wait_modem_status(state, arg) : -EIO;

    mutex_lock(&state->port.mutex);
    struct uart_port *uport = state->uart_port;
    if (!uport || (tty->flags & (1ul << TTY_IO_ERROR))) {
        ret = -EIO;
    } else if (cmd == TIOCSERGETLSR_) {
        ret = put_user(uart_get_lsr_info(tty, state), static_cast<unsigned int *>(uarg));
    } else if (cmd == TIOCGRS485_) {
        ret = uart_get_rs485(uport, uarg);
    } else if (cmd == TIOCSRS485_) {
        ret = uart_set_rs485(uport, uarg);
    } else if (uport->ops->ioctl) {
        ret = uport->ops->ioctl(uport, cmd, arg);
    }
    mutex_unlock(&state->port.mutex);
    return ret;
}

// TIOCGICOUNT: the counters as one consistent copy.
int uart_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount)
{
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    struct uart_icount cnow = {};
    if (state->uart_port)
        uart_copy_icount(state->uart_port, &cnow);
    icount->cts = cnow.cts;
    icount->dsr = cnow.dsr;
    icount->rng = cnow.rng;
    icount->dcd = cnow.dcd;
    icount->rx = cnow.rx;
    icount->tx = cnow.tx;
    icount->frame = cnow.frame;
    icount->overrun = cnow.overrun;
    icount->parity = cnow.parity;
    icount->brk = cnow.brk;
    icount->buf_overrun = cnow.buf_overrun;
    return 0;
}

// One line of /proc/tty/driver/<driver_name>: where the port is, and for an
// administrator also its counters and the modem lines as they stand now.
void uart_line_info(struct seq_file *m, struct uart_driver *drv, int i)
{
    struct uart_state *state = drv->state + i;
    struct tty_port *port = &state->port;
    struct uart_port *uport = state->uart_port;
    if (!uport)
        return;
    const char *type = uport->ops->type ? uport->ops->type(uport) : nullptr;
    bool mmio = uport->iotype >= UPIO_MEM;
    seq_printf(m, "%d: uart:%s %s%08llX irq:%d", uport->line, type ? type : "unknown", mmio ? "mmio:0x" : "port:",
               mmio ? (unsigned long long)uport->mapbase : (unsigned long long)uport->iobase, (int)uport->irq);
    if (uport->type == PORT_UNKNOWN || !capable(CAP_SYS_ADMIN)) {
        seq_putc(m, '\n');
        return;
    }
    mutex_lock(&port->mutex);
    int pm_state = state->pm_state;
    if (pm_state != UART_PM_STATE_ON)
        uart_change_pm(state, UART_PM_STATE_ON);
    unsigned long flags;
    spin_lock_irqsave(&uport->lock, flags);
    unsigned int status = uport->ops->get_mctrl(uport);
    spin_unlock_irqrestore(&uport->lock, flags);
    if (pm_state != UART_PM_STATE_ON)
        uart_change_pm(state, pm_state);
    mutex_unlock(&port->mutex);

    seq_printf(m, " tx:%d rx:%d", (int)uport->icount.tx, (int)uport->icount.rx);
    if (uport->icount.frame)
        seq_printf(m, " fe:%d", (int)uport->icount.frame);
    if (uport->icount.parity)
        seq_printf(m, " pe:%d", (int)uport->icount.parity);
    if (uport->icount.brk)
        seq_printf(m, " brk:%d", (int)uport->icount.brk);
    if (uport->icount.overrun)
        seq_printf(m, " oe:%d", (int)uport->icount.overrun);

    static const struct {
        unsigned int bit;
        bool input;
        const char *text;
    } lines[] = {
        {TIOCM_RTS, false, "|RTS"}, {TIOCM_CTS, true, "|CTS"}, {TIOCM_DTR, false, "|DTR"},
        {TIOCM_DSR, true, "|DSR"},  {TIOCM_CAR, true, "|CD"},  {TIOCM_RNG, true, "|RI"},
    };
    char stat_buf[32];
    stat_buf[0] = 0;
    stat_buf[1] = 0;
    for (const auto &l : lines)
        if ((l.input ? status : uport->mctrl) & l.bit)
            strcat(stat_buf, l.text);
    stat_buf[0] = ' ';
    seq_puts(m, stat_buf);
    seq_putc(m, '\n');
}

int uart_proc_show(struct seq_file *m, void *v)
{
    auto *ttydrv = static_cast<struct tty_driver *>(m->private_);
    auto *drv = static_cast<struct uart_driver *>(ttydrv->driver_state);
    seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
    for (int i = 0; i < drv->nr; i++)
        uart_line_info(m, drv, i);
    return 0;
}

int uart_proc_open(struct inode *inode, struct file *file) { return single_open(file, uart_proc_show, PDE_DATA(inode)); }

const struct file_operations uart_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = uart_proc_open,
    .release = single_release,
};

const struct tty_operations uart_ops = {
    .open = uart_open,
    .close = uart_close,
    .write = uart_write,
    .put_char = uart_put_char,
    .flush_chars = uart_flush_chars,
    .write_room = uart_write_room,
    .chars_in_buffer = uart_chars_in_buffer,
    .ioctl = uart_ioctl,
    .set_termios = uart_set_termios,
    .throttle = uart_throttle,
    .unthrottle = uart_unthrottle,
    .stop = uart_stop,
    .start = uart_start,
    .hangup = uart_hangup,
    .break_ctl = uart_break_ctl,
    .flush_buffer = uart_flush_buffer,
    .wait_until_sent = uart_wait_until_sent,
    .send_xchar = uart_send_xchar,
    .tiocmget = uart_tiocmget,
    .tiocmset = uart_tiocmset,
    .get_icount = uart_get_icount,
    .proc_fops = &uart_proc_fops,
};

const struct tty_port_operations uart_port_ops = {
    .carrier_raised = uart_carrier_raised,
    .dtr_rts = uart_dtr_rts,
    .shutdown = uart_port_shutdown,
    .activate = uart_port_activate,
};

void uart_report_port(struct uart_driver *drv, struct uart_port *port)
{
    char address[64];
    switch (port->iotype) {
    case UPIO_PORT:
        snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
        break;
    case UPIO_HUB6:
        snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
        break;
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_MEM32BE:
    case UPIO_AU:
    case UPIO_TSI:
        snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
        break;
    default:
        strlcpy(address, "*unknown*", sizeof(address));
        break;
    }
    const char *type = port->ops->type ? port->ops->type(port) : nullptr;
    printk(KERN_INFO "%s%s%s%d at %s (irq = %d, base_baud = %d) is a %s\n", port->dev ? dev_name(port->dev) : "",
           port->dev ? ": " : "", drv->dev_name, drv->tty_driver->name_base + port->line, address, port->irq,
           port->uartclk / 16, type ? type : "unknown");
}

void uart_configure_port(struct uart_driver *drv, struct uart_state *state, struct uart_port *port)
{
    if (!port->iobase && !port->mapbase && !port->membase)
        return;
    unsigned int flags = 0;
    if (port->flags & UPF_AUTO_IRQ)
        flags |= UART_CONFIG_IRQ;
    if (port->flags & UPF_BOOT_AUTOCONF) {
        if (!(port->flags & UPF_FIXED_TYPE)) {
            port->type = PORT_UNKNOWN;
            flags |= UART_CONFIG_TYPE;
        }
        port->ops->config_port(port, flags);
    }
    if (port->type != PORT_UNKNOWN) {
        unsigned long lock_flags;
        uart_report_port(drv, port);
        uart_change_pm(state, UART_PM_STATE_ON);
        spin_lock_irqsave(&port->lock, lock_flags);
        port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
        spin_unlock_irqrestore(&port->lock, lock_flags);
        if (port->cons && !(port->cons->flags & CON_ENABLED))
            register_console(port->cons);
        if (!uart_console(port))
            uart_change_pm(state, UART_PM_STATE_OFF);
    }
}

}  // namespace

extern "C" {

void uart_write_wakeup(struct uart_port *port)
{
    struct uart_state *state = port->state;
    BUG_ON(!state);
    tty_port_tty_wakeup(&state->port);
}

void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
    unsigned int bits;
    switch (cflag & CSIZE) {
    case CS5:
        bits = 7;
        break;
    case CS6:
        bits = 8;
        break;
    case CS7:
        bits = 9;
        break;
    default:
        bits = 10;
        break;
    }
    if (cflag & CSTOPB)
        bits++;
    if (cflag & PARENB)
        bits++;
    unsigned int size = bits * port->fifosize * 1000;
    port->timeout = size / baud + 20;
}

unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios, struct ktermios *old,
                                unsigned int min, unsigned int max)
{
    unsigned int try_;
    unsigned int baud;
    unsigned int altbaud;
    int hung_up = 0;
    unsigned int flags = port->flags & UPF_SPD_MASK;
    switch (flags) {
    case UPF_SPD_HI:
        altbaud = 57600;
        break;
    case UPF_SPD_VHI:
        altbaud = 115200;
        break;
    case UPF_SPD_SHI:
        altbaud = 230400;
        break;
    case UPF_SPD_WARP:
        altbaud = 460800;
        break;
    default:
        altbaud = 38400;
        break;
    }
    for (try_ = 0; try_ < 2; try_++) {
        baud = tty_termios_baud_rate(termios);
        if (try_ == 0 && baud == 38400)
            baud = altbaud;
        if (baud == 0) {
            hung_up = 1;
            baud = 9600;
        }
        if (baud >= min && baud <= max)
            return baud;
        termios->c_cflag &= ~CBAUD;
        if (old) {
            baud = tty_termios_baud_rate(old);
            if (!hung_up)
                tty_termios_encode_baud_rate(termios, baud, baud);
            old = nullptr;
            continue;
        }
        if (!hung_up) {
            if (baud <= min)
                tty_termios_encode_baud_rate(termios, min + 1, min + 1);
            else
                tty_termios_encode_baud_rate(termios, max - 1, max - 1);
        }
    }
    WARN_ON(1);
    return 0;
}

unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
    if (baud == 38400 && (port->flags & UPF_SPD_MASK) == UPF_SPD_CUST)
        return port->custom_divisor;
    return (port->uartclk + (8 * baud)) / (16 * baud);
}

void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(struct uart_port *, int))
{
    for (unsigned int i = 0; i < count; i++, s++) {
        if (*s == '\n')
            putchar(port, '\r');
        putchar(port, *s);
    }
}

int uart_parse_earlycon(char *p, unsigned char *iotype, unsigned long *addr, char **options)
{
    if (strncmp(p, "mmio,", 5) == 0) {
        *iotype = UPIO_MEM;
        p += 5;
    } else if (strncmp(p, "mmio32,", 7) == 0) {
        *iotype = UPIO_MEM32;
        p += 7;
    } else if (strncmp(p, "io,", 3) == 0) {
        *iotype = UPIO_PORT;
        p += 3;
    } else if (strncmp(p, "0x", 2) == 0) {
        *iotype = UPIO_MEM;
    } else {
        return -EINVAL;
    }
    *addr = simple_strtoul(p, nullptr, 0);
    p = strchr(p, ',');
    if (p)
        p++;
    *options = p;
    return 0;
}

void uart_parse_options(char *options, int *baud, int *parity, int *bits, int *flow)
{
    char *s = options;
    *baud = (int)simple_strtoul(s, nullptr, 10);
    while (*s >= '0' && *s <= '9')
        s++;
    if (*s)
        *parity = *s++;
    if (*s)
        *bits = *s++ - '0';
    if (*s)
        *flow = *s;
}

int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow)
{
    struct baud_rates {
        unsigned int rate;
        unsigned int cflag;
    };
    static const struct baud_rates baud_rates[] = {
        {921600, B921600}, {460800, B460800}, {230400, B230400}, {115200, B115200},
        {57600, B57600},   {38400, B38400},   {19200, B19200},   {9600, B9600},
        {4800, B4800},     {2400, B2400},     {1200, B1200},     {0, B38400}};
    struct ktermios termios;
    static struct ktermios dummy;
    int i;
    // The console's lock stays as it is: it may be in use by this very console.
    if (!(uart_console(port) && (port->cons->flags & CON_ENABLED)))
        spin_lock_init(&port->lock);
    memset(&termios, 0, sizeof(struct ktermios));
    termios.c_cflag |= CREAD | HUPCL | CLOCAL;
    for (i = 0; baud_rates[i].rate; i++)
        if (baud_rates[i].rate <= (unsigned int)baud)
            break;
    termios.c_cflag |= baud_rates[i].cflag;
    if (bits == 7)
        termios.c_cflag |= CS7;
    else
        termios.c_cflag |= CS8;
    switch (parity) {
    case 'o':
    case 'O':
        termios.c_cflag |= PARODD;
        [[fallthrough]];
    case 'e':
    case 'E':
        termios.c_cflag |= PARENB;
        break;
    }
    if (flow == 'r')
        termios.c_cflag |= CRTSCTS;
    port->mctrl |= TIOCM_DTR;
    port->ops->set_termios(port, &termios, &dummy);
    if (co)
        co->cflag = termios.c_cflag;
    return 0;
}

struct tty_driver *uart_console_device(struct console *co, int *index)
{
    struct uart_driver *p = static_cast<struct uart_driver *>(co->data);
    *index = co->index;
    return p->tty_driver;
}

// Power-off, halt and restart stop the chip at once, while what programs
// wrote to the console line just before may still sit in its transmit
// ring: the ring is given the time to go out first. Bounded, so a stuck
// line does not keep the box from going down.
static int uart_reboot_drain(struct notifier_block *, unsigned long, void *)
{
    for (struct console *co = console_drivers; co; co = co->next) {
        if (co->device != uart_console_device || !co->data)
            continue;
        auto *drv = static_cast<struct uart_driver *>(co->data);
        if (!drv->state || co->index < 0 || co->index >= drv->nr)
            continue;
        struct uart_state *state = &drv->state[co->index];
        struct uart_port *port = state->uart_port;
        if (!port || !state->xmit.buf)
            continue;
        for (int ms = 0; ms < 2000; ms++) {
            unsigned long flags;
            spin_lock_irqsave(&port->lock, flags);
            bool empty = uart_circ_empty(&state->xmit);
            spin_unlock_irqrestore(&port->lock, flags);
            if (empty && port->ops->tx_empty(port))
                break;
            msleep(1);
        }
    }
    return NOTIFY_DONE;
}

static struct notifier_block uart_reboot_nb = {.notifier_call = uart_reboot_drain};

static int __init uart_reboot_drain_init(void) { return register_reboot_notifier(&uart_reboot_nb); }
device_initcall(uart_reboot_drain_init);

struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *co)
{
    int idx = co->index;
    if (idx < 0 || idx >= nr || (ports[idx].iobase == 0 && ports[idx].membase == nullptr))
        for (idx = 0; idx < nr; idx++)
            if (ports[idx].iobase != 0 || ports[idx].membase != nullptr)
                break;
    co->index = (short)idx;
    return ports + idx;
}

int uart_register_driver(struct uart_driver *drv)
{
    struct tty_driver *normal;
    BUG_ON(drv->state);
    drv->state = static_cast<struct uart_state *>(kzalloc(sizeof(struct uart_state) * drv->nr, GFP_KERNEL));
    if (!drv->state)
        goto out;
    normal = alloc_tty_driver(drv->nr);
    if (!normal)
        goto out_kfree;
    drv->tty_driver = normal;
    normal->driver_name = drv->driver_name;
    normal->name = drv->dev_name;
    normal->major = drv->major;
    normal->minor_start = drv->minor;
    normal->type = TTY_DRIVER_TYPE_SERIAL;
    normal->subtype = SERIAL_TYPE_NORMAL;
    normal->init_termios = tty_std_termios;
    normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
    normal->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV;
    normal->driver_state = drv;
    tty_set_operations(normal, &uart_ops);
    for (int i = 0; i < drv->nr; i++) {
        struct tty_port *port = &drv->state[i].port;
        tty_port_init(port);
        port->ops = &uart_port_ops;
        init_waitqueue_head(&drv->state[i].delta_msr_wait);
    }
    if (tty_register_driver(normal) >= 0)
        return 0;
    for (int i = 0; i < drv->nr; i++)
        tty_port_destroy(&drv->state[i].port);
    put_tty_driver(normal);
out_kfree:
    kfree(drv->state);
out:
    return -ENOMEM;
}

void uart_unregister_driver(struct uart_driver *drv)
{
    struct tty_driver *p = drv->tty_driver;
    tty_unregister_driver(p);
    put_tty_driver(p);
    for (int i = 0; i < drv->nr; i++)
        tty_port_destroy(&drv->state[i].port);
    kfree(drv->state);
    drv->state = nullptr;
    drv->tty_driver = nullptr;
}

int uart_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
    struct uart_state *state;
    struct tty_port *port;
    int ret = 0;
    struct device *tty_dev;
    int num_groups;

    if (uport->line >= (unsigned int)drv->nr)
        return -EINVAL;
    state = drv->state + uport->line;
    port = &state->port;
    mutex_lock(&port_mutex);
    mutex_lock(&port->mutex);
    if (state->uart_port) {
        ret = -EINVAL;
        goto out;
    }
    state->uart_port = uport;
    uport->state = state;
    state->pm_state = UART_PM_STATE_UNDEFINED;
    uport->cons = drv->cons;
    uport->minor = drv->tty_driver->minor_start + uport->line;
    if (!(uart_console(uport) && (uport->cons->flags & CON_ENABLED)))
        spin_lock_init(&uport->lock);
    uart_configure_port(drv, state, uport);

    num_groups = 2;
    if (uport->attr_group)
        num_groups++;
    uport->tty_groups = static_cast<const struct attribute_group **>(
        kzalloc(sizeof(*uport->tty_groups) * num_groups, GFP_KERNEL));
    if (!uport->tty_groups) {
        ret = -ENOMEM;
        goto out;
    }
    uport->tty_groups[0] = &tty_dev_attr_group;
    if (uport->attr_group)
        uport->tty_groups[1] = uport->attr_group;

    tty_dev = tty_port_register_device_attr(port, drv->tty_driver, uport->line, uport->dev, port,
                                            uport->tty_groups);
    if (likely(!IS_ERR(tty_dev)))
        device_set_wakeup_capable(tty_dev, 1);
    else
        dev_err(uport->dev, "Cannot register tty device on line %d\n", uport->line);
    uport->flags &= ~UPF_DEAD;
out:
    mutex_unlock(&port->mutex);
    mutex_unlock(&port_mutex);
    return ret;
}

int uart_remove_one_port(struct uart_driver *drv, struct uart_port *uport)
{
    struct uart_state *state = drv->state + uport->line;
    struct tty_port *port = &state->port;
    struct tty_struct *tty;
    int ret = 0;
    if (state->uart_port != uport)
        dev_alert(uport->dev, "Removing wrong port: %p != %p\n", state->uart_port, uport);
    mutex_lock(&port_mutex);
    mutex_lock(&port->mutex);
    if (!state->uart_port) {
        mutex_unlock(&port->mutex);
        ret = -EINVAL;
        goto out;
    }
    uport->flags |= UPF_DEAD;
    mutex_unlock(&port->mutex);
    tty_unregister_device(drv->tty_driver, uport->line);
    tty = tty_port_tty_get(port);
    if (tty) {
        tty_vhangup(port->tty);
        tty_kref_put(tty);
    }
    if (uart_console(uport))
        unregister_console(uport->cons);
    if (uport->type != PORT_UNKNOWN)
        uport->ops->release_port(uport);
    kfree(uport->tty_groups);
    uport->tty_groups = nullptr;
    uport->type = PORT_UNKNOWN;
    state->uart_port = nullptr;
out:
    mutex_unlock(&port_mutex);
    return ret;
}

int uart_match_port(struct uart_port *port1, struct uart_port *port2)
{
    if (port1->iotype != port2->iotype)
        return 0;
    switch (port1->iotype) {
    case UPIO_PORT:
        return port1->iobase == port2->iobase;
    case UPIO_HUB6:
        return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_MEM32BE:
    case UPIO_AU:
    case UPIO_TSI:
        return port1->mapbase == port2->mapbase;
    }
    return 0;
}

void uart_handle_dcd_change(struct uart_port *uport, unsigned int status)
{
    struct tty_port *port = &uport->state->port;
    uport->icount.dcd++;
    if (uport->status & UPSTAT_DCD_ENABLE) {
        if (!status)
            tty_port_tty_hangup(port, false);
    }
}

void uart_handle_cts_change(struct uart_port *uport, unsigned int status)
{
    uport->icount.cts++;
    if (uart_softcts_mode(uport)) {
        if (uport->hw_stopped) {
            if (status) {
                uport->hw_stopped = 0;
                uport->ops->start_tx(uport);
                uart_write_wakeup(uport);
            }
        } else if (!status) {
            uport->hw_stopped = 1;
            uport->ops->stop_tx(uport);
        }
    }
}

void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
                      unsigned int flag)
{
    struct tty_port *tport = &port->state->port;
    if ((status & port->ignore_status_mask & ~overrun) == 0)
        if (tty_insert_flip_char(tport, ch, flag) == 0)
            ++port->icount.buf_overrun;
    // An overrun is reported after the character it came with.
    if (status & ~port->ignore_status_mask & overrun)
        if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
            ++port->icount.buf_overrun;
}

// TIOCGSERIAL's record of a line (the copy to the caller comes with the
// user-access primitives).
void uart_get_info(struct tty_port *port, struct serial_struct *retinfo)
{
    struct uart_state *state = container_of(port, struct uart_state, port);
    memset(retinfo, 0, sizeof(*retinfo));
    mutex_lock(&port->mutex);
    struct uart_port *uport = state->uart_port;
    if (uport) {
        retinfo->type = uport->type;
        retinfo->line = uport->line;
        retinfo->port = uport->iobase;
        retinfo->irq = uport->irq;
        retinfo->flags = uport->flags;
        retinfo->xmit_fifo_size = uport->fifosize;
        retinfo->baud_base = uport->uartclk / 16;
        retinfo->close_delay = port->close_delay / 10;  // 1 ms ticks to hundredths of a second
        retinfo->closing_wait = port->closing_wait == 0xffff ? 0xffff : port->closing_wait / 10;
        retinfo->custom_divisor = uport->custom_divisor;
        retinfo->hub6 = uport->hub6;
        retinfo->io_type = uport->iotype;
        retinfo->iomem_reg_shift = uport->regshift;
        retinfo->iomem_base = uport->mapbase;
    }
    mutex_unlock(&port->mutex);
}

// TIOCSERGETLSR's answer: empty unless a transmission is about to start.
unsigned int uart_get_lsr_info(struct tty_struct *tty, struct uart_state *state)
{
    struct uart_port *uport = state->uart_port;
    unsigned int result = uport->ops->tx_empty(uport);
    if (uport->x_char || ((uart_circ_chars_pending(&state->xmit) > 0) && !uart_tx_stopped(uport)))
        result &= ~TIOCSER_TEMT;
    return result;
}

static int serial_match_port(struct device *dev, void *data)
{
    struct uart_match *match = static_cast<struct uart_match *>(data);
    struct tty_driver *tty_drv = match->driver->tty_driver;
    dev_t devt = MKDEV(tty_drv->major, tty_drv->minor_start) + match->port->line;
    return dev->devt == devt;
}

// The line's own device, a child of the port's hardware device.
static struct device *uart_line_device(struct uart_driver *drv, struct uart_port *uport)
{
    struct uart_match match = {uport, drv};
    return uport->dev ? device_find_child(uport->dev, &match, serial_match_port) : nullptr;
}

static bool uart_may_wakeup(struct device *dev) { return dev && dev->power.can_wakeup && dev->power.wakeup; }

// System sleep: a wake-up line keeps running with its interrupt armed to
// wake the system; any other line is drained, shut down and powered off.
int uart_suspend_port(struct uart_driver *drv, struct uart_port *uport)
{
    struct uart_state *state = drv->state + uport->line;
    struct tty_port *port = &state->port;
    mutex_lock(&port->mutex);
    struct device *tty_dev = uart_line_device(drv, uport);
    if (uart_may_wakeup(tty_dev)) {
        if (!irq_set_irq_wake(uport->irq, 1))
            uport->irq_wake = 1;
        put_device(tty_dev);
        mutex_unlock(&port->mutex);
        return 0;
    }
    if (tty_dev)
        put_device(tty_dev);
    if (!console_suspend_enabled && uart_console(uport))
        goto unlock;

    uport->suspended = 1;
    if (port->flags & ASYNC_INITIALIZED) {
        const struct uart_hw_ops *ops = uport->ops;
        port->flags = (port->flags | ASYNC_SUSPENDED) & ~ASYNC_INITIALIZED;
        unsigned long flags;
        spin_lock_irqsave(&uport->lock, flags);
        ops->stop_tx(uport);
        ops->set_mctrl(uport, 0);
        ops->stop_rx(uport);
        spin_unlock_irqrestore(&uport->lock, flags);
        for (int tries = 3; !ops->tx_empty(uport) && tries; tries--)
            msleep(10);
        if (!ops->tx_empty(uport))
            dev_err(uport->dev, "%s%d: Unable to drain transmitter\n", drv->dev_name,
                    drv->tty_driver->name_base + uport->line);
        ops->shutdown(uport);
    }
    if (uart_console(uport))
        console_stop(uport->cons);
    uart_change_pm(state, UART_PM_STATE_OFF);
unlock:
    mutex_unlock(&port->mutex);
    return 0;
}

int uart_resume_port(struct uart_driver *drv, struct uart_port *uport)
{
    struct uart_state *state = drv->state + uport->line;
    struct tty_port *port = &state->port;
    mutex_lock(&port->mutex);
    struct device *tty_dev = uart_line_device(drv, uport);
    if (!uport->suspended && uart_may_wakeup(tty_dev)) {
        if (uport->irq_wake) {
            irq_set_irq_wake(uport->irq, 0);
            uport->irq_wake = 0;
        }
        put_device(tty_dev);
        mutex_unlock(&port->mutex);
        return 0;
    }
    if (tty_dev)
        put_device(tty_dev);
    uport->suspended = 0;

    if (uart_console(uport)) {
        struct ktermios termios = {};
        termios.c_cflag = uport->cons->cflag;
        if (termios.c_cflag == 0 && port->tty)
            termios = port->tty->termios;
        if (console_suspend_enabled)
            uart_change_pm(state, UART_PM_STATE_ON);
        uport->ops->set_termios(uport, &termios, nullptr);
        if (console_suspend_enabled)
            console_start(uport->cons);
    }

    if (port->flags & ASYNC_SUSPENDED) {
        const struct uart_hw_ops *ops = uport->ops;
        unsigned long flags;
        uart_change_pm(state, UART_PM_STATE_ON);
        spin_lock_irqsave(&uport->lock, flags);
        ops->set_mctrl(uport, 0);
        spin_unlock_irqrestore(&uport->lock, flags);
        if (console_suspend_enabled || !uart_console(uport)) {
            struct tty_struct *tty = port->tty;
            int ret = ops->startup(uport);
            if (ret == 0) {
                if (tty)
                    uart_change_speed(tty, state, nullptr);
                spin_lock_irqsave(&uport->lock, flags);
                ops->set_mctrl(uport, uport->mctrl);
                ops->start_tx(uport);
                spin_unlock_irqrestore(&uport->lock, flags);
                port->flags |= ASYNC_INITIALIZED;
            } else {
                // The driver's start-up failed: take the line down so its
                // shutdown is not called again at close.
                uart_shutdown(tty, state);
            }
        }
        port->flags &= ~ASYNC_SUSPENDED;
    }
    mutex_unlock(&port->mutex);
    return 0;
}

}  // extern "C"

extern "C" {
// The per-line attributes of serial lines: each one field of the line's
// TIOCGSERIAL record, read-only.
#define UART_LINE_ATTR(_name, _fmt, _expr)                                                   \
    static ssize_t uart_get_attr_##_name(struct device *dev, struct device_attribute *, char *buf) \
    {                                                                                         \
        struct serial_struct tmp;                                                             \
        uart_get_info(static_cast<struct tty_port *>(dev_get_drvdata(dev)), &tmp);            \
        return snprintf(buf, PAGE_SIZE, _fmt "\n", _expr);                                    \
    }                                                                                         \
    static struct device_attribute dev_attr_##_name = __ATTR(_name, 0440, uart_get_attr_##_name, nullptr);

UART_LINE_ATTR(type, "%d", tmp.type)
UART_LINE_ATTR(line, "%d", tmp.line)
UART_LINE_ATTR(port, "0x%lX", (unsigned long)tmp.port)
UART_LINE_ATTR(irq, "%d", tmp.irq)
UART_LINE_ATTR(flags, "0x%X", (unsigned int)tmp.flags)
UART_LINE_ATTR(xmit_fifo_size, "%d", tmp.xmit_fifo_size)
UART_LINE_ATTR(uartclk, "%d", tmp.baud_base * 16)
UART_LINE_ATTR(close_delay, "%d", (int)tmp.close_delay)
UART_LINE_ATTR(closing_wait, "%d", (int)tmp.closing_wait)
UART_LINE_ATTR(custom_divisor, "%d", tmp.custom_divisor)
UART_LINE_ATTR(io_type, "%d", (int)tmp.io_type)
UART_LINE_ATTR(iomem_base, "0x%lX", (unsigned long)tmp.iomem_base)
UART_LINE_ATTR(iomem_reg_shift, "%d", (int)tmp.iomem_reg_shift)

static struct attribute *tty_dev_attrs[] = {
    &dev_attr_type.attr,           &dev_attr_line.attr,        &dev_attr_port.attr,
    &dev_attr_irq.attr,            &dev_attr_flags.attr,       &dev_attr_xmit_fifo_size.attr,
    &dev_attr_uartclk.attr,        &dev_attr_close_delay.attr, &dev_attr_closing_wait.attr,
    &dev_attr_custom_divisor.attr, &dev_attr_io_type.attr,     &dev_attr_iomem_base.attr,
    &dev_attr_iomem_reg_shift.attr, nullptr};
const struct attribute_group tty_dev_attr_group = {.attrs = tty_dev_attrs};
}
