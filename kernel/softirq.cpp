// Softirqs and tasklets, and the common entry and exit of every hard
// interrupt.
#include <vexlo/bug.h>
#include <vexlo/cpu.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/sprintf.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>
#include <vexlo/percpu.h>
#include <vexlo/preempt.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/smpboot.h>

extern "C" void tick_irq_enter(void);
extern "C" void tick_nohz_irq_exit(void);

namespace {

struct tasklet_head {
    struct tasklet_struct *head;
    struct tasklet_struct **tail;
};

// Per processor, touched only by its own processor with interrupts off.
u32 softirq_pending[NR_CPUS];
tasklet_head tasklet_vec[NR_CPUS];
tasklet_head tasklet_hi_vec[NR_CPUS];
struct softirq_action softirq_vec[NR_SOFTIRQS];

constexpr int MAX_SOFTIRQ_RESTART = 10;
constexpr unsigned int MAX_SOFTIRQ_TIME_MS = 2;

struct task_struct *ksoftirqd[NR_CPUS];
unsigned int softirq_runs[NR_CPUS][NR_SOFTIRQS];

// Wakes this processor's softirq thread unless it is already running.
void wakeup_softirqd(void)
{
    struct task_struct *tsk = ksoftirqd[smp_processor_id()];
    if (tsk && tsk->state != TASK_RUNNING)
        wake_up_process(tsk);
}

}  // namespace
extern "C" void raise_softirq_irqoff(unsigned int nr);
namespace {

void tasklet_queue(tasklet_head *vec, struct tasklet_struct *t, unsigned int nr)
{
    unsigned long flags;
    local_irq_save(flags);
    tasklet_head &h = vec[smp_processor_id()];
    if (!h.tail)
        h.tail = &h.head;
    t->next = nullptr;
    *h.tail = t;
    h.tail = &t->next;
    raise_softirq_irqoff(nr);
    local_irq_restore(flags);
}

void tasklet_run(tasklet_head *vec, unsigned int nr)
{
    local_irq_disable();
    tasklet_head &h = vec[smp_processor_id()];
    struct tasklet_struct *list = h.head;
    h.head = nullptr;
    h.tail = &h.head;
    local_irq_enable();
    while (list) {
        struct tasklet_struct *t = list;
        list = list->next;
        if (!test_and_set_bit(TASKLET_STATE_RUN, &t->state)) {
            if (!atomic_read(&t->count)) {
                if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
                    BUG();
                t->func(t->data);
                clear_bit_unlock(TASKLET_STATE_RUN, &t->state);
                continue;
            }
            clear_bit_unlock(TASKLET_STATE_RUN, &t->state);
        }
        // Running elsewhere or disabled: queue it again for later.
        local_irq_disable();
        t->next = nullptr;
        *h.tail = t;
        h.tail = &t->next;
        __raise_softirq_irqoff(nr);
        local_irq_enable();
    }
}

void tasklet_action(struct softirq_action *a) { tasklet_run(tasklet_vec, TASKLET_SOFTIRQ); }
void tasklet_hi_action(struct softirq_action *a) { tasklet_run(tasklet_hi_vec, HI_SOFTIRQ); }

}  // namespace

