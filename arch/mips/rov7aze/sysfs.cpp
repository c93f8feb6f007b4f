// The board's identity, processor state, counters, reserved-memory regions
// and standby tunables as attribute files of the platform device "rzdstb".
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/rov7aze.h>
#include <vexlo/atomic.h>
#include <vexlo/device.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/platform_device.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {
extern atomic_t rzd_rdhwr_count, rzd_unaligned_fp_count;
extern char rzd_cfe_boardname[];
extern unsigned long rzd_mtd_ocap_start, rzd_mtd_ocap_len;
extern unsigned long rzd_adj_cpu_khz, rzd_cpu_khz;
ssize_t rzd_pm_show_cpu_div(void *, void *, char *);
ssize_t rzd_pm_store_cpu_div(void *, void *, const char *, size_t);
ssize_t rzd_pm_show_sata_power(void *, void *, char *);
ssize_t rzd_pm_store_sata_power(void *, void *, const char *, size_t);
ssize_t rzd_pm_show_ddr_timeout(void *, void *, char *);
ssize_t rzd_pm_store_ddr_timeout(void *, void *, const char *, size_t);
ssize_t rzd_pm_show_standby_flags(void *, void *, char *);
ssize_t rzd_pm_store_standby_flags(void *, void *, const char *, size_t);
ssize_t rzd_pm_show_standby_timeout(void *, void *, char *);
ssize_t rzd_pm_store_standby_timeout(void *, void *, const char *, size_t);
ssize_t rzd_pm_show_time_at_wakeup(void *, void *, char *);
ssize_t rzd_pm_show_halt_mode(void *, void *, char *);
ssize_t rzd_pm_store_halt_mode(void *, void *, const char *, size_t);

struct platform_device *rzdstb_pdev;

ssize_t show_unaligned_fp_count(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", atomic_read(&rzd_unaligned_fp_count));
}
ssize_t show_rdhwr_count(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", atomic_read(&rzd_rdhwr_count));
}
ssize_t show_chip_id(struct device *dev, struct device_attribute *attr, char *buf)
{
    u32 id = rzd_readl(RZD_CHIP_FAMILY_ID);
    return sprintf(buf, "%04x\n", (id & 0xf0000000u) ? id >> 16 : id >> 8);
}
ssize_t show_chip_rev(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%02X\n", (rzd_readl(RZD_CHIP_FAMILY_ID) + 0xa0) & 0xff);
}
ssize_t show_ocap_partition(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "0x%08lx 0x%08lx\n", rzd_mtd_ocap_start, rzd_mtd_ocap_len);
}
ssize_t show_cfe_boardname(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%s\n", rzd_cfe_boardname);
}
ssize_t show_cache_max_writeback(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", 64);
}
ssize_t show_cache_max_writethrough(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", 256);
}
ssize_t show_cache_prefetch_enabled(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%d\n", 1);
}
ssize_t show_cpu_name(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%s\n", __cpu_name[0]);
}
ssize_t show_cp0_config_regs(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "0x%08x 0x%08x 0x%08x\n", read_c0_config(), read_c0_config1(),
                   __read_32bit_c0_register(16, 7));
}
ssize_t show_cpu_khz(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%ld\n", rzd_adj_cpu_khz ? rzd_adj_cpu_khz : rzd_cpu_khz);
}
ssize_t show_cp0_rzd_regs(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x\n",
                   __read_32bit_c0_register(22, 0), __read_32bit_c0_register(22, 1),
                   __read_32bit_c0_register(22, 2), __read_32bit_c0_register(22, 3),
                   __read_32bit_c0_register(22, 4), __read_32bit_c0_register(22, 5),
                   __read_32bit_c0_register(22, 6), __read_32bit_c0_register(22, 7));
}
ssize_t show_rmips4380_core_regs(struct device *dev, struct device_attribute *attr, char *buf)
{
    static const u32 offs[] = {0x0,     0x4,     0x8,     0xc,     0x1c,    0x20,    0x20000, 0x20004,
                               0x20008, 0x20010, 0x20014, 0x20018, 0x2001c, 0x30000, 0x38000};
    u32 base = (read_c0_rmips_cbr() & 0xfffc0000u) | 0x80000000u;
    char *p = buf;
    for (u32 off : offs)
        p += sprintf(p, "0x%08lx ", (unsigned long)*reinterpret_cast<volatile u32 *>(base + off));
    p[-1] = '\n';
    return p - buf;
}
ssize_t show_bmem(struct device *dev, struct device_attribute *attr, char *buf)
{
    const char *name = attr->attr.name;
    while (*name && (*name < '0' || *name > '9'))
        name++;
    int idx = 0;
    while (*name >= '0' && *name <= '9')
        idx = idx * 10 + (*name++ - '0');
    unsigned long addr = 0, size = 0;
    if (bmem_region_info(idx, &addr, &size))
        addr = size = 0;
    return sprintf(buf, "0x%08lx 0x%08lx\n", addr, size);
}

}  // extern "C"

