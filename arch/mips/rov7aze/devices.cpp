// The chip's devices as the board declares them: the three UARTs of the
// "serial8250" device, the USB host controllers and the GENET Ethernet
// controllers.
#include <asm/rov7aze.h>
#include <vexlo/init.h>
#include <vexlo/kstrtox.h>
#include <vexlo/platform_device.h>
#include <vexlo/serial_8250.h>
#include <vexlo/string.h>
#include <vexlo/vivgenet_pdata.h>

extern "C" {
extern int rzd_usb_enabled;
extern int rzd_eth0_no_mdio;
extern char rzd_eth0_phy[64];
extern char rzd_eth0_phyaddr[64];
extern int rzd_eth0_speed;
}

// The base rate of the second and third UART (the first has rzd_base_baud0).
extern "C" unsigned long rzd_base_baud = 81000000 / 16;

extern "C" {
void bchip_usb_init(void);
int rzd_alloc_macaddr(u8 *buf);
}

namespace {

constexpr unsigned long UART_FLAGS = UPF_FIXED_TYPE | UPF_IOREMAP | UPF_SKIP_TEST;

#define RZD_UART(base, irq_)                                                                      \
    {.mapbase = (base), .irq = (irq_), .regshift = 2, .iotype = UPIO_MEM32, .flags = UART_FLAGS, \
     .type = PORT_16550A}

struct plat_serial8250_port rzd_16550_ports[] = {
    RZD_UART(0x10406800, 62),
    RZD_UART(0x10406840, 63),
    RZD_UART(0x10406880, 64),
    {},
};

struct platform_device rzd_16550_uarts = {
    .name = "serial8250",
    .id = 0,
    .dev = {.platform_data = rzd_16550_ports},
};

u64 usb_dmamask = 0xffffffffull;

}  // namespace

extern "C" void rzd_add_usb_host(int type, u32 offset)
{
    static const char *const names[] = {"ehci-rzd", "ohci-rzd"};
    struct resource res[2] = {};
    res[0].start = 0x10000000 + offset;
    res[0].end = res[0].start + 0xff;
    res[0].flags = IORESOURCE_MEM;
    res[1].start = res[1].end = type == 0 ? 66 : 67;
    res[1].flags = IORESOURCE_IRQ;
    struct platform_device *pdev = platform_device_alloc(names[type], 0);
    platform_device_add_resources(pdev, res, 2);
    pdev->dev.dma_mask = &usb_dmamask;
    pdev->dev.coherent_dma_mask = 0xffffffff;
    int ret = platform_device_add(pdev);
    (void)ret;
}

extern "C" {

struct rzd_genet_desc {
    u32 reg_offset;
    u32 irq0, irq1;
    u32 phy_type;
    s32 phy_addr;
    u32 phy_speed;
    u8 macaddr[6];
};

struct rzd_genet_desc genet_pdata[2] = {
    {.reg_offset = 0x430000, .irq0 = 25, .irq1 = 26, .phy_type = 1, .phy_addr = 1},
};

int rzd_register_genet(int id, struct rzd_genet_desc *g)
{
    struct resource res[3] = {};
    struct vivgenet_platform_data pd = {};
    res[0].start = 0x10000000 + g->reg_offset;
    res[0].end = res[0].start + 0x4fff;
    res[0].flags = IORESOURCE_MEM;
    res[1].start = res[1].end = g->irq0;
    res[1].flags = IORESOURCE_IRQ;
    res[2].start = res[2].end = g->irq1;
    res[2].flags = IORESOURCE_IRQ;
    rzd_alloc_macaddr(g->macaddr);
    pd.mdio_enabled = 1;
    switch (g->phy_type) {
    case 2:
        pd.phy_interface = 1;
        break;
    case 3:
        pd.phy_interface = 5;
        break;
    case 4:
        pd.phy_interface = 10;
        break;
    case 6:
        pd.phy_interface = 7;
        break;
    default:
        pd.phy_interface = 0;
        break;
    }
    pd.phy_address = g->phy_addr;
    pd.phy_speed = g->phy_speed;
    pd.phy_duplex = 1;
    memcpy(pd.macaddr, g->macaddr, 6);
    pd.genet_version = 2;
    struct platform_device *pdev = platform_device_alloc("vivgenet", id);
    platform_device_add_resources(pdev, res, 3);
    platform_device_add_data(pdev, &pd, sizeof(pd));
    return platform_device_add(pdev);
}

static int __init platform_devices_setup(void)
{
    rzd_16550_ports[0].uartclk = 16 * rzd_base_baud0;
    rzd_16550_ports[1].uartclk = 16 * rzd_base_baud;
    rzd_16550_ports[2].uartclk = 16 * rzd_base_baud;
    platform_device_register(&rzd_16550_uarts);

    if (rzd_usb_enabled) {
        bchip_usb_init();
        rzd_add_usb_host(0, 0x480300);
        rzd_add_usb_host(1, 0x480400);
    }

    static const char *const phy_names[] = {"INT", "MII", "RVMII", "RGMII", "RGMII_NO_ID"};
    static const u32 phy_types[] = {1, 2, 3, 4, 6};
    for (unsigned i = 0; i < 5; i++)
        if (strcmp(rzd_eth0_phy, phy_names[i]) == 0)
            genet_pdata[0].phy_type = phy_types[i];
    if (rzd_eth0_speed)
        genet_pdata[0].phy_speed = rzd_eth0_speed;
    if (rzd_eth0_no_mdio) {
        genet_pdata[0].phy_addr = -2;
    } else if (genet_pdata[0].phy_type != 1) {
        if (strcmp(rzd_eth0_phyaddr, "probe") == 0) {
            genet_pdata[0].phy_addr = -1;
        } else {
            int addr;
            if (kstrtoint(rzd_eth0_phyaddr, 10, &addr) != 0 || addr < 0 || addr > 31) {
                printk(KERN_WARNING "Invalid ETH0_PHYADDR, ignoring\n");
                addr = 1;
            }
            genet_pdata[0].phy_addr = addr;
        }
    }
    if (genet_pdata[0].reg_offset)
        rzd_register_genet(0, &genet_pdata[0]);
    if (genet_pdata[1].reg_offset)
        rzd_register_genet(1, &genet_pdata[1]);
    return 0;
}
arch_initcall(platform_devices_setup);

}  // extern "C"

extern "C" {

// The PCI option hook: "off" switches the SATA and PCIe blocks off and is
// consumed; any other text is handed back.
char *rzdstb_pcibios_setup(char *str)
{
    if (!strcmp(str, "off")) {
        rzd_sata_enabled = 0;
        rzd_pcie_enabled = 0;
        return nullptr;
    }
    return str;
}
}
