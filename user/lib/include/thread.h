/* Threads of one process (clone with a shared address space, descriptors,
 * handlers and thread group) and the futex call they synchronise with. */
#ifndef _ULIB_THREAD_H
#define _ULIB_THREAD_H

#include <uapi/asm/futex.h>
#include <unistd.h>

/* The raw clone: the child runs fn(arg) on stack (its top) and exits with
 * the result. Returns the child's id or -error. */
long __clone(int (*fn)(void *), void *stack, unsigned long flags, void *arg, int *ptid, void *tls, int *ctid);

/* futex(2) as the kernel has it: the result, or -1 with errno set. */
long futex(volatile int *uaddr, int op, int val, const struct timespec *timeout, volatile int *uaddr2, int val3);

struct thread {
    volatile int tid; /* the thread's id; 0 once it has exited */
    void *stack;
    int (*fn)(void *);
    void *arg;
    int result;
};

/* Starts fn(arg) in a new thread whose thread pointer is tls; 0 or -1. */
int thread_start(struct thread *t, int (*fn)(void *), void *arg, void *tls);
/* Waits until the thread has exited; its result. */
int thread_join(struct thread *t);

#endif
