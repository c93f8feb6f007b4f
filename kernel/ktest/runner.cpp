// The in-kernel test runner (test image only): at the start-up point named
// by "ktest=" it runs every case of ".ktest_cases", prints one TAP line per
// case and a summary, and powers the box off.
#include <vexlo/init.h>
#include <vexlo/irqflags.h>
#include <vexlo/ktest.h>
#include <vexlo/sched.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>
#include <vexlo/sprintf.h>
#include <vexlo/cmdline.h>
#include <vexlo/kstrtox.h>

extern "C" {

extern const struct ktest_case __ktest_cases_start[], __ktest_cases_end[];

static int ktest_point = -1;

static int __init ktest_setup(char *s)
{
    if (!strcmp(s, "early"))
        ktest_point = KTEST_AT_EARLY;
    else if (!strcmp(s, "late"))
        ktest_point = KTEST_AT_LATE;
    else
        return 0;
    return 1;
}
__setup("ktest=", ktest_setup);

void ktest_fail(struct ktest *t, const char *file, int line, const char *fmt, ...)
{
    char msg[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    t->failures++;
    printk(KERN_NOTICE "ktest: # %s: %s:%d: %s\n", t->name, file, line, msg);
}

void smp_send_stop(void);

// Every running thread halts with interrupts off: the machine's power-off.
static __noreturn void ktest_power_off(void)
{
    // The other processor may still be printing for everyone: wait until
    // it lets go of the console and print what is left, so no result line
    // is lost with the power.
    console_lock();
    console_unlock();
    smp_send_stop();
    local_irq_disable();
    for (;;)
        __asm__ __volatile__("wait");
}

// The firmware's arguments may name the suites to run ("ktest.suites=a,b"),
// so that a few cases can run under costly model settings.
extern char arcs_cmdline[];

static bool ktest_chosen(const struct ktest_case *c)
{
    const char *p = strstr(arcs_cmdline, "ktest.suites=");
    if (!p)
        return true;
    p += strlen("ktest.suites=");
    size_t len = strlen(c->suite);
    while (*p && *p != ' ') {
        if (!strncmp(p, c->suite, len) && (p[len] == ',' || p[len] == ' ' || !p[len]))
            return true;
        while (*p && *p != ' ' && *p != ',')
            p++;
        if (*p == ',')
            p++;
    }
    return false;
}

void ktest_run_at(enum ktest_point point)
{
    if ((int)point != ktest_point)
        return;
    int total = __ktest_cases_end - __ktest_cases_start, n = 0;
    int failed = 0;
    for (int i = 0; i < total; i++)
        n += ktest_chosen(&__ktest_cases_start[i]);
    printk(KERN_NOTICE "ktest: 1..%d\n", n);
    // The cases expect the processor they start on to stay theirs; the
    // balancer would move this task (and the children that inherit its
    // processors), so it stays on the boot processor.
    if (point == KTEST_AT_LATE) {
        struct cpumask boot = {{1ul}};
        (void)set_cpus_allowed_ptr(current, &boot);
    }
    for (int i = 0, k = 0; k < total; k++) {
        const struct ktest_case *c = &__ktest_cases_start[k];
        if (!ktest_chosen(c))
            continue;
        struct ktest t = {c->name, 0};
        c->run(&t);
        if (t.failures)
            failed++;
        printk(KERN_NOTICE "ktest: %s %d %s.%s\n", t.failures ? "not ok" : "ok", i + 1, c->suite, c->name);
        i++;
    }
    printk(KERN_NOTICE "ktest: summary: %d passed, %d failed\n", n - failed, failed);
    ktest_power_off();
}

}  // extern "C"

struct task_struct *ktest_task_of_pid(int pid)
{
    read_lock(&tasklist_lock);
    struct task_struct *p = find_task_by_vpid(pid);
    read_unlock(&tasklist_lock);
    return p;
}
