/* The serial core and the 8250 driver on the target: option parsing, speed
 * and divisor arithmetic, line-control values, and opening ttyS0 on the
 * chip's first UART. */
#include <asm/rov7aze.h>
#include <uapi/asm/serial.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/irqflags.h>
#include <vexlo/kthread.h>
#include <vexlo/timer.h>
#include <vexlo/ktest.h>
#include <vexlo/serial_8250.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include "../tty_ktest_util.h"

using namespace tty_ktest_util;

extern "C" long sys_mkdir(const char *pathname, int mode);
extern "C" long sys_mount(const char *dev_name, const char *dir_name, const char *type,
                          unsigned long flags, void *data);
extern "C" long sys_umount(const char *name, int flags);

namespace {

// A port whose registers are a word array in memory: the last value written
// to each register stays there.
struct fake_port {
    struct uart_8250_port up;
    u32 regs[8];
};

void fake_init(struct fake_port *f, unsigned int uartclk)
{
    memset(f, 0, sizeof(*f));
    f->up.port.membase = reinterpret_cast<unsigned char *>(f->regs);
    f->up.port.iotype = UPIO_MEM32;
    f->up.port.regshift = 2;
    f->up.port.uartclk = uartclk;
    f->up.port.type = PORT_16550A;
    f->up.port.flags = UPF_FIXED_TYPE;
    f->up.port.ops = &serial8250_pops;
    f->up.mcr_mask = 0xff;
    serial8250_set_defaults(&f->up);
    f->up.fcr = 0x81;
}

}  // namespace

KTEST(serial, parse_and_set_options)
{
    static const struct {
        const char *options;
        int baud, parity, bits, flow;
    } parse[] = {
        {"115200n8", 115200, 'n', 8, 'x'},
        {"9600", 9600, 'x', 0, 'x'},
        {"38400e7r", 38400, 'e', 7, 'r'},
    };
    for (const auto &c : parse) {
        char buf[16];
        strcpy(buf, c.options);
        int baud = 0, parity = 'x', bits = 0, flow = 'x';
        uart_parse_options(buf, &baud, &parity, &bits, &flow);
        if (baud != c.baud || parity != c.parity || bits != c.bits || flow != c.flow)
            ktest_fail(t, __FILE__, __LINE__, "'%s': %d %c %d %c", c.options, baud, parity, bits, flow);
    }

    static const struct {
        int baud, parity, bits, flow;
        u32 cflag;
    } set[] = {
        {115200, 'n', 8, 'n', B115200 | CS8 | CREAD | HUPCL | CLOCAL},
        {300, 'n', 8, 'n', B38400 | CS8 | CREAD | HUPCL | CLOCAL},  // below 1200: the 38400 code
        {100000, 'o', 7, 'r', B57600 | CS7 | PARENB | PARODD | CRTSCTS | CREAD | HUPCL | CLOCAL},
    };
    for (const auto &c : set) {
        struct fake_port f;
        fake_init(&f, 81000000);
        struct console co = {};
        uart_set_options(&f.up.port, &co, c.baud, c.parity, c.bits, c.flow);
        if ((u32)co.cflag != c.cflag || !(f.up.port.mctrl & TIOCM_DTR))
            ktest_fail(t, __FILE__, __LINE__, "%d: cflag %#x, expected %#x", c.baud, co.cflag, c.cflag);
    }
}

