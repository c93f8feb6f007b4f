/* The scatter-list and block-cipher walks, and the block ciphers and
 * stream ciphers over them with the published vectors. */
#include "fixture.h"
#include <crypto/des.h>
#include <crypto/internal/skcipher.h>

namespace {

class Skcipher : public ::testing::Test {
protected:
    void SetUp() override
    {
        crypto_started();
        host::arena_reset();
        host::pages_flushed = 0;
    }
};

std::vector<u8> seq_bytes(size_t n, u8 start = 0)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (u8)(start + i);
    return v;
}

TEST_F(Skcipher, ScatterWalkCopiesAcrossPagesAndFlushesOnlyWrites)
{
    SgMsg m({8192});
    auto data = seq_bytes(8192);
    m.fill(data);

    struct scatter_walk walk;
    scatterwalk_start(&walk, m.list());
    EXPECT_EQ(scatterwalk_pagelen(&walk), 4096u);
    scatterwalk_advance(&walk, 4090);
    EXPECT_EQ(scatterwalk_pagelen(&walk), 6u);
    u8 buf[10];
    scatterwalk_copychunks(buf, &walk, 10, 0);
    EXPECT_EQ(hex(buf, 10), hex(data.data() + 4090, 10));
    EXPECT_EQ(walk.offset, 4100u);
    EXPECT_EQ(host::pages_flushed, 0u);

    u8 ones[10];
    memset(ones, 0x11, sizeof(ones));
    scatterwalk_map_and_copy(ones, m.list(), 4090, 10, 1);
    EXPECT_EQ(host::pages_flushed, 2u);
    EXPECT_EQ(m.parts[0][4089], data[4089]);
    EXPECT_EQ(m.parts[0][4090], 0x11);
    EXPECT_EQ(m.parts[0][4099], 0x11);
    EXPECT_EQ(m.parts[0][4100], data[4100]);
}

TEST_F(Skcipher, MapAndCopyFindsTheEntryHoldingStart)
{
    SgMsg m({16, 16, 16});
    m.fill(seq_bytes(48));
    u8 buf[20];
    scatterwalk_map_and_copy(buf, m.list(), 16, 20, 0);
    EXPECT_EQ(hex(buf, 20), hex(seq_bytes(20, 16).data(), 20));
    /* Nothing happens for length 0, whatever the start. */
    scatterwalk_map_and_copy(buf, m.list(), 1000, 0, 1);

    struct {
        int bytes, entries;
    } cases[] = {{8, -1}, {16, 1}, {20, 2}, {32, 2}, {40, -1}, {48, 3}, {49, 3}};
    for (auto c : cases)
        EXPECT_EQ(scatterwalk_bytes_sglen(m.list(), c.bytes), c.entries) << c.bytes;
}

/* Runs one direction of a synchronous block cipher over a list with the
 * given entry lengths; returns the output and the final IV. */
std::pair<std::vector<u8>, std::vector<u8>> run_blk(struct crypto_blkcipher *tfm, bool enc,
                                                    const std::vector<u8> &in, const std::vector<u8> &iv,
                                                    const std::vector<size_t> &src_split,
                                                    const std::vector<size_t> &dst_split, size_t dst_off,
                                                    bool in_place, size_t iv_off, int *err_out = nullptr)
{
    host::arena_reset();
    SgMsg src(src_split, 0), dst(dst_split, dst_off);
    src.fill(in);
    u8 ivbuf[64];
    if (!iv.empty())
        memcpy(ivbuf + iv_off, iv.data(), iv.size());
    struct blkcipher_desc desc = {tfm, ivbuf + iv_off, 0};
    struct scatterlist *d = in_place ? src.list() : dst.list();
    int err = enc ? crypto_blkcipher_encrypt_iv(&desc, d, src.list(), (unsigned)in.size())
                  : crypto_blkcipher_decrypt_iv(&desc, d, src.list(), (unsigned)in.size());
    if (err_out)
        *err_out = err;
    else
        EXPECT_EQ(err, 0);
    auto out = in_place ? src.gather(in.size()) : dst.gather(in.size());
    return {out, std::vector<u8>(ivbuf + iv_off, ivbuf + iv_off + iv.size())};
}

