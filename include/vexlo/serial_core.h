/* The serial core: UART drivers, their ports and the hardware operations
 * under the terminal layer. */
#pragma once

#include <vexlo/printk.h>
#include <vexlo/tty.h>
#include <vexlo/wait.h>

/* Port types. */
#define PORT_UNKNOWN 0
#define PORT_8250 1
#define PORT_16450 2
#define PORT_16550 3
#define PORT_16550A 4
#define PORT_CIRRUS 5
#define PORT_16650 6
#define PORT_16650V2 7
#define PORT_16750 8
#define PORT_STARTECH 9
#define PORT_16C950 10
#define PORT_16654 11
#define PORT_16850 12
#define PORT_RSA 13
#define PORT_NS16550A 14
#define PORT_XSCALE 15
#define PORT_OCTEON 17
#define PORT_AR7 18
#define PORT_U6_16550A 19
#define PORT_TEGRA 20
#define PORT_XR17D15X 21
#define PORT_LPC3220 22
#define PORT_8250_CIR 23
#define PORT_XR17V35X 24
#define PORT_BRCM_TRUMANAGE 25
#define PORT_ALTR_16550_F32 26
#define PORT_ALTR_16550_F64 27
#define PORT_ALTR_16550_F128 28
#define PORT_RT2880 29
#define PORT_16550A_FSL64 30
#define PORT_MAX_8250 30

/* Access methods. */
#define UPIO_PORT 0
#define UPIO_HUB6 1
#define UPIO_MEM 2
#define UPIO_MEM32 3
#define UPIO_AU 4
#define UPIO_TSI 5
#define UPIO_MEM32BE 6

/* Port flags. */
#define UPF_FOURPORT (1u << 1)
#define UPF_SAK (1u << 2)
#define UPF_SPD_MASK 0x1030u
#define UPF_SPD_HI 0x0010u
#define UPF_SPD_VHI 0x0020u
#define UPF_SPD_CUST 0x0030u
#define UPF_SPD_SHI 0x1000u
#define UPF_SPD_WARP 0x1010u
#define UPF_SKIP_TEST (1u << 6)
#define UPF_AUTO_IRQ (1u << 7)
#define UPF_HARDPPS_CD (1u << 11)
#define UPF_LOW_LATENCY (1u << 13)
#define UPF_BUGGY_UART (1u << 14)
#define UPF_NO_TXEN_TEST (1u << 15)
#define UPF_MAGIC_MULTIPLIER (1u << 16)
#define UPF_SOFT_FLOW (1u << 22)
#define UPF_CONS_FLOW (1u << 23)
#define UPF_SHARE_IRQ (1u << 24)
#define UPF_EXAR_EFR (1u << 25)
#define UPF_BUG_THRE (1u << 26)
#define UPF_FIXED_TYPE (1u << 27)
#define UPF_BOOT_AUTOCONF (1u << 28)
#define UPF_FIXED_PORT (1u << 29)
#define UPF_DEAD (1u << 30)
#define UPF_IOREMAP (1u << 31)
#define UPF_CHANGE_MASK 0x17fffu
#define UPF_USR_MASK (UPF_SPD_MASK | UPF_LOW_LATENCY)

#define UPSTAT_CTS_ENABLE 0x1u
#define UPSTAT_DCD_ENABLE 0x2u
#define UPSTAT_AUTORTS 0x4u
#define UPSTAT_AUTOCTS 0x8u
#define UPSTAT_AUTOXOFF 0x10u

#define UART_CONFIG_TYPE (1 << 0)
#define UART_CONFIG_IRQ (1 << 1)

#define UART_PM_STATE_ON 0
#define UART_PM_STATE_OFF 3
#define UART_PM_STATE_UNDEFINED 4

#define UART_XMIT_SIZE 4096
#define WAKEUP_CHARS 256

struct uart_port;
struct serial_struct;
struct serial_rs485 {
    u32 flags;
    u32 delay_rts_before_send;
    u32 delay_rts_after_send;
    u32 padding[5];
};
static_assert(sizeof(struct serial_rs485) == 32);

struct uart_hw_ops {
    unsigned int (*tx_empty)(struct uart_port *);
    void (*set_mctrl)(struct uart_port *, unsigned int mctrl);
    unsigned int (*get_mctrl)(struct uart_port *);
    void (*stop_tx)(struct uart_port *);
    void (*start_tx)(struct uart_port *);
    void (*throttle)(struct uart_port *);
    void (*unthrottle)(struct uart_port *);
    void (*send_xchar)(struct uart_port *, char ch);
    void (*stop_rx)(struct uart_port *);
    void (*enable_ms)(struct uart_port *);
    void (*break_ctl)(struct uart_port *, int ctl);
    int (*startup)(struct uart_port *);
    void (*shutdown)(struct uart_port *);
    void (*flush_buffer)(struct uart_port *);
    void (*set_termios)(struct uart_port *, struct ktermios *new_, struct ktermios *old);
    void (*set_ldisc)(struct uart_port *, struct ktermios *);
    void (*pm)(struct uart_port *, unsigned int state, unsigned int oldstate);
    const char *(*type)(struct uart_port *);
    void (*release_port)(struct uart_port *);
    int (*request_port)(struct uart_port *);
    void (*config_port)(struct uart_port *, int);
    int (*verify_port)(struct uart_port *, struct serial_struct *);
    int (*ioctl)(struct uart_port *, unsigned int, unsigned long);
};

struct uart_icount {
    u32 cts, dsr, rng, dcd, rx, tx, frame, overrun, parity, brk, buf_overrun;
};

