// Work-queue cases: items run in pool workers, flushes wait for what was
// queued before them, cancelling takes pending items back, delayed items
// wait for their timer, and a blocked worker hands the pool's work to an
// idle one.
#include <vexlo/completion.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktest.h>
#include <vexlo/sched.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>
#include <vexlo/workqueue.h>

namespace {

struct probe {
    struct work_struct work;
    int runs;
    char comm[16];
    int order;
};
int order_seq;

void probe_fn(struct work_struct *work)
{
    probe *p = container_of(work, probe, work);
    memcpy(p->comm, current->comm, sizeof(p->comm));
    p->runs++;
    p->order = ++order_seq;
}

void slow_probe_fn(struct work_struct *work)
{
    msleep(2);
    probe_fn(work);
}

struct blocker {
    struct work_struct work;
    struct completion started, release;
};

void blocker_fn(struct work_struct *work)
{
    blocker *b = container_of(work, blocker, work);
    complete(&b->started);
    wait_for_completion(&b->release);
}

struct dprobe {
    struct delayed_work dwork;
    int runs;
};

void dprobe_fn(struct work_struct *work)
{
    container_of(to_delayed_work(work), dprobe, dwork)->runs++;
}

}  // namespace

// An item runs once in a worker of this processor's pool; queueing it while
// pending is refused; flush_work waits and then reports an idle item.
KTEST(workqueue, item_runs_in_worker_and_flush_waits)
{
    static probe p;
    memset(&p, 0, sizeof(p));
    INIT_WORK(&p.work, slow_probe_fn);
    KT_EXPECT_TRUE(t, schedule_work(&p.work));
    KT_EXPECT_TRUE(t, !schedule_work(&p.work));
    KT_EXPECT_TRUE(t, flush_work(&p.work));
    KT_EXPECT_EQ(t, p.runs, 1);
    KT_EXPECT_TRUE(t, strncmp(p.comm, "kworker/0:", 10) == 0);
    KT_EXPECT_TRUE(t, !flush_work(&p.work));
    KT_EXPECT_TRUE(t, !work_pending(&p.work));
}

// flush_workqueue waits for every item queued before it, on a bound and on
// an unbound workqueue (whose workers carry the unbound pool's name).
KTEST(workqueue, flush_workqueue_waits_for_queued_items)
{
    static const unsigned int flags[] = {0, WQ_UNBOUND};
    for (unsigned int f : flags) {
        struct workqueue_struct *wq = alloc_workqueue("ktest_wq%u", f, 0, f);
        KT_EXPECT_TRUE(t, wq != nullptr);
        if (!wq)
            return;
        static probe ps[5];
        for (auto &p : ps) {
            memset(&p, 0, sizeof(p));
            INIT_WORK(&p.work, slow_probe_fn);
            queue_work(wq, &p.work);
        }
        flush_workqueue(wq);
        for (auto &p : ps) {
            KT_EXPECT_EQ(t, p.runs, 1);
            KT_EXPECT_TRUE(t, strncmp(p.comm, f ? "kworker/u" : "kworker/0:", f ? 9 : 10) == 0);
        }
        destroy_workqueue(wq);
    }
}

// On an ordered workqueue an item behind a blocked one stays pending:
// cancel_work_sync takes it back (it never runs) and reports it was pending;
// cancelling an idle item reports false.
KTEST(workqueue, cancel_pending_item)
{
    struct workqueue_struct *wq = alloc_ordered_workqueue("ktest_ordered", 0);
    KT_EXPECT_TRUE(t, wq != nullptr);
    if (!wq)
        return;
    static blocker b;
    static probe p;
    memset(&p, 0, sizeof(p));
    INIT_WORK(&b.work, blocker_fn);
    init_completion(&b.started);
    init_completion(&b.release);
    INIT_WORK(&p.work, probe_fn);
    queue_work(wq, &b.work);
    wait_for_completion(&b.started);
    queue_work(wq, &p.work);
    KT_EXPECT_TRUE(t, work_busy(&b.work) & WORK_BUSY_RUNNING);
    KT_EXPECT_TRUE(t, cancel_work_sync(&p.work));
    KT_EXPECT_TRUE(t, !cancel_work_sync(&p.work));
    complete(&b.release);
    flush_workqueue(wq);
    KT_EXPECT_EQ(t, p.runs, 0);
    destroy_workqueue(wq);
}

