#include "dev/genet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "log.h"
#include "mem/bus.h"

namespace rov {

// ---- PHY ----

namespace {
constexpr uint16_t kBmcrDefault = 0x3100;  // auto-negotiation on, 100 Mb/s, full duplex
constexpr uint16_t kAdvDefault = 0x01e1;   // 10/100 half and full, 802.3
constexpr uint16_t kBmsrBase = 0x7809;     // 10/100 abilities, auto-negotiation, extended
}  // namespace

GenetPhy::GenetPhy(EventQueue &ev) : ev_(ev) { reset(); }

GenetPhy::~GenetPhy() { ev_.cancel(aneg_ev_); }

void GenetPhy::reset()
{
    bmcr_ = kBmcrDefault;
    adv_ = kAdvDefault;
    std::fill(std::begin(vendor_), std::end(vendor_), 0);
    mmd_ctrl_ = mmd_addr_ = 0;
    start_aneg();
}

void GenetPhy::set_link(bool up)
{
    if (up == link_)
        return;
    link_ = up;
    if (!up)
        latched_down_ = true;
    if (on_link)
        on_link(up);
}

void GenetPhy::start_aneg()
{
    ev_.cancel(aneg_ev_);
    aneg_ev_ = 0;
    aneg_done_ = false;
    lpa_ = 0;
    set_link(false);
    if (!partner_ || (bmcr_ & 0x0800))
        return;
    if (!(bmcr_ & 0x1000)) {
        // Forced mode: the link comes up at once at the chosen speed.
        set_link(true);
        return;
    }
    aneg_ev_ = ev_.schedule_in(aneg_cycles, [this] {
        aneg_ev_ = 0;
        aneg_done_ = true;
        lpa_ = kPartner;
        set_link(true);
    });
}

void GenetPhy::set_partner(bool present)
{
    partner_ = present;
    start_aneg();
}

uint16_t GenetPhy::read(unsigned reg)
{
    switch (reg) {
    case 0:
        return bmcr_;
    case 1: {
        uint16_t v = kBmsrBase | (aneg_done_ ? 0x20 : 0) | (link_ && !latched_down_ ? 0x04 : 0);
        latched_down_ = false;
        return v;
    }
    case 2:
        return kId >> 16;
    case 3:
        return kId & 0xffff;
    case 4:
        return adv_;
    case 5:
        return lpa_;
    case 6:
        return aneg_done_ ? 1 : 0;  // partner auto-negotiation able
    case 13:
        return mmd_ctrl_;
    case 14:
        return (mmd_ctrl_ & 0xc000) ? 0 : mmd_addr_;
    default:
        if (reg >= 0x10 && reg < 0x20)
            return vendor_[reg - 0x10];
        return 0;
    }
}

void GenetPhy::write(unsigned reg, uint16_t value)
{
    switch (reg) {
    case 0:
        if (value & 0x8000) {
            reset();
            return;
        }
        {
            uint16_t old = bmcr_;
            bmcr_ = value & ~0x0200;
            bool restart = (value & 0x0200) || ((old ^ bmcr_) & 0x1800) ||
                           (!(bmcr_ & 0x1000) && ((old ^ bmcr_) & 0x2100));
            if (restart)
                start_aneg();
        }
        return;
    case 4:
        adv_ = value;
        return;
    case 13:
        mmd_ctrl_ = value;
        return;
    case 14:
        if (!(mmd_ctrl_ & 0xc000))
            mmd_addr_ = value;
        return;
    default:
        if (reg >= 0x10 && reg < 0x20)
            vendor_[reg - 0x10] = value;
        return;
    }
}

// ---- MAC ----

namespace {
constexpr uint32_t kRingRdPtr = 0x00, kRingIdxA = 0x04, kRingIdxB = 0x08, kRingSize = 0x0c,
                   kRingStart = 0x10, kRingEnd = 0x14;
// Transmit: A is the consumer index (hardware), B the producer (driver).
// Receive: A is the producer index (hardware), B the consumer (driver).
constexpr uint32_t kDmaRingCfg = 0x00, kDmaCtl = 0x04, kDmaStatus = 0x08, kDmaPrio0 = 0x34;

uint32_t crc32(const uint8_t *p, size_t n)
{
    uint32_t c = ~0u;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++)
            c = (c >> 1) ^ (0xedb88320u & -(c & 1));
    }
    return ~c;
}

