// Address errors: a misaligned halfword or word access is emulated with
// byte-safe instructions when the policy and the task allow it; anything
// else becomes SIGBUS, SIGSEGV or SIGILL (an oops in kernel mode).
#include <vexlo/init.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <vexlo/kernel.h>

#include "linkage.h"

extern "C" {
__weak extern void *mips_debugfs_dir;
__weak void *debugfs_create_u32(const char *name, unsigned short mode, void *parent, u32 *value);

u32 unaligned_action;      // 0 emulate, 1 signal instead, 2 show registers and emulate
u32 unaligned_instructions;
void die_if_kernel_unaligned(struct pt_regs *regs, const char *msg);
}

namespace {

constexpr int kSigIll = 4, kSigBus = 10, kSigSegv = 11;

enum class Outcome { ok, fault, sigbus, sigill };

// Word access through LWL/LWR and SWL/SWR; a fault on either half reports
// -14 through the exception table.
long load_word_unaligned(unsigned long addr, unsigned long *value)
{
    long err = 0;
    unsigned long v = 0;
    __asm__ __volatile__("1:\tlwl\t%1, 3(%2)\n"
                         "2:\tlwr\t%1, 0(%2)\n"
                         "3:\n\t"
                         ".section .fixup, \"ax\"\n\t.balign 4\n"
                         "4:\tli\t%0, -14\n\t"
                         "j\t3b\n\t"
                         ".previous\n\t"
                         ".section __ex_table, \"a\"\n\t.balign 4\n\t"
                         ".word\t1b, 4b\n\t"
                         ".word\t2b, 4b\n\t"
                         ".previous"
                         : "+r"(err), "+&r"(v)
                         : "r"(addr));
    *value = v;
    return err;
}

long store_word_unaligned(unsigned long addr, unsigned long value)
{
    long err = 0;
    __asm__ __volatile__("1:\tswl\t%1, 3(%2)\n"
                         "2:\tswr\t%1, 0(%2)\n"
                         "3:\n\t"
                         ".section .fixup, \"ax\"\n\t.balign 4\n"
                         "4:\tli\t%0, -14\n\t"
                         "j\t3b\n\t"
                         ".previous\n\t"
                         ".section __ex_table, \"a\"\n\t.balign 4\n\t"
                         ".word\t1b, 4b\n\t"
                         ".word\t2b, 4b\n\t"
                         ".previous"
                         : "+r"(err)
                         : "r"(value), "r"(addr)
                         : "memory");
    return err;
}

void advance_epc(struct pt_regs *regs) { compute_return_epc(regs); }

Outcome emulate(struct pt_regs *regs, unsigned long addr, u32 insn)
{
    unsigned int op = insn >> 26, rt = (insn >> 16) & 31;
    unsigned long value;

    switch (op) {
    case 0x21:  // lh
    case 0x25: {  // lhu
        if (!access_ok(VERIFY_READ, addr, 2))
            return Outcome::sigbus;
        u8 lo, hi;
        if (__get_user(hi, (const u8 *)(addr + 1)) || __get_user(lo, (const u8 *)addr))
            return Outcome::fault;
        value = op == 0x21 ? (unsigned long)(long)(s16)((hi << 8) | lo) : (unsigned long)((hi << 8) | lo);
        advance_epc(regs);
        if (rt)
            regs->regs[rt] = value;
        return Outcome::ok;
    }
    case 0x23:  // lw
        if (!access_ok(VERIFY_READ, addr, 4))
            return Outcome::sigbus;
        if (load_word_unaligned(addr, &value))
            return Outcome::fault;
        advance_epc(regs);
        if (rt)
            regs->regs[rt] = value;
        return Outcome::ok;
    case 0x29:  // sh
        if (!access_ok(VERIFY_WRITE, addr, 2))
            return Outcome::sigbus;
        value = regs->regs[rt];
        advance_epc(regs);
        if (__put_user((u8)value, (u8 *)addr) || __put_user((u8)(value >> 8), (u8 *)(addr + 1)))
            return Outcome::fault;
        return Outcome::ok;
    case 0x2b:  // sw
        if (!access_ok(VERIFY_WRITE, addr, 4))
            return Outcome::sigbus;
        value = regs->regs[rt];
        advance_epc(regs);
        if (store_word_unaligned(addr, value))
            return Outcome::fault;
        return Outcome::ok;
    case 0x31: case 0x35: case 0x39: case 0x3d: {  // lwc1, ldc1, swc1, sdc1
        int r = rzd_unaligned_fp ? rzd_unaligned_fp((void *)addr, insn) : -22;
        if (r == -22)
            return Outcome::sigbus;
        if (r == -14)
            return Outcome::fault;
        advance_epc(regs);
        return Outcome::ok;
    }
    case 0x32: cu2_notifier_call_chain(1, regs); return Outcome::ok;  // lwc2
    case 0x36: cu2_notifier_call_chain(2, regs); return Outcome::ok;  // ldc2
    case 0x3a: cu2_notifier_call_chain(3, regs); return Outcome::ok;  // swc2
    case 0x3e: cu2_notifier_call_chain(4, regs); return Outcome::ok;  // sdc2
    case 0x20: case 0x24: case 0x28:                 // lb, lbu, sb
    case 0x22: case 0x26: case 0x2a: case 0x2e:      // lwl, lwr, swl, swr
    case 0x1a: case 0x1b: case 0x2c: case 0x2d:      // ldl, ldr, sdl, sdr
    case 0x30: case 0x34: case 0x38: case 0x3c:      // ll, lld, sc, scd
        return Outcome::sigbus;
    default:
        return Outcome::sigill;
    }
}

}  // namespace

