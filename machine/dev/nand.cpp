#include "dev/nand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "dev/irq.h"
#include "log.h"

namespace rov {

namespace {

const NandGeometry kGeometries[] = {
    {"default", {0xec, 0xda, 0x10, 0x95, 0x44}, 2048, 64, 128 << 10, 256ull << 20,
     // 128 KiB blocks, 256 MiB, 2 KiB pages, 4/2/2 address bytes; BCH-4 on
     // 512-byte sectors with 16 spare bytes each.
     0x16142200, 0xc0040010},
    {"mt29f16g", {0x2c, 0x48, 0x00, 0x26, 0x89}, 4096, 224, 512 << 10, 2048ull << 20,
     // 512 KiB blocks, 2 GiB, 4 KiB pages, 5/2/3 address bytes; BCH-12 on
     // 1 KiB sectors with 28 spare bytes per 512.
     0x39252300, 0xc00c005c},
};

}  // namespace

const NandGeometry *nand_geometry(const std::string &name)
{
    for (const auto &g : kGeometries)
        if (name == g.name)
            return &g;
    return nullptr;
}

std::unique_ptr<NandChip> NandChip::open(const std::string &path, const NandGeometry &g,
                                         std::string &error)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    // A new or short file is extended sparsely: holes read as zeros, which
    // the complemented storage shows as erased bytes.
    uint64_t want = g.size + (g.size / g.page) * g.oob;
    struct stat st;
    if (fstat(fd, &st) == 0 && uint64_t(st.st_size) < want && ftruncate(fd, off_t(want)) != 0) {
        error = path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<NandChip>(new NandChip(fd, g));
}

NandChip::~NandChip() { ::close(fd_); }

void NandChip::rd(uint64_t pos, uint8_t *buf, uint32_t len)
{
    ssize_t n = pread(fd_, buf, len, off_t(pos));
    if (n < 0)
        n = 0;
    std::memset(buf + n, 0, len - size_t(n));
    for (uint32_t i = 0; i < len; i++)
        buf[i] = uint8_t(~buf[i]);
}

void NandChip::and_in(uint64_t pos, const uint8_t *buf, uint32_t len)
{
    std::vector<uint8_t> cur(len);
    rd(pos, cur.data(), len);
    for (uint32_t i = 0; i < len; i++)
        cur[i] = uint8_t(~(cur[i] & buf[i]));
    if (pwrite(fd_, cur.data(), len, off_t(pos)) != ssize_t(len))
        log_msg("nand: writing the flash file: %s", std::strerror(errno));
}

void NandChip::read(uint64_t off, uint8_t *buf, uint32_t len) { rd(off, buf, len); }

void NandChip::read_oob(uint64_t page, uint32_t col, uint8_t *buf, uint32_t len)
{
    rd(g_.size + page * g_.oob + col, buf, len);
}

void NandChip::program(uint64_t off, const uint8_t *buf, uint32_t len) { and_in(off, buf, len); }

void NandChip::program_oob(uint64_t page, uint32_t col, const uint8_t *buf, uint32_t len)
{
    and_in(g_.size + page * g_.oob + col, buf, len);
}

void NandChip::clear(uint64_t pos, uint32_t len)
{
    // Erased bytes are holes (or zeros) in the complemented file: punched
    // out where the host file system can, so the file stays sparse.
    constexpr int kKeepSize = 0x01, kPunchHole = 0x02;  // the host's fallocate modes
    if (fallocate(fd_, kPunchHole | kKeepSize, off_t(pos), off_t(len)) == 0)
        return;
    std::vector<uint8_t> zero(len);
    if (pwrite(fd_, zero.data(), len, off_t(pos)) != ssize_t(len))
        log_msg("nand: erasing in the flash file: %s", std::strerror(errno));
}

void NandChip::erase(uint64_t block)
{
    uint32_t ppb = g_.block / g_.page;
    clear(block * g_.block, g_.block);
    clear(g_.size + block * ppb * g_.oob, ppb * g_.oob);
}

NandCtrl::NandCtrl(EventQueue &ev) : ev_(ev) { reset(); }

NandCtrl::~NandCtrl() { ev_.cancel(ev_id_); }

void NandCtrl::reset()
{
    ev_.cancel(ev_id_);
    ev_id_ = 0;
    std::memset(regs_, 0, sizeof regs_);
    std::memset(cache_, 0xff, sizeof cache_);
    std::memset(spare_read_, 0xff, sizeof spare_read_);
    for (unsigned i = 0; i < 8; i++)
        regs_[(kSpareWrite0 >> 2) + (i < 4 ? i : (kSpareWrite16 - kSpareWrite0) / 4 + i - 4)] = ~0u;
    status_ = kReady | kNotProtected;
    pending_op_ = 0;
    programmed_.clear();
    if (chip_) {
        // Chip select 0 is NAND, as the boot firmware set it up.
        regs_[kCsSelect >> 2] = 1u << 8;
        if (keep_fw_cfg_) {
            regs_[kConfig0 >> 2] = chip_->geometry().fw_config;
            regs_[kAcc0 >> 2] = chip_->geometry().fw_acc;
        }
    }
}

void NandCtrl::attach(std::unique_ptr<NandChip> chip, bool keep_fw_cfg)
{
    chip_ = std::move(chip);
    keep_fw_cfg_ = keep_fw_cfg;
    reset();
}

void NandCtrl::mark_factory_bad(uint64_t block)
{
    if (!chip_)
        return;
    uint8_t zero = 0;
    chip_->program_oob(block * (chip_->geometry().block / chip_->geometry().page), 0, &zero, 1);
}

uint64_t NandCtrl::address() const
{
    return uint64_t(regs_[kCmdExtAddr >> 2] & 0xffff) << 32 | regs_[kCmdAddr >> 2];
}

uint32_t NandCtrl::read(uint32_t offset, unsigned size)
{
    uint32_t o = offset & ~3u, v;
    if (o >= kCache && o < kCache + 512) {
        const uint8_t *b = cache_ + (o - kCache);
        v = b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
    } else if (o >= kSpareRead0 && o < kSpareRead0 + 16) {
        v = be_word(spare_read_ + (o - kSpareRead0));
    } else if (o >= kSpareRead16 && o < kSpareRead16 + 16) {
        v = be_word(spare_read_ + 16 + (o - kSpareRead16));
    } else if (o == kIntfcStatus) {
        v = (regs_[o >> 2] & ~0xffu) | status_;
    } else {
        v = regs_[o >> 2];
    }
    return sub_read(v, offset, size);
}

void NandCtrl::write(uint32_t offset, unsigned size, uint32_t value)
{
    uint32_t o = offset & ~3u;
    if (o >= kCache && o < kCache + 512) {
        uint8_t *b = cache_ + (o - kCache);
        uint32_t w = b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24;
        w = sub_merge(w, offset, size, value);
        b[0] = uint8_t(w), b[1] = uint8_t(w >> 8), b[2] = uint8_t(w >> 16), b[3] = uint8_t(w >> 24);
        return;
    }
    switch (o) {
    case kIntfcStatus:
    case kId:
    case kIdExt:
        return;  // read-only
    case kCorrThreshold:
        regs_[o >> 2] = sub_merge(regs_[o >> 2], offset, size, value) & 0x1f;
        return;
    case kCmdStart:
        regs_[o >> 2] = sub_merge(regs_[o >> 2], offset, size, value);
        start(regs_[o >> 2] >> 24);
        return;
    }
    if ((o >= kSpareRead0 && o < kSpareRead0 + 16) || (o >= kSpareRead16 && o < kSpareRead16 + 16))
        return;
    regs_[o >> 2] = sub_merge(regs_[o >> 2], offset, size, value);
}

void NandCtrl::spare_share(uint64_t addr, uint32_t &col, uint32_t &count) const
{
    uint32_t acc = regs_[kAcc0 >> 2];
    uint32_t spare = acc & 0x3f;
    bool kib = acc & (1u << 6);
    uint32_t sector = uint32_t(addr % chip_->geometry().page) / 512;
    col = sector * spare;
    if (!kib)
        count = std::min(32u, spare);
    else
        count = (sector & 1) ? 0 : std::min(32u, spare * 2);
    if (col >= chip_->geometry().oob)
        count = 0;
    else
        count = std::min(count, chip_->geometry().oob - col);
}

void NandCtrl::load_spare(uint64_t addr)
{
    std::memset(spare_read_, 0xff, sizeof spare_read_);
    uint32_t col, count;
    spare_share(addr, col, count);
    // The native spare read presents the sector's spare bytes even before
    // the access-control register says how many there are.
    if (count == 0 && (regs_[kAcc0 >> 2] & 0x3f) == 0) {
        col = uint32_t(addr % chip_->geometry().page) / 512 * 16;
        count = col < chip_->geometry().oob ? std::min(16u, chip_->geometry().oob - col) : 0;
    }
    if (count)
        chip_->read_oob(addr / chip_->geometry().page, col, spare_read_, count);
}

void NandCtrl::start(uint32_t op)
{
    if (pending_op_) {
        guest_error("nand: command %u started while command %u is busy", op, pending_op_);
        status_ |= kFail;
        return;
    }
    uint64_t cycles = kOtherCycles;
    if (op == kRead || op == kSpareRead)
        cycles = kReadCycles;
    else if (op == kProgram)
        cycles = kProgramCycles;
    else if (op == kErase)
        cycles = kEraseCycles;
    if ((op == kProgram || op == kErase) && chip_) {
        ++prog_erase_;
        if (cut_at_ && prog_erase_ == cut_at_ && on_cut_) {
            // The power goes before this command reaches the chip.
            on_cut_();
            return;
        }
    }
    pending_op_ = op;
    pending_addr_ = address();
    status_ &= uint8_t(~kReady);
    ev_id_ = ev_.schedule_in(cycles, [this] {
        ev_id_ = 0;
        finish();
    });
}

void NandCtrl::finish()
{
    uint32_t op = pending_op_;
    uint64_t addr = pending_addr_;
    pending_op_ = 0;
    unsigned cs = (regs_[kCmdExtAddr >> 2] >> 16) & 7;
    NandChip *chip = cs == 0 ? chip_.get() : nullptr;
    const NandGeometry *g = chip ? &chip->geometry() : nullptr;
    status_ = kReady | kNotProtected;
    if (chip && addr >= g->size && op != kIdRead && op != kParamRead && op != kReset &&
        op != kStatusRead) {
        guest_error("nand: command %u at 0x%llx beyond the chip", op, (unsigned long long)addr);
        status_ |= kFail;
        op = 0;
    }
    uint32_t acc = regs_[kAcc0 >> 2];
    switch (op) {
    case kRead:
        if (!chip) {
            std::memset(cache_, 0xff, sizeof cache_);
            break;
        }
        chip->read(addr & ~511ull, cache_, 512);
        load_spare(addr);
        if (auto it = flips_.find(addr & ~511ull); it != flips_.end()) {
            bool ecc = acc & (1u << 31);
            uint32_t ext = kErrValid | cs << 16 | uint32_t(addr >> 32);
            if (it->second <= 1 && ecc) {
                regs_[kCorrExt >> 2] = ext;
                regs_[kCorrAddr >> 2] = uint32_t(addr & ~511ull);
            } else {
                // What the cells hold: the flipped bits, low bits of the
                // first bytes going to 0 (or 1 where they already were).
                for (unsigned b = 0; b < it->second; b++)
                    cache_[b / 8] ^= uint8_t(1u << (b % 8));
                if (ecc) {
                    regs_[kUncorrExt >> 2] = ext;
                    regs_[kUncorrAddr >> 2] = uint32_t(addr & ~511ull);
                }
            }
        }
        break;
    case kSpareRead:
        if (chip)
            load_spare(addr);
        else
            std::memset(spare_read_, 0xff, sizeof spare_read_);
        break;
    case kProgram: {
        if (!chip)
            break;
        ++programs_;
        uint64_t block = addr / g->block;
        if (worn_.count(block)) {
            status_ |= kFail;
            break;
        }
        uint64_t sector = addr & ~511ull;
        if (!programmed_.insert(sector).second) {
            ++double_programs_;
            log_msg("nand: sector at 0x%llx programmed twice without an erase",
                    (unsigned long long)sector);
        }
        chip->program(sector, cache_, 512);
        uint32_t col, count;
        spare_share(addr, col, count);
        if (count) {
            uint8_t spare[32];
            for (unsigned i = 0; i < 8; i++) {
                uint32_t w = regs_[(i < 4 ? kSpareWrite0 + 4 * i : kSpareWrite16 + 4 * (i - 4)) >> 2];
                spare[4 * i] = uint8_t(w >> 24), spare[4 * i + 1] = uint8_t(w >> 16);
                spare[4 * i + 2] = uint8_t(w >> 8), spare[4 * i + 3] = uint8_t(w);
            }
            chip->program_oob(addr / g->page, col, spare, count);
        }
        break;
    }
    case kIdRead: {
        uint8_t id[8] = {};
        if (chip && (addr & 0xffffffffull) == 0)
            std::memcpy(id, g->id, 8);
        regs_[kId >> 2] = be_word(id);
        regs_[kIdExt >> 2] = be_word(id + 4);
        break;
    }
    case kErase: {
        if (!chip)
            break;
        ++erases_;
        uint64_t block = addr / g->block;
        if (worn_.count(block)) {
            status_ |= kFail;
            break;
        }
        chip->erase(block);
        uint64_t lo = block * g->block, hi = lo + g->block;
        programmed_.erase(programmed_.lower_bound(lo), programmed_.lower_bound(hi));
        flips_.erase(flips_.lower_bound(lo), flips_.lower_bound(hi));
        break;
    }
    case kParamRead:
        std::memset(cache_, 0, sizeof cache_);
        break;
    case kStatusRead:
    case kReset:
    case 0:
        break;
    default:
        guest_error("nand: unknown native command %u", op);
        status_ |= kFail;
        break;
    }
    // The done pulse latches in the level-2 controller.
    irq.set(true);
    irq.set(false);
}

}  // namespace rov
