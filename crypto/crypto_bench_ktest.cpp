// Guest instructions per byte of the generic algorithms, printed for the
// benchmark run. The processor's Count register advances once per two
// retired instructions on this machine.
#include <asm/mipsregs.h>
#include <crypto/aead.h>
#include <crypto/hash.h>
#include <vexlo/irqflags.h>
#include <vexlo/ktest.h>

namespace {

constexpr unsigned kLen = 4096;
constexpr unsigned kRounds = 4;

struct Bench {
    u8 *in, *out;
    struct scatterlist sin, sout, sassoc;
    u8 iv[16];
    void *tfm;
    struct aead_request *req;
};

// Instructions per byte, in hundredths.
unsigned long measure(int (*op)(Bench *), Bench *b)
{
    if (op(b))
        return 0;  // warm the caches and the key schedule
    unsigned long flags;
    local_irq_save(flags);
    u32 start = read_c0_count();
    for (unsigned i = 0; i < kRounds; i++)
        op(b);
    u32 end = read_c0_count();
    local_irq_restore(flags);
    return (unsigned long)(end - start) * 2 * 100 / (kRounds * kLen);
}

int blk_encrypt(Bench *b)
{
    struct blkcipher_desc desc = {static_cast<struct crypto_blkcipher *>(b->tfm), b->iv, 0};
    return crypto_blkcipher_encrypt_iv(&desc, &b->sout, &b->sin, kLen);
}

int aead_encrypt(Bench *b)
{
    struct aead_request *req = b->req;
    aead_request_set_callback(req, 0, nullptr, nullptr);
    aead_request_set_assoc(req, &b->sassoc, 0);
    aead_request_set_crypt(req, &b->sin, &b->sout, kLen, b->iv);
    return crypto_aead_encrypt(req);
}

int digest(Bench *b)
{
    auto *tfm = static_cast<struct crypto_shash *>(b->tfm);
    alignas(128) char descbuf[sizeof(struct shash_desc) + 512];
    auto *desc = reinterpret_cast<struct shash_desc *>(descbuf);
    desc->tfm = tfm;
    desc->flags = 0;
    return crypto_shash_digest(desc, b->in, kLen, b->out);
}

enum Kind { kBlk, kAead, kHash, kComp };

int compress(Bench *b)
{
    unsigned int dlen = kLen + 512;
    return crypto_comp_compress(static_cast<struct crypto_comp *>(b->tfm), b->in, kLen, b->out, &dlen);
}

}  // namespace

KTEST(crypto_bench, instructions_per_byte)
{
    static const u8 key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                               0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    Bench b = {};
    b.in = static_cast<u8 *>(kmalloc(kLen, GFP_KERNEL));
    b.out = static_cast<u8 *>(kmalloc(kLen + 512, GFP_KERNEL));
    KT_EXPECT_TRUE(t, b.in && b.out);
    if (!b.in || !b.out)
        goto out;
    for (unsigned i = 0; i < kLen; i++)
        b.in[i] = "the set-top box decodes the stream "[i % 35] ^ (u8)(i / 1024);
    sg_init_one(&b.sin, b.in, kLen);
    sg_init_one(&b.sout, b.out, kLen + 16);
    sg_init_one(&b.sassoc, b.out, 0);

    static const struct {
        const char *name;
        Kind kind;
    } cases[] = {
        {"ecb(aes)", kBlk}, {"ctr(aes)", kBlk}, {"gcm(aes)", kAead}, {"sha1", kHash},
        {"sha256", kHash},  {"crc32c", kHash},  {"deflate", kComp},
    };
    for (const auto &c : cases) {
        unsigned long n = 0;
        switch (c.kind) {
        case kBlk: {
            struct crypto_blkcipher *tfm = crypto_alloc_blkcipher(c.name, 0, 0);
            if (IS_ERR(tfm) || crypto_blkcipher_setkey(tfm, key, 16))
                break;
            b.tfm = tfm;
            n = measure(blk_encrypt, &b);
            crypto_free_blkcipher(tfm);
            break;
        }
        case kAead: {
            struct crypto_aead *tfm = crypto_alloc_aead(c.name, 0, 0);
            if (IS_ERR(tfm) || crypto_aead_setkey(tfm, key, 16))
                break;
            b.req = aead_request_alloc(tfm, GFP_KERNEL);
            if (b.req)
                n = measure(aead_encrypt, &b);
            aead_request_free(b.req);
            crypto_free_aead(tfm);
            break;
        }
        case kHash: {
            struct crypto_shash *tfm = crypto_alloc_shash(c.name, 0, 0);
            if (IS_ERR(tfm))
                break;
            b.tfm = tfm;
            n = measure(digest, &b);
            crypto_free_shash(tfm);
            break;
        }
        case kComp: {
            struct crypto_comp *tfm = crypto_alloc_comp(c.name, 0, 0);
            if (IS_ERR(tfm))
                break;
            b.tfm = tfm;
            n = measure(compress, &b);
            crypto_free_comp(tfm);
            break;
        }
        }
        printk(KERN_NOTICE "crypto-bench: %s: %lu.%02lu guest instructions per byte\n", c.name, n / 100,
               n % 100);
        if (!n)
            ktest_fail(t, __FILE__, __LINE__, "%s: no measurement", c.name);
    }
out:
    kfree(b.in);
    kfree(b.out);
}
