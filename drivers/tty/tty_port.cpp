// Terminal ports: the state a line keeps across opens (open count, flags,
// the port mutex and the flip buffers) and the device of the line.
#include <vexlo/bug.h>
#include <vexlo/fs.h>
#include <vexlo/gfp.h>
#include <vexlo/jiffies.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>
#include <vexlo/tty.h>

extern "C" {

void tty_port_init(struct tty_port *port)
{
    memset(port, 0, sizeof(*port));
    tty_buffer_init(port);
    init_waitqueue_head(&port->open_wait);
    init_waitqueue_head(&port->close_wait);
    init_waitqueue_head(&port->delta_msr_wait);
    mutex_init(&port->mutex);
    mutex_init(&port->buf_mutex);
    spin_lock_init(&port->lock);
    port->close_delay = (50 * 1000) / 100;  // half a second, in 1 ms ticks
    port->closing_wait = (3000 * 1000) / 100;
    kref_init(&port->kref);
}

void tty_port_destroy(struct tty_port *port)
{
    cancel_work_sync(&port->buf.work);
    tty_buffer_free_all(port);
}

void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index)
{
    if (WARN_ON(index >= driver->num))
        return;
    if (driver->ports)
        driver->ports[index] = port;
}

struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver, unsigned index,
                                        struct device *device)
{
    tty_port_link_device(port, driver, index);
    return tty_register_device(driver, index, device);
}

int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty)
{
    tty->port = port;
    return tty_standard_install(driver, tty);
}

int tty_port_alloc_xmit_buf(struct tty_port *port)
{
    mutex_lock(&port->buf_mutex);
    if (!port->xmit_buf)
        port->xmit_buf = reinterpret_cast<unsigned char *>(get_zeroed_page(GFP_KERNEL));
    mutex_unlock(&port->buf_mutex);
    return port->xmit_buf ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(struct tty_port *port)
{
    mutex_lock(&port->buf_mutex);
    if (port->xmit_buf) {
        free_page(reinterpret_cast<unsigned long>(port->xmit_buf));
        port->xmit_buf = nullptr;
    }
    mutex_unlock(&port->buf_mutex);
}

static void tty_port_destructor(struct kref *kref)
{
    struct tty_port *port = container_of(kref, struct tty_port, kref);
    // A terminal still reading from the port keeps it.
    if (WARN_ON(port->itty))
        return;
    if (port->xmit_buf)
        free_page(reinterpret_cast<unsigned long>(port->xmit_buf));
    tty_port_destroy(port);
    if (port->ops && port->ops->destruct)
        port->ops->destruct(port);
    else
        kfree(port);
}

void tty_port_put(struct tty_port *port)
{
    if (port)
        kref_put(&port->kref, tty_port_destructor);
}

struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver,
                                             unsigned index, struct device *device, void *drvdata,
                                             const struct attribute_group **attr_grp)
{
    if (driver->ports)
        driver->ports[index] = port;
    return tty_register_device_attr(driver, index, device, drvdata, attr_grp);
}

struct tty_struct *tty_port_tty_get(struct tty_port *port)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    struct tty_struct *tty = port->tty;
    if (tty)
        kref_get(&tty->kref);
    spin_unlock_irqrestore(&port->lock, flags);
    return tty;
}

void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    struct tty_struct *old = port->tty;
    port->tty = tty_kref_get(tty);
    spin_unlock_irqrestore(&port->lock, flags);
    tty_kref_put(old);
}

void tty_port_tty_hangup(struct tty_port *port, bool check_clocal)
{
    struct tty_struct *tty = tty_port_tty_get(port);
    if (tty && (!check_clocal || !C_CLOCAL(tty)))
        tty_hangup(tty);
    tty_kref_put(tty);
}

void tty_port_tty_wakeup(struct tty_port *port)
{
    struct tty_struct *tty = tty_port_tty_get(port);
    if (tty) {
        tty_wakeup(tty);
        tty_kref_put(tty);
    }
}

int tty_port_carrier_raised(struct tty_port *port)
{
    if (!port->ops || !port->ops->carrier_raised)
        return 1;
    return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(struct tty_port *port)
{
    if (port->ops && port->ops->dtr_rts)
        port->ops->dtr_rts(port, 1);
}

void tty_port_lower_dtr_rts(struct tty_port *port)
{
    if (port->ops && port->ops->dtr_rts)
        port->ops->dtr_rts(port, 0);
}

static void tty_port_shutdown(struct tty_port *port, struct tty_struct *tty)
{
    mutex_lock(&port->mutex);
    if (!port->console && test_and_clear_bit(ASYNCB_INITIALIZED, &port->flags)) {
        if (tty && C_HUPCL(tty))
            tty_port_lower_dtr_rts(port);
        if (port->ops && port->ops->shutdown)
            port->ops->shutdown(port);
    }
    mutex_unlock(&port->mutex);
}

void tty_port_hangup(struct tty_port *port)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    port->count = 0;
    port->flags &= ~ASYNC_NORMAL_ACTIVE;
    struct tty_struct *tty = port->tty;
    if (tty)
        set_bit(TTY_IO_ERROR, &tty->flags);
    port->tty = nullptr;
    spin_unlock_irqrestore(&port->lock, flags);
    tty_port_shutdown(port, tty);
    tty_kref_put(tty);
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->delta_msr_wait);
}

