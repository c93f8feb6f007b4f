/* Futexes from user space: threads of one process (clone with a shared
 * address space and thread pointer) and processes sharing a page, waiting,
 * waking, requeueing and wake-op, timeouts and signals, and robust lists. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <tap.h>
#include <thread.h>
#include <unistd.h>

#include "util.h"

/* The raw call: the result or -error (threads share errno). */
static long fx(volatile int *uaddr, int op, int val, const void *timeout, volatile int *uaddr2, int val3)
{
    return __syscall(__NR_futex, (long)uaddr, op, val, (long)timeout, (long)uaddr2, val3, 0);
}

/* A waiter thread: waits on word (value 0) with a mask, and records what
 * the call returned and that it has returned. */
struct waiter {
    volatile int *word;
    int op;
    unsigned int mask;
    volatile int started, done;
    long result;
    struct thread t;
};

static volatile int ready;

static int wait_thread(void *p)
{
    struct waiter *w = p;
    __atomic_add_fetch(&ready, 1, __ATOMIC_SEQ_CST);
    w->started = 1;
    w->result = fx(w->word, w->op, 0, 0, 0, (int)w->mask);
    w->done = 1;
    return 0;
}

/* Starts n waiters on word and lets them reach their sleep. */
static int start_waiters(struct waiter *w, int n, volatile int *word, int op, const unsigned int *masks)
{
    ready = 0;
    for (int i = 0; i < n; i++) {
        memset(&w[i], 0, sizeof(w[i]));
        w[i].word = word;
        w[i].op = op;
        w[i].mask = masks ? masks[i] : FUTEX_BITSET_MATCH_ANY;
        if (thread_start(&w[i].t, wait_thread, &w[i], 0) != 0)
            return 0;
    }
    while (ready < n)
        sched_yield();
    sleep_ms(20); /* from "started" to queued on the futex */
    return 1;
}

static int count_done(struct waiter *w, int n)
{
    int c = 0;
    for (int i = 0; i < n; i++)
        c += w[i].done;
    return c;
}

static void join_all(struct waiter *w, int n)
{
    for (int i = 0; i < n; i++)
        thread_join(&w[i].t);
}

static void *tls_seen;

static int read_tp(void *arg)
{
    void *tp;
    __asm__ volatile(".set push\n\t.set mips32r2\n\trdhwr %0, $29\n\t.set pop" : "=r"(tp));
    tls_seen = tp;
    return gettid() != getpid() ? 7 : 1;
}

static volatile int futex_word;

static void threads_basics(void)
{
    struct thread t;
    static int tls_block[4];
    int ok = thread_start(&t, read_tp, 0, tls_block) == 0;
    int result = ok ? thread_join(&t) : -1;
    tap_ok(ok && result == 7 && tls_seen == tls_block && t.tid == 0, "thread_tls_tid_join");
}

static void errors(void)
{
    static const struct {
        const char *name;
        int offset;        /* added to the word's address */
        int op, val;
        int bad_timeout;   /* 1 bad nanoseconds, 2 unreadable */
        unsigned int val3;
        long want;
    } cases[] = {
        {"misaligned", 2, FUTEX_WAIT, 0, 0, 0, -EINVAL},
        {"value_differs", 0, FUTEX_WAIT, 1, 0, 0, -EAGAIN},
        {"bitset_zero", 0, FUTEX_WAIT_BITSET, 0, 0, 0, -EINVAL},
        {"wake_bitset_zero", 0, FUTEX_WAKE_BITSET, 1, 0, 0, -EINVAL},
        {"realtime_plain_wait", 0, FUTEX_WAIT | FUTEX_CLOCK_REALTIME, 0, 0, 0, -ENOSYS},
        {"command_2", 0, 2, 0, 0, 0, -ENOSYS},
        {"command_13", 0, 13, 0, 0, 0, -ENOSYS},
        {"bad_nanoseconds", 0, FUTEX_WAIT, 0, 1, 0, -EINVAL},
        {"timeout_unreadable", 0, FUTEX_WAIT, 0, 2, 0, -EFAULT},
        {"wake_nobody", 0, FUTEX_WAKE, 1, 0, 0, 0},
    };
    struct timespec bad = {0, 1000000000};
    futex_word = 0;
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const void *to = cases[i].bad_timeout == 1 ? (void *)&bad : cases[i].bad_timeout == 2 ? (void *)8 : 0;
        long r = fx((volatile int *)((char *)&futex_word + cases[i].offset), cases[i].op, cases[i].val, to, 0,
                    (int)cases[i].val3);
        tap_is(r, cases[i].want, "error_%s", cases[i].name);
    }
    /* An unmapped word, shared and private. */
    volatile int *hole = mmap(0, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap((void *)hole, 4096);
    tap_is(fx(hole, FUTEX_WAIT, 0, 0, 0, 0), -EFAULT, "error_unmapped_shared");
    tap_is(fx(hole, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0), -EFAULT, "error_unmapped_private");
    tap_is(fx((volatile int *)0x80001000, FUTEX_WAKE, 1, 0, 0, 0), -EFAULT, "error_kernel_address");
}

