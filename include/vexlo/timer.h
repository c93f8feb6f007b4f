/* The timer wheel: callbacks at a jiffy, run in the TIMER softirq of the
 * processor whose wheel holds them. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/types.h>

struct tvec_base;

#define TIMER_DEFERRABLE 0x1UL
#define TIMER_IRQSAFE    0x2UL
#define TIMER_FLAG_MASK  0x3UL

struct timer_list {
    struct list_head entry;
    unsigned long expires;
    struct tvec_base *base;  // with the flag bits in its low two bits
    void (*function)(unsigned long);
    unsigned long data;
    int slack;
};

__BEGIN_C
void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name, void *key);
void set_timer_slack(struct timer_list *timer, int slack_hz);
void add_timer(struct timer_list *timer);
void add_timer_on(struct timer_list *timer, int cpu);
int mod_timer(struct timer_list *timer, unsigned long expires);
int mod_timer_pending(struct timer_list *timer, unsigned long expires);
int mod_timer_pinned(struct timer_list *timer, unsigned long expires);
int del_timer(struct timer_list *timer);
int try_to_del_timer_sync(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long get_next_timer_interrupt(unsigned long now);
void update_process_times(int user_tick);
void run_local_timers(void);
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(unsigned long min, unsigned long max);
__END_C

static inline void init_timer(struct timer_list *timer) { init_timer_key(timer, 0, nullptr, nullptr); }
static inline void setup_timer(struct timer_list *timer, void (*fn)(unsigned long), unsigned long data)
{
    init_timer(timer);
    timer->function = fn;
    timer->data = data;
}
static inline int timer_pending(const struct timer_list *timer) { return timer->entry.next != nullptr; }
