// The interrupt lines in /proc: /proc/interrupts, one line per active
// line with its per-processor counts, and /proc/irq with a directory per
// line (affinity, hint, node, spurious statistics, one empty directory
// per named handler) and the default affinity.
#include <asm/uaccess.h>
#include <vexlo/bitmap.h>
#include <vexlo/cpumask.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/interrupt.h>
#include <vexlo/irq.h>
#include <vexlo/jiffies.h>
#include <vexlo/mutex.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

#include "internals.h"

extern "C" int arch_show_interrupts(struct seq_file *p, int prec);
extern "C" int irq_select_affinity_usr(unsigned int irq, struct cpumask_word *mask);
extern "C" unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);

namespace {

// Parses a processor mask (hexadecimal, or a list) written from user space.
int parse_user_mask(const char *buffer, size_t count, bool list, unsigned long *mask)
{
    return list ? bitmap_parselist_user(buffer, (unsigned)count, mask, nr_cpu_ids)
                : bitmap_parse_user(buffer, (unsigned)count, mask, nr_cpu_ids);
}

struct proc_dir_entry *root_irq_dir;
DEFINE_MUTEX(register_lock);
int prec;  // column width of /proc/interrupts, set at position 0

// A line's files carry its number as their data.
unsigned int file_irq(struct seq_file *m) { return (unsigned int)(unsigned long)m->private_; }

int show_irq_affinity(struct seq_file *m, bool list)
{
    struct irq_desc *desc = irq_to_desc(file_irq(m));
    unsigned long mask = desc->irq_data.affinity.bits;
    seq_printf(m, list ? "%*pbl\n" : "%*pb\n", nr_cpu_ids, &mask);
    return 0;
}

int irq_affinity_proc_show(struct seq_file *m, void *) { return show_irq_affinity(m, false); }
int irq_affinity_list_proc_show(struct seq_file *m, void *) { return show_irq_affinity(m, true); }

int irq_affinity_hint_proc_show(struct seq_file *m, void *)
{
    struct irq_desc *desc = irq_to_desc(file_irq(m));
    unsigned long mask = 0, flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    if (desc->affinity_hint)
        mask = desc->affinity_hint->bits;
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    seq_printf(m, "%*pb\n", nr_cpu_ids, &mask);
    return 0;
}

int irq_node_proc_show(struct seq_file *m, void *)
{
    seq_printf(m, "%d\n", irq_to_desc(file_irq(m))->irq_data.node);
    return 0;
}

int irq_spurious_proc_show(struct seq_file *m, void *)
{
    struct irq_desc *desc = irq_to_desc(file_irq(m));
    seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count, desc->irqs_unhandled,
               jiffies_to_msecs(desc->last_unhandled));
    return 0;
}

ssize_t write_irq_affinity(bool list, struct file *file, const char *buffer, size_t count)
{
    unsigned int irq = (unsigned int)(unsigned long)PDE_DATA(file_inode(file));
    if (!irq_can_set_affinity(irq))
        return -EIO;
    unsigned long mask;
    int err = parse_user_mask(buffer, count, list, &mask);
    if (err)
        return err;
    struct cpumask_word new_value = {mask};
    // No online processor in the mask: the line picks its affinity from
    // the defaults again.
    if (!(mask & cpu_online_mask->bits[0])) {
        int ret = irq_select_affinity_usr(irq, &new_value);
        return ret ? ret : (ssize_t)count;
    }
    (void)__irq_set_affinity(irq, &new_value, false);
    return (ssize_t)count;
}

ssize_t irq_affinity_proc_write(struct file *file, const char *buffer, size_t count, loff_t *)
{
    return write_irq_affinity(false, file, buffer, count);
}

ssize_t irq_affinity_list_proc_write(struct file *file, const char *buffer, size_t count, loff_t *)
{
    return write_irq_affinity(true, file, buffer, count);
}

template <int (*show)(struct seq_file *, void *)>
int open_line_file(struct inode *inode, struct file *file)
{
    return single_open(file, show, PDE_DATA(inode));
}

const struct file_operations irq_affinity_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = irq_affinity_proc_write,
    .open = open_line_file<irq_affinity_proc_show>,
    .release = single_release,
};

const struct file_operations irq_affinity_list_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = irq_affinity_list_proc_write,
    .open = open_line_file<irq_affinity_list_proc_show>,
    .release = single_release,
};

const struct file_operations irq_affinity_hint_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = open_line_file<irq_affinity_hint_proc_show>,
    .release = single_release,
};

const struct file_operations irq_node_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = open_line_file<irq_node_proc_show>,
    .release = single_release,
};

const struct file_operations irq_spurious_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = open_line_file<irq_spurious_proc_show>,
    .release = single_release,
};

int default_affinity_show(struct seq_file *m, void *)
{
    unsigned long mask = irq_default_affinity.bits;
    seq_printf(m, "%*pb\n", nr_cpu_ids, &mask);
    return 0;
}

ssize_t default_affinity_write(struct file *file, const char *buffer, size_t count, loff_t *)
{
    unsigned long mask;
    int err = parse_user_mask(buffer, count, false, &mask);
    if (err)
        return err;
    if (!(mask & cpu_online_mask->bits[0]))
        return -EINVAL;
    irq_default_affinity.bits = mask;
    return (ssize_t)count;
}

