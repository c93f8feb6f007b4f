#include <gtest/gtest.h>

#include <cstring>

#include "firmware/env.h"
#include "firmware/iocb.h"
#include "log.h"
#include "machine.h"
#include "mem/bus.h"

namespace rov {
namespace {

// Kernel addresses in kseg0 over a small DRAM.
struct Kseg0 : GuestMemory {
    Bus &bus;
    explicit Kseg0(Bus &b) : bus(b) {}
    bool read(uint32_t va, void *dst, uint32_t len) override
    {
        return va >= 0x80000000 && va < 0xa0000000 && bus.read_block(va - 0x80000000, dst, len);
    }
    bool write(uint32_t va, const void *src, uint32_t len) override
    {
        return va >= 0x80000000 && va < 0xa0000000 && bus.write_block(va - 0x80000000, src, len);
    }
};

constexpr uint32_t kIocb = 0x80001000, kName = 0x80002000, kBuf = 0x80003000;

uint64_t sx(uint32_t va) { return uint64_t(int64_t(int32_t(va))); }

struct FirmwareTest : ::testing::Test {
    Bus bus{1 << 20};
    Kseg0 mem{bus};
    std::map<std::string, std::string> env = default_env(256);
    std::string console;
    int exited = -1000;
    IocbServer server{env, [this](const char *p, size_t n) { console.append(p, n); },
                      [this](int s) { exited = s; }};

