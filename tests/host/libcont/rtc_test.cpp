// Calendar helpers: the boundary dates as a table, and every day from 1970
// to 2200 (at a varying time of day) against the host C library's own UTC
// conversion in both directions.
#include <gtest/gtest.h>

#include <ctime>

#include <vexlo/rtc.h>

constexpr int kEinval = 22;  // the kernel's number, same as the host's

TEST(Rtc, BoundaryDates)
{
    struct Case {
        long long secs;
        int year, mon, mday, hour, min, sec, wday, yday;
    } cases[] = {
        {0, 70, 0, 1, 0, 0, 0, 4, 1},
        {951782400, 100, 1, 29, 0, 0, 0, 2, 60},
        {2147483648LL, 138, 0, 19, 3, 14, 8, 2, 19},
        {4107542399LL, 200, 1, 28, 23, 59, 59, 0, 59},  // 2100 is not a leap year
    };
    for (const auto &c : cases) {
        rtc_time tm;
        rtc_time64_to_tm(c.secs, &tm);
        EXPECT_EQ(tm.tm_year, c.year) << c.secs;
        EXPECT_EQ(tm.tm_mon, c.mon) << c.secs;
        EXPECT_EQ(tm.tm_mday, c.mday) << c.secs;
        EXPECT_EQ(tm.tm_hour, c.hour) << c.secs;
        EXPECT_EQ(tm.tm_min, c.min) << c.secs;
        EXPECT_EQ(tm.tm_sec, c.sec) << c.secs;
        EXPECT_EQ(tm.tm_wday, c.wday) << c.secs;
        EXPECT_EQ(tm.tm_yday, c.yday) << c.secs;
        EXPECT_EQ(rtc_tm_to_time64(&tm), c.secs);
    }
    EXPECT_EQ(rtc_month_days(1, 2000), 29);
    EXPECT_EQ(rtc_month_days(1, 2100), 28);
    EXPECT_EQ(rtc_month_days(1, 1900), 28);
    EXPECT_EQ(rtc_year_days(1, 2, 2016), 60);
    rtc_time one = rtc_ktime_to_tm(1);
    EXPECT_EQ(one.tm_sec, 1);
    EXPECT_EQ(rtc_tm_to_ktime(one), 1000000000LL);
    rtc_time far{};
    far.tm_year = 400;
    far.tm_mday = 1;
    EXPECT_EQ(rtc_tm_to_ktime(far), 0x7fffffffffffffffLL);
}

TEST(Rtc, Validity)
{
    struct Case {
        int year, mon, mday, hour, min, sec, want;
    } cases[] = {
        {116, 3, 31, 0, 0, 0, -kEinval},  {115, 1, 29, 0, 0, 0, -kEinval}, {69, 0, 1, 0, 0, 0, -kEinval},
        {116, 0, 1, 0, 0, 60, -kEinval},  {116, 1, 29, 0, 0, 0, 0},       {116, 12, 1, 0, 0, 0, -kEinval},
        {116, -1, 1, 0, 0, 0, -kEinval},  {116, 0, 0, 0, 0, 0, -kEinval},  {116, 0, 1, 24, 0, 0, -kEinval},
        {116, 0, 1, 23, -1, 0, -kEinval}, {116, 11, 31, 23, 59, 59, 0},
    };
    for (const auto &c : cases) {
        rtc_time tm{c.sec, c.min, c.hour, c.mday, c.mon, c.year, 0, 0, 0};
        EXPECT_EQ(rtc_valid_tm(&tm), c.want) << c.year << "-" << c.mon << "-" << c.mday;
    }
}

TEST(Rtc, AgreesWithHostCalendar)
{
    for (long long day = 0; day < 84000; day++) {
        long long secs = day * 86400 + (day * 7919) % 86400;
        time_t ht = (time_t)secs;
        struct tm want;
        ASSERT_NE(gmtime_r(&ht, &want), nullptr);
        rtc_time tm;
        rtc_time64_to_tm(secs, &tm);
        ASSERT_EQ(tm.tm_year, want.tm_year) << secs;
        ASSERT_EQ(tm.tm_mon, want.tm_mon) << secs;
        ASSERT_EQ(tm.tm_mday, want.tm_mday) << secs;
        ASSERT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec,
                  want.tm_hour * 3600 + want.tm_min * 60 + want.tm_sec);
        ASSERT_EQ(tm.tm_wday, want.tm_wday) << secs;
        ASSERT_EQ(tm.tm_yday, want.tm_yday + 1) << secs;
        ASSERT_EQ(rtc_valid_tm(&tm), 0);
        ASSERT_EQ(rtc_tm_to_time64(&tm), secs);
    }
}
