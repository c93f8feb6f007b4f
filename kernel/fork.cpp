// Process creation: a new task is a copy of the caller that shares or
// copies each resource as the clone flags ask, gets a number, joins the
// family lists and starts running. Also the life of the task record
// after exit and the process caches.
#include <asm/uaccess.h>
#include <vexlo/iocontext.h>
#include <vexlo/freezer.h>
#include <vexlo/bug.h>
#include <vexlo/completion.h>
#include <vexlo/cred.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs_struct.h>
#include <vexlo/futex.h>
#include <vexlo/gfp.h>
#include <vexlo/init.h>
#include <vexlo/ipc.h>
#include <vexlo/mm.h>
#include <vexlo/mmzone.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/ptrace.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/posix-timers.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/sysctl.h>
#include <vexlo/task_work.h>
#include <vexlo/tty.h>

#include <vexlo/nsproxy.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched/mm.h>

// Error pointers of the record types these functions return.
namespace {
struct err_ptr {
    long err;
    explicit err_ptr(long e) : err(e) {}
    template <typename T> operator T *() const { return static_cast<T *>(ERR_PTR(err)); }
};
}  // namespace

extern "C" int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long arg,
                           struct task_struct *p);
extern "C" int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src);

extern "C" {

DEFINE_RWLOCK(tasklist_lock);
int nr_threads;
int max_threads;
unsigned long total_forks;
struct task_struct *kthreadd_task;
int cad_pid;

// Thread-group leaders created on each processor.
static unsigned long process_counts[NR_CPUS];

}  // extern "C"

namespace {

struct kmem_cache *task_struct_cachep;
struct kmem_cache *sighand_cachep;
struct kmem_cache *signal_cachep;

constexpr unsigned int kStackOrder = 1;  // 8 KB: thread_info at the base

void sighand_ctor(void *data)
{
    struct sighand_struct *sighand = static_cast<struct sighand_struct *>(data);
    spin_lock_init(&sighand->siglock);
    init_waitqueue_head(&sighand->signalfd_wqh);
}

struct task_struct *dup_task_struct(struct task_struct *orig)
{
    struct task_struct *tsk = static_cast<struct task_struct *>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL));
    if (!tsk)
        return nullptr;
    void *stack = reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL, kStackOrder));
    if (!stack) {
        kmem_cache_free(task_struct_cachep, tsk);
        return nullptr;
    }
    (void)arch_dup_task_struct(tsk, orig);
    tsk->stack = stack;
    struct thread_info *ti = static_cast<struct thread_info *>(stack);
    *ti = *task_thread_info(orig);
    ti->task = tsk;
    clear_tsk_need_resched(tsk);
    set_task_stack_end_magic(tsk);
    atomic_set(&tsk->usage, 2);  // one for the reaper, one for the last switch
    tsk->wake_entry = nullptr;
    tsk->pi_blocked_on = nullptr;
    tsk->pi_waiters = RB_ROOT;
    tsk->pi_waiters_leftmost = nullptr;
    tsk->plug = nullptr;
    tsk->bio_list = nullptr;
    tsk->io_context = nullptr;
    tsk->splice_pipe = nullptr;
    tsk->wake_q.next = nullptr;
    INIT_LIST_HEAD(&tsk->rt.run_list);
    RB_CLEAR_NODE(&tsk->dl.rb_node);
    return tsk;
}

void free_signal_struct(struct signal_struct *sig) { kmem_cache_free(signal_cachep, sig); }

void put_signal_struct(struct signal_struct *sig)
{
    if (atomic_dec_and_test(&sig->sigcnt))
        free_signal_struct(sig);
}

int copy_files(unsigned long clone_flags, struct task_struct *tsk)
{
    struct files_struct *oldf = current->files;
    if (!oldf)
        return 0;
    if (clone_flags & CLONE_FILES) {
        atomic_inc(&oldf->count);
        return 0;
    }
    int error;
    struct files_struct *newf = dup_fd(oldf, &error);
    if (!newf)
        return error;
    tsk->files = newf;
    return 0;
}

