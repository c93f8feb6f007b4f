/* Alarm timers: timers on the real-time or boot-time clock, each kept in
 * its clock's queue and run by a high-resolution timer. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/hrtimer.h>
#include <vexlo/timerqueue.h>

enum alarmtimer_type { ALARM_REALTIME, ALARM_BOOTTIME, ALARM_NUMTYPE };
enum alarmtimer_restart { ALARMTIMER_NORESTART, ALARMTIMER_RESTART };

#define ALARMTIMER_STATE_ENQUEUED 0x01

struct alarm {
    struct timerqueue_node node;
    struct hrtimer timer;
    enum alarmtimer_restart (*function)(struct alarm *, ktime_t now);
    enum alarmtimer_type type;
    int state;
    void *data;
};

__BEGIN_C
void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
                enum alarmtimer_restart (*function)(struct alarm *, ktime_t));
int alarm_start(struct alarm *alarm, ktime_t start);
int alarm_start_relative(struct alarm *alarm, ktime_t start);
void alarm_restart(struct alarm *alarm);
int alarm_try_to_cancel(struct alarm *alarm);
int alarm_cancel(struct alarm *alarm);
u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval);
u64 alarm_forward_now(struct alarm *alarm, ktime_t interval);
ktime_t alarm_expires_remaining(const struct alarm *alarm);
struct rtc_device *alarmtimer_get_rtcdev(void);
__END_C
