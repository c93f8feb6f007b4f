// Lists of 64-bit ranges kept in a fixed array by their user.
#include <vexlo/printk.h>
#include <vexlo/range.h>
#include <vexlo/sort.h>

namespace {

int cmp_range(const void *x1, const void *x2)
{
    auto *r1 = static_cast<const range *>(x1), *r2 = static_cast<const range *>(x2);
    if (r1->start < r2->start)
        return -1;
    if (r1->start > r2->start)
        return 1;
    return 0;
}

}  // namespace

extern "C" {

int add_range(struct range *range, int az, int nr_range, u64 start, u64 end)
{
    if (start >= end)
        return nr_range;
    if (nr_range >= az)
        return nr_range;
    range[nr_range].start = start;
    range[nr_range].end = end;
    return nr_range + 1;
}

int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end)
{
    if (start >= end)
        return nr_range;
    // Fold in every entry that overlaps or touches the new range.
    for (int i = 0; i < nr_range; i++) {
        if (!range[i].end)
            continue;
        u64 common_start = start > range[i].start ? start : range[i].start;
        u64 common_end = end < range[i].end ? end : range[i].end;
        if (common_start > common_end)
            continue;
        if (range[i].start < start)
            start = range[i].start;
        if (range[i].end > end)
            end = range[i].end;
        for (int j = i; j < nr_range - 1; j++)
            range[j] = range[j + 1];
        range[nr_range - 1].start = 0;
        range[nr_range - 1].end = 0;
        nr_range--;
        i--;
    }
    return add_range(range, az, nr_range, start, end);
}

void subtract_range(struct range *range, int az, u64 start, u64 end)
{
    if (start >= end)
        return;
    for (int j = 0; j < az; j++) {
        if (!range[j].end)
            continue;
        if (start <= range[j].start && end >= range[j].end) {
            range[j].start = 0;
            range[j].end = 0;
            continue;
        }
        if (start <= range[j].start && end < range[j].end && range[j].start < end) {
            range[j].start = end;
            continue;
        }
        if (start > range[j].start && end >= range[j].end && range[j].end > start) {
            range[j].end = start;
            continue;
        }
        if (start > range[j].start && end < range[j].end) {
            // Split: the upper part goes into the first empty slot.
            int i;
            for (i = 0; i < az; i++)
                if (range[i].end == 0)
                    break;
            if (i < az) {
                range[i].end = range[j].end;
                range[i].start = end;
            } else {
                printk(KERN_ERR "%s: run out of slot in ranges\n", "subtract_range");
            }
            range[j].end = start;
            continue;
        }
    }
}

int clean_sort_range(struct range *range, int az)
{
    int i, j, k = az - 1, nr_range = az;
    for (i = 0; i < k; i++) {
        if (range[i].end)
            continue;
        for (j = k; j > i; j--) {
            if (range[j].end) {
                k = j;
                break;
            }
        }
        if (j == i)
            break;
        range[i] = range[k];
        range[k].start = 0;
        range[k].end = 0;
        k--;
    }
    for (i = 0; i < az; i++) {
        if (!range[i].end) {
            nr_range = i;
            break;
        }
    }
    sort(range, nr_range, sizeof(struct range), cmp_range, nullptr);
    return nr_range;
}

void sort_range(struct range *range, int nr_range)
{
    sort(range, nr_range, sizeof(struct range), cmp_range, nullptr);
}

}  // extern "C"
