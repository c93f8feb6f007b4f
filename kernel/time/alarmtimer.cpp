// Alarm timers on the real-time and boot-time clocks. With no real-time
// clock device to wake the system, the suspend hook programs nothing and
// an alarm is a high-resolution timer on its clock, also kept in its
// clock's queue; the POSIX alarm clocks are registered but refuse every
// operation.
#include <vexlo/alarmtimer.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/math64.h>
#include <vexlo/time.h>
#include <asm/processor.h>
#include <vexlo/platform_device.h>
#include <vexlo/posix-timers.h>
#include <vexlo/spinlock.h>

namespace {

struct alarm_base {
    spinlock_t lock;  // the queue and its alarms' state
    struct timerqueue_head timerqueue;
    ktime_t (*gettime)(void);
    int base_clockid;
} alarm_bases[ALARM_NUMTYPE];

void alarmtimer_enqueue(alarm_base *base, struct alarm *alarm)
{
    if (alarm->state & ALARMTIMER_STATE_ENQUEUED)
        timerqueue_del(&base->timerqueue, &alarm->node);
    timerqueue_add(&base->timerqueue, &alarm->node);
    alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

void alarmtimer_dequeue(alarm_base *base, struct alarm *alarm)
{
    if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED))
        return;
    timerqueue_del(&base->timerqueue, &alarm->node);
    alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

enum hrtimer_restart alarmtimer_fired(struct hrtimer *timer)
{
    struct alarm *alarm = container_of(timer, struct alarm, timer);
    alarm_base *base = &alarm_bases[alarm->type];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    alarmtimer_dequeue(base, alarm);
    spin_unlock_irqrestore(&base->lock, flags);
    int restart = ALARMTIMER_NORESTART;
    if (alarm->function)
        restart = alarm->function(alarm, base->gettime());
    spin_lock_irqsave(&base->lock, flags);
    enum hrtimer_restart ret = HRTIMER_NORESTART;
    if (restart != ALARMTIMER_NORESTART) {
        hrtimer_set_expires(&alarm->timer, alarm->node.expires);
        alarmtimer_enqueue(base, alarm);
        ret = HRTIMER_RESTART;
    }
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

// Without a real-time clock device every POSIX alarm operation fails.
int alarm_clock_getres(const clockid_t, struct timespec *) { return -EINVAL; }
int alarm_clock_get(const clockid_t, struct timespec *) { return -EINVAL; }
int alarm_timer_create(struct k_itimer *) { return -ENOTSUPP; }
int alarm_timer_set(struct k_itimer *, int, struct itimerspec *, struct itimerspec *) { return -ENOTSUPP; }
int alarm_timer_del(struct k_itimer *) { return -ENOTSUPP; }
int alarm_timer_nsleep(const clockid_t, int, struct timespec *, struct timespec *) { return -ENOTSUPP; }
void alarm_timer_get(struct k_itimer *timr, struct itimerspec *cur_setting)
{
    struct alarm *alarm = &timr->it.alarm.alarmtimer;
    ktime_t relative = alarm_expires_remaining(alarm);
    cur_setting->it_value = ns_to_timespec(relative > 0 ? relative : 0);
    cur_setting->it_interval = ns_to_timespec(timr->it.alarm.interval);
}

int alarmtimer_suspend(struct device *) { return 0; }

const struct dev_pm_ops alarmtimer_pm_ops = {.suspend = alarmtimer_suspend};

struct platform_driver alarmtimer_driver = {.driver = {.name = "alarmtimer", .pm = &alarmtimer_pm_ops}};

int __init alarmtimer_init(void)
{
    struct k_clock alarm_clock = {
        .clock_getres = alarm_clock_getres,
        .clock_get = alarm_clock_get,
        .timer_create = alarm_timer_create,
        .nsleep = alarm_timer_nsleep,
        .timer_set = alarm_timer_set,
        .timer_del = alarm_timer_del,
        .timer_get = alarm_timer_get,
    };
    posix_timers_register_clock(CLOCK_REALTIME_ALARM, &alarm_clock);
    posix_timers_register_clock(CLOCK_BOOTTIME_ALARM, &alarm_clock);
    alarm_bases[ALARM_REALTIME].base_clockid = CLOCK_REALTIME;
    alarm_bases[ALARM_REALTIME].gettime = ktime_get_real;
    alarm_bases[ALARM_BOOTTIME].base_clockid = CLOCK_BOOTTIME;
    alarm_bases[ALARM_BOOTTIME].gettime = ktime_get_boottime;
    for (auto &b : alarm_bases) {
        timerqueue_init_head(&b.timerqueue);
        spin_lock_init(&b.lock);
    }
    int error = platform_driver_register(&alarmtimer_driver);
    if (error)
        return error;
    struct platform_device *pdev = platform_device_alloc("alarmtimer", -1);
    error = pdev ? platform_device_add(pdev) : -ENOMEM;
    if (error) {
        if (pdev)
            platform_device_put(pdev);
        platform_driver_unregister(&alarmtimer_driver);
    }
    return error;
}
device_initcall(alarmtimer_init);

}  // namespace

extern "C" {

void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
                enum alarmtimer_restart (*function)(struct alarm *, ktime_t))
{
    timerqueue_init(&alarm->node);
    hrtimer_init(&alarm->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
    alarm->timer.function = alarmtimer_fired;
    alarm->function = function;
    alarm->type = type;
    alarm->state = 0;
}

int alarm_start(struct alarm *alarm, ktime_t start)
{
    alarm_base *base = &alarm_bases[alarm->type];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    alarm->node.expires = start;
    alarmtimer_enqueue(base, alarm);
    int ret = hrtimer_start(&alarm->timer, alarm->node.expires, HRTIMER_MODE_ABS);
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int alarm_start_relative(struct alarm *alarm, ktime_t start)
{
    return alarm_start(alarm, ktime_add_safe(start, alarm_bases[alarm->type].gettime()));
}

void alarm_restart(struct alarm *alarm)
{
    alarm_base *base = &alarm_bases[alarm->type];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    hrtimer_set_expires(&alarm->timer, alarm->node.expires);
    hrtimer_start(&alarm->timer, alarm->node.expires, HRTIMER_MODE_ABS);
    alarmtimer_enqueue(base, alarm);
    spin_unlock_irqrestore(&base->lock, flags);
}

int alarm_try_to_cancel(struct alarm *alarm)
{
    alarm_base *base = &alarm_bases[alarm->type];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    int ret = hrtimer_try_to_cancel(&alarm->timer);
    if (ret >= 0)
        alarmtimer_dequeue(base, alarm);
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int alarm_cancel(struct alarm *alarm)
{
    for (;;) {
        int ret = alarm_try_to_cancel(alarm);
        if (ret >= 0)
            return ret;
        cpu_relax();
    }
}

u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval)
{
    ktime_t delta = now - alarm->node.expires;
    if (delta < 0)
        return 0;
    u64 overrun = 1;
    if (delta >= interval) {
        BUG_ON(interval < 0);
        overrun = div64_u64((u64)delta, (u64)interval);
        alarm->node.expires += (s64)overrun * interval;
        if (now < alarm->node.expires)
            return overrun;
        overrun++;
    }
    alarm->node.expires += interval;
    return overrun;
}

u64 alarm_forward_now(struct alarm *alarm, ktime_t interval)
{
    return alarm_forward(alarm, alarm_bases[alarm->type].gettime(), interval);
}

ktime_t alarm_expires_remaining(const struct alarm *alarm)
{
    return alarm->node.expires - alarm_bases[alarm->type].gettime();
}

struct rtc_device *alarmtimer_get_rtcdev(void) { return nullptr; }

}  // extern "C"
