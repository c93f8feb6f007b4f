/* IEEE 754 single and double arithmetic in integer code, with the legacy
 * MIPS NaN conventions (fraction MSB set = signalling; default NaNs
 * 0x7fbfffff and 0x7ff7ffffffffffff). Operands and results are raw encodings.
 * Every operation clears the FCSR cause bits, then sets the cause and flag
 * bits of the exceptions it meets; it never traps. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

typedef u32 ieee754sp;
typedef u64 ieee754dp;

/* Classes returned by ieee754sp_class / ieee754dp_class. */
#define IEEE754_CLASS_NORM 0
#define IEEE754_CLASS_ZERO 1
#define IEEE754_CLASS_DNORM 2
#define IEEE754_CLASS_INF 3
#define IEEE754_CLASS_SNAN 4
#define IEEE754_CLASS_QNAN 5

/* Relations for the compare operations. */
#define IEEE754_CLT 0x01
#define IEEE754_CEQ 0x02
#define IEEE754_CGT 0x04
#define IEEE754_CUN 0x08

/* Indexes of the special-value tables. */
enum {
    IEEE754_SPCVAL_PZERO,
    IEEE754_SPCVAL_NZERO,
    IEEE754_SPCVAL_PONE,
    IEEE754_SPCVAL_NONE,
    IEEE754_SPCVAL_PTEN,
    IEEE754_SPCVAL_NTEN,
    IEEE754_SPCVAL_PINFINITY,
    IEEE754_SPCVAL_NINFINITY,
    IEEE754_SPCVAL_INDEF,
    IEEE754_SPCVAL_PMAX,
    IEEE754_SPCVAL_NMAX,
    IEEE754_SPCVAL_PMIN,
    IEEE754_SPCVAL_NMIN,
    IEEE754_SPCVAL_PMIND,
    IEEE754_SPCVAL_NMIND,
    IEEE754_SPCVAL_P1E31,
    IEEE754_SPCVAL_P1E63,
    IEEE754_SPCVAL_COUNT
};

#define IEEE754_INDEF_SP 0x7fbfffffu
#define IEEE754_INDEF_DP 0x7ff7ffffffffffffull

__BEGIN_C
extern const ieee754sp __ieee754sp_spcvals[IEEE754_SPCVAL_COUNT];
extern const ieee754dp __ieee754dp_spcvals[IEEE754_SPCVAL_COUNT];

/* The FCSR these functions read and write: the running task's. */
u32 *ieee754_fcr31(void);

ieee754sp ieee754sp_add(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_sub(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_mul(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_div(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_sqrt(ieee754sp x);
ieee754sp ieee754sp_neg(ieee754sp x);
ieee754sp ieee754sp_abs(ieee754sp x);
int ieee754sp_cmp(ieee754sp x, ieee754sp y, int cmp, int sig);
ieee754sp ieee754sp_fint(int x);
ieee754sp ieee754sp_flong(s64 x);
int ieee754sp_tint(ieee754sp x);
s64 ieee754sp_tlong(ieee754sp x);
ieee754sp ieee754sp_fdp(ieee754dp x);
int ieee754sp_class(ieee754sp x);
ieee754sp ieee754sp_nanxcpt(ieee754sp x);

ieee754dp ieee754dp_add(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_sub(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_mul(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_div(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_sqrt(ieee754dp x);
ieee754dp ieee754dp_neg(ieee754dp x);
ieee754dp ieee754dp_abs(ieee754dp x);
int ieee754dp_cmp(ieee754dp x, ieee754dp y, int cmp, int sig);
ieee754dp ieee754dp_fint(int x);
ieee754dp ieee754dp_flong(s64 x);
int ieee754dp_tint(ieee754dp x);
s64 ieee754dp_tlong(ieee754dp x);
ieee754dp ieee754dp_fsp(ieee754sp x);
int ieee754dp_class(ieee754dp x);
ieee754dp ieee754dp_nanxcpt(ieee754dp x);

/* Multiply-add and reciprocal helpers: r is added to or subtracted from s*t. */
ieee754sp fpemu_sp_madd(ieee754sp r, ieee754sp s, ieee754sp t);
ieee754sp fpemu_sp_msub(ieee754sp r, ieee754sp s, ieee754sp t);
ieee754sp fpemu_sp_nmadd(ieee754sp r, ieee754sp s, ieee754sp t);
ieee754sp fpemu_sp_nmsub(ieee754sp r, ieee754sp s, ieee754sp t);
ieee754sp fpemu_sp_recip(ieee754sp x);
ieee754sp fpemu_sp_rsqrt(ieee754sp x);
ieee754dp fpemu_dp_madd(ieee754dp r, ieee754dp s, ieee754dp t);
ieee754dp fpemu_dp_msub(ieee754dp r, ieee754dp s, ieee754dp t);
ieee754dp fpemu_dp_nmadd(ieee754dp r, ieee754dp s, ieee754dp t);
ieee754dp fpemu_dp_nmsub(ieee754dp r, ieee754dp s, ieee754dp t);
ieee754dp fpemu_dp_recip(ieee754dp x);
ieee754dp fpemu_dp_rsqrt(ieee754dp x);
__END_C
