/* DES and Triple DES (encrypt-decrypt-encrypt with three keys). The round
 * function folds each S-box and the P permutation into one table of 64
 * words; the bit permutations of the block and key run as nibble-indexed
 * table lookups. All tables are computed by the compiler from the
 * standard's permutation and S-box definitions. */
#include <crypto/des.h>
#include "internal.h"

namespace {

/* Bit positions as in the standard: 1 is the most significant bit. */
constexpr u8 ip_def[64] = {58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,
                           62, 54, 46, 38, 30, 22, 14, 6,  64, 56, 48, 40, 32, 24, 16, 8,
                           57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35, 27, 19, 11, 3,
                           61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};
constexpr u8 p_def[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                          2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr u8 pc1_def[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                            10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                            63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                            14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr u8 pc2_def[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                            26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                            51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
/* Left rotations of the key halves before each round. */
constexpr u8 rotations[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr u8 sbox_def[8][64] = {
    {14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11,
     9, 5, 3, 8, 4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5,
     11, 3, 14, 10, 0, 6, 13},
    {15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10,
     6, 9, 11, 5, 0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2,
     11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14,
     12, 11, 15, 1, 13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7,
     4, 15, 14, 3, 11, 5, 2, 12},
    {7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12,
     1, 10, 14, 9, 10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8,
     9, 4, 5, 11, 12, 7, 2, 14},
    {2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10,
     3, 9, 8, 6, 4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13,
     6, 15, 0, 9, 10, 4, 5, 3},
    {12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14,
     0, 11, 3, 8, 9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10,
     11, 14, 1, 7, 6, 0, 8, 13},
    {4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12,
     2, 15, 8, 6, 1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7,
     9, 5, 0, 15, 14, 2, 3, 12},
    {13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11,
     0, 14, 9, 2, 7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13,
     15, 12, 9, 0, 3, 5, 6, 11},
};

/* A bit permutation of an inbits-wide value into an outbits-wide one as
 * one table per input nibble: the result is the XOR of 16 lookups. */
template <unsigned InBits> struct PermTable {
    u64 t[InBits / 4][16];
};

template <unsigned InBits, unsigned OutBits>
constexpr PermTable<InBits> make_perm(const u8 *def)
{
    PermTable<InBits> p{};
    for (unsigned n = 0; n < InBits / 4; n++)
        for (unsigned v = 0; v < 16; v++) {
            u64 out = 0;
            for (unsigned o = 0; o < OutBits; o++) {
                unsigned src = def[o] - 1; /* 0 = most significant input bit */
                unsigned pos = InBits - 1 - src;
                if (pos / 4 == n && (v >> (pos % 4)) & 1)
                    out |= 1ull << (OutBits - 1 - o);
            }
            p.t[n][v] = out;
        }
    return p;
}

constexpr u8 fp_def_of(unsigned i)
{
    for (unsigned j = 0; j < 64; j++)
        if (ip_def[j] == i + 1)
            return (u8)(j + 1);
    return 0;
}
struct FpDef {
    u8 d[64];
};
constexpr FpDef make_fp_def()
{
    FpDef f{};
    for (unsigned i = 0; i < 64; i++)
        f.d[i] = fp_def_of(i);
    return f;
}
constexpr FpDef fp_def = make_fp_def();

constexpr PermTable<64> ip_tab = make_perm<64, 64>(ip_def);
constexpr PermTable<64> fp_tab = make_perm<64, 64>(fp_def.d);
constexpr PermTable<64> pc1_tab = make_perm<64, 56>(pc1_def);
constexpr PermTable<56> pc2_tab = make_perm<56, 48>(pc2_def);

/* S-box i with the P permutation applied to its output. The index is the
 * 6-bit group b1..b6 (b1 most significant): row b1b6, column b2..b5. */
struct SpTable {
    u32 t[8][64];
};
constexpr SpTable make_sp()
{
    SpTable sp{};
    for (unsigned i = 0; i < 8; i++)
        for (unsigned x = 0; x < 64; x++) {
            unsigned row = ((x >> 4) & 2) | (x & 1);
            unsigned col = (x >> 1) & 15;
            u32 s = (u32)sbox_def[i][row * 16 + col] << (28 - 4 * i);
            u32 out = 0;
            for (unsigned o = 0; o < 32; o++)
                if ((s >> (32 - p_def[o])) & 1)
                    out |= 1u << (31 - o);
            sp.t[i][x] = out;
        }
    return sp;
}
constexpr SpTable sp = make_sp();

template <unsigned InBits> inline u64 permute(const PermTable<InBits> &p, u64 x)
{
    u64 r = 0;
    for (unsigned n = 0; n < InBits / 4; n++)
        r |= p.t[n][(x >> (4 * n)) & 15];
    return r;
}

inline u32 rotl(u32 x, unsigned s) { return (x << s) | (x >> (32 - s)); }

/* The round function with one subkey: the expansion is two rotations of
 * R, whose 6-bit groups line up with the subkey packing of des_ekey. */
inline u32 des_f(u32 r, const u32 *k)
{
    u32 x = rotl(r, 5) ^ k[0];
    u32 y = rotl(r, 9) ^ k[1];
    return sp.t[0][x & 0x3f] ^ sp.t[6][(x >> 8) & 0x3f] ^ sp.t[4][(x >> 16) & 0x3f] ^
           sp.t[2][(x >> 24) & 0x3f] ^ sp.t[1][y & 0x3f] ^ sp.t[7][(y >> 8) & 0x3f] ^
           sp.t[5][(y >> 16) & 0x3f] ^ sp.t[3][(y >> 24) & 0x3f];
}

/* Sixteen rounds in schedule order (or from the last subkey back), ending
 * with the halves exchanged as the standard's pre-output. */
inline void des_rounds(const u32 *k, bool reverse, u32 &l, u32 &r)
{
    for (int i = 0; i < 16; i++) {
        const u32 *sk = k + 2 * (reverse ? 15 - i : i);
        u32 t = l ^ des_f(r, sk);
        l = r;
        r = t;
    }
    u32 t = l;
    l = r;
    r = t;
}

inline u32 half_is_weak(u32 h)
{
    return h == 0 || h == 0x0fffffff || h == 0x05555555 || h == 0x0aaaaaaa;
}

struct des_ctx {
    u32 expkey[DES_EXPKEY_WORDS];
};
struct des3_ede_ctx {
    u32 expkey[DES3_EDE_EXPKEY_WORDS];
};

void des_crypt_block(const u32 *const *sched, const bool *reverse, int n, u8 *dst, const u8 *src)
{
    u64 v = permute(ip_tab, get_unaligned_be64(src));
    u32 l = (u32)(v >> 32), r = (u32)v;
    for (int i = 0; i < n; i++)
        des_rounds(sched[i], reverse[i], l, r);
    put_unaligned_be64(permute(fp_tab, (u64)l << 32 | r), dst);
}

} // namespace

extern "C" unsigned long des_ekey(u32 *pe, const u8 *k)
{
    u64 cd = permute(pc1_tab, get_unaligned_be64(k));
    u32 c = (u32)(cd >> 28) & 0x0fffffff, d = (u32)cd & 0x0fffffff;
    unsigned long strong = !(half_is_weak(c) && half_is_weak(d));

    for (int round = 0; round < 16; round++) {
        unsigned s = rotations[round];
        c = ((c << s) | (c >> (28 - s))) & 0x0fffffff;
        d = ((d << s) | (d >> (28 - s))) & 0x0fffffff;
        u64 key = permute(pc2_tab, (u64)c << 28 | d);
        u32 g[8];
        for (int i = 0; i < 8; i++)
            g[i] = (u32)(key >> (42 - 6 * i)) & 0x3f;
        pe[2 * round] = g[0] | g[6] << 8 | g[4] << 16 | g[2] << 24;
        pe[2 * round + 1] = g[1] | g[7] << 8 | g[5] << 16 | g[3] << 24;
    }
    return strong;
}

/* The decryption schedule: the encryption subkeys in reverse order. */
static void dkey(u32 *pe, const u8 *k)
{
    u32 e[DES_EXPKEY_WORDS];
    des_ekey(e, k);
    for (int i = 0; i < 16; i++) {
        pe[2 * i] = e[2 * (15 - i)];
        pe[2 * i + 1] = e[2 * (15 - i) + 1];
    }
    memzero_explicit(e, sizeof(e));
}

static int des_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int)
{
    auto *dctx = (struct des_ctx *)crypto_tfm_ctx(tfm);
    u32 tmp[DES_EXPKEY_WORDS];
    unsigned long ret = des_ekey(tmp, key);
    if (unlikely(ret == 0) && (tfm->crt_flags & CRYPTO_TFM_REQ_WEAK_KEY)) {
        tfm->crt_flags |= CRYPTO_TFM_RES_WEAK_KEY;
        memzero_explicit(tmp, sizeof(tmp));
        return -EINVAL;
    }
    memcpy(dctx->expkey, tmp, sizeof(tmp));
    memzero_explicit(tmp, sizeof(tmp));
    return 0;
}

static void des_encrypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    const u32 *k = ((struct des_ctx *)crypto_tfm_ctx(tfm))->expkey;
    const bool rev = false;
    des_crypt_block(&k, &rev, 1, dst, src);
}

static void des_decrypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    const u32 *k = ((struct des_ctx *)crypto_tfm_ctx(tfm))->expkey;
    const bool rev = true;
    des_crypt_block(&k, &rev, 1, dst, src);
}

extern "C" int __des3_ede_setkey(u32 *expkey, u32 *flags, const u8 *key, unsigned int)
{
    /* Equal neighbouring keys collapse the cipher to single DES. */
    if (unlikely(!memcmp(key, key + DES_KEY_SIZE, DES_KEY_SIZE) ||
                 !memcmp(key + DES_KEY_SIZE, key + 2 * DES_KEY_SIZE, DES_KEY_SIZE)) &&
        (*flags & CRYPTO_TFM_REQ_WEAK_KEY)) {
        *flags |= CRYPTO_TFM_RES_WEAK_KEY;
        return -EINVAL;
    }
    des_ekey(expkey, key);
    dkey(expkey + DES_EXPKEY_WORDS, key + DES_KEY_SIZE);
    des_ekey(expkey + 2 * DES_EXPKEY_WORDS, key + 2 * DES_KEY_SIZE);
    return 0;
}

static int des3_ede_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
    auto *dctx = (struct des3_ede_ctx *)crypto_tfm_ctx(tfm);
    return __des3_ede_setkey(dctx->expkey, &tfm->crt_flags, key, keylen);
}

