/* Tasks, kernel threads and the scheduler's start-up entry points. */
#pragma once

#include <asm/thread_info.h>
#include <vexlo/compiler.h>
#include <vexlo/cpumask.h>
#include <vexlo/types.h>

#define TASK_COMM_LEN 16
#define STACK_END_MAGIC 0x57ac6e9d

#define CLONE_VM      0x00000100
#define CLONE_FS      0x00000200
#define CLONE_FILES   0x00000400
#define CLONE_UNTRACED 0x00800000

struct pid_namespace;
struct fs_struct;
struct files_struct;

struct task_struct {
    volatile long state;
    void *stack;  // its thread_info and kernel stack
    unsigned int flags;
    int pid;
    int tgid;
    char comm[TASK_COMM_LEN];
    struct fs_struct *fs;        // root and working directory
    struct files_struct *files;  // descriptor table
};

__BEGIN_C
extern struct task_struct init_task;
extern struct task_struct *kthreadd_task;
extern struct pid_namespace init_pid_ns;
extern int cad_pid;

static inline struct task_struct *get_current(void) { return current_thread_info()->task; }
#define current get_current()
static inline int task_pid_nr(const struct task_struct *t) { return t->pid; }

void set_task_stack_end_magic(struct task_struct *tsk);
int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
int kthreadd(void *unused);
struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns);
void sched_init(void);
void sched_init_smp(void);
void sched_clock_init(void);
void init_idle_bootup_task(struct task_struct *idle);
void schedule_preempt_disabled(void);
void cpu_startup_entry(int state) __noreturn;
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
void softirq_init(void);
void call_function_init(void);
void smpboot_thread_init(void);
void smp_init(void);
void async_synchronize_full(void);
void usermodehelper_init(void);
int __usermodehelper_set_disable_depth(int depth);

void fork_init(void);
void proc_caches_init(void);
void cred_init(void);
void signals_init(void);
void pidhash_init(void);
void pidmap_init(void);
void key_init(void);
void jump_label_init(void);
void sort_main_extable(void);
__END_C

#define CPUHP_ONLINE 1
