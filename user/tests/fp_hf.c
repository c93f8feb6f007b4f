/* The floating-point side of the fp suite, compiled to use the FP
 * instructions that the kernel emulates. The rest of the program and the
 * C library are soft-float, so nothing here takes or returns a float or
 * double: values cross the boundary through memory as bit patterns. */
#include "fp.h"

/* Inputs are read through volatile pointers so that the compiler cannot
 * fold the arithmetic away at build time. */
static double ld(const volatile u64 *p)
{
    union {
        u64 u;
        double d;
    } v = {*p};
    return v.d;
}
static u64 bd(double d)
{
    union {
        double d;
        u64 u;
    } v = {d};
    return v.u;
}
static float lf(const volatile u32 *p)
{
    union {
        u32 u;
        float f;
    } v = {*p};
    return v.f;
}
static u32 bf(float f)
{
    union {
        float f;
        u32 u;
    } v = {f};
    return v.u;
}

static double sqrt_d(double x)
{
    double r;
    __asm__("sqrt.d %0, %1" : "=f"(r) : "f"(x));
    return r;
}
static float sqrt_s(float x)
{
    float r;
    __asm__("sqrt.s %0, %1" : "=f"(r) : "f"(x));
    return r;
}

void fp_arith_d(const u64 *in, u64 *out)
{
    double a = ld(&in[0]), b = ld(&in[1]);
    out[0] = bd(a + b);
    out[1] = bd(a - b);
    out[2] = bd(a * b);
    out[3] = bd(a / b);
    out[4] = bd(sqrt_d(a));
    out[5] = bd(-a);
    out[6] = bd(__builtin_fabs(a));
}

void fp_arith_s(const u32 *in, u32 *out)
{
    float a = lf(&in[0]), b = lf(&in[1]);
    out[0] = bf(a + b);
    out[1] = bf(a - b);
    out[2] = bf(a * b);
    out[3] = bf(a / b);
    out[4] = bf(sqrt_s(a));
    out[5] = bf(-a);
    out[6] = bf(__builtin_fabsf(a));
}

/* Relations of a and b, one bit each: <, <=, ==, >, >=, unordered. */
int fp_compare_d(const u64 *a, const u64 *b)
{
    double x = ld(a), y = ld(b);
    return (x < y) | (x <= y) << 1 | (x == y) << 2 | (x > y) << 3 | (x >= y) << 4 |
           __builtin_isunordered(x, y) << 5;
}

int fp_compare_s(const u32 *a, const u32 *b)
{
    float x = lf(a), y = lf(b);
    return (x < y) | (x <= y) << 1 | (x == y) << 2 | (x > y) << 3 | (x >= y) << 4 |
           __builtin_isunordered(x, y) << 5;
}

/* Conversions of one double: to word (truncating), to single and back. */
void fp_convert_d(const u64 *in, s32 *w, u32 *s, u64 *back)
{
    double a = ld(in);
    *w = (s32)a;
    float f = (float)a;
    *s = bf(f);
    *back = bd((double)f);
}

void fp_from_word(const s32 *in, u64 *d, u32 *s)
{
    s32 w = *(const volatile s32 *)in;
    *d = bd((double)w);
    *s = bf((float)w);
}

/* Small programs with loops that branch on FP conditions: the sum of
 * 1/k^2 for k = 1..n, Newton's square root of 2, and a product in single
 * precision with a data-dependent branch. */
void fp_programs(int n, u64 *sum, u64 *root, int *steps, u32 *prod)
{
    volatile int vn = n;
    double s = 0;
    for (int k = 1; k <= vn; k++) {
        double dk = k;
        s += 1.0 / (dk * dk);
    }
    *sum = bd(s);

    double two = 2, x = 1, err;
    int i = 0;
    do {
        x = (x + two / x) / 2;
        err = x * x - two;
        i++;
    } while ((err > 1e-15 || err < -1e-15) && i < 50);
    *root = bd(x);
    *steps = i;

    float p = 1;
    for (int k = 1; k <= 20; k++) {
        if (p > 1000.0f)
            p = p / 7.0f;
        else
            p = p * 1.5f + 0.25f;
    }
    *prod = bf(p);
}
