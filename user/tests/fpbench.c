/* Costs of FP emulation, in virtual time: one add.d and one div.d, each
 * alone in its trap; an add.d within a run of sixteen emulated in one trap;
 * and the bare call the others are made through. Each is repeated for at
 * least 100 ms and reported as
 *
 *   utest: # bench NAME NANOSECONDS ITERATIONS
 *
 * (the runner turns time into guest instructions with the model's clock). */
#include <stdint.h>
#include <tap.h>
#include <unistd.h>

/* Time from the processor's cycle counter (Count, which runs at half the
 * 540 MHz processor clock), read with RDHWR $2: the kernel emulates it, so
 * the measurement needs nothing from the clock code. */
#define COUNT_HZ 270000000LL
#define MIN_COUNTS (COUNT_HZ / 10)

void fpb_setup(const uint64_t *a, const uint64_t *b);
void fpb_none(void);
void fpb_add_d(void);
void fpb_div_d(void);
void fpb_add_d_x16(void);

static uint32_t counts(void)
{
    uint32_t v;
    __asm__ volatile(".set push\n\t.set mips32r2\n\trdhwr %0, $2\n\t.set pop" : "=r"(v));
    return v;
}

/* Calls op in batches for at least 100 ms; each call counts as `per`
 * operations. */
static int measure(const char *name, void (*op)(void), int per)
{
    uint32_t start = counts(), elapsed;
    long iterations = 0;
    do {
        for (int i = 0; i < 64; i++)
            op();
        iterations += 64;
        elapsed = counts() - start;
    } while (elapsed < MIN_COUNTS);
    tap_diag("bench %s %lld %ld", name, elapsed * 1000000000LL / COUNT_HZ, iterations * per);
    return elapsed > 0;
}

int main(void)
{
    static const uint64_t one = 0x3ff0000000000000ull, three = 0x4008000000000000ull;
    tap_plan("fpbench", 4);
    fpb_setup(&one, &three);
    tap_ok(measure("fp_call_only", fpb_none, 1), "call_only");
    tap_ok(measure("fp_add_d", fpb_add_d, 1), "add_d");
    tap_ok(measure("fp_div_d", fpb_div_d, 1), "div_d");
    tap_ok(measure("fp_add_d_in_run_of_16", fpb_add_d_x16, 16), "add_d_in_run");
    return tap_done();
}