uint32_t sum16(const uint8_t *p, size_t n, uint32_t s = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        s += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1)
        s += uint32_t(p[n - 1]) << 8;
    return s;
}

uint16_t fold(uint32_t s)
{
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return uint16_t(s);
}

unsigned bucket(size_t len)
{
    static const size_t top[] = {64, 127, 255, 511, 1023, 1518, 1522, 2047, 4095, 9216};
    for (unsigned i = 0; i < 10; i++)
        if (len <= top[i])
            return i;
    return 9;
}
}  // namespace

Genet::Genet(Bus &bus, EventQueue &ev) : bus_(bus), ev_(ev), phy_(ev), regs_("genet")
{
    phy_.on_link = [this](bool up) { raise(0, up ? kIrqLinkUp : kIrqLinkDown); };
    std::string unused;
    port_ = NetPort::open("", unused);
    reset();
}

Genet::~Genet()
{
    if (!ring_stats_path.empty()) {
        if (FILE *f = std::fopen(ring_stats_path.c_str(), "w")) {
            for (unsigned r = 0; r <= kDefaultRing; r++)
                if (tx_ring_frames[r])
                    std::fprintf(f, "%u %llu\n", r, (unsigned long long)tx_ring_frames[r]);
            std::fclose(f);
        }
    }
    ev_.cancel(tx_ev_);
    ev_.cancel(tick_ev_);
    for (auto id : rx_evs_)
        ev_.cancel(id);
}

void Genet::reset()
{
    ev_.cancel(tx_ev_);
    ev_.cancel(tick_ev_);
    tx_ev_ = tick_ev_ = 0;
    regs_.reset();
    intc_[0] = intc_[1] = Intc{};
    cmd_ = mdio_ = mpd_ = mib_ctrl_ = 0;
    std::fill(std::begin(mib_), std::end(mib_), 0);
    rbuf_ovfl_ = rbuf_err_ = mdf_err_ = 0;
    for (auto &a : area_)
        std::fill(std::begin(a), std::end(a), 0);
    // The DMA engines start disabled.
    area_[0][(kDmaCtrl + kDmaStatus) / 4] = 1;
    area_[1][(kDmaCtrl + kDmaStatus) / 4] = 1;
    update_irqs();
}

void Genet::attach(std::unique_ptr<NetPort> port)
{
    port_ = std::move(port);
    schedule_tick();
}

uint32_t &Genet::ring_reg(uint32_t area, unsigned ring, uint32_t reg)
{
    return area_[area][(kRings + ring * 0x40 + reg) / 4];
}

uint32_t Genet::dma_reg(uint32_t area, uint32_t reg) const { return area_[area][(kDmaCtrl + reg) / 4]; }

void Genet::update_irqs()
{
    irq0.set(intc_[0].stat & ~intc_[0].mask);
    irq1.set(intc_[1].stat & ~intc_[1].mask);
}

void Genet::raise(unsigned ctrl, uint32_t bits)
{
    intc_[ctrl].stat |= bits;
    update_irqs();
}

