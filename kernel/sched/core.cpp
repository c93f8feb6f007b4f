// Scheduler entry points used at start-up. Stand-in: no run queues; the
// boot processor's idle entry runs the queued kernel threads to completion
// and then waits for interrupts.
#include <asm/cpu-info.h>
#include <vexlo/irqflags.h>
#include <vexlo/sched.h>

extern "C" {

void run_pending_kernel_threads(void);

void sched_init(void) {}
void sched_init_smp(void) {}
void sched_clock_init(void) {}
void init_idle_bootup_task(struct task_struct *idle) {}
void schedule_preempt_disabled(void) {}
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask) { return 0; }
void softirq_init(void) {}
void call_function_init(void) {}
void smpboot_thread_init(void) {}
void smp_init(void) {}
void async_synchronize_full(void) {}
void usermodehelper_init(void) {}
int __usermodehelper_set_disable_depth(int depth) { return 0; }

void cpu_startup_entry(int state)
{
    run_pending_kernel_threads();
    for (;;) {
        if (cpu_wait)
            cpu_wait();
        else
            local_irq_enable();
    }
}

}  // extern "C"
