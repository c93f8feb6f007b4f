// The 8250/16550 driver: its one port slot ttyS0, the platform driver that
// takes the board's ports, port registration, interrupt chains, the module
// parameters and the "ttyS" console.
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/moduleparam.h>
#include <vexlo/platform_device.h>
#include <vexlo/serial_8250.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {
extern int console_suspend_enabled;
}

namespace {

constexpr int UART_NR = 1;

unsigned int nr_uarts = 1;
unsigned int share_irqs = 0;
unsigned int skip_txen_test = 0;

struct uart_8250_port serial8250_ports[UART_NR];
struct uart_hw_ops univ8250_port_ops;
const struct uart_hw_ops *base_ops;
struct platform_device *serial8250_isa_devs;
void (*serial8250_isa_config)(int port, struct uart_port *up, unsigned short *capabilities);
DEFINE_MUTEX(serial_mutex);  // registering and unregistering ports

struct irq_info {
    struct hlist_node node;
    int irq;
    spinlock_t lock;  // guards the chain
    struct list_head *head;
};

constexpr int NR_IRQ_HASH = 32;
struct hlist_head irq_lists[NR_IRQ_HASH];
DEFINE_MUTEX(hash_mutex);  // guards irq_lists

int serial8250_interrupt(int irq, void *dev_id)
{
    auto *i = static_cast<struct irq_info *>(dev_id);
    struct list_head *l, *end = nullptr;
    int pass_counter = 0, handled = 0;
    spin_lock(&i->lock);
    l = i->head;
    do {
        struct uart_8250_port *up = list_entry(l, struct uart_8250_port, list);
        struct uart_port *port = &up->port;
        if (port->handle_irq(port)) {
            handled = 1;
            end = nullptr;
        } else if (end == nullptr) {
            end = l;
        }
        l = l->next;
        if (l == i->head && pass_counter++ > 512) {
            pr_err_ratelimited("serial8250: too much work for irq%d\n", irq);
            break;
        }
    } while (l != end);
    spin_unlock(&i->lock);
    return handled;
}

void serial_do_unlink(struct irq_info *i, struct uart_8250_port *up)
{
    spin_lock_irq(&i->lock);
    if (!list_empty(i->head)) {
        if (i->head == &up->list)
            i->head = i->head->next;
        list_del(&up->list);
    } else {
        BUG_ON(i->head != &up->list);
        i->head = nullptr;
    }
    spin_unlock_irq(&i->lock);
    if (i->head == nullptr) {
        hlist_del(&i->node);
        kfree(i);
    }
}

int serial_link_irq_chain(struct uart_8250_port *up)
{
    struct hlist_head *h = &irq_lists[up->port.irq % NR_IRQ_HASH];
    struct irq_info *i = nullptr;
    int ret, irq_flags = up->port.flags & UPF_SHARE_IRQ ? IRQF_SHARED : 0;
    mutex_lock(&hash_mutex);
    for (struct hlist_node *n = h->first; n; n = n->next) {
        struct irq_info *c = container_of(n, struct irq_info, node);
        if (c->irq == (int)up->port.irq) {
            i = c;
            break;
        }
    }
    if (!i) {
        i = static_cast<struct irq_info *>(kzalloc(sizeof(struct irq_info), GFP_KERNEL));
        if (!i) {
            mutex_unlock(&hash_mutex);
            return -ENOMEM;
        }
        spin_lock_init(&i->lock);
        i->irq = up->port.irq;
        hlist_add_head(&i->node, h);
    }
    mutex_unlock(&hash_mutex);
    spin_lock_irq(&i->lock);
    if (i->head) {
        list_add(&up->list, i->head);
        spin_unlock_irq(&i->lock);
        ret = 0;
    } else {
        INIT_LIST_HEAD(&up->list);
        i->head = &up->list;
        spin_unlock_irq(&i->lock);
        irq_flags |= up->port.irqflags;
        ret = request_irq(up->port.irq, serial8250_interrupt, irq_flags, "serial", i);
        if (ret < 0)
            serial_do_unlink(i, up);
    }
    return ret;
}

void serial_unlink_irq_chain(struct uart_8250_port *up)
{
    struct irq_info *i = nullptr;
    struct hlist_head *h = &irq_lists[up->port.irq % NR_IRQ_HASH];
    mutex_lock(&hash_mutex);
    for (struct hlist_node *n = h->first; n; n = n->next) {
        struct irq_info *c = container_of(n, struct irq_info, node);
        if (c->irq == (int)up->port.irq) {
            i = c;
            break;
        }
    }
    BUG_ON(i == nullptr);
    BUG_ON(i->head == nullptr);
    if (list_empty(i->head))
        free_irq(up->port.irq, i);
    serial_do_unlink(i, up);
    mutex_unlock(&hash_mutex);
}

// A port without an interrupt line is polled by its timer; timers come with
// the tick, so until then such a port is served by the console path only.
int univ8250_setup_irq(struct uart_8250_port *up)
{
    if (!up->port.irq)
        return 0;
    return serial_link_irq_chain(up);
}

void univ8250_release_irq(struct uart_8250_port *up)
{
    if (up->port.irq)
        serial_unlink_irq_chain(up);
}

const struct uart_8250_ops univ8250_driver_ops = {
    .setup_irq = univ8250_setup_irq,
    .release_irq = univ8250_release_irq,
};

void serial8250_isa_init_ports()
{
    static int first = 1;
    if (!first)
        return;
    first = 0;
    if (nr_uarts > UART_NR)
        nr_uarts = UART_NR;
    for (int i = 0; i < (int)nr_uarts; i++) {
        struct uart_8250_port *up = &serial8250_ports[i];
        struct uart_port *port = &up->port;
        port->line = i;
        spin_lock_init(&port->lock);
        port->ops = &serial8250_pops;
        up->cur_iotype = 0xFF;
        if (!base_ops)
            base_ops = port->ops;
        port->ops = &univ8250_port_ops;
        up->ops = &univ8250_driver_ops;
        up->mcr_mask = ~0;
        up->mcr_force = 0;
    }
    univ8250_port_ops = *base_ops;
}

struct console univ8250_console_rec;

void univ8250_console_write(struct console *co, const char *s, unsigned int count)
{
    serial8250_console_write(&serial8250_ports[co->index], s, count);
}

int univ8250_console_setup(struct console *co, char *options)
{
    if (co->index < 0 || co->index >= (int)nr_uarts)
        co->index = 0;
    struct uart_port *port = &serial8250_ports[co->index].port;
    port->cons = co;
    return serial8250_console_setup(port, options, false);
}

int univ8250_console_match(struct console *co, char *name, int idx, char *options)
{
    char match[] = "uart";
    unsigned char iotype;
    unsigned long addr;
    if (strncmp(name, match, 4) != 0)
        return -ENODEV;
    if (uart_parse_earlycon(options, &iotype, &addr, &options))
        return -ENODEV;
    for (int i = 0; i < (int)nr_uarts; i++) {
        struct uart_port *port = &serial8250_ports[i].port;
        if (port->iotype != iotype)
            continue;
        if ((iotype == UPIO_MEM || iotype == UPIO_MEM32) && (port->mapbase != addr))
            continue;
        if (iotype == UPIO_PORT && port->iobase != addr)
            continue;
        co->index = (short)i;
        port->cons = co;
        return serial8250_console_setup(port, options, true);
    }
    return -ENODEV;
}

struct uart_driver serial8250_reg = {
    .driver_name = "serial",
    .dev_name = "ttyS",
    .major = TTY_MAJOR,
    .minor = 64,
    .cons = &univ8250_console_rec,
};

struct uart_8250_port *serial8250_find_match_or_unused(struct uart_port *port)
{
    int i;
    for (i = 0; i < (int)nr_uarts; i++)
        if (uart_match_port(&serial8250_ports[i].port, port))
            return &serial8250_ports[i];
    i = port->line;
    if (i < (int)nr_uarts && serial8250_ports[i].port.type == PORT_UNKNOWN &&
        serial8250_ports[i].port.iobase == 0)
        return &serial8250_ports[i];
    for (i = 0; i < (int)nr_uarts; i++)
        if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
            return &serial8250_ports[i];
    for (i = 0; i < (int)nr_uarts; i++)
        if (serial8250_ports[i].port.type == PORT_UNKNOWN)
            return &serial8250_ports[i];
    return nullptr;
}

int serial8250_probe(struct platform_device *dev)
{
    auto *p = static_cast<struct plat_serial8250_port *>(dev_get_platdata(&dev->dev));
    struct uart_8250_port uart;
    int ret, i, irqflag = 0;
    memset(&uart, 0, sizeof(uart));
    if (share_irqs)
        irqflag = IRQF_SHARED;
    for (i = 0; p && p->flags != 0; p++, i++) {
        uart.port.iobase = p->iobase;
        uart.port.membase = static_cast<unsigned char *>(p->membase);
        uart.port.irq = p->irq;
        uart.port.irqflags = p->irqflags;
        uart.port.uartclk = p->uartclk;
        uart.port.regshift = p->regshift;
        uart.port.iotype = p->iotype;
        uart.port.flags = p->flags;
        uart.port.mapbase = p->mapbase;
        uart.port.hub6 = p->hub6;
        uart.port.private_data = p->private_data;
        uart.port.type = p->type;
        uart.port.serial_in = p->serial_in;
        uart.port.serial_out = p->serial_out;
        uart.port.handle_irq = p->handle_irq;
        uart.port.handle_break = p->handle_break;
        uart.port.set_termios = p->set_termios;
        uart.port.pm = p->pm;
        uart.port.dev = &dev->dev;
        uart.port.irqflags |= irqflag;
        ret = serial8250_register_8250_port(&uart);
        if (ret < 0)
            dev_err(&dev->dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i,
                    p->iobase, (unsigned long long)p->mapbase, p->irq, ret);
    }
    return 0;
}

int serial8250_remove(struct platform_device *dev)
{
    for (int i = 0; i < (int)nr_uarts; i++) {
        struct uart_8250_port *up = &serial8250_ports[i];
        if (up->port.dev == &dev->dev)
            serial8250_unregister_port(i);
    }
    return 0;
}

int serial8250_suspend(struct platform_device *dev, pm_message_t state)
{
    for (int i = 0; i < UART_NR; i++) {
        struct uart_8250_port *up = &serial8250_ports[i];
        if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
            uart_suspend_port(&serial8250_reg, &up->port);
    }
    return 0;
}

int serial8250_resume(struct platform_device *dev)
{
    for (int i = 0; i < UART_NR; i++) {
        struct uart_8250_port *up = &serial8250_ports[i];
        if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
            serial8250_resume_port(i);
    }
    return 0;
}

struct platform_driver serial8250_isa_driver = {
    .probe = serial8250_probe,
    .remove = serial8250_remove,
    .suspend = serial8250_suspend,
    .resume = serial8250_resume,
    .driver = {.name = "serial8250"},
};

void serial8250_register_ports(struct uart_driver *drv, struct device *dev)
{
    for (int i = 0; i < (int)nr_uarts; i++) {
        struct uart_8250_port *up = &serial8250_ports[i];
        if (up->port.dev)
            continue;
        up->port.dev = dev;
        if (skip_txen_test)
            up->port.flags |= UPF_NO_TXEN_TEST;
        uart_add_one_port(drv, &up->port);
    }
}

}  // namespace

