// The timer wheel: five levels of slot lists per processor (256 root slots
// of one jiffy, then four levels of 64), cascaded down as the root wheel
// wraps. Timer callbacks run in the TIMER softirq.
#include <vexlo/bug.h>
#include <vexlo/cpu.h>
#include <vexlo/hrtimer.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/irq_work.h>
#include <vexlo/jiffies.h>
#include <vexlo/math64.h>
#include <vexlo/posix-timers.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/spinlock.h>
#include <vexlo/timer.h>

namespace {

constexpr int TVN_BITS = 6, TVR_BITS = 8;
constexpr int TVN_SIZE = 1 << TVN_BITS, TVR_SIZE = 1 << TVR_BITS;
constexpr unsigned long TVN_MASK = TVN_SIZE - 1, TVR_MASK = TVR_SIZE - 1;
constexpr unsigned long NEXT_TIMER_MAX_DELTA = (1UL << 30) - 1;
constexpr unsigned long MAX_TVAL = 0xffffffffUL;  // 2^(8 + 4 * 6) - 1

}  // namespace

struct tvec_base {
    spinlock_t lock;  // guards the wheel and every timer filed on it; irqs off
    struct timer_list *running_timer;
    unsigned long timer_jiffies;
    unsigned long next_timer;
    unsigned long active_timers;
    unsigned long all_timers;
    int cpu;
    struct list_head tv1[TVR_SIZE];
    struct list_head tv2[TVN_SIZE], tv3[TVN_SIZE], tv4[TVN_SIZE], tv5[TVN_SIZE];
} __aligned(64);

extern "C" void wake_up_nohz_cpu(int cpu);

