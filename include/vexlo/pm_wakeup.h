/* Wakeup sources: while one is active a system suspend is held back, and
 * an event reported while the wake-up count is watched aborts one. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/ktime.h>
#include <vexlo/list.h>
#include <vexlo/spinlock.h>
#include <vexlo/timer.h>
#include <vexlo/types.h>

struct wakeup_source {
    const char *name;  // owned copy, may be null
    struct list_head entry;  // on wakeup_sources, read under RCU
    spinlock_t lock;  // guards the times, counters and flags below
    struct timer_list timer;
    unsigned long timer_expires;
    ktime_t total_time;
    ktime_t max_time;
    ktime_t last_time;
    ktime_t start_prevent_time;
    ktime_t prevent_sleep_time;
    unsigned long event_count;
    unsigned long active_count;
    unsigned long relax_count;
    unsigned long expire_count;
    unsigned long wakeup_count;
    bool active : 1;
    bool autosleep_enabled : 1;
};

__BEGIN_C
void wakeup_source_prepare(struct wakeup_source *ws, const char *name);
struct wakeup_source *wakeup_source_create(const char *name);
void wakeup_source_add(struct wakeup_source *ws);
void wakeup_source_remove(struct wakeup_source *ws);
void wakeup_source_drop(struct wakeup_source *ws);
void wakeup_source_destroy(struct wakeup_source *ws);
struct wakeup_source *wakeup_source_register(const char *name);
void wakeup_source_unregister(struct wakeup_source *ws);
void __pm_stay_awake(struct wakeup_source *ws);
void __pm_relax(struct wakeup_source *ws);
void __pm_wakeup_event(struct wakeup_source *ws, unsigned int msec);
__END_C
