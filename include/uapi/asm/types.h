/* Fixed-size scalar types of the o32 user ABI, and the checks every record
 * header makes on its layout. Written for both C (user programs) and C++
 * (the kernel): nothing here needs a C library. */
#ifndef _UAPI_ASM_TYPES_H
#define _UAPI_ASM_TYPES_H

#ifndef __ASSEMBLY__
#include <stddef.h>

typedef unsigned char __u8;
typedef signed char __s8;
typedef unsigned short __u16;
typedef signed short __s16;
typedef unsigned int __u32;
typedef signed int __s32;
typedef unsigned long long __u64;
typedef signed long long __s64;

/* Layout checks, for C and C++ alike. Records holding user pointers are only
 * checked where pointers are 32 bits (the target); the others everywhere. */
#ifdef __cplusplus
#define __uapi_check(expr) static_assert(expr, #expr)
#else
#define __uapi_check(expr) _Static_assert(expr, #expr)
#endif
#define __uapi_size(type, n) __uapi_check(sizeof(type) == (n))
#define __uapi_off(type, field, n) __uapi_check(offsetof(type, field) == (n))
#if __SIZEOF_POINTER__ == 4
#define __uapi_ptr_check(expr) __uapi_check(expr)
#else
#define __uapi_ptr_check(expr)
#endif

#ifdef __cplusplus
#define __uapi_begin extern "C" {
#define __uapi_end }
#else
#define __uapi_begin
#define __uapi_end
#endif
#endif /* __ASSEMBLY__ */

#endif
