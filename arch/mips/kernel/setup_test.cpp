// The boot memory map and the early memory options.
#include <asm/bootinfo.h>
#include <vexlo/init.h>
#include <vexlo/initrd.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>
#include <vexlo/sprintf.h>
#include <vexlo/cmdline.h>
#include <vexlo/kstrtox.h>

namespace {
// Works on an empty map and puts the real one back afterwards.
struct map_scratch {
    struct boot_mem_map saved;
    unsigned long saved_start, saved_end;
    map_scratch()
    {
        memcpy(&saved, &boot_mem_map, sizeof(saved));
        saved_start = initrd_start;
        saved_end = initrd_end;
        boot_mem_map.nr_map = 0;
        initrd_start = initrd_end = 0;
    }
    ~map_scratch()
    {
        memcpy(&boot_mem_map, &saved, sizeof(saved));
        initrd_start = saved_start;
        initrd_end = saved_end;
    }
};

void early(const char *text)
{
    char buf[128];
    strlcpy(buf, text, sizeof(buf));
    parse_early_options(buf);
}
}  // namespace

KTEST(memmap, add_region_merges_same_type)
{
    static const struct {
        u32 a_start, a_size;
        int a_type;
        u32 b_start, b_size;
        int b_type;
        int regions;
        u32 first_size;
    } cases[] = {
        {0, 0x10000000, BOOT_MEM_RAM, 0x10000000, 0x1000, BOOT_MEM_RAM, 1, 0x10001000},  // touching
        {0, 0x10000000, BOOT_MEM_RAM, 0x08000000, 0x10000000, BOOT_MEM_RAM, 1, 0x18000000},  // overlap
        {0, 0x10000000, BOOT_MEM_RAM, 0x08000000, 0x1000, BOOT_MEM_RESERVED, 2, 0x10000000},
        {0, 0x1000, BOOT_MEM_RAM, 0x2000, 0x1000, BOOT_MEM_RAM, 2, 0x1000},  // a gap
        {0, 0x1000, BOOT_MEM_RAM, 0xfffff000, 0x2000, BOOT_MEM_RAM, 1, 0x1000},  // wraps: skipped
    };
    for (const auto &c : cases) {
        map_scratch s;
        add_memory_region(c.a_start, c.a_size, c.a_type);
        add_memory_region(c.b_start, c.b_size, c.b_type);
        KT_EXPECT_EQ(t, boot_mem_map.nr_map, c.regions);
        KT_EXPECT_EQ(t, boot_mem_map.map[0].size, c.first_size);
    }
    map_scratch s;
    for (u32 i = 0; i < BOOT_MEM_MAP_MAX + 1; i++)
        add_memory_region(i * 0x2000, 0x1000, BOOT_MEM_RAM);
    KT_EXPECT_EQ(t, boot_mem_map.nr_map, BOOT_MEM_MAP_MAX);
}

KTEST(memmap, mem_option_replaces_map)
{
    map_scratch s;
    add_memory_region(0, 0x10000000, BOOT_MEM_RAM);
    early("mem=64M@0 mem=64M@512M");
    KT_EXPECT_EQ(t, boot_mem_map.nr_map, 2);
    KT_EXPECT_EQ(t, boot_mem_map.map[0].addr, 0);
    KT_EXPECT_EQ(t, boot_mem_map.map[0].size, 64u << 20);
    KT_EXPECT_EQ(t, boot_mem_map.map[1].addr, 512u << 20);
}

KTEST(memmap, ramdisk_options_either_order)
{
    static const char *const lines[] = {"rd_size=4M rd_start=0x81000000", "rd_start=0x81000000 rd_size=4M"};
    for (const char *l : lines) {
        map_scratch s;
        early(l);
        KT_EXPECT_EQ(t, initrd_start, 0x81000000u);
        KT_EXPECT_EQ(t, initrd_end, 0x81400000u);
    }
}

// A bare option must not be read as an empty number.
KTEST(memmap, size_options_need_a_value)
{
    map_scratch s;
    add_memory_region(0, 0x10000000, BOOT_MEM_RAM);
    early("mem rd_start rd_size");
    KT_EXPECT_EQ(t, boot_mem_map.nr_map, 1);
    KT_EXPECT_EQ(t, boot_mem_map.map[0].size, 0x10000000u);
    KT_EXPECT_EQ(t, initrd_start, 0);
    KT_EXPECT_EQ(t, initrd_end, 0);
    early("mem= rd_size=");
    KT_EXPECT_EQ(t, boot_mem_map.nr_map, 1);
    KT_EXPECT_EQ(t, initrd_end, 0);
}
