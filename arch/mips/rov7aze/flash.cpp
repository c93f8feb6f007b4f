// The board's flash: which external-bus chip selects carry flash, the
// partition map of the primary flash, and one "rzdnand" device per NAND
// chip select for the NAND controller driver.
#include <asm/rov7aze.h>
#include <vexlo/cmdline.h>
#include <vexlo/init.h>
#include <vexlo/mtd/map.h>
#include <vexlo/mtd/partitions.h>
#include <vexlo/mtd/physmap.h>
#include <vexlo/mtd/rzdstb_nand.h>
#include <vexlo/platform_device.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>

extern "C" {
struct rzd_cs_saved {
    u32 base, config;
};
extern struct rzd_cs_saved rzd_cs_saved[5];
}

namespace {

enum { TYPE_NONE = 0, TYPE_NOR = 1, TYPE_NAND = 2, TYPE_SPI = 3 };
const char *const type_names[] = {"NONE", "NOR", "NAND", "SPI"};

struct cs_info {
    u32 type;
    u32 base;
    u32 len;
    u32 width;
    u32 saved_base;
    u32 saved_config;
};

struct cs_info cs_info[5];

struct mtd_partition fixed_partition_map[] = {
    {.name = "complete", .size = MTDPART_SIZ_FULL, .offset = 0},
    {.name = "kernel", .size = 0, .offset = 0},
    {.name = "rootfs", .size = MTDPART_SIZ_FULL, .offset = (u64)MTDPART_OFS_APPEND},
};

bool noflash;
bool nandcs[5];
u32 extra_spi_cs;
int nand_id;

constexpr u32 kEbiSpiSelect = 0x410920;
constexpr u32 kNandCsSelect = 0x412814;

int noflash_setup(char *str)
{
    noflash = true;
    return 0;
}
__setup("noflash", noflash_setup);

int nandcs_setup(char *str)
{
    int ints[6];
    if (!*str)
        return 0;
    get_options(str + 1, 6, ints);
    for (int i = 0; i < ints[0] && i < 5; i++)
        if (ints[i + 1] >= 0 && ints[i + 1] < 5)
            nandcs[ints[i + 1]] = true;
    return 0;
}
__setup("nandcs", nandcs_setup);

int spics_setup(char *str)
{
    if (strlen(str) < 2)
        return 0;
    char *p = str + 1;
    int v = (int)extra_spi_cs;
    (void)get_option(&p, &v);
    extra_spi_cs = (u32)v;
    return 0;
}
__setup("spics", spics_setup);

}  // namespace

extern "C" {

int board_get_partition_map(struct mtd_partition **p)
{
    fixed_partition_map[1].size = rzd_mtd_kernel_len;
    fixed_partition_map[1].offset = rzd_mtd_kernel_start;
    *p = fixed_partition_map;
    return 3;
}

// A NOR chip select's window, handed to the memory-mapped flash driver.
static void rzd_setup_nor(int cs, int nr_parts, struct mtd_partition *parts)
{
    struct physmap_flash_data pd = {};
    pd.width = cs_info[cs].width;
    pd.nr_parts = nr_parts;
    pd.parts = parts;
    struct resource res = {};
    res.start = cs_info[cs].base;
    res.end = cs_info[cs].base + cs_info[cs].len - 1;
    res.flags = IORESOURCE_MEM;
    struct platform_device *pdev = platform_device_alloc("physmap-flash", cs);
    if (!pdev)
        return;
    if (platform_device_add_resources(pdev, &res, 1) || platform_device_add_data(pdev, &pd, sizeof(pd)) ||
        platform_device_add(pdev))
        platform_device_put(pdev);
}

void rzd_setup_cs(int cs, int nr_parts, struct mtd_partition *parts)
{
    if (cs_info[cs].type == TYPE_NOR) {
        rzd_setup_nor(cs, nr_parts, parts);
        return;
    }
    if (cs_info[cs].type != TYPE_NAND)
        return;  // SPI chip selects get no device here
    struct rzdstb_nand_platform_data pd = {.chip_select = cs, .nr_parts = nr_parts, .parts = parts};
    struct platform_device *pdev = platform_device_alloc("rzdnand", nand_id++);
    if (!pdev)
        return;
    if (platform_device_add_data(pdev, &pd, sizeof(pd)) || platform_device_add(pdev))
        platform_device_put(pdev);
}

// A placeholder map with nothing behind it, registered whole when the
// board has no partition map.
static struct map_info rzd_dummy_map = {.name = "DUMMY"};

static int __init rzdstb_mtd_setup(void)
{
    if (noflash)
        return 0;
    struct mtd_partition *parts;
    int nr_parts = board_get_partition_map(&parts);
    if (nr_parts <= 0) {
        struct mtd_device *mtd = do_map_probe("map_absent", &rzd_dummy_map);
        if (mtd)
            (void)mtd_device_parse_register(mtd, nullptr, nullptr, nullptr, 0);
        printk(KERN_WARNING "warning: unable to build a flash partition map, using entire device\n");
        nr_parts = 0;
        parts = nullptr;
    }
    u32 primary_type = TYPE_NAND;
    for (u32 t = TYPE_NOR; t <= TYPE_SPI; t++)
        if (!strcmp(rzd_mtd_flash_type, type_names[t]))
            primary_type = t;
    for (int n = 0; n < 5; n++) {
        struct cs_info &c = cs_info[n];
        u32 base = rzd_readl(RZD_EBI_CS_BASE(n));
        u32 config = rzd_readl(RZD_EBI_CS_CONFIG(n));
        c.saved_base = rzd_cs_saved[n].base = base;
        c.saved_config = rzd_cs_saved[n].config = config;
        u32 size_code = base & 0xf;
        c.base = base & ~((1u << (size_code + 13)) - 1);
        c.len = 8192u << size_code;
        c.width = (config & (1u << 4)) ? 2 : 1;
        c.type = (config & 1) ? TYPE_NOR : TYPE_NONE;
        u32 spi = rzd_readl(kEbiSpiSelect);
        if ((extra_spi_cs & (1u << n)) || (spi & (1u << n)) || (spi & (1u << (n + 8))))
            c.type = TYPE_SPI;
        if (rzd_readl(kNandCsSelect) & (1u << (n + 8)))
            c.type = TYPE_NAND;
        else if (nandcs[n])
            c.type = TYPE_NAND;
    }
    int primary = -1;
    for (int n = 0; n < 5 && primary < 0; n++)
        if (cs_info[n].type == primary_type)
            primary = n;
    for (int n = 0; n < 5 && primary < 0; n++)
        if (cs_info[n].type != TYPE_NONE)
            primary = n;
    if (primary < 0) {
        printk(KERN_INFO "EBI: No flash devices detected\n");
        return -19;
    }
    printk(KERN_INFO "EBI CS%d: setting up %s flash (primary)\n", primary, type_names[cs_info[primary].type]);
    rzd_setup_cs(primary, nr_parts, parts);
    for (int n = 0; n < 5; n++) {
        if (n == primary || cs_info[n].type == TYPE_NONE)
            continue;
        printk(KERN_INFO "EBI CS%d: setting up %s flash\n", n, type_names[cs_info[n].type]);
        rzd_setup_cs(n, 0, nullptr);
    }
    return 0;
}
late_initcall(rzdstb_mtd_setup);

}  // extern "C"
