#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bus_test.h"
#include "dev/nor.h"

namespace rov {
namespace {

constexpr uint32_t B = 0x19000000;

struct NorTest : BusTest {
    EventQueue ev;
    std::unique_ptr<NorBank> bank;
    std::string path;

    void attach(const char *kind)
    {
        char tmpl[] = "/tmp/nortestXXXXXX";
        int fd = mkstemp(tmpl);
        close(fd);
        unlink(tmpl);
        path = tmpl;
        std::string err;
        bank = NorBank::open(*nor_kind(kind), path, ev, err);
        ASSERT_TRUE(bank) << err;
        bus.map(B, bank->size(), bank.get());
    }
    ~NorTest() override { unlink(path.c_str()); }
    uint32_t r16(uint32_t off)
    {
        uint32_t v = 0;
        EXPECT_TRUE(bus.read(B + off, 2, v));
        return v;
    }
    void w16(uint32_t off, uint32_t v) { EXPECT_TRUE(bus.write(B + off, 2, v)); }
    void run_us(uint64_t us) { ev.advance_to(ev.now() + us * (kCpuHz / 1'000'000)); }
    // An AMD command in chip words of a x16 chip.
    void amd(uint32_t word, uint32_t v) { w16(2 * word, v); }
    void unlock() { amd(0x555, 0xaa), amd(0x2aa, 0x55); }
    uint8_t file_byte(uint32_t off)
    {
        FILE *f = std::fopen(path.c_str(), "rb");
        std::fseek(f, long(off), SEEK_SET);
        int c = std::fgetc(f);
        std::fclose(f);
        return uint8_t(c);
    }
};

TEST_F(NorTest, InterleavedQueryAnswersOnEveryLane)
{
    attach("amd8x2");
    // Command offset 0x55 on two x8 chips: byte 0xAA, the command doubled.
    w16(0xaa, 0x9898);
    EXPECT_EQ(r16(0x20), 0x5151u);
    EXPECT_EQ(r16(0x22), 0x5252u);
    EXPECT_EQ(r16(0x24), 0x5959u);
    EXPECT_EQ(r16(2 * 0x13), 0x0202u);  // primary set 0x0002
    w16(0, 0xf0f0);
    EXPECT_EQ(r16(0x20), 0xffffu);
}

TEST_F(NorTest, AmdProgramTogglesThenLandsInTheFile)
{
    attach("amd");
    unlock(), amd(0x555, 0xa0);
    w16(0x100, 0x1234);
    uint32_t a = r16(0x100), b = r16(0x100);
    EXPECT_NE(a, b) << "status toggles while the program runs";
    run_us(NorBank::kWordUs);
    EXPECT_EQ(r16(0x100), 0x1234u);
    EXPECT_EQ(file_byte(0x100), 0x34);
    EXPECT_EQ(file_byte(0x101), 0x12);
    // Programming only clears bits.
    unlock(), amd(0x555, 0xa0);
    w16(0x100, 0xff00);
    run_us(NorBank::kWordUs);
    EXPECT_EQ(r16(0x100), 0x1200u);
    // An erase suspended for a read, then resumed.
    unlock(), amd(0x555, 0x80), unlock();
    w16(0x10000, 0x30);
    amd(0, 0xb0);
    EXPECT_EQ(r16(0x100), 0x1200u);
    EXPECT_EQ(bank->suspends(), 1u);
    amd(0, 0x30);
    run_us(NorBank::kEraseUs);
    EXPECT_EQ(r16(0x100), 0x1200u) << "the erase was of another block";
    // The secure region shows instead of the array until its exit.
    unlock(), amd(0x555, 0x88);
    EXPECT_EQ(r16(0), 0xa5u | uint32_t(0xa5 ^ 7) << 8);
    unlock(), amd(0x555, 0x90), amd(0x555, 0x00);
    EXPECT_EQ(r16(0), 0xffffu);
}

TEST_F(NorTest, IntelLocksStatusAndSuspend)
{
    attach("intel");
    // Blocks come up locked: a program is refused with the locked bits.
    w16(0x40, 0x40), w16(0x40, 0x0000);
    EXPECT_EQ(r16(0x40), 0x92u);
    w16(0, 0x50);
    w16(0, 0x60), w16(0, 0xd0);  // unlock block 0
    w16(0, 0x90);
    EXPECT_EQ(r16(4), 0u) << "identifier mode reports the block unlocked";
    // A buffered program of three words.
    w16(0, 0xe8);
    EXPECT_EQ(r16(0) & 0x80, 0x80u);
    w16(0, 2), w16(0x10, 0x1111), w16(0x12, 0x2222), w16(0x14, 0x3333), w16(0, 0xd0);
    EXPECT_EQ(r16(0x10), 0x00u) << "busy: status without the ready bit";
    run_us(NorBank::kBufferUs);
    EXPECT_EQ(r16(0x10), 0x80u);
    w16(0, 0xff);
    EXPECT_EQ(r16(0x14), 0x3333u);
    // Erase suspend: status 0xC0, the array readable, then the erase ends.
    w16(0, 0x20), w16(0, 0xd0);
    run_us(10);
    w16(0, 0xb0), w16(0, 0x70);
    EXPECT_EQ(r16(0), 0xc0u);
    w16(0, 0xff);
    EXPECT_EQ(r16(0x12), 0x2222u);
    w16(0, 0xd0), w16(0, 0x70);
    run_us(NorBank::kEraseUs);
    EXPECT_EQ(r16(0), 0x80u);
    w16(0, 0xff);
    EXPECT_EQ(r16(0x12), 0xffffu);
}

TEST_F(NorTest, InjectedEraseFailure)
{
    attach("intel");
    bank->fail_erase(0x20000);
    w16(0x20000, 0x60), w16(0x20000, 0xd0);
    w16(0x20000, 0x20), w16(0x20000, 0xd0);
    run_us(NorBank::kEraseUs);
    EXPECT_EQ(r16(0x20000), 0xa0u) << "ready with the erase-failed bit";
}

TEST_F(NorTest, PowerCutLeavesAnEraseHalfDone)
{
    attach("amd");
    int cuts = 0;
    bank->power_cut_at(2, [&] { cuts++; });
    unlock(), amd(0x555, 0xa0);
    w16(0, 0x0000);
    run_us(NorBank::kWordUs);
    unlock(), amd(0x555, 0x80), unlock();
    w16(0, 0x30);
    EXPECT_EQ(cuts, 1);
    EXPECT_EQ(r16(0), 0xffffu) << "the first half of the block was erased";
    EXPECT_EQ(file_byte(0), 0xff);
}

}  // namespace
}  // namespace rov
