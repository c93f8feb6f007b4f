/* The single-block cipher and compression front ends. */
#include "internal.h"

static int setkey_unaligned(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    struct cipher_alg *cia = &tfm->__crt_alg->cra_cipher;
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_ATOMIC);
    if (!buffer)
        return -ENOMEM;
    u8 *alignbuffer = (u8 *)ALIGN((unsigned long)buffer, alignmask + 1);
    memcpy(alignbuffer, key, keylen);
    int ret = cia->cia_setkey(tfm, alignbuffer, keylen);
    memzero_explicit(alignbuffer, keylen);
    kfree(buffer);
    return ret;
}

static int setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    struct cipher_alg *cia = &tfm->__crt_alg->cra_cipher;
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);

    tfm->crt_flags &= ~CRYPTO_TFM_RES_MASK;
    if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize) {
        tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
        return -EINVAL;
    }
    if ((unsigned long)key & alignmask)
        return setkey_unaligned(tfm, key, keylen);
    return cia->cia_setkey(tfm, key, keylen);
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
