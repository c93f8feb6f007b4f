// select and poll: each pass asks every file's poll operation for its
// readiness; the first pass also registers the task on the wait queues whose
// wake-ups may change the answer, and the task sleeps until one fires or the
// time-out passes.
#include <asm/uaccess.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/gfp.h>
#include <vexlo/hrtimer.h>
#include <vexlo/mm.h>
#include <vexlo/poll.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>

#define MAX_SLACK (100 * NSEC_PER_MSEC)
#define RLIMIT_NOFILE 5  // descriptors per process
#define STICKY_TIMEOUTS 0x4000000

struct poll_table_entry_page {
    struct poll_table_entry_page *next;
    struct poll_entry *entry;  // next free entry
    struct poll_entry entries[];
};
#define POLL_PAGE_END(p) ((struct poll_entry *)((char *)(p) + PAGE_SIZE))

extern "C" {

static s64 ts_ns(const struct timespec *ts) { return (s64)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec; }

long select_estimate_accuracy(struct timespec *tv)
{
    if (current->prio < MAX_RT_PRIO)
        return 0;
    s64 left = ts_ns(tv) - ktime_get();
    if (left < 0)
        left = 0;
    struct timespec r = ns_to_timespec(left);
    bool niced = current->static_prio > DEFAULT_PRIO;
    long slack;
    if (r.tv_sec > (niced ? 20 : 100))
        slack = MAX_SLACK;
    else
        slack = niced ? r.tv_sec * 5000000 + r.tv_nsec / 200 : r.tv_sec * 1000000 + r.tv_nsec / 1000;
    if (slack > MAX_SLACK)
        slack = MAX_SLACK;
    // A task that asked for coarser wake-ups (prctl) gets at least that.
    if (slack < (long)current->timer_slack_ns)
        slack = (long)current->timer_slack_ns;
    return slack;
}

int poll_select_set_timeout(struct timespec *to, long sec, long nsec)
{
    if (sec < 0 || nsec < 0 || nsec >= NSEC_PER_SEC)
        return -EINVAL;
    if (!sec && !nsec) {
        to->tv_sec = to->tv_nsec = 0;
    } else {
        s64 end = ktime_add_safe(ktime_get(), (s64)sec * NSEC_PER_SEC + nsec);
        *to = ns_to_timespec(end);
    }
    return 0;
}

static int pollwake(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    struct poll_entry *entry = container_of(wait, struct poll_entry, waiter);
    if (key && !((unsigned long)key & entry->event_key))
        return 0;
    auto *pwq = static_cast<struct poll_waits *>(wait->private_);
    smp_wmb();
    pwq->woken = 1;
    DECLARE_WAITQUEUE(dummy, pwq->task);
    return default_wake_function(&dummy, mode, sync, key);
}

static struct poll_entry *poll_get_entry(struct poll_waits *p)
{
    if (p->inline_used < N_INLINE_POLL_ENTRIES)
        return p->inline_entries + p->inline_used++;
    struct poll_table_entry_page *table = p->pages;
    if (!table || table->entry + 1 > POLL_PAGE_END(table)) {
        auto *new_table = reinterpret_cast<struct poll_table_entry_page *>(__get_free_page(GFP_KERNEL));
        if (!new_table) {
            p->error = -ENOMEM;
            return nullptr;
        }
        new_table->entry = new_table->entries;
        new_table->next = table;
        p->pages = new_table;
        table = new_table;
    }
    return table->entry++;
}

static void __pollwait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
    struct poll_waits *pwq = container_of(p, struct poll_waits, table);
    struct poll_entry *entry = poll_get_entry(pwq);
    if (!entry)
        return;
    entry->file = get_file(filp);
    entry->wait_head = wait_address;
    entry->event_key = p->event_key;
    init_waitqueue_entry(&entry->waiter, nullptr);
    entry->waiter.func = pollwake;
    entry->waiter.private_ = pwq;
    add_wait_queue(wait_address, &entry->waiter);
}

void poll_initwait(struct poll_waits *pwq)
{
    init_poll_funcptr(&pwq->table, __pollwait);
    pwq->task = current;
    pwq->woken = 0;
    pwq->error = 0;
    pwq->pages = nullptr;
    pwq->inline_used = 0;
}

static void free_poll_entry(struct poll_entry *entry)
{
    remove_wait_queue(entry->wait_head, &entry->waiter);
    fput(entry->file);
}

void poll_freewait(struct poll_waits *pwq)
{
    for (int i = 0; i < pwq->inline_used; i++)
        free_poll_entry(pwq->inline_entries + i);
    struct poll_table_entry_page *p = pwq->pages;
    while (p) {
        struct poll_entry *entry = p->entry;
        do {
            entry--;
            free_poll_entry(entry);
        } while (entry > p->entries);
        struct poll_table_entry_page *old = p;
        p = p->next;
        free_page((unsigned long)old);
    }
}

