// The out-of-memory killer. When reclaim found nothing for an allocation
// that may enter file systems, one process is chosen by how much memory
// killing it frees (its resident, swapped and page-table pages, moved by its
// oom_score_adj), a child of it is preferred where one scores higher, every
// process sharing its address space is killed with it, and the victim may
// dip into the reserves so that it can exit. Also here: the switch the
// freezer uses to keep the killer away during suspend, the notifier chain
// of components that can free memory on demand, and the fault-safe kernel
// memory accessors.
#include <asm/uaccess.h>
#include <vexlo/bug.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/jiffies.h>
#include <vexlo/pid.h>
#include <vexlo/freezer.h>
#include <vexlo/math64.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/mmzone.h>
#include <vexlo/notifier.h>
#include <vexlo/preempt.h>
#include <vexlo/printk.h>
#include <vexlo/ratelimit.h>
#include <vexlo/rcupdate.h>
#include <vexlo/rwsem.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/swap.h>
#include <vexlo/wait.h>
#include "internal.h"

#define OOM_SCORE_ADJ_MIN (-1000)
#define CAP_SYS_ADMIN 21
#define TASK_KERNEL_THREAD PF_KTHREAD

extern "C" {
int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;
void oom_zonelist_unlock(struct zonelist *zonelist, gfp_t gfp_mask);
bool oom_zonelist_trylock(struct zonelist *zonelist, gfp_t gfp_mask);
}

extern "C" struct task_struct *find_lock_task_mm(struct task_struct *p);

namespace {

atomic_t oom_victims = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(oom_victims_wait);
DECLARE_RWSEM(oom_sem);
bool oom_killer_disabled;  // under oom_sem
BLOCKING_NOTIFIER_HEAD(oom_notify_list);
DEFINE_RATELIMIT_STATE(oom_rs, 5 * HZ, 10);

enum oom_scan_t { OOM_SCAN_OK, OOM_SCAN_CONTINUE, OOM_SCAN_ABORT, OOM_SCAN_SELECT };

inline bool is_global_init(struct task_struct *p) { return p->tgid == 1; }
inline bool test_and_set_victim_flag(struct task_struct *t)
{
    return test_and_set_bit(TIF_MEMDIE, &task_thread_info(t)->flags);
}
inline bool same_group(struct task_struct *a, struct task_struct *b) { return a->signal == b->signal; }
inline bool oom_unkillable_task(struct task_struct *p)
{
    return is_global_init(p) || (p->flags & TASK_KERNEL_THREAD);
}

inline struct mm_struct *task_mm(struct task_struct *p) { return static_cast<struct mm_struct *>(p->mm); }

void dump_tasks()
{
    struct task_struct *p;
    pr_info("[ pid ]   uid  tgid total_vm      rss nr_ptes nr_pmds swapents oom_score_adj name\n");
    rcu_read_lock();
    for_each_process(p) {
        if (oom_unkillable_task(p))
            continue;
        struct task_struct *task = find_lock_task_mm(p);
        if (!task)
            continue;
        struct mm_struct *mm = task_mm(task);
        pr_info("[%5d] %5d %5d %8lu %8lu %7ld %7ld %8lu         %5hd %s\n", task->pid,
                (int)task_uid(task), task->tgid, mm->total_vm, get_mm_rss(mm),
                (long)atomic_read(&mm->nr_ptes), 0L, (unsigned long)get_mm_counter(mm, MM_SWAPENTS),
                task->signal->oom_score_adj, task->comm);
        task_unlock(task);
    }
    rcu_read_unlock();
}

void dump_header(struct task_struct *p, gfp_t gfp_mask, int order)
{
    task_lock(current);
    pr_warn("%s invoked oom-killer: gfp_mask=0x%x, order=%d, oom_score_adj=%hd\n", current->comm, gfp_mask,
            order, current->signal->oom_score_adj);
    task_unlock(current);
    dump_stack();
    show_mem(1);
    if (sysctl_oom_dump_tasks)
        dump_tasks();
}

unsigned long total_pages_for_score() { return totalram_pages + (unsigned long)total_swap_pages; }

}  // namespace

