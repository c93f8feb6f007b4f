// Priority-inheriting sleeping locks. The owner word carries the owning
// task with bit 0 saying "waiters queued, use the slow path"; while the
// bit is clear, lock and unlock are one compare-and-exchange. Each lock
// keeps its waiters in priority order; each task keeps, for every lock it
// owns, that lock's top waiter, and runs at the most urgent of those and
// its own priority. A waiter whose priority rises pushes the change along
// the chain of owners (the chain walk), which also finds deadlocks.
#include <vexlo/atomic.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/hrtimer.h>
#include <vexlo/kernel.h>
#include <vexlo/printk.h>
#include <vexlo/rtmutex.h>
#include <vexlo/sched.h>

extern "C" {
int max_lock_depth = 1024;
}

namespace {

constexpr unsigned long HAS_WAITERS = 1ul;

inline struct task_struct *owner_of(const struct rt_mutex *lock)
{
    return reinterpret_cast<struct task_struct *>(reinterpret_cast<unsigned long>(READ_ONCE(lock->owner)) &
                                                  ~HAS_WAITERS);
}

inline bool owner_cmpxchg(struct rt_mutex *lock, struct task_struct *old, struct task_struct *nv)
{
    return cmpxchg(&lock->owner, old, nv) == old;
}

inline bool has_waiters(const struct rt_mutex *lock) { return lock->waiters_leftmost != nullptr; }
inline struct rt_mutex_waiter *top_waiter(const struct rt_mutex *lock)
{
    return rb_entry(lock->waiters_leftmost, struct rt_mutex_waiter, tree_entry);
}
inline bool task_has_pi_waiters(const struct task_struct *p) { return p->pi_waiters_leftmost != nullptr; }
inline struct rt_mutex_waiter *task_top_pi_waiter(const struct task_struct *p)
{
    return rb_entry(p->pi_waiters_leftmost, struct rt_mutex_waiter, pi_tree_entry);
}
inline struct rt_mutex_waiter *blocked_on(const struct task_struct *p)
{
    return static_cast<struct rt_mutex_waiter *>(p->pi_blocked_on);
}

void set_owner(struct rt_mutex *lock, struct task_struct *owner)
{
    unsigned long v = reinterpret_cast<unsigned long>(owner);
    if (has_waiters(lock))
        v |= HAS_WAITERS;
    WRITE_ONCE(lock->owner, reinterpret_cast<struct task_struct *>(v));
}

void mark_has_waiters(struct rt_mutex *lock)
{
    for (;;) {
        struct task_struct *old = READ_ONCE(lock->owner);
        auto nv = reinterpret_cast<struct task_struct *>(reinterpret_cast<unsigned long>(old) | HAS_WAITERS);
        if (owner_cmpxchg(lock, old, nv))
            return;
    }
}

void clear_has_waiters(struct rt_mutex *lock)
{
    WRITE_ONCE(lock->owner, owner_of(lock));
}

// Waiters of equal rank keep their arrival order; among deadline waiters
// the earlier absolute deadline goes first.
bool waiter_less(const struct rt_mutex_waiter *a, const struct rt_mutex_waiter *b)
{
    if (a->prio < b->prio)
        return true;
    if (a->prio < 0 && a->prio == b->prio)
        return (s64)(a->task->dl.deadline - b->task->dl.deadline) < 0;
    return false;
}

// One ordered tree of waiters: a lock's (linked through tree_entry) or
// an owner's pi_waiters (through pi_tree_entry).
template <bool Pi> struct rt_mutex_waiter *node_waiter(struct rb_node *n)
{
    return Pi ? rb_entry(n, struct rt_mutex_waiter, pi_tree_entry) : rb_entry(n, struct rt_mutex_waiter, tree_entry);
}
template <bool Pi> struct rb_node *waiter_node(struct rt_mutex_waiter *w)
{
    return Pi ? &w->pi_tree_entry : &w->tree_entry;
}

template <bool Pi> void tree_insert(struct rb_root *root, struct rb_node **leftmost, struct rt_mutex_waiter *w)
{
    struct rb_node **link = &root->rb_node, *parent = nullptr, *node = waiter_node<Pi>(w);
    bool left = true;
    while (*link) {
        parent = *link;
        if (waiter_less(w, node_waiter<Pi>(parent))) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            left = false;
        }
    }
    if (left)
        *leftmost = node;
    rb_link_node(node, parent, link);
    rb_insert_color(node, root);
}

