/* GF(2^128) multiplication (reduction polynomial x^128 + x^7 + x^2 + x + 1)
 * in the lle, bbe and ble layouts, with 4k and 64k tables. An element is
 * handled as two 64-bit halves read big-endian (lle, bbe) or little-endian
 * (ble) from its 16 bytes. */
#include <crypto/gf128mul.h>
#include "internal.h"

namespace {

struct u128 {
    u64 hi, lo; /* hi holds bytes 0..7 as a big-endian number */
};

inline u128 load(const be128 *x) { return {get_unaligned_be64(x->b), get_unaligned_be64(x->b + 8)}; }
inline void store(be128 *x, u128 v)
{
    put_unaligned_be64(v.hi, x->b);
    put_unaligned_be64(v.lo, x->b + 8);
}
inline u128 xor128(u128 a, u128 b) { return {a.hi ^ b.hi, a.lo ^ b.lo}; }

/* Reduction words for a whole byte shifted out. */
constexpr u16 table_entry_bbe(unsigned i)
{
    u16 v = 0;
    for (unsigned b = 0; b < 8; b++)
        if (i & (1u << b))
            v ^= (u16)(0x0087u << b);
    return v;
}
constexpr u16 table_entry_lle(unsigned i)
{
    u16 v = 0;
    for (unsigned b = 0; b < 8; b++)
        if (i & (1u << b))
            v ^= (u16)(0xe100u >> (7 - b));
    return v;
}
struct ReductionTables {
    u16 bbe[256], lle[256];
};
constexpr ReductionTables make_tables()
{
    ReductionTables t{};
    for (unsigned i = 0; i < 256; i++) {
        t.bbe[i] = table_entry_bbe(i);
        t.lle[i] = table_entry_lle(i);
    }
    return t;
}
constexpr ReductionTables gf128mul_table = make_tables();

/* Times x: lle shifts towards byte 15 and folds 0xE1 into byte 0. */
inline u128 x_lle(u128 v)
{
    u64 carry = v.lo & 1;
    return {(v.hi >> 1) ^ (carry ? 0xe100000000000000ull : 0), (v.lo >> 1) | (v.hi << 63)};
}
/* bbe shifts towards byte 0 and folds 0x87 into byte 15. */
inline u128 x_bbe(u128 v)
{
    u64 carry = v.hi >> 63;
    return {(v.hi << 1) | (v.lo >> 63), (v.lo << 1) ^ (carry ? 0x87 : 0)};
}
inline u128 x8_lle(u128 v)
{
    u64 out = v.lo & 0xff;
    return {(v.hi >> 8) ^ ((u64)gf128mul_table.lle[out] << 48), (v.lo >> 8) | (v.hi << 56)};
}
inline u128 x8_bbe(u128 v)
{
    u64 out = v.hi >> 56;
    return {(v.hi << 8) | (v.lo >> 56), (v.lo << 8) ^ gf128mul_table.bbe[out]};
}

inline u8 byte_of(u128 v, int i) { return (u8)((i < 8 ? v.hi >> (56 - 8 * i) : v.lo >> (56 - 8 * (i - 8)))); }

} // namespace

extern "C" void gf128mul_lle(be128 *r, const be128 *b)
{
    u128 p[8];
    p[0] = load(r);
    for (int i = 1; i < 8; i++)
        p[i] = x_lle(p[i - 1]);
    u128 acc = {0, 0};
    for (int i = 15;; i--) {
        u8 ch = b->b[i];
        for (int k = 0; k < 8; k++)
            if (ch & (0x80 >> k))
                acc = xor128(acc, p[k]);
        if (i == 0)
            break;
        acc = x8_lle(acc);
    }
    store(r, acc);
}

extern "C" void gf128mul_bbe(be128 *r, const be128 *b)
{
    u128 p[8];
    p[0] = load(r);
    for (int i = 1; i < 8; i++)
        p[i] = x_bbe(p[i - 1]);
    u128 acc = {0, 0};
    for (int i = 0;; i++) {
        u8 ch = b->b[i];
        for (int k = 0; k < 8; k++)
            if (ch & (1 << k))
                acc = xor128(acc, p[k]);
        if (i == 15)
            break;
        acc = x8_bbe(acc);
    }
    store(r, acc);
}

extern "C" void gf128mul_x_ble(be128 *r, const be128 *x)
{
    u64 a = get_unaligned_le32(x->b) | (u64)get_unaligned_le32(x->b + 4) << 32;
    u64 b = get_unaligned_le32(x->b + 8) | (u64)get_unaligned_le32(x->b + 12) << 32;
    u64 carry = b >> 63;
    b = (b << 1) | (a >> 63);
    a = (a << 1) ^ (carry ? 0x87 : 0);
    put_unaligned_le64(a, r->b);
    put_unaligned_le64(b, r->b + 8);
}

