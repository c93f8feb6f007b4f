/* The signal records a task carries in its own record: 128-signal sets,
 * pending sets and the restart record of an interrupted call. */
#pragma once

#include <uapi/asm/signal.h>
#include <vexlo/list.h>
#include <vexlo/types.h>

/* Signals waiting: the queued entries (with their information) and the set
 * of numbers. A bit may be set with no entry behind it. */
struct sigpending {
    struct list_head list;
    sigset_t signal;
};

/* What sys_restart_syscall calls to resume an interrupted call. */
struct restart_block {
    long (*fn)(struct restart_block *);
    unsigned long arg0, arg1, arg2, arg3, arg4, arg5;
};
