/* Sleepable RCU: each domain has its own grace periods, detected from
 * per-processor reader counts, so its readers may sleep. */
#pragma once

#include <vexlo/rcupdate.h>
#include <vexlo/spinlock.h>
#include <vexlo/workqueue.h>

struct srcu_struct_array {
    unsigned long c[2];    /* readers inside, per index */
    unsigned long seq[2];  /* reader entries, per index */
};

struct rcu_batch {
    struct rcu_head *head, **tail;
};

struct srcu_struct {
    unsigned long completed;  /* low bit: the index new readers use */
    struct srcu_struct_array *per_cpu_ref;  /* [NR_CPUS] */
    spinlock_t queue_lock;  /* guards batch_queue and running */
    bool running;
    struct rcu_batch batch_queue, batch_check0, batch_check1, batch_done;
    struct delayed_work work;
};

__BEGIN_C
int init_srcu_struct(struct srcu_struct *sp);
void cleanup_srcu_struct(struct srcu_struct *sp);
int __srcu_read_lock(struct srcu_struct *sp);
void __srcu_read_unlock(struct srcu_struct *sp, int idx);
void call_srcu(struct srcu_struct *sp, struct rcu_head *head, rcu_callback_t func);
void synchronize_srcu(struct srcu_struct *sp);
void synchronize_srcu_expedited(struct srcu_struct *sp);
void srcu_barrier(struct srcu_struct *sp);
unsigned long srcu_batches_completed(struct srcu_struct *sp);
void process_srcu(struct work_struct *work);
__END_C

static inline int srcu_read_lock(struct srcu_struct *sp) { return __srcu_read_lock(sp); }
static inline void srcu_read_unlock(struct srcu_struct *sp, int idx) { __srcu_read_unlock(sp, idx); }
