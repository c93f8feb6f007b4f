/* Multiplication in GF(2^128) for the three layouts cipher modes use:
 * "lle" (GCM), "bbe" (a big-endian number) and "ble" (a little-endian
 * number), with optional tables for many products by one element. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

typedef struct {
    u8 b[16];
} be128;
typedef struct {
    u8 b[16];
} le128;

struct gf128mul_4k {
    be128 t[256];
};

struct gf128mul_64k {
    struct gf128mul_4k *t[16];
};

__BEGIN_C
void gf128mul_lle(be128 *a, const be128 *b);
void gf128mul_bbe(be128 *a, const be128 *b);
void gf128mul_x_ble(be128 *r, const be128 *x);
struct gf128mul_4k *gf128mul_init_4k_lle(const be128 *g);
struct gf128mul_4k *gf128mul_init_4k_bbe(const be128 *g);
void gf128mul_4k_lle(be128 *a, struct gf128mul_4k *t);
void gf128mul_4k_bbe(be128 *a, struct gf128mul_4k *t);
struct gf128mul_64k *gf128mul_init_64k_lle(const be128 *g);
struct gf128mul_64k *gf128mul_init_64k_bbe(const be128 *g);
void gf128mul_free_64k(struct gf128mul_64k *t);
void gf128mul_64k_lle(be128 *a, struct gf128mul_64k *t);
void gf128mul_64k_bbe(be128 *a, struct gf128mul_64k *t);
__END_C
