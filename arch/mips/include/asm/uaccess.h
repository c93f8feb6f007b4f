/* Access to user memory. Nothing checks a page before touching it: the
 * routines load and store, and a fault on a user address resumes at the
 * access's exception-table fix-up, which reports what was not done. Callers
 * check the range against the thread's address limit first (access_ok). */
#pragma once

#include <asm/thread_info.h>
#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define VERIFY_READ 0
#define VERIFY_WRITE 1

struct exception_table_entry {
    unsigned long insn;
    unsigned long nextinsn;
};

__BEGIN_C
extern const struct exception_table_entry __start___ex_table[], __stop___ex_table[];
extern const struct exception_table_entry __start___dbe_table[], __stop___dbe_table[];

/* Assembly routines with their own register contracts (see arch/mips/lib). */
void *memcpy(void *to, const void *from, size_t n);
void *memset(void *to, int c, size_t n);
long __strncpy_from_user_asm(char *dst, const char *src, long n);
long __strncpy_from_user_nocheck_asm(char *dst, const char *src, long n);
long __strlen_user_asm(const char *s);
long __strnlen_user_asm(const char *s, long n);
long __strnlen_user_nocheck_asm(const char *s, long n);

struct pt_regs;
int fixup_exception(struct pt_regs *regs);
const struct exception_table_entry *search_exception_tables(unsigned long addr);
__END_C

static inline unsigned long get_addr_limit(void) { return current_thread_info()->addr_limit; }
static inline void set_addr_limit(unsigned long l) { current_thread_info()->addr_limit = l; }
#define get_fs() get_addr_limit()
#define set_fs(l) set_addr_limit(l)
#define KERNEL_DS KERNEL_ADDR_LIMIT
#define USER_DS USER_ADDR_LIMIT

/* (addr | end | size) must have no bit the limit forbids. */
static inline bool __access_ok(unsigned long addr, unsigned long size)
{
    return ((addr | (addr + size) | size) & get_addr_limit()) == 0;
}
#define access_ok(type, addr, size) __access_ok((unsigned long)(addr), (unsigned long)(size))

/* Calls one of the block routines with its register contract: a0-a2 in,
 * a2 out, at = source end, t0-t8 and ra clobbered. */
#define __UACCESS_CLOBBERS "$1", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$31", "memory"


#define __INVOKE_BLOCK(fn, to, from, n)                                                   \
    ({                                                                                    \
        register void *__a0 __asm__("$4") = (void *)(to);                                 \
        register const void *__a1 __asm__("$5") = (const void *)(from);                   \
        register unsigned long __a2 __asm__("$6") = (unsigned long)(n);                   \
        __asm__ __volatile__(".set push\n\t.set noreorder\n\t.set noat\n\t"               \
                             "jal\t" fn "\n\t"                                             \
                             "addu\t$1, %1, %2\n\t"                                        \
                             ".set pop"                                                   \
                             : "+r"(__a0), "+r"(__a1), "+r"(__a2)                          \
                             :                                                            \
                             : "$2", __UACCESS_CLOBBERS);                                 \
        __a2;                                                                             \
    })

static inline unsigned long __copy_from_user(void *to, const void *from, unsigned long n)
{
    return __INVOKE_BLOCK("__copy_user", to, from, n);
}
static inline unsigned long __copy_to_user(void *to, const void *from, unsigned long n)
{
    return __INVOKE_BLOCK("__copy_user", to, from, n);
}
static inline unsigned long __copy_from_user_inatomic(void *to, const void *from, unsigned long n)
{
    return __INVOKE_BLOCK("__copy_user_inatomic", to, from, n);
}
#define __copy_to_user_inatomic __copy_to_user
#define __copy_in_user __copy_to_user

static inline unsigned long __clear_user(void *to, unsigned long n)
{
    register void *__a0 __asm__("$4") = to;
    register unsigned long __a1 __asm__("$5") = 0;
    register unsigned long __a2 __asm__("$6") = n;
    __asm__ __volatile__("jal\t__bzero"
                         : "+r"(__a0), "+r"(__a1), "+r"(__a2)
                         :
                         : "$8", "$9", "$10", "$31", "memory");
    return __a2;
}

/* Checked forms: a range the limit forbids copies nothing; a copy from user
 * memory then clears the destination so no stale data survives. */
