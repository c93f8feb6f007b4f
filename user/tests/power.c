/* System sleep from user space: /sys/power and its refusals, "mem" (deep
 * standby) and "standby" (passive) round trips woken by the wake-up timer
 * with the test devices recording their callbacks and a counting child and
 * an open file surviving, a wake-up event aborting a suspend, a failing
 * device phase rolled back, runtime autosuspend through the power
 * attributes, the QoS devices, the debugfs views, and the test devices
 * suspended and resumed asynchronously.
 * With "inject" as argument the box sleeps without a timer and an event
 * injected by the model wakes it. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tap.h>
#include <uapi/asm/stat.h>
#include <unistd.h>

#include "util.h"

#define BOARD "/sys/devices/platform/rzdstb/"
#define PMTEST "/sys/devices/platform/pmtest/"
#define DEBUG "/tmp/pmdebug/"

static char buf[4096];

static long slurp(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -errno;
    long total = 0, n;
    while ((n = read(fd, buf + total, sizeof(buf) - 1 - total)) > 0)
        total += n;
    long err = n < 0 ? -errno : 0;
    close(fd);
    buf[total] = 0;
    return err ? err : total;
}

/* Wall-clock time: the monotonic clock does not count the time asleep. */
static long long real_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static long long clock_ms(int clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

static const char sleep_order[] =
    "parent.prepare child.prepare child.suspend parent.suspend child.suspend_late parent.suspend_late "
    "child.suspend_noirq parent.suspend_noirq parent.resume_noirq child.resume_noirq parent.resume_early "
    "child.resume_early parent.resume child.resume child.complete parent.complete\n";

/* A child counting in shared memory, to show that processes go on. */
static volatile unsigned long *counter;
static pid_t counter_pid;

static void start_counter(void)
{
    counter = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    counter_pid = fork();
    if (counter_pid == 0) {
        for (;;) {
            (*counter)++;
            sleep_ms(1);
        }
    }
}

static void round_trip(const char *state, int *fd)
{
    write_text(PMTEST "pm_log", "x");
    unsigned long before = *counter;
    long long t0 = real_ms(), m0 = clock_ms(CLOCK_MONOTONIC), b0 = clock_ms(CLOCK_BOOTTIME);
    TAP_IS(write_text("/sys/power/state", state), (long)strlen(state), "writing %s sleeps and returns", state);
    long long slept = real_ms() - t0;
    long long asleep = (clock_ms(CLOCK_BOOTTIME) - b0) - (clock_ms(CLOCK_MONOTONIC) - m0);
    TAP_OK(slept >= 1000, "%s lasted until the wake-up timer (%lld ms)", state, slept);
    TAP_OK(asleep >= 1000 && asleep <= slept, "%s: boot time counts the sleep, monotonic time does not (%lld ms)",
           state, asleep);
    slurp(PMTEST "pm_log");
    tap_is_str(buf, sleep_order, "%s: every device through its phases in order", state);
    slurp(BOARD "time_at_wakeup");
    TAP_OK(strcmp(buf, "0x0 0x0\n") != 0, "%s: the wake-up time is recorded (%s)", state, buf);
    sleep_ms(20);
    TAP_OK(*counter > before, "%s: the counting child goes on", state);
    TAP_IS(write(*fd, "after\n", 6), 6, "%s: an open file takes writes", state);
}

static void test_files(void)
{
    slurp("/sys/power/state");
    tap_is_str(buf, "freeze standby mem\n", "the offered states");
    static const struct {
        const char *file, *text;
        long err;
    } refused[] = {
        {"/sys/power/state", "disk", -ENOSYS},
        {"/sys/power/state", "foo", -EINVAL},
        {"/sys/power/state", "mem2\n", -EINVAL},
        {"/sys/power/pm_async", "2", -EINVAL},
        {"/sys/power/pm_freeze_timeout", "x", -EINVAL},
        {BOARD "standby_timeout", "abc", -EINVAL},
        {BOARD "cpu_div", "3", -EINVAL},
        {PMTEST "power/control", "Auto", -EINVAL},
        {PMTEST "power/control", "auto ", -EINVAL},
        {PMTEST "power/wakeup", "on", -EINVAL},
    };
    for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); i++)
        TAP_IS(write_text(refused[i].file, refused[i].text), refused[i].err, "%s refuses '%s'", refused[i].file,
               refused[i].text);
    slurp("/sys/power/pm_async");
    tap_is_str(buf, "1\n", "pm_async is on");
    slurp(BOARD "chip_id");
    tap_is_str(buf, "7362\n", "the board's chip id");
    slurp(BOARD "cp0_rzd_regs");
    int blanks = 0;
    for (char *p = buf; *p; p++)
        blanks += *p == ' ';
    TAP_IS(blanks, 7, "cp0_rzd_regs has eight values");
    slurp(PMTEST "power/wakeup");
    tap_is_str(buf, "enabled\n", "the test device may wake the box");
}

