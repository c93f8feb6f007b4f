// Fast user-space locking: programs keep lock and condition state in
// 32-bit words of their own memory and come here only to sleep until a
// word changes or to wake sleepers. Waiters queue on a hash table of
// buckets keyed by what the word is (an address in an address space, or a
// page of a file), so that every mapping of one word meets the same queue.
// Robust lists let a dying thread mark the user locks it held.
#include <asm/uaccess.h>
#include <vexlo/atomic.h>
#include <vexlo/bug.h>
#include <vexlo/cpumask.h>
#include <vexlo/errno.h>
#include <vexlo/freezer.h>
#include <vexlo/fs.h>
#include <vexlo/futex.h>
#include <vexlo/hrtimer.h>
#include <vexlo/init.h>
#include <vexlo/ktime.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/mm_types.h>
#include <vexlo/page-flags.h>
#include <vexlo/pagemap.h>
#include <vexlo/plist.h>
#include <vexlo/preempt.h>
#include <vexlo/printk.h>
#include <vexlo/ptrace_access.h>
#include <vexlo/rhashtable.h>
#include <vexlo/rtmutex.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>

extern "C" {

int futex_cmpxchg_enabled;
struct futex_hash_bucket *futex_queues;
unsigned long futex_hashsize;

}  // extern "C"

namespace {

constexpr int FLAGS_SHARED = 1;
constexpr int FLAGS_CLOCKRT = 2;
constexpr int FLAGS_HAS_TIMEOUT = 4;


// Walking a robust list stops after this many entries (long or circular lists).
constexpr int ROBUST_LIST_LIMIT = 2048;

inline void get_task(struct task_struct *t) { atomic_inc(&t->usage); }
inline void put_task(struct task_struct *t)
{
    if (atomic_dec_and_test(&t->usage))
        __put_task_struct(t);
}

// The thread a user-visible id names, with a reference held, or null.
struct task_struct *get_task_by_vpid(int pid)
{
    read_lock(&tasklist_lock);
    struct task_struct *p = find_task_by_vpid(pid);
    if (p)
        get_task(p);
    read_unlock(&tasklist_lock);
    return p;
}

inline struct mm_struct *current_mm() { return static_cast<struct mm_struct *>(current->mm); }

// Page faults are off while a bucket lock is held: an access to a missing
// page fails with -EFAULT through the exception table instead of sleeping.
inline void pagefault_disable() { preempt_disable(); }
inline void pagefault_enable() { preempt_enable(); }

// Compare-and-exchange on a user word; 0 with the value found in *curval, or
// -EFAULT when the word cannot be reached.
int futex_atomic_cmpxchg_inatomic(u32 *curval, u32 *uaddr, u32 oldval, u32 newval)
{
    if (!access_ok(VERIFY_WRITE, uaddr, sizeof(u32)))
        return -EFAULT;
    int err = 0;
    u32 val, tmp;
    __asm__ __volatile__(
        "	.set	push\n"
        "	.set	noreorder\n"
        "1:	ll	%[val], 0(%[addr])\n"
        "	bne	%[val], %[old], 3f\n"
        "	nop\n"
        "	move	%[tmp], %[nv]\n"
        "2:	sc	%[tmp], 0(%[addr])\n"
        "	beqz	%[tmp], 1b\n"
        "	nop\n"
        "3:\n"
        "	.section .fixup, \"ax\"\n"
        "4:	li	%[err], %[efault]\n"
        "	j	3b\n"
        "	nop\n"
        "	.previous\n"
        "	.section __ex_table, \"a\"\n"
        "	.balign 4\n"
        "	.word	1b, 4b\n"
        "	.word	2b, 4b\n"
        "	.previous\n"
        "	.set	pop\n"
        : [val] "=&r"(val), [tmp] "=&r"(tmp), [err] "+r"(err)
        : [addr] "r"(uaddr), [old] "r"(oldval), [nv] "r"(newval), [efault] "i"(-EFAULT)
        : "memory");
    *curval = val;
    return err;
}

// One atomic read-modify-write of a user word for wake-op; the old value
// in *oldval. -EFAULT on a fault, -ENOSYS for an unknown operation.
int futex_atomic_op(int op, u32 operand, u32 *uaddr, u32 *oldval)
{
    if (op < 0 || op > 4)
        return -ENOSYS;
    if (!access_ok(VERIFY_WRITE, uaddr, sizeof(u32)))
        return -EFAULT;
    for (;;) {
        u32 old;
        int err = 0;
        __asm__ __volatile__(
            "	.set	push\n"
            "	.set	noreorder\n"
            "1:	ll	%[old], 0(%[addr])\n"
            "2:\n"
            "	.section .fixup, \"ax\"\n"
            "3:	li	%[err], %[efault]\n"
            "	j	2b\n"
            "	nop\n"
            "	.previous\n"
            "	.section __ex_table, \"a\"\n"
            "	.balign 4\n"
            "	.word	1b, 3b\n"
            "	.previous\n"
            "	.set	pop\n"
            : [old] "=&r"(old), [err] "+r"(err)
            : [addr] "r"(uaddr), [efault] "i"(-EFAULT)
            : "memory");
        if (err)
            return err;
        u32 nv;
        switch (op) {
        case 0: nv = operand; break;
        case 1: nv = old + operand; break;
        case 2: nv = old | operand; break;
        case 3: nv = old & ~operand; break;
        default: nv = old ^ operand; break;
        }
        // The store is conditional on nobody writing the word since the
        // load above; a failed store starts over from a fresh load.
        u32 cur;
        err = futex_atomic_cmpxchg_inatomic(&cur, uaddr, old, nv);
        if (err)
            return err;
        if (cur == old) {
            *oldval = old;
            return 0;
        }
    }
}

int get_futex_value_locked(u32 *dest, u32 *from)
{
    pagefault_disable();
    unsigned long left = __copy_from_user_inatomic(dest, from, sizeof(u32));
    pagefault_enable();
    return left ? -EFAULT : 0;
}

int cmpxchg_futex_value_locked(u32 *curval, u32 *uaddr, u32 uval, u32 newval)
{
    pagefault_disable();
    int ret = futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
    pagefault_enable();
    return ret;
}

// Makes the page under a user word present and writable.
int fault_in_user_writeable(u32 *uaddr)
{
    struct mm_struct *mm = current_mm();
    down_read(&mm->mmap_sem);
    int ret = fixup_user_fault(current, mm, (unsigned long)uaddr, FAULT_FLAG_WRITE);
    up_read(&mm->mmap_sem);
    return ret < 0 ? ret : 0;
}

inline bool match_futex(const futex_key *a, const futex_key *b)
{
    return a && b && a->word == b->word && a->ptr == b->ptr && a->offset == b->offset;
}

void get_futex_key_refs(futex_key *key)
{
    if (!key->ptr)
        return;
    switch (key->offset & 3) {
    case 1:
        ihold(static_cast<struct inode *>(key->ptr));
        break;
    case 2:
        atomic_inc(&static_cast<struct mm_struct *>(key->ptr)->mm_count);
        break;
    default:
        smp_mb();
        break;
    }
}

void drop_futex_key_refs(futex_key *key)
{
    if (!key->ptr) {
        WARN_ON_ONCE(1);
        return;
    }
    switch (key->offset & 3) {
    case 1:
        iput(static_cast<struct inode *>(key->ptr));
        break;
    case 2:
        mmdrop(static_cast<struct mm_struct *>(key->ptr));
        break;
    default:
        break;
    }
}

constexpr futex_key FUTEX_KEY_INIT = {0, nullptr, 0};

int get_futex_key(u32 *uaddr, int shared, futex_key *key, int rw)
{
    unsigned long address = (unsigned long)uaddr;
    key->offset = (int)(address % PAGE_SIZE);
    if (address & 3)
        return -EINVAL;
    address -= key->offset;
    if (!access_ok(rw ? VERIFY_WRITE : VERIFY_READ, uaddr, sizeof(u32)))
        return -EFAULT;
    if (!shared) {
        key->word = address;
        key->ptr = current->mm;
        get_futex_key_refs(key);
        return 0;
    }
    for (;;) {
        struct page *page;
        bool ro = false;
        int err = get_user_pages_fast(address, 1, 1, &page);
        if (err == -EFAULT && !rw) {
            err = get_user_pages_fast(address, 1, 0, &page);
            ro = true;
        }
        if (err < 0)
            return err;
        if (err == 0)
            return -EFAULT;
        struct page *head = compound_head(page);
        if (head != page) {
            get_page(head);
            put_page(page);
        }
        lock_page(head);
        if (!head->mapping) {
            // A shared-memory page on its way to swap has lost its mapping
            // for a moment: look it up again. Any other such page cannot
            // be named.
            bool moving = PageSwapCache(head);
            unlock_page(head);
            put_page(head);
            if (moving)
                continue;
            return -EFAULT;
        }
        if (PageAnon(head)) {
            if (ro) {
                unlock_page(head);
                put_page(head);
                return -EFAULT;
            }
            key->offset += 2;
            key->word = address;
            key->ptr = current->mm;
        } else {
            key->offset += 1;
            key->word = head->index;
            key->ptr = static_cast<struct address_space *>(head->mapping)->host;
        }
        get_futex_key_refs(key);
        unlock_page(head);
        put_page(head);
        return 0;
    }
}

inline void put_futex_key(futex_key *key) { drop_futex_key_refs(key); }

struct futex_hash_bucket *hash_futex(const futex_key *key)
{
    u32 words[2] = {(u32)key->word, (u32)(unsigned long)key->ptr};
    u32 hash = rhashtable_jhash2(words, 2, (u32)key->offset);
    return &futex_queues[hash & (futex_hashsize - 1)];
}

inline void hb_waiters_inc(futex_hash_bucket *hb)
{
    atomic_inc(&hb->waiters);
    smp_mb();
}
inline void hb_waiters_dec(futex_hash_bucket *hb) { atomic_dec(&hb->waiters); }

futex_hash_bucket *queue_lock(futex_q *q)
{
    futex_hash_bucket *hb = hash_futex(&q->key);
    hb_waiters_inc(hb);
    q->lock_ptr = &hb->lock;
    spin_lock(&hb->lock);
    return hb;
}

void queue_unlock(futex_hash_bucket *hb)
{
    spin_unlock(&hb->lock);
    hb_waiters_dec(hb);
}

void queue_me(futex_q *q, futex_hash_bucket *hb)
{
    int prio = min(current->normal_prio, MAX_RT_PRIO);
    plist_node_init(&q->list, prio);
    plist_add(&q->list, &hb->chain);
    q->task = current;
    spin_unlock(&hb->lock);
}

void __unqueue_futex(futex_q *q)
{
    if (WARN_ON_ONCE(!q->lock_ptr || !spin_is_locked(q->lock_ptr) || plist_node_empty(&q->list)))
        return;
    futex_hash_bucket *hb = container_of(q->lock_ptr, futex_hash_bucket, lock);
    plist_del(&q->list, &hb->chain);
    hb_waiters_dec(hb);
}

void wake_futex(futex_q *q)
{
    struct task_struct *p = q->task;
    if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n"))
        return;
    get_task(p);
    __unqueue_futex(q);
    // From this store on the waiter may return and its record vanish.
    smp_wmb();
    WRITE_ONCE(q->lock_ptr, nullptr);
    wake_up_state(p, TASK_NORMAL);
    put_task(p);
}

// Wakes up to nr_wake waiters of key whose masks meet bitset (at least
// one); -EINVAL when a priority-inheriting waiter is met. Bucket locked.
int wake_matching(futex_hash_bucket *hb, const futex_key *key, int nr_wake, u32 bitset)
{
    int woken = 0;
    futex_q *q, *next;
    list_for_each_entry_safe(q, next, &hb->chain.node_list, list.node_list)
    {
        if (!match_futex(&q->key, key))
            continue;
        if (q->pi_state || q->rt_waiter)
            return -EINVAL;
        if (!(q->bitset & bitset))
            continue;
        wake_futex(q);
        if (++woken >= nr_wake)
            break;
    }
    return woken;
}

void double_lock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2)
{
    if (hb1 > hb2) {
        futex_hash_bucket *t = hb1;
        hb1 = hb2;
        hb2 = t;
    }
    spin_lock(&hb1->lock);
    if (hb1 != hb2)
        spin_lock(&hb2->lock);
}

