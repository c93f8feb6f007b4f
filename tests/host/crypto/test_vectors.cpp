/* Published vectors through the front ends, with aligned and misaligned
 * buffers and the data fed in one piece or several. */
#include "fixture.h"
#include <crypto/aes.h>

namespace {

std::vector<u8> bytes(const std::string &s) { return std::vector<u8>(s.begin(), s.end()); }

class HashVectors : public ::testing::Test {
protected:
    void SetUp() override { crypto_started(); }
};

TEST_F(HashVectors, DigestsMatchPublishedValues)
{
    for (const auto &c : tv_hashes) {
        const std::vector<u8> msg = tv_vec(c.msg);
        struct crypto_shash *tfm = crypto_alloc_shash(c.alg, 0, 0);
        ASSERT_FALSE(IS_ERR(tfm)) << c.alg;
        for (size_t misalign : {0, 1, 3})
            for (size_t chunk : {size_t(1) << 30, size_t(7), size_t(64)}) {
                if (msg.size() > 100000 && chunk < 64)
                    continue;
                EXPECT_EQ(shash_hex(tfm, msg, misalign, chunk), c.digest)
                    << c.alg << " misalign " << misalign << " chunk " << chunk;
            }
        crypto_free_shash(tfm);
    }
}

TEST_F(HashVectors, ExportImportContinuesAComputation)
{
    for (const char *alg : {"md5", "sha256", "crc32c"}) {
        struct crypto_shash *tfm = crypto_alloc_shash(alg, 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        alignas(128) char d1[sizeof(struct shash_desc) + 512], d2[sizeof(struct shash_desc) + 512];
        auto *a = (struct shash_desc *)d1, *b = (struct shash_desc *)d2;
        a->tfm = b->tfm = tfm;
        a->flags = b->flags = 0;
        u8 state[512], out1[64], out2[64];
        const u8 msg[] = "the quick brown fox jumps over the lazy dog";
        ASSERT_EQ(crypto_shash_init(a), 0);
        crypto_shash_update(a, msg, 20);
        ASSERT_EQ(crypto_shash_export(a, state), 0);
        ASSERT_EQ(crypto_shash_import(b, state), 0);
        crypto_shash_finup(a, msg + 20, sizeof(msg) - 21, out1);
        crypto_shash_finup(b, msg + 20, sizeof(msg) - 21, out2);
        EXPECT_EQ(hex(out1, 16), hex(out2, 16)) << alg;
        crypto_free_shash(tfm);
    }
}

TEST_F(HashVectors, Crc32cSeedIsAKeyOfFourBytes)
{
    struct crypto_shash *tfm = crypto_alloc_shash("crc32c", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    u8 seed[5] = {0, 0, 0, 0, 0};
    EXPECT_EQ(crypto_shash_setkey(tfm, seed, 3), -EINVAL);
    EXPECT_TRUE(crypto_shash_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
    /* A zero seed: the register starts at 0, so the digest is ~crc(0, data). */
    EXPECT_EQ(crypto_shash_setkey(tfm, seed + 1, 4), 0);
    EXPECT_EQ(shash_hex(tfm, {}, 0, 64), "ffffffff");
    crypto_free_shash(tfm);

    tfm = crypto_alloc_shash("md5", 0, 0);
    EXPECT_EQ(crypto_shash_setkey(tfm, seed, 4), -ENOSYS);
    crypto_free_shash(tfm);
}

TEST(CipherVectors, AesFips197)
{
    crypto_started();
    struct crypto_cipher *tfm = crypto_alloc_cipher("aes", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_cipher_tfm(tfm)), "aes-generic");
    for (const auto &c : tv_aes_blocks) {
        auto key = unhex(c.key), pt = unhex(c.plain);
        /* Key and blocks at odd addresses reach the cipher through bounces. */
        for (size_t off : {0, 1}) {
            u8 kbuf[40], in[20], out[20], back[20];
            memcpy(kbuf + off, key.data(), key.size());
            memcpy(in + off, pt.data(), 16);
            ASSERT_EQ(crypto_cipher_setkey(tfm, kbuf + off, (unsigned)key.size()), 0);
            crypto_cipher_encrypt_one(tfm, out + off, in + off);
            EXPECT_EQ(hex(out + off, 16), c.cipher) << c.key;
            crypto_cipher_decrypt_one(tfm, back + off, out + off);
            EXPECT_EQ(hex(back + off, 16), c.plain);
        }
    }
    u8 key[32] = {};
    EXPECT_EQ(crypto_cipher_setkey(tfm, key, 15), -EINVAL);
    EXPECT_TRUE(crypto_cipher_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
    EXPECT_EQ(crypto_cipher_setkey(tfm, key, 16), 0);
    EXPECT_FALSE(crypto_cipher_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
    crypto_free_cipher(tfm);
}

TEST(CipherVectors, AesTablesHoldTheirKnownFirstEntries)
{
    EXPECT_EQ(crypto_ft_tab[0][0], 0xa56363c6u);
    EXPECT_EQ(crypto_it_tab[0][0], 0x50a7f451u);
    EXPECT_EQ(crypto_ft_tab[1][0], 0x6363c6a5u);
    EXPECT_EQ(crypto_fl_tab[2][1], 0x7cu << 16);
}

} // namespace

namespace {
TEST(HmacVectors, Rfc2202And4231)
{
    crypto_started();
    for (const auto &c : tv_hmacs) {
        const std::vector<u8> ckey = tv_vec(c.key), msg = tv_vec(c.msg);
        struct crypto_shash *tfm = crypto_alloc_shash(c.alg, 0, 0);
        ASSERT_FALSE(IS_ERR(tfm)) << c.alg;
        std::vector<u8> key(ckey.size() + 1);
        std::copy(ckey.begin(), ckey.end(), key.begin() + 1);
        ASSERT_EQ(crypto_shash_setkey(tfm, key.data() + 1, (unsigned)ckey.size()), 0);
        for (size_t misalign : {0, 1})
            for (size_t chunk : {size_t(1000), size_t(5)})
                EXPECT_EQ(shash_hex(tfm, msg, misalign, chunk), c.mac) << c.alg;
        crypto_free_shash(tfm);
    }
}
} // namespace
