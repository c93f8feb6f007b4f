// The least interrupt core: a descriptor per number with its chip, flow
// handler and one action, delivery counts, and enter/exit of hard-interrupt
// context. Enough for the processor lines and the board controller to
// deliver and count interrupts; the interrupt subsystem replaces it.
#include <vexlo/irq.h>
#include <vexlo/irqflags.h>
#include <vexlo/preempt.h>

extern "C" {

struct irq_desc irq_desc[NR_IRQS];
struct cpumask_word irq_default_affinity = {1};

namespace {
struct irq_domain legacy_domains[4];
unsigned int nr_legacy_domains;
}

struct irq_desc *irq_to_desc(unsigned int irq) { return irq < NR_IRQS ? &irq_desc[irq] : nullptr; }

static void desc_init(struct irq_desc *d, unsigned int irq)
{
    d->irq_data.irq = irq;
    d->irq_data.affinity = &d->affinity;
    if (!d->affinity.bits)
        d->affinity = irq_default_affinity;
    if (!d->action)
        d->depth = 1;
}

void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip,
                                   irq_flow_handler_t handle, const char *name)
{
    struct irq_desc *d = irq_to_desc(irq);
    if (!d)
        return;
    desc_init(d, irq);
    d->irq_data.chip = chip;
    d->handle_irq = handle;
    d->name = name;
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
    struct irq_desc *d = irq_to_desc(irq);
    if (d)
        d->status = (d->status & ~clr) | set;
}

static void run_action(struct irq_desc *d)
{
    d->count++;
    if (d->action)
        d->action((int)d->irq_data.irq, d->dev_id);
}

void handle_level_irq(struct irq_desc *d)
{
    const struct irq_chip *chip = d->irq_data.chip;
    if (chip && chip->irq_mask_ack)
        chip->irq_mask_ack(&d->irq_data);
    run_action(d);
    if (!d->depth && chip && chip->irq_unmask)
        chip->irq_unmask(&d->irq_data);
}

void handle_percpu_irq(struct irq_desc *d)
{
    const struct irq_chip *chip = d->irq_data.chip;
    if (chip && chip->irq_ack)
        chip->irq_ack(&d->irq_data);
    run_action(d);
    if (chip && chip->irq_eoi)
        chip->irq_eoi(&d->irq_data);
    else if (!d->depth && chip && chip->irq_unmask)
        chip->irq_unmask(&d->irq_data);
}

int generic_handle_irq(unsigned int irq)
{
    struct irq_desc *d = irq_to_desc(irq);
    if (!d || !d->handle_irq)
        return -22;
    d->handle_irq(d);
    return 0;
}

static void unmask(struct irq_desc *d)
{
    const struct irq_chip *chip = d->irq_data.chip;
    if (!chip)
        return;
    if (chip->irq_enable)
        chip->irq_enable(&d->irq_data);
    else if (chip->irq_unmask)
        chip->irq_unmask(&d->irq_data);
}

static void mask(struct irq_desc *d)
{
    const struct irq_chip *chip = d->irq_data.chip;
    if (!chip)
        return;
    if (chip->irq_disable)
        chip->irq_disable(&d->irq_data);
    else if (chip->irq_mask)
        chip->irq_mask(&d->irq_data);
}

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                void *dev_id)
{
    struct irq_desc *d = irq_to_desc(irq);
    if (!d || !handler)
        return -22;
    if (d->action)
        return -16;
    vx::irq_guard guard;
    desc_init(d, irq);
    d->action = handler;
    d->dev_id = dev_id;
    d->name = name;
    d->depth = 0;
    unmask(d);
    return 0;
}

void free_irq(unsigned int irq, void *dev_id)
{
    struct irq_desc *d = irq_to_desc(irq);
    if (!d || d->dev_id != dev_id)
        return;
    vx::irq_guard guard;
    mask(d);
    d->action = nullptr;
    d->dev_id = nullptr;
    d->depth = 1;
}

void enable_irq(unsigned int irq)
{
    struct irq_desc *d = irq_to_desc(irq);
    if (!d || !d->depth)
        return;
    vx::irq_guard guard;
    if (--d->depth == 0)
        unmask(d);
}

void disable_irq(unsigned int irq)
{
    struct irq_desc *d = irq_to_desc(irq);
    if (!d)
        return;
    vx::irq_guard guard;
    if (d->depth++ == 0)
        mask(d);
}

int irq_set_affinity(unsigned int irq, const struct cpumask_word *m)
{
    struct irq_desc *d = irq_to_desc(irq);
    if (!d || !m || !m->bits)
        return -22;
    vx::irq_guard guard;
    const struct irq_chip *chip = d->irq_data.chip;
    if (chip && chip->irq_set_affinity)
        chip->irq_set_affinity(&d->irq_data, m, false);
    d->affinity = *m;
    return 0;
}

unsigned int kstat_irqs(unsigned int irq)
{
    struct irq_desc *d = irq_to_desc(irq);
    return d ? d->count : 0;
}

void irq_enter(void) { preempt_count_add(HARDIRQ_OFFSET); }
void irq_exit(void) { preempt_count_sub(HARDIRQ_OFFSET); }

struct irq_domain *irq_domain_add_legacy(void *node, unsigned int size, unsigned int first_irq,
                                         unsigned long first_hwirq, const struct irq_domain_ops *ops,
                                         void *host_data)
{
    if (nr_legacy_domains >= sizeof(legacy_domains) / sizeof(legacy_domains[0]) ||
        first_irq + size > NR_IRQS)
        return nullptr;
    struct irq_domain *d = &legacy_domains[nr_legacy_domains++];
    d->ops = ops;
    d->host_data = host_data;
    d->first_irq = first_irq;
    d->size = size;
    d->first_hwirq = first_hwirq;
    for (unsigned int i = 0; i < size; i++) {
        irq_desc[first_irq + i].irq_data.hwirq = first_hwirq + i;
        if (ops && ops->map)
            ops->map(d, first_irq + i, first_hwirq + i);
    }
    return d;
}

int irq_domain_xlate_onecell(struct irq_domain *d, void *node, const u32 *intspec,
                             unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
    if (intsize < 1)
        return -22;
    *out_hwirq = intspec[0];
    *out_type = 0;
    return 0;
}

}  // extern "C"
