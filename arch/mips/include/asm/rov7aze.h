/* The ROV7aze board: chip registers by offset, reached at 0x90000000 +
 * offset, and the board variables the start-up reads from the firmware. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define RZD_REG_BASE 0x90000000u

#define RZD_CHIP_FAMILY_ID     0x404000
#define RZD_CHIP_OPTION_STATUS 0x404030
#define RZD_RESET_CTRL_A       0x404304
#define RZD_RESET_CTRL_B       0x404308
#define RZD_UART0              0x406800
#define RZD_UART1              0x406840
#define RZD_UART2              0x406880
#define RZD_WKTMR_CTRL         0x408e80
#define RZD_WKTMR_COUNTER      0x408e84
#define RZD_WKTMR_PRESCALER    0x408e8c
#define RZD_WKTMR_PRESCALER_VAL 0x408e90
#define RZD_EBI_CS_BASE(n)     (0x410800 + 8 * (n))
#define RZD_EBI_CS_CONFIG(n)   (0x410804 + 8 * (n))
#define RZD_USB_CTRL_SETUP     0x480200
#define RZD_USB_CTRL_PLL       0x480204
#define RZD_USB_CTRL_UTMI      0x48020c
#define RZD_USB_CTRL_MDIO      0x480210

#define RZD_WKTMR_FREQ 27000000u

static inline u32 rzd_readl(u32 off) { return *(volatile u32 *)(RZD_REG_BASE + off); }
/* Every write to a board control register is read back, so it has reached
 * the block before the code goes on. */
static inline void rzd_writel(u32 v, u32 off)
{
    *(volatile u32 *)(RZD_REG_BASE + off) = v;
    (void)*(volatile u32 *)(RZD_REG_BASE + off);
}
static inline void rzd_setbits(u32 off, u32 bits) { rzd_writel(rzd_readl(off) | bits, off); }
static inline void rzd_clearbits(u32 off, u32 bits) { rzd_writel(rzd_readl(off) & ~bits, off); }

/* A reading of the 27 MHz wake-up timer: whole seconds and the ticks
 * within the second (27,000,000 less the prescaler, which counts down). */
struct wktmr_time {
    u32 sec;
    u32 pre;
};

struct rzd_ocap_info {
    u32 start, len, docsis_platform;
};

__BEGIN_C
extern u8 rzd_primary_macaddr[6];
extern int rzd_eth0_no_mdio;
extern char rzd_eth0_phy[64];
extern char rzd_eth0_phyaddr[64];
extern int rzd_eth0_speed;
extern unsigned long rzd_dram0_size_mb, rzd_dram1_size_mb, rzd_dram1_vexlo_mb;
extern unsigned long rzd_dram1_start;
extern char rzd_cfe_boardname[64];
extern unsigned long rzd_mtd_rootfs_start, rzd_mtd_rootfs_len;
extern unsigned long rzd_mtd_kernel_start, rzd_mtd_kernel_len;
extern unsigned long rzd_mtd_ocap_start, rzd_mtd_ocap_len;
extern unsigned long rzd_mtd_flash_size_mb;
extern char rzd_mtd_flash_type[64];
extern u32 rzd_early_uart;
extern unsigned long rzd_base_baud0;
extern int rzd_docsis_platform;

extern int rmips_smp_enabled, rzd_usb_enabled, rzd_pm_enabled, rzd_sata_enabled;
extern int rzd_moca_enabled, rzd_pcie_enabled;
extern int fixed_counter_freq;

int hex(char ch);
void bchip_check_compat(void);
void rzdstb_cpu_setup(void);
void bchip_set_features(void);
void bchip_early_setup(void);
void board_pinmux_setup(void);
const char *get_system_type(void);
void prom_putchar(char c);
void rzd_machine_restart(void) __noreturn;
void rzd_machine_restart_mips(char *command) __noreturn;
void rzd_machine_halt(void) __noreturn;
int rzd_alloc_macaddr(u8 *buf);
void bchip_usb_init(void);
void rzd_get_ocap_info(struct rzd_ocap_info *info);
void ebi_restore_settings(void);
void board_get_ram_size(unsigned long *dram0_mb, unsigned long *dram1_mb);
void plat_wired_tlb_setup(void);
void rzd_wraparound_check(void);
unsigned long plat_ioremap(phys_addr_t offset, unsigned long size, unsigned long flags);
int plat_iounmap(const volatile void *addr);
void rzd_free_bootmem(unsigned long start, unsigned long size);
int bmem_find_region(unsigned long paddr, unsigned long size);
int bmem_region_info(int idx, unsigned long *addr, unsigned long *size);
void wktmr_read(struct wktmr_time *t);
void wktmr_read_paced(struct wktmr_time *t, void (*between)(void *), void *arg);
unsigned long wktmr_elapsed(struct wktmr_time *t);
void genet_pdata_defaults(void);
void rmips_ebase_setup(void);
extern void (*board_ebase_setup)(void);
void rzd_set_nmi_handler(void);
int rzd_map_coherent(dma_addr_t dma_handle, void *cac_va, size_t size, void **uncac_va, gfp_t gfp);
void *rzd_unmap_coherent(void *vaddr);
// Wake-up sources the board and its drivers register for standby: each is
// enabled before the box sleeps, polled for a valid event and disabled after.
struct rzd_wakeup_ops {
    int (*enable)(void *ref);
    int (*disable)(void *ref);
    int (*poll)(void *ref);
};
int rzd_pm_wakeup_register(const struct rzd_wakeup_ops *ops, void *ref, const char *name);
int rzd_pm_wakeup_unregister(const struct rzd_wakeup_ops *ops, void *ref);
void rzd_pm_wakeup_source_enable(u32 mask, int enable);
int rzd_pm_wakeup_get_status(u32 mask);
__END_C