int poll_schedule_timeout(struct poll_waits *pwq, int state, ktime_t *expires, unsigned long slack)
{
    int rc = -EINTR;
    set_current_state(state);
    if (!pwq->woken)
        rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
    __set_current_state(TASK_RUNNING);
    WRITE_ONCE(pwq->woken, 0);
    smp_mb();
    return rc;
}

static unsigned int file_poll(struct file *file, poll_table *wait)
{
    return file->f_op->poll ? file->f_op->poll(file, wait) : DEFAULT_POLLMASK;
}

static int max_select_fd(unsigned long n, const u32 *in, const u32 *out, const u32 *ex)
{
    struct fdtable *fdt = current->files->fdt;
    const unsigned long *open_fds = fdt->open_fds;
    int max = -1;
    for (unsigned long w = 0; w * 32 < n; w++) {
        u32 set = in[w] | out[w] | ex[w];
        if (n - w * 32 < 32)
            set &= (1u << (n - w * 32)) - 1;
        if (!set)
            continue;
        if (set & ~(u32)open_fds[w])
            return -EBADF;
        max = w * 32 + 31 - __builtin_clz(set);
    }
    return max + 1;
}

static int do_select(int n, u32 *bits, struct timespec *end_time)
{
    int words = (n + 31) / 32;
    u32 *in = bits, *out = bits + words, *ex = bits + 2 * words;
    u32 *rin = bits + 3 * words, *rout = bits + 4 * words, *rex = bits + 5 * words;
    ktime_t expire, *to = nullptr;
    struct poll_waits table;
    int retval, timed_out = 0;
    unsigned long slack = 0;

    retval = max_select_fd(n, in, out, ex);
    if (retval < 0)
        return retval;
    n = retval;
    poll_initwait(&table);
    poll_table *wait = &table.table;
    if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
        wait->queue_fn = nullptr;
        timed_out = 1;
    }
    if (end_time && !timed_out)
        slack = select_estimate_accuracy(end_time);

    retval = 0;
    for (;;) {
        for (int i = 0; i < n; i += 32) {
            int w = i / 32;
            u32 all = in[w] | out[w] | ex[w];
            u32 res_in = 0, res_out = 0, res_ex = 0;
            if (!all)
                continue;
            for (int j = 0; j < 32 && i + j < n; j++) {
                u32 bit = 1u << j;
                if (!(bit & all))
                    continue;
                struct fd f = fdget(i + j);
                if (!f.file)
                    continue;
                wait->event_key = POLLEX_SET;
                if (in[w] & bit)
                    wait->event_key |= POLLIN_SET;
                if (out[w] & bit)
                    wait->event_key |= POLLOUT_SET;
                unsigned mask = file_poll(f.file, wait);
                fdput(f);
                if ((mask & POLLIN_SET) && (in[w] & bit)) {
                    res_in |= bit;
                    retval++;
                    wait->queue_fn = nullptr;
                }
                if ((mask & POLLOUT_SET) && (out[w] & bit)) {
                    res_out |= bit;
                    retval++;
                    wait->queue_fn = nullptr;
                }
                if ((mask & POLLEX_SET) && (ex[w] & bit)) {
                    res_ex |= bit;
                    retval++;
                    wait->queue_fn = nullptr;
                }
            }
            if (res_in)
                rin[w] = res_in;
            if (res_out)
                rout[w] = res_out;
            if (res_ex)
                rex[w] = res_ex;
            cond_resched();
        }
        wait->queue_fn = nullptr;
        if (retval || timed_out || signal_pending(current))
            break;
        if (table.error) {
            retval = table.error;
            break;
        }
        if (end_time && !to) {
            expire = ts_ns(end_time);
            to = &expire;
        }
        if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack))
            timed_out = 1;
    }
    poll_freewait(&table);
    return retval;
}

