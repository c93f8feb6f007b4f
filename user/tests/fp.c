/* Floating point on a processor without an FPU: every FP instruction of
 * this program traps and the kernel emulates it. Compiled FP code computes
 * known results (arithmetic, compares, conversions, small loops that branch
 * on FP conditions); hand-written sequences check the rounding modes, the
 * FCSR, branches whose delay slot runs from the stack trampoline, SIGFPE
 * from CTC1 and from an enabled division by zero, SIGILL for instructions
 * of later ISA levels, the FP context across signals and fork, and the
 * emulator's counters in debugfs.
 *
 * The expected bit patterns are IEEE 754 results (round to nearest) with
 * this processor's NaN conventions: the default NaN is 0x7fbfffff in
 * single and 0x7ff7ffffffffffff in double precision; an invalid conversion
 * to word gives 0x7fffffff. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <tap.h>
#include <uapi/asm/sigcontext.h>
#include <unistd.h>

#include "fp.h"
#include "util.h"

#define FCSR_RN 0
#define FCSR_RZ 1
#define FCSR_RU 2
#define FCSR_RD 3
#define FLAG_INEXACT 0x04
#define FLAG_ZERODIV 0x20
#define FLAG_INVALID 0x40
#define ENABLE_ZERODIV 0x400
#define CAUSE_ZERODIV 0x8000

/* a, b -> a+b a-b a*b a/b sqrt(a) -a |a| */
struct dcase {
    u64 in[2];
    u64 out[7];
};
static const struct dcase dcases[] = {
    {{0x3ff8000000000000ull, 0x4002000000000000ull}, /* 1.5, 2.25 */
     {0x400e000000000000ull, 0xbfe8000000000000ull, 0x400b000000000000ull, 0x3fe5555555555555ull,
      0x3ff3988e1409212eull, 0xbff8000000000000ull, 0x3ff8000000000000ull}},
    {{0x3ff0000000000000ull, 0x4008000000000000ull}, /* 1, 3 */
     {0x4010000000000000ull, 0xc000000000000000ull, 0x4008000000000000ull, 0x3fd5555555555555ull,
      0x3ff0000000000000ull, 0xbff0000000000000ull, 0x3ff0000000000000ull}},
    {{0x4000000000000000ull, 0x3fb999999999999aull}, /* 2, 0.1 */
     {0x4000cccccccccccdull, 0x3ffe666666666666ull, 0x3fc999999999999aull, 0x4034000000000000ull,
      0x3ff6a09e667f3bcdull, 0xc000000000000000ull, 0x4000000000000000ull}},
    {{0x7fe1ccf385ebc8a0ull, 0x7fe1ccf385ebc8a0ull}, /* 1e308, 1e308: overflow */
     {0x7ff0000000000000ull, 0x0000000000000000ull, 0x7ff0000000000000ull, 0x3ff0000000000000ull,
      0x5fe7dddf6b095ff1ull, 0xffe1ccf385ebc8a0ull, 0x7fe1ccf385ebc8a0ull}},
    {{0x8000000000000000ull, 0x0000000000000000ull}, /* -0, +0: 0/0 invalid */
     {0x0000000000000000ull, 0x8000000000000000ull, 0x8000000000000000ull, 0x7ff7ffffffffffffull,
      0x8000000000000000ull, 0x0000000000000000ull, 0x0000000000000000ull}},
    {{0x000012688b70e62bull, 0x4008000000000000ull}, /* 1e-310 (denormal), 3 */
     {0x4008000000000000ull, 0xc008000000000000ull, 0x00003739a252b281ull, 0x00000622d925a20eull,
      0x1fc1297872d9cbaeull, 0x800012688b70e62bull, 0x000012688b70e62bull}},
    {{0x4014000000000000ull, 0x0000000000000000ull}, /* 5, 0: division by zero */
     {0x4014000000000000ull, 0x4014000000000000ull, 0x0000000000000000ull, 0x7ff0000000000000ull,
      0x4001e3779b97f4a8ull, 0xc014000000000000ull, 0x4014000000000000ull}},
    {{0xbff0000000000000ull, 0x8000000000000000ull}, /* -1, -0: sqrt invalid */
     {0xbff0000000000000ull, 0xbff0000000000000ull, 0x0000000000000000ull, 0x7ff0000000000000ull,
      0x7ff7ffffffffffffull, 0x3ff0000000000000ull, 0x3ff0000000000000ull}},
};