TEST_F(Skcipher, PublishedVectorsThroughTheBlockCipherWalk)
{
    for (const auto &c : tv_skciphers) {
        auto key = unhex(c.key), iv = unhex(c.iv), pt = unhex(c.pt), ct = unhex(c.ct);
        /* Entry layouts: one piece, blocks split across entries, 3-byte
         * pieces, and a misaligned destination. */
        struct Layout {
            std::vector<size_t> src, dst;
            size_t dst_off;
            bool in_place;
            size_t iv_off;
        } layouts[] = {
            {{pt.size()}, {pt.size()}, 0, false, 0},
            {SgMsg::pieces(pt.size(), 20), SgMsg::pieces(pt.size(), 12), 0, false, 1},
            {SgMsg::pieces(pt.size(), 3), {pt.size()}, 1, false, 3},
            {SgMsg::pieces(pt.size(), 5), {}, 0, true, 0},
        };
        for (const auto &l : layouts) {
            /* The keystream ciphers keep their position: key afresh. */
            struct crypto_blkcipher *tfm = crypto_alloc_blkcipher(c.name, 0, 0);
            ASSERT_FALSE(IS_ERR(tfm)) << c.name;
            /* Every other layout gets its key at an odd address. */
            std::vector<u8> odd(key.size() + 1);
            memcpy(odd.data() + 1, key.data(), key.size());
            const u8 *kp = (&l - layouts) % 2 ? odd.data() + 1 : key.data();
            ASSERT_EQ(crypto_blkcipher_setkey(tfm, kp, (unsigned)key.size()), 0) << c.name;
            auto enc = run_blk(tfm, true, pt, iv, l.src, l.dst, l.dst_off, l.in_place, l.iv_off);
            EXPECT_EQ(hex(enc.first.data(), enc.first.size()), c.ct) << c.name << " " << l.src.size();
            ASSERT_EQ(crypto_blkcipher_setkey(tfm, key.data(), (unsigned)key.size()), 0);
            auto dec = run_blk(tfm, false, ct, iv, l.dst.empty() ? l.src : l.dst, l.src, l.dst_off,
                               l.in_place, l.iv_off);
            EXPECT_EQ(hex(dec.first.data(), dec.first.size()), c.pt) << c.name;
            crypto_free_blkcipher(tfm);
        }
    }
}