template <bool Pi> void tree_remove(struct rb_root *root, struct rb_node **leftmost, struct rt_mutex_waiter *w)
{
    struct rb_node *node = waiter_node<Pi>(w);
    if (RB_EMPTY_NODE(node))
        return;
    if (*leftmost == node)
        *leftmost = rb_next(node);
    rb_erase(node, root);
    RB_CLEAR_NODE(node);
}

inline void enqueue(struct rt_mutex *lock, struct rt_mutex_waiter *w)
{
    tree_insert<false>(&lock->waiters, &lock->waiters_leftmost, w);
}
inline void dequeue(struct rt_mutex *lock, struct rt_mutex_waiter *w)
{
    tree_remove<false>(&lock->waiters, &lock->waiters_leftmost, w);
}
inline void enqueue_pi(struct task_struct *p, struct rt_mutex_waiter *w)
{
    tree_insert<true>(&p->pi_waiters, &p->pi_waiters_leftmost, w);
}
inline void dequeue_pi(struct task_struct *p, struct rt_mutex_waiter *w)
{
    tree_remove<true>(&p->pi_waiters, &p->pi_waiters_leftmost, w);
}

// Caller holds p->pi_lock.
void adjust_prio(struct task_struct *p)
{
    int prio = rt_mutex_getprio(p);
    if (p->prio != prio || prio < 0)
        rt_mutex_setprio(p, prio);
}

// Walks the chain of owners from task (a reference held by the caller and
// dropped here), requeueing waiters whose priority changed and passing
// boosts on. 0, or -EDEADLK for a cycle or a chain beyond max_lock_depth.
int adjust_prio_chain(struct task_struct *task, int chwalk, struct rt_mutex *orig_lock,
                      struct rt_mutex *next_lock, struct rt_mutex_waiter *orig_waiter, struct task_struct *top_task)
{
    static int prev_max;
    struct rt_mutex_waiter *waiter, *top = orig_waiter, *prerequeue_top;
    struct rt_mutex *lock;
    bool detect = chwalk == RT_MUTEX_FULL_CHAINWALK, requeue = true;
    int depth = 0, ret = 0;
    unsigned long flags;

again:
    if (++depth > max_lock_depth) {
        if (prev_max != max_lock_depth) {
            prev_max = max_lock_depth;
            printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth, top_task->comm,
                   top_task->pid);
        }
        put_task_struct(task);
        return -EDEADLK;
    }
retry:
    raw_spin_lock_irqsave(&task->pi_lock, flags);
    waiter = blocked_on(task);
    if (!waiter)
        goto out_unlock_pi;
    if (orig_waiter && !owner_of(orig_lock))
        goto out_unlock_pi;
    if (next_lock != waiter->lock)
        goto out_unlock_pi;
    if (top) {
        if (!task_has_pi_waiters(task))
            goto out_unlock_pi;
        if (top != task_top_pi_waiter(task)) {
            if (!detect)
                goto out_unlock_pi;
            requeue = false;
        }
    }
    if (waiter->prio == task->prio) {
        if (!detect)
            goto out_unlock_pi;
        requeue = false;
    }
    lock = waiter->lock;
    if (!raw_spin_trylock(&lock->wait_lock)) {
        raw_spin_unlock_irqrestore(&task->pi_lock, flags);
        goto retry;
    }
    if (lock == orig_lock || owner_of(lock) == top_task) {
        raw_spin_unlock(&lock->wait_lock);
        ret = -EDEADLK;
        goto out_unlock_pi;
    }
    if (!requeue) {
        raw_spin_unlock_irqrestore(&task->pi_lock, flags);
        put_task_struct(task);
        if (!owner_of(lock)) {
            raw_spin_unlock(&lock->wait_lock);
            return 0;
        }
        task = owner_of(lock);
        get_task_struct(task);
        raw_spin_lock_irqsave(&task->pi_lock, flags);
        next_lock = blocked_on(task) ? blocked_on(task)->lock : nullptr;
        top = has_waiters(lock) ? top_waiter(lock) : nullptr;
        raw_spin_unlock_irqrestore(&task->pi_lock, flags);
        raw_spin_unlock(&lock->wait_lock);
        if (!next_lock) {
            put_task_struct(task);
            return 0;
        }
        goto again;
    }
    prerequeue_top = top_waiter(lock);
    dequeue(lock, waiter);
    waiter->prio = task->prio;
    enqueue(lock, waiter);
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
    put_task_struct(task);

    if (!owner_of(lock)) {
        if (prerequeue_top != top_waiter(lock))
            wake_up_process(top_waiter(lock)->task);
        raw_spin_unlock(&lock->wait_lock);
        return 0;
    }
    task = owner_of(lock);
    get_task_struct(task);
    raw_spin_lock_irqsave(&task->pi_lock, flags);
    if (waiter == top_waiter(lock)) {
        dequeue_pi(task, prerequeue_top);
        enqueue_pi(task, waiter);
        adjust_prio(task);
    } else if (prerequeue_top == waiter) {
        dequeue_pi(task, waiter);
        waiter = top_waiter(lock);
        enqueue_pi(task, waiter);
        adjust_prio(task);
    }
    next_lock = blocked_on(task) ? blocked_on(task)->lock : nullptr;
    top = top_waiter(lock);
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
    raw_spin_unlock(&lock->wait_lock);
    if (!next_lock || (!detect && waiter != top)) {
        put_task_struct(task);
        return 0;
    }
    goto again;

