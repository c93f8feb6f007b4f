#include "dev/nor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

namespace rov {

namespace {

const NorKind kKinds[] = {
    {"intel", NorKind::Intel, 2, 1, 22, 0x0089, 0x8891, {{32, 128 << 10}}},
    {"intel8x2", NorKind::Intel, 1, 2, 21, 0x0089, 0x0017, {{32, 64 << 10}}},
    // A chip of four hardware partitions of 1 MiB sharing one program/erase
    // engine, with 64-byte program regions.
    {"intelhw", NorKind::Intel, 2, 1, 22, 0x0089, 0x8902, {{32, 128 << 10}}, 4},
    {"st", NorKind::St, 2, 1, 21, 0x0020, 0x88c4, {{32, 64 << 10}}},
    {"amd", NorKind::Amd, 2, 1, 21, 0x0001, 0x0050, {{32, 64 << 10}}},
    {"amd8", NorKind::Amd, 1, 1, 20, 0x0001, 0x0050, {{16, 64 << 10}}},
    {"amd8x2", NorKind::Amd, 1, 2, 20, 0x0001, 0x0050, {{16, 64 << 10}}},
    // An AM29LV160DT in x16 mode: top boot blocks, no query.
    {"jedec", NorKind::Jedec, 2, 1, 21, 0x0001, 0x22c4, {{31, 64 << 10}, {1, 32 << 10}, {2, 8 << 10}, {1, 16 << 10}}},
};

constexpr uint64_t us(uint64_t n) { return n * (kCpuHz / 1'000'000); }

}  // namespace

const NorKind *nor_kind(const std::string &name)
{
    for (const auto &k : kKinds)
        if (name == k.name)
            return &k;
    return nullptr;
}

// One chip of a bank. Word addresses are in chip words; values are a chip
// word (1 or 2 bytes).
class NorChip {
  public:
    NorChip(NorBank &bank, unsigned lane) : b_(bank), k_(bank.kind()), lane_(lane)
    {
        build_query();
        // The x16 Intel chip's blocks come up locked (its query says so).
        locked_.assign(blocks(), k_.family == NorKind::Intel && k_.chip_width == 2);
        secsi_.resize(NorBank::kSecsiBytes);
        for (unsigned i = 0; i < secsi_.size(); i++)
            secsi_[i] = uint8_t(0xa5 ^ (i * 7) ^ (lane_ << 4));
    }

    // Power off and on: what reset does, and the blocks of a chip that
    // comes up locked are locked again.
    void power_cycle()
    {
        reset();
        locked_.assign(blocks(), k_.family == NorKind::Intel && k_.chip_width == 2);
    }

    void reset()
    {
        settle();
        mode_ = Array;
        cyc_ = 0;
        expect_ = None;
        sr_ = 0;
        secsi_mode_ = false;
    }

    uint32_t read(uint32_t a)
    {
        settle();
        if (busy()) {
            if (amd()) {
                toggle_ ^= 0x44;
                uint32_t dq7 = cur_.erase ? 0 : (~cur_.first & 0x80);
                return dq7 | toggle_;
            }
            return status();
        }
        if (amd()) {
            if (mode_ == Query)
                return query(a);
            if (mode_ == Ident)
                return ident(a);
            if (secsi_mode_ && a * k_.chip_width < secsi_.size())
                return secsi_word(a);
            return word(a);
        }
        switch (mode_) {
        case Status:
            return status();
        case Query:
            return query(a);
        case Ident:
            return ident(a);
        default:
            return word(a);
        }
    }

    void write(uint32_t a, uint32_t v)
    {
        settle();
        if (amd())
            amd_write(a, v);
        else
            intel_write(a, v);
    }

  private:
    enum Mode { Array, Status, Query, Ident };
    enum Expect { None, ProgData, BufCount, BufData, BufConfirm, EraseConfirm, LockCmd, SecsiExit };
    struct Op {
        bool active = false, erase = false, whole = false;
        uint64_t done_at = 0, left = 0;
        uint32_t lo = 0, hi = 0;  // chip word range (erase)
        std::vector<std::pair<uint32_t, uint32_t>> data;  // (word, value) to program
        bool secsi = false;
        uint32_t first = 0;
    };