struct scase {
    u32 in[2];
    u32 out[7];
};
static const struct scase scases[] = {
    {{0x3fc00000, 0x40100000}, /* 1.5, 2.25 */
     {0x40700000, 0xbf400000, 0x40580000, 0x3f2aaaab, 0x3f9cc471, 0xbfc00000, 0x3fc00000}},
    {{0x3f800000, 0x40400000}, /* 1, 3 */
     {0x40800000, 0xc0000000, 0x40400000, 0x3eaaaaab, 0x3f800000, 0xbf800000, 0x3f800000}},
    {{0x4b800000, 0x3f800000}, /* 2^24, 1: the sum rounds to even */
     {0x4b800000, 0x4b7fffff, 0x4b800000, 0x4b800000, 0x45800000, 0xcb800000, 0x4b800000}},
    {{0x7f61b1e6, 0x7f61b1e6}, /* 3e38, 3e38: overflow */
     {0x7f800000, 0x00000000, 0x7f800000, 0x3f800000, 0x5f705ece, 0xff61b1e6, 0x7f61b1e6}},
    {{0x000116c2, 0x40400000}, /* 1e-40 (denormal), 3 */
     {0x40400000, 0xc0400000, 0x00034446, 0x00005ceb, 0x1e3ce4e7, 0x800116c2, 0x000116c2}},
    {{0xc0800000, 0x00000000}, /* -4, 0 */
     {0xc0800000, 0xc0800000, 0x80000000, 0xff800000, 0x7fbfffff, 0x40800000, 0x40800000}},
};

/* double -> word (truncated), single, and the single back to double */
struct ccase {
    u64 in;
    s32 w;
    u32 s;
    u64 back;
};
static const struct ccase ccases[] = {
    {0x4004000000000000ull, 2, 0x40200000, 0x4004000000000000ull},           /* 2.5 */
    {0xc004000000000000ull, -2, 0xc0200000, 0xc004000000000000ull},          /* -2.5 */
    {0x41dfffffffc00000ull, 2147483647, 0x4f000000, 0x41e0000000000000ull},  /* 2^31-1 */
    {0xc1e0000000000000ull, -2147483647 - 1, 0xcf000000, 0xc1e0000000000000ull}, /* -2^31 */
    {0x41e0000000000000ull, 2147483647, 0x4f000000, 0x41e0000000000000ull},  /* 2^31: invalid */
    {0xc1e65a0bc0000000ull, 2147483647, 0xcf32d05e, 0xc1e65a0bc0000000ull},  /* -3e9: invalid */
    {0x01a56e1fc2f8f359ull, 0, 0x00000000, 0x0000000000000000ull},           /* 1e-300 */
    {0x3ff000000006df38ull, 1, 0x3f800000, 0x3ff0000000000000ull},           /* 1.0000000001 */
    {0x48078287f49c4a1dull, 2147483647, 0x7f800000, 0x7ff0000000000000ull},  /* 1e39 */
};

/* word -> double, single */
struct wcase {
    s32 in;
    u64 d;
    u32 s;
};
static const struct wcase wcases[] = {
    {0, 0x0000000000000000ull, 0x00000000},
    {1, 0x3ff0000000000000ull, 0x3f800000},
    {-1, 0xbff0000000000000ull, 0xbf800000},
    {2147483647, 0x41dfffffffc00000ull, 0x4f000000},
    {-2147483647 - 1, 0xc1e0000000000000ull, 0xcf000000},
    {16777217, 0x4170000010000000ull, 0x4b800000},
};

