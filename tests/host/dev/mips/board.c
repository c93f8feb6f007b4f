/*
 * Board test program: what a kernel's start-up asks of the chip and the
 * firmware, in miniature. It reads the firmware environment and prints it
 * through the firmware console, takes a wake-up timer interrupt through the
 * level-1 interrupt controller, and echoes one typed line back through
 * UART0 with receive interrupts. The TEST_MODE variable picks an ending:
 * none (exit status 0 through the firmware), "panic" (prints the panic end
 * line), "deep" (deep standby until a timer alarm, then resumed at
 * s3_reentry), "deep-ext" (the same, woken by an outside wake-up event),
 * "cold" (cold-boot standby), "reset" (chip reset).
 */
typedef unsigned int u32;
typedef unsigned long long u64;

#define REG(off) (*(volatile u32 *)(0xb0000000u + (off)))
#define UART0 0x406800
#define UART_RBR (UART0 + 0x00)
#define UART_THR (UART0 + 0x00)
#define UART_IER (UART0 + 0x04)
#define UART_IIR (UART0 + 0x08)
#define UART_FCR (UART0 + 0x08)
#define UART_LCR (UART0 + 0x0c)
#define UART_LSR (UART0 + 0x14)
#define L1_TP0 0x411400
#define L1_STATUS(w) (L1_TP0 + 4 * (w))
#define L1_MASK(w) (L1_TP0 + 0x0c + 4 * (w))
#define L1_MASK_SET(w) (L1_TP0 + 0x18 + 4 * (w))
#define L1_MASK_CLEAR(w) (L1_TP0 + 0x24 + 4 * (w))
#define AON_CTRL 0x408004
#define AON_WAKE_STATUS 0x408440
#define AON_WAKE_CLEAR 0x408448
#define AON_WAKE_MASK_CLEAR 0x408454
#define WKTMR_COUNTER 0x408e84
#define WKTMR_ALARM 0x408e88
#define SRC_AON 51
#define SRC_UART0 62

extern u32 fw_args[4];

/* The compiler may call these for structure copies and clears. */
void *memset(void *d, int c, unsigned n)
{
    unsigned char *p = d;
    while (n--)
        *p++ = (unsigned char)c;
    return d;
}

void *memcpy(void *d, const void *s, unsigned n)
{
    unsigned char *p = d;
    const unsigned char *q = s;
    while (n--)
        *p++ = *q++;
    return d;
}

static void drain(void)
{
    while (!(REG(UART_LSR) & 0x40))
        ;
}

static long fw_call(u64 *iocb)
{
    long (*entry)(u32, u64 *) = (long (*)(u32, u64 *))fw_args[2];
    return entry(fw_args[0], iocb);
}

static u64 addr(const void *p) { return (u64)(long long)(int)(u32)p; }

static u32 strlen_(const char *s)
{
    u32 n = 0;
    while (s[n])
        n++;
    return n;
}

static u64 console_handle;

static void fw_write(const char *s)
{
    u64 iocb[15] = {14, 0, console_handle, 0, 40, 0, addr(s), strlen_(s)};
    fw_call(iocb);
}

void fw_exit(int status)
{
    u64 iocb[15] = {1, 0, 0, 0, 8, (u64)(long long)status};
    fw_call(iocb);
    for (;;)
        ;
}

static int fw_getenv(const char *name, char *buf, u32 len)
{
    u64 iocb[15] = {22, 0, 0, 0, 40, 0, addr(name), strlen_(name), addr(buf), len};
    buf[0] = 0;
    fw_call(iocb);
    return (int)(long long)iocb[1];
}

static void putc_(char c)
{
    while (!(REG(UART_LSR) & 0x20))
        ;
    REG(UART_THR) = (u32)(unsigned char)c;
}

static void puts_(const char *s)
{
    while (*s)
        putc_(*s++);
}

static void puthex(u32 v)
{
    for (int i = 28; i >= 0; i -= 4)
        putc_("0123456789abcdef"[(v >> i) & 15]);
}

