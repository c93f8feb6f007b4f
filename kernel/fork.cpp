// Kernel threads without a scheduler: each new thread's function is queued
// and run to completion, in creation order, by the boot processor's idle
// entry. Enough for start-up to reach process 1's work.
#include <vexlo/sched.h>
#include <vexlo/errno.h>

namespace {
struct pending_thread {
    int (*fn)(void *);
    void *arg;
    task_struct task;
};
constexpr int kMaxThreads = 8;
pending_thread threads[kMaxThreads];
int nr_threads;
int next_run;
}  // namespace

#include <vexlo/mm.h>

extern "C" {

struct task_struct *kthreadd_task;
struct pid_namespace {
    int level;
} init_pid_ns;
int cad_pid;

int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
    if (nr_threads == kMaxThreads)
        return -EAGAIN;
    pending_thread &t = threads[nr_threads++];
    t.fn = fn;
    t.arg = arg;
    t.task.pid = nr_threads;
    t.task.tgid = nr_threads;
    t.task.stack = init_task.stack;
    // Kernel threads share the initial root, working directory and table.
    t.task.fs = init_task.fs;
    t.task.files = init_task.files;
    return t.task.pid;
}

struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns)
{
    if (nr < 1 || nr > nr_threads)
        return nullptr;
    return &threads[nr - 1].task;
}

int kthreadd(void *unused) { return 0; }

void set_task_stack_end_magic(struct task_struct *tsk)
{
    // The far end of the stack is the word after the thread_info.
    unsigned long *end = reinterpret_cast<unsigned long *>(static_cast<char *>(tsk->stack) + sizeof(struct thread_info));
    *end = STACK_END_MAGIC;
}

// Runs the queued kernel threads, each as the current task; returns when
// none is left.
void run_pending_kernel_threads(void)
{
    struct thread_info *ti = current_thread_info();
    struct task_struct *idle = ti->task;
    while (next_run < nr_threads) {
        pending_thread &t = threads[next_run++];
        ti->task = &t.task;
        t.fn(t.arg);
        ti->task = idle;
    }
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
