/* Host RCU for the hash table's host tests: callbacks wait until
 * host_rcu_barrier, which the tests call outside every read section. */
#pragma once
#include <asm/barrier.h>
#include <vexlo/compiler.h>
struct rcu_head {
    struct rcu_head *next;
    void (*func)(struct rcu_head *head);
};
typedef void (*rcu_callback_t)(struct rcu_head *head);
extern int host_rcu_readers;
void call_rcu_sched(struct rcu_head *head, rcu_callback_t func);
void host_rcu_barrier(void);
static inline void rcu_read_lock(void) { host_rcu_readers++; }
static inline void rcu_read_unlock(void) { host_rcu_readers--; }
#define rcu_dereference(p) READ_ONCE(p)
#define rcu_assign_pointer(p, v) \
    do {                         \
        smp_wmb();               \
        WRITE_ONCE((p), (v));    \
    } while (0)
#define RCU_INIT_POINTER(p, v) WRITE_ONCE((p), (v))