static void test_abort(void)
{
    long n = slurp("/sys/power/wakeup_count");
    unsigned count = n > 0 ? (unsigned)strtoul(buf, 0, 10) : 0;
    char text[32];
    snprintf(text, sizeof(text), "%u", count + 5);
    TAP_IS(write_text("/sys/power/wakeup_count", text), -EINVAL, "a stale wake-up count is refused");
    snprintf(text, sizeof(text), "%u\n", count);
    TAP_IS(write_text("/sys/power/wakeup_count", text), (long)strlen(text), "the current wake-up count is taken");
    write_text(PMTEST "pm_log", "x");
    write_text(PMTEST "wake_in_suspend", "1");
    TAP_IS(write_text("/sys/power/state", "mem"), -EBUSY, "a wake-up event during suspend aborts it");
    write_text(PMTEST "wake_in_suspend", "0");
    slurp(PMTEST "pm_log");
    tap_is_str(buf, "parent.prepare child.prepare child.suspend child.resume child.complete parent.complete\n",
               "the aborted suspend resumed the suspended device only");
    slurp(PMTEST "power/wakeup_abort_count");
    tap_is_str(buf, "1\n", "the event counted as aborting");

    write_text(PMTEST "pm_log", "x");
    write_text(PMTEST "fail", "suspend_late");
    TAP_IS(write_text("/sys/power/state", "mem"), -EIO, "a failing late suspend fails the write");
    write_text(PMTEST "fail", "none");
    slurp(PMTEST "pm_log");
    tap_is_str(buf,
               "parent.prepare child.prepare child.suspend parent.suspend child.suspend_late parent.resume "
               "child.resume child.complete parent.complete\n",
               "the failed phase rolled back");
}

static void test_runtime(void)
{
    write_text(PMTEST "pm_log", "x");
    slurp(PMTEST "power/runtime_status");
    tap_is_str(buf, "suspended\n", "the idle test device is runtime-suspended");
    TAP_IS(write_text(PMTEST "use", "1"), 1, "using the device");
    slurp(PMTEST "power/runtime_status");
    tap_is_str(buf, "active\n", "it is active right after use");
    sleep_ms(200);
    slurp(PMTEST "power/runtime_status");
    tap_is_str(buf, "suspended\n", "it suspends after its autosuspend delay");
    slurp(PMTEST "pm_log");
    tap_is_str(buf, "parent.runtime_resume parent.runtime_suspend\n", "one runtime resume and suspend");
    slurp(PMTEST "power/autosuspend_delay_ms");
    tap_is_str(buf, "50\n", "autosuspend_delay_ms");
    TAP_IS(write_text(PMTEST "power/autosuspend_delay_ms", "-1"), 2, "a negative delay is taken");
    slurp(PMTEST "power/runtime_status");
    tap_is_str(buf, "active\n", "a negative delay resumes and holds the device");
    write_text(PMTEST "power/autosuspend_delay_ms", "50");
    TAP_IS(write_text(PMTEST "power/control", "on\n"), 3, "control on");
    sleep_ms(200);
    slurp(PMTEST "power/runtime_status");
    tap_is_str(buf, "active\n", "control on keeps it active");
    write_text(PMTEST "power/control", "auto");
    sleep_ms(200);
    slurp(PMTEST "power/runtime_status");
    tap_is_str(buf, "suspended\n", "control auto lets it suspend again");
    TAP_OK(slurp(PMTEST "pmtest.1/power/runtime_active_time") > 0, "runtime_active_time reads");
}

/* The aggregate through a fresh descriptor: each read continues from the
 * file position, and one more default request changes no aggregate. */
static int read_qos(const char *node)
{
    int v = -1, fd = open(node, O_RDONLY);
    if (read(fd, &v, 4) != 4)
        v = -1;
    close(fd);
    return v;
}

/* Makes a node for the misc device NAME from its "dev" attribute. */
static const char *qos_node(const char *name)
{
    static char path[64];
    char attr[96];
    snprintf(attr, sizeof(attr), "/sys/class/misc/%s/dev", name);
    if (slurp(attr) <= 0)
        return "/nonexistent";
    unsigned major = strtoul(buf, 0, 10), minor = strtoul(strchr(buf, ':') + 1, 0, 10);
    snprintf(path, sizeof(path), "/tmp/%s", name);
    unlink(path);
    mknod(path, S_IFCHR | 0600, uapi_new_encode_dev(major, minor));
    return path;
}

static void test_qos(void)
{
    static const struct {
        const char *dev;
        int a, b, idle, both;
    } cases[] = {
        {"cpu_dma_latency", 30, 10, 2000000000, 10},
        {"network_throughput", 30, 10, 0, 30},
        {"memory_bandwidth", 30, 10, 0, 40},
    };
    for (unsigned i = 0; i < 3; i++) {
        const char *node = qos_node(cases[i].dev);
        int f1 = open(node, O_RDWR), f2 = open(node, O_RDWR);
        if (f1 < 0 || f2 < 0) {
            tap_ok(0, "%s opens", cases[i].dev);
            continue;
        }
        TAP_IS(read_qos(node), cases[i].idle, "%s: a default request leaves %d", cases[i].dev, cases[i].idle);
        write(f1, &cases[i].a, 4);
        write(f2, &cases[i].b, 4);
        TAP_IS(read_qos(node), cases[i].both, "%s: %d and %d give %d", cases[i].dev, cases[i].a, cases[i].b,
               cases[i].both);
        close(f2);
        TAP_IS(read_qos(node), cases[i].a, "%s: closing one leaves the other", cases[i].dev);
        close(f1);
    }
    const char *node = qos_node("cpu_dma_latency");
    int fd = open(node, O_RDWR);
    TAP_IS(write(fd, "14\n", 3), 3, "a text value is taken");
    TAP_IS(read_qos(node), 20, "in base 16");
    close(fd);
}

