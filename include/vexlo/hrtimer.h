/* High-resolution timers: callbacks at a nanosecond expiry on a clock,
 * kept per processor in a time-ordered queue per clock. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/ktime.h>
#include <vexlo/timerqueue.h>

struct hrtimer_clock_base;
struct task_struct;

enum hrtimer_mode {
    HRTIMER_MODE_ABS = 0x0,
    HRTIMER_MODE_REL = 0x1,
    HRTIMER_MODE_PINNED = 0x2,
    HRTIMER_MODE_ABS_PINNED = 0x2,
    HRTIMER_MODE_REL_PINNED = 0x3,
};

enum hrtimer_restart { HRTIMER_NORESTART, HRTIMER_RESTART };

#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01
#define HRTIMER_STATE_CALLBACK 0x02
#define HRTIMER_STATE_MIGRATE  0x04

#define CLOCK_REALTIME  0
#define CLOCK_MONOTONIC 1
#define CLOCK_BOOTTIME  7
#define CLOCK_TAI       11

struct hrtimer {
    struct timerqueue_node node;  // node.expires is the hard expiry
    ktime_t _softexpires;
    enum hrtimer_restart (*function)(struct hrtimer *);
    struct hrtimer_clock_base *base;
    unsigned long state;
};

struct hrtimer_sleeper {
    struct hrtimer timer;
    struct task_struct *task;
};

__BEGIN_C
void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode);
int __hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns,
                             enum hrtimer_mode mode, int wakeup);
int hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 delta_ns, enum hrtimer_mode mode);
int hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode);
int hrtimer_try_to_cancel(struct hrtimer *timer);
int hrtimer_cancel(struct hrtimer *timer);
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
ktime_t hrtimer_get_remaining(const struct hrtimer *timer);
ktime_t hrtimer_cb_get_time(struct hrtimer *timer);
void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task);
void hrtimer_run_queues(void);
void hrtimer_run_pending(void);
int schedule_hrtimeout_range(ktime_t *expires, u64 delta, enum hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, enum hrtimer_mode mode);
ktime_t hrtimer_get_next_event(void);
struct clock_event_device;
void hrtimer_interrupt(struct clock_event_device *dev);
void hrtimer_peek_ahead_timers(void);
bool hrtimer_hres_active(void);
bool hrtimer_cpu_hres_active(int cpu);
void clock_was_set(void);
void clock_was_set_delayed(void);
void hrtimers_resume(void);
int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, enum hrtimer_mode mode, int clock);
struct timespec;
struct restart_block;
long hrtimer_nanosleep(struct timespec *rqtp, struct timespec *rmtp, enum hrtimer_mode mode, int clockid);
long hrtimer_nanosleep_restart(struct restart_block *restart);
int hrtimer_get_res(int which_clock, struct timespec *tp);
ktime_t ktime_get_clocktai(void);
__END_C

/* A clock sleep's restart record: the clock, the user's remaining-time
 * pointer and the absolute expiry. */
#include <vexlo/signal_types.h>
static inline void nanosleep_restart_set(struct restart_block *rb, int clockid, struct timespec *rmtp, s64 expires)
{
    rb->arg0 = (unsigned long)clockid;
    rb->arg1 = (unsigned long)rmtp;
    rb->arg2 = (unsigned long)(u64)expires;
    rb->arg3 = (unsigned long)((u64)expires >> 32);
}
static inline int nanosleep_restart_clockid(const struct restart_block *rb) { return (int)rb->arg0; }
static inline struct timespec *nanosleep_restart_rmtp(const struct restart_block *rb)
{
    return (struct timespec *)rb->arg1;
}
static inline s64 nanosleep_restart_expires(const struct restart_block *rb)
{
    return (s64)(((u64)rb->arg3 << 32) | rb->arg2);
}

static inline int hrtimer_active(const struct hrtimer *timer) { return timer->state != HRTIMER_STATE_INACTIVE; }
static inline int hrtimer_is_queued(const struct hrtimer *timer) { return timer->state & HRTIMER_STATE_ENQUEUED; }
static inline ktime_t hrtimer_get_expires(const struct hrtimer *timer) { return timer->node.expires; }
static inline ktime_t hrtimer_get_softexpires(const struct hrtimer *timer) { return timer->_softexpires; }
static inline void hrtimer_set_expires(struct hrtimer *timer, ktime_t time)
{
    timer->node.expires = time;
    timer->_softexpires = time;
}
static inline void hrtimer_add_expires_ns(struct hrtimer *timer, u64 ns)
{
    timer->node.expires = ktime_add_safe(timer->node.expires, (s64)ns);
    timer->_softexpires = ktime_add_safe(timer->_softexpires, (s64)ns);
}
