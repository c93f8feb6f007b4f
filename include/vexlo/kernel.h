/* Everyday helpers: sizes, alignment, container_of, min/max. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define ALIGN(x, a) (((x) + ((a) - 1)) & ~((__typeof__(x))(a) - 1))
#define ALIGN_DOWN(x, a) ((x) & ~((__typeof__(x))(a) - 1))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a) - 1)) == 0)
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define roundup(x, y) ((((x) + ((y) - 1)) / (y)) * (y))
#define rounddown(x, y) ((x) - ((x) % (y)))
#define BIT(n) (1UL << (n))
#define BIT_ULL(n) (1ULL << (n))

#define container_of(ptr, type, member) \
    ((type *)((char *)(ptr) - __builtin_offsetof(type, member)))

#define INT_MAX ((int)(~0U >> 1))
#define INT_MIN (-INT_MAX - 1)
#define UINT_MAX (~0U)
#define LONG_MAX ((long)(~0UL >> 1))
#define LONG_MIN (-LONG_MAX - 1)
#define ULONG_MAX (~0UL)
#define LLONG_MAX ((long long)(~0ULL >> 1))
#define LLONG_MIN (-LLONG_MAX - 1)
#define ULLONG_MAX (~0ULL)
#define U8_MAX ((u8)~0U)
#define U16_MAX ((u16)~0U)
#define U32_MAX ((u32)~0U)
#define U64_MAX ((u64)~0ULL)
#define S32_MAX ((s32)(U32_MAX >> 1))
#define S64_MAX ((s64)(U64_MAX >> 1))

#ifdef __cplusplus
#include <vexlo/utility.h>
/* Typed container_of through a pointer to member. */
template <typename T, typename M> static inline T *container_of_member(M *ptr, M T::*member)
{
    const T *const null_obj = nullptr;
    const size_t off = reinterpret_cast<size_t>(&(null_obj->*member));
    return reinterpret_cast<T *>(reinterpret_cast<char *>(ptr) - off);
}
#define min(a, b) vx::min<__typeof__((a) + (b))>((a), (b))
#define max(a, b) vx::max<__typeof__((a) + (b))>((a), (b))
#define min_t(t, a, b) vx::min<t>((t)(a), (t)(b))
#define max_t(t, a, b) vx::max<t>((t)(a), (t)(b))
#define clamp_t(t, v, lo, hi) vx::clamp<t>((t)(v), (t)(lo), (t)(hi))
#endif
