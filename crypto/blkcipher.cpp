/* Synchronous block ciphers: the front end and the block-cipher walk that
 * hands modes contiguous, mapped and aligned stretches of their lists. */
#include <crypto/internal/skcipher.h>
#include "internal.h"


static inline void blkcipher_map_src(struct blkcipher_walk *walk)
{
    walk->src.virt.addr = (u8 *)scatterwalk_map(&walk->in);
}
static inline void blkcipher_map_dst(struct blkcipher_walk *walk)
{
    walk->dst.virt.addr = (u8 *)scatterwalk_map(&walk->out);
}
static inline void blkcipher_unmap_src(struct blkcipher_walk *walk) { scatterwalk_unmap(walk->src.virt.addr); }
static inline void blkcipher_unmap_dst(struct blkcipher_walk *walk) { scatterwalk_unmap(walk->dst.virt.addr); }

/* A stretch of len bytes at start, moved to the start of the page holding
 * its last byte when that is later, so it never straddles a page. */
static inline u8 *blkcipher_get_spot(u8 *start, unsigned int len)
{
    u8 *end_page = (u8 *)(((unsigned long)(start + len - 1)) & ~(unsigned long)(PAGE_SIZE - 1));
    return end_page > start ? end_page : start;
}

static inline unsigned int blkcipher_done_slow(struct blkcipher_walk *walk, unsigned int bsize)
{
    unsigned int alignmask = walk->alignmask;
    u8 *addr = (u8 *)ALIGN((unsigned long)walk->buffer, (unsigned long)alignmask + 1);
    addr = blkcipher_get_spot(addr, bsize);
    scatterwalk_copychunks(addr, &walk->out, bsize, 1);
    return bsize;
}

static inline unsigned int blkcipher_done_fast(struct blkcipher_walk *walk, unsigned int n)
{
    if (walk->flags & BLKCIPHER_WALK_COPY) {
        blkcipher_map_dst(walk);
        memcpy(walk->dst.virt.addr, walk->page, n);
        blkcipher_unmap_dst(walk);
    } else if (!(walk->flags & BLKCIPHER_WALK_PHYS)) {
        if (walk->flags & BLKCIPHER_WALK_DIFF)
            blkcipher_unmap_dst(walk);
        blkcipher_unmap_src(walk);
    }
    scatterwalk_advance(&walk->in, n);
    scatterwalk_advance(&walk->out, n);
    return n;
}

static int blkcipher_walk_next(struct blkcipher_desc *desc, struct blkcipher_walk *walk);

extern "C" int blkcipher_walk_done(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int err)
{
    unsigned int nbytes = 0;

    if (likely(err >= 0)) {
        unsigned int n = walk->nbytes - err;
        if (likely(!(walk->flags & BLKCIPHER_WALK_SLOW))) {
            n = blkcipher_done_fast(walk, n);
        } else if (CRYPTO_WARN_ONCE(err, "bytes left over after a single-block step")) {
            err = -EINVAL;
            goto finish;
        } else {
            n = blkcipher_done_slow(walk, n);
        }
        nbytes = walk->total - n;
        err = 0;
        scatterwalk_done(&walk->in, 0, nbytes);
        scatterwalk_done(&walk->out, 1, nbytes);
    }

finish:
    walk->total = nbytes;
    walk->nbytes = nbytes;
    if (nbytes) {
        crypto_yield(desc->flags);
        return blkcipher_walk_next(desc, walk);
    }

    if (walk->iv != desc->info)
        memcpy(desc->info, walk->iv, walk->ivsize);
    if (walk->buffer != walk->page)
        kfree(walk->buffer);
    if (walk->page)
        free_page((unsigned long)walk->page);
    return err;
}

