/* Shared by the emulator's files. */
#pragma once

#include <asm/fpu_emulator.h>

namespace fpu_emu
{

/* Signal numbers the emulator returns (o32 numbering). */
constexpr int SIG_ILL = 4;
constexpr int SIG_FPE = 8;
constexpr int SIG_BUS = 10;
constexpr int SIG_SEGV = 11;

/* This processor's counters. */
static inline mips_fpu_emulator_stats *stats()
{
    return &fpuemustats[fpu_emu_cpu()];
}

} // namespace fpu_emu