out_unlock_pi:
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
    put_task_struct(task);
    return ret;
}

// wait_lock held. 1 when task now owns lock.
int try_to_take(struct rt_mutex *lock, struct task_struct *task, struct rt_mutex_waiter *waiter)
{
    mark_has_waiters(lock);
    if (owner_of(lock))
        return 0;
    if (waiter) {
        if (waiter != top_waiter(lock))
            return 0;
        dequeue(lock, waiter);
    } else if (has_waiters(lock)) {
        if (task->prio >= top_waiter(lock)->prio)
            return 0;
    } else {
        WRITE_ONCE(lock->owner, task);
        return 1;
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&task->pi_lock, flags);
    task->pi_blocked_on = nullptr;
    if (has_waiters(lock))
        enqueue_pi(task, top_waiter(lock));
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
    set_owner(lock, task);
    return 1;
}

// Queues waiter for task and boosts the owner; wait_lock held (dropped and
// retaken around a chain walk). 0 or -EDEADLK.
int task_blocks_on(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task, int chwalk)
{
    struct task_struct *owner = owner_of(lock);
    struct rt_mutex_waiter *top;
    unsigned long flags;
    if (owner == task)
        return -EDEADLK;
    raw_spin_lock_irqsave(&task->pi_lock, flags);
    adjust_prio(task);
    waiter->task = task;
    waiter->lock = lock;
    waiter->prio = task->prio;
    top = has_waiters(lock) ? top_waiter(lock) : waiter;
    enqueue(lock, waiter);
    task->pi_blocked_on = waiter;
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
    if (!owner)
        return 0;
    bool walk = chwalk == RT_MUTEX_FULL_CHAINWALK;
    struct rt_mutex *next_lock;
    raw_spin_lock_irqsave(&owner->pi_lock, flags);
    if (waiter == top_waiter(lock)) {
        dequeue_pi(owner, top);
        enqueue_pi(owner, waiter);
        adjust_prio(owner);
        if (owner->pi_blocked_on)
            walk = true;
    }
    next_lock = blocked_on(owner) ? blocked_on(owner)->lock : nullptr;
    raw_spin_unlock_irqrestore(&owner->pi_lock, flags);
    if (!walk || !next_lock)
        return 0;
    get_task_struct(owner);
    raw_spin_unlock(&lock->wait_lock);
    int res = adjust_prio_chain(owner, chwalk, lock, next_lock, waiter, task);
    raw_spin_lock(&lock->wait_lock);
    return res;
}

// The current task gives up waiting; wait_lock held.
void remove_waiter(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
    bool is_top = waiter == top_waiter(lock);
    struct task_struct *owner = owner_of(lock);
    struct rt_mutex *next_lock;
    unsigned long flags;
    raw_spin_lock_irqsave(&current->pi_lock, flags);
    dequeue(lock, waiter);
    current->pi_blocked_on = nullptr;
    raw_spin_unlock_irqrestore(&current->pi_lock, flags);
    if (!owner || !is_top)
        return;
    raw_spin_lock_irqsave(&owner->pi_lock, flags);
    dequeue_pi(owner, waiter);
    if (has_waiters(lock))
        enqueue_pi(owner, top_waiter(lock));
    adjust_prio(owner);
    next_lock = blocked_on(owner) ? blocked_on(owner)->lock : nullptr;
    raw_spin_unlock_irqrestore(&owner->pi_lock, flags);
    if (!next_lock)
        return;
    get_task_struct(owner);
    raw_spin_unlock(&lock->wait_lock);
    (void)adjust_prio_chain(owner, RT_MUTEX_MIN_CHAINWALK, lock, next_lock, nullptr, current);
    raw_spin_lock(&lock->wait_lock);
}

