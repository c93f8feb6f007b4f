/* The delay-slot trampoline: a taken FP branch whose delay slot holds a
 * non-FP instruction runs that instruction natively from a small frame on
 * the user stack, followed by BREAK 514, which brings the task back to
 * do_dsemulret and on to the branch target. */
#include <asm/fpu_emulator.h>

#include "emu.h"

using namespace fpu_emu;

extern "C" int mips_dsemul(pt_regs *regs, u32 ir, u32 cpc)
{
    if (ir == 0) { /* a NOP needs no trampoline */
        regs->cp0_cause &= ~CAUSEF_BD;
        regs->cp0_epc = cpc;
        return 0;
    }
    const u32 fr = (regs->regs[29] - sizeof(emuframe)) & ~7u;
    if (!fpu_emu_access_ok(fr, sizeof(emuframe)))
        return SIG_BUS;
    if (fpu_emu_put_user(ir, fr + __builtin_offsetof(emuframe, emul)) ||
        fpu_emu_put_user(BREAK_MATH, fr + __builtin_offsetof(emuframe, badinst)) ||
        fpu_emu_put_user(EMUFRAME_COOKIE, fr + __builtin_offsetof(emuframe, cookie)) ||
        fpu_emu_put_user(cpc, fr + __builtin_offsetof(emuframe, epc))) {
        stats()->errors++;
        return SIG_BUS;
    }
    regs->cp0_epc = fr;
    fpu_emu_flush_sigtramp(fr);
    return 0;
}

extern "C" int do_dsemulret(pt_regs *xcp)
{
    /* The break sits in badinst, 4 bytes into the frame. */
    const u32 fr = xcp->cp0_epc - __builtin_offsetof(emuframe, badinst);
    if (!fpu_emu_access_ok(fr, sizeof(emuframe)))
        return 0;
    u32 insn, cookie, epc;
    if (fpu_emu_get_user(&insn, fr + __builtin_offsetof(emuframe, badinst)) ||
        fpu_emu_get_user(&cookie, fr + __builtin_offsetof(emuframe, cookie)) ||
        insn != BREAK_MATH || cookie != EMUFRAME_COOKIE) {
        stats()->errors++;
        return 0;
    }
    if (fpu_emu_get_user(&epc, fr + __builtin_offsetof(emuframe, epc))) {
        fpu_emu_force_sigbus();
        return 0;
    }
    xcp->cp0_epc = epc;
    stats()->ds_emul++;
    return 1;
}
