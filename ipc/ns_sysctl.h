/* Sysctl entries whose data is a field of an IPC namespace record. */
#pragma once

#include <vexlo/sysctl.h>

extern "C" {
/* A copy of the entry whose data points at the same field of the caller's
 * namespace (the table itself points into the initial one). */
struct ctl_table ipc_ns_ctl_table(struct ctl_table *table);
}
