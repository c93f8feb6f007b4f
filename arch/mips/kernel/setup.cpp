// Architecture set-up: the processor, the board's firmware step, the boot
// memory map, the built-in command line with the early options, boot
// memory and the memory resources.
#include <asm/bootinfo.h>
#include <asm/cpu-info.h>
#include <asm/page.h>
#include <asm/thread_info.h>
#include <vexlo/bootmem.h>
#include <vexlo/err.h>
#include <vexlo/bug.h>
#include <vexlo/cpumask.h>
#include <vexlo/init.h>
#include <vexlo/initrd.h>
#include <vexlo/interrupt.h>
#include <vexlo/ioport.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>
#include <vexlo/sprintf.h>
#include <vexlo/cmdline.h>
#include <vexlo/kstrtox.h>
#include <vexlo/kernel.h>
#include "setup.h"

extern "C" {

unsigned long kernelsp[2];
unsigned long fw_arg0, fw_arg1, fw_arg2, fw_arg3;
struct boot_mem_map boot_mem_map;
char boot_command_line[COMMAND_LINE_SIZE];
static char command_line[COMMAND_LINE_SIZE];
static int usermem __initdata;
unsigned long initrd_start, initrd_end;
int initrd_below_start_ok;
struct dentry *mips_debugfs_dir;

void (*_machine_restart)(char *command);
void (*_machine_halt)(void);
void (*pm_power_off)(void);

static struct resource code_resource = {.start = 0, .end = 0, .name = "Kernel code", .flags = 0x80000200};
static struct resource data_resource = {.start = 0, .end = 0, .name = "Kernel data", .flags = 0x80000200};

void add_memory_region(phys_addr_t start, phys_addr_t size, long type)
{
    int x = boot_mem_map.nr_map;

    if ((u64)start + size > 0xffffffffull) {
        printk(KERN_WARNING "Trying to add an invalid memory region, skipped\n");
        return;
    }
    // Merge with a touching or overlapping region of the same type.
    for (int i = 0; i < x; i++) {
        struct boot_mem_map_entry *e = &boot_mem_map.map[i];
        u32 end = e->addr + e->size;
        if (type != e->type)
            continue;
        if (start + size < e->addr || end < start)
            continue;
        u32 ns = start < e->addr ? start : e->addr;
        u32 ne = start + size > end ? start + size : end;
        e->addr = ns;
        e->size = ne - ns;
        return;
    }
    if (x == BOOT_MEM_MAP_MAX) {
        printk(KERN_ERR "Ooops! Too many entries in the memory map!\n");
        return;
    }
    boot_mem_map.map[x].addr = start;
    boot_mem_map.map[x].size = size;
    boot_mem_map.map[x].type = type;
    boot_mem_map.nr_map++;
}

void __init detect_memory_region(phys_addr_t start, phys_addr_t sz_min, phys_addr_t sz_max)
{
    static volatile u32 detect_magic = 0x4d4d5944;
    phys_addr_t size;
    for (size = sz_min; size < sz_max; size <<= 1) {
        if (*(volatile u32 *)((unsigned long)&detect_magic + size) == detect_magic)
            break;
    }
    printk(KERN_DEBUG "Memory: %luMB of RAM detected at 0x%lx (min: %luMB, max: %luMB)\n",
           (unsigned long)(size >> 20), (unsigned long)start, (unsigned long)(sz_min >> 20),
           (unsigned long)(sz_max >> 20));
    add_memory_region(start, size, BOOT_MEM_RAM);
}

void __init print_memory_map(void)
{
    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const struct boot_mem_map_entry *e = &boot_mem_map.map[i];
        printk(KERN_INFO " memory: %0*llx @ %0*llx ", 8, (unsigned long long)e->size, 8,
               (unsigned long long)e->addr);
        switch (e->type) {
        case BOOT_MEM_RAM:
            printk(KERN_CONT "(usable)\n");
            break;
        case BOOT_MEM_INIT_RAM:
            printk(KERN_CONT "(usable after init)\n");
            break;
        case BOOT_MEM_ROM_DATA:
            printk(KERN_CONT "(ROM data)\n");
            break;
        case BOOT_MEM_RESERVED:
            printk(KERN_CONT "(reserved)\n");
            break;
        default:
            printk(KERN_CONT "type %lu\n", (unsigned long)e->type);
            break;
        }
    }
}

