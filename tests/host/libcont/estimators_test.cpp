// Moving averages and dynamic queue limits.
#include <gtest/gtest.h>

#include <vexlo/average.h>
#include <vexlo/dynamic_queue_limits.h>

extern "C" {
volatile unsigned long jiffies;
static int warnings;
void warn_slowpath_null(const char *, int) { ++warnings; }
}

TEST(Ewma, FixedPointSteps)
{
    ewma avg;
    ewma_init(&avg, 1024, 8);
    EXPECT_EQ(avg.factor, 10u);
    EXPECT_EQ(avg.weight, 3u);
    ewma_add(&avg, 100);
    EXPECT_EQ(avg.internal, 102400u);
    ewma_add(&avg, 200);
    EXPECT_EQ(avg.internal, 115200u);
    EXPECT_EQ(ewma_read(&avg), 112u);
    EXPECT_EQ(warnings, 0);
    ewma_init(&avg, 1000, 8);  // not a power of two: warned, used all the same
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(avg.factor, 9u);
}

TEST(Dql, GrowsWhenStarvedShrinksAfterHold)
{
    dql q;
    jiffies = 1000;
    dql_init(&q, 100);
    q.limit = 1000;
    q.adj_limit = 1000;
    // 1500 bytes queued against a limit of 1000, all completed at once: the
    // queue ran dry while over its limit, so the limit grows.
    dql_queued(&q, 1500);
    EXPECT_LT(dql_avail(&q), 0);
    dql_completed(&q, 1500);
    unsigned int grown = q.limit;
    EXPECT_GT(grown, 1000u);
    EXPECT_EQ(q.adj_limit, grown + 1500);

    // Busy intervals with plenty of slack: no change before the hold time,
    // then a drop, never below the floor.
    q.min_limit = 600;
    for (int round = 0; round < 3; round++) {
        dql_queued(&q, 100);
        dql_queued(&q, 100);
        dql_completed(&q, 100);
    }
    EXPECT_EQ(q.limit, grown);
    jiffies += 101;
    dql_queued(&q, 100);
    dql_completed(&q, 100);
    EXPECT_LT(q.limit, grown);
    EXPECT_GE(q.limit, 600u);
    for (int round = 0; round < 20; round++) {
        jiffies += 101;
        dql_queued(&q, 100);
        dql_completed(&q, 100);
    }
    EXPECT_EQ(q.limit, 600u);

    dql_reset(&q);
    EXPECT_EQ(q.limit, 600u);
    EXPECT_EQ(q.num_queued, 0u);
    EXPECT_EQ(q.lowest_slack, ~0u);
}
