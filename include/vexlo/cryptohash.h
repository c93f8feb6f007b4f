/* Bare compression functions of MD5, SHA-1 and half-MD4: one block into a
 * caller-owned state, without padding or finalisation. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define MD5_DIGEST_WORDS 4
#define MD5_MESSAGE_BYTES 64
#define SHA_DIGEST_WORDS 5
#define SHA_MESSAGE_BYTES 64
#define SHA_WORKSPACE_WORDS 16

__BEGIN_C
/* Adds the compression of the 16 words in (MD5's little-endian word order,
 * as they stand in memory) into hash[0..3]. */
void md5_transform(u32 *hash, const u32 *in);
void sha_init(u32 *buf);
/* Adds the compression of the 64 bytes at data (any alignment) into
 * digest[0..4]; array is the 16-word schedule, left holding message-derived
 * words that callers handling secrets clear. */
void sha_transform(u32 *digest, const char *data, u32 *array);
/* Reduced MD4 over in[0..7]; returns the new buf[1]. */
u32 half_md4_transform(u32 buf[4], const u32 in[8]);
__END_C