static int hup_result(struct tty_port *port) { return (port->flags & ASYNC_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS; }

// Waits, with the terminal lock released, for the carrier (or CLOCAL) of a
// blocking open; a hangup or a signal ends the wait.
int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    if (port->flags & ASYNC_CLOSING) {
        tty_unlock(tty);
        wait_event_interruptible(port->close_wait, !(port->flags & ASYNC_CLOSING));
        tty_lock(tty);
        return hup_result(port);
    }
    if (test_bit(TTY_IO_ERROR, &tty->flags)) {
        port->flags |= ASYNC_NORMAL_ACTIVE;
        return 0;
    }
    if (filp->f_flags & O_NONBLOCK) {
        if (C_BAUD(tty))
            tty_port_raise_dtr_rts(port);
        port->flags |= ASYNC_NORMAL_ACTIVE;
        return 0;
    }
    bool do_clocal = C_CLOCAL(tty);
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    port->count--;
    port->blocked_open++;
    spin_unlock_irqrestore(&port->lock, flags);
    int retval = 0;
    wait_queue_t wait;
    init_waitqueue_entry(&wait, current);
    add_wait_queue(&port->open_wait, &wait);
    for (;;) {
        if (C_BAUD(tty) && (port->flags & ASYNC_INITIALIZED))
            tty_port_raise_dtr_rts(port);
        set_current_state(TASK_INTERRUPTIBLE);
        if (tty_hung_up_p(filp) || !(port->flags & ASYNC_INITIALIZED)) {
            retval = hup_result(port);
            break;
        }
        if (!(port->flags & ASYNC_CLOSING) && (do_clocal || tty_port_carrier_raised(port)))
            break;
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        tty_unlock(tty);
        schedule();
        tty_lock(tty);
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&port->open_wait, &wait);
    spin_lock_irqsave(&port->lock, flags);
    // A hangup meanwhile zeroed the count: it stays zero.
    if (!tty_hung_up_p(filp))
        port->count++;
    port->blocked_open--;
    if (retval == 0)
        port->flags |= ASYNC_NORMAL_ACTIVE;
    spin_unlock_irqrestore(&port->lock, flags);
    return retval;
}

int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    ++port->count;
    spin_unlock_irqrestore(&port->lock, flags);
    tty_port_tty_set(port, tty);
    mutex_lock(&port->mutex);
    if (!(port->flags & ASYNC_INITIALIZED)) {
        clear_bit(TTY_IO_ERROR, &tty->flags);
        if (port->ops && port->ops->activate) {
            int retval = port->ops->activate(port, tty);
            if (retval) {
                mutex_unlock(&port->mutex);
                return retval;
            }
        }
        set_bit(ASYNCB_INITIALIZED, &port->flags);
    }
    mutex_unlock(&port->mutex);
    return tty_port_block_til_ready(port, tty, filp);
}

// Ten bits per character at the line's speed, for a hardware FIFO of
// drain_delay characters.
static void tty_port_drain_delay(struct tty_port *port, struct tty_struct *tty)
{
    unsigned int bps = tty_termios_baud_rate(&tty->termios);
    long timeout;
    if (bps > 1200) {
        timeout = (HZ * 10 * port->drain_delay) / bps;
        if (timeout < HZ / 10)
            timeout = HZ / 10;
    } else {
        timeout = 2 * HZ;
    }
    schedule_timeout_interruptible(timeout);
}

int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    if (tty_hung_up_p(filp))
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    if (tty->count == 1 && port->count != 1) {
        printk(KERN_WARNING "tty_port_close_start: tty->count = 1 port count = %d.\n", port->count);
        port->count = 1;
    }
    if (--port->count < 0) {
        printk(KERN_WARNING "tty_port_close_start: count = %d\n", port->count);
        port->count = 0;
    }
    if (port->count) {
        spin_unlock_irqrestore(&port->lock, flags);
        return 0;
    }
    set_bit(ASYNCB_CLOSING, &port->flags);
    tty->closing = 1;
    spin_unlock_irqrestore(&port->lock, flags);
    if (port->flags & ASYNC_INITIALIZED) {
        if (tty->flow_stopped)
            tty_driver_flush_buffer(tty);
        if (port->closing_wait != 65535) {
            tty_unlock(tty);
            tty_wait_until_sent(tty, port->closing_wait);
            tty_lock(tty);
        }
        if (port->drain_delay)
            tty_port_drain_delay(port, tty);
    }
    tty_ldisc_flush(tty);
    return 1;
}

void tty_port_close_end(struct tty_port *port, struct tty_struct *tty)
{
    tty_ldisc_flush(tty);
    tty->closing = 0;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    if (port->blocked_open) {
        spin_unlock_irqrestore(&port->lock, flags);
        if (port->close_delay)
            msleep_interruptible(jiffies_to_msecs(port->close_delay));
        spin_lock_irqsave(&port->lock, flags);
        wake_up_interruptible(&port->open_wait);
    }
    port->flags &= ~(ASYNC_NORMAL_ACTIVE | ASYNC_CLOSING);
    wake_up_interruptible(&port->close_wait);
    spin_unlock_irqrestore(&port->lock, flags);
}

void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
    if (tty_port_close_start(port, tty, filp) == 0)
        return;
    tty_port_shutdown(port, tty);
    set_bit(TTY_IO_ERROR, &tty->flags);
    tty_port_close_end(port, tty);
    tty_port_tty_set(port, nullptr);
}

void tty_set_lock_subclass(struct tty_struct *tty) {}

}  // extern "C"