/* Relation bits: < 1, <= 2, == 4, > 8, >= 16, unordered 32. */
#define D_ONE 0x3ff0000000000000ull
#define D_TWO 0x4000000000000000ull
#define D_NAN 0x7ff7ffffffffffffull
#define D_INF 0x7ff0000000000000ull
static const struct {
    u64 a, b;
    int rel;
} dcmp[] = {
    {D_ONE, D_TWO, 3},  {D_TWO, D_ONE, 24},           {D_ONE, D_ONE, 22}, {D_NAN, D_ONE, 32},
    {D_ONE, D_NAN, 32}, {0x8000000000000000ull, 0, 22}, {D_INF, D_INF, 22},
};
static const struct {
    u32 a, b;
    int rel;
} scmp[] = {
    {0x3f800000, 0x40000000, 3}, {0x40000000, 0x3f800000, 24}, {0x7fbfffff, 0x3f800000, 32},
    {0x80000000, 0, 22},         {0xff800000, 0x7f800000, 3},
};

/* Results of the small programs over n = 1000. */
#define SUM_1000 0x3ffa4d8e550a946eull
#define ROOT_2 0x3ff6a09e667f3bccull
#define ROOT_STEPS 5
#define PROD 0x43edc020

static int check_u64(const char *what, int i, int k, u64 got, u64 want)
{
    if (got == want)
        return 1;
    tap_diag("%s case %d result %d: got 0x%016llx, want 0x%016llx", what, i, k,
             (unsigned long long)got, (unsigned long long)want);
    return 0;
}

static void test_tables(void)
{
    int ok = 1;
    for (int i = 0; i < (int)(sizeof(dcases) / sizeof(dcases[0])); i++) {
        u64 out[7];
        fp_arith_d(dcases[i].in, out);
        for (int k = 0; k < 7; k++)
            ok &= check_u64("double", i, k, out[k], dcases[i].out[k]);
    }
    tap_ok(ok, "double_arithmetic");

    ok = 1;
    for (int i = 0; i < (int)(sizeof(scases) / sizeof(scases[0])); i++) {
        u32 out[7];
        fp_arith_s(scases[i].in, out);
        for (int k = 0; k < 7; k++)
            ok &= check_u64("single", i, k, out[k], scases[i].out[k]);
    }
    tap_ok(ok, "single_arithmetic");

    ok = 1;
    for (int i = 0; i < (int)(sizeof(dcmp) / sizeof(dcmp[0])); i++)
        ok &= check_u64("compare.d", i, 0, fp_compare_d(&dcmp[i].a, &dcmp[i].b), dcmp[i].rel);
    for (int i = 0; i < (int)(sizeof(scmp) / sizeof(scmp[0])); i++)
        ok &= check_u64("compare.s", i, 0, fp_compare_s(&scmp[i].a, &scmp[i].b), scmp[i].rel);
    tap_ok(ok, "compares");

    ok = 1;
    for (int i = 0; i < (int)(sizeof(ccases) / sizeof(ccases[0])); i++) {
        s32 w;
        u32 s;
        u64 back;
        fp_convert_d(&ccases[i].in, &w, &s, &back);
        ok &= check_u64("to word", i, 0, (u32)w, (u32)ccases[i].w);
        ok &= check_u64("to single", i, 1, s, ccases[i].s);
        ok &= check_u64("back to double", i, 2, back, ccases[i].back);
    }
    for (int i = 0; i < (int)(sizeof(wcases) / sizeof(wcases[0])); i++) {
        u64 d;
        u32 s;
        fp_from_word(&wcases[i].in, &d, &s);
        ok &= check_u64("word to double", i, 0, d, wcases[i].d);
        ok &= check_u64("word to single", i, 1, s, wcases[i].s);
    }
    tap_ok(ok, "conversions");

    u64 sum, root;
    int steps;
    u32 prod;
    fp_programs(1000, &sum, &root, &steps, &prod);
    ok = check_u64("sum", 0, 0, sum, SUM_1000);
    ok &= check_u64("newton", 0, 0, root, ROOT_2);
    ok &= check_u64("newton steps", 0, 0, steps, ROOT_STEPS);
    ok &= check_u64("product", 0, 0, prod, PROD);
    tap_ok(ok, "fp_loops");
}

