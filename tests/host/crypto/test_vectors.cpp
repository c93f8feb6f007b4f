/* Published vectors through the front ends, with aligned and misaligned
 * buffers and the data fed in one piece or several. */
#include "fixture.h"
#include <crypto/aes.h>

namespace {

std::vector<u8> bytes(const std::string &s) { return std::vector<u8>(s.begin(), s.end()); }

struct HashCase {
    const char *alg;
    std::vector<u8> msg;
    const char *digest;
};

class HashVectors : public ::testing::Test {
protected:
    void SetUp() override { crypto_started(); }
};

TEST_F(HashVectors, DigestsMatchPublishedValues)
{
    const std::string abc = "abc";
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::vector<u8> million(1000000, 'a');
    const std::vector<HashCase> cases = {
        {"sha1", bytes(abc), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1", bytes(two), "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"sha1", million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"sha256", bytes(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha256", bytes(two), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"sha256", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"sha224", bytes(abc), "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {"sha224", bytes(two), "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
        {"md5", {}, "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5", bytes("message digest"), "f96b697d7cb7938d525a2f31aaf161d0"},
        {"md5", bytes("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
         "57edf4a22be3c955ac49da2e2107b67a"},
        {"md4", bytes(abc), "a448017aaf21d8525fc10ae87aa6729d"},
        {"md4", bytes("abcdefghijklmnopqrstuvwxyz"), "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"crc32c", bytes("123456789"), "839206e3"},
        {"crc32c", std::vector<u8>(32, 0), "aa36918a"},
        {"crc32c", std::vector<u8>(32, 0xff), "43aba862"},
    };
    for (const auto &c : cases) {
        struct crypto_shash *tfm = crypto_alloc_shash(c.alg, 0, 0);
        ASSERT_FALSE(IS_ERR(tfm)) << c.alg;
        for (size_t misalign : {0, 1, 3})
            for (size_t chunk : {size_t(1) << 30, size_t(7), size_t(64)}) {
                if (c.msg.size() > 100000 && chunk < 64)
                    continue;
                EXPECT_EQ(shash_hex(tfm, c.msg, misalign, chunk), c.digest)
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

struct CipherCase {
    const char *key, *plain, *cipher;
};

TEST(CipherVectors, AesFips197)
{
    crypto_started();
    const CipherCase cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
    };
    struct crypto_cipher *tfm = crypto_alloc_cipher("aes", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_cipher_tfm(tfm)), "aes-generic");
    for (const auto &c : cases) {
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
struct HmacCase {
    const char *alg;
    std::vector<u8> key, msg;
    const char *mac;
};

TEST(HmacVectors, Rfc2202And4231)
{
    crypto_started();
    const std::string what = "what do ya want for nothing?";
    const std::vector<u8> what_v(what.begin(), what.end());
    const std::string hi = "Hi There";
    const std::vector<u8> hi_v(hi.begin(), hi.end());
    const std::string big = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::vector<u8> big_v(big.begin(), big.end());
    const HmacCase cases[] = {
        {"hmac(md5)", std::vector<u8>(16, 0x0b), hi_v, "9294727a3638bb1c13f48ef8158bfc9d"},
        {"hmac(md5)", {'J', 'e', 'f', 'e'}, what_v, "750c783e6ab0b503eaa86e310a5db738"},
        {"hmac(sha1)", std::vector<u8>(20, 0x0b), hi_v, "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"hmac(sha1)", std::vector<u8>(80, 0xaa), big_v, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"hmac(sha256)", std::vector<u8>(20, 0x0b), hi_v,
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"hmac(sha256)", {'J', 'e', 'f', 'e'}, what_v,
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"hmac(sha256)", std::vector<u8>(131, 0xaa), big_v,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"hmac(sha224)", std::vector<u8>(20, 0x0b), hi_v,
         "896fb1128abbdf196832107cd49df33f47b4b1169912ba4f53684b22"},
    };
    for (const auto &c : cases) {
        struct crypto_shash *tfm = crypto_alloc_shash(c.alg, 0, 0);
        ASSERT_FALSE(IS_ERR(tfm)) << c.alg;
        std::vector<u8> key(c.key.size() + 1);
        std::copy(c.key.begin(), c.key.end(), key.begin() + 1);
        ASSERT_EQ(crypto_shash_setkey(tfm, key.data() + 1, (unsigned)c.key.size()), 0);
        for (size_t misalign : {0, 1})
            for (size_t chunk : {size_t(1000), size_t(5)})
                EXPECT_EQ(shash_hex(tfm, c.msg, misalign, chunk), c.mac) << c.alg;
        crypto_free_shash(tfm);
    }
}
} // namespace
