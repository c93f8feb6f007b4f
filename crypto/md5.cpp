/* MD4 and MD5: the same running state and padding, different rounds. */
#include <crypto/hash.h>
#include "internal.h"

#define MD5_DIGEST_SIZE 16
#define MD5_HMAC_BLOCK_SIZE 64

struct md5_state {
    u32 hash[4];
    u32 block[16];
    u64 byte_count;
};

/* The MD5 compression function; the library's core takes its place once
 * merged. */
static void md5_block(u32 *hash, const u32 *in)
{
    static const u32 K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
    };
    static const u8 S[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
    u32 a = hash[0], b = hash[1], c = hash[2], d = hash[3];
    for (int i = 0; i < 64; i++) {
        u32 f;
        int g;
        if (i < 16) {
            f = d ^ (b & (c ^ d));
            g = i;
        } else if (i < 32) {
            f = c ^ (d & (b ^ c));
            g = (5 * i + 1) & 15;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) & 15;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) & 15;
        }
        u32 t = d;
        d = c;
        c = b;
        b = b + rol32(a + f + K[i] + in[g], S[(i >> 4) * 4 + (i & 3)]);
        a = t;
    }
    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
}

static void md4_transform(u32 *hash, const u32 *in)
{
    u32 a = hash[0], b = hash[1], c = hash[2], d = hash[3];
    static const u8 s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
    static const u8 o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 48; i++) {
        u32 f, x, s;
        if (i < 16) {
            f = (b & c) | (~b & d);
            x = in[i];
            s = s1[i & 3];
        } else if (i < 32) {
            f = (b & c) | (b & d) | (c & d);
            x = in[((i & 3) << 2) | ((i - 16) >> 2)] + 0x5a827999;
            s = s2[i & 3];
        } else {
            f = b ^ c ^ d;
            x = in[o3[i - 32]] + 0x6ed9eba1;
            s = s3[i & 3];
        }
        u32 t = rol32(a + f + x, s);
        a = d;
        d = c;
        c = b;
        b = t;
    }
    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
}

template <void (*transform)(u32 *, const u32 *)>
static void md_block(struct md5_state *mctx)
{
    u32 w[16];
    for (int i = 0; i < 16; i++)
        w[i] = get_unaligned_le32(&mctx->block[i]);
    transform(mctx->hash, w);
}

static int md_init(struct shash_desc *desc)
{
    struct md5_state *mctx = (struct md5_state *)shash_desc_ctx(desc);
    mctx->hash[0] = 0x67452301;
    mctx->hash[1] = 0xefcdab89;
    mctx->hash[2] = 0x98badcfe;
    mctx->hash[3] = 0x10325476;
    mctx->byte_count = 0;
    return 0;
}

template <void (*transform)(u32 *, const u32 *)>
static int md_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    struct md5_state *mctx = (struct md5_state *)shash_desc_ctx(desc);
    const u32 avail = sizeof(mctx->block) - (u32)(mctx->byte_count & 0x3f);

    mctx->byte_count += len;
    if (avail > len) {
        memcpy((char *)mctx->block + (sizeof(mctx->block) - avail), data, len);
        return 0;
    }
    memcpy((char *)mctx->block + (sizeof(mctx->block) - avail), data, avail);
    md_block<transform>(mctx);
    data += avail;
    len -= avail;
    while (len >= sizeof(mctx->block)) {
        memcpy(mctx->block, data, sizeof(mctx->block));
        md_block<transform>(mctx);
        data += sizeof(mctx->block);
        len -= sizeof(mctx->block);
    }
    memcpy(mctx->block, data, len);
    return 0;
}

template <void (*transform)(u32 *, const u32 *)>
static int md_final(struct shash_desc *desc, u8 *out)
{
    struct md5_state *mctx = (struct md5_state *)shash_desc_ctx(desc);
    const unsigned int offset = mctx->byte_count & 0x3f;
    char *p = (char *)mctx->block + offset;
    int padding = 56 - (offset + 1);

    *p++ = 0x80;
    if (padding < 0) {
        memset(p, 0x00, padding + sizeof(u64));
        md_block<transform>(mctx);
        p = (char *)mctx->block;
        padding = 56;
    }
    memset(p, 0, padding);
    put_unaligned_le32((u32)(mctx->byte_count << 3), &mctx->block[14]);
    put_unaligned_le32((u32)(mctx->byte_count >> 29), &mctx->block[15]);
    md_block<transform>(mctx);
    for (int i = 0; i < 4; i++)
        put_unaligned_le32(mctx->hash[i], out + 4 * i);
    memzero_explicit(mctx, sizeof(*mctx));
    return 0;
}

static int md5_export(struct shash_desc *desc, void *out)
{
    memcpy(out, shash_desc_ctx(desc), sizeof(struct md5_state));
    return 0;
}

static int md5_import(struct shash_desc *desc, const void *in)
{
    memcpy(shash_desc_ctx(desc), in, sizeof(struct md5_state));
    return 0;
}

static struct shash_alg md5_alg = {
    .init = md_init,
    .update = md_update<md5_block>,
    .final = md_final<md5_block>,
    .export_ = md5_export,
    .import = md5_import,
    .descsize = sizeof(struct md5_state),
    .digestsize = MD5_DIGEST_SIZE,
    .statesize = sizeof(struct md5_state),
    .base = {
        .cra_blocksize = MD5_HMAC_BLOCK_SIZE,
        .cra_name = "md5",
    },
};

static struct shash_alg md4_alg = {
    .init = md_init,
    .update = md_update<md4_transform>,
    .final = md_final<md4_transform>,
    .descsize = sizeof(struct md5_state),
    .digestsize = MD5_DIGEST_SIZE,
    .base = {
        .cra_blocksize = MD5_HMAC_BLOCK_SIZE,
        .cra_name = "md4",
    },
};

extern "C" int md5_mod_init(void) { return crypto_register_shash(&md5_alg); }
extern "C" void md5_mod_fini(void) { crypto_unregister_shash(&md5_alg); }
extern "C" int md4_mod_init(void) { return crypto_register_shash(&md4_alg); }
extern "C" void md4_mod_fini(void) { crypto_unregister_shash(&md4_alg); }
device_initcall(md4_mod_init);
device_initcall(md5_mod_init);