uint32_t Genet::read(uint32_t offset, unsigned size)
{
    uint32_t off = offset & ~3u;
    uint32_t v;
    if (off == kSysRev)
        v = kRevision;
    else if (off >= kIntrl2_0 && off < kIntrl2_1 + 0x40) {
        Intc &c = intc_[off >= kIntrl2_1];
        switch (off & 0x3f) {
        case 0x00:
            v = c.stat;
            break;
        case 0x0c:
            v = c.mask;
            break;
        default:
            v = 0;
        }
    } else if (off == kRbufStatus)
        v = (mpd_ & 1) ? 1 : 0;  // wake-on-LAN mode ready while detection is on
    else if (off == kCmd)
        v = cmd_;
    else if (off == kMdioCmd)
        v = mdio_;
    else if (off == kMpdCtrl)
        v = mpd_;
    else if (off >= kMib && off < kMib + sizeof mib_)
        v = mib_[(off - kMib) / 4];
    else if (off == kMibCtrl)
        v = mib_ctrl_;
    else if (off == kRbufOvfl)
        v = rbuf_ovfl_;
    else if (off == kRbufErr)
        v = rbuf_err_;
    else if (off == kMdfErr)
        v = mdf_err_;
    else if (off >= kRdma && off < kTdma + 0x1000)
        v = area_[off >= kTdma][(off & 0xfff) / 4];
    else
        v = regs_.read(off, 4);
    return sub_read(v, offset, size);
}

void Genet::write(uint32_t offset, unsigned size, uint32_t value)
{
    uint32_t off = offset & ~3u;
    if (size < 4)
        value = sub_merge(read(off, 4), offset, size, value);
    if (off == kSysRev)
        return;
    if (off >= kIntrl2_0 && off < kIntrl2_1 + 0x40) {
        Intc &c = intc_[off >= kIntrl2_1];
        switch (off & 0x3f) {
        case 0x04:
            c.stat |= value;
            break;
        case 0x08:
            c.stat &= ~value;
            break;
        case 0x10:
            c.mask |= value;
            break;
        case 0x14:
            c.mask &= ~value;
            break;
        }
        update_irqs();
        return;
    }
    if (off == kCmd) {
        bool rx_was = cmd_ & kRxEn;
        // A software reset takes effect at once and the bit reads back 0.
        cmd_ = (value & kSwReset) ? 0 : value;
        if (!rx_was && (cmd_ & kRxEn))
            schedule_tick();
        if (cmd_ & kTxEn)
            kick_tx();
        return;
    }
    if (off == kMdioCmd)
        return mdio(value);
    if (off == kMpdCtrl) {
        mpd_ = value;
        return;
    }
    if (off == kMibCtrl) {
        mib_ctrl_ = value;
        if (value & 1)
            std::fill(mib_, mib_ + 0x80 / 4, 0);
        if (value & 2)
            std::fill(mib_ + 0x80 / 4, mib_ + 0xf4 / 4, 0);
        if (value & 4)
            std::fill(mib_ + 0xf4 / 4, std::end(mib_), 0);
        return;
    }
    if ((off >= kMib && off < kMib + sizeof mib_) || off == kRbufStatus)
        return;  // read-only
    if (off == kRbufOvfl || off == kRbufErr || off == kMdfErr) {
        (off == kRbufOvfl ? rbuf_ovfl_ : off == kRbufErr ? rbuf_err_ : mdf_err_) = value;
        return;
    }
    if (off >= kRdma && off < kTdma + 0x1000) {
        unsigned a = off >= kTdma;
        uint32_t r = off & 0xfff;
        if (r == kDmaCtrl + kDmaStatus)
            return;
        if (a == 0 && r >= kRings && r < kRings + 17 * 0x40 && (r & 0x3f) == kRingIdxA &&
            (dma_reg(0, kDmaCtl) & 1)) {
            // The receive producer index while the DMA runs: only the
            // discard count clears. With the DMA stopped the ring is being
            // set up and the write sets the index.
            area_[0][r / 4] &= 0xffff;
            return;
        }
        area_[a][r / 4] = value;
        if (r == kDmaCtrl + kDmaCtl) {
            // The status follows the enable at once.
            area_[a][(kDmaCtrl + kDmaStatus) / 4] = (value & 1) ? 0 : 1;
        }
        if (a == 1)
            kick_tx();
        return;
    }
    regs_.write(off, 4, value);
}

