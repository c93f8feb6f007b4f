// The resizable hash table on the host, under the sanitizers: the shared
// cases of the in-kernel suite plus the hash functions' known answers.
#include <gtest/gtest.h>

#include <vector>

#include "rhashtable_cases.h"

namespace {
struct gcheck {
    void operator()(bool ok, const char *what) const { EXPECT_TRUE(ok) << what; }
};

class Rhashtable : public ::testing::Test {
  protected:
    void TearDown() override
    {
        EXPECT_EQ(host_preempt_count, 0);
        host_rcu_barrier(); // retired bucket tables
    }
};

TEST(Jhash, KnownAnswers)
{
    static const char text[] = "Four score and seven years ago";
    const struct {
        const char *key;
        u32 len, initval, hash;
    } rows[] = {
        {"", 0, 0, 0xdeadbeef},
        {"", 0, 0xdeadbeef, 0xbd5b7dde},
        {text, 30, 0, 0x17770551},
        {text, 30, 1, 0xcd628161},
    };
    for (const auto &r : rows)
        EXPECT_EQ(jhash(r.key, r.len, r.initval), r.hash) << r.len << " " << r.initval;
}

// The word hash equals the byte hash of the same little-endian words, at
// every length around the 12-byte blocks, and the byte hash does not care
// about alignment.
TEST(Jhash, WordsMatchBytes)
{
    u32 words[10];
    for (u32 i = 0; i < 10; i++)
        words[i] = 0x9e3779b9u * (i + 1);
    alignas(4) u8 shifted[44];
    for (u32 n = 0; n <= 10; n++) {
        EXPECT_EQ(rhashtable_jhash2(words, n, 7), jhash(words, 4 * n, 7)) << n;
        memcpy(shifted + 1, words, 4 * n);
        EXPECT_EQ(jhash(shifted + 1, 4 * n, 7), jhash(words, 4 * n, 7)) << n;
    }
}

TEST_F(Rhashtable, Init) { rht_cases::init_case(gcheck{}); }

TEST_F(Rhashtable, GrowShrink)
{
    std::vector<rht_cases::item> pool(64);
    rht_cases::grow_shrink_case(gcheck{}, pool.data());
}

TEST_F(Rhashtable, Limit)
{
    std::vector<rht_cases::item> pool(129);
    rht_cases::limit_case(gcheck{}, pool.data());
}

TEST_F(Rhashtable, Walk)
{
    std::vector<rht_cases::item> pool(60);
    rht_cases::walk_case(gcheck{}, pool.data());
}

TEST_F(Rhashtable, RandomAgainstReference)
{
    for (u32 seed : {1u, 77u, 4242u}) {
        std::vector<rht_cases::item> pool(1500);
        rht_cases::property_case(gcheck{}, pool.data(), pool.size(), 12000, seed);
        host_rcu_barrier();
    }
}

// Destruction hands every object to the caller's function.
TEST_F(Rhashtable, FreeAndDestroy)
{
    rhashtable ht;
    rhashtable_params p = rht_cases::item_params(false);
    ASSERT_EQ(rhashtable_init(&ht, &p), 0);
    std::vector<rht_cases::item> pool(100);
    for (u32 i = 0; i < pool.size(); i++) {
        pool[i].key = i;
        pool[i].in = false;
        ASSERT_EQ(rhashtable_insert_fast(&ht, &pool[i].node, p), 0);
    }
    unsigned int freed = 0;
    rhashtable_free_and_destroy(
        &ht,
        [](void *obj, void *arg) {
            static_cast<rht_cases::item *>(obj)->in = true;
            ++*static_cast<unsigned int *>(arg);
        },
        &freed);
    EXPECT_EQ(freed, 100u);
    for (auto &it : pool)
        EXPECT_TRUE(it.in);
}
} // namespace
