/* Telling 8250-family chips apart: a register model of the chips' probe
 * behaviour (FIFO bits in IIR, enhanced registers behind LCR 0x80/0xbf,
 * indexed identification, divisor identification, National banks, the
 * 64-byte mode, the unit-enable bit, loop-back FIFO depth) probed through
 * config_port; the receive-trigger attribute and the port check. */
#include <uapi/asm/serial.h>
#include <vexlo/device.h>
#include <vexlo/errno.h>
#include <vexlo/irq.h>
#include <vexlo/ktest.h>
#include <vexlo/serial_8250.h>
#include <vexlo/string.h>

namespace {

struct chip_kind {
    unsigned char iir_fifo;  // IIR bits 7..6 with the FIFO enabled
    unsigned char ier_mask;  // writable IER bits
    bool efr_dlab;           // EFR behind LCR 0x80 (writable)
    bool efr_dlab_zero;      // register 2 reads 0 behind LCR 0x80, writes ignored
    bool efr_bf;             // EFR behind LCR 0xbf
    bool fsl64;              // 64-byte mode bit settable at any time
    bool ti750;              // 64-byte mode bit settable only with DLAB set
    bool natsemi;            // National bank under LCR 0xe0
    unsigned char ids[4];    // 16C950 ID1, ID2, ID3, REV (0: none)
    unsigned short dvid;     // divisor identification (0: plain latch)
    unsigned char exar_dvid; // register 0x8d
    int fifo;                // receive FIFO depth
};

struct chip {
    struct uart_8250_port up;
    const chip_kind *k;
    unsigned char ier, lcr, mcr, scr, dll, dlm, efr, fcr, acr, excr2;
    bool fcr64;
    int rxq;
};

chip *chip_of(struct uart_port *p) { return reinterpret_cast<chip *>(p->membase); }

unsigned int chip_iir(chip *c)
{
    unsigned int v = UART_IIR_NO_INT;
    if (c->fcr & UART_FCR_ENABLE_FIFO) {
        v |= c->k->iir_fifo << 6;
        if (c->fcr64)
            v |= 0x20;
    }
    return v;
}

unsigned int chip_in(struct uart_port *p, int off)
{
    chip *c = chip_of(p);
    const chip_kind *k = c->k;
    bool dlab = c->lcr & UART_LCR_DLAB;
    switch (off) {
    case 0:
        if (dlab)
            return (k->dvid && !c->dll && !c->dlm) ? (k->dvid & 0xff) : c->dll;
        if (c->rxq)
            c->rxq--;
        return 0;
    case 1:
        if (dlab)
            return (k->dvid && !c->dll && !c->dlm) ? (k->dvid >> 8) : c->dlm;
        return c->ier;
    case 2:
        if (c->lcr == 0xbf && k->efr_bf)
            return c->efr;
        if (c->lcr == 0x80 && k->efr_dlab)
            return c->efr;
        if (c->lcr == 0x80 && k->efr_dlab_zero)
            return 0;
        if (c->lcr == 0xe0 && k->natsemi)
            return c->mcr & UART_MCR_LOOP;  // EXCR1 mirrors the loop bit
        return chip_iir(c);
    case 3:
        return c->lcr;
    case 4:
        if (c->lcr == 0xe0 && k->natsemi)
            return c->excr2;
        return c->mcr;
    case 5:
        if (k->ids[0] && (c->acr & 0x40) && c->scr >= 8 && c->scr <= 11)
            return k->ids[c->scr - 8];
        return UART_LSR_TEMT | UART_LSR_THRE | (c->rxq ? UART_LSR_DR : 0);
    case 6:
        if (!(c->mcr & UART_MCR_LOOP))
            return 0;
        return ((c->mcr & UART_MCR_OUT2) ? UART_MSR_DCD : 0) | ((c->mcr & UART_MCR_OUT1) ? UART_MSR_RI : 0) |
               ((c->mcr & UART_MCR_DTR) ? UART_MSR_DSR : 0) | ((c->mcr & UART_MCR_RTS) ? UART_MSR_CTS : 0);
    case 7:
        return c->scr;
    case 0x8d:
        return k->exar_dvid;
    default:
        return 0;
    }
}

void chip_out(struct uart_port *p, int off, int value)
{
    chip *c = chip_of(p);
    const chip_kind *k = c->k;
    auto v = static_cast<unsigned char>(value);
    bool dlab = c->lcr & UART_LCR_DLAB;
    switch (off) {
    case 0:
        if (dlab)
            c->dll = v;
        else if ((c->mcr & UART_MCR_LOOP) && (c->fcr & UART_FCR_ENABLE_FIFO) && c->rxq < k->fifo)
            c->rxq++;
        break;
    case 1:
        if (dlab)
            c->dlm = v;
        else
            c->ier = v & k->ier_mask;
        break;
    case 2:
        if (c->lcr == 0xbf && k->efr_bf) {
            c->efr = v;
        } else if (c->lcr == 0x80 && (k->efr_dlab || k->efr_dlab_zero)) {
            if (k->efr_dlab)
                c->efr = v;
        } else if (c->lcr == 0xe0 && k->natsemi) {
        } else {
            if (v & UART_FCR_CLEAR_RCVR)
                c->rxq = 0;
            if (k->fsl64 || (k->ti750 && dlab))
                c->fcr64 = v & 0x20;
            c->fcr = v & ~(UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
        }
        break;
    case 3:
        c->lcr = v;
        break;
    case 4:
        if (c->lcr == 0xe0 && k->natsemi)
            c->excr2 = v;
        else
            c->mcr = v;
        break;
    case 5:
        if (c->scr == 0)
            c->acr = v;
        break;
    case 7:
        c->scr = v;
        break;
    }
}

// A port of unknown type at the model chip, probed as the serial core
// would on adding it.
void probe(chip *c, const chip_kind *k, unsigned int flags)
{
    memset(c, 0, sizeof(*c));
    c->k = k;
    struct uart_port *p = &c->up.port;
    p->membase = reinterpret_cast<unsigned char *>(c);
    p->iotype = UPIO_MEM;
    p->uartclk = 1843200;
    p->type = PORT_UNKNOWN;
    p->flags = UPF_BOOT_AUTOCONF | flags;
    p->ops = &serial8250_pops;
    c->up.mcr_mask = 0xff;
    serial8250_set_defaults(&c->up);
    p->serial_in = chip_in;
    p->serial_out = chip_out;
    p->ops->config_port(p, UART_CONFIG_TYPE);
}

const chip_kind plain16 = {.iir_fifo = 3, .ier_mask = 0x0f, .fifo = 16};

}  // namespace

// Each family answers its own questions and ends up with its table row.
KTEST(serial_probe, chip_families)
{
    static const struct {
        const char *what;
        chip_kind k;
        unsigned int flags;
        int type;
        unsigned short caps;
    } cases[] = {
        {"16550A", plain16, 0, PORT_16550A, UART_CAP_FIFO},
        {"64-byte 16550A", {.iir_fifo = 3, .ier_mask = 0x0f, .fifo = 64}, 0, PORT_U6_16550A,
         UART_CAP_FIFO | UART_CAP_AFE},
        {"ST16650", {.iir_fifo = 3, .ier_mask = 0x0f, .efr_dlab = true, .fifo = 32}, 0, PORT_16650,
         UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
        {"FSL64", {.iir_fifo = 3, .ier_mask = 0x0f, .efr_dlab_zero = true, .fsl64 = true, .fifo = 64}, 0,
         PORT_16550A_FSL64, UART_CAP_FIFO},
        {"16C950", {.iir_fifo = 3, .ier_mask = 0x0f, .efr_bf = true, .ids = {0x16, 0xc9, 0x52, 0x01}, .fifo = 128},
         0, PORT_16C950, UART_CAP_FIFO | UART_CAP_SLEEP},
        {"XR16850", {.iir_fifo = 3, .ier_mask = 0x0f, .efr_bf = true, .dvid = 0x1201, .fifo = 128}, 0,
         PORT_16850, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
        {"ST16654", {.iir_fifo = 3, .ier_mask = 0x0f, .efr_bf = true, .fifo = 64}, 0, PORT_16654,
         UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
        {"ST16650V2", {.iir_fifo = 3, .ier_mask = 0x0f, .efr_bf = true, .fifo = 32}, 0, PORT_16650V2,
         UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP},
        {"clone with a false EFR",
         {.iir_fifo = 3, .ier_mask = 0x0f, .efr_bf = true, .dvid = 0x0201, .fifo = 16}, 0, PORT_16550A,
         UART_CAP_FIFO},
        {"NS16550A", {.iir_fifo = 3, .ier_mask = 0x0f, .natsemi = true, .fifo = 16}, 0, PORT_NS16550A,
         UART_NATSEMI | UART_CAP_FIFO},
        {"TI16750", {.iir_fifo = 3, .ier_mask = 0x0f, .ti750 = true, .fifo = 64}, 0, PORT_16750,
         UART_CAP_FIFO | UART_CAP_SLEEP | UART_CAP_AFE},
        {"XScale", {.iir_fifo = 3, .ier_mask = 0x4f, .fifo = 32}, 0, PORT_XSCALE,
         UART_CAP_FIFO | UART_CAP_UUE | UART_CAP_RTOIE},
        {"XR17V35X", {.iir_fifo = 3, .ier_mask = 0x0f, .exar_dvid = 0x84, .fifo = 256}, UPF_EXAR_EFR,
         PORT_XR17V35X, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP | UART_CAP_AFE},
        {"XR17D15X", {.iir_fifo = 3, .ier_mask = 0x0f, .fifo = 64}, UPF_EXAR_EFR, PORT_XR17D15X,
         UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP | UART_CAP_AFE},
        {"16550", {.iir_fifo = 2, .ier_mask = 0x0f}, 0, PORT_16550, 0},
        {"16450", {.iir_fifo = 0, .ier_mask = 0x0f}, 0, PORT_16450, 0},
        {"no UART", {.iir_fifo = 3, .ier_mask = 0}, 0, PORT_UNKNOWN, 0},
    };
    static chip c;
    for (const auto &tc : cases) {
        probe(&c, &tc.k, tc.flags);
        if (c.up.port.type != tc.type || c.up.capabilities != tc.caps)
            ktest_fail(t, __FILE__, __LINE__, "%s: type %d caps %#x, expected %d %#x", tc.what, c.up.port.type,
                       c.up.capabilities, tc.type, tc.caps);
    }

    // The 16C950 revision with the divisor fault; the National chip in its
    // high-speed mode; the Exar interrupt handler.
    probe(&c, &cases[4].k, 0);
    KT_EXPECT_TRUE(t, c.up.bugs & UART_BUG_QUOT);
    probe(&c, &cases[9].k, 0);
    KT_EXPECT_EQ(t, c.up.port.uartclk, 921600 * 16);
    KT_EXPECT_EQ(t, c.excr2 & 0x30, 0x10);
    probe(&c, &cases[12].k, UPF_EXAR_EFR);
    KT_EXPECT_TRUE(t, c.up.port.handle_irq != nullptr);
    static struct chip plain;
    probe(&plain, &plain16, 0);
    KT_EXPECT_TRUE(t, c.up.port.handle_irq != plain.up.port.handle_irq);

    // A 16550A runs with the table's FIFO and trigger levels; chips
    // without levels get no attribute.
    KT_EXPECT_EQ(t, plain.up.port.fifosize, 16);
    KT_EXPECT_EQ(t, plain.up.tx_loadsz, 16);
    KT_EXPECT_EQ(t, plain.up.fcr, 0x81);
    KT_EXPECT_TRUE(t, plain.up.port.attr_group == &serial8250_dev_attr_group);
    probe(&c, &cases[4].k, 0);
    KT_EXPECT_TRUE(t, c.up.port.attr_group == nullptr);
}

// rx_trig_bytes: the level of the FCR code, set to the highest level not
// above the number written.
KTEST(serial_probe, rx_trigger_attribute)
{
    static chip c;
    probe(&c, &plain16, 0);
    static struct uart_state st;
    memset(&st, 0, sizeof(st));
    mutex_init(&st.port.mutex);
    st.uart_port = &c.up.port;
    static struct device dev;
    dev.driver_data = &st.port;
    auto *attr = container_of(serial8250_dev_attr_group.attrs[0], struct device_attribute, attr);
    char buf[16];
    KT_EXPECT_EQ(t, attr->show(&dev, attr, buf), 2);
    KT_EXPECT_STREQ(t, buf, "8\n");
    static const struct {
        const char *text;
        long result;
        unsigned char code;
    } writes[] = {
        {"9", 1, 0x80}, {"0", 1, 0x00}, {"4", 1, 0x40}, {"200", 3, 0xc0}, {"", -EINVAL, 0xc0}, {"x", -EINVAL, 0xc0},
    };
    for (const auto &w : writes) {
        KT_EXPECT_EQ(t, attr->store(&dev, attr, w.text, strlen(w.text)), w.result);
        KT_EXPECT_EQ(t, c.up.fcr & UART_FCR_TRIGGER_MASK, w.code);
    }
    KT_EXPECT_EQ(t, c.fcr & UART_FCR_TRIGGER_MASK, 0xc0);  // reached the chip
    c.up.fifo_bug = true;
    KT_EXPECT_EQ(t, attr->store(&dev, attr, "1", 1), -EINVAL);

    // A type without trigger levels.
    c.up.fifo_bug = false;
    c.up.port.type = PORT_16C950;
    KT_EXPECT_EQ(t, attr->show(&dev, attr, buf), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, attr->store(&dev, attr, "1", 1), -EOPNOTSUPP);
}

// The user's port settings: interrupt line, base rate and type.
KTEST(serial_probe, verify_port)
{
    static chip c;
    probe(&c, &plain16, 0);
    static const struct {
        int irq, baud_base, type, result;
    } cases[] = {
        {5, 115200, PORT_16550A, 0}, {-1, 115200, PORT_16550A, -EINVAL}, {NR_IRQS, 115200, PORT_16550A, -EINVAL},
        {5, 9599, PORT_16550A, -EINVAL}, {5, 9600, 30, 0}, {5, 9600, 31, -EINVAL},
        {5, 9600, PORT_CIRRUS, -EINVAL}, {5, 9600, PORT_STARTECH, -EINVAL},
    };
    for (const auto &tc : cases) {
        struct serial_struct ser = {};
        ser.irq = tc.irq, ser.baud_base = tc.baud_base, ser.type = tc.type;
        KT_EXPECT_EQ(t, c.up.port.ops->verify_port(&c.up.port, &ser), tc.result);
    }
}