extern "C" {

void do_ade(struct pt_regs *regs)
{
    bool user = user_mode(regs);

    if (regs->cp0_badvaddr == regs->cp0_epc)
        goto sigbus_fetch;
    if (user && !(current_thread_info()->flags & (1u << TIF_FIXADE)))
        goto sigbus_fetch;
    if (unaligned_action == 1)
        goto sigbus_fetch;
    if (unaligned_action == 2)
        show_registers(regs);

    {
        unsigned long pc = exception_epc(regs);
        unsigned long old_epc = regs->cp0_epc, old_ra = regs->regs[31];
        unsigned long old_limit = get_addr_limit();
        if (!user)
            set_addr_limit(KERNEL_ADDR_LIMIT);

        u32 insn;
        Outcome r;
        if (__get_user(insn, (const u32 *)pc))
            r = Outcome::fault;
        else
            r = emulate(regs, regs->cp0_badvaddr, insn);
        set_addr_limit(old_limit);

        switch (r) {
        case Outcome::ok:
            unaligned_instructions++;
            return;
        case Outcome::fault:
            regs->cp0_epc = old_epc;
            regs->regs[31] = old_ra;
            if (fixup_exception(regs))
                return;
            die_if_kernel_unaligned(regs, "Unhandled kernel unaligned access");
            force_sig_plain(kSigSegv);
            return;
        case Outcome::sigbus:
            regs->cp0_epc = old_epc;
            regs->regs[31] = old_ra;
            die_if_kernel_unaligned(regs, "Unhandled kernel unaligned access");
            force_sig_plain(kSigBus);
            return;
        case Outcome::sigill:
            regs->cp0_epc = old_epc;
            regs->regs[31] = old_ra;
            die_if_kernel_unaligned(regs, "Unhandled kernel unaligned access or invalid instruction");
            force_sig_plain(kSigIll);
            return;
        }
        return;
    }

sigbus_fetch:
    die_if_kernel_unaligned(regs, "Kernel unaligned instruction access");
    force_sig_plain(kSigBus);
}

void die_if_kernel_unaligned(struct pt_regs *regs, const char *msg)
{
    if (!user_mode(regs))
        die(msg, regs);
}

int debugfs_unaligned(void)
{
    if (!&mips_debugfs_dir || !mips_debugfs_dir || !debugfs_create_u32)
        return -19;
    if (!debugfs_create_u32("unaligned_instructions", 0444, mips_debugfs_dir, &unaligned_instructions))
        return -12;
    if (!debugfs_create_u32("unaligned_action", 0644, mips_debugfs_dir, &unaligned_action))
        return -12;
    return 0;
}

}  // extern "C"

device_initcall(debugfs_unaligned);
