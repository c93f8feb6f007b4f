// Interrupt domains: hardware line numbers of a controller mapped to IRQ
// numbers and back.
#include "internals.h"

#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/irqdomain.h>
#include <vexlo/mutex.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>

namespace {

LIST_HEAD(irq_domain_list);  // newest first; guarded by irq_domain_mutex
DEFINE_MUTEX(irq_domain_mutex);
DEFINE_MUTEX(revmap_trees_mutex);
struct irq_domain *irq_default_domain;

// Entries of the reverse-map tree: the line of one hardware number.
struct revmap_node {
    struct rb_node node;
    unsigned long hwirq;
    struct irq_data *data;
};

revmap_node *revmap_lookup(struct irq_domain *d, unsigned long hwirq)
{
    struct rb_node *n = d->revmap_tree.rb_node;
    while (n) {
        revmap_node *r = rb_entry(n, revmap_node, node);
        if (hwirq < r->hwirq)
            n = n->rb_left;
        else if (hwirq > r->hwirq)
            n = n->rb_right;
        else
            return r;
    }
    return nullptr;
}

int revmap_insert(struct irq_domain *d, unsigned long hwirq, struct irq_data *data)
{
    revmap_node *r = static_cast<revmap_node *>(kzalloc(sizeof(*r), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    r->hwirq = hwirq;
    r->data = data;
    struct rb_node **link = &d->revmap_tree.rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        link = hwirq < rb_entry(parent, revmap_node, node)->hwirq ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&r->node, parent, link);
    rb_insert_color(&r->node, &d->revmap_tree);
    return 0;
}

void revmap_delete(struct irq_domain *d, unsigned long hwirq)
{
    revmap_node *r = revmap_lookup(d, hwirq);
    if (r) {
        rb_erase(&r->node, &d->revmap_tree);
        kfree(r);
    }
}

}  // namespace

extern "C" {

const struct irq_domain_ops irq_domain_simple_ops = {
    .xlate = irq_domain_xlate_onetwocell,
};

struct irq_domain *__irq_domain_add(void *of_node, int size, unsigned long hwirq_max,
                                    int direct_max, const struct irq_domain_ops *ops, void *host_data)
{
    struct irq_domain *domain = static_cast<struct irq_domain *>(
        kzalloc(sizeof(*domain) + sizeof(unsigned int) * size, GFP_KERNEL));
    if (WARN_ON(!domain))
        return nullptr;
    domain->revmap_tree = RB_ROOT;
    domain->ops = ops;
    domain->host_data = host_data;
    domain->of_node = of_node;
    domain->hwirq_max = hwirq_max;
    domain->revmap_size = size;
    domain->revmap_direct_max_irq = direct_max;
    mutex_lock(&irq_domain_mutex);
    list_add(&domain->link, &irq_domain_list);
    mutex_unlock(&irq_domain_mutex);
    return domain;
}

struct irq_domain *irq_domain_add_simple(void *of_node, unsigned int size,
                                         unsigned int first_irq, const struct irq_domain_ops *ops,
                                         void *host_data)
{
    struct irq_domain *domain = __irq_domain_add(of_node, size, size, 0, ops, host_data);
    if (domain && first_irq > 0)
        irq_domain_associate_many(domain, first_irq, 0, size);
    return domain;
}

struct irq_domain *irq_domain_add_legacy(void *of_node, unsigned int size,
                                         unsigned int first_irq, unsigned long first_hwirq,
                                         const struct irq_domain_ops *ops, void *host_data)
{
    struct irq_domain *domain =
        __irq_domain_add(of_node, first_hwirq + size, first_hwirq + size, 0, ops, host_data);
    if (domain)
        irq_domain_associate_many(domain, first_irq, first_hwirq, size);
    return domain;
}

void irq_domain_remove(struct irq_domain *domain)
{
    mutex_lock(&irq_domain_mutex);
    WARN_ON(!RB_EMPTY_ROOT(&domain->revmap_tree));
    list_del(&domain->link);
    if (irq_default_domain == domain)
        irq_default_domain = nullptr;
    mutex_unlock(&irq_domain_mutex);
    kfree(domain);
}

void irq_set_default_host(struct irq_domain *domain) { irq_default_domain = domain; }

struct irq_domain *irq_find_host(void *node)
{
    struct irq_domain *h, *found = nullptr;
    mutex_lock(&irq_domain_mutex);
    list_for_each_entry(h, &irq_domain_list, link)
    {
        int rc = h->ops->match ? h->ops->match(h, node) : (h->of_node && h->of_node == node);
        if (rc) {
            found = h;
            break;
        }
    }
    mutex_unlock(&irq_domain_mutex);
    return found;
}

int irq_domain_associate(struct irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
    struct irq_data *irq_data = irq_get_irq_data(virq);
    if (hwirq >= domain->hwirq_max) {
        warn_slowpath_fmt(__FILE__, __LINE__, "error: hwirq 0x%x is too large for %s\n",
                          (int)hwirq, domain->name);
        return -EINVAL;
    }
    if (!irq_data) {
        warn_slowpath_fmt(__FILE__, __LINE__, "error: virq%i is not allocated", virq);
        return -EINVAL;
    }
    if (irq_data->domain) {
        warn_slowpath_fmt(__FILE__, __LINE__, "error: virq%i is already associated", virq);
        return -EINVAL;
    }
    mutex_lock(&irq_domain_mutex);
    irq_data->hwirq = hwirq;
    irq_data->domain = domain;
    if (domain->ops->map) {
        int ret = domain->ops->map(domain, virq, hwirq);
        if (ret != 0) {
            if (ret != -EPERM)
                printk(KERN_INFO "irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n",
                       domain->name, hwirq, virq, ret);
            irq_data->domain = nullptr;
            irq_data->hwirq = 0;
            mutex_unlock(&irq_domain_mutex);
            return ret;
        }
        if (!domain->name && irq_data->chip)
            domain->name = irq_data->chip->name;
    }
    if (hwirq < domain->revmap_size) {
        domain->linear_revmap[hwirq] = virq;
    } else {
        mutex_lock(&revmap_trees_mutex);
        revmap_insert(domain, hwirq, irq_data);
        mutex_unlock(&revmap_trees_mutex);
    }
    mutex_unlock(&irq_domain_mutex);
    irq_clear_status_flags(virq, IRQ_NOREQUEST);
    return 0;
}

void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base,
                               unsigned long hwirq_base, int count)
{
    for (int i = 0; i < count; i++)
        irq_domain_associate(domain, irq_base + i, hwirq_base + i);
}

int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base,
                               unsigned long hwirq_base, int count)
{
    int ret = __irq_alloc_descs(irq_base, irq_base, count, 0, nullptr);
    if (ret < 0)
        return ret;
    irq_domain_associate_many(domain, irq_base, hwirq_base, count);
    return 0;
}