    bool amd() const { return k_.family == NorKind::Amd || k_.family == NorKind::Jedec; }
    uint32_t words() const { return (1u << k_.size_shift) / k_.chip_width; }
    uint32_t mask() const { return k_.chip_width == 1 ? 0xff : 0xffff; }
    unsigned blocks() const
    {
        unsigned n = 0;
        for (auto &r : k_.regions)
            n += r.first;
        return n;
    }
    // Block index and its word range for word address a.
    unsigned block_of(uint32_t a, uint32_t &lo, uint32_t &hi) const
    {
        uint32_t byte = (a % words()) * k_.chip_width, start = 0;
        unsigned idx = 0;
        for (auto &r : k_.regions)
            for (unsigned i = 0; i < r.first; i++, idx++) {
                if (byte < start + r.second) {
                    lo = start / k_.chip_width, hi = (start + r.second) / k_.chip_width;
                    return idx;
                }
                start += r.second;
            }
        lo = hi = 0;
        return 0;
    }
    // Bus offset of byte k of chip word a.
    uint32_t bus(uint32_t a, unsigned k) const { return (a % words()) * k_.bus_width() + lane_ * k_.chip_width + k; }
    uint32_t word(uint32_t a) const
    {
        uint32_t v = 0;
        for (unsigned k = 0; k < k_.chip_width; k++)
            v |= uint32_t(b_.array()[bus(a, k)]) << (8 * k);
        return v;
    }
    void and_word(uint32_t a, uint32_t v)
    {
        for (unsigned k = 0; k < k_.chip_width; k++)
            b_.array()[bus(a, k)] &= uint8_t(v >> (8 * k));
        b_.persist(bus(a, 0), k_.chip_width);
    }
    uint32_t secsi_word(uint32_t a) const
    {
        uint32_t v = 0;
        for (unsigned k = 0; k < k_.chip_width; k++)
            v |= uint32_t(secsi_[a * k_.chip_width + k]) << (8 * k);
        return v;
    }
    uint32_t query(uint32_t a) const { return (a & 0xff) < q_.size() ? q_[a & 0xff] : 0; }
    uint32_t ident(uint32_t a) const
    {
        uint32_t lo, hi;
        block_of(a, lo, hi);
        switch (a & 0xff) {
        case 0:
            return k_.mfr & mask();
        case 1:
            return k_.id & mask();
        default:
            if (!amd() && a - lo == 2)
                return locked_[block_of(a, lo, hi)] ? 1 : 0;
            return 0;
        }
    }
    uint32_t status() const { return uint32_t(sr_ | (busy() ? 0 : 0x80) | (susp_.active ? 0x40 : 0)); }
    bool busy() const { return cur_.active; }

    // Completes the running operation once its time is up.
    void settle()
    {
        if (!cur_.active || b_.now() < cur_.done_at)
            return;
        cur_.active = false;
        if (cur_.erase) {
            if (b_.erase_fails(cur_.lo * k_.bus_width(), cur_.hi * k_.bus_width())) {
                if (!amd())
                    sr_ |= 0x20;
            } else {
                for (uint32_t a = cur_.lo; a < cur_.hi; a++)
                    for (unsigned k = 0; k < k_.chip_width; k++)
                        b_.array()[bus(a, k)] = 0xff;
                b_.persist(bus(cur_.lo, 0), (cur_.hi - cur_.lo) * k_.bus_width());
            }
        } else {
            for (auto [a, v] : cur_.data) {
                if (cur_.secsi) {
                    for (unsigned k = 0; k < k_.chip_width; k++)
                        secsi_[a * k_.chip_width + k] &= uint8_t(v >> (8 * k));
                } else {
                    and_word(a, v);
                }
            }
        }
        cur_.data.clear();
    }

    // Starts a program of `data`; false when the power went.
    void start_program(std::vector<std::pair<uint32_t, uint32_t>> data, uint64_t time)
    {
        if (!b_.start_op(false))
            return;
        if (!amd()) {
            for (auto &d : data) {
                uint32_t lo, hi;
                unsigned blk = block_of(d.first, lo, hi);
                bool in_erase = susp_.active && d.first >= susp_.lo && d.first < susp_.hi;
                if (locked_[blk] || in_erase) {
                    sr_ |= locked_[blk] ? 0x12 : 0x10;
                    return;
                }
            }
        } else if (susp_.active) {
            for (auto &d : data)
                if (d.first >= susp_.lo && d.first < susp_.hi)
                    return;  // the suspended block takes no program
        }
        cur_ = Op{};
        cur_.active = true;
        cur_.data = std::move(data);
        cur_.first = cur_.data.empty() ? 0 : cur_.data[0].second;
        cur_.secsi = secsi_mode_;
        cur_.done_at = b_.now() + us(time);
    }

