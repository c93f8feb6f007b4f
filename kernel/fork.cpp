// Kernel threads without process creation: each new thread gets a task
// record and a kernel stack from a small static pool, is made runnable
// and runs its function; a thread that returns is dead and its slot is
// used again. Enough for start-up and for tasks that tests create.
#include <vexlo/bug.h>
#include <vexlo/completion.h>
#include <vexlo/errno.h>
#include <vexlo/sched.h>
#include <vexlo/string.h>

extern "C" int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long arg,
                           struct task_struct *p);

namespace {

constexpr int kMaxThreads = 48;

// What a new thread is to run: its function and argument.
struct thread_start {
    int (*fn)(void *);
    void *arg;
};
thread_start start_pool[kMaxThreads];
task_struct task_pool[kMaxThreads];
union thread_union stack_pool[kMaxThreads] __aligned(THREAD_SIZE);
bool slot_used[kMaxThreads];
int last_pid;

}  // namespace

#include <vexlo/mm.h>

extern "C" {

// The first function of every thread made here: a function that returns
// ends its thread, unless it became a user process through exec; then the
// return path leaves for user mode.
static int kernel_thread_trampoline(void *data)
{
    thread_start *s = static_cast<thread_start *>(data);
    int ret = s->fn(s->arg);
    if (!(current->flags & PF_KTHREAD))
        return 0;
    do_exit_standin(ret);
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
    slot_used[slot] = true;
    task_struct *p = &task_pool[slot];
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

// A kernel thread's function returned: the thread is dead; the switch away
// releases it.
void do_exit_standin(long code)
{
    current->exit_code = (int)code;
    if (struct completion *done = current->vfork_done) {
        current->vfork_done = nullptr;
        complete(done);
    }
    current->state = TASK_DEAD;
    schedule();
    BUG();
}

void set_task_stack_end_magic(struct task_struct *tsk)
{
    // The far end of the stack is the word after the thread_info.
    unsigned long *end = reinterpret_cast<unsigned long *>(static_cast<char *>(tsk->stack) + sizeof(struct thread_info));
    *end = STACK_END_MAGIC;
}

void fork_init(void) {}
void proc_caches_init(void) {}
void cred_init(void) {}
void signals_init(void) {}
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
