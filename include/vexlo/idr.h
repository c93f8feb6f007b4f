/* Number allocators: the lowest free number of a range. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

/* A least allocator: numbers below 1024, kept in a bitmap. */
struct ida {
    unsigned long bits[1024 / (8 * sizeof(unsigned long))];
};

#define DEFINE_IDA(name) struct ida name = {}

__BEGIN_C
int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask);
void ida_simple_remove(struct ida *ida, unsigned int id);
void ida_destroy(struct ida *ida);
__END_C
