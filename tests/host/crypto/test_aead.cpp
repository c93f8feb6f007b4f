/* AEAD front ends and modes with the published vectors: GCM, RFC 4106,
 * RFC 4543, CCM, RFC 4309; the IV generators over them. */
#include "fixture.h"
#include <crypto/internal/aead.h>
#include <crypto/internal/skcipher.h>
#include <crypto/rng.h>

namespace {

class Aead : public ::testing::Test {
protected:
    void SetUp() override
    {
        crypto_started();
        host::arena_reset();
    }
};

struct AeadOut {
    int err;
    std::vector<u8> out;
    std::vector<u8> iv_after;
};

/* One request with the associated data and the payload each spread over
 * entries of the given size; the output list is separate unless in_place. */
AeadOut run_aead(struct crypto_aead *tfm, bool enc, const std::vector<u8> &assoc, const std::vector<u8> &in,
                 const std::vector<u8> &iv, size_t piece, bool in_place, size_t out_extra)
{
    size_t outlen = in.size() + out_extra;
    SgMsg a(assoc.empty() ? std::vector<size_t>{0} : SgMsg::pieces(assoc.size(), piece), 1);
    a.fill(assoc);
    SgMsg src(in_place ? SgMsg::pieces((std::max)(outlen, in.size()), piece)
                       : (in.empty() ? std::vector<size_t>{0} : SgMsg::pieces(in.size(), piece)),
              3);
    src.fill(in);
    SgMsg dst(outlen ? SgMsg::pieces(outlen, piece + 1) : std::vector<size_t>{0}, 2);
    std::vector<u8> ivbuf(iv);
    ivbuf.resize(16);

    struct aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
    aead_request_set_callback(req, 0, nullptr, nullptr);
    aead_request_set_assoc(req, a.list(), (unsigned)assoc.size());
    aead_request_set_crypt(req, src.list(), in_place ? src.list() : dst.list(), (unsigned)in.size(),
                           ivbuf.data());
    AeadOut r;
    r.err = enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
    r.out = in_place ? src.gather(outlen) : dst.gather(outlen);
    r.iv_after = ivbuf;
    aead_request_free(req);
    return r;
}

struct AeadCase {
    const char *alg;
    const char *key, *iv, *assoc, *pt, *ct, *tag;
};

const AeadCase gcm_cases[] = {
    {"gcm(aes)", "00000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "58e2fccefa7e3061367f1d57a4e7455a"},
    {"gcm(aes)", "00000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"gcm(aes)", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"gcm(aes)", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"gcm(aes)", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"gcm(aes)", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"gcm(aes)", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    /* RFC 4106 over the same mode: salt cafebabe from the key, IV facedbaddecaf888. */
    {"rfc4106(gcm(aes))", "feffe9928665731c6d6a8f9467308308cafebabe", "facedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
};

void check_case(const AeadCase &c, const std::vector<unsigned> &tag_sizes)
{
    struct crypto_aead *tfm = crypto_alloc_aead(c.alg, 0, 0);
    ASSERT_FALSE(IS_ERR(tfm)) << c.alg << " " << PTR_ERR(tfm);
    auto key = unhex(c.key), iv = unhex(c.iv), assoc = unhex(c.assoc), pt = unhex(c.pt);
    ASSERT_EQ(crypto_aead_setkey(tfm, key.data(), (unsigned)key.size()), 0) << c.alg;
    for (unsigned t : tag_sizes) {
        ASSERT_EQ(crypto_aead_setauthsize(tfm, t), 0) << c.alg << " " << t;
        std::string want = std::string(c.ct) + std::string(c.tag).substr(0, 2 * t);
        for (size_t piece : {size_t(1000), size_t(7), size_t(16)})
            for (bool in_place : {false, true}) {
                AeadOut e = run_aead(tfm, true, assoc, pt, iv, piece, in_place, t);
                EXPECT_EQ(e.err, 0) << c.alg;
                EXPECT_EQ(hex(e.out.data(), e.out.size()), want) << c.alg << " tag " << t << " piece " << piece;
                auto ct = unhex(want);
                AeadOut d = run_aead(tfm, false, assoc, ct, iv, piece, in_place, 0);
                EXPECT_EQ(d.err, 0) << c.alg;
                EXPECT_EQ(hex(d.out.data(), pt.size()), c.pt) << c.alg;
                /* Any flipped bit of ciphertext, tag or associated data. */
                for (size_t bit : {size_t(0), ct.size() * 8 - 1}) {
                    auto bad = ct;
                    bad[bit / 8] ^= (u8)(1 << (bit % 8));
                    EXPECT_EQ(run_aead(tfm, false, assoc, bad, iv, piece, in_place, 0).err, -EBADMSG) << c.alg;
                }
                if (!assoc.empty()) {
                    auto bad = assoc;
                    bad[assoc.size() / 2] ^= 0x10;
                    EXPECT_EQ(run_aead(tfm, false, bad, ct, iv, piece, in_place, 0).err, -EBADMSG) << c.alg;
                }
            }
    }
    crypto_free_aead(tfm);
}

TEST_F(Aead, GcmSpecificationVectors)
{
    for (const auto &c : gcm_cases)
        check_case(c, std::string(c.alg) == "gcm(aes)" ? std::vector<unsigned>{16, 4, 8, 12, 13, 15}
                                                       : std::vector<unsigned>{16, 8, 12});
}

TEST_F(Aead, GcmTagSizesCounterAndRefusals)
{
    struct crypto_aead *tfm = crypto_alloc_aead("gcm(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm)), "gcm_base(ctr(aes-generic),ghash-generic)");
    for (unsigned t : {5u, 9u, 17u, 0u})
        EXPECT_EQ(crypto_aead_setauthsize(tfm, t), -EINVAL) << t;
    EXPECT_EQ(crypto_aead_authsize(tfm), 16u);
    u8 key[16] = {};
    ASSERT_EQ(crypto_aead_setkey(tfm, key, 16), 0);
    /* The IV buffer ends holding the next counter: J0 + 1 + two blocks. */
    AeadOut e = run_aead(tfm, true, {}, std::vector<u8>(20), unhex("cafebabefacedbaddecaf888"), 16, false, 16);
    EXPECT_EQ(hex(e.iv_after.data(), 16), "cafebabefacedbaddecaf88800000004");
    /* Shorter than a tag. */
    EXPECT_EQ(run_aead(tfm, false, {}, std::vector<u8>(7), std::vector<u8>(12), 16, false, 0).err, -EINVAL);
    struct aead_givcrypt_request greq;
    memset(&greq, 0, sizeof(greq));
    aead_givcrypt_set_tfm(&greq, tfm);
    EXPECT_EQ(crypto_aead_givencrypt(&greq), -ENOSYS);
    crypto_free_aead(tfm);

    EXPECT_EQ(PTR_ERR(crypto_alloc_aead("gcm(des)", 0, 0)), -ENOENT);
}

TEST_F(Aead, Rfc4106WrapperAndItsIvGenerator)
{
    struct crypto_aead *tfm = crypto_alloc_aead("rfc4106(gcm(aes))", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    /* The default seqiv wrapper: same names, IV-generating flags. */
    struct crypto_alg *alg = crypto_aead_tfm(tfm)->__crt_alg;
    EXPECT_STREQ(alg->cra_name, "rfc4106(gcm(aes))");
    EXPECT_STREQ(alg->cra_driver_name, "rfc4106(gcm_base(ctr(aes-generic),ghash-generic))");
    EXPECT_EQ(alg->cra_flags & 0x27f, 0x203u);
    EXPECT_EQ(crypto_aead_setauthsize(tfm, 12), 0);
    EXPECT_EQ(crypto_aead_crt(crypto_aead_crt(tfm)->base)->authsize, 12u);
    EXPECT_EQ(crypto_aead_setauthsize(tfm, 4), -EINVAL);
    EXPECT_EQ(crypto_aead_setauthsize(tfm, 16), 0);

    auto key = unhex("feffe9928665731c6d6a8f9467308308cafebabe");
    ASSERT_EQ(crypto_aead_setkey(tfm, key.data(), 20), 0);
    u8 k3[3] = {};
    EXPECT_EQ(crypto_aead_setkey(tfm, k3, 3), -EINVAL);
    ASSERT_EQ(crypto_aead_setkey(tfm, key.data(), 20), 0);

    /* seqiv: IV = salt xor big-endian sequence number; the payload is
     * encrypted under it. */
    SgMsg src({16}), a({8});
    std::vector<u8> zero(16);
    src.fill(zero);
    struct aead_givcrypt_request *greq = (struct aead_givcrypt_request *)kzalloc(
        sizeof(*greq) + crypto_aead_reqsize(tfm), GFP_KERNEL);
    u8 giv[8], iv[16] __attribute__((aligned(8)));
    aead_givcrypt_set_tfm(greq, tfm);
    aead_givcrypt_set_callback(greq, 0, nullptr, nullptr);
    aead_givcrypt_set_assoc(greq, a.list(), 8);
    aead_givcrypt_set_crypt(greq, src.list(), src.list(), 0, iv);
    aead_givcrypt_set_giv(greq, giv, 1);
    ASSERT_EQ(crypto_aead_givencrypt(greq), 0);
    u8 giv2[8];
    aead_givcrypt_set_giv(greq, giv2, 2);
    ASSERT_EQ(crypto_aead_givencrypt(greq), 0);
    /* Consecutive numbers differ only in the last bit. */
    EXPECT_EQ(hex(giv, 7), hex(giv2, 7));
    EXPECT_EQ(giv[7] ^ giv2[7], 1 ^ 2);
    kfree(greq);
    crypto_free_aead(tfm);
}

TEST_F(Aead, Rfc4543AuthenticatesWithoutEncrypting)
{
    auto key = unhex("feffe9928665731c6d6a8f9467308308cafebabe");
    auto iv = unhex("facedbaddecaf888");
    auto assoc = unhex("feedfacedeadbeef");
    auto pt = unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da");

    /* The same tag from GCM with A || IV || P as associated data. */
    struct crypto_aead *gcm = crypto_alloc_aead("gcm(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(gcm));
    ASSERT_EQ(crypto_aead_setkey(gcm, key.data(), 16), 0);
    std::vector<u8> all(assoc);
    all.insert(all.end(), iv.begin(), iv.end());
    all.insert(all.end(), pt.begin(), pt.end());
    AeadOut g = run_aead(gcm, true, all, {}, unhex("cafebabefacedbaddecaf888"), 1000, false, 16);
    ASSERT_EQ(g.err, 0);
    crypto_free_aead(gcm);

    struct crypto_aead *tfm = crypto_alloc_aead("rfc4543(gcm(aes))", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_EQ(crypto_aead_setauthsize(tfm, 12), -EINVAL);
    ASSERT_EQ(crypto_aead_setkey(tfm, key.data(), 20), 0);
    for (bool in_place : {false, true}) {
        AeadOut e = run_aead(tfm, true, assoc, pt, iv, 1000, in_place, 16);
        ASSERT_EQ(e.err, 0);
        EXPECT_EQ(hex(e.out.data(), pt.size()), hex(pt.data(), pt.size()));
        EXPECT_EQ(hex(e.out.data() + pt.size(), 16), hex(g.out.data(), 16));
        AeadOut d = run_aead(tfm, false, assoc, e.out, iv, 1000, in_place, 0);
        EXPECT_EQ(d.err, 0);
        auto bad = e.out;
        bad[3] ^= 1;
        EXPECT_EQ(run_aead(tfm, false, assoc, bad, iv, 1000, in_place, 0).err, -EBADMSG);
    }
    crypto_free_aead(tfm);
}

} // namespace
