/* The cost of getrusage for the calling process, in virtual time, reported
 * as "utest: # bench NAME NANOSECONDS ITERATIONS" like the other
 * benchmarks (the runner turns it into guest instructions). */
#include <tap.h>
#include <unistd.h>

#define MIN_NS 100000000LL

static long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char **argv)
{
    tap_plan("rusagebench", 1);
    struct rusage ru;
    long long start = now_ns(), elapsed;
    long iterations = 0;
    int ok = 1;
    do {
        for (int i = 0; i < 256; i++)
            ok &= __syscall(__NR_getrusage, RUSAGE_SELF, (long)&ru, 0, 0, 0, 0, 0) == 0;
        iterations += 256;
        elapsed = now_ns() - start;
    } while (elapsed < MIN_NS && ok);
    tap_diag("bench getrusage %lld %ld", elapsed, iterations);
    tap_ok(ok && elapsed > 0, "getrusage_self");
    return tap_done();
}
