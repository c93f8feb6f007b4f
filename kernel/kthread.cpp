// Kernel threads: every thread made after start-up is forked by kthreadd
// from its own clean context; the creator queues a request and waits. Each
// thread keeps a record on its own stack (found through its vfork-done
// pointer) through which others ask it to stop or to park. Also kthread
// workers: one thread that runs queued records in order.
#include <vexlo/bug.h>
#include <vexlo/cpumask.h>
#include <vexlo/errno.h>
#include <vexlo/freezer.h>
#include <vexlo/kthread.h>
#include <vexlo/printk.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" unsigned long wait_task_inactive(struct task_struct *p, long match_state);

#define KTHREAD_PER_CPU 0
#define KTHREAD_STOP 1
#define KTHREAD_PARK 2
#define KTHREAD_PARKED 3

#define PF_NO_SETAFFINITY 0x04000000

struct kthread_create_info {
    int (*threadfn)(void *data);
    void *data;
    int node;
    struct task_struct *result;
    struct completion *done;  // none once the creator gave up
    struct list_head list;
};

struct kthread_info {
    unsigned long flags;
    unsigned int cpu;
    void *data;
    struct completion parked;
    struct completion exited;
};

namespace {

DEFINE_SPINLOCK(kthread_create_lock);  // guards kthread_create_list
LIST_HEAD(kthread_create_list);

// The record of a live kernel thread made here, or none.
kthread_info *to_kthread(struct task_struct *k)
{
    if (!(k->flags & PF_KTHREAD) || !k->vfork_done)
        return nullptr;
    return container_of(k->vfork_done, kthread_info, exited);
}

void get_task(struct task_struct *t) { atomic_inc(&t->usage); }
void put_task(struct task_struct *t) { atomic_dec(&t->usage); }

void __kthread_parkme(kthread_info *self)
{
    __set_current_state(TASK_PARKED);
    while (test_bit(KTHREAD_PARK, &self->flags)) {
        if (!test_and_set_bit(KTHREAD_PARKED, &self->flags))
            complete(&self->parked);
        schedule();
        __set_current_state(TASK_PARKED);
    }
    clear_bit(KTHREAD_PARKED, &self->flags);
    __set_current_state(TASK_RUNNING);
}

void __kthread_bind(struct task_struct *p, unsigned int cpu, long state)
{
    if (!wait_task_inactive(p, state)) {
        WARN_ON(1);
        return;
    }
    struct cpumask m = {};
    cpumask_set_cpu(cpu, &m);
    set_cpus_allowed_ptr(p, &m);
    p->flags |= PF_NO_SETAFFINITY;
}

void __kthread_unpark(struct task_struct *k, kthread_info *kthread)
{
    clear_bit(KTHREAD_PARK, &kthread->flags);
    if (test_and_clear_bit(KTHREAD_PARKED, &kthread->flags)) {
        if (test_bit(KTHREAD_PER_CPU, &kthread->flags))
            __kthread_bind(k, kthread->cpu, TASK_PARKED);
        wake_up_state(k, TASK_PARKED);
    }
}

// The first function of every thread kthreadd makes.
int kthread(void *_create)
{
    auto *create = static_cast<kthread_create_info *>(_create);
    int (*threadfn)(void *) = create->threadfn;
    void *data = create->data;
    kthread_info self = {};
    self.data = data;
    init_completion(&self.exited);
    init_completion(&self.parked);
    current->vfork_done = &self.exited;

    struct completion *done = xchg(&create->done, nullptr);
    if (!done) {
        kfree(create);
        do_exit(-EINTR);
    }
    __set_current_state(TASK_UNINTERRUPTIBLE);
    create->result = current;
    complete(done);
    schedule();

    int ret = -EINTR;
    if (!test_bit(KTHREAD_STOP, &self.flags)) {
        __kthread_parkme(&self);
        ret = threadfn(data);
    }
    // Exit from here: the record on this frame must live until the exit
    // has signalled it.
    do_exit(ret);
}

void create_kthread(kthread_create_info *create)
{
    int pid = kernel_thread(kthread, create, CLONE_FS | CLONE_FILES | 18 /* SIGCHLD */);
    if (pid < 0) {
        struct completion *done = xchg(&create->done, nullptr);
        if (!done) {
            kfree(create);
            return;
        }
        create->result = static_cast<struct task_struct *>(ERR_PTR(pid));
        complete(done);
    }
}

struct kthread_flush_work {
    struct kthread_work work;
    struct completion done;
};

void kthread_flush_work_fn(struct kthread_work *work)
{
    complete(&container_of(work, kthread_flush_work, work)->done);
}

void insert_kthread_work(struct kthread_worker *worker, struct kthread_work *work,
                         struct list_head *pos)
{
    list_add_tail(&work->node, pos);
    work->worker = worker;
    if (!worker->current_work && worker->task)
        wake_up_process(worker->task);
}

}  // namespace

