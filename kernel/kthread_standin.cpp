// Kernel threads that can be bound, parked and stopped, over the
// kernel-thread pool, until the kernel-thread layer exists. Stand-in
// (weak): each thread's control record sits in a small table keyed by its
// task. A thread made for a processor is created parked and bound to it.
#include <vexlo/bitops.h>
#include <asm/processor.h>
#include <vexlo/bug.h>
#include <vexlo/completion.h>
#include <vexlo/cpumask.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/sched.h>
#include <vexlo/smpboot.h>
#include <vexlo/spinlock.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
unsigned long wait_task_inactive(struct task_struct *p, long match_state);
}

namespace {

enum { KTHREAD_SHOULD_STOP, KTHREAD_SHOULD_PARK, KTHREAD_IS_PARKED, KTHREAD_IS_PER_CPU };

struct kthread_rec {
    struct task_struct *task;  // null: free
    unsigned long flags;
    unsigned int cpu;
    int (*fn)(void *);
    void *data;
    int result;
    struct completion parked, exited;
};

constexpr int kRecs = 24;
kthread_rec recs[kRecs];
DEFINE_SPINLOCK(recs_lock);  // guards the task fields of the table

kthread_rec *rec_of(struct task_struct *t)
{
    for (auto &r : recs)
        if (READ_ONCE(r.task) == t)
            return &r;
    return nullptr;
}

void kthread_parkme_rec(kthread_rec *self)
{
    __set_current_state(TASK_PARKED);
    while (test_bit(KTHREAD_SHOULD_PARK, &self->flags)) {
        if (!test_and_set_bit(KTHREAD_IS_PARKED, &self->flags))
            complete(&self->parked);
        schedule();
        __set_current_state(TASK_PARKED);
    }
    clear_bit(KTHREAD_IS_PARKED, &self->flags);
    __set_current_state(TASK_RUNNING);
}

int kthread_tramp(void *arg)
{
    auto *self = static_cast<kthread_rec *>(arg);
    WRITE_ONCE(self->task, current);
    kthread_parkme_rec(self);
    int ret = -EINTR;
    if (!test_bit(KTHREAD_SHOULD_STOP, &self->flags))
        ret = self->fn(self->data);
    self->result = ret;
    complete(&self->exited);
    return ret;
}

void bind_mask(struct task_struct *p, unsigned int cpu)
{
    struct cpumask m = {{1ul << cpu}};
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    do_set_cpus_allowed(p, &m);
    set_task_cpu(p, cpu);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

}  // namespace

extern "C" {

__weak struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data,
                                                 unsigned int cpu, const char *namefmt)
{
    kthread_rec *self = nullptr;
    {
        unsigned long flags;
        spin_lock_irqsave(&recs_lock, flags);
        for (auto &r : recs) {
            if (!r.task && !r.fn) {
                self = &r;
                self->fn = threadfn;  // claims the record
                break;
            }
        }
        spin_unlock_irqrestore(&recs_lock, flags);
    }
    if (!self)
        return (struct task_struct *)ERR_PTR(-ENOMEM);
    self->data = data;
    self->cpu = cpu;
    self->flags = (1ul << KTHREAD_SHOULD_PARK) | (1ul << KTHREAD_IS_PER_CPU);
    init_completion(&self->parked);
    init_completion(&self->exited);
    int pid = kernel_thread(kthread_tramp, self, 0);
    if (pid < 0) {
        WRITE_ONCE(self->fn, nullptr);
        return (struct task_struct *)ERR_PTR(pid);
    }
    struct task_struct *p = find_task_by_pid_ns(pid, nullptr);
    snprintf(p->comm, sizeof(p->comm), namefmt, cpu);
    WRITE_ONCE(self->task, p);
    wait_for_completion(&self->parked);
    wait_task_inactive(p, TASK_PARKED);
    bind_mask(p, cpu);
    return p;
}

__weak void kthread_bind(struct task_struct *p, unsigned int cpu)
{
    if (!wait_task_inactive(p, TASK_UNINTERRUPTIBLE) && !wait_task_inactive(p, TASK_PARKED))
        WARN_ON(1);
    bind_mask(p, cpu);
}

__weak bool kthread_should_stop(void)
{
    kthread_rec *r = rec_of(current);
    return r && test_bit(KTHREAD_SHOULD_STOP, &r->flags);
}

__weak bool kthread_should_park(void)
{
    kthread_rec *r = rec_of(current);
    return r && test_bit(KTHREAD_SHOULD_PARK, &r->flags);
}

__weak void kthread_parkme(void)
{
    kthread_rec *r = rec_of(current);
    if (r)
        kthread_parkme_rec(r);
}

__weak void kthread_unpark(struct task_struct *k)
{
    kthread_rec *r = rec_of(k);
    if (!r)
        return;
    clear_bit(KTHREAD_SHOULD_PARK, &r->flags);
    if (test_and_clear_bit(KTHREAD_IS_PARKED, &r->flags)) {
        // Its processor may have been down and up again: bind it anew.
        if (test_bit(KTHREAD_IS_PER_CPU, &r->flags)) {
            wait_task_inactive(k, TASK_PARKED);
            bind_mask(k, r->cpu);
        }
        wake_up_state(k, TASK_PARKED);
    }
}

__weak int kthread_park(struct task_struct *k)
{
    kthread_rec *r = rec_of(k);
    if (!r)
        return -ENOSYS;
    if (!test_bit(KTHREAD_IS_PARKED, &r->flags)) {
        reinit_completion(&r->parked);
        set_bit(KTHREAD_SHOULD_PARK, &r->flags);
        if (k != current) {
            wake_up_process(k);
            wait_for_completion(&r->parked);
        }
    }
    return 0;
}

__weak int kthread_stop(struct task_struct *k)
{
    kthread_rec *r = rec_of(k);
    if (!r)
        return -EINVAL;
    set_bit(KTHREAD_SHOULD_STOP, &r->flags);
    kthread_unpark(k);
    wake_up_process(k);
    wait_for_completion(&r->exited);
    int ret = r->result;
    WRITE_ONCE(r->task, nullptr);
    WRITE_ONCE(r->fn, nullptr);
    return ret;
}

}  // extern "C"
