/* The "ecb" template: each block enciphered on its own by the inner
 * single-block cipher, over scatter lists. */
#include "internal.h"

static int crypto_ecb_crypt(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
                            struct crypto_cipher *tfm, void (*fn)(struct crypto_tfm *, u8 *, const u8 *))
{
    int bsize = crypto_cipher_blocksize(tfm);
    unsigned int nbytes;
    int err = blkcipher_walk_virt(desc, walk);

    while ((nbytes = walk->nbytes)) {
        u8 *wsrc = walk->src.virt.addr;
        u8 *wdst = walk->dst.virt.addr;
        do {
            fn(crypto_cipher_tfm(tfm), wdst, wsrc);
            wsrc += bsize;
            wdst += bsize;
        } while ((nbytes -= bsize) >= (unsigned int)bsize);
        err = blkcipher_walk_done(desc, walk, (int)nbytes);
    }
    return err;
}

static int crypto_ecb_encrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
                              struct scatterlist *src, unsigned int nbytes)
{
    struct blkcipher_walk walk;
    auto *ctx = (struct crypto_child_cipher_ctx *)crypto_blkcipher_ctx(desc->tfm);
    struct crypto_cipher *child = ctx->child;
    blkcipher_walk_init(&walk, dst, src, nbytes);
    return crypto_ecb_crypt(desc, &walk, child, crypto_cipher_alg(child)->cia_encrypt);
}

static int crypto_ecb_decrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
                              struct scatterlist *src, unsigned int nbytes)
{
    struct blkcipher_walk walk;
    auto *ctx = (struct crypto_child_cipher_ctx *)crypto_blkcipher_ctx(desc->tfm);
    struct crypto_cipher *child = ctx->child;
    blkcipher_walk_init(&walk, dst, src, nbytes);
    return crypto_ecb_crypt(desc, &walk, child, crypto_cipher_alg(child)->cia_decrypt);
}

static struct crypto_instance *crypto_ecb_alloc(struct rtattr **tb)
{
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_BLKCIPHER);
    if (err)
        return (struct crypto_instance *)ERR_PTR(err);
    struct crypto_alg *alg = crypto_get_attr_alg(tb, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(alg))
        return (struct crypto_instance *)ERR_CAST(alg);

    struct crypto_instance *inst = crypto_alloc_instance("ecb", alg);
    if (IS_ERR(inst))
        goto out_put_alg;

    inst->alg.cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER;
    inst->alg.cra_priority = alg->cra_priority;
    inst->alg.cra_blocksize = alg->cra_blocksize;
    inst->alg.cra_alignmask = alg->cra_alignmask;
    inst->alg.cra_type = &crypto_blkcipher_type;
    inst->alg.cra_blkcipher.min_keysize = alg->cra_cipher.cia_min_keysize;
    inst->alg.cra_blkcipher.max_keysize = alg->cra_cipher.cia_max_keysize;
    inst->alg.cra_ctxsize = sizeof(struct crypto_child_cipher_ctx);
    inst->alg.cra_init = crypto_child_cipher_init_tfm;
    inst->alg.cra_exit = crypto_child_cipher_exit_tfm;
    inst->alg.cra_blkcipher.setkey = crypto_child_cipher_setkey;
    inst->alg.cra_blkcipher.encrypt = crypto_ecb_encrypt;
    inst->alg.cra_blkcipher.decrypt = crypto_ecb_decrypt;

out_put_alg:
    crypto_mod_put(alg);
    return inst;
}

static struct crypto_template crypto_ecb_tmpl = {
    .alloc = crypto_ecb_alloc,
    .free = crypto_child_cipher_free,
    .name = "ecb",
};

extern "C" int crypto_ecb_module_init(void) { return crypto_register_template(&crypto_ecb_tmpl); }
extern "C" void crypto_ecb_module_exit(void) { crypto_unregister_template(&crypto_ecb_tmpl); }
device_initcall(crypto_ecb_module_init);
