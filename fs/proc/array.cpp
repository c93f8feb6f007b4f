/* The summary files of a process or thread: stat (one line of 52 fields),
 * status (labelled lines) and statm (seven page counts). Their formats are
 * read by programs and stay exactly as they are. */
#include <vexlo/cpumask.h>
#include <vexlo/cred.h>
#include <vexlo/fdtable.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/mm_types.h>
#include <vexlo/pid.h>
#include <vexlo/ptrace_access.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/seq_file.h>
#include <vexlo/string.h>
#include <vexlo/time.h>
#include <vexlo/tty.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include "internal.h"

extern "C" {

unsigned long get_wchan(struct task_struct *task);
void task_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st);

static int task_pid_nr_ns_of(struct task_struct *t, struct pid_namespace *ns)
{
    return __task_pid_nr_ns(t, PIDTYPE_PID, ns);
}
static int task_pgrp_nr_ns_of(struct task_struct *t, struct pid_namespace *ns)
{
    return __task_pid_nr_ns(t, PIDTYPE_PGID, ns);
}
static int task_session_nr_ns_of(struct task_struct *t, struct pid_namespace *ns)
{
    return __task_pid_nr_ns(t, PIDTYPE_SID, ns);
}

static const char *const task_state_array[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)",
    "t (tracing stop)", "X (dead)", "Z (zombie)",
};

static const char *get_task_state(struct task_struct *tsk)
{
    unsigned int state = (static_cast<unsigned int>(tsk->state) | static_cast<unsigned int>(tsk->exit_state)) & 0x3f;
    unsigned int i = 0;
    while (state) {
        state >>= 1;
        i++;
    }
    return task_state_array[i];
}

/* Signal n is bit n-1 of a 128-bit number, most significant digit first. */
void render_sigset_t(struct seq_file *m, const char *header, const sigset_t *set)
{
    seq_puts(m, header);
    int i = _NSIG;
    do {
        int x = 0;
        i -= 4;
        if (set->sig[i / 32] & (1u << (i % 32)))
            x |= 1;
        if (set->sig[(i + 1) / 32] & (1u << ((i + 1) % 32)))
            x |= 2;
        if (set->sig[(i + 2) / 32] & (1u << ((i + 2) % 32)))
            x |= 4;
        if (set->sig[(i + 3) / 32] & (1u << ((i + 3) % 32)))
            x |= 8;
        seq_printf(m, "%x", x);
    } while (i >= 4);
    seq_putc(m, '\n');
}

static void collect_sigign_sigcatch(struct task_struct *p, sigset_t *ign, sigset_t *catch_)
{
    struct k_sigaction *k = p->sighand->action;
    for (int i = 1; i <= _NSIG; ++i, ++k) {
        auto handler = k->sa.sa_handler;
        if (handler == SIG_IGN)
            ign->sig[(i - 1) / 32] |= 1u << ((i - 1) % 32);
        else if (handler != SIG_DFL)
            catch_->sig[(i - 1) / 32] |= 1u << ((i - 1) % 32);
    }
}

static kuid_t shown_uid(kuid_t uid) { return uid == INVALID_UID ? overflowuid : uid; }
static kgid_t shown_gid(kgid_t gid) { return gid == INVALID_GID ? overflowgid : gid; }

static void task_name(struct seq_file *m, struct task_struct *p)
{
    char tcomm[TASK_COMM_LEN];
    task_lock(p);
    memcpy(tcomm, p->comm, sizeof(tcomm));
    task_unlock(p);
    tcomm[TASK_COMM_LEN - 1] = 0;
    seq_puts(m, "Name:\t");
    for (const char *c = tcomm; *c; c++) {
        if (*c == '\n')
            seq_puts(m, "\\n");
        else if (*c == '\\')
            seq_puts(m, "\\\\");
        else
            seq_putc(m, *c);
    }
    seq_putc(m, '\n');
}

static void task_state(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *p)
{
    rcu_read_lock();
    const struct cred *cred = p->cred;
    int ppid = pid_alive(p) ? task_tgid_nr_ns(p->real_parent, ns) : 0;
    int tpid = 0;
    if (pid_alive(p) && p->ptrace)
        tpid = task_pid_nr_ns_of(p->parent, ns);
    task_lock(p);
    int max_fds = 0;
    if (p->files)
        max_fds = static_cast<int>(p->files->fdt->max_fds);
    task_unlock(p);
    seq_printf(m,
               "State:\t%s\nTgid:\t%d\nNgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\n"
               "Uid:\t%d\t%d\t%d\t%d\nGid:\t%d\t%d\t%d\t%d\nFDSize:\t%d\nGroups:\t",
               get_task_state(p), task_tgid_nr_ns(p, ns), 0, pid_nr_ns(pid, ns), ppid, tpid,
               shown_uid(cred->uid), shown_uid(cred->euid), shown_uid(cred->suid), shown_uid(cred->fsuid),
               shown_gid(cred->gid), shown_gid(cred->egid), shown_gid(cred->sgid), shown_gid(cred->fsgid),
               max_fds);
    const struct group_info *gi = cred->group_info;
    for (int g = 0; gi && g < gi->ngroups; g++)
        seq_printf(m, "%d ", shown_gid(GROUP_AT(gi, g)));
    rcu_read_unlock();
    seq_putc(m, '\n');
}

