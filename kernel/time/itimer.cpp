// The three interval timers of a process: real time (SIGALRM, on a
// high-resolution timer of the monotonic clock), user processor time
// (SIGVTALRM) and user plus system processor time (SIGPROF), both armed
// in the process-wide processor-time machinery. All state lives in the
// thread group's signal record under its siglock.
#include <asm/uaccess.h>
#include <vexlo/errno.h>
#include <vexlo/hrtimer.h>
#include <vexlo/jiffies.h>
#include <vexlo/posix-timers.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/string.h>
#include <vexlo/time.h>

namespace {

constexpr u32 ONECPUTICK = NSEC_PER_SEC / HZ;

ktime_t itimer_get_remtime(struct hrtimer *timer)
{
    ktime_t rem = hrtimer_get_remaining(timer);
    // A pending timer never reads as expired: it still has to fire.
    if (hrtimer_active(timer)) {
        if (rem <= 0)
            rem = NSEC_PER_USEC;
    } else {
        rem = 0;
    }
    return rem;
}

void get_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, struct itimerval *const value)
{
    struct cpu_itimer *it = &tsk->signal->it[clock_id];
    spin_lock_irq(&tsk->sighand->siglock);
    unsigned long cval = it->expires, cinterval = it->incr;
    if (cval) {
        struct task_cputime cputime;
        thread_group_cputimer(tsk, &cputime);
        unsigned long t = clock_id == CPUCLOCK_PROF ? cputime.utime + cputime.stime : cputime.utime;
        cval = cval < t ? 1 : cval - t;
    }
    spin_unlock_irq(&tsk->sighand->siglock);
    jiffies_to_timeval(cval, &value->it_value);
    jiffies_to_timeval(cinterval, &value->it_interval);
}

u32 cputime_sub_ns(unsigned long ct, s64 real_ns)
{
    s64 cpu_ns = (s64)ct * (s64)ONECPUTICK;
    return cpu_ns <= real_ns ? 0 : (u32)(cpu_ns - real_ns);
}

s64 timeval_ns(const struct timeval &tv) { return (s64)tv.tv_sec * NSEC_PER_SEC + (s64)tv.tv_usec * NSEC_PER_USEC; }

void set_cpu_itimer(struct task_struct *tsk, unsigned int clock_id, const struct itimerval *value,
                    struct itimerval *ovalue)
{
    struct cpu_itimer *it = &tsk->signal->it[clock_id];
    unsigned long nval = timeval_to_jiffies(&value->it_value);
    unsigned long ninterval = timeval_to_jiffies(&value->it_interval);
    u32 error = cputime_sub_ns(nval, timeval_ns(value->it_value));
    u32 incr_error = cputime_sub_ns(ninterval, timeval_ns(value->it_interval));
    spin_lock_irq(&tsk->sighand->siglock);
    unsigned long oval = it->expires, ointerval = it->incr;
    if (oval || nval) {
        // One more jiffy: a tick counts a whole jiffy however little of it
        // the process used, so the timer never fires early.
        if (nval)
            nval += 1;
        set_process_cpu_timer(tsk, clock_id, &nval, &oval);
    }
    it->expires = nval;
    it->incr = ninterval;
    it->error = error;
    it->incr_error = incr_error;
    spin_unlock_irq(&tsk->sighand->siglock);
    if (ovalue) {
        jiffies_to_timeval(oval, &ovalue->it_value);
        jiffies_to_timeval(ointerval, &ovalue->it_interval);
    }
}

bool timeval_valid(const struct timeval &tv) { return tv.tv_sec >= 0 && (unsigned long)tv.tv_usec < USEC_PER_SEC; }

}  // namespace

