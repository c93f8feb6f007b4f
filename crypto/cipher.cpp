/* The single-block cipher and compression front ends. */
#include "internal.h"

static int setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    struct cipher_alg *cia = &tfm->__crt_alg->cra_cipher;
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);

    tfm->crt_flags &= ~CRYPTO_TFM_RES_MASK;
    if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize) {
        tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
        return -EINVAL;
    }
    return crypto_setkey_aligned(key, keylen, alignmask, GFP_ATOMIC,
                                 [&](const u8 *k) { return cia->cia_setkey(tfm, k, keylen); });
}

static inline void cipher_crypt_unaligned(void (*fn)(struct crypto_tfm *, u8 *, const u8 *),
                                          struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    unsigned int size = crypto_tfm_alg_blocksize(tfm);
    u8 buffer[size + alignmask];
    u8 *tmp = (u8 *)ALIGN((unsigned long)buffer, alignmask + 1);

    memcpy(tmp, src, size);
    fn(tfm, tmp, tmp);
    memcpy(dst, tmp, size);
}

static void cipher_encrypt_unaligned(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;
    if (unlikely(((unsigned long)dst | (unsigned long)src) & alignmask)) {
        cipher_crypt_unaligned(cipher->cia_encrypt, tfm, dst, src);
        return;
    }
    cipher->cia_encrypt(tfm, dst, src);
}

static void cipher_decrypt_unaligned(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;
    if (unlikely(((unsigned long)dst | (unsigned long)src) & alignmask)) {
        cipher_crypt_unaligned(cipher->cia_decrypt, tfm, dst, src);
        return;
    }
    cipher->cia_decrypt(tfm, dst, src);
}

extern "C" int crypto_init_cipher_ops(struct crypto_tfm *tfm)
{
    struct cipher_tfm *ops = &tfm->crt_cipher;
    struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;

    ops->cit_setkey = setkey;
    ops->cit_encrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_encrypt_unaligned : cipher->cia_encrypt;
    ops->cit_decrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_decrypt_unaligned : cipher->cia_decrypt;
    return 0;
}

extern "C" void crypto_exit_cipher_ops(struct crypto_tfm *tfm) {}

static int crypto_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                           unsigned int *dlen)
{
    return tfm->__crt_alg->cra_compress.coa_compress(tfm, src, slen, dst, dlen);
}

static int crypto_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                             unsigned int *dlen)
{
    return tfm->__crt_alg->cra_compress.coa_decompress(tfm, src, slen, dst, dlen);
}

extern "C" int crypto_init_compress_ops(struct crypto_tfm *tfm)
{
    struct compress_tfm *ops = &tfm->crt_compress;
    ops->cot_compress = crypto_compress;
    ops->cot_decompress = crypto_decompress;
    return 0;
}

extern "C" void crypto_exit_compress_ops(struct crypto_tfm *tfm) {}

/* Shared by the templates that hold one single-block cipher as their
 * child ("ecb", "ctr"): the context is the child's pointer. */
extern "C" int crypto_child_cipher_setkey(struct crypto_tfm *parent, const u8 *key, unsigned int keylen)
{
    auto *ctx = (struct crypto_child_cipher_ctx *)crypto_tfm_ctx(parent);
    struct crypto_cipher *child = ctx->child;
    crypto_cipher_clear_flags(child, CRYPTO_TFM_REQ_MASK);
    crypto_cipher_set_flags(child, crypto_tfm_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
    int err = crypto_cipher_setkey(child, key, keylen);
    crypto_tfm_set_flags(parent, crypto_cipher_get_flags(child) & CRYPTO_TFM_RES_MASK);
    return err;
}

extern "C" int crypto_child_cipher_init_tfm(struct crypto_tfm *tfm)
{
    struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
    auto *spawn = (struct crypto_spawn *)crypto_instance_ctx(inst);
    auto *ctx = (struct crypto_child_cipher_ctx *)crypto_tfm_ctx(tfm);
    struct crypto_cipher *cipher = crypto_spawn_cipher(spawn);
    if (IS_ERR(cipher))
        return (int)PTR_ERR(cipher);
    ctx->child = cipher;
    return 0;
}

extern "C" void crypto_child_cipher_exit_tfm(struct crypto_tfm *tfm)
{
    auto *ctx = (struct crypto_child_cipher_ctx *)crypto_tfm_ctx(tfm);
    crypto_free_cipher(ctx->child);
}

extern "C" void crypto_child_cipher_free(struct crypto_instance *inst)
{
    crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
    kfree(inst);
}
