/* The kernel log's records, levels, continuation lines and rate limits,
 * checked against the live ring. */
#include <vexlo/errno.h>
#include <vexlo/jiffies.h>
#include <vexlo/notifier.h>
#include <vexlo/printk.h>
#include <vexlo/ratelimit.h>
#include <vexlo/string.h>
#include <vexlo/ktest.h>

#include "printk_internal.h"

namespace {

/* The newest record in the ring. */
const printk_log *last_record()
{
    struct printk_log_positions p;
    printk_get_positions(&p);
    if (p.first_seq == p.next_seq)
        return NULL;
    u32 idx = p.first_idx;
    const printk_log *m = NULL;
    for (u64 seq = p.first_seq; seq < p.next_seq; seq++) {
        m = reinterpret_cast<const printk_log *>(p.buf + idx);
        if (!m->len) {
            m = reinterpret_cast<const printk_log *>(p.buf);
            idx = 0;
        }
        idx += m->len;
    }
    return m;
}

bool record_is(const printk_log *m, const char *text)
{
    size_t n = strlen(text);
    return m && m->text_len == n &&
           !memcmp(reinterpret_cast<const char *>(m) + sizeof(*m), text, n);
}

}  // namespace

KTEST(printk, level_prefix)
{
    printk("\0013ktest-word\n");
    const printk_log *m = last_record();
    KT_EXPECT_TRUE(t, record_is(m, "ktest-word"));
    KT_EXPECT_EQ(t, msg_level(m), 3);
    KT_EXPECT_EQ(t, msg_flags(m), LOG_PREFIX | LOG_NEWLINE);
    KT_EXPECT_EQ(t, m->len % 8, 0);

    printk(KERN_DEFAULT "ktest-default\n");
    m = last_record();
    KT_EXPECT_TRUE(t, record_is(m, "ktest-default"));
    KT_EXPECT_EQ(t, msg_level(m), 4);
    KT_EXPECT_EQ(t, msg_flags(m), LOG_PREFIX | LOG_NEWLINE);

    printk("\0019ktest-nine\n");
    m = last_record();
    KT_EXPECT_TRUE(t, record_is(m, "\0019ktest-nine"));
    KT_EXPECT_EQ(t, msg_level(m), 4);
    KT_EXPECT_EQ(t, msg_flags(m), LOG_NEWLINE);
}

KTEST(printk, continuation_joins_one_line)
{
    struct printk_log_positions before, after;
    printk_get_positions(&before);
    KT_EXPECT_EQ(t, printk(KERN_INFO "ktest-part1 "), 12);
    printk(KERN_CONT "part2\n");
    printk_get_positions(&after);
    KT_EXPECT_EQ(t, after.next_seq, before.next_seq + 1);
    const printk_log *m = last_record();
    KT_EXPECT_TRUE(t, record_is(m, "ktest-part1 part2"));
    KT_EXPECT_EQ(t, msg_level(m), 6);
}

KTEST(printk, render_with_syslog_prefix)
{
    printk(KERN_ERR "ktest-a\nktest-b\n");
    const printk_log *m = last_record();
    char buf[64];
    size_t n = msg_print_text(m, LOG_NEWLINE, true, buf, sizeof(buf));
    buf[n] = 0;
    KT_EXPECT_STREQ(t, buf, "<3>ktest-a\n<3>ktest-b\n");
    KT_EXPECT_EQ(t, msg_print_text(m, LOG_NEWLINE, true, NULL, 0), n);
}

KTEST(printk, ratelimit_burst_and_report)
{
    DEFINE_RATELIMIT_STATE(rs, 5000, 10);
    int allowed = 0;
    for (int i = 0; i < 11; i++)
        allowed += ___ratelimit(&rs, "ktest");
    KT_EXPECT_EQ(t, allowed, 10);
    KT_EXPECT_EQ(t, rs.suppressed, 1);
    /* Once the interval has run out, the next call reports and passes. */
    rs.start = jiffies - 6000;
    KT_EXPECT_EQ(t, ___ratelimit(&rs, "ktest"), 1);
    KT_EXPECT_TRUE(t, record_is(last_record(), "ktest: 1 callbacks suppressed"));
    KT_EXPECT_EQ(t, rs.suppressed, 0);

    DEFINE_RATELIMIT_STATE(none, 5000, 0);
    KT_EXPECT_EQ(t, ___ratelimit(&none, "ktest"), 0);
    DEFINE_RATELIMIT_STATE(off, 0, 0);
    KT_EXPECT_EQ(t, ___ratelimit(&off, "ktest"), 1);
}

