// The kernel side of the entry test: set-up, and the second-level routines
// and system-call handlers the user program reaches.
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

extern "C" {
void except_vec3_generic(void);
void handle_sys(void);
void handle_int(void);
void handle_ri_rdhwr(void);
void refill(void);
void unexpected_exception(void);
__noreturn void halt(void);
void *memcpy(void *, const void *, size_t);
extern char user_code[], user_code_end[];
extern char thread_area[];

unsigned long exception_handlers[32];
unsigned long kernelsp[2];
unsigned trace_enter_count, trace_enter_nr, trace_leave_count;
unsigned irq_count, irq_frame_ok, ri_count, unexpected_calls;
}

namespace {
struct thread_info *ti() { return (struct thread_info *)thread_area; }
struct pt_regs *user_frame() { return (struct pt_regs *)(kernelsp[0] - PT_SIZE); }
}  // namespace

extern "C" {

void kernel_setup(void)
{
    u32 *refill_vec = (u32 *)0x80000000;
    refill_vec[0] = 0x08000000 | (((u32)refill >> 2) & 0x03ffffff);
    refill_vec[1] = 0;
    memcpy((void *)0x80000180, (const void *)except_vec3_generic, 0x80);
    for (auto &h : exception_handlers)
        h = (unsigned long)unexpected_exception;
    exception_handlers[0] = (unsigned long)handle_int;
    exception_handlers[8] = (unsigned long)handle_sys;
    exception_handlers[10] = (unsigned long)handle_ri_rdhwr;
    ti()->addr_limit = USER_ADDR_LIMIT;
    ti()->tp_value = 0x12345678;
    kernelsp[0] = (unsigned long)ti() + THREAD_SIZE - 32;
    memcpy((void *)0x80200000, user_code, user_code_end - user_code);
    *(u32 *)0x80202ff8 = 0x1111;  // kernel words at 0xfffffff8 and 0xfffffffc
    *(u32 *)0x80202ffc = 0x2222;
}

long sys_read(long a, long b, long c, long d) { return a + 2 * b + 3 * c + 4 * d; }
long sys_write(long a, long b, long c, long d, long e, long f, long g, long h)
{
    return e * 1000 + f * 100 + g * 10 + h;
}
long sys_open(void) { return -1133; }
long sys_close(void) { return -1134; }
long sys_unlink(void) { return (long)user_frame()->regs[26]; }
// Turns tracing on: the call's own exit already has work to do, so its
// result must reach the frame before that work runs.
long sys_link(void)
{
    ti()->flags |= 1u << TIF_SYSCALL_TRACE;
    return 7;
}
long sys_symlink(void)
{
    ti()->flags &= ~(1u << TIF_SYSCALL_TRACE);
    return 42;
}
__noreturn long sys_exit(void) { halt(); }

// Arms the software interrupt so that it arrives on the return to user
// mode: masked in the kernel now, enabled by the frame's Status.
long sys_mknod(void)
{
    write_c0_status(read_c0_status() & ~1u);
    write_c0_cause(read_c0_cause() | 0x100);
    write_c0_status(read_c0_status() | 0x100);
    user_frame()->cp0_status |= 1;
    return 0;
}

long syscall_trace_enter(struct pt_regs *regs, long nr)
{
    trace_enter_count++;
    trace_enter_nr = nr;
    if (nr == 4003)
        regs->regs[4] = 10;
    return 0;
}
void syscall_trace_leave(struct pt_regs *regs) { trace_leave_count++; }

void plat_irq_dispatch(void)
{
    irq_count++;
    struct pt_regs *regs = ti()->regs;
    if (regs == user_frame() && user_mode(regs))
        irq_frame_ok++;
    write_c0_cause(read_c0_cause() & ~0x100u);
}

void do_ri(struct pt_regs *regs)
{
    ri_count++;
    regs->regs[3] = 0xdead;
    regs->cp0_epc += 4;
}

#define UNEXPECTED(name)  \
    void name(void)       \
    {                     \
        unexpected_calls++; \
        halt();           \
    }
UNEXPECTED(printk)
UNEXPECTED(do_ade)
UNEXPECTED(do_be)
UNEXPECTED(do_bp)
UNEXPECTED(do_cpu)
UNEXPECTED(do_dsp)
UNEXPECTED(do_fpe)
UNEXPECTED(do_ftlb)
UNEXPECTED(do_mcheck)
UNEXPECTED(do_mdmx)
UNEXPECTED(do_msa)
UNEXPECTED(do_msa_fpe)
UNEXPECTED(do_mt)
UNEXPECTED(do_ov)
UNEXPECTED(do_reserved)
UNEXPECTED(do_tr)
UNEXPECTED(do_watch)
UNEXPECTED(cache_parity_error)
UNEXPECTED(ejtag_exception_handler)
UNEXPECTED(nmi_exception_handler)

}  // extern "C"