// The sleep loop of a blocked locker; wait_lock held, task state set.
int wait_for_lock(struct rt_mutex *lock, long state, struct hrtimer_sleeper *timeout,
                  struct rt_mutex_waiter *waiter)
{
    int ret = 0;
    for (;;) {
        if (try_to_take(lock, current, waiter))
            break;
        if (state == TASK_INTERRUPTIBLE) {
            if (signal_pending(current))
                ret = -EINTR;
            if (timeout && !timeout->task)
                ret = -ETIMEDOUT;
            if (ret)
                break;
        }
        raw_spin_unlock(&lock->wait_lock);
        schedule();
        raw_spin_lock(&lock->wait_lock);
        set_current_state(state);
    }
    __set_current_state(TASK_RUNNING);
    return ret;
}

int slowlock(struct rt_mutex *lock, long state, struct hrtimer_sleeper *timeout, int chwalk)
{
    struct rt_mutex_waiter waiter;
    rt_mutex_init_waiter(&waiter);
    raw_spin_lock(&lock->wait_lock);
    if (try_to_take(lock, current, nullptr)) {
        raw_spin_unlock(&lock->wait_lock);
        return 0;
    }
    set_current_state(state);
    if (timeout) {
        hrtimer_start_range_ns(&timeout->timer, timeout->timer._softexpires,
                               timeout->timer.node.expires - timeout->timer._softexpires, HRTIMER_MODE_ABS);
        if (!hrtimer_active(&timeout->timer))
            timeout->task = nullptr;
    }
    int ret = task_blocks_on(lock, &waiter, current, chwalk);
    if (!ret)
        ret = wait_for_lock(lock, state, timeout, &waiter);
    if (ret) {
        __set_current_state(TASK_RUNNING);
        if (!RB_EMPTY_NODE(&waiter.tree_entry))
            remove_waiter(lock, &waiter);
    }
    if (!has_waiters(lock))
        clear_has_waiters(lock);
    raw_spin_unlock(&lock->wait_lock);
    if (timeout)
        hrtimer_cancel(&timeout->timer);
    return ret;
}

void slowunlock(struct rt_mutex *lock)
{
    unsigned long flags;
    raw_spin_lock(&lock->wait_lock);
    while (!has_waiters(lock)) {
        clear_has_waiters(lock);
        raw_spin_unlock(&lock->wait_lock);
        if (owner_cmpxchg(lock, current, nullptr))
            return;
        raw_spin_lock(&lock->wait_lock);
    }
    struct rt_mutex_waiter *w = top_waiter(lock);
    raw_spin_lock_irqsave(&current->pi_lock, flags);
    dequeue_pi(current, w);
    WRITE_ONCE(lock->owner, reinterpret_cast<struct task_struct *>(HAS_WAITERS));
    raw_spin_unlock_irqrestore(&current->pi_lock, flags);
    wake_up_process(w->task);
    raw_spin_unlock(&lock->wait_lock);
    raw_spin_lock_irqsave(&current->pi_lock, flags);
    adjust_prio(current);
    raw_spin_unlock_irqrestore(&current->pi_lock, flags);
}

int fastlock(struct rt_mutex *lock, long state, struct hrtimer_sleeper *timeout)
{
    if (owner_cmpxchg(lock, nullptr, current))
        return 0;
    return slowlock(lock, state, timeout, RT_MUTEX_MIN_CHAINWALK);
}

}  // namespace

extern "C" {

void rt_mutex_init_waiter(struct rt_mutex_waiter *waiter)
{
    RB_CLEAR_NODE(&waiter->tree_entry);
    RB_CLEAR_NODE(&waiter->pi_tree_entry);
    waiter->task = nullptr;
    waiter->lock = nullptr;
    waiter->prio = 0;
}

void __rt_mutex_init(struct rt_mutex *lock, const char *)
{
    raw_spin_lock_init(&lock->wait_lock);
    lock->waiters = RB_ROOT;
    lock->waiters_leftmost = nullptr;
    lock->owner = nullptr;
}

void rt_mutex_destroy(struct rt_mutex *lock) { WARN_ON(lock->owner != nullptr); }

struct task_struct *rt_mutex_owner(struct rt_mutex *lock) { return owner_of(lock); }

// A deadlock or an over-long chain cannot be reported here: the caller
// asked for a lock it cannot do without, so it warns and keeps trying
// rather than returning without the lock.
void rt_mutex_lock(struct rt_mutex *lock)
{
    while (fastlock(lock, TASK_UNINTERRUPTIBLE, nullptr)) {
        WARN_ONCE(1, "rt_mutex_lock: deadlock or lock chain too long, retrying\n");
        schedule_timeout_uninterruptible(1);
    }
}

int rt_mutex_lock_interruptible(struct rt_mutex *lock)
{
    return fastlock(lock, TASK_INTERRUPTIBLE, nullptr);
}

int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout)
{
    return fastlock(lock, TASK_INTERRUPTIBLE, timeout);
}

