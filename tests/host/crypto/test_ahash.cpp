/* The asynchronous hash front end, its hash walk, the adapter serving
 * synchronous hashes, and the older hash interface. */
#include "fixture.h"

namespace {

class Ahash : public ::testing::Test {
protected:
    void SetUp() override
    {
        crypto_started();
        host::arena_reset();
    }
};

std::string ahash_digest_hex(struct crypto_ahash *tfm, SgMsg &m, unsigned nbytes, size_t result_off,
                             bool finup)
{
    struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
    req->priv = nullptr;
    u8 out[80];
    ahash_request_set_callback(req, 0, nullptr, nullptr);
    ahash_request_set_crypt(req, m.list(), out + result_off, nbytes);
    int err;
    if (finup)
        err = crypto_ahash_init(req) ?: crypto_ahash_finup(req);
    else
        err = crypto_ahash_digest(req);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(req->priv, nullptr);
    EXPECT_EQ(req->result, out + result_off);
    ahash_request_free(req);
    return hex(out + result_off, crypto_ahash_digestsize(tfm));
}

TEST_F(Ahash, SynchronousHashesThroughTheAdapter)
{
    const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    std::vector<u8> msg(two.begin(), two.end());
    struct crypto_ahash *tfm = crypto_alloc_ahash("sha256", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_EQ(crypto_ahash_reqsize(tfm), sizeof(struct shash_desc) + sizeof(u32) * 8 + sizeof(u64) + 64);
    u8 key[4] = {};
    EXPECT_EQ(crypto_ahash_setkey(tfm, key, 4), -ENOSYS);

    for (auto split : {std::vector<size_t>{56}, std::vector<size_t>{5, 50, 1}, SgMsg::pieces(56, 3)}) {
        SgMsg m(split, 4093);
        m.fill(msg);
        for (bool finup : {false, true})
            for (size_t off : {0, 1})
                EXPECT_EQ(ahash_digest_hex(tfm, m, 56, off, finup),
                          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    }
    SgMsg empty({16});
    EXPECT_EQ(ahash_digest_hex(tfm, empty, 0, 0, true),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    crypto_free_ahash(tfm);
}

/* A native asynchronous hash without finup that records the walk. */
std::vector<int> pieces_seen;
std::vector<unsigned> offsets_seen;
u32 flags_at_final;
int rec_init(struct ahash_request *) { return 0; }
int rec_update(struct ahash_request *req)
{
    struct crypto_hash_walk walk;
    int n;
    for (n = crypto_hash_walk_first(req, &walk); n > 0; n = crypto_hash_walk_done(&walk, 0)) {
        pieces_seen.push_back(n);
        offsets_seen.push_back(walk.offset);
    }
    return n;
}
int rec_final(struct ahash_request *req)
{
    flags_at_final = req->base.flags;
    memset(req->result, 0xab, 4);
    return 0;
}

TEST_F(Ahash, WalkPiecesAndTheDefaultFinup)
{
    struct ahash_alg alg;
    memset(&alg, 0, sizeof(alg));
    alg.init = rec_init;
    alg.update = rec_update;
    alg.final = rec_final;
    alg.digest = rec_update;
    alg.halg.digestsize = 4;
    alg.halg.statesize = 1;
    alg.halg.base.cra_alignmask = 3;
    alg.halg.base.cra_priority = 1;
    strcpy(alg.halg.base.cra_name, "test-ahash");
    ASSERT_EQ(crypto_register_ahash(&alg), 0);
    struct crypto_ahash *tfm = crypto_alloc_ahash("test-ahash", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));

    struct {
        std::vector<size_t> entries;
        size_t offset;
        unsigned nbytes;
        std::vector<int> pieces;
    } cases[] = {
        /* 6000 bytes from offset 100: 3996 to the page end, then 2004. */
        {{6000}, 100, 6000, {3996, 2004}},
        /* Offset 2 with alignmask 3: 2 bytes, then aligned pieces. */
        {{10}, 2, 10, {2, 8}},
        /* An entry longer than the request is cut to it. */
        {{100, 100}, 0, 120, {100, 20}},
        {{16}, 0, 0, {}},
    };
    for (auto &c : cases) {
        SgMsg m(c.entries, c.offset);
        struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
        req->priv = nullptr;
        u8 out[8];
        ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, nullptr, nullptr);
        ahash_request_set_crypt(req, m.list(), out + 1, c.nbytes);
        pieces_seen.clear();
        offsets_seen.clear();
        flags_at_final = ~0u;
        EXPECT_EQ(crypto_ahash_finup(req), 0);
        EXPECT_EQ(pieces_seen, c.pieces);
        EXPECT_EQ(flags_at_final & CRYPTO_TFM_REQ_MAY_SLEEP, 0u);
        EXPECT_EQ(hex(out + 1, 4), "abababab");
        EXPECT_EQ(req->priv, nullptr);
        EXPECT_EQ(req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP, 0u);
        ahash_request_free(req);
    }
    EXPECT_EQ(offsets_seen.size(), 0u);
    crypto_free_ahash(tfm);
    EXPECT_EQ(crypto_unregister_ahash(&alg), 0);
}

TEST_F(Ahash, OlderInterfaceOverCmac)
{
    /* Allocated as the Bluetooth security manager does: type 8, mask 142. */
    struct crypto_tfm *tfm = crypto_alloc_base("cmac(aes)", CRYPTO_ALG_TYPE_HASH, 142);
    ASSERT_FALSE(IS_ERR(tfm));
    auto *hash = (struct crypto_hash *)tfm;
    auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    auto msg = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411");
    ASSERT_EQ(tfm->crt_hash.setkey(hash, key.data(), 16), 0);
    for (auto split : {std::vector<size_t>{40}, std::vector<size_t>{13, 27}}) {
        SgMsg m(split, 4090);
        m.fill(msg);
        struct hash_desc desc = {hash, 0};
        u8 out[16];
        ASSERT_EQ(tfm->crt_hash.digest(&desc, m.list(), 40, out), 0);
        EXPECT_EQ(hex(out, 16), "dfa66747de9ae63030ca32611497c827");
    }
    crypto_free_tfm(tfm);
}

} // namespace
