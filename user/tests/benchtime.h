/* Timing loop of the bench programs: an operation repeated in batches for
 * at least 100 ms of the monotonic clock, reported as
 *
 *   utest: # bench NAME NANOSECONDS ITERATIONS
 *
 * (the runner turns time into guest instructions with the model's clock). */
#ifndef UTEST_BENCHTIME_H
#define UTEST_BENCHTIME_H

#include <tap.h>
#include <unistd.h>

#define BENCH_MIN_NS 100000000LL

static inline long long bench_now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* Reports and returns whether every call of op succeeded; each call
 * counts as `units` iterations (a bulk write reported per KiB). */
static inline int measure_units(const char *name, int (*op)(void), int batch, int units)
{
    long long start = bench_now_ns(), elapsed;
    long iterations = 0;
    int ok = 1;
    do {
        for (int i = 0; i < batch; i++)
            ok &= op();
        iterations += (long)batch * units;
        elapsed = bench_now_ns() - start;
    } while (elapsed < BENCH_MIN_NS && ok);
    tap_diag("bench %s %lld %ld", name, elapsed, iterations);
    return ok && elapsed > 0;
}

static inline int measure(const char *name, int (*op)(void), int batch) { return measure_units(name, op, batch, 1); }

#endif
