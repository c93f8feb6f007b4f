/* Per-processor state of the emulated tick and of tickless idle. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/hrtimer.h>
#include <vexlo/ktime.h>
#include <vexlo/types.h>

struct tick_sched {
    struct hrtimer sched_timer;  // the tick in high resolution; its expiry is the tick grid
    unsigned long check_clocks;  // bit 0: clock source or tick device changed
    int nohz_mode;               // 0 periodic, 1 low-resolution tickless, 2 high resolution
    ktime_t last_tick;           // sched_timer's expiry when the tick stopped
    int inidle;
    int tick_stopped;
    unsigned long idle_jiffies;
    unsigned long idle_calls;
    unsigned long idle_sleeps;
    int idle_active;
    ktime_t idle_entrytime;
    ktime_t idle_waketime;
    ktime_t idle_exittime;
    ktime_t idle_sleeptime;
    ktime_t iowait_sleeptime;
    ktime_t sleep_length;
    unsigned long last_jiffies;
    unsigned long next_jiffies;
    ktime_t idle_expires;
    int do_timer_last;
};

/* Whether the tick interrupted user mode: the interrupt entry keeps its
 * frame in the thread information. */
#include <asm/ptrace.h>
#include <asm/thread_info.h>
static inline int tick_user_mode(void)
{
    struct pt_regs *regs = current_thread_info()->regs;
    return regs && user_mode(regs);
}

__BEGIN_C
extern int tick_nohz_enabled;
extern int tick_nohz_active;
extern int sched_skew_tick;
struct tick_sched *tick_get_tick_sched(int cpu);
void tick_oneshot_notify(void);
void tick_clock_notify(void);
int tick_check_oneshot_change(int allow_nohz);
void tick_setup_sched_timer(void);
void tick_cancel_sched_timer(int cpu);
int tick_init_highres(void);
bool tick_nohz_tick_stopped(void);
ktime_t tick_nohz_get_sleep_length(void);
void tick_nohz_idle_enter(void);
void tick_nohz_idle_exit(void);
void tick_irq_enter(void);
void tick_nohz_irq_exit(void);
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);
__END_C
