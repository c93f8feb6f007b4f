/* DES and Triple DES: block and key sizes and the exported key set-up. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define DES_KEY_SIZE 8
#define DES_EXPKEY_WORDS 32
#define DES_BLOCK_SIZE 8
#define DES3_EDE_KEY_SIZE (3 * DES_KEY_SIZE)
#define DES3_EDE_EXPKEY_WORDS (3 * DES_EXPKEY_WORDS)
#define DES3_EDE_BLOCK_SIZE DES_BLOCK_SIZE

__BEGIN_C
/* Writes the encryption schedule of key; 0 when the key is weak or semi-weak. */
unsigned long des_ekey(u32 *pe, const u8 *k);
int __des3_ede_setkey(u32 *expkey, u32 *flags, const u8 *key, unsigned int keylen);
__END_C