extern "C" {

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
                                           const char *namefmt, ...)
{
    struct completion done;
    init_completion(&done);
    auto *create = static_cast<kthread_create_info *>(kmalloc(sizeof(kthread_create_info), GFP_KERNEL));
    if (!create)
        return static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
    create->threadfn = threadfn;
    create->data = data;
    create->node = node;
    create->result = nullptr;
    create->done = &done;
    {
        vx::spin_guard g(kthread_create_lock);
        list_add_tail(&create->list, &kthread_create_list);
    }
    wake_up_process(kthreadd_task);
    if (wait_for_completion_killable(&done)) {
        // Killed: whoever of kthreadd and the child comes second frees
        // the request; if the pointer is already gone, they are about to
        // complete us.
        if (xchg(&create->done, nullptr))
            return static_cast<struct task_struct *>(ERR_PTR(-EINTR));
        wait_for_completion(&done);
    }
    struct task_struct *task = create->result;
    if (!IS_ERR(task)) {
        va_list args;
        va_start(args, namefmt);
        vsnprintf(task->comm, sizeof(task->comm), namefmt, args);
        va_end(args);
        set_cpus_allowed_ptr(task, cpu_all_mask);
    }
    kfree(create);
    return task;
}

void kthread_bind(struct task_struct *p, unsigned int cpu) { __kthread_bind(p, cpu, TASK_UNINTERRUPTIBLE); }

struct task_struct *kthread_create_on_cpu(int (*threadfn)(void *data), void *data,
                                          unsigned int cpu, const char *namefmt)
{
    struct task_struct *p = kthread_create_on_node(threadfn, data, 0, namefmt, cpu);
    if (IS_ERR(p))
        return p;
    kthread_info *k = to_kthread(p);
    set_bit(KTHREAD_PER_CPU, &k->flags);
    k->cpu = cpu;
    kthread_park(p);
    return p;
}

bool kthread_should_stop(void)
{
    kthread_info *k = to_kthread(current);
    return k && test_bit(KTHREAD_STOP, &k->flags);
}

bool kthread_should_park(void)
{
    kthread_info *k = to_kthread(current);
    return k && test_bit(KTHREAD_PARK, &k->flags);
}

bool kthread_freezable_should_stop(bool *was_frozen)
{
    bool frozen_now = false;
    if (unlikely(freezing(current)))
        frozen_now = __refrigerator(true);
    if (was_frozen)
        *was_frozen = frozen_now;
    return kthread_should_stop();
}

void *kthread_data(struct task_struct *task) { return to_kthread(task)->data; }

// Kernel memory read here is always mapped, so the plain read is safe.
void *probe_kthread_data(struct task_struct *task)
{
    kthread_info *k = to_kthread(task);
    return k ? k->data : nullptr;
}

void kthread_parkme(void) { __kthread_parkme(to_kthread(current)); }

void kthread_unpark(struct task_struct *k)
{
    kthread_info *kthread = to_kthread(k);
    if (kthread)
        __kthread_unpark(k, kthread);
}

int kthread_park(struct task_struct *k)
{
    kthread_info *kthread = to_kthread(k);
    if (!kthread)
        return -ENOSYS;
    if (!test_bit(KTHREAD_PARKED, &kthread->flags)) {
        set_bit(KTHREAD_PARK, &kthread->flags);
        if (k != current) {
            wake_up_process(k);
            wait_for_completion(&kthread->parked);
        }
    }
    return 0;
}

