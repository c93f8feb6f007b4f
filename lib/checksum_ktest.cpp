/* In-kernel cases of the CRCs, digest cores and the taus113 generator: the
 * published check values on the target's own word size and byte order. */
#include <vexlo/crc-itu-t.h>
#include <vexlo/crc16.h>
#include <vexlo/crc32.h>
#include <vexlo/cryptohash.h>
#include <vexlo/ktest.h>
#include <vexlo/random.h>

namespace {
const unsigned char digits[] = "123456789";
}

KTEST(crc, check_values)
{
    KT_EXPECT_EQ(t, crc32_le(0xffffffff, digits, 9) ^ 0xffffffff, 0xCBF43926u);
    KT_EXPECT_EQ(t, __crc32c_le(0xffffffff, digits, 9) ^ 0xffffffff, 0xE3069283u);
    KT_EXPECT_EQ(t, crc32_be(0xffffffff, digits, 9), 0x0376E6E7u);
    KT_EXPECT_EQ(t, crc16(0, digits, 9), 0xBB3D);
    KT_EXPECT_EQ(t, crc_itu_t(0, digits, 9), 0x31C3);
}

KTEST(crc, alignment_and_shift)
{
    unsigned char buf[80];
    for (unsigned i = 0; i < sizeof(buf); i++)
        buf[i] = (unsigned char)(i * 37 + 5);
    u32 whole = crc32_le(0, buf + 1, 64);
    for (unsigned cut = 0; cut <= 64; cut += 7) {
        KT_EXPECT_EQ(t, crc32_le(crc32_le(0, buf + 1, cut), buf + 1 + cut, 64 - cut), whole);
        KT_EXPECT_EQ(t, crc32_le_shift(crc32_le(0, buf + 1, cut), 64 - cut) ^
                            crc32_le(0, buf + 1 + cut, 64 - cut),
                     whole);
    }
    KT_EXPECT_EQ(t, __crc32c_le(0x1234, buf + 3, 0), 0x1234);
}

KTEST(digest, empty_messages)
{
    u32 block[16] = {0x80};
    u32 sha[5], ws[16];
    sha_init(sha);
    sha_transform(sha, reinterpret_cast<const char *>(block), ws);
    KT_EXPECT_EQ(t, sha[0], 0xda39a3eeu);
    KT_EXPECT_EQ(t, sha[4], 0xafd80709u);

    u32 md5[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    md5_transform(md5, block);
    /* d4 1d 8c d9 8f 00 b2 04 ... as little-endian words. */
    KT_EXPECT_EQ(t, md5[0], 0xd98c1dd4u);
    KT_EXPECT_EQ(t, md5[1], 0x04b2008fu);

    const u32 in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    u32 buf[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    KT_EXPECT_EQ(t, half_md4_transform(buf, in), 0x43f5d9bbu);
}

KTEST(prandom, seed_floors_and_bytes)
{
    KT_EXPECT_EQ(t, __seed(1, 2), 3);
    KT_EXPECT_EQ(t, __seed(127, 128), 255);
    KT_EXPECT_EQ(t, __seed(128, 128), 128);
    rnd_state a, b;
    prandom_seed_full_state_one(&a, 7);
    b = a;
    unsigned char out[6];
    prandom_bytes_state(&a, out, 6);
    u32 r1 = prandom_u32_state(&b), r2 = prandom_u32_state(&b);
    KT_EXPECT_EQ(t, out[0] | out[1] << 8 | out[2] << 16 | (u32)out[3] << 24, r1);
    KT_EXPECT_EQ(t, out[4] | out[5] << 8, r2 & 0xffff);
}