void Genet::mdio(uint32_t cmd)
{
    mdio_ = cmd;
    if (!(cmd & (1u << 29)))
        return;
    unsigned addr = (cmd >> 21) & 31, reg = (cmd >> 16) & 31;
    uint32_t data = cmd & 0xffff;
    if (cmd & (1u << 27))
        data = addr == kPhyAddr ? phy_.read(reg) : 0xffff;
    else if ((cmd & (1u << 26)) && addr == kPhyAddr)
        phy_.write(reg, uint16_t(data));
    mdio_ = (cmd & ~((1u << 29) | (1u << 28) | 0xffff)) | data;
}

// ---- transmit ----

void Genet::kick_tx()
{
    if (tx_ev_ || !(cmd_ & kTxEn) || !(dma_reg(1, kDmaCtl) & 1))
        return;
    tx_ev_ = ev_.schedule_in(kFrameCycles, [this] {
        tx_ev_ = 0;
        tx_step();
    });
}

void Genet::tx_step()
{
    if (!(cmd_ & kTxEn) || !(dma_reg(1, kDmaCtl) & 1))
        return;
    // Strict priority: the lowest priority value with work goes first.
    int best = -1;
    unsigned best_prio = 0;
    uint32_t cfg = dma_reg(1, kDmaRingCfg), ctrl = dma_reg(1, kDmaCtl);
    for (unsigned r = 0; r <= kDefaultRing; r++) {
        if (!(cfg & (1u << r)) || !(ctrl & (1u << (r + 1))))
            continue;
        uint32_t pending = (ring_reg(1, r, kRingIdxB) - ring_reg(1, r, kRingIdxA)) & 0xffff;
        if (!pending)
            continue;
        unsigned prio = (dma_reg(1, kDmaPrio0 + (r / 6) * 4) >> ((r % 6) * 5)) & 31;
        if (best < 0 || prio < best_prio)
            best = int(r), best_prio = prio;
    }
    if (best < 0)
        return;
    if (tx_ring(unsigned(best)))
        kick_tx();
}

// Sends the next frame of `ring`; false when the ring holds no whole frame.
bool Genet::tx_ring(unsigned ring)
{
    uint32_t &cons = ring_reg(1, ring, kRingIdxA);
    uint32_t &rdptr = ring_reg(1, ring, kRingRdPtr);
    uint32_t pending = (ring_reg(1, ring, kRingIdxB) - cons) & 0xffff;
    uint32_t start = ring_reg(1, ring, kRingStart), end = ring_reg(1, ring, kRingEnd);
    Frame f;
    uint32_t ptr = rdptr, first_flags = 0;
    unsigned used = 0;
    bool eop = false;
    while (used < pending && !eop) {
        if (ptr / 2 >= kDescs) {
            guest_error("genet: transmit ring %u pointer 0x%x outside the descriptors", ring, ptr);
            return false;
        }
        uint32_t w0 = area_[1][ptr], addr = area_[1][ptr + 1];
        uint32_t len = w0 >> 16;
        if (used == 0)
            first_flags = w0;
        size_t at = f.size();
        f.resize(at + len);
        if (len && !bus_.read_block(addr, f.data() + at, len)) {
            guest_error("genet: transmit buffer 0x%08x outside memory", addr);
            f.resize(at);
        }
        eop = w0 & kEop;
        used++;
        ptr = ptr + 2 > end ? start : ptr + 2;
    }
    if (!eop)
        return false;  // the rest of the frame is not handed over yet
    rdptr = ptr;
    cons = (cons + used) & 0xffff;
    raise(ring == kDefaultRing ? 0 : 1, ring == kDefaultRing ? kIrqTxDone : 1u << ring);
    tx_ring_frames[ring]++;
    if (regs_.word(kTbufCtrl) & 1) {
        // The transmit status block: checksum insertion, then stripped.
        if (f.size() < 64) {
            guest_error("genet: transmit frame shorter than its status block");
            return true;
        }
        uint32_t w12;
        std::memcpy(&w12, f.data() + 48, 4);
        f.erase(f.begin(), f.begin() + 64);
        if ((first_flags & kTxCsum) && (w12 & (1u << 31))) {
            uint32_t s = (w12 >> 16) & 0x7fff, at = w12 & 0x7fff;
            if (s < f.size() && at + 2 <= f.size()) {
                uint16_t c = uint16_t(~fold(sum16(f.data() + s, f.size() - s)));
                if (c == 0 && (w12 & (1u << 15)))
                    c = 0xffff;
                f[at] = uint8_t(c >> 8);
                f[at + 1] = uint8_t(c);
            }
        }
    }
    transmit(f);
    return true;
}

