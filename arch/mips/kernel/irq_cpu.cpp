// The processor's own eight interrupt lines (Cause IP0-IP7), masked and
// unmasked through the Status mask bits; each line is private to its
// hardware thread.
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <vexlo/irq.h>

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

}  // namespace

extern "C" {

void mips_cpu_irq_init(void)
{
    // Masked until a handler is installed.
    clear_c0_status(ST0_IM);
    clear_c0_cause(CAUSEF_IP);
    for (int i = 0; i < 8; i++) {
        irq_set_chip_and_handler(MIPS_CPU_IRQ_BASE + i, &mips_cpu_irq_controller, handle_percpu_irq);
        irq_set_noprobe(MIPS_CPU_IRQ_BASE + i);
    }
}

}  // extern "C"