void double_unlock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2)
{
    spin_unlock(&hb1->lock);
    if (hb1 != hb2)
        spin_unlock(&hb2->lock);
}

// 1 when q was still queued and is now unlinked (a timeout or signal
// ended the wait), 0 when a waker had already unlinked it.
int unqueue_me(futex_q *q)
{
    int ret = 0;
    for (;;) {
        spinlock_t *lock_ptr = READ_ONCE(q->lock_ptr);
        if (!lock_ptr)
            break;
        spin_lock(lock_ptr);
        // A requeue may have moved q to another bucket meanwhile.
        if (lock_ptr != q->lock_ptr) {
            spin_unlock(lock_ptr);
            continue;
        }
        __unqueue_futex(q);
        BUG_ON(q->pi_state);
        spin_unlock(lock_ptr);
        ret = 1;
        break;
    }
    drop_futex_key_refs(&q->key);
    return ret;
}

// Reads the word under the bucket lock and queues nothing yet: on return
// with 0 the bucket is locked and the value matched.
int futex_wait_setup(u32 *uaddr, u32 val, unsigned int flags, futex_q *q, futex_hash_bucket **hb)
{
    u32 uval;
    int ret;
retry:
    ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q->key, 0);
    if (ret)
        return ret;
retry_private:
    *hb = queue_lock(q);
    ret = get_futex_value_locked(&uval, uaddr);
    if (ret) {
        queue_unlock(*hb);
        ret = get_user(uval, uaddr);
        if (ret)
            goto out;
        if (!(flags & FLAGS_SHARED))
            goto retry_private;
        put_futex_key(&q->key);
        goto retry;
    }
    if (uval != val) {
        queue_unlock(*hb);
        ret = -EWOULDBLOCK;
    }
