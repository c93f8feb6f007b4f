/* ARC4 (the RC4 keystream) as a one-byte cipher and as a block cipher over
 * scatter lists; both keep the generator's position in the transform. */
#include "internal.h"

#define ARC4_MIN_KEY_SIZE 1
#define ARC4_MAX_KEY_SIZE 256
#define ARC4_BLOCK_SIZE 1

struct arc4_ctx {
    u32 S[256];
    u32 x, y;
};

static int arc4_set_key(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len)
{
    auto *ctx = (struct arc4_ctx *)crypto_tfm_ctx(tfm);
    int j = 0, k = 0;

    ctx->x = 1;
    ctx->y = 0;
    for (int i = 0; i < 256; i++)
        ctx->S[i] = i;
    for (int i = 0; i < 256; i++) {
        u32 a = ctx->S[i];
        j = (j + in_key[k] + a) & 0xff;
        ctx->S[i] = ctx->S[j];
        ctx->S[j] = a;
        if (++k >= (int)key_len)
            k = 0;
    }
    return 0;
}

/* The next step's values are loaded ahead, so x names the step after the
 * one being output. */
static void arc4_crypt(struct arc4_ctx *ctx, u8 *out, const u8 *in, unsigned int len)
{
    u32 *const S = ctx->S;
    u32 x, y, a, b, ty, ta, tb;

    if (len == 0)
        return;
    x = ctx->x;
    y = ctx->y;
    a = S[x];
    y = (y + a) & 0xff;
    b = S[y];
    for (;;) {
        S[y] = a;
        a = (a + b) & 0xff;
        S[x] = b;
        x = (x + 1) & 0xff;
        ta = S[x];
        ty = (y + ta) & 0xff;
        tb = S[ty];
        *out++ = *in++ ^ S[a];
        if (--len == 0)
            break;
        y = ty;
        a = ta;
        b = tb;
    }
    ctx->x = x;
    ctx->y = y;
}

static void arc4_crypt_one(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
    arc4_crypt((struct arc4_ctx *)crypto_tfm_ctx(tfm), out, in, 1);
}

static int ecb_arc4_crypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
                          unsigned int nbytes)
{
    auto *ctx = (struct arc4_ctx *)crypto_blkcipher_ctx(desc->tfm);
    struct blkcipher_walk walk;
    blkcipher_walk_init(&walk, dst, src, nbytes);
    int err = blkcipher_walk_virt(desc, &walk);
    while (walk.nbytes > 0) {
        arc4_crypt(ctx, walk.dst.virt.addr, walk.src.virt.addr, walk.nbytes);
        err = blkcipher_walk_done(desc, &walk, 0);
    }
    return err;
}

static struct crypto_alg arc4_algs[2] = {
    {
        .cra_flags = CRYPTO_ALG_TYPE_CIPHER,
        .cra_blocksize = ARC4_BLOCK_SIZE,
        .cra_ctxsize = sizeof(struct arc4_ctx),
        .cra_name = "arc4",
        .cra_u = {.cipher = {.cia_min_keysize = ARC4_MIN_KEY_SIZE,
                             .cia_max_keysize = ARC4_MAX_KEY_SIZE,
                             .cia_setkey = arc4_set_key,
                             .cia_encrypt = arc4_crypt_one,
                             .cia_decrypt = arc4_crypt_one}},
    },
    {
        .cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER,
        .cra_blocksize = ARC4_BLOCK_SIZE,
        .cra_ctxsize = sizeof(struct arc4_ctx),
        .cra_alignmask = 0,
        .cra_priority = 100,
        .cra_name = "ecb(arc4)",
        .cra_type = &crypto_blkcipher_type,
        .cra_u = {.blkcipher = {.setkey = arc4_set_key,
                                .encrypt = ecb_arc4_crypt,
                                .decrypt = ecb_arc4_crypt,
                                .min_keysize = ARC4_MIN_KEY_SIZE,
                                .max_keysize = ARC4_MAX_KEY_SIZE}},
    },
};

extern "C" int arc4_init(void) { return crypto_register_algs(arc4_algs, ARRAY_SIZE(arc4_algs)); }
extern "C" void arc4_exit(void) { crypto_unregister_algs(arc4_algs, ARRAY_SIZE(arc4_algs)); }
device_initcall(arc4_init);
