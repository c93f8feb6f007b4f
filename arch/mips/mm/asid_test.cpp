// In-kernel cases of per-address-space TLB flushes and ASID roll-over.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/tlbflush.h>
#include <vexlo/irqflags.h>
#include <vexlo/ktest.h>
#include <vexlo/mm_area.h>
#include <vexlo/smp.h>
#include <vexlo/string.h>

namespace {

int probe(unsigned long entryhi)
{
    write_c0_entryhi(entryhi);
    __asm__ __volatile__("ssnop\n\tssnop\n\ttlbp\n\tssnop\n\tssnop\n\tssnop" ::: "memory");
    return (int)read_c0_index();
}

// A user entry with the given ASID, written at a random index.
void write_user_entry(unsigned long va, unsigned int asid)
{
    write_c0_entryhi((va & ~0x1fffUL) | asid);
    write_c0_entrylo0((0x100000 >> 6) | 0x7);
    write_c0_entrylo1(1);
    __asm__ __volatile__("ssnop\n\tssnop\n\ttlbwr\n\tssnop\n\tssnop\n\tssnop" ::: "memory");
}

}  // namespace

KTEST(tlb, asid_rollover_flushes_and_restarts_the_version)
{
    static struct mm_struct mm;
    memset(&mm, 0, sizeof(mm));
    unsigned long flags = arch_local_irq_save();
    unsigned int cpu = smp_processor_id();
    unsigned long old_hi = read_c0_entryhi();
    u32 saved = cpu_data[cpu].asid_cache;

    // The last ASID of a version: the next one starts a new version and
    // the TLB loses every entry of the old one.
    cpu_data[cpu].asid_cache = (saved | 0xff) - 1;
    write_user_entry(0x00400000, (saved | 0xff) & 0xff);
    KT_EXPECT_TRUE(t, probe(0x00400000 | ((saved | 0xff) & 0xff)) >= 0);
    get_new_mmu_context(&mm, cpu);
    KT_EXPECT_EQ(t, mm.context_asid[cpu], saved | 0xff);
    KT_EXPECT_TRUE(t, probe(0x00400000 | ((saved | 0xff) & 0xff)) >= 0);  // same version: kept
    get_new_mmu_context(&mm, cpu);
    KT_EXPECT_EQ(t, mm.context_asid[cpu], (saved | 0xff) + 1);
    KT_EXPECT_TRUE(t, probe(0x00400000 | ((saved | 0xff) & 0xff)) < 0);  // flushed

    // The counter wrapping to 0 restarts at the first version.
    cpu_data[cpu].asid_cache = 0xffffffffu;
    get_new_mmu_context(&mm, cpu);
    KT_EXPECT_EQ(t, mm.context_asid[cpu], 0x100);

    // Leave a version no live address space holds, so every one takes a new
    // ASID when it next runs here.
    cpu_data[cpu].asid_cache = (saved | 0xff) + 0x100;
    local_flush_tlb_all();
    write_c0_entryhi(old_hi);
    arch_local_irq_restore(flags);
}

KTEST(tlb, range_flush_probes_up_to_half_the_tlb)
{
    static struct mm_struct mm;
    static struct vm_area_struct vma;
    memset(&mm, 0, sizeof(mm));
    memset(&vma, 0, sizeof(vma));
    vma.vm_mm = &mm;
    unsigned long flags = arch_local_irq_save();
    unsigned int cpu = smp_processor_id();
    unsigned long old_hi = read_c0_entryhi();
    unsigned long half = (unsigned long)cpu_data[0].tlbsize / 2;

    // An address space that never ran here: nothing to do.
    local_flush_tlb_range(&vma, 0x400000, 0x400000 + 0x2000);
    KT_EXPECT_EQ(t, mm.context_asid[cpu], 0);

    // A fresh version, so that no live address space shares the ASID.
    cpu_data[cpu].asid_cache |= 0xff;
    get_new_mmu_context(&mm, cpu);
    u32 asid = mm.context_asid[cpu] & 0xff;
    // Not running here now (not in the processor mask): dropping the
    // context only clears it.
    write_user_entry(0x00400000, asid);
    local_flush_tlb_range(&vma, 0x400000, 0x400000 + half * 0x2000);
    KT_EXPECT_TRUE(t, probe(0x00400000 | asid) < 0);  // probed away
    KT_EXPECT_EQ(t, mm.context_asid[cpu], cpu_data[cpu].asid_cache);
    local_flush_tlb_range(&vma, 0x400000, 0x400000 + (half + 1) * 0x2000);
    KT_EXPECT_EQ(t, mm.context_asid[cpu], 0);

    // One page of an address space.
    mm.context_asid[cpu] = cpu_data[cpu].asid_cache;
    write_user_entry(0x00800000, asid);
    local_flush_tlb_page(&vma, 0x00801000);
    KT_EXPECT_TRUE(t, probe(0x00800000 | asid) < 0);
    cpu_data[cpu].asid_cache = (cpu_data[cpu].asid_cache | 0xff) + 1;
    local_flush_tlb_all();
    write_c0_entryhi(old_hi);
    arch_local_irq_restore(flags);
}