extern "C" {

struct task_struct *find_lock_task_mm(struct task_struct *p)
{
    struct task_struct *t;
    rcu_read_lock();
    for_each_thread(p, t) {
        task_lock(t);
        if (t->mm) {
            rcu_read_unlock();
            return t;
        }
        task_unlock(t);
    }
    rcu_read_unlock();
    return nullptr;
}

long oom_badness(struct task_struct *p, void *memcg, const void *nodemask, unsigned long totalpages)
{
    if (oom_unkillable_task(p))
        return 0;
    p = find_lock_task_mm(p);
    if (!p)
        return 0;
    long adj = p->signal->oom_score_adj;
    if (adj == OOM_SCORE_ADJ_MIN) {
        task_unlock(p);
        return 0;
    }
    struct mm_struct *mm = task_mm(p);
    long points = (long)(get_mm_rss(mm) + get_mm_counter(mm, MM_SWAPENTS) + atomic_read(&mm->nr_ptes));
    task_unlock(p);
    if (has_capability_noaudit(p, CAP_SYS_ADMIN))
        points -= points * 3 / 100;
    points += adj * (long)(totalpages / 1000);
    return points > 0 ? points : 1;
}

int oom_scan_process_thread(struct task_struct *task, unsigned long totalpages, const void *nodemask,
                            bool force_kill)
{
    if (oom_unkillable_task(task))
        return OOM_SCAN_CONTINUE;
    if (test_tsk_thread_flag(task, TIF_MEMDIE)) {
        if (!force_kill)
            return OOM_SCAN_ABORT;
    }
    if (!task->mm)
        return OOM_SCAN_CONTINUE;
    if (task->signal->oom_flags & OOM_FLAG_ORIGIN)
        return OOM_SCAN_SELECT;
    if ((task->flags & PF_EXITING) && !(task->signal->flags & SIGNAL_GROUP_COREDUMP)) {
        if (!force_kill)
            return OOM_SCAN_ABORT;
    }
    return OOM_SCAN_OK;
}

void mark_tsk_oom_victim(struct task_struct *tsk)
{
    WARN_ON(oom_killer_disabled);
    if (test_and_set_victim_flag(tsk))
        return;
    __thaw_task(tsk);
    atomic_inc(&oom_victims);
}

void unmark_oom_victim(void)
{
    if (!test_and_clear_bit(TIF_MEMDIE, &current_thread_info()->flags))
        return;
    down_read(&oom_sem);
    if (!atomic_dec_return(&oom_victims) && oom_killer_disabled)
        wake_up_all(&oom_victims_wait);
    up_read(&oom_sem);
}

bool oom_killer_disable(void)
{
    down_write(&oom_sem);
    if (test_tsk_thread_flag(current, TIF_MEMDIE)) {
        up_write(&oom_sem);
        return false;
    }
    oom_killer_disabled = true;
    up_write(&oom_sem);
    wait_event(oom_victims_wait, !atomic_read(&oom_victims));
    return true;
}

void oom_killer_enable(void)
{
    down_write(&oom_sem);
    oom_killer_disabled = false;
    up_write(&oom_sem);
}

int register_oom_notifier(struct notifier_block *nb) { return blocking_notifier_chain_register(&oom_notify_list, nb); }
int unregister_oom_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&oom_notify_list, nb);
}

// The per-mille score of the report. A process picked through its origin
// mark carries the largest score there is; the product is taken in 64 bits
// so that it cannot wrap into a small or negative figure.
unsigned int oom_score_permille(unsigned long points, unsigned long totalpages)
{
    if (!totalpages)
        return 0;
    u64 q = div64_u64((u64)points * 1000ULL, totalpages);
    return q > 0x7fffffffULL ? 0x7fffffffU : (unsigned int)q;
}

