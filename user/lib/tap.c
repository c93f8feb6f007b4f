/* TAP lines for the system-test programs. */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <tap.h>
#include <unistd.h>

/* With a non-zero argument: wait until the terminal has sent everything. */
#define TAP_TCSBRK 0x5405

void tap_drain(void)
{
    int saved = errno;
    ioctl(1, TAP_TCSBRK, 1);
    errno = saved;
}

/* One line out, and on a console wait until it is on the line: kernel
 * messages (a child killed on purpose, say) then fall between the lines
 * instead of into them. */
static void line(const char *fmt, ...) __printf_like(1, 2);
static void line(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    tap_drain();
}

static const char *tap_suite = "?";
static int tap_planned = -1;
static int tap_count;
static int tap_failed;

void tap_plan(const char *suite, int planned)
{
    tap_suite = suite;
    tap_planned = planned;
    line(TAP_PREFIX "plan %s %d\n", suite, planned);
}

static int report(int cond, const char *name, va_list ap)
{
    char text[128];
    vsnprintf(text, sizeof(text), name, ap);
    tap_count++;
    if (!cond)
        tap_failed++;
    line(TAP_PREFIX "%s %d %s.%s\n", cond ? "ok" : "not ok", tap_count, tap_suite, text);
    return cond;
}

int tap_ok(int cond, const char *name, ...)
{
    va_list ap;
    va_start(ap, name);
    report(cond, name, ap);
    va_end(ap);
    return cond;
}

int tap_is(long long got, long long want, const char *name, ...)
{
    va_list ap;
    va_start(ap, name);
    int cond = got == want;
    report(cond, name, ap);
    va_end(ap);
    if (!cond)
        line(TAP_PREFIX "#   got %lld (0x%llx), want %lld (0x%llx)\n", got, got, want, want);
    return cond;
}

int tap_is_str(const char *got, const char *want, const char *name, ...)
{
    va_list ap;
    va_start(ap, name);
    int cond = got && want ? strcmp(got, want) == 0 : got == want;
    report(cond, name, ap);
    va_end(ap);
    if (!cond)
        line(TAP_PREFIX "#   got \"%s\", want \"%s\"\n", got ? got : "(null)",
               want ? want : "(null)");
    return cond;
}

void tap_diag(const char *fmt, ...)
{
    char text[200];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    line(TAP_PREFIX "# %s\n", text);
}

void tap_skip(const char *name, const char *why)
{
    tap_count++;
    line(TAP_PREFIX "ok %d %s.%s # skip %s\n", tap_count, tap_suite, name, why);
}

int tap_done(void)
{
    if (tap_planned >= 0 && tap_count != tap_planned) {
        tap_diag("planned %d cases, ran %d", tap_planned, tap_count);
        return 1;
    }
    return tap_failed ? 1 : 0;
}
