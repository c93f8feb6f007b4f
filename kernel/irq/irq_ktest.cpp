// Interrupt-core cases on spare lines with a test chip: dispatch, the
// flows' masking and pending rules, request and free, number allocation,
// and softirq-side work (tasklets, irq_work).
#include "internals.h"

#include <vexlo/completion.h>
#include <vexlo/errno.h>
#include <vexlo/interrupt.h>
#include <vexlo/irq_work.h>
#include <vexlo/irqdomain.h>
#include <vexlo/pm.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>
#include <vexlo/ktest.h>
#include <vexlo/sched.h>
#include <vexlo/timer.h>

namespace {

// Lines 150-159 are not wired to anything on this board.
constexpr unsigned int kLine = 150;

struct chip_log {
    int mask, unmask, ack, disable;
} chip_calls;

void t_mask(struct irq_data *d) { chip_calls.mask++; }
void t_unmask(struct irq_data *d) { chip_calls.unmask++; }
void t_ack(struct irq_data *d) { chip_calls.ack++; }

struct irq_chip test_chip = {
    .name = "ktest",
    .irq_ack = t_ack,
    .irq_mask = t_mask,
    .irq_unmask = t_unmask,
};

int handled;
irqreturn_t test_handler(int irq, void *cookie)
{
    handled++;
    return IRQ_HANDLED;
}

// Runs a line's flow handler as the interrupt entry would.
void fire(unsigned int irq)
{
    unsigned long flags;
    local_irq_save(flags);
    irq_enter();
    generic_handle_irq(irq);
    irq_exit();
    local_irq_restore(flags);
}

struct completion tasklet_done, work_done;
int tasklet_in_softirq, work_in_hardirq;

void tasklet_fn(unsigned long data)
{
    tasklet_in_softirq = in_serving_softirq() != 0;
    complete(&tasklet_done);
}

void work_fn(struct irq_work *w)
{
    work_in_hardirq = in_irq() != 0;
    complete(&work_done);
}

}  // namespace

KTEST(irq, dispatch_bounds_and_bad_lines)
{
    KT_EXPECT_EQ(t, generic_handle_irq(NR_IRQS), -EINVAL);
    KT_EXPECT_TRUE(t, irq_to_desc(NR_IRQS) == nullptr);
    KT_EXPECT_EQ(t, kstat_irqs(NR_IRQS), 0u);
    // A line nobody set up is counted on every interrupt; its report is
    // rate-limited, so a flood does not fill the log.
    unsigned int before = kstat_irqs(kLine + 9);
    for (int i = 0; i < 50; i++)
        fire(kLine + 9);
    KT_EXPECT_EQ(t, kstat_irqs(kLine + 9), before + 50);
}

// An MSI descriptor goes to line base + offset; only the first line of
// the block names itself in the descriptor; a line without descriptor is
// refused.
KTEST(irq, msi_descriptor_attach)
{
    struct {
        unsigned int base, offset;
        int result;
        unsigned int desc_irq;  // the descriptor's line afterwards
    } const cases[] = {
        {kLine + 2, 0, 0, kLine + 2},
        {kLine + 2, 1, 0, 999},
        {NR_IRQS, 0, -EINVAL, 999},
        {kLine, NR_IRQS, -EINVAL, 999},
    };
    for (const auto &c : cases) {
        struct msi_desc d = {999};
        KT_EXPECT_EQ(t, irq_set_msi_desc_off(c.base, c.offset, &d), c.result);
        KT_EXPECT_EQ(t, d.irq, c.desc_irq);
        if (!c.result) {
            KT_EXPECT_TRUE(t, irq_get_irq_data(c.base + c.offset)->msi_desc == &d);
            KT_EXPECT_EQ(t, irq_set_msi_desc(c.base + c.offset, nullptr), 0);
            KT_EXPECT_TRUE(t, irq_get_irq_data(c.base + c.offset)->msi_desc == nullptr);
        }
    }
}

// A level line: handled interrupts unmask again; a line without handler
// stays masked with the interrupt pending; a disabled line on a chip
// without disable is masked lazily at its next interrupt.
KTEST(irq, level_flow_and_lazy_disable)
{
    chip_calls = {};
    handled = 0;
    irq_set_chip_and_handler(kLine, &test_chip, handle_level_irq);
    struct irq_desc *desc = irq_to_desc(kLine);
    fire(kLine);
    KT_EXPECT_TRUE(t, desc->core_state & IRQS_PENDING);
    KT_EXPECT_TRUE(t, irqd_irq_masked(&desc->irq_data));
    KT_EXPECT_EQ(t, kstat_irqs(kLine), 1u);

    KT_EXPECT_EQ(t, request_irq(kLine, test_handler, 0, "ktest", &handled), 0);
    KT_EXPECT_EQ(t, desc->depth, 0u);
    chip_calls = {};
    fire(kLine);
    KT_EXPECT_EQ(t, handled, 1);
    KT_EXPECT_EQ(t, chip_calls.mask, 1);
    KT_EXPECT_EQ(t, chip_calls.unmask, 1);
    KT_EXPECT_TRUE(t, !irqd_irq_masked(&desc->irq_data));

    disable_irq(kLine);
    KT_EXPECT_TRUE(t, !irqd_irq_masked(&desc->irq_data));  // lazy
    fire(kLine);
    KT_EXPECT_EQ(t, handled, 1);
    KT_EXPECT_TRUE(t, irqd_irq_masked(&desc->irq_data));
    KT_EXPECT_TRUE(t, desc->core_state & IRQS_PENDING);
    enable_irq(kLine);
    KT_EXPECT_EQ(t, desc->depth, 0u);
    fire(kLine);
    KT_EXPECT_EQ(t, handled, 2);

    // A second, unshared request is refused; freeing shuts the line down.
    KT_EXPECT_EQ(t, request_irq(kLine, test_handler, 0, "ktest2", &chip_calls), -EBUSY);
    free_irq(kLine, &handled);
    KT_EXPECT_TRUE(t, desc->action == nullptr);
    KT_EXPECT_EQ(t, desc->depth, 1u);
    irq_set_chip_and_handler(kLine, nullptr, nullptr);
}

