/* The 8250/16550 UART driver: the board's port descriptions and the
 * driver's port record. */
#pragma once

#include <vexlo/serial_core.h>

/* One port of a board's "serial8250" device; an array ends with an entry
 * whose flags are 0. */
struct plat_serial8250_port {
    unsigned long iobase;
    void *membase;
    u32 mapbase;
    unsigned int irq;
    unsigned long irqflags;
    unsigned int uartclk;
    void *private_data;
    unsigned char regshift;
    unsigned char iotype;
    unsigned char hub6;
    unsigned int flags;
    unsigned int type;
    unsigned int (*serial_in)(struct uart_port *, int);
    void (*serial_out)(struct uart_port *, int, int);
    void (*set_termios)(struct uart_port *, struct ktermios *new_, struct ktermios *old);
    int (*handle_irq)(struct uart_port *);
    void (*pm)(struct uart_port *, unsigned int state, unsigned old);
    void (*handle_break)(struct uart_port *);
};

struct uart_8250_port;
struct uart_8250_ops {
    int (*setup_irq)(struct uart_8250_port *);
    void (*release_irq)(struct uart_8250_port *);
};

struct timer_list_least {
    void (*function)(unsigned long);
    unsigned long data;
};

struct uart_8250_port {
    struct uart_port port;
    struct timer_list_least timer;
    struct list_head list;
    unsigned short capabilities;
    unsigned short bugs;
    bool fifo_bug;
    unsigned int tx_loadsz;
    unsigned char acr;
    unsigned char fcr;
    unsigned char ier;
    unsigned char lcr;
    unsigned char mcr;
    unsigned char mcr_mask;
    unsigned char mcr_force;
    unsigned char cur_iotype;
    unsigned int rpm_tx_active;
    unsigned char canary;
    unsigned char lsr_saved_flags;
    unsigned char msr_saved_flags;
    void *dma;
    const struct uart_8250_ops *ops;
    int (*dl_read)(struct uart_8250_port *);
    void (*dl_write)(struct uart_8250_port *, int);
};

/* Capabilities. */
#define UART_CAP_FIFO (1 << 8)
#define UART_CAP_EFR (1 << 9)
#define UART_CAP_SLEEP (1 << 10)
#define UART_CAP_AFE (1 << 11)
#define UART_CAP_UUE (1 << 12)
#define UART_CAP_RTOIE (1 << 13)
#define UART_CAP_HFIFO (1 << 14)
#define UART_CAP_RPM (1 << 15)
#define UART_NATSEMI (1 << 3)

/* Chip faults. */
#define UART_BUG_QUOT (1 << 0)
#define UART_BUG_TXEN (1 << 1)
#define UART_BUG_NOMSR (1 << 2)
#define UART_BUG_THRE (1 << 3)
#define UART_BUG_PARITY (1 << 4)

/* Registers and their bits. */
#define UART_RX 0
#define UART_TX 0
#define UART_DLL 0
#define UART_DLM 1
#define UART_IER 1
#define UART_IER_MSI 0x08
#define UART_IER_RLSI 0x04
#define UART_IER_THRI 0x02
#define UART_IER_RDI 0x01
#define UART_IER_UUE 0x40
#define UART_IER_RTOIE 0x10
#define UART_IER_SLEEP 0x10
#define UART_IIR 2
#define UART_IIR_NO_INT 0x01
#define UART_FCR 2
#define UART_EFR 2
#define UART_FCR_ENABLE_FIFO 0x01
#define UART_FCR_CLEAR_RCVR 0x02
#define UART_FCR_CLEAR_XMIT 0x04
#define UART_FCR_R_TRIG_10 0x80
#define UART_FCR_TRIGGER_MASK 0xC0
#define UART_LCR 3
#define UART_LCR_DLAB 0x80
#define UART_LCR_SBC 0x40
#define UART_LCR_SPAR 0x20
#define UART_LCR_EPAR 0x10
#define UART_LCR_PARITY 0x08
#define UART_LCR_STOP 0x04
#define UART_LCR_WLEN8 0x03
#define UART_LCR_CONF_MODE_A UART_LCR_DLAB
#define UART_LCR_CONF_MODE_B 0xBF
#define UART_MCR 4
#define UART_MCR_LOOP 0x10
#define UART_MCR_OUT2 0x08
#define UART_MCR_OUT1 0x04
#define UART_MCR_RTS 0x02
#define UART_MCR_DTR 0x01
#define UART_MCR_AFE 0x20
#define UART_LSR 5
#define UART_LSR_TEMT 0x40
#define UART_LSR_THRE 0x20
#define UART_LSR_BI 0x10
#define UART_LSR_FE 0x08
#define UART_LSR_PE 0x04
#define UART_LSR_OE 0x02
#define UART_LSR_DR 0x01
#define UART_LSR_BRK_ERROR_BITS 0x1E
#define UART_MSR 6
#define UART_MSR_DCD 0x80
#define UART_MSR_RI 0x40
#define UART_MSR_DSR 0x20
#define UART_MSR_CTS 0x10
#define UART_MSR_DDCD 0x08
#define UART_MSR_TERI 0x04
#define UART_MSR_DDSR 0x02
#define UART_MSR_DCTS 0x01
#define UART_MSR_ANY_DELTA 0x0F
#define UART_SCR 7
#define BOTH_EMPTY (UART_LSR_TEMT | UART_LSR_THRE)

__BEGIN_C
int serial8250_register_8250_port(struct uart_8250_port *up);
void serial8250_unregister_port(int line);
struct uart_8250_port *serial8250_get_port(int line);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
int early_serial_setup(struct uart_port *port);
void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old);
int serial8250_do_startup(struct uart_port *port);
void serial8250_do_shutdown(struct uart_port *port);
void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int oldstate);
void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl);
int serial8250_handle_irq(struct uart_port *port, unsigned int iir);
unsigned char serial8250_rx_chars(struct uart_8250_port *up, unsigned char lsr);
void serial8250_tx_chars(struct uart_8250_port *up);
unsigned int serial8250_modem_status(struct uart_8250_port *up);
void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p);
void serial8250_set_defaults(struct uart_8250_port *up);
void serial8250_console_write(struct uart_8250_port *up, const char *s, unsigned int count);
int serial8250_console_setup(struct uart_port *port, char *options, bool probe);
extern const struct uart_hw_ops serial8250_pops;
extern const struct attribute_group serial8250_dev_attr_group;
__END_C

static inline struct uart_8250_port *up_to_u8250p(struct uart_port *up)
{
    return container_of(up, struct uart_8250_port, port);
}
static inline int serial_in(struct uart_8250_port *up, int offset) { return up->port.serial_in(&up->port, offset); }
static inline void serial_out(struct uart_8250_port *up, int offset, int value)
{
    up->port.serial_out(&up->port, offset, value);
}
