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
#define CLOCK_EVT_FEAT_KTIME    0x000004
#define CLOCK_EVT_FEAT_C3STOP   0x000008
#define CLOCK_EVT_FEAT_DUMMY    0x000010
#define CLOCK_EVT_FEAT_PERCPU   0x000040

enum clock_event_state {
    CLOCK_EVT_STATE_DETACHED = 0,
    CLOCK_EVT_STATE_SHUTDOWN,
    CLOCK_EVT_STATE_PERIODIC,
    CLOCK_EVT_STATE_ONESHOT,
};

enum clock_event_mode {
    CLOCK_EVT_MODE_UNUSED = 0,
    CLOCK_EVT_MODE_SHUTDOWN,
    CLOCK_EVT_MODE_PERIODIC,
    CLOCK_EVT_MODE_ONESHOT,
    CLOCK_EVT_MODE_RESUME,
};

struct module;

struct clock_event_device {
    void (*event_handler)(struct clock_event_device *);
    int (*set_next_event)(unsigned long evt, struct clock_event_device *);
    int (*set_next_ktime)(ktime_t expires, struct clock_event_device *);
    ktime_t next_event;
    u64 max_delta_ns;
    u64 min_delta_ns;
    u32 mult;
    u32 shift;
    enum clock_event_mode mode;
    enum clock_event_state state;
    unsigned int features;
    unsigned long retries;
    void (*set_mode)(enum clock_event_mode mode, struct clock_event_device *);
    int (*set_state_periodic)(struct clock_event_device *);
    int (*set_state_oneshot)(struct clock_event_device *);
    int (*set_state_shutdown)(struct clock_event_device *);
    int (*tick_resume)(struct clock_event_device *);
    void (*broadcast)(const struct cpumask *mask);
    void (*suspend)(struct clock_event_device *);
    void (*resume)(struct clock_event_device *);
    unsigned long min_delta_ticks;
    unsigned long max_delta_ticks;
    const char *name;
    int rating;
    int irq;
    const struct cpumask *cpumask;
    struct list_head list;
    struct module *owner;
};

enum tick_device_mode { TICKDEV_MODE_PERIODIC, TICKDEV_MODE_ONESHOT };

struct tick_device {
    struct clock_event_device *evtdev;
    enum tick_device_mode mode;
};

__BEGIN_C
void clockevents_register_device(struct clock_event_device *dev);
void clockevents_config_and_register(struct clock_event_device *dev, u32 freq,
                                     unsigned long min_delta, unsigned long max_delta);
int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force);
int clockevents_set_state(struct clock_event_device *dev, enum clock_event_state state);
void clockevents_shutdown(struct clock_event_device *dev);
int clockevents_tick_resume(struct clock_event_device *dev);
void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *nw);
int clockevents_unbind_device(struct clock_event_device *ced, int cpu);
void clockevents_config(struct clock_event_device *dev, u32 freq);
int clockevents_update_freq(struct clock_event_device *dev, u32 freq);
void clockevents_suspend(void);
void clockevents_resume(void);
struct tick_device *tick_get_device(int cpu);
bool tick_is_oneshot_available(void);
int tick_program_event(ktime_t expires, int force);
int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *));
void tick_setup_periodic(struct clock_event_device *dev, int broadcast);
void tick_handover_do_timer(void);
void tick_suspend_local(void);
void tick_resume_local(void);
u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt);
void clockevents_handle_noop(struct clock_event_device *dev);
void tick_check_new_device(struct clock_event_device *dev);
bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev);
void tick_install_replacement(struct clock_event_device *newdev);
void tick_handle_periodic(struct clock_event_device *dev);
bool tick_oneshot_mode_active(void);
__END_C
