#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bus_test.h"
#include "dev/nand.h"
#include "log.h"

namespace rov {
namespace {

constexpr uint32_t N = NandCtrl::kBase;

struct NandTest : BusTest {
    EventQueue ev;
    NandCtrl nand{ev};
    std::string path;
    unsigned irqs = 0;

    NandTest()
    {
        char tmpl[] = "/tmp/nandtestXXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        unlink(tmpl);
        path = tmpl;
        bus.map(NandCtrl::kBase, NandCtrl::kSize, &nand);
        nand.irq.connect([this](bool level) { irqs += level; });
        attach("default", true);
    }
    ~NandTest() override { unlink(path.c_str()); }

    void attach(const char *chip, bool fw)
    {
        std::string err;
        auto c = NandChip::open(path, *nand_geometry(chip), err);
        ASSERT_TRUE(c) << err;
        nand.attach(std::move(c), fw);
    }
    // Issues a native command as the driver does and runs it to its end;
    // returns the status byte.
    uint8_t cmd(uint32_t op, uint64_t addr)
    {
        wr(N + NandCtrl::kCmdExtAddr, uint32_t(addr >> 32));
        wr(N + NandCtrl::kCmdAddr, uint32_t(addr));
        unsigned before = irqs;
        wr(N + NandCtrl::kCmdStart, op << 24);
        while (irqs == before && ev.next() != UINT64_MAX)
            ev.advance_to(ev.next());
        EXPECT_EQ(irqs, before + 1) << "command " << op << " did not signal its end";
        return uint8_t(rd(N + NandCtrl::kIntfcStatus));
    }
    void fill_cache(uint8_t seed)
    {
        for (unsigned w = 0; w < 128; w++) {
            uint32_t v = 0;
            for (unsigned b = 0; b < 4; b++)
                v |= uint32_t(uint8_t(seed + 4 * w + b)) << (8 * b);
            wr(N + NandCtrl::kCache + 4 * w, v);
        }
    }
    uint8_t cache_byte(unsigned k) { return uint8_t(rd(N + NandCtrl::kCache + (k & ~3u)) >> (8 * (k % 4))); }
    void set_spare(const uint8_t *b)
    {
        for (unsigned i = 0; i < 8; i++) {
            uint32_t w = uint32_t(b[4 * i]) << 24 | b[4 * i + 1] << 16 | b[4 * i + 2] << 8 | b[4 * i + 3];
            wr(N + (i < 4 ? NandCtrl::kSpareWrite0 + 4 * i : NandCtrl::kSpareWrite16 + 4 * (i - 4)), w);
        }
    }
    uint8_t spare_byte(unsigned k)
    {
        uint32_t reg = k < 16 ? NandCtrl::kSpareRead0 + (k & ~3u) : NandCtrl::kSpareRead16 + ((k - 16) & ~3u);
        return uint8_t(rd(N + reg) >> (24 - 8 * (k % 4)));
    }
};

TEST_F(NandTest, ResetStateIdAndStatus)
{
    EXPECT_EQ(rd(N + NandCtrl::kCsSelect), 1u << 8);  // chip select 0 is NAND
    EXPECT_EQ(rd(N + NandCtrl::kConfig0), 0x16142200u);
    EXPECT_EQ(rd(N + NandCtrl::kAcc0), 0xc0040010u);
    EXPECT_EQ(cmd(NandCtrl::kReset, 0), 0xc0);
    EXPECT_EQ(cmd(NandCtrl::kIdRead, 0), 0xc0);
    EXPECT_EQ(rd(N + NandCtrl::kId), 0xecda1095u);
    EXPECT_EQ(rd(N + NandCtrl::kIdExt), 0x44000000u);
    cmd(NandCtrl::kIdRead, 0x20);  // no ONFI or JEDEC signature
    EXPECT_EQ(rd(N + NandCtrl::kId), 0u);
    EXPECT_EQ(cmd(NandCtrl::kStatusRead, 0), 0xc0);

    // Override path: the firmware left chip select 0 unconfigured; the other
    // chip configuration has its own ID.
    attach("mt29f16g", false);
    EXPECT_EQ(rd(N + NandCtrl::kConfig0), 0u);
    EXPECT_EQ(rd(N + NandCtrl::kAcc0), 0u);
    cmd(NandCtrl::kIdRead, 0);
    EXPECT_EQ(rd(N + NandCtrl::kId), 0x2c480026u);
    EXPECT_EQ(rd(N + NandCtrl::kIdExt), 0x89000000u);
}

TEST_F(NandTest, CommandTakesVirtualTimeAndBusyCommandIsAnError)
{
    wr(N + NandCtrl::kCmdAddr, 0);
    wr(N + NandCtrl::kCmdStart, NandCtrl::kErase << 24);
    EXPECT_EQ(rd(N + NandCtrl::kIntfcStatus) & NandCtrl::kReady, 0u);
    log_set_quiet(true);
    unsigned errs = guest_error_count();
    wr(N + NandCtrl::kCmdStart, NandCtrl::kRead << 24);
    EXPECT_EQ(guest_error_count(), errs + 1);
    log_set_quiet(false);
    uint64_t t0 = ev.now();
    while (irqs == 0 && ev.next() != UINT64_MAX)
        ev.advance_to(ev.next());
    EXPECT_EQ(ev.now() - t0, NandCtrl::kEraseCycles);
    // Well inside the driver's 100 ms.
    EXPECT_LT(NandCtrl::kEraseCycles, kCpuHz / 10);
}

TEST_F(NandTest, ProgramReadEraseWithSpareBytes)
{
    // Erased flash reads 0xFF with no error.
    EXPECT_EQ(cmd(NandCtrl::kRead, 0x20000 + 512), 0xc0);
    EXPECT_EQ(rd(N + NandCtrl::kCache), 0xffffffffu);
    EXPECT_EQ(rd(N + NandCtrl::kUncorrExt) | rd(N + NandCtrl::kCorrExt), 0u);

    fill_cache(0x10);
    uint8_t spare[32];
    for (unsigned i = 0; i < 32; i++)
        spare[i] = uint8_t(0xa0 + i);
    set_spare(spare);
    EXPECT_EQ(cmd(NandCtrl::kProgram, 0x20000 + 512), 0xc0);  // sector 1 of page 0 of block 1
    fill_cache(0);
    cmd(NandCtrl::kRead, 0x20000 + 512);
    EXPECT_EQ(cache_byte(0), 0x10);
    EXPECT_EQ(cache_byte(5), 0x15);
    EXPECT_EQ(rd(N + NandCtrl::kCache), 0x13121110u);  // byte k in bits 8*(k%4)
    // 16 spare bytes per 512 (access control): bytes 16..31 of the OOB.
    for (unsigned k = 0; k < 16; k++)
        EXPECT_EQ(spare_byte(k), 0xa0 + k);
    EXPECT_EQ(spare_byte(16), 0xff);
    EXPECT_EQ(rd(N + NandCtrl::kSpareRead0), 0xa0a1a2a3u);  // byte 0 in bits 31..24

    // A program only clears bits, and a second one is a diagnostic.
    log_set_quiet(true);
    wr(N + NandCtrl::kCache, 0xffff0000);
    for (unsigned w = 1; w < 128; w++)
        wr(N + NandCtrl::kCache + 4 * w, ~0u);
    set_spare(std::vector<uint8_t>(32, 0xff).data());
    cmd(NandCtrl::kProgram, 0x20000 + 512);
    log_set_quiet(false);
    EXPECT_EQ(nand.double_programs(), 1u);
    cmd(NandCtrl::kRead, 0x20000 + 512);
    EXPECT_EQ(rd(N + NandCtrl::kCache), 0x13120000u);
    EXPECT_EQ(cache_byte(4), 0x14);

    // The native spare read sees the same bytes; erase brings back 0xFF.
    cmd(NandCtrl::kSpareRead, 0x20000 + 512);
    EXPECT_EQ(spare_byte(3), 0xa3);
    EXPECT_EQ(cmd(NandCtrl::kErase, 0x20000), 0xc0);
    cmd(NandCtrl::kRead, 0x20000 + 512);
    EXPECT_EQ(rd(N + NandCtrl::kCache), 0xffffffffu);
    EXPECT_EQ(spare_byte(0), 0xff);
    // Block 0 was never touched.
    EXPECT_EQ(nand.erases(), 1u);
}

TEST_F(NandTest, KiBSectorsCarryTheWholeSpareOnTheirFirstHalf)
{
    attach("mt29f16g", true);  // 1 KiB sectors, 28 spare bytes per 512
    uint8_t spare[32];
    for (unsigned i = 0; i < 32; i++)
        spare[i] = uint8_t(i);
    fill_cache(0);
    set_spare(spare);
    cmd(NandCtrl::kProgram, 4096 + 2048);  // page 1, sector 4: ECC sector 2
    cmd(NandCtrl::kProgram, 4096 + 2560);  // sector 5: no spare bytes
    cmd(NandCtrl::kRead, 4096 + 2048);
    for (unsigned k = 0; k < 32; k++)
        EXPECT_EQ(spare_byte(k), k);
    // OOB bytes 112..143 of page 1 hold them: the next ECC sector's spare
    // starts at 168 and is still erased.
    cmd(NandCtrl::kRead, 4096 + 3072);
    EXPECT_EQ(spare_byte(0), 0xff);
}

TEST_F(NandTest, InjectedBitFlipsAndWornBlocks)
{
    fill_cache(0);
    cmd(NandCtrl::kProgram, 0);
    // A corrected flip in the first sector of chip select 0: address 0,
    // told apart by the valid bit of the extended register.
    nand.inject_flip(0, 1);
    cmd(NandCtrl::kRead, 0);
    EXPECT_EQ(rd(N + NandCtrl::kCorrExt), NandCtrl::kErrValid);
    EXPECT_EQ(rd(N + NandCtrl::kCorrAddr), 0u);
    EXPECT_EQ(cache_byte(0), 0x00);  // corrected data
    // Raw (read ECC off) shows the flipped bit and reports nothing.
    wr(N + NandCtrl::kCorrExt, 0);
    uint32_t acc = rd(N + NandCtrl::kAcc0);
    wr(N + NandCtrl::kAcc0, acc & ~(1u << 31));
    cmd(NandCtrl::kRead, 0);
    EXPECT_EQ(cache_byte(0), 0x01);
    EXPECT_EQ(rd(N + NandCtrl::kCorrExt), 0u);
    wr(N + NandCtrl::kAcc0, acc);

    // Uncorrectable in page 3's last sector.
    nand.inject_flip(3 * 2048 + 1536 + 7, 8);
    cmd(NandCtrl::kRead, 3 * 2048 + 1536);
    EXPECT_EQ(rd(N + NandCtrl::kUncorrExt), NandCtrl::kErrValid);
    EXPECT_EQ(rd(N + NandCtrl::kUncorrAddr), 3u * 2048 + 1536);
    EXPECT_EQ(cache_byte(0), 0x00);  // erased cells with 8 bits gone
    // The flips go with the erase of their block.
    cmd(NandCtrl::kErase, 0);
    wr(N + NandCtrl::kUncorrExt, 0);
    wr(N + NandCtrl::kUncorrAddr, 0);
    cmd(NandCtrl::kRead, 3 * 2048 + 1536);
    EXPECT_EQ(rd(N + NandCtrl::kUncorrExt), 0u);
    EXPECT_EQ(cache_byte(0), 0xff);

    nand.set_worn(5);
    EXPECT_EQ(cmd(NandCtrl::kErase, 5 * 0x20000), 0xc1);
    EXPECT_EQ(cmd(NandCtrl::kProgram, 5 * 0x20000), 0xc1);
    EXPECT_EQ(cmd(NandCtrl::kErase, 6 * 0x20000), 0xc0);

    // Factory-bad: 0x00 in the first OOB byte of the block's first page.
    nand.mark_factory_bad(9);
    cmd(NandCtrl::kSpareRead, 9 * 0x20000);
    EXPECT_EQ(spare_byte(0), 0x00);
    EXPECT_EQ(spare_byte(1), 0xff);
}

TEST_F(NandTest, PowerCutAndContentsKeptInASparseFile)
{
    int cuts = 0;
    nand.power_cut_at(2, [&cuts] { cuts++; });
    fill_cache(0x40);
    cmd(NandCtrl::kProgram, 0x100000);
    EXPECT_EQ(cuts, 0);
    wr(N + NandCtrl::kCmdAddr, 0x100200);
    wr(N + NandCtrl::kCmdStart, NandCtrl::kProgram << 24);  // the cut: never reaches the chip
    EXPECT_EQ(cuts, 1);
    EXPECT_EQ(nand.programs(), 1u);

    // A new run on the same file finds the first program only.
    attach("default", true);
    cmd(NandCtrl::kRead, 0x100000);
    EXPECT_EQ(cache_byte(0), 0x40);
    cmd(NandCtrl::kRead, 0x100200);
    EXPECT_EQ(cache_byte(0), 0xff);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), (256ull << 20) + 131072ull * 64);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 1ull << 20);  // blank flash takes no room
}

}  // namespace
}  // namespace rov
