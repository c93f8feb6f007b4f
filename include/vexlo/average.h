/* Exponentially weighted moving averages in fixed point. */
#pragma once

#include <vexlo/compiler.h>

struct ewma {
    unsigned long internal; /* the average scaled by 2^factor */
    unsigned long factor;   /* log2 of the fixed-point scale */
    unsigned long weight;   /* log2 of the weight: a sample counts 1/2^weight */
};

__BEGIN_C
void ewma_init(struct ewma *avg, unsigned long factor, unsigned long weight);
struct ewma *ewma_add(struct ewma *avg, unsigned long val);
__END_C

static inline unsigned long ewma_read(const struct ewma *avg) { return avg->internal >> avg->factor; }
