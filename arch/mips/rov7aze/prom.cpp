// Board start-up from the firmware: connects the firmware library, checks
// the chip, reads the board settings from the firmware environment, starts
// the early serial console and registers the memory.
#include <asm/bootinfo.h>
#include <asm/cfe.h>
#include <asm/rov7aze.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>
#include <vexlo/sprintf.h>
#include <vexlo/cmdline.h>
#include <vexlo/kstrtox.h>

extern "C" {

u8 rzd_primary_macaddr[6] = {0x00, 0x00, 0xde, 0xad, 0xbe, 0xef};
int rzd_eth0_no_mdio;
char rzd_eth0_phy[64];
char rzd_eth0_phyaddr[64];
int rzd_eth0_speed;
unsigned long rzd_dram0_size_mb, rzd_dram1_size_mb, rzd_dram1_vexlo_mb;
unsigned long rzd_dram1_start = 0x60000000;
char rzd_cfe_boardname[64];
char arcs_cmdline[4096];
unsigned long rzd_mtd_rootfs_start, rzd_mtd_rootfs_len;
unsigned long rzd_mtd_kernel_start, rzd_mtd_kernel_len;
unsigned long rzd_mtd_ocap_start, rzd_mtd_ocap_len;
unsigned long rzd_mtd_flash_size_mb;
char rzd_mtd_flash_type[64];
u32 rzd_early_uart;
unsigned long rzd_base_baud0 = 81000000 / 16;
unsigned long root_mountflags = 0x8001;
unsigned int ROOT_DEV;

struct plat_smp_ops;
extern const struct plat_smp_ops rmips43xx_smp_ops;
void register_smp_ops(const struct plat_smp_ops *ops);

static char cfe_buf[4096] __initdata;

int hex(char ch)
{
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    return -1;
}

// One variable into cfe_buf; true when the firmware has it.
static bool __init fetch(const char *name, int *found)
{
    if (cfe_getenv(name, cfe_buf, sizeof(cfe_buf)) != 0)
        return false;
    (*found)++;
    return true;
}

// A number stored only when the whole text converted.
static void __init fetch_ulong(const char *name, unsigned long *var, unsigned int base, int *found)
{
    if (!fetch(name, found))
        return;
    char *end;
    unsigned long v = simple_strtoul(cfe_buf, &end, base);
    if (end != cfe_buf && *end == '\0')
        *var = v;
}

static void __init fetch_text(const char *name, char *var, size_t size, int *found)
{
    if (fetch(name, found))
        strlcpy(var, cfe_buf, size);
}

static void __init parse_macaddr(void)
{
    u8 mac[6];
    for (int i = 0; i < 6; i++) {
        int hi = hex(cfe_buf[i * 3]);
        int lo = hi < 0 ? -1 : hex(cfe_buf[i * 3 + 1]);
        if (hi < 0 || lo < 0)
            return;
        mac[i] = (u8)(hi << 4 | lo);
    }
    memcpy(rzd_primary_macaddr, mac, 6);
}

static void __init read_cfe_vars(void)
{
    int found = 0;

    printk(KERN_INFO "Fetching vars from bootloader... ");
    if (cfe_seal != CFE_EPTSEAL) {
        printk(KERN_CONT "none present, using defaults.\n");
        return;
    }
    if (fetch("ETH0_HWADDR", &found))
        parse_macaddr();
    if (fetch("ETH0_MDIO_MODE", &found) && (!strcmp(cfe_buf, "boot") || !strcmp(cfe_buf, "0")))
        rzd_eth0_no_mdio = 1;
    fetch_text("ETH0_PHY", rzd_eth0_phy, sizeof(rzd_eth0_phy), &found);
    fetch_text("ETH0_PHYADDR", rzd_eth0_phyaddr, sizeof(rzd_eth0_phyaddr), &found);
    unsigned long speed = rzd_eth0_speed;
    fetch_ulong("ETH0_SPEED", &speed, 0, &found);
    rzd_eth0_speed = (int)speed;
    fetch_ulong("DRAM0_SIZE", &rzd_dram0_size_mb, 0, &found);
    fetch_ulong("DRAM1_SIZE", &rzd_dram1_size_mb, 0, &found);
    fetch_text("CFE_BOARDNAME", rzd_cfe_boardname, sizeof(rzd_cfe_boardname), &found);
    fetch_text("BOOT_FLAGS", arcs_cmdline, sizeof(arcs_cmdline), &found);
    fetch_ulong("VEXLO_FFS_STARTAD", &rzd_mtd_rootfs_start, 16, &found);
    fetch_ulong("VEXLO_FFS_SIZE", &rzd_mtd_rootfs_len, 16, &found);
    fetch_ulong("VEXLO_PART_STARTAD", &rzd_mtd_kernel_start, 16, &found);
    fetch_ulong("VEXLO_PART_SIZE", &rzd_mtd_kernel_len, 16, &found);
    fetch_ulong("OCAP_PART_STARTAD", &rzd_mtd_ocap_start, 16, &found);
    fetch_ulong("OCAP_PART_SIZE", &rzd_mtd_ocap_len, 16, &found);
    fetch_ulong("FLASH_SIZE", &rzd_mtd_flash_size_mb, 0, &found);
    fetch_text("FLASH_TYPE", rzd_mtd_flash_type, sizeof(rzd_mtd_flash_type), &found);
    printk(KERN_CONT "found %d vars.\n", found);
}

// The port named by "console=" in the firmware's arguments: the first digit
// 0 to 3 after it, before a space; 0, 1 and 2 pick that port, anything else
// port 0.
static u32 __init early_uart_choice(void)
{
    static const u32 ports[] = {RZD_UART0, RZD_UART1, RZD_UART2};
    const char *p = strstr(arcs_cmdline, "console=");
    if (!p)
        return ports[0];
    for (; *p && *p != ' '; p++) {
        if (*p >= '0' && *p <= '3')
            return *p == '3' ? ports[0] : ports[*p - '0'];
    }
    return ports[0];
}

static void __init setup_early_uart(void)
{
    u32 base = early_uart_choice();
    unsigned int div = (rzd_base_baud0 + 57600) / 115200;
    // 16550 registers, 4 bytes apart.
    rzd_writel(3, base + 0x0c);     // line control: 8N1
    rzd_writel(0, base + 0x04);     // interrupt enable
    rzd_writel(0, base + 0x08);     // FIFO control
    rzd_writel(3, base + 0x10);     // modem control
    rzd_setbits(base + 0x0c, 0x80); // divisor latch
    rzd_writel(div & 0xff, base + 0x00);
    rzd_writel((div >> 8) & 0xff, base + 0x04);
    rzd_clearbits(base + 0x0c, 0x80);
    rzd_early_uart = base;
}

static void __init register_ram(void)
{
    unsigned long low = rzd_dram0_size_mb < 256 ? rzd_dram0_size_mb : 256;
    add_memory_region(0, low << 20, BOOT_MEM_RAM);
    if (rzd_dram0_size_mb > 256) {
        unsigned long rest = rzd_dram0_size_mb - 256;
        unsigned long upper = rest < 768 ? rest : 768;
        plat_wired_tlb_setup();
        add_memory_region(0x20000000, upper << 20, BOOT_MEM_RAM);
        rest -= upper;
        if (rest && !rzd_dram1_size_mb) {
            printk(KERN_INFO "MEMC0 split: %lu MB -> Vexlo; %lu MB -> extra bmem\n", low + upper, rest);
            rzd_dram1_size_mb = rest;
            // The remainder lies right after the kernel's upper memory, above
            // everything the kernel is given.
            rzd_dram1_start = 0x20000000 + (upper << 20);
        }
    }
    if (rzd_dram1_vexlo_mb) {
        printk(KERN_WARNING "warning: MEMC1 is not available on this system; ignoring\n");
        rzd_dram1_vexlo_mb = 0;
    }
}

void __init prom_init(void)
{
    cfe_init(cfe_handle, cfe_entry);
    bchip_check_compat();
    rzdstb_cpu_setup();

    root_mountflags &= ~1UL;
    ROOT_DEV = (31u << 20) | 0;  // first flash block device

    bchip_set_features();
    read_cfe_vars();
    setup_early_uart();

    if (strstr(arcs_cmdline, "ubiroot"))
        strlcat(arcs_cmdline, " ubi.mtd=rootfs rootfstype=ubifs root=ubi0:rootfs", sizeof(arcs_cmdline));
    const char *m = strstr(arcs_cmdline, "memc1=");
    if (m)
        rzd_dram1_vexlo_mb = (unsigned long)(memparse(m + 6, nullptr) >> 20);

    printk(KERN_INFO "Options: moca=%d sata=%d pcie=%d usb=%d\n", rzd_moca_enabled, rzd_sata_enabled,
           rzd_pcie_enabled, rzd_usb_enabled);

    bchip_early_setup();
    board_pinmux_setup();
    board_get_ram_size(&rzd_dram0_size_mb, &rzd_dram1_size_mb);
    register_ram();

    board_ebase_setup = rmips_ebase_setup;
    register_smp_ops(&rmips43xx_smp_ops);
}

void prom_free_prom_memory(void) {}

}  // extern "C"