extern "C" {

int do_getitimer(int which, struct itimerval *value)
{
    struct task_struct *tsk = current;
    switch (which) {
    case ITIMER_REAL: {
        spin_lock_irq(&tsk->sighand->siglock);
        value->it_value = ns_to_timeval(itimer_get_remtime(&tsk->signal->real_timer));
        value->it_interval = ns_to_timeval(tsk->signal->it_real_incr);
        spin_unlock_irq(&tsk->sighand->siglock);
        break;
    }
    case ITIMER_VIRTUAL:
        get_cpu_itimer(tsk, CPUCLOCK_VIRT, value);
        break;
    case ITIMER_PROF:
        get_cpu_itimer(tsk, CPUCLOCK_PROF, value);
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

long sys_getitimer(int which, struct itimerval *value)
{
    struct itimerval get_buffer;
    int error = do_getitimer(which, &get_buffer);
    if (!error && copy_to_user(value, &get_buffer, sizeof(get_buffer)))
        error = -EFAULT;
    return error;
}

// SIGALRM to the process; the signal code re-arms a periodic timer when
// the signal is dequeued.
enum hrtimer_restart it_real_fn(struct hrtimer *timer)
{
    struct signal_struct *sig = container_of(timer, struct signal_struct, real_timer);
    kill_pid_info(SIGALRM, SEND_SIG_PRIV, sig->leader_pid);
    return HRTIMER_NORESTART;
}

int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue)
{
    struct task_struct *tsk = current;
    if (!timeval_valid(value->it_value) || !timeval_valid(value->it_interval))
        return -EINVAL;
    switch (which) {
    case ITIMER_REAL: {
        struct hrtimer *timer = &tsk->signal->real_timer;
        for (;;) {
            spin_lock_irq(&tsk->sighand->siglock);
            if (ovalue) {
                ovalue->it_value = ns_to_timeval(itimer_get_remtime(timer));
                ovalue->it_interval = ns_to_timeval(tsk->signal->it_real_incr);
            }
            // The callback runs in interrupt context and takes the signal
            // locks itself: wait for it with the lock dropped.
            if (hrtimer_try_to_cancel(timer) >= 0)
                break;
            spin_unlock_irq(&tsk->sighand->siglock);
        }
        ktime_t expires = timeval_ns(value->it_value);
        if (expires) {
            tsk->signal->it_real_incr = timeval_ns(value->it_interval);
            hrtimer_start(timer, expires, HRTIMER_MODE_REL);
        } else {
            tsk->signal->it_real_incr = 0;
        }
        spin_unlock_irq(&tsk->sighand->siglock);
        break;
    }
    case ITIMER_VIRTUAL:
        set_cpu_itimer(tsk, CPUCLOCK_VIRT, value, ovalue);
        break;
    case ITIMER_PROF:
        set_cpu_itimer(tsk, CPUCLOCK_PROF, value, ovalue);
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

// The seconds left of the previous alarm: never 0 for one still pending,
// half seconds rounded up.
unsigned int alarm_setitimer(unsigned int seconds)
{
    if ((int)seconds < 0)
        seconds = 0x7fffffff;
    struct itimerval it_new = {{0, 0}, {(long)seconds, 0}}, it_old;
    do_setitimer(ITIMER_REAL, &it_new, &it_old);
    if ((!it_old.it_value.tv_sec && it_old.it_value.tv_usec) || it_old.it_value.tv_usec >= 500000)
        it_old.it_value.tv_sec++;
    return (unsigned int)it_old.it_value.tv_sec;
}

long sys_alarm(unsigned int seconds) { return alarm_setitimer(seconds); }

long sys_setitimer(int which, struct itimerval *value, struct itimerval *ovalue)
{
    struct itimerval set_buffer, get_buffer;
    if (value) {
        if (copy_from_user(&set_buffer, value, sizeof(set_buffer)))
            return -EFAULT;
    } else {
        memset(&set_buffer, 0, sizeof(set_buffer));
        static bool told;
        if (!told) {
            told = true;
            printk(KERN_WARNING "%s calls setitimer() with new_value NULL pointer."
                                " Misfeature support will be removed\n",
                   current->comm);
        }
    }
    if (do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr))
        return -EINVAL;
    if (ovalue && copy_to_user(ovalue, &get_buffer, sizeof(get_buffer)))
        return -EFAULT;
    return 0;
}

// Expiry of a processor-time interval timer, from the per-tick check.
void check_cpu_itimer(struct task_struct *tsk, struct cpu_itimer *it, unsigned long *expires, unsigned long cur_time,
                      int signo)
{
    if (!it->expires)
        return;
    if (cur_time >= it->expires) {
        if (it->incr) {
            it->expires += it->incr;
            it->error += it->incr_error;
            // The jiffy rounding of the interval adds up: take one jiffy
            // back whenever a whole one has accumulated.
            if (it->error >= ONECPUTICK) {
                it->expires -= 1;
                it->error -= ONECPUTICK;
            }
        } else {
            it->expires = 0;
        }
        __group_send_sig_info(signo, SEND_SIG_PRIV, tsk);
    }
    if (it->expires && (!*expires || it->expires < *expires))
        *expires = it->expires;
}

}  // extern "C"
