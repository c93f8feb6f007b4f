/* Process-number records: one per allocated number, reference-counted,
 * with the tasks that use it as process, process group or session. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/list.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>

#define PID_MAX_DEFAULT 0x8000
#define PID_MAX_LIMIT PID_MAX_DEFAULT
#define BITS_PER_PAGE (4096 * 8)
#define PIDMAP_ENTRIES ((PID_MAX_LIMIT + BITS_PER_PAGE - 1) / BITS_PER_PAGE)
#define RESERVED_PIDS 300

struct pidmap {
    atomic_t nr_free;
    void *page;
};

#define PIDNS_HASH_ADDING 0x80000000u

struct pid_namespace {
    atomic_t count;
    struct pidmap pidmap[PIDMAP_ENTRIES];
    struct rcu_head rcu;
    int last_pid;
    unsigned int nr_hashed;  // hashed numbers; bit 31 while allocation is allowed
    struct task_struct *child_reaper;
    struct kmem_cache *pid_cachep;
    unsigned int level;
    struct pid_namespace *parent;
    unsigned int proc_inum;
};

struct upid {
    int nr;
    struct pid_namespace *ns;
    struct hlist_node pid_chain;
};

struct pid {
    atomic_t count;
    unsigned int level;
    struct hlist_head tasks[PIDTYPE_MAX];
    struct rcu_head rcu;
    struct upid numbers[1];
};

__BEGIN_C
extern struct pid init_struct_pid;
extern int pid_max, pid_max_min, pid_max_max;
struct pid *alloc_pid(struct pid_namespace *ns);
void free_pid(struct pid *pid);
void put_pid(struct pid *pid);
void disable_pid_allocation(struct pid_namespace *ns);
void attach_pid(struct task_struct *task, enum pid_type type);
void detach_pid(struct task_struct *task, enum pid_type type);
void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
void transfer_pid(struct task_struct *old_task, struct task_struct *new_task, enum pid_type type);
struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);
int pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
int pid_vnr(struct pid *pid);
int __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);
int task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);
int next_pidmap(struct pid_namespace *pid_ns, unsigned int last);
__END_C

static inline struct pid *get_pid(struct pid *pid)
{
    if (pid)
        atomic_inc(&pid->count);
    return pid;
}
static inline int pid_nr(struct pid *pid) { return pid ? pid->numbers[0].nr : 0; }
static inline struct pid *task_pid(struct task_struct *task) { return task->pids[PIDTYPE_PID].pid; }
static inline struct pid *task_pgrp(struct task_struct *task)
{
    return task->group_leader->pids[PIDTYPE_PGID].pid;
}
static inline struct pid *task_session(struct task_struct *task)
{
    return task->group_leader->pids[PIDTYPE_SID].pid;
}
static inline int task_pid_vnr(struct task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_PID, nullptr); }
static inline int task_tgid_vnr(struct task_struct *tsk) { return task_tgid_nr_ns(tsk, nullptr); }
static inline int task_pgrp_vnr(struct task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_PGID, nullptr); }
static inline int task_session_vnr(struct task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_SID, nullptr); }
static inline bool pid_alive(const struct task_struct *p) { return p->pids[PIDTYPE_PID].pid != nullptr; }
static inline bool is_child_reaper(struct pid *pid) { return pid->numbers[pid->level].nr == 1; }
