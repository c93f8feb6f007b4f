/* The program break: growth, zero-filled pages, shrinking, refusals, and
 * the allocator on top of it. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <tap.h>
#include <unistd.h>

extern char _end[];

int main(void)
{
    tap_plan("brk", 8);

    unsigned long start = brk(0);
    tap_ok(start >= (uintptr_t)_end, "break_above_bss");

    unsigned long want = start + 3 * 4096 + 100;
    tap_is(brk(want), want, "grow");
    unsigned char *p = (unsigned char *)start;
    int zero = 1;
    for (unsigned long i = 0; i < want - start; i++)
        zero &= p[i] == 0;
    tap_ok(zero, "new_memory_zeroed");
    memset(p, 0x5a, want - start);
    tap_ok(p[want - start - 1] == 0x5a, "new_memory_writable");

    tap_is(brk(start), start, "shrink");
    /* Below the start of the heap the break stays where it is. */
    tap_is(brk((uintptr_t)_end - 65536), start, "below_start_refused");
    /* Memory given back and taken again is zero again. */
    brk(want);
    tap_ok(p[0] == 0 && p[want - start - 1] == 0, "regrown_memory_zeroed");
    brk(start);

    /* malloc takes its memory from the break. */
    size_t n = 200 * 1024;
    unsigned char *m = malloc(n);
    int good = m != 0;
    if (good) {
        memset(m, 0xa5, n);
        good = m[n - 1] == 0xa5 && brk(0) >= (uintptr_t)m + n;
        free(m);
    }
    tap_ok(good, "malloc_uses_break");

    return tap_done();
}
