#include <gtest/gtest.h>

#include <cstring>

#include "bus_test.h"
#include "dev/genet.h"

namespace rov {
namespace {

constexpr uint32_t G = Genet::kBase;
constexpr uint32_t kRxRing16 = G + Genet::kRdma + Genet::kRings + 16 * 0x40;
constexpr uint32_t kTxRing16 = G + Genet::kTdma + Genet::kRings + 16 * 0x40;
constexpr uint32_t kRxCtrl = G + Genet::kRdma + Genet::kDmaCtrl, kTxCtrl = G + Genet::kTdma + Genet::kDmaCtrl;

struct GenetTest : BusTest {
    EventQueue ev;
    Genet mac{bus, ev};
    GenetTest()
    {
        bus.map(Genet::kBase, Genet::kSize, &mac);
        mac.keep_sent = true;
    }
    void run_for(uint64_t cycles)
    {
        uint64_t end = ev.now() + cycles;
        while (ev.next() <= end)
            ev.advance_to(ev.next());
        ev.advance_to(end);
    }
    uint32_t mdio(bool read, unsigned addr, unsigned reg, uint16_t val = 0)
    {
        wr(G + Genet::kMdioCmd, (read ? 2u << 26 : 1u << 26) | addr << 21 | reg << 16 | val);
        wr(G + Genet::kMdioCmd, rd(G + Genet::kMdioCmd) | 1u << 29);
        return rd(G + Genet::kMdioCmd);
    }
    // Ring 16 of both directions as the driver sets them up: 128 transmit
    // descriptors from 128, 256 receive descriptors of 2048-byte buffers at
    // 0x10000 + i * 2048.
    void rings(uint32_t rbuf = 0)
    {
        wr(kTxRing16 + 0x0c, 128u << 16 | 2048);
        wr(kTxRing16 + 0x10, 128 * 2);
        wr(kTxRing16 + 0x00, 128 * 2);
        wr(kTxRing16 + 0x14, 256 * 2 - 1);
        wr(kRxRing16 + 0x0c, 256u << 16 | 2048);
        wr(kRxRing16 + 0x10, 0);
        wr(kRxRing16 + 0x00, 0);
        wr(kRxRing16 + 0x14, 256 * 2 - 1);
        for (unsigned i = 0; i < 256; i++)
            wr(G + Genet::kRdma + i * 8 + 4, 0x10000 + i * 2048);
        wr(G + Genet::kRbufCtrl, rbuf);
        wr(kRxCtrl + 0, 1u << 16);
        wr(kRxCtrl + 4, 1u | 1u << 17);
        wr(kTxCtrl + 0, 1u << 16);
        wr(kTxCtrl + 4, 1u | 1u << 17);
        wr(G + Genet::kCmd, 3);  // transmit and receive on
    }
    void send16(unsigned desc, uint32_t addr, const std::vector<uint8_t> &data, uint32_t flags)
    {
        ASSERT_TRUE(bus.write_block(addr, data.data(), uint32_t(data.size())));
        wr(G + Genet::kTdma + desc * 8, uint32_t(data.size()) << 16 | flags);
        wr(G + Genet::kTdma + desc * 8 + 4, addr);
    }
};

TEST_F(GenetTest, MdioReachesThePhyAndAbsentAddressesReadOnes)
{
    EXPECT_EQ(rd(G), Genet::kRevision);
    uint32_t id1 = mdio(true, 1, 2), id2 = mdio(true, 1, 3);
    EXPECT_EQ(id1 & (1u << 29), 0u) << "complete on the starting write";
    EXPECT_EQ((id1 & 0xffff) << 16 | (id2 & 0xffff), GenetPhy::kId);
    uint32_t absent = mdio(true, 5, 2);
    EXPECT_EQ(absent & 0xffff, 0xffffu);
    EXPECT_EQ(absent & (1u << 28), 0u) << "no fail bit";
    mdio(false, 1, 0x1f, 0x1234);
    EXPECT_EQ(mdio(true, 1, 0x1f) & 0xffff, 0x1234u) << "vendor registers keep what was written";
}

TEST_F(GenetTest, NegotiationLatchedLinkAndLinkInterrupts)
{
    wr(G + Genet::kIntrl2_0 + 0x14, Genet::kIrqLinkUp | Genet::kIrqLinkDown);
    EXPECT_EQ(mdio(true, 1, 1) & 0x24, 0u) << "negotiating: no link, not complete";
    run_for(kCpuHz / 500);
    EXPECT_TRUE(mac.irq0.level());
    EXPECT_EQ(rd(G + Genet::kIntrl2_0) & Genet::kIrqLinkUp, Genet::kIrqLinkUp);
    EXPECT_EQ(mdio(true, 1, 1) & 0x24, 0x24u);
    EXPECT_EQ(mdio(true, 1, 5) & 0xffff, GenetPhy::kPartner);
    wr(G + Genet::kIntrl2_0 + 0x08, ~0u);
    EXPECT_FALSE(mac.irq0.level());
    mac.phy().set_partner(false);
    mac.phy().set_partner(true);
    EXPECT_EQ(rd(G + Genet::kIntrl2_0) & Genet::kIrqLinkDown, Genet::kIrqLinkDown);
    run_for(kCpuHz / 500);
    EXPECT_EQ(mdio(true, 1, 1) & 4, 0u) << "the loss latches until read";
    EXPECT_EQ(mdio(true, 1, 1) & 4, 4u);
}

TEST_F(GenetTest, TransmitPadsAndInsertsTheChecksumFromTheStatusBlock)
{
    run_for(kCpuHz / 500);
    rings();
    // A 42-byte frame, sent as is: padded to 60 on the wire.
    std::vector<uint8_t> small(42, 0xab);
    send16(128, 0x1000, small, Genet::kSop | Genet::kEop);
    wr(kTxRing16 + 0x08, 1);
    run_for(kCpuHz / 1000);
    ASSERT_EQ(mac.sent.size(), 1u);
    EXPECT_EQ(mac.sent[0].size(), 60u);
    EXPECT_EQ(rd(kTxRing16 + 0x04) & 0xffff, 1u);
    EXPECT_EQ(rd(kTxRing16 + 0x00), 129u * 2) << "read pointer in words";
    EXPECT_TRUE(rd(G + Genet::kIntrl2_0) & Genet::kIrqTxDone);
    EXPECT_EQ(mac.mib(0x80 + 10 * 4), 1u) << "tx_pkts";

    // UDP over IPv4 with the status block: checksum computed from the
    // offsets in word 12, across two descriptors.
    wr(G + Genet::kTbufCtrl, 1);
    std::vector<uint8_t> f(64 + 14 + 20 + 8 + 4, 0);
    uint8_t *p = f.data() + 64;
    p[12] = 0x08;
    uint8_t ip[20] = {0x45, 0, 0, 32, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    std::memcpy(p + 14, ip, 20);
    uint8_t udp[12] = {0x12, 0x34, 0x56, 0x78, 0, 12, 0, 0, 'd', 'a', 't', 'a'};
    std::memcpy(p + 34, udp, 12);
    // The stack's pseudo-header sum sits in the checksum field already.
    uint32_t ps = 0x0a00 + 0x0001 + 0x0a00 + 0x0002 + 17 + 12;
    p[34 + 6] = uint8_t(ps >> 8), p[34 + 7] = uint8_t(ps);
    uint32_t w12 = (1u << 31) | (1u << 15) | (34u << 16) | (34u + 6);
    std::memcpy(f.data() + 48, &w12, 4);
    std::vector<uint8_t> a(f.begin(), f.begin() + 80), b(f.begin() + 80, f.end());
    send16(129, 0x2000, a, Genet::kSop | Genet::kTxCsum);
    send16(130, 0x3000, b, Genet::kEop);
    wr(kTxRing16 + 0x08, 3);
    run_for(kCpuHz / 1000);
    ASSERT_EQ(mac.sent.size(), 2u);
    const auto &out = mac.sent[1];
    ASSERT_EQ(out.size(), 60u) << "status block stripped, padded";
    uint32_t s = 0;
    s += 0x0a00 + 0x0001 + 0x0a00 + 0x0002 + 17 + 12;
    for (int i = 34; i < 46; i += 2)
        s += uint32_t(out[i]) << 8 | out[i + 1];
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    EXPECT_EQ(s, 0xffffu) << "the inserted checksum verifies";
}

TEST_F(GenetTest, ReceiveStatusBlockCrcForwardingAndDiscards)
{
    run_for(kCpuHz / 500);
    rings(1 | 2);  // 64-byte status block and 2-byte alignment
    wr(G + Genet::kCmd, 3 | Genet::kCrcFwd);
    Frame f(60, 0x11);
    f[0] = 0x01;  // multicast
    mac.receive_later(f, 0);
    run_for(1000);
    uint32_t w0 = rd(G + Genet::kRdma);
    EXPECT_EQ(w0 >> 16, 64u + 2 + 60 + 4);
    EXPECT_EQ(w0 & (Genet::kSop | Genet::kEop | Genet::kRxMulticast),
              Genet::kSop | Genet::kEop | Genet::kRxMulticast);
    uint32_t rsb;
    ASSERT_TRUE(bus.read_block(0x10000, &rsb, 4));
    EXPECT_EQ(rsb, w0) << "the status block repeats the descriptor's word";
    EXPECT_EQ(rd(kRxRing16 + 0x04), 1u);

    // A frame wider than a buffer spans two descriptors.
    wr(G + Genet::kCmd, 3);
    wr(G + Genet::kRbufCtrl, 2);
    mac.receive_later(Frame(3000, 0x22), 0);
    run_for(1000);
    EXPECT_EQ(rd(G + Genet::kRdma + 8) & (Genet::kSop | Genet::kEop), Genet::kSop);
    EXPECT_EQ(rd(G + Genet::kRdma + 16) & (Genet::kSop | Genet::kEop), Genet::kEop);
    EXPECT_EQ(rd(kRxRing16 + 0x04), 3u);

    // The ring fills (consumer left at 0): the rest are discarded and
    // counted in bits 31-16; a write clears only that count.
    for (int i = 0; i < 260; i++)
        mac.receive_later(Frame(60, 0x33), 0);
    run_for(1000);
    uint32_t prod = rd(kRxRing16 + 0x04);
    EXPECT_EQ(prod & 0xffff, 256u);
    EXPECT_EQ(prod >> 16, 7u);
    wr(kRxRing16 + 0x04, 0);
    EXPECT_EQ(rd(kRxRing16 + 0x04), 256u);
    // With the receive DMA stopped the ring is set up again from 0, so
    // the driver's fresh count and the hardware's agree.
    wr(kRxCtrl + 4, 0);
    wr(kRxRing16 + 0x04, 0);
    EXPECT_EQ(rd(kRxRing16 + 0x04), 0u);
}

TEST_F(GenetTest, DestinationFilterAndDmaStatus)
{
    run_for(kCpuHz / 500);
    rings(2);
    // Entry 0: broadcast only.
    wr(G + Genet::kMdfAddr, 0xffff);
    wr(G + Genet::kMdfAddr + 4, 0xffffffff);
    wr(G + Genet::kMdfCtrl, 1u << 16);
    Frame other(60, 0);
    other[0] = 0x02;
    Frame bcast(60, 0xff);
    mac.receive_later(other, 0);
    mac.receive_later(bcast, 10);
    run_for(1000);
    EXPECT_EQ(rd(kRxRing16 + 0x04), 1u) << "only the broadcast frame passes";
    wr(G + Genet::kCmd, 3 | Genet::kPromisc);
    mac.receive_later(other, 0);
    run_for(1000);
    EXPECT_EQ(rd(kRxRing16 + 0x04), 2u) << "promiscuous takes everything";

    EXPECT_EQ(rd(kTxCtrl + 8) & 1, 0u);
    wr(kTxCtrl + 4, 0);
    EXPECT_EQ(rd(kTxCtrl + 8) & 1, 1u) << "disabled at once";
}

}  // namespace
}  // namespace rov