static inline int blkcipher_next_slow(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
                                      unsigned int bsize, unsigned int alignmask)
{
    unsigned int aligned_bsize = ALIGN(bsize, alignmask + 1);
    if (!walk->buffer)
        walk->buffer = (u8 *)walk->page;
    if (!walk->buffer) {
        unsigned int n = aligned_bsize * 3 - (alignmask + 1) + (alignmask & ~(CRYPTO_MINALIGN - 1));
        walk->buffer = (u8 *)kmalloc(n, GFP_ATOMIC);
        if (!walk->buffer)
            return blkcipher_walk_done(desc, walk, -ENOMEM);
    }
    walk->dst.virt.addr = (u8 *)ALIGN((unsigned long)walk->buffer, (unsigned long)alignmask + 1);
    walk->dst.virt.addr = blkcipher_get_spot(walk->dst.virt.addr, bsize);
    walk->src.virt.addr = blkcipher_get_spot(walk->dst.virt.addr + aligned_bsize, bsize);
    scatterwalk_copychunks(walk->src.virt.addr, &walk->in, bsize, 0);
    walk->nbytes = bsize;
    walk->flags |= BLKCIPHER_WALK_SLOW;
    return 0;
}

static inline int blkcipher_next_copy(struct blkcipher_walk *walk)
{
    u8 *tmp = (u8 *)walk->page;
    blkcipher_map_src(walk);
    memcpy(tmp, walk->src.virt.addr, walk->nbytes);
    blkcipher_unmap_src(walk);
    walk->src.virt.addr = tmp;
    walk->dst.virt.addr = tmp;
    return 0;
}

static inline int blkcipher_next_fast(struct blkcipher_walk *walk)
{
    walk->src.phys.page = scatterwalk_page(&walk->in);
    walk->src.phys.offset = walk->in.offset & (PAGE_SIZE - 1);
    walk->dst.phys.page = scatterwalk_page(&walk->out);
    walk->dst.phys.offset = walk->out.offset & (PAGE_SIZE - 1);
    if (walk->flags & BLKCIPHER_WALK_PHYS)
        return 0;

    bool diff = walk->src.phys.offset != walk->dst.phys.offset ||
                walk->src.phys.page != walk->dst.phys.page;
    blkcipher_map_src(walk);
    walk->dst.virt.addr = walk->src.virt.addr;
    if (diff) {
        walk->flags |= BLKCIPHER_WALK_DIFF;
        blkcipher_map_dst(walk);
    }
    return 0;
}

static int blkcipher_walk_next(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
    unsigned int n = walk->total;
    int err;

    if (unlikely(n < walk->cipher_blocksize)) {
        desc->flags |= CRYPTO_TFM_RES_BAD_BLOCK_LEN;
        return blkcipher_walk_done(desc, walk, -EINVAL);
    }

    walk->flags &= ~(BLKCIPHER_WALK_SLOW | BLKCIPHER_WALK_COPY | BLKCIPHER_WALK_DIFF);
    if (!scatterwalk_aligned(&walk->in, walk->alignmask) ||
        !scatterwalk_aligned(&walk->out, walk->alignmask)) {
        walk->flags |= BLKCIPHER_WALK_COPY;
        if (!walk->page) {
            walk->page = (void *)__get_free_page(GFP_ATOMIC);
            if (!walk->page)
                n = 0;
        }
    }

    unsigned int bsize = min(walk->walk_blocksize, n);
    n = scatterwalk_clamp(&walk->in, n);
    n = scatterwalk_clamp(&walk->out, n);

    if (unlikely(n < bsize)) {
        err = blkcipher_next_slow(desc, walk, bsize, walk->alignmask);
        goto set_phys;
    }

    walk->nbytes = n;
    if (walk->flags & BLKCIPHER_WALK_COPY) {
        err = blkcipher_next_copy(walk);
        goto set_phys;
    }
    return blkcipher_next_fast(walk);

set_phys:
    /* A physical walk is handed the bounce addresses as page and offset. */
    if (!err && (walk->flags & BLKCIPHER_WALK_PHYS)) {
        u8 *s = walk->src.virt.addr, *d = walk->dst.virt.addr;
        walk->src.phys.page = virt_to_page(s);
        walk->src.phys.offset = (unsigned long)s & (PAGE_SIZE - 1);
        walk->dst.phys.page = virt_to_page(d);
        walk->dst.phys.offset = (unsigned long)d & (PAGE_SIZE - 1);
    }
    return err;
}

