// Terminal ports: the state a line keeps across opens (open count, flags,
// the port mutex and the flip buffers) and the device of the line.
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/tty.h>

extern "C" {

void tty_port_init(struct tty_port *port)
{
    memset(port, 0, sizeof(*port));
    tty_buffer_init(port);
    mutex_init(&port->mutex);
    mutex_init(&port->buf_mutex);
    spin_lock_init(&port->lock);
    port->close_delay = (50 * 1000) / 100;  // half a second, in 1 ms ticks
    port->closing_wait = (3000 * 1000) / 100;
    kref_init(&port->kref);
}

void tty_port_destroy(struct tty_port *port) { tty_buffer_free_all(port); }

static void tty_port_destructor(struct kref *kref)
{
    struct tty_port *port = container_of(kref, struct tty_port, kref);
    if (port->xmit_buf)
        kfree(port->xmit_buf);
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
    port->tty = tty;
    spin_unlock_irqrestore(&port->lock, flags);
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

}  // extern "C"