void oom_kill_process(struct task_struct *p, gfp_t gfp_mask, int order, unsigned int points,
                      unsigned long totalpages, void *memcg, const void *nodemask, const char *message)
{
    struct task_struct *victim = p;
    unsigned int victim_points = 0;

    task_lock(p);
    if (p->mm && (p->flags & PF_EXITING) && !(p->signal->flags & SIGNAL_GROUP_COREDUMP)) {
        mark_tsk_oom_victim(p);
        task_unlock(p);
        put_task_struct(p);
        return;
    }
    task_unlock(p);

    if (__ratelimit(&oom_rs))
        dump_header(p, gfp_mask, order);
    task_lock(p);
    pr_err("%s: Kill process %d (%s) score %d or sacrifice child\n", message, task_pid_nr(p), p->comm,
           (int)points);
    task_unlock(p);

    // A child with its own address space that scores higher goes instead:
    // it frees about as much and the parent's work survives.
    read_lock(&tasklist_lock);
    struct task_struct *t;
    for_each_thread(p, t) {
        struct task_struct *child;
        list_for_each_entry(child, &t->children, sibling) {
            if (child->mm == p->mm)
                continue;
            long child_points = oom_badness(child, memcg, nodemask, totalpages);
            if (child_points > (long)victim_points) {
                put_task_struct(victim);
                victim = child;
                victim_points = (unsigned int)child_points;
                get_task_struct(victim);
            }
        }
    }
    read_unlock(&tasklist_lock);

    p = find_lock_task_mm(victim);
    if (!p) {
        put_task_struct(victim);
        return;
    }
    if (victim != p) {
        get_task_struct(p);
        put_task_struct(victim);
        victim = p;
    }
    struct mm_struct *mm = task_mm(victim);
    mark_tsk_oom_victim(victim);
    pr_err("Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB\n", task_pid_nr(victim),
           victim->comm, mm->total_vm * 4, (unsigned long)get_mm_counter(mm, MM_ANONPAGES) * 4,
           (unsigned long)get_mm_counter(mm, MM_FILEPAGES) * 4);
    task_unlock(victim);

    rcu_read_lock();
    for_each_process(p) {
        if (p->mm != mm || same_group(p, victim) || (p->flags & TASK_KERNEL_THREAD) ||
            p->signal->oom_score_adj == OOM_SCORE_ADJ_MIN)
            continue;
        task_lock(p);
        pr_err("Kill process %d (%s) sharing same memory\n", task_pid_nr(p), p->comm);
        task_unlock(p);
        do_send_sig_info(SIGKILL, SEND_SIG_FORCED, p, true);
    }
    rcu_read_unlock();
    do_send_sig_info(SIGKILL, SEND_SIG_FORCED, victim, true);
    put_task_struct(victim);
}

void check_panic_on_oom(int constraint, gfp_t gfp_mask, int order, const void *nodemask, void *memcg)
{
    if (!sysctl_panic_on_oom)
        return;
    dump_header(nullptr, gfp_mask, order);
    panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
}

}  // extern "C"

