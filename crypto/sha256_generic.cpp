/* SHA-224 and SHA-256. */
#include <crypto/hash.h>
#include <crypto/sha.h>
#include "internal.h"

static const u32 sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

static void sha256_transform(u32 *state, const u8 *input)
{
    u32 W[64];
    int i;

    for (i = 0; i < 16; i++)
        W[i] = get_unaligned_be32(input + 4 * i);
    for (; i < 64; i++) {
        u32 s0 = ror32(W[i - 15], 7) ^ ror32(W[i - 15], 18) ^ (W[i - 15] >> 3);
        u32 s1 = ror32(W[i - 2], 17) ^ ror32(W[i - 2], 19) ^ (W[i - 2] >> 10);
        W[i] = W[i - 16] + s0 + W[i - 7] + s1;
    }

    u32 a = state[0], b = state[1], c = state[2], d = state[3];
    u32 e = state[4], f = state[5], g = state[6], h = state[7];
    for (i = 0; i < 64; i++) {
        u32 t1 = h + (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25)) + ((e & f) ^ (~e & g)) + sha256_k[i] + W[i];
        u32 t2 = (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
    memzero_explicit(W, sizeof(W));
}

static int sha224_base_init(struct shash_desc *desc)
{
    struct sha256_state *sctx = (struct sha256_state *)shash_desc_ctx(desc);
    static const u32 iv[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                              0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
    memcpy(sctx->state, iv, sizeof(iv));
    sctx->count = 0;
    return 0;
}

static int sha256_base_init(struct shash_desc *desc)
{
    struct sha256_state *sctx = (struct sha256_state *)shash_desc_ctx(desc);
    static const u32 iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(sctx->state, iv, sizeof(iv));
    sctx->count = 0;
    return 0;
}

extern "C" int crypto_sha256_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    struct sha256_state *sctx = (struct sha256_state *)shash_desc_ctx(desc);
    unsigned int partial = (unsigned int)(sctx->count % SHA256_BLOCK_SIZE);

    sctx->count += len;
    if (partial + len >= SHA256_BLOCK_SIZE) {
        if (partial) {
            unsigned int p = SHA256_BLOCK_SIZE - partial;
            memcpy(sctx->buf + partial, data, p);
            data += p;
            len -= p;
            sha256_transform(sctx->state, sctx->buf);
        }
        for (; len >= SHA256_BLOCK_SIZE; data += SHA256_BLOCK_SIZE, len -= SHA256_BLOCK_SIZE)
            sha256_transform(sctx->state, data);
        partial = 0;
    }
    if (len)
        memcpy(sctx->buf + partial, data, len);
    return 0;
}

static int sha256_final(struct shash_desc *desc, u8 *out)
{
    struct sha256_state *sctx = (struct sha256_state *)shash_desc_ctx(desc);
    unsigned int ds = crypto_shash_digestsize(desc->tfm);
    unsigned int offset = (unsigned int)(sctx->count % SHA256_BLOCK_SIZE);
    u64 bits = sctx->count << 3;

    sctx->buf[offset++] = 0x80;
    if (offset > SHA256_BLOCK_SIZE - 8) {
        memset(sctx->buf + offset, 0, SHA256_BLOCK_SIZE - offset);
        sha256_transform(sctx->state, sctx->buf);
        offset = 0;
    }
    memset(sctx->buf + offset, 0, SHA256_BLOCK_SIZE - 8 - offset);
    put_unaligned_be64(bits, sctx->buf + SHA256_BLOCK_SIZE - 8);
    sha256_transform(sctx->state, sctx->buf);

    for (unsigned int i = 0; i < ds / 4; i++)
        put_unaligned_be32(sctx->state[i], out + 4 * i);
    memzero_explicit(sctx, sizeof(*sctx));
    return 0;
}

extern "C" int crypto_sha256_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *hash)
{
    if (len)
        crypto_sha256_update(desc, data, len);
    return sha256_final(desc, hash);
}

static struct shash_alg sha256_algs[2] = {
    {
        .init = sha256_base_init,
        .update = crypto_sha256_update,
        .final = sha256_final,
        .finup = crypto_sha256_finup,
        .descsize = sizeof(struct sha256_state),
        .digestsize = SHA256_DIGEST_SIZE,
        .base = {
            .cra_blocksize = SHA256_BLOCK_SIZE,
            .cra_name = "sha256",
            .cra_driver_name = "sha256-generic",
        },
    },
    {
        .init = sha224_base_init,
        .update = crypto_sha256_update,
        .final = sha256_final,
        .finup = crypto_sha256_finup,
        .descsize = sizeof(struct sha256_state),
        .digestsize = SHA224_DIGEST_SIZE,
        .base = {
            .cra_blocksize = SHA224_BLOCK_SIZE,
            .cra_name = "sha224",
            .cra_driver_name = "sha224-generic",
        },
    },
};

extern "C" int sha256_generic_mod_init(void) { return crypto_register_shashes(sha256_algs, 2); }
extern "C" void sha256_generic_mod_fini(void) { crypto_unregister_shashes(sha256_algs, 2); }
device_initcall(sha256_generic_mod_init);
