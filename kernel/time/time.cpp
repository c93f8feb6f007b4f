// Conversions between jiffies, nanoseconds and time records at 1000 ticks
// a second.
#include <asm/uaccess.h>
#include <vexlo/errno.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktime.h>
#include <vexlo/math64.h>
#include <vexlo/security.h>
#include <vexlo/time.h>
#include <uapi/asm/timex.h>

extern "C" {

unsigned long nsecs_to_jiffies(u64 n) { return (unsigned long)nsecs_to_jiffies64(n); }

u64 nsecs_to_jiffies64(u64 n) { return div64_u64(n, NSEC_PER_SEC / HZ); }

u64 jiffies_to_nsecs(unsigned long j) { return (u64)j * (NSEC_PER_SEC / HZ); }

unsigned long usecs_to_jiffies(unsigned int u)
{
    if (u > 0xfffff830u)
        return MAX_JIFFY_OFFSET;
    return (u + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ);
}

unsigned int jiffies_to_usecs(unsigned long j) { return j * (USEC_PER_SEC / HZ); }

void jiffies_to_timespec(unsigned long j, struct timespec *value)
{
    u32 rem;
    u64 ns = (u64)j * (NSEC_PER_SEC / HZ);
    value->tv_sec = (long)div_u64_rem(ns, NSEC_PER_SEC, &rem);
    value->tv_nsec = rem;
}

}  // extern "C"

