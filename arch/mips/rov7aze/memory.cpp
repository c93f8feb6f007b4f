// The board's fixed memory windows, the wired TLB entry for memory above
// 1 GB, and the start-up sizing and wrap-around test of the memory.
#include <asm/barrier.h>
#include <asm/cacheflush.h>
#include <asm/mipsregs.h>
#include <asm/rov7aze.h>
#include <asm/tlbflush.h>
#include <asm/cpu-info.h>
#include <vexlo/smp.h>
#include <vexlo/bug.h>
#include <vexlo/init.h>
#include <vexlo/irqflags.h>
#include <vexlo/printk.h>

namespace {

// The wired entry that maps physical 0x40000000 (256 MB) at 0xc0000000.
struct tlb_entry_words {
    u32 entryhi, entrylo0, entrylo1, pagemask;
};
const tlb_entry_words uppermem_mappings = {0xc0000000u, 0x0100001fu, 0x00000001u, 0x1fffe000u};

inline void tlb_write_indexed()
{
    __asm__ __volatile__(".set push\n\t.set noreorder\n\ttlbwi\n\tssnop\n\tssnop\n\tssnop\n\t.set pop" ::: "memory");
}

void write_entry(unsigned int index, const tlb_entry_words &e)
{
    write_c0_index(index);
    write_c0_pagemask(e.pagemask);
    write_c0_entryhi(e.entryhi);
    write_c0_entrylo0(e.entrylo0);
    write_c0_entrylo1(e.entrylo1);
    back_to_back_c0_hazard();
    tlb_write_indexed();
}

inline void cache_wback_inv_line(unsigned long addr)
{
    // Hit write-back invalidate, data cache.
    __asm__ __volatile__(".set push\n\t.set mips32\n\tcache 0x15, 0(%0)\n\t.set pop" ::"r"(addr) : "memory");
}

}  // namespace

extern "C" {

// Also run by the second thread on each first start, after start-up too.
void plat_wired_tlb_setup(void)
{
    write_c0_entrylo0(0);
    write_c0_entrylo1(0);
    write_c0_pagemask(0);
    write_c0_wired(0);
    unsigned int entries = ((read_c0_config1() >> 25) & 0x3f) + 1;
    for (unsigned int i = 0; i < entries; i++)
        write_entry(i, {0x80000000u + i * 0x2000u, 0, 0, 0});
    write_c0_wired(1);
    write_entry(0, uppermem_mappings);
    write_c0_pagemask(0);
}

void build_tlb_refill_handler(void);

/* Thread 0 sets the TLB up and wires the upper-memory entry after the
 * entries the set-up reserved. The second thread's TLB was set up by its
 * reset vector before it could run from memory only that entry maps, so it
 * is left alone: the thread takes thread 0's TLB size and writes its own
 * refill handler. */
void rzd_tlb_init(void)
{
    unsigned int cpu = smp_processor_id();
    if (cpu == 0) {
        tlb_init();
        unsigned int wired = read_c0_wired();
        write_c0_wired(wired + 1);
        write_entry(wired, uppermem_mappings);
        write_c0_pagemask(0);
    } else {
        cpu_data[cpu].tlbsize = cpu_data[0].tlbsize;
        build_tlb_refill_handler();
    }
}

void __init board_get_ram_size(unsigned long *dram0_mb, unsigned long *dram1_mb)
{
    if (*dram0_mb) {
        printk(KERN_INFO "Using %lu MB + %lu MB RAM (from CFE)\n", *dram0_mb, *dram1_mb);
        return;
    }
    printk(KERN_INFO "Probing system memory size... ");
    unsigned long flags = arch_local_irq_save();
    volatile u32 *base = reinterpret_cast<volatile u32 *>(0x80000000u);
    cache_wback_inv_line(0x80000000u);
    u32 saved = *base;
    unsigned long found = 256;
    for (unsigned long mb = 4; mb <= 128; mb <<= 1) {
        volatile u32 *probe = reinterpret_cast<volatile u32 *>(0x80000000u + (mb << 20));
        *base = 0xdeadbeef;
        if (*probe != 0xdeadbeef)
            continue;
        *base = 0xfeedcafe;
        if (*probe == 0xfeedcafe) {
            found = mb;
            break;
        }
    }
    *base = saved;
    cache_wback_inv_line(0x80000000u);
    arch_local_irq_restore(flags);
    printk(KERN_CONT "found %u MB\n", (unsigned int)found);
    *dram0_mb = found;
}

static void __init __rzd_wraparound_check(unsigned long base, unsigned long probe, int memc)
{
    unsigned int index = read_c0_wired();
    write_entry(index, {0xff1fe000u, ((u32)base >> 6) | 0x17, ((u32)probe >> 6) | 0x17, 0});

    volatile u32 *b = reinterpret_cast<volatile u32 *>(0xff1fe000u);
    volatile u32 *p = reinterpret_cast<volatile u32 *>(0xff1ff000u);
    mb();
    u32 first = *b;
    mb();
    *p = *p ^ 0x55555555u;
    mb();
    bool changed = *b != first;
    mb();
    *p = *p ^ 0x55555555u;
    mb();
    changed = changed || *b != first;
    mb();

    write_entry(index, {0x80000000u + index * 0x2000u, 1, 1, 0});
    if (changed)
        panic("DRAM%d wraparound detected at 0x%lx\n", memc, probe);
}

void __init rzd_wraparound_check(void)
{
    unsigned long probe = rzd_dram0_size_mb * 0x80000u;
    if (rzd_dram0_size_mb >= 512)
        probe += 0x10000000u;
    __rzd_wraparound_check(0, probe, 0);
    if (rzd_dram1_size_mb)
        __rzd_wraparound_check(0x60000000u, 0x60000000u + rzd_dram1_size_mb * 0x80000u, 1);
}

unsigned long plat_ioremap(phys_addr_t offset, unsigned long size, unsigned long flags)
{
    unsigned long end = offset + size;
    if (size == 0 || offset + size - 1 < offset || offset > 0x40000000u)
        return 0;
    if (offset < 0x10000000u)
        return (end <= 0x40000000u && flags == 0x300) ? offset + 0x80000000u : 0;
    if (end <= 0x20000000u)
        return (flags == 0x200 || flags == 0x300) ? offset + 0x80000000u : 0;
    return (end <= 0x40000000u && flags == 0x300) ? offset + 0x80000000u : 0;
}

int plat_iounmap(const volatile void *addr)
{
    unsigned long a = reinterpret_cast<unsigned long>(addr);
    return a >= 0x80000000u && a <= 0xbfffffffu;
}

int __uncached_access(unsigned int file_flags, phys_addr_t addr)
{
    if (file_flags & 0x4010)
        return 1;
    return (addr >= 0x10000000u && addr < 0x20000000u) || addr >= 0xa0000000u;
}

}  // extern "C"