extern "C" {

struct uart_8250_port *serial8250_get_port(int line) { return &serial8250_ports[line]; }

void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up, unsigned short *capabilities))
{
    serial8250_isa_config = v;
}

void serial8250_suspend_port(int line)
{
    struct uart_8250_port *up = &serial8250_ports[line];
    struct uart_port *port = &up->port;
    if (!console_suspend_enabled && uart_console(port) && port->type != PORT_8250) {
        unsigned char canary = 0xa5;
        serial_out(up, UART_SCR, canary);
        if (serial_in(up, UART_SCR) == canary)
            up->canary = canary;
    }
    uart_suspend_port(&serial8250_reg, port);
}

void serial8250_resume_port(int line)
{
    struct uart_8250_port *up = &serial8250_ports[line];
    struct uart_port *port = &up->port;
    up->canary = 0;
    if (up->capabilities & UART_NATSEMI) {
        serial_out(up, UART_LCR, 0xE0);
        unsigned char tmp = serial_in(up, 4);
        if ((tmp & 0x30) != 0x10)
            serial_out(up, 4, (tmp & 0x4f) | 0x10);
        serial_out(up, UART_LCR, 0);
        port->uartclk = 921600 * 16;
    }
    uart_resume_port(&serial8250_reg, port);
}

int early_serial_setup(struct uart_port *port)
{
    if (port->line >= UART_NR)
        return -ENODEV;
    serial8250_isa_init_ports();
    struct uart_8250_port *up = &serial8250_ports[port->line];
    struct uart_port *p = &up->port;
    p->iobase = port->iobase;
    p->membase = port->membase;
    p->irq = port->irq;
    p->irqflags = port->irqflags;
    p->uartclk = port->uartclk;
    p->fifosize = port->fifosize;
    p->regshift = port->regshift;
    p->iotype = port->iotype;
    p->flags = port->flags;
    p->mapbase = port->mapbase;
    p->mapsize = port->mapsize;
    p->private_data = port->private_data;
    p->type = port->type;
    p->line = port->line;
    serial8250_set_defaults(up);
    if (port->serial_in)
        p->serial_in = port->serial_in;
    if (port->serial_out)
        p->serial_out = port->serial_out;
    if (port->handle_irq)
        p->handle_irq = port->handle_irq;
    return 0;
}

