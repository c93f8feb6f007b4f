// Board helpers: hexadecimal digits, MAC addresses, the fixed windows and
// the bmem lookups.
#include <asm/rov7aze.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>
#include <vexlo/sprintf.h>
#include <vexlo/cmdline.h>
#include <vexlo/kstrtox.h>

KTEST(board, hex_digits)
{
    static const struct {
        char c;
        int v;
    } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1}, {':', -1}};
    for (const auto &c : cases)
        KT_EXPECT_EQ(t, hex(c.c), c.v);
}

KTEST(board, macaddr_fifth_byte_wraps)
{
    u8 saved[6], got[6];
    memcpy(saved, rzd_primary_macaddr, 6);
    static const u8 start[6] = {0x02, 0, 0, 0, 0xff, 0x01};
    static const u8 expect[3][6] = {{0x02, 0, 0, 0, 0xff, 0x01}, {0x02, 0, 0, 0, 0x00, 0x01}, {0x02, 0, 0, 0, 0x01, 0x01}};
    memcpy(rzd_primary_macaddr, start, 6);
    for (const auto &e : expect) {
        KT_EXPECT_EQ(t, rzd_alloc_macaddr(got), 0);
        KT_EXPECT_MEMEQ(t, got, e, 6);
    }
    memcpy(rzd_primary_macaddr, saved, 6);
}

KTEST(board, fixed_windows)
{
    static const struct {
        u32 start, size;
        unsigned long flags, expect;
    } cases[] = {
        {0x10406000, 0x100, 0x200, 0x90406000},
        {0x10406000, 0x100, 0x300, 0x90406000},
        {0x01000000, 0x1000, 0x200, 0},
        {0x01000000, 0x1000, 0x300, 0x81000000},
        {0x10000000, 0, 0x200, 0},
        {0x3ffff000, 0x2000, 0x300, 0},
        {0x50000000, 0x1000, 0x300, 0},
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(t, plat_ioremap(c.start, c.size, c.flags), c.expect);
    KT_EXPECT_EQ(t, plat_iounmap(reinterpret_cast<void *>(0xbfffffffu)), 1);
    KT_EXPECT_EQ(t, plat_iounmap(reinterpret_cast<void *>(0xc0000000u)), 0);
}

// The default image's "bmem=192M@64M" on 256 MB gives one valid region.
KTEST(board, bmem_lookup)
{
    unsigned long a, s;
    if (rzd_dram0_size_mb != 256 || bmem_region_info(0, &a, &s) != 0)
        return;  // another memory size or command line: nothing to check
    KT_EXPECT_EQ(t, a, 0x04000000u);
    KT_EXPECT_EQ(t, s, 0x0c000000u);
    KT_EXPECT_EQ(t, bmem_find_region(0x04000000, 0x1000), 0);
    KT_EXPECT_EQ(t, bmem_find_region(0x0ffff000, 0x2000), -2);  // straddles the end
    KT_EXPECT_EQ(t, bmem_region_info(1, &a, &s), -2);
}

KTEST(board, system_type)
{
    KT_EXPECT_STREQ(t, get_system_type(), "VIV7362B0 STB platform");
}

#include <vexlo/init.h>
#include "bmem.h"

namespace {
// Parses "bmem=" options into fresh records (256 MB of memory), applies the
// defaults, and puts the real records back afterwards.
struct bmem_scratch {
    struct bmem_state saved;
    unsigned long saved_mb;
    explicit bmem_scratch(const char *cmdline, unsigned long mb = 256)
    {
        saved = rzd_bmem;
        saved_mb = rzd_dram0_size_mb;
        rzd_bmem = {};
        rzd_dram0_size_mb = mb;
        char buf[160];
        strlcpy(buf, cmdline, sizeof(buf));
        parse_early_options(buf);
        bmem_apply_defaults();
    }
    ~bmem_scratch()
    {
        rzd_bmem = saved;
        rzd_dram0_size_mb = saved_mb;
    }
};
}  // namespace

KTEST(bmem, option_regions)
{
    static const struct {
        const char *cmdline;
        unsigned long mb;
        int regions;
        unsigned long addr, size;  // of the first region
    } cases[] = {
        {"bmem=192M@64M", 256, 1, 0x04000000, 0x0c000000},
        {"bmem=64M", 256, 1, 0x0c000000, 0x04000000},   // at the top of lower memory
        {"bmem=192", 256, 1, 0x04000000, 0x0c000000},   // no suffix: ignored, default applies
        {"bmem=300M", 256, 1, 0x04000000, 0x0c000000},  // larger than lower memory: ignored
        {"bmem=2G", 256, 1, 0x04000000, 0x0c000000},    // out of range: ignored
        {"bmem=0 bmem=16M", 256, 0, 0, 0},              // the switch-off wins
        {"", 128, 1, 0x04000000, 0x04000000},           // default: 64 MB at 64 MB
        {"", 64, 0, 0, 0},                              // no default at 64 MB
        {"bmem=1M@1M bmem=1M@2M bmem=1M@3M bmem=1M@4M bmem=1M@5M", 256, 4, 0x100000, 0x100000},
    };
    for (const auto &c : cases) {
        bmem_scratch s(c.cmdline, c.mb);
        if (rzd_bmem.n != c.regions) {
            ktest_fail(t, __FILE__, __LINE__, "'%s': %d regions, expected %d", c.cmdline, rzd_bmem.n, c.regions);
            continue;
        }
        if (c.regions) {
            KT_EXPECT_EQ(t, rzd_bmem.regions[0].addr, c.addr);
            KT_EXPECT_EQ(t, rzd_bmem.regions[0].size, c.size);
        }
    }
}

extern "C" char *rzdstb_pcibios_setup(char *str);

KTEST(board, pci_option_off)
{
    int sata = rzd_sata_enabled, pcie = rzd_pcie_enabled;
    char off[] = "off", other[] = "nommconf";
    rzd_sata_enabled = rzd_pcie_enabled = 1;
    KT_EXPECT_TRUE(t, rzdstb_pcibios_setup(other) == other);
    KT_EXPECT_EQ(t, rzd_sata_enabled + rzd_pcie_enabled, 2);
    KT_EXPECT_TRUE(t, rzdstb_pcibios_setup(off) == nullptr);
    KT_EXPECT_EQ(t, rzd_sata_enabled + rzd_pcie_enabled, 0);
    rzd_sata_enabled = sata;
    rzd_pcie_enabled = pcie;
}