    void start_erase(uint32_t a, bool whole)
    {
        uint32_t lo, hi;
        unsigned blk = block_of(a, lo, hi);
        if (whole)
            lo = 0, hi = words();
        if (!amd() && locked_[blk]) {
            sr_ |= 0x22;
            return;
        }
        if (!b_.start_op(true)) {
            // The power goes in the middle of the erase: half the block is
            // erased.
            uint32_t mid = lo + (hi - lo) / 2;
            for (uint32_t w = lo; w < mid; w++)
                for (unsigned k = 0; k < k_.chip_width; k++)
                    b_.array()[bus(w, k)] = 0xff;
            b_.persist(bus(lo, 0), (mid - lo) * k_.bus_width());
            return;
        }
        cur_ = Op{};
        cur_.active = cur_.erase = true;
        cur_.whole = whole;
        cur_.lo = lo, cur_.hi = hi;
        cur_.done_at = b_.now() + us(NorBank::kEraseUs) * (whole ? blocks() : 1);
    }

    bool suspend()
    {
        if (!cur_.active || !cur_.erase || susp_.active)
            return false;
        susp_ = cur_;
        susp_.left = cur_.done_at - b_.now();
        cur_ = Op{};
        b_.count_suspend();
        return true;
    }
    bool resume()
    {
        if (!susp_.active || cur_.active)
            return false;
        cur_ = susp_;
        cur_.done_at = b_.now() + cur_.left;
        susp_ = Op{};
        return true;
    }

    void intel_write(uint32_t a, uint32_t v)
    {
        uint32_t c = v & 0xff;
        if (busy()) {
            // A running operation takes only status reads and a suspend.
            if (c == 0x70)
                mode_ = Status;
            else if (c == 0xb0 && suspend())
                mode_ = Status;
            return;
        }
        switch (expect_) {
        case ProgData:
            expect_ = None;
            mode_ = Status;
            start_program({{a, v & mask()}}, NorBank::kWordUs);
            return;
        case BufCount:
            buf_left_ = c + 1;
            buf_.clear();
            if (buf_left_ * k_.chip_width > 32) {
                sr_ |= 0x30;
                expect_ = None;
                return;
            }
            expect_ = BufData;
            return;
        case BufData:
            buf_.push_back({a, v & mask()});
            if (--buf_left_ == 0)
                expect_ = BufConfirm;
            return;
        case BufConfirm:
            expect_ = None;
            mode_ = Status;
            if (c != 0xd0) {
                sr_ |= 0x30;
                return;
            }
            start_program(std::move(buf_), NorBank::kBufferUs);
            buf_.clear();
            return;
        case EraseConfirm:
            expect_ = None;
            mode_ = Status;
            if (c != 0xd0) {
                sr_ |= 0x30;
                return;
            }
            start_erase(a, false);
            return;
        case LockCmd: {
            expect_ = None;
            mode_ = Status;
            uint32_t lo, hi;
            unsigned blk = block_of(a, lo, hi);
            if (c == 0x01)
                locked_[blk] = true;
            else if (c == 0xd0)
                locked_[blk] = false;
            else if (c != 0x04)
                sr_ |= 0x30;
            return;
        }
        default:
            break;
        }
        switch (c) {
        case 0xff:
            mode_ = Array;
            break;
        case 0x70:
            mode_ = Status;
            break;
        case 0x50:
            sr_ = 0;
            break;
        case 0x90:
            mode_ = Ident;
            break;
        case 0x98:
            mode_ = Query;
            break;
        case 0x40:
        case 0x10:
        case 0x41:
            expect_ = ProgData;
            mode_ = Status;
            break;
        case 0xe8:
        case 0xe9:
            expect_ = BufCount;
            mode_ = Status;
            break;
        case 0x20:
            expect_ = EraseConfirm;
            mode_ = Status;
            break;
        case 0x60:
            expect_ = LockCmd;
            break;
        case 0xd0:
            resume();
            mode_ = Status;
            break;
        case 0xb0:
            mode_ = Status;  // nothing to suspend
            break;
        default:
            break;
        }
    }

