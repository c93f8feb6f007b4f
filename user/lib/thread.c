/* Threads: each gets a mapped stack; the kernel sets its id in t->tid as it
 * starts and clears it (waking a futex waiter) when it exits, which is what
 * thread_join waits for. */
#include <errno.h>
#include <sys/mman.h>
#include <thread.h>

#define THREAD_STACK (16 * 1024)

long futex(volatile int *uaddr, int op, int val, const struct timespec *timeout, volatile int *uaddr2, int val3)
{
    long r = __syscall(__NR_futex, (long)uaddr, op, val, (long)timeout, (long)uaddr2, val3, 0);
    if (r < 0 && r >= -4095) {
        errno = (int)-r;
        return -1;
    }
    return r;
}

static int thread_entry(void *p)
{
    struct thread *t = p;
    t->result = t->fn(t->arg);
    return t->result;
}

int thread_start(struct thread *t, int (*fn)(void *), void *arg, void *tls)
{
    t->stack = mmap(0, THREAD_STACK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (t->stack == MAP_FAILED)
        return -1;
    t->fn = fn;
    t->arg = arg;
    t->result = 0;
    unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
                          CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
    long r = __clone(thread_entry, (char *)t->stack + THREAD_STACK, flags, t, (int *)&t->tid, tls, (int *)&t->tid);
    if (r < 0) {
        munmap(t->stack, THREAD_STACK);
        errno = (int)-r;
        return -1;
    }
    return 0;
}

int thread_join(struct thread *t)
{
    int tid;
    while ((tid = t->tid) != 0)
        futex(&t->tid, FUTEX_WAIT, tid, 0, 0, 0);
    munmap(t->stack, THREAD_STACK);
    return t->result;
}