struct circ_buf {
    char *buf;
    int head;
    int tail;
};

#define CIRC_CNT(head, tail, size) (((head) - (tail)) & ((size) - 1))
#define CIRC_SPACE(head, tail, size) CIRC_CNT((tail), ((head) + 1), (size))
#define CIRC_CNT_TO_END(head, tail, size)                 \
    ({                                                    \
        int end = (size) - (tail);                        \
        int n = ((head) + end) & ((size) - 1);            \
        n < end ? n : end;                                \
    })
#define CIRC_SPACE_TO_END(head, tail, size)               \
    ({                                                    \
        int end = (size) - 1 - (head);                    \
        int n = (end + (tail)) & ((size) - 1);            \
        n <= end ? n : end + 1;                           \
    })

struct uart_state;

struct uart_port {
    spinlock_t lock;  // ring indices, x_char, mctrl, status, hw_stopped, icount
    unsigned long iobase;
    unsigned char *membase;
    unsigned int (*serial_in)(struct uart_port *, int);
    void (*serial_out)(struct uart_port *, int, int);
    void (*set_termios)(struct uart_port *, struct ktermios *new_, struct ktermios *old);
    void (*set_mctrl)(struct uart_port *, unsigned int);
    int (*startup)(struct uart_port *port);
    void (*shutdown)(struct uart_port *port);
    void (*throttle)(struct uart_port *port);
    void (*unthrottle)(struct uart_port *port);
    int (*handle_irq)(struct uart_port *);
    void (*pm)(struct uart_port *, unsigned int state, unsigned int old);
    void (*handle_break)(struct uart_port *);
    int (*rs485_config)(struct uart_port *, struct serial_rs485 *rs485);
    unsigned int irq;
    unsigned long irqflags;
    unsigned int uartclk;
    unsigned int fifosize;
    unsigned char x_char;
    unsigned char regshift;
    unsigned char iotype;
    unsigned int read_status_mask;
    unsigned int ignore_status_mask;
    struct uart_state *state;
    struct uart_icount icount;
    struct console *cons;
    unsigned long flags;
    unsigned int status;
    int hw_stopped;
    unsigned int mctrl;
    unsigned int timeout;
    unsigned int type;
    const struct uart_hw_ops *ops;
    unsigned int custom_divisor;
    unsigned int line;
    unsigned int minor;
    u32 mapbase;
    u32 mapsize;
    struct device *dev;
    unsigned char hub6;
    unsigned char suspended;
    unsigned char irq_wake;
    const struct attribute_group *attr_group;
    const struct attribute_group **tty_groups;
    struct serial_rs485 rs485;
    void *private_data;
};

struct uart_state {
    struct tty_port port;
    int pm_state;
    struct circ_buf xmit;
    struct uart_port *uart_port;
    wait_queue_head_t delta_msr_wait;  // TIOCMIWAIT sleepers: woken on modem-line changes and shutdown
};

struct uart_driver {
    struct module *owner;
    const char *driver_name;
    const char *dev_name;
    int major;
    int minor;
    int nr;
    struct console *cons;
    struct uart_state *state;
    struct tty_driver *tty_driver;
};

__BEGIN_C
int uart_register_driver(struct uart_driver *uart);
void uart_unregister_driver(struct uart_driver *uart);
int uart_add_one_port(struct uart_driver *reg, struct uart_port *port);
int uart_remove_one_port(struct uart_driver *reg, struct uart_port *port);
int uart_match_port(struct uart_port *port1, struct uart_port *port2);
int uart_suspend_port(struct uart_driver *reg, struct uart_port *port);
int uart_resume_port(struct uart_driver *reg, struct uart_port *port);
void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);
unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios, struct ktermios *old,
                                unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);
void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun, unsigned int ch,
                      unsigned int flag);
void uart_handle_dcd_change(struct uart_port *uport, unsigned int status);
void uart_handle_cts_change(struct uart_port *uport, unsigned int status);
void uart_write_wakeup(struct uart_port *port);
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(struct uart_port *, int));
void uart_parse_options(char *options, int *baud, int *parity, int *bits, int *flow);
int uart_parse_earlycon(char *p, unsigned char *iotype, unsigned long *addr, char **options);
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits, int flow);
struct tty_driver *uart_console_device(struct console *co, int *index);
struct uart_port *uart_get_console(struct uart_port *ports, int nr, struct console *c);
void uart_get_info(struct tty_port *port, struct serial_struct *retinfo);
unsigned int uart_get_lsr_info(struct tty_struct *tty, struct uart_state *state);
__END_C

static inline int uart_tx_stopped(struct uart_port *port)
{
    struct tty_struct *tty = port->state->port.tty;
    return (tty && tty->stopped) || port->hw_stopped;
}
static inline bool uart_console(struct uart_port *port) { return port->cons && port->cons->index == (int)port->line; }
static inline bool uart_cts_enabled(struct uart_port *uport) { return uport->status & UPSTAT_CTS_ENABLE; }
static inline bool uart_softcts_mode(struct uart_port *uport)
{
    return (uport->status & (UPSTAT_CTS_ENABLE | UPSTAT_AUTOCTS)) == UPSTAT_CTS_ENABLE;
}
#define uart_circ_empty(circ) ((circ)->head == (circ)->tail)
#define uart_circ_clear(circ) ((circ)->head = (circ)->tail = 0)
#define uart_circ_chars_pending(circ) (CIRC_CNT((circ)->head, (circ)->tail, UART_XMIT_SIZE))
#define uart_circ_chars_free(circ) (CIRC_SPACE((circ)->head, (circ)->tail, UART_XMIT_SIZE))