namespace {

using show_t = ssize_t (*)(struct device *, struct device_attribute *, char *);
using store_t = ssize_t (*)(struct device *, struct device_attribute *, const char *, size_t);

// The power-management routines take untyped device and attribute
// pointers; the attribute layer passes the typed ones.
show_t as_show(ssize_t (*f)(void *, void *, char *)) { return reinterpret_cast<show_t>(f); }
store_t as_store(ssize_t (*f)(void *, void *, const char *, size_t)) { return reinterpret_cast<store_t>(f); }

struct device_attribute rzdstb_attr_list[] = {
    __ATTR(unaligned_fp_count, 0444, show_unaligned_fp_count, nullptr),
    __ATTR(rdhwr_count, 0444, show_rdhwr_count, nullptr),
    __ATTR(chip_id, 0444, show_chip_id, nullptr),
    __ATTR(chip_rev, 0444, show_chip_rev, nullptr),
    __ATTR(ocap_partition, 0444, show_ocap_partition, nullptr),
    __ATTR(cfe_boardname, 0444, show_cfe_boardname, nullptr),
    __ATTR(cache_max_writeback, 0444, show_cache_max_writeback, nullptr),
    __ATTR(cache_max_writethrough, 0444, show_cache_max_writethrough, nullptr),
    __ATTR(cache_prefetch_enabled, 0444, show_cache_prefetch_enabled, nullptr),
    __ATTR(cpu_name, 0444, show_cpu_name, nullptr),
    __ATTR(cp0_config_regs, 0444, show_cp0_config_regs, nullptr),
    __ATTR(cpu_khz, 0444, show_cpu_khz, nullptr),
    __ATTR(cp0_rzd_regs, 0444, show_cp0_rzd_regs, nullptr),
    __ATTR(rmips4380_core_regs, 0444, show_rmips4380_core_regs, nullptr),
    __ATTR(cpu_div, 0644, nullptr, nullptr),
    __ATTR(sata_power, 0644, nullptr, nullptr),
    __ATTR(ddr_timeout, 0644, nullptr, nullptr),
    __ATTR(standby_flags, 0644, nullptr, nullptr),
    __ATTR(standby_timeout, 0644, nullptr, nullptr),
    __ATTR(time_at_wakeup, 0444, nullptr, nullptr),
    __ATTR(halt_mode, 0644, nullptr, nullptr),
    {},
};

void fill_pm_routines(void)
{
    struct {
        const char *name;
        show_t show;
        store_t store;
    } const pm[] = {
        {"cpu_div", as_show(rzd_pm_show_cpu_div), as_store(rzd_pm_store_cpu_div)},
        {"sata_power", as_show(rzd_pm_show_sata_power), as_store(rzd_pm_store_sata_power)},
        {"ddr_timeout", as_show(rzd_pm_show_ddr_timeout), as_store(rzd_pm_store_ddr_timeout)},
        {"standby_flags", as_show(rzd_pm_show_standby_flags), as_store(rzd_pm_store_standby_flags)},
        {"standby_timeout", as_show(rzd_pm_show_standby_timeout), as_store(rzd_pm_store_standby_timeout)},
        {"time_at_wakeup", as_show(rzd_pm_show_time_at_wakeup), nullptr},
        {"halt_mode", as_show(rzd_pm_show_halt_mode), as_store(rzd_pm_store_halt_mode)},
    };
    for (auto &a : rzdstb_attr_list)
        for (auto &r : pm)
            if (a.attr.name && !strcmp(a.attr.name, r.name)) {
                a.show = r.show;
                a.store = r.store;
            }
}

}  // namespace

// A failed attribute is reported at the place the table is registered from,
// which tools of the box match on; the device and its other files stay.
static void rzd_attr_warn(int line)
{
    warn_slowpath_fmt("drivers/rzdstb/sysfs", line, "Can't create sysfs file\n");
}

extern "C" int rzd_pdev_init(void)
{
    rzdstb_pdev = platform_device_alloc("rzdstb", -1);
    if (!rzdstb_pdev) {
        printk(KERN_WARNING "%s: can't allocate device\n", "rzd_pdev_init");
        return -ENODEV;
    }
    if (platform_device_add(rzdstb_pdev))
        return 0;
    fill_pm_routines();
    struct device *dev = &rzdstb_pdev->dev;
    for (struct device_attribute *a = rzdstb_attr_list; a->attr.name; a++)
        if (device_create_file(dev, a))
            rzd_attr_warn(285);
    unsigned long addr, size;
    for (int n = 0; bmem_region_info(n, &addr, &size) == 0; n++) {
        auto *attr = static_cast<struct device_attribute *>(kzalloc(sizeof(struct device_attribute), GFP_KERNEL));
        auto *name = static_cast<char *>(kzalloc(16, GFP_KERNEL));
        if (!attr || !name) {
            kfree(attr);
            kfree(name);
            break;
        }
        snprintf(name, 16, "bmem.%d", n);
        attr->attr.name = name;
        attr->attr.mode = 0444;
        attr->show = show_bmem;
        if (device_create_file(dev, attr))
            rzd_attr_warn(310);
    }
    return 0;
}

arch_initcall(rzd_pdev_init);
