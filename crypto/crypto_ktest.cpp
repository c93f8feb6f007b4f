// The published vectors through each front end of the crypto layer as the
// kernel starts it: data at odd addresses and spread over scatter lists of
// many entries whose ends do not fall on block boundaries.
#include <crypto/aead.h>
#include <crypto/hash.h>
#include <crypto/rng.h>
#include <crypto/skcipher.h>
#include <vexlo/kmod_last.h>
#include <vexlo/ktest.h>
#include <vexlo/skbuff.h>
#include <net/netlink.h>

#include "testvec.h"

namespace {

constexpr unsigned kMax = 4096;
constexpr unsigned kMaxEntries = 64;

unsigned hexval(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

unsigned unhex(const char *s, u8 *out)
{
    unsigned n = 0;
    for (; s[0] && s[1]; s += 2)
        out[n++] = (u8)(hexval(s[0]) << 4 | hexval(s[1]));
    return n;
}

unsigned fill(const struct tv_bytes &b, u8 *out)
{
    if (b.text) {
        unsigned n = strlen(b.text);
        memcpy(out, b.text, n);
        return n;
    }
    memset(out, b.fill, b.n);
    return b.n;
}

// A buffer starting one byte past an aligned address, described by a list
// of `piece`-byte entries (the last one shorter).
struct SgBuf {
    u8 *raw;
    u8 *data;
    struct scatterlist sg[kMaxEntries];

    bool init(unsigned len, unsigned piece)
    {
        raw = static_cast<u8 *>(kzalloc(kMax + 64, GFP_KERNEL));
        if (!raw)
            return false;
        data = raw + 1;
        set(len, piece);
        return true;
    }
    void set(unsigned len, unsigned piece)
    {
        unsigned n = len ? (len + piece - 1) / piece : 1;
        if (n > kMaxEntries) {
            piece = (len + kMaxEntries - 1) / kMaxEntries;
            n = (len + piece - 1) / piece;
        }
        sg_init_table(sg, n);
        for (unsigned i = 0; i < n; i++) {
            unsigned off = i * piece;
            sg_set_buf(&sg[i], data + off, len - off < piece ? len - off : piece);
        }
    }
    ~SgBuf() { kfree(raw); }
};

bool same_hex(const u8 *p, unsigned n, const char *want)
{
    static const char digits[] = "0123456789abcdef";
    if (strlen(want) != 2 * n)
        return false;
    for (unsigned i = 0; i < n; i++)
        if (want[2 * i] != digits[p[i] >> 4] || want[2 * i + 1] != digits[p[i] & 15])
            return false;
    return true;
}

// One digest through the synchronous front end (7-byte updates from an odd
// address) and through the asynchronous one (a list of 5-byte entries).
void check_digest(struct ktest *t, const char *alg, const u8 *key, unsigned keylen, const u8 *msg,
                  unsigned len, const char *want)
{
    struct crypto_shash *s = crypto_alloc_shash(alg, 0, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(s));
    if (IS_ERR(s))
        return;
    if (keylen)
        KT_EXPECT_EQ(t, crypto_shash_setkey(s, key, keylen), 0);
    SgBuf buf;
    if (!buf.init(len, 5)) {
        crypto_free_shash(s);
        return;
    }
    memcpy(buf.data, msg, len);
    alignas(128) char descbuf[sizeof(struct shash_desc) + 512];
    auto *desc = reinterpret_cast<struct shash_desc *>(descbuf);
    desc->tfm = s;
    desc->flags = 0;
    u8 out[72];
    KT_EXPECT_EQ(t, crypto_shash_init(desc), 0);
    unsigned done = 0;
    for (; len - done > 7; done += 7)
        crypto_shash_update(desc, buf.data + done, 7);
    KT_EXPECT_EQ(t, crypto_shash_finup(desc, buf.data + done, len - done, out + 1), 0);
    if (!same_hex(out + 1, crypto_shash_digestsize(s), want))
        ktest_fail(t, __FILE__, __LINE__, "shash %s of %u bytes", alg, len);
    crypto_free_shash(s);

    struct crypto_ahash *a = crypto_alloc_ahash(alg, 0, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(a));
    if (IS_ERR(a))
        return;
    if (keylen)
        KT_EXPECT_EQ(t, crypto_ahash_setkey(a, key, keylen), 0);
    struct ahash_request *req = ahash_request_alloc(a, GFP_KERNEL);
    memset(out, 0, sizeof(out));
    ahash_request_set_callback(req, 0, nullptr, nullptr);
    ahash_request_set_crypt(req, buf.sg, out + 3, len);
    KT_EXPECT_EQ(t, crypto_ahash_digest(req), 0);
    if (!same_hex(out + 3, crypto_ahash_digestsize(a), want))
        ktest_fail(t, __FILE__, __LINE__, "ahash %s of %u bytes", alg, len);
    ahash_request_free(req);
    crypto_free_ahash(a);
}

}  // namespace

KTEST(crypto, hashes_and_macs_match_published_values)
{
    static u8 key[256], msg[kMax];
    for (const auto &c : tv_hashes) {
        if (!c.msg.text && c.msg.n > kMax)
            continue;  // the million-byte message is the host tests' job
        unsigned n = fill(c.msg, msg);
        check_digest(t, c.alg, nullptr, 0, msg, n, c.digest);
    }
    for (const auto &c : tv_hmacs)
        check_digest(t, c.alg, key + 1, fill(c.key, key + 1), msg, fill(c.msg, msg), c.mac);
    for (const auto &c : tv_cmacs)
        check_digest(t, c.alg, key + 1, unhex(c.key, key + 1), msg, unhex(c.msg, msg), c.tag);
}

KTEST(crypto, single_block_aes)
{
    struct crypto_cipher *tfm = crypto_alloc_cipher("aes", 0, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(tfm));
    if (IS_ERR(tfm))
        return;
    for (const auto &c : tv_aes_blocks) {
        u8 key[33], in[17], out[17], back[17];
        unsigned kl = unhex(c.key, key + 1);
        unhex(c.plain, in + 1);
        KT_EXPECT_EQ(t, crypto_cipher_setkey(tfm, key + 1, kl), 0);
        crypto_cipher_encrypt_one(tfm, out + 1, in + 1);
        KT_EXPECT_TRUE(t, same_hex(out + 1, 16, c.cipher));
        crypto_cipher_decrypt_one(tfm, back + 1, out + 1);
        KT_EXPECT_MEMEQ(t, back + 1, in + 1, 16);
    }
    crypto_free_cipher(tfm);
}

// Each vector through the synchronous walk (3-byte entries, separate
// destination of 20-byte entries) and the asynchronous front end (in place,
// 5-byte entries), then decrypted back.
KTEST(crypto, block_ciphers_through_both_front_ends)
{
    static u8 key[64], iv[16], pt[256], ct[256];
    for (const auto &c : tv_skciphers) {
        unsigned kl = unhex(c.key, key), ivl = unhex(c.iv, iv), n = unhex(c.pt, pt);
        unhex(c.ct, ct);
        SgBuf src, dst;
        if (!src.init(n, 3) || !dst.init(n, 20))
            return;

        struct crypto_blkcipher *b = crypto_alloc_blkcipher(c.name, 0, 0);
        KT_EXPECT_TRUE(t, !IS_ERR(b));
        if (IS_ERR(b))
            return;
        KT_EXPECT_EQ(t, crypto_blkcipher_setkey(b, key, kl), 0);
        memcpy(src.data, pt, n);
        u8 ivbuf[17];
        memcpy(ivbuf + 1, iv, ivl);
        struct blkcipher_desc desc = {b, ivbuf + 1, 0};
        KT_EXPECT_EQ(t, crypto_blkcipher_encrypt_iv(&desc, dst.sg, src.sg, n), 0);
        if (!same_hex(dst.data, n, c.ct))
            ktest_fail(t, __FILE__, __LINE__, "blkcipher %s", c.name);
        crypto_free_blkcipher(b);

        struct crypto_ablkcipher *a = crypto_alloc_ablkcipher(c.name, 0, 0);
        KT_EXPECT_TRUE(t, !IS_ERR(a));
        if (IS_ERR(a))
            return;
        KT_EXPECT_EQ(t, crypto_ablkcipher_setkey(a, key, kl), 0);
        src.set(n, 5);
        memcpy(src.data, ct, n);
        memcpy(ivbuf + 1, iv, ivl);
        struct ablkcipher_request *req = ablkcipher_request_alloc(a, GFP_KERNEL);
        ablkcipher_request_set_callback(req, 0, nullptr, nullptr);
        ablkcipher_request_set_crypt(req, src.sg, src.sg, n, ivbuf + 1);
        KT_EXPECT_EQ(t, crypto_ablkcipher_decrypt(req), 0);
        if (!same_hex(src.data, n, c.pt))
            ktest_fail(t, __FILE__, __LINE__, "ablkcipher %s", c.name);
        ablkcipher_request_free(req);
        crypto_free_ablkcipher(a);
    }
}

namespace {

// One AEAD request: associated data in 7-byte entries, payload in 7-byte
// entries, output into a separate list of 8-byte entries.
int run_aead(struct crypto_aead *tfm, bool enc, const u8 *assoc, unsigned alen, const u8 *in, unsigned len,
             const u8 *iv, u8 *out, unsigned outlen)
{
    SgBuf a, s, d;
    if (!a.init(alen, 7) || !s.init(len, 7) || !d.init(outlen, 8))
        return -ENOMEM;
    memcpy(a.data, assoc, alen);
    memcpy(s.data, in, len);
    u8 ivbuf[17] = {};
    memcpy(ivbuf + 1, iv, crypto_aead_ivsize(tfm));
    struct aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
    if (!req)
        return -ENOMEM;
    aead_request_set_callback(req, 0, nullptr, nullptr);
    aead_request_set_assoc(req, a.sg, alen);
    aead_request_set_crypt(req, s.sg, d.sg, len, ivbuf + 1);
    int err = enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
    aead_request_free(req);
    memcpy(out, d.data, outlen);
    return err;
}

void check_aead(struct ktest *t, const struct tv_aead &c)
{
    static u8 key[40], iv[16], assoc[64], pt[80], ct[96], out[96];
    struct crypto_aead *tfm = crypto_alloc_aead(c.alg, 0, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(tfm));
    if (IS_ERR(tfm))
        return;
    unsigned kl = unhex(c.key, key), al = unhex(c.assoc, assoc), n = unhex(c.pt, pt);
    unhex(c.iv, iv);
    unsigned tl = strlen(c.tag) / 2;
    KT_EXPECT_EQ(t, crypto_aead_setkey(tfm, key, kl), 0);
    KT_EXPECT_EQ(t, crypto_aead_setauthsize(tfm, tl), 0);
    KT_EXPECT_EQ(t, run_aead(tfm, true, assoc, al, pt, n, iv, out, n + tl), 0);
    if (!same_hex(out, n, c.ct) || !same_hex(out + n, tl, c.tag))
        ktest_fail(t, __FILE__, __LINE__, "%s encrypts %u bytes wrongly", c.alg, n);
    memcpy(ct, out, n + tl);
    KT_EXPECT_EQ(t, run_aead(tfm, false, assoc, al, ct, n + tl, iv, out, n), 0);
    KT_EXPECT_MEMEQ(t, out, pt, n);
    ct[n + tl - 1] ^= 0x80;
    KT_EXPECT_EQ(t, run_aead(tfm, false, assoc, al, ct, n + tl, iv, out, n), -EBADMSG);
    crypto_free_aead(tfm);
}

}  // namespace

KTEST(crypto, aeads_match_published_values)
{
    for (const auto &c : tv_gcms)
        check_aead(t, c);
    for (const auto &c : tv_ccms)
        check_aead(t, c);

    // RFC 4309: the last three key bytes are the salt, the nonce is salt and
    // IV with a 4-byte length field; the same bytes as ccm with that nonce.
    const struct tv_aead &v = tv_ccms[0];
    static u8 key[19], ccm_iv[16] = {3, 0xa1, 0xa2, 0xa3, 0, 1, 2, 3, 4, 5, 6, 7}, assoc[8], pt[23];
    static u8 want[40], got[40], back[23];
    const u8 iv[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    unhex(v.key, key);
    key[16] = 0xa1, key[17] = 0xa2, key[18] = 0xa3;
    unsigned al = unhex(v.assoc, assoc), n = unhex(v.pt, pt);
    struct crypto_aead *ccm = crypto_alloc_aead("ccm(aes)", 0, 0);
    struct crypto_aead *r = crypto_alloc_aead("rfc4309(ccm(aes))", 0, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(ccm) && !IS_ERR(r));
    if (IS_ERR(ccm) || IS_ERR(r))
        return;
    KT_EXPECT_EQ(t, crypto_aead_setkey(ccm, key, 16), 0);
    KT_EXPECT_EQ(t, crypto_aead_setkey(r, key, 19), 0);
    KT_EXPECT_EQ(t, run_aead(ccm, true, assoc, al, pt, n, ccm_iv, want, n + 16), 0);
    KT_EXPECT_EQ(t, run_aead(r, true, assoc, al, pt, n, iv, got, n + 16), 0);
    KT_EXPECT_MEMEQ(t, got, want, n + 16);
    KT_EXPECT_EQ(t, run_aead(r, false, assoc, al, got, n + 16, iv, back, n), 0);
    KT_EXPECT_MEMEQ(t, back, pt, n);
    crypto_free_aead(r);
    crypto_free_aead(ccm);
}

KTEST(crypto, compressors_round_trip)
{
    static u8 text[2048], packed[2300], back[2048];
    for (unsigned i = 0; i < sizeof(text); i++)
        text[i] = "the set-top box decodes the stream "[i % 35] ^ (u8)(i / 512);
    static const char *const names[] = {"deflate", "lzo"};
    for (const char *name : names) {
        struct crypto_comp *tfm = crypto_alloc_comp(name, 0, 0);
        KT_EXPECT_TRUE(t, !IS_ERR(tfm));
        if (IS_ERR(tfm))
            continue;
        unsigned plen = sizeof(packed), blen = sizeof(back);
        KT_EXPECT_EQ(t, crypto_comp_compress(tfm, text + 1, sizeof(text) - 1, packed, &plen), 0);
        KT_EXPECT_TRUE(t, plen < sizeof(text) / 4);
        KT_EXPECT_EQ(t, crypto_comp_decompress(tfm, packed, plen, back, &blen), 0);
        KT_EXPECT_EQ(t, blen, sizeof(text) - 1);
        KT_EXPECT_MEMEQ(t, back, text + 1, sizeof(text) - 1);
        crypto_free_comp(tfm);
    }
}

namespace {

enum FrontEnd { kShash, kAead, kAblkcipher, kBase };

// The transform's algorithm name, or the allocation error.
long alloc_by_name(const char *name, FrontEnd fe, char *alg_name)
{
    struct crypto_tfm *tfm;
    void *mem;
    switch (fe) {
    case kShash: {
        struct crypto_shash *s = crypto_alloc_shash(name, 0, 0);
        if (IS_ERR(s))
            return PTR_ERR(s);
        tfm = crypto_shash_tfm(s);
        mem = s;
        break;
    }
    case kAead: {
        struct crypto_aead *a = crypto_alloc_aead(name, 0, 0);
        if (IS_ERR(a))
            return PTR_ERR(a);
        tfm = crypto_aead_tfm(a);
        mem = a;
        break;
    }
    case kAblkcipher: {
        struct crypto_ablkcipher *c = crypto_alloc_ablkcipher(name, 0, 0);
        if (IS_ERR(c))
            return PTR_ERR(c);
        tfm = crypto_ablkcipher_tfm(c);
        mem = c;
        break;
    }
    default:
        tfm = crypto_alloc_base(name, 0, 0);
        if (IS_ERR(tfm))
            return PTR_ERR(tfm);
        mem = tfm;
    }
    strncpy(alg_name, crypto_tfm_alg_name(tfm), CRYPTO_MAX_ALG_NAME);
    crypto_destroy_tfm(mem, tfm);
    return 0;
}

}  // namespace

KTEST(crypto, allocation_by_name)
{
    static const struct {
        const char *name;
        FrontEnd fe;
    } cases[] = {
        {"hmac(sha256)", kShash}, {"gcm(aes)", kAead},   {"rfc4309(ccm(aes))", kAead}, {"cmac(aes)", kShash},
        {"ctr(aes)", kAblkcipher}, {"crc32c", kShash},   {"deflate", kBase},           {"lzo", kBase},
    };
    for (const auto &c : cases) {
        char alg_name[CRYPTO_MAX_ALG_NAME];
        long err = alloc_by_name(c.name, c.fe, alg_name);
        if (err) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld", c.name, err);
            continue;
        }
        KT_EXPECT_STREQ(t, alg_name, c.name);
    }

    // A name nobody provides: both module names are asked for, then -ENOENT.
    unsigned before, after;
    request_module_last(&before);
    struct crypto_tfm *tfm = crypto_alloc_base("no-such-alg", 0, 0);
    KT_EXPECT_EQ(t, PTR_ERR(tfm), -ENOENT);
    KT_EXPECT_STREQ(t, request_module_last(&after), "crypto-no-such-alg-all");
    KT_EXPECT_EQ(t, after - before, 2);
}

// The generator's configuration record: one attribute of type 7 holding the
// zero-filled type name and the seed size, or -EMSGSIZE with no room for it.
KTEST(crypto, rng_report_record)
{
    struct crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
    if (IS_ERR(rng)) {
        ktest_fail(t, __FILE__, __LINE__, "stdrng: %ld", PTR_ERR(rng));
        return;
    }
    struct crypto_alg *alg = crypto_rng_tfm(rng)->__crt_alg;
    const struct crypto_type *type = alg->cra_type;

    struct sk_buff *small = alloc_skb(64, GFP_KERNEL);
    KT_EXPECT_EQ(t, type->report(small, alg), -EMSGSIZE);
    KT_EXPECT_EQ(t, small->len, 0u);
    kfree_skb(small);

    struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    KT_EXPECT_EQ(t, type->report(skb, alg), 0);
    KT_EXPECT_EQ(t, skb->len, 72u);
    const struct nlattr *nla = (const struct nlattr *)skb->data;
    KT_EXPECT_EQ(t, nla_type(nla), 7);
    KT_EXPECT_EQ(t, nla->nla_len, 72);
    const u8 *rec = (const u8 *)nla_data(nla);
    KT_EXPECT_STREQ(t, (const char *)rec, "rng");
    bool zero_tail = true;
    for (unsigned i = 3; i < 64; i++)
        zero_tail &= rec[i] == 0;
    KT_EXPECT_TRUE(t, zero_tail);
    u32 seedsize;
    memcpy(&seedsize, rec + 64, 4);
    KT_EXPECT_EQ(t, seedsize, crypto_rng_seedsize(rng));
    kfree_skb(skb);
    crypto_free_rng(rng);
}
