/* Wakeup sources: while one is active the system must not suspend. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct wakeup_source {
    const char *name;  // owned copy
    bool active;
};

__BEGIN_C
struct wakeup_source *wakeup_source_register(const char *name);
void wakeup_source_unregister(struct wakeup_source *ws);
void __pm_stay_awake(struct wakeup_source *ws);
void __pm_relax(struct wakeup_source *ws);
__END_C