namespace {
struct notifier_block *called[8];
int ncalled;
int record_call(struct notifier_block *nb, unsigned long, void *)
{
    called[ncalled++] = nb;
    return NOTIFY_OK;
}
RAW_NOTIFIER_HEAD(test_chain);
int unregister_self(struct notifier_block *nb, unsigned long, void *)
{
    called[ncalled++] = nb;
    raw_notifier_chain_unregister(&test_chain, nb);
    return NOTIFY_DONE;
}
int stop_call(struct notifier_block *nb, unsigned long, void *)
{
    called[ncalled++] = nb;
    return NOTIFY_STOP;
}
}  // namespace

KTEST(notifier, priority_order_stop_and_unregister)
{
    struct notifier_block a = {record_call, NULL, 0}, b = {record_call, NULL, 10},
                          c = {record_call, NULL, 0}, self = {unregister_self, NULL, 5},
                          stop = {stop_call, NULL, 7};
    KT_EXPECT_EQ(t, raw_notifier_call_chain(&test_chain, 0, NULL), NOTIFY_DONE);
    raw_notifier_chain_register(&test_chain, &a);
    raw_notifier_chain_register(&test_chain, &b);
    raw_notifier_chain_register(&test_chain, &c);
    raw_notifier_chain_register(&test_chain, &self);

    /* Higher priority first, equal priorities in registration order; a
     * block that unregisters itself does not break the walk. */
    ncalled = 0;
    KT_EXPECT_EQ(t, raw_notifier_call_chain(&test_chain, 0, NULL), NOTIFY_OK);
    KT_EXPECT_EQ(t, ncalled, 4);
    KT_EXPECT_TRUE(t, called[0] == &b && called[1] == &self && called[2] == &a &&
                          called[3] == &c);
    KT_EXPECT_EQ(t, raw_notifier_chain_unregister(&test_chain, &self), -ENOENT);

    raw_notifier_chain_register(&test_chain, &stop);
    ncalled = 0;
    KT_EXPECT_EQ(t, raw_notifier_call_chain(&test_chain, 0, NULL), NOTIFY_STOP);
    KT_EXPECT_EQ(t, ncalled, 2);
    int nr = 0;
    ncalled = 0;
    __raw_notifier_call_chain(&test_chain, 0, NULL, 1, &nr);
    KT_EXPECT_EQ(t, nr, 1);

    raw_notifier_chain_unregister(&test_chain, &a);
    raw_notifier_chain_unregister(&test_chain, &b);
    raw_notifier_chain_unregister(&test_chain, &c);
    raw_notifier_chain_unregister(&test_chain, &stop);
    KT_EXPECT_TRUE(t, test_chain.head == NULL);

    BLOCKING_NOTIFIER_HEAD(bh);
    struct notifier_block d = {record_call, NULL, 0};
    KT_EXPECT_EQ(t, blocking_notifier_call_chain(&bh, 0, NULL), NOTIFY_DONE);
    KT_EXPECT_EQ(t, blocking_notifier_chain_register(&bh, &d), 0);
    KT_EXPECT_EQ(t, blocking_notifier_chain_cond_register(&bh, &d), 0);
    KT_EXPECT_TRUE(t, bh.head == &d && d.next == NULL);
}

#include <vexlo/bug.h>
#include <vexlo/kstrtox.h>
#include <vexlo/sprintf.h>

namespace {

/* Copies the text of the newest record that starts with prefix. */
bool find_last(const char *prefix, char *out, size_t size)
{
    struct printk_log_positions p;
    printk_get_positions(&p);
    u32 idx = p.first_idx;
    bool found = false;
    for (u64 seq = p.first_seq; seq < p.next_seq; seq++) {
        const printk_log *m = reinterpret_cast<const printk_log *>(p.buf + idx);
        if (!m->len) {
            m = reinterpret_cast<const printk_log *>(p.buf);
            idx = 0;
        }
        const char *text = reinterpret_cast<const char *>(m) + sizeof(*m);
        size_t n = strlen(prefix);
        if (m->text_len >= n && !memcmp(text, prefix, n)) {
            size_t len = m->text_len < size - 1 ? m->text_len : size - 1;
            memcpy(out, text, len);
            out[len] = 0;
            found = true;
        }
        idx += m->len;
    }
    return found;
}

unsigned long long end_trace_id()
{
    char line[64];
    unsigned long long id = 0;
    if (find_last("---[ end trace ", line, sizeof(line))) {
        line[15 + 16] = 0;
        if (kstrtoull(line + 15, 16, &id))
            id = 0;
    }
    return id;
}

}  // namespace

