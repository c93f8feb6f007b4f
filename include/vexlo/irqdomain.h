/* Interrupt domains: a controller's hardware line numbers mapped to IRQ
 * numbers, through a direct range, a linear table and a tree. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/rbtree.h>
#include <vexlo/types.h>

struct irq_domain;

#define IRQ_DOMAIN_MAX_PARAMS 8

struct of_phandle_args {
    void *np;
    int args_count;
    u32 args[IRQ_DOMAIN_MAX_PARAMS];
};

struct irq_domain_ops {
    int (*match)(struct irq_domain *d, void *node);
    int (*map)(struct irq_domain *d, unsigned int virq, unsigned long hw);
    void (*unmap)(struct irq_domain *d, unsigned int virq);
    int (*xlate)(struct irq_domain *d, void *node, const u32 *intspec,
                 unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
};

struct irq_domain {
    struct list_head link;
    const char *name;
    const struct irq_domain_ops *ops;
    void *host_data;
    unsigned int flags;
    void *of_node;
    void *gc;
    unsigned long hwirq_max;
    unsigned int revmap_direct_max_irq;
    unsigned int revmap_size;
    struct rb_root revmap_tree;  // by hardware number; guarded by revmap_trees_mutex
    unsigned int linear_revmap[];
};

__BEGIN_C
extern const struct irq_domain_ops irq_domain_simple_ops;
struct irq_domain *__irq_domain_add(void *of_node, int size, unsigned long hwirq_max,
                                    int direct_max, const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_add_simple(void *of_node, unsigned int size,
                                         unsigned int first_irq, const struct irq_domain_ops *ops,
                                         void *host_data);
struct irq_domain *irq_domain_add_legacy(void *of_node, unsigned int size,
                                         unsigned int first_irq, unsigned long first_hwirq,
                                         const struct irq_domain_ops *ops, void *host_data);
void irq_domain_remove(struct irq_domain *domain);
void irq_set_default_host(struct irq_domain *domain);
struct irq_domain *irq_find_host(void *node);
int irq_domain_associate(struct irq_domain *domain, unsigned int virq, unsigned long hwirq);
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base,
                               unsigned long hwirq_base, int count);
int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base,
                               unsigned long hwirq_base, int count);
unsigned int irq_create_direct_mapping(struct irq_domain *domain);
unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq);
unsigned int irq_create_mapping(struct irq_domain *domain, unsigned long hwirq);
unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data);
void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq);
void irq_dispose_mapping(unsigned int virq);
struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq);
int irq_domain_xlate_onecell(struct irq_domain *d, void *ctrlr, const u32 *intspec,
                             unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_twocell(struct irq_domain *d, void *ctrlr, const u32 *intspec,
                             unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(struct irq_domain *d, void *ctrlr, const u32 *intspec,
                                unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
__END_C

static inline struct irq_domain *irq_domain_add_linear(void *of_node, unsigned int size,
                                                       const struct irq_domain_ops *ops, void *host_data)
{
    return __irq_domain_add(of_node, size, size, 0, ops, host_data);
}
