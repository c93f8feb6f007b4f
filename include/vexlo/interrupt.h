/* Interrupt and time entry points used at start-up. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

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
__END_C