out:
    if (ret)
        put_futex_key(&q->key);
    return ret;
}

void futex_wait_queue_me(futex_hash_bucket *hb, futex_q *q, hrtimer_sleeper *timeout)
{
    set_current_state(TASK_INTERRUPTIBLE);
    queue_me(q, hb);
    if (timeout) {
        hrtimer_start_range_ns(&timeout->timer, timeout->timer._softexpires,
                               timeout->timer.node.expires - timeout->timer._softexpires, HRTIMER_MODE_ABS);
        if (!hrtimer_active(&timeout->timer))
            timeout->task = nullptr;
    }
    if (!plist_node_empty(&q->list)) {
        // A freeze does not wait for this sleeper; it may be parked in the
        // refrigerator once it wakes.
        if (!timeout || timeout->task) {
            current->flags |= PF_FREEZER_SKIP;
            schedule();
            current->flags &= ~PF_FREEZER_SKIP;
            try_to_freeze();
        }
    }
    __set_current_state(TASK_RUNNING);
}

void futex_q_init(futex_q *q)
{
    plist_node_init(&q->list, 0);
    q->task = nullptr;
    q->lock_ptr = nullptr;
    q->key = FUTEX_KEY_INIT;
    q->pi_state = nullptr;
    q->rt_waiter = nullptr;
    q->requeue_pi_key = nullptr;
    q->bitset = FUTEX_BITSET_MATCH_ANY;
}

// A sleeper for an absolute deadline on the chosen clock, or null.
hrtimer_sleeper *setup_timeout(hrtimer_sleeper *to, ktime_t *abs_time, unsigned int flags, u64 slack)
{
    if (!abs_time)
        return nullptr;
    hrtimer_init(&to->timer, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_init_sleeper(to, current);
    to->timer._softexpires = *abs_time;
    to->timer.node.expires = ktime_add_safe(*abs_time, (s64)slack);
    return to;
}

}  // namespace

extern "C" {

long futex_wait_restart(struct restart_block *restart);

int futex_wait(u32 *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset)
{
    if (!bitset)
        return -EINVAL;
    hrtimer_sleeper timeout, *to = setup_timeout(&timeout, abs_time, flags, current->timer_slack_ns);
    futex_q q;
    futex_q_init(&q);
    q.bitset = bitset;
    futex_hash_bucket *hb;
    int ret;
retry:
    ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
    if (ret)
        goto out;
    futex_wait_queue_me(hb, &q, to);
    ret = 0;
    if (!unqueue_me(&q))
        goto out;
    ret = -ETIMEDOUT;
    if (to && !to->task)
        goto out;
    if (!signal_pending(current))
        goto retry;  // a spurious wake-up
    ret = -ERESTARTSYS;
    if (!abs_time)
        goto out;
    {
        struct restart_block *restart = &current->restart_block;
        restart->fn = futex_wait_restart;
        restart->arg0 = (unsigned long)uaddr;
        restart->arg1 = val;
        restart->arg2 = (unsigned long)(u64)*abs_time;
        restart->arg3 = (unsigned long)((u64)*abs_time >> 32);
        restart->arg4 = bitset;
        restart->arg5 = flags | FLAGS_HAS_TIMEOUT;
    }
    ret = -ERESTART_RESTARTBLOCK;
out:
    if (to)
        hrtimer_cancel(&to->timer);
    return ret;
}

long futex_wait_restart(struct restart_block *restart)
{
    u32 *uaddr = reinterpret_cast<u32 *>(restart->arg0);
    ktime_t t, *tp = nullptr;
    if (restart->arg5 & FLAGS_HAS_TIMEOUT) {
        t = (ktime_t)(((u64)restart->arg3 << 32) | restart->arg2);
        tp = &t;
    }
    restart->fn = do_no_restart_syscall;
    return futex_wait(uaddr, (unsigned int)restart->arg5, (u32)restart->arg1, tp, (u32)restart->arg4);
}

int futex_wake(u32 *uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
    if (!bitset)
        return -EINVAL;
    futex_key key = FUTEX_KEY_INIT;
    int ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, 0);
    if (ret)
        return ret;
    futex_hash_bucket *hb = hash_futex(&key);
    // The waiter counted itself before reading the word; the caller
    // changed the word before this call and the key lookup ended with a
    // full barrier, so no waiter is missed here.
    if (!atomic_read(&hb->waiters))
        goto out;
    {
        vx::spin_guard g(hb->lock);
        ret = wake_matching(hb, &key, nr_wake, bitset);
    }
out:
    put_futex_key(&key);
    return ret;
}

}  // extern "C"

namespace {

// Both keys of a two-word operation, the second for write access when rw2
// is set; on failure neither is held.
int get_futex_key_pair(u32 *uaddr1, u32 *uaddr2, unsigned int flags, futex_key *key1, futex_key *key2, int rw2)
{
    int ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, key1, 0);
    if (ret)
        return ret;
    ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, key2, rw2);
    if (ret)
        put_futex_key(key1);
    return ret;
}

// After a fault mended with the buckets unlocked: private keys still hold
// and only the locking is redone (true); shared ones are dropped to be
// looked up again (false).
bool keep_keys_after_fault(unsigned int flags, futex_key *key1, futex_key *key2)
{
    if (!(flags & FLAGS_SHARED))
        return true;
    put_futex_key(key2);
    put_futex_key(key1);
    return false;
}

// Decodes and applies a wake-op operation; the comparison's result (1 or 0)
// or an error.
int futex_atomic_op_inuser(int encoded_op, u32 *uaddr)
{
    int op = (encoded_op >> 28) & 7;
    int cmp = (encoded_op >> 24) & 15;
    int oparg = (encoded_op << 8) >> 20;
    int cmparg = (encoded_op << 20) >> 20;
    if (encoded_op & (8 << 28))
        oparg = 1 << oparg;
    u32 oldval;
    pagefault_disable();
    int ret = futex_atomic_op(op, (u32)oparg, uaddr, &oldval);
    pagefault_enable();
    if (ret)
        return ret;
    int old = (int)oldval;
    switch (cmp) {
    case 0: return old == cmparg;
    case 1: return old != cmparg;
    case 2: return old < cmparg;
    case 3: return old <= cmparg;
    case 4: return old > cmparg;
    case 5: return old >= cmparg;
    default: return -ENOSYS;
    }
}

