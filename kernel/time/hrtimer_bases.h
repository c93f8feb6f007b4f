// The per-processor records of the high-resolution timers, shared by the
// timer code and the timer report.
#pragma once

#include <vexlo/hrtimer.h>
#include <vexlo/spinlock.h>
#include <vexlo/timerqueue.h>

enum { HRTIMER_BASE_MONOTONIC, HRTIMER_BASE_REALTIME, HRTIMER_BASE_BOOTTIME, HRTIMER_BASE_TAI,
       HRTIMER_MAX_CLOCK_BASES };


struct hrtimer_cpu_base;

struct hrtimer_clock_base {
    struct hrtimer_cpu_base *cpu_base;
    int index;
    int clockid;
    struct timerqueue_head active;
    ktime_t (*get_time)(void);
    struct hrtimer *running;
    ktime_t resolution;
    ktime_t softirq_time;  // the clock at the last tick (low resolution)
    ktime_t offset;        // this clock minus the monotonic clock
};

struct hrtimer_cpu_base {
    raw_spinlock_t lock;  // guards the clock bases and their timers
    unsigned int cpu;
    struct hrtimer *running;
    unsigned int active_bases;
    ktime_t expires_next;  // monotonic; what the event device is set for
    int in_hrtirq;
    int hres_active;
    int hang_detected;
    unsigned long nr_events, nr_retries, nr_hangs;
    ktime_t max_hang_time;
    struct hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};

extern "C" struct hrtimer_cpu_base *hrtimer_cpu_base_of(int cpu);
