/* The stack dump any code may call, serialised across the two processors
 * but re-entrant on one (a dump from an interrupt during a dump). */
#include <vexlo/atomic.h>
#include <vexlo/irqflags.h>
#include <vexlo/printk.h>
#include <vexlo/smp.h>

struct task_struct;
extern "C" {
__weak void show_stack(struct task_struct *task, unsigned long *sp);
void dump_stack_print_info(const char *log_lvl);
}

namespace {
atomic_t dump_lock = ATOMIC_INIT(-1);
}

extern "C" void dump_stack(void)
{
    unsigned long flags;
    int was_locked;
    int old;
    int cpu;

retry:
    local_irq_save(flags);
    cpu = (int)smp_processor_id();
    old = atomic_cmpxchg(&dump_lock, -1, cpu);
    if (old == -1) {
        was_locked = 0;
    } else if (old == cpu) {
        was_locked = 1;
    } else {
        local_irq_restore(flags);
        while (atomic_read(&dump_lock) != -1)
            barrier();
        goto retry;
    }

    dump_stack_print_info(KERN_DEFAULT);
    if (show_stack)
        show_stack(NULL, NULL);

    if (!was_locked)
        atomic_set(&dump_lock, -1);
    local_irq_restore(flags);
}
