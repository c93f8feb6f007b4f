// The clock divisor attribute: accepted values, the read-back, and the
// tick fix-up while the counter does not follow the divisor.
#include <asm/rov7aze.h>
#include <vexlo/errno.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>

extern "C" int rzd_pm_show_cpu_div(void *dev, void *attr, char *buf);
extern "C" long rzd_pm_store_cpu_div(void *dev, void *attr, const char *buf, size_t count);
extern "C" unsigned long rzd_fixup_ticks(unsigned long ticks);
extern "C" unsigned long loops_per_jiffy;

KTEST(board, cpu_divisor)
{
    char buf[16];
    static const char *const refused[] = {"3", "16", "0", "x"};
    for (const char *v : refused)
        KT_EXPECT_EQ(t, rzd_pm_store_cpu_div(nullptr, nullptr, v, strlen(v)), -EINVAL);
    rzd_pm_show_cpu_div(nullptr, nullptr, buf);
    KT_EXPECT_STREQ(t, buf, "1\n");
    unsigned long lpj = loops_per_jiffy;
    KT_EXPECT_EQ(t, rzd_pm_store_cpu_div(nullptr, nullptr, "4", 1), 1);
    rzd_pm_show_cpu_div(nullptr, nullptr, buf);
    KT_EXPECT_STREQ(t, buf, "4\n");
    KT_EXPECT_EQ(t, loops_per_jiffy, lpj / 4);
    if (fixed_counter_freq)
        KT_EXPECT_EQ(t, rzd_fixup_ticks(1000), 1000ul);
    else
        KT_EXPECT_EQ(t, rzd_fixup_ticks(1000), 250ul);
    KT_EXPECT_EQ(t, rzd_pm_store_cpu_div(nullptr, nullptr, "1", 1), 1);
    KT_EXPECT_EQ(t, loops_per_jiffy, lpj);
    KT_EXPECT_EQ(t, rzd_fixup_ticks(1000), 1000ul);
}
