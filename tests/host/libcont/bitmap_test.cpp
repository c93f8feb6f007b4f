// Bitmaps and bit search against a std::vector<bool> model, and the parsers'
// accepted and rejected texts.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <vexlo/bitmap.h>
#include <vexlo/errno.h>

namespace {

using model = std::vector<bool>;

struct bm {
    std::vector<unsigned long> w;
    unsigned nbits;
    explicit bm(unsigned n) : w(BITMAP_WORDS(n) + 1, 0), nbits(n) {}
    unsigned long *p() { return w.data(); }
    model get() const
    {
        model m(nbits);
        for (unsigned i = 0; i < nbits; i++)
            m[i] = (w[i / BITMAP_WORD_BITS] >> (i % BITMAP_WORD_BITS)) & 1;
        return m;
    }
    void put(const model &m)
    {
        for (unsigned i = 0; i < nbits; i++) {
            unsigned long bit = 1UL << (i % BITMAP_WORD_BITS);
            if (m[i])
                w[i / BITMAP_WORD_BITS] |= bit;
            else
                w[i / BITMAP_WORD_BITS] &= ~bit;
        }
    }
};

model random_model(std::mt19937 &rng, unsigned n, unsigned density)
{
    model m(n);
    for (unsigned i = 0; i < n; i++)
        m[i] = rng() % 100 < density;
    return m;
}

// Word-wise operations, runs, shifts and searches on random bitmaps of
// awkward sizes, with garbage in the bits beyond nbits.
TEST(Bitmap, OperationsMatchModel)
{
    std::mt19937 rng(5);
    for (unsigned nbits : {1u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 200u}) {
        for (int iter = 0; iter < 40; iter++) {
            bm a(nbits), b(nbits), d(nbits);
            for (auto &x : a.w)
                x = ~0UL;
            for (auto &x : b.w)
                x = ~0UL;
            model ma = random_model(rng, nbits, rng() % 100), mb = random_model(rng, nbits, rng() % 100);
            a.put(ma);
            b.put(mb);

            int weight = 0;
            bool any_and = false, any_andnot = false, subset = true;
            for (unsigned i = 0; i < nbits; i++) {
                weight += ma[i];
                any_and |= ma[i] && mb[i];
                any_andnot |= ma[i] && !mb[i];
                subset &= !ma[i] || mb[i];
            }
            EXPECT_EQ(__bitmap_weight(a.p(), nbits), weight);
            EXPECT_EQ(__bitmap_intersects(a.p(), b.p(), nbits), any_and);
            EXPECT_EQ(__bitmap_subset(a.p(), b.p(), nbits), subset);
            EXPECT_EQ(__bitmap_equal(a.p(), a.p(), nbits), 1);
            EXPECT_EQ(__bitmap_and(d.p(), a.p(), b.p(), nbits), any_and);
            EXPECT_EQ(__bitmap_andnot(d.p(), a.p(), b.p(), nbits), any_andnot);

            // Searches never pass nbits, whatever lies beyond it.
            unsigned start = rng() % (nbits + 2);
            unsigned want_set = nbits, want_zero = nbits, want_last = nbits;
            for (unsigned i = start; i < nbits; i++)
                if (ma[i]) {
                    want_set = i;
                    break;
                }
            for (unsigned i = start; i < nbits; i++)
                if (!ma[i]) {
                    want_zero = i;
                    break;
                }
            for (unsigned i = 0; i < nbits; i++)
                if (ma[i])
                    want_last = i;
            EXPECT_EQ(find_next_bit(a.p(), nbits, start), want_set);
            EXPECT_EQ(find_next_zero_bit(a.p(), nbits, start), want_zero);
            EXPECT_EQ(find_last_bit(a.p(), nbits), want_last);

            // Shifts, also in place.
            unsigned sh = rng() % (nbits + 40);
            model right(nbits), left(nbits);
            for (unsigned i = 0; i < nbits; i++) {
                right[i] = i + sh < nbits && ma[i + sh];
                left[i] = i >= sh && ma[i - sh];
            }
            __bitmap_shift_right(d.p(), a.p(), sh, nbits);
            EXPECT_EQ(d.get(), right) << nbits << " >> " << sh;
            __bitmap_shift_left(d.p(), a.p(), sh, nbits);
            EXPECT_EQ(d.get(), left) << nbits << " << " << sh;
            bm c = a;
            __bitmap_shift_left(c.p(), c.p(), sh, nbits);
            EXPECT_EQ(c.get(), left);

            // Runs.
            unsigned s = rng() % nbits, len = rng() % (nbits - s + 1);
            model ms = ma, mc = ma;
            for (unsigned i = s; i < s + len; i++) {
                ms[i] = true;
                mc[i] = false;
            }
            c = a;
            bitmap_set(c.p(), s, len);
            EXPECT_EQ(c.get(), ms);
            c = a;
            bitmap_clear(c.p(), s, len);
            EXPECT_EQ(c.get(), mc);
        }
    }
}

TEST(Bitmap, ExtraBitsBeyondNbits)
{
    unsigned long a[2] = {~0UL, 0}, b[2] = {0, 0}, d[2];
    EXPECT_EQ(__bitmap_weight(a, 5), 5);
    __bitmap_or(d, a, b, 5);
    EXPECT_EQ(d[0], ~0UL);  // copied as they are
    unsigned long zero[2] = {0, 0};
    zero[0] = 1UL << 10;
    EXPECT_EQ(find_next_bit(zero, 5, 0), 5u);
    EXPECT_EQ(find_next_bit(zero, 20, 20), 20u);
    EXPECT_EQ(find_last_bit(zero, 5), 5u);
    EXPECT_EQ(find_last_bit(zero, 0), 0u);
}

TEST(Bitmap, RegionsAndAreas)
{
    unsigned long full[2] = {~0UL, ~0UL};
    EXPECT_EQ(bitmap_find_free_region(full, 64, 0), -ENOMEM);

    unsigned long m[4] = {};
    m[0] = 1UL << 5;
    EXPECT_EQ(bitmap_allocate_region(m, 4, 2), -EBUSY);
    EXPECT_EQ(m[0], 1UL << 5);
    EXPECT_EQ(bitmap_find_free_region(m, 128, 2), 0);
    EXPECT_EQ(bitmap_find_free_region(m, 128, 2), 8);  // 4..7 holds bit 5
    EXPECT_EQ(bitmap_allocate_region(m, 64, 6), 0);
    EXPECT_EQ(find_next_bit(m, 128, 64), 64u);
    EXPECT_EQ(find_next_zero_bit(m, 128, 64), 128u);
    bitmap_release_region(m, 64, 6);
    EXPECT_EQ(find_next_bit(m, 128, 64), 128u);

    // Aligned free area: 3 bits at an 8-bit boundary offset by 1.
    unsigned long z[2] = {0x3};
    EXPECT_EQ(bitmap_find_next_zero_area_off(z, 64, 0, 3, 7, 1), 7u);
    EXPECT_EQ(bitmap_find_next_zero_area(z, 64, 0, 3, 0), 2u);
    EXPECT_GT(bitmap_find_next_zero_area(z, 4, 0, 3, 0), 4u);
}

TEST(Bitmap, Remapping)
{
    // old = {1, 4, 6}, new = {2, 3}: ordinals 0, 1, 2 map to 2, 3, 2.
    unsigned long old[1] = {(1UL << 1) | (1UL << 4) | (1UL << 6)};
    unsigned long nw[1] = {(1UL << 2) | (1UL << 3)};
    EXPECT_EQ(bitmap_bitremap(4, old, nw, 16), 3);
    EXPECT_EQ(bitmap_bitremap(6, old, nw, 16), 2);
    EXPECT_EQ(bitmap_bitremap(5, old, nw, 16), 5);  // not in old: unchanged
    EXPECT_EQ(bitmap_ord_to_pos(old, 2, 16), 6u);
    EXPECT_EQ(bitmap_ord_to_pos(old, 3, 16), 16u);

    unsigned long src[1] = {(1UL << 1) | (1UL << 5)}, dst[1] = {~0UL};
    bitmap_remap(dst, src, old, nw, 16);
    EXPECT_EQ(dst[0], (1UL << 2) | (1UL << 5));

    unsigned long orig[1] = {0x5}, rel[1] = {(1UL << 3) | (1UL << 7) | (1UL << 9)};
    bitmap_onto(dst, orig, rel, 16);
    EXPECT_EQ(dst[0], (1UL << 3) | (1UL << 9));
    unsigned long wide[1] = {(1UL << 1) | (1UL << 9) | (1UL << 12)};
    bitmap_fold(dst, wide, 8, 16);
    EXPECT_EQ(dst[0], (1UL << 1) | (1UL << 4));
}

TEST(Bitmap, ParseMask)
{
    const struct {
        const char *text;
        int nbits;
        int result;
        std::vector<unsigned> bits;
    } cases[] = {
        {"ffffffff", 32, 0, {}},
        {"1ffffffff", 64, -EOVERFLOW, {}},
        {"1 2", 32, -EINVAL, {}},
        {" 1 ", 32, 0, {0}},
        {"0x10", 32, -EINVAL, {}},
        {"", 32, -EINVAL, {}},
        {"1,,2", 64, -EINVAL, {}},
        {"1,", 64, 0, {0}},
        {"1,00000000", 33, 0, {32}},
        {"1,00000000", 32, -EOVERFLOW, {}},
        {"0,0,3", 8, 0, {0, 1}},
        {"00000000000000001", 1, 0, {0}},
        {"g", 32, -EINVAL, {}},
    };
    for (const auto &c : cases) {
        unsigned long m[4] = {~0UL, ~0UL, ~0UL, ~0UL};
        EXPECT_EQ(__bitmap_parse(c.text, strlen(c.text), 0, m, c.nbits), c.result) << c.text;
        if (c.result == 0 && !c.bits.empty()) {
            std::vector<unsigned> got;
            unsigned bit;
            for_each_set_bit(bit, m, (unsigned)c.nbits)
                got.push_back(bit);
            EXPECT_EQ(got, c.bits) << c.text;
        }
    }
    unsigned long m[2];
    EXPECT_EQ(__bitmap_parse("ffffffff", 8, 0, m, 32), 0);
    EXPECT_EQ(__bitmap_weight(m, 32), 32);
}

TEST(Bitmap, ParseList)
{
    const struct {
        const char *text;
        int nbits;
        int result;
        std::vector<unsigned> bits;
    } cases[] = {
        {"0-3,5,7-9", 32, 0, {0, 1, 2, 3, 5, 7, 8, 9}},
        {"3-1", 32, -EINVAL, {}},
        {"0-40", 32, -ERANGE, {}},
        {"5", 32, 0, {5}},
        {"-3", 32, -EINVAL, {}},
        {"1-2-3", 32, -EINVAL, {}},
        {"1,,2", 32, 0, {1, 2}},
        {"x", 32, -EINVAL, {}},
        {"31", 32, 0, {31}},
        {"32", 32, -ERANGE, {}},
    };
    for (const auto &c : cases) {
        unsigned long m[2] = {~0UL, ~0UL};
        EXPECT_EQ(__bitmap_parselist(c.text, strlen(c.text), 0, m, c.nbits), c.result) << c.text;
        if (c.result == 0) {
            std::vector<unsigned> got;
            unsigned bit;
            for_each_set_bit(bit, m, (unsigned)c.nbits)
                got.push_back(bit);
            EXPECT_EQ(got, c.bits) << c.text;
        }
    }
    unsigned long m[1];
    EXPECT_EQ(bitmap_parselist("2-4\n7", m, 16), 0);
    EXPECT_EQ(m[0] & 0xffff, 0x1cUL);
}

TEST(Bitmap, Memweight)
{
    std::vector<unsigned char> buf(203);
    std::mt19937 rng(2);
    size_t want = 0;
    for (auto &c : buf) {
        c = rng();
        want += __builtin_popcount(c);
    }
    EXPECT_EQ(memweight(buf.data(), buf.size()), want);
    EXPECT_EQ(memweight(buf.data() + 3, 0), 0u);
}

}  // namespace
