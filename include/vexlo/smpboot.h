/* Per-processor kernel threads that follow their processor through
 * hotplug, and the kernel-thread calls they are built on. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/list.h>

struct task_struct;

struct smp_hotplug_thread {
    struct task_struct **store;
    struct list_head list;
    int (*thread_should_run)(unsigned int cpu);
    void (*thread_fn)(unsigned int cpu);
    void (*create)(unsigned int cpu);
    void (*setup)(unsigned int cpu);
    void (*cleanup)(unsigned int cpu, bool online);
    void (*park)(unsigned int cpu);
    void (*unpark)(unsigned int cpu);
    void (*pre_unpark)(unsigned int cpu);
    bool selfparking;
    const char *thread_comm;
};

__BEGIN_C
int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread);
void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread);
int smpboot_create_threads(unsigned int cpu);
void smpboot_park_threads(unsigned int cpu);
void smpboot_unpark_threads(unsigned int cpu);

int cpu_report_state(int cpu);
int cpu_check_up_prepare(int cpu);
void cpu_set_state_online(int cpu);
bool cpu_wait_death(unsigned int cpu, int seconds);
bool cpu_report_death(void);

/* Kernel threads (the pieces per-processor threads need). */
struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data, unsigned int cpu,
                                          const char *namefmt);
void kthread_bind(struct task_struct *k, unsigned int cpu);
int kthread_park(struct task_struct *k);
void kthread_unpark(struct task_struct *k);
bool kthread_should_park(void);
bool kthread_should_stop(void);
void kthread_parkme(void);
int kthread_stop(struct task_struct *k);
__END_C
