/* The floating-point instruction emulator: runs the FP instructions of a
 * user program on its saved context, since the processor has no FPU. */
#pragma once

#include <asm/fpu_context.h>
#include <vexlo/compiler.h>
#include <vexlo/types.h>

/* The emulator works on the trap frame itself. The host tests build it
 * against a record with the frame's field names, since the frame's layout
 * checks hold only for the 32-bit target. */
#ifdef VEXLO_HOST
struct pt_regs {
    u32 regs[32];
    u32 cp0_epc;
    u32 cp0_cause;
};
#else
#include <asm/ptrace.h>
#endif

#define CAUSEF_BD 0x80000000u /* the trap came from a branch delay slot */

/* The delay-slot trampoline the emulator writes on the user stack: a
 * user-visible format. */
struct emuframe {
    u32 emul;    /* the delay-slot instruction to run */
    u32 badinst; /* BREAK 514: returns to the kernel */
    u32 cookie;
    u32 epc; /* where to continue afterwards */
};
#define BREAK_MATH 0x0202000du
#define EMUFRAME_COOKIE 0x0000bd36u

#ifdef __cplusplus
static_assert(sizeof(emuframe) == 16);
#endif

/* Activity counters, one record per processor, bumped without locks by the
 * processor doing the work. */
struct mips_fpu_emulator_stats {
    u32 emulated;
    u32 loads;
    u32 stores;
    u32 cp1ops;
    u32 cp1xops;
    u32 errors;
    u32 ieee754_inexact;
    u32 ieee754_underflow;
    u32 ieee754_overflow;
    u32 ieee754_zerodiv;
    u32 ieee754_invalidop;
    u32 ds_emul;
};

#define FPU_EMU_NR_CPUS 2

/* One statistics file: its name and the counter's offset in the record. */
struct fpuemu_stat_name {
    const char *name;
    u32 offset;
};

__BEGIN_C
extern struct mips_fpu_emulator_stats fpuemustats[FPU_EMU_NR_CPUS];
extern const struct fpuemu_stat_name fpuemu_stat_names[12];

/* Emulates the instructions at the frame's EPC. has_fpu non-zero: exactly
 * one (handed over by a hardware FPU); 0: keep going while they are FP
 * instructions. Returns 0 or a signal number (4, 8, 10, 11); for 10 and 11
 * from a data access the address goes to *fault_addr. */
int fpu_emulator_cop1Handler(struct pt_regs *xcp, struct mips_fpu_struct *ctx, int has_fpu,
                             u32 *fault_addr);

/* Runs one non-FP delay-slot instruction from a trampoline on the user
 * stack, continuing at cpc. Returns 0 or SIGBUS. */
int mips_dsemul(struct pt_regs *regs, u32 ir, u32 cpc);

/* Called for BREAK 514: 1 if it was a trampoline return (EPC restored). */
int do_dsemulret(struct pt_regs *xcp);

/* Sum of one counter (data: its offset) over the online processors. */
int fpuemu_stat_get(void *data, u64 *val);

/* What the emulator needs from the rest of the kernel; the host tests
 * provide their own. User accesses return 0 or -EFAULT. */
bool fpu_emu_access_ok(u32 addr, u32 size);
int fpu_emu_get_user(u32 *val, u32 addr);
int fpu_emu_put_user(u32 val, u32 addr);
void fpu_emu_flush_sigtramp(u32 addr);
void fpu_emu_force_sigbus(void);
void fpu_emu_cond_resched(void);
unsigned int fpu_emu_cpu(void);
u32 fpu_emu_fpu_id(void);    /* FIR of processor 0 */
u32 fpu_emu_fpu_msk31(void); /* FCSR bits a program cannot change */
__END_C
