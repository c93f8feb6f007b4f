/* Clock-event devices: per-processor timers that interrupt once or
 * periodically, programmed by the tick code. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/cpumask.h>
#include <vexlo/ktime.h>
#include <vexlo/list.h>
#include <vexlo/types.h>

#define CLOCK_EVT_FEAT_PERIODIC 0x000001
#define CLOCK_EVT_FEAT_ONESHOT  0x000002
#define CLOCK_EVT_FEAT_C3STOP   0x000008
#define CLOCK_EVT_FEAT_PERCPU   0x000040

enum clock_event_mode {
    CLOCK_EVT_MODE_UNUSED = 0,
    CLOCK_EVT_MODE_SHUTDOWN,
    CLOCK_EVT_MODE_PERIODIC,
    CLOCK_EVT_MODE_ONESHOT,
    CLOCK_EVT_MODE_RESUME,
};

struct clock_event_device {
    void (*event_handler)(struct clock_event_device *);
    int (*set_next_event)(unsigned long evt, struct clock_event_device *);
    ktime_t next_event;
    u64 max_delta_ns;
    u64 min_delta_ns;
    u32 mult;
    u32 shift;
    enum clock_event_mode mode;
    unsigned int features;
    unsigned long retries;
    void (*set_mode)(enum clock_event_mode mode, struct clock_event_device *);
    const char *name;
    int rating;
    int irq;
    const struct cpumask *cpumask;
    struct list_head list;
};

__BEGIN_C
void clockevents_register_device(struct clock_event_device *dev);
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
                                     unsigned long min_delta, unsigned long max_delta);
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);
void clockevents_set_mode(struct clock_event_device *dev, enum clock_event_mode mode);
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt);
void clockevents_handle_noop(struct clock_event_device *dev);
void tick_check_new_device(struct clock_event_device *dev);
void tick_handle_periodic(struct clock_event_device *dev);
bool tick_oneshot_mode_active(void);
__END_C