int futex_wake_op(u32 *uaddr1, unsigned int flags, u32 *uaddr2, int nr_wake, int nr_wake2, int op)
{
    futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
    futex_hash_bucket *hb1, *hb2;
    int ret, op_ret;
retry:
    ret = get_futex_key_pair(uaddr1, uaddr2, flags, &key1, &key2, 1);
    if (ret)
        return ret;
    hb1 = hash_futex(&key1);
    hb2 = hash_futex(&key2);
retry_private:
    double_lock_hb(hb1, hb2);
    op_ret = futex_atomic_op_inuser(op, uaddr2);
    if (op_ret < 0) {
        double_unlock_hb(hb1, hb2);
        if (op_ret != -EFAULT) {
            ret = op_ret;
            goto out_put_keys;
        }
        ret = fault_in_user_writeable(uaddr2);
        if (ret)
            goto out_put_keys;
        if (keep_keys_after_fault(flags, &key1, &key2))
            goto retry_private;
        goto retry;
    }
    ret = wake_matching(hb1, &key1, nr_wake, FUTEX_BITSET_MATCH_ANY);
    if (ret >= 0 && op_ret > 0) {
        int op_woken = wake_matching(hb2, &key2, nr_wake2, FUTEX_BITSET_MATCH_ANY);
        ret = op_woken < 0 ? op_woken : ret + op_woken;
    }
    double_unlock_hb(hb1, hb2);
out_put_keys:
    put_futex_key(&key2);
    put_futex_key(&key1);
    return ret;
}

// Moves q from bucket 1 to the waiters of key2 in bucket 2.
void requeue_futex(futex_q *q, futex_hash_bucket *hb1, futex_hash_bucket *hb2, futex_key *key2)
{
    if (hb1 != hb2) {
        plist_del(&q->list, &hb1->chain);
        hb_waiters_dec(hb1);
        plist_add(&q->list, &hb2->chain);
        hb_waiters_inc(hb2);
        q->lock_ptr = &hb2->lock;
    }
    get_futex_key_refs(key2);
    q->key = *key2;
}

}  // namespace



// Priority-inheriting user locks. The word holds the owner's thread id;
// on contention the kernel mirrors the lock with a state holding an
// rt_mutex locked on the owner's behalf, so that waiters boost it.
struct futex_pi_state {
    struct list_head list;  // in the owner's pi_state_list
    struct rt_mutex pi_mutex;
    struct task_struct *owner;
    atomic_t refcount;
    struct futex_key key;
};