static void test_rounding(void)
{
    static const u64 one = D_ONE, minus_one = 0xbff0000000000000ull, three = 0x4008000000000000ull;
    /* 1/3 and -1/3 in each rounding mode. */
    static const u64 pos[4] = {0x3fd5555555555555ull, 0x3fd5555555555555ull, 0x3fd5555555555556ull,
                               0x3fd5555555555555ull};
    static const u64 neg[4] = {0xbfd5555555555555ull, 0xbfd5555555555555ull, 0xbfd5555555555555ull,
                               0xbfd5555555555556ull};
    int ok = 1;
    fp_set_fcsr(0);
    for (u32 rm = 0; rm < 4; rm++) {
        u64 r;
        fp_div_rm(&one, &three, &r, rm);
        ok &= check_u64("1/3", rm, 0, r, pos[rm]);
        fp_div_rm(&minus_one, &three, &r, rm);
        ok &= check_u64("-1/3", rm, 0, r, neg[rm]);
    }
    tap_ok(ok, "rounding_modes");
    tap_is(fp_get_fcsr(), 0, "fcsr_restored");

    /* Results and flags with every exception disabled: the flags
     * accumulate; the cause bits are gone once the trap has returned. */
    static const u64 zero = 0, five = 0x4014000000000000ull;
    u64 r[3];
    u32 fcsr[3];
    fp_div_enabled(&five, &zero, &r[0], 0);
    fcsr[0] = fp_get_fcsr();
    fp_div_enabled(&zero, &zero, &r[1], fcsr[0]);
    fcsr[1] = fp_get_fcsr();
    fp_div_enabled(&one, &three, &r[2], fcsr[1]);
    fcsr[2] = fp_get_fcsr();
    fp_set_fcsr(0);
    ok = check_u64("5/0", 0, 0, r[0], D_INF) & check_u64("5/0 fcsr", 0, 1, fcsr[0], FLAG_ZERODIV);
    ok &= check_u64("0/0", 0, 0, r[1], D_NAN) &
          check_u64("0/0 fcsr", 0, 1, fcsr[1], FLAG_ZERODIV | FLAG_INVALID);
    ok &= check_u64("1/3", 0, 0, r[2], pos[0]) &
          check_u64("1/3 fcsr", 0, 1, fcsr[2], FLAG_ZERODIV | FLAG_INVALID | FLAG_INEXACT);
    tap_ok(ok, "flags_with_exceptions_disabled");
}

static void test_fcsr(void)
{
    tap_is(fp_get_fir(), 0x30000, "fir_single_and_double");
    /* The condition codes and the flags through CTC1/CFC1. */
    fp_set_fcsr(0xfe800000 | FLAG_INEXACT | FCSR_RD);
    u32 v = fp_get_fcsr();
    fp_set_fcsr(0);
    tap_is(v, 0xfe800000 | FLAG_INEXACT | FCSR_RD, "fcsr_round_trip");
}

static void test_branches(void)
{
    tap_is(fp_bc1t_taken(10), 15, "bc1t_delay_slot_through_trampoline");
    tap_is(fp_bc1f_untaken(10), 115, "bc1f_untaken_runs_delay_slot");
    tap_is(fp_bc1tl_untaken(10), 110, "bc1tl_untaken_skips_delay_slot");
    tap_is(fp_in_branch_slot(21), 42, "fp_instruction_in_branch_delay_slot");
}

/* What a SIGFPE handler saw, sent to the parent through a pipe. */
struct fpe_report {
    int sig, code;
    u32 addr, pc, fpc_csr;
    u64 f4;
};
static int report_fd = -1;