void Genet::transmit(Frame &f)
{
    if (f.size() < 60)
        f.resize(60, 0);  // the MAC pads short frames on the wire
    count_tx(f);
    if (keep_sent)
        sent.push_back(f);
    // Without a link the frame goes nowhere, so the capture does not show it.
    std::vector<Frame> replies;
    if (phy_.link()) {
        pcap_.write(ev_.now(), f.data(), f.size());
        port_->send(f, replies);
    }
    deliver(replies, kReplyCycles);
}

void Genet::count_tx(const Frame &f)
{
    uint32_t *t = mib_ + 0x80 / 4;
    size_t wire = f.size() + 4;
    t[bucket(wire)]++;
    t[10]++;  // packets
    if (f[0] & 1)
        (f[0] == 0xff && f[1] == 0xff && f[2] == 0xff ? t[12] : t[11])++;
    else
        t[28]++;  // unicast
    t[26] += uint32_t(wire);  // bytes
    t[27]++;                  // good packets
}

// ---- receive ----

void Genet::schedule_tick()
{
    if (tick_ev_ || !port_ || !port_->wants_ticks() || !(cmd_ & kRxEn))
        return;
    tick_ev_ = ev_.schedule_in(kTickCycles, [this] {
        tick_ev_ = 0;
        if (!(cmd_ & kRxEn) || !port_->wants_ticks())
            return;
        std::vector<Frame> replies;
        if (phy_.link())
            port_->tick(replies);
        deliver(replies, 0);
        schedule_tick();
    });
}

void Genet::deliver(std::vector<Frame> &replies, uint64_t delay)
{
    for (size_t i = 0; i < replies.size(); i++)
        receive_later(std::move(replies[i]), delay + i * kFrameCycles);
}

void Genet::receive_later(Frame f, uint64_t delay)
{
    auto id = std::make_shared<EventQueue::Id>();
    *id = ev_.schedule_in(delay, [this, f = std::move(f), id] {
        rx_evs_.erase(std::remove(rx_evs_.begin(), rx_evs_.end(), *id), rx_evs_.end());
        receive(f);
    });
    rx_evs_.push_back(*id);
}

bool Genet::accept(const Frame &f) const
{
    uint32_t ctrl = regs_.word(kMdfCtrl);
    // With no entry enabled the filter lets everything through.
    if ((cmd_ & kPromisc) || !(ctrl & 0x1ffff))
        return true;
    for (unsigned n = 0; n < 17; n++) {
        if (!(ctrl & (1u << (16 - n))))
            continue;
        uint32_t a = regs_.word(kMdfAddr + n * 8), b = regs_.word(kMdfAddr + n * 8 + 4);
        uint8_t e[6] = {uint8_t(a >> 8), uint8_t(a), uint8_t(b >> 24), uint8_t(b >> 16), uint8_t(b >> 8),
                        uint8_t(b)};
        if (std::memcmp(e, f.data(), 6) == 0)
            return true;
    }
    return false;
}