namespace {

int refill_pi_state_cache()
{
    if (current->pi_state_cache)
        return 0;
    auto *ps = static_cast<futex_pi_state *>(kzalloc(sizeof(futex_pi_state), GFP_KERNEL));
    if (!ps)
        return -ENOMEM;
    INIT_LIST_HEAD(&ps->list);
    ps->owner = nullptr;
    atomic_set(&ps->refcount, 1);
    ps->key = FUTEX_KEY_INIT;
    current->pi_state_cache = ps;
    return 0;
}

futex_pi_state *alloc_pi_state()
{
    futex_pi_state *ps = current->pi_state_cache;
    WARN_ON(!ps);
    current->pi_state_cache = nullptr;
    return ps;
}

void free_pi_state(futex_pi_state *ps)
{
    if (!atomic_dec_and_test(&ps->refcount))
        return;
    if (ps->owner) {
        unsigned long flags;
        raw_spin_lock_irqsave(&ps->owner->pi_lock, flags);
        list_del_init(&ps->list);
        raw_spin_unlock_irqrestore(&ps->owner->pi_lock, flags);
        rt_mutex_proxy_unlock(&ps->pi_mutex, ps->owner);
    }
    if (current->pi_state_cache) {
        kfree(ps);
    } else {
        ps->owner = nullptr;
        atomic_set(&ps->refcount, 1);
        current->pi_state_cache = ps;
    }
}

futex_q *futex_top_waiter(futex_hash_bucket *hb, const futex_key *key)
{
    futex_q *q;
    list_for_each_entry(q, &hb->chain.node_list, list.node_list)
    {
        if (match_futex(&q->key, key))
            return q;
    }
    return nullptr;
}

// Moves ps from its owner's list to newowner's; both pi_locks taken in turn.
void pi_state_move(futex_pi_state *ps, struct task_struct *newowner)
{
    unsigned long flags;
    if (ps->owner) {
        raw_spin_lock_irqsave(&ps->owner->pi_lock, flags);
        WARN_ON(list_empty(&ps->list));
        list_del_init(&ps->list);
        raw_spin_unlock_irqrestore(&ps->owner->pi_lock, flags);
    }
    raw_spin_lock_irqsave(&newowner->pi_lock, flags);
    WARN_ON(!list_empty(&ps->list));
    list_add(&ps->list, &newowner->pi_state_list);
    ps->owner = newowner;
    raw_spin_unlock_irqrestore(&newowner->pi_lock, flags);
}

int attach_to_pi_state(u32 uval, futex_pi_state *ps, futex_pi_state **out)
{
    int pid = (int)(uval & FUTEX_TID_MASK);
    if (!ps)
        return -EINVAL;
    WARN_ON(!atomic_read(&ps->refcount));
    bool accepted = false;
    if (uval & FUTEX_OWNER_DIED) {
        if (!ps->owner) {
            if (pid)
                return -EINVAL;
            accepted = true;
        } else if (!pid) {
            accepted = true;
        }
    } else if (!ps->owner) {
        return -EINVAL;
    }
    if (!accepted && pid != task_pid_vnr(ps->owner))
        return -EINVAL;
    atomic_inc(&ps->refcount);
    *out = ps;
    return 0;
}

int attach_to_pi_owner(u32 uval, futex_key *key, futex_pi_state **out)
{
    int pid = (int)(uval & FUTEX_TID_MASK);
    if (!pid)
        return -ESRCH;
    struct task_struct *p = get_task_by_vpid(pid);
    if (!p)
        return -ESRCH;
    if (p->flags & PF_KTHREAD) {
        put_task(p);
        return -EPERM;
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    if (p->flags & PF_EXITING) {
        int ret = (p->flags & PF_EXITPIDONE) ? -ESRCH : -EAGAIN;
        raw_spin_unlock_irqrestore(&p->pi_lock, flags);
        put_task(p);
        return ret;
    }
    futex_pi_state *ps = alloc_pi_state();
    rt_mutex_init_proxy_locked(&ps->pi_mutex, p);
    ps->key = *key;
    WARN_ON(!list_empty(&ps->list));
    list_add(&ps->list, &p->pi_state_list);
    ps->owner = p;
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    put_task(p);
    *out = ps;
    return 0;
}

// Bucket locked. 1: task took the futex; 0: it must block on *ps.
int futex_lock_pi_atomic(u32 *uaddr, futex_hash_bucket *hb, futex_key *key, futex_pi_state **ps,
                         struct task_struct *task, int set_waiters)
{
    u32 uval, curval;
    u32 vpid = (u32)task_pid_vnr(task);
    if (get_futex_value_locked(&uval, uaddr))
        return -EFAULT;
    if ((uval & FUTEX_TID_MASK) == vpid)
        return -EDEADLK;
    futex_q *top = futex_top_waiter(hb, key);
    if (top)
        return attach_to_pi_state(uval, static_cast<futex_pi_state *>(top->pi_state), ps);
    if (!(uval & FUTEX_TID_MASK)) {
        u32 nv = (uval & FUTEX_OWNER_DIED) | vpid;
        if (set_waiters)
            nv |= FUTEX_WAITERS;
        if (cmpxchg_futex_value_locked(&curval, uaddr, uval, nv))
            return -EFAULT;
        return curval == uval ? 1 : -EAGAIN;
    }
    if (cmpxchg_futex_value_locked(&curval, uaddr, uval, uval | FUTEX_WAITERS))
        return -EFAULT;
    if (curval != uval)
        return -EAGAIN;
    return attach_to_pi_owner(uval, key, ps);
}

// Writes newowner's id into the word and moves the state to it; bucket
// locked (dropped and retaken around a fault).
int fixup_pi_state_owner(u32 *uaddr, futex_q *q, struct task_struct *newowner)
{
    auto *ps = static_cast<futex_pi_state *>(q->pi_state);
    struct task_struct *oldowner = ps->owner;
    u32 newtid = (u32)task_pid_vnr(newowner) | FUTEX_WAITERS, uval, curval;
    if (!oldowner)
        newtid |= FUTEX_OWNER_DIED;
retry:
    if (get_futex_value_locked(&uval, uaddr))
        goto fault;
    for (;;) {
        u32 nv = (uval & FUTEX_OWNER_DIED) | newtid;
        if (cmpxchg_futex_value_locked(&curval, uaddr, uval, nv))
            goto fault;
        if (curval == uval)
            break;
        uval = curval;
    }
    pi_state_move(ps, newowner);
    return 0;
fault: {
    spinlock_t *lock_ptr = q->lock_ptr;
    spin_unlock(lock_ptr);
    int ret = fault_in_user_writeable(uaddr);
    spin_lock(lock_ptr);
    if (ps->owner != oldowner)
        return 0;
    if (ret)
        return ret;
    goto retry;
}
}

int fixup_owner(u32 *uaddr, futex_q *q, int locked)
{
    auto *ps = static_cast<futex_pi_state *>(q->pi_state);
    int ret = 0;
    if (locked) {
        if (ps->owner != current)
            ret = fixup_pi_state_owner(uaddr, q, current);
        return ret ? ret : 1;
    }
    if (ps->owner == current) {
        if (rt_mutex_trylock(&ps->pi_mutex))
            return 1;
        raw_spin_lock(&ps->pi_mutex.wait_lock);
        struct task_struct *owner = rt_mutex_owner(&ps->pi_mutex);
        if (!owner)
            owner = rt_mutex_next_owner(&ps->pi_mutex);
        raw_spin_unlock(&ps->pi_mutex.wait_lock);
        ret = fixup_pi_state_owner(uaddr, q, owner);
        return ret;
    }
    if (rt_mutex_owner(&ps->pi_mutex) == current)
        printk(KERN_ERR "fixup_owner: ret = %d pi-mutex: %p pi-state %p\n", 0,
               static_cast<void *>(ps->pi_mutex.owner), static_cast<void *>(ps->owner));
    return 0;
}

// Unlinks a PI waiter, drops its state and releases the bucket lock.
void unqueue_me_pi(futex_q *q)
{
    __unqueue_futex(q);
    free_pi_state(static_cast<futex_pi_state *>(q->pi_state));
    q->pi_state = nullptr;
    spin_unlock(q->lock_ptr);
}

}  // namespace


namespace {

// Hands the target to a requeue-PI waiter that got it: its key becomes the
// target's, it leaves its bucket and is woken as the owner.
void requeue_pi_wake_futex(futex_q *q, futex_key *key, futex_hash_bucket *hb)
{
    get_futex_key_refs(key);
    q->key = *key;
    __unqueue_futex(q);
    WARN_ON(!q->rt_waiter);
    q->rt_waiter = nullptr;
    q->lock_ptr = &hb->lock;
    wake_up_state(q->task, TASK_NORMAL);
}

// Both buckets locked. The top waiter of key1 takes the target if it is
// free: its thread id (positive); 0 when it must block (with *ps the
// state to block on, or none when nobody waits).
int futex_proxy_trylock_atomic(u32 *pifutex, futex_hash_bucket *hb1, futex_hash_bucket *hb2, futex_key *key1,
                               futex_key *key2, futex_pi_state **ps, int set_waiters)
{
    u32 curval;
    if (get_futex_value_locked(&curval, pifutex))
        return -EFAULT;
    futex_q *top = futex_top_waiter(hb1, key1);
    if (!top)
        return 0;
    if (!top->requeue_pi_key || !match_futex(top->requeue_pi_key, key2))
        return -EINVAL;
    int ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top->task, set_waiters);
    if (ret == 1) {
        int vpid = task_pid_vnr(top->task);
        requeue_pi_wake_futex(top, key2, hb2);
        return vpid;
    }
    return ret;
}

// The state of the PI futex whose owner's id is uval: a waiter's, or a new
// one attached to the owner.
int lookup_pi_state(u32 uval, futex_hash_bucket *hb, futex_key *key, futex_pi_state **ps)
{
    futex_q *top = futex_top_waiter(hb, key);
    if (top)
        return attach_to_pi_state(uval, static_cast<futex_pi_state *>(top->pi_state), ps);
    return attach_to_pi_owner(uval, key, ps);
}

// A requeue-PI waiter woke up: unless a requeue moved it to the target
// (its key is the target's), it leaves its bucket with the reason.
int handle_early_requeue_pi_wakeup(futex_hash_bucket *hb, futex_q *q, futex_key *key2, hrtimer_sleeper *timeout)
{
    if (match_futex(&q->key, key2))
        return 0;
    WARN_ON(q->lock_ptr && &hb->lock != q->lock_ptr);
    plist_del(&q->list, &hb->chain);
    hb_waiters_dec(hb);
    if (timeout && !timeout->task)
        return -ETIMEDOUT;
    if (signal_pending(current))
        return -ERESTARTNOINTR;
    return -EWOULDBLOCK;
}

}  // namespace

