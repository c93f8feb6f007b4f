/* The floating-point context of a task: the register file and control words
 * kept in the `fpu` field of `thread_struct`. Defined here on its own so that
 * the emulator and the thread code share one record. */
#pragma once

#include <vexlo/types.h>

#ifdef __cplusplus
#include <stddef.h>
#endif

/* In the 32-register mode (FR=0) the pair f(2n), f(2n+1) lives in fpr[2n]:
 * low word f(2n), high word f(2n+1); the odd entries are unused. */
struct mips_fpu_struct {
    u64 fpr[32];
    u32 fcr31;  /* FCSR */
    u32 msacsr; /* unused on this processor */
};

/* FCSR fields. */
#define FPU_CSR_RM 0x00000003 /* rounding mode */
#define FPU_CSR_RN 0x0
#define FPU_CSR_RZ 0x1
#define FPU_CSR_RU 0x2
#define FPU_CSR_RD 0x3
#define FPU_CSR_FLAG_SHIFT 2   /* flags, bits 6..2 */
#define FPU_CSR_ENABLE_SHIFT 7 /* enables, bits 11..7 */
#define FPU_CSR_CAUSE_SHIFT 12 /* causes, bits 17..12 */
#define FPU_CSR_ALL_FLAGS 0x0000007c
#define FPU_CSR_ALL_ENABLES 0x00000f80
#define FPU_CSR_ALL_CAUSES 0x0003f000
#define FPU_CSR_UNI_X 0x00020000 /* cause: unimplemented operation */
#define FPU_CSR_COND 0x00800000  /* condition code 0 */
#define FPU_CSR_FS 0x01000000    /* flush denormals */
#define FPU_CSR_CONDX 0xfe000000 /* condition codes 1 to 7 */

/* Exception bits within the flag, enable and cause fields. */
#define FPU_EX_INEXACT 0x01
#define FPU_EX_UNDERFLOW 0x02
#define FPU_EX_OVERFLOW 0x04
#define FPU_EX_ZERODIV 0x08
#define FPU_EX_INVALID 0x10

#ifdef __cplusplus
static_assert(offsetof(mips_fpu_struct, fcr31) == 256);
static_assert(sizeof(mips_fpu_struct) == 264);
#endif