static void on_sigfpe(int sig, siginfo_t *info, void *ctx)
{
    struct ucontext *uc = ctx;
    struct fpe_report r = {sig, info->si_code, (u32)(uintptr_t)info->si_addr,
                           (u32)uc->uc_mcontext.pc, uc->uc_mcontext.fpc_csr,
                           uc->uc_mcontext.fpregs[4]};
    write(report_fd, &r, sizeof(r));
    /* Returning would run the faulting instruction again. */
    _exit(0);
}

static void ctc1_raise(void *arg)
{
    fp_ctc1(ENABLE_ZERODIV | CAUSE_ZERODIV);
    _exit(3);
}

static void div_raise(void *arg)
{
    static const u64 seven = 0x401c000000000000ull, zero = 0;
    u64 old = 0x4045000000000000ull; /* 42: what $f4 holds before */
    fp_div_enabled(&seven, &zero, &old, ENABLE_ZERODIV);
    _exit(3);
}

/* Runs fn in a child with the SIGFPE handler installed; returns how the
 * child ended and fills *r from the handler. */
static int sigfpe_case(void (*fn)(void *), struct fpe_report *r)
{
    int fds[2];
    memset(r, 0, sizeof(*r));
    if (pipe(fds))
        return -1;
    struct sigaction sa, old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = on_sigfpe;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGFPE, &sa, &old);
    report_fd = fds[1];
    int status = in_child(fn, 0);
    sigaction(SIGFPE, &old, 0);
    close(fds[1]);
    if (read(fds[0], r, sizeof(*r)) != sizeof(*r))
        memset(r, 0, sizeof(*r));
    close(fds[0]);
    return status;
}

static void test_sigfpe(void)
{
    struct fpe_report r;
    int st = sigfpe_case(ctc1_raise, &r);
    int ok = st == 0 && r.sig == SIGFPE && r.code == FPE_FLTDIV;
    ok &= r.addr == (u32)(uintptr_t)fp_ctc1_insn && r.pc == r.addr;
    if (!ok)
        tap_diag("status %d sig %d code %d addr %#x pc %#x (ctc1 at %p)", st, r.sig, r.code, r.addr,
                 r.pc, fp_ctc1_insn);
    tap_ok(ok, "ctc1_enabled_cause_raises_sigfpe");

    st = sigfpe_case(div_raise, &r);
    ok = r.sig == SIGFPE && r.code == FPE_FLTDIV && st == 0;
    ok &= r.addr == (u32)(uintptr_t)fp_div_insn && r.pc == r.addr;
    /* The destination keeps its value; the flag is raised, the enable kept. */
    ok &= r.f4 == 0x4045000000000000ull;
    ok &= (r.fpc_csr & (FLAG_ZERODIV | ENABLE_ZERODIV)) == (FLAG_ZERODIV | ENABLE_ZERODIV);
    if (!ok)
        tap_diag("status %d sig %d code %d addr %#x pc %#x (div at %p) f4 %#llx fcsr %#x", st,
                 r.sig, r.code, r.addr, r.pc, fp_div_insn, (unsigned long long)r.f4, r.fpc_csr);
    tap_ok(ok, "enabled_division_by_zero_raises_sigfpe");

    tap_is(in_child(ctc1_raise, 0), KILLED_BY(SIGFPE), "sigfpe_default_action");
}

static void run_fn(void *fn)
{
    ((void (*)(void))fn)();
}

static void test_sigill(void)
{
    static const struct {
        void (*fn)(void);
        const char *name;
    } cases[] = {
        {fp_madd_d, "madd.d"}, {fp_recip_d, "recip.d"}, {fp_mfhc1, "mfhc1"}, {fp_cvt_l_d, "cvt.l.d"}};
    int ok = 1;
    for (int i = 0; i < (int)(sizeof(cases) / sizeof(cases[0])); i++) {
        int st = in_child(run_fn, (void *)cases[i].fn);
        if (st != KILLED_BY(SIGILL)) {
            tap_diag("%s: child ended with %d", cases[i].name, st);
            ok = 0;
        }
    }
    tap_ok(ok, "later_isa_instructions_raise_sigill");
}

