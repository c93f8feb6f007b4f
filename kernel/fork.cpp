// Kernel threads without process creation: each new thread gets a task
// record and a kernel stack from a small static pool, is made runnable
// and runs its function; a thread that returns is dead and its slot is
// used again. Enough for start-up and for tasks that tests create.
#include <vexlo/bug.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/string.h>

extern "C" int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long arg,
                           struct task_struct *p);

namespace {

constexpr int kMaxThreads = 16;

// What a new thread is to run: its function and argument.
struct thread_start {
    int (*fn)(void *);
    void *arg;
};
thread_start start_pool[kMaxThreads];
task_struct task_pool[kMaxThreads];
// Each thread is a process of its own: its own group record and handlers.
signal_struct signal_pool[kMaxThreads];
sighand_struct sighand_pool[kMaxThreads];
union thread_union stack_pool[kMaxThreads] __aligned(THREAD_SIZE);
bool slot_used[kMaxThreads];
int last_pid;

}  // namespace

#include <vexlo/mm.h>

extern "C" {

// The first function of every thread made here: a function that returns
// ends its thread.
static int kernel_thread_trampoline(void *data)
{
    thread_start *s = static_cast<thread_start *>(data);
    do_exit_standin(s->fn(s->arg));
}

struct task_struct *kthreadd_task;
struct pid_namespace {
    int level;
} init_pid_ns;
int cad_pid;

int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    int slot = -1;
    for (int i = 0; i < kMaxThreads; i++) {
        task_struct *t = &task_pool[i];
        if (!slot_used[i] || (READ_ONCE(t->state) == TASK_DEAD && !READ_ONCE(t->on_cpu) &&
                              atomic_read(&t->usage) == 0)) {
            slot = i;
            break;
        }
    }
    if (slot < 0)
        return -EAGAIN;
    task_struct *p = &task_pool[slot];
    if (slot_used[slot]) {
        flush_sigqueue(&p->pending);
        flush_sigqueue(&signal_pool[slot].shared_pending);
        atomic_dec(&p->real_cred->user->processes);
        exit_creds(p);
    }
    slot_used[slot] = true;
    memset(p, 0, sizeof(*p));
    memcpy(p->comm, current->comm, sizeof(p->comm));
    p->stack = &stack_pool[slot];
    struct thread_info *ti = &stack_pool[slot].thread_info;
    memset(ti, 0, sizeof(*ti));
    ti->task = p;
    ti->addr_limit = KERNEL_ADDR_LIMIT;
    set_task_stack_end_magic(p);
    p->pid = p->tgid = ++last_pid;
    p->flags = PF_KTHREAD;
    // Kernel threads share the initial root, working directory and table.
    p->fs = init_task.fs;
    p->files = init_task.files;
    atomic_set(&p->usage, 1);
    p->normal_prio = current->normal_prio;
    p->real_cred = current->real_cred;
    p->cred = current->cred;
    if (copy_creds(p, flags) < 0) {
        slot_used[slot] = false;
        return -ENOMEM;
    }
    signal_struct *sig = &signal_pool[slot];
    sighand_struct *sh = &sighand_pool[slot];
    memset(sig, 0, sizeof(*sig));
    memset(sh, 0, sizeof(*sh));
    atomic_set(&sh->count, 1);
    spin_lock_init(&sh->siglock);
    init_waitqueue_head(&sh->signalfd_wqh);
    memcpy(sh->action, current->sighand->action, sizeof(sh->action));
    atomic_set(&sig->sigcnt, 1);
    atomic_set(&sig->live, 1);
    sig->nr_threads = 1;
    INIT_LIST_HEAD(&sig->thread_head);
    init_waitqueue_head(&sig->wait_chldexit);
    init_sigpending(&sig->shared_pending);
    memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
    sig->curr_target = p;
    p->signal = sig;
    p->sighand = sh;
    list_add_tail(&p->thread_node, &sig->thread_head);
    INIT_LIST_HEAD(&p->thread_group);
    init_sigpending(&p->pending);
    p->blocked = current->blocked;
    p->group_leader = p;
    p->real_parent = p->parent = current;
    p->exit_signal = SIGCHLD;
    p->restart_block.fn = do_no_restart_syscall;
    sched_fork(flags, p);
    start_pool[slot] = {fn, arg};
    copy_thread(flags, (unsigned long)kernel_thread_trampoline, (unsigned long)&start_pool[slot], p);
    wake_up_new_task(p);
    return p->pid;
}

struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns)
{
    for (int i = 0; i < kMaxThreads; i++)
        if (slot_used[i] && task_pool[i].pid == nr && task_pool[i].state != TASK_DEAD)
            return &task_pool[i];
    return nullptr;
}

void for_each_process_call(int (*fn)(struct task_struct *, void *), void *data)
{
    for (int i = 0; i < kMaxThreads; i++)
        if (slot_used[i] && task_pool[i].state != TASK_DEAD && fn(&task_pool[i], data))
            return;
}

// A kernel thread's function returned: the thread is dead; the switch away
// releases it.
void do_exit_standin(long code)
{
    current->state = TASK_DEAD;
    schedule();
    BUG();
}

int kthreadd(void *unused) { return 0; }

void set_task_stack_end_magic(struct task_struct *tsk)
{
    // The far end of the stack is the word after the thread_info.
    unsigned long *end = reinterpret_cast<unsigned long *>(static_cast<char *>(tsk->stack) + sizeof(struct thread_info));
    *end = STACK_END_MAGIC;
}

void fork_init(void) {}
void proc_caches_init(void) {}
// The table is made so that its start-up line and memory exist; the
// process-ID code fills it in.
void pidhash_init(void)
{
    static unsigned int pidhash_shift = 4;
    alloc_large_system_hash("PID", 4, 0, 18, HASH_EARLY | HASH_SMALL, &pidhash_shift, nullptr, 0,
                            4096);
}
void pidmap_init(void) {}

}  // extern "C"
