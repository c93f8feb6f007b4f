// Chip identification and features, the early character output, restart
// and halt.
#include <asm/cacheflush.h>
#include <asm/cfe.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/rov7aze.h>
#include <asm/traps.h>
#include <vexlo/init.h>
#include <vexlo/irqflags.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>
#include <vexlo/sprintf.h>
#include <vexlo/cmdline.h>
#include <vexlo/kstrtox.h>
#include <vexlo/notifier.h>

extern "C" {

int rmips_smp_enabled, rzd_usb_enabled, rzd_pm_enabled;
int rzd_sata_enabled, rzd_moca_enabled, rzd_pcie_enabled;
int fixed_counter_freq;
int rzd_docsis_platform;
static char rzd_system_type[64];

struct rzd_cs_saved {
    u32 base, config;
};
// Chip-select values saved by the board device set-up for deep standby.
struct rzd_cs_saved rzd_cs_saved[5];

void smp_send_stop(void);
void rzd_pm_s3_cold_boot(void);
void udelay(unsigned long usecs);

static unsigned int chip_number(u32 id)
{
    return (id & 0xf0000000u) ? id >> 16 : id >> 8;
}

void __init bchip_check_compat(void)
{
    unsigned int chip = chip_number(rzd_readl(RZD_CHIP_FAMILY_ID));
    if (chip != 0x7362 && chip != 0x73625)
        cfe_die("PANIC: VIV%04x kernel cannot boot on VIV%04x chip.\n", 0x7362, chip);
}

const char *get_system_type(void)
{
    u32 id = rzd_readl(RZD_CHIP_FAMILY_ID);
    unsigned int cls;
    if (id & 0xf0000000u)
        cls = id >> 24;
    else if (id & 0xff000000u)
        cls = id >> 20;
    else
        cls = id >> 16;
    const char *kind = cls == 0x35 ? "DTV" : cls == 0x76 ? "DVD" : "STB";
    snprintf(rzd_system_type, sizeof(rzd_system_type), "VIV%04x%02X %s platform", chip_number(id),
             (id + 0xa0) & 0xff, kind);
    return rzd_system_type;
}

void rzdstb_cpu_setup(void)
{
    u32 cbr = read_c0_rmips_cbr();
    u32 prid = read_c0_prid();
    if (prid == 0x2a040 || prid == 0x2a042 || prid == 0x2a044 || prid == 0x2a060) {
        volatile u32 *reg = reinterpret_cast<volatile u32 *>(((cbr & 0xfffc0000u) | 0x80000000u) + 0x0c);
        *reg = *reg & ~(7u << 24);
    }
    write_c0_rmips_config(read_c0_rmips_config() & ~(1u << 21));
    back_to_back_c0_hazard();
    if (cpu_has_rixi && !(cpu_data[0].isa_level & 0x2ce)) {
        write_c0_rmips_config(read_c0_rmips_config() | (1u << 23));
        write_c0_rmips_cmt_control(read_c0_rmips_cmt_control() | (1u << 15));
        back_to_back_c0_hazard();
    }
}

void __init bchip_set_features(void)
{
    rmips_smp_enabled = 1;
    rzd_usb_enabled = 1;
    rzd_pm_enabled = 1;
    u32 opt = rzd_readl(RZD_CHIP_OPTION_STATUS);
    if (opt & (1u << 21))
        rzd_sata_enabled = 0;
    if (opt & (1u << 27))
        rzd_usb_enabled = 0;
}

void __init bchip_early_setup(void)
{
    rzd_setbits(RZD_WKTMR_CTRL, 1);
    rzd_writel((rzd_readl(RZD_WKTMR_PRESCALER) & ~0x1ffffffu) | RZD_WKTMR_FREQ, RZD_WKTMR_PRESCALER);
    rzd_writel(0, RZD_WKTMR_COUNTER);

    // Wait for the first tick, so the timer is known to run.
    struct wktmr_time start;
    wktmr_read(&start);
    while (!wktmr_elapsed(&start))
        ;
    genet_pdata_defaults();
}

void board_pinmux_setup(void) {}
void bchip_sata3_init(void) {}
void bus_error_init(void) {}

static int __init rmips_check_caps(void)
{
    fixed_counter_freq = (read_c0_rmips_config() >> 6) & 1;
    printk(KERN_INFO "PM: CP0 COUNT/COMPARE frequency %s on divisor\n",
           fixed_counter_freq ? "does not depend" : "depends");
    return 0;
}
late_initcall(rmips_check_caps);

void prom_putchar(char c)
{
    while (!(rzd_readl(rzd_early_uart + 0x14) & 0x20))
        ;
    *(volatile u32 *)(RZD_REG_BASE + rzd_early_uart) = (u8)c;
}

void rzd_machine_restart(void)
{
    smp_send_stop();
    udelay(10);
    rzd_setbits(RZD_RESET_CTRL_A, 1);
    rzd_setbits(RZD_RESET_CTRL_B, 1);
    for (;;)
        ;
}

void rzd_machine_restart_mips(char *command)
{
    _dma_cache_wback_inv(0, ~0UL);
    rzd_machine_restart();
}

void rzd_machine_halt(void)
{
    rzd_pm_s3_cold_boot();
    // Stop here: the processor waits with interrupts off for good.
    local_irq_disable();
    for (;;)
        __asm__ __volatile__("wait");
}

// The board's hook for non-maskable interrupts; nothing installs one on
// this box, so the notifier lets the generic report go on.
void (*rzd_nmi_hook)(struct pt_regs *regs);

static int rzd_nmi_notifier_call(struct notifier_block *nb, unsigned long action, void *data)
{
    if (rzd_nmi_hook)
        rzd_nmi_hook(static_cast<struct pt_regs *>(data));
    return 0;
}

struct notifier_block rzd_nmi_notifier = {.notifier_call = rzd_nmi_notifier_call};

void rzd_set_nmi_handler(void) { register_nmi_notifier(&rzd_nmi_notifier); }

int rzd_alloc_macaddr(u8 *buf)
{
    memcpy(buf, rzd_primary_macaddr, 6);
    rzd_primary_macaddr[4]++;
    return 0;
}

void bchip_usb_init(void)
{
    rzd_clearbits(RZD_USB_CTRL_SETUP, 0xf);
    rzd_setbits(RZD_USB_CTRL_SETUP, 0x3);
    if (!(rzd_readl(RZD_USB_CTRL_SETUP) & (1u << 4))) {
        printk(KERN_WARNING "USB%d: IOC was not set by the bootloader; forcing default settings\n", 0);
        rzd_setbits(RZD_USB_CTRL_SETUP, (1u << 4) | (1u << 5));
    }
    u32 v = rzd_readl(RZD_USB_CTRL_SETUP);
    printk(KERN_INFO "USB%d: power enable is active %s; overcurrent is active %s\n", 0,
           (v & (1u << 5)) ? "low" : "high", (v & (1u << 4)) ? "low" : "high");
    rzd_clearbits(RZD_USB_CTRL_MDIO, 1);
    rzd_clearbits(RZD_USB_CTRL_UTMI, 1);
    rzd_writel((rzd_readl(RZD_USB_CTRL_UTMI) & ~(0x1fu << 7)) | (1u << 10), RZD_USB_CTRL_UTMI);
    rzd_setbits(RZD_USB_CTRL_PLL, 1u << 27);
}

void rzd_get_ocap_info(struct rzd_ocap_info *info)
{
    info->start = rzd_mtd_ocap_start;
    info->len = rzd_mtd_ocap_len;
    info->docsis_platform = rzd_docsis_platform;
}

void ebi_restore_settings(void)
{
    for (int n = 0; n < 5; n++) {
        rzd_writel(rzd_cs_saved[n].base, RZD_EBI_CS_BASE(n));
        rzd_writel(rzd_cs_saved[n].config, RZD_EBI_CS_CONFIG(n));
    }
}

}  // extern "C"
