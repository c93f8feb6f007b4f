// The timer queue's cached earliest node and its order of equal expiries;
// misuse (queuing twice, removing an unqueued node) leaves the queue intact.
#include <gtest/gtest.h>

#include <vector>

#include <vexlo/timerqueue.h>

namespace {

std::vector<s64> order(timerqueue_head *h)
{
    std::vector<s64> v;
    for (timerqueue_node *n = timerqueue_getnext(h); n; n = timerqueue_iterate_next(n))
        v.push_back(n->expires);
    return v;
}

TEST(Timerqueue, EarliestAndOrder)
{
    timerqueue_head h;
    timerqueue_init_head(&h);
    timerqueue_node a, b, c, d;
    for (auto *n : {&a, &b, &c, &d})
        timerqueue_init(n);
    a.expires = 30, b.expires = 10, c.expires = 20, d.expires = 10;
    timerqueue_add(&h, &a);
    timerqueue_add(&h, &b);
    timerqueue_add(&h, &c);
    EXPECT_EQ(timerqueue_getnext(&h), &b);
    EXPECT_EQ(order(&h), (std::vector<s64>{10, 20, 30}));

    timerqueue_add(&h, &d);  // equal expiry: after b
    EXPECT_EQ(timerqueue_getnext(&h), &b);
    EXPECT_EQ(timerqueue_iterate_next(&b), &d);
    timerqueue_del(&h, &c);  // not the earliest
    EXPECT_EQ(timerqueue_getnext(&h), &b);
    timerqueue_del(&h, &b);
    EXPECT_EQ(timerqueue_getnext(&h), &d);
    EXPECT_TRUE(RB_EMPTY_NODE(&b.node));

    // Misuse is refused and changes nothing.
    timerqueue_add(&h, &d);
    timerqueue_del(&h, &b);
    EXPECT_EQ(order(&h), (std::vector<s64>{10, 30}));

    timerqueue_del(&h, &d);
    timerqueue_del(&h, &a);
    EXPECT_EQ(timerqueue_getnext(&h), nullptr);
    timerqueue_add(&h, &a);
    EXPECT_EQ(timerqueue_getnext(&h), &a);
    EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);
}

}  // namespace