/* A handler that uses FP registers and the FCSR must leave the
 * interrupted code's values alone. */
static const u64 main_value = 0x400921fb54442d18ull, other_value = 0xc000000000000000ull;
static void clobber_fp(int sig)
{
    fp_set_f20(&other_value);
    fp_set_fcsr(FCSR_RD);
}

static void child_clobbers(void *arg)
{
    u64 v;
    fp_get_f20(&v);
    fp_set_f20(&other_value);
    fp_set_fcsr(FCSR_RU);
    _exit(v == main_value ? 0 : 5);
}

static void test_context(void)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = clobber_fp;
    sigaction(SIGUSR1, &sa, &old);
    fp_set_f20(&main_value);
    fp_set_fcsr(FCSR_RZ);
    raise(SIGUSR1);
    u64 v;
    fp_get_f20(&v);
    u32 fcsr = fp_get_fcsr();
    sigaction(SIGUSR1, &old, 0);
    tap_ok(v == main_value && fcsr == FCSR_RZ, "fp_context_kept_across_signal_handler");

    int st = in_child(child_clobbers, 0);
    fp_get_f20(&v);
    fcsr = fp_get_fcsr();
    fp_set_fcsr(0);
    tap_ok(st == 0 && v == main_value && fcsr == FCSR_RZ, "fork_copies_fp_context");
}

/* The emulator's counters, from debugfs. */
static const char *const counters[] = {
    "emulated",          "loads",           "stores",          "cp1ops",
    "cp1xops",           "errors",          "ieee754_inexact", "ieee754_underflow",
    "ieee754_overflow",  "ieee754_zerodiv", "ieee754_invalidop", "ds_emul",
};
enum { EMULATED, LOADS, STORES, CP1OPS, CP1XOPS, ERRORS, INEXACT, UNDERFLOW, OVERFLOW, ZERODIV,
       INVALIDOP, DS_EMUL, NR_COUNTERS };
#define STATS_DIR "/tmp/fpdebug/mips/fpuemustats/"

static int read_counters(long long *v)
{
    for (int i = 0; i < NR_COUNTERS; i++) {
        char path[96], buf[32];
        snprintf(path, sizeof(path), STATS_DIR "%s", counters[i]);
        int fd = open(path, O_RDONLY);
        if (fd < 0)
            return 0;
        long n = read(fd, buf, sizeof(buf) - 1);
        close(fd);
        if (n <= 1 || buf[n - 1] != '\n')
            return 0;
        buf[n] = 0;
        v[i] = strtoll(buf, 0, 10);
    }
    return 1;
}

/* Runs op and checks the counters moved by exactly the deltas given. */
static int counts(const char *name, void (*op)(void), const int *delta)
{
    long long before[NR_COUNTERS], after[NR_COUNTERS];
    if (!read_counters(before))
        return tap_ok(0, "%s", name);
    op();
    if (!read_counters(after))
        return tap_ok(0, "%s", name);
    int ok = 1;
    for (int i = 0; i < NR_COUNTERS; i++)
        if (after[i] - before[i] != delta[i]) {
            tap_diag("%s: %s moved by %lld, want %d", name, counters[i], after[i] - before[i],
                     delta[i]);
            ok = 0;
        }
    return tap_ok(ok, "%s", name);
}