static inline int blkcipher_copy_iv(struct blkcipher_walk *walk)
{
    unsigned int bs = walk->walk_blocksize;
    unsigned int aligned_bs = ALIGN(bs, walk->alignmask + 1);
    unsigned int size = aligned_bs * 2 + walk->ivsize + max(aligned_bs, walk->ivsize) -
                        (walk->alignmask + 1);
    size += walk->alignmask & ~(CRYPTO_MINALIGN - 1);
    walk->buffer = (u8 *)kmalloc(size, GFP_ATOMIC);
    if (!walk->buffer)
        return -ENOMEM;

    u8 *iv = (u8 *)ALIGN((unsigned long)walk->buffer, (unsigned long)walk->alignmask + 1);
    iv = blkcipher_get_spot(iv, bs) + aligned_bs;
    iv = blkcipher_get_spot(iv, bs) + aligned_bs;
    iv = blkcipher_get_spot(iv, walk->ivsize);
    walk->iv = (u8 *)memcpy(iv, walk->iv, walk->ivsize);
    return 0;
}

static int blkcipher_walk_first(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
    if (CRYPTO_WARN_ONCE(in_irq(), "block-cipher walk in interrupt context"))
        return -EDEADLK;

    walk->iv = (u8 *)desc->info;
    walk->nbytes = walk->total;
    if (unlikely(!walk->total))
        return 0;

    walk->buffer = nullptr;
    walk->page = nullptr;
    if (unlikely((unsigned long)walk->iv & walk->alignmask)) {
        int err = blkcipher_copy_iv(walk);
        if (err)
            return err;
    }
    scatterwalk_start(&walk->in, walk->in.sg);
    scatterwalk_start(&walk->out, walk->out.sg);
    return blkcipher_walk_next(desc, walk);
}

static void blkcipher_walk_setup(struct blkcipher_desc *desc, struct blkcipher_walk *walk, int flags,
                                 unsigned int walk_bs)
{
    struct crypto_blkcipher *tfm = desc->tfm;
    walk->flags = flags;
    walk->walk_blocksize = walk_bs;
    walk->cipher_blocksize = crypto_blkcipher_blocksize(tfm);
    walk->ivsize = crypto_blkcipher_ivsize(tfm);
    walk->alignmask = crypto_blkcipher_alignmask(tfm);
}

extern "C" int blkcipher_walk_virt(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
    blkcipher_walk_setup(desc, walk, 0, crypto_blkcipher_blocksize(desc->tfm));
    return blkcipher_walk_first(desc, walk);
}

extern "C" int blkcipher_walk_phys(struct blkcipher_desc *desc, struct blkcipher_walk *walk)
{
    blkcipher_walk_setup(desc, walk, BLKCIPHER_WALK_PHYS, crypto_blkcipher_blocksize(desc->tfm));
    return blkcipher_walk_first(desc, walk);
}

extern "C" int blkcipher_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
                                         unsigned int blocksize)
{
    blkcipher_walk_setup(desc, walk, 0, blocksize);
    return blkcipher_walk_first(desc, walk);
}

extern "C" int blkcipher_aead_walk_virt_block(struct blkcipher_desc *desc, struct blkcipher_walk *walk,
                                              struct crypto_aead *tfm, unsigned int blocksize)
{
    struct crypto_tfm *base = (struct crypto_tfm *)tfm;
    walk->flags = 0;
    walk->walk_blocksize = blocksize;
    walk->cipher_blocksize = crypto_tfm_alg_blocksize(base);
    walk->ivsize = base->crt_aead.ivsize;
    walk->alignmask = crypto_tfm_alg_alignmask(base);
    return blkcipher_walk_first(desc, walk);
}

