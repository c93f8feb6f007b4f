// Read-copy-update while one processor runs and nothing preempts: a thread
// that asks for a grace period is itself outside every read-side section,
// so the callbacks queued before it can run then. Callbacks wait in one
// queue until synchronize_rcu or rcu_barrier.
#include <vexlo/rcupdate.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>

namespace {
rcu_head *queue_head;
rcu_head **queue_tail = &queue_head;
DEFINE_SPINLOCK(rcu_queue_lock);  // guards queue_head and queue_tail

void run_callbacks()
{
    rcu_head *list;
    {
        vx::spin_guard_irqsave g(rcu_queue_lock);
        list = queue_head;
        queue_head = nullptr;
        queue_tail = &queue_head;
    }
    while (list) {
        rcu_head *next = list->next;
        unsigned long f = reinterpret_cast<unsigned long>(list->func);
        if (f < 4096)  // kfree_rcu: the offset of the head in its object
            kfree(reinterpret_cast<char *>(list) - f);
        else
            list->func(list);
        list = next;
    }
}
}  // namespace

extern "C" {

void call_rcu(struct rcu_head *head, rcu_callback_t func)
{
    head->func = func;
    head->next = nullptr;
    vx::spin_guard_irqsave g(rcu_queue_lock);
    *queue_tail = head;
    queue_tail = &head->next;
}

void call_rcu_sched(struct rcu_head *head, rcu_callback_t func) { call_rcu(head, func); }
void call_rcu_bh(struct rcu_head *head, rcu_callback_t func) { call_rcu(head, func); }
void kfree_call_rcu(struct rcu_head *head, rcu_callback_t func) { call_rcu(head, func); }
void synchronize_rcu(void) { run_callbacks(); }
void synchronize_sched(void) { run_callbacks(); }
void rcu_barrier(void) { run_callbacks(); }
void rcu_init(void) {}
void rcu_scheduler_starting(void) {}

}  // extern "C"
