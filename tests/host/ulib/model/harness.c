/* A stand-in for the kernel's side of the user ABI, just enough to run the
 * user library's start-up, system-call stubs, output and allocator on the
 * processor model before processes exist: the initial stack with arguments,
 * environment and auxiliary vector, and a handful of calls answered
 * through the o32 convention (v0, a0-a3, stack words 5-8, a3 error flag,
 * v1 for pipe). */
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <uapi/asm/auxvec.h>
#include <uapi/asm/errno.h>
#include <uapi/asm/reboot.h>
#include <uapi/asm/unistd.h>
#include <uapi/asm/utsname.h>

#define UART0 0x90406800u
#define HEAP_SIZE (1u << 20)

void enter_program(void *sp, void (*entry)(void)) __attribute__((noreturn));
void harness_main(void) __attribute__((noreturn));
void harness_exception(uint32_t *frame);
void _start(void);

char harness_stack[16384] __attribute__((aligned(16)));
__asm__(".globl harness_stack_top\n.set harness_stack_top, harness_stack + 16384");

/* What the program reads from descriptor 0; a program may bring its own. */
__attribute__((weak)) const char harness_input[] = "";
static size_t input_pos;

/* The suite list the system-test runner writes into images. */
char builtin_cmdline[4096] = "console=ttyS0";

static char program_stack[32768] __attribute__((aligned(16)));
static unsigned char heap[HEAP_SIZE] __attribute__((aligned(4096)));
static uintptr_t brk_now = (uintptr_t)heap + 100; /* deliberately unaligned */

static void putc_uart(char c)
{
    volatile uint32_t *r = (volatile uint32_t *)UART0;
    while (!(r[0x14 / 4] & 0x20))
        ;
    r[0] = (unsigned char)c;
}

static void puts_uart(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (s[i] == '\n')
            putc_uart('\r');
        putc_uart(s[i]);
    }
}

static void print(const char *s)
{
    puts_uart(s, strlen(s));
}

static void print_num(int v)
{
    char buf[12];
    int n = 0;
    unsigned u = v < 0 ? -(unsigned)v : (unsigned)v;
    do {
        buf[n++] = '0' + u % 10;
        u /= 10;
    } while (u);
    if (v < 0)
        putc_uart('-');
    while (n)
        putc_uart(buf[--n]);
}

static void halt(void) __attribute__((noreturn));
static void halt(void)
{
    /* Let the transmitter empty first: the run ends with the WAIT. */
    volatile uint32_t *r = (volatile uint32_t *)UART0;
    while (!(r[0x14 / 4] & 0x40))
        ;
    /* WAIT with interrupts off ends the run. */
    __asm__ volatile("mtc0 $zero, $12\n\tnop\n1:\twait\n\tb 1b\n\tnop");
    __builtin_unreachable();
}

static long call(uint32_t nr, const uint32_t *a, uint32_t *v1)
{
    switch (nr) {
    case __NR_write:
        if (a[0] != 1 && a[0] != 2)
            return -EBADF;
        puts_uart((const char *)a[1], a[2]);
        return a[2];
    case __NR_open:
        /* One file: the command line, as descriptor 5. */
        return strcmp((const char *)a[0], "/proc/cmdline") ? -ENOENT : 5;
    case __NR_close:
        return a[0] <= 5 ? 0 : -EBADF;
    case __NR_read:
        if (a[0] == 5) {
            size_t n = strlen(builtin_cmdline);
            n = n < a[2] ? n : a[2];
            memcpy((void *)a[1], builtin_cmdline, n);
            return n;
        }
        if (a[0] != 0)
            return -EBADF;
        else {
            size_t left = strlen(harness_input) - input_pos;
            size_t n = a[2] < left ? a[2] : left;
            memcpy((void *)a[1], harness_input + input_pos, n);
            input_pos += n;
            return n;
        }
    case __NR_fcntl64:
        return a[0] <= 2 ? 0 : -EBADF;
    case __NR_sync:
        return 0;
    case __NR_newuname: {
        struct new_utsname *u = (struct new_utsname *)a[0];
        memset(u, 0, sizeof(*u));
        strcpy(u->sysname, "Vexlo");
        strcpy(u->release, "4.1.24");
        strcpy(u->version, "#1");
        strcpy(u->machine, "mips");
        return 0;
    }
    case __NR_sysinfo: {
        struct sysinfo *si = (struct sysinfo *)a[0];
        memset(si, 0, sizeof(*si));
        si->uptime = 3;
        si->totalram = 1000;
        si->freeram = 500;
        si->mem_unit = 1024;
        si->procs = 1;
        return 0;
    }
    case __NR_reboot:
        if (a[0] != REBOOT_MAGIC1 || a[2] != REBOOT_CMD_POWER_OFF)
            return -EINVAL;
        print("harness: power off\n");
        halt();
    case __NR_exit:
    case __NR_exit_group:
        print("utest: exit harness ");
        print_num((int)(a[0] & 0xff));
        print("\nutest: done 1\n");
        halt();
    case __NR_brk:
        if (a[0] >= (uintptr_t)heap + 100 && a[0] <= (uintptr_t)heap + HEAP_SIZE) {
            if (a[0] > brk_now)
                memset((void *)brk_now, 0, a[0] - brk_now);
            brk_now = a[0];
        }
        return brk_now;
    case __NR_getpid:
    case __NR_gettid:
        return 7;
    case __NR_getppid:
        return 1;
    case __NR_getuid:
    case __NR_geteuid:
    case __NR_getgid:
    case __NR_getegid:
        return 0;
    case __NR_pipe:
        *v1 = 4;
        return 3;
    case __NR_mmap2:
        /* Shows where arguments five and six came from. */
        return 0x10000000 + (a[4] << 16) + a[5];
    default:
        return -ENOSYS;
    }
}