namespace {

tvec_base timer_bases[NR_CPUS];

inline tvec_base *tbase_get_base(struct tvec_base *b)
{
    return (tvec_base *)((unsigned long)b & ~TIMER_FLAG_MASK);
}
inline bool tbase_get_deferrable(struct tvec_base *b) { return (unsigned long)b & TIMER_DEFERRABLE; }
inline bool tbase_get_irqsafe(struct tvec_base *b) { return (unsigned long)b & TIMER_IRQSAFE; }
inline void timer_set_base(struct timer_list *t, tvec_base *base)
{
    t->base = (tvec_base *)((unsigned long)base | ((unsigned long)t->base & TIMER_FLAG_MASK));
}

void __internal_add_timer(tvec_base *base, struct timer_list *timer)
{
    unsigned long expires = timer->expires;
    unsigned long idx = expires - base->timer_jiffies;
    struct list_head *vec;
    if (idx < TVR_SIZE) {
        vec = base->tv1 + (expires & TVR_MASK);
    } else if (idx < 1 << (TVR_BITS + TVN_BITS)) {
        vec = base->tv2 + ((expires >> TVR_BITS) & TVN_MASK);
    } else if (idx < 1 << (TVR_BITS + 2 * TVN_BITS)) {
        vec = base->tv3 + ((expires >> (TVR_BITS + TVN_BITS)) & TVN_MASK);
    } else if (idx < 1 << (TVR_BITS + 3 * TVN_BITS)) {
        vec = base->tv4 + ((expires >> (TVR_BITS + 2 * TVN_BITS)) & TVN_MASK);
    } else if ((long)idx < 0) {
        // Already due: run at the next processed jiffy.
        vec = base->tv1 + (base->timer_jiffies & TVR_MASK);
    } else {
        if (idx > MAX_TVAL) {
            idx = MAX_TVAL;
            expires = idx + base->timer_jiffies;
        }
        vec = base->tv5 + ((expires >> (TVR_BITS + 3 * TVN_BITS)) & TVN_MASK);
    }
    list_add_tail(&timer->entry, vec);
}

void internal_add_timer(tvec_base *base, struct timer_list *timer)
{
    __internal_add_timer(base, timer);
    if (!tbase_get_deferrable(timer->base)) {
        if (!base->active_timers++ || time_before(timer->expires, base->next_timer))
            base->next_timer = timer->expires;
    }
    base->all_timers++;
    // A processor idling without a tick must look at the new timer.
    if (!tbase_get_deferrable(timer->base))
        wake_up_nohz_cpu(base->cpu);
}

void detach_timer(struct timer_list *timer, bool clear_pending)
{
    struct list_head *entry = &timer->entry;
    __list_del(entry->prev, entry->next);
    if (clear_pending)
        entry->next = nullptr;
    entry->prev = LIST_POISON2;
}

void detach_expired_timer(struct timer_list *timer, tvec_base *base)
{
    detach_timer(timer, true);
    if (!tbase_get_deferrable(timer->base))
        base->active_timers--;
    base->all_timers--;
}

int detach_if_pending(struct timer_list *timer, tvec_base *base, bool clear_pending)
{
    if (!timer_pending(timer))
        return 0;
    detach_timer(timer, clear_pending);
    if (!tbase_get_deferrable(timer->base)) {
        base->active_timers--;
        if (timer->expires == base->next_timer)
            base->next_timer = base->timer_jiffies;
    }
    base->all_timers--;
    return 1;
}

// Waits while the timer is being moved (its base pointer part is 0).
tvec_base *lock_timer_base(struct timer_list *timer, unsigned long *flags)
{
    for (;;) {
        tvec_base *prelock = READ_ONCE(timer->base);
        tvec_base *base = tbase_get_base(prelock);
        if (base) {
            spin_lock_irqsave(&base->lock, *flags);
            if (prelock == timer->base)
                return base;
            spin_unlock_irqrestore(&base->lock, *flags);
        }
        barrier();
    }
}

int __mod_timer(struct timer_list *timer, unsigned long expires, bool pending_only, bool pinned)
{
    BUG_ON(!timer->function);
    unsigned long flags;
    tvec_base *base = lock_timer_base(timer, &flags);
    int ret = detach_if_pending(timer, base, false);
    if (!ret && pending_only) {
        spin_unlock_irqrestore(&base->lock, flags);
        return 0;
    }
    tvec_base *new_base = &timer_bases[smp_processor_id()];
    if (base != new_base && base->running_timer != timer) {
        timer_set_base(timer, nullptr);
        spin_unlock(&base->lock);
        base = new_base;
        spin_lock(&base->lock);
        timer_set_base(timer, base);
    }
    timer->expires = expires;
    internal_add_timer(base, timer);
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

// Rounds a long delay up so that timers of nearby expiry share a jiffy.
unsigned long apply_slack(struct timer_list *timer, unsigned long expires)
{
    long delta = expires - jiffies;
    unsigned long expires_limit;
    if (timer->slack >= 0) {
        expires_limit = expires + timer->slack;
    } else {
        if (delta < 256)
            return expires;
        expires_limit = expires + delta / 256;
    }
    unsigned long mask = expires ^ expires_limit;
    if (mask == 0)
        return expires;
    int bit = fls(mask) - 1;
    mask = (1UL << bit) - 1;
    return expires_limit & ~mask;
}

int cascade(tvec_base *base, struct list_head *tv, int index)
{
    struct list_head tv_list;
    INIT_LIST_HEAD(&tv_list);
    list_splice_init(tv + index, &tv_list);
    struct timer_list *timer, *tmp;
    list_for_each_entry_safe(timer, tmp, &tv_list, entry)
    {
        __internal_add_timer(base, timer);
    }
    return index;
}

inline int index_of(tvec_base *base, int n)
{
    return (base->timer_jiffies >> (TVR_BITS + n * TVN_BITS)) & TVN_MASK;
}

void call_timer_fn(struct timer_list *timer, void (*fn)(unsigned long), unsigned long data)
{
    int count = preempt_count();
    fn(data);
    if (count != preempt_count()) {
        printk(KERN_ERR "timer: %pF preempt leak: %08x -> %08x\n", fn, count, preempt_count());
        preempt_count_set(count);
    }
}

void __run_timers(tvec_base *base)
{
    spin_lock_irq(&base->lock);
    if (!base->all_timers) {
        base->timer_jiffies = jiffies;
        spin_unlock_irq(&base->lock);
        return;
    }
    while (time_after_eq(jiffies, base->timer_jiffies)) {
        struct list_head work_list;
        struct list_head *head = &work_list;
        int index = base->timer_jiffies & TVR_MASK;
        // After a tickless idle the wheel catches up many jiffies at once:
        // empty root slots with no cascade due are stepped over cheaply.
        if (index && list_empty(base->tv1 + index)) {
            unsigned long left = jiffies - base->timer_jiffies + 1;
            unsigned long end = index + (left < TVR_SIZE - index ? left : TVR_SIZE - index);
            unsigned long k = index + 1;
            while (k < end && list_empty(base->tv1 + k))
                k++;
            base->timer_jiffies += k - index;
            continue;
        }
        if (!index && !cascade(base, base->tv2, index_of(base, 0)) &&
            !cascade(base, base->tv3, index_of(base, 1)) && !cascade(base, base->tv4, index_of(base, 2)))
            cascade(base, base->tv5, index_of(base, 3));
        ++base->timer_jiffies;
        INIT_LIST_HEAD(head);
        list_splice_init(base->tv1 + index, head);
        while (!list_empty(head)) {
            struct timer_list *timer = list_first_entry(head, struct timer_list, entry);
            void (*fn)(unsigned long) = timer->function;
            unsigned long data = timer->data;
            bool irqsafe = tbase_get_irqsafe(timer->base);
            base->running_timer = timer;
            detach_expired_timer(timer, base);
            if (irqsafe) {
                spin_unlock(&base->lock);
                call_timer_fn(timer, fn, data);
                spin_lock(&base->lock);
            } else {
                spin_unlock_irq(&base->lock);
                call_timer_fn(timer, fn, data);
                spin_lock_irq(&base->lock);
            }
        }
    }
    base->running_timer = nullptr;
    spin_unlock_irq(&base->lock);
}

void run_timer_softirq(struct softirq_action *h)
{
    tvec_base *base = &timer_bases[smp_processor_id()];
    hrtimer_run_pending();
    if (time_after_eq(jiffies, base->timer_jiffies))
        __run_timers(base);
}

void process_timeout(unsigned long data) { wake_up_process((struct task_struct *)data); }

}  // namespace

extern "C" {

void account_process_tick(struct task_struct *p, int user_tick);
struct tvec_base boot_tvec_bases;

void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name, void *key)
{
    timer->entry.next = nullptr;
    timer->base = (tvec_base *)((unsigned long)&timer_bases[smp_processor_id()] | flags);
    timer->slack = -1;
}

void set_timer_slack(struct timer_list *timer, int slack_hz) { timer->slack = slack_hz; }

int mod_timer(struct timer_list *timer, unsigned long expires)
{
    expires = apply_slack(timer, expires);
    if (timer_pending(timer) && timer->expires == expires)
        return 1;
    return __mod_timer(timer, expires, false, false);
}

int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
    return __mod_timer(timer, expires, true, false);
}