int copy_fs(unsigned long clone_flags, struct task_struct *tsk)
{
    struct fs_struct *fs = current->fs;
    if (!fs)
        return 0;
    if (clone_flags & CLONE_FS) {
        spin_lock(&fs->lock);
        if (fs->in_exec) {
            spin_unlock(&fs->lock);
            return -EAGAIN;
        }
        fs->users++;
        spin_unlock(&fs->lock);
        return 0;
    }
    tsk->fs = copy_fs_struct(fs);
    return tsk->fs ? 0 : -ENOMEM;
}

int copy_sighand(unsigned long clone_flags, struct task_struct *tsk)
{
    if (clone_flags & CLONE_SIGHAND) {
        atomic_inc(&current->sighand->count);
        return 0;
    }
    struct sighand_struct *sig = static_cast<struct sighand_struct *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
    tsk->sighand = sig;
    if (!sig)
        return -ENOMEM;
    atomic_set(&sig->count, 1);
    memcpy(sig->action, current->sighand->action, sizeof(sig->action));
    return 0;
}

int copy_signal(unsigned long clone_flags, struct task_struct *tsk)
{
    if (clone_flags & CLONE_THREAD)
        return 0;
    struct signal_struct *sig = static_cast<struct signal_struct *>(kmem_cache_zalloc(signal_cachep, GFP_KERNEL));
    tsk->signal = sig;
    if (!sig)
        return -ENOMEM;
    sig->nr_threads = 1;
    atomic_set(&sig->live, 1);
    atomic_set(&sig->sigcnt, 1);
    INIT_LIST_HEAD(&sig->thread_head);
    list_add(&tsk->thread_node, &sig->thread_head);
    init_waitqueue_head(&sig->wait_chldexit);
    sig->curr_target = tsk;
    INIT_LIST_HEAD(&sig->shared_pending.list);
    task_lock(current->group_leader);
    memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
    task_unlock(current->group_leader);
    sig->oom_score_adj = current->signal->oom_score_adj;
    sig->oom_score_adj_min = current->signal->oom_score_adj_min;
    sig->has_child_subreaper = current->signal->has_child_subreaper || current->signal->is_child_subreaper;
    mutex_init(&sig->cred_guard_mutex);
    posix_cpu_timers_init_group(sig);
    return 0;
}

// A thread shares the caller's address space; a process gets a copy of
// its areas, copy-on-write for private pages.
int copy_mm(unsigned long clone_flags, struct task_struct *tsk)
{
    tsk->min_flt = tsk->maj_flt = 0;
    tsk->nvcsw = tsk->nivcsw = 0;
    tsk->mm = nullptr;
    tsk->active_mm = nullptr;
    // The parent's recent areas belong to the parent's space.
    tsk->vmacache_seqnum = 0;
    for (auto &slot : tsk->vmacache)
        slot = nullptr;
    auto *oldmm = static_cast<struct mm_struct *>(current->mm);
    if (!oldmm)
        return 0;
    if (clone_flags & CLONE_VM) {
        mmget(oldmm);
        tsk->mm = tsk->active_mm = oldmm;
        return 0;
    }
    struct mm_struct *mm = dup_mm(tsk);
    if (!mm)
        return -ENOMEM;
    tsk->mm = tsk->active_mm = mm;
    return 0;
}

}  // namespace

extern "C" void mm_caches_init(void);
extern "C" void signalfd_cleanup(struct sighand_struct *sighand);

