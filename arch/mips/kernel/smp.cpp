// Both hardware threads as processors, the processor-independent half:
// the platform operation table, the second processor's way from its first
// kernel instruction to the idle loop, the processor maps, stopping the
// other processor, and TLB flushes that leave no stale translation on
// either processor.
#include "setup.h"

#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/smp-ops.h>
#include <asm/tlbflush.h>
#include <vexlo/bitops.h>
#include <vexlo/bug.h>
#include <vexlo/cpu.h>
#include <vexlo/cpumask.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/kernel.h>
#include <vexlo/irqflags.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/smp.h>

extern "C" {
void per_cpu_trap_init(bool is_boot_cpu);
void udelay(unsigned long usecs);
void cpu_startup_entry(int state);
void generic_smp_call_function_single_interrupt(void);
// The memory-management core's user count of an address space (weak until
// it is linked in: without it every flush reaches both processors).
__weak int mm_user_count(struct mm_struct *mm);
}

extern "C" {

const struct plat_smp_ops *mp_ops;
int __cpu_number_map[NR_CPUS];
int __cpu_logical_map[NR_CPUS];
int smp_num_siblings = 1;

// Every mask changes only by atomic bit operations.
struct cpumask cpu_callin_map, cpu_coherent_mask, cpu_sibling_setup_map, cpu_core_setup_map,
    cpu_foreign_map;
struct cpumask cpu_sibling_map[NR_CPUS], cpu_core_map[NR_CPUS];

void register_smp_ops(const struct plat_smp_ops *ops)
{
    if (mp_ops)
        printk(KERN_WARNING "Overriding previously set SMP ops\n");
    mp_ops = ops;
}

void plat_smp_setup(void)
{
    if (mp_ops && mp_ops->smp_setup)
        mp_ops->smp_setup();
}

void smp_setup_processor_id(void) {}

static void set_cpu_sibling_map(unsigned int cpu)
{
    set_bit(cpu, cpu_sibling_setup_map.bits);
    if (smp_num_siblings > 1) {
        unsigned int i;
        for_each_cpu(i, &cpu_sibling_setup_map) {
            if (cpu_data[cpu].package == cpu_data[i].package &&
                cpu_data[cpu].core == cpu_data[i].core) {
                set_bit(i, cpu_sibling_map[cpu].bits);
                set_bit(cpu, cpu_sibling_map[i].bits);
            }
        }
    } else {
        set_bit(cpu, cpu_sibling_map[cpu].bits);
    }
}

static void set_cpu_core_map(unsigned int cpu)
{
    set_bit(cpu, cpu_core_setup_map.bits);
    unsigned int i;
    for_each_cpu(i, &cpu_core_setup_map) {
        if (cpu_data[cpu].package == cpu_data[i].package) {
            set_bit(i, cpu_core_map[cpu].bits);
            set_bit(cpu, cpu_core_map[i].bits);
        }
    }
}

// One online processor per core: the ones that cache-maintenance
// cross-calls must reach.
static void calculate_cpu_foreign_map(void)
{
    unsigned long temp = 0;
    unsigned int i, k;
    for_each_online_cpu(i) {
        bool core_present = false;
        for (k = 0; k < NR_CPUS; k++) {
            if (!((temp >> k) & 1))
                continue;
            if (cpu_data[i].package == cpu_data[k].package && cpu_data[i].core == cpu_data[k].core) {
                core_present = true;
                break;
            }
        }
        if (!core_present)
            temp |= 1ul << i;
    }
    WRITE_ONCE(cpu_foreign_map.bits[0], temp);
}

void smp_prepare_boot_cpu(void)
{
    set_cpu_possible(0, true);
    set_cpu_online(0, true);
    set_bit(0, cpu_callin_map.bits);
}

void smp_prepare_cpus(unsigned int max_cpus)
{
    current_thread_info()->cpu = 0;
    if (mp_ops && mp_ops->prepare_cpus)
        mp_ops->prepare_cpus(max_cpus);
    set_cpu_sibling_map(0);
    set_cpu_core_map(0);
    calculate_cpu_foreign_map();
    cpu_coherent_mask.bits[0] = cpu_possible_mask->bits[0];
}

// Waits, with no time-out, for the new processor to call in. A processor
// that never does keeps the boot here for ever, so after a second of
// waiting the console says which one it is.
int __cpu_up(unsigned int cpu, struct task_struct *idle)
{
    mp_ops->boot_secondary(cpu, idle);
    unsigned long waited = 0;
    while (!test_bit(cpu, cpu_callin_map.bits)) {
        udelay(100);
        schedule();
        if (++waited == 10000)
            printk(KERN_WARNING "SMP: CPU%u has not called in after 1 s; still waiting\n", cpu);
    }
    return 0;
}

void smp_cpus_done(unsigned int max_cpus) {}

void start_secondary(void)
{
    unsigned int cpu;

    cpu_probe();
    per_cpu_trap_init(false);
    (void)r4k_clockevent_init();
    mp_ops->init_secondary();
    cpu_report();

    calibrate_delay();
    cpu = smp_processor_id();
    cpu_data[cpu].udelay_val = loops_per_jiffy;

    set_bit(cpu, cpu_coherent_mask.bits);
    notify_cpu_starting(cpu);
    set_cpu_online(cpu, true);

    set_cpu_sibling_map(cpu);
    set_cpu_core_map(cpu);
    calculate_cpu_foreign_map();

    // Releases __cpu_up on the boot processor.
    set_bit(cpu, cpu_callin_map.bits);

    WARN_ON_ONCE(!irqs_disabled());
    mp_ops->smp_finish();

    cpu_startup_entry(CPUHP_ONLINE);
}

static void stop_this_cpu(void *dummy)
{
    // Cache cross-calls must still reach this processor while it goes down.
    WRITE_ONCE(cpu_foreign_map.bits[0], cpu_online_mask->bits[0]);
    smp_mb();
    set_cpu_online(smp_processor_id(), false);
    calculate_cpu_foreign_map();
    local_irq_disable();
    // WAIT with interrupts off never returns; the machine sees a halt.
    for (;;)
        __asm__ __volatile__("wait");
}

void smp_send_stop(void) { smp_call_function(stop_this_cpu, nullptr, 0); }

void smp_call_function_interrupt(void)
{
    irq_enter();
    generic_smp_call_function_single_interrupt();
    irq_exit();
}

void smp_send_reschedule(int cpu) { mp_ops->send_ipi_single(cpu, SMP_RESCHEDULE_YOURSELF); }

void arch_send_call_function_single_ipi(int cpu)
{
    struct cpumask m = {{1ul << cpu}};
    mp_ops->send_ipi_mask(&m, SMP_CALL_FUNCTION);
}

void arch_send_call_function_ipi_mask(const struct cpumask *mask)
{
    mp_ops->send_ipi_mask(mask, SMP_CALL_FUNCTION);
}

int __cpu_disable(void) { return mp_ops->cpu_disable(); }
void __cpu_die(unsigned int cpu) { mp_ops->cpu_die(cpu); }

// Only a processor that has left the started set (its disable step clears
// its start-up bit) goes down; a stray call on a live one returns.
void arch_cpu_idle_dead(void)
{
    if (!test_bit(smp_processor_id(), cpu_callin_map.bits))
        play_dead();
}

// ---- TLB flushes reaching both processors

struct flush_tlb_data {
    struct vm_area_struct *vma;
    unsigned long addr1, addr2;
};

static void flush_tlb_all_ipi(void *info) { local_flush_tlb_all(); }
static void flush_tlb_mm_ipi(void *mm) { local_flush_tlb_mm((struct mm_struct *)mm); }
static void flush_tlb_range_ipi(void *info)
{
    auto *fd = (struct flush_tlb_data *)info;
    local_flush_tlb_range(fd->vma, fd->addr1, fd->addr2);
}
static void flush_tlb_kernel_range_ipi(void *info)
{
    auto *fd = (struct flush_tlb_data *)info;
    local_flush_tlb_kernel_range(fd->addr1, fd->addr2);
}
static void flush_tlb_page_ipi(void *info)
{
    auto *fd = (struct flush_tlb_data *)info;
    local_flush_tlb_page(fd->vma, fd->addr1);
}
static void flush_tlb_one_ipi(void *info) { local_flush_tlb_one((unsigned long)info); }

// The only user of mm runs here: the other processor cannot be using it,
// so instead of interrupting it, its ASID for mm is dropped and it takes a
// fresh one the next time it runs mm.
static bool mm_only_here(struct mm_struct *mm)
{
    return mm_user_count && mm_user_count(mm) == 1 && current_active_mm() == mm;
}

static void drop_other_asids(struct mm_struct *mm)
{
    unsigned int self = smp_processor_id();
    for (unsigned int cpu = 0; cpu < ARRAY_SIZE(mm->context_asid); cpu++) {
        if (cpu != self && cpu_online(cpu) && *mm_context_word(mm, cpu))
            *mm_context_word(mm, cpu) = 0;
    }
}

// Keeps the flushing task on this processor from the check of the other
// processor's ASID to the local flush.
struct preempt_off {
    preempt_off() { preempt_disable(); }
    ~preempt_off() { preempt_enable(); }
    preempt_off(const preempt_off &) = delete;
    preempt_off &operator=(const preempt_off &) = delete;
};

// Whether another processor may hold TLB entries of mm: it has an ASID for
// mm. A processor without one has no entries under any of mm's ASIDs, and
// the next time it runs mm it takes a fresh ASID and refills from the page
// tables, which the caller has already updated; so it needs no interrupt.
static bool mm_live_elsewhere(struct mm_struct *mm)
{
    unsigned int self = smp_processor_id();
    for (unsigned int cpu = 0; cpu < ARRAY_SIZE(mm->context_asid); cpu++) {
        if (cpu != self && cpu_online(cpu) && *mm_context_word(mm, cpu))
            return true;
    }
    return false;
}

void flush_tlb_all(void) { on_each_cpu(flush_tlb_all_ipi, nullptr, 1); }

// Whether the other processor must be interrupted to flush mm's entries.
// Where it need not be, it holds none, or mm's only user runs here and any
// ASID it has for mm is dropped instead. No mm (kernel areas): always.
static bool others_must_flush(struct mm_struct *mm)
{
    if (!mm)
        return true;
    if (!mm_live_elsewhere(mm))
        return false;
    if (!mm_only_here(mm))
        return true;
    drop_other_asids(mm);
    return false;
}

void flush_tlb_mm(struct mm_struct *mm)
{
    preempt_off guard;
    if (others_must_flush(mm))
        smp_call_function(flush_tlb_mm_ipi, mm, 1);
    local_flush_tlb_mm(mm);
}

void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    struct mm_struct *mm = vma_mm(vma);
    preempt_off guard;
    if (others_must_flush(mm)) {
        struct flush_tlb_data fd = {vma, start, end};
        smp_call_function(flush_tlb_range_ipi, &fd, 1);
    }
    local_flush_tlb_range(vma, start, end);
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    struct flush_tlb_data fd = {nullptr, start, end};
    on_each_cpu(flush_tlb_kernel_range_ipi, &fd, 1);
}

void flush_tlb_page(struct vm_area_struct *vma, unsigned long page)
{
    struct mm_struct *mm = vma_mm(vma);
    preempt_off guard;
    if (others_must_flush(mm)) {
        struct flush_tlb_data fd = {vma, page, 0};
        smp_call_function(flush_tlb_page_ipi, &fd, 1);
    }
    local_flush_tlb_page(vma, page);
}

void flush_tlb_one(unsigned long vaddr)
{
    smp_call_function(flush_tlb_one_ipi, (void *)vaddr, 1);
    local_flush_tlb_one(vaddr);
}

int setup_profiling_timer(unsigned int multiplier) { return 0; }

}  // extern "C"