int rt_mutex_timed_futex_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout)
{
    return slowlock(lock, TASK_INTERRUPTIBLE, timeout, RT_MUTEX_FULL_CHAINWALK);
}

int rt_mutex_trylock(struct rt_mutex *lock)
{
    if (owner_cmpxchg(lock, nullptr, current))
        return 1;
    if (owner_of(lock))
        return 0;
    raw_spin_lock(&lock->wait_lock);
    int ret = try_to_take(lock, current, nullptr);
    if (!has_waiters(lock))
        clear_has_waiters(lock);
    raw_spin_unlock(&lock->wait_lock);
    return ret;
}

void rt_mutex_unlock(struct rt_mutex *lock)
{
    if (owner_cmpxchg(lock, current, nullptr))
        return;
    slowunlock(lock);
}

void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner)
{
    __rt_mutex_init(lock, nullptr);
    lock->owner = proxy_owner;
}

void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *)
{
    WRITE_ONCE(lock->owner, has_waiters(lock) ? reinterpret_cast<struct task_struct *>(HAS_WAITERS) : nullptr);
}

int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task)
{
    raw_spin_lock(&lock->wait_lock);
    if (try_to_take(lock, task, nullptr)) {
        raw_spin_unlock(&lock->wait_lock);
        return 1;
    }
    int ret = task_blocks_on(lock, waiter, task, RT_MUTEX_FULL_CHAINWALK);
    if (ret && !owner_of(lock))
        ret = 0;
    if (ret) {
        // The waiter belongs to task, not to the caller: unlink it by hand.
        unsigned long flags;
        bool was_top = waiter == top_waiter(lock);
        struct task_struct *owner = owner_of(lock);
        raw_spin_lock_irqsave(&task->pi_lock, flags);
        dequeue(lock, waiter);
        task->pi_blocked_on = nullptr;
        raw_spin_unlock_irqrestore(&task->pi_lock, flags);
        if (was_top) {
            raw_spin_lock_irqsave(&owner->pi_lock, flags);
            dequeue_pi(owner, waiter);
            if (has_waiters(lock))
                enqueue_pi(owner, top_waiter(lock));
            adjust_prio(owner);
            raw_spin_unlock_irqrestore(&owner->pi_lock, flags);
        }
    }
    raw_spin_unlock(&lock->wait_lock);
    return ret;
}

int rt_mutex_finish_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to, struct rt_mutex_waiter *waiter)
{
    raw_spin_lock(&lock->wait_lock);
    set_current_state(TASK_INTERRUPTIBLE);
    int ret = wait_for_lock(lock, TASK_INTERRUPTIBLE, to, waiter);
    if (ret && !RB_EMPTY_NODE(&waiter->tree_entry))
        remove_waiter(lock, waiter);
    if (!has_waiters(lock))
        clear_has_waiters(lock);
    raw_spin_unlock(&lock->wait_lock);
    return ret;
}

struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock)
{
    return has_waiters(lock) ? top_waiter(lock)->task : nullptr;
}

int rt_mutex_getprio(struct task_struct *task)
{
    if (!task_has_pi_waiters(task))
        return task->normal_prio;
    return min(task_top_pi_waiter(task)->prio, task->normal_prio);
}

int rt_mutex_get_effective_prio(struct task_struct *task, int newprio)
{
    if (!task_has_pi_waiters(task))
        return newprio;
    int top = task_top_pi_waiter(task)->task->prio;
    return top <= newprio ? top : newprio;
}

struct task_struct *rt_mutex_get_top_task(struct task_struct *task)
{
    return task_has_pi_waiters(task) ? task_top_pi_waiter(task)->task : nullptr;
}

void rt_mutex_adjust_pi(struct task_struct *task)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&task->pi_lock, flags);
    struct rt_mutex_waiter *waiter = blocked_on(task);
    if (!waiter || (waiter->prio == task->prio && waiter->prio >= 0)) {
        raw_spin_unlock_irqrestore(&task->pi_lock, flags);
        return;
    }
    struct rt_mutex *next_lock = waiter->lock;
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
    get_task_struct(task);
    (void)adjust_prio_chain(task, RT_MUTEX_MIN_CHAINWALK, nullptr, next_lock, nullptr, task);
}

}  // extern "C"