static void timeouts(void)
{
    futex_word = 0;
    struct timespec rel = {0, 10000000};
    long long t0 = now_ms();
    long r = fx(&futex_word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0, &rel, 0, 0);
    long long took = now_ms() - t0;
    tap_ok(r == -ETIMEDOUT && took >= 10 && took < 50, "wait_relative_timeout (%ld after %lld ms)", r, took);

    /* WAIT_BITSET takes an absolute deadline on the monotonic clock, or on
     * the realtime clock with the flag. */
    struct timespec abs;
    clock_gettime(CLOCK_MONOTONIC, &abs);
    abs.tv_nsec += 20000000;
    if (abs.tv_nsec >= 1000000000) {
        abs.tv_sec++;
        abs.tv_nsec -= 1000000000;
    }
    t0 = now_ms();
    r = fx(&futex_word, FUTEX_WAIT_BITSET, 0, &abs, 0, -1);
    took = now_ms() - t0;
    tap_ok(r == -ETIMEDOUT && took >= 15 && took < 60, "wait_bitset_absolute (%ld after %lld ms)", r, took);
    abs.tv_sec = 0; /* the realtime clock's epoch: long past */
    abs.tv_nsec = 1;
    r = fx(&futex_word, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, 0, &abs, 0, -1);
    tap_is(r, -ETIMEDOUT, "wait_bitset_realtime_past");
}

static void wake_counts(void)
{
    struct waiter w[3];
    futex_word = 0;
    int ok = start_waiters(w, 3, &futex_word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0);
    long r1 = fx(&futex_word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 0, 0, 0, 0); /* 0 still wakes one */
    sleep_ms(10);
    int after1 = count_done(w, 3);
    long r2 = fx(&futex_word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 10, 0, 0, 0);
    join_all(w, 3);
    tap_ok(ok && r1 == 1 && after1 == 1 && r2 == 2 && w[0].result == 0 && w[1].result == 0 && w[2].result == 0,
           "wake_counts (%ld, %d, %ld)", r1, after1, r2);
}

static void bitsets(void)
{
    struct waiter w[2];
    static const unsigned int masks[] = {1, 2};
    futex_word = 0;
    int ok = start_waiters(w, 2, &futex_word, FUTEX_WAIT_BITSET, masks);
    long r = fx(&futex_word, FUTEX_WAKE_BITSET, 5, 0, 0, 1);
    sleep_ms(10);
    int first = w[0].done, second = w[1].done;
    long r2 = fx(&futex_word, FUTEX_WAKE, 5, 0, 0, 0);
    join_all(w, 2);
    tap_ok(ok && r == 1 && first && !second && r2 == 1, "wake_bitset_mask (%ld %d %d)", r, first, second);
}

static volatile int word_b;

