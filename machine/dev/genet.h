// The GENET Ethernet controller (version 2) at 0x430000 with its internal
// 10/100 PHY at MDIO address 1.
//
// Blocks as the driver uses them: system (revision 0x02010010), EXT, the two
// level-2 interrupt controllers (controller 0 drives level-1 source 25,
// controller 1 source 26), RBUF/TBUF with the optional 64-byte status blocks,
// the UniMAC (command, address, frame length, MIB counters, MDIO, magic
// packet, destination filter), and the receive (0x3000) and transmit
// (0x4000) DMA areas: 256 two-word descriptors each, 17 ring register blocks,
// the DMA control registers.
//
// Rings: indices count descriptors modulo 65536; the five transmit rings are
// served by strict priority (the lower priority value first, ring number
// breaking ties); receive uses ring 16. A frame longer than one buffer spans
// descriptors: start-of-packet on the first, end-of-packet on the last.
// While the receive DMA runs, a write to the receive producer-index register
// clears only the discard count (bits 31-16); with the DMA stopped (ring
// set-up) it sets the register. MDIO transactions complete on the write that starts
// them; an absent PHY address reads 0xffff without the fail bit. The DMA
// status reads "disabled" as soon as the enable is cleared.
//
// The PHY: identifier 0x600d84b0, 10/100 abilities, auto-negotiation that
// completes a settable delay after it starts with the partner's abilities
// (10/100 half and full, no pause) in register 5, latched-low link status,
// vendor registers 0x10-0x1f kept as written. Link changes raise the MAC's
// link-up and link-down interrupts.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "clock.h"
#include "dev/irq.h"
#include "dev/netport.h"
#include "dev/storage.h"

namespace rov {

class GenetPhy {
  public:
    static constexpr uint32_t kId = 0x600d84b0;
    static constexpr uint16_t kPartner = 0x41e1;  // ack, 10/100 half and full, 802.3

    explicit GenetPhy(EventQueue &ev);
    ~GenetPhy();
    uint16_t read(unsigned reg);
    void write(unsigned reg, uint16_t value);
    void reset();

    // The cable: with no partner the link stays down.
    void set_partner(bool present);
    bool link() const { return link_; }
    uint64_t aneg_cycles = kCpuHz / 1000;  // auto-negotiation time (1 ms)
    std::function<void(bool)> on_link;     // link went up (true) or down

  private:
    void start_aneg();
    void set_link(bool up);

    EventQueue &ev_;
    uint16_t bmcr_ = 0, adv_ = 0, lpa_ = 0;
    uint16_t vendor_[16] = {};
    uint16_t mmd_ctrl_ = 0, mmd_addr_ = 0;
    bool partner_ = true, link_ = false, latched_down_ = true, aneg_done_ = false;
    EventQueue::Id aneg_ev_ = 0;
};

class Genet : public Device {
  public:
    static constexpr uint32_t kBase = 0x10430000, kSize = 0x10000;
    static constexpr unsigned kIrq0 = 25, kIrq1 = 26;
    static constexpr uint32_t kRevision = 0x02010010;
    static constexpr unsigned kPhyAddr = 1;
    // Register offsets.
    static constexpr uint32_t kSysRev = 0x000, kSysPortCtrl = 0x004, kSysRbufFlush = 0x008;
    static constexpr uint32_t kExt = 0x080, kIntrl2_0 = 0x200, kIntrl2_1 = 0x240;
    static constexpr uint32_t kRbufCtrl = 0x300, kRbufStatus = 0x30c, kRbufChkCtrl = 0x314;
    static constexpr uint32_t kTbufCtrl = 0x600;
    static constexpr uint32_t kUmac = 0x800, kCmd = 0x808, kMac0 = 0x80c, kMac1 = 0x810,
                              kMaxFrm = 0x814, kTxFlush = 0xb34, kMib = 0xc00, kMibCtrl = 0xd80,
                              kMdioCmd = 0xe14, kRbufOvfl = 0xe1c, kMpdCtrl = 0xe20, kMpdPwHi = 0xe24,
                              kMpdPwLo = 0xe28, kRbufErr = 0xe34, kMdfErr = 0xe38, kMdfCtrl = 0xe50,
                              kMdfAddr = 0xe54;
    static constexpr uint32_t kRdma = 0x3000, kTdma = 0x4000;
    static constexpr uint32_t kRings = 0x800, kDmaCtrl = 0xc40;  // within a DMA area
    static constexpr unsigned kDescs = 256, kDefaultRing = 16;
    // Command bits.
    static constexpr uint32_t kTxEn = 1u << 0, kRxEn = 1u << 1, kPromisc = 1u << 4, kCrcFwd = 1u << 6,
                              kSwReset = 1u << 13;
    // Interrupt bits of controller 0.
    static constexpr uint32_t kIrqLinkUp = 1u << 4, kIrqLinkDown = 1u << 5, kIrqMpd = 1u << 12,
                              kIrqRxDone = 1u << 13, kIrqTxDone = 1u << 16;
    // Descriptor flags.
    static constexpr uint32_t kSop = 1u << 13, kEop = 1u << 14, kTxCsum = 1u << 4,
                              kRxMulticast = 1u << 5, kRxTooLong = 1u << 4, kRxCsumOk = 1u << 12;
    // Cost of moving one frame through the DMA engine, plus its wire time
    // at 100 Mb/s (80 ns a byte).
    static constexpr uint64_t kFrameCycles = 2000;
    static constexpr uint64_t kReplyCycles = kCpuHz / 10000;  // 100 us to the peer and back
    static constexpr uint64_t kTickCycles = kCpuHz / 1000;    // 1 ms between ticks

