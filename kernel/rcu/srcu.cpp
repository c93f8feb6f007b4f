// Sleepable RCU: a domain's grace period waits only for its own readers,
// found by summing per-processor reader counts of the index that new
// readers no longer use, with sequence counts that catch a reader moving
// between the sums.
#include <vexlo/bug.h>
#include <vexlo/completion.h>
#include <vexlo/errno.h>
#include <vexlo/irqflags.h>
#include <vexlo/interrupt.h>
#include <vexlo/slab.h>
#include <vexlo/srcu.h>

extern "C" void udelay(unsigned long usecs);

namespace {

constexpr int SRCU_RETRY_CHECK_DELAY = 5;  // microseconds
constexpr int SYNCHRONIZE_SRCU_TRYCOUNT = 2;
constexpr int SYNCHRONIZE_SRCU_EXP_TRYCOUNT = 12;
constexpr int SRCU_CALLBACK_BATCH = 10;
constexpr int SRCU_INTERVAL = 1;

void rcu_batch_init(rcu_batch *b)
{
    b->head = nullptr;
    b->tail = &b->head;
}
void rcu_batch_queue(rcu_batch *b, rcu_head *head)
{
    *b->tail = head;
    b->tail = &head->next;
}
bool rcu_batch_empty(rcu_batch *b) { return b->tail == &b->head; }
rcu_head *rcu_batch_dequeue(rcu_batch *b)
{
    if (rcu_batch_empty(b))
        return nullptr;
    rcu_head *head = b->head;
    b->head = head->next;
    if (b->tail == &head->next)
        rcu_batch_init(b);
    return head;
}
void rcu_batch_move(rcu_batch *to, rcu_batch *from)
{
    if (!rcu_batch_empty(from)) {
        *to->tail = from->head;
        to->tail = from->tail;
        rcu_batch_init(from);
    }
}

unsigned long srcu_readers_seq_idx(srcu_struct *sp, int idx)
{
    unsigned long sum = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        sum += READ_ONCE(sp->per_cpu_ref[cpu].seq[idx]);
    return sum;
}

unsigned long srcu_readers_active_idx(srcu_struct *sp, int idx)
{
    unsigned long sum = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        sum += READ_ONCE(sp->per_cpu_ref[cpu].c[idx]);
    return sum;
}

bool srcu_readers_active_idx_check(srcu_struct *sp, int idx)
{
    unsigned long seq = srcu_readers_seq_idx(sp, idx);
    smp_mb();
    if (srcu_readers_active_idx(sp, idx) != 0)
        return false;
    smp_mb();
    return srcu_readers_seq_idx(sp, idx) == seq;
}

bool try_check_zero(srcu_struct *sp, int idx, int trycount)
{
    for (;;) {
        if (srcu_readers_active_idx_check(sp, idx))
            return true;
        if (--trycount <= 0)
            return false;
        udelay(SRCU_RETRY_CHECK_DELAY);
    }
}

void srcu_flip(srcu_struct *sp) { WRITE_ONCE(sp->completed, sp->completed + 1); }

void srcu_advance_batches(srcu_struct *sp, int trycount)
{
    if (rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_check1))
        return;
    int idx = 1 ^ (sp->completed & 1);
    if (!try_check_zero(sp, idx, trycount))
        return;
    rcu_batch_move(&sp->batch_done, &sp->batch_check1);
    if (rcu_batch_empty(&sp->batch_check0))
        return;
    srcu_flip(sp);
    rcu_batch_move(&sp->batch_check1, &sp->batch_check0);
    trycount = trycount < 2 ? 2 : trycount;
    if (!try_check_zero(sp, idx ^ 1, trycount))
        return;
    rcu_batch_move(&sp->batch_done, &sp->batch_check1);
}

void srcu_invoke_callbacks(srcu_struct *sp)
{
    for (int i = 0; i < SRCU_CALLBACK_BATCH && !rcu_batch_empty(&sp->batch_done); i++) {
        rcu_head *head = rcu_batch_dequeue(&sp->batch_done);
        local_bh_disable();
        head->func(head);
        local_bh_enable();
    }
}

void srcu_reschedule(srcu_struct *sp)
{
    bool pending = true;
    if (rcu_batch_empty(&sp->batch_done) && rcu_batch_empty(&sp->batch_check1) &&
        rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_queue)) {
        vx::spin_guard_irqsave g(sp->queue_lock);
        if (rcu_batch_empty(&sp->batch_done) && rcu_batch_empty(&sp->batch_check1) &&
            rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_queue)) {
            sp->running = false;
            pending = false;
        }
    }
    if (pending)
        queue_delayed_work(system_power_efficient_wq, &sp->work, SRCU_INTERVAL);
}

