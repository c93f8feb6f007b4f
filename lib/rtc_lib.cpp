// Calendar helpers for real-time clocks.
#include <vexlo/errno.h>
#include <vexlo/math64.h>
#include <vexlo/rtc.h>

namespace {

constexpr int leaps_thru_end_of(int y) { return y / 4 - y / 100 + y / 400; }

// Seconds since 1970 of a Gregorian date and time (months 1-12), counting
// March as the first month so that the leap day comes last.
s64 seconds_of(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
               unsigned int min, unsigned int sec)
{
    if ((int)(mon -= 2) <= 0) {
        mon += 12;
        year -= 1;
    }
    s64 days = (s64)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + (s64)year * 365 - 719499;
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

constexpr s64 nsec_per_sec = 1000000000LL;

}  // namespace

extern "C" {

const unsigned char rtc_days_in_month[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

const unsigned short rtc_ydays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

int rtc_month_days(unsigned int month, unsigned int year)
{
    return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year)
{
    return rtc_ydays[is_leap_year(year)][month] + (int)day - 1;
}

void rtc_time64_to_tm(s64 time, struct rtc_time *tm)
{
    s32 secs;
    s64 quot = div_s64_rem(time, 86400, &secs);
    int days = (int)quot;

    tm->tm_wday = (days + 4) % 7; // 1 January 1970 was a Thursday

    int year = 1970 + days / 365;
    days -= (year - 1970) * 365 + leaps_thru_end_of(year - 1) - leaps_thru_end_of(1970 - 1);
    if (days < 0) {
        year -= 1;
        days += 365 + is_leap_year((unsigned int)year);
    }
    tm->tm_year = year - 1900;
    tm->tm_yday = days + 1;

    int month;
    for (month = 0; month < 11; month++) {
        int newdays = days - rtc_month_days((unsigned int)month, (unsigned int)year);
        if (newdays < 0)
            break;
        days = newdays;
    }
    tm->tm_mon = month;
    tm->tm_mday = days + 1;

    tm->tm_hour = secs / 3600;
    secs -= tm->tm_hour * 3600;
    tm->tm_min = secs / 60;
    tm->tm_sec = secs - tm->tm_min * 60;
    tm->tm_isdst = 0;
}

s64 rtc_tm_to_time64(const struct rtc_time *tm)
{
    return seconds_of((unsigned int)tm->tm_year + 1900, (unsigned int)tm->tm_mon + 1,
                      (unsigned int)tm->tm_mday, (unsigned int)tm->tm_hour,
                      (unsigned int)tm->tm_min, (unsigned int)tm->tm_sec);
}

s64 rtc_tm_to_ktime(struct rtc_time tm)
{
    s64 secs = rtc_tm_to_time64(&tm);
    if (secs >= 9223372036LL)
        return 0x7fffffffffffffffLL;
    return secs * nsec_per_sec;
}

struct rtc_time rtc_ktime_to_tm(s64 kt)
{
    s32 rem;
    s64 secs = div_s64_rem(kt, (s32)nsec_per_sec, &rem);
    if (rem < 0) {
        secs -= 1;
        rem += (s32)nsec_per_sec;
    }
    // A fraction of a second rounds up.
    if (rem)
        secs++;
    struct rtc_time ret;
    rtc_time64_to_tm(secs, &ret);
    return ret;
}

int rtc_valid_tm(const struct rtc_time *tm)
{
    if (tm->tm_year < 70 || (unsigned int)tm->tm_mon >= 12 || tm->tm_mday < 1 ||
        tm->tm_mday > rtc_month_days((unsigned int)tm->tm_mon, (unsigned int)tm->tm_year + 1900) ||
        (unsigned int)tm->tm_hour >= 24 || (unsigned int)tm->tm_min >= 60 ||
        (unsigned int)tm->tm_sec >= 60)
        return -EINVAL;
    return 0;
}

}  // extern "C"