static void fill_4k(struct gf128mul_4k *t, bool lle)
{
    for (int j = 2; j <= 128; j += j)
        for (int k = 1; k < j; k++)
            store(&t->t[j + k], xor128(load(&t->t[j]), load(&t->t[k])));
    (void)lle;
}

extern "C" struct gf128mul_4k *gf128mul_init_4k_lle(const be128 *g)
{
    auto *t = (struct gf128mul_4k *)kzalloc(sizeof(struct gf128mul_4k), GFP_KERNEL);
    if (!t)
        return nullptr;
    t->t[128] = *g;
    for (int j = 64; j > 0; j >>= 1)
        store(&t->t[j], x_lle(load(&t->t[j + j])));
    fill_4k(t, true);
    return t;
}

extern "C" struct gf128mul_4k *gf128mul_init_4k_bbe(const be128 *g)
{
    auto *t = (struct gf128mul_4k *)kzalloc(sizeof(struct gf128mul_4k), GFP_KERNEL);
    if (!t)
        return nullptr;
    t->t[1] = *g;
    for (int j = 1; j <= 64; j <<= 1)
        store(&t->t[j + j], x_bbe(load(&t->t[j])));
    fill_4k(t, false);
    return t;
}

extern "C" void gf128mul_4k_lle(be128 *a, struct gf128mul_4k *t)
{
    u8 *ap = a->b;
    u128 r = load(&t->t[ap[15]]);
    for (int i = 14; i >= 0; i--)
        r = xor128(x8_lle(r), load(&t->t[ap[i]]));
    store(a, r);
}

extern "C" void gf128mul_4k_bbe(be128 *a, struct gf128mul_4k *t)
{
    u8 *ap = a->b;
    u128 r = load(&t->t[ap[0]]);
    for (int i = 1; i < 16; i++)
        r = xor128(x8_bbe(r), load(&t->t[ap[i]]));
    store(a, r);
}

extern "C" void gf128mul_free_64k(struct gf128mul_64k *t)
{
    for (int i = 0; i < 16; i++)
        kfree(t->t[i]);
    kfree(t);
}

static struct gf128mul_64k *alloc_64k(void)
{
    auto *t = (struct gf128mul_64k *)kzalloc(sizeof(struct gf128mul_64k), GFP_KERNEL);
    if (!t)
        return nullptr;
    for (int i = 0; i < 16; i++) {
        t->t[i] = (struct gf128mul_4k *)kzalloc(sizeof(*t->t[i]), GFP_KERNEL);
        if (!t->t[i]) {
            gf128mul_free_64k(t);
            return nullptr;
        }
    }
    return t;
}

extern "C" struct gf128mul_64k *gf128mul_init_64k_lle(const be128 *g)
{
    struct gf128mul_64k *t = alloc_64k();
    if (!t)
        return nullptr;
    t->t[0]->t[128] = *g;
    for (int j = 64; j > 0; j >>= 1)
        store(&t->t[0]->t[j], x_lle(load(&t->t[0]->t[j + j])));
    for (int i = 0;;) {
        fill_4k(t->t[i], true);
        if (++i >= 16)
            break;
        for (int j = 128; j > 0; j >>= 1)
            store(&t->t[i]->t[j], x8_lle(load(&t->t[i - 1]->t[j])));
    }
    return t;
}

extern "C" struct gf128mul_64k *gf128mul_init_64k_bbe(const be128 *g)
{
    struct gf128mul_64k *t = alloc_64k();
    if (!t)
        return nullptr;
    t->t[0]->t[1] = *g;
    for (int j = 1; j <= 64; j <<= 1)
        store(&t->t[0]->t[j + j], x_bbe(load(&t->t[0]->t[j])));
    for (int i = 0;;) {
        fill_4k(t->t[i], false);
        if (++i >= 16)
            break;
        for (int j = 128; j > 0; j >>= 1)
            store(&t->t[i]->t[j], x8_bbe(load(&t->t[i - 1]->t[j])));
    }
    return t;
}

extern "C" void gf128mul_64k_lle(be128 *a, struct gf128mul_64k *t)
{
    u8 *ap = a->b;
    u128 r = load(&t->t[0]->t[ap[0]]);
    for (int i = 1; i < 16; i++)
        r = xor128(r, load(&t->t[i]->t[ap[i]]));
    store(a, r);
}

extern "C" void gf128mul_64k_bbe(be128 *a, struct gf128mul_64k *t)
{
    u8 *ap = a->b;
    u128 r = load(&t->t[0]->t[ap[15]]);
    for (int i = 1; i < 16; i++)
        r = xor128(r, load(&t->t[i]->t[ap[15 - i]]));
    store(a, r);
}