int serial8250_register_8250_port(struct uart_8250_port *up)
{
    struct uart_8250_port *uart;
    int ret = -ENOSPC;
    if (up->port.uartclk == 0)
        return -EINVAL;
    mutex_lock(&serial_mutex);
    uart = serial8250_find_match_or_unused(&up->port);
    if (uart && uart->port.type != PORT_8250_CIR) {
        if (uart->port.dev)
            uart_remove_one_port(&serial8250_reg, &uart->port);
        uart->port.iobase = up->port.iobase;
        uart->port.membase = up->port.membase;
        uart->port.irq = up->port.irq;
        uart->port.irqflags = up->port.irqflags;
        uart->port.uartclk = up->port.uartclk;
        uart->port.fifosize = up->port.fifosize;
        uart->port.regshift = up->port.regshift;
        uart->port.iotype = up->port.iotype;
        uart->port.flags = up->port.flags | UPF_BOOT_AUTOCONF;
        uart->bugs = up->bugs;
        uart->port.mapbase = up->port.mapbase;
        uart->port.mapsize = up->port.mapsize;
        uart->port.private_data = up->port.private_data;
        uart->tx_loadsz = up->tx_loadsz;
        uart->capabilities = up->capabilities;
        uart->port.throttle = up->port.throttle;
        uart->port.unthrottle = up->port.unthrottle;
        uart->port.rs485_config = up->port.rs485_config;
        uart->port.rs485 = up->port.rs485;
        uart->dma = up->dma;
        if (uart->port.fifosize && !uart->tx_loadsz)
            uart->tx_loadsz = uart->port.fifosize;
        if (up->port.dev)
            uart->port.dev = up->port.dev;
        if (skip_txen_test)
            uart->port.flags |= UPF_NO_TXEN_TEST;
        if (up->port.flags & UPF_FIXED_TYPE)
            uart->port.type = up->port.type;
        serial8250_set_defaults(uart);
        if (up->port.serial_in)
            uart->port.serial_in = up->port.serial_in;
        if (up->port.serial_out)
            uart->port.serial_out = up->port.serial_out;
        if (up->port.handle_irq)
            uart->port.handle_irq = up->port.handle_irq;
        if (up->port.set_termios)
            uart->port.set_termios = up->port.set_termios;
        if (up->port.set_mctrl)
            uart->port.set_mctrl = up->port.set_mctrl;
        if (up->port.startup)
            uart->port.startup = up->port.startup;
        if (up->port.shutdown)
            uart->port.shutdown = up->port.shutdown;
        if (up->port.pm)
            uart->port.pm = up->port.pm;
        if (up->port.handle_break)
            uart->port.handle_break = up->port.handle_break;
        if (up->dl_read)
            uart->dl_read = up->dl_read;
        if (up->dl_write)
            uart->dl_write = up->dl_write;
        if (serial8250_isa_config != nullptr)
            serial8250_isa_config(0, &uart->port, &uart->capabilities);
        ret = uart_add_one_port(&serial8250_reg, &uart->port);
        if (ret == 0)
            ret = uart->port.line;
    }
    mutex_unlock(&serial_mutex);
    return ret;
}

