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

void check_case(const struct tv_aead &c, const std::vector<unsigned> &tag_sizes)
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
    for (const auto &c : tv_gcms)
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

TEST_F(Aead, CcmPublishedVectors)
{
    for (const auto &c : tv_ccms)
        check_case(c, {(unsigned)strlen(c.tag) / 2});
}

TEST_F(Aead, CcmRefusalsAndRfc4309)
{
    struct crypto_aead *tfm = crypto_alloc_aead("ccm(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm)), "ccm_base(ctr(aes-generic),aes-generic)");
    for (unsigned t : {5u, 2u, 18u})
        EXPECT_EQ(crypto_aead_setauthsize(tfm, t), -EINVAL) << t;
    auto key = unhex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
    ASSERT_EQ(crypto_aead_setkey(tfm, key.data(), 16), 0);
    for (u8 lp : {0, 8}) {
        std::vector<u8> iv(16);
        iv[0] = lp;
        EXPECT_EQ(run_aead(tfm, true, {}, std::vector<u8>(4), iv, 1000, false, 16).err, -EINVAL) << (int)lp;
    }
    /* A 2-byte length field holds at most 65535. */
    std::vector<u8> iv2 = unhex("0100000003020100a0a1a2a3a4a50000");
    EXPECT_EQ(run_aead(tfm, true, {}, std::vector<u8>(65535), iv2, 100000, false, 16).err, 0);
    EXPECT_EQ(run_aead(tfm, true, {}, std::vector<u8>(65536), iv2, 100000, false, 16).err, -EOVERFLOW);

    /* RFC 4309: salt from the key, L = 4; equal to CCM with that nonce. */
    auto msg = unhex("08090a0b0c0d0e0f101112131415161718191a1b1c1d1e");
    auto assoc = unhex("0001020304050607");
    AeadOut plain = run_aead(tfm, true, assoc, msg, unhex("03a1a2a30001020304050607"), 1000, false, 16);
    ASSERT_EQ(plain.err, 0);
    crypto_free_aead(tfm);

    struct crypto_aead *r = crypto_alloc_aead("rfc4309(ccm(aes))", 0, 0);
    ASSERT_FALSE(IS_ERR(r)) << PTR_ERR(r);
    std::vector<u8> k19(key);
    k19.push_back(0xa1);
    k19.push_back(0xa2);
    k19.push_back(0xa3);
    EXPECT_EQ(crypto_aead_setkey(r, k19.data(), 2), -EINVAL);
    ASSERT_EQ(crypto_aead_setkey(r, k19.data(), 19), 0);
    EXPECT_EQ(crypto_aead_setauthsize(r, 4), -EINVAL);
    AeadOut e = run_aead(r, true, assoc, msg, unhex("0001020304050607"), 7, false, 16);
    ASSERT_EQ(e.err, 0);
    EXPECT_EQ(hex(e.out.data(), e.out.size()), hex(plain.out.data(), plain.out.size()));
    EXPECT_EQ(run_aead(r, false, assoc, e.out, unhex("0001020304050607"), 7, true, 0).err, 0);
    crypto_free_aead(r);
}

TEST_F(Aead, IvGeneratorsOverBlockCiphers)
{
    /* Default wrapper names and flags. */
    struct crypto_ablkcipher *ctr = crypto_alloc_ablkcipher("ctr(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(ctr));
    struct crypto_alg *w = crypto_ablkcipher_tfm(ctr)->__crt_alg;
    EXPECT_STREQ(w->cra_driver_name, "ctr(aes-generic)");
    EXPECT_EQ(w->cra_flags & 0x2ff, 0x286u); /* chainiv, served asynchronously */
    crypto_free_ablkcipher(ctr);

    /* seqiv over rfc3686: salt xor big-endian sequence number. */
    auto key = unhex("ae6852f8121067cc4bf7a5765577f39e00000030");
    struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("seqiv(rfc3686(ctr(aes)))", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
    EXPECT_STREQ(crypto_ablkcipher_tfm(tfm)->__crt_alg->cra_name, "seqiv(rfc3686(ctr(aes)))");
    ASSERT_EQ(crypto_ablkcipher_setkey(tfm, key.data(), 20), 0);
    SgMsg src({16});
    src.fill(unhex("53696e676c6520626c6f636b206d7367"));
    auto *req = (struct skcipher_givcrypt_request *)kzalloc(
        sizeof(struct skcipher_givcrypt_request) + crypto_ablkcipher_reqsize(tfm), GFP_KERNEL);
    u8 giv[8], info[8] __attribute__((aligned(8)));
    skcipher_givcrypt_set_tfm(req, tfm);
    skcipher_givcrypt_set_callback(req, 0, nullptr, nullptr);
    skcipher_givcrypt_set_crypt(req, src.list(), src.list(), 16, info);
    skcipher_givcrypt_set_giv(req, giv, 0);
    ASSERT_EQ(crypto_skcipher_givencrypt(req), 0);
    /* Sequence 0 gives the salt itself; 1 differs from it in the last bit. */
    u8 salt[8];
    memcpy(salt, giv, 8);
    skcipher_givcrypt_set_giv(req, giv, 1);
    ASSERT_EQ(crypto_skcipher_givencrypt(req), 0);
    EXPECT_EQ(hex(giv, 7), hex(salt, 7));
    EXPECT_EQ(giv[7] ^ salt[7], 1);
    kfree(req);
    crypto_free_ablkcipher(tfm);
    EXPECT_EQ(PTR_ERR(crypto_alloc_ablkcipher("seqiv(ecb(arc4))", 0, 0)), -ENOENT);

    /* chainiv: each message starts from the last chaining value. */
    struct crypto_ablkcipher *c = crypto_alloc_ablkcipher("chainiv(ctr(aes))", 0, 0);
    ASSERT_FALSE(IS_ERR(c)) << PTR_ERR(c);
    u8 k16[16] = {};
    ASSERT_EQ(crypto_ablkcipher_setkey(c, k16, 16), 0);
    req = (struct skcipher_givcrypt_request *)kzalloc(
        sizeof(struct skcipher_givcrypt_request) + crypto_ablkcipher_reqsize(c), GFP_KERNEL);
    SgMsg m({48});
    u8 iv1[16], iv2[16], g1[16], g2[16];
    skcipher_givcrypt_set_tfm(req, c);
    skcipher_givcrypt_set_callback(req, 0, nullptr, nullptr);
    skcipher_givcrypt_set_crypt(req, m.list(), m.list(), 48, iv1);
    skcipher_givcrypt_set_giv(req, g1, 0);
    ASSERT_EQ(crypto_skcipher_givencrypt(req), 0);
    skcipher_givcrypt_set_crypt(req, m.list(), m.list(), 48, iv2);
    skcipher_givcrypt_set_giv(req, g2, 1);
    ASSERT_EQ(crypto_skcipher_givencrypt(req), 0);
    EXPECT_EQ(hex(g2, 16), hex(iv1, 16));
    kfree(req);
    crypto_free_ablkcipher(c);

    /* eseqiv over a cipher whose IV is not one block is refused. */
    EXPECT_TRUE(IS_ERR(crypto_alloc_ablkcipher("eseqiv(ctr(aes))", 0, 0)));
}

} // namespace