static void des3_ede_encrypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    const u32 *k = ((struct des3_ede_ctx *)crypto_tfm_ctx(tfm))->expkey;
    const u32 *sched[3] = {k, k + DES_EXPKEY_WORDS, k + 2 * DES_EXPKEY_WORDS};
    const bool rev[3] = {false, false, false};
    des_crypt_block(sched, rev, 3, dst, src);
}

static void des3_ede_decrypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
    const u32 *k = ((struct des3_ede_ctx *)crypto_tfm_ctx(tfm))->expkey;
    const u32 *sched[3] = {k + 2 * DES_EXPKEY_WORDS, k + DES_EXPKEY_WORDS, k};
    const bool rev[3] = {true, true, true};
    des_crypt_block(sched, rev, 3, dst, src);
}

static struct crypto_alg des_algs[2] = {
    {
        .cra_flags = CRYPTO_ALG_TYPE_CIPHER,
        .cra_blocksize = DES_BLOCK_SIZE,
        .cra_ctxsize = sizeof(struct des_ctx),
        .cra_alignmask = 3,
        .cra_priority = 100,
        .cra_name = "des",
        .cra_driver_name = "des-generic",
        .cra_u = {.cipher = {.cia_min_keysize = DES_KEY_SIZE,
                             .cia_max_keysize = DES_KEY_SIZE,
                             .cia_setkey = des_setkey,
                             .cia_encrypt = des_encrypt,
                             .cia_decrypt = des_decrypt}},
    },
    {
        .cra_flags = CRYPTO_ALG_TYPE_CIPHER,
        .cra_blocksize = DES3_EDE_BLOCK_SIZE,
        .cra_ctxsize = sizeof(struct des3_ede_ctx),
        .cra_alignmask = 3,
        .cra_priority = 100,
        .cra_name = "des3_ede",
        .cra_driver_name = "des3_ede-generic",
        .cra_u = {.cipher = {.cia_min_keysize = DES3_EDE_KEY_SIZE,
                             .cia_max_keysize = DES3_EDE_KEY_SIZE,
                             .cia_setkey = des3_ede_setkey,
                             .cia_encrypt = des3_ede_encrypt,
                             .cia_decrypt = des3_ede_decrypt}},
    },
};

extern "C" int des_generic_mod_init(void) { return crypto_register_algs(des_algs, ARRAY_SIZE(des_algs)); }
extern "C" void des_generic_mod_fini(void) { crypto_unregister_algs(des_algs, ARRAY_SIZE(des_algs)); }
device_initcall(des_generic_mod_init);