int default_affinity_open(struct inode *inode, struct file *file)
{
    return single_open(file, default_affinity_show, PDE_DATA(inode));
}

const struct file_operations default_affinity_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = default_affinity_write,
    .open = default_affinity_open,
    .release = single_release,
};

}  // namespace

extern "C" {

int show_interrupts(struct seq_file *p, void *v)
{
    int i = (int)*static_cast<loff_t *>(v), j;
    if (i > nr_irqs)
        return 0;
    if (i == nr_irqs)
        return arch_show_interrupts(p, prec);
    if (i == 0) {
        int width = 3;
        for (int limit = 1000; width < 10 && limit <= nr_irqs; ++width)
            limit *= 10;
        prec = width;
        seq_printf(p, "%*s", prec + 8, "");
        for_each_online_cpu(j) seq_printf(p, "CPU%-8d", j);
        seq_putc(p, '\n');
    }
    struct irq_desc *desc = irq_to_desc((unsigned int)i);
    if (!desc)
        return 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&desc->lock, flags);
    unsigned any_count = 0;
    for_each_online_cpu(j) any_count |= kstat_irqs_cpu((unsigned int)i, j);
    struct irqaction *action = desc->action;
    if (action || any_count) {
        seq_printf(p, "%*d: ", prec, i);
        for_each_online_cpu(j) seq_printf(p, "%10u ", kstat_irqs_cpu((unsigned int)i, j));
        const struct irq_chip *chip = desc->irq_data.chip;
        if (chip) {
            if (chip->irq_print_chip)
                chip->irq_print_chip(&desc->irq_data, p);
            else
                seq_printf(p, " %8s", chip->name ? chip->name : "-");
        } else {
            seq_printf(p, " %8s", "None");
        }
        if (desc->irq_data.domain)
            seq_printf(p, " %*d", prec, (int)desc->irq_data.hwirq);
        if (desc->name)
            seq_printf(p, "-%-8s", desc->name);
        if (action) {
            seq_printf(p, "  %s", action->name);
            while ((action = action->next) != nullptr)
                seq_printf(p, ", %s", action->name);
        }
        seq_putc(p, '\n');
    }
    raw_spin_unlock_irqrestore(&desc->lock, flags);
    return 0;
}

void register_irq_proc(unsigned int irq, struct irq_desc *desc)
{
    if (!root_irq_dir || desc->irq_data.chip == &no_irq_chip)
        return;
    mutex_lock(&register_lock);
    if (!desc->dir) {
        char name[16];
        snprintf(name, sizeof(name), "%d", irq);
        auto *dir = proc_mkdir(name, root_irq_dir);
        desc->dir = dir;
        if (dir) {
            void *data = (void *)(unsigned long)irq;
            proc_create_data("smp_affinity", 0644, dir, &irq_affinity_proc_fops, data);
            proc_create_data("affinity_hint", 0444, dir, &irq_affinity_hint_proc_fops, data);
            proc_create_data("smp_affinity_list", 0644, dir, &irq_affinity_list_proc_fops, data);
            proc_create_data("node", 0444, dir, &irq_node_proc_fops, data);
            proc_create_data("spurious", 0444, dir, &irq_spurious_proc_fops, data);
        }
    }
    mutex_unlock(&register_lock);
}

void unregister_irq_proc(unsigned int irq, struct irq_desc *desc)
{
    if (!root_irq_dir || !desc->dir)
        return;
    auto *dir = static_cast<struct proc_dir_entry *>(desc->dir);
    remove_proc_entry("smp_affinity", dir);
    remove_proc_entry("affinity_hint", dir);
    remove_proc_entry("smp_affinity_list", dir);
    remove_proc_entry("node", dir);
    remove_proc_entry("spurious", dir);
    char name[16];
    snprintf(name, sizeof(name), "%u", irq);
    remove_proc_entry(name, root_irq_dir);
    desc->dir = nullptr;
}

void register_handler_proc(unsigned int irq, struct irqaction *action)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc || !desc->dir || action->dir || !action->name)
        return;
    // One directory per name: a shared line's actions may repeat one.
    for (struct irqaction *a = desc->action; a; a = a->next)
        if (a != action && a->name && !strcmp(a->name, action->name))
            return;
    char name[128];
    strscpy(name, action->name, sizeof(name));
    action->dir = proc_mkdir(name, static_cast<struct proc_dir_entry *>(desc->dir));
}

void unregister_handler_proc(unsigned int irq, struct irqaction *action)
{
    proc_remove(static_cast<struct proc_dir_entry *>(action->dir));
    action->dir = nullptr;
}

void init_irq_proc(void)
{
    root_irq_dir = proc_mkdir("irq", nullptr);
    if (!root_irq_dir)
        return;
    proc_create("default_smp_affinity", 0644, root_irq_dir, &default_affinity_proc_fops);
    for (int irq = 0; irq < nr_irqs; irq++) {
        struct irq_desc *desc = irq_to_desc((unsigned int)irq);
        if (desc)
            register_irq_proc((unsigned int)irq, desc);
    }
}

}  // extern "C"
