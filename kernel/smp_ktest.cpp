// Both processors at work: cross-processor calls, the stopper and
// stop_machine, a stress of atomics, spinlocks and inter-processor
// interrupts from both sides, processor hotplug and local/global locks.
#include <asm/smp-ops.h>
#include <asm/processor.h>
#include <vexlo/atomic.h>
#include <vexlo/cpu.h>
#include <vexlo/completion.h>
#include <vexlo/cpumask.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/interrupt.h>
#include <vexlo/kbench.h>
#include <vexlo/irqflags.h>
#include <vexlo/ktest.h>
#include <vexlo/lglock.h>
#include <vexlo/mm_area.h>
#include <vexlo/preempt.h>
#include <vexlo/sched.h>
#include <vexlo/smp.h>
#include <vexlo/smpboot.h>
#include <vexlo/spinlock.h>
#include <vexlo/stop_machine.h>
#include <vexlo/timer.h>

namespace {

struct call_rec {
    int cpu = -1;
    bool irqs_off = false;
    bool in_irq_ctx = false;
    atomic_t count = ATOMIC_INIT(0);
};

void record_call(void *arg)
{
    auto *r = static_cast<call_rec *>(arg);
    r->cpu = smp_processor_id();
    r->irqs_off = irqs_disabled();
    r->in_irq_ctx = in_irq();
    atomic_inc(&r->count);
}

// Polls `cond` for a bounded time, so a lost interrupt fails the case
// instead of hanging the run.
template <typename F> bool wait_bounded(F cond)
{
    for (long i = 0; i < 20000000; i++) {
        if (cond())
            return true;
        cpu_relax();
    }
    return false;
}

}  // namespace

KTEST(smp, both_processors_up)
{
    KT_EXPECT_EQ(t, cpu_online_mask->bits[0], 3);
    KT_EXPECT_EQ(t, cpu_active_mask->bits[0], 3);
    KT_EXPECT_EQ(t, cpu_callin_map.bits[0], 3);
    // One sibling each, one core for both, one processor reaches the core.
    KT_EXPECT_EQ(t, cpu_sibling_map[0].bits[0], 1);
    KT_EXPECT_EQ(t, cpu_sibling_map[1].bits[0], 2);
    KT_EXPECT_EQ(t, cpu_core_map[0].bits[0], 3);
    KT_EXPECT_EQ(t, cpu_core_map[1].bits[0], 3);
    KT_EXPECT_EQ(t, cpu_foreign_map.bits[0], 1);
}

KTEST(smp, call_single)
{
    call_rec r;
    // To the other processor: runs there in interrupt context, and waits.
    KT_EXPECT_EQ(t, smp_call_function_single(1, record_call, &r, 1), 0);
    KT_EXPECT_EQ(t, r.cpu, 1);
    KT_EXPECT_TRUE(t, r.in_irq_ctx);
    KT_EXPECT_EQ(t, atomic_read(&r.count), 1);
    // To this one: at once, with interrupts off.
    call_rec self;
    KT_EXPECT_EQ(t, smp_call_function_single(0, record_call, &self, 0), 0);
    KT_EXPECT_EQ(t, self.cpu, 0);
    KT_EXPECT_TRUE(t, self.irqs_off);
    KT_EXPECT_TRUE(t, !irqs_disabled());
    // Not a processor.
    KT_EXPECT_EQ(t, smp_call_function_single(5, record_call, &self, 1), -ENXIO);
    // Without waiting: it still arrives.
    call_rec nw;
    KT_EXPECT_EQ(t, smp_call_function_single(1, record_call, &nw, 0), 0);
    KT_EXPECT_TRUE(t, wait_bounded([&] { return atomic_read(&nw.count) == 1; }));
    KT_EXPECT_EQ(t, nw.cpu, 1);
}

KTEST(smp, call_many_and_each)
{
    call_rec r;
    struct cpumask self = {{1}};
    smp_call_function_many(&self, record_call, &r, true);  // only this one: nothing
    KT_EXPECT_EQ(t, atomic_read(&r.count), 0);
    smp_call_function(record_call, &r, 1);
    KT_EXPECT_EQ(t, atomic_read(&r.count), 1);
    KT_EXPECT_EQ(t, r.cpu, 1);
    on_each_cpu(record_call, &r, 1);
    KT_EXPECT_EQ(t, atomic_read(&r.count), 3);
    kick_all_cpus_sync();
    // A reschedule and a call-function request back to back: one
    // interrupt may carry both; the call must still arrive.
    call_rec b;
    struct call_single_data csd = {{nullptr}, record_call, &b, 0};
    smp_send_reschedule(1);
    KT_EXPECT_EQ(t, smp_call_function_single_async(1, &csd), 0);
    KT_EXPECT_TRUE(t, wait_bounded([&] { return atomic_read(&b.count) == 1; }));
}

