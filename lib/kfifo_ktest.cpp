/* In-kernel cases of the ring buffer: wrap of the counters and records. */
#include <vexlo/errno.h>
#include <vexlo/gfp.h>
#include <vexlo/kfifo.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>

KTEST(kfifo, wrap_and_records)
{
    __kfifo f;
    KT_EXPECT_EQ(t, __kfifo_alloc(&f, 100, 1, GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, f.mask, 127);
    f.in = f.out = 0xfffffff0u;
    unsigned char in[100], out[100];
    for (unsigned i = 0; i < sizeof(in); i++)
        in[i] = i;
    KT_EXPECT_EQ(t, __kfifo_in(&f, in, 100), 100);
    KT_EXPECT_EQ(t, __kfifo_in(&f, in, 100), 28);
    KT_EXPECT_EQ(t, __kfifo_out(&f, out, 100), 100);
    KT_EXPECT_MEMEQ(t, out, in, 100);
    KT_EXPECT_EQ(t, __kfifo_used(&f), 28);
    __kfifo_reset(&f);
    KT_EXPECT_EQ(t, __kfifo_in_r(&f, in, 10, 2), 10);
    KT_EXPECT_EQ(t, __kfifo_len_r(&f, 2), 10);
    KT_EXPECT_EQ(t, __kfifo_out_r(&f, out, 4, 2), 4);
    KT_EXPECT_EQ(t, __kfifo_used(&f), 0);
    __kfifo_free(&f);

    unsigned words[12];
    KT_EXPECT_EQ(t, __kfifo_init(&f, words, sizeof(words), 4), 0);
    KT_EXPECT_EQ(t, f.mask, 7);
}