namespace {

// ceil(ns / 1e6) through the fixed-point factor, for seconds below the cap.
unsigned long to_jiffies(long sec, long nsec)
{
    if ((unsigned long)sec >= 1073741)
        return 1073741000ul;
    u64 s = (u64)sec * (1000ull << 22);
    s64 n = (((s64)nsec + 999999) * 2251799814ll) >> 29;
    return (unsigned long)((s + n) >> 22);
}

bool is_leap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
long floor_div(long a, long b) { return a / b - (a % b != 0 && ((a < 0) != (b < 0))); }
long leaps_before(long y) { return floor_div(y - 1, 4) - floor_div(y - 1, 100) + floor_div(y - 1, 400); }

const unsigned short days_before_month[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

}  // namespace

extern "C" {

unsigned long timespec_to_jiffies(const struct timespec *value)
{
    return to_jiffies(value->tv_sec, value->tv_nsec);
}

unsigned long timeval_to_jiffies(const struct timeval *value)
{
    return to_jiffies(value->tv_sec, value->tv_usec * 1000);
}

void jiffies_to_timeval(unsigned long j, struct timeval *value)
{
    struct timespec ts;
    jiffies_to_timespec(j, &ts);
    value->tv_sec = ts.tv_sec;
    value->tv_usec = ts.tv_nsec / 1000;
}

long jiffies_to_clock_t(unsigned long x) { return (long)div64_u64((u64)x * 1000000, 10000000); }
u64 jiffies_64_to_clock_t(u64 x) { return div64_u64(x * 1000000, 10000000); }
unsigned long clock_t_to_jiffies(unsigned long x)
{
    if (x >= ~0UL / 10)
        return ~0UL;
    return x * 10;
}
u64 nsec_to_clock_t(u64 x) { return div64_u64(x, 10000000); }

struct timespec64 ns_to_timespec64(s64 nsec)
{
    struct timespec64 ts = {0, 0};
    if (!nsec)
        return ts;
    s32 rem;
    ts.tv_sec = div_s64_rem(nsec, NSEC_PER_SEC, &rem);
    if (rem < 0) {
        ts.tv_sec--;
        rem += NSEC_PER_SEC;
    }
    ts.tv_nsec = rem;
    return ts;
}

struct timespec ns_to_timespec(s64 nsec)
{
    struct timespec64 t = ns_to_timespec64(nsec);
    return {(long)t.tv_sec, t.tv_nsec};
}

struct timeval ns_to_timeval(s64 nsec)
{
    struct timespec ts = ns_to_timespec(nsec);
    return {ts.tv_sec, ts.tv_nsec / 1000};
}

void set_normalized_timespec64(struct timespec64 *ts, s64 sec, s64 nsec)
{
    // Whole seconds move out of nsec, leaving 0 <= nsec < 1e9.
    if (nsec >= NSEC_PER_SEC || nsec < 0) {
        s32 rem;
        s64 q = div_s64_rem(nsec, NSEC_PER_SEC, &rem);
        if (rem < 0) {
            rem += NSEC_PER_SEC;
            q--;
        }
        sec += q;
        nsec = rem;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = (long)nsec;
}

void set_normalized_timespec(struct timespec *ts, long sec, s64 nsec)
{
    struct timespec64 t;
    set_normalized_timespec64(&t, sec, nsec);
    ts->tv_sec = (long)t.tv_sec;
    ts->tv_nsec = t.tv_nsec;
}

struct timespec timespec_add_safe(struct timespec lhs, struct timespec rhs)
{
    struct timespec res;
    set_normalized_timespec(&res, (long)((unsigned long)lhs.tv_sec + rhs.tv_sec),
                            (s64)lhs.tv_nsec + rhs.tv_nsec);
    if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec)
        res.tv_sec = 0x7fffffff;
    return res;
}

struct timespec timespec_trunc(struct timespec t, unsigned gran)
{
    if (gran <= 1000000)
        ;
    else if (gran == NSEC_PER_SEC)
        t.tv_nsec = 0;
    else
        t.tv_nsec -= t.tv_nsec % gran;
    return t;
}

s64 mktime64(unsigned int year0, unsigned int mon0, unsigned int day, unsigned int hour,
             unsigned int min, unsigned int sec)
{
    unsigned int mon = mon0, year = year0;
    if (0 >= (int)(mon -= 2)) {
        mon += 12;
        year -= 1;
    }
    u32 days = year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day + year * 365 - 719499;
    return ((((s64)days * 24 + hour) * 60 + min) * 60 + sec);
}

void time_to_tm(long totalsecs, int offset, struct tm *result)
{
    long days = totalsecs / 86400;
    long rem = totalsecs % 86400;
    rem += offset;
    while (rem < 0) {
        rem += 86400;
        --days;
    }
    while (rem >= 86400) {
        rem -= 86400;
        ++days;
    }
    result->tm_hour = rem / 3600;
    rem %= 3600;
    result->tm_min = rem / 60;
    result->tm_sec = rem % 60;
    result->tm_wday = (4 + days) % 7;
    if (result->tm_wday < 0)
        result->tm_wday += 7;
    long y = 1970;
    while (days < 0 || days >= (is_leap(y) ? 366 : 365)) {
        long yg = y + floor_div(days, 365);
        days -= (yg - y) * 365 + leaps_before(yg) - leaps_before(y);
        y = yg;
    }
    result->tm_year = y - 1900;
    result->tm_yday = days;
    const unsigned short *ip = days_before_month[is_leap(y)];
    int m = 11;
    while (days < ip[m])
        m--;
    result->tm_mon = m;
    result->tm_mday = days - ip[m] + 1;
}

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp)
{
    tc->cc = cc;
    tc->cycle_last = cc->read(cc);
    tc->nsec = start_tstamp;
    tc->mask = (1ULL << cc->shift) - 1;
    tc->frac = 0;
}

u64 timecounter_read(struct timecounter *tc)
{
    u64 now = tc->cc->read(tc->cc);
    u64 delta = (now - tc->cycle_last) & tc->cc->mask;
    u64 x = delta * tc->cc->mult + tc->frac;
    tc->frac = x & tc->mask;
    tc->nsec += x >> tc->cc->shift;
    tc->cycle_last = now;
    return tc->nsec;
}

u64 timecounter_cyc2time(struct timecounter *tc, u64 cycle_tstamp)
{
    u64 delta = (cycle_tstamp - tc->cycle_last) & tc->cc->mask;
    if (delta > tc->cc->mask / 2) {
        delta = (tc->cycle_last - cycle_tstamp) & tc->cc->mask;
        return tc->nsec - ((delta * tc->cc->mult - tc->frac) >> tc->cc->shift);
    }
    return tc->nsec + ((delta * tc->cc->mult + tc->frac) >> tc->cc->shift);
}

// The time zone settimeofday sets: minutes west of Greenwich and the
// daylight-saving type.
struct timezone sys_tz;
// Set once the persistent clock was declared to keep local time.
int persistent_clock_is_local;

long sys_time(long *tloc)
{
    long r = (long)get_seconds();
    if (tloc && put_user(r, tloc))
        return -EFAULT;
    return r;
}

// Allowed callers get 0 even when the timekeeper refuses the time.
long sys_stime(long *tptr)
{
    long sec;
    if (get_user(sec, tptr))
        return -EFAULT;
    int err = cap_settime();
    if (err)
        return err;
    struct timespec64 ts = {(s64)sec, 0};
    (void)do_settimeofday64(&ts);
    return 0;
}

long sys_gettimeofday(struct timeval *tv, struct timezone *tz)
{
    if (tv) {
        struct timeval ktv;
        do_gettimeofday(&ktv);
        struct {
            s32 sec, usec;
        } u = {(s32)ktv.tv_sec, (s32)ktv.tv_usec};
        if (copy_to_user(tv, &u, sizeof(u)))
            return -EFAULT;
    }
    if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
        return -EFAULT;
    return 0;
}

long SyS_gettimeofday(struct timeval *tv, struct timezone *tz) __attribute__((alias("sys_gettimeofday")));

int do_sys_settimeofday(const struct timespec *tv, const struct timezone *tz)
{
    if (tv && (tv->tv_sec < 0 || (unsigned long)tv->tv_nsec >= NSEC_PER_SEC))
        return -EINVAL;
    int err = cap_settime();
    if (err)
        return err;
    if (tz) {
        static bool firsttime = true;
        sys_tz = *tz;
        if (firsttime) {
            firsttime = false;
            // A persistent clock that kept local time: warp once to UTC.
            if (!tv && tz->tz_minuteswest) {
                persistent_clock_is_local = 1;
                struct timespec adjust = {(long)tz->tz_minuteswest * 60, 0};
                timekeeping_inject_offset(&adjust);
            }
        }
    }
    if (tv) {
        struct timespec64 ts = {(s64)tv->tv_sec, tv->tv_nsec};
        return do_settimeofday64(&ts);
    }
    return 0;
}

long sys_settimeofday(struct timeval *tv, struct timezone *tz)
{
    struct timespec new_ts;
    struct timezone new_tz;
    if (tv) {
        struct {
            s32 sec, usec;
        } u;
        if (copy_from_user(&u, tv, sizeof(u)))
            return -EFAULT;
        if (u.sec < 0 || u.usec < 0 || u.usec >= (s32)USEC_PER_SEC)
            return -EINVAL;
        new_ts.tv_sec = u.sec;
        new_ts.tv_nsec = u.usec * NSEC_PER_USEC;
    }
    if (tz && copy_from_user(&new_tz, tz, sizeof(new_tz)))
        return -EFAULT;
    return do_sys_settimeofday(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

long SyS_settimeofday(struct timeval *tv, struct timezone *tz) __attribute__((alias("sys_settimeofday")));

int do_adjtimex(struct timex *txc);

// The record goes back also when the operation failed.
long sys_adjtimex(struct timex *txc_p)
{
    struct timex txc;
    if (copy_from_user(&txc, txc_p, sizeof(txc)))
        return -EFAULT;
    int ret = do_adjtimex(&txc);
    return copy_to_user(txc_p, &txc, sizeof(txc)) ? -EFAULT : ret;
}

long SyS_adjtimex(struct timex *txc_p) __attribute__((alias("sys_adjtimex")));

}  // extern "C"