static int streq(const char *a, const char *b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

static void unmask(unsigned src) { REG(L1_MASK_CLEAR((src - 1) / 32)) = 1u << ((src - 1) % 32); }
static void mask(unsigned src) { REG(L1_MASK_SET((src - 1) / 32)) = 1u << ((src - 1) % 32); }

static volatile int timer_irqs;
static volatile int line_done;
static char line[80];
static unsigned line_len;

static void irq_enable(u32 im)
{
    u32 s;
    __asm__ volatile("mfc0 %0, $12" : "=r"(s));
    s |= im | 1;
    __asm__ volatile("mtc0 %0, $12; nop; nop; nop" ::"r"(s));
}

static void wait_(void) { __asm__ volatile("wait"); }

void exception(u32 cause, u32 epc)
{
    u32 exc = (cause >> 2) & 31;
    if (exc != 0) {
        puts_("unexpected exception ");
        puthex(cause);
        puts_(" at ");
        puthex(epc);
        puts_("\r\n");
        fw_exit(3);
    }
    for (unsigned w = 0; w < 3; w++) {
        u32 pending = REG(L1_STATUS(w)) & ~REG(L1_MASK(w));
        while (pending) {
            unsigned bit = 0;
            while (!(pending & (1u << bit)))
                bit++;
            pending &= ~(1u << bit);
            unsigned src = 32 * w + bit + 1;
            if (src == SRC_AON) {
                REG(AON_WAKE_CLEAR) = REG(AON_WAKE_STATUS);
                timer_irqs++;
            } else if (src == SRC_UART0) {
                while (REG(UART_LSR) & 1) {
                    char c = (char)REG(UART_RBR);
                    if (c == '\r' || c == '\n') {
                        if (line_len)
                            line_done = 1;
                    } else if (line_len < sizeof line - 1) {
                        line[line_len++] = c;
                    }
                }
                (void)REG(UART_IIR);
            } else {
                mask(src);
            }
        }
    }
}

static void alarm_in(u32 secs)
{
    REG(AON_WAKE_CLEAR) = 8;
    REG(AON_WAKE_MASK_CLEAR) = 8;
    REG(WKTMR_ALARM) = REG(WKTMR_COUNTER) + secs;
}

int resumed(void)
{
    puts_("resumed after deep standby, wake-up status ");
    puthex(REG(AON_WAKE_STATUS));
    puts_("\r\n");
    drain();
    return 0;
}

int main(void)
{
    static const char *names[] = {"DRAM0_SIZE", "DRAM1_SIZE", "CFE_BOARDNAME", "BOOT_FLAGS",
                                  "ETH0_HWADDR", "ETH0_PHY", "FLASH_TYPE", "VEXLO_PART_STARTAD",
                                  "VEXLO_PART_SIZE"};
    static char buf[256], mode[32];

    if (fw_args[3] != 0x43464531) {
        puts_("no firmware seal\r\n");
        return 1;
    }
    u64 iocb[15] = {9};
    if (fw_call(iocb) < 0)
        return 1;
    console_handle = iocb[2];
    for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++) {
        fw_write(names[i]);
        if (fw_getenv(names[i], buf, sizeof buf) == 0) {
            fw_write("=");
            fw_write(buf);
            fw_write("\r\n");
        } else {
            fw_write(" unset\r\n");
        }
    }
    fw_getenv("TEST_MODE", mode, sizeof mode);

    /* A wake-up timer alarm one second ahead, through level-1 source 51. */
    unmask(SRC_AON);
    alarm_in(1);
    irq_enable(0x400);
    while (!timer_irqs)
        wait_();
    puts_("timer interrupt\r\n");

    if (streq(mode, "panic")) {
        puts_("---[ end Kernel panic - not syncing: test\r\n");
        for (;;)
            wait_();
    }
    /* A panic after a program's unfinished line, then its reboot delay
     * after more of it. */
    if (streq(mode, "panic-mid")) {
        puts_("partial line Kernel panic - not syncing: mid\r\n");
        puts_("more output Rebooting in 10 seconds..");
        for (;;)
            wait_();
    }
    drain();
    if (streq(mode, "deep") || streq(mode, "cold") || streq(mode, "deep-ext")) {
        __asm__ volatile("mtc0 $zero, $12; nop; nop; nop");
        if (streq(mode, "deep-ext")) {
            /* Woken by an outside event (wake-up status bit 0), not the timer. */
            REG(AON_WAKE_CLEAR) = ~0u;
            REG(AON_WAKE_MASK_CLEAR) = 1;
            REG(0x408450) = 8;
        } else {
            alarm_in(2);
        }
        REG(AON_CTRL) = 0;
        REG(AON_CTRL) = streq(mode, "cold") ? 0x1a : 0x32;
        REG(AON_CTRL) = streq(mode, "cold") ? 0x1b : 0x33;
        irq_enable(0x400);
        for (;;)
            wait_();
    }
    if (streq(mode, "reset")) {
        REG(0x404304) |= 1;
        REG(0x404308) |= 1;
        for (;;)
            ;
    }

    /* One line typed on the terminal, taken with receive interrupts. */
    puts_("type a line: ");
    REG(UART_FCR) = 0x81;
    REG(UART_IER) = 0x01;
    unmask(SRC_UART0);
    while (!line_done)
        wait_();
    line[line_len] = 0;
    puts_("\r\necho: ");
    puts_(line);
    puts_("\r\n");
    drain();
    return 0;
}
