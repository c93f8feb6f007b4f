/* Resource limits and usage (o32 numbering: infinity is 0x7fffffff). */
#ifndef _UAPI_ASM_RESOURCE_H
#define _UAPI_ASM_RESOURCE_H

#include <uapi/asm/types.h>
#include <uapi/asm/time.h>

#define RLIMIT_CPU        0
#define RLIMIT_FSIZE      1
#define RLIMIT_DATA       2
#define RLIMIT_STACK      3
#define RLIMIT_CORE       4
#define RLIMIT_NOFILE     5
#define RLIMIT_AS         6
#define RLIMIT_RSS        7
#define RLIMIT_NPROC      8
#define RLIMIT_MEMLOCK    9
#define RLIMIT_LOCKS      10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE   12
#define RLIMIT_NICE       13
#define RLIMIT_RTPRIO     14
#define RLIMIT_RTTIME     15
#define RLIM_NLIMITS      16

#define RLIM_INFINITY   0x7fffffffu
#define RLIM64_INFINITY 0xffffffffffffffffull

#define RUSAGE_SELF     0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_THREAD   1

#define PRIO_PROCESS 0
#define PRIO_PGRP    1
#define PRIO_USER    2

#ifndef __ASSEMBLY__
__uapi_begin

struct rlimit {
    __u32 rlim_cur;
    __u32 rlim_max;
};
__uapi_size(struct rlimit, 8);

struct rlimit64 {
    __u64 rlim_cur;
    __u64 rlim_max;
};
__uapi_size(struct rlimit64, 16);

struct rusage {
    struct timeval ru_utime;
    struct timeval ru_stime;
    __s32 ru_maxrss; /* kilobytes */
    __s32 ru_ixrss;
    __s32 ru_idrss;
    __s32 ru_isrss;
    __s32 ru_minflt;
    __s32 ru_majflt;
    __s32 ru_nswap;
    __s32 ru_inblock;
    __s32 ru_oublock;
    __s32 ru_msgsnd;
    __s32 ru_msgrcv;
    __s32 ru_nsignals;
    __s32 ru_nvcsw;
    __s32 ru_nivcsw;
};
__uapi_size(struct rusage, 72);
__uapi_off(struct rusage, ru_maxrss, 16);
__uapi_off(struct rusage, ru_nivcsw, 68);

/* times: ticks of 1/100 second. */
struct tms {
    __s32 tms_utime;
    __s32 tms_stime;
    __s32 tms_cutime;
    __s32 tms_cstime;
};
__uapi_size(struct tms, 16);

__uapi_end
#endif

#endif