extern "C" {

const char *const softirq_to_name[NR_SOFTIRQS] = {"HI",           "TIMER",   "NET_TX", "NET_RX",
                                                  "BLOCK",        "BLOCK_IOPOLL", "TASKLET",
                                                  "SCHED",        "HRTIMER", "RCU"};

u32 local_softirq_pending(void) { return softirq_pending[smp_processor_id()]; }

void __raise_softirq_irqoff(unsigned int nr) { softirq_pending[smp_processor_id()] |= 1u << nr; }

// Inside an interrupt, irq_exit runs it; elsewhere the softirq thread.
void raise_softirq_irqoff(unsigned int nr)
{
    __raise_softirq_irqoff(nr);
    if (!in_interrupt())
        wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
    unsigned long flags;
    local_irq_save(flags);
    raise_softirq_irqoff(nr);
    local_irq_restore(flags);
}

void open_softirq(int nr, void (*action)(struct softirq_action *)) { softirq_vec[nr].action = action; }

// Runs the pending softirqs, at most 10 passes and 2 ms, and stops early
// when a reschedule is due; what is left goes to the softirq thread.
// Entered and left with interrupts disabled.
void __do_softirq(void)
{
    unsigned long end = jiffies + msecs_to_jiffies(MAX_SOFTIRQ_TIME_MS);
    int max_restart = MAX_SOFTIRQ_RESTART;
    int cpu = smp_processor_id();
    preempt_count_add(SOFTIRQ_OFFSET);
restart:
    u32 pending = local_softirq_pending();
    softirq_pending[cpu] = 0;
    local_irq_enable();
    unsigned int base = 0;
    while (pending) {
        unsigned int n = __builtin_ctz(pending);
        unsigned int nr = base + n;
        softirq_runs[cpu][nr]++;
        int prev_count = preempt_count();
        if (softirq_vec[nr].action)
            softirq_vec[nr].action(&softirq_vec[nr]);
        if (prev_count != preempt_count()) {
            printk(KERN_ERR "softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
                   nr, softirq_to_name[nr], softirq_vec[nr].action, prev_count, preempt_count());
            preempt_count_set(prev_count);
        }
        pending >>= n + 1;
        base = nr + 1;
    }
    local_irq_disable();
    if (local_softirq_pending()) {
        if (time_before(jiffies, end) && !need_resched() && --max_restart)
            goto restart;
        wakeup_softirqd();
    }
    preempt_count_sub(SOFTIRQ_OFFSET);
}

void do_softirq(void)
{
    if (in_interrupt())
        return;
    unsigned long flags;
    local_irq_save(flags);
    if (local_softirq_pending())
        __do_softirq();
    local_irq_restore(flags);
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
    WARN_ON_ONCE(in_irq() || irqs_disabled());
    preempt_count_sub(cnt - 1);
    if (!in_interrupt() && local_softirq_pending() && !irqs_disabled())
        do_softirq();
    preempt_count_sub(1);
}

void _local_bh_enable(void) { preempt_count_sub(SOFTIRQ_DISABLE_OFFSET); }

void irq_enter(void)
{
    rcu_irq_enter();
    if (is_idle_task(current) && !in_interrupt()) {
        // Softirqs stay off while the tick catches up after idle.
        local_bh_disable();
        tick_irq_enter();
        _local_bh_enable();
    }
    preempt_count_add(HARDIRQ_OFFSET);
}

void irq_exit(void)
{
    if (!irqs_disabled())
        local_irq_disable();
    preempt_count_sub(HARDIRQ_OFFSET);
    if (!in_interrupt() && local_softirq_pending())
        __do_softirq();
    if (!in_interrupt() && is_idle_task(current))
        tick_nohz_irq_exit();
    rcu_irq_exit();
}

void __tasklet_schedule(struct tasklet_struct *t) { tasklet_queue(tasklet_vec, t, TASKLET_SOFTIRQ); }
void __tasklet_hi_schedule(struct tasklet_struct *t) { tasklet_queue(tasklet_hi_vec, t, HI_SOFTIRQ); }

// Ahead of everything queued: for a caller that has interrupts off and
// will let the softirq run soon by itself, so nobody is woken.
void __tasklet_hi_schedule_first(struct tasklet_struct *t)
{
    BUG_ON(!irqs_disabled());
    tasklet_head &h = tasklet_hi_vec[smp_processor_id()];
    if (!h.tail)
        h.tail = &h.head;
    t->next = h.head;
    // On an empty list the tail must follow, or the next append would
    // overwrite the head and lose t.
    if (h.tail == &h.head)
        h.tail = &t->next;
    h.head = t;
    __raise_softirq_irqoff(HI_SOFTIRQ);
}

// Takes a queued tasklet off the list of a processor that is down and so
// can neither run nor touch it.
void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu)
{
    BUG_ON(cpu_online(cpu));
    BUG_ON(test_bit(TASKLET_STATE_RUN, &t->state));
    if (!test_bit(TASKLET_STATE_SCHED, &t->state))
        return;
    tasklet_head &h = tasklet_vec[cpu];
    for (struct tasklet_struct **i = &h.head; *i; i = &(*i)->next) {
        if (*i == t) {
            *i = t->next;
            if (!*i)
                h.tail = i;
            // Idle again: left marked it could never be queued or killed.
            clear_bit(TASKLET_STATE_SCHED, &t->state);
            return;
        }
    }
    BUG();
}