namespace {
struct stop_rec {
    atomic_t runs = ATOMIC_INIT(0);
    atomic_t arrived = ATOMIC_INIT(0);
    int cpu[2] = {-1, -1};
    bool irqs_off[2] = {false, false};
    bool other_seen = true;
};

int stop_fn(void *arg)
{
    auto *s = static_cast<stop_rec *>(arg);
    int n = atomic_inc_return(&s->runs) - 1;
    if (n < 2) {
        s->cpu[n] = smp_processor_id();
        s->irqs_off[n] = irqs_disabled();
    }
    return 0;
}

// Run on every processor: each sees the other arrive while it waits with
// interrupts off, so both are held at once.
int stop_both_fn(void *arg)
{
    auto *s = static_cast<stop_rec *>(arg);
    stop_fn(arg);
    atomic_inc(&s->arrived);
    if (!wait_bounded([&] { return atomic_read(&s->arrived) == 2; }))
        s->other_seen = false;
    return smp_processor_id() == 1 ? 7 : 0;
}
}  // namespace

KTEST(stop_machine, runs_once_with_both_stopped)
{
    stop_rec s;
    KT_EXPECT_EQ(t, stop_machine(stop_fn, &s, nullptr), 0);
    KT_EXPECT_EQ(t, atomic_read(&s.runs), 1);
    KT_EXPECT_EQ(t, s.cpu[0], 0);
    KT_EXPECT_TRUE(t, s.irqs_off[0]);

    stop_rec both;
    KT_EXPECT_EQ(t, stop_machine(stop_both_fn, &both, cpu_online_mask), 7);
    KT_EXPECT_EQ(t, atomic_read(&both.runs), 2);
    KT_EXPECT_TRUE(t, both.other_seen);
    KT_EXPECT_TRUE(t, both.irqs_off[0] && both.irqs_off[1]);
    KT_EXPECT_EQ(t, both.cpu[0] + both.cpu[1], 1);
}

namespace {
int where_fn(void *arg)
{
    *static_cast<int *>(arg) = smp_processor_id();
    return 5;
}
}  // namespace

KTEST(stop_machine, stopper_works)
{
    int where = -1;
    KT_EXPECT_EQ(t, stop_one_cpu(1, where_fn, &where), 5);
    KT_EXPECT_EQ(t, where, 1);
    where = -1;
    KT_EXPECT_EQ(t, stop_two_cpus(1, 0, where_fn, &where), 5);
    KT_EXPECT_EQ(t, where, 1);
    stop_rec s;
    KT_EXPECT_EQ(t, stop_cpus(cpu_online_mask, stop_fn, &s), 0);
    KT_EXPECT_EQ(t, atomic_read(&s.runs), 2);
}

// ---- two-processor stress

namespace {
constexpr int kStressLoops = 3000;

struct stress {
    atomic_t atomic_count = ATOMIC_INIT(0);
    spinlock_t lock;
    int locked_count = 0;     // only under lock
    atomic_t ipis[2] = {ATOMIC_INIT(0), ATOMIC_INIT(0)};  // calls run on each processor
    atomic_t done = ATOMIC_INIT(0);
    int wrong_cpu = 0;
    int lost = 0;
};

void count_ipi(void *arg)
{
    auto *s = static_cast<stress *>(arg);
    atomic_inc(&s->ipis[smp_processor_id()]);
}

void stress_body(stress *s)
{
    int other = smp_processor_id() ^ 1;
    for (int i = 0; i < kStressLoops; i++) {
        atomic_inc(&s->atomic_count);
        spin_lock(&s->lock);
        int v = s->locked_count;
        s->locked_count = v + 1;
        spin_unlock(&s->lock);
        if (i % 16 == 0) {
            if (smp_call_function_single(other, count_ipi, s, 1))
                s->lost++;
            smp_send_reschedule(other);
        }
    }
}

int stress_thread(void *arg)
{
    auto *s = static_cast<stress *>(arg);
    if (smp_processor_id() != 1)
        s->wrong_cpu = 1;
    stress_body(s);
    atomic_set(&s->done, 1);
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}
}  // namespace