static void requeues(void)
{
    struct waiter w[5];
    futex_word = 0;
    word_b = 0;
    int ok = start_waiters(w, 5, &futex_word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0);
    long mismatch = fx(&futex_word, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG, 1, (void *)2, &word_b, 1);
    long moved = fx(&futex_word, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG, 1, (void *)2, &word_b, 0);
    sleep_ms(10);
    int woken = count_done(w, 5);
    long on_b = fx(&word_b, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 10, 0, 0, 0);
    long plain = fx(&futex_word, FUTEX_REQUEUE | FUTEX_PRIVATE_FLAG, 0, (void *)10, &word_b, 0);
    long rest = fx(&word_b, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 10, 0, 0, 0);
    join_all(w, 5);
    tap_ok(ok && mismatch == -EAGAIN && moved == 3 && woken == 1 && on_b == 2 && plain == 2 && rest == 2,
           "cmp_requeue (%ld %ld %d %ld %ld %ld)", mismatch, moved, woken, on_b, plain, rest);
}

static void wake_ops(void)
{
    struct waiter wa, wb;
    futex_word = 0;
    word_b = 0;
    int ok = start_waiters(&wa, 1, &futex_word, FUTEX_WAIT, 0) && start_waiters(&wb, 1, &word_b, FUTEX_WAIT, 0);
    /* add 1, compare old > 0: the word becomes 1, only the first waiter wakes. */
    long r = fx(&futex_word, FUTEX_WAKE_OP, 1, (void *)1, &word_b, FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 0));
    sleep_ms(10);
    tap_ok(ok && r == 1 && word_b == 1 && wa.done && !wb.done, "wake_op_add_gt (%ld %d)", r, word_b);
    /* Now old (1) > 0: the second set is woken too. */
    r = fx(&futex_word, FUTEX_WAKE_OP, 1, (void *)1, &word_b, FUTEX_OP(FUTEX_OP_ADD, 1, FUTEX_OP_CMP_GT, 0));
    join_all(&wa, 1);
    join_all(&wb, 1);
    tap_ok(r == 1 && word_b == 2 && wb.done && wb.result == 0, "wake_op_second_set (%ld)", r);

    static const struct {
        const char *name;
        int op;
        int start, want_word;
        long want;
    } cases[] = {
        {"shift_set", FUTEX_OP(FUTEX_OP_SET | FUTEX_OP_OPARG_SHIFT, 3, FUTEX_OP_CMP_EQ, 0), 5, 8, 0},
        {"or", FUTEX_OP(FUTEX_OP_OR, 6, FUTEX_OP_CMP_NE, 0), 1, 7, 0},
        {"andn", FUTEX_OP(FUTEX_OP_ANDN, 2, FUTEX_OP_CMP_LT, 0), 3, 1, 0},
        {"xor", FUTEX_OP(FUTEX_OP_XOR, 0xff, FUTEX_OP_CMP_GE, 0), 0xf, 0xf0, 0},
        {"negative_operand", FUTEX_OP(FUTEX_OP_ADD, -3, FUTEX_OP_CMP_LE, 0), 1, -2, 0},
        {"bad_comparison", FUTEX_OP(FUTEX_OP_ADD, 1, 7, 0), 4, 5, -ENOSYS},
        {"bad_operation", (int)(5u << 28), 4, 4, -ENOSYS},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        word_b = cases[i].start;
        r = fx(&futex_word, FUTEX_WAKE_OP, 1, (void *)1, &word_b, cases[i].op);
        tap_ok(r == cases[i].want && word_b == cases[i].want_word, "wake_op_%s (%ld, word %d)", cases[i].name, r,
               word_b);
    }
}

/* A word in a shared mapping reaches a waiter in another process; a word
 * in private memory does not reach the other process's copy. */
static void shared_between_processes(void)
{
    volatile int *w = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (w == MAP_FAILED) {
        tap_ok(0, "shared_mapping_wake");
        return;
    }
    w[0] = 0;
    w[1] = 0;
    pid_t pid = fork();
    if (pid == 0) {
        w[1] = 1;
        long r = fx(&w[0], FUTEX_WAIT, 0, 0, 0, 0);
        _exit(r == 0 ? 0 : 1);
    }
    while (!w[1])
        sched_yield();
    sleep_ms(20);
    futex_word = 0;
    long priv = fx(&futex_word, FUTEX_WAKE, 1, 0, 0, 0);
    long r = fx(&w[0], FUTEX_WAKE, 1, 0, 0, 0);
    int status = -1;
    wait4(pid, &status, 0, 0);
    tap_ok(priv == 0 && r == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "shared_mapping_wake (%ld)", r);
    munmap((void *)w, 4096);
}

