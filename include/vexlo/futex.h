/* Futexes inside the kernel: keys, hash buckets, waiters, and the calls
 * process exit makes. */
#pragma once

#include <uapi/asm/futex.h>
#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/ktime.h>
#include <vexlo/plist.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

struct task_struct;
struct restart_block;
struct timespec;

/* Names a futex word independently of its mapping. The low two bits of
 * offset give the kind: 0 private (no reference), 1 inode (the inode held),
 * 2 address space (its mm_count held). */
struct futex_key {
    unsigned long word;  // page-aligned address, or the page's index in its file
    void *ptr;           // the address space or the inode
    int offset;
};

/* One slot of the hash table, on its own cache line. */
struct futex_hash_bucket {
    atomic_t waiters;  // queued or about to queue
    spinlock_t lock;   // guards chain and every futex_q on it
    struct plist_head chain;
} __attribute__((aligned(64)));

/* A waiter, on its task's stack. */
struct futex_q {
    struct plist_node list;
    struct task_struct *task;
    spinlock_t *lock_ptr;  // the bucket lock; null once a waker unlinked it
    struct futex_key key;
    void *pi_state;
    void *rt_waiter;
    struct futex_key *requeue_pi_key;
    u32 bitset;
};

__BEGIN_C
extern int futex_cmpxchg_enabled;
extern struct futex_hash_bucket *futex_queues;
extern unsigned long futex_hashsize;

int futex_init(void);
long sys_futex(u32 *uaddr, int op, u32 val, struct timespec *utime, u32 *uaddr2, u32 val3);
long do_futex(u32 *uaddr, int op, u32 val, ktime_t *timeout, u32 *uaddr2, u32 val2, u32 val3);
int futex_wait(u32 *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset);
int futex_wake(u32 *uaddr, unsigned int flags, int nr_wake, u32 bitset);
int futex_requeue(u32 *uaddr1, unsigned int flags, u32 *uaddr2, int nr_wake, int nr_requeue, u32 *cmpval,
                  int requeue_pi);
long futex_wait_restart(struct restart_block *restart);
int futex_wait_requeue_pi(u32 *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset, u32 *uaddr2);
long sys_set_robust_list(struct robust_list_head *head, size_t len);
long sys_get_robust_list(int pid, struct robust_list_head **head_ptr, size_t *len_ptr);
void exit_robust_list(struct task_struct *curr);
int handle_futex_death(u32 *uaddr, struct task_struct *curr, int pi);
void exit_pi_state_list(struct task_struct *curr);
__END_C
