#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include "dev/corereg.h"
#include "dev/hostport.h"
#include "dev/pollwatch.h"
#include "dev/storage.h"
#include "dev/systop.h"
#include "log.h"
#include "machine.h"
#include "bus_test.h"
#include "mem/bus.h"

namespace rov {
namespace {

struct MiscTest : BusTest {
};

TEST_F(MiscTest, ChipIdentityAndTwoStepReset)
{
    SysTop top;
    int resets = 0;
    top.on_chip_reset = [&] { resets++; };
    bus.map(SysTop::kBase, SysTop::kSize, &top);
    EXPECT_EQ(rd(SysTop::kBase + SysTop::kChipId), 0x73620010u);
    wr(SysTop::kBase + SysTop::kChipId, 0x74250000);
    EXPECT_EQ(rd(SysTop::kBase + SysTop::kChipId), 0x73620010u) << "read-only";
    uint32_t opt = rd(SysTop::kBase + SysTop::kOptions);
    EXPECT_TRUE(opt & (1u << 27)) << "USB unusable";
    EXPECT_TRUE(opt & (1u << 21)) << "no SATA";
    wr(SysTop::kBase + SysTop::kResetB, 1);
    EXPECT_EQ(resets, 0) << "the second register alone does nothing";
    wr(SysTop::kBase + SysTop::kResetB, 0);
    wr(SysTop::kBase + SysTop::kResetA, rd(SysTop::kBase + SysTop::kResetA) | 1);
    EXPECT_EQ(resets, 0);
    wr(SysTop::kBase + SysTop::kResetB, rd(SysTop::kBase + SysTop::kResetB) | 1);
    EXPECT_EQ(resets, 1);
}

TEST_F(MiscTest, CoreBlockSharesTheRelocationWords)
{
    CoreShared core;
    CoreRegs regs(core);
    bus.map(CoreRegs::kBase, CoreRegs::kSize, &regs);
    wr(CoreRegs::kBase + 0x30000, 0x80080800);
    wr(CoreRegs::kBase + 0x38000, 0xa0080800);
    EXPECT_EQ(core.reloc[0], 0x80080800u);
    EXPECT_EQ(core.reset_vector(1), 0xa0000000u);
    EXPECT_EQ(rd(CoreRegs::kBase + 0x38000), 0xa0080800u);
    // Read-ahead invalidate completes at once; the other bits stay.
    wr(CoreRegs::kBase, 0x1103);
    EXPECT_EQ(rd(CoreRegs::kBase), 0x1003u);
    wr(CoreRegs::kBase + 0xc, 0x07000000);
    EXPECT_EQ(rd(CoreRegs::kBase + 0xc), 0x07000000u);
    regs.reset();
    EXPECT_EQ(core.reloc[1], 0u);
}

TEST_F(MiscTest, StorageBlocksForceTheirStatusBits)
{
    StorageBlock clk("clkgen", {{0x114, ~0u, 1}, {0x14c, ~0u, 1}});
    StorageBlock memc("memc", {{0x2028, ~2u, 0}, {0x6010, ~0u, 1}});
    bus.map(0x10420000, 0x1000, &clk);
    bus.map(0x103b0000, 0x10000, &memc);
    struct {
        uint32_t pa, write, want;
    } cases[] = {
        {0x10420114, 0, 1},            // PLL locked
        {0x1042014c, 0x10, 0x11},      // PLL locked, other bits stored
        {0x10420298, 0x5, 0x5},        // plain word
        {0x103b2028, 0xffffffff, ~2u}, // DDR PHY never busy
        {0x103b6010, 0, 1},            // memory controller ready
        {0x103b1004, 0x1234, 0x1234},  // arbitration word
    };
    for (auto c : cases) {
        wr(c.pa, c.write);
        EXPECT_EQ(rd(c.pa), c.want) << std::hex << c.pa;
    }
    uint32_t v = 0;
    EXPECT_TRUE(bus.write(0x10420299, 1, 0xab));
    EXPECT_TRUE(bus.read(0x10420298, 4, v));
    EXPECT_EQ(v, 0xab05u) << "byte writes merge into the word";
}

TEST_F(MiscTest, PollingOneRegisterIsReported)
{
    log_set_quiet(true);
    PollWatch watch;
    StorageBlock blk("memc");
    WatchedDevice view(blk, 0x103b0000, watch);
    bus.map(0x103b0000, 0x10000, &view);
    for (uint64_t i = 0; i < PollWatch::kThreshold - 1; i++)
        rd(0x103b2028);
    EXPECT_EQ(watch.last_report(), "");
    rd(0x103b2028);
    EXPECT_EQ(watch.last_report(),
              "register 0x103b2028 (memc +0x2028) polled 100000 times, reading 0x00000000");
    // Any other access starts the count again.
    PollWatch fresh;
    WatchedDevice view2(blk, 0x103b0000, fresh);
    for (uint64_t i = 0; i < 2 * PollWatch::kThreshold; i++) {
        view2.read(0x2028, 4);
        if (i % 1000 == 0)
            view2.write(0x0, 4, 0);
    }
    EXPECT_EQ(fresh.last_report(), "");
    log_set_quiet(false);
}

}  // namespace
}  // namespace rov

namespace rov {
namespace {

std::string slurp(const std::string &path)
{
    std::string s;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF)
            s.push_back(char(c));
        std::fclose(f);
    }
    return s;
}

TEST(HostPorts, AttachmentsToFilesAndSockets)
{
    std::string dir = ::testing::TempDir();
    std::string out = dir + "/uart-out", in = dir + "/uart-in", sock = dir + "/uart.sock";
    if (FILE *f = std::fopen(in.c_str(), "wb")) {
        std::fputs("ok", f);
        std::fclose(f);
    }
    std::string err;
    auto p = HostPort::open("file:" + out + "," + in, 1, err);
    ASSERT_TRUE(p) << err;
    EXPECT_FALSE(p->may_block()) << "a regular file never waits";
    for (char c : std::string("line\n"))
        p->put(uint8_t(c));
    EXPECT_EQ(p->get(), 'o');
    EXPECT_EQ(p->get(), 'k');
    EXPECT_EQ(p->get(), HostPort::kEof);
    p.reset();
    EXPECT_EQ(slurp(out), "line\n");

    auto null = HostPort::open("", 2, err);
    ASSERT_TRUE(null);
    EXPECT_EQ(null->get(), HostPort::kEof);
    for (const char *bad : {"file:/nonexistent-dir/x", "serial:COM1", "unix:"})
        EXPECT_FALSE(HostPort::open(bad, 1, err)) << bad;

    auto s = HostPort::open("unix:" + sock, 1, err);
    ASSERT_TRUE(s) << err;
    EXPECT_EQ(s->get(), HostPort::kNone) << "no client yet";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(::write(fd, "k", 1), 1);
    int c = HostPort::kNone;
    for (int i = 0; i < 1000 && c == HostPort::kNone; i++)
        c = s->get();
    EXPECT_EQ(c, 'k');
    s->put('z');
    char back = 0;
    EXPECT_EQ(::read(fd, &back, 1), 1);
    EXPECT_EQ(back, 'z');
    close(fd);
}

}  // namespace
}  // namespace rov
