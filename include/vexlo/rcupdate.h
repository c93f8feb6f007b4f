/* Read-copy-update: readers run without locks; writers publish with
 * rcu_assign_pointer and free removed objects only after a grace period
 * (every processor has passed a quiescent state). */
#pragma once

#include <asm/barrier.h>
#include <vexlo/compiler.h>
#include <vexlo/preempt.h>
#include <vexlo/types.h>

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
void synchronize_rcu_bh(void);
void synchronize_rcu_expedited(void);
void synchronize_sched_expedited(void);
void rcu_barrier_bh(void);
void rcu_barrier_sched(void);
unsigned long get_state_synchronize_rcu(void);
void cond_synchronize_rcu(unsigned long oldstate);
void rcu_note_context_switch(void);
void rcu_check_callbacks(int user);
void rcu_all_qs(void);
void rcu_sched_qs(void);
void rcu_bh_qs(void);
void rcu_idle_enter(void);
void rcu_idle_exit(void);
void rcu_irq_enter(void);
void rcu_irq_exit(void);
void rcu_nmi_enter(void);
void rcu_nmi_exit(void);
bool rcu_is_watching(void);
bool __rcu_is_watching(void);
int rcu_needs_cpu(u64 basemono, u64 *nextevt);
unsigned long rcu_batches_started(void);
unsigned long rcu_batches_started_sched(void);
unsigned long rcu_batches_started_bh(void);
unsigned long rcu_batches_completed(void);
unsigned long rcu_batches_completed_sched(void);
unsigned long rcu_batches_completed_bh(void);
void wait_rcu_gp(void (*crf)(struct rcu_head *head, rcu_callback_t func));
void wakeme_after_rcu(struct rcu_head *head);
bool rcu_gp_is_expedited(void);
void rcu_expedite_gp(void);
void rcu_unexpedite_gp(void);
void exit_rcu(void);
void rcu_cpu_stall_reset(void);
void rcu_sysrq_start(void);
void rcu_sysrq_end(void);
void show_rcu_gp_kthreads(void);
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
