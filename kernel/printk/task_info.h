/* Who is running, for the report headers. Processes are not built yet:
 * every report names the boot task until they are. */
#pragma once

static inline int vexlo_current_pid(void) { return 0; }
static inline const char *vexlo_current_comm(void) { return "swapper/0"; }

/* The release and version texts of the banner. */
#define VEXLO_UTS_RELEASE "4.1.24"
#define VEXLO_UTS_VERSION "#1 SMP Mon Feb 20 07:18:42 UTC 2017"