// Adds start..end unless its start already lies inside a region.
void __init arch_mem_addpart(phys_addr_t start, phys_addr_t end, int type)
{
    phys_addr_t size = end - start;
    if (end <= start)
        return;
    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const struct boot_mem_map_entry *e = &boot_mem_map.map[i];
        if (start >= e->addr && start < e->addr + e->size)
            return;
    }
    add_memory_region(start, size, type);
}

// The size options must carry a value: a bare "mem", "rd_start" or
// "rd_size" is rejected instead of being read as an empty number.
static int __init early_parse_mem(char *p)
{
    if (!p || !*p)
        return -EINVAL;
    if (!usermem) {
        usermem = 1;
        boot_mem_map.nr_map = 0;
    }
    phys_addr_t start = 0;
    phys_addr_t size = memparse(p, &p);
    if (*p == '@')
        start = memparse(p + 1, &p);
    add_memory_region(start, size, BOOT_MEM_RAM);
    return 0;
}
early_param("mem", early_parse_mem);

static int __init rd_start_early(char *p)
{
    if (!p || !*p)
        return -EINVAL;
    unsigned long start = memparse(p, &p);
    initrd_start = start;
    initrd_end += start;
    return 0;
}
early_param("rd_start", rd_start_early);

static int __init rd_size_early(char *p)
{
    if (!p || !*p)
        return -EINVAL;
    initrd_end += memparse(p, &p);
    return 0;
}
early_param("rd_size", rd_size_early);

static unsigned long __init init_initrd(void)
{
    if (!initrd_start || initrd_end <= initrd_start)
        goto disable;
    if (initrd_start & ~PAGE_MASK) {
        printk(KERN_ERR "initrd start must be page aligned\n");
        goto disable;
    }
    if (initrd_start < PAGE_OFFSET) {
        printk(KERN_ERR "initrd start < PAGE_OFFSET\n");
        goto disable;
    }
    ROOT_DEV = MKDEV(1, 0);
    return PFN_UP(__pa(initrd_end));
disable:
    initrd_start = 0;
    initrd_end = 0;
    return 0;
}

static void __init finalize_initrd(void)
{
    unsigned long size = initrd_end - initrd_start;
    if (size == 0) {
        printk(KERN_INFO "Initrd not found or empty");
        goto disable;
    }
    if (__pa(initrd_end) > PFN_PHYS(max_low_pfn)) {
        printk(KERN_ERR "Initrd extends beyond end of memory");
        goto disable;
    }
    reserve_bootmem(__pa(initrd_start), size, 0);
    initrd_below_start_ok = 1;
    printk(KERN_INFO "Initial ramdisk at: 0x%lx (%lu bytes)\n", initrd_start, size);
    return;
disable:
    printk(KERN_CONT " - disabling initrd\n");
    initrd_start = 0;
    initrd_end = 0;
}

static void __init bootmem_init(void)
{
    unsigned long reserved_end = PFN_UP(__pa((unsigned long)_end));
    unsigned long mapstart = ~0UL;
    unsigned long bootmap_size;

    unsigned long end = init_initrd();  // frame after a RAM disk, or 0
    min_low_pfn = ~0UL;
    max_low_pfn = 0;

    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const struct boot_mem_map_entry *e = &boot_mem_map.map[i];
        if (e->type != BOOT_MEM_RAM)
            continue;
        unsigned long start = PFN_UP(e->addr);
        unsigned long rend = PFN_DOWN(e->addr + e->size);
        if (rend > max_low_pfn)
            max_low_pfn = rend;
        if (start < min_low_pfn)
            min_low_pfn = start;
        if (rend <= reserved_end)
            continue;
        unsigned long s = start > reserved_end ? start : reserved_end;
        if (s < mapstart)
            mapstart = s;
    }
    if (min_low_pfn >= max_low_pfn)
        panic("Incorrect memory mapping !!!");
    if (min_low_pfn > 0) {
        printk(KERN_INFO "Wasting %lu bytes for tracking %lu unused pages\n",
               min_low_pfn * 32UL, min_low_pfn);
        min_low_pfn = 0;
    }
    max_pfn = max_low_pfn;
    if (max_low_pfn > PFN_DOWN(HIGHMEM_START))
        max_low_pfn = PFN_DOWN(HIGHMEM_START);

    if (end > mapstart)
        mapstart = end;

    bootmap_size = init_bootmem_node(NODE_DATA(0), mapstart, min_low_pfn, max_low_pfn);

    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const struct boot_mem_map_entry *e = &boot_mem_map.map[i];
        unsigned long start = PFN_UP(e->addr);
        unsigned long rend = PFN_DOWN(e->addr + e->size);
        if (start <= min_low_pfn)
            start = min_low_pfn;
        if (start >= rend)
            continue;
        if (rend > max_low_pfn)
            rend = max_low_pfn;
        if (rend <= start)
            continue;
        memblock_add_node(PFN_PHYS(start), PFN_PHYS(rend - start), 0);
    }

    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const struct boot_mem_map_entry *e = &boot_mem_map.map[i];
        if (e->type != BOOT_MEM_RAM)
            continue;
        unsigned long start = PFN_UP(e->addr);
        unsigned long rend = PFN_DOWN(e->addr + e->size);
        if (start <= reserved_end)
            start = reserved_end;
        if (rend > max_low_pfn)
            rend = max_low_pfn;
        if (start >= rend)
            continue;
        rzd_free_bootmem(PFN_PHYS(start), PFN_PHYS(rend - start));
    }

    reserve_bootmem(PFN_PHYS(mapstart), bootmap_size, 0);
    finalize_initrd();
}

