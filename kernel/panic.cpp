/* Last-resort reporting: warnings, the oops brackets, taint and panic. */
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/irqflags.h>
#include <vexlo/kernel.h>
#include <vexlo/module.h>
#include <vexlo/notifier.h>
#include <vexlo/printk.h>
#include <vexlo/smp.h>
#include <vexlo/spinlock.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/atomic.h>
#include <vexlo/bitops.h>

#include "printk/task_info.h"

/* Services of other subsystems, used when they are linked in. */
extern "C" {
__weak void smp_send_stop(void);
__weak void kmsg_dump(int reason);
__weak void emergency_restart(void);
__weak void get_random_bytes(void *buf, int nbytes);
__weak void __udelay(unsigned long usecs);
__weak void __mdelay(unsigned long msecs);
int debug_locks_off(void);
void bust_spinlocks(int yes);
}

namespace {

void busy_wait_ms(unsigned ms)
{
    if (__udelay)
        while (ms--)
            __udelay(1000);
}

unsigned long tainted_mask;

DEFINE_SPINLOCK(pause_on_oops_lock);
int pause_on_oops_flag;
int spin_counter;

u64 oops_id;

void do_oops_enter_exit()
{
    unsigned long flags;
    if (!pause_on_oops)
        return;
    spin_lock_irqsave(&pause_on_oops_lock, flags);
    if (pause_on_oops_flag == 0) {
        /* This processor prints. */
        pause_on_oops_flag = 1;
    } else {
        if (!spin_counter) {
            /* This processor counts, holding the other one back. */
            spin_counter = pause_on_oops;
            do {
                spin_unlock(&pause_on_oops_lock);
                busy_wait_ms(1000);
                spin_lock(&pause_on_oops_lock);
            } while (--spin_counter);
            pause_on_oops_flag = 0;
        } else {
            while (spin_counter) {
                spin_unlock(&pause_on_oops_lock);
                busy_wait_ms(1);
                spin_lock(&pause_on_oops_lock);
            }
        }
    }
    spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

void init_oops_id_value()
{
    if (!oops_id && get_random_bytes)
        get_random_bytes(&oops_id, sizeof(oops_id));
    else
        oops_id++;
}

struct warn_args {
    const char *fmt;
    va_list args;
};

void warn_slowpath_common(const char *file, int line, void *caller, unsigned taint,
                          struct warn_args *args)
{
    pr_warn("------------[ cut here ]------------\n");
    pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS()\n", (int)raw_smp_processor_id(),
            vexlo_current_pid(), file, line, caller);
    if (args)
        vprintk(args->fmt, args->args);
    if (panic_on_warn) {
        /* A second warning on the way down must not panic again. */
        panic_on_warn = 0;
        panic("panic_on_warn set ...\n");
    }
    print_modules();
    dump_stack();
    print_oops_end_marker();
    add_taint(taint, LOCKDEP_STILL_OK);
}

long no_blink(int state) { return 0; }

DEFINE_SPINLOCK(panic_lock);

}  // namespace

extern "C" {

int panic_timeout;
int panic_on_oops;
int panic_on_warn;
int pause_on_oops;
long (*panic_blink)(int state);
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);

void add_taint(unsigned flag, int lockdep_ok)
{
    if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
        pr_warn("Disabling lock debugging due to kernel taint\n");
    set_bit(flag, &tainted_mask);
}

int test_taint(unsigned flag) { return test_bit(flag, &tainted_mask); }

unsigned long get_taint(void) { return tainted_mask; }

const char *print_tainted(void)
{
    static const char letters[] = "FSRMBUDAWCIOELK"; /* bits 1 to 15 */
    static char buf[32];
    if (!tainted_mask) {
        snprintf(buf, sizeof(buf), "Not tainted");
        return buf;
    }
    char *s = buf + sprintf(buf, "Tainted: ");
    for (unsigned i = 0; i < sizeof(letters) - 1; i++)
        *s++ = test_bit(i + 1, &tainted_mask) ? letters[i] : ' ';
    *s = 0;
    return buf;
}

