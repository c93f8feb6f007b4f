/* User-memory access. Stand-in until the exception fix-up tables exist:
 * the range is checked against the thread's address limit and the copy is a
 * plain access (no fault recovery). */
#pragma once

#include <asm/thread_info.h>
#include <vexlo/compiler.h>
#include <vexlo/string.h>
#include <vexlo/types.h>

#define VERIFY_READ 0
#define VERIFY_WRITE 1

static inline unsigned long get_addr_limit(void) { return current_thread_info()->addr_limit; }
static inline void set_addr_limit(unsigned long l) { current_thread_info()->addr_limit = l; }
#define get_fs() get_addr_limit()
#define set_fs(l) set_addr_limit(l)
#define KERNEL_DS KERNEL_ADDR_LIMIT
#define USER_DS USER_ADDR_LIMIT

static inline bool __access_ok(unsigned long addr, unsigned long size)
{
    return ((addr | (addr + size) | size) & get_addr_limit()) == 0;
}
#define access_ok(type, addr, size) __access_ok((unsigned long)(addr), (unsigned long)(size))

static inline unsigned long __copy_from_user(void *to, const void *from, unsigned long n)
{
    memcpy(to, from, n);
    return 0;
}
static inline unsigned long __copy_to_user(void *to, const void *from, unsigned long n)
{
    memcpy(to, from, n);
    return 0;
}
static inline unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
    if (!access_ok(VERIFY_READ, from, n)) {
        memset(to, 0, n);
        return n;
    }
    return __copy_from_user(to, from, n);
}
static inline unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
    if (!access_ok(VERIFY_WRITE, to, n))
        return n;
    return __copy_to_user(to, from, n);
}
static inline unsigned long clear_user(void *to, unsigned long n)
{
    if (!access_ok(VERIFY_WRITE, to, n))
        return n;
    memset(to, 0, n);
    return 0;
}
/* Copies up to n bytes with the NUL; returns the length before the NUL, n
 * when none lies within, or -EFAULT. */
static inline long strncpy_from_user(char *dst, const char *src, long n)
{
    if (!access_ok(VERIFY_READ, src, 1))
        return -14;
    long i = 0;
    for (; i < n; i++) {
        dst[i] = src[i];
        if (!src[i])
            return i;
    }
    return n;
}