void harness_exception(uint32_t *frame)
{
    uint32_t cause;
    __asm__ volatile("mfc0 %0, $13" : "=r"(cause));
    if (((cause >> 2) & 31) != 8) {
        print("utest: # harness: exception ");
        print_num((int)((cause >> 2) & 31));
        print(" at ");
        print_num((int)frame[32]);
        print("\n");
        halt();
    }
    const uint32_t *sp = (const uint32_t *)frame[29];
    uint32_t args[8] = {frame[4], frame[5], frame[6], frame[7], sp[4], sp[5], sp[6], sp[7]};
    uint32_t v1 = frame[3];
    long r = call(frame[2], args, &v1);
    if (r < 0 && r >= -1133) {
        frame[2] = (uint32_t)-r;
        frame[7] = 1;
    } else {
        frame[2] = (uint32_t)r;
        frame[7] = 0;
    }
    frame[3] = v1;
    frame[32] += 4;
}

/* Copies a string below *top and returns its address. */
static char *push_string(char **top, const char *s)
{
    size_t n = strlen(s) + 1;
    *top -= n;
    memcpy(*top, s, n);
    return *top;
}

void harness_main(void)
{
    print("utest: run harness\n");
    char *top = program_stack + sizeof(program_stack) - 4;
    char *execfn = push_string(&top, "/tests/harness");
    char *env[] = {push_string(&top, "HOME=/"), push_string(&top, "UTEST_ENV=one")};
    char *argv[] = {push_string(&top, "harness"), push_string(&top, "alpha"),
                    push_string(&top, "beta gamma")};
    top = (char *)((uintptr_t)top & ~7u);
    top -= 16;
    for (int i = 0; i < 16; i++)
        top[i] = (char)(0x40 + i);
    char *random = top;
    const uint32_t aux[][2] = {
        {AT_HWCAP, 0},
        {AT_PAGESZ, 4096},
        {AT_CLKTCK, 100},
        {AT_ENTRY, (uintptr_t)_start},
        {AT_UID, 0},
        {AT_EUID, 0},
        {AT_GID, 0},
        {AT_EGID, 0},
        {AT_RANDOM, (uintptr_t)random},
        {AT_EXECFN, (uintptr_t)execfn},
        {AT_NULL, 0},
    };
    size_t words = 1 + 3 + 1 + 2 + 1 + sizeof(aux) / 4;
    uint32_t *sp = (uint32_t *)(((uintptr_t)top - words * 4) & ~15u);
    uint32_t *w = sp;
    *w++ = 3;
    for (int i = 0; i < 3; i++)
        *w++ = (uintptr_t)argv[i];
    *w++ = 0;
    for (int i = 0; i < 2; i++)
        *w++ = (uintptr_t)env[i];
    *w++ = 0;
    memcpy(w, aux, sizeof(aux));
    enter_program(sp, _start);
}