KTEST(serial, speeds_and_divisors)
{
    struct fake_port f;
    fake_init(&f, 81000000);
    struct uart_port *port = &f.up.port;
    struct ktermios tio = {}, old = {};

    tio.c_cflag = B115200 | CS8;
    KT_EXPECT_EQ(t, uart_get_baud_rate(port, &tio, nullptr, 0, 5062500), 115200);
    KT_EXPECT_EQ(t, uart_get_divisor(port, 115200), 44);

    port->flags |= UPF_SPD_VHI;  // 38400 means 115200
    tio.c_cflag = B38400 | CS8;
    KT_EXPECT_EQ(t, uart_get_baud_rate(port, &tio, nullptr, 0, 5062500), 115200);
    port->flags = (port->flags & ~UPF_SPD_MASK) | UPF_SPD_CUST;
    port->custom_divisor = 12;
    KT_EXPECT_EQ(t, uart_get_baud_rate(port, &tio, nullptr, 0, 5062500), 38400);
    KT_EXPECT_EQ(t, uart_get_divisor(port, 38400), 12);
    port->flags &= ~UPF_SPD_MASK;

    // Out of range with old settings: the old rate; B0: 9600 without a rate written back.
    tio.c_cflag = B4000000 | CS8;
    old.c_cflag = B9600 | CS8;
    KT_EXPECT_EQ(t, uart_get_baud_rate(port, &tio, &old, 1200, 115200), 9600);
    tio.c_cflag = B0 | CS8;
    KT_EXPECT_EQ(t, uart_get_baud_rate(port, &tio, nullptr, 1200, 115200), 9600);
    KT_EXPECT_EQ(t, tio.c_cflag & CBAUD, 0);

    uart_update_timeout(port, CS8, 115200);
    KT_EXPECT_EQ(t, port->timeout, (1000 * 10 * 16) / 115200 + 20);
}

KTEST(serial, line_control)
{
    static const struct {
        u32 cflag;
        u32 lcr;
    } cases[] = {
        {B115200 | CS8, 0x13},  // the even-parity bit stands whenever PARODD is off
        {B115200 | CS7 | PARENB | PARODD, 0x0a},
        {B115200 | CS5 | CSTOPB | PARENB, 0x1c},
        {B115200 | CS6 | PARENB | CMSPAR, 0x39},
    };
    for (const auto &c : cases) {
        struct fake_port f;
        fake_init(&f, 81000000);
        struct ktermios tio = {};
        tio.c_cflag = c.cflag | CREAD | CLOCAL;
        serial8250_do_set_termios(&f.up.port, &tio, nullptr);
        if (f.regs[UART_LCR] != c.lcr || f.regs[UART_DLL] != 44 || f.regs[UART_FCR] != 0x81)
            ktest_fail(t, __FILE__, __LINE__, "cflag %#x: LCR %#x DLL %u FCR %#x", c.cflag, f.regs[UART_LCR],
                       f.regs[UART_DLL], f.regs[UART_FCR]);
    }
}

