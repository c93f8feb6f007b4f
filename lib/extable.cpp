/* The exception table: sorted once at start-up (and per module), searched
 * on every fault on a user address. */
#include <vexlo/sort.h>

namespace {

/* Unsigned comparison: a difference could overflow. */
int cmp_ex(const void *a, const void *b)
{
    const exception_table_entry *x = static_cast<const exception_table_entry *>(a);
    const exception_table_entry *y = static_cast<const exception_table_entry *>(b);
    if (x->insn > y->insn)
        return 1;
    if (x->insn < y->insn)
        return -1;
    return 0;
}

}  // namespace

extern "C" {

void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish)
{
    sort(start, finish - start, sizeof(struct exception_table_entry), cmp_ex, NULL);
}

const struct exception_table_entry *search_extable(const struct exception_table_entry *first,
                                                   const struct exception_table_entry *last,
                                                   unsigned long value)
{
    while (first <= last) {
        const struct exception_table_entry *mid = first + ((last - first) >> 1);
        if (mid->insn < value)
            first = mid + 1;
        else if (mid->insn > value)
            last = mid - 1;
        else
            return mid;
    }
    return NULL;
}

}  // extern "C"