static volatile int signalled;
static void on_signal(int sig) { signalled++; }

/* An untimed wait ends with EINTR at a handler without SA_RESTART; a timed
 * one stopped and continued resumes with its first deadline. */
static void signals(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_signal;
    sigaction(SIGUSR1, &sa, 0);
    pid_t self = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        sleep_ms(20);
        kill(self, SIGUSR1);
        sleep_ms(30);
        kill(self, SIGSTOP);
        sleep_ms(10);
        kill(self, SIGCONT);
        _exit(0);
    }
    futex_word = 0;
    signalled = 0;
    long r = futex(&futex_word, FUTEX_WAIT, 0, 0, 0, 0);
    tap_ok(r == -1 && errno == EINTR && signalled == 1, "wait_interrupted_eintr");
    struct timespec rel = {0, 80000000};
    long long t0 = now_ms();
    r = fx(&futex_word, FUTEX_WAIT, 0, &rel, 0, 0);
    long long took = now_ms() - t0;
    tap_ok(r == -ETIMEDOUT && signalled == 1 && took >= 80 && took < 110,
           "timed_wait_restarts_to_deadline (%ld after %lld ms)", r, took);
    int status;
    wait4(pid, &status, 0, 0);
    sa.sa_handler = SIG_DFL;
    sigaction(SIGUSR1, &sa, 0);
}

/* Robust lists: a lock entry whose word sits futex_offset bytes after it. */
struct robust_lock {
    struct robust_list link;
    volatile int word;
};

static struct robust_list_head rhead;
static struct robust_lock held, foreign, looped;

static int die_holding(void *arg)
{
    int tid = gettid();
    rhead.list.next = &held.link;
    held.link.next = &foreign.link;
    foreign.link.next = &rhead.list;
    rhead.futex_offset = (long)((char *)&held.word - (char *)&held.link);
    rhead.list_op_pending = 0;
    held.word = tid | FUTEX_WAITERS;
    foreign.word = 12345;
    long r = __syscall(__NR_set_robust_list, (long)&rhead, sizeof(rhead), 0, 0, 0, 0, 0);
    *(volatile int *)arg = 1;
    sleep_ms(20); /* the waiter goes to sleep on the held word */
    return r == 0 ? 0 : 1;
}

static int die_with_cycle(void *arg)
{
    int tid = gettid();
    rhead.list.next = &looped.link;
    looped.link.next = &looped.link; /* never comes back to the head */
    rhead.futex_offset = (long)((char *)&looped.word - (char *)&looped.link);
    rhead.list_op_pending = &looped.link; /* pending and listed: handled once */
    looped.word = tid;
    __syscall(__NR_set_robust_list, (long)&rhead, sizeof(rhead), 0, 0, 0, 0, 0);
    return 0;
}

static void robust_lists(void)
{
    struct robust_list_head *got = 0;
    size_t len = 0;
    struct robust_list_head mine = {{&mine.list}, 0, 0};
    tap_is(__syscall(__NR_set_robust_list, (long)&mine, 16, 0, 0, 0, 0, 0), -EINVAL, "set_robust_list_len16");
    long r = __syscall(__NR_set_robust_list, (long)&mine, 12, 0, 0, 0, 0, 0);
    long g = __syscall(__NR_get_robust_list, 0, (long)&got, (long)&len, 0, 0, 0, 0);
    tap_ok(r == 0 && g == 0 && got == &mine && len == 12, "get_robust_list_self");
    tap_is(__syscall(__NR_get_robust_list, 999999, (long)&got, (long)&len, 0, 0, 0, 0), -ESRCH,
           "get_robust_list_no_task");
    tap_is(__syscall(__NR_get_robust_list, 0, 8, (long)&len, 0, 0, 0, 0), -EFAULT, "get_robust_list_fault");
    __syscall(__NR_set_robust_list, 0, 12, 0, 0, 0, 0, 0);

    /* The owner dies with a waiter: the word gets owner-died (waiters bit
     * kept) and the waiter is woken; another thread's word is untouched. */
    volatile int armed = 0;
    struct thread t;
    int ok = thread_start(&t, die_holding, (void *)&armed, 0) == 0;
    while (ok && !armed)
        sched_yield();
    int seen = held.word;
    long woke = fx(&held.word, FUTEX_WAIT, seen, 0, 0, 0);
    int res = ok ? thread_join(&t) : -1;
    tap_ok(res == 0 && (woke == 0 || woke == -EAGAIN) &&
               (unsigned)held.word == (FUTEX_WAITERS | FUTEX_OWNER_DIED) && foreign.word == 12345,
           "robust_owner_died (%ld, word %#x)", woke, (unsigned)held.word);

    ok = thread_start(&t, die_with_cycle, 0, 0) == 0;
    res = ok ? thread_join(&t) : -1;
    tap_ok(res == 0 && looped.word == FUTEX_OWNER_DIED, "robust_cycle_bounded (%#x)", (unsigned)looped.word);
}

