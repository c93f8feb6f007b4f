/* CRC-32C (Castagnoli) as a keyed synchronous hash: the key is the seed. */
#include <crypto/hash.h>
#include "internal.h"

#define CHKSUM_BLOCK_SIZE 1
#define CHKSUM_DIGEST_SIZE 4

struct chksum_ctx {
    u32 key;
};
struct chksum_desc_ctx {
    u32 crc;
};

namespace {
struct crc_tables {
    u32 t[4][256];
};
constexpr crc_tables make_crc_tables()
{
    crc_tables c{};
    for (u32 i = 0; i < 256; i++) {
        u32 crc = i;
        for (int j = 0; j < 8; j++)
            crc = (crc >> 1) ^ ((crc & 1) ? 0x82f63b78u : 0);
        c.t[0][i] = crc;
    }
    for (u32 i = 0; i < 256; i++)
        for (int k = 1; k < 4; k++)
            c.t[k][i] = (c.t[k - 1][i] >> 8) ^ c.t[0][c.t[k - 1][i] & 0xff];
    return c;
}
constexpr crc_tables crc32c_tab = make_crc_tables();
} // namespace

/* The register update without inversion, a word at a time where aligned;
 * the library's core takes its place once merged. */
static u32 crc32c_update(u32 crc, const u8 *p, unsigned int len)
{
    const auto &t = crc32c_tab.t;
    while (len && ((unsigned long)p & 3)) {
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
        len--;
    }
    for (; len >= 4; len -= 4, p += 4) {
        crc ^= get_unaligned_le32(p);
        crc = t[3][crc & 0xff] ^ t[2][(crc >> 8) & 0xff] ^ t[1][(crc >> 16) & 0xff] ^ t[0][crc >> 24];
    }
    while (len--)
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xff];
    return crc;
}

static int chksum_init(struct shash_desc *desc)
{
    auto *mctx = (struct chksum_ctx *)crypto_shash_ctx(desc->tfm);
    auto *ctx = (struct chksum_desc_ctx *)shash_desc_ctx(desc);
    ctx->crc = mctx->key;
    return 0;
}

static int chksum_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
    auto *mctx = (struct chksum_ctx *)crypto_shash_ctx(tfm);
    if (keylen != sizeof(mctx->key)) {
        crypto_shash_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
        return -EINVAL;
    }
    mctx->key = get_unaligned_le32(key);
    return 0;
}

static int chksum_update(struct shash_desc *desc, const u8 *data, unsigned int length)
{
    auto *ctx = (struct chksum_desc_ctx *)shash_desc_ctx(desc);
    ctx->crc = crc32c_update(ctx->crc, data, length);
    return 0;
}

static int chksum_final(struct shash_desc *desc, u8 *out)
{
    auto *ctx = (struct chksum_desc_ctx *)shash_desc_ctx(desc);
    put_unaligned_le32(~ctx->crc, out);
    return 0;
}

static int chksum_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    auto *ctx = (struct chksum_desc_ctx *)shash_desc_ctx(desc);
    put_unaligned_le32(~crc32c_update(ctx->crc, data, len), out);
    return 0;
}

static int chksum_digest(struct shash_desc *desc, const u8 *data, unsigned int length, u8 *out)
{
    auto *mctx = (struct chksum_ctx *)crypto_shash_ctx(desc->tfm);
    put_unaligned_le32(~crc32c_update(mctx->key, data, length), out);
    return 0;
}

static int crc32c_cra_init(struct crypto_tfm *tfm)
{
    auto *mctx = (struct chksum_ctx *)crypto_tfm_ctx(tfm);
    mctx->key = ~0u;
    return 0;
}

static struct shash_alg crc32c_alg = {
    .init = chksum_init,
    .update = chksum_update,
    .final = chksum_final,
    .finup = chksum_finup,
    .digest = chksum_digest,
    .setkey = chksum_setkey,
    .descsize = sizeof(struct chksum_desc_ctx),
    .digestsize = CHKSUM_DIGEST_SIZE,
    .base = {
        .cra_blocksize = CHKSUM_BLOCK_SIZE,
        .cra_ctxsize = sizeof(struct chksum_ctx),
        .cra_alignmask = 3,
        .cra_priority = 100,
        .cra_name = "crc32c",
        .cra_driver_name = "crc32c-generic",
        .cra_init = crc32c_cra_init,
    },
};

extern "C" int crc32c_mod_init(void) { return crypto_register_shash(&crc32c_alg); }
extern "C" void crc32c_mod_fini(void) { crypto_unregister_shash(&crc32c_alg); }
device_initcall(crc32c_mod_init);