int mod_timer_pinned(struct timer_list *timer, unsigned long expires)
{
    if (timer->expires == expires && timer_pending(timer))
        return 1;
    return __mod_timer(timer, expires, false, true);
}

void add_timer(struct timer_list *timer)
{
    BUG_ON(timer_pending(timer));
    mod_timer(timer, timer->expires);
}

void add_timer_on(struct timer_list *timer, int cpu)
{
    BUG_ON(timer_pending(timer) || !timer->function);
    tvec_base *base = &timer_bases[cpu];
    unsigned long flags;
    spin_lock_irqsave(&base->lock, flags);
    timer_set_base(timer, base);
    internal_add_timer(base, timer);
    spin_unlock_irqrestore(&base->lock, flags);
}

int del_timer(struct timer_list *timer)
{
    if (!timer_pending(timer))
        return 0;
    unsigned long flags;
    tvec_base *base = lock_timer_base(timer, &flags);
    int ret = detach_if_pending(timer, base, true);
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int try_to_del_timer_sync(struct timer_list *timer)
{
    unsigned long flags;
    tvec_base *base = lock_timer_base(timer, &flags);
    int ret = -1;
    if (base->running_timer != timer)
        ret = detach_if_pending(timer, base, true);
    spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int del_timer_sync(struct timer_list *timer)
{
    if (in_irq() && !tbase_get_irqsafe(timer->base))
        warn_slowpath_null(__FILE__, __LINE__);
    for (;;) {
        int ret = try_to_del_timer_sync(timer);
        if (ret >= 0)
            return ret;
        barrier();
    }
}

static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
    unsigned long original = j;
    j += cpu * 3;
    int rem = j % HZ;
    if (rem < HZ / 4 && !force_up)
        j = j - rem;
    else
        j = j - rem + HZ;
    j -= cpu * 3;
    return time_is_after_jiffies(j) ? j : original;
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }
unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
    unsigned long j0 = jiffies;
    return round_jiffies_common(j + j0, cpu, false) - j0;
}
unsigned long round_jiffies(unsigned long j) { return __round_jiffies(j, smp_processor_id()); }
unsigned long round_jiffies_relative(unsigned long j)
{
    return __round_jiffies_relative(j, smp_processor_id());
}
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }
unsigned long round_jiffies_up(unsigned long j) { return __round_jiffies_up(j, smp_processor_id()); }