namespace {

// The timer's expiry only queues the tasklet; the user's function runs
// from it in softirq context.
enum hrtimer_restart __hrtimer_tasklet_trampoline(struct hrtimer *timer)
{
    struct tasklet_hrtimer *ttimer = container_of(timer, struct tasklet_hrtimer, timer);
    tasklet_hi_schedule(&ttimer->tasklet);
    return HRTIMER_NORESTART;
}

void __tasklet_hrtimer_trampoline(unsigned long data)
{
    struct tasklet_hrtimer *ttimer = reinterpret_cast<struct tasklet_hrtimer *>(data);
    if (ttimer->function(&ttimer->timer) != HRTIMER_RESTART)
        return;
    struct hrtimer *timer = &ttimer->timer;
    ktime_t soft = hrtimer_get_softexpires(timer);
    u32 slack = (u32)(hrtimer_get_expires(timer) - soft);
    hrtimer_start_range_ns(timer, soft, slack, HRTIMER_MODE_ABS);
}

}  // namespace

void tasklet_hrtimer_init(struct tasklet_hrtimer *ttimer, enum hrtimer_restart (*function)(struct hrtimer *),
                          int which_clock, enum hrtimer_mode mode)
{
    hrtimer_init(&ttimer->timer, which_clock, mode);
    ttimer->timer.function = __hrtimer_tasklet_trampoline;
    tasklet_init(&ttimer->tasklet, __tasklet_hrtimer_trampoline, reinterpret_cast<unsigned long>(ttimer));
    ttimer->function = function;
}

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
    t->next = nullptr;
    t->state = 0;
    atomic_set(&t->count, 0);
    t->func = func;
    t->data = data;
}

void tasklet_kill(struct tasklet_struct *t)
{
    if (in_interrupt())
        printk("softirq: Attempt to kill tasklet from interrupt\n");
    while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
        do
            yield();
        while (test_bit(TASKLET_STATE_SCHED, &t->state));
    }
    while (test_bit(TASKLET_STATE_RUN, &t->state))
        yield();
    clear_bit(TASKLET_STATE_SCHED, &t->state);
}

// The processors' softirq threads "ksoftirqd/N": they run what interrupt
// exits left over, in task context where other tasks get their turn, and
// follow their processor through hotplug.
static int ksoftirqd_should_run(unsigned int cpu) { return local_softirq_pending() != 0; }

static void run_ksoftirqd(unsigned int cpu)
{
    local_irq_disable();
    if (local_softirq_pending())
        __do_softirq();
    local_irq_enable();
    cond_resched();
}

static struct smp_hotplug_thread softirq_threads = {
    .store = ksoftirqd,
    .list = {nullptr, nullptr},
    .thread_should_run = ksoftirqd_should_run,
    .thread_fn = run_ksoftirqd,
    .create = nullptr,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = nullptr,
    .unpark = nullptr,
    .pre_unpark = nullptr,
    .selfparking = false,
    .thread_comm = "ksoftirqd/%u",
};

// Tasklets left queued on a processor that is gone run here instead,
// after this processor's own.
static void takeover_tasklets(tasklet_head *vec, unsigned int dead, unsigned int nr)
{
    tasklet_head &from = vec[dead];
    tasklet_head &to = vec[smp_processor_id()];
    if (!to.tail)
        to.tail = &to.head;
    if (from.head) {
        *to.tail = from.head;
        to.tail = from.tail;
        from.head = nullptr;
        from.tail = &from.head;
    }
    raise_softirq_irqoff(nr);
}

static int cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    if ((action & ~CPU_TASKS_FROZEN) == CPU_DEAD) {
        unsigned int dead = (unsigned int)(long)hcpu;
        local_irq_disable();
        takeover_tasklets(tasklet_vec, dead, TASKLET_SOFTIRQ);
        takeover_tasklets(tasklet_hi_vec, dead, HI_SOFTIRQ);
        local_irq_enable();
    }
    return NOTIFY_OK;
}

static struct notifier_block cpu_nfb = {.notifier_call = cpu_callback, .next = nullptr, .priority = 0};

static int spawn_ksoftirqd(void)
{
    register_cpu_notifier(&cpu_nfb);
    BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
    return 0;
}
early_initcall(spawn_ksoftirqd);

unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu) { return softirq_runs[cpu][irq]; }

void softirq_init(void)
{
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        tasklet_vec[cpu].tail = &tasklet_vec[cpu].head;
        tasklet_hi_vec[cpu].tail = &tasklet_hi_vec[cpu].head;
    }
    open_softirq(TASKLET_SOFTIRQ, tasklet_action);
    open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

}  // extern "C"

// The softirq thread of this processor (none before it is started).
extern "C" struct task_struct *this_cpu_ksoftirqd(void) { return ksoftirqd[smp_processor_id()]; }