static void __init resource_init(void)
{
    code_resource.start = __pa((unsigned long)_text);
    code_resource.end = __pa((unsigned long)_etext) - 1;
    data_resource.start = __pa((unsigned long)_etext);
    data_resource.end = __pa((unsigned long)_edata) - 1;

    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const struct boot_mem_map_entry *e = &boot_mem_map.map[i];
        u32 start = e->addr;
        u32 end = e->addr + e->size - 1;
        if (start >= HIGHMEM_START)
            continue;
        if (end >= HIGHMEM_START)
            end = HIGHMEM_START - 1;
        auto *res = static_cast<struct resource *>(alloc_bootmem(sizeof(struct resource)));
        switch (e->type) {
        case BOOT_MEM_RAM:
        case BOOT_MEM_INIT_RAM:
        case BOOT_MEM_ROM_DATA:
            res->name = "System RAM";
            break;
        default:
            res->name = "reserved";
            break;
        }
        res->start = start;
        res->end = end;
        res->flags = 0x80000200;  // memory, busy
        request_resource(&iomem_resource, res);
        request_resource(res, &code_resource);
        request_resource(res, &data_resource);
    }
}

static void __init prefill_possible_map(void)
{
    int possible = 0;
    for (int i = 0; i < NR_CPUS; i++)
        if (cpu_possible(i))
            possible++;
    if (possible > nr_cpu_ids)
        possible = nr_cpu_ids;
    for (int i = 0; i < NR_CPUS; i++)
        set_cpu_possible(i, i < possible);
    nr_cpu_ids = possible;
}

void __init setup_arch(char **cmdline_p)
{
    cpu_probe();
    prom_init();
    setup_early_printk();
    cpu_report();
    conswitchp = &dummy_con;
    plat_mem_setup();

    arch_mem_addpart(PFN_DOWN(__pa((unsigned long)_text)) << PAGE_SHIFT,
                     PFN_UP(__pa((unsigned long)_edata)) << PAGE_SHIFT, BOOT_MEM_RAM);
    arch_mem_addpart(PFN_UP(__pa((unsigned long)__init_begin)) << PAGE_SHIFT,
                     PFN_DOWN(__pa((unsigned long)__init_end)) << PAGE_SHIFT, BOOT_MEM_INIT_RAM);

    printk(KERN_INFO "Determined physical RAM map:\n");
    print_memory_map();

    // The built-in command line is the kernel's; the firmware's arguments
    // are not used as one.
    strlcpy(boot_command_line, builtin_cmdline, COMMAND_LINE_SIZE);
    strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
    *cmdline_p = command_line;

    parse_early_param();
    if (usermem) {
        printk(KERN_INFO "User-defined physical RAM map:\n");
        print_memory_map();
    }

    bootmem_init();
    paging_init();
    memblock_reserve_to_bootmem();
    resource_init();
    plat_smp_setup();
    prefill_possible_map();
    cpu_cache_init();
}

void __init time_init(void)
{
    plat_time_init();
    (void)r4k_clockevent_init();
}

// A line nobody requested may fire on every cycle: the report is limited.
void ack_bad_irq(unsigned int irq)
{
    if (printk_ratelimit())
        printk("unexpected IRQ # %d\n", irq);
}

static int __init debugfs_mips(void)
{
    struct dentry *d = debugfs_create_dir("mips", nullptr);
    if (IS_ERR_OR_NULL(d))
        return -ENOMEM;
    mips_debugfs_dir = d;
    return 0;
}
arch_initcall(debugfs_mips);

// Thread records live at the bottom of each task's kernel stack, so there
// is no separate cache to create.
void thread_info_cache_init(void) {}

}  // extern "C"