// The earliest expiry of a non-deferrable timer on the wheel; base locked.
// Run only on idle entry when the cached value went stale, so a plain walk
// of every slot is good enough.
static unsigned long __next_timer_interrupt(tvec_base *base)
{
    unsigned long best = base->timer_jiffies + NEXT_TIMER_MAX_DELTA;
    bool found = false;
    auto scan = [&](struct list_head *slots, int n) {
        for (int i = 0; i < n; i++) {
            struct timer_list *t;
            list_for_each_entry(t, &slots[i], entry)
            {
                if (tbase_get_deferrable(t->base))
                    continue;
                if (!found || time_before(t->expires, best))
                    best = t->expires;
                found = true;
            }
        }
    };
    scan(base->tv1, TVR_SIZE);
    scan(base->tv2, TVN_SIZE);
    scan(base->tv3, TVN_SIZE);
    scan(base->tv4, TVN_SIZE);
    scan(base->tv5, TVN_SIZE);
    return best;
}

unsigned long get_next_timer_interrupt(unsigned long now)
{
    tvec_base *base = &timer_bases[smp_processor_id()];
    unsigned long expires = now + NEXT_TIMER_MAX_DELTA;
    if (!cpu_online(smp_processor_id()))
        return expires;
    spin_lock(&base->lock);
    if (base->active_timers) {
        if (time_before_eq(base->next_timer, base->timer_jiffies))
            base->next_timer = __next_timer_interrupt(base);
        expires = base->next_timer;
    }
    spin_unlock(&base->lock);
    if (time_before_eq(expires, now))
        return now;
    // In low-resolution mode the high-resolution timers ride on the tick.
    ktime_t hr = hrtimer_get_next_event();
    if (hr == KTIME_MAX)
        return expires;
    if (hr <= 0)
        return now + 1;
    u64 j = div64_u64((u64)hr + NSEC_PER_SEC / HZ - 1, NSEC_PER_SEC / HZ);
    if (j > NEXT_TIMER_MAX_DELTA)
        j = NEXT_TIMER_MAX_DELTA;
    if (time_before(now + (unsigned long)j, expires))
        return now + (unsigned long)j;
    return expires;
}

void run_local_timers(void)
{
    hrtimer_run_queues();
    raise_softirq(TIMER_SOFTIRQ);
}

// Per-tick work of the current processor, in this order: account the
// tick, run the timers, check RCU, run irq work, the scheduler tick.
void update_process_times(int user_tick)
{
    account_process_tick(current, user_tick);
    run_local_timers();
    rcu_check_callbacks(user_tick);
    irq_work_tick();
    scheduler_tick();
    run_posix_cpu_timers(current);
}