extern "C" {

void __cleanup_sighand(struct sighand_struct *sighand)
{
    if (atomic_dec_and_test(&sighand->count) && sighand != &init_sighand) {
        signalfd_cleanup(sighand);
        kmem_cache_free(sighand_cachep, sighand);
    }
}

void set_task_stack_end_magic(struct task_struct *tsk)
{
    // The far end of the stack is the word after the thread_info.
    unsigned long *end = reinterpret_cast<unsigned long *>(static_cast<char *>(tsk->stack) + sizeof(struct thread_info));
    *end = STACK_END_MAGIC;
}

void free_task(struct task_struct *tsk)
{
    free_pages((unsigned long)tsk->stack, kStackOrder);
    kmem_cache_free(task_struct_cachep, tsk);
}

void __put_task_struct(struct task_struct *tsk)
{
    WARN_ON(!tsk->exit_state);
    WARN_ON(atomic_read(&tsk->usage));
    WARN_ON(tsk == current);
    exit_creds(tsk);
    if (tsk->signal)
        put_signal_struct(tsk->signal);
    free_task(tsk);
}

int nr_processes(void)
{
    unsigned long total = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        total += process_counts[cpu];
    return (int)total;
}

static void set_max_threads(unsigned int max_threads_suggested)
{
    u64 threads = (u64)totalram_pages * PAGE_SIZE / (8 * THREAD_SIZE);
    if (threads > max_threads_suggested)
        threads = max_threads_suggested;
    if (threads < 20)
        threads = 20;
    max_threads = (int)threads;
}

struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
                                 int *child_tidptr, struct pid *pid, int trace)
{
    int retval;
    if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
        return err_ptr(-EINVAL);
    if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
        return err_ptr(-EINVAL);
    if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
        return err_ptr(-EINVAL);
    if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
        return err_ptr(-EINVAL);
    if ((clone_flags & CLONE_PARENT) && (current->signal->flags & SIGNAL_UNKILLABLE))
        return err_ptr(-EINVAL);
    if ((clone_flags & CLONE_SIGHAND) && (clone_flags & (CLONE_NEWUSER | CLONE_NEWPID)))
        return err_ptr(-EINVAL);

    struct task_struct *p = dup_task_struct(current);
    if (!p)
        return err_ptr(-ENOMEM);

    retval = -EAGAIN;
    if (atomic_read(&p->real_cred->user->processes) >= (int)task_rlimit(p, RLIMIT_NPROC)) {
        if (p->real_cred->user != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
            goto bad_fork_free;
    }
    current->flags &= ~PF_NPROC_EXCEEDED;

    retval = copy_creds(p, clone_flags);
    if (retval < 0)
        goto bad_fork_free;
    retval = -EAGAIN;
    if (nr_threads >= max_threads)
        goto bad_fork_cleanup_count;

    p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_EXITING | PF_EXITPIDONE | PF_SIGNALED);
    p->flags |= PF_FORKNOEXEC;
    INIT_LIST_HEAD(&p->children);
    INIT_LIST_HEAD(&p->sibling);
    p->vfork_done = nullptr;
    spin_lock_init(&p->alloc_lock);
    init_sigpending(&p->pending);
    p->jobctl = 0;
    p->last_siginfo = nullptr;
    p->notifier = nullptr;
    p->utime = p->stime = p->gtime = p->utimescaled = p->stimescaled = 0;
    p->prev_cputime.utime = p->prev_cputime.stime = 0;
    posix_cpu_timers_init(p);
    p->default_timer_slack_ns = current->timer_slack_ns;
    p->start_time = local_clock();
    p->real_start_time = p->start_time;
    p->exit_state = 0;
    p->exit_code = 0;

    retval = sched_fork(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_count;
    shm_init_task(p);
    retval = copy_semundo(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_count;
    retval = copy_files(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_semundo;
    retval = copy_fs(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_files;
    retval = copy_sighand(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_fs;
    retval = copy_signal(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_sighand;
    retval = copy_mm(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_signal;
    retval = copy_namespaces(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_mm;
    retval = copy_io(clone_flags, p);
    if (retval)
        goto bad_fork_cleanup_namespaces;
    retval = copy_thread(clone_flags, stack_start, stack_size, p);
    if (retval)
        goto bad_fork_cleanup_io;

    if (pid != &init_struct_pid) {
        pid = alloc_pid(task_active_pid_ns(current) ? task_active_pid_ns(current) : &init_pid_ns);
        if (IS_ERR(pid)) {
            retval = (int)PTR_ERR(pid);
            goto bad_fork_cleanup_io;
        }
    }
    p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : nullptr;
    p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : nullptr;
    p->robust_list = nullptr;
    INIT_LIST_HEAD(&p->pi_state_list);
    p->pi_state_cache = nullptr;
    clear_bit(TIF_SYSCALL_TRACE, &task_thread_info(p)->flags);
    p->pid = pid_nr(pid);
    if (clone_flags & CLONE_THREAD) {
        p->exit_signal = -1;
        p->group_leader = current->group_leader;
        p->tgid = current->tgid;
    } else {
        if (clone_flags & CLONE_PARENT)
            p->exit_signal = current->group_leader->exit_signal;
        else
            p->exit_signal = (int)(clone_flags & CSIGNAL);
        p->group_leader = p;
        p->tgid = p->pid;
    }
    p->nr_dirtied = 0;
    p->nr_dirtied_pause = 32;
    p->dirty_paused_when = 0;
    p->pdeath_signal = 0;
    INIT_LIST_HEAD(&p->thread_group);
    p->task_works = nullptr;

    write_lock_irq(&tasklist_lock);
    if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
        p->real_parent = current->real_parent;
        p->parent_exec_id = current->parent_exec_id;
    } else {
        p->real_parent = current;
        p->parent_exec_id = current->self_exec_id;
    }
    spin_lock(&current->sighand->siglock);
    // A kill that arrived during the fork must not miss the child: the
    // call is restarted once the signal has been handled.
    recalc_sigpending();
    if (signal_pending(current)) {
        spin_unlock(&current->sighand->siglock);
        write_unlock_irq(&tasklist_lock);
        retval = -ERESTARTNOINTR;
        goto bad_fork_free_pid;
    }
    if (likely(p->pid)) {
        INIT_LIST_HEAD(&p->ptrace_entry);
        INIT_LIST_HEAD(&p->ptraced);
        p->jobctl = 0;
        p->ptrace = 0;
        p->parent = p->real_parent;
        // A traced caller's tracer also traces the child when asked to.
        if (unlikely(current->ptrace) && ((clone_flags & CLONE_PTRACE) || trace)) {
            p->ptrace = current->ptrace;
            __ptrace_link(p, current->parent);
            if (p->ptrace & PT_SEIZED)
                task_set_jobctl_pending(p, JOBCTL_TRAP_STOP);
            else
                sigaddset(&p->pending.signal, SIGSTOP);
            set_tsk_thread_flag(p, TIF_SIGPENDING);
        }
        p->pids[PIDTYPE_PID].pid = pid;
        if (thread_group_leader(p)) {
            p->pids[PIDTYPE_PGID].pid = current->group_leader->pids[PIDTYPE_PGID].pid;
            p->pids[PIDTYPE_SID].pid = current->group_leader->pids[PIDTYPE_SID].pid;
            if (is_child_reaper(pid)) {
                task_active_pid_ns(p)->child_reaper = p;
                p->signal->flags |= SIGNAL_UNKILLABLE;
            }
            p->signal->leader_pid = pid;
            p->signal->tty = tty_kref_get(current->signal->tty);
            list_add_tail(&p->sibling, &p->real_parent->children);
            list_add_tail(&p->tasks, &init_task.tasks);
            attach_pid(p, PIDTYPE_PGID);
            attach_pid(p, PIDTYPE_SID);
            process_counts[smp_processor_id()]++;
        } else {
            current->signal->nr_threads++;
            atomic_inc(&current->signal->live);
            atomic_inc(&current->signal->sigcnt);
            list_add_tail(&p->thread_group, &p->group_leader->thread_group);
            list_add_tail(&p->thread_node, &p->signal->thread_head);
        }
        attach_pid(p, PIDTYPE_PID);
        nr_threads++;
    }
    total_forks++;
    spin_unlock(&current->sighand->siglock);
    write_unlock_irq(&tasklist_lock);
    return p;

bad_fork_free_pid:
    if (pid != &init_struct_pid)
        free_pid(pid);
bad_fork_cleanup_io:
    if (p->io_context)
        exit_io_context(p);
bad_fork_cleanup_namespaces:
    exit_task_namespaces(p);
bad_fork_cleanup_mm:
    if (p->mm)
        mmput(static_cast<struct mm_struct *>(p->mm));
bad_fork_cleanup_signal:
    if (!(clone_flags & CLONE_THREAD))
        free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
    __cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
    exit_fs(p);
bad_fork_cleanup_files:
    exit_files(p);
bad_fork_cleanup_semundo:
    exit_sem(p);
bad_fork_cleanup_count:
    atomic_dec(&p->cred->user->processes);
    exit_creds(p);
bad_fork_free:
    free_task(p);
    return err_ptr(retval);
}

static void init_idle_pids(struct pid_link *links)
{
    for (int type = PIDTYPE_PID; type < PIDTYPE_MAX; ++type) {
        INIT_HLIST_NODE(&links[type].node);
        links[type].pid = &init_struct_pid;
    }
}

struct task_struct *fork_idle(int cpu)
{
    struct task_struct *task = copy_process(CLONE_VM, 0, 0, nullptr, &init_struct_pid, 0);
    if (!IS_ERR(task)) {
        init_idle_pids(task->pids);
        init_idle(task, cpu);
    }
    return task;
}

long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size, int *parent_tidptr,
             int *child_tidptr)
{
    // The event a tracer asked to hear of for this kind of child.
    int trace = 0;
    if (!(clone_flags & CLONE_UNTRACED)) {
        if (clone_flags & CLONE_VFORK)
            trace = PTRACE_EVENT_VFORK;
        else if ((clone_flags & CSIGNAL) == SIGCHLD)
            trace = PTRACE_EVENT_FORK;
        else
            trace = PTRACE_EVENT_CLONE;
        if (likely(!ptrace_event_enabled(current, trace)))
            trace = 0;
    }
    struct task_struct *p = copy_process(clone_flags, stack_start, stack_size, child_tidptr, nullptr, trace);
    if (IS_ERR(p))
        return PTR_ERR(p);
    struct completion vfork;
    struct pid *pid = get_task_pid(p, PIDTYPE_PID);
    long nr = pid_vnr(pid);
    if (clone_flags & CLONE_PARENT_SETTID)
        (void)put_user((int)nr, parent_tidptr);
    if (clone_flags & CLONE_VFORK) {
        p->vfork_done = &vfork;
        init_completion(&vfork);
        get_task_struct(p);
    }
    wake_up_new_task(p);
    if (unlikely(trace))
        ptrace_event(trace, static_cast<unsigned long>(pid_vnr(pid)));
    if (clone_flags & CLONE_VFORK) {
        current->flags |= PF_FREEZER_SKIP;
        int killed = wait_for_completion_killable(&vfork);
        current->flags &= ~PF_FREEZER_SKIP;
        try_to_freeze();
        if (killed) {
            task_lock(p);
            p->vfork_done = nullptr;
            task_unlock(p);
        }
        put_task_struct(p);
        if (!killed)
            ptrace_event(PTRACE_EVENT_VFORK_DONE, static_cast<unsigned long>(nr));
    }
    put_pid(pid);
    return nr;
}

int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    return (int)do_fork(flags | CLONE_VM | CLONE_UNTRACED, (unsigned long)fn, (unsigned long)arg, nullptr, nullptr);
}

// Called by the return path of a new kernel thread when its function
// returns: unless it became a user process through exec, the thread ends
// with the result as its exit status.
void kernel_thread_returned(int ret)
{
    if (current->flags & PF_KTHREAD)
        do_exit((ret & 0xff) << 8);
}

long sys_fork(void) { return do_fork(SIGCHLD, 0, 0, nullptr, nullptr); }

long sys_clone(unsigned long clone_flags, unsigned long newsp, int *parent_tidptr, unsigned long tls,
               int *child_tidptr)
{
    (void)tls;  // the processor's copy_thread reads it from the saved frame
    return do_fork(clone_flags, newsp, 0, parent_tidptr, child_tidptr);
}

long sys_set_tid_address(int *tidptr)
{
    current->clear_child_tid = tidptr;
    return task_pid_vnr(current);
}

int unshare_files(struct files_struct **displaced)
{
    struct task_struct *task = current;
    struct files_struct *copy = nullptr;
    int error = 0;
    if (task->files && atomic_read(&task->files->count) > 1) {
        copy = dup_fd(task->files, &error);
        if (!copy)
            return error;
    }
    *displaced = task->files;
    if (copy) {
        task_lock(task);
        task->files = copy;
        task_unlock(task);
    } else {
        *displaced = nullptr;
    }
    return 0;
}

long sys_unshare(unsigned long unshare_flags)
{
    if (unshare_flags & CLONE_NEWUSER)
        unshare_flags |= CLONE_THREAD | CLONE_FS;
    if (unshare_flags & CLONE_VM)
        unshare_flags |= CLONE_SIGHAND;
    if (unshare_flags & CLONE_SIGHAND)
        unshare_flags |= CLONE_THREAD;
    if (unshare_flags & CLONE_NEWNS)
        unshare_flags |= CLONE_FS;
    if (unshare_flags & ~(CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND | CLONE_VM | CLONE_FILES |
                          CLONE_SYSVSEM | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET | CLONE_NEWUSER |
                          CLONE_NEWPID))
        return -EINVAL;
    if (unshare_flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) {
        if (!thread_group_empty(current))
            return -EINVAL;
    }
    if (unshare_flags & (CLONE_SIGHAND | CLONE_VM)) {
        if (atomic_read(&current->sighand->count) > 1)
            return -EINVAL;
    }
    if (unshare_flags & CLONE_VM) {
        if (!current_is_single_threaded())
            return -EINVAL;
    }
    if (unshare_flags & CLONE_NEWUSER)
        return -EINVAL;  // one user namespace only
    struct nsproxy *new_nsproxy = nullptr;
    struct fs_struct *fs = current->fs, *new_fs = nullptr;
    if ((unshare_flags & CLONE_FS) && fs && fs->users > 1) {
        new_fs = copy_fs_struct(fs);
        if (!new_fs)
            return -ENOMEM;
    }
    struct files_struct *fd = current->files, *new_fd = nullptr;
    int err = 0;
    if ((unshare_flags & CLONE_FILES) && fd && atomic_read(&fd->count) > 1) {
        new_fd = dup_fd(fd, &err);
        if (!new_fd)
            goto bad_unshare_cleanup_fs;
    }
    err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, new_fs);
    if (err)
        goto bad_unshare_cleanup_fd;
    if (new_nsproxy)
        switch_task_namespaces(current, new_nsproxy);
    if (new_fs || new_fd) {
        task_lock(current);
        if (new_fs) {
            spin_lock(&fs->lock);
            current->fs = new_fs;
            if (--fs->users)
                new_fs = nullptr;
            else
                new_fs = fs;
            spin_unlock(&fs->lock);
        }
        if (new_fd) {
            fd = current->files;
            current->files = new_fd;
            new_fd = fd;
        }
        task_unlock(current);
    }
bad_unshare_cleanup_fd:
    if (new_fd)
        put_files_struct(new_fd);
bad_unshare_cleanup_fs:
    if (new_fs && new_fs != &init_fs)
        free_fs_struct(new_fs);
    return err;
}

// The boot task heads the process lists and holds the number-0 record in
// all three ways, so that record never loses its last task.
static void init_task_links(void)
{
    struct task_struct *t = &init_task;
    t->flags |= PF_KTHREAD;
    INIT_LIST_HEAD(&t->tasks);
    INIT_LIST_HEAD(&t->children);
    INIT_LIST_HEAD(&t->sibling);
    INIT_LIST_HEAD(&t->ptraced);
    INIT_LIST_HEAD(&t->ptrace_entry);
    INIT_LIST_HEAD(&t->thread_group);
    t->real_parent = t->parent = t->group_leader = t;
    t->exit_signal = 0;
    spin_lock_init(&t->alloc_lock);
    init_idle_pids(t->pids);
    for (int type = PIDTYPE_PID; type < PIDTYPE_MAX; ++type)
        hlist_add_head(&t->pids[type].node, &init_struct_pid.tasks[type]);
    struct signal_struct *sig = &init_signals;
    atomic_set(&sig->sigcnt, 1);
    atomic_set(&sig->live, 1);
    sig->nr_threads = 1;
    INIT_LIST_HEAD(&sig->thread_head);
    list_add(&t->thread_node, &sig->thread_head);
    init_waitqueue_head(&sig->wait_chldexit);
    sig->curr_target = t;
    INIT_LIST_HEAD(&sig->shared_pending.list);
    mutex_init(&sig->cred_guard_mutex);
    sig->leader_pid = &init_struct_pid;
    t->signal = sig;
    posix_cpu_timers_init_group(sig);
    posix_cpu_timers_init(t);
    atomic_set(&init_sighand.count, 1);
    sighand_ctor(&init_sighand);
    t->sighand = &init_sighand;
    t->nsproxy = &init_nsproxy;
    t->timer_slack_ns = t->default_timer_slack_ns = 50000;
}

void fork_init(void)
{
    task_struct_cachep = kmem_cache_create("task_struct", sizeof(struct task_struct), 8, SLAB_PANIC, nullptr);
    set_max_threads(0x3FFFFFFF);
    init_task_links();
    init_signals.rlim[RLIMIT_NPROC].rlim_cur = max_threads / 2;
    init_signals.rlim[RLIMIT_NPROC].rlim_max = max_threads / 2;
    init_signals.rlim[RLIMIT_SIGPENDING] = init_signals.rlim[RLIMIT_NPROC];
}

void proc_caches_init(void)
{
    sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0,
                                       SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_DESTROY_BY_RCU, sighand_ctor);
    signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0,
                                      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    mm_caches_init();
    nsproxy_cache_init();
}

}  // extern "C"

extern "C" {

// The task leaves its address space: a vfork parent may go on, and a
// thread library waiting on the child-tid word sees it cleared.
void mm_release(struct task_struct *tsk, void *mm)
{
    // A task killed by a signal leaves the word alone: its threads may
    // still be using the memory in a state nobody should rely on.
    // The robust locks it still holds are marked owner-died, and one
    // waiter of each woken.
    if (unlikely(tsk->robust_list)) {
        exit_robust_list(tsk);
        tsk->robust_list = nullptr;
    }
    // Priority-inheriting locks it still owns go to their top waiters.
    exit_pi_state_list(tsk);
    kfree(tsk->pi_state_cache);
    tsk->pi_state_cache = nullptr;
    if (tsk->clear_child_tid) {
        if (mm && !(tsk->flags & PF_SIGNALED) && !put_user(0, tsk->clear_child_tid))
            (void)sys_futex(reinterpret_cast<u32 *>(tsk->clear_child_tid), FUTEX_WAKE, 1, nullptr, nullptr, 0);
        tsk->clear_child_tid = nullptr;
    }
    task_lock(tsk);
    struct completion *vfork = tsk->vfork_done;
    if (vfork) {
        tsk->vfork_done = nullptr;
        complete(vfork);
    }
    task_unlock(tsk);
}

bool current_is_single_threaded(void)
{
    // No task has its own address space yet, so none is shared with
    // another process.
    return thread_group_empty(current);
}

}  // extern "C"

extern "C" {

/* threads-max: the written limit is bounded by the table and then capped
 * by what memory can hold. */
int sysctl_max_threads(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int threads = max_threads;
    struct ctl_table t = *table;
    t.data = &threads;
    int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    set_max_threads((unsigned int)threads);
    return 0;
}

}  // extern "C"

extern "C" {

// Gives a task that shares its handler table (a CLONE_SIGHAND child) a
// private copy with the same actions, as a new program needs.
int unshare_sighand(struct task_struct *tsk)
{
    struct sighand_struct *oldsighand = tsk->sighand;
    if (atomic_read(&oldsighand->count) == 1)
        return 0;
    struct sighand_struct *newsighand =
        static_cast<struct sighand_struct *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
    if (!newsighand)
        return -ENOMEM;
    atomic_set(&newsighand->count, 1);
    memcpy(newsighand->action, oldsighand->action, sizeof(newsighand->action));
    write_lock_irq(&tasklist_lock);
    spin_lock(&oldsighand->siglock);
    rcu_assign_pointer(tsk->sighand, newsighand);
    spin_unlock(&oldsighand->siglock);
    write_unlock_irq(&tasklist_lock);
    __cleanup_sighand(oldsighand);
    return 0;
}

}  // extern "C"
