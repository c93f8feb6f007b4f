// Cross-processor function calls: a call record goes on the target's
// lock-free call queue and an inter-processor interrupt makes the target
// run it; the caller may wait for it. Also the start-up of the secondary
// processors and the options that limit them.
#include <asm/smp-ops.h>
#include <asm/processor.h>
#include <vexlo/bug.h>
#include <vexlo/cmdline.h>
#include <vexlo/cpu.h>
#include <vexlo/cpumask.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/irq_work.h>
#include <vexlo/irqflags.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/smp.h>

extern "C" {
extern bool early_boot_irqs_disabled;
void wake_up_if_idle(int cpu);
}

namespace {

enum { CSD_FLAG_LOCK = 0x01, CSD_FLAG_SYNCHRONOUS = 0x02 };

struct call_function_data {
    struct call_single_data *csd;  // one record per target processor
    struct cpumask cpumask;        // targets of the current many-call
};

// Taken only by the owning processor, in interrupt context or with
// interrupts off; filled by any.
struct llist_head call_single_queue[NR_CPUS];
struct call_single_data csd_data[NR_CPUS];
struct call_function_data cfd_data[NR_CPUS];

inline void csd_lock_wait(struct call_single_data *csd)
{
    while (smp_load_acquire(&csd->flags) & CSD_FLAG_LOCK)
        cpu_relax();
}

inline void csd_lock(struct call_single_data *csd)
{
    csd_lock_wait(csd);
    csd->flags |= CSD_FLAG_LOCK;
    smp_mb();
}

inline void csd_unlock(struct call_single_data *csd)
{
    WARN_ON(!(csd->flags & CSD_FLAG_LOCK));
    smp_store_release(&csd->flags, 0u);
}

int generic_exec_single(int cpu, struct call_single_data *csd, smp_call_func_t func, void *info)
{
    if (cpu == (int)smp_processor_id()) {
        unsigned long flags;
        csd_unlock(csd);
        local_irq_save(flags);
        func(info);
        local_irq_restore(flags);
        return 0;
    }
    if ((unsigned)cpu >= (unsigned)nr_cpu_ids || !cpu_online(cpu)) {
        csd_unlock(csd);
        return -ENXIO;
    }
    csd->func = func;
    csd->info = info;
    // A queue that was not empty has its interrupt on the way already.
    if (llist_add(&csd->llist, &call_single_queue[cpu]))
        arch_send_call_function_single_ipi(cpu);
    return 0;
}

void flush_smp_call_function_queue(bool warn_cpu_offline)
{
    static bool warned;
    WARN_ON(!irqs_disabled());
    struct llist_head *head = &call_single_queue[smp_processor_id()];
    struct llist_node *entry = llist_del_all(head);
    entry = llist_reverse_order(entry);

    if (unlikely(warn_cpu_offline && !cpu_online(smp_processor_id()) && !warned && entry)) {
        warned = true;
        WARN(1, "IPI on offline CPU %d\n", smp_processor_id());
        struct call_single_data *csd;
        llist_for_each_entry(csd, entry, llist)
            printk(KERN_WARNING "IPI callback %pS sent to offline CPU\n", (void *)csd->func);
    }

    struct call_single_data *csd;
    llist_for_each_entry_safe(csd, entry, llist) {
        smp_call_func_t func = csd->func;
        void *info = csd->info;
        if (csd->flags & CSD_FLAG_SYNCHRONOUS) {
            func(info);
            csd_unlock(csd);
        } else {
            csd_unlock(csd);
            func(info);
        }
    }
    irq_work_run();
}

int hotplug_cfd(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    long cpu = (long)hcpu;
    struct call_function_data *cfd = &cfd_data[cpu];
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        cpumask_clear(&cfd->cpumask);
        if (!cfd->csd) {
            cfd->csd = static_cast<struct call_single_data *>(
                kzalloc(sizeof(struct call_single_data) * NR_CPUS, GFP_KERNEL));
            if (!cfd->csd)
                return notifier_from_errno(-ENOMEM);
        }
        break;
    case CPU_UP_CANCELED:
    case CPU_DEAD:
        kfree(cfd->csd);
        cfd->csd = nullptr;
        break;
    case CPU_DYING: {
        // Nothing queued is left behind on a processor that goes.
        flush_smp_call_function_queue(false);
        break;
    }
    }
    return NOTIFY_OK;
}

struct notifier_block hotplug_cfd_notifier = {.notifier_call = hotplug_cfd, .next = nullptr, .priority = 0};

void do_nothing(void *unused) {}

// Boot options.
int nosmp(char *str)
{
    setup_max_cpus = 0;
    arch_disable_smp_support();
    return 0;
}
early_param("nosmp", nosmp);

int nrcpus(char *str)
{
    int nr_cpus;
    get_option(&str, &nr_cpus);
    if (nr_cpus > 0 && nr_cpus < nr_cpu_ids)
        nr_cpu_ids = nr_cpus;
    return 0;
}
early_param("nr_cpus", nrcpus);

int maxcpus(char *str)
{
    int n = 0;
    get_option(&str, &n);
    setup_max_cpus = n;
    if (setup_max_cpus == 0)
        arch_disable_smp_support();
    return 0;
}
early_param("maxcpus", maxcpus);

}  // namespace