void serial8250_unregister_port(int line)
{
    struct uart_8250_port *uart = &serial8250_ports[line];
    mutex_lock(&serial_mutex);
    uart_remove_one_port(&serial8250_reg, &uart->port);
    if (serial8250_isa_devs) {
        uart->port.flags &= ~UPF_BOOT_AUTOCONF;
        if (skip_txen_test)
            uart->port.flags |= UPF_NO_TXEN_TEST;
        uart->port.type = PORT_UNKNOWN;
        uart->port.dev = &serial8250_isa_devs->dev;
        uart->capabilities = 0;
        uart_add_one_port(&serial8250_reg, &uart->port);
    } else {
        uart->port.dev = nullptr;
    }
    mutex_unlock(&serial_mutex);
}

static int __init univ8250_console_init(void)
{
    serial8250_isa_init_ports();
    strcpy(univ8250_console_rec.name, "ttyS");
    univ8250_console_rec.write = univ8250_console_write;
    univ8250_console_rec.device = uart_console_device;
    univ8250_console_rec.setup = univ8250_console_setup;
    univ8250_console_rec.match = univ8250_console_match;
    univ8250_console_rec.flags = CON_PRINTBUFFER | CON_ANYTIME;
    univ8250_console_rec.index = -1;
    univ8250_console_rec.data = &serial8250_reg;
    register_console(&univ8250_console_rec);
    return 0;
}
console_initcall(univ8250_console_init);

