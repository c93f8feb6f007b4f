// The processor's own eight interrupt lines (Cause IP0-IP7), masked and
// unmasked through the Status mask bits; each line is private to its
// hardware thread.
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <vexlo/irq.h>
#include <vexlo/irqdomain.h>

#define MIPS_CPU_IRQ_BASE 129

namespace {

void unmask_mips_irq(struct irq_data *d)
{
    unsigned long flags = arch_local_irq_save();
    set_c0_status(0x100u << (d->irq - MIPS_CPU_IRQ_BASE));
    arch_local_irq_restore(flags);
}

void mask_mips_irq(struct irq_data *d)
{
    unsigned long flags = arch_local_irq_save();
    clear_c0_status(0x100u << (d->irq - MIPS_CPU_IRQ_BASE));
    arch_local_irq_restore(flags);
}

struct irq_chip mips_cpu_irq_controller = {
    .name = "MIPS",
    .irq_ack = mask_mips_irq,
    .irq_mask = mask_mips_irq,
    .irq_mask_ack = mask_mips_irq,
    .irq_unmask = unmask_mips_irq,
    .irq_eoi = unmask_mips_irq,
};

int mips_cpu_intc_map(struct irq_domain *d, unsigned int irq, unsigned long hw)
{
    irq_set_chip_and_handler(irq, &mips_cpu_irq_controller, handle_percpu_irq);
    irq_set_noprobe(irq);
    return 0;
}

const struct irq_domain_ops mips_cpu_intc_irq_domain_ops = {
    .map = mips_cpu_intc_map,
    .xlate = irq_domain_xlate_onecell,
};

}  // namespace

extern "C" {

void mips_cpu_irq_init(void)
{
    // Masked until a handler is installed.
    clear_c0_status(ST0_IM);
    clear_c0_cause(CAUSEF_IP);
    irq_domain_add_legacy(nullptr, 8, MIPS_CPU_IRQ_BASE, 0, &mips_cpu_intc_irq_domain_ops, nullptr);
}

}  // extern "C"
