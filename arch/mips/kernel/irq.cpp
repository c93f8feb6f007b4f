// The processor's eight interrupt lines as interrupts 129-136 (line i is
// 129 + i), masked and unmasked in Status; the common entry do_IRQ; the
// spurious count; and the allocation bitmap of interrupt numbers.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <vexlo/bitops.h>
#include <vexlo/bug.h>
#include <vexlo/irq.h>
#include <vexlo/irqflags.h>

#define MIPS_CPU_IRQ_BASE 129

extern "C" {
void arch_init_irq(void);
__weak int seq_printf(void *m, const char *fmt, ...);

unsigned long irq_map[(NR_IRQS + 31) / 32];
u32 irq_err_count;

void mask_mips_irq(struct irq_data *d)
{
    clear_c0_status(0x100u << (d->irq - MIPS_CPU_IRQ_BASE));
    irq_disable_hazard();
}

void unmask_mips_irq(struct irq_data *d)
{
    set_c0_status(0x100u << (d->irq - MIPS_CPU_IRQ_BASE));
    irq_enable_hazard();
}

static void clear_pending(struct irq_data *d)
{
    write_c0_cause(read_c0_cause() & ~(0x100u << (d->irq - MIPS_CPU_IRQ_BASE)));
}

unsigned int mips_mt_cpu_irq_startup(struct irq_data *d)
{
    vx::irq_guard guard;
    clear_pending(d);
    unmask_mips_irq(d);
    return 0;
}

void mips_mt_cpu_irq_ack(struct irq_data *d)
{
    vx::irq_guard guard;
    clear_pending(d);
    mask_mips_irq(d);
}

const struct irq_chip mips_cpu_irq_controller = {
    .name = "MIPS",
    .irq_enable = unmask_mips_irq,
    .irq_disable = mask_mips_irq,
    .irq_ack = mask_mips_irq,
    .irq_mask = mask_mips_irq,
    .irq_mask_ack = mask_mips_irq,
    .irq_unmask = unmask_mips_irq,
    .irq_eoi = unmask_mips_irq,
};

const struct irq_chip mips_mt_cpu_irq_controller = {
    .name = "MIPS",
    .irq_startup = mips_mt_cpu_irq_startup,
    .irq_enable = unmask_mips_irq,
    .irq_disable = mask_mips_irq,
    .irq_ack = mips_mt_cpu_irq_ack,
    .irq_mask = mask_mips_irq,
    .irq_mask_ack = mips_mt_cpu_irq_ack,
    .irq_unmask = unmask_mips_irq,
    .irq_eoi = unmask_mips_irq,
};

static int mips_cpu_intc_map(struct irq_domain *d, unsigned int irq, unsigned long hw)
{
    const struct irq_chip *chip = &mips_cpu_irq_controller;
    if (hw < 2 && (cpu_data[0].ases & MIPS_ASE_MIPSMT))
        chip = &mips_mt_cpu_irq_controller;
    irq_set_chip_and_handler_name(irq, chip, handle_percpu_irq, nullptr);
    return 0;
}

static const struct irq_domain_ops mips_cpu_intc_irq_domain_ops = {
    .map = mips_cpu_intc_map,
    .xlate = irq_domain_xlate_onecell,
};

static void __mips_cpu_irq_init(void *node)
{
    clear_c0_status(ST0_IM);
    write_c0_cause(read_c0_cause() & 0xffff00ffu);
    if (!irq_domain_add_legacy(node, 8, MIPS_CPU_IRQ_BASE, 0, &mips_cpu_intc_irq_domain_ops, nullptr))
        panic("Failed to add irqdomain for MIPS CPU");
}

void mips_cpu_irq_init(void) { __mips_cpu_irq_init(nullptr); }

int mips_cpu_irq_of_init(void *node, void *parent)
{
    __mips_cpu_irq_init(node);
    return 0;
}

void do_IRQ(unsigned int irq)
{
    irq_enter();
    generic_handle_irq(irq);
    irq_exit();
}

void spurious_interrupt(void)
{
    vx::irq_guard guard;
    irq_err_count++;
}

int arch_show_interrupts(void *p, int prec)
{
    if (seq_printf)
        seq_printf(p, "%*s: %10u\n", prec, "ERR", irq_err_count);
    return 0;
}

int allocate_irqno(void)
{
    for (;;) {
        unsigned int irq = NR_IRQS;
        for (unsigned int i = 0; i < NR_IRQS; i++)
            if (!(irq_map[i / 32] & (1UL << (i % 32)))) {
                irq = i;
                break;
            }
        if (irq >= NR_IRQS)
            return -28;
        vx::irq_guard guard;
        if (irq_map[irq / 32] & (1UL << (irq % 32)))
            continue;  // taken meanwhile: search again
        irq_map[irq / 32] |= 1UL << (irq % 32);
        return (int)irq;
    }
}

void free_irqno(unsigned int irq)
{
    vx::irq_guard guard;
    irq_map[irq / 32] &= ~(1UL << (irq % 32));
}

void alloc_legacy_irqno(void)
{
    vx::irq_guard guard;
    for (unsigned int i = 0; i <= 16; i++) {
        if (irq_map[i / 32] & (1UL << (i % 32)))
            __asm__ __volatile__("break 12");
        irq_map[i / 32] |= 1UL << (i % 32);
    }
}

void init_IRQ(void)
{
    for (unsigned int i = 0; i < NR_IRQS; i++)
        irq_modify_status(i, 0, IRQ_NOPROBE);
    arch_init_irq();
}

}  // extern "C"
