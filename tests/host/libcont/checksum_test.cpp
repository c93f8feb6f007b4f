// CRCs, digest cores and the taus113 generator against their published check
// values and algebraic properties.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <vexlo/crc-itu-t.h>
#include <vexlo/crc16.h>
#include <vexlo/crc32.h>
#include <vexlo/cryptohash.h>
#include <vexlo/random.h>

namespace {

const unsigned char digits[] = "123456789";

TEST(Crc, CheckValues)
{
    EXPECT_EQ(crc32_le(0xffffffff, digits, 9) ^ 0xffffffff, 0xCBF43926u);
    EXPECT_EQ(__crc32c_le(0xffffffff, digits, 9) ^ 0xffffffff, 0xE3069283u);
    EXPECT_EQ(crc32_be(0xffffffff, digits, 9), 0x0376E6E7u);
    EXPECT_EQ(crc16(0, digits, 9), 0xBB3D);
    EXPECT_EQ(crc_itu_t(0, digits, 9), 0x31C3);
}

TEST(Crc, TableLayout)
{
    EXPECT_EQ(crc16_table[1], 0xC0C1);
    EXPECT_EQ(crc_itu_t_table[2], 0x2042);
    EXPECT_EQ(crc32table_le[0][1], 0x77073096u);
    EXPECT_EQ(crc32ctable_le[0][2], 0xE13B70F7u);
    EXPECT_EQ(crc32table_be[0][1], 0xB71DC104u);
    // Row k is byte i followed by k zero bytes.
    for (unsigned k = 1; k < 8; k++)
        for (unsigned i = 0; i < 256; i += 37) {
            u32 prev = crc32table_le[k - 1][i];
            EXPECT_EQ(crc32table_le[k][i], (prev >> 8) ^ crc32table_le[0][prev & 0xff]);
        }
}

using crc32_fn = u32 (*)(u32, const unsigned char *, size_t);

// Alignment, splitting and a zero length never change a result.
TEST(Crc, AlignmentAndSplits)
{
    std::mt19937 rng(7);
    std::vector<unsigned char> buf(300);
    for (auto &c : buf)
        c = rng();
    const crc32_fn fns[] = {crc32_le, __crc32c_le, crc32_be};
    for (crc32_fn fn : fns) {
        u32 whole = fn(0x1234, buf.data() + 8, 200);
        for (size_t off = 0; off < 8; off++) {
            std::vector<unsigned char> shifted(buf.begin() + 8, buf.begin() + 208);
            std::vector<unsigned char> space(off + 200);
            memcpy(space.data() + off, shifted.data(), 200);
            EXPECT_EQ(fn(0x1234, space.data() + off, 200), whole);
            EXPECT_EQ(fn(0x5678, space.data() + off, 0), 0x5678u);
        }
        for (size_t cut = 0; cut <= 200; cut += 13)
            EXPECT_EQ(fn(fn(0x1234, buf.data() + 8, cut), buf.data() + 8 + cut, 200 - cut), whole);
    }
    EXPECT_EQ(crc16(0xabcd, buf.data() + 1, 0), 0xabcd);
    EXPECT_EQ(crc_itu_t(0xabcd, buf.data() + 1, 0), 0xabcd);
}

// CRC(A followed by B) from the CRCs of A and B, for many lengths.
TEST(Crc, ShiftCombines)
{
    std::mt19937 rng(11);
    for (int iter = 0; iter < 200; iter++) {
        size_t la = rng() % 70, lb = rng() % 70;
        std::vector<unsigned char> ab(la + lb);
        for (auto &c : ab)
            c = rng();
        EXPECT_EQ(crc32_le_shift(crc32_le(0, ab.data(), la), lb) ^ crc32_le(0, ab.data() + la, lb),
                  crc32_le(0, ab.data(), la + lb));
        EXPECT_EQ(__crc32c_le_shift(__crc32c_le(0, ab.data(), la), lb) ^
                      __crc32c_le(0, ab.data() + la, lb),
                  __crc32c_le(0, ab.data(), la + lb));
    }
}

TEST(Digest, EmptyMessages)
{
    // The single padded block of the empty message.
    unsigned char block[64] = {0x80};
    u32 sha[5], ws[16];
    sha_init(sha);
    sha_transform(sha, reinterpret_cast<const char *>(block), ws);
    const u32 sha_empty[5] = {0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709};
    EXPECT_EQ(0, memcmp(sha, sha_empty, sizeof sha));

    u32 md5[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    u32 words[16];
    memcpy(words, block, 64);
    md5_transform(md5, words);
    const unsigned char md5_empty[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                         0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    EXPECT_EQ(0, memcmp(md5, md5_empty, 16));
}

// "abc" through SHA-1 at an odd address: the block is read byte by byte.
TEST(Digest, Sha1UnalignedBlock)
{
    unsigned char space[65] = {};
    unsigned char *block = space + 1;
    memcpy(block, "abc", 3);
    block[3] = 0x80;
    block[63] = 24;
    u32 sha[5], ws[16];
    sha_init(sha);
    sha_transform(sha, reinterpret_cast<const char *>(block), ws);
    const u32 expect[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
    EXPECT_EQ(0, memcmp(sha, expect, sizeof sha));
}

// Half-MD4 returns its updated second word and is a function of its inputs
// alone; a value worked out by hand from the round definitions pins the
// constants, word orders and shifts.
TEST(Digest, HalfMd4)
{
    const u32 in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    u32 a[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    u32 b[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    u32 r = half_md4_transform(a, in);
    EXPECT_EQ(r, a[1]);
    const u32 worked[4] = {0xbaa510b8, 0x43f5d9bb, 0x0bd6fe85, 0xfa6fa14e};
    EXPECT_EQ(0, memcmp(a, worked, sizeof a));
    EXPECT_EQ(half_md4_transform(b, in), r);
    EXPECT_EQ(0, memcmp(a, b, sizeof a));
}

TEST(Prandom, SeedFloorsAndBytes)
{
    const struct {
        u32 x, m, want;
    } seeds[] = {{1, 2, 3}, {127, 128, 255}, {128, 128, 128}, {0, 8, 8}, {16, 16, 16}};
    for (const auto &s : seeds)
        EXPECT_EQ(__seed(s.x, s.m), s.want);

    rnd_state a{}, b{};
    prandom_seed_full_state_one(&a, 42);
    b = a;
    unsigned char buf[7] = {};
    prandom_bytes_state(&a, buf + 1, 6);
    u32 r1 = prandom_u32_state(&b), r2 = prandom_u32_state(&b);
    const unsigned char expect[6] = {(unsigned char)r1, (unsigned char)(r1 >> 8),
                                     (unsigned char)(r1 >> 16), (unsigned char)(r1 >> 24),
                                     (unsigned char)r2, (unsigned char)(r2 >> 8)};
    EXPECT_EQ(0, memcmp(buf + 1, expect, 6));
    EXPECT_EQ(buf[0], 0);
}

// The taus113 step against a direct transcription of the recurrence.
TEST(Prandom, StepMatchesRecurrence)
{
    rnd_state s = {12345, 67890, 13579, 24680};
    u32 z1 = s.s1, z2 = s.s2, z3 = s.s3, z4 = s.s4;
    for (int i = 0; i < 100; i++) {
        z1 = ((z1 & 0xFFFFFFFEu) << 18) ^ (((z1 << 6) ^ z1) >> 13);
        z2 = ((z2 & 0xFFFFFFF8u) << 2) ^ (((z2 << 2) ^ z2) >> 27);
        z3 = ((z3 & 0xFFFFFFF0u) << 7) ^ (((z3 << 13) ^ z3) >> 21);
        z4 = ((z4 & 0xFFFFFF80u) << 13) ^ (((z4 << 3) ^ z4) >> 12);
        ASSERT_EQ(prandom_u32_state(&s), z1 ^ z2 ^ z3 ^ z4);
    }
}

}  // namespace