/* Set-key shared by both views: key length checked, unaligned keys bounced
 * through an aligned copy that is wiped afterwards. */
static int setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    struct blkcipher_alg *cipher = &tfm->__crt_alg->cra_blkcipher;
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
        tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
        return -EINVAL;
    }
    return crypto_setkey_aligned(key, keylen, alignmask, GFP_ATOMIC,
                                 [&](const u8 *k) { return cipher->setkey(tfm, k, keylen); });
}

extern "C" int async_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
    return setkey(crypto_ablkcipher_tfm(tfm), key, keylen);
}

extern "C" int async_encrypt(struct ablkcipher_request *req)
{
    struct crypto_tfm *tfm = req->base.tfm;
    struct blkcipher_alg *alg = &tfm->__crt_alg->cra_blkcipher;
    struct blkcipher_desc desc = {
        .tfm = __crypto_blkcipher_cast(tfm),
        .info = req->info,
        .flags = req->base.flags,
    };
    return alg->encrypt(&desc, req->dst, req->src, req->nbytes);
}

extern "C" int async_decrypt(struct ablkcipher_request *req)
{
    struct crypto_tfm *tfm = req->base.tfm;
    struct blkcipher_alg *alg = &tfm->__crt_alg->cra_blkcipher;
    struct blkcipher_desc desc = {
        .tfm = __crypto_blkcipher_cast(tfm),
        .info = req->info,
        .flags = req->base.flags,
    };
    return alg->decrypt(&desc, req->dst, req->src, req->nbytes);
}

static unsigned int crypto_blkcipher_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
    struct blkcipher_alg *cipher = &alg->cra_blkcipher;
    unsigned int len = alg->cra_ctxsize;
    if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK && cipher->ivsize) {
        len = ALIGN(len, (unsigned long)alg->cra_alignmask + 1);
        len += cipher->ivsize;
    }
    return len;
}

static int crypto_init_blkcipher_ops_async(struct crypto_tfm *tfm)
{
    struct ablkcipher_tfm *crt = &tfm->crt_ablkcipher;
    struct blkcipher_alg *alg = &tfm->__crt_alg->cra_blkcipher;
    crt->setkey = async_setkey;
    crt->encrypt = async_encrypt;
    crt->decrypt = async_decrypt;
    if (!alg->ivsize) {
        crt->givencrypt = skcipher_null_givencrypt;
        crt->givdecrypt = skcipher_null_givdecrypt;
    }
    crt->base = __crypto_ablkcipher_cast(tfm);
    crt->ivsize = alg->ivsize;
    return 0;
}

static int crypto_init_blkcipher_ops_sync(struct crypto_tfm *tfm)
{
    struct blkcipher_tfm *crt = &tfm->crt_blkcipher;
    struct blkcipher_alg *alg = &tfm->__crt_alg->cra_blkcipher;
    unsigned long align = crypto_tfm_alg_alignmask(tfm) + 1;
    crt->setkey = setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    unsigned long addr = (unsigned long)crypto_tfm_ctx(tfm);
    addr = ALIGN(addr, align);
    addr += ALIGN(tfm->__crt_alg->cra_ctxsize, align);
    crt->iv = (void *)addr;
    return 0;
}

static int crypto_init_blkcipher_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
    struct blkcipher_alg *alg = &tfm->__crt_alg->cra_blkcipher;
    if (alg->ivsize > PAGE_SIZE / 8)
        return -EINVAL;
    if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK)
        return crypto_init_blkcipher_ops_sync(tfm);
    return crypto_init_blkcipher_ops_async(tfm);
}

const struct crypto_type crypto_blkcipher_type = {
    .ctxsize = crypto_blkcipher_ctxsize,
    .extsize = nullptr,
    .init = crypto_init_blkcipher_ops,
    .init_tfm = nullptr,
    .show = crypto_blkcipher_show,
    .report = nullptr,
    .lookup = nullptr,
    .type = 0,
    .maskclear = 0,
    .maskset = 0,
    .tfmsize = 0,
};