static void test_debugfs(void)
{
    mkdir(DEBUG, 0755);
    if (mount("none", DEBUG, "debugfs", 0, 0) < 0) {
        tap_ok(0, "debugfs mounts");
        return;
    }
    slurp(DEBUG "wakeup_sources");
    TAP_OK(!strncmp(buf, "name\t\tactive_count\tevent_count\twakeup_count\texpire_count\tactive_since", 66),
           "wakeup_sources starts with its header");
    TAP_OK(strstr(buf, "\npmtest ") != NULL, "the test device's source is listed");
    slurp(DEBUG "suspend_stats");
    TAP_OK(!strncmp(buf, "success: 2\nfail: 2\n", 19), "suspend_stats counts two successes and two failures");
    TAP_OK(strstr(buf, "last_failed_errno:\t-5\n\t\t\t-16\n") != NULL, "the two errors, newest first");
    TAP_OK(strstr(buf, "last_failed_step:\tsuspend_late\n") != NULL, "the last failed step");
    slurp(DEBUG "pm_qos/cpu_dma_latency");
    tap_is_str(buf, "Empty!\n", "no cpu_dma_latency request left");
    umount2(DEBUG, 0);
}

/* The test devices suspended and resumed by asynchronous calls: the same
 * order as one at a time, a failure of the child in a parallel phase
 * keeping its parent up and rolling back, and pm_async 0 handling
 * everything in the loop. */
static void test_async(void)
{
    write_text(PMTEST "async", "1");
    write_text(PMTEST "pm_log", "x");
    TAP_IS(write_text("/sys/power/state", "standby"), 7, "an asynchronous standby round trip");
    slurp(PMTEST "pm_log");
    tap_is_str(buf, sleep_order, "asynchronous: children go down first and come up last");
    slurp(PMTEST "async_calls");
    tap_is_str(buf, "12\n", "every suspend and resume callback ran asynchronously");

    static const struct {
        const char *pm_async, *fail, *log, *calls;
    } cases[] = {
        {"1", "suspend", "parent.prepare child.prepare child.suspend child.complete parent.complete\n", "1\n"},
        {"1", "suspend_noirq",
         "parent.prepare child.prepare child.suspend parent.suspend child.suspend_late parent.suspend_late "
         "child.suspend_noirq parent.resume_early child.resume_early parent.resume child.resume child.complete "
         "parent.complete\n",
         "9\n"},
        {"0", "suspend_late",
         "parent.prepare child.prepare child.suspend parent.suspend child.suspend_late parent.resume "
         "child.resume child.complete parent.complete\n",
         "0\n"},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        write_text("/sys/power/pm_async", cases[i].pm_async);
        write_text(PMTEST "pm_log", "x");
        write_text(PMTEST "fail", cases[i].fail);
        TAP_IS(write_text("/sys/power/state", "mem"), -EIO, "pm_async %s, %s fails: the write fails",
               cases[i].pm_async, cases[i].fail);
        write_text(PMTEST "fail", "none");
        slurp(PMTEST "pm_log");
        tap_is_str(buf, cases[i].log, "pm_async %s, %s fails: the parent stays up, all rolled back",
                   cases[i].pm_async, cases[i].fail);
        slurp(PMTEST "async_calls");
        tap_is_str(buf, cases[i].calls, "pm_async %s, %s fails: callbacks run asynchronously",
                   cases[i].pm_async, cases[i].fail);
    }
    write_text("/sys/power/pm_async", "1");
    write_text(PMTEST "async", "0");
}

int main(void)
{
    tap_plan("power", 80);
    mkdir("/sys", 0755);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    test_files();
    int fd = open("/tmp/pmfile", O_RDWR | O_CREAT | O_TRUNC, 0644);
    TAP_IS(write(fd, "before\n", 7), 7, "a file is open before sleeping");
    start_counter();
    write_text(BOARD "standby_timeout", "2");
    write_text(BOARD "standby_flags", "1");
    round_trip("mem", &fd);
    round_trip("standby", &fd);
    TAP_IS(pread64(fd, buf, 19, 0), 19, "the file holds all three writes");
    buf[19] = 0;
    tap_is_str(buf, "before\nafter\nafter\n", "in order");
    close(fd);
    kill(counter_pid, SIGKILL);
    waitpid(counter_pid, 0, 0);
    test_abort();
    test_runtime();
    test_qos();
    test_debugfs();
    test_async();
    return tap_done();
}
