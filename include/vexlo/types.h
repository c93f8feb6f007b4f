/* Fixed-size integer types and the kernel's common scalar types. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef u16 __le16;
typedef u16 __be16;
typedef u32 __le32;
typedef u32 __be32;
/* Spelled as the host's own headers spell them, so host tests that see both
 * compile. */
typedef unsigned long long __le64;
typedef unsigned long long __be64;
typedef u16 __sum16;
typedef u32 __wsum;

#ifndef __SIZE_TYPE__
#error "compiler without __SIZE_TYPE__"
#endif
#if !defined(VEXLO_HOST)
typedef __PTRDIFF_TYPE__ ssize_t;
#else
#include <sys/types.h>
#endif
#if !defined(VEXLO_HOST)
typedef long long loff_t; /* the host library has its own, also 64-bit */
#endif
typedef u32 phys_addr_t;
typedef u32 dma_addr_t;
typedef u32 gfp_t;
typedef unsigned int uint;
typedef unsigned long ulong;