KTEST(smp, stress_atomics_locks_ipis)
{
    stress s;
    spin_lock_init(&s.lock);
    struct task_struct *p = kthread_create_on_cpu(stress_thread, &s, 1, "smpstress/%u");
    KT_EXPECT_TRUE(t, !IS_ERR(p));
    if (IS_ERR(p))
        return;
    kthread_unpark(p);
    stress_body(&s);
    KT_EXPECT_TRUE(t, wait_bounded([&] { return atomic_read(&s.done) == 1; }));
    kthread_stop(p);
    KT_EXPECT_EQ(t, s.wrong_cpu, 0);
    KT_EXPECT_EQ(t, s.lost, 0);
    KT_EXPECT_EQ(t, atomic_read(&s.atomic_count), 2 * kStressLoops);
    KT_EXPECT_EQ(t, s.locked_count, 2 * kStressLoops);
    int calls = (kStressLoops + 15) / 16;
    KT_EXPECT_EQ(t, atomic_read(&s.ipis[0]), calls);
    KT_EXPECT_EQ(t, atomic_read(&s.ipis[1]), calls);
}

// ---- hotplug

namespace {
int refuse_down(struct notifier_block *nb, unsigned long action, void *hcpu)
{
    return action == CPU_DOWN_PREPARE ? notifier_from_errno(-EBUSY) : NOTIFY_OK;
}
int seen_events[16];
call_rec dying_call;
struct call_single_data dying_csd;
int count_events(struct notifier_block *nb, unsigned long action, void *hcpu)
{
    if ((long)hcpu == 1 && action < 16)
        seen_events[action]++;
    // From the dying processor, with the other one held with interrupts
    // off: its interrupt stays pending while this one parks, and parking
    // must not wipe it.
    if ((long)hcpu == 1 && action == CPU_DYING)
        smp_call_function_single_async(0, &dying_csd);
    return NOTIFY_OK;
}
}  // namespace

namespace {
struct left_tasklet {
    struct tasklet_struct t;
    atomic_t runs;
    int cpu;
};
left_tasklet left[4];  // a, b, c queued by the dying processor; d later

void left_tasklet_fn(unsigned long data)
{
    auto *l = reinterpret_cast<left_tasklet *>(data);
    l->cpu = smp_processor_id();
    atomic_inc(&l->runs);
}

// On the dying processor: queue a, b, c there. They are disabled, so a
// softirq that still runs there only puts them back in order.
int queue_left_tasklets(struct notifier_block *, unsigned long action, void *hcpu)
{
    if ((long)hcpu == 1 && (action & ~CPU_TASKS_FROZEN) == CPU_DYING)
        for (int i = 0; i < 3; i++)
            tasklet_schedule(&left[i].t);
    return NOTIFY_OK;
}

// On the survivor, before the tasklets are taken over: b from the middle
// and c from the end of the dead processor's list.
int kill_left_tasklets(struct notifier_block *, unsigned long action, void *hcpu)
{
    if ((long)hcpu == 1 && (action & ~CPU_TASKS_FROZEN) == CPU_DEAD) {
        tasklet_kill_immediate(&left[1].t, 1);
        tasklet_kill_immediate(&left[2].t, 1);
    }
    return NOTIFY_OK;
}

bool tasklet_ran(left_tasklet &l)
{
    for (int i = 0; i < 200 && !atomic_read(&l.runs); i++)
        msleep(1);
    return atomic_read(&l.runs) == 1;
}
}  // namespace

