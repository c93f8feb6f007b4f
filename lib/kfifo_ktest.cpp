/* In-kernel cases of the ring buffer: wrap of the counters and records. */
#include <vexlo/errno.h>
#include <vexlo/gfp.h>
#include <vexlo/kfifo.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>
#include <vexlo/mm.h>
#include <vexlo/scatterlist.h>
#include <asm/uaccess.h>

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

// User copies move whole elements and report what moved; a range that
// fails the address check copies nothing and gives -EFAULT. DMA
// descriptions cover the free or used bytes in one entry, or two when
// they wrap.
KTEST(kfifo, user_copies_and_dma)
{
    struct __kfifo f;
    KT_EXPECT_EQ(t, __kfifo_alloc(&f, 16, 1, GFP_KERNEL), 0);
    static char src[32] = "abcdefghijklmnopqrstuvwxyz";
    static char dst[32];
    unsigned copied;
    unsigned long old = get_fs();
    set_fs(KERNEL_DS);  // kernel buffers stand in for user ones
    KT_EXPECT_EQ(t, __kfifo_from_user(&f, src, 20, &copied), 0);
    KT_EXPECT_EQ(t, copied, 16u);  // limited to the free space
    KT_EXPECT_EQ(t, __kfifo_to_user(&f, dst, 10, &copied), 0);
    KT_EXPECT_EQ(t, copied, 10u);
    KT_EXPECT_MEMEQ(t, dst, src, 10);
    KT_EXPECT_EQ(t, __kfifo_from_user_r(&f, src, 5, &copied, 1), 0);  // wraps round the end
    KT_EXPECT_EQ(t, copied, 5u);
    KT_EXPECT_EQ(t, __kfifo_to_user(&f, dst, 6, &copied), 0);  // the rest of the bytes
    KT_EXPECT_EQ(t, __kfifo_to_user_r(&f, dst, 3, &copied, 1), 0);  // truncated, record consumed
    KT_EXPECT_EQ(t, copied, 3u);
    KT_EXPECT_MEMEQ(t, dst, "abc", 3);
    KT_EXPECT_EQ(t, __kfifo_used(&f), 0u);
    // A kernel address under the user limit fails the check: nothing moves.
    set_fs(USER_DS);
    KT_EXPECT_EQ(t, __kfifo_from_user(&f, src, 4, &copied), -EFAULT);
    KT_EXPECT_EQ(t, copied, 0u);
    KT_EXPECT_EQ(t, __kfifo_used(&f), 0u);
    KT_EXPECT_EQ(t, __kfifo_in(&f, src, 4), 4u);
    KT_EXPECT_EQ(t, __kfifo_to_user(&f, dst, 4, &copied), -EFAULT);
    KT_EXPECT_EQ(t, __kfifo_used(&f), 4u);
    set_fs(old);

    // in and out are at 26 and 22 (mod 16: 10 and 6): used bytes sit in one
    // run, the free space wraps.
    struct scatterlist sg[2];
    sg_init_table(sg, 2);
    KT_EXPECT_EQ(t, __kfifo_dma_out_prepare(&f, sg, 2, 100), 1u);
    KT_EXPECT_EQ(t, sg[0].length, 4u);
    KT_EXPECT_EQ(t, sg[0].offset, offset_in_page((char *)f.data + 6));
    sg_init_table(sg, 2);
    KT_EXPECT_EQ(t, __kfifo_dma_in_prepare(&f, sg, 2, 100), 2u);
    KT_EXPECT_EQ(t, sg[0].length + sg[1].length, 12u);
    KT_EXPECT_EQ(t, sg[1].offset, offset_in_page(f.data));
    // A record through DMA: prepare after its header, then commit.
    __kfifo_reset(&f);
    sg_init_table(sg, 2);
    KT_EXPECT_EQ(t, __kfifo_dma_in_prepare_r(&f, sg, 2, 20, 1), 0u);  // does not fit
    KT_EXPECT_EQ(t, __kfifo_dma_in_prepare_r(&f, sg, 2, 7, 1), 1u);
    memcpy((char *)f.data + 1, "payload", 7);
    __kfifo_dma_in_finish_r(&f, 7, 1);
    KT_EXPECT_EQ(t, __kfifo_len_r(&f, 1), 7u);
    KT_EXPECT_EQ(t, __kfifo_dma_out_prepare_r(&f, sg, 2, 7, 1), 1u);
    __kfifo_dma_out_finish_r(&f, 1);
    KT_EXPECT_EQ(t, __kfifo_used(&f), 0u);
    __kfifo_free(&f);
}
