/* Read-copy-update: readers run without locks; writers publish with
 * rcu_assign_pointer and free removed objects only after a grace period
 * (every processor has passed a quiescent state). */
#pragma once

#include <asm/barrier.h>
#include <vexlo/compiler.h>
#include <vexlo/preempt.h>

struct rcu_head {
    struct rcu_head *next;
    void (*func)(struct rcu_head *head);
};
typedef void (*rcu_callback_t)(struct rcu_head *head);

__BEGIN_C
void call_rcu(struct rcu_head *head, rcu_callback_t func);
void call_rcu_sched(struct rcu_head *head, rcu_callback_t func);
void call_rcu_bh(struct rcu_head *head, rcu_callback_t func);
void synchronize_rcu(void);
void synchronize_sched(void);
void rcu_barrier(void);
void kfree_call_rcu(struct rcu_head *head, rcu_callback_t func);
void rcu_init(void);
void rcu_scheduler_starting(void);
__END_C

/* Without kernel preemption a read-side section is a region that does not
 * sleep; the count only documents it. */
static inline void rcu_read_lock(void) { barrier(); }
static inline void rcu_read_unlock(void) { barrier(); }
static inline void rcu_read_lock_sched(void) { preempt_disable(); }
static inline void rcu_read_unlock_sched(void) { preempt_enable(); }
static inline void rcu_read_lock_bh(void) { local_bh_disable(); }
static inline void rcu_read_unlock_bh(void) { local_bh_enable(); }

#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_dereference_check(p, c) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_dereference_sched(p) READ_ONCE(p)
#define rcu_dereference_bh(p) READ_ONCE(p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) \
    do {                         \
        smp_wmb();               \
        WRITE_ONCE((p), (v));    \
    } while (0)
#define RCU_INIT_POINTER(p, v) WRITE_ONCE((p), (v))

/* Frees the object that embeds the head after a grace period. */
#define kfree_rcu(ptr, field) \
    kfree_call_rcu(&(ptr)->field, (rcu_callback_t)(unsigned long)__builtin_offsetof(__typeof__(*(ptr)), field))