KTEST(panic, warning_banner_end_marker_and_taint)
{
    char line[160];
    WARN(1, "ktest warning %d\n", 7);
    unsigned long long first = end_trace_id();
    KT_EXPECT_TRUE(t, find_last("------------[ cut here ]------------", line, sizeof(line)));
    KT_EXPECT_TRUE(t, find_last("WARNING: CPU: 0 PID: ", line, sizeof(line)));
    KT_EXPECT_TRUE(t, strstr(line, " at ") && strstr(line, "printk_ktest.cpp:") &&
                          line[strlen(line) - 1] == ')');
    KT_EXPECT_TRUE(t, find_last("ktest warning 7", line, sizeof(line)));
    WARN_ON(1);
    KT_EXPECT_EQ(t, end_trace_id(), first + 1);
    KT_EXPECT_TRUE(t, test_taint(TAINT_WARN));
    KT_EXPECT_STREQ(t, print_tainted(), "Tainted:         W      ");
}

#include <vexlo/kmsg_dump.h>

namespace {

struct probe_dumper {
    struct kmsg_dumper d;
    int calls;
    enum kmsg_dump_reason reason;
    char line[160];
    size_t line_len;
    bool got_line;
    char buf[100];
    size_t buf_len, older_len;
    bool got_buf, got_older;
};

void probe_dump(struct kmsg_dumper *d, enum kmsg_dump_reason reason)
{
    probe_dumper *p = container_of(d, probe_dumper, d);
    p->calls++;
    p->reason = reason;
    // The newest whole lines that fit, then the ones before them.
    p->got_buf = kmsg_dump_get_buffer(d, false, p->buf, sizeof(p->buf), &p->buf_len);
    char older[100];
    p->got_older = kmsg_dump_get_buffer(d, false, older, sizeof(older), &p->older_len);
    kmsg_dump_rewind(d);
    p->got_line = kmsg_dump_get_line(d, true, p->line, sizeof(p->line), &p->line_len);
}

}  // namespace

// Dumpers: registration rules, the reasons that reach them, and their
// iterators, which work only inside the callback.
KTEST(printk, kmsg_dumpers)
{
    static probe_dumper p;
    memset(&p, 0, sizeof(p));
    KT_EXPECT_EQ(t, kmsg_dump_register(&p.d), -EINVAL);
    p.d.dump = probe_dump;
    p.d.max_reason = KMSG_DUMP_OOPS;
    KT_EXPECT_EQ(t, kmsg_dump_register(&p.d), 0);
    KT_EXPECT_EQ(t, kmsg_dump_register(&p.d), -EBUSY);
    printk(KERN_INFO "kmsg dump probe A\n");
    printk(KERN_INFO "kmsg dump probe B\n");
    kmsg_dump(KMSG_DUMP_OOPS);
    KT_EXPECT_EQ(t, p.calls, 1);
    KT_EXPECT_EQ(t, (int)p.reason, (int)KMSG_DUMP_OOPS);
    KT_EXPECT_TRUE(t, p.got_buf && p.buf_len > 0 && p.buf_len <= sizeof(p.buf));
    // The last line of the newest block is the newest record.
    static const char tail[] = "kmsg dump probe B\n";
    KT_EXPECT_TRUE(t, p.buf_len >= sizeof(tail) - 1 &&
                          !memcmp(p.buf + p.buf_len - (sizeof(tail) - 1), tail, sizeof(tail) - 1));
    KT_EXPECT_TRUE(t, p.got_older && p.older_len > 0);
    KT_EXPECT_TRUE(t, p.got_line && p.line[0] == '<');
    // A restart reaches no dumper unless asked for, and never one limited
    // to oopses.
    kmsg_dump(KMSG_DUMP_RESTART);
    always_kmsg_dump = true;
    kmsg_dump(KMSG_DUMP_RESTART);
    kmsg_dump(KMSG_DUMP_PANIC);
    always_kmsg_dump = false;
    KT_EXPECT_EQ(t, p.calls, 2);
    size_t len = 7;
    char line[16];
    KT_EXPECT_TRUE(t, !kmsg_dump_get_line(&p.d, false, line, sizeof(line), &len) && len == 0);
    KT_EXPECT_EQ(t, kmsg_dump_unregister(&p.d), 0);
    KT_EXPECT_EQ(t, kmsg_dump_unregister(&p.d), -EINVAL);
}

namespace {

struct nesting_dumper {
    struct kmsg_dumper d;
    int calls;
    bool line_after_nested;
};

// Stands for a callback that oopses while it dumps.
void nesting_dump(struct kmsg_dumper *d, enum kmsg_dump_reason)
{
    nesting_dumper *n = container_of(d, nesting_dumper, d);
    if (++n->calls > 3)
        return;
    kmsg_dump(KMSG_DUMP_OOPS);
    char line[80];
    size_t len;
    n->line_after_nested = kmsg_dump_get_line(d, false, line, sizeof(line), &len);
}

}  // namespace