int core_sys_select(int n, u32 *inp, u32 *outp, u32 *exp, struct timespec *end_time)
{
    u32 stack_bits[6 * 42 / 4 + 6];
    if (n < 0)
        return -EINVAL;
    unsigned max_fds = current->files->fdt->max_fds;
    if ((unsigned)n > max_fds)
        n = max_fds;
    size_t size = (n + 31) / 32 * 4;
    u32 *bits = stack_bits;
    if (size > 42) {
        bits = static_cast<u32 *>(kmalloc(6 * size, GFP_KERNEL));
        if (!bits)
            return -ENOMEM;
    }
    int words = size / 4;
    int ret = -EFAULT;
    u32 *sets[3] = {inp, outp, exp};
    for (int k = 0; k < 3; k++) {
        if (sets[k]) {
            if (copy_from_user(bits + k * words, sets[k], size))
                goto out;
        } else {
            memset(bits + k * words, 0, size);
        }
    }
    memset(bits + 3 * words, 0, 3 * size);
    ret = do_select(n, bits, end_time);
    if (ret < 0)
        goto out;
    if (!ret) {
        ret = -ERESTARTNOHAND;
        if (signal_pending(current))
            goto out;
        ret = 0;
    }
    for (int k = 0; k < 3; k++)
        if (sets[k] && copy_to_user(sets[k], bits + (3 + k) * words, size))
            ret = -EFAULT;
out:
    if (bits != stack_bits)
        kfree(bits);
    return ret;
}

static int poll_select_copy_remaining(struct timespec *end_time, void *p, bool timeval, int ret)
{
    if (!p)
        return ret;
    bool written = false;
    if (!(current->personality & STICKY_TIMEOUTS)) {
        if (!end_time->tv_sec && !end_time->tv_nsec)
            return ret;
        s64 left = ts_ns(end_time) - ktime_get();
        if (left < 0)
            left = 0;
        struct timespec rts = ns_to_timespec(left);
        if (timeval) {
            struct timeval rtv = {rts.tv_sec, rts.tv_nsec / 1000};
            written = copy_to_user(p, &rtv, sizeof(rtv)) == 0;
        } else {
            written = copy_to_user(p, &rts, sizeof(rts)) == 0;
        }
    }
    // A call whose time-out was not brought up to date must not restart.
    if (!written && ret == -ERESTARTNOHAND)
        ret = -EINTR;
    return ret;
}

// Installs a temporary signal mask from user memory, keeping the old one.
static int install_sigmask(const void *usigmask, size_t sigsetsize, sigset_t *saved)
{
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t ksigmask;
    if (copy_from_user(&ksigmask, usigmask, sizeof(ksigmask)))
        return -EFAULT;
    sigdelsetmask(&ksigmask, sigmask(SIGKILL) | sigmask(SIGSTOP));
    return sigprocmask(SIG_SETMASK, &ksigmask, saved);
}

// After an interrupted wait the old mask comes back once the signal has
// been delivered under the temporary one; otherwise at once.
static void restore_sigmask_after(const sigset_t *saved, bool interrupted)
{
    if (interrupted) {
        current->saved_sigmask = *saved;
        set_restore_sigmask();
    } else {
        sigprocmask(SIG_SETMASK, const_cast<sigset_t *>(saved), nullptr);
    }
}

long sys_pselect6(int n, u32 *inp, u32 *outp, u32 *exp, struct timespec *tsp, void *sig)
{
    const void *up = nullptr;
    size_t sigsetsize = 0;
    if (sig) {
        u32 pair[2];
        if (copy_from_user(pair, sig, sizeof(pair)))
            return -EFAULT;
        up = reinterpret_cast<const void *>((unsigned long)pair[0]);
        sigsetsize = pair[1];
    }
    struct timespec end_time, *to = nullptr;
    if (tsp) {
        struct timespec ts;
        if (copy_from_user(&ts, tsp, sizeof(ts)))
            return -EFAULT;
        to = &end_time;
        if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
            return -EINVAL;
    }
    sigset_t saved;
    if (up) {
        int err = install_sigmask(up, sigsetsize, &saved);
        if (err)
            return err;
    }
    int ret = core_sys_select(n, inp, outp, exp, to);
    if (to)
        ret = poll_select_copy_remaining(&end_time, tsp, false, ret);
    if (up)
        restore_sigmask_after(&saved, ret == -ERESTARTNOHAND);
    return ret;
}

long sys_select(int n, u32 *inp, u32 *outp, u32 *exp, struct timeval *tvp)
{
    struct timespec end_time, *to = nullptr;
    if (tvp) {
        struct timeval tv;
        if (copy_from_user(&tv, tvp, sizeof(tv)))
            return -EFAULT;
        to = &end_time;
        if (poll_select_set_timeout(to, tv.tv_sec + tv.tv_usec / USEC_PER_SEC,
                                    (tv.tv_usec % USEC_PER_SEC) * NSEC_PER_USEC))
            return -EINVAL;
    }
    int ret = core_sys_select(n, inp, outp, exp, to);
    return to ? poll_select_copy_remaining(&end_time, tvp, true, ret) : ret;
}