// Tasklets left on a processor taken down: those killed on the dead
// processor are unlinked and idle again, the rest run on the survivor,
// and the survivor's list still takes new tasklets afterwards.
KTEST(cpu_hotplug, tasklets_of_dead_cpu)
{
    for (auto &l : left) {
        tasklet_init(&l.t, left_tasklet_fn, reinterpret_cast<unsigned long>(&l));
        tasklet_disable_nosync(&l.t);
        atomic_set(&l.runs, 0);
        l.cpu = -1;
    }
    struct notifier_block queue = {queue_left_tasklets, nullptr, 100};
    struct notifier_block kill = {kill_left_tasklets, nullptr, 1};
    register_cpu_notifier(&queue);
    register_cpu_notifier(&kill);
    KT_EXPECT_EQ(t, cpu_down(1), 0);
    unregister_cpu_notifier(&kill);
    unregister_cpu_notifier(&queue);
    for (auto &l : left)
        tasklet_enable(&l.t);
    KT_EXPECT_TRUE(t, tasklet_ran(left[0]));
    KT_EXPECT_EQ(t, left[0].cpu, 0);
    msleep(3);
    KT_EXPECT_EQ(t, atomic_read(&left[1].runs) + atomic_read(&left[2].runs), 0);
    KT_EXPECT_EQ(t, left[1].t.state, 0ul);
    KT_EXPECT_EQ(t, left[2].t.state, 0ul);
    for (int i = 1; i < 4; i++) {
        tasklet_schedule(&left[i].t);
        KT_EXPECT_TRUE(t, tasklet_ran(left[i]));
    }
    KT_EXPECT_EQ(t, cpu_up(1), 0);
}

KTEST(cpu_hotplug, down_and_up_again)
{
    struct notifier_block counter = {count_events, nullptr, 100};
    register_cpu_notifier(&counter);
    for (auto &e : seen_events)
        e = 0;

    dying_call.cpu = -1;
    atomic_set(&dying_call.count, 0);
    dying_csd = {{nullptr}, record_call, &dying_call, 0};
    KT_EXPECT_EQ(t, cpu_down(1), 0);
    KT_EXPECT_TRUE(t, wait_bounded([&] { return atomic_read(&dying_call.count) == 1; }));
    KT_EXPECT_EQ(t, dying_call.cpu, 0);
    KT_EXPECT_TRUE(t, !cpu_online(1));
    KT_EXPECT_TRUE(t, !cpu_active(1));
    KT_EXPECT_EQ(t, cpu_foreign_map.bits[0], 1);
    KT_EXPECT_EQ(t, cpu_down(1), -EINVAL);
    KT_EXPECT_EQ(t, cpu_down(0), -EBUSY);  // the only one left
    call_rec r;
    KT_EXPECT_EQ(t, smp_call_function_single(1, record_call, &r, 1), -ENXIO);
    int where = -1;
    KT_EXPECT_EQ(t, stop_one_cpu(1, where_fn, &where), -ENOENT);
    KT_EXPECT_EQ(t, where, -1);
    stop_rec s;
    KT_EXPECT_EQ(t, stop_machine(stop_fn, &s, nullptr), 0);
    KT_EXPECT_EQ(t, atomic_read(&s.runs), 1);

    KT_EXPECT_EQ(t, cpu_up(1), 0);  // warm start out of its parking place
    KT_EXPECT_TRUE(t, cpu_online(1) && cpu_active(1));
    KT_EXPECT_EQ(t, smp_call_function_single(1, record_call, &r, 1), 0);
    KT_EXPECT_EQ(t, r.cpu, 1);
    KT_EXPECT_EQ(t, stop_one_cpu(1, where_fn, &where), 5);
    KT_EXPECT_EQ(t, where, 1);
    KT_EXPECT_EQ(t, seen_events[CPU_DOWN_PREPARE], 1);
    KT_EXPECT_EQ(t, seen_events[CPU_DYING], 1);
    KT_EXPECT_EQ(t, seen_events[CPU_DEAD], 1);
    KT_EXPECT_EQ(t, seen_events[CPU_POST_DEAD], 1);
    KT_EXPECT_EQ(t, seen_events[CPU_UP_PREPARE], 1);
    KT_EXPECT_EQ(t, seen_events[CPU_STARTING], 1);
    KT_EXPECT_EQ(t, seen_events[CPU_ONLINE], 1);

    // A refusing down-prepare keeps the processor; only the callbacks told
    // of the prepare step hear that it failed.
    struct notifier_block refuse = {refuse_down, nullptr, 50};
    register_cpu_notifier(&refuse);
    for (auto &e : seen_events)
        e = 0;
    KT_EXPECT_EQ(t, cpu_down(1), -EBUSY);
    KT_EXPECT_TRUE(t, cpu_online(1) && cpu_active(1));
    KT_EXPECT_EQ(t, seen_events[CPU_DOWN_FAILED], 1);
    unregister_cpu_notifier(&refuse);
    unregister_cpu_notifier(&counter);

    // The call path still works both ways after the restart.
    KT_EXPECT_EQ(t, smp_call_function_single(1, record_call, &r, 1), 0);
}

