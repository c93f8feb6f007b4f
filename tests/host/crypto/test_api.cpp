/* The registry, templates and the manager, seen through allocation by name;
 * the byte helpers and the request queue. */
#include "fixture.h"

namespace {

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        crypto_started();
        host::modules_requested.clear();
    }
};

/* A do-nothing single-block cipher to register under chosen names. */
void null_crypt(struct crypto_tfm *, u8 *d, const u8 *s) { memmove(d, s, 16); }
int null_setkey(struct crypto_tfm *, const u8 *, unsigned int) { return 0; }
struct crypto_alg make_cipher(const char *name, const char *driver, int priority)
{
    struct crypto_alg a;
    memset(&a, 0, sizeof(a));
    a.cra_flags = CRYPTO_ALG_TYPE_CIPHER;
    a.cra_blocksize = 16;
    a.cra_priority = priority;
    strcpy(a.cra_name, name);
    strcpy(a.cra_driver_name, driver);
    a.cra_u.cipher = {16, 16, null_setkey, null_crypt, null_crypt};
    return a;
}

TEST_F(Registry, UnknownNameFailsAfterModuleRequests)
{
    EXPECT_EQ(PTR_ERR(crypto_alloc_shash("nosuchhash", 0, 0)), -ENOENT);
    ASSERT_GE(host::modules_requested.size(), 2u);
    EXPECT_EQ(host::modules_requested[0], "crypto-nosuchhash");
    EXPECT_EQ(host::modules_requested[1], "crypto-nosuchhash-all");

    /* The needs-fallback bit in the mask only: no "-all" request. */
    host::modules_requested.clear();
    EXPECT_EQ(crypto_has_alg("nosuchcipher", 0, CRYPTO_ALG_NEED_FALLBACK), 0);
    EXPECT_EQ(host::modules_requested[0], "crypto-nosuchcipher");
    EXPECT_TRUE(std::find(host::modules_requested.begin(), host::modules_requested.end(),
                          "crypto-nosuchcipher-all") == host::modules_requested.end());

    /* Names the manager cannot parse, or templates it does not have. */
    for (const char *name : {"hmac(", "hmac()", "hmac(sha256", "hmac(sha256]", "nosuchtmpl(sha256)",
                             "hmac(nosuchhash)"})
        EXPECT_EQ(PTR_ERR(crypto_alloc_shash(name, 0, 0)), -ENOENT) << name;
}

TEST_F(Registry, TemplateInstanceIsBuiltOnDemandAndNamed)
{
    EXPECT_EQ(crypto_has_alg("hmac(sha256)", 0, 0), 1);
    struct crypto_shash *tfm = crypto_alloc_shash("hmac(sha256)", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_STREQ(crypto_tfm_alg_name(crypto_shash_tfm(tfm)), "hmac(sha256)");
    EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(tfm)), "hmac(sha256-generic)");
    crypto_free_shash(tfm);

    /* Characters after the closing parenthesis: the instance built does
     * not carry the asked name, so the lookup fails. */
    EXPECT_EQ(PTR_ERR(crypto_alloc_shash("hmac(sha1)xyz", 0, 0)), -ENOENT);
}

TEST_F(Registry, RegistrationChecksAndDefaults)
{
    struct crypto_alg bad[3] = {make_cipher("t-bad", "t-bad-1", 0), make_cipher("t-bad", "t-bad-2", 0),
                                make_cipher("t-bad", "t-bad-3", -1)};
    bad[0].cra_alignmask = 5;
    bad[1].cra_blocksize = 513;
    for (auto &a : bad)
        EXPECT_EQ(crypto_register_alg(&a), -EINVAL);

    std::string n55(55, 'n'), n56(56, 'm');
    struct crypto_alg longest = make_cipher(n55.c_str(), "", 0);
    struct crypto_alg toolong = make_cipher(n56.c_str(), "", 0);
    EXPECT_EQ(crypto_register_alg(&toolong), -ENAMETOOLONG);
    ASSERT_EQ(crypto_register_alg(&longest), 0);
    EXPECT_EQ(std::string(longest.cra_driver_name), n55 + "-generic");
    EXPECT_TRUE(longest.cra_flags & CRYPTO_ALG_TESTED);

    EXPECT_EQ(crypto_register_alg(&longest), -EEXIST);
    struct crypto_alg clash = make_cipher("t-other", n55.c_str(), 0);
    EXPECT_EQ(crypto_register_alg(&clash), -EEXIST);

    EXPECT_EQ(crypto_unregister_alg(&longest), 0);
    EXPECT_EQ(crypto_unregister_alg(&longest), -ENOENT);
}

TEST_F(Registry, LookupPrefersDriverNameThenPriorityThenNewest)
{
    struct crypto_alg low = make_cipher("t-cipher", "t-cipher-low", 100);
    struct crypto_alg high = make_cipher("t-cipher", "t-cipher-high", 200);
    struct crypto_alg high2 = make_cipher("t-cipher", "t-cipher-high2", 200);
    ASSERT_EQ(crypto_register_alg(&low), 0);
    ASSERT_EQ(crypto_register_alg(&high), 0);
    ASSERT_EQ(crypto_register_alg(&high2), 0);

    struct {
        const char *name;
        const char *driver;
    } cases[] = {{"t-cipher", "t-cipher-high2"}, {"t-cipher-low", "t-cipher-low"}, {"t-cipher-high", "t-cipher-high"}};
    for (const auto &c : cases) {
        int before = low.cra_refcnt;
        struct crypto_cipher *tfm = crypto_alloc_cipher(c.name, 0, 0);
        ASSERT_FALSE(IS_ERR(tfm));
        EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_cipher_tfm(tfm)), c.driver);
        crypto_free_cipher(tfm);
        EXPECT_EQ(low.cra_refcnt, before);
    }

    /* Internal algorithms are found only when asked for. */
    struct crypto_alg internal = make_cipher("t-internal", "t-internal-x", 0);
    internal.cra_flags |= CRYPTO_ALG_INTERNAL;
    ASSERT_EQ(crypto_register_alg(&internal), 0);
    EXPECT_EQ(crypto_has_alg("t-internal", 0, 0), 0);
    EXPECT_EQ(crypto_has_alg("t-internal", CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL), 1);

    for (auto *a : {&low, &high, &high2, &internal})
        EXPECT_EQ(crypto_unregister_alg(a), 0);
}