    Genet(Bus &bus, EventQueue &ev);
    ~Genet() override;
    const char *name() const override { return "genet"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    IrqLine irq0, irq1;
    // Raised when a magic packet is seen while detection is on.
    std::function<void()> on_magic_packet;

    void attach(std::unique_ptr<NetPort> port);
    bool open_pcap(const std::string &path, std::string &error) { return pcap_.open(path, error); }
    GenetPhy &phy() { return phy_; }
    // A frame from the wire (tests, back-ends): received after `delay`.
    void receive_later(Frame f, uint64_t delay);
    // Frames the box sent, for tests without a back-end.
    std::vector<Frame> sent;
    bool keep_sent = false;
    uint32_t mib(uint32_t offset) const { return mib_[offset / 4]; }
    // Frames sent from each transmit ring, written to this file (when set)
    // as "RING FRAMES" lines when the model ends.
    uint64_t tx_ring_frames[kDefaultRing + 1] = {};
    std::string ring_stats_path;

  private:
    struct Intc {
        uint32_t stat = 0, mask = ~0u;
    };
    uint32_t &ring_reg(uint32_t area, unsigned ring, uint32_t reg);
    uint32_t dma_reg(uint32_t area, uint32_t reg) const;
    void update_irqs();
    void raise(unsigned ctrl, uint32_t bits);
    void kick_tx();
    void tx_step();
    bool tx_ring(unsigned ring);
    void transmit(Frame &f);
    void receive(const Frame &f);
    void deliver(std::vector<Frame> &replies, uint64_t delay);
    bool accept(const Frame &f) const;
    bool magic(const Frame &f) const;
    bool csum_good(const Frame &f) const;
    void count_rx(const Frame &f);
    void count_tx(const Frame &f);
    void schedule_tick();
    void control(const std::string &cmd);
    void mdio(uint32_t cmd);

    Bus &bus_;
    EventQueue &ev_;
    GenetPhy phy_;
    StorageBlock regs_;
    Intc intc_[2];
    uint32_t cmd_ = 0, mdio_ = 0, mpd_ = 0, mib_ctrl_ = 0;
    uint32_t mib_[0x110 / 4] = {};
    uint32_t rbuf_ovfl_ = 0, rbuf_err_ = 0, mdf_err_ = 0;
    // Descriptors and ring registers of both directions.
    uint32_t area_[2][0x1000 / 4] = {};
    std::unique_ptr<NetPort> port_;
    PcapWriter pcap_;
    EventQueue::Id tx_ev_ = 0, tick_ev_ = 0;
    std::deque<EventQueue::Id> rx_evs_;
};

}  // namespace rov
