/* In-kernel cases of bitmaps and bit search on the target's 32-bit words. */
#include <vexlo/bitmap.h>
#include <vexlo/errno.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>

KTEST(bitmap, search_and_weight)
{
    unsigned long m[3] = {0, 1UL << 31, 0xffffffffUL};
    KT_EXPECT_EQ(t, find_next_bit(m, 64, 0), 63);
    KT_EXPECT_EQ(t, find_next_bit(m, 63, 0), 63);  /* never beyond nbits */
    KT_EXPECT_EQ(t, find_next_zero_bit(m, 96, 62), 62);
    KT_EXPECT_EQ(t, find_next_zero_bit(m, 96, 63), 96);  /* bits 63..95 all set */
    KT_EXPECT_EQ(t, find_last_bit(m, 70), 69);
    KT_EXPECT_EQ(t, find_last_bit(m, 0), 0);
    KT_EXPECT_EQ(t, __bitmap_weight(m, 70), 7);
    bitmap_set(m, 30, 40);
    KT_EXPECT_EQ(t, m[0], 0xc0000000UL);
    KT_EXPECT_EQ(t, m[1], 0xffffffffUL);
    KT_EXPECT_EQ(t, m[2], 0xffffffffUL);
    bitmap_clear(m, 1, 70);
    KT_EXPECT_EQ(t, m[0], 0UL);
    KT_EXPECT_EQ(t, m[2], 0xffffff80UL);
}

KTEST(bitmap, shifts_and_regions)
{
    unsigned long a[2] = {0x80000001UL, 0x1UL}, d[2];
    __bitmap_shift_left(d, a, 33, 64);
    KT_EXPECT_EQ(t, d[0], 0UL);
    KT_EXPECT_EQ(t, d[1], 0x2UL);
    __bitmap_shift_right(d, a, 31, 40);
    KT_EXPECT_EQ(t, d[0], 0x3UL);
    KT_EXPECT_EQ(t, d[1], 0UL);
    unsigned long r[2] = {1UL << 5, 0};
    KT_EXPECT_EQ(t, bitmap_allocate_region(r, 4, 2), -EBUSY);
    KT_EXPECT_EQ(t, bitmap_find_free_region(r, 64, 3), 8);
    KT_EXPECT_EQ(t, bitmap_find_free_region(r, 64, 5), 32);
    KT_EXPECT_EQ(t, r[1], 0xffffffffUL);
}

KTEST(bitmap, parsers)
{
    unsigned long m[2];
    KT_EXPECT_EQ(t, __bitmap_parse("1,00000000", 10, 0, m, 33), 0);
    KT_EXPECT_EQ(t, m[0], 0UL);
    KT_EXPECT_EQ(t, m[1], 1UL);
    KT_EXPECT_EQ(t, __bitmap_parse("1ffffffff", 9, 0, m, 64), -EOVERFLOW);
    KT_EXPECT_EQ(t, __bitmap_parselist("0-3,5,7-9", 9, 0, m, 32), 0);
    KT_EXPECT_EQ(t, m[0], 0x3afUL);
    KT_EXPECT_EQ(t, __bitmap_parselist("0-40", 4, 0, m, 32), -ERANGE);

    /* Printing into a page: the buffer is the start of a page. */
    static char page[4096] __aligned(4096);
    unsigned long p[1] = {0x2f};
    KT_EXPECT_EQ(t, bitmap_print_to_pagebuf(true, page, p, 8), 6);
    KT_EXPECT_STREQ(t, page, "0-3,5\n");
}