// Opening ttyS0 starts the chip: receive and line-status interrupts on,
// OUT2 with DTR and RTS; the ring takes at most 4095 bytes; closing turns
// the interrupts and OUT2 off again while the console goes on working.
KTEST(serial, open_write_close_ttyS0)
{
    struct console *co = console_drivers;
    while (co && strcmp(co->name, "ttyS") != 0)
        co = co->next;
    KT_EXPECT_TRUE(t, co != nullptr);
    if (!co)
        return;
    int index;
    struct tty_driver *driver = co->device(co, &index);
    KT_EXPECT_EQ(t, index, 0);
    KT_EXPECT_EQ(t, driver->major, 4);
    KT_EXPECT_EQ(t, driver->minor_start, 64);

    static struct tty_struct tty;
    memset(&tty, 0, sizeof(tty));
    tty.driver = driver;
    tty.ops = driver->ops;
    tty.index = 0;
    tty.termios = driver->init_termios;
    mutex_init(&tty.termios_mutex);
    init_waitqueue_head(&tty.read_wait);
    init_waitqueue_head(&tty.write_wait);
    kref_init(&tty.kref);
    KT_EXPECT_EQ(t, tty.ops->open(&tty, nullptr), 0);
    u32 ier = rzd_readl(RZD_UART0 + 4) & 0xff;
    u32 mcr = rzd_readl(RZD_UART0 + 0x10) & 0xff;
    KT_EXPECT_EQ(t, ier, 0x05);
    KT_EXPECT_EQ(t, mcr, UART_MCR_OUT2 | UART_MCR_DTR | UART_MCR_RTS);
    // The console's saved settings carry over: still 115200.
    KT_EXPECT_EQ(t, tty.termios.c_cflag & CBAUD, B115200);
    KT_EXPECT_EQ(t, tty.termios.c_ospeed, 115200);

    static unsigned char big[5000];
    memset(big, 'z', sizeof(big));
    // The transmit interrupt would start draining the ring at once: keep it
    // away while the ring's edges are checked.
    unsigned long flags;
    local_irq_save(flags);
    KT_EXPECT_EQ(t, tty.ops->write_room(&tty), 4095);
    KT_EXPECT_EQ(t, tty.ops->write(&tty, big, sizeof(big)), 4095);
    KT_EXPECT_EQ(t, tty.ops->write(&tty, big, 1), 0);
    KT_EXPECT_EQ(t, tty.ops->chars_in_buffer(&tty), 4095);
    tty.ops->flush_buffer(&tty);
    KT_EXPECT_EQ(t, tty.ops->chars_in_buffer(&tty), 0);
    local_irq_restore(flags);

    struct serial_struct ss;
    uart_get_info(driver->ports[0], &ss);
    KT_EXPECT_EQ(t, ss.type, PORT_16550A);
    KT_EXPECT_EQ(t, ss.line, 0);
    KT_EXPECT_EQ(t, ss.irq, 62);
    KT_EXPECT_EQ(t, ss.baud_base, 5062500);
    KT_EXPECT_EQ(t, ss.xmit_fifo_size, 16);
    KT_EXPECT_EQ(t, ss.iomem_base, 0x10406800u);
    KT_EXPECT_EQ(t, ss.iomem_reg_shift, 2);
    KT_EXPECT_EQ(t, ss.io_type, UPIO_MEM32);
    KT_EXPECT_EQ(t, ss.close_delay, 50);
    KT_EXPECT_EQ(t, (u32)ss.flags & (UPF_FIXED_TYPE | UPF_IOREMAP | UPF_SKIP_TEST | UPF_BOOT_AUTOCONF),
                 UPF_FIXED_TYPE | UPF_IOREMAP | UPF_SKIP_TEST | UPF_BOOT_AUTOCONF);

    tty.ops->close(&tty, nullptr);
    KT_EXPECT_EQ(t, rzd_readl(RZD_UART0 + 4) & 0xff, 0);
    KT_EXPECT_EQ(t, rzd_readl(RZD_UART0 + 0x10) & UART_MCR_OUT2, 0);
    KT_EXPECT_EQ(t, (u32)co->cflag & CBAUD, B115200);
    printk(KERN_INFO "ktest: console still prints after ttyS0 closed\n");
}

namespace {

long read_whole(const char *path, char *buf, size_t size)
{
    struct file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    long total = 0;
    for (;;) {
        int n = kernel_read(f, total, buf + total, size - 1 - total);
        if (n <= 0)
            break;
        total += n;
    }
    buf[total] = 0;
    filp_close(f, nullptr);
    return total;
}

}  // namespace

// /proc/tty/driver/serial: the header and ttyS0's line; the counters and
// modem lines only for an administrator, the place of the port for anyone.
KTEST(serial, proc_status_file)
{
    sys_mkdir("/ktserproc", 0555);
    KT_EXPECT_EQ(t, sys_mount("proc", "/ktserproc", "proc", 0, nullptr), 0);

    struct uart_port *port = &serial8250_get_port(0)->port;
    static char got[512], want[512];
    KT_EXPECT_TRUE(t, read_whole("/ktserproc/tty/driver/serial", got, sizeof(got)) > 0);
    // The console's output goes around the counters, so they hold still
    // while the test prints.
    unsigned int status = port->ops->get_mctrl(port);
    // Build the modem-line text the long way: RTS and DTR from what the
    // core set, the rest from the chip.
    char lines[40] = "";
    if (port->mctrl & TIOCM_RTS)
        strcat(lines, "|RTS");
    if (status & TIOCM_CTS)
        strcat(lines, "|CTS");
    if (port->mctrl & TIOCM_DTR)
        strcat(lines, "|DTR");
    if (status & TIOCM_DSR)
        strcat(lines, "|DSR");
    if (status & TIOCM_CAR)
        strcat(lines, "|CD");
    if (status & TIOCM_RNG)
        strcat(lines, "|RI");
    lines[0] = ' ';
    snprintf(want, sizeof(want), "serinfo:1.0 driver revision:\n0: uart:16550A mmio:0x10406800 irq:62 tx:%u rx:%u%s\n",
             port->icount.tx, port->icount.rx, lines);
    KT_EXPECT_STREQ(t, got, want);

    struct cred *plain = prepare_creds();
    KT_EXPECT_TRUE(t, plain != nullptr);
    if (plain) {
        plain->cap_effective &= ~((kernel_cap_t)1 << CAP_SYS_ADMIN);
        const struct cred *old = override_creds(plain);
        long n = read_whole("/ktserproc/tty/driver/serial", got, sizeof(got));
        revert_creds(old);
        put_cred(plain);
        KT_EXPECT_EQ(t, n, 67);
        KT_EXPECT_STREQ(t, got, "serinfo:1.0 driver revision:\n0: uart:16550A mmio:0x10406800 irq:62\n");
    }
    KT_EXPECT_EQ(t, sys_umount("/ktserproc", 0), 0);
}