static int __init serial8250_init(void)
{
    int ret;
    serial8250_isa_init_ports();
    printk(KERN_INFO "Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", nr_uarts,
           share_irqs ? "en" : "dis");
    serial8250_reg.nr = UART_NR;
    ret = uart_register_driver(&serial8250_reg);
    if (ret)
        return ret;
    serial8250_isa_devs = platform_device_alloc("serial8250", PLATFORM_DEVID_NONE);
    if (!serial8250_isa_devs) {
        ret = -ENOMEM;
        goto unreg_uart_drv;
    }
    ret = platform_device_add(serial8250_isa_devs);
    if (ret)
        goto put_dev;
    serial8250_register_ports(&serial8250_reg, &serial8250_isa_devs->dev);
    ret = platform_driver_register(&serial8250_isa_driver);
    if (ret == 0)
        return 0;
    platform_device_del(serial8250_isa_devs);
put_dev:
    platform_device_put(serial8250_isa_devs);
unreg_uart_drv:
    uart_unregister_driver(&serial8250_reg);
    return ret;
}
device_initcall(serial8250_init);

}  // extern "C"

// The parameters, under the driver's name and under its older prefix "8250.".
#define serial8250_param(prefix, name)                                                        \
    static const char __param_str_##name##_##prefix[] = #prefix "." #name;                    \
    static const struct kernel_param __param_##name##_##prefix __used __section("__param")    \
        __aligned(4) = {__param_str_##name##_##prefix, &param_ops_int, 0644, -1, 0, {&(name)}}
serial8250_param(8250_core, nr_uarts);
serial8250_param(8250_core, share_irqs);
serial8250_param(8250_core, skip_txen_test);
#define serial8250_old_param(name)                                                            \
    static const char __param_str_##name##_old[] = "8250." #name;                             \
    static const struct kernel_param __param_##name##_old __used __section("__param")         \
        __aligned(4) = {__param_str_##name##_old, &param_ops_int, 0644, -1, 0, {&(name)}}
serial8250_old_param(nr_uarts);
serial8250_old_param(share_irqs);
serial8250_old_param(skip_txen_test);
