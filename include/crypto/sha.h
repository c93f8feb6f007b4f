/* SHA-1 and SHA-2 running states and sizes. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define SHA1_DIGEST_SIZE 20
#define SHA1_BLOCK_SIZE 64
#define SHA224_DIGEST_SIZE 28
#define SHA224_BLOCK_SIZE 64
#define SHA256_DIGEST_SIZE 32
#define SHA256_BLOCK_SIZE 64

struct sha1_state {
    u32 state[SHA1_DIGEST_SIZE / 4];
    u64 count;
    u8 buffer[SHA1_BLOCK_SIZE];
};

struct sha256_state {
    u32 state[SHA256_DIGEST_SIZE / 4];
    u64 count;
    u8 buf[SHA256_BLOCK_SIZE];
};

struct shash_desc;
__BEGIN_C
int crypto_sha1_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_sha1_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *hash);
int crypto_sha256_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_sha256_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *hash);
__END_C