namespace {

struct tty_struct *open_ttyS0(struct ktest *t)
{
    static struct tty_struct tty;
    int index;
    struct tty_driver *driver = nullptr;
    for (struct console *co = console_drivers; co; co = co->next)
        if (strcmp(co->name, "ttyS") == 0)
            driver = co->device(co, &index);
    if (!driver)
        return nullptr;
    memset(&tty, 0, sizeof(tty));
    tty.driver = driver;
    tty.ops = driver->ops;
    tty.index = 0;
    tty.termios = driver->init_termios;
    strcpy(tty.name, "ttyS0");
    mutex_init(&tty.termios_mutex);
    init_waitqueue_head(&tty.read_wait);
    init_waitqueue_head(&tty.write_wait);
    kref_init(&tty.kref);
    return tty.ops->open(&tty, nullptr) == 0 ? &tty : nullptr;
}

}  // namespace

// The serial ioctls on ttyS0: what a plain user may change, the
// administrator's range checks, a busy reconfiguration, the line status with
// bytes queued, RS-485 on a port without it, and the counters.
KTEST(serial, serial_ioctls)
{
    struct tty_struct *tty = open_ttyS0(t);
    KT_EXPECT_TRUE(t, tty != nullptr);
    if (!tty)
        return;
    kernel_space ks;
    struct uart_state *state = static_cast<struct uart_state *>(tty->driver_data);
    struct uart_port *port = state->uart_port;
    auto ioctl = [&](unsigned cmd, void *arg) { return tty->ops->ioctl(tty, cmd, reinterpret_cast<unsigned long>(arg)); };

    struct serial_struct ss;
    KT_EXPECT_EQ(t, ioctl(0x5484, &ss), 0);
    KT_EXPECT_EQ(t, ss.irq, 62);

    // A plain user: the speed flag goes through (and reprograms the speed),
    // anything beyond the user's flags and divisor is refused.
    struct cred *plain = prepare_creds();
    KT_EXPECT_TRUE(t, plain != nullptr);
    if (plain) {
        plain->cap_effective &= ~((kernel_cap_t)1 << CAP_SYS_ADMIN);
        const struct cred *old = override_creds(plain);
        struct serial_struct req = ss;
        req.flags |= UPF_SPD_VHI;
        KT_EXPECT_EQ(t, ioctl(0x5485, &req), 0);
        KT_EXPECT_EQ(t, port->flags & UPF_SPD_MASK, UPF_SPD_VHI);
        static const struct {
            int field;
            int value;
        } refused[] = {{0, 63}, {1, 4800}, {2, 99}, {3, 1 << 28}};
        for (const auto &c : refused) {
            struct serial_struct bad = ss;
            if (c.field == 0)
                bad.irq = c.value;
            else if (c.field == 1)
                bad.baud_base = c.value;
            else if (c.field == 2)
                bad.close_delay = c.value;
            else
                bad.flags ^= c.value;  // a flag outside the user's own
            int r = ioctl(0x5485, &bad);
            if (r != -EPERM)
                ktest_fail(t, __FILE__, __LINE__, "user change %d: %d", c.field, r);
        }
        KT_EXPECT_EQ(t, ioctl(0x5488, nullptr), -EPERM);
        KT_EXPECT_EQ(t, ioctl(0x5485, &ss), 0);  // back to the plain speed
        revert_creds(old);
        put_cred(plain);
    }
    KT_EXPECT_EQ(t, port->flags & UPF_SPD_MASK, 0u);

    struct serial_struct slow = ss;
    slow.baud_base = 4800;
    KT_EXPECT_EQ(t, ioctl(0x5485, &slow), -EINVAL);
    KT_EXPECT_EQ(t, port->uartclk, 81000000u);

    // Reconfiguring a line someone else also has open is refused.
    int count = state->port.count;
    state->port.count = 2;
    KT_EXPECT_EQ(t, ioctl(0x5488, nullptr), -EBUSY);
    state->port.count = count;

    unsigned long flags;
    local_irq_save(flags);
    unsigned int lsr = 0;
    KT_EXPECT_EQ(t, tty->ops->write(tty, reinterpret_cast<const unsigned char *>("queued"), 6), 6);
    port->ops->stop_tx(port);
    KT_EXPECT_EQ(t, ioctl(0x548e, &lsr), 0);
    KT_EXPECT_EQ(t, lsr & TIOCSER_TEMT, 0u);
    tty->ops->flush_buffer(tty);
    KT_EXPECT_EQ(t, ioctl(0x548e, &lsr), 0);
    KT_EXPECT_EQ(t, lsr & TIOCSER_TEMT, (unsigned)TIOCSER_TEMT);
    local_irq_restore(flags);

    struct serial_rs485 rs = {};
    KT_EXPECT_EQ(t, ioctl(0x4020542e, &rs), 0);
    KT_EXPECT_EQ(t, ioctl(0xc020542f, &rs), -ENOIOCTLCMD);

    struct serial_icounter_struct ic;
    port->icount.rng = 7;
    KT_EXPECT_EQ(t, tty->ops->get_icount(tty, &ic), 0);
    KT_EXPECT_EQ(t, ic.rng, 7);
    port->icount.rng = 0;
    tty->ops->close(tty, nullptr);
}