// A dump started from inside a dumper's callback skips that dumper and
// leaves it active, so the outer callback can still read its iterator.
KTEST(printk, kmsg_dumper_not_reentered)
{
    static nesting_dumper n;
    static probe_dumper other;
    memset(&n, 0, sizeof(n));
    memset(&other, 0, sizeof(other));
    n.d.dump = nesting_dump;
    other.d.dump = probe_dump;
    KT_EXPECT_EQ(t, kmsg_dump_register(&n.d), 0);
    KT_EXPECT_EQ(t, kmsg_dump_register(&other.d), 0);
    printk(KERN_INFO "kmsg dump nesting probe\n");
    kmsg_dump(KMSG_DUMP_PANIC);
    KT_EXPECT_EQ(t, n.calls, 1);
    KT_EXPECT_TRUE(t, n.line_after_nested);
    KT_EXPECT_TRUE(t, !n.d.active);
    // The other dumper is called by both the nested dump and the outer one.
    KT_EXPECT_EQ(t, other.calls, 2);
    KT_EXPECT_EQ(t, kmsg_dump_unregister(&other.d), 0);
    KT_EXPECT_EQ(t, kmsg_dump_unregister(&n.d), 0);
}

#include <vexlo/completion.h>
#include <vexlo/kthread.h>
#include <vexlo/sched.h>
#include <vexlo/srcu_notifier.h>
#include <vexlo/timer.h>

extern "C" {
void sched_show_task(struct task_struct *p);
void show_state_filter(unsigned long state_filter);
}

namespace {

char srcu_order[8];
int srcu_calls;

int srcu_record(struct notifier_block *nb, unsigned long action, void *data)
{
    msleep(1);  // callbacks of these chains may sleep
    srcu_order[srcu_calls++] = static_cast<char>('0' + nb->priority);
    return NOTIFY_OK;
}

struct completion dsleeper_go;

int dsleeper(void *)
{
    wait_for_completion(&dsleeper_go);
    while (!kthread_should_stop())
        msleep(1);
    return 0;
}

}  // namespace

// SRCU chains: priority order, sleeping callbacks, unregistration.
KTEST(notifier, srcu_chain)
{
    static struct srcu_notifier_head nh;
    srcu_init_notifier_head(&nh);
    struct notifier_block a = {srcu_record, NULL, 1}, b = {srcu_record, NULL, 5};
    KT_EXPECT_EQ(t, srcu_notifier_chain_register(&nh, &a), 0);
    KT_EXPECT_EQ(t, srcu_notifier_chain_register(&nh, &b), 0);
    srcu_calls = 0;
    KT_EXPECT_EQ(t, srcu_notifier_call_chain(&nh, 0, NULL), NOTIFY_OK);
    srcu_order[srcu_calls] = 0;
    KT_EXPECT_STREQ(t, srcu_order, "51");
    KT_EXPECT_EQ(t, srcu_notifier_chain_unregister(&nh, &a), 0);
    KT_EXPECT_EQ(t, srcu_notifier_chain_unregister(&nh, &a), -ENOENT);
    srcu_calls = 0;
    int nr = 0;
    __srcu_notifier_call_chain(&nh, 0, NULL, -1, &nr);
    KT_EXPECT_EQ(t, nr, 1);
    KT_EXPECT_EQ(t, srcu_notifier_chain_unregister(&nh, &b), 0);
    KT_EXPECT_TRUE(t, nh.head == NULL);
}

// Task lines: state letter, saved program counter or "running", and the
// filtered listing.
KTEST(show_task, task_lines)
{
    init_completion(&dsleeper_go);
    struct task_struct *k = kthread_run(dsleeper, nullptr, "kt_dsleeper_with_long_name");
    for (int i = 0; i < 100 && READ_ONCE(k->state) != TASK_UNINTERRUPTIBLE; i++)
        msleep(1);
    show_state_filter(TASK_UNINTERRUPTIBLE);
    char line[160];
    KT_EXPECT_TRUE(t, find_last("kt_dsleeper_wit D ", line, sizeof(line)));
    KT_EXPECT_EQ(t, strlen(line) > 26 && line[26] == ' ', true);  // 8 hex digits of the saved pc
    sched_show_task(current);
    char want[40];
    snprintf(want, sizeof(want), "%-15.15s R running  ", current->comm);
    KT_EXPECT_TRUE(t, find_last(want, line, sizeof(line)));
    complete(&dsleeper_go);
    kthread_stop(k);
}

#include <vexlo/workqueue.h>

extern "C" void dump_stack_print_info(const char *log_lvl);

namespace {

void header_from_worker(struct work_struct *) { dump_stack_print_info(KERN_INFO); }

}  // namespace

// A report header printed by a workqueue worker names the work it runs.
KTEST(show_task, header_names_the_work)
{
    static struct work_struct w;
    INIT_WORK(&w, header_from_worker);
    schedule_work(&w);
    flush_work(&w);
    char line[160];
    KT_EXPECT_TRUE(t, find_last("Workqueue: events header_from_worker", line, sizeof(line)));
}