TEST_F(Skcipher, CounterModeTailAndFinalCounter)
{
    struct crypto_blkcipher *tfm = crypto_alloc_blkcipher("ctr(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    auto key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    ASSERT_EQ(crypto_blkcipher_setkey(tfm, key.data(), 16), 0);
    auto iv = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    auto pt = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130");
    auto r = run_blk(tfm, true, pt, iv, {7, 26}, {33}, 0, false, 0);
    EXPECT_EQ(hex(r.first.data(), 33),
              "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff5a");
    EXPECT_EQ(hex(r.second.data(), 16), "f0f1f2f3f4f5f6f7f8f9fafbfcfdff02");

    /* A counter of all ones wraps to zero. */
    std::vector<u8> ones(16, 0xff);
    r = run_blk(tfm, true, std::vector<u8>(16), ones, {16}, {16}, 0, false, 0);
    EXPECT_EQ(hex(r.second.data(), 16), std::string(32, '0'));
    crypto_free_blkcipher(tfm);

    /* Over an 8-byte cipher; never over a 1-byte one. */
    struct crypto_blkcipher *d = crypto_alloc_blkcipher("ctr(des)", 0, 0);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(crypto_blkcipher_ivsize(d), 8u);
    crypto_free_blkcipher(d);
    EXPECT_TRUE(IS_ERR(crypto_alloc_blkcipher("ctr(arc4)", 0, 0)));
}

TEST_F(Skcipher, WalkRefusesShortMessagesAndAcceptsEmptyOnes)
{
    struct crypto_blkcipher *tfm = crypto_alloc_blkcipher("ecb(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    u8 key[16] = {};
    ASSERT_EQ(crypto_blkcipher_setkey(tfm, key, 16), 0);
    SgMsg m({32});
    u8 iv[16] = {};
    struct blkcipher_desc desc = {tfm, iv, 0};
    EXPECT_EQ(crypto_blkcipher_encrypt_iv(&desc, m.list(), m.list(), 0), 0);
    EXPECT_EQ(crypto_blkcipher_encrypt_iv(&desc, m.list(), m.list(), 15), -EINVAL);
    EXPECT_TRUE(desc.flags & CRYPTO_TFM_RES_BAD_BLOCK_LEN);
    desc.flags = 0;
    EXPECT_EQ(crypto_blkcipher_encrypt_iv(&desc, m.list(), m.list(), 20), -EINVAL);
    EXPECT_TRUE(desc.flags & CRYPTO_TFM_RES_BAD_BLOCK_LEN);

    EXPECT_EQ(crypto_blkcipher_setkey(tfm, key, 15), -EINVAL);
    EXPECT_TRUE(crypto_blkcipher_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
    crypto_free_blkcipher(tfm);
}

/* A mode that records the stretches the walk hands it. */
std::vector<unsigned> steps_seen;
unsigned walk_block = 16;
int recording_crypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
                    unsigned int nbytes)
{
    struct blkcipher_walk walk;
    blkcipher_walk_init(&walk, dst, src, nbytes);
    int err = blkcipher_walk_virt_block(desc, &walk, walk_block);
    while (walk.nbytes) {
        steps_seen.push_back(walk.nbytes);
        unsigned n = walk.nbytes - walk.nbytes % walk_block;
        if (!n)
            n = walk.nbytes;
        for (unsigned i = 0; i < n; i++)
            walk.dst.virt.addr[i] = walk.src.virt.addr[i] ^ 0x5a;
        err = blkcipher_walk_done(desc, &walk, walk.nbytes - n);
    }
    return err;
}
int recording_setkey(struct crypto_tfm *, const u8 *, unsigned int) { return 0; }

TEST_F(Skcipher, WalkStepsAtEntryBoundariesAndBlockUnits)
{
    struct crypto_alg alg;
    memset(&alg, 0, sizeof(alg));
    alg.cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER;
    alg.cra_blocksize = 16;
    alg.cra_alignmask = 3;
    alg.cra_priority = 1;
    alg.cra_type = &crypto_blkcipher_type;
    strcpy(alg.cra_name, "test-walk");
    alg.cra_blkcipher.setkey = recording_setkey;
    alg.cra_blkcipher.encrypt = recording_crypt;
    alg.cra_blkcipher.decrypt = recording_crypt;
    ASSERT_EQ(crypto_register_alg(&alg), 0);
    struct crypto_blkcipher *tfm = crypto_alloc_blkcipher("test-walk", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));

    auto in = seq_bytes(200);
    std::vector<u8> want(in);
    for (auto &b : want)
        b ^= 0x5a;

    struct {
        unsigned block;
        std::vector<size_t> src;
        size_t dst_off;
        std::vector<unsigned> steps;
    } cases[] = {
        /* 20 in place, then the straddling block bounced, then the rest. */
        {16, {20, 12}, 0, {20, 16}},
        /* A misaligned destination: every step runs in the bounce page. */
        {16, {32}, 1, {32}},
        /* Units of 64: shorter stretches at a boundary are bounced whole. */
        {64, {40, 100, 52}, 0, {64, 76, 64}},
    };
    for (auto &c : cases) {
        walk_block = c.block;
        steps_seen.clear();
        size_t total = 0;
        for (auto s : c.src)
            total += s;
        std::vector<u8> msg(in.begin(), in.begin() + total);
        auto r = run_blk(tfm, true, msg, {}, c.src, {total}, c.dst_off, false, 0);
        EXPECT_EQ(r.first, std::vector<u8>(want.begin(), want.begin() + total));
        std::vector<unsigned> head(steps_seen.begin(),
                                   steps_seen.begin() + (std::min)(steps_seen.size(), c.steps.size()));
        EXPECT_EQ(head, c.steps);
    }
    crypto_free_blkcipher(tfm);
    EXPECT_EQ(crypto_unregister_alg(&alg), 0);
}

TEST_F(Skcipher, Rfc3686ThroughTheAsynchronousInterface)
{
    struct {
        const char *key, *iv, *pt, *ct;
    } cases[] = {
        {"ae6852f8121067cc4bf7a5765577f39e00000030", "0000000000000000",
         "53696e676c6520626c6f636b206d7367", "e4095d4fb7a7b3792d6175a3261311b8"},
        {"7e24067817fae0d743d6ce1f32539163006cb6db", "c0543b59da48d90b",
         "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "5104a106168a72d9790d41ee8edad388eb2e1efc46da57c8fce630df9141be28"},
    };
    struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("rfc3686(ctr(aes))", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
    EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_ablkcipher_tfm(tfm)), "rfc3686(ctr(aes-generic))");
    EXPECT_EQ(crypto_ablkcipher_ivsize(tfm), 8u);
    u8 short_key[3] = {};
    EXPECT_EQ(crypto_ablkcipher_setkey(tfm, short_key, 3), -EINVAL);
    for (auto &c : cases) {
        auto key = unhex(c.key), iv = unhex(c.iv), pt = unhex(c.pt);
        ASSERT_EQ(crypto_ablkcipher_setkey(tfm, key.data(), (unsigned)key.size()), 0);
        SgMsg src(SgMsg::pieces(pt.size(), 7)), dst({pt.size()}, 2);
        src.fill(pt);
        struct ablkcipher_request *req = ablkcipher_request_alloc(tfm, GFP_KERNEL);
        ablkcipher_request_set_callback(req, 0, nullptr, nullptr);
        ablkcipher_request_set_crypt(req, src.list(), dst.list(), (unsigned)pt.size(), iv.data());
        EXPECT_EQ(crypto_ablkcipher_encrypt(req), 0);
        EXPECT_EQ(hex(dst.gather(pt.size()).data(), pt.size()), c.ct);
        ablkcipher_request_free(req);
    }
    crypto_free_ablkcipher(tfm);
}

TEST_F(Skcipher, AsynchronousViewOfASynchronousCipher)
{
    struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("ecb(aes)", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    EXPECT_EQ(crypto_ablkcipher_ivsize(tfm), 0u);
    EXPECT_EQ(crypto_ablkcipher_crt(tfm)->givencrypt, skcipher_null_givencrypt);
    u8 key[16] = {};
    EXPECT_EQ(crypto_ablkcipher_setkey(tfm, key, 17), -EINVAL);
    EXPECT_TRUE(crypto_ablkcipher_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
    crypto_free_ablkcipher(tfm);
}

TEST_F(Skcipher, DesWeakKeysFollowTheRequestFlag)
{
    const char *weak[] = {"0101010101010101", "fefefefefefefefe", "e0e0e0e0f1f1f1f1", "1f1f1f1f0e0e0e0e",
                          "01fe01fe01fe01fe", "fe01fe01fe01fe01", "1fe01fe00ef10ef1", "e01fe01ff10ef10e",
                          "01e001e001f101f1", "e001e001f101f101", "1ffe1ffe0efe0efe", "fe1ffe1ffe0efe0e",
                          "011f011f010e010e", "1f011f010e010e01", "e0fee0fef1fef1fe", "fee0fee0fef1fef1",
                          "0000000000000000"};
    struct crypto_cipher *tfm = crypto_alloc_cipher("des", 0, 0);
    ASSERT_FALSE(IS_ERR(tfm));
    for (const char *k : weak) {
        auto key = unhex(k);
        crypto_cipher_clear_flags(tfm, ~0u);
        EXPECT_EQ(crypto_cipher_setkey(tfm, key.data(), 8), 0) << k;
        crypto_cipher_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);
        EXPECT_EQ(crypto_cipher_setkey(tfm, key.data(), 8), -EINVAL) << k;
        EXPECT_TRUE(crypto_cipher_get_flags(tfm) & CRYPTO_TFM_RES_WEAK_KEY);
        key[0] ^= 1; /* parity bits take no part */
        EXPECT_EQ(crypto_cipher_setkey(tfm, key.data(), 8), -EINVAL) << k;
    }
    auto good = unhex("0123456789abcdef");
    EXPECT_EQ(crypto_cipher_setkey(tfm, good.data(), 8), 0);
    crypto_free_cipher(tfm);

    struct crypto_cipher *t3 = crypto_alloc_cipher("des3_ede", 0, 0);
    ASSERT_FALSE(IS_ERR(t3));
    crypto_cipher_set_flags(t3, CRYPTO_TFM_REQ_WEAK_KEY);
    auto k12 = unhex("0123456789abcdef0123456789abcdef456789abcdef0123");
    auto k23 = unhex("0123456789abcdef456789abcdef0123456789abcdef0123");
    auto k13 = unhex("0123456789abcdef456789abcdef01230123456789abcdef");
    auto parity = unhex("0123456789abcdef0023456789abcdef456789abcdef0123");
    EXPECT_EQ(crypto_cipher_setkey(t3, k12.data(), 24), -EINVAL);
    EXPECT_EQ(crypto_cipher_setkey(t3, k23.data(), 24), -EINVAL);
    EXPECT_EQ(crypto_cipher_setkey(t3, k13.data(), 24), 0);
    EXPECT_EQ(crypto_cipher_setkey(t3, parity.data(), 24), 0);

    /* Three equal keys behave as single DES. */
    crypto_cipher_clear_flags(t3, ~0u);
    auto k111 = unhex("133457799bbcdff1133457799bbcdff1133457799bbcdff1");
    ASSERT_EQ(crypto_cipher_setkey(t3, k111.data(), 24), 0);
    auto pt = unhex("0123456789abcdef");
    u8 out[8];
    crypto_cipher_encrypt_one(t3, out, pt.data());
    EXPECT_EQ(hex(out, 8), "85e813540f0ab405");
    crypto_free_cipher(t3);
}

TEST_F(Skcipher, Arc4KeepsItsPositionAcrossCalls)
{
    auto key = unhex("0123456789abcdef");
    struct crypto_cipher *one = crypto_alloc_cipher("arc4", 0, 0);
    ASSERT_FALSE(IS_ERR(one));
    EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_cipher_tfm(one)), "arc4-generic");
    ASSERT_EQ(crypto_cipher_setkey(one, key.data(), 8), 0);
    u8 out[8];
    auto pt = unhex("0123456789abcdef");
    for (int i = 0; i < 8; i++)
        crypto_cipher_encrypt_one(one, out + i, pt.data() + i);
    EXPECT_EQ(hex(out, 8), "75b7878099e0c596");
    crypto_free_cipher(one);

    /* "ecb(arc4)" is the registered algorithm, not a template instance. */
    struct crypto_blkcipher *blk = crypto_alloc_blkcipher("ecb(arc4)", 0, 0);
    ASSERT_FALSE(IS_ERR(blk));
    EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_blkcipher_tfm(blk)), "ecb(arc4)-generic");
    crypto_free_blkcipher(blk);
}