// Each line's read-only attributes in sysfs, one TIOCGSERIAL field apiece.
KTEST(serial, line_attributes)
{
    struct vfsmount *sys = mount_type("sysfs");
    KT_EXPECT_TRUE(t, sys != nullptr);
    if (!sys)
        return;
    char flags[24];
    snprintf(flags, sizeof(flags), "0x%X\n", (unsigned)serial8250_get_port(0)->port.flags);
    const struct {
        const char *name, *want;
    } cases[] = {
        {"type", "4\n"},         {"line", "0\n"},          {"port", "0x0\n"},           {"irq", "62\n"},
        {"flags", flags},        {"xmit_fifo_size", "16\n"}, {"uartclk", "81000000\n"}, {"close_delay", "50\n"},
        {"custom_divisor", "0\n"}, {"io_type", "3\n"},     {"iomem_base", "0x10406800\n"}, {"iomem_reg_shift", "2\n"},
    };
    for (const auto &c : cases) {
        char path[64];
        snprintf(path, sizeof(path), "class/tty/ttyS0/%s", c.name);
        struct file *f = open_in(sys, path, O_RDONLY);
        if (IS_ERR(f)) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld", c.name, PTR_ERR(f));
            continue;
        }
        char buf[32] = {};
        kread(f, buf, sizeof(buf) - 1);
        filp_close(f, nullptr);
        if (strcmp(buf, c.want) != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: '%s', expected '%s'", c.name, buf, c.want);
    }
}

namespace {

struct msr_poker {
    struct uart_port *port;
    struct task_struct *waiter;
    bool signal;  // deliver a signal to the waiter instead of a carrier change
};

int msr_poker_fn(void *data)
{
    struct msr_poker *p = static_cast<struct msr_poker *>(data);
    while (!kthread_should_stop()) {
        msleep(10);
        if (kthread_should_stop())
            break;
        if (p->signal) {
            ((struct thread_info *)p->waiter->stack)->flags |= 1u << TIF_SIGPENDING;
            wake_up_process(p->waiter);
        } else {
            unsigned long flags;
            spin_lock_irqsave(&p->port->lock, flags);
            p->port->icount.dcd++;
            spin_unlock_irqrestore(&p->port->lock, flags);
            wake_up_interruptible(&p->port->state->delta_msr_wait);
        }
    }
    return 0;
}

}  // namespace

