/* The emulator's activity counters, per processor. */
#include <asm/fpu_emulator.h>

struct mips_fpu_emulator_stats fpuemustats[FPU_EMU_NR_CPUS];

#define STAT(n)                                                                                    \
    {                                                                                              \
#n, __builtin_offsetof(mips_fpu_emulator_stats, n)                                         \
    }
const struct fpuemu_stat_name fpuemu_stat_names[12] = {
    STAT(emulated),
    STAT(loads),
    STAT(stores),
    STAT(cp1ops),
    STAT(cp1xops),
    STAT(errors),
    STAT(ieee754_inexact),
    STAT(ieee754_underflow),
    STAT(ieee754_overflow),
    STAT(ieee754_zerodiv),
    STAT(ieee754_invalidop),
    STAT(ds_emul),
};
#undef STAT