KTEST(irq, request_argument_checks)
{
    KT_EXPECT_EQ(t, request_irq(NR_IRQS, test_handler, 0, "x", nullptr), -EINVAL);
    KT_EXPECT_EQ(t, request_irq(kLine + 1, test_handler, IRQF_SHARED, "x", nullptr), -EINVAL);
    KT_EXPECT_EQ(t, request_irq(kLine + 1, nullptr, 0, "x", nullptr), -EINVAL);
    KT_EXPECT_EQ(t, request_irq(kLine + 1, test_handler, 0, "x", nullptr), -ENOSYS);  // no chip
    static struct irq_chip none = {.name = "none"};
    KT_EXPECT_EQ(t, irq_chip_compose_msi_msg(&irq_to_desc(kLine + 1)->irq_data, nullptr), -ENOSYS);
    (void)none;
}

KTEST(irq, number_allocation)
{
    int first = __irq_alloc_descs(-1, 1, 1, 0, nullptr);
    KT_EXPECT_TRUE(t, first >= 1);
    KT_EXPECT_EQ(t, __irq_alloc_descs(first, first, 1, 0, nullptr), -EEXIST);
    KT_EXPECT_EQ(t, __irq_alloc_descs(-1, 1, 0, 0, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, __irq_alloc_descs(-1, 150, 20, 0, nullptr), -ENOMEM);
    irq_free_descs(first, 1);
    KT_EXPECT_EQ(t, __irq_alloc_descs(-1, first, 1, 0, nullptr), first);
    irq_free_descs(first, 1);
}

// A tasklet runs in softirq context, an irq_work item in hard-interrupt
// context from the tick; each runs once however often it is queued.
KTEST(irq, tasklet_and_irq_work_run)
{
    static DECLARE_TASKLET(tl, tasklet_fn, 0);
    init_completion(&tasklet_done);
    // With softirqs held off, a tick between the two calls cannot run the
    // tasklet and so make the second call a fresh scheduling.
    local_bh_disable();
    tasklet_schedule(&tl);
    tasklet_schedule(&tl);  // already scheduled: no second run
    local_bh_enable();
    wait_for_completion(&tasklet_done);
    KT_EXPECT_EQ(t, tasklet_in_softirq, 1);
    msleep(2);
    KT_EXPECT_TRUE(t, !try_wait_for_completion(&tasklet_done));

    static struct irq_work w;
    init_irq_work(&w, work_fn);
    init_completion(&work_done);
    unsigned long flags;
    local_irq_save(flags);  // no tick may run the item between the calls
    bool first = irq_work_queue(&w), second = irq_work_queue(&w);
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, first, true);
    KT_EXPECT_EQ(t, second, false);
    wait_for_completion(&work_done);
    KT_EXPECT_EQ(t, work_in_hardirq, 1);
    irq_work_sync(&w);
    KT_EXPECT_TRUE(t, !(w.flags & IRQ_WORK_BUSY));
}

namespace {
int map_calls;
int refusing_map(struct irq_domain *d, unsigned int virq, unsigned long hw)
{
    map_calls++;
    if (hw == 7)
        return -EPERM;  // refused silently
    irq_set_chip_and_handler(virq, &dummy_irq_chip, handle_simple_irq);
    return 0;
}
const struct irq_domain_ops test_domain_ops = {
    .map = refusing_map,
    .xlate = irq_domain_xlate_twocell,
};
}  // namespace