/* Priority-inheriting locks. */
static volatile int pi_word;

/* Field n of /proc/<pid>/stat (18 is the priority: prio - 100). */
static int stat_field(int pid, int n)
{
    char path[64], buf[512];
    (void)pid; /* the caller: its own thread holds the lock */
    snprintf(path, sizeof(path), "/proc/self/stat");
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1000;
    int len = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (len <= 0)
        return -1000;
    buf[len] = 0;
    char *p = strrchr(buf, ')');
    if (!p)
        return -1000;
    p += 2;
    for (int field = 3; field < n && p; field++) {
        p = strchr(p, ' ');
        if (p)
            p++;
    }
    return p ? atoi(p) : -1000;
}

struct pi_locker {
    int fifo; /* real-time priority, 0: stay a normal task */
    int op;
    volatile int started, done;
    long result, unlock_result;
    int word_seen, tid;
    struct thread t;
};

static int pi_lock_thread(void *arg)
{
    struct pi_locker *l = arg;
    if (l->fifo) {
        int prio = l->fifo;
        __syscall(__NR_sched_setscheduler, 0, 1 /* FIFO */, (long)&prio, 0, 0, 0, 0);
    }
    l->tid = gettid();
    l->started = 1;
    l->result = fx(&pi_word, l->op, 0, 0, 0, 0);
    l->word_seen = pi_word;
    if (l->result == 0)
        l->unlock_result = fx(&pi_word, FUTEX_UNLOCK_PI, 0, 0, 0, 0);
    if (l->fifo) {
        int prio = 0;
        __syscall(__NR_sched_setscheduler, 0, 0, (long)&prio, 0, 0, 0, 0);
    }
    l->done = 1;
    return 0;
}