void print_oops_end_marker(void)
{
    init_oops_id_value();
    pr_warn("---[ end trace %016llx ]---\n", (unsigned long long)oops_id);
}

int init_oops_id(void)
{
    init_oops_id_value();
    return 0;
}

int oops_may_print(void) { return pause_on_oops_flag == 0; }

void oops_enter(void)
{
    /* Lock debugging cannot be trusted after an oops. */
    debug_locks_off();
    do_oops_enter_exit();
}

void oops_exit(void)
{
    do_oops_enter_exit();
    print_oops_end_marker();
    if (kmsg_dump)
        kmsg_dump(2);
}

int oops_setup(char *s)
{
    if (!s)
        return -EINVAL;
    if (!strcmp(s, "panic"))
        panic_on_oops = 1;
    return 0;
}

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
    struct warn_args args;
    args.fmt = fmt;
    va_start(args.args, fmt);
    warn_slowpath_common(file, line, __builtin_return_address(0), TAINT_WARN, &args);
    va_end(args.args);
}

void warn_slowpath_fmt_taint(const char *file, int line, unsigned taint, const char *fmt, ...)
{
    struct warn_args args;
    args.fmt = fmt;
    va_start(args.args, fmt);
    warn_slowpath_common(file, line, __builtin_return_address(0), taint, &args);
    va_end(args.args);
}

void warn_slowpath_null(const char *file, int line)
{
    warn_slowpath_common(file, line, __builtin_return_address(0), TAINT_WARN, NULL);
}
EXPORT_SYMBOL(warn_slowpath_null);

__noreturn void panic_smp_self_stop(void)
{
    for (;;)
        barrier();
}

__noreturn void panic(const char *fmt, ...)
{
    static char buf[1024];
    va_list args;
    long i, i_next = 0;
    int state = 0;

    local_irq_disable();
    /* One processor goes through; the other stops here. */
    if (!spin_trylock(&panic_lock))
        panic_smp_self_stop();

    if (console_loglevel)
        console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
    bust_spinlocks(1);
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    pr_emerg("Kernel panic - not syncing: %s\n", buf);

    if (smp_send_stop)
        smp_send_stop();
    atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
    if (kmsg_dump)
        kmsg_dump(1);

    bust_spinlocks(0);
    debug_locks_off();
    console_flush_on_panic();

    if (!panic_blink)
        panic_blink = no_blink;

    if (panic_timeout > 0) {
        /* Wait by busy loops: timers may be dead. */
        pr_emerg("Rebooting in %d seconds..", panic_timeout);
        for (i = 0; i < panic_timeout * 1000; i += 100) {
            if (i >= i_next) {
                i += panic_blink(state ^= 1);
                i_next = i + 200; /* blink every 200 ms */
            }
            busy_wait_ms(100);
        }
    }
    if (panic_timeout != 0 && emergency_restart)
        emergency_restart();

    pr_emerg("---[ end Kernel panic - not syncing: %s\n", buf);
    local_irq_enable();
    for (i = 0;; i += 100) {
        if (i >= i_next) {
            i += panic_blink(state ^= 1);
            i_next = i + 200;
        }
        busy_wait_ms(100);
    }
}

}  // extern "C"

#include <vexlo/init.h>
#include <vexlo/moduleparam.h>

namespace {
int oops_option(char *s) { return oops_setup(s); }
/* Accepted for compatibility; there is no crash kernel to run. */
int crash_kexec_post_notifiers_option(char *s) { return 0; }
}  // namespace

early_param("oops", oops_option);
early_param("crash_kexec_post_notifiers", crash_kexec_post_notifiers_option);
core_param(panic, panic_timeout, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
late_initcall(init_oops_id);
