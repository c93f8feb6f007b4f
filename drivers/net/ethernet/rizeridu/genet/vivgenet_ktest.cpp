/* In-kernel cases of the GENET frame filter of the later controller
 * versions, on a register window kept in memory (the board's controller
 * has no frame filter). */
#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

#include "vivgenet.h"

namespace {

// The version-3 parameter row.
const struct vivgenet_hw_params v3_params = {
    .tx_queues = 4, .tx_bds_per_q = 32, .rx_queues = 0, .rx_bds_per_q = 0, .bp_in_en_shift = 17,
    .bp_in_mask = 0x1ffff, .hfb_filter_cnt = 48, .hfb_filter_size = 128, .qtag_mask = 0x3f,
    .tbuf_offset = 0x600, .hfb_offset = 0x8000, .hfb_reg_offset = 0xfc00, .rdma_offset = 0x10000,
    .tdma_offset = 0x11000, .words_per_bd = 2, .flags = GENET_HAS_EXT | GENET_HAS_MDIO_INTR,
};
constexpr u32 WINDOW = 0x12000;
// Receive DMA filter-to-ring mapping registers: after 256 two-word
// descriptors, the ring blocks and the control block's first 0x70 bytes.
constexpr u32 INDEX2RING = 0x10000 + 0x800 + 0x440 + 0x70;

u32 reg(const struct vivgenet_priv *priv, u32 off) { return *reinterpret_cast<const u32 *>(static_cast<char *>(priv->base) + off); }

}  // namespace

// Filters take the lowest free slot, their words, a length byte counted
// from the last filter's register down, a ring mapping and an enable bit;
// a filter too long or a full table is refused.
KTEST(genet, frame_filter_slots)
{
    auto *priv = static_cast<struct vivgenet_priv *>(kzalloc(sizeof(struct vivgenet_priv), GFP_KERNEL));
    priv->base = vzalloc(WINDOW);
    KT_EXPECT_TRUE(t, priv->base != nullptr);
    if (!priv->base) {
        kfree(priv);
        return;
    }
    priv->version = GENET_V3;
    priv->hw_params = &v3_params;
    const u32 words[3] = {0x11112222, 0x33334444, 0x55556666};

    KT_EXPECT_EQ(t, vivgenet_hfb_add_filter(priv, words, 3, 5), 0);
    KT_EXPECT_EQ(t, reg(priv, 0x8000), 0x11112222u);
    KT_EXPECT_EQ(t, reg(priv, 0x8008), 0x55556666u);
    KT_EXPECT_EQ(t, reg(priv, 0xfc00 + 0x1c + 4 * 11), 6u);  // filter 0 in the last length register
    KT_EXPECT_EQ(t, reg(priv, INDEX2RING), 5u);
    KT_EXPECT_EQ(t, reg(priv, 0xfc08), 1u);
    KT_EXPECT_EQ(t, reg(priv, 0xfc00), 1u);

    // The next one goes to filter 1: 128 words further, the next length
    // byte and mapping nibble.
    KT_EXPECT_EQ(t, vivgenet_hfb_add_filter(priv, words, 2, 2), 0);
    KT_EXPECT_EQ(t, reg(priv, 0x8000 + 128 * 4), 0x11112222u);
    KT_EXPECT_EQ(t, reg(priv, 0xfc00 + 0x1c + 4 * 11), 6u | (4u << 8));
    KT_EXPECT_EQ(t, reg(priv, INDEX2RING), 5u | (2u << 4));
    KT_EXPECT_EQ(t, reg(priv, 0xfc08), 3u);

    KT_EXPECT_EQ(t, vivgenet_hfb_add_filter(priv, words, 129, 0), -EINVAL);
    KT_EXPECT_EQ(t, reg(priv, 0xfc08), 3u);

    // Filters 32 and up are enabled in the other register; with all 48
    // taken nothing is left.
    *reinterpret_cast<u32 *>(static_cast<char *>(priv->base) + 0xfc08) = 0xffffffff;
    KT_EXPECT_EQ(t, vivgenet_hfb_add_filter(priv, words, 1, 1), 0);
    KT_EXPECT_EQ(t, reg(priv, 0xfc04), 1u);
    KT_EXPECT_EQ(t, reg(priv, 0xfc00 + 0x1c + 4 * 3), 2u);  // filter 32: register (47 - 32) / 4 = 3, byte 0
    KT_EXPECT_EQ(t, reg(priv, INDEX2RING + 16), 1u);
    *reinterpret_cast<u32 *>(static_cast<char *>(priv->base) + 0xfc04) = 0xffff;
    KT_EXPECT_EQ(t, vivgenet_hfb_add_filter(priv, words, 1, 1), -ENOMEM);

    vfree(priv->base);
    kfree(priv);
}
