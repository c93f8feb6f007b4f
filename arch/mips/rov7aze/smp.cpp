// The two hardware threads of the RMIPS4380 as two processors: the vector
// relocation that gives the second thread its own reset path, its start
// and warm restart, and the inter-processor interrupts built on the two
// software interrupts, which the core routes across to the other thread.
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/smp-ops.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <vexlo/bitops.h>
#include <vexlo/cpumask.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>
#include <vexlo/kernel.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>

extern "C" {
extern char rmips_reset_nmi_vec[], rmips_reset_nmi_vec_end[];
extern char rmips_smp_int_vec[], rmips_smp_int_vec_end[];
extern char rmips_secondary_reentry[];
extern void (*board_nmi_handler_setup)(void);
extern unsigned int mips_hpt_frequency;
void scheduler_ipi(void);
void idle_task_exit(void);
}

namespace {

constexpr unsigned kIpiIrq0 = 129;  // software interrupt 0
constexpr u32 kResetUncached = 0xa0080800u;
constexpr u32 kResetCached = 0x80080800u;
constexpr u32 kCauseSw0 = 0x100, kCauseSw1 = 0x200;

// Pending action bits per processor; with the Cause software-interrupt
// bits, which both threads share, guarded by ipi_lock.
DEFINE_SPINLOCK(ipi_lock);
unsigned int ipi_action_mask[NR_CPUS];
struct cpumask rmips_booted_mask;

inline u32 cbr(void) { return (read_c0_rmips_cbr() & 0xfffc0000u) | 0x80000000u; }
inline void set_c0_cause(u32 bits) { write_c0_cause(read_c0_cause() | bits); }
inline u32 cause_sw(int cpu) { return cpu ? kCauseSw1 : kCauseSw0; }

// Hazard barrier for instruction fetch after code was written.
inline void instruction_hazard(void) { __asm__ __volatile__("ssnop\n\tssnop\n\tssnop\n\tssnop" ::: "memory"); }

}  // namespace