// A dead processor's timers move to the processor that took it down and
// fire there with their expiries unchanged.
static void migrate_timer_list(tvec_base *new_base, struct list_head *head)
{
    while (!list_empty(head)) {
        struct timer_list *timer = list_first_entry(head, struct timer_list, entry);
        detach_timer(timer, false);
        timer_set_base(timer, new_base);
        internal_add_timer(new_base, timer);
    }
}

static void migrate_timers(int cpu)
{
    BUG_ON(cpu_online(cpu));
    tvec_base *old_base = &timer_bases[cpu];
    tvec_base *new_base = &timer_bases[get_cpu()];
    spin_lock_irq(&new_base->lock);
    spin_lock(&old_base->lock);
    BUG_ON(old_base->running_timer);
    for (int i = 0; i < TVR_SIZE; i++)
        migrate_timer_list(new_base, old_base->tv1 + i);
    for (int i = 0; i < TVN_SIZE; i++) {
        migrate_timer_list(new_base, old_base->tv2 + i);
        migrate_timer_list(new_base, old_base->tv3 + i);
        migrate_timer_list(new_base, old_base->tv4 + i);
        migrate_timer_list(new_base, old_base->tv5 + i);
    }
    old_base->active_timers = 0;
    old_base->all_timers = 0;
    spin_unlock(&old_base->lock);
    spin_unlock_irq(&new_base->lock);
    put_cpu();
}

static int timer_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    if (action == CPU_DEAD || action == (CPU_DEAD | CPU_TASKS_FROZEN))
        migrate_timers((int)(long)hcpu);
    return NOTIFY_OK;
}

static struct notifier_block timers_nb = {.notifier_call = timer_cpu_notify};

void init_timers(void)
{
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        tvec_base *base = &timer_bases[cpu];
        spin_lock_init(&base->lock);
        for (auto &l : base->tv1)
            INIT_LIST_HEAD(&l);
        for (int j = 0; j < TVN_SIZE; j++) {
            INIT_LIST_HEAD(base->tv2 + j);
            INIT_LIST_HEAD(base->tv3 + j);
            INIT_LIST_HEAD(base->tv4 + j);
            INIT_LIST_HEAD(base->tv5 + j);
        }
        base->timer_jiffies = jiffies;
        base->next_timer = base->timer_jiffies;
        base->cpu = cpu;
    }
    register_cpu_notifier(&timers_nb);
    open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

long schedule_timeout(long timeout)
{
    switch (timeout) {
    case MAX_SCHEDULE_TIMEOUT:
        schedule();
        return timeout;
    default:
        if (timeout < 0) {
            printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", timeout);
            current->state = TASK_RUNNING;
            return 0;
        }
    }
    unsigned long expire = timeout + jiffies;
    struct timer_list timer;
    setup_timer(&timer, process_timeout, (unsigned long)current);
    __mod_timer(&timer, expire, false, true);
    schedule();
    del_timer_sync(&timer);
    timeout = expire - jiffies;
    return timeout < 0 ? 0 : timeout;
}

long schedule_timeout_interruptible(long timeout)
{
    __set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
    __set_current_state(TASK_KILLABLE);
    return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
    __set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}

// Sleeps at least msecs: one jiffy more, since the current one is partly
// gone.
void msleep(unsigned int msecs)
{
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    while (timeout)
        timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    while (timeout && !signal_pending(current))
        timeout = schedule_timeout_interruptible(timeout);
    return jiffies_to_msecs(timeout);
}

void usleep_range(unsigned long min, unsigned long max)
{
    ktime_t kmin = (s64)min * NSEC_PER_USEC;
    __set_current_state(TASK_UNINTERRUPTIBLE);
    schedule_hrtimeout_range(&kmin, (max - min) * NSEC_PER_USEC, HRTIMER_MODE_REL);
}

}  // extern "C"