    // Sends a request; returns the dispatcher's result and leaves the record in `f`.
    int64_t call(std::initializer_list<std::pair<unsigned, uint64_t>> fields)
    {
        std::memset(f, 0, sizeof f);
        for (auto [i, v] : fields)
            f[i] = v;
        EXPECT_TRUE(mem.write(kIocb, f, sizeof f));
        int64_t r = server.serve(mem, kIocb);
        EXPECT_TRUE(mem.read(kIocb, f, sizeof f));
        return r;
    }
    int64_t getenv(const std::string &name, uint64_t buflen)
    {
        mem.write(kName, name.data(), uint32_t(name.size()));
        std::memset(bus.ram(kBuf - 0x80000000, 64), 0x55, 64);
        return call({{0, 22}, {4, 40}, {6, sx(kName)}, {7, name.size()}, {8, sx(kBuf)},
                     {9, buflen}});
    }
    std::string value() { return reinterpret_cast<const char *>(bus.ram(kBuf - 0x80000000)); }
    uint64_t f[15];
};

TEST_F(FirmwareTest, GetenvCopiesTerminatedValuesAndReportsMissingOnes)
{
    EXPECT_EQ(getenv("CFE_BOARDNAME", 4096), 0);
    EXPECT_EQ(f[1], 0u);
    EXPECT_EQ(value(), "VEMU7362");
    EXPECT_EQ(getenv("ETH0_HWADDR", 9), 0) << "cut to the buffer";
    EXPECT_EQ(value(), "00:10:18");
    EXPECT_LT(getenv("VEXLO_PART_STARTAD", 4096), 0);
    EXPECT_EQ(int64_t(f[1]), IocbServer::kErrNoVar);
    EXPECT_EQ(value().substr(0, 4), "UUUU") << "buffer untouched";
    // The name is taken with its exact length: a prefix names another variable.
    EXPECT_LT(getenv("DRAM0_SIZ", 4096), 0);
    EXPECT_EQ(getenv("DRAM0_SIZE", 4096), 0);
    EXPECT_EQ(value(), "256");
}

TEST_F(FirmwareTest, ConsoleHandleWriteAndExit)
{
    EXPECT_EQ(call({{0, 9}}), 0);
    uint64_t h = f[2];
    EXPECT_EQ(h, IocbServer::kConsoleHandle);
    const char msg[] = "PANIC: wrong chip\r\n";
    mem.write(kBuf, msg, sizeof msg - 1);
    EXPECT_EQ(call({{0, 14}, {2, h}, {4, 40}, {6, sx(kBuf)}, {7, sizeof msg - 1}}), 0);
    EXPECT_EQ(f[8], sizeof msg - 1) << "returned length";
    EXPECT_EQ(console, msg);
    EXPECT_EQ(call({{0, 1}, {4, 8}, {5, 1}}), 0);
    EXPECT_EQ(exited, 1);
}

TEST_F(FirmwareTest, BadRequestsGetErrorsNotCrashes)
{
    log_set_quiet(true);
    unsigned errors = guest_error_count();
    struct {
        std::initializer_list<std::pair<unsigned, uint64_t>> fields;
        const char *what;
    } cases[] = {
        {{{0, 3}}, "a request this firmware does not serve"},
        {{{0, 99}}, "an unknown code"},
        {{{0, 14}, {2, 7}, {6, sx(kBuf)}, {7, 4}}, "write to an unknown handle"},
        {{{0, 14}, {2, 1}, {6, sx(kBuf)}, {7, 0xffffffff}}, "write length past memory"},
        {{{0, 14}, {2, 1}, {6, sx(0x9ff00000)}, {7, 4}}, "write buffer outside memory"},
        {{{0, 14}, {2, 1}, {6, 0x80003000}, {7, 4}}, "address not sign-extended"},
        {{{0, 22}, {6, sx(0x9ffff000)}, {7, 4}, {8, sx(kBuf)}, {9, 16}}, "wild name"},
        {{{0, 22}, {6, sx(kName)}, {7, uint64_t(1) << 40}, {8, sx(kBuf)}, {9, 16}},
         "huge name length"},
    };
    for (auto &c : cases) {
        EXPECT_LT(call(c.fields), 0) << c.what;
        EXPECT_LT(int64_t(f[1]), 0) << c.what;
    }
    // A getenv whose value buffer is unwritable.
    mem.write(kName, "ETH0_PHY", 8);
    EXPECT_LT(call({{0, 22}, {6, sx(kName)}, {7, 8}, {8, sx(0x9ffff000)}, {9, 16}}), 0);
    // A record that is itself unreachable.
    EXPECT_LT(server.serve(mem, 0x9ffffff0), 0);
    EXPECT_GE(guest_error_count(), errors + 9);
    EXPECT_EQ(console, "");
    log_set_quiet(false);
}

TEST(FirmwareEnv, DefaultsOverridesAndMemorySize)
{
    MachineConfig cfg;
    std::string err;
    auto env = build_env(cfg);
    EXPECT_EQ(env["DRAM0_SIZE"], "256");
    EXPECT_EQ(env["DRAM1_SIZE"], "0");
    EXPECT_EQ(env["BOOT_FLAGS"], "console=ttyS0,115200");
    EXPECT_EQ(env["ETH0_PHY"], "INT");
    EXPECT_EQ(env["FLASH_TYPE"], "NAND");
    EXPECT_EQ(env.count("VEXLO_PART_STARTAD"), 0u);

    struct {
        const char *arg;
        bool ok;
        uint64_t mb;
    } cases[] = {
        {"DRAM0_SIZE=512", true, 512}, {"DRAM0_SIZE=0x200", true, 512},
        {"DRAM0_SIZE=0400", true, 256}, {"DRAM0_SIZE=12x", true, 256},  // passed on as given
        {"DRAM0_SIZE=4096", false, 256}, {"DRAM0_SIZE=0", false, 256},
        {"=x", false, 256}, {"NOEQUALS", false, 256},
    };
    for (auto c : cases) {
        MachineConfig k;
        EXPECT_EQ(env_option_set(k, c.arg, err), c.ok) << c.arg;
        EXPECT_EQ(k.dram0_mb, c.mb) << c.arg;
    }
    ASSERT_TRUE(env_option_set(cfg, "DRAM0_SIZE=0x200", err));
    ASSERT_TRUE(env_option_set(cfg, "VEXLO_PART_STARTAD=0x100000", err));
    ASSERT_TRUE(env_option_unset(cfg, "ETH0_PHY", err));
    ASSERT_TRUE(env_option_set(cfg, "BOOT_FLAGS=", err));
    env = build_env(cfg);
    EXPECT_EQ(env["DRAM0_SIZE"], "0x200") << "the kernel sees the text it was given";
    EXPECT_EQ(env["VEXLO_PART_STARTAD"], "0x100000");
    EXPECT_EQ(env.count("ETH0_PHY"), 0u);
    EXPECT_EQ(env["BOOT_FLAGS"], "");
    EXPECT_EQ(cfg.dram0_mb, 512u);
}

}  // namespace
}  // namespace rov