static void task_mem(struct seq_file *m, struct mm_struct *mm)
{
    unsigned long anon = get_mm_counter(mm, MM_ANONPAGES), file = get_mm_counter(mm, MM_FILEPAGES);
    unsigned long hiwater_vm = mm->total_vm > mm->hiwater_vm ? mm->total_vm : mm->hiwater_vm;
    unsigned long total_rss = anon + file;
    unsigned long hiwater_rss = total_rss > mm->hiwater_rss ? total_rss : mm->hiwater_rss;
    unsigned long data = mm->total_vm - mm->shared_vm - mm->stack_vm;
    unsigned long text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> 10;
    unsigned long lib = (mm->exec_vm << (PAGE_SHIFT - 10)) - text;
    unsigned long swap = get_mm_counter(mm, MM_SWAPENTS);
    unsigned long ptes = static_cast<unsigned long>(atomic_read(&mm->nr_ptes));
#define K(x) ((x) << (PAGE_SHIFT - 10))
    seq_printf(m,
               "VmPeak:\t%8lu kB\nVmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmPin:\t%8lu kB\nVmHWM:\t%8lu kB\n"
               "VmRSS:\t%8lu kB\nVmData:\t%8lu kB\nVmStk:\t%8lu kB\nVmExe:\t%8lu kB\nVmLib:\t%8lu kB\n"
               "VmPTE:\t%8lu kB\nVmPMD:\t%8lu kB\nVmSwap:\t%8lu kB\n",
               K(hiwater_vm), K(mm->total_vm), K(mm->locked_vm), K(mm->pinned_vm), K(hiwater_rss),
               K(total_rss), K(data), K(mm->stack_vm), text, lib, ptes * 4, 0UL, K(swap));
#undef K
}

static void task_sig(struct seq_file *m, struct task_struct *p)
{
    sigset_t pending, shpending, blocked, ignored, caught;
    memset(&pending, 0, sizeof(pending));
    memset(&shpending, 0, sizeof(shpending));
    memset(&blocked, 0, sizeof(blocked));
    memset(&ignored, 0, sizeof(ignored));
    memset(&caught, 0, sizeof(caught));
    int num_threads = 0;
    unsigned long qsize = 0, qlim = 0;
    unsigned long flags;
    if (__lock_task_sighand(p, &flags)) {
        pending = p->pending.signal;
        shpending = p->signal->shared_pending.signal;
        blocked = p->blocked;
        collect_sigign_sigcatch(p, &ignored, &caught);
        num_threads = p->signal->nr_threads;
        rcu_read_lock();
        qsize = static_cast<unsigned long>(atomic_read(&p->cred->user->sigpending));
        rcu_read_unlock();
        qlim = p->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
        spin_unlock_irqrestore(&p->sighand->siglock, flags);
    }
    seq_printf(m, "Threads:\t%d\n", num_threads);
    seq_printf(m, "SigQ:\t%lu/%lu\n", qsize, qlim);
    render_sigset_t(m, "SigPnd:\t", &pending);
    render_sigset_t(m, "ShdPnd:\t", &shpending);
    render_sigset_t(m, "SigBlk:\t", &blocked);
    render_sigset_t(m, "SigIgn:\t", &ignored);
    render_sigset_t(m, "SigCgt:\t", &caught);
}

static void render_cap_t(struct seq_file *m, const char *header, kernel_cap_t cap)
{
    seq_printf(m, "%s%08x%08x\n", header, static_cast<u32>(cap >> 32), static_cast<u32>(cap));
}

static void task_cap(struct seq_file *m, struct task_struct *p)
{
    rcu_read_lock();
    const struct cred *cred = p->cred;
    kernel_cap_t inh = cred->cap_inheritable, prm = cred->cap_permitted, eff = cred->cap_effective,
                 bnd = cred->cap_bset;
    rcu_read_unlock();
    render_cap_t(m, "CapInh:\t", inh);
    render_cap_t(m, "CapPrm:\t", prm);
    render_cap_t(m, "CapEff:\t", eff);
    render_cap_t(m, "CapBnd:\t", bnd);
}