extern "C" {

int futex_requeue(u32 *uaddr1, unsigned int flags, u32 *uaddr2, int nr_wake, int nr_requeue,
                  u32 *cmpval, int requeue_pi)
{
    futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
    int drop_count = 0, task_count = 0, ret;
    futex_hash_bucket *hb1, *hb2;
    futex_pi_state *pi_state = nullptr;
    if (requeue_pi) {
        // The waiters were told which word they end on; moving them onto
        // the one they sleep on makes no sense.
        if (uaddr1 == uaddr2)
            return -EINVAL;
        if (refill_pi_state_cache())
            return -ENOMEM;
        // Only the top waiter may take the lock at once; the others block
        // on it.
        if (nr_wake != 1)
            return -EINVAL;
    }
retry:
    ret = get_futex_key_pair(uaddr1, uaddr2, flags, &key1, &key2, requeue_pi ? 1 : 0);
    if (ret)
        return ret;
    if (requeue_pi && match_futex(&key1, &key2)) {
        ret = -EINVAL;
        goto out_put_keys;
    }
    hb1 = hash_futex(&key1);
    hb2 = hash_futex(&key2);
retry_private:
    hb_waiters_inc(hb2);
    double_lock_hb(hb1, hb2);
    if (cmpval) {
        u32 curval;
        ret = get_futex_value_locked(&curval, uaddr1);
        if (ret) {
            double_unlock_hb(hb1, hb2);
            hb_waiters_dec(hb2);
            ret = get_user(curval, uaddr1);
            if (ret)
                goto out_put_keys;
            if (keep_keys_after_fault(flags, &key1, &key2))
                goto retry_private;
            goto retry;
        }
        if (curval != *cmpval) {
            ret = -EAGAIN;
            goto out_unlock;
        }
    }
    if (requeue_pi && task_count - nr_wake < nr_requeue) {
        // Try to give the target to the top waiter at once; then find or
        // make the state the others block on.
        ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, nr_requeue);
        if (ret > 0) {
            WARN_ON(pi_state);
            drop_count++;
            task_count++;
            ret = lookup_pi_state((u32)ret, hb2, &key2, &pi_state);
        }
        switch (ret) {
        case 0:
            break;
        case -EFAULT:
        case -EAGAIN:
            // Release everything; then make the target writable, or (the
            // owner is exiting or the word changed) let others run, and
            // try again.
            if (pi_state)
                free_pi_state(pi_state);
            pi_state = nullptr;
            double_unlock_hb(hb1, hb2);
            hb_waiters_dec(hb2);
            put_futex_key(&key2);
            put_futex_key(&key1);
            if (ret == -EFAULT) {
                ret = fault_in_user_writeable(uaddr2);
                if (ret)
                    return ret;
            } else {
                cond_resched();
            }
            goto retry;
        default:
            goto out_unlock;
        }
    }
    {
        futex_q *q, *next;
        list_for_each_entry_safe(q, next, &hb1->chain.node_list, list.node_list)
        {
            if (task_count - nr_wake >= nr_requeue)
                break;
            if (!match_futex(&q->key, &key1))
                continue;
            // A plain waiter is never handed to a PI futex, nor a PI
            // waiter woken or moved like a plain one.
            if (requeue_pi ? (!q->rt_waiter || q->pi_state) : (q->pi_state || q->rt_waiter)) {
                ret = -EINVAL;
                break;
            }
            if (++task_count <= nr_wake && !requeue_pi) {
                wake_futex(q);
                continue;
            }
            if (requeue_pi && (!q->requeue_pi_key || !match_futex(q->requeue_pi_key, &key2))) {
                ret = -EINVAL;
                break;
            }
            if (requeue_pi) {
                atomic_inc(&pi_state->refcount);
                q->pi_state = pi_state;
                int r = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, static_cast<rt_mutex_waiter *>(q->rt_waiter),
                                                  q->task);
                if (r == 1) {
                    requeue_pi_wake_futex(q, &key2, hb2);
                    drop_count++;
                    continue;
                }
                if (r) {
                    q->pi_state = nullptr;
                    free_pi_state(pi_state);
                    ret = r;
                    break;
                }
            }
            requeue_futex(q, hb1, hb2, &key2);
            drop_count++;
        }
    }
out_unlock:
    if (pi_state)
        free_pi_state(pi_state);
    double_unlock_hb(hb1, hb2);
    hb_waiters_dec(hb2);
    // Each moved waiter took a reference on key2; the one on key1 it held
    // goes here, outside the locks (the last drop may free).
    while (--drop_count >= 0)
        drop_futex_key_refs(&key1);
out_put_keys:
    put_futex_key(&key2);
    put_futex_key(&key1);
    return ret ? ret : task_count;
}


// Waits on uaddr to be requeued onto the PI futex uaddr2 and returns as
// its owner.
int futex_wait_requeue_pi(u32 *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset, u32 *uaddr2)
{
    if (uaddr == uaddr2)
        return -EINVAL;
    if (!bitset)
        return -EINVAL;
    hrtimer_sleeper timeout, *to = setup_timeout(&timeout, abs_time, flags, current->timer_slack_ns);
    struct rt_mutex_waiter rt_waiter;
    rt_mutex_init_waiter(&rt_waiter);
    futex_key key2 = FUTEX_KEY_INIT;
    futex_hash_bucket *hb;
    futex_q q;
    futex_q_init(&q);
    struct rt_mutex *pi_mutex = nullptr;
    int ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, 1);
    if (ret)
        goto out;
    q.bitset = bitset;
    q.rt_waiter = &rt_waiter;
    q.requeue_pi_key = &key2;
    ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
    if (ret)
        goto out_key2;
    if (match_futex(&q.key, &key2)) {
        queue_unlock(hb);
        ret = -EINVAL;
        goto out_put_keys;
    }
    futex_wait_queue_me(hb, &q, to);
    spin_lock(&hb->lock);
    ret = handle_early_requeue_pi_wakeup(hb, &q, &key2, to);
    spin_unlock(&hb->lock);
    if (ret)
        goto out_put_keys;
    if (!q.rt_waiter) {
        // The requeue took the target for this task.
        if (q.pi_state) {
            auto *ps = static_cast<futex_pi_state *>(q.pi_state);
            spin_lock(q.lock_ptr);
            if (ps->owner != current)
                ret = fixup_pi_state_owner(uaddr2, &q, current);
            q.pi_state = nullptr;
            free_pi_state(ps);
            spin_unlock(q.lock_ptr);
        }
    } else {
        // Blocked on the target's rt_mutex by the requeue: finish the lock.
        auto *ps = static_cast<futex_pi_state *>(q.pi_state);
        WARN_ON(!ps);
        pi_mutex = &ps->pi_mutex;
        ret = rt_mutex_finish_proxy_lock(pi_mutex, to, &rt_waiter);
        spin_lock(q.lock_ptr);
        int res = fixup_owner(uaddr2, &q, !ret);
        if (res)
            ret = res < 0 ? res : 0;
        if (ret == -EFAULT && rt_mutex_owner(pi_mutex) == current)
            rt_mutex_unlock(pi_mutex);
        unqueue_me_pi(&q);
    }
    // Already requeued, the wait cannot be restarted on uaddr.
    if (ret == -EINTR)
        ret = -EWOULDBLOCK;
out_put_keys:
    put_futex_key(&q.key);
out_key2:
    put_futex_key(&key2);
out:
    if (to)
        hrtimer_cancel(&to->timer);
    return ret;
}

}  // extern "C"

