/* The kernel log: printk, levels, consoles and rate limits. */
#pragma once

#include <stdarg.h>
#include <vexlo/compiler.h>
#include <vexlo/types.h>

/* A message may begin with the start-of-header byte and a level character:
 * '0' (emergency) to '7' (debug), or 'd' for the default level. */
#define KERN_SOH "\001"
#define KERN_SOH_ASCII '\001'
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT KERN_SOH "d"
/* Continues the line of the previous message from the same task. */
#define KERN_CONT ""

#define LOGLEVEL_SCHED -2
#define LOGLEVEL_DEFAULT -1
#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ALERT 1
#define LOGLEVEL_CRIT 2
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE 5
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7

/* console_printk: console level, default message level, minimum console
 * level, default console level. */
#define console_loglevel (console_printk[0])
#define default_message_loglevel (console_printk[1])
#define minimum_console_loglevel (console_printk[2])
#define default_console_loglevel (console_printk[3])
#define CONSOLE_LOGLEVEL_SILENT 0
#define CONSOLE_LOGLEVEL_MOTORMOUTH 15

/* Console flags. */
#define CON_PRINTBUFFER 1
#define CON_CONSDEV 2
#define CON_ENABLED 4
#define CON_BOOT 8
#define CON_ANYTIME 16

struct tty_driver;

struct console {
    char name[16];
    void (*write)(struct console *co, const char *text, unsigned len);
    int (*read)(struct console *co, char *text, unsigned len);
    struct tty_driver *(*device)(struct console *co, int *index);
    void (*unblank)(void);
    int (*setup)(struct console *co, char *options);
    int (*match)(struct console *co, char *name, int idx, char *options);
    short flags;
    short index;
    int cflag;
    void *data;
    struct console *next;
};

struct ratelimit_state;

__BEGIN_C
extern int console_printk[4];
extern struct console *console_drivers;
extern int oops_in_progress;
extern int printk_delay_msec;
extern bool printk_time;
extern bool ignore_loglevel;
extern struct ratelimit_state printk_ratelimit_state;

int printk(const char *fmt, ...) __printf(1, 2);
int vprintk(const char *fmt, va_list args) __printf(1, 0);
int vprintk_default(const char *fmt, va_list args) __printf(1, 0);
int vprintk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt,
                 va_list args) __printf(5, 0);
int printk_emit(int facility, int level, const char *dict, size_t dictlen, const char *fmt, ...)
    __printf(5, 6);
int printk_deferred(const char *fmt, ...) __printf(1, 2);
void early_printk(const char *fmt, ...) __printf(1, 2);
/* The board's early console: its write operation prints before any real
 * console registers. */
extern struct console *early_console;

int __printk_ratelimit(const char *func);
#define printk_ratelimit() __printk_ratelimit(__func__)
bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs);

char *log_buf_addr_get(void);
u32 log_buf_len_get(void);
void setup_log_buf(int early);
void wake_up_klogd(void);

void register_console(struct console *co);
int unregister_console(struct console *co);
int add_preferred_console(char *name, int idx, char *options);
int console_setup(char *str);
void console_lock(void);
int console_trylock(void);
void console_unlock(void);
int is_console_locked(void);
void console_conditional_schedule(void);
void console_unblank(void);
void console_flush_on_panic(void);
void console_stop(struct console *co);
void console_start(struct console *co);
struct tty_driver *console_device(int *index);
void suspend_console(void);
void resume_console(void);
int printk_late_init(void);

void dump_stack(void);
__END_C

#ifndef pr_fmt
#define pr_fmt(fmt) fmt
#endif

#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warning(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn pr_warning
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) printk(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_devel(fmt, ...) ((void)0)

#define printk_once(fmt, ...)                     \
    ({                                            \
        static bool __print_once;                 \
        bool __ret_print_once = !__print_once;    \
        if (!__print_once) {                      \
            __print_once = true;                  \
            printk(fmt, ##__VA_ARGS__);           \
        }                                         \
        __ret_print_once;                         \
    })
#define pr_warn_once(fmt, ...) printk_once(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_once(fmt, ...) printk_once(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err_once(fmt, ...) printk_once(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)

#define printk_ratelimited(fmt, ...) \
    ({ if (printk_ratelimit()) printk(fmt, ##__VA_ARGS__); })
#define pr_err_ratelimited(fmt, ...) printk_ratelimited(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn_ratelimited(fmt, ...) printk_ratelimited(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info_ratelimited(fmt, ...) printk_ratelimited(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