int kthread_stop(struct task_struct *k)
{
    get_task(k);
    kthread_info *kthread = to_kthread(k);
    if (kthread) {
        set_bit(KTHREAD_STOP, &kthread->flags);
        __kthread_unpark(k, kthread);
        wake_up_process(k);
        wait_for_completion(&kthread->exited);
    }
    int ret = k->exit_code;
    put_task(k);
    return ret;
}

int tsk_fork_get_node(struct task_struct *tsk) { return -1; }

int kthreadd(void *unused)
{
    struct task_struct *tsk = current;
    strscpy(tsk->comm, "kthreadd", sizeof(tsk->comm));
    // Every thread forked from here inherits ignored handlers, so a
    // kill(-1) from user space (a shutdown sequence) leaves them alone.
    ignore_signals(tsk);
    set_cpus_allowed_ptr(tsk, cpu_all_mask);
    current->flags |= PF_NOFREEZE;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (list_empty(&kthread_create_list))
            schedule();
        __set_current_state(TASK_RUNNING);
        spin_lock(&kthread_create_lock);
        while (!list_empty(&kthread_create_list)) {
            auto *create = list_first_entry(&kthread_create_list, kthread_create_info, list);
            list_del_init(&create->list);
            spin_unlock(&kthread_create_lock);
            create_kthread(create);
            spin_lock(&kthread_create_lock);
        }
        spin_unlock(&kthread_create_lock);
    }
    return 0;
}

void __init_kthread_worker(struct kthread_worker *worker, const char *name, void *key)
{
    spin_lock_init(&worker->lock);
    INIT_LIST_HEAD(&worker->work_list);
    worker->task = nullptr;
    worker->current_work = nullptr;
}

int kthread_worker_fn(void *worker_ptr)
{
    auto *worker = static_cast<struct kthread_worker *>(worker_ptr);
    WARN_ON(worker->task);
    worker->task = current;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            vx::spin_guard_irqsave g(worker->lock);
            worker->task = nullptr;
            return 0;
        }
        struct kthread_work *work = nullptr;
        {
            vx::spin_guard_irqsave g(worker->lock);
            if (!list_empty(&worker->work_list)) {
                work = list_first_entry(&worker->work_list, struct kthread_work, node);
                list_del_init(&work->node);
            }
            worker->current_work = work;
        }
        if (work) {
            __set_current_state(TASK_RUNNING);
            work->func(work);
        } else if (!freezing(current)) {
            schedule();
        }
        try_to_freeze();
    }
}

bool queue_kthread_work(struct kthread_worker *worker, struct kthread_work *work)
{
    vx::spin_guard_irqsave g(worker->lock);
    if (!list_empty(&work->node))
        return false;
    insert_kthread_work(worker, work, &worker->work_list);
    return true;
}

void flush_kthread_work(struct kthread_work *work)
{
    kthread_flush_work fwork;
    init_kthread_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);
    for (;;) {
        struct kthread_worker *worker = READ_ONCE(work->worker);
        if (!worker)
            return;
        spin_lock_irq(&worker->lock);
        if (work->worker != worker) {
            spin_unlock_irq(&worker->lock);
            continue;
        }
        bool noop = false;
        if (!list_empty(&work->node))
            insert_kthread_work(worker, &fwork.work, work->node.next);
        else if (worker->current_work == work)
            insert_kthread_work(worker, &fwork.work, worker->work_list.next);
        else
            noop = true;
        spin_unlock_irq(&worker->lock);
        if (!noop)
            wait_for_completion(&fwork.done);
        return;
    }
}

void flush_kthread_worker(struct kthread_worker *worker)
{
    kthread_flush_work fwork;
    init_kthread_work(&fwork.work, kthread_flush_work_fn);
    init_completion(&fwork.done);
    queue_kthread_work(worker, &fwork.work);
    wait_for_completion(&fwork.done);
}

}  // extern "C"