void __synchronize_srcu(srcu_struct *sp, int trycount)
{
    struct rcu_synchronize {
        rcu_head head;
        struct completion completion;
    } rcu;
    rcu_head *head = &rcu.head;
    init_completion(&rcu.completion);
    head->next = nullptr;
    head->func = wakeme_after_rcu;
    spin_lock_irq(&sp->queue_lock);
    if (!sp->running) {
        sp->running = true;
        rcu_batch_queue(&sp->batch_check0, head);
        spin_unlock_irq(&sp->queue_lock);
        srcu_advance_batches(sp, trycount);
        if (!rcu_batch_empty(&sp->batch_done)) {
            BUG_ON(sp->batch_done.head != head);
            rcu_batch_dequeue(&sp->batch_done);
            srcu_reschedule(sp);
            return;
        }
        srcu_reschedule(sp);
    } else {
        rcu_batch_queue(&sp->batch_queue, head);
        spin_unlock_irq(&sp->queue_lock);
    }
    wait_for_completion(&rcu.completion);
}

}  // namespace

extern "C" {

int init_srcu_struct(struct srcu_struct *sp)
{
    sp->completed = 0;
    spin_lock_init(&sp->queue_lock);
    sp->running = false;
    rcu_batch_init(&sp->batch_queue);
    rcu_batch_init(&sp->batch_check0);
    rcu_batch_init(&sp->batch_check1);
    rcu_batch_init(&sp->batch_done);
    INIT_DELAYED_WORK(&sp->work, process_srcu);
    sp->per_cpu_ref = static_cast<srcu_struct_array *>(
        kzalloc(sizeof(srcu_struct_array) * NR_CPUS, GFP_KERNEL));
    return sp->per_cpu_ref ? 0 : -ENOMEM;
}

void cleanup_srcu_struct(struct srcu_struct *sp)
{
    if (WARN_ON(srcu_readers_active_idx(sp, 0) + srcu_readers_active_idx(sp, 1)))
        return;  // a reader is still inside: keep the counters
    kfree(sp->per_cpu_ref);
    sp->per_cpu_ref = nullptr;
}

int __srcu_read_lock(struct srcu_struct *sp)
{
    int idx = READ_ONCE(sp->completed) & 0x1;
    unsigned long flags;
    local_irq_save(flags);
    srcu_struct_array *a = &sp->per_cpu_ref[smp_processor_id()];
    a->c[idx]++;
    smp_mb();
    a->seq[idx]++;
    local_irq_restore(flags);
    return idx;
}

void __srcu_read_unlock(struct srcu_struct *sp, int idx)
{
    smp_mb();
    unsigned long flags;
    local_irq_save(flags);
    sp->per_cpu_ref[smp_processor_id()].c[idx]--;
    local_irq_restore(flags);
}

void call_srcu(struct srcu_struct *sp, struct rcu_head *head, rcu_callback_t func)
{
    head->next = nullptr;
    head->func = func;
    vx::spin_guard_irqsave g(sp->queue_lock);
    rcu_batch_queue(&sp->batch_queue, head);
    if (!sp->running) {
        sp->running = true;
        queue_delayed_work(system_power_efficient_wq, &sp->work, 0);
    }
}

void synchronize_srcu(struct srcu_struct *sp)
{
    __synchronize_srcu(sp, rcu_gp_is_expedited() ? SYNCHRONIZE_SRCU_EXP_TRYCOUNT
                                                 : SYNCHRONIZE_SRCU_TRYCOUNT);
}

void synchronize_srcu_expedited(struct srcu_struct *sp) { __synchronize_srcu(sp, SYNCHRONIZE_SRCU_EXP_TRYCOUNT); }
void srcu_barrier(struct srcu_struct *sp) { synchronize_srcu(sp); }
unsigned long srcu_batches_completed(struct srcu_struct *sp) { return sp->completed; }

void process_srcu(struct work_struct *work)
{
    srcu_struct *sp = container_of(work, srcu_struct, work.work);
    {
        vx::spin_guard_irqsave g(sp->queue_lock);
        rcu_batch_move(&sp->batch_check0, &sp->batch_queue);
    }
    srcu_advance_batches(sp, 1);
    srcu_invoke_callbacks(sp);
    srcu_reschedule(sp);
}

}  // extern "C"