namespace {

// The process the killer takes: the highest score, a thread-group leader
// kept on a tie. OOM_SCAN_ABORT comes back as a null choice with abort set.
struct task_struct *select_bad_process(unsigned int *ppoints, unsigned long totalpages, const void *nodemask,
                                       bool force_kill, bool *abort)
{
    struct task_struct *g, *p;
    struct task_struct *chosen = nullptr;
    unsigned long chosen_points = 0;
    *abort = false;
    rcu_read_lock();
    for_each_process(g) {
        for_each_thread(g, p) {
            switch (oom_scan_process_thread(p, totalpages, nodemask, force_kill)) {
            case OOM_SCAN_SELECT:
                chosen = p;
                chosen_points = ~0UL;
                continue;
            case OOM_SCAN_CONTINUE:
                continue;
            case OOM_SCAN_ABORT:
                rcu_read_unlock();
                *abort = true;
                return nullptr;
            case OOM_SCAN_OK:
                break;
            }
            long points = oom_badness(p, nullptr, nodemask, totalpages);
            if (points <= 0 || (unsigned long)points < chosen_points)
                continue;
            if ((unsigned long)points == chosen_points && chosen && thread_group_leader(chosen))
                continue;
            chosen = p;
            chosen_points = (unsigned long)points;
        }
    }
    if (chosen)
        get_task_struct(chosen);
    rcu_read_unlock();
    *ppoints = oom_score_permille(chosen_points, totalpages);
    return chosen;
}

void __out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order, const void *nodemask, bool force_kill)
{
    unsigned long freed = 0;
    blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
    if (freed > 0)
        return;  // a component gave memory back
    if (current->mm && (fatal_signal_pending(current) ||
                        ((current->flags & PF_EXITING) && !(current->signal->flags & SIGNAL_GROUP_COREDUMP)))) {
        mark_tsk_oom_victim(current);
        return;
    }
    unsigned long totalpages = total_pages_for_score();
    check_panic_on_oom(0, gfp_mask, order, nodemask, nullptr);
    if (sysctl_oom_kill_allocating_task && current->mm && !oom_unkillable_task(current) &&
        current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
        get_task_struct(current);
        oom_kill_process(current, gfp_mask, order, 0, totalpages, nullptr, nodemask,
                         "Out of memory (oom_kill_allocating_task)");
        return;
    }
    unsigned int points = 0;
    bool abort;
    struct task_struct *p = select_bad_process(&points, totalpages, nodemask, force_kill, &abort);
    if (!p && !abort) {
        dump_header(nullptr, gfp_mask, order);
        panic("Out of memory and no killable processes...\n");
    }
    if (p) {
        oom_kill_process(p, gfp_mask, order, points, totalpages, nullptr, nodemask, "Out of memory");
        schedule_timeout_killable(1);
    }
}

}  // namespace

extern "C" {

bool out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order, void *nodemask, bool force_kill)
{
    bool ret = false;
    down_read(&oom_sem);
    if (!oom_killer_disabled) {
        __out_of_memory(zonelist, gfp_mask, order, nodemask, force_kill);
        ret = true;
    }
    up_read(&oom_sem);
    return ret;
}

void pagefault_out_of_memory(void)
{
    struct zonelist *zonelist;
    down_read(&oom_sem);
    zonelist = &NODE_DATA(0)->node_zonelists[0];
    if (oom_zonelist_trylock(zonelist, GFP_KERNEL)) {
        if (!oom_killer_disabled)
            __out_of_memory(nullptr, 0, 0, nullptr, false);
        else
            WARN_ON(test_tsk_thread_flag(current, TIF_MEMDIE));
        oom_zonelist_unlock(zonelist, GFP_KERNEL);
    }
    up_read(&oom_sem);
}

}  // extern "C"

namespace {

// A kernel-address copy that fails instead of oopsing: the raised
// preemption count makes the fault handler give up at once, and the
// exception table ends the copy.
long probe_copy(void *dst, const void *src, size_t size, bool write)
{
    unsigned long old_fs = get_fs();
    set_fs(KERNEL_DS);
    preempt_count_add(1);
    unsigned long left = write ? __copy_to_user(dst, src, size) : __copy_from_user_inatomic(dst, src, size);
    preempt_count_sub(1);
    set_fs(old_fs);
    return left ? -EFAULT : 0;
}

}  // namespace

extern "C" {

long __probe_kernel_read(void *dst, const void *src, size_t size) { return probe_copy(dst, src, size, false); }
long probe_kernel_read(void *dst, const void *src, size_t size) __attribute__((alias("__probe_kernel_read")));
long probe_kernel_write(void *dst, const void *src, size_t size) { return probe_copy(dst, src, size, true); }
long __probe_kernel_write(void *dst, const void *src, size_t size) __attribute__((alias("probe_kernel_write")));


}  // extern "C"