// The processor's legacy domain maps its eight lines from 129; a linear
// domain keeps low numbers in its table and the rest in its tree.
KTEST(irq, domains_map_both_ways)
{
    struct irq_data *d = irq_get_irq_data(132);
    KT_EXPECT_TRUE(t, d->domain != nullptr);
    KT_EXPECT_EQ(t, d->hwirq, 3u);
    KT_EXPECT_EQ(t, irq_find_mapping(d->domain, 3), 132u);
    KT_EXPECT_EQ(t, irq_find_mapping(d->domain, 7), 136u);

    struct irq_domain *dom = __irq_domain_add(nullptr, 4, 64, 0, &test_domain_ops, nullptr);
    KT_EXPECT_TRUE(t, dom != nullptr);
    unsigned int low = irq_create_mapping(dom, 2);
    unsigned int high = irq_create_mapping(dom, 40);
    KT_EXPECT_TRUE(t, low && high && low != high);
    KT_EXPECT_EQ(t, irq_create_mapping(dom, 2), low);  // already mapped
    KT_EXPECT_EQ(t, irq_find_mapping(dom, 2), low);
    KT_EXPECT_EQ(t, irq_find_mapping(dom, 40), high);
    KT_EXPECT_EQ(t, dom->linear_revmap[2], low);
    KT_EXPECT_STREQ(t, dom->name, "dummy");
    KT_EXPECT_EQ(t, irq_domain_associate(dom, low, 3), -EINVAL);  // line already has a domain
    KT_EXPECT_EQ(t, irq_domain_associate(dom, low, 64), -EINVAL);  // beyond hwirq_max
    KT_EXPECT_EQ(t, irq_create_mapping(dom, 7), 0u);               // map refused
    struct of_phandle_args spec = {nullptr, 2, {41, IRQ_TYPE_LEVEL_HIGH}};
    irq_set_default_host(dom);
    unsigned int viaspec = irq_create_of_mapping(&spec);
    KT_EXPECT_EQ(t, irq_find_mapping(nullptr, 41), viaspec);
    irq_set_default_host(nullptr);
    irq_dispose_mapping(0);
    irq_dispose_mapping(low);
    irq_dispose_mapping(high);
    irq_dispose_mapping(viaspec);
    KT_EXPECT_EQ(t, irq_find_mapping(dom, 2), 0u);
    KT_EXPECT_EQ(t, irq_find_mapping(dom, 40), 0u);
    irq_domain_remove(dom);
}

extern "C" unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu);

namespace {
struct completion resched_done;
int reraise_left;
void reraise_fn(unsigned long data);
DECLARE_TASKLET(reraise_tl, reraise_fn, 0);
void reraise_fn(unsigned long data)
{
    // Re-scheduled from its own function: it runs again later, never
    // nested in itself.
    if (--reraise_left > 0)
        tasklet_schedule(&reraise_tl);
    else
        complete(&resched_done);
}
struct completion disabled_done;
void disabled_fn(unsigned long data) { complete(&disabled_done); }
}  // namespace

// Raised from task context, softirqs run in the softirq thread; a tasklet
// re-scheduling itself runs again; a disabled tasklet waits for enable.
KTEST(irq, softirq_thread_and_tasklet_rules)
{
    int cpu = smp_processor_id();
    unsigned int runs = kstat_softirqs_cpu(TASKLET_SOFTIRQ, cpu);
    init_completion(&resched_done);
    reraise_left = 25;
    tasklet_schedule(&reraise_tl);
    wait_for_completion(&resched_done);
    KT_EXPECT_EQ(t, reraise_left, 0);
    KT_EXPECT_TRUE(t, kstat_softirqs_cpu(TASKLET_SOFTIRQ, cpu) >= runs + 25);

    static DECLARE_TASKLET_DISABLED(off, disabled_fn, 0);
    init_completion(&disabled_done);
    tasklet_schedule(&off);
    msleep(3);
    KT_EXPECT_TRUE(t, !try_wait_for_completion(&disabled_done));
    tasklet_enable(&off);
    wait_for_completion(&disabled_done);
    tasklet_kill(&off);
    KT_EXPECT_EQ(t, off.state, 0ul);
}

namespace {
char hi_order[8];
int hi_len;
void hi_record(unsigned long data) { hi_order[hi_len++] = (char)data; }

struct hr_probe {
    struct tasklet_hrtimer tt;
    int runs, restarts;
    bool in_softirq;
    struct completion done;
} hrp;

enum hrtimer_restart hr_fn(struct hrtimer *timer)
{
    hrp.in_softirq = in_serving_softirq() && !in_irq();
    if (++hrp.runs <= hrp.restarts) {
        hrtimer_forward(timer, hrtimer_cb_get_time(timer), 200000);
        return HRTIMER_RESTART;
    }
    complete(&hrp.done);
    return HRTIMER_NORESTART;
}
}  // namespace

