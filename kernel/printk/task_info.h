/* Who is running, for the report headers, and the release texts of the
 * banner. */
#pragma once

#include <vexlo/sched.h>

static inline int vexlo_current_pid(void) { return current->pid; }
static inline const char *vexlo_current_comm(void) { return current->comm; }

#define VEXLO_UTS_RELEASE "4.1.24"
#define VEXLO_UTS_VERSION "#1 SMP Mon Feb 20 07:18:42 UTC 2017"
