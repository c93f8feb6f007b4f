/* Kernel bugs, warnings, panic and taint. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

/* Taint flags: bit numbers; print_tainted shows their letters. */
#define TAINT_PROPRIETARY_MODULE 0
#define TAINT_FORCED_MODULE 1
#define TAINT_CPU_OUT_OF_SPEC 2
#define TAINT_FORCED_RMMOD 3
#define TAINT_MACHINE_CHECK 4
#define TAINT_BAD_PAGE 5
#define TAINT_USER 6
#define TAINT_DIE 7
#define TAINT_OVERRIDDEN_ACPI_TABLE 8
#define TAINT_WARN 9
#define TAINT_CRAP 10
#define TAINT_FIRMWARE_WORKAROUND 11
#define TAINT_OOT_MODULE 12
#define TAINT_UNSIGNED_MODULE 13
#define TAINT_SOFTLOCKUP 14
#define TAINT_LIVEPATCH 15

#define LOCKDEP_STILL_OK 0
#define LOCKDEP_NOW_UNRELIABLE 1

__BEGIN_C
void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) __printf(3, 4);
void warn_slowpath_fmt_taint(const char *file, int line, unsigned taint, const char *fmt, ...)
    __printf(4, 5);
void warn_slowpath_null(const char *file, int line);

__noreturn void panic(const char *fmt, ...) __printf(1, 2);
void add_taint(unsigned flag, int lockdep_ok);
int test_taint(unsigned flag);
unsigned long get_taint(void);
const char *print_tainted(void);
void oops_enter(void);
void oops_exit(void);
int oops_may_print(void);
void print_oops_end_marker(void);

extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern int pause_on_oops;
extern long (*panic_blink)(int state);
__END_C

/* A kernel bug: the break instruction with the kernel-bug code, which the
 * trap handler turns into an oops. */
#ifdef VEXLO_HOST
#define BUG() __builtin_trap()
#else
#define BUG()                                          \
    do {                                               \
        __asm__ __volatile__("break 12" ::: "memory"); \
        __builtin_unreachable();                       \
    } while (0)
#endif
#define BUG_ON(condition)          \
    do {                           \
        if (unlikely(condition))   \
            BUG();                 \
    } while (0)

#define __WARN() warn_slowpath_null(__FILE__, __LINE__)
#define __WARN_printf(...) warn_slowpath_fmt(__FILE__, __LINE__, __VA_ARGS__)
#define __WARN_printf_taint(taint, ...) warn_slowpath_fmt_taint(__FILE__, __LINE__, taint, __VA_ARGS__)

#define WARN_ON(condition)                  \
    ({                                      \
        int __ret_warn_on = !!(condition);  \
        if (unlikely(__ret_warn_on))        \
            __WARN();                       \
        unlikely(__ret_warn_on);            \
    })

#define WARN(condition, ...)                \
    ({                                      \
        int __ret_warn_on = !!(condition);  \
        if (unlikely(__ret_warn_on))        \
            __WARN_printf(__VA_ARGS__);     \
        unlikely(__ret_warn_on);            \
    })

#define WARN_TAINT(condition, taint, ...)            \
    ({                                               \
        int __ret_warn_on = !!(condition);           \
        if (unlikely(__ret_warn_on))                 \
            __WARN_printf_taint(taint, __VA_ARGS__); \
        unlikely(__ret_warn_on);                     \
    })

#define WARN_ON_ONCE(condition)                             \
    ({                                                      \
        static bool __warned;                               \
        int __ret_warn_once = !!(condition);                \
        if (unlikely(__ret_warn_once && !__warned)) {       \
            __warned = true;                                \
            __WARN();                                       \
        }                                                   \
        unlikely(__ret_warn_once);                          \
    })

#define WARN_ONCE(condition, ...)                           \
    ({                                                      \
        static bool __warned;                               \
        int __ret_warn_once = !!(condition);                \
        if (unlikely(__ret_warn_once && !__warned)) {       \
            __warned = true;                                \
            __WARN_printf(__VA_ARGS__);                     \
        }                                                   \
        unlikely(__ret_warn_once);                          \
    })