static void pi_futexes(void)
{
    int me = gettid();
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    pi_word = 0;
    long r1 = fx(&pi_word, FUTEX_LOCK_PI, 0, 0, 0, 0);
    int w1 = pi_word;
    long r2 = fx(&pi_word, FUTEX_LOCK_PI, 0, 0, 0, 0);
    long r3 = fx(&pi_word, FUTEX_UNLOCK_PI, 0, 0, 0, 0);
    tap_ok(r1 == 0 && w1 == me && r2 == -EDEADLK && r3 == 0 && pi_word == 0,
           "pi_lock_free_own_and_unlock (%ld %#x %ld %ld)", r1, (unsigned)w1, r2, r3);

    /* A word naming a thread that does not exist: -ESRCH, waiters bit set. */
    pi_word = 0x3ffffff0;
    long r4 = fx(&pi_word, FUTEX_LOCK_PI, 0, 0, 0, 0);
    tap_ok(r4 == -ESRCH && (unsigned)pi_word == (0x3ffffff0u | FUTEX_WAITERS), "pi_lock_dead_owner_word (%ld %#x)",
           r4, (unsigned)pi_word);
    pi_word = 0x3ffffff0;
    tap_is(fx(&pi_word, FUTEX_UNLOCK_PI, 0, 0, 0, 0), -EPERM, "pi_unlock_not_owner");

    /* Held by this thread: another's trylock fails and leaves the bit. */
    pi_word = 0;
    fx(&pi_word, FUTEX_LOCK_PI, 0, 0, 0, 0);
    struct pi_locker tl = {0};
    tl.op = FUTEX_TRYLOCK_PI;
    int ok = thread_start(&tl.t, pi_lock_thread, &tl, 0) == 0;
    if (ok)
        thread_join(&tl.t);
    tap_ok(ok && tl.result == -EAGAIN && (unsigned)pi_word == ((unsigned)me | FUTEX_WAITERS),
           "pi_trylock_held (%ld %#x)", tl.result, (unsigned)pi_word);
    fx(&pi_word, FUTEX_UNLOCK_PI, 0, 0, 0, 0);

    /* A FIFO-50 thread blocks on the lock this normal thread holds: the
     * holder runs at the waiter's priority (stat shows 49 - 100) until it
     * unlocks, and the lock passes straight to the waiter. */
    pi_word = 0;
    fx(&pi_word, FUTEX_LOCK_PI, 0, 0, 0, 0);
    int before = stat_field(getpid(), 18);
    struct pi_locker hl = {0};
    hl.fifo = 50;
    hl.op = FUTEX_LOCK_PI;
    ok = thread_start(&hl.t, pi_lock_thread, &hl, 0) == 0;
    int boosted = -1000;
    for (int i = 0; ok && i < 200 && boosted != -51; i++) {
        sleep_ms(2);
        boosted = stat_field(getpid(), 18);
    }
    long ur = fx(&pi_word, FUTEX_UNLOCK_PI, 0, 0, 0, 0);
    int after = stat_field(getpid(), 18);
    if (ok)
        thread_join(&hl.t);
    tap_ok(before == 20 && boosted == -51 && ur == 0 && after == 20, "pi_boost_in_stat (%d %d %ld %d)", before,
           boosted, ur, after);
    tap_ok(hl.result == 0 && hl.unlock_result == 0 && (unsigned)hl.word_seen == ((unsigned)hl.tid | FUTEX_WAITERS) && pi_word == 0,
           "pi_handover_to_waiter (%ld %ld %#x)", hl.result, hl.unlock_result, (unsigned)hl.word_seen);
}

/* Requeue onto a priority-inheriting lock: waiters of a condition word
 * move straight onto the lock and come back owning it. */
static volatile int cond_word;

struct rq_waiter {
    int fifo;
    const struct timespec *deadline;
    volatile int started, done;
    long result, unlock_result;
    int owned, tid;
    struct thread t;
};

static int requeue_pi_thread(void *arg)
{
    struct rq_waiter *w = arg;
    if (w->fifo) {
        int prio = w->fifo;
        __syscall(__NR_sched_setscheduler, 0, 1 /* FIFO */, (long)&prio, 0, 0, 0, 0);
    }
    w->tid = gettid();
    __atomic_add_fetch(&ready, 1, __ATOMIC_SEQ_CST);
    w->started = 1;
    w->result = fx(&cond_word, FUTEX_WAIT_REQUEUE_PI, 0, w->deadline, &pi_word, 0);
    w->owned = (pi_word & FUTEX_TID_MASK) == w->tid;
    if (w->result == 0)
        w->unlock_result = fx(&pi_word, FUTEX_UNLOCK_PI, 0, 0, 0, 0);
    if (w->fifo) {
        int prio = 0;
        __syscall(__NR_sched_setscheduler, 0, 0, (long)&prio, 0, 0, 0, 0);
    }
    w->done = 1;
    return 0;
}

static int start_requeue_waiters(struct rq_waiter *w, int n)
{
    ready = 0;
    for (int i = 0; i < n; i++)
        if (thread_start(&w[i].t, requeue_pi_thread, &w[i], 0) != 0)
            return 0;
    while (ready < n)
        sched_yield();
    sleep_ms(20);
    return 1;
}