TEST_F(Registry, BetterImplementationReplacesInstancesBuiltOnTheOldOne)
{
    struct crypto_shash *old_tfm = crypto_alloc_shash("hmac(md5)", 0, 0);
    ASSERT_FALSE(IS_ERR(old_tfm));
    struct crypto_alg *old_inst = crypto_shash_tfm(old_tfm)->__crt_alg;

    /* A second md5 of higher priority: the registered hmac(md5) goes, the
     * transform in use keeps working, the next allocation builds anew. */
    struct crypto_shash *md5 = crypto_alloc_shash("md5", 0, 0);
    struct shash_alg better = *crypto_shash_alg(md5);
    crypto_free_shash(md5);
    memset(&better.base.cra_list, 0, sizeof(better.base.cra_list));
    strcpy(better.base.cra_driver_name, "md5-better");
    better.base.cra_priority = 300;
    ASSERT_EQ(crypto_register_shash(&better), 0);
    EXPECT_TRUE(old_inst->cra_flags & CRYPTO_ALG_DEAD);

    struct crypto_shash *new_tfm = crypto_alloc_shash("hmac(md5)", 0, 0);
    ASSERT_FALSE(IS_ERR(new_tfm));
    EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(new_tfm)), "hmac(md5-better)");
    const u8 key[] = "Jefe";
    ASSERT_EQ(crypto_shash_setkey(old_tfm, key, 4), 0);
    EXPECT_EQ(shash_hex(old_tfm, std::vector<u8>({'w', 'h', 'a', 't', ' ', 'd', 'o', ' ', 'y', 'a', ' ',
                                                 'w', 'a', 'n', 't', ' ', 'f', 'o', 'r', ' ', 'n', 'o',
                                                 't', 'h', 'i', 'n', 'g', '?'}),
                        0, 64),
              "750c783e6ab0b503eaa86e310a5db738");
    crypto_free_shash(old_tfm);

    /* Unregistering the better md5 takes its hmac instance along. */
    struct crypto_alg *new_inst = crypto_shash_tfm(new_tfm)->__crt_alg;
    crypto_free_shash(new_tfm);
    EXPECT_EQ(crypto_unregister_shash(&better), 0);
    (void)new_inst;
    struct crypto_shash *again = crypto_alloc_shash("hmac(md5)", 0, 0);
    ASSERT_FALSE(IS_ERR(again));
    EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_shash_tfm(again)), "hmac(md5-generic)");
    crypto_free_shash(again);
}

TEST(ByteHelpers, MemneqXorInc)
{
    u8 a[16] = {}, b[16] = {};
    EXPECT_EQ(__crypto_memneq(a, b, 16), 0u);
    b[15] = 1;
    EXPECT_NE(__crypto_memneq(a, b, 16), 0u);
    EXPECT_NE(__crypto_memneq(a, b, 17 - 1 + 0), 0u);
    EXPECT_EQ(__crypto_memneq(a, b, 0), 0u);
    EXPECT_EQ(crypto_memneq(a, b, 15), 0);

    u8 x[7] = {1, 2, 3, 4, 5, 6, 7}, y[7] = {1, 1, 1, 1, 1, 1, 1};
    crypto_xor(x, y, 7);
    EXPECT_EQ(hex(x, 7), "00030205040706");

    struct {
        const char *in, *out;
    } inc[] = {{"000000000000000000000000ffffffff", "00000000000000000000000100000000"},
               {"01ffff", "020000"},
               {"ffffffffff", "0000000000"}};
    for (const auto &c : inc) {
        auto v = unhex(c.in);
        crypto_inc(v.data(), (unsigned)v.size());
        EXPECT_EQ(hex(v.data(), v.size()), c.out);
    }
}

TEST(ByteHelpers, QueueLimitAndBacklog)
{
    struct crypto_queue q;
    crypto_init_queue(&q, 2);
    struct crypto_async_request r[4] = {};
    r[3].flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
    EXPECT_EQ(crypto_enqueue_request(&q, &r[0]), -EINPROGRESS);
    EXPECT_EQ(crypto_enqueue_request(&q, &r[1]), -EINPROGRESS);
    EXPECT_EQ(crypto_enqueue_request(&q, &r[2]), -EBUSY);
    EXPECT_EQ(q.qlen, 2u);
    EXPECT_EQ(crypto_enqueue_request(&q, &r[3]), -EBUSY);
    EXPECT_EQ(q.backlog, &r[3].list);
    EXPECT_EQ(crypto_dequeue_request(&q), &r[0]);
    EXPECT_EQ(q.backlog, &q.list);
    EXPECT_EQ(crypto_dequeue_request(&q), &r[1]);
    EXPECT_EQ(crypto_dequeue_request(&q), &r[3]);
    EXPECT_EQ(crypto_dequeue_request(&q), nullptr);
}

} // namespace