static unsigned int do_pollfd(struct pollfd *pollfd, poll_table *pwait)
{
    int fd = pollfd->fd;
    unsigned int mask = 0;
    if (fd >= 0) {
        struct fd f = fdget(fd);
        mask = POLLNVAL;
        if (f.file) {
            unsigned short events = pollfd->events;
            if (pwait)
                pwait->event_key = events | POLLERR | POLLHUP;
            mask = file_poll(f.file, pwait) & (events | POLLERR | POLLHUP);
            fdput(f);
        }
    }
    pollfd->revents = mask;
    return mask;
}

int do_sys_poll(struct pollfd *ufds, unsigned int nfds, struct timespec *end_time)
{
    if (nfds > rlimit(RLIMIT_NOFILE))
        return -EINVAL;
    struct pollfd *fds = nullptr;
    if (nfds) {
        fds = static_cast<struct pollfd *>(kmalloc(nfds * sizeof(struct pollfd), GFP_KERNEL));
        if (!fds)
            return -ENOMEM;
        if (copy_from_user(fds, ufds, nfds * sizeof(struct pollfd))) {
            kfree(fds);
            return -EFAULT;
        }
    }
    struct poll_waits table;
    poll_initwait(&table);
    poll_table *pt = &table.table;
    ktime_t expire, *to = nullptr;
    int timed_out = 0, count = 0;
    unsigned long slack = 0;
    if (end_time && !end_time->tv_sec && !end_time->tv_nsec) {
        pt->queue_fn = nullptr;
        timed_out = 1;
    }
    if (end_time && !timed_out)
        slack = select_estimate_accuracy(end_time);
    for (;;) {
        for (unsigned i = 0; i < nfds; i++) {
            if (do_pollfd(fds + i, pt)) {
                count++;
                pt->queue_fn = nullptr;
            }
        }
        pt->queue_fn = nullptr;
        if (!count) {
            count = table.error;
            if (signal_pending(current))
                count = -EINTR;
        }
        if (count || timed_out)
            break;
        if (end_time && !to) {
            expire = ts_ns(end_time);
            to = &expire;
        }
        if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, to, slack))
            timed_out = 1;
    }
    poll_freewait(&table);
    for (unsigned i = 0; i < nfds; i++)
        if (__put_user(fds[i].revents, &ufds[i].revents)) {
            count = -EFAULT;
            break;
        }
    kfree(fds);
    return count;
}

// Resumes an interrupted poll with its original end time, so the total
// wait is not extended.
static long do_restart_poll(struct restart_block *restart)
{
    auto *ufds = reinterpret_cast<struct pollfd *>(restart->arg0);
    unsigned int nfds = restart->arg1;
    struct timespec end_time, *to = nullptr;
    if (restart->arg2) {
        end_time.tv_sec = restart->arg3;
        end_time.tv_nsec = restart->arg4;
        to = &end_time;
    }
    int ret = do_sys_poll(ufds, nfds, to);
    if (ret == -EINTR) {
        restart->fn = do_restart_poll;
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

long sys_poll(struct pollfd *ufds, unsigned int nfds, int timeout_msecs)
{
    struct timespec end_time, *to = nullptr;
    if (timeout_msecs >= 0) {
        to = &end_time;
        poll_select_set_timeout(to, timeout_msecs / MSEC_PER_SEC, NSEC_PER_MSEC * (timeout_msecs % MSEC_PER_SEC));
    }
    int ret = do_sys_poll(ufds, nfds, to);
    if (ret == -EINTR) {
        struct restart_block *restart = &current->restart_block;
        restart->fn = do_restart_poll;
        restart->arg0 = (unsigned long)ufds;
        restart->arg1 = nfds;
        restart->arg2 = to != nullptr;
        if (to) {
            restart->arg3 = end_time.tv_sec;
            restart->arg4 = end_time.tv_nsec;
        }
        ret = -ERESTART_RESTARTBLOCK;
    }
    return ret;
}

long sys_ppoll(struct pollfd *ufds, unsigned int nfds, struct timespec *tsp, const void *sigmask,
               size_t sigsetsize)
{
    struct timespec end_time, *to = nullptr;
    if (tsp) {
        struct timespec ts;
        if (copy_from_user(&ts, tsp, sizeof(ts)))
            return -EFAULT;
        to = &end_time;
        if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
            return -EINVAL;
    }
    sigset_t saved;
    if (sigmask) {
        int err = install_sigmask(sigmask, sigsetsize, &saved);
        if (err)
            return err;
    }
    int ret = do_sys_poll(ufds, nfds, to);
    if (ret == -EINTR)
        ret = -ERESTARTNOHAND;
    if (sigmask)
        restore_sigmask_after(&saved, ret == -ERESTARTNOHAND);
    if (to)
        ret = poll_select_copy_remaining(&end_time, tsp, false, ret);
    return ret;
}

}  // extern "C"
