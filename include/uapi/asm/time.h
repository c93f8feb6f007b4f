/* Time records of the o32 ABI: 32-bit seconds and fractions. */
#ifndef _UAPI_ASM_TIME_H
#define _UAPI_ASM_TIME_H

#include <uapi/asm/types.h>

#define CLOCK_REALTIME           0
#define CLOCK_MONOTONIC          1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID  3
#define CLOCK_MONOTONIC_RAW      4
#define CLOCK_REALTIME_COARSE    5
#define CLOCK_MONOTONIC_COARSE   6
#define CLOCK_BOOTTIME           7
#define CLOCK_REALTIME_ALARM     8
#define CLOCK_BOOTTIME_ALARM     9
#define CLOCK_TAI                11

#define ITIMER_REAL    0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF    2

#define TIMER_ABSTIME 0x01

/* Notification kinds of a POSIX timer (SIGEV_THREAD_ID is a flag). */
#define SIGEV_SIGNAL    0
#define SIGEV_NONE      1
#define SIGEV_THREAD    2
#define SIGEV_THREAD_ID 4

#ifndef __ASSEMBLY__
__uapi_begin

#ifndef _VEXLO_KERNEL_TIMESPEC
struct timespec {
    __s32 tv_sec;
    __s32 tv_nsec;
};
#endif
__uapi_size(struct timespec, 8);

#ifndef _VEXLO_KERNEL_TIMEVAL
struct timeval {
    __s32 tv_sec;
    __s32 tv_usec;
};
#endif
__uapi_size(struct timeval, 8);

#ifndef _VEXLO_KERNEL_TIMEVAL
struct timezone {
    __s32 tz_minuteswest;
    __s32 tz_dsttime;
};
#endif

struct itimerval {
    struct timeval it_interval;
    struct timeval it_value;
};
__uapi_size(struct itimerval, 16);

struct itimerspec {
    struct timespec it_interval;
    struct timespec it_value;
};
__uapi_size(struct itimerspec, 16);

/* A POSIX timer's notification request. */
struct sigevent {
    __s32 sigev_value;
    __s32 sigev_signo;
    __s32 sigev_notify;
    __s32 sigev_notify_thread_id;
    __s32 _pad[12];
};
__uapi_size(struct sigevent, 64);
__uapi_off(struct sigevent, sigev_notify_thread_id, 12);

/* utime's input: access and modification seconds. */
struct utimbuf {
    __s32 actime;
    __s32 modtime;
};

__uapi_end
#endif

#endif