extern "C" {

void arch_disable_smp_support(void) {}

void call_function_init(void)
{
    for (int i = 0; i < NR_CPUS; i++)
        init_llist_head(&call_single_queue[i]);
    hotplug_cfd(&hotplug_cfd_notifier, CPU_UP_PREPARE, (void *)(long)smp_processor_id());
    register_cpu_notifier(&hotplug_cfd_notifier);
}

void generic_smp_call_function_single_interrupt(void) { flush_smp_call_function_queue(true); }

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
    struct call_single_data csd_stack = {{nullptr}, nullptr, nullptr, CSD_FLAG_LOCK | CSD_FLAG_SYNCHRONOUS};
    struct call_single_data *csd = &csd_stack;
    int this_cpu = smp_processor_id();
    WARN_ON_ONCE(cpu_online(this_cpu) && irqs_disabled() && !oops_in_progress);
    if (!wait) {
        csd = &csd_data[this_cpu];
        csd_lock(csd);
    }
    int err = generic_exec_single(cpu, csd, func, info);
    if (wait)
        csd_lock_wait(csd);
    return err;
}

int smp_call_function_single_async(int cpu, struct call_single_data *csd)
{
    if (WARN_ON_ONCE(csd->flags & CSD_FLAG_LOCK))
        csd_lock_wait(csd);
    csd->flags = CSD_FLAG_LOCK;
    smp_wmb();
    return generic_exec_single(cpu, csd, csd->func, csd->info);
}

int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait)
{
    unsigned int cpu = smp_processor_id();
    if (cpumask_test_cpu(cpu, mask))
        return smp_call_function_single(cpu, func, info, wait);
    cpu = cpumask_next_and(-1, mask, cpu_online_mask);
    return smp_call_function_single(cpu, func, info, wait);
}

void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
    unsigned int this_cpu = smp_processor_id(), cpu, next_cpu;
    WARN_ON_ONCE(cpu_online(this_cpu) && irqs_disabled() && !oops_in_progress &&
                 !early_boot_irqs_disabled);

    cpu = cpumask_next_and(-1, mask, cpu_online_mask);
    if (cpu == this_cpu)
        cpu = cpumask_next_and(cpu, mask, cpu_online_mask);
    if (cpu >= (unsigned)nr_cpu_ids)
        return;
    next_cpu = cpumask_next_and(cpu, mask, cpu_online_mask);
    if (next_cpu == this_cpu)
        next_cpu = cpumask_next_and(next_cpu, mask, cpu_online_mask);
    if (next_cpu >= (unsigned)nr_cpu_ids) {
        smp_call_function_single(cpu, func, info, wait);
        return;
    }

    struct call_function_data *cfd = &cfd_data[this_cpu];
    cfd->cpumask.bits[0] = mask->bits[0] & cpu_online_mask->bits[0] & ~(1ul << this_cpu);
    if (!cfd->cpumask.bits[0])
        return;
    for_each_cpu(cpu, &cfd->cpumask) {
        struct call_single_data *csd = &cfd->csd[cpu];
        csd_lock(csd);
        if (wait)
            csd->flags |= CSD_FLAG_SYNCHRONOUS;
        csd->func = func;
        csd->info = info;
        llist_add(&csd->llist, &call_single_queue[cpu]);
    }
    arch_send_call_function_ipi_mask(&cfd->cpumask);
    if (wait) {
        for_each_cpu(cpu, &cfd->cpumask)
            csd_lock_wait(&cfd->csd[cpu]);
    }
}

int smp_call_function(smp_call_func_t func, void *info, int wait)
{
    smp_call_function_many(cpu_online_mask, func, info, wait);
    return 0;
}

int on_each_cpu(smp_call_func_t func, void *info, int wait)
{
    unsigned long flags;
    smp_call_function(func, info, wait);
    local_irq_save(flags);
    func(info);
    local_irq_restore(flags);
    return 0;
}

void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
    smp_call_function_many(mask, func, info, wait);
    if (cpumask_test_cpu(smp_processor_id(), mask)) {
        unsigned long flags;
        local_irq_save(flags);
        func(info);
        local_irq_restore(flags);
    }
}

void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info,
                      bool wait, unsigned int gfp_flags)
{
    struct cpumask cpus = {{0}};
    int cpu;
    for_each_online_cpu(cpu)
        if (cond_func(cpu, info))
            cpumask_set_cpu(cpu, &cpus);
    on_each_cpu_mask(&cpus, func, info, wait);
}

void kick_all_cpus_sync(void)
{
    smp_mb();
    smp_call_function(do_nothing, nullptr, 1);
}

void wake_up_all_idle_cpus(void)
{
    int cpu;
    for_each_online_cpu(cpu) {
        if (cpu != (int)smp_processor_id())
            wake_up_if_idle(cpu);
    }
}

void smp_announce(void)
{
    printk(KERN_INFO "Brought up %d CPUs\n", __builtin_popcountl(cpu_online_mask->bits[0]));
}

void smp_init(void)
{
    unsigned int cpu;
    idle_threads_init();
    for_each_present_cpu(cpu) {
        if ((unsigned)__builtin_popcountl(cpu_online_mask->bits[0]) >= setup_max_cpus)
            break;
        if (!cpu_online(cpu))
            cpu_up(cpu);
    }
    smp_announce();
    smp_cpus_done(setup_max_cpus);
}

}  // extern "C"
