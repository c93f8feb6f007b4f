/* Sequence counters over a plain word: writers (serialised by their own
 * lock) make the count odd for the length of a change; readers sample an
 * even count, read, and retry or give up when the count moved. */
#pragma once

#include <asm/barrier.h>
#include <vexlo/compiler.h>

/* The count to compare against later; an odd (in-change) count is
 * rounded down so that the retry test fails. */
static inline unsigned int raw_seqcount_begin(const unsigned int *s)
{
    unsigned int ret = READ_ONCE(*s);
    smp_rmb();
    return ret & ~1u;
}

static inline bool read_seqcount_retry(const unsigned int *s, unsigned int start)
{
    smp_rmb();
    return READ_ONCE(*s) != start;
}

static inline void write_seqcount_begin(unsigned int *s)
{
    WRITE_ONCE(*s, *s + 1);
    smp_wmb();
}

static inline void write_seqcount_end(unsigned int *s)
{
    smp_wmb();
    WRITE_ONCE(*s, *s + 1);
}
