// Processor-level services that start-up calls before their own code
// exists: exception set-up, interrupt lines, the second hardware thread,
// idle wait and watch registers. Stand-ins.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/rov7aze.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>
#include <vexlo/kernel.h>
#include <vexlo/bug.h>
#include <vexlo/printk.h>

extern "C" {

struct plat_smp_ops {
    void (*smp_setup)(void);
};
static void rmips_smp_setup(void) {}
extern const struct plat_smp_ops rmips43xx_smp_ops = {.smp_setup = rmips_smp_setup};
static const struct plat_smp_ops *mp_ops;
void (*board_ebase_setup)(void);

// Least exception set-up: the general vector jumps to an entry that
// handles interrupts taken in kernel mode; every line starts masked.
extern char except_vec_standin[], except_vec_standin_end[];
void trap_init(void)
{
    clear_c0_status(ST0_IM);
    char *vec = reinterpret_cast<char *>(0x80000180);
    for (char *p = except_vec_standin; p < except_vec_standin_end; p++)
        *vec++ = *p;
    clear_c0_status(ST0_BEV);
}

void unexpected_exception_standin(unsigned long cause, unsigned long epc, unsigned long badvaddr)
{
    panic("Unexpected exception: cause %08lx epc %08lx badvaddr %08lx", cause, epc, badvaddr);
}

// The processor's lines; the board's level-1 controller comes with the
// exception layer. Interrupts go to processor 0 only.
void mips_cpu_irq_init(void);
void init_IRQ(void)
{
    mips_cpu_irq_init();
    irq_default_affinity.bits[0] = 1;
}

// Dispatches the highest pending processor line: the timer (IP7) first.
void plat_irq_dispatch(void)
{
    unsigned int pending = read_c0_cause() & read_c0_status() & ST0_IM;
    if (pending & CAUSEF_IP7)
        do_IRQ(129 + 7);
    else if (pending & CAUSEF_IP0)
        do_IRQ(129);
    else if (pending & CAUSEF_IP1)
        do_IRQ(130);
    else if (pending)
        do_IRQ(129 + __builtin_ctz(pending >> 8));
}
void register_smp_ops(const struct plat_smp_ops *ops) { mp_ops = ops; }
void plat_smp_setup(void)
{
    if (mp_ops && mp_ops->smp_setup)
        mp_ops->smp_setup();
}
void smp_prepare_boot_cpu(void) {}
void smp_prepare_cpus(unsigned int max_cpus) {}
void smp_send_stop(void) {}
void smp_setup_processor_id(void) {}
void start_secondary(void)
{
    for (;;)
        __asm__ __volatile__("wait");
}
void rmips_ebase_setup(void) {}
void mm_cpumask_clear_init(void) {}
void thread_info_cache_init(void) {}
void mips_probe_watch_registers(struct cpuinfo_mips *c) {}

// The idle wait: interrupts on, then WAIT.
void r4k_wait(void)
{
    local_irq_enable();
    __asm__ __volatile__("wait");
}

}  // extern "C"
