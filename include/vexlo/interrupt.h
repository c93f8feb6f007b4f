/* Interrupt and time entry points used at start-up. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/kref.h>
#include <vexlo/types.h>

struct cpumask;

/* Notification of an interrupt's affinity changes; the interrupt core
 * holds a reference while registered and calls release at the last put. */
struct irq_affinity_notify {
    unsigned int irq;
    struct kref kref;
    void (*notify)(struct irq_affinity_notify *notify, const struct cpumask *mask);
    void (*release)(struct kref *ref);
};

__BEGIN_C
void early_irq_init(void);
void init_IRQ(void);
void init_irq_proc(void);
void tick_init(void);
void init_timers(void);
void hrtimers_init(void);
void timekeeping_init(void);
void time_init(void);
void sched_clock_postinit(void);
s64 ktime_get(void);
void calibrate_delay(void);
extern unsigned long loops_per_jiffy;
extern void (*late_time_init)(void);
void random_int_secret_init(void);
void trap_init(void);
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);
__END_C
