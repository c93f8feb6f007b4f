/* SHA-1. */
#include <crypto/hash.h>
#include <crypto/sha.h>
#include "internal.h"

/* The compression function; the library's core takes its place once merged.
 * W is the 16-word scratch area, wiped by the caller after each batch. */
static void sha1_block(u32 *digest, const u8 *data, u32 *W)
{
    u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
    for (int i = 0; i < 80; i++) {
        u32 w, f, k;
        if (i < 16) {
            w = W[i] = get_unaligned_be32(data + 4 * i);
        } else {
            w = rol32(W[(i + 13) & 15] ^ W[(i + 8) & 15] ^ W[(i + 2) & 15] ^ W[i & 15], 1);
            W[i & 15] = w;
        }
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        u32 t = rol32(a, 5) + f + e + k + w;
        e = d;
        d = c;
        c = rol32(b, 30);
        b = a;
        a = t;
    }
    digest[0] += a;
    digest[1] += b;
    digest[2] += c;
    digest[3] += d;
    digest[4] += e;
}

static int sha1_base_init(struct shash_desc *desc)
{
    struct sha1_state *sctx = (struct sha1_state *)shash_desc_ctx(desc);
    sctx->state[0] = 0x67452301;
    sctx->state[1] = 0xefcdab89;
    sctx->state[2] = 0x98badcfe;
    sctx->state[3] = 0x10325476;
    sctx->state[4] = 0xc3d2e1f0;
    sctx->count = 0;
    return 0;
}

extern "C" int crypto_sha1_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    struct sha1_state *sctx = (struct sha1_state *)shash_desc_ctx(desc);
    unsigned int partial = (unsigned int)(sctx->count % SHA1_BLOCK_SIZE);

    sctx->count += len;
    if (partial + len >= SHA1_BLOCK_SIZE) {
        u32 temp[16];
        if (partial) {
            unsigned int p = SHA1_BLOCK_SIZE - partial;
            memcpy(sctx->buffer + partial, data, p);
            data += p;
            len -= p;
            sha1_block(sctx->state, sctx->buffer, temp);
        }
        for (; len >= SHA1_BLOCK_SIZE; data += SHA1_BLOCK_SIZE, len -= SHA1_BLOCK_SIZE)
            sha1_block(sctx->state, data, temp);
        memzero_explicit(temp, sizeof(temp));
        partial = 0;
    }
    if (len)
        memcpy(sctx->buffer + partial, data, len);
    return 0;
}

static int sha1_final(struct shash_desc *desc, u8 *out)
{
    struct sha1_state *sctx = (struct sha1_state *)shash_desc_ctx(desc);
    unsigned int offset = (unsigned int)(sctx->count % SHA1_BLOCK_SIZE);
    u64 bits = sctx->count << 3;
    u32 temp[16];

    sctx->buffer[offset++] = 0x80;
    if (offset > SHA1_BLOCK_SIZE - 8) {
        memset(sctx->buffer + offset, 0, SHA1_BLOCK_SIZE - offset);
        sha1_block(sctx->state, sctx->buffer, temp);
        offset = 0;
    }
    memset(sctx->buffer + offset, 0, SHA1_BLOCK_SIZE - 8 - offset);
    put_unaligned_be64(bits, sctx->buffer + SHA1_BLOCK_SIZE - 8);
    sha1_block(sctx->state, sctx->buffer, temp);
    memzero_explicit(temp, sizeof(temp));

    for (int i = 0; i < 5; i++)
        put_unaligned_be32(sctx->state[i], out + 4 * i);
    memzero_explicit(sctx, sizeof(*sctx));
    return 0;
}

extern "C" int crypto_sha1_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    if (len)
        crypto_sha1_update(desc, data, len);
    return sha1_final(desc, out);
}

static struct shash_alg sha1_alg = {
    .init = sha1_base_init,
    .update = crypto_sha1_update,
    .final = sha1_final,
    .finup = crypto_sha1_finup,
    .descsize = sizeof(struct sha1_state),
    .digestsize = SHA1_DIGEST_SIZE,
    .base = {
        .cra_blocksize = SHA1_BLOCK_SIZE,
        .cra_name = "sha1",
        .cra_driver_name = "sha1-generic",
    },
};

extern "C" int sha1_generic_mod_init(void) { return crypto_register_shash(&sha1_alg); }
extern "C" void sha1_generic_mod_fini(void) { crypto_unregister_shash(&sha1_alg); }
device_initcall(sha1_generic_mod_init);
