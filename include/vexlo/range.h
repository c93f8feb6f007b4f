/* Lists of 64-bit ranges [start, end) in a caller's array; an entry whose
 * end is 0 is empty. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct range {
    u64 start;
    u64 end;
};

__BEGIN_C
int add_range(struct range *range, int az, int nr_range, u64 start, u64 end);
int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end);
void subtract_range(struct range *range, int az, u64 start, u64 end);
int clean_sort_range(struct range *range, int az);
void sort_range(struct range *range, int nr_range);
__END_C