static void requeue_pi(void)
{
    static const struct {
        const char *name;
        int op, nr_wake, same_word, val3;
        long want;
    } errs[] = {
        {"wait_same_word", FUTEX_WAIT_REQUEUE_PI, 0, 1, 0, -EINVAL},
        {"cmp_wake_2", FUTEX_CMP_REQUEUE_PI, 2, 0, 0, -EINVAL},
        {"cmp_same_word", FUTEX_CMP_REQUEUE_PI, 1, 1, 0, -EINVAL},
        {"cmp_value_differs", FUTEX_CMP_REQUEUE_PI, 1, 0, 5, -EAGAIN},
    };
    cond_word = 0;
    pi_word = 0;
    for (unsigned i = 0; i < sizeof(errs) / sizeof(errs[0]); i++) {
        volatile int *target = errs[i].same_word ? &cond_word : &pi_word;
        /* For the requeue the timeout argument is the number to requeue. */
        const void *arg4 = errs[i].op == FUTEX_CMP_REQUEUE_PI ? (void *)1 : 0;
        long r = fx(&cond_word, errs[i].op, errs[i].nr_wake, arg4, target, errs[i].val3);
        tap_is(r, errs[i].want, "requeue_pi_%s", errs[i].name);
    }

    /* A deadline passing before any requeue. */
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    struct timespec dl = {now.tv_sec, now.tv_nsec + 20000000};
    if (dl.tv_nsec >= 1000000000) {
        dl.tv_sec++;
        dl.tv_nsec -= 1000000000;
    }
    struct rq_waiter tw = {0};
    tw.deadline = &dl;
    int ok = start_requeue_waiters(&tw, 1);
    if (ok)
        thread_join(&tw.t);
    tap_ok(ok && tw.result == -ETIMEDOUT, "requeue_pi_wait_times_out (%ld)", tw.result);

    /* The lock is free: the first waiter is handed it at once, the other
     * two block on it and get it in turn as each owner unlocks. */
    struct rq_waiter w[3];
    memset(w, 0, sizeof(w));
    ok = start_requeue_waiters(w, 3);
    long moved = fx(&cond_word, FUTEX_CMP_REQUEUE_PI, 1, (void *)0x7fffffff, &pi_word, 0);
    for (int i = 0; ok && i < 3; i++)
        thread_join(&w[i].t);
    int all = ok;
    for (int i = 0; i < 3; i++)
        all = all && w[i].result == 0 && w[i].owned && w[i].unlock_result == 0;
    tap_ok(moved == 3 && all && pi_word == 0, "requeue_pi_free_lock_passes_in_turn (%ld; %ld %ld %ld)", moved,
           w[0].result, w[1].result, w[2].result);

    /* The lock is held here: a FIFO-50 waiter requeued onto it boosts this
     * thread until it unlocks, and then owns the lock. */
    pi_word = 0;
    fx(&pi_word, FUTEX_LOCK_PI, 0, 0, 0, 0);
    struct rq_waiter hw = {0};
    hw.fifo = 50;
    ok = start_requeue_waiters(&hw, 1);
    int before = stat_field(getpid(), 18);
    long moved1 = fx(&cond_word, FUTEX_CMP_REQUEUE_PI, 1, (void *)1, &pi_word, 0);
    int boosted = -1000;
    for (int i = 0; ok && i < 200 && boosted != -51; i++) {
        sleep_ms(2);
        boosted = stat_field(getpid(), 18);
    }
    long ur = fx(&pi_word, FUTEX_UNLOCK_PI, 0, 0, 0, 0);
    if (ok)
        thread_join(&hw.t);
    tap_ok(moved1 == 1 && before == 20 && boosted == -51 && ur == 0, "requeue_pi_boosts_holder (%ld %d %d %ld)", moved1,
           before, boosted, ur);
    tap_ok(hw.result == 0 && hw.owned && hw.unlock_result == 0 && pi_word == 0, "requeue_pi_waiter_owns_after_unlock (%ld)",
           hw.result);
}

int main(void)
{
    tap_plan("futex", 1 + 13 + 3 + 1 + 1 + 1 + 2 + 7 + 1 + 2 + 6 + 6 + 8);
    threads_basics();
    errors();
    timeouts();
    wake_counts();
    bitsets();
    requeues();
    wake_ops();
    shared_between_processes();
    signals();
    robust_lists();
    pi_futexes();
    requeue_pi();
    return tap_done();
}
