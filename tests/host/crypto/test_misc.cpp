/* The null algorithms, the random-number generators, the partial
 * compression front end and the algorithm listing. */
#include "fixture.h"
#include <crypto/compress.h>
#include <crypto/rng.h>

namespace {

class Misc : public ::testing::Test {
protected:
    void SetUp() override { crypto_started(); }
};

TEST_F(Misc, NullAlgorithmsCopyAndRefuse)
{
    struct crypto_blkcipher *ecb = crypto_alloc_blkcipher("ecb(cipher_null)", 0, 0);
    ASSERT_FALSE(IS_ERR(ecb));
    std::vector<u8> data(100);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (u8)(i * 7);
    SgMsg src({30, 50, 20}), dst({100}, 1);
    src.fill(data);
    struct blkcipher_desc desc = {ecb, nullptr, 0};
    EXPECT_EQ(crypto_blkcipher_encrypt_iv(&desc, dst.list(), src.list(), 100), 0);
    EXPECT_EQ(dst.gather(100), data);
    EXPECT_EQ(crypto_blkcipher_encrypt_iv(&desc, src.list(), src.list(), 100), 0);
    EXPECT_EQ(src.gather(100), data);
    crypto_free_blkcipher(ecb);

    struct crypto_comp *comp = crypto_alloc_comp("compress_null", 0, 0);
    ASSERT_FALSE(IS_ERR(comp));
    u8 out[100];
    unsigned int dlen = 100;
    EXPECT_EQ(crypto_comp_compress(comp, data.data(), 100, out, &dlen), 0);
    EXPECT_EQ(dlen, 100u);
    dlen = 99;
    EXPECT_EQ(crypto_comp_compress(comp, data.data(), 100, out, &dlen), -EINVAL);
    crypto_free_comp(comp);

    struct crypto_shash *dn = crypto_alloc_shash("digest_null", 0, 0);
    ASSERT_FALSE(IS_ERR(dn));
    EXPECT_EQ(crypto_shash_digestsize(dn), 0u);
    EXPECT_EQ(shash_hex(dn, data, 0, 7), "");
    crypto_free_shash(dn);

    struct crypto_cipher *c = crypto_alloc_cipher("cipher_null", 0, 0);
    ASSERT_FALSE(IS_ERR(c));
    EXPECT_EQ(crypto_cipher_setkey(c, out, 1), -EINVAL);
    crypto_free_cipher(c);
}

TEST_F(Misc, DefaultGeneratorIsSharedAndReleased)
{
    struct crypto_rng *before = crypto_default_rng;
    ASSERT_EQ(crypto_get_default_rng(), 0);
    struct crypto_rng *first = crypto_default_rng;
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(crypto_get_default_rng(), 0);
    EXPECT_EQ(crypto_default_rng, first);
    crypto_put_default_rng();
    EXPECT_EQ(crypto_default_rng, first);
    crypto_put_default_rng();
    EXPECT_EQ(crypto_default_rng, before);

    struct crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
    ASSERT_FALSE(IS_ERR(rng));
    EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_rng_tfm(rng)), "krng");
    u8 buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(crypto_rng_get_bytes(rng, buf, 0), 0);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(crypto_rng_get_bytes(rng, buf, 8), 0);
    crypto_free_rng(rng);
}

int pcomp_noop(struct crypto_pcomp *) { return 0; }

TEST_F(Misc, PartialCompressionFrontEnd)
{
    struct pcomp_alg alg;
    memset(&alg, 0, sizeof(alg));
    alg.compress_init = pcomp_noop;
    strcpy(alg.base.cra_name, "test-pcomp");
    ASSERT_EQ(crypto_register_pcomp(&alg), 0);
    EXPECT_EQ(alg.base.cra_flags & CRYPTO_ALG_TYPE_MASK, (u32)CRYPTO_ALG_TYPE_PCOMPRESS);
    struct crypto_pcomp *tfm = crypto_alloc_pcomp("test-pcomp", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_EQ(crypto_pcomp_alg(tfm)->compress_init(tfm), 0);

    std::vector<char> text(1 << 16);
    size_t n = crypto_proc_text(text.data(), text.size());
    std::string listing(text.data(), n);
    EXPECT_NE(listing.find("name         : test-pcomp\n"), std::string::npos);
    EXPECT_NE(listing.find("type         : pcomp\n\n"), std::string::npos);
    crypto_free_pcomp(tfm);
    EXPECT_EQ(crypto_unregister_pcomp(&alg), 0);
}

/* The block of one entry in the listing, found by driver name. */
std::string listing_block(const std::string &listing, const std::string &driver)
{
    size_t d = listing.find("driver       : " + driver + "\n");
    if (d == std::string::npos)
        return "";
    size_t start = listing.rfind("name ", d);
    size_t end = listing.find("\n\n", d);
    return listing.substr(start, end + 2 - start);
}

TEST_F(Misc, AlgorithmListingText)
{
    struct crypto_blkcipher *blk = crypto_alloc_blkcipher("ecb(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(blk));
    std::vector<char> text(1 << 17);
    std::string listing(text.data(), crypto_proc_text(text.data(), text.size()));

    EXPECT_EQ(listing_block(listing, "sha256-generic"), "name         : sha256\n"
                                                         "driver       : sha256-generic\n"
                                                         "module       : kernel\n"
                                                         "priority     : 0\n"
                                                         "refcnt       : 1\n"
                                                         "selftest     : passed\n"
                                                         "internal     : no\n"
                                                         "type         : shash\n"
                                                         "blocksize    : 64\n"
                                                         "digestsize   : 32\n"
                                                         "\n");
    /* Its reference count depends on the IV generators alive: not compared. */
    std::string krng = listing_block(listing, "krng");
    size_t rc = krng.find("refcnt       : ");
    ASSERT_NE(rc, std::string::npos);
    krng.erase(rc, krng.find('\n', rc) + 1 - rc);
    EXPECT_EQ(krng, "name         : stdrng\n"
                                               "driver       : krng\n"
                                               "module       : kernel\n"
                                               "priority     : 200\n"
                                               "selftest     : passed\n"
                                               "internal     : no\n"
                                               "type         : rng\n"
                                               "seedsize     : 0\n"
                                               "\n");
    std::string ecb = listing_block(listing, "ecb(aes-generic)");
    EXPECT_NE(ecb.find("type         : blkcipher\nblocksize    : 16\nmin keysize  : 16\n"
                       "max keysize  : 32\nivsize       : 0\ngeniv        : <default>\n\n"),
              std::string::npos)
        << ecb;
    EXPECT_EQ(ecb.find("async"), std::string::npos);
    std::string des = listing_block(listing, "des-generic");
    EXPECT_NE(des.find("type         : cipher\nblocksize    : 8\nmin keysize  : 8\nmax keysize  : 8\n\n"),
              std::string::npos)
        << des;
    /* Newest first: the instance built above precedes the generic AES. */
    EXPECT_LT(listing.find("driver       : ecb(aes-generic)"), listing.find("driver       : aes-generic"));
    crypto_free_blkcipher(blk);
}

} // namespace
