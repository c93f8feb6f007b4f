/* Algorithms that leave the data as it is, one per front end, so that "no
 * encryption", "no compression" and "no digest" can be named, and so that
 * templates can use them to copy data between lists. */
#include <crypto/hash.h>
#include "internal.h"

#define NULL_KEY_SIZE 0
#define NULL_BLOCK_SIZE 1
#define NULL_DIGEST_SIZE 0
#define NULL_IV_SIZE 0

static int null_compress(struct crypto_tfm *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    if (slen > *dlen)
        return -EINVAL;
    memcpy(dst, src, slen);
    *dlen = slen;
    return 0;
}

static int null_init(struct shash_desc *) { return 0; }
static int null_update(struct shash_desc *, const u8 *, unsigned int) { return 0; }
static int null_final(struct shash_desc *, u8 *) { return 0; }
static int null_digest(struct shash_desc *, const u8 *, unsigned int, u8 *) { return 0; }
static int null_hash_setkey(struct crypto_shash *, const u8 *, unsigned int) { return 0; }
static int null_setkey(struct crypto_tfm *, const u8 *, unsigned int) { return 0; }
static void null_crypt(struct crypto_tfm *, u8 *dst, const u8 *src) { memcpy(dst, src, NULL_BLOCK_SIZE); }

static int skcipher_null_crypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
                               unsigned int nbytes)
{
    struct blkcipher_walk walk;
    blkcipher_walk_init(&walk, dst, src, nbytes);
    int err = blkcipher_walk_virt(desc, &walk);
    while (walk.nbytes) {
        if (walk.src.virt.addr != walk.dst.virt.addr)
            memcpy(walk.dst.virt.addr, walk.src.virt.addr, walk.nbytes);
        err = blkcipher_walk_done(desc, &walk, 0);
    }
    return err;
}

static struct shash_alg digest_null = {
    .init = null_init,
    .update = null_update,
    .final = null_final,
    .finup = nullptr,
    .digest = null_digest,
    .setkey = null_hash_setkey,
    .descsize = 0,
    .digestsize = NULL_DIGEST_SIZE,
    .base = {
        .cra_flags = CRYPTO_ALG_TYPE_SHASH,
        .cra_blocksize = NULL_BLOCK_SIZE,
        .cra_name = "digest_null",
    },
};

static struct crypto_alg null_algs[3] = {
    {
        .cra_flags = CRYPTO_ALG_TYPE_CIPHER,
        .cra_blocksize = NULL_BLOCK_SIZE,
        .cra_ctxsize = 0,
        .cra_name = "cipher_null",
        .cra_u = {.cipher = {.cia_min_keysize = NULL_KEY_SIZE,
                             .cia_max_keysize = NULL_KEY_SIZE,
                             .cia_setkey = null_setkey,
                             .cia_encrypt = null_crypt,
                             .cia_decrypt = null_crypt}},
    },
    {
        .cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER,
        .cra_blocksize = NULL_BLOCK_SIZE,
        .cra_ctxsize = 0,
        .cra_alignmask = 0,
        .cra_priority = 100,
        .cra_name = "ecb(cipher_null)",
        .cra_driver_name = "ecb-cipher_null",
        .cra_type = &crypto_blkcipher_type,
        .cra_u = {.blkcipher = {.setkey = null_setkey,
                                .encrypt = skcipher_null_crypt,
                                .decrypt = skcipher_null_crypt,
                                .min_keysize = NULL_KEY_SIZE,
                                .max_keysize = NULL_KEY_SIZE,
                                .ivsize = NULL_IV_SIZE}},
    },
    {
        .cra_flags = CRYPTO_ALG_TYPE_COMPRESS,
        .cra_blocksize = NULL_BLOCK_SIZE,
        .cra_ctxsize = 0,
        .cra_name = "compress_null",
        .cra_u = {.compress = {.coa_compress = null_compress, .coa_decompress = null_compress}},
    },
};

extern "C" int crypto_null_mod_init(void)
{
    int ret = crypto_register_algs(null_algs, ARRAY_SIZE(null_algs));
    if (ret < 0)
        return ret;
    ret = crypto_register_shash(&digest_null);
    if (ret < 0)
        crypto_unregister_algs(null_algs, ARRAY_SIZE(null_algs));
    return ret;
}

extern "C" void crypto_null_mod_fini(void)
{
    crypto_unregister_shash(&digest_null);
    crypto_unregister_algs(null_algs, ARRAY_SIZE(null_algs));
}
device_initcall(crypto_null_mod_init);