static void op_add4(void)
{
    static const u64 a = D_ONE, b = D_TWO;
    u64 r;
    fp_add4(&a, &b, &r);
}
static void op_third(void)
{
    static const u64 a = D_ONE, b = 0x4008000000000000ull;
    u64 r;
    fp_div_rm(&a, &b, &r, 0);
}
static void op_zerodiv(void)
{
    static const u64 a = D_ONE, b = 0;
    u64 r;
    fp_div_rm(&a, &b, &r, 0);
}
static void op_invalid(void)
{
    static const u64 a = 0, b = 0;
    u64 r;
    fp_div_rm(&a, &b, &r, 0);
}
static void op_overflow(void)
{
    static const u64 a = 0x7fe1ccf385ebc8a0ull, b = 0x3fb999999999999aull; /* 1e308 / 0.1 */
    u64 r;
    fp_div_rm(&a, &b, &r, 0);
}
static void op_underflow(void)
{
    static const u64 a = 0x000012688b70e62bull, b = 0x4008000000000000ull; /* 1e-310 / 3 */
    u64 r;
    fp_div_rm(&a, &b, &r, 0);
}
static void op_trampoline(void)
{
    fp_bc1t_taken(0);
}

static void test_statistics(void)
{
    mkdir("/tmp/fpdebug", 0755);
    int r = mount("none", "/tmp/fpdebug", "debugfs", 0, 0);
    if (!tap_ok(r == 0, "debugfs_mounted"))
        tap_diag("mount: errno %d", errno);

    int ok = 1;
    for (int i = 0; i < NR_COUNTERS; i++) {
        char path[96];
        struct stat64 st;
        snprintf(path, sizeof(path), STATS_DIR "%s", counters[i]);
        if (stat64(path, &st) || (st.st_mode & 07777) != 0444 || !S_ISREG(st.st_mode)) {
            tap_diag("%s: missing or not a read-only file", path);
            ok = 0;
        }
    }
    tap_ok(ok, "one_read_only_file_per_counter");

    /* cfc1 ctc1 ldc1 ldc1 div.d sdc1 ctc1: seven emulated, one arithmetic. */
    static const int add4[NR_COUNTERS] = {[EMULATED] = 4, [LOADS] = 2, [STORES] = 1, [CP1OPS] = 1};
    static const int third[NR_COUNTERS] = {[EMULATED] = 7, [LOADS] = 2, [STORES] = 1, [CP1OPS] = 1,
                                           [INEXACT] = 1};
    static const int zerodiv[NR_COUNTERS] = {[EMULATED] = 7, [LOADS] = 2, [STORES] = 1,
                                             [CP1OPS] = 1, [ZERODIV] = 1};
    static const int invalid[NR_COUNTERS] = {[EMULATED] = 7, [LOADS] = 2, [STORES] = 1,
                                             [CP1OPS] = 1, [INVALIDOP] = 1};
    static const int overflow[NR_COUNTERS] = {[EMULATED] = 7, [LOADS] = 2, [STORES] = 1,
                                              [CP1OPS] = 1, [INEXACT] = 1, [OVERFLOW] = 1};
    static const int underflow[NR_COUNTERS] = {[EMULATED] = 7, [LOADS] = 2, [STORES] = 1,
                                               [CP1OPS] = 1, [INEXACT] = 1, [UNDERFLOW] = 1};
    /* mtc1 mtc1 c.eq.d bc1t: four emulated, the compare arithmetic, and
     * one return through the trampoline. */
    static const int tramp[NR_COUNTERS] = {[EMULATED] = 4, [CP1OPS] = 1, [DS_EMUL] = 1};
    counts("counters_load_add_store", op_add4, add4);
    counts("counters_inexact", op_third, third);
    counts("counters_zerodiv", op_zerodiv, zerodiv);
    counts("counters_invalid", op_invalid, invalid);
    counts("counters_overflow", op_overflow, overflow);
    counts("counters_underflow", op_underflow, underflow);
    counts("counters_trampoline", op_trampoline, tramp);
    umount2("/tmp/fpdebug", 0);
}

int main(void)
{
    tap_plan("fp", 30);
    /* Before any other FP instruction of this program. */
    u32 f0, f1;
    fp_first_regs(&f0, &f1);
    tap_ok(f0 == 0x7ff80000 && f1 == 0x7ff80000, "initial_registers");
    test_tables();
    test_rounding();
    test_fcsr();
    test_branches();
    test_sigfpe();
    test_sigill();
    test_context();
    test_statistics();
    return tap_done();
}