// A high-priority tasklet put first runs ahead of those queued before it,
// also on an empty list where later ones are appended behind it. A
// tasklet hrtimer runs its function in softirq context and is started
// again while the function asks for it.
KTEST(irq, tasklet_put_first_and_hrtimer_tasklet)
{
    static DECLARE_TASKLET(ta, hi_record, 'a');
    static DECLARE_TASKLET(tb, hi_record, 'b');
    static DECLARE_TASKLET(tc, hi_record, 'c');
    static DECLARE_TASKLET(td, hi_record, 'd');
    struct {
        struct tasklet_struct *queued[2];  // queued in order, before the first
        struct tasklet_struct *first;
        struct tasklet_struct *after;      // appended after it
        const char *order;
    } const cases[] = {
        {{nullptr, nullptr}, &ta, &tb, "ab"},
        {{&ta, &tb}, &tc, &td, "cabd"},
    };
    for (const auto &c : cases) {
        hi_len = 0;
        memset(hi_order, 0, sizeof(hi_order));
        local_bh_disable();
        for (auto *q : c.queued)
            if (q)
                tasklet_hi_schedule(q);
        local_irq_disable();
        KT_EXPECT_TRUE(t, !test_and_set_bit(TASKLET_STATE_SCHED, &c.first->state));
        __tasklet_hi_schedule_first(c.first);
        local_irq_enable();
        tasklet_hi_schedule(c.after);
        local_bh_enable();
        KT_EXPECT_STREQ(t, hi_order, c.order);
    }

    hrp.runs = 0;
    hrp.restarts = 2;
    init_completion(&hrp.done);
    tasklet_hrtimer_init(&hrp.tt, hr_fn, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    hrtimer_start(&hrp.tt.timer, 200000, HRTIMER_MODE_REL);
    wait_for_completion(&hrp.done);
    KT_EXPECT_EQ(t, hrp.runs, 3);
    KT_EXPECT_TRUE(t, hrp.in_softirq);
    msleep(2);
    KT_EXPECT_EQ(t, hrp.runs, 3);
    KT_EXPECT_TRUE(t, !hrtimer_active(&hrp.tt.timer));
    tasklet_kill(&hrp.tt.tasklet);
}

namespace {

struct thread_probe {
    struct task_struct *ran_in;
    bool masked_while_running;
    int runs;
    struct completion done;
    bool claims_nothing;
} tprobe;

irqreturn_t thread_fn(int irq, void *cookie)
{
    tprobe.ran_in = current;
    tprobe.masked_while_running = irqd_irq_masked(&irq_to_desc(irq)->irq_data);
    tprobe.runs++;
    complete(&tprobe.done);
    return tprobe.claims_nothing ? IRQ_NONE : IRQ_HANDLED;
}

}  // namespace

// A threaded handler runs in its own kernel thread "irq/N-name"; on a
// one-shot line the line stays masked until the thread function returned,
// and is unmasked once then. Freeing the line stops the thread.
KTEST(irq, threaded_oneshot_handler)
{
    const unsigned int line = kLine + 1;
    chip_calls = {};
    irq_set_chip_and_handler(line, &test_chip, handle_level_irq);
    struct irq_desc *desc = irq_to_desc(line);
    tprobe = {};
    init_completion(&tprobe.done);
    // Without one-shot a thread-only handler would leave a level line
    // screaming; that request is refused.
    KT_EXPECT_EQ(t, request_threaded_irq(line, nullptr, thread_fn, 0, "kt", &tprobe), -EINVAL);
    KT_EXPECT_EQ(t, request_threaded_irq(line, nullptr, thread_fn, IRQF_ONESHOT, "kt", &tprobe), 0);
    struct task_struct *thread = desc->action->thread;
    KT_EXPECT_TRUE(t, thread != nullptr);
    KT_EXPECT_EQ(t, strcmp(thread->comm, "irq/151-kt"), 0);
    // Ahead of every fair task, below the urgent real-time ones.
    KT_EXPECT_EQ(t, (int)thread->policy, SCHED_FIFO);
    KT_EXPECT_EQ(t, (int)thread->rt_priority, 50);

    for (int round = 1; round <= 2; round++) {
        chip_calls = {};
        fire(line);
        // Back from the hard part: the line is masked for the thread.
        KT_EXPECT_TRUE(t, irqd_irq_masked(&desc->irq_data));
        KT_EXPECT_EQ(t, chip_calls.unmask, 0);
        wait_for_completion(&tprobe.done);
        synchronize_irq(line);
        KT_EXPECT_EQ(t, tprobe.runs, round);
        KT_EXPECT_TRUE(t, tprobe.ran_in == thread);
        KT_EXPECT_TRUE(t, tprobe.masked_while_running);
        KT_EXPECT_TRUE(t, !irqd_irq_masked(&desc->irq_data));
        KT_EXPECT_EQ(t, chip_calls.unmask, 1);
        KT_EXPECT_EQ(t, desc->threads_oneshot, 0ul);
        KT_EXPECT_EQ(t, atomic_read(&desc->threads_handled), round);
    }
    free_irq(line, &tprobe);
    KT_EXPECT_TRUE(t, desc->action == nullptr);
    irq_set_chip_and_handler(line, nullptr, nullptr);
}

// A line served only by its thread: the hard result is always "woken",
// and the spurious detector judges each interrupt by whether the thread
// handled the one before. A thread that claims nothing leaves every
// interrupt after the first unhandled; one that handles them leaves none.
KTEST(irq, threaded_verdict_reaches_spurious_detector)
{
    const unsigned int line = kLine + 1;
    static const struct {
        bool claims_nothing;
        unsigned int unhandled;
    } cases[] = {{true, 4}, {false, 0}};
    irq_set_chip_and_handler(line, &test_chip, handle_level_irq);
    struct irq_desc *desc = irq_to_desc(line);
    for (const auto &c : cases) {
        tprobe = {};
        tprobe.claims_nothing = c.claims_nothing;
        init_completion(&tprobe.done);
        KT_EXPECT_EQ(t, request_threaded_irq(line, nullptr, thread_fn, IRQF_ONESHOT, "kt", &tprobe), 0);
        desc->threads_handled_last = 0;
        atomic_set(&desc->threads_handled, 0);
        for (int round = 0; round < 5; round++) {
            fire(line);
            wait_for_completion(&tprobe.done);
            synchronize_irq(line);
        }
        KT_EXPECT_EQ(t, desc->irqs_unhandled, c.unhandled);
        free_irq(line, &tprobe);
    }
    irq_set_chip_and_handler(line, nullptr, nullptr);
}

namespace {

struct notify_probe {
    struct irq_affinity_notify n;
    int notified, released;
    unsigned long mask;
    struct completion done;
};

void probe_notify(struct irq_affinity_notify *n, const struct cpumask *mask)
{
    notify_probe *p = container_of(n, notify_probe, n);
    p->notified++;
    p->mask = mask->bits[0];
    complete(&p->done);
}

void probe_release(struct kref *ref)
{
    notify_probe *p = container_of(ref, notify_probe, n.kref);
    p->released++;
}

int affinity_calls;
int t_set_affinity(struct irq_data *d, const struct cpumask_word *dest, bool force)
{
    affinity_calls++;
    return IRQ_SET_MASK_OK;
}

struct irq_chip affinity_chip = {
    .name = "ktest-aff",
    .irq_ack = t_ack,
    .irq_mask = t_mask,
    .irq_unmask = t_unmask,
    .irq_set_affinity = t_set_affinity,
};

}  // namespace

// Changing a line's affinity stores it, tells the registered notifier in
// process context, and a replaced notifier is released once. Lines whose
// chip cannot route are refused.
KTEST(irq, affinity_and_notifier)
{
    const unsigned int line = kLine + 2;
    irq_set_chip_and_handler(line, &test_chip, handle_level_irq);
    struct cpumask_word one = {1};
    KT_EXPECT_TRUE(t, !irq_can_set_affinity(line));
    KT_EXPECT_EQ(t, __irq_set_affinity(line, &one, false), -EINVAL);
    KT_EXPECT_EQ(t, __irq_set_affinity(NR_IRQS, &one, false), -EINVAL);

    irq_set_chip_and_handler(line, &affinity_chip, handle_level_irq);
    KT_EXPECT_TRUE(t, irq_can_set_affinity(line));
    static notify_probe a, b;
    a = {};
    b = {};
    a.n.notify = b.n.notify = probe_notify;
    a.n.release = b.n.release = probe_release;
    init_completion(&a.done);
    KT_EXPECT_EQ(t, irq_set_affinity_notifier(line, &a.n), 0);
    KT_EXPECT_EQ(t, a.n.irq, line);
    affinity_calls = 0;
    KT_EXPECT_EQ(t, __irq_set_affinity(line, &one, false), 0);
    KT_EXPECT_EQ(t, affinity_calls, 1);
    KT_EXPECT_EQ(t, irq_to_desc(line)->irq_data.affinity.bits, 1ul);
    KT_EXPECT_TRUE(t, irq_to_desc(line)->irq_data.state & IRQD_AFFINITY_SET);
    wait_for_completion(&a.done);
    KT_EXPECT_EQ(t, a.notified, 1);
    KT_EXPECT_EQ(t, a.mask, 1ul);
    KT_EXPECT_EQ(t, a.released, 0);

    KT_EXPECT_EQ(t, irq_set_affinity_notifier(line, &b.n), 0);
    KT_EXPECT_EQ(t, a.released, 1);
    KT_EXPECT_EQ(t, irq_set_affinity_notifier(line, nullptr), 0);
    KT_EXPECT_EQ(t, b.released, 1);
    KT_EXPECT_EQ(t, irq_set_affinity_notifier(NR_IRQS, nullptr), -EINVAL);
    irq_to_desc(line)->irq_data.state &= ~IRQD_AFFINITY_SET;
    irq_set_chip_and_handler(line, nullptr, nullptr);
}

// A nested line takes a handler only as a thread function, run by its
// parent line's thread; elsewhere request_any_context_irq installs a hard
// handler. irq_wake_thread runs an action's thread without an interrupt.
KTEST(irq, any_context_nested_and_wake_thread)
{
    const unsigned int line = kLine + 2;
    irq_set_chip_and_handler(line, &test_chip, handle_level_irq);
    struct irq_desc *desc = irq_to_desc(line);
    KT_EXPECT_EQ(t, request_any_context_irq(line, test_handler, 0, "kt", &handled), 0);
    KT_EXPECT_TRUE(t, desc->action && desc->action->handler == test_handler);
    free_irq(line, &handled);
    irq_set_status_flags(line, IRQ_NESTED_THREAD);
    KT_EXPECT_EQ(t, request_threaded_irq(line, test_handler, nullptr, 0, "kt", &handled), -EINVAL);
    KT_EXPECT_EQ(t, request_any_context_irq(line, test_handler, IRQF_ONESHOT, "kt", &handled), 1);
    KT_EXPECT_TRUE(t, desc->action && desc->action->handler == irq_nested_primary_handler &&
                          desc->action->thread_fn == test_handler && !desc->action->thread);
    free_irq(line, &handled);
    irq_clear_status_flags(line, IRQ_NESTED_THREAD);

    tprobe = {};
    init_completion(&tprobe.done);
    KT_EXPECT_EQ(t, request_threaded_irq(line, test_handler, thread_fn, IRQF_ONESHOT, "kt", &tprobe), 0);
    irq_wake_thread(line, &tprobe);
    irq_wake_thread(line, &handled);  // no such action: nothing
    wait_for_completion(&tprobe.done);
    synchronize_irq(line);
    KT_EXPECT_EQ(t, tprobe.runs, 1);
    free_irq(line, &tprobe);
    irq_set_chip_and_handler(line, nullptr, nullptr);
}

namespace {
int claim_first;  // interrupts the stuck-line handler still claims
int stuck_calls;
irqreturn_t stuck_handler(int irq, void *cookie)
{
    stuck_calls++;
    if (claim_first > 0) {
        claim_first--;
        return IRQ_HANDLED;
    }
    return IRQ_NONE;
}
}  // namespace

// The verdict comes every 100000 interrupts of a line: 99901 unclaimed
// ones disable it and start the 100 ms poll, which runs its handlers
// forced; one unclaimed interrupt fewer leaves it alone. A new request
// takes the line out of polling.
KTEST(irq, stuck_line_disabled_and_polled)
{
    const unsigned int line = kLine + 3;
    static const struct {
        int claimed;
        bool disabled;
    } cases[] = {{100, false}, {99, true}};
    struct irq_desc *desc = irq_to_desc(line);
    irq_set_chip_and_handler(line, &test_chip, handle_level_irq);
    for (const auto &c : cases) {
        KT_EXPECT_EQ(t, request_irq(line, stuck_handler, IRQF_SHARED, "stuck", &claim_first), 0);
        desc->irq_count = 0;
        desc->irqs_unhandled = 0;
        claim_first = c.claimed;
        for (int i = 0; i < 100000; i++)
            fire(line);
        KT_EXPECT_EQ(t, !!(desc->core_state & IRQS_SPURIOUS_OFF), c.disabled);
        KT_EXPECT_EQ(t, irqd_irq_disabled(&desc->irq_data), c.disabled);
        if (c.disabled) {
            int calls = stuck_calls;
            msleep(250);
            KT_EXPECT_TRUE(t, stuck_calls >= calls + 2);
        }
        free_irq(line, &claim_first);
    }
    KT_EXPECT_EQ(t, request_irq(line, stuck_handler, IRQF_SHARED, "stuck", &claim_first), 0);
    KT_EXPECT_TRUE(t, !(desc->core_state & IRQS_SPURIOUS_OFF));
    free_irq(line, &claim_first);
    irq_set_chip_and_handler(line, nullptr, nullptr);
}

namespace {
int retriggers;
int t_retrigger(struct irq_data *d)
{
    retriggers++;
    return 1;
}

// An edge line on a copy of the test chip that replays interrupts, with
// test_handler installed and the counts cleared; null if refused.
struct irq_desc *replaying_edge_line(unsigned int line, struct irq_chip *chip)
{
    *chip = test_chip;
    chip->irq_retrigger = t_retrigger;
    irq_set_chip_and_handler(line, chip, handle_edge_irq);
    if (request_irq(line, test_handler, 0, "kt", &handled))
        return nullptr;
    handled = 0;
    retriggers = 0;
    return irq_to_desc(line);
}
}  // namespace

// An armed wake-up line that fires while suspended runs no handler: it is
// disabled with its interrupt pending and reports a wake-up. Resume puts
// its depth back and replays the edge through the chip.
KTEST(irq, armed_wakeup_line_fires_and_resumes)
{
    const unsigned int line = kLine + 2;
    static struct irq_chip wake_chip;
    struct irq_desc *desc = replaying_edge_line(line, &wake_chip);
    KT_EXPECT_TRUE(t, desc != nullptr);
    if (!desc)
        return;
    unsigned int depth = desc->depth;
    bool abort_before = pm_wakeup_pending();
    // As the suspend step leaves a wake-up line: enabled, armed.
    desc->irq_data.state |= IRQD_WAKEUP_ARMED;
    fire(line);
    KT_EXPECT_EQ(t, handled, 0);
    KT_EXPECT_TRUE(t, pm_wakeup_pending());
    KT_EXPECT_EQ(t, desc->depth, depth + 1);
    KT_EXPECT_TRUE(t, (desc->core_state & (IRQS_SUSPENDED | IRQS_PENDING)) == (IRQS_SUSPENDED | IRQS_PENDING));
    KT_EXPECT_TRUE(t, !(desc->irq_data.state & IRQD_WAKEUP_ARMED));
    resume_device_irqs();
    KT_EXPECT_EQ(t, desc->depth, depth);
    KT_EXPECT_EQ(t, retriggers, 1);
    KT_EXPECT_TRUE(t, !(desc->core_state & IRQS_SUSPENDED));
    fire(line);
    KT_EXPECT_EQ(t, handled, 1);
    if (!abort_before)
        pm_wakeup_clear();
    free_irq(line, &handled);
    irq_set_chip_and_handler(line, nullptr, nullptr);
}

#include <vexlo/device.h>
#include <vexlo/sprintf.h>

namespace {
int percpu_seen[NR_CPUS];
void *percpu_cookies[NR_CPUS];
irqreturn_t percpu_handler(int irq, void *cookie)
{
    (*static_cast<int *>(cookie))++;
    return IRQ_HANDLED;
}
}  // namespace

// A per-CPU-device line takes only per-CPU requests; each processor
// enables it for itself, and it is not freed while still enabled.
KTEST(irq, percpu_device_line)
{
    const unsigned int line = kLine + 3;
    irq_set_chip_and_handler(line, &test_chip, handle_percpu_devid_irq);
    KT_EXPECT_EQ(t, request_percpu_irq(line, percpu_handler, "kt", percpu_cookies), -EINVAL);  // not per-CPU
    KT_EXPECT_EQ(t, irq_set_percpu_devid(line), 0);
    struct irq_desc *desc = irq_to_desc(line);
    KT_EXPECT_EQ(t, request_percpu_irq(line, percpu_handler, "kt", nullptr), -EINVAL);
    for (int i = 0; i < NR_CPUS; i++) {
        percpu_seen[i] = 0;
        percpu_cookies[i] = &percpu_seen[i];
    }
    KT_EXPECT_EQ(t, request_percpu_irq(line, percpu_handler, "kt", percpu_cookies), 0);
    KT_EXPECT_TRUE(t, desc->action && (desc->action->flags & (IRQF_PERCPU | IRQF_NO_SUSPEND)) ==
                                          (IRQF_PERCPU | IRQF_NO_SUSPEND));
    preempt_disable();
    unsigned int cpu = smp_processor_id();
    enable_percpu_irq(line, IRQ_TYPE_NONE);
    KT_EXPECT_EQ(t, desc->percpu_enabled->bits, 1ul << cpu);
    fire(line);
    KT_EXPECT_EQ(t, percpu_seen[cpu], 1);
    // Still enabled here: the free is refused and the action stays.
    free_percpu_irq(line, percpu_cookies);
    KT_EXPECT_TRUE(t, desc->action != nullptr);
    disable_percpu_irq(line);
    preempt_enable();
    KT_EXPECT_EQ(t, desc->percpu_enabled->bits, 0ul);
    free_percpu_irq(line, percpu_cookies);
    KT_EXPECT_TRUE(t, desc->action == nullptr);
    irq_set_chip_and_handler(line, nullptr, nullptr);
    irq_clear_status_flags(line, IRQ_PER_CPU_DEVID | IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD);
}

// With forced threading a plain handler moves into a FIFO thread named
// after the line and the line turns one-shot; a handler that refuses
// threading stays in hard-interrupt context.
KTEST(irq, forced_threading)
{
    const unsigned int line = kLine + 4;
    irq_set_chip_and_handler(line, &test_chip, handle_level_irq);
    struct irq_desc *desc = irq_to_desc(line);
    force_irqthreads = true;
    handled = 0;
    int ret = request_irq(line, test_handler, 0, "kt", &handled);
    force_irqthreads = false;
    KT_EXPECT_EQ(t, ret, 0);
    struct irqaction *a = desc->action;
    KT_EXPECT_TRUE(t, a && a->thread && a->thread_fn == test_handler && a->handler != test_handler);
    KT_EXPECT_TRUE(t, a && (a->flags & IRQF_ONESHOT) && test_bit(IRQTF_FORCED_THREAD, &a->thread_flags));
    KT_EXPECT_TRUE(t, desc->core_state & IRQS_ONESHOT);
    if (a && a->thread) {
        char want[TASK_COMM_LEN];
        snprintf(want, sizeof(want), "irq/%u-kt", line);
        KT_EXPECT_STREQ(t, a->thread->comm, want);
        KT_EXPECT_EQ(t, a->thread->policy, (unsigned int)SCHED_FIFO);
        KT_EXPECT_EQ(t, a->thread->rt_priority, 50u);
    }
    fire(line);
    synchronize_irq(line);
    KT_EXPECT_EQ(t, handled, 1);
    KT_EXPECT_TRUE(t, !irqd_irq_masked(&desc->irq_data));
    // Nothing threaded is running: the hard-only wait says so.
    KT_EXPECT_TRUE(t, disable_hardirq(line));
    enable_irq(line);
    free_irq(line, &handled);
    KT_EXPECT_TRUE(t, !disable_hardirq(NR_IRQS));

    force_irqthreads = true;
    ret = request_irq(line, test_handler, IRQF_NO_THREAD, "kt", &handled);
    force_irqthreads = false;
    KT_EXPECT_EQ(t, ret, 0);
    KT_EXPECT_TRUE(t, desc->action && !desc->action->thread && desc->action->handler == test_handler);
    free_irq(line, &handled);
    irq_set_chip_and_handler(line, nullptr, nullptr);
}

// A device-managed line is freed with the device's resources, or at once
// by devm_free_irq, which leaves nothing for the release to free again.
KTEST(irq, device_managed_requests)
{
    const unsigned int line = kLine + 5;
    irq_set_chip_and_handler(line, &test_chip, handle_level_irq);
    struct irq_desc *desc = irq_to_desc(line);
    struct device dev = {};
    device_initialize(&dev);
    KT_EXPECT_EQ(t, devm_request_threaded_irq(&dev, line, test_handler, nullptr, IRQF_SHARED, "kt", &handled),
                 0);
    KT_EXPECT_EQ(t, devm_request_any_context_irq(&dev, line, test_handler, IRQF_SHARED, "kt2", &chip_calls), 0);
    // A refused request leaves no record behind.
    KT_EXPECT_EQ(t, devm_request_threaded_irq(&dev, line, test_handler, nullptr, IRQF_PROBE_SHARED, "kt3", &tprobe),
                 -EBUSY);
    devm_free_irq(&dev, line, &handled);
    KT_EXPECT_TRUE(t, desc->action && desc->action->dev_id == &chip_calls && !desc->action->next);
    KT_EXPECT_EQ(t, devres_release_all(&dev), 1);
    KT_EXPECT_TRUE(t, desc->action == nullptr);
    irq_set_chip_and_handler(line, nullptr, nullptr);
}

// An edge missed while its line was disabled is replayed through the chip
// once: enabling again before the replay arrives asks for nothing more.
KTEST(irq, missed_edge_replayed_once)
{
    const unsigned int line = kLine + 6;
    static struct irq_chip edge_chip;
    struct irq_desc *desc = replaying_edge_line(line, &edge_chip);
    KT_EXPECT_TRUE(t, desc != nullptr);
    if (!desc)
        return;
    disable_irq(line);
    fire(line);
    KT_EXPECT_EQ(t, handled, 0);
    KT_EXPECT_TRUE(t, desc->core_state & IRQS_PENDING);
    enable_irq(line);
    KT_EXPECT_EQ(t, retriggers, 1);
    disable_irq(line);
    enable_irq(line);
    KT_EXPECT_EQ(t, retriggers, 1);
    // The replayed edge arrives; a later missed one is replayed again.
    fire(line);
    KT_EXPECT_EQ(t, handled, 1);
    disable_irq(line);
    fire(line);
    enable_irq(line);
    KT_EXPECT_EQ(t, retriggers, 2);
    free_irq(line, &handled);
    irq_set_chip_and_handler(line, nullptr, nullptr);
}

#include <vexlo/seq_file.h>

extern "C" int show_interrupts(struct seq_file *p, void *v);

namespace {
// One position of /proc/interrupts.
const char *interrupts_row(loff_t pos)
{
    static char buf[512];
    struct seq_file m = {};
    m.buf = buf;
    m.size = sizeof(buf) - 1;
    show_interrupts(&m, &pos);
    buf[m.count] = '\0';
    return buf;
}

bool ends_with(const char *s, const char *tail)
{
    size_t a = strlen(s), b = strlen(tail);
    return a >= b && !strcmp(s + a - b, tail);
}
}  // namespace

// The header's columns, a shared line's row with its flow and its actions'
// names, one action directory for two actions of one name, and a row that
// stays once its last handler is gone.
KTEST(irq, proc_interrupts_rows_and_action_dirs)
{
    const unsigned int line = kLine + 7;
    irq_set_chip_and_handler_name(line, &test_chip, handle_level_irq, "level");
    struct irq_desc *desc = irq_to_desc(line);
    KT_EXPECT_EQ(t, request_irq(line, test_handler, IRQF_SHARED, "kt", &handled), 0);
    KT_EXPECT_EQ(t, request_irq(line, test_handler, IRQF_SHARED, "kt", &chip_calls), 0);
    KT_EXPECT_TRUE(t, desc->dir && desc->action && desc->action->dir && desc->action->next &&
                          !desc->action->next->dir);
    if (nr_irqs == 160 && cpu_online_mask->bits[0] == 3)
        KT_EXPECT_STREQ(t, interrupts_row(0), "           CPU0       CPU1       \n");
    fire(line);
    const char *row = interrupts_row(line);
    char head[8];
    snprintf(head, sizeof(head), "%3u: ", line);
    KT_EXPECT_TRUE(t, !strncmp(row, head, 5));
    KT_EXPECT_TRUE(t, strstr(row, "    ktest-level     kt, kt\n") != nullptr);
    free_irq(line, &chip_calls);
    free_irq(line, &handled);
    row = interrupts_row(line);
    KT_EXPECT_TRUE(t, ends_with(row, "    ktest-level   \n"));
    irq_set_chip_and_handler(line, nullptr, nullptr);
}