bool Genet::magic(const Frame &f) const
{
    uint32_t m0 = regs_.word(kMac0), m1 = regs_.word(kMac1);
    uint8_t mac[6] = {uint8_t(m0 >> 24), uint8_t(m0 >> 16), uint8_t(m0 >> 8), uint8_t(m0),
                      uint8_t(m1 >> 8), uint8_t(m1)};
    uint32_t ph = regs_.word(kMpdPwHi), pl = regs_.word(kMpdPwLo);
    uint8_t pw[6] = {uint8_t(ph >> 8), uint8_t(ph), uint8_t(pl >> 24), uint8_t(pl >> 16), uint8_t(pl >> 8),
                     uint8_t(pl)};
    bool want_pw = mpd_ & (1u << 27);
    for (size_t i = 0; i + 6 + 96 + (want_pw ? 6 : 0) <= f.size(); i++) {
        bool ok = std::all_of(f.begin() + i, f.begin() + i + 6, [](uint8_t b) { return b == 0xff; });
        for (unsigned k = 0; ok && k < 16; k++)
            ok = std::memcmp(f.data() + i + 6 + k * 6, mac, 6) == 0;
        if (ok && want_pw)
            ok = std::memcmp(f.data() + i + 102, pw, 6) == 0;
        if (ok)
            return true;
    }
    return false;
}

bool Genet::csum_good(const Frame &f) const
{
    if (f.size() < 14)
        return false;
    unsigned type = f[12] << 8 | f[13];
    const uint8_t *p = f.data() + 14;
    size_t n = f.size() - 14;
    uint32_t pseudo;
    unsigned proto;
    const uint8_t *l4;
    size_t l4len;
    if (type == 0x0800) {
        if (n < 20 || (p[0] >> 4) != 4)
            return false;
        size_t hl = (p[0] & 15) * 4, tot = p[2] << 8 | p[3];
        if (hl < 20 || tot < hl || tot > n || fold(sum16(p, hl)) != 0xffff)
            return false;
        if ((p[6] & 0x3f) || p[7])
            return false;  // a fragment carries no whole transport checksum
        proto = p[9];
        l4 = p + hl;
        l4len = tot - hl;
        pseudo = sum16(p + 12, 8) + proto + uint32_t(l4len);
    } else if (type == 0x86dd) {
        if (n < 40 || (p[0] >> 4) != 6)
            return false;
        size_t plen = p[4] << 8 | p[5];
        if (plen + 40 > n)
            return false;
        proto = p[6];
        l4 = p + 40;
        l4len = plen;
        pseudo = sum16(p + 8, 32) + proto + uint32_t(l4len);
    } else {
        return false;
    }
    if (proto != 6 && proto != 17)
        return false;
    if (proto == 17 && (l4len < 8 || (l4[6] == 0 && l4[7] == 0)))
        return false;  // no UDP checksum to verify
    return fold(sum16(l4, l4len, pseudo)) == 0xffff;
}

void Genet::count_rx(const Frame &f)
{
    size_t wire = f.size() + 4;
    mib_[bucket(wire)]++;
    mib_[10]++;  // packets
    mib_[11] += uint32_t(wire);
    if (f[0] & 1)
        (f[0] == 0xff && f[1] == 0xff && f[2] == 0xff ? mib_[13] : mib_[12])++;
    else
        mib_[26]++;  // unicast
    mib_[25]++;      // good packets
}

// A command from the peer, in line with its frames (see netport.h):
// "cable MS" pulls the cable now and plugs it back MS milliseconds later.
void Genet::control(const std::string &cmd)
{
    unsigned long ms = 0;
    if (std::sscanf(cmd.c_str(), "cable %lu", &ms) != 1) {
        guest_error("genet: unknown command from the network peer");
        return;
    }
    phy_.set_partner(false);
    ev_.schedule_in(ms * (kCpuHz / 1000), [this] { phy_.set_partner(true); });
}

