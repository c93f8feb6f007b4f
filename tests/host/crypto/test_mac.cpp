/* CMAC, GHASH and the GF(2^128) products behind it. */
#include "fixture.h"
#include <crypto/gf128mul.h>

namespace {

class Mac : public ::testing::Test {
protected:
    void SetUp() override { crypto_started(); }
};

std::string keyed_hex(const char *alg, const std::string &key, const std::string &msg, size_t chunk,
                      int *err = nullptr)
{
    struct crypto_shash *tfm = crypto_alloc_shash(alg, 0, 0);
    EXPECT_FALSE(IS_ERR(tfm)) << alg;
    if (IS_ERR(tfm))
        return "";
    auto k = unhex(key);
    EXPECT_EQ(crypto_shash_setkey(tfm, k.data(), (unsigned)k.size()), 0);
    std::string out = shash_hex(tfm, unhex(msg), 1, chunk);
    crypto_free_shash(tfm);
    return out;
}

TEST_F(Mac, CmacPublishedTags)
{
    for (auto &c : tv_cmacs)
        for (size_t chunk : {size_t(1), size_t(16), size_t(1) << 20})
            EXPECT_EQ(keyed_hex(c.alg, c.key, c.msg, chunk), c.tag) << c.alg << " " << strlen(c.msg) / 2;

    /* No instance over a cipher with one-byte blocks. */
    EXPECT_TRUE(IS_ERR(crypto_alloc_shash("cmac(arc4)", 0, 0)));
}

TEST_F(Mac, GhashOfTheGcmTestCase)
{
    /* GCM test case 2: H = E(0, 0); the tag is E(0, Y0) xor GHASH(C || lengths). */
    const char *h = "66e94bd4ef8a2c3b884cfa59ca342b2e";
    auto tag = unhex("ab6e47d42cec13bdf53a67b21257bddf"), ek0 = unhex("58e2fccefa7e3061367f1d57a4e7455a");
    u8 want[16];
    for (int i = 0; i < 16; i++)
        want[i] = tag[i] ^ ek0[i];
    std::string data = "0388dace60b6a392f328c2b971b2fe78" "00000000000000000000000000000080";
    for (size_t chunk : {size_t(1), size_t(5), size_t(16), size_t(17), size_t(64)})
        EXPECT_EQ(keyed_hex("ghash", h, data, chunk), hex(want, 16)) << chunk;

    /* A partial block counts as padded with zeros. */
    std::string d15 = "0102030405060708090a0b0c0d0e0f";
    EXPECT_EQ(keyed_hex("ghash", h, d15, 64), keyed_hex("ghash", h, d15 + "00", 64));

    struct crypto_shash *tfm = crypto_alloc_shash("ghash", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    SHASH_DESC_ON_STACK(desc, tfm);
    desc->tfm = tfm;
    desc->flags = 0;
    u8 out[16];
    EXPECT_EQ(crypto_shash_init(desc), 0);
    EXPECT_EQ(crypto_shash_update(desc, out, 16), -ENOKEY);
    EXPECT_EQ(crypto_shash_setkey(tfm, out, 15), -EINVAL);
    EXPECT_TRUE(crypto_shash_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
    crypto_free_shash(tfm);
}

be128 reversed(const be128 &x)
{
    /* Coefficient i sits at bit 7 - i%8 of byte i/8 in lle, at bit i%8 of
     * byte 15 - i/8 in bbe. */
    be128 s{};
    for (int i = 0; i < 128; i++) {
        bool bit = x.b[i / 8] & (0x80 >> (i % 8));
        if (bit)
            s.b[15 - i / 8] |= (u8)(1 << (i % 8));
    }
    return s;
}

TEST(Gf128mul, LayoutsAndTablesAgree)
{
    be128 a, b;
    for (int i = 0; i < 16; i++) {
        a.b[i] = (u8)(i * 37 + 11);
        b.b[i] = (u8)(i * 91 + 5);
    }
    be128 lle = a, bbe = reversed(a), rb = reversed(b);
    gf128mul_lle(&lle, &b);
    gf128mul_bbe(&bbe, &rb);
    EXPECT_EQ(hex(reversed(lle).b, 16), hex(bbe.b, 16));

    struct gf128mul_4k *t4 = gf128mul_init_4k_lle(&b);
    struct gf128mul_64k *t64 = gf128mul_init_64k_lle(&b);
    be128 x = a, y = a;
    gf128mul_4k_lle(&x, t4);
    gf128mul_64k_lle(&y, t64);
    EXPECT_EQ(hex(x.b, 16), hex(lle.b, 16));
    EXPECT_EQ(hex(y.b, 16), hex(lle.b, 16));
    kfree(t4);
    gf128mul_free_64k(t64);

    t4 = gf128mul_init_4k_bbe(&rb);
    t64 = gf128mul_init_64k_bbe(&rb);
    x = y = reversed(a);
    gf128mul_4k_bbe(&x, t4);
    gf128mul_64k_bbe(&y, t64);
    EXPECT_EQ(hex(x.b, 16), hex(bbe.b, 16));
    EXPECT_EQ(hex(y.b, 16), hex(bbe.b, 16));
    kfree(t4);
    gf128mul_free_64k(t64);

    be128 v{}, r;
    v.b[15] = 0x80;
    gf128mul_x_ble(&r, &v);
    be128 want{};
    want.b[0] = 0x87;
    EXPECT_EQ(hex(r.b, 16), hex(want.b, 16));
}

} // namespace
