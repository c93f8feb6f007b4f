/* Calendar helpers for real-time clocks: seconds since 1970 (UTC, no time
 * zones) to and from a broken-down Gregorian date. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct rtc_time {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;
    int tm_year; /* years since 1900 */
    int tm_wday; /* 0 = Sunday */
    int tm_yday; /* counted from 1 */
    int tm_isdst;
};

__BEGIN_C
extern const unsigned char rtc_days_in_month[12];
extern const unsigned short rtc_ydays[2][13];
int rtc_month_days(unsigned int month, unsigned int year);
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
void rtc_time64_to_tm(s64 time, struct rtc_time *tm);
s64 rtc_tm_to_time64(const struct rtc_time *tm);
s64 rtc_tm_to_ktime(struct rtc_time tm);       /* nanoseconds */
struct rtc_time rtc_ktime_to_tm(s64 kt);        /* kt in nanoseconds */
int rtc_valid_tm(const struct rtc_time *tm);
__END_C

static inline bool is_leap_year(unsigned int year)
{
    return (!(year % 4) && (year % 100)) || !(year % 400);
}
