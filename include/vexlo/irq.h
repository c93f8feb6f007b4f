/* The interrupt core as the processor and board code see it: numbered
 * interrupts, each with a chip (mask, unmask, affinity) and a flow handler
 * that runs the registered actions and counts deliveries. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define NR_IRQS 160
#define IRQ_NOPROBE 0x400

#define IRQ_NONE 0
#define IRQ_HANDLED 1

struct irq_desc;
struct cpumask_word {
    unsigned long bits;
};

struct irq_data {
    unsigned int irq;
    unsigned long hwirq;
    const struct irq_chip *chip;
    void *chip_data;
    struct cpumask_word *affinity;
};

struct irq_chip {
    const char *name;
    unsigned int (*irq_startup)(struct irq_data *data);
    void (*irq_shutdown)(struct irq_data *data);
    void (*irq_enable)(struct irq_data *data);
    void (*irq_disable)(struct irq_data *data);
    void (*irq_ack)(struct irq_data *data);
    void (*irq_mask)(struct irq_data *data);
    void (*irq_mask_ack)(struct irq_data *data);
    void (*irq_unmask)(struct irq_data *data);
    void (*irq_eoi)(struct irq_data *data);
    int (*irq_set_affinity)(struct irq_data *data, const struct cpumask_word *dest, bool force);
};

typedef int irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);
typedef void (*irq_flow_handler_t)(struct irq_desc *desc);

struct irq_desc {
    struct irq_data irq_data;
    irq_flow_handler_t handle_irq;
    irq_handler_t action;
    void *dev_id;
    const char *name;
    unsigned int status;
    unsigned int depth;  // disable nesting; 1 until an action is requested
    unsigned int count;  // deliveries, as the interrupt listing shows them
    struct cpumask_word affinity;
};

struct irq_domain;
struct irq_domain_ops {
    int (*map)(struct irq_domain *d, unsigned int virq, unsigned long hw);
    int (*xlate)(struct irq_domain *d, void *node, const u32 *intspec, unsigned int intsize,
                 unsigned long *out_hwirq, unsigned int *out_type);
};
struct irq_domain {
    const struct irq_domain_ops *ops;
    void *host_data;
    unsigned int first_irq;
    unsigned int size;
    unsigned long first_hwirq;
};

__BEGIN_C
extern struct irq_desc irq_desc[NR_IRQS];
extern struct cpumask_word irq_default_affinity;

struct irq_desc *irq_to_desc(unsigned int irq);
void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip,
                                   irq_flow_handler_t handle, const char *name);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
int generic_handle_irq(unsigned int irq);
void handle_level_irq(struct irq_desc *desc);
void handle_percpu_irq(struct irq_desc *desc);
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                void *dev_id);
void free_irq(unsigned int irq, void *dev_id);
void enable_irq(unsigned int irq);
void disable_irq(unsigned int irq);
int irq_set_affinity(unsigned int irq, const struct cpumask_word *mask);
unsigned int kstat_irqs(unsigned int irq);
void irq_enter(void);
void irq_exit(void);
struct irq_domain *irq_domain_add_legacy(void *node, unsigned int size, unsigned int first_irq,
                                         unsigned long first_hwirq, const struct irq_domain_ops *ops,
                                         void *host_data);
int irq_domain_xlate_onecell(struct irq_domain *d, void *node, const u32 *intspec,
                             unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
void do_IRQ(unsigned int irq);
__END_C