// A delayed item waits for its timer; cancelling an armed one stops it;
// flush_delayed_work runs it at once; mod_delayed_work re-arms.
KTEST(workqueue, delayed_items)
{
    static dprobe d;
    d.runs = 0;
    INIT_DELAYED_WORK(&d.dwork, dprobe_fn);
    KT_EXPECT_TRUE(t, !mod_delayed_work(system_wq, &d.dwork, 1000));  // was idle: armed
    KT_EXPECT_TRUE(t, delayed_work_pending(&d.dwork));
    KT_EXPECT_TRUE(t, mod_delayed_work(system_wq, &d.dwork, 50));     // was pending
    KT_EXPECT_TRUE(t, cancel_delayed_work_sync(&d.dwork));
    msleep(60);
    KT_EXPECT_EQ(t, d.runs, 0);

    unsigned long j0 = jiffies;
    KT_EXPECT_TRUE(t, schedule_delayed_work(&d.dwork, 5));
    KT_EXPECT_EQ(t, d.runs, 0);
    msleep(20);
    KT_EXPECT_EQ(t, d.runs, 1);
    KT_EXPECT_TRUE(t, jiffies - j0 >= 5);

    KT_EXPECT_TRUE(t, schedule_delayed_work(&d.dwork, 10000));
    KT_EXPECT_TRUE(t, flush_delayed_work(&d.dwork));
    KT_EXPECT_EQ(t, d.runs, 2);
}

// While the first item of a bound pool sleeps, the scheduler hook wakes an
// idle worker that runs the second one: it finishes first.
KTEST(workqueue, blocked_worker_hands_over)
{
    static blocker b;
    static probe p;
    memset(&p, 0, sizeof(p));
    INIT_WORK(&b.work, blocker_fn);
    init_completion(&b.started);
    init_completion(&b.release);
    INIT_WORK(&p.work, probe_fn);
    schedule_work(&b.work);
    schedule_work(&p.work);
    wait_for_completion(&b.started);
    flush_work(&p.work);
    KT_EXPECT_EQ(t, p.runs, 1);
    complete(&b.release);
    flush_work(&b.work);
    KT_EXPECT_TRUE(t, strncmp(p.comm, "kworker/0:", 10) == 0);
}

namespace {
long times_two(void *arg) { return 2 * (long)arg; }
}  // namespace

KTEST(workqueue, work_on_cpu_and_each_cpu)
{
    KT_EXPECT_EQ(t, work_on_cpu(0, times_two, (void *)21), 42);
    order_seq = 0;
    KT_EXPECT_EQ(t, schedule_on_each_cpu([](struct work_struct *) { order_seq++; }), 0);
    KT_EXPECT_EQ(t, order_seq, __builtin_popcountl(cpu_online_mask->bits[0]));
}

extern "C" {
long sys_mkdir(const char *pathname, int mode);
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
}

