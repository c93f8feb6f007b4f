/* Processor hotplug: the notifier chain and its events, bringing
 * processors up and down, the hotplug locks. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/cpumask.h>
#include <vexlo/notifier.h>

struct task_struct;

#define CPU_ONLINE 0x0002
#define CPU_UP_PREPARE 0x0003
#define CPU_UP_CANCELED 0x0004
#define CPU_DOWN_PREPARE 0x0005
#define CPU_DOWN_FAILED 0x0006
#define CPU_DEAD 0x0007
#define CPU_DYING 0x0008
#define CPU_POST_DEAD 0x0009
#define CPU_STARTING 0x000a
#define CPU_DYING_IDLE 0x000b
#define CPU_TASKS_FROZEN 0x0010

__BEGIN_C
int register_cpu_notifier(struct notifier_block *nb);
int __register_cpu_notifier(struct notifier_block *nb);
void unregister_cpu_notifier(struct notifier_block *nb);
void __unregister_cpu_notifier(struct notifier_block *nb);
void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);
void get_online_cpus(void);
bool try_get_online_cpus(void);
void put_online_cpus(void);
void cpu_hotplug_begin(void);
void cpu_hotplug_done(void);
void cpu_hotplug_disable(void);
void cpu_hotplug_enable(void);
int cpu_up(unsigned int cpu);
int cpu_down(unsigned int cpu);
int disable_nonboot_cpus(void);
void enable_nonboot_cpus(void);
void notify_cpu_starting(unsigned int cpu);
void idle_thread_set_boot_cpu(void);
void idle_threads_init(void);
struct task_struct *idle_thread_get(unsigned int cpu);
void smpboot_thread_init(void);
void smp_init(void);
extern int cpu_hotplug_disabled;
extern struct cpumask frozen_cpus;
void clear_tasks_mm_cpumask(int cpu);
__END_C