namespace {
struct mm_struct *lent_mm;
call_rec lent_call;
struct completion borrowed;
// On processor 1, runs on lent_mm for a moment and exits: the tasks run
// there after it, the idle task in the end, go on with it lazily.
int borrow_on_cpu1(void *)
{
    struct cpumask only1 = {{2}};
    set_cpus_allowed_ptr(current, &only1);
    use_mm(lent_mm);
    unuse_mm(lent_mm);
    complete(&borrowed);
    return 0;
}
}  // namespace

// The idle task of a processor going down gives back the address space it
// borrowed: it keeps no reference on it for as long as the processor is
// down, and the processor no longer counts as using it.
KTEST(cpu_hotplug, idle_gives_back_borrowed_mm)
{
    lent_mm = mm_alloc();
    KT_EXPECT_TRUE(t, lent_mm != nullptr);
    if (!lent_mm)
        return;
    init_completion(&borrowed);
    KT_EXPECT_TRUE(t, kernel_thread(borrow_on_cpu1, nullptr, 0) > 0);
    wait_for_completion(&borrowed);
    // Once the borrower is gone, processor 1 alone holds a reference.
    KT_EXPECT_TRUE(t, wait_bounded([] { return atomic_read(&lent_mm->mm_count) == 2; }));
    KT_EXPECT_EQ(t, cpu_down(1), 0);
    KT_EXPECT_EQ(t, atomic_read(&lent_mm->mm_count), 1);
    KT_EXPECT_TRUE(t, idle_task(1)->active_mm == &init_mm);
    KT_EXPECT_EQ(t, lent_mm->cpu_vm_mask & 2ul, 0ul);
    KT_EXPECT_EQ(t, cpu_up(1), 0);
    KT_EXPECT_EQ(t, smp_call_function_single(1, record_call, &lent_call, 1), 0);
    KT_EXPECT_EQ(t, lent_call.cpu, 1);
    KT_EXPECT_EQ(t, atomic_read(&lent_mm->mm_count), 1);
    mmput(lent_mm);
}

namespace {
DEFINE_STATIC_LGLOCK(test_lg);
}

KTEST(lglock, local_and_global)
{
    lg_local_lock(&test_lg);
    // The other processor's word is free while this one is held.
    KT_EXPECT_TRUE(t, !raw_spin_is_locked(per_cpu_ptr(test_lg.lock, 1)));
    KT_EXPECT_TRUE(t, raw_spin_is_locked(per_cpu_ptr(test_lg.lock, 0)));
    lg_local_unlock(&test_lg);
    lg_local_lock_cpu(&test_lg, 1);
    KT_EXPECT_TRUE(t, raw_spin_is_locked(per_cpu_ptr(test_lg.lock, 1)));
    lg_local_unlock_cpu(&test_lg, 1);
    int before = preempt_count();
    lg_global_lock(&test_lg);
    KT_EXPECT_TRUE(t, raw_spin_is_locked(per_cpu_ptr(test_lg.lock, 0)));
    KT_EXPECT_TRUE(t, raw_spin_is_locked(per_cpu_ptr(test_lg.lock, 1)));
    KT_EXPECT_EQ(t, preempt_count(), before);
    lg_global_unlock(&test_lg);
    KT_EXPECT_TRUE(t, !raw_spin_is_locked(per_cpu_ptr(test_lg.lock, 0)));
    KT_EXPECT_TRUE(t, !raw_spin_is_locked(per_cpu_ptr(test_lg.lock, 1)));
}

// ---- cost of a cross-processor call, for `make bench`

namespace {
void nothing(void *) {}
}  // namespace

KTEST(bench, cross_processor_call)
{
    constexpr unsigned long rounds = 200;
    unsigned long c0 = kbench_now();
    for (unsigned long i = 0; i < rounds; i++)
        smp_call_function_single(1, nothing, nullptr, 1);
    kbench_report("cross-processor call (wait)", c0, rounds);
    c0 = kbench_now();
    for (unsigned long i = 0; i < rounds; i++)
        on_each_cpu(nothing, nullptr, 1);
    kbench_report("on_each_cpu (2 processors)", c0, rounds);
}