void Genet::receive(const Frame &in)
{
    if (in.size() < 14) {
        if (!in.empty() && in[0] == '!')
            control(std::string(in.begin() + 1, in.end()));
        return;
    }
    Frame f = in;
    if (f.size() < 60)
        f.resize(60, 0);
    pcap_.write(ev_.now(), f.data(), f.size());
    if (!(cmd_ & kRxEn) || !phy_.link())
        return;
    count_rx(f);
    if ((mpd_ & 1) && magic(f)) {
        raise(0, kIrqMpd);
        if (on_magic_packet)
            on_magic_packet();
    }
    if (!accept(f))
        return;
    uint32_t ctrl = dma_reg(0, kDmaCtl);
    const unsigned r = kDefaultRing;
    if (!(ctrl & 1) || !(ctrl & (1u << 17)) || !(dma_reg(0, kDmaRingCfg) & (1u << r)))
        return;
    // The buffer's contents: status block, alignment pad, frame, FCS.
    bool rsb = regs_.word(kRbufCtrl) & 1, align = regs_.word(kRbufCtrl) & 2;
    Frame buf(rsb ? 64 : 0, 0);
    if (align)
        buf.insert(buf.end(), 2, 0);
    buf.insert(buf.end(), f.begin(), f.end());
    if (cmd_ & kCrcFwd) {
        uint32_t c = crc32(f.data(), f.size());
        for (int i = 0; i < 4; i++)
            buf.push_back(uint8_t(c >> (8 * i)));
    }
    uint32_t flags = 0;
    if (f[0] & 1)
        flags |= kRxMulticast;
    uint32_t maxfrm = regs_.word(kMaxFrm);
    if (maxfrm && f.size() + 4 > maxfrm)
        flags |= kRxTooLong;
    if ((regs_.word(kRbufChkCtrl) & 1) && csum_good(f))
        flags |= kRxCsumOk;

    uint32_t &prod = ring_reg(0, r, kRingIdxA);
    uint32_t &wrptr = ring_reg(0, r, kRingRdPtr);
    uint32_t size = ring_reg(0, r, kRingSize) >> 16, buflen = ring_reg(0, r, kRingSize) & 0xffff;
    uint32_t start = ring_reg(0, r, kRingStart), end = ring_reg(0, r, kRingEnd);
    if (!buflen || !size)
        return;
    unsigned need = unsigned((buf.size() + buflen - 1) / buflen);
    uint32_t busy = ((prod & 0xffff) - ring_reg(0, r, kRingIdxB)) & 0xffff;
    if (busy + need > size) {
        // No room: the frame is discarded and counted.
        uint32_t discards = ((prod >> 16) + 1) & 0xffff;
        prod = (prod & 0xffff) | discards << 16;
        return;
    }
    uint32_t ptr = wrptr;
    for (unsigned i = 0; i < need; i++) {
        if (ptr / 2 >= kDescs)
            return guest_error("genet: receive ring pointer 0x%x outside the descriptors", ptr);
        size_t off = size_t(i) * buflen;
        uint32_t len = uint32_t(std::min<size_t>(buflen, buf.size() - off));
        uint32_t w0 = flags;
        if (i == 0)
            w0 |= kSop;
        if (i == need - 1)
            w0 |= kEop;
        // A single buffer counts the whole frame; pieces count their own bytes.
        w0 |= (need == 1 ? uint32_t(buf.size()) : len) << 16;
        if (i == 0 && rsb)
            std::memcpy(buf.data(), &w0, 4);
        if (!bus_.write_block(area_[0][ptr + 1], buf.data() + off, len))
            guest_error("genet: receive buffer 0x%08x outside memory", area_[0][ptr + 1]);
        area_[0][ptr] = w0;
        ptr = ptr + 2 > end ? start : ptr + 2;
    }
    wrptr = ptr;
    prod = (prod & 0xffff0000) | ((prod + need) & 0xffff);
    raise(0, kIrqRxDone);
}

}  // namespace rov