extern "C" {

int futex_lock_pi(u32 *uaddr, unsigned int flags, ktime_t *deadline, int trylock)
{
    hrtimer_sleeper timeout, *to = nullptr;
    futex_hash_bucket *hb;
    futex_q q;
    futex_q_init(&q);
    int res, ret;
    if (refill_pi_state_cache())
        return -ENOMEM;
    if (deadline) {
        to = &timeout;
        hrtimer_init(&to->timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
        hrtimer_init_sleeper(to, current);
        to->timer._softexpires = to->timer.node.expires = *deadline;
    }
    futex_pi_state *ps;
retry:
    ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q.key, 1);
    if (ret)
        goto out;
retry_private:
    hb = queue_lock(&q);
    ps = nullptr;
    ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &ps, current, 0);
    if (ret) {
        switch (ret) {
        case 1:
            ret = 0;
            goto out_unlock_put_key;
        case -EFAULT:
            queue_unlock(hb);
            ret = fault_in_user_writeable(uaddr);
            if (ret)
                goto out_put_key;
            if (!(flags & FLAGS_SHARED))
                goto retry_private;
            put_futex_key(&q.key);
            goto retry;
        case -EAGAIN:
            queue_unlock(hb);
            put_futex_key(&q.key);
            cond_resched();
            goto retry;
        default:
            goto out_unlock_put_key;
        }
    }
    q.pi_state = ps;
    WARN_ON(!q.pi_state);
    queue_me(&q, hb);
    if (!trylock) {
        ret = rt_mutex_timed_futex_lock(&ps->pi_mutex, to);
    } else {
        ret = rt_mutex_trylock(&ps->pi_mutex);
        ret = ret ? 0 : -EWOULDBLOCK;
    }
    spin_lock(q.lock_ptr);
    res = fixup_owner(uaddr, &q, !ret);
    if (res)
        ret = res > 0 ? 0 : res;
    if (ret && rt_mutex_owner(&ps->pi_mutex) == current)
        rt_mutex_unlock(&ps->pi_mutex);
    unqueue_me_pi(&q);
    goto out_put_key;
out_unlock_put_key:
    queue_unlock(hb);
out_put_key:
    put_futex_key(&q.key);
out:
    if (to)
        hrtimer_cancel(&to->timer);
    return ret != -EINTR ? ret : -ERESTARTNOINTR;
}

int futex_unlock_pi(u32 *uaddr, unsigned int flags)
{
    futex_key key = FUTEX_KEY_INIT;
    u32 uval, curval, vpid = (u32)task_pid_vnr(current);
    int ret;
retry:
    if (get_user(uval, uaddr))
        return -EFAULT;
    if ((uval & FUTEX_TID_MASK) != vpid)
        return -EPERM;
    ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, 1);
    if (ret)
        return ret;
    {
        futex_hash_bucket *hb = hash_futex(&key);
        spin_lock(&hb->lock);
        futex_q *top = futex_top_waiter(hb, &key);
        if (top) {
            auto *ps = static_cast<futex_pi_state *>(top->pi_state);
            if (!ps || ps->owner != current) {
                ret = -EINVAL;
                goto out_unlock;
            }
            raw_spin_lock(&ps->pi_mutex.wait_lock);
            struct task_struct *newowner = rt_mutex_next_owner(&ps->pi_mutex);
            if (!newowner)
                newowner = top->task;
            u32 nv = FUTEX_WAITERS | (u32)task_pid_vnr(newowner);
            if (cmpxchg_futex_value_locked(&curval, uaddr, uval, nv)) {
                raw_spin_unlock(&ps->pi_mutex.wait_lock);
                goto fault;
            }
            if (curval != uval) {
                raw_spin_unlock(&ps->pi_mutex.wait_lock);
                if ((curval & FUTEX_TID_MASK) == (uval & FUTEX_TID_MASK)) {
                    spin_unlock(&hb->lock);
                    put_futex_key(&key);
                    goto retry;
                }
                ret = -EINVAL;
                goto out_unlock;
            }
            pi_state_move(ps, newowner);
            raw_spin_unlock(&ps->pi_mutex.wait_lock);
            rt_mutex_unlock(&ps->pi_mutex);
            ret = 0;
            goto out_unlock;
        }
        if (cmpxchg_futex_value_locked(&curval, uaddr, uval, 0))
            goto fault;
        ret = curval == uval ? 0 : -EAGAIN;
    out_unlock:
        spin_unlock(&hb->lock);
        put_futex_key(&key);
        return ret;
    fault:
        spin_unlock(&hb->lock);
        put_futex_key(&key);
        ret = fault_in_user_writeable(uaddr);
        if (ret)
            return ret;
        goto retry;
    }
}

// The task leaves its address space: every PI futex it still owns goes to
// its top waiter, which finds the owner-died bit when fixing the word.
void exit_pi_state_list(struct task_struct *curr)
{
    if (!futex_cmpxchg_enabled)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&curr->pi_lock, flags);
    while (!list_empty(&curr->pi_state_list)) {
        struct list_head *next = curr->pi_state_list.next;
        futex_pi_state *ps = list_entry(next, futex_pi_state, list);
        futex_key key = ps->key;
        futex_hash_bucket *hb = hash_futex(&key);
        raw_spin_unlock_irqrestore(&curr->pi_lock, flags);
        spin_lock(&hb->lock);
        raw_spin_lock_irqsave(&curr->pi_lock, flags);
        if (next != curr->pi_state_list.next) {
            spin_unlock(&hb->lock);
            continue;
        }
        WARN_ON(ps->owner != curr);
        WARN_ON(list_empty(&ps->list));
        list_del_init(&ps->list);
        ps->owner = nullptr;
        raw_spin_unlock_irqrestore(&curr->pi_lock, flags);
        rt_mutex_unlock(&ps->pi_mutex);
        spin_unlock(&hb->lock);
        raw_spin_lock_irqsave(&curr->pi_lock, flags);
    }
    raw_spin_unlock_irqrestore(&curr->pi_lock, flags);
}

long do_futex(u32 *uaddr, int op, u32 val, ktime_t *timeout, u32 *uaddr2, u32 val2, u32 val3)
{
    int cmd = op & FUTEX_CMD_MASK;
    unsigned int flags = 0;
    if (!(op & FUTEX_PRIVATE_FLAG))
        flags |= FLAGS_SHARED;
    if (op & FUTEX_CLOCK_REALTIME) {
        flags |= FLAGS_CLOCKRT;
        if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI)
            return -ENOSYS;
    }
    switch (cmd) {
    case FUTEX_WAIT:
        val3 = FUTEX_BITSET_MATCH_ANY;
        [[fallthrough]];
    case FUTEX_WAIT_BITSET:
        return futex_wait(uaddr, flags, val, timeout, val3);
    case FUTEX_WAKE:
        val3 = FUTEX_BITSET_MATCH_ANY;
        [[fallthrough]];
    case FUTEX_WAKE_BITSET:
        return futex_wake(uaddr, flags, (int)val, val3);
    case FUTEX_REQUEUE:
        return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, nullptr, 0);
    case FUTEX_CMP_REQUEUE:
        return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 0);
    case FUTEX_WAKE_OP:
        return futex_wake_op(uaddr, flags, uaddr2, (int)val, (int)val2, (int)val3);
    case FUTEX_LOCK_PI:
    case FUTEX_UNLOCK_PI:
    case FUTEX_TRYLOCK_PI:
    case FUTEX_WAIT_REQUEUE_PI:
    case FUTEX_CMP_REQUEUE_PI:
        if (!futex_cmpxchg_enabled)
            return -ENOSYS;
        break;
    default:
        break;
    }
    switch (cmd) {
    case FUTEX_LOCK_PI:
        return futex_lock_pi(uaddr, flags, timeout, 0);
    case FUTEX_UNLOCK_PI:
        return futex_unlock_pi(uaddr, flags);
    case FUTEX_TRYLOCK_PI:
        return futex_lock_pi(uaddr, flags, nullptr, 1);
    case FUTEX_WAIT_REQUEUE_PI:
        val3 = FUTEX_BITSET_MATCH_ANY;
        return futex_wait_requeue_pi(uaddr, flags, val, timeout, val3, uaddr2);
    case FUTEX_CMP_REQUEUE_PI:
        return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 1);
    default:
        return -ENOSYS;
    }
}