    void amd_write(uint32_t a, uint32_t v)
    {
        uint32_t c = v & 0xff, ua = a & 0x7ff;
        if (c == 0xf0 && expect_ != ProgData && expect_ != BufData && expect_ != BufCount) {
            // Reset: back to reading the array, cutting a running operation
            // short (what it had done so far is lost).
            if (cur_.active) {
                cur_ = Op{};
            }
            mode_ = Array;
            cyc_ = 0;
            expect_ = None;
            return;
        }
        if (busy()) {
            if (c == 0xb0)
                suspend();
            return;
        }
        switch (expect_) {
        case ProgData:
            expect_ = None;
            start_program({{a, v & mask()}}, NorBank::kWordUs);
            return;
        case BufCount:
            buf_left_ = c + 1;
            buf_.clear();
            expect_ = (buf_left_ * k_.chip_width > 32) ? None : BufData;
            return;
        case BufData:
            buf_.push_back({a, v & mask()});
            if (--buf_left_ == 0)
                expect_ = BufConfirm;
            return;
        case BufConfirm:
            expect_ = None;
            if (c == 0x29)
                start_program(std::move(buf_), NorBank::kBufferUs);
            buf_.clear();
            return;
        case SecsiExit:
            expect_ = None;
            if (c == 0x00)
                secsi_mode_ = false;
            return;
        default:
            break;
        }
        if (c == 0xb0)
            return;  // nothing to suspend
        if (c == 0x30 && cyc_ == 0 && susp_.active) {
            resume();
            return;
        }
        if (c == 0x98 && (a & 0xff) == 0x55 && k_.family == NorKind::Amd && cyc_ == 0) {
            mode_ = Query;
            return;
        }
        switch (cyc_) {
        case 0:
        case 3:
            if (ua == 0x555 && c == 0xaa)
                cyc_++;
            else
                cyc_ = 0;
            return;
        case 1:
        case 4:
            cyc_ = (ua == 0x2aa && c == 0x55) ? cyc_ + 1 : 0;
            return;
        case 2:
            cyc_ = 0;
            if (c == 0x25) {
                expect_ = BufCount;
                return;
            }
            if (ua != 0x555)
                return;
            switch (c) {
            case 0x90:
                if (secsi_mode_)
                    expect_ = SecsiExit;
                else
                    mode_ = Ident;
                break;
            case 0xa0:
                expect_ = ProgData;
                break;
            case 0x80:
                cyc_ = 3;
                break;
            case 0x88:
                secsi_mode_ = true;
                mode_ = Array;
                break;
            default:
                break;
            }
            return;
        case 5:
            cyc_ = 0;
            if (c == 0x30 || c == 0x50)
                start_erase(a, false);
            else if (c == 0x10 && ua == 0x555)
                start_erase(a, true);
            return;
        }
    }

    void build_query()
    {
        if (k_.family == NorKind::Jedec)
            return;
        q_.assign(0x80, 0);
        auto put16 = [this](unsigned at, unsigned v) { q_[at] = uint8_t(v), q_[at + 1] = uint8_t(v >> 8); };
        q_[0x10] = 'Q', q_[0x11] = 'R', q_[0x12] = 'Y';
        put16(0x13, k_.family == NorKind::Intel ? 0x0001 : k_.family == NorKind::St ? 0x0020 : 0x0002);
        put16(0x15, 0x40);
        q_[0x1b] = 0x27, q_[0x1c] = 0x36;
        q_[0x1f] = 4;   // 16 us word program
        q_[0x20] = 6;   // 64 us buffer program
        q_[0x21] = 7;   // 128 ms block erase
        q_[0x23] = 3, q_[0x24] = 3, q_[0x25] = 3;
        q_[0x27] = uint8_t(k_.size_shift);
        put16(0x28, k_.chip_width == 1 ? 0 : 1);
        put16(0x2a, 5);  // 32-byte write buffer
        q_[0x2c] = uint8_t(k_.regions.size());
        unsigned at = 0x2d;
        for (auto &r : k_.regions) {
            put16(at, r.first - 1);
            put16(at + 2, r.second / 256);
            at += 4;
        }
        const uint8_t *pri;
        size_t n;
        static const uint8_t intel[] = {'P', 'R', 'I', '1', '1', 0x22, 0, 0, 0, 0x01, 0x01, 0,
                                        0x33, 0, 0x01, 0x80, 0, 3, 3, 0, 0};
        static const uint8_t st[] = {'P', 'R', 'I', '1', '0', 0x02, 0, 0, 0, 0, 0, 0, 0x33, 0, 0x01, 0x80, 0, 3, 3};
        static const uint8_t amd[] = {'P', 'R', 'I', '1', '3', 0, 2, 1, 0, 4, 0, 0, 0, 0, 0, 4};
        if (k_.family == NorKind::Intel)
            pri = intel, n = sizeof(intel);
        else if (k_.family == NorKind::St)
            pri = st, n = sizeof(st);
        else
            pri = amd, n = sizeof(amd);
        // Version 1.4 with simultaneous operations: one region of identical
        // partitions, each of a quarter of the blocks, programming regions of
        // 2^6 bytes.
        static const uint8_t intelhw[] = {'P', 'R', 'I', '1', '4', 0x22, 0x02, 0, 0, 0x01, 0x01, 0, 0x33, 0, 0x01,
                                          0x80, 0, 3, 3, 0, 0, 1, 14, 0, 0, 0, 1, 1, 1, 1, 7, 0, 0, 2, 0x64, 0, 1,
                                          0, 6, 0, 8, 0, 8, 0};
        if (k_.hw_parts)
            pri = intelhw, n = sizeof(intelhw);
        std::memcpy(&q_[0x40], pri, n);
        if (k_.hw_parts) {
            q_[0x40 + 24] = uint8_t(k_.hw_parts);
            q_[0x40 + 30] = uint8_t(k_.regions[0].first / k_.hw_parts - 1);
        }
        if (k_.family == NorKind::Intel && k_.chip_width == 1)
            q_[0x45] = 0x02;  // erase suspend, no power-up locking
    }