/* A driver-style cipher: XOR 0x5a over the physical pieces of the walk,
 * bumping the IV's last byte once per piece. */
std::vector<unsigned> driver_steps;
int driver_crypt(struct ablkcipher_request *req)
{
    struct ablkcipher_walk walk;
    ablkcipher_walk_init(&walk, req->dst, req->src, req->nbytes);
    int err = ablkcipher_walk_phys(req, &walk);
    while (!err && walk.nbytes) {
        driver_steps.push_back(walk.nbytes);
        u8 *s = (u8 *)page_address(walk.src.page) + walk.src.offset;
        u8 *d = (u8 *)page_address(walk.dst.page) + walk.dst.offset;
        unsigned n = walk.nbytes - walk.nbytes % 16;
        for (unsigned i = 0; i < n; i++)
            d[i] = s[i] ^ 0x5a;
        walk.iv[15]++;
        err = ablkcipher_walk_done(req, &walk, walk.nbytes - n);
    }
    ablkcipher_walk_complete(&walk);
    return err;
}
int driver_setkey(struct crypto_ablkcipher *, const u8 *, unsigned int) { return 0; }

TEST_F(Skcipher, DriverWalkBouncesStraddlingAndMisalignedBlocks)
{
    struct crypto_alg alg;
    memset(&alg, 0, sizeof(alg));
    alg.cra_flags = CRYPTO_ALG_TYPE_ABLKCIPHER;
    alg.cra_blocksize = 16;
    alg.cra_alignmask = 3;
    alg.cra_priority = 1;
    alg.cra_type = &crypto_ablkcipher_type;
    strcpy(alg.cra_name, "test-driver");
    alg.cra_ablkcipher.setkey = driver_setkey;
    alg.cra_ablkcipher.encrypt = driver_crypt;
    alg.cra_ablkcipher.decrypt = driver_crypt;
    alg.cra_ablkcipher.max_keysize = 16;
    alg.cra_ablkcipher.ivsize = 16;
    alg.cra_ablkcipher.geniv = "chainiv";
    ASSERT_EQ(crypto_register_alg(&alg), 0);
    struct crypto_ablkcipher *tfm = crypto_alloc_ablkcipher("test-driver", 0, CRYPTO_ALG_GENIV);
    ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);

    struct {
        std::vector<size_t> src;
        size_t dst_off;
        std::vector<unsigned> steps;
    } cases[] = {
        {{20, 12}, 0, {20, 16}},
        {{48}, 1, {16, 16, 16}},
        {{0x40}, 0, {0x40}},
    };
    auto in = seq_bytes(64);
    for (auto &c : cases) {
        size_t total = 0;
        for (auto l : c.src)
            total += l;
        SgMsg src(c.src), dst({total}, c.dst_off);
        src.fill(in);
        u8 ivbuf[20] = {};
        u8 *iv = ivbuf + 1;
        struct ablkcipher_request *req = ablkcipher_request_alloc(tfm, GFP_KERNEL);
        ablkcipher_request_set_callback(req, 0, nullptr, nullptr);
        ablkcipher_request_set_crypt(req, src.list(), dst.list(), (unsigned)total, iv);
        driver_steps.clear();
        EXPECT_EQ(crypto_ablkcipher_encrypt(req), 0);
        EXPECT_EQ(driver_steps, c.steps);
        auto out = dst.gather(total);
        for (size_t i = 0; i < total; i++)
            EXPECT_EQ(out[i], in[i] ^ 0x5a) << i;
        /* The IV was bounced to an aligned copy and written back. */
        EXPECT_EQ(iv[15], c.steps.size());
        ablkcipher_request_free(req);
    }
    crypto_free_ablkcipher(tfm);
    EXPECT_EQ(crypto_unregister_alg(&alg), 0);
}

} // namespace