long sys_futex(u32 *uaddr, int op, u32 val, struct timespec *utime, u32 *uaddr2, u32 val3)
{
    int cmd = op & FUTEX_CMD_MASK;
    ktime_t t, *tp = nullptr;
    u32 val2 = 0;
    if (utime && (cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET ||
                  cmd == FUTEX_WAIT_REQUEUE_PI)) {
        struct timespec ts;
        if (copy_from_user(&ts, utime, sizeof(ts)))
            return -EFAULT;
        if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= (long)NSEC_PER_SEC)
            return -EINVAL;
        t = ktime_set(ts.tv_sec, ts.tv_nsec);
        if (cmd == FUTEX_WAIT)
            t = ktime_add_safe(ktime_get(), t);
        tp = &t;
    }
    // For the requeue and wake-op commands the timeout argument is a count.
    if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI || cmd == FUTEX_WAKE_OP)
        val2 = (u32)(unsigned long)utime;
    return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}

long SyS_futex(u32 *uaddr, int op, u32 val, struct timespec *utime, u32 *uaddr2, u32 val3)
    __attribute__((alias("sys_futex")));

long sys_set_robust_list(struct robust_list_head *head, size_t len)
{
    if (!futex_cmpxchg_enabled)
        return -ENOSYS;
    if (len != sizeof(*head))
        return -EINVAL;
    current->robust_list = head;
    return 0;
}

long SyS_set_robust_list(struct robust_list_head *head, size_t len) __attribute__((alias("sys_set_robust_list")));

long sys_get_robust_list(int pid, struct robust_list_head **head_ptr, size_t *len_ptr)
{
    if (!futex_cmpxchg_enabled)
        return -ENOSYS;
    struct robust_list_head *head;
    if (!pid) {
        head = current->robust_list;
    } else {
        struct task_struct *p = get_task_by_vpid(pid);
        if (!p)
            return -ESRCH;
        bool ok = ptrace_may_access(p, PTRACE_MODE_READ | PTRACE_MODE_REALCREDS);
        head = p->robust_list;
        put_task(p);
        if (!ok)
            return -EPERM;
    }
    if (put_user((size_t)sizeof(*head), len_ptr))
        return -EFAULT;
    return put_user(head, head_ptr) ? -EFAULT : 0;
}

long SyS_get_robust_list(int pid, struct robust_list_head **head_ptr, size_t *len_ptr)
    __attribute__((alias("sys_get_robust_list")));

// A robust lock held by a dying thread: mark it owner-died and, if others
// wait on it, wake one to find out.
int handle_futex_death(u32 *uaddr, struct task_struct *curr, int pi)
{
    u32 uval, nval, mval;
retry:
    if (get_user(uval, uaddr))
        return -1;
    if ((uval & FUTEX_TID_MASK) != (u32)task_pid_vnr(curr))
        return 0;
    mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
    if (cmpxchg_futex_value_locked(&nval, uaddr, uval, mval)) {
        if (fault_in_user_writeable(uaddr))
            return -1;
        goto retry;
    }
    if (nval != uval)
        goto retry;
    if (!pi && (uval & FUTEX_WAITERS))
        futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
    return 0;
}

}  // extern "C"

namespace {

// Reads one list pointer; bit 0 of it says the entry is a PI futex.
int fetch_robust_entry(struct robust_list **entry, struct robust_list **head, unsigned int *pi)
{
    unsigned long uentry;
    if (get_user(uentry, reinterpret_cast<unsigned long *>(head)))
        return -EFAULT;
    *entry = reinterpret_cast<struct robust_list *>(uentry & ~1ul);
    *pi = uentry & 1;
    return 0;
}

}  // namespace

extern "C" {

void exit_robust_list(struct task_struct *curr)
{
    struct robust_list_head *head = curr->robust_list;
    struct robust_list *entry, *next_entry, *pending;
    unsigned int limit = ROBUST_LIST_LIMIT, pi, pip, next_pi;
    long futex_offset;
    if (!futex_cmpxchg_enabled)
        return;
    if (fetch_robust_entry(&entry, &head->list.next, &pi))
        return;
    if (get_user(futex_offset, &head->futex_offset))
        return;
    if (fetch_robust_entry(&pending, &head->list_op_pending, &pip))
        return;
    next_entry = nullptr;
    while (entry != &head->list) {
        // The next pointer first: the death handling may free the entry.
        int rc = fetch_robust_entry(&next_entry, &entry->next, &next_pi);
        if (entry != pending) {
            if (handle_futex_death(reinterpret_cast<u32 *>((char *)entry + futex_offset), curr, pi))
                return;
        }
        if (rc)
            return;
        entry = next_entry;
        pi = next_pi;
        if (!--limit)
            break;
        cond_resched();
    }
    if (pending)
        handle_futex_death(reinterpret_cast<u32 *>((char *)pending + futex_offset), curr, pip);
}

int futex_init(void)
{
    unsigned long want = 256ul * (unsigned long)__builtin_popcountl(cpu_possible_mask->bits[0]), size = 1;
    while (size < want)
        size <<= 1;
    unsigned int shift;
    futex_queues = static_cast<futex_hash_bucket *>(alloc_large_system_hash(
        "futex", sizeof(*futex_queues), size, 0, size < 256 ? 2 : 0, &shift, nullptr, size, size));
    futex_hashsize = 1ul << shift;
    // The null user address faults cleanly only when the access itself
    // works: that proves compare-and-exchange on user words.
    u32 curval;
    if (cmpxchg_futex_value_locked(&curval, nullptr, 0, 0) == -EFAULT)
        futex_cmpxchg_enabled = 1;
    for (unsigned long i = 0; i < futex_hashsize; i++) {
        atomic_set(&futex_queues[i].waiters, 0);
        plist_head_init(&futex_queues[i].chain);
        spin_lock_init(&futex_queues[i].lock);
    }
    return 0;
}
device_initcall(futex_init);

}  // extern "C"