    NorBank &b_;
    const NorKind &k_;
    unsigned lane_;
    std::vector<uint8_t> q_, secsi_;
    std::vector<bool> locked_;
    Mode mode_ = Array;
    Expect expect_ = None;
    unsigned cyc_ = 0, buf_left_ = 0;
    std::vector<std::pair<uint32_t, uint32_t>> buf_;
    uint8_t sr_ = 0;
    uint32_t toggle_ = 0;
    bool secsi_mode_ = false;
    Op cur_, susp_;
};

std::unique_ptr<NorBank> NorBank::open(const NorKind &kind, const std::string &path, EventQueue &ev,
                                       std::string &error)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<NorBank> b(new NorBank(kind, fd, ev));
    // A new or short file is completed with erased bytes.
    ssize_t n = pread(fd, b->array_.data(), b->array_.size(), 0);
    if (n < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    if (size_t(n) < b->array_.size()) {
        std::memset(b->array_.data() + n, 0xff, b->array_.size() - size_t(n));
        b->persist(uint32_t(n), uint32_t(b->array_.size() - size_t(n)));
    }
    return b;
}

NorBank::NorBank(const NorKind &k, int fd, EventQueue &ev) : kind_(k), fd_(fd), ev_(ev), array_(k.bank_size())
{
    for (unsigned i = 0; i < k.interleave; i++)
        chips_.push_back(std::make_unique<NorChip>(*this, i));
}

NorBank::~NorBank() { ::close(fd_); }

void NorBank::reset()
{
    for (auto &c : chips_)
        c->reset();
}

void NorBank::power_cycle()
{
    for (auto &c : chips_)
        c->power_cycle();
}

void NorBank::persist(uint32_t off, uint32_t len)
{
    if (pwrite(fd_, array_.data() + off, len, off_t(off)) != ssize_t(len))
        log_msg("nor: writing the flash file: %s", std::strerror(errno));
}

bool NorBank::erase_fails(uint32_t lo, uint32_t hi) const
{
    auto it = failing_.lower_bound(lo);
    return it != failing_.end() && *it < hi;
}

bool NorBank::start_op(bool erase)
{
    (erase ? erases_ : programs_)++;
    if (cut_at_ && ++ops_ == cut_at_) {
        if (on_cut_)
            on_cut_();
        return false;
    }
    return true;
}

uint32_t NorBank::read(uint32_t offset, unsigned size)
{
    const unsigned w = kind_.bus_width(), cw = kind_.chip_width;
    uint32_t v = 0;
    // One read of each chip word the access covers (status toggles per read).
    uint32_t cached_word = ~0u, cached[2] = {0, 0};
    for (unsigned i = 0; i < size; i++) {
        uint32_t at = offset + i, a = at / w;
        unsigned lane = (at % w) / cw;
        if (a != cached_word) {
            for (unsigned c = 0; c < kind_.interleave; c++)
                cached[c] = chips_[c]->read(a);
            cached_word = a;
        }
        v |= ((cached[lane] >> (8 * (at % cw))) & 0xff) << (8 * i);
    }
    return v;
}

void NorBank::write(uint32_t offset, unsigned size, uint32_t value)
{
    const unsigned w = kind_.bus_width(), cw = kind_.chip_width;
    if (offset % cw || size % cw) {
        guest_error("nor: %u-byte write at 0x%x splits a chip word", size, offset);
        return;
    }
    for (unsigned i = 0; i < size; i += cw) {
        uint32_t at = offset + i;
        uint32_t word = (value >> (8 * i)) & (cw == 1 ? 0xff : 0xffff);
        chips_[(at % w) / cw]->write(at / w, word);
    }
}

}  // namespace rov
