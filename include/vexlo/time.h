/* Time records and their conversions. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/ktime.h>
#include <vexlo/types.h>

#ifndef _UAPI_ASM_TIME_H
#define _VEXLO_KERNEL_TIMEVAL
struct timeval {
    long tv_sec;
    long tv_usec;
};

struct timezone {
    int tz_minuteswest;
    int tz_dsttime;
};
#endif

struct tm {
    int tm_sec, tm_min, tm_hour, tm_mday, tm_mon;
    long tm_year;
    int tm_wday, tm_yday;
};

struct cyclecounter {
    u64 (*read)(const struct cyclecounter *cc);
    u64 mask;
    u32 mult;
    u32 shift;
};

struct timecounter {
    const struct cyclecounter *cc;
    u64 cycle_last;
    u64 nsec;
    u64 mask;
    u64 frac;
};

__BEGIN_C
extern struct timezone sys_tz;
extern int persistent_clock_is_local;
int do_sys_settimeofday(const struct timespec *tv, const struct timezone *tz);
void getrawmonotonic64(struct timespec64 *ts);
void get_monotonic_coarse64(struct timespec64 *ts);
ktime_t ktime_get_with_offset(int offs);
ktime_t ktime_mono_to_any(ktime_t tmono, int offs);
ktime_t ktime_get_raw(void);
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
unsigned long get_seconds(void);
int __getnstimeofday64(struct timespec64 *ts);
void do_gettimeofday(struct timeval *tv);
struct timespec current_kernel_time(void);
struct timespec __current_kernel_time(void);
void read_persistent_clock64(struct timespec64 *ts);
void read_boot_clock64(struct timespec64 *ts);
struct timespec64 current_kernel_time64(void);
void getboottime64(struct timespec64 *ts);
int do_settimeofday64(const struct timespec64 *ts);
int timekeeping_inject_offset(struct timespec *ts);
s32 timekeeping_get_tai_offset(void);
void timekeeping_set_tai_offset(s32 tai_offset);
unsigned long timespec_to_jiffies(const struct timespec *value);
unsigned long timeval_to_jiffies(const struct timeval *value);
void jiffies_to_timeval(unsigned long jiffies, struct timeval *value);
long jiffies_to_clock_t(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 nsec_to_clock_t(u64 x);
struct timespec ns_to_timespec(s64 nsec);
struct timespec64 ns_to_timespec64(s64 nsec);
struct timeval ns_to_timeval(s64 nsec);
void set_normalized_timespec(struct timespec *ts, long sec, s64 nsec);
void set_normalized_timespec64(struct timespec64 *ts, s64 sec, s64 nsec);
struct timespec timespec_add_safe(struct timespec lhs, struct timespec rhs);
struct timespec timespec_trunc(struct timespec t, unsigned gran);
s64 mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
             unsigned int min, unsigned int sec);
void time_to_tm(long totalsecs, int offset, struct tm *result);
void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp);
u64 timecounter_read(struct timecounter *tc);
u64 timecounter_cyc2time(struct timecounter *tc, u64 cycle_tstamp);
__END_C