namespace {

const char *wq_attr_read(const char *name)
{
    static char buf[64];
    static char path[96];
    memset(buf, 0, sizeof(buf));
    snprintf(path, sizeof(path), "/ktwq/devices/virtual/workqueue/kt_sysfs/%s", name);
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return "(open failed)";
    sys_read(fd, buf, sizeof(buf) - 1);
    sys_close(fd);
    return buf;
}

long wq_attr_write(const char *name, const char *val)
{
    char path[96];
    snprintf(path, sizeof(path), "/ktwq/devices/virtual/workqueue/kt_sysfs/%s", name);
    long fd = sys_open(path, O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long ret = sys_write(fd, val, strlen(val));
    sys_close(fd);
    return ret;
}

struct where {
    struct work_struct work;
    int cpu;
};

void where_fn(struct work_struct *work) { container_of(work, where, work)->cpu = smp_processor_id(); }

}  // namespace

// A WQ_SYSFS unbound workqueue shows its attributes on the "workqueue" bus;
// writes check their values and move new items to the pool of the new
// attributes.
KTEST(workqueue, sysfs_attributes)
{
    sys_mkdir("/ktwq", 0755);
    KT_EXPECT_EQ(t, sys_mount("sysfs", "/ktwq", "sysfs", 0, nullptr), 0);
    struct workqueue_struct *wq = alloc_workqueue("kt_sysfs", WQ_UNBOUND | WQ_SYSFS, 0);
    KT_EXPECT_TRUE(t, wq != nullptr);
    if (!wq)
        return;
    long fd = sys_open("/ktwq/bus/workqueue/devices/kt_sysfs", O_DIRECTORY, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    if (fd >= 0)
        sys_close(fd);

    KT_EXPECT_STREQ(t, wq_attr_read("per_cpu"), "0\n");
    KT_EXPECT_STREQ(t, wq_attr_read("max_active"), "256\n");
    KT_EXPECT_STREQ(t, wq_attr_read("nice"), "0\n");
    KT_EXPECT_STREQ(t, wq_attr_read("numa"), "1\n");
    char want[16];
    snprintf(want, sizeof(want), "%lx\n", cpu_possible_mask->bits[0]);
    KT_EXPECT_STREQ(t, wq_attr_read("cpumask"), want);

    struct {
        const char *attr, *value;
        long result;
    } const writes[] = {
        {"nice", "-21", -EINVAL}, {"nice", "20", -EINVAL}, {"nice", "x", -EINVAL},
        {"max_active", "0", -EINVAL}, {"max_active", "4\n", 2}, {"nice", "-5\n", 3},
        {"numa", "y", -EINVAL},     {"numa", "0", 1},
    };
    for (const auto &w : writes) {
        long r = wq_attr_write(w.attr, w.value);
        if (r != w.result)
            ktest_fail(t, __FILE__, __LINE__, "%s <- %s: %ld", w.attr, w.value, r);
    }
    KT_EXPECT_STREQ(t, wq_attr_read("max_active"), "4\n");
    KT_EXPECT_STREQ(t, wq_attr_read("nice"), "-5\n");
    KT_EXPECT_STREQ(t, wq_attr_read("numa"), "0\n");

    // A new mask gives a new pool; its items run on the mask's processor.
    char before[32];
    strscpy(before, wq_attr_read("pool_ids"), sizeof(before));
    KT_EXPECT_TRUE(t, before[0] == '0' && before[1] == ':');
    if (cpu_online(1)) {
        KT_EXPECT_EQ(t, wq_attr_write("cpumask", "2\n"), 2);
        KT_EXPECT_STREQ(t, wq_attr_read("cpumask"), "2\n");
        KT_EXPECT_TRUE(t, strcmp(wq_attr_read("pool_ids"), before) != 0);
        where w = {};
        w.cpu = -1;
        INIT_WORK(&w.work, where_fn);
        queue_work(wq, &w.work);
        flush_work(&w.work);
        KT_EXPECT_EQ(t, w.cpu, 1);
    }
    KT_EXPECT_EQ(t, wq_attr_write("cpumask", "zz"), -EINVAL);
    destroy_workqueue(wq);
    // Gone from the bus with the workqueue.
    fd = sys_open("/ktwq/bus/workqueue/devices/kt_sysfs", O_DIRECTORY, 0);
    KT_EXPECT_TRUE(t, fd < 0);
    if (fd >= 0)
        sys_close(fd);
}
