// List LRU: idempotent add and delete, and a walk bounded by its budget.
#include <vexlo/ktest.h>
#include <vexlo/list_lru.h>

namespace {
int calls;
enum lru_status always_retry(struct list_head *item, struct list_lru_one *list, spinlock_t *lock, void *arg)
{
    calls++;
    return LRU_RETRY;
}
enum lru_status remove_all(struct list_head *item, struct list_lru_one *list, spinlock_t *lock, void *arg)
{
    list_lru_isolate(list, item);
    return LRU_REMOVED;
}
}  // namespace

KTEST(list_lru, add_del_and_bounded_walk)
{
    struct list_lru lru;
    KT_EXPECT_EQ(t, list_lru_init(&lru), 0);
    struct list_head items[10];
    for (auto &i : items)
        INIT_LIST_HEAD(&i);
    KT_EXPECT_TRUE(t, list_lru_add(&lru, &items[0]));
    KT_EXPECT_TRUE(t, !list_lru_add(&lru, &items[0]));
    KT_EXPECT_EQ(t, list_lru_count(&lru), 1);
    KT_EXPECT_TRUE(t, list_lru_del(&lru, &items[0]));
    KT_EXPECT_TRUE(t, !list_lru_del(&lru, &items[0]));
    for (auto &i : items)
        list_lru_add(&lru, &i);
    unsigned long budget = 3;
    calls = 0;
    KT_EXPECT_EQ(t, list_lru_walk_node(&lru, 0, always_retry, nullptr, &budget), 0);
    KT_EXPECT_EQ(t, calls, 3);
    KT_EXPECT_EQ(t, budget, 0);
    KT_EXPECT_EQ(t, list_lru_walk(&lru, remove_all, nullptr, 100), 10);
    KT_EXPECT_EQ(t, list_lru_count(&lru), 0);
    list_lru_destroy(&lru);
}
