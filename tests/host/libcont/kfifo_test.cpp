// The ring buffer against a std::deque model, including wrap of the
// free-running counters, and the record format.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include <vexlo/errno.h>
#include <vexlo/kfifo.h>

namespace {

TEST(Kfifo, Sizing)
{
    const struct {
        unsigned request;
        int result;
        unsigned mask;
    } cases[] = {{100, 0, 127}, {2, 0, 1}, {128, 0, 127}, {1, -EINVAL, 0}, {0, -EINVAL, 0}};
    for (const auto &c : cases) {
        __kfifo f;
        EXPECT_EQ(__kfifo_alloc(&f, c.request, 1, 0), c.result);
        EXPECT_EQ(f.mask, c.mask);
        EXPECT_EQ(f.data == nullptr, c.result != 0);
        __kfifo_free(&f);
    }
}

// A buffer whose element count is not a power of two: the ring stays inside
// it (the sanitizer catches any access beyond the exactly sized buffer).
TEST(Kfifo, InitStaysInsideBuffer)
{
    std::vector<unsigned char> *buf = new std::vector<unsigned char>(12 * 4);
    __kfifo f;
    ASSERT_EQ(__kfifo_init(&f, buf->data(), buf->size(), 4), 0);
    EXPECT_EQ(f.mask + 1, 8u);
    std::vector<unsigned> in(20, 0xabcdef01);
    for (int round = 0; round < 10; round++) {
        unsigned room = __kfifo_unused(&f);
        EXPECT_EQ(__kfifo_in(&f, in.data(), 20), room);
        EXPECT_EQ(__kfifo_used(&f), 8u);
        unsigned out[20];
        EXPECT_EQ(__kfifo_out(&f, out, 5), 5u);
    }
    delete buf;
    unsigned char small[4];
    EXPECT_EQ(__kfifo_init(&f, small, 4, 4), -EINVAL);
    EXPECT_EQ(f.mask, 0u);
}

TEST(Kfifo, RandomTrafficAcrossCounterWrap)
{
    __kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 64, 2, 0), 0);
    f.in = f.out = 0xffffff00u;  // wraps past 0 during the run
    std::deque<unsigned short> ref;
    std::mt19937 rng(9);
    unsigned short next = 0;
    for (int step = 0; step < 5000; step++) {
        unsigned n = rng() % 70;
        if (rng() % 2) {
            std::vector<unsigned short> v(n + 1);  // never an empty (null) buffer
            for (auto &x : v)
                x = next++;
            unsigned got = __kfifo_in(&f, v.data(), n);
            EXPECT_EQ(got, std::min<unsigned>(n, 64 - ref.size()));
            ref.insert(ref.end(), v.begin(), v.begin() + got);
            next -= n - got;
        } else {
            std::vector<unsigned short> v(n + 1);  // never an empty (null) buffer
            unsigned got = __kfifo_out(&f, v.data(), n);
            ASSERT_EQ(got, std::min<size_t>(n, ref.size()));
            for (unsigned i = 0; i < got; i++) {
                ASSERT_EQ(v[i], ref.front());
                ref.pop_front();
            }
        }
        ASSERT_EQ(__kfifo_used(&f), ref.size());
    }
    __kfifo_free(&f);
}

TEST(Kfifo, Records)
{
    __kfifo f;
    ASSERT_EQ(__kfifo_alloc(&f, 16, 1, 0), 0);
    const char msg[] = "abcdefghij";
    EXPECT_EQ(__kfifo_in_r(&f, msg, 5, 1), 5u);
    EXPECT_EQ(__kfifo_in_r(&f, msg, 9, 2), 0u);  // 9 + 2 > 10 free: unchanged
    EXPECT_EQ(__kfifo_used(&f), 6u);
    EXPECT_EQ(__kfifo_len_r(&f, 1), 5u);
    char out[16] = {};
    EXPECT_EQ(__kfifo_out_peek_r(&f, out, 16, 1), 5u);
    EXPECT_EQ(__kfifo_used(&f), 6u);
    // A short buffer takes what fits and the rest of the record is dropped.
    EXPECT_EQ(__kfifo_out_r(&f, out, 3, 1), 3u);
    EXPECT_EQ(__kfifo_used(&f), 0u);
    EXPECT_EQ(__kfifo_out_r(&f, out, 3, 1), 0u);

    // Two-byte headers across the end of the ring.
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(__kfifo_in_r(&f, msg, 9, 2), 9u);
        char back[16] = {};
        ASSERT_EQ(__kfifo_out_r(&f, back, 16, 2), 9u);
        EXPECT_EQ(std::string(back, 9), std::string(msg, 9));
    }
    EXPECT_EQ(__kfifo_in_r(&f, msg, 3, 1), 3u);
    __kfifo_skip_r(&f, 1);
    EXPECT_EQ(__kfifo_used(&f), 0u);
    EXPECT_EQ(__kfifo_max_r(300, 1), 255u);
    EXPECT_EQ(__kfifo_max_r(70000, 2), 65535u);
    __kfifo_free(&f);
}

}  // namespace
