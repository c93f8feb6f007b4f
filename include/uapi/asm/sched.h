/* clone flags. */
#ifndef _UAPI_ASM_SCHED_H
#define _UAPI_ASM_SCHED_H

#define CSIGNAL              0x000000ff /* signal sent to the parent at exit */
#define CLONE_VM             0x00000100
#define CLONE_FS             0x00000200
#define CLONE_FILES          0x00000400
#define CLONE_SIGHAND        0x00000800
#define CLONE_PTRACE         0x00002000
#define CLONE_VFORK          0x00004000
#define CLONE_PARENT         0x00008000
#define CLONE_THREAD         0x00010000
#define CLONE_NEWNS          0x00020000
#define CLONE_SYSVSEM        0x00040000
#define CLONE_SETTLS         0x00080000
#define CLONE_PARENT_SETTID  0x00100000
#define CLONE_CHILD_CLEARTID 0x00200000
#define CLONE_UNTRACED       0x00800000
#define CLONE_CHILD_SETTID   0x01000000
#define CLONE_NEWUTS         0x04000000
#define CLONE_NEWIPC         0x08000000
#define CLONE_NEWUSER        0x10000000
#define CLONE_NEWPID         0x20000000
#define CLONE_NEWNET         0x40000000
#define CLONE_IO             0x80000000

/* Scheduling policies; or-ing SCHED_RESET_ON_FORK into a policy given to
 * sched_setscheduler keeps children from inheriting it. */
#define SCHED_NORMAL        0
#define SCHED_FIFO          1
#define SCHED_RR            2
#define SCHED_BATCH         3
#define SCHED_IDLE          5
#define SCHED_DEADLINE      6
#define SCHED_RESET_ON_FORK 0x40000000
#define SCHED_FLAG_RESET_ON_FORK 0x01

#ifndef __ASSEMBLY__
#include <uapi/asm/types.h>
__uapi_begin

struct sched_param {
    int sched_priority;
};
__uapi_size(struct sched_param, 4);

/* sched_setattr's record; a size of 0 means this version's 48 bytes. */
#define SCHED_ATTR_SIZE_VER0 48
struct sched_attr {
    __u32 size;
    __u32 sched_policy;
    __u64 sched_flags;
    __s32 sched_nice;
    __u32 sched_priority;
    __u64 sched_runtime;
    __u64 sched_deadline;
    __u64 sched_period;
};
__uapi_size(struct sched_attr, 48);
__uapi_off(struct sched_attr, sched_flags, 8);
__uapi_off(struct sched_attr, sched_nice, 16);
__uapi_off(struct sched_attr, sched_runtime, 24);
__uapi_off(struct sched_attr, sched_period, 40);

__uapi_end
#endif

#endif
