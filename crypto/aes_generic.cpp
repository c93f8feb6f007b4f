/* AES with 32-bit round tables built at compile time. */
#include <crypto/aes.h>
#include "internal.h"

namespace {
constexpr u8 gmul(u8 a, u8 b)
{
    u8 p = 0;
    while (b) {
        if (b & 1)
            p ^= a;
        a = (u8)((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
        b >>= 1;
    }
    return p;
}

struct sbox_pair {
    u8 s[256];
    u8 inv[256];
};

constexpr sbox_pair make_sboxes()
{
    /* Inverses through powers of the generator 3: log and antilog tables. */
    u8 pow[256] = {}, log[256] = {};
    u8 x = 1;
    for (int i = 0; i < 255; i++) {
        pow[i] = x;
        log[x] = (u8)i;
        x = (u8)(x ^ (x << 1) ^ ((x & 0x80) ? 0x1b : 0));
    }
    sbox_pair t{};
    for (int v = 0; v < 256; v++) {
        u8 inv = v ? pow[(255 - log[v]) % 255] : 0;
        u8 s = inv, r = inv;
        for (int i = 0; i < 4; i++) {
            r = (u8)((r << 1) | (r >> 7));
            s ^= r;
        }
        s ^= 0x63;
        t.s[v] = s;
        t.inv[s] = (u8)v;
    }
    return t;
}

constexpr sbox_pair sboxes = make_sboxes();

constexpr u32 rot8(u32 w, int k) { return k ? (w << (8 * k)) | (w >> (32 - 8 * k)) : w; }

struct table {
    u32 t[4][256];
};

constexpr table make_table(int kind)
{
    table tb{};
    for (int x = 0; x < 256; x++) {
        u32 w = 0;
        if (kind == 0) {
            u8 s = sboxes.s[x];
            w = gmul(s, 2) | (u32)s << 8 | (u32)s << 16 | (u32)gmul(s, 3) << 24;
        } else if (kind == 1) {
            w = sboxes.s[x];
        } else if (kind == 2) {
            u8 s = sboxes.inv[x];
            w = gmul(s, 14) | (u32)gmul(s, 9) << 8 | (u32)gmul(s, 13) << 16 | (u32)gmul(s, 11) << 24;
        } else {
            w = sboxes.inv[x];
        }
        for (int k = 0; k < 4; k++)
            tb.t[k][x] = rot8(w, k);
    }
    return tb;
}

constexpr table ft = make_table(0), fl = make_table(1), it = make_table(2), il = make_table(3);
} // namespace

/* The exported tables are the compile-time tables under their C names. */
extern "C" {
constexpr table aes_ft_table = make_table(0);
constexpr table aes_fl_table = make_table(1);
constexpr table aes_it_table = make_table(2);
constexpr table aes_il_table = make_table(3);
extern const table aes_ft_table_obj, aes_fl_table_obj, aes_it_table_obj, aes_il_table_obj;
const table aes_ft_table_obj = aes_ft_table;
const table aes_fl_table_obj = aes_fl_table;
const table aes_it_table_obj = aes_it_table;
const table aes_il_table_obj = aes_il_table;
extern const u32 crypto_ft_tab[4][256] __attribute__((alias("aes_ft_table_obj")));
extern const u32 crypto_fl_tab[4][256] __attribute__((alias("aes_fl_table_obj")));
extern const u32 crypto_it_tab[4][256] __attribute__((alias("aes_it_table_obj")));
extern const u32 crypto_il_tab[4][256] __attribute__((alias("aes_il_table_obj")));
}

static const u8 rco_tab[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

#define FT ft.t
#define FL fl.t
#define IT it.t
#define IL il.t
#define byte(x, n) ((u8)((x) >> (8 * (n))))

static inline u32 ls_box(u32 x)
{
    return FL[0][byte(x, 0)] ^ FL[1][byte(x, 1)] ^ FL[2][byte(x, 2)] ^ FL[3][byte(x, 3)];
}

/* InvMixColumns of one word: forward S-box then the inverse round table
 * cancels the substitution. */
static inline u32 inv_mix_col(u32 x)
{
    return IT[0][sboxes.s[byte(x, 0)]] ^ IT[1][sboxes.s[byte(x, 1)]] ^ IT[2][sboxes.s[byte(x, 2)]] ^
           IT[3][sboxes.s[byte(x, 3)]];
}

extern "C" int crypto_aes_expand_key(struct crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len)
{
    if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256)
        return -EINVAL;

    u32 *ek = ctx->key_enc, *dk = ctx->key_dec;
    unsigned int nk = key_len / 4, total = key_len + 28;

    ctx->key_length = key_len;
    for (unsigned int i = 0; i < nk; i++)
        ek[i] = get_unaligned_le32(in_key + 4 * i);
    for (unsigned int i = nk; i < total; i++) {
        u32 t = ek[i - 1];
        if (i % nk == 0)
            t = ls_box(ror32(t, 8)) ^ rco_tab[i / nk - 1];
        else if (nk == 8 && i % nk == 4)
            t = ls_box(t);
        ek[i] = ek[i - nk] ^ t;
    }

    for (unsigned int i = 0; i < 4; i++) {
        dk[i] = ek[key_len + 24 + i];
        dk[key_len + 24 + i] = ek[i];
    }
    for (unsigned int i = 4; i < key_len + 24; i++)
        dk[key_len + 24 - (i & ~3u) + (i & 3)] = inv_mix_col(ek[i]);
    return 0;
}

extern "C" int crypto_aes_set_key(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len)
{
    auto *ctx = (struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
    int ret = crypto_aes_expand_key(ctx, in_key, key_len);
    if (!ret)
        return 0;
    tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
    return -EINVAL;
}

#define f_rn(bo, bi, n, k) \
    bo[n] = FT[0][byte(bi[n], 0)] ^ FT[1][byte(bi[(n + 1) & 3], 1)] ^ \
            FT[2][byte(bi[(n + 2) & 3], 2)] ^ FT[3][byte(bi[(n + 3) & 3], 3)] ^ *(k + n)
#define f_rl(bo, bi, n, k) \
    bo[n] = FL[0][byte(bi[n], 0)] ^ FL[1][byte(bi[(n + 1) & 3], 1)] ^ \
            FL[2][byte(bi[(n + 2) & 3], 2)] ^ FL[3][byte(bi[(n + 3) & 3], 3)] ^ *(k + n)
#define i_rn(bo, bi, n, k) \
    bo[n] = IT[0][byte(bi[n], 0)] ^ IT[1][byte(bi[(n + 3) & 3], 1)] ^ \
            IT[2][byte(bi[(n + 2) & 3], 2)] ^ IT[3][byte(bi[(n + 1) & 3], 3)] ^ *(k + n)
#define i_rl(bo, bi, n, k) \
    bo[n] = IL[0][byte(bi[n], 0)] ^ IL[1][byte(bi[(n + 3) & 3], 1)] ^ \
            IL[2][byte(bi[(n + 2) & 3], 2)] ^ IL[3][byte(bi[(n + 1) & 3], 3)] ^ *(k + n)

static void aes_encrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
    const auto *ctx = (const struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
    const u32 *kp = ctx->key_enc;
    int rounds = ctx->key_length / 4 + 6;
    u32 b0[4], b1[4];

    for (int i = 0; i < 4; i++)
        b0[i] = get_unaligned_le32(in + 4 * i) ^ kp[i];
    for (int r = 1; r < rounds; r++) {
        kp += 4;
        f_rn(b1, b0, 0, kp);
        f_rn(b1, b0, 1, kp);
        f_rn(b1, b0, 2, kp);
        f_rn(b1, b0, 3, kp);
        b0[0] = b1[0];
        b0[1] = b1[1];
        b0[2] = b1[2];
        b0[3] = b1[3];
    }
    kp += 4;
    f_rl(b1, b0, 0, kp);
    f_rl(b1, b0, 1, kp);
    f_rl(b1, b0, 2, kp);
    f_rl(b1, b0, 3, kp);
    for (int i = 0; i < 4; i++)
        put_unaligned_le32(b1[i], out + 4 * i);
}

static void aes_decrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
    const auto *ctx = (const struct crypto_aes_ctx *)crypto_tfm_ctx(tfm);
    const u32 *kp = ctx->key_dec;
    int rounds = ctx->key_length / 4 + 6;
    u32 b0[4], b1[4];

    for (int i = 0; i < 4; i++)
        b0[i] = get_unaligned_le32(in + 4 * i) ^ kp[i];
    for (int r = 1; r < rounds; r++) {
        kp += 4;
        i_rn(b1, b0, 0, kp);
        i_rn(b1, b0, 1, kp);
        i_rn(b1, b0, 2, kp);
        i_rn(b1, b0, 3, kp);
        b0[0] = b1[0];
        b0[1] = b1[1];
        b0[2] = b1[2];
        b0[3] = b1[3];
    }
    kp += 4;
    i_rl(b1, b0, 0, kp);
    i_rl(b1, b0, 1, kp);
    i_rl(b1, b0, 2, kp);
    i_rl(b1, b0, 3, kp);
    for (int i = 0; i < 4; i++)
        put_unaligned_le32(b1[i], out + 4 * i);
}

static struct crypto_alg aes_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_CIPHER,
    .cra_blocksize = AES_BLOCK_SIZE,
    .cra_ctxsize = sizeof(struct crypto_aes_ctx),
    .cra_alignmask = 3,
    .cra_priority = 100,
    .cra_name = "aes",
    .cra_driver_name = "aes-generic",
    .cra_u = {.cipher = {.cia_min_keysize = AES_MIN_KEY_SIZE,
                         .cia_max_keysize = AES_MAX_KEY_SIZE,
                         .cia_setkey = crypto_aes_set_key,
                         .cia_encrypt = aes_encrypt,
                         .cia_decrypt = aes_decrypt}},
};

extern "C" int aes_init(void) { return crypto_register_alg(&aes_alg); }
extern "C" void aes_fini(void) { crypto_unregister_alg(&aes_alg); }
device_initcall(aes_init);