int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    struct mm_struct *mm = get_task_mm(task);
    task_name(m, task);
    task_state(m, ns, pid, task);
    if (mm) {
        task_mem(m, mm);
        mmput(mm);
    }
    task_sig(m, task);
    task_cap(m, task);
    seq_printf(m, "Cpus_allowed:\t%*pb\n", nr_cpu_ids, task->cpus_allowed.bits);
    seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", nr_cpu_ids, task->cpus_allowed.bits);
    seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n", task->nvcsw, task->nivcsw);
    return 0;
}

static struct pt_regs *task_user_regs(struct task_struct *t)
{
    return reinterpret_cast<struct pt_regs *>(static_cast<char *>(t->stack) + THREAD_SIZE - 32) - 1;
}

static int do_task_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task,
                        bool whole)
{
    unsigned long vsize = 0, eip = 0, esp = 0, wchan = 0;
    int tty_pgrp = -1, tty_nr = 0;
    sigset_t sigign, sigcatch;
    memset(&sigign, 0, sizeof(sigign));
    memset(&sigcatch, 0, sizeof(sigcatch));
    int ppid = 0, pgid = -1, sid = -1;
    int num_threads = 0;
    unsigned long cmin_flt = 0, cmaj_flt = 0, min_flt = 0, maj_flt = 0;
    unsigned long cutime = 0, cstime = 0, utime = 0, stime = 0, gtime = 0, cgtime = 0;
    unsigned long rsslim = 0;
    unsigned long flags;
    char state = *get_task_state(task);
    bool permitted = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS | PTRACE_MODE_NOAUDIT);
    struct mm_struct *mm = get_task_mm(task);
    if (mm) {
        vsize = mm->total_vm << PAGE_SHIFT;
        if (permitted && !(task->flags & (PF_EXITING | PF_KTHREAD))) {
            struct pt_regs *regs = task_user_regs(task);
            esp = regs->regs[29];
            eip = regs->cp0_epc;
        }
    }
    char tcomm[TASK_COMM_LEN];
    task_lock(task);
    memcpy(tcomm, task->comm, sizeof(tcomm));
    task_unlock(task);
    tcomm[TASK_COMM_LEN - 1] = 0;

    if (__lock_task_sighand(task, &flags)) {
        struct signal_struct *sig = task->signal;
        if (sig->tty) {
            struct tty_struct *tty = sig->tty;
            struct pid *pgrp = tty->pgrp;
            tty_pgrp = pgrp ? pid_nr_ns(pgrp, ns) : 0;
            int major = tty->driver->major, minor = tty->driver->minor_start + tty->index;
            tty_nr = (minor & 0xff) | (major << 8) | ((minor & ~0xff) << 12);
        }
        num_threads = sig->nr_threads;
        collect_sigign_sigcatch(task, &sigign, &sigcatch);
        cmin_flt = sig->cmin_flt;
        cmaj_flt = sig->cmaj_flt;
        cutime = sig->cutime;
        cstime = sig->cstime;
        cgtime = sig->cgtime;
        rsslim = sig->rlim[7].rlim_cur;
        if (whole) {
            min_flt = sig->min_flt;
            maj_flt = sig->maj_flt;
            gtime = sig->gtime;
            utime = sig->utime;
            stime = sig->stime;
            struct task_struct *t = task;
            do {
                min_flt += t->min_flt;
                maj_flt += t->maj_flt;
                gtime += t->gtime;
                unsigned long ut, st;
                task_cputime_adjusted(t, &ut, &st);
                utime += ut;
                stime += st;
                t = next_thread(t);
            } while (t != task);
        }
        sid = task_session_nr_ns_of(task, ns);
        ppid = task_tgid_nr_ns(task->real_parent, ns);
        pgid = task_pgrp_nr_ns_of(task, ns);
        spin_unlock_irqrestore(&task->sighand->siglock, flags);
    } else {
        ppid = 0;
        pgid = -1;
        sid = -1;
        tty_nr = 0;
        tty_pgrp = -1;
    }
    if (permitted && (!whole || num_threads < 2))
        wchan = get_wchan(task);
    if (!whole) {
        min_flt = task->min_flt;
        maj_flt = task->maj_flt;
        task_cputime_adjusted(task, &utime, &stime);
        gtime = task->gtime;
    }
    long priority = task->prio - MAX_RT_PRIO;
    long nice = task->static_prio - DEFAULT_PRIO;
    unsigned long long start_time = nsec_to_clock_t(task->real_start_time);

    seq_printf(m, "%d (%s) %c", pid_nr_ns(pid, ns), tcomm, state);
    seq_put_decimal_ll(m, ' ', ppid);
    seq_put_decimal_ll(m, ' ', pgid);
    seq_put_decimal_ll(m, ' ', sid);
    seq_put_decimal_ll(m, ' ', tty_nr);
    seq_put_decimal_ll(m, ' ', tty_pgrp);
    seq_put_decimal_ull(m, ' ', task->flags);
    seq_put_decimal_ull(m, ' ', min_flt);
    seq_put_decimal_ull(m, ' ', cmin_flt);
    seq_put_decimal_ull(m, ' ', maj_flt);
    seq_put_decimal_ull(m, ' ', cmaj_flt);
    seq_put_decimal_ull(m, ' ', static_cast<u64>(jiffies_to_clock_t(utime)));
    seq_put_decimal_ull(m, ' ', static_cast<u64>(jiffies_to_clock_t(stime)));
    seq_put_decimal_ll(m, ' ', jiffies_to_clock_t(cutime));
    seq_put_decimal_ll(m, ' ', jiffies_to_clock_t(cstime));
    seq_put_decimal_ll(m, ' ', priority);
    seq_put_decimal_ll(m, ' ', nice);
    seq_put_decimal_ll(m, ' ', num_threads);
    seq_put_decimal_ull(m, ' ', 0);
    seq_put_decimal_ull(m, ' ', start_time);
    seq_put_decimal_ull(m, ' ', vsize);
    seq_put_decimal_ull(m, ' ', mm ? get_mm_rss(mm) : 0);
    seq_put_decimal_ull(m, ' ', rsslim);
    seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->start_code : 1) : 0);
    seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->end_code : 1) : 0);
    seq_put_decimal_ull(m, ' ', (permitted && mm) ? mm->start_stack : 0);
    seq_put_decimal_ull(m, ' ', (permitted && mm) ? esp : 0);
    seq_put_decimal_ull(m, ' ', (permitted && mm) ? eip : 0);
    // Only the first word of each set: the rest does not fit the field.
    seq_put_decimal_ull(m, ' ', task->pending.signal.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, ' ', task->blocked.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, ' ', sigign.sig[0] & 0x7fffffffUL);
    seq_put_decimal_ull(m, ' ', sigcatch.sig[0] & 0x7fffffffUL);
    seq_puts(m, wchan ? " 1" : " 0");
    seq_put_decimal_ull(m, ' ', 0);
    seq_put_decimal_ull(m, ' ', 0);
    seq_put_decimal_ll(m, ' ', task->exit_signal);
    seq_put_decimal_ll(m, ' ', task_cpu(task));
    seq_put_decimal_ull(m, ' ', task->rt_priority);
    seq_put_decimal_ull(m, ' ', task->policy);
    seq_put_decimal_ull(m, ' ', 0);
    seq_put_decimal_ull(m, ' ', static_cast<u64>(jiffies_to_clock_t(gtime)));
    seq_put_decimal_ll(m, ' ', jiffies_to_clock_t(cgtime));
    if (mm && permitted) {
        seq_put_decimal_ull(m, ' ', mm->start_data);
        seq_put_decimal_ull(m, ' ', mm->end_data);
        seq_put_decimal_ull(m, ' ', mm->start_brk);
        seq_put_decimal_ull(m, ' ', mm->arg_start);
        seq_put_decimal_ull(m, ' ', mm->arg_end);
        seq_put_decimal_ull(m, ' ', mm->env_start);
        seq_put_decimal_ull(m, ' ', mm->env_end);
    } else {
        seq_puts(m, " 0 0 0 0 0 0 0");
    }
    seq_put_decimal_ll(m, ' ', permitted ? task->exit_code : 0);
    seq_putc(m, '\n');
    if (mm)
        mmput(mm);
    return 0;
}

int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    return do_task_stat(m, ns, pid, task, false);
}

int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    return do_task_stat(m, ns, pid, task, true);
}

int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
    unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
    struct mm_struct *mm = get_task_mm(task);
    if (mm) {
        shared = get_mm_counter(mm, MM_FILEPAGES);
        text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
        data = mm->total_vm - mm->shared_vm;
        resident = shared + get_mm_counter(mm, MM_ANONPAGES);
        size = mm->total_vm;
        mmput(mm);
    }
    seq_put_decimal_ull(m, 0, size);
    seq_put_decimal_ull(m, ' ', resident);
    seq_put_decimal_ull(m, ' ', shared);
    seq_put_decimal_ull(m, ' ', text);
    seq_put_decimal_ull(m, ' ', 0);
    seq_put_decimal_ull(m, ' ', data);
    seq_put_decimal_ull(m, ' ', 0);
    seq_putc(m, '\n');
    return 0;
}

}  // extern "C"
