// Wait queues, bit waits and the woken-flag protocol.
#include "sched.h"

#include <vexlo/errno.h>
#include <vexlo/jiffies.h>
#include <vexlo/wait.h>

namespace {

// Bit waits hash their word and bit into one table of heads.
constexpr int WAIT_TABLE_BITS = 8;
wait_queue_head_t bit_wait_table[1 << WAIT_TABLE_BITS];
bool bit_wait_table_ready;

inline bool entry_queued(wait_queue_t *w)
{
    return !(w->task_list.next == &w->task_list && w->task_list.prev == &w->task_list);
}

}  // namespace

extern "C" {

void __init_waitqueue_head(wait_queue_head_t *q, const char *name, void *key)
{
    spin_lock_init(&q->lock);
    INIT_LIST_HEAD(&q->task_list);
}

void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    list_add(&wait->task_list, &q->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
}

void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    list_add_tail(&wait->task_list, &q->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
}

void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    list_del(&wait->task_list);
    spin_unlock_irqrestore(&q->lock, flags);
}

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
    wait->flags &= ~WQ_FLAG_EXCLUSIVE;
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    if (list_empty(&wait->task_list))
        list_add(&wait->task_list, &q->task_list);
    set_current_state(state);
    spin_unlock_irqrestore(&q->lock, flags);
}

void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
    wait->flags |= WQ_FLAG_EXCLUSIVE;
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    if (list_empty(&wait->task_list))
        list_add_tail(&wait->task_list, &q->task_list);
    set_current_state(state);
    spin_unlock_irqrestore(&q->lock, flags);
}

long prepare_to_wait_event(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
    if (signal_pending_state(state, current))
        return -ERESTARTSYS;
    wait->private_ = current;
    wait->func = autoremove_wake_function;
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    if (list_empty(&wait->task_list)) {
        if (wait->flags & WQ_FLAG_EXCLUSIVE)
            list_add_tail(&wait->task_list, &q->task_list);
        else
            list_add(&wait->task_list, &q->task_list);
    }
    set_current_state(state);
    spin_unlock_irqrestore(&q->lock, flags);
    return 0;
}

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
    __set_current_state(TASK_RUNNING);
    if (entry_queued(wait)) {
        unsigned long flags;
        spin_lock_irqsave(&q->lock, flags);
        list_del_init(&wait->task_list);
        spin_unlock_irqrestore(&q->lock, flags);
    }
}

void abort_exclusive_wait(wait_queue_head_t *q, wait_queue_t *wait, unsigned int mode, void *key)
{
    __set_current_state(TASK_RUNNING);
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    if (entry_queued(wait))
        list_del_init(&wait->task_list);
    else if (waitqueue_active(q))
        __wake_up_locked_key(q, mode, key);
    spin_unlock_irqrestore(&q->lock, flags);
}

// Walks the queue: every non-exclusive entry is woken, and exclusive ones
// until nr_exclusive of them said they woke.
void __wake_up_common(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, int wake_flags,
                      void *key)
{
    wait_queue_t *curr, *next;
    list_for_each_entry_safe(curr, next, &q->task_list, task_list)
    {
        unsigned flags = curr->flags;
        if (curr->func(curr, mode, wake_flags, key) && (flags & WQ_FLAG_EXCLUSIVE) &&
            !--nr_exclusive)
            break;
    }
}

void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr, void *key)
{
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    __wake_up_common(q, mode, nr, 0, key);
    spin_unlock_irqrestore(&q->lock, flags);
}

void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr)
{
    __wake_up_common(q, mode, nr, 0, nullptr);
}

void __wake_up_locked_key(wait_queue_head_t *q, unsigned int mode, void *key)
{
    __wake_up_common(q, mode, 1, 0, key);
}

