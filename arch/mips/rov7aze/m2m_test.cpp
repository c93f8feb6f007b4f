// The memory-to-memory DMA engine through the model: a chain of three jobs
// copied in one call and in three stages, and the refusals (length 0,
// above 16 MB, overlapping regions) before the engine is touched.
#include <asm/rzd_m2m.h>
#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

KTEST(m2m, chains_and_refusals)
{
    constexpr unsigned kLen = 3000;
    auto *buf = static_cast<u8 *>(kmalloc(6 * kLen, GFP_KERNEL));
    KT_EXPECT_TRUE(t, buf != nullptr);
    if (!buf)
        return;
    for (unsigned i = 0; i < 3 * kLen; i++)
        buf[i] = u8(i * 7 + 1);
    for (int stages = 0; stages < 2; stages++) {
        memset(buf + 3 * kLen, 0, 3 * kLen);
        struct rzd_mem_dma_xfer x[3] = {};
        for (int j = 0; j < 3; j++) {
            x[j].src = buf + j * kLen;
            x[j].dst = buf + (5 - j) * kLen;  // reversed order of the blocks
            x[j].len = kLen;
            x[j].next = j < 2 ? &x[j + 1] : nullptr;
        }
        if (stages) {
            KT_EXPECT_EQ(t, rzd_mem_dma_prepare_transfer(x), 0);
            rzd_mem_dma_start_transfer();
            KT_EXPECT_EQ(t, rzd_mem_dma_complete_transfer(x), 0);
        } else {
            KT_EXPECT_EQ(t, rzd_mem_dma_transfer(x), 0);
        }
        for (int j = 0; j < 3; j++)
            KT_EXPECT_TRUE(t, memcmp(buf + (5 - j) * kLen, buf + j * kLen, kLen) == 0);
        KT_EXPECT_TRUE(t, x[0].src_mapped && x[0].dst_mapped && !x[0].inplace);
    }
    // In place: mapped once both ways, accepted by the overlap test.
    struct rzd_mem_dma_xfer in = {};
    in.src = in.dst = buf;
    in.len = 64;
    KT_EXPECT_EQ(t, rzd_mem_dma_simple_transfer(&in), 0);
    KT_EXPECT_TRUE(t, in.inplace && in.pa_src == in.pa_dst);
    // Refused before the engine runs; the bus addresses given by the caller
    // are not mapped.
    static const struct {
        u32 src, dst, len;
    } refused[] = {
        {0x1000000, 0x3000000, 0},          // nothing to copy
        {0x1000000, 0x3000000, 0x1000001},  // above 16 MB
        {0x1000000, 0x1000001, 2},          // destination inside the source
    };
    for (const auto &r : refused) {
        struct rzd_mem_dma_xfer x = {};
        x.pa_src = r.src;
        x.pa_dst = r.dst;
        x.len = r.len;
        KT_EXPECT_EQ(t, rzd_mem_dma_transfer(&x), -1);
    }
    kfree(buf);
}