unsigned int irq_create_direct_mapping(struct irq_domain *domain)
{
    if (!domain)
        domain = irq_default_domain;
    int virq = __irq_alloc_descs(-1, 1, 1, 0, nullptr);
    if (virq <= 0 || (unsigned int)virq >= domain->revmap_direct_max_irq) {
        printk(KERN_ERR "irq: ERROR: no free irqs available below %i maximum\n",
               domain->revmap_direct_max_irq);
        if (virq > 0)
            irq_free_descs(virq, 1);
        return 0;
    }
    if (irq_domain_associate(domain, virq, virq)) {
        irq_free_descs(virq, 1);
        return 0;
    }
    return virq;
}

unsigned int irq_find_mapping(struct irq_domain *domain, unsigned long hwirq)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain)
        return 0;
    if (hwirq < domain->revmap_direct_max_irq) {
        struct irq_data *data = irq_get_irq_data(hwirq);
        if (data && data->domain == domain && data->hwirq == hwirq)
            return hwirq;
    }
    if (hwirq < domain->revmap_size)
        return domain->linear_revmap[hwirq];
    revmap_node *r = revmap_lookup(domain, hwirq);
    return r ? r->data->irq : 0;
}

unsigned int irq_create_mapping(struct irq_domain *domain, unsigned long hwirq)
{
    if (!domain)
        domain = irq_default_domain;
    if (!domain) {
        warn_slowpath_fmt(__FILE__, __LINE__, "%s(, %lx) called with NULL domain\n",
                          "irq_create_mapping", hwirq);
        return 0;
    }
    unsigned int virq = irq_find_mapping(domain, hwirq);
    if (virq)
        return virq;
    unsigned int hint = hwirq % nr_irqs;
    if (hint == 0)
        hint++;
    int v = __irq_alloc_descs(-1, hint, 1, 0, nullptr);
    if (v <= 0 && hint > 1)
        v = __irq_alloc_descs(-1, 1, 1, 0, nullptr);
    if (v <= 0)
        return 0;
    if (irq_domain_associate(domain, v, hwirq)) {
        irq_free_descs(v, 1);
        return 0;
    }
    return v;
}

unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data)
{
    struct irq_domain *domain = irq_data->np ? irq_find_host(irq_data->np) : irq_default_domain;
    if (!domain) {
        // No firmware tree exists: nodes have no names to print.
        printk(KERN_WARNING "irq: no irq domain found for %s !\n", "<no-node>");
        return 0;
    }
    unsigned long hwirq;
    unsigned int type = IRQ_TYPE_NONE;
    if (domain->ops->xlate) {
        if (domain->ops->xlate(domain, irq_data->np, irq_data->args, irq_data->args_count, &hwirq, &type))
            return 0;
    } else {
        hwirq = irq_data->args[0];
    }
    unsigned int virq = irq_create_mapping(domain, hwirq);
    if (!virq)
        return virq;
    if (type != IRQ_TYPE_NONE && type != irqd_get_trigger_type(irq_get_irq_data(virq)))
        irq_set_irq_type(virq, type);
    return virq;
}

void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq)
{
    struct irq_data *irq_data = irq_get_irq_data(irq);
    if (!irq_data || irq_data->domain != domain) {
        warn_slowpath_fmt(__FILE__, __LINE__, "virq%i doesn't exist; cannot disassociate\n", irq);
        return;
    }
    unsigned long hwirq = irq_data->hwirq;
    irq_set_status_flags(irq, IRQ_NOREQUEST);
    irq_set_chip_and_handler_name(irq, nullptr, nullptr, nullptr);
    synchronize_irq(irq);
    if (domain->ops->unmap)
        domain->ops->unmap(domain, irq);
    irq_data->domain = nullptr;
    irq_data->hwirq = 0;
    if (hwirq < domain->revmap_size) {
        domain->linear_revmap[hwirq] = 0;
    } else {
        mutex_lock(&revmap_trees_mutex);
        revmap_delete(domain, hwirq);
        mutex_unlock(&revmap_trees_mutex);
    }
}

void irq_dispose_mapping(unsigned int virq)
{
    struct irq_data *irq_data = irq_get_irq_data(virq);
    if (!virq || !irq_data)
        return;
    struct irq_domain *domain = irq_data->domain;
    if (WARN_ON(domain == nullptr))
        return;
    irq_domain_disassociate(domain, virq);
    irq_free_descs(virq, 1);
}

struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq)
{
    struct irq_data *irq_data = irq_get_irq_data(virq);
    return irq_data && irq_data->domain == domain ? irq_data : nullptr;
}

int irq_domain_xlate_onecell(struct irq_domain *d, void *ctrlr, const u32 *intspec,
                             unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = IRQ_TYPE_NONE;
    return 0;
}

int irq_domain_xlate_twocell(struct irq_domain *d, void *ctrlr, const u32 *intspec,
                             unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 2))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
    return 0;
}

int irq_domain_xlate_onetwocell(struct irq_domain *d, void *ctrlr, const u32 *intspec,
                                unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
    if (WARN_ON(intsize < 1))
        return -EINVAL;
    *out_hwirq = intspec[0];
    *out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
    return 0;
}

}  // extern "C"