[[nodiscard]] static inline unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
    if (__access_ok((unsigned long)from, n))
        return __copy_from_user(to, from, n);
    __builtin_memset(to, 0, n);
    return n;
}
[[nodiscard]] static inline unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
    if (__access_ok((unsigned long)to, n))
        return __copy_to_user(to, from, n);
    return n;
}
[[nodiscard]] static inline unsigned long clear_user(void *to, unsigned long n)
{
    if (__access_ok((unsigned long)to, n))
        return __clear_user(to, n);
    return n;
}
static inline long strncpy_from_user(char *dst, const char *src, long n)
{
    return __strncpy_from_user_asm(dst, src, n);
}
static inline long strnlen_user(const char *s, long n) { return __strnlen_user_asm(s, n); }
static inline long strlen_user(const char *s) { return __strlen_user_asm(s); }

/* Single accesses: a fault sets the result to -14 (and the loaded value to
 * 0) through a stub kept apart from the normal code. */
#define __get_user_asm(val, insn, ptr, err)                                               \
    __asm__ __volatile__("1:\t" insn "\t%1, 0(%2)\n"                                      \
                         "2:\n\t"                                                          \
                         ".section .fixup, \"ax\"\n\t.balign 4\n"                                       \
                         "3:\tli\t%0, -14\n\t"                                             \
                         "move\t%1, $0\n\t"                                                \
                         "j\t2b\n\t"                                                       \
                         ".previous\n\t"                                                   \
                         ".section __ex_table, \"a\"\n\t.balign 4\n\t"                                  \
                         ".word\t1b, 3b\n\t"                                               \
                         ".previous"                                                       \
                         : "+r"(err), "=&r"(val)                                            \
                         : "r"(ptr))

#define __put_user_asm(val, insn, ptr, err)                                               \
    __asm__ __volatile__("1:\t" insn "\t%z1, 0(%2)\n"                                     \
                         "2:\n\t"                                                          \
                         ".section .fixup, \"ax\"\n\t.balign 4\n"                                       \
                         "3:\tli\t%0, -14\n\t"                                             \
                         "j\t2b\n\t"                                                       \
                         ".previous\n\t"                                                   \
                         ".section __ex_table, \"a\"\n\t.balign 4\n\t"                                  \
                         ".word\t1b, 3b\n\t"                                               \
                         ".previous"                                                       \
                         : "+r"(err)                                                       \
                         : "Jr"(val), "r"(ptr)                                              \
                         : "memory")

#define __get_user(x, ptr)                                                                \
    ({                                                                                    \
        long __gu_err = 0;                                                                \
        unsigned long __gu_val;                                                           \
        switch (sizeof(*(ptr))) {                                                         \
        case 1: __get_user_asm(__gu_val, "lbu", ptr, __gu_err); break;                    \
        case 2: __get_user_asm(__gu_val, "lhu", ptr, __gu_err); break;                    \
        case 4: __get_user_asm(__gu_val, "lw", ptr, __gu_err); break;                     \
        default: __gu_val = 0; __gu_err = -14; break;                                     \
        }                                                                                 \
        if (sizeof(*(ptr)) == 1 && (__typeof__(*(ptr)))-1 < 0)                            \
            __gu_val = (unsigned long)(long)(signed char)__gu_val;                        \
        else if (sizeof(*(ptr)) == 2 && (__typeof__(*(ptr)))-1 < 0)                       \
            __gu_val = (unsigned long)(long)(short)__gu_val;                              \
        (x) = (__typeof__(*(ptr)))__gu_val;                                               \
        __gu_err;                                                                         \
    })

#define __put_user(x, ptr)                                                                \
    ({                                                                                    \
        long __pu_err = 0;                                                                \
        unsigned long __pu_val = (unsigned long)(x);                                      \
        switch (sizeof(*(ptr))) {                                                         \
        case 1: __put_user_asm(__pu_val, "sb", ptr, __pu_err); break;                     \
        case 2: __put_user_asm(__pu_val, "sh", ptr, __pu_err); break;                     \
        case 4: __put_user_asm(__pu_val, "sw", ptr, __pu_err); break;                     \
        default: __pu_err = -14; break;                                                   \
        }                                                                                 \
        __pu_err;                                                                         \
    })

/* The address is evaluated once: callers pass things like p++. */
#define get_user(x, ptr)                                                                  \
    ({                                                                                    \
        long __r = -14;                                                                   \
        __typeof__(ptr) __gp = (ptr);                                                     \
        if (access_ok(VERIFY_READ, __gp, sizeof(*__gp)))                                  \
            __r = __get_user((x), __gp);                                                  \
        else                                                                              \
            (x) = 0;                                                                      \
        __r;                                                                              \
    })
#define put_user(x, ptr)                                                                  \
    ({                                                                                    \
        long __r = -14;                                                                   \
        __typeof__(ptr) __pp = (ptr);                                                     \
        if (access_ok(VERIFY_WRITE, __pp, sizeof(*__pp)))                                 \
            __r = __put_user((x), __pp);                                                  \
        __r;                                                                              \
    })
