/* C entry points of the IEEE 754 library and its constant tables. They work
 * on the running task's FCSR; the emulator calls the core directly with the
 * context it was handed. */
#include "ieee754_core.h"

using namespace ieee754;

const ieee754sp __ieee754sp_spcvals[IEEE754_SPCVAL_COUNT] = {
    0x00000000, 0x80000000, 0x3f800000,       0xbf800000, 0x41200000, 0xc1200000,
    0x7f800000, 0xff800000, IEEE754_INDEF_SP, 0x7f7fffff, 0xff7fffff, 0x00800000,
    0x80800000, 0x00000001, 0x80000001,       0x4f000000, 0x5f000000,
};

const ieee754dp __ieee754dp_spcvals[IEEE754_SPCVAL_COUNT] = {
    0x0000000000000000ull, 0x8000000000000000ull, 0x3ff0000000000000ull, 0xbff0000000000000ull,
    0x4024000000000000ull, 0xc024000000000000ull, 0x7ff0000000000000ull, 0xfff0000000000000ull,
    IEEE754_INDEF_DP,      0x7fefffffffffffffull, 0xffefffffffffffffull, 0x0010000000000000ull,
    0x8010000000000000ull, 0x0000000000000001ull, 0x8000000000000001ull, 0x41e0000000000000ull,
    0x43e0000000000000ull,
};

#ifdef VEXLO_HOST
static thread_local u32 host_fcr31;
extern "C" u32 *ieee754_fcr31(void)
{
    return &host_fcr31;
}
#endif

#define CSR (*ieee754_fcr31())

extern "C" {

ieee754sp ieee754sp_add(ieee754sp x, ieee754sp y)
{
    return sp::add(CSR, x, y);
}
ieee754sp ieee754sp_sub(ieee754sp x, ieee754sp y)
{
    return sp::sub(CSR, x, y);
}
ieee754sp ieee754sp_mul(ieee754sp x, ieee754sp y)
{
    return sp::mul(CSR, x, y);
}
ieee754sp ieee754sp_div(ieee754sp x, ieee754sp y)
{
    return sp::div(CSR, x, y);
}
ieee754sp ieee754sp_sqrt(ieee754sp x)
{
    return sp::sqrt(CSR, x);
}
ieee754sp ieee754sp_neg(ieee754sp x)
{
    return sp::neg(CSR, x);
}
ieee754sp ieee754sp_abs(ieee754sp x)
{
    return sp::abs(CSR, x);
}
int ieee754sp_cmp(ieee754sp x, ieee754sp y, int cmp, int sig)
{
    return sp::cmp(CSR, x, y, cmp, sig);
}
ieee754sp ieee754sp_fint(int x)
{
    return sp::from_int(CSR, x);
}
ieee754sp ieee754sp_flong(s64 x)
{
    return sp::from_int(CSR, x);
}
int ieee754sp_tint(ieee754sp x)
{
    return (int)sp::to_int<32>(CSR, x);
}
s64 ieee754sp_tlong(ieee754sp x)
{
    return sp::to_int<64>(CSR, x);
}
ieee754sp ieee754sp_fdp(ieee754dp x)
{
    return fdp(CSR, x);
}
int ieee754sp_class(ieee754sp x)
{
    return sp::classify(x);
}
ieee754sp ieee754sp_nanxcpt(ieee754sp x)
{
    return sp::invalid(CSR);
}

ieee754dp ieee754dp_add(ieee754dp x, ieee754dp y)
{
    return dp::add(CSR, x, y);
}
ieee754dp ieee754dp_sub(ieee754dp x, ieee754dp y)
{
    return dp::sub(CSR, x, y);
}
ieee754dp ieee754dp_mul(ieee754dp x, ieee754dp y)
{
    return dp::mul(CSR, x, y);
}
ieee754dp ieee754dp_div(ieee754dp x, ieee754dp y)
{
    return dp::div(CSR, x, y);
}
ieee754dp ieee754dp_sqrt(ieee754dp x)
{
    return dp::sqrt(CSR, x);
}
ieee754dp ieee754dp_neg(ieee754dp x)
{
    return dp::neg(CSR, x);
}
ieee754dp ieee754dp_abs(ieee754dp x)
{
    return dp::abs(CSR, x);
}
int ieee754dp_cmp(ieee754dp x, ieee754dp y, int cmp, int sig)
{
    return dp::cmp(CSR, x, y, cmp, sig);
}
ieee754dp ieee754dp_fint(int x)
{
    return dp::from_int(CSR, x);
}
ieee754dp ieee754dp_flong(s64 x)
{
    return dp::from_int(CSR, x);
}
int ieee754dp_tint(ieee754dp x)
{
    return (int)dp::to_int<32>(CSR, x);
}
s64 ieee754dp_tlong(ieee754dp x)
{
    return dp::to_int<64>(CSR, x);
}
ieee754dp ieee754dp_fsp(ieee754sp x)
{
    return fsp(CSR, x);
}
int ieee754dp_class(ieee754dp x)
{
    return dp::classify(x);
}
ieee754dp ieee754dp_nanxcpt(ieee754dp x)
{
    return dp::invalid(CSR);
}

ieee754sp fpemu_sp_madd(ieee754sp r, ieee754sp s, ieee754sp t)
{
    return fused<sp>::madd(CSR, r, s, t, false, false);
}
ieee754sp fpemu_sp_msub(ieee754sp r, ieee754sp s, ieee754sp t)
{
    return fused<sp>::madd(CSR, r, s, t, true, false);
}
ieee754sp fpemu_sp_nmadd(ieee754sp r, ieee754sp s, ieee754sp t)
{
    return fused<sp>::madd(CSR, r, s, t, false, true);
}
ieee754sp fpemu_sp_nmsub(ieee754sp r, ieee754sp s, ieee754sp t)
{
    return fused<sp>::madd(CSR, r, s, t, true, true);
}
ieee754sp fpemu_sp_recip(ieee754sp x)
{
    return sp::div(CSR, 0x3f800000u, x);
}
ieee754sp fpemu_sp_rsqrt(ieee754sp x)
{
    return fused<sp>::rsqrt(CSR, x);
}

ieee754dp fpemu_dp_madd(ieee754dp r, ieee754dp s, ieee754dp t)
{
    return fused<dp>::madd(CSR, r, s, t, false, false);
}
ieee754dp fpemu_dp_msub(ieee754dp r, ieee754dp s, ieee754dp t)
{
    return fused<dp>::madd(CSR, r, s, t, true, false);
}
ieee754dp fpemu_dp_nmadd(ieee754dp r, ieee754dp s, ieee754dp t)
{
    return fused<dp>::madd(CSR, r, s, t, false, true);
}
ieee754dp fpemu_dp_nmsub(ieee754dp r, ieee754dp s, ieee754dp t)
{
    return fused<dp>::madd(CSR, r, s, t, true, true);
}
ieee754dp fpemu_dp_recip(ieee754dp x)
{
    return dp::div(CSR, 0x3ff0000000000000ull, x);
}
ieee754dp fpemu_dp_rsqrt(ieee754dp x)
{
    return fused<dp>::rsqrt(CSR, x);
}

} // extern "C"