extern "C" {

unsigned long rmips_tp1_irqs = 0x800;  // IM3: TP1's level-1 controller line
unsigned long rmips_smp_boot_sp, rmips_smp_boot_gp;
int rmips_cpu_offset;

void rmips_wr_vec(unsigned long dst, char *start, char *end)
{
    memcpy((void *)dst, start, end - start);
    _dma_cache_wback_inv(dst, end - start);
    local_flush_icache_range(dst, dst + (end - start));
    instruction_hazard();
}

void rmips_set_reset_vec(int cpu, u32 val)
{
    volatile u32 *reg = (volatile u32 *)(cbr() + (cpu ? 0x38000 : 0x30000));
    *reg = val;
}

static void rmips_nmi_handler_setup(void)
{
    rmips_wr_vec(0x80000000ul, rmips_reset_nmi_vec, rmips_reset_nmi_vec_end);
    rmips_wr_vec(0x80000380ul, rmips_smp_int_vec, rmips_smp_int_vec_end);
}

// Moves the reset vector of the boot thread up (so that its NMI comes to
// our code) and the exception vectors above the two reset-path vectors.
void rmips_ebase_setup(void)
{
    if (ebase != 0x80000000ul)
        __asm__ __volatile__("break 12");
    rmips_set_reset_vec(0, kResetCached);
    __sync_synchronize();
    board_nmi_handler_setup = rmips_nmi_handler_setup;
    ebase = 0x80000400ul;
}

static void rmips_smp_setup(void)
{
    write_c0_rmips_cmt_control(read_c0_rmips_cmt_control() & ~0x30u);
    write_c0_rmips_config(read_c0_rmips_config() | 0x30000u);
    unsigned int boot_thread = read_c0_rmips_cmt_local() >> 31;
    // Software interrupts 0 and 1 cross over to the other thread; the
    // level-1 controller outputs go to their own threads.
    u32 route = boot_thread == 0 ? 0x02u : 0x1du;
    u32 mode = read_c0_rmips_mode() & ~0xf8018000u;
    write_c0_rmips_mode(mode | (route << 27) | (0x3u << 15));
    back_to_back_c0_hazard();

    int cpus = rmips_smp_enabled ? 2 : 1;
    if (!board_ebase_setup)
        board_ebase_setup = rmips_ebase_setup;
    __cpu_number_map[boot_thread] = 0;
    __cpu_logical_map[0] = boot_thread;
    __cpu_number_map[boot_thread ^ 1] = 1;
    __cpu_logical_map[1] = boot_thread ^ 1;
    for (int i = 0; i < cpus; i++) {
        set_cpu_possible(i, true);
        set_cpu_present(i, true);
    }
}

static irqreturn_t rmips43xx_ipi_interrupt(int irq, void *dev_id)
{
    unsigned int n = irq - kIpiIrq0, action;
    {
        unsigned long flags;
        spin_lock_irqsave(&ipi_lock, flags);
        action = ipi_action_mask[smp_processor_id()];
        ipi_action_mask[n] = 0;
        clear_c0_cause(cause_sw(n));
        spin_unlock_irqrestore(&ipi_lock, flags);
    }
    if (action & SMP_RESCHEDULE_YOURSELF)
        scheduler_ipi();
    if (action & SMP_CALL_FUNCTION)
        smp_call_function_interrupt();
    return IRQ_HANDLED;
}

static void rmips_prepare_cpus(unsigned int max_cpus)
{
    if (request_irq(kIpiIrq0, rmips43xx_ipi_interrupt, IRQF_PERCPU | IRQF_NO_SUSPEND, "smp_ipi0", nullptr))
        panic("Can't request IPI0 interrupt");
    if (request_irq(kIpiIrq0 + 1, rmips43xx_ipi_interrupt, IRQF_PERCPU | IRQF_NO_SUSPEND, "smp_ipi1", nullptr))
        panic("Can't request IPI1 interrupt");
}

static void rmips43xx_send_ipi_single(int cpu, unsigned int action)
{
    unsigned long flags;
    spin_lock_irqsave(&ipi_lock, flags);
    set_c0_cause(cause_sw(cpu));
    ipi_action_mask[cpu] |= action;
    irq_enable_hazard();
    spin_unlock_irqrestore(&ipi_lock, flags);
}

static void rmips43xx_send_ipi_mask(const struct cpumask *mask, unsigned int action)
{
    unsigned int cpu;
    for_each_cpu(cpu, mask)
        rmips43xx_send_ipi_single(cpu, action);
}

static void rmips5000_send_ipi_single(int cpu, unsigned int action)
{
    write_c0_rmips_cmt_control(0x3000u | ((u32)(cpu + rmips_cpu_offset) << 9) |
                               (action == SMP_CALL_FUNCTION ? 0x100u : 0));
}

static void rmips5000_send_ipi_mask(const struct cpumask *mask, unsigned int action)
{
    unsigned int cpu;
    for_each_cpu(cpu, mask)
        rmips5000_send_ipi_single(cpu, action);
}

static void rmips_boot_secondary(int cpu, struct task_struct *idle)
{
    rmips_smp_boot_sp = (unsigned long)idle->stack + THREAD_SIZE - 32 - sizeof(struct pt_regs);
    rmips_smp_boot_gp = (unsigned long)task_thread_info(idle);
    __sync_synchronize();
    printk(KERN_INFO "SMP: Booting CPU%d...\n", cpu);
    if (cpumask_test_cpu(cpu, &rmips_booted_mask)) {
        // Warm start: a software interrupt with no action ends play_dead's wait.
        rmips_set_reset_vec(cpu, kResetCached);
        rmips43xx_send_ipi_single(cpu, 0);
    } else {
        rmips_set_reset_vec(cpu, kResetUncached);
        if (cpu_logical_map(cpu) == 1)
            write_c0_rmips_cmt_control(read_c0_rmips_cmt_control() | 0x1u);
        cpumask_set_cpu(cpu, &rmips_booted_mask);
    }
}

static void rmips_init_secondary(void)
{
    clear_c0_cause(cause_sw(smp_processor_id()));
}

static void rmips_smp_finish(void)
{
    printk(KERN_INFO "SMP: CPU%d is running\n", smp_processor_id());
    // No timer interrupt for one tick.
    write_c0_compare(read_c0_count() + mips_hpt_frequency / 1000);
    set_c0_status(rmips_tp1_irqs);
    irq_enable_hazard();
    set_c0_status(0x8000u | 0x200u | 0x100u);
    irq_enable_hazard();
    set_c0_status(0x1u);
    irq_enable_hazard();
}

static int rmips_cpu_disable(void)
{
    unsigned int cpu = smp_processor_id();
    if (cpu == 0)
        return -16;
    printk(KERN_INFO "SMP: CPU%d is offline\n", cpu);
    set_cpu_online(cpu, false);
    clear_bit(cpu, cpu_callin_map.bits);
    clear_c0_status(0x8000u);
    local_flush_tlb_all();
    local_flush_icache_range(0, ~0ul);
    return 0;
}

static void rmips_cpu_die(unsigned int cpu) {}

// The dead processor waits here, with its vectors on the boot path, for
// the software interrupt of its next start.
void play_dead(void)
{
    idle_task_exit();
    __flush_cache_all();
    write_c0_cause(read_c0_cause() & 0xff7ffcffu);
    u32 keep = 0x00408301u | (u32)rmips_tp1_irqs;
    write_c0_status((read_c0_status() & ~keep) | 0x00400301u);
    irq_enable_hazard();
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         "wait\n\t"
                         "la\t$k0, rmips_secondary_reentry\n\t"
                         "jr\t$k0\n\t"
                         "nop\n\t"
                         ".set pop" ::: "memory");
    __builtin_unreachable();
}

const struct plat_smp_ops rmips43xx_smp_ops = {
    .send_ipi_single = rmips43xx_send_ipi_single,
    .send_ipi_mask = rmips43xx_send_ipi_mask,
    .init_secondary = rmips_init_secondary,
    .smp_finish = rmips_smp_finish,
    .boot_secondary = rmips_boot_secondary,
    .smp_setup = rmips_smp_setup,
    .prepare_cpus = rmips_prepare_cpus,
    .cpu_disable = rmips_cpu_disable,
    .cpu_die = rmips_cpu_die,
};

const struct plat_smp_ops rmips5000_smp_ops = {
    .send_ipi_single = rmips5000_send_ipi_single,
    .send_ipi_mask = rmips5000_send_ipi_mask,
    .init_secondary = rmips_init_secondary,
    .smp_finish = rmips_smp_finish,
    .boot_secondary = rmips_boot_secondary,
    .smp_setup = rmips_smp_setup,
    .prepare_cpus = rmips_prepare_cpus,
    .cpu_disable = rmips_cpu_disable,
    .cpu_die = rmips_cpu_die,
};

}  // extern "C"

// After deep standby the second thread is back in reset: it must be
// booted again, not woken.
extern "C" void rmips_clear_booted_mask(void) { cpumask_clear(&rmips_booted_mask); }
