/* Processor faults taken in user mode become signals: TLB misses and
 * protection faults (SIGSEGV with the address and the map/access code),
 * address errors on kernel addresses and unaligned words (SIGBUS, unless
 * the task asked for unaligned accesses to be fixed up), reserved
 * instructions and coprocessor 0 instructions (SIGILL). Each faulting
 * instruction is followed by a nop that the handler resumes at. */
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <tap.h>
#include <uapi/asm/sigcontext.h>
#include <unistd.h>

#include "util.h"

#define MIPS_FIXADE 7

static volatile struct {
    int sig, code;
    unsigned long addr;
} got;

static void on_fault(int sig, siginfo_t *info, void *ctx)
{
    struct ucontext *uc = ctx;
    got.sig = sig;
    got.code = info->si_code;
    got.addr = (unsigned long)info->fields.fault.addr;
    uc->uc_mcontext.pc += 4; /* over the faulting instruction */
}

static void reset(void) { memset((void *)&got, 0, sizeof(got)); }

static unsigned long load_word(unsigned long addr)
{
    unsigned long v = 0x5a5a5a5a;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\tlw %0, 0(%1)\n\tnop\n\t.set pop"
                         : "+r"(v)
                         : "r"(addr)
                         : "memory");
    return v;
}

static void store_word(unsigned long addr, unsigned long v)
{
    __asm__ __volatile__(".set push\n\t.set noreorder\n\tsw %0, 0(%1)\n\tnop\n\t.set pop" ::"r"(v), "r"(addr)
                         : "memory");
}

static void reserved_instruction(void)
{
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t.word 0x00000005\n\tnop\n\t.set pop" ::: "memory");
}

static void read_status_register(void)
{
    __asm__ __volatile__(".set push\n\t.set noreorder\n\tmfc0 $8, $12\n\tnop\n\t.set pop" ::: "$8", "memory");
}

/* The child inherits the parent's handlers: put SIGSEGV back to its
 * default action first. */
static void unhandled_segv(void *arg)
{
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGSEGV, &dfl, 0);
    load_word(0x2000);
}

int main(void)
{
    tap_plan("faults", 8);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, 0);
    sigaction(SIGBUS, &sa, 0);
    sigaction(SIGILL, &sa, 0);

    /* TLB miss on an address nothing maps. */
    reset();
    load_word(0x1000);
    tap_ok(got.sig == SIGSEGV && got.code == 1 && got.addr == 0x1000, "tlb_miss_is_segv_maperr");

    /* Store to a read-only page: mapped, but not for writing. */
    char *ro = mmap(0, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    reset();
    store_word((unsigned long)ro + 8, 1);
    tap_ok(got.sig == SIGSEGV && got.code == 2 && got.addr == (unsigned long)ro + 8, "tlb_modify_is_segv_accerr");

    /* A kernel address from user mode is an address error. */
    reset();
    load_word(0x80000000UL);
    tap_ok(got.sig == SIGBUS, "kernel_address_is_sigbus");

    /* Unaligned words: SIGBUS by default, emulated once asked for. */
    static uint32_t words[2] = {0x44332211, 0x88776655};
    unsigned long odd = (unsigned long)words + 1;
    syscall(__NR_sysmips, MIPS_FIXADE, 0, 0);
    reset();
    load_word(odd);
    tap_ok(got.sig == SIGBUS, "unaligned_load_is_sigbus");
    syscall(__NR_sysmips, MIPS_FIXADE, 1, 0);
    reset();
    unsigned long v = load_word(odd);
    tap_ok(got.sig == 0 && v == 0x55443322, "unaligned_load_fixed_up");
    syscall(__NR_sysmips, MIPS_FIXADE, 0, 0);

    /* Instructions user mode may not run. */
    reset();
    reserved_instruction();
    tap_ok(got.sig == SIGILL, "reserved_instruction_is_sigill");
    reset();
    read_status_register();
    tap_ok(got.sig == SIGILL, "coprocessor0_is_sigill");

    /* Without a handler the fault kills the task. */
    tap_ok(in_child(unhandled_segv, 0) == KILLED_BY(SIGSEGV), "unhandled_fault_kills");
    return tap_done();
}