void __wake_up_sync_key(wait_queue_head_t *q, unsigned int mode, int nr, void *key)
{
    if (!q)
        return;
    unsigned long flags;
    spin_lock_irqsave(&q->lock, flags);
    __wake_up_common(q, mode, nr, nr == 1 ? WF_SYNC : 0, key);
    spin_unlock_irqrestore(&q->lock, flags);
}

void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr)
{
    __wake_up_sync_key(q, mode, nr, nullptr);
}

int default_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key)
{
    return try_to_wake_up(static_cast<struct task_struct *>(wait->private_), mode, flags);
}

int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    int ret = default_wake_function(wait, mode, sync, key);
    if (ret)
        list_del_init(&wait->task_list);
    return ret;
}

int woken_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    smp_wmb();
    wait->flags |= WQ_FLAG_WOKEN;
    return default_wake_function(wait, mode, sync, key);
}

long wait_woken(wait_queue_t *wait, unsigned mode, long timeout)
{
    set_current_state(mode);
    if (!(wait->flags & WQ_FLAG_WOKEN))
        timeout = schedule_timeout(timeout);
    __set_current_state(TASK_RUNNING);
    wait->flags &= ~WQ_FLAG_WOKEN;
    smp_mb();
    return timeout;
}

int wake_bit_function(wait_queue_t *wait, unsigned mode, int sync, void *arg)
{
    struct wait_bit_key *key = static_cast<struct wait_bit_key *>(arg);
    struct wait_bit_queue *wbq = container_of(wait, struct wait_bit_queue, wait);
    if (wbq->key.flags != key->flags || wbq->key.bit_nr != key->bit_nr ||
        test_bit(key->bit_nr, static_cast<unsigned long *>(key->flags)))
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

wait_queue_head_t *bit_waitqueue(void *word, int bit)
{
    if (!bit_wait_table_ready) {
        for (auto &h : bit_wait_table)
            init_waitqueue_head(&h);
        bit_wait_table_ready = true;
    }
    unsigned long val = (unsigned long)word << 5 | bit;
    return &bit_wait_table[(u32)(val * 0x9e370001u) >> (32 - WAIT_TABLE_BITS)];
}

void __wake_up_bit(wait_queue_head_t *q, void *word, int bit)
{
    struct wait_bit_key key = {word, bit, 0};
    if (waitqueue_active(q))
        __wake_up(q, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void *word, int bit) { __wake_up_bit(bit_waitqueue(word, bit), word, bit); }

int bit_wait(struct wait_bit_key *key)
{
    schedule();
    return signal_pending_state(current->state, current) ? 1 : 0;
}

int bit_wait_io(struct wait_bit_key *key)
{
    io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
    return signal_pending_state(current->state, current) ? 1 : 0;
}

int bit_wait_timeout(struct wait_bit_key *key)
{
    unsigned long now = READ_ONCE(jiffies);
    if (time_after_eq(now, key->timeout))
        return -EAGAIN;
    schedule_timeout(key->timeout - now);
    return signal_pending_state(current->state, current) ? 1 : 0;
}

// As bit_wait_timeout, with the sleep counted as waiting for I/O.
int bit_wait_io_timeout(struct wait_bit_key *key)
{
    unsigned long now = READ_ONCE(jiffies);
    if (time_after_eq(now, key->timeout))
        return -EAGAIN;
    io_schedule_timeout(key->timeout - now);
    return signal_pending_state(current->state, current) ? 1 : 0;
}

int __wait_on_bit(wait_queue_head_t *q, struct wait_bit_queue *wbq,
                  int (*action)(struct wait_bit_key *), unsigned mode)
{
    int ret = 0;
    do {
        prepare_to_wait(q, &wbq->wait, mode);
        if (test_bit(wbq->key.bit_nr, static_cast<unsigned long *>(wbq->key.flags)))
            ret = action(&wbq->key);
    } while (test_bit(wbq->key.bit_nr, static_cast<unsigned long *>(wbq->key.flags)) && !ret);
    finish_wait(q, &wbq->wait);
    return ret;
}

int __wait_on_bit_lock(wait_queue_head_t *q, struct wait_bit_queue *wbq,
                       int (*action)(struct wait_bit_key *), unsigned mode)
{
    for (;;) {
        prepare_to_wait_exclusive(q, &wbq->wait, mode);
        if (test_bit(wbq->key.bit_nr, static_cast<unsigned long *>(wbq->key.flags))) {
            int ret = action(&wbq->key);
            if (!ret)
                continue;
            abort_exclusive_wait(q, &wbq->wait, mode, &wbq->key);
            return ret;
        }
        if (!test_and_set_bit(wbq->key.bit_nr, static_cast<unsigned long *>(wbq->key.flags))) {
            finish_wait(q, &wbq->wait);
            return 0;
        }
    }
}

int out_of_line_wait_on_bit(void *word, int bit, int (*action)(struct wait_bit_key *), unsigned mode)
{
    struct wait_bit_queue wbq = {{word, bit, 0}, {0, current, wake_bit_function, {nullptr, nullptr}}};
    INIT_LIST_HEAD(&wbq.wait.task_list);
    return __wait_on_bit(bit_waitqueue(word, bit), &wbq, action, mode);
}

// The deadline is in the key, so that an action that sleeps in pieces
// never waits past it in total.
int out_of_line_wait_on_bit_timeout(void *word, int bit, int (*action)(struct wait_bit_key *),
                                    unsigned mode, unsigned long timeout)
{
    struct wait_bit_queue wbq = {{word, bit, jiffies + timeout}, {0, current, wake_bit_function, {nullptr, nullptr}}};
    INIT_LIST_HEAD(&wbq.wait.task_list);
    return __wait_on_bit(bit_waitqueue(word, bit), &wbq, action, mode);
}

int out_of_line_wait_on_bit_lock(void *word, int bit, int (*action)(struct wait_bit_key *),
                                 unsigned mode)
{
    struct wait_bit_queue wbq = {{word, bit, 0}, {0, current, wake_bit_function, {nullptr, nullptr}}};
    INIT_LIST_HEAD(&wbq.wait.task_list);
    return __wait_on_bit_lock(bit_waitqueue(word, bit), &wbq, action, mode);
}

// Waits on an atomic counter until it reads 0: keyed by the counter with
// bit -1 on the counter's bit-wait head.
int wake_atomic_t_function(wait_queue_t *wait, unsigned mode, int sync, void *arg)
{
    struct wait_bit_key *key = static_cast<struct wait_bit_key *>(arg);
    struct wait_bit_queue *wbq = container_of(wait, struct wait_bit_queue, wait);
    atomic_t *val = static_cast<atomic_t *>(key->flags);
    if (wbq->key.flags != key->flags || wbq->key.bit_nr != key->bit_nr || atomic_read(val) != 0)
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

int out_of_line_wait_on_atomic_t(atomic_t *p, int (*action)(atomic_t *), unsigned mode)
{
    wait_queue_head_t *wq = bit_waitqueue(p, 0);
    struct wait_bit_queue wbq = {{p, -1, 0}, {0, current, wake_atomic_t_function, {nullptr, nullptr}}};
    INIT_LIST_HEAD(&wbq.wait.task_list);
    int ret = 0;
    do {
        prepare_to_wait(wq, &wbq.wait, mode);
        if (atomic_read(p) == 0)
            break;
        ret = action(p);
    } while (!ret && atomic_read(p) != 0);
    finish_wait(wq, &wbq.wait);
    return ret;
}

void wake_up_atomic_t(atomic_t *p)
{
    wait_queue_head_t *wq = bit_waitqueue(p, 0);
    struct wait_bit_key key = {p, -1, 0};
    if (waitqueue_active(wq))
        __wake_up(wq, TASK_NORMAL, 1, &key);
}

}  // extern "C"