// TIOCMIWAIT: a carrier change ends the wait with 0, a signal that comes
// first with -ERESTARTSYS; a change on a line not asked for does neither.
KTEST(serial, modem_change_wait)
{
    struct tty_struct *tty = open_ttyS0(t);
    KT_EXPECT_TRUE(t, tty != nullptr);
    if (!tty)
        return;
    struct uart_port *port = static_cast<struct uart_state *>(tty->driver_data)->uart_port;
    static const struct {
        bool signal;
        unsigned long mask;
        int want;
    } cases[] = {
        {false, TIOCM_CAR, 0},
        {true, TIOCM_CAR, -ERESTARTSYS},
        {true, TIOCM_CTS | TIOCM_RNG, -ERESTARTSYS},  // carrier changes before the signal are not waited for
    };
    for (const auto &c : cases) {
        struct msr_poker p = {port, current, c.signal};
        struct task_struct *k = kthread_run(msr_poker_fn, &p, "ktest-msr");
        KT_EXPECT_TRUE(t, !IS_ERR(k));
        if (IS_ERR(k))
            break;
        int r = tty->ops->ioctl(tty, 0x5491, c.mask);
        kthread_stop(k);
        ((struct thread_info *)current->stack)->flags &= ~(1u << TIF_SIGPENDING);
        if (r != c.want)
            ktest_fail(t, __FILE__, __LINE__, "signal %d mask %#lx: %d", c.signal, c.mask, r);
    }
    tty->ops->close(tty, nullptr);
}

// System sleep: an open line is shut down and comes back started with its
// interrupts; a closed one is only powered off and back on.
KTEST(serial, suspend_and_resume)
{
    struct uart_8250_port *up = serial8250_get_port(0);
    struct uart_port *port = &up->port;
    struct tty_struct *tty = open_ttyS0(t);
    KT_EXPECT_TRUE(t, tty != nullptr);
    if (!tty)
        return;
    struct uart_driver *drv = static_cast<struct uart_driver *>(tty->driver->driver_state);
    struct uart_state *state = port->state;

    KT_EXPECT_EQ(t, uart_suspend_port(drv, port), 0);
    KT_EXPECT_EQ(t, port->suspended, 1);
    KT_EXPECT_EQ(t, state->port.flags & (ASYNC_SUSPENDED | ASYNC_INITIALIZED), ASYNC_SUSPENDED);
    KT_EXPECT_EQ(t, rzd_readl(RZD_UART0 + 4) & 0xff, 0);
    KT_EXPECT_EQ(t, state->pm_state, UART_PM_STATE_OFF);
    KT_EXPECT_EQ(t, uart_resume_port(drv, port), 0);
    KT_EXPECT_EQ(t, port->suspended, 0);
    KT_EXPECT_EQ(t, state->port.flags & (ASYNC_SUSPENDED | ASYNC_INITIALIZED), ASYNC_INITIALIZED);
    KT_EXPECT_EQ(t, rzd_readl(RZD_UART0 + 4) & 0xff, 0x05);
    KT_EXPECT_EQ(t, rzd_readl(RZD_UART0 + 0x10) & 0xff, UART_MCR_OUT2 | UART_MCR_DTR | UART_MCR_RTS);
    tty->ops->close(tty, nullptr);

    KT_EXPECT_EQ(t, uart_suspend_port(drv, port), 0);
    KT_EXPECT_EQ(t, state->port.flags & (ASYNC_SUSPENDED | ASYNC_INITIALIZED), 0ul);
    KT_EXPECT_EQ(t, state->pm_state, UART_PM_STATE_OFF);
    KT_EXPECT_EQ(t, uart_resume_port(drv, port), 0);
    KT_EXPECT_EQ(t, state->port.flags & (ASYNC_SUSPENDED | ASYNC_INITIALIZED), 0ul);
    KT_EXPECT_EQ(t, rzd_readl(RZD_UART0 + 4) & 0xff, 0);
    printk(KERN_INFO "ktest: console prints again after resume\n");
}
