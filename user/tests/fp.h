/* What the fp suite's soft-float and FP-instruction halves share: plain
 * integer types and pointers only, so the two calling conventions agree. */
#ifndef UTEST_FP_H
#define UTEST_FP_H

#include <stdint.h>

typedef uint64_t u64;
typedef uint32_t u32;
typedef int32_t s32;

/* Compiled FP code (fp_hf.c). */
void fp_arith_d(const u64 *in, u64 *out); /* a+b a-b a*b a/b sqrt(a) -a |a| */
void fp_arith_s(const u32 *in, u32 *out);
int fp_compare_d(const u64 *a, const u64 *b); /* bits: < <= == > >= unordered */
int fp_compare_s(const u32 *a, const u32 *b);
void fp_convert_d(const u64 *in, s32 *w, u32 *s, u64 *back);
void fp_from_word(const s32 *in, u64 *d, u32 *s);
void fp_programs(int n, u64 *sum, u64 *root, int *steps, u32 *prod);

/* Hand-written sequences (fp_asm.S). */
void fp_first_regs(u32 *f0, u32 *f1);
u32 fp_get_fcsr(void);
void fp_set_fcsr(u32 v);
u32 fp_get_fir(void);
void fp_add4(const u64 *a, const u64 *b, u64 *out); /* ldc1 ldc1 add.d sdc1 */
void fp_div_rm(const u64 *a, const u64 *b, u64 *out, u32 fcsr);
int fp_bc1t_taken(int x);      /* x + 5: the integer add in the slot ran */
int fp_bc1f_untaken(int x);    /* x + 105 */
int fp_bc1tl_untaken(int x);   /* x + 100: the likely slot was skipped */
int fp_in_branch_slot(int x);  /* 2x, computed in a branch delay slot */
void fp_ctc1(u32 v);           /* ctc1 v, $31 at fp_ctc1_insn */
void fp_div_enabled(const u64 *a, const u64 *b, u64 *out, u32 fcsr); /* div.d at fp_div_insn */
void fp_set_f20(const u64 *v);
void fp_get_f20(u64 *v);
void fp_madd_d(void);
void fp_recip_d(void);
void fp_mfhc1(void);
void fp_cvt_l_d(void);
extern char fp_ctc1_insn[], fp_div_insn[];

#endif
