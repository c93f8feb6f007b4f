// Tree RCU: two flavors (sched, which also serves plain RCU, and bh), each
// with its own grace periods, per-processor callback lists and
// grace-period thread. Processors report quiescent states into the node
// tree; the thread starts and ends grace periods and forces idle or
// unresponsive processors through.
#include "tree.h"

#include <vexlo/bug.h>
#include <vexlo/cpu.h>
#include <vexlo/cpumask.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>
#include <vexlo/jiffies.h>
#include <vexlo/kthread.h>
#include <vexlo/moduleparam.h>
#include <vexlo/notifier.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/smp.h>
#include <vexlo/stop_machine.h>

// A parameter of one component, named "component.name" on the command line.
#define rcu_param(prefix, name, var, type)                                          \
    static const char __param_str_##name[] = prefix "." #name;                      \
    static const struct kernel_param __param_##name __used __section("__param")     \
        __aligned(4) = {__param_str_##name, &param_ops_##type, 0444, -1, 0, {&(var)}}

extern "C" void dump_cpu_task(int cpu);

namespace {
struct rcu_data rcu_sched_data_[NR_CPUS];
struct rcu_data rcu_bh_data_[NR_CPUS];
}  // namespace

extern "C" {
void call_rcu_sched(struct rcu_head *head, rcu_callback_t func);
void call_rcu_bh(struct rcu_head *head, rcu_callback_t func);
int register_pm_notifier(struct notifier_block *nb);
}

#define RCU_STATE_INITIALIZER(sname, sabbr, cr, data)                           \
    {                                                                           \
        .level = {&sname.node[0]}, .rda = data, .call = cr,                     \
        .gpnum = 0UL - 300UL, .completed = 0UL - 300UL,                         \
        .gp_wq = __WAIT_QUEUE_HEAD_INITIALIZER(sname.gp_wq),                    \
        .orphan_lock = __RAW_SPIN_LOCK_UNLOCKED(sname.orphan_lock),             \
        .orphan_nxttail = &sname.orphan_nxtlist,                                \
        .orphan_donetail = &sname.orphan_donelist,                              \
        .barrier_mutex = __MUTEX_INITIALIZER(sname.barrier_mutex), .name = #sname, \
        .abbr = sabbr,                                                          \
    }

struct rcu_state rcu_sched_state = RCU_STATE_INITIALIZER(rcu_sched_state, 's', call_rcu_sched, rcu_sched_data_);
struct rcu_state rcu_bh_state = RCU_STATE_INITIALIZER(rcu_bh_state, 'b', call_rcu_bh, rcu_bh_data_);

// Shared by both flavors; written by its own processor with interrupts off.
struct rcu_dynticks rcu_dynticks[NR_CPUS] = {
    {DYNTICK_TASK_EXIT_IDLE, 0, ATOMIC_INIT(1)},
    {DYNTICK_TASK_EXIT_IDLE, 0, ATOMIC_INIT(1)},
};
unsigned long rcu_sched_qs_mask[NR_CPUS];
unsigned long rcu_qs_ctr[NR_CPUS];
int rcu_scheduler_active;
int rcu_scheduler_fully_active;

namespace {

LIST_HEAD(rcu_struct_flavors);
u8 flavor_bit_next = 1;

int blimit = 10;
int qhimark = 10000;
int qlowmark = 100;
int jiffies_till_first_fqs_param = -1;
int jiffies_till_next_fqs_param = -1;
int jiffies_till_sched_qs = 50;
int kthread_prio;
int rcu_fanout_leaf = RCU_FANOUT_LEAF;

rcu_param("rcutree", blimit, blimit, int);
rcu_param("rcutree", qhimark, qhimark, int);
rcu_param("rcutree", qlowmark, qlowmark, int);
rcu_param("rcutree", jiffies_till_first_fqs, jiffies_till_first_fqs_param, int);
rcu_param("rcutree", jiffies_till_next_fqs, jiffies_till_next_fqs_param, int);
rcu_param("rcutree", jiffies_till_sched_qs, jiffies_till_sched_qs, int);
rcu_param("rcutree", kthread_prio, kthread_prio, int);
rcu_param("rcutree", rcu_fanout_leaf, rcu_fanout_leaf, int);

unsigned long jiffies_till_first_fqs = 3;

#define for_each_rcu_flavor(rsp) list_for_each_entry(rsp, &rcu_struct_flavors, flavors)

inline struct rcu_node *rcu_get_root(struct rcu_state *rsp) { return &rsp->node[0]; }
inline struct rcu_data *this_rdp(struct rcu_state *rsp) { return &rsp->rda[smp_processor_id()]; }
inline struct rcu_data *cpu_rdp(struct rcu_state *rsp, int cpu) { return &rsp->rda[cpu]; }

inline bool rcu_gp_in_progress(struct rcu_state *rsp)
{
    return READ_ONCE(rsp->completed) != READ_ONCE(rsp->gpnum);
}

bool cpu_has_callbacks_ready_to_invoke(struct rcu_data *rdp)
{
    return &rdp->nxtlist != rdp->nxttail[RCU_DONE_TAIL] && rdp->nxttail[RCU_DONE_TAIL] != nullptr;
}

unsigned long rcu_cbs_completed(struct rcu_state *rsp, struct rcu_node *rnp)
{
    if (rcu_get_root(rsp) == rnp && rnp->gpnum == rnp->completed)
        return rnp->completed + 1;
    return rnp->completed + 2;
}

bool rcu_future_needs_gp(struct rcu_state *rsp)
{
    struct rcu_node *rnp = rcu_get_root(rsp);
    int idx = (READ_ONCE(rnp->completed) + 1) & 0x1;
    return READ_ONCE(rnp->need_future_gp[idx]);
}

bool cpu_needs_another_gp(struct rcu_state *rsp, struct rcu_data *rdp)
{
    if (rcu_gp_in_progress(rsp))
        return false;
    if (rcu_future_needs_gp(rsp))
        return true;
    if (!rdp->nxttail[RCU_NEXT_TAIL])
        return false;
    if (*rdp->nxttail[RCU_NEXT_READY_TAIL])
        return true;
    for (int i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++)
        if (rdp->nxttail[i - 1] != rdp->nxttail[i] &&
            ULONG_CMP_LT(READ_ONCE(rsp->completed), rdp->nxtcompleted[i]))
            return true;
    return false;
}

void rcu_gp_kthread_wake(struct rcu_state *rsp)
{
    if (current == rsp->gp_kthread || !READ_ONCE(rsp->gp_flags) || !rsp->gp_kthread)
        return;
    __wake_up(&rsp->gp_wq, TASK_NORMAL, 1, nullptr);
}

// Records the need for grace period c; returns whether the thread must be
// woken. The node's lock is held.
bool rcu_start_future_gp(struct rcu_node *rnp, struct rcu_data *rdp, unsigned long *c_out)
{
    struct rcu_state *rsp = rdp->rsp;
    struct rcu_node *rnp_root = rcu_get_root(rsp);
    bool ret = false;
    unsigned long c = rcu_cbs_completed(rsp, rnp);
    if (rnp->need_future_gp[c & 0x1])
        goto out;
    if (rnp->gpnum != rnp->completed || READ_ONCE(rnp_root->gpnum) != READ_ONCE(rnp_root->completed)) {
        rnp->need_future_gp[c & 0x1]++;
        goto out;
    }
    if (rnp != rnp_root)
        raw_spin_lock(&rnp_root->lock);
    c = rcu_cbs_completed(rsp, rnp_root);
    for (int i = RCU_DONE_TAIL; i < RCU_NEXT_TAIL; i++)
        if (ULONG_CMP_LT(c, rdp->nxtcompleted[i]))
            rdp->nxtcompleted[i] = c;
    if (!rnp_root->need_future_gp[c & 0x1]++) {
        if (rnp_root->gpnum == rnp_root->completed) {
            // Ask the thread for a grace period (the caller wakes it).
            WRITE_ONCE(rsp->gp_flags, rsp->gp_flags | RCU_GP_FLAG_INIT);
            ret = true;
        }
    }
    if (rnp != rnp_root)
        raw_spin_unlock(&rnp_root->lock);
out:
    if (c_out)
        *c_out = c;
    return ret;
}

// Clears the request for the grace period that just ended; returns whether
// another one is needed.
bool rcu_future_gp_cleanup(struct rcu_state *rsp, struct rcu_node *rnp)
{
    int c = rnp->completed;
    rnp->need_future_gp[c & 0x1] = 0;
    return rnp->need_future_gp[(c + 1) & 0x1] != 0;
}

bool rcu_accelerate_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
    if (!rdp->nxttail[RCU_NEXT_TAIL] || !*rdp->nxttail[RCU_DONE_TAIL])
        return false;
    unsigned long c = rcu_cbs_completed(rsp, rnp);
    int i;
    for (i = RCU_NEXT_TAIL - 1; i > RCU_DONE_TAIL; i--)
        if (rdp->nxttail[i] != rdp->nxttail[i - 1] && !ULONG_CMP_GE(rdp->nxtcompleted[i], c))
            break;
    if (++i >= RCU_NEXT_TAIL)
        return false;
    for (; i <= RCU_NEXT_TAIL; i++) {
        rdp->nxttail[i] = rdp->nxttail[RCU_NEXT_TAIL];
        rdp->nxtcompleted[i] = c;
    }
    return rcu_start_future_gp(rnp, rdp, nullptr);
}

bool rcu_advance_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
    if (!rdp->nxttail[RCU_NEXT_TAIL] || !*rdp->nxttail[RCU_DONE_TAIL])
        return false;
    int i, j;
    for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++) {
        if (ULONG_CMP_LT(rnp->completed, rdp->nxtcompleted[i]))
            break;
        rdp->nxttail[RCU_DONE_TAIL] = rdp->nxttail[i];
    }
    for (j = RCU_WAIT_TAIL; j < i; j++)
        rdp->nxttail[j] = rdp->nxttail[RCU_DONE_TAIL];
    for (j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++, j++) {
        if (rdp->nxttail[j] == rdp->nxttail[RCU_NEXT_TAIL])
            break;
        rdp->nxttail[j] = rdp->nxttail[i];
        rdp->nxtcompleted[j] = rdp->nxtcompleted[i];
    }
    return rcu_accelerate_cbs(rsp, rnp, rdp);
}

// The node's lock is held.
bool __note_gp_changes(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
    bool ret;
    if (rdp->completed == rnp->completed && !unlikely(READ_ONCE(rdp->gpwrap))) {
        ret = rcu_accelerate_cbs(rsp, rnp, rdp);
    } else {
        ret = rcu_advance_cbs(rsp, rnp, rdp);
        rdp->completed = rnp->completed;
    }
    if (rdp->gpnum != rnp->gpnum || unlikely(READ_ONCE(rdp->gpwrap))) {
        rdp->gpnum = rnp->gpnum;
        rdp->passed_quiesce = false;
        rdp->rcu_qs_ctr_snap = rcu_qs_ctr[rdp->cpu];
        rdp->qs_pending = !!(rnp->qsmask & rdp->grpmask);
        rdp->ticks_this_gp = 0;
        WRITE_ONCE(rdp->gpwrap, false);
    }
    return ret;
}

void note_gp_changes(struct rcu_state *rsp, struct rcu_data *rdp)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_node *rnp = rdp->mynode;
    if ((rdp->gpnum == READ_ONCE(rnp->gpnum) && rdp->completed == READ_ONCE(rnp->completed) &&
         !unlikely(READ_ONCE(rdp->gpwrap))) ||
        !raw_spin_trylock(&rnp->lock)) {
        local_irq_restore(flags);
        return;
    }
    smp_mb();
    bool needwake = __note_gp_changes(rsp, rnp, rdp);
    raw_spin_unlock(&rnp->lock);
    local_irq_restore(flags);
    if (needwake)
        rcu_gp_kthread_wake(rsp);
}

// The root's lock is held.
bool rcu_start_gp_advanced(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
    if (!rsp->gp_kthread || !cpu_needs_another_gp(rsp, rdp))
        return false;
    WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
    return true;
}

bool rcu_start_gp(struct rcu_state *rsp)
{
    struct rcu_data *rdp = this_rdp(rsp);
    struct rcu_node *rnp = rcu_get_root(rsp);
    bool ret = rcu_advance_cbs(rsp, rnp, rdp);
    ret = rcu_start_gp_advanced(rsp, rnp, rdp) || ret;
    return ret;
}

void rcu_report_qs_rsp(struct rcu_state *rsp, unsigned long flags)
{
    raw_spin_unlock_irqrestore(&rcu_get_root(rsp)->lock, flags);
    __wake_up(&rsp->gp_wq, TASK_NORMAL, 1, nullptr);
}

// Called with the node's lock held; releases it.
void rcu_report_qs_rnp(unsigned long mask, struct rcu_state *rsp, struct rcu_node *rnp,
                       unsigned long gps, unsigned long flags)
{
    for (;;) {
        if (!(rnp->qsmask & mask) || rnp->gpnum != gps) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        rnp->qsmask &= ~mask;
        if (rnp->qsmask != 0) {
            raw_spin_unlock_irqrestore(&rnp->lock, flags);
            return;
        }
        mask = rnp->grpmask;
        if (!rnp->parent)
            break;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        struct rcu_node *rnp_c = rnp;
        rnp = rnp->parent;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        (void)rnp_c;
    }
    rcu_report_qs_rsp(rsp, flags);
}

void rcu_report_qs_rdp(int cpu, struct rcu_state *rsp, struct rcu_data *rdp)
{
    unsigned long flags;
    struct rcu_node *rnp = rdp->mynode;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    smp_mb();
    if ((rdp->passed_quiesce == 0 && rdp->rcu_qs_ctr_snap == rcu_qs_ctr[cpu]) ||
        rdp->gpnum != rnp->gpnum || rnp->completed == rnp->gpnum || rdp->gpwrap) {
        rdp->passed_quiesce = false;
        rdp->rcu_qs_ctr_snap = rcu_qs_ctr[cpu];
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    unsigned long mask = rdp->grpmask;
    if (!(rnp->qsmask & mask)) {
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    rdp->qs_pending = false;
    bool needwake = rcu_accelerate_cbs(rsp, rnp, rdp);
    rcu_report_qs_rnp(mask, rsp, rnp, rnp->gpnum, flags);
    if (needwake)
        rcu_gp_kthread_wake(rsp);
}

void rcu_check_quiescent_state(struct rcu_state *rsp, struct rcu_data *rdp)
{
    note_gp_changes(rsp, rdp);
    if (!rdp->qs_pending)
        return;
    if (!rdp->passed_quiesce && rdp->rcu_qs_ctr_snap == rcu_qs_ctr[rdp->cpu])
        return;
    rcu_report_qs_rdp(rdp->cpu, rsp, rdp);
}

int rcu_is_cpu_rrupt_from_idle(void)
{
    return rcu_dynticks[smp_processor_id()].dynticks_nesting <= 1;
}

// --- Idle tracking -------------------------------------------------------

void rcu_eqs_enter_common(long long oldval, bool user, bool check_idle)
{
    struct rcu_dynticks *rdtp = &rcu_dynticks[smp_processor_id()];
    if (check_idle && !user && !is_idle_task(current)) {
        struct task_struct *idle = idle_task(smp_processor_id());
        WARN_ONCE(1, "Current pid: %d comm: %s / Idle pid: %d comm: %s", current->pid,
                  current->comm, idle->pid, idle->comm);
    }
    smp_mb();
    atomic_inc(&rdtp->dynticks);
    smp_mb();
    WARN_ON_ONCE(atomic_read(&rdtp->dynticks) & 0x1);
}

void rcu_eqs_exit_common(long long oldval, int user, bool check_idle)
{
    struct rcu_dynticks *rdtp = &rcu_dynticks[smp_processor_id()];
    smp_mb();
    atomic_inc(&rdtp->dynticks);
    smp_mb();
    WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 0x1));
    if (check_idle && !user && !is_idle_task(current)) {
        struct task_struct *idle = idle_task(smp_processor_id());
        WARN_ONCE(1, "Current pid: %d comm: %s / Idle pid: %d comm: %s", current->pid,
                  current->comm, idle->pid, idle->comm);
    }
}

// --- Forcing quiescent states -------------------------------------------

int dyntick_save_progress_counter(struct rcu_data *rdp, bool *isidle, unsigned long *maxj)
{
    rdp->dynticks_snap = atomic_add_return(0, &rdp->dynticks->dynticks);
    if ((rdp->dynticks_snap & 0x1) == 0)
        return 1;
    if (ULONG_CMP_LT(READ_ONCE(rdp->gpnum) + ULONG_MAX_RCU / 4, rdp->mynode->gpnum))
        WRITE_ONCE(rdp->gpwrap, true);
    return 0;
}

int rcu_implicit_dynticks_qs(struct rcu_data *rdp, bool *isidle, unsigned long *maxj)
{
    unsigned int curr = atomic_add_return(0, &rdp->dynticks->dynticks);
    unsigned int snap = (unsigned int)rdp->dynticks_snap;
    if ((curr & 0x1) == 0 || ULONG_CMP_GE(curr, snap + 2)) {
        rdp->dynticks_fqs++;
        return 1;
    }
    struct rcu_state *rsp = rdp->rsp;
    if (ULONG_CMP_GE(rsp->gp_start + 2, jiffies))
        return 0;
    if (!cpu_online(rdp->cpu)) {
        rdp->offline_fqs++;
        return 1;
    }
    unsigned long *rcrmp = &rcu_sched_qs_mask[rdp->cpu];
    if (ULONG_CMP_GE(jiffies, rdp->rsp->gp_start + jiffies_till_sched_qs) ||
        ULONG_CMP_GE(jiffies, rsp->jiffies_resched)) {
        if (!(READ_ONCE(*rcrmp) & rsp->flavor_mask)) {
            WRITE_ONCE(rdp->cond_resched_completed, READ_ONCE(rdp->mynode->completed));
            smp_mb();
            WRITE_ONCE(*rcrmp, READ_ONCE(*rcrmp) + rsp->flavor_mask);
            resched_cpu(rdp->cpu);
            rsp->jiffies_resched += 5;
        } else if (ULONG_CMP_GE(jiffies, rsp->jiffies_resched)) {
            resched_cpu(rdp->cpu);
            rsp->jiffies_resched += 5;
        }
    }
    return 0;
}

void force_qs_rnp(struct rcu_state *rsp, int (*f)(struct rcu_data *, bool *, unsigned long *))
{
    bool isidle = false;
    unsigned long maxj = 0;
    struct rcu_node *rnp = rcu_get_root(rsp);
    cond_resched();
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    smp_mb();
    if (!rcu_gp_in_progress(rsp)) {
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    unsigned long mask = 0;
    for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++) {
        unsigned long bit = 1UL << (cpu - rnp->grplo);
        if ((rnp->qsmask & bit) && f(cpu_rdp(rsp, cpu), &isidle, &maxj))
            mask |= bit;
    }
    if (mask != 0)
        rcu_report_qs_rnp(mask, rsp, rnp, rnp->gpnum, flags);
    else
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

void force_quiescent_state(struct rcu_state *rsp)
{
    struct rcu_node *rnp = rcu_get_root(rsp);
    if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS || !raw_spin_trylock(&rnp->fqslock)) {
        rsp->n_force_qs_lh++;
        return;
    }
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    raw_spin_unlock(&rnp->fqslock);
    if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
        rsp->n_force_qs_lh++;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) | RCU_GP_FLAG_FQS);
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    rcu_gp_kthread_wake(rsp);
}

// --- Stall warnings ------------------------------------------------------

void record_gp_stall_check_time(struct rcu_state *rsp)
{
    unsigned long j = jiffies;
    rsp->gp_start = j;
    smp_wmb();
    unsigned long j1 = rcu_jiffies_till_stall_check();
    WRITE_ONCE(rsp->jiffies_stall, j + j1);
    rsp->jiffies_resched = j + j1 / 2;
    rsp->n_force_qs_gpstart = READ_ONCE(rsp->n_force_qs);
}

}  // namespace

namespace {

long rcu_get_n_cbs_cpu(int cpu)
{
    long n = 0;
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) n += cpu_rdp(rsp, cpu)->qlen;
    return n;
}

unsigned long rcu_queued_all(struct rcu_state *rsp)
{
    unsigned long n = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        n += cpu_rdp(rsp, cpu)->qlen;
    return n;
}

void rcu_check_gp_kthread_starvation(struct rcu_state *rsp)
{
    unsigned long j = jiffies;
    unsigned long gpa = READ_ONCE(rsp->gp_activity);
    if (j - gpa > 2 * HZ)
        printk(KERN_ERR "%s kthread starved for %ld jiffies!\n", rsp->name, (long)(j - gpa));
}

void rcu_dump_cpu_stacks(struct rcu_state *rsp)
{
    struct rcu_node *rnp = rcu_get_root(rsp);
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++)
        if (rnp->qsmask & (1UL << (cpu - rnp->grplo))) {
            dump_cpu_task(cpu);
        }
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

void print_other_cpu_stall(struct rcu_state *rsp, unsigned long gpnum)
{
    struct rcu_node *rnp = rcu_get_root(rsp);
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    long delta = jiffies - READ_ONCE(rsp->jiffies_stall);
    if (delta < 2 || !rcu_gp_in_progress(rsp)) {
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        return;
    }
    WRITE_ONCE(rsp->jiffies_stall, jiffies + 3 * rcu_jiffies_till_stall_check() + 3);
    raw_spin_unlock_irqrestore(&rnp->lock, flags);

    printk(KERN_ERR "INFO: %s detected stalls on CPUs/tasks:", rsp->name);
    int ndetected = 0;
    printk(KERN_CONT " {");
    raw_spin_lock_irqsave(&rnp->lock, flags);
    for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++)
        if (rnp->qsmask & (1UL << (cpu - rnp->grplo))) {
            printk(KERN_CONT " %d", cpu);
            ndetected++;
        }
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    printk(KERN_CONT "} ");
    printk(KERN_CONT "(detected by %d, t=%ld jiffies, g=%ld, c=%ld, q=%lu)\n", smp_processor_id(),
           (long)(jiffies - rsp->gp_start), (long)rsp->gpnum, (long)rsp->completed,
           rcu_queued_all(rsp));
    if (ndetected) {
        rcu_dump_cpu_stacks(rsp);
    } else if (READ_ONCE(rsp->gpnum) != gpnum || READ_ONCE(rsp->completed) == gpnum) {
        printk(KERN_ERR "INFO: Stall ended before state dump start\n");
    } else {
        unsigned long j = jiffies;
        unsigned long gpa = READ_ONCE(rsp->gp_activity);
        printk(KERN_ERR "All QSes seen, last %s kthread activity %ld (%ld-%ld), "
                        "jiffies_till_next_fqs=%ld, root ->qsmask %#lx\n",
               rsp->name, (long)(j - gpa), (long)j, (long)gpa, (long)jiffies_till_next_fqs,
               rnp->qsmask);
        dump_stack();
    }
    rcu_check_gp_kthread_starvation(rsp);
    force_quiescent_state(rsp);
}

void print_cpu_stall(struct rcu_state *rsp)
{
    struct rcu_node *rnp = rcu_get_root(rsp);
    printk(KERN_ERR "INFO: %s self-detected stall on CPU", rsp->name);
    printk(KERN_CONT " {");
    printk(KERN_CONT " %d", smp_processor_id());
    printk(KERN_CONT "} ");
    printk(KERN_CONT " (t=%lu jiffies g=%ld c=%ld q=%lu)\n", jiffies - rsp->gp_start,
           (long)rsp->gpnum, (long)rsp->completed, rcu_queued_all(rsp));
    rcu_check_gp_kthread_starvation(rsp);
    rcu_dump_cpu_stacks(rsp);
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    if (ULONG_CMP_GE(jiffies, READ_ONCE(rsp->jiffies_stall)))
        WRITE_ONCE(rsp->jiffies_stall, jiffies + 3 * rcu_jiffies_till_stall_check() + 3);
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
    resched_cpu(smp_processor_id());
}

void check_cpu_stall(struct rcu_state *rsp, struct rcu_data *rdp)
{
    if (rcu_cpu_stall_suppress || !rcu_gp_in_progress(rsp))
        return;
    unsigned long j = jiffies;
    unsigned long gpnum = READ_ONCE(rsp->gpnum);
    smp_rmb();
    unsigned long js = READ_ONCE(rsp->jiffies_stall);
    smp_rmb();
    unsigned long gps = READ_ONCE(rsp->gp_start);
    smp_rmb();
    unsigned long completed = READ_ONCE(rsp->completed);
    if (ULONG_CMP_GE(completed, gpnum) || ULONG_CMP_LT(j, js) || ULONG_CMP_GE(gps, js))
        return;
    struct rcu_node *rnp = rdp->mynode;
    if (READ_ONCE(rnp->qsmask) & rdp->grpmask)
        print_cpu_stall(rsp);
    else if (ULONG_CMP_GE(j, js + 2))
        print_other_cpu_stall(rsp, gpnum);
}

// --- The grace-period thread ---------------------------------------------

bool rcu_gp_init(struct rcu_state *rsp)
{
    struct rcu_node *rnp = rcu_get_root(rsp);
    WRITE_ONCE(rsp->gp_activity, jiffies);
    raw_spin_lock_irq(&rnp->lock);
    smp_mb();
    if (!READ_ONCE(rsp->gp_flags)) {
        raw_spin_unlock_irq(&rnp->lock);
        return false;
    }
    WRITE_ONCE(rsp->gp_flags, 0);
    if (rcu_gp_in_progress(rsp)) {
        WARN_ON_ONCE(1);
        raw_spin_unlock_irq(&rnp->lock);
        return false;
    }
    record_gp_stall_check_time(rsp);
    smp_store_release(&rsp->gpnum, rsp->gpnum + 1);
    raw_spin_unlock_irq(&rnp->lock);

    // Apply the pending online mask (one leaf, which is also the root).
    raw_spin_lock_irq(&rnp->lock);
    rnp->qsmaskinit = rnp->qsmaskinitnext;
    raw_spin_unlock_irq(&rnp->lock);

    raw_spin_lock_irq(&rnp->lock);
    struct rcu_data *rdp = this_rdp(rsp);
    rnp->qsmask = rnp->qsmaskinit;
    WRITE_ONCE(rnp->gpnum, rsp->gpnum);
    if (WARN_ON_ONCE(rnp->completed != rsp->completed))
        WRITE_ONCE(rnp->completed, rsp->completed);
    if (rnp == rdp->mynode)
        (void)__note_gp_changes(rsp, rnp, rdp);
    raw_spin_unlock_irq(&rnp->lock);
    cond_resched();
    WRITE_ONCE(rsp->gp_activity, jiffies);
    return true;
}

int rcu_gp_fqs(struct rcu_state *rsp, int fqs_state_in)
{
    int fqs_state = fqs_state_in;
    struct rcu_node *rnp = rcu_get_root(rsp);
    WRITE_ONCE(rsp->gp_activity, jiffies);
    rsp->n_force_qs++;
    if (fqs_state == 1) {
        force_qs_rnp(rsp, dyntick_save_progress_counter);
        fqs_state = 2;
    } else {
        force_qs_rnp(rsp, rcu_implicit_dynticks_qs);
    }
    if (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
        raw_spin_lock_irq(&rnp->lock);
        WRITE_ONCE(rsp->gp_flags, READ_ONCE(rsp->gp_flags) & ~RCU_GP_FLAG_FQS);
        raw_spin_unlock_irq(&rnp->lock);
    }
    return fqs_state;
}

void rcu_gp_cleanup(struct rcu_state *rsp)
{
    struct rcu_node *rnp = rcu_get_root(rsp);
    WRITE_ONCE(rsp->gp_activity, jiffies);
    raw_spin_lock_irq(&rnp->lock);
    unsigned long gp_duration = jiffies - rsp->gp_start;
    if (gp_duration > rsp->gp_max)
        rsp->gp_max = gp_duration;
    raw_spin_unlock_irq(&rnp->lock);

    bool needgp = false;
    raw_spin_lock_irq(&rnp->lock);
    WRITE_ONCE(rnp->completed, rsp->gpnum);
    struct rcu_data *rdp = this_rdp(rsp);
    if (rnp == rdp->mynode)
        needgp = __note_gp_changes(rsp, rnp, rdp) || needgp;
    needgp = rcu_future_gp_cleanup(rsp, rnp) || needgp;
    raw_spin_unlock_irq(&rnp->lock);
    cond_resched();
    WRITE_ONCE(rsp->gp_activity, jiffies);

    raw_spin_lock_irq(&rnp->lock);
    WRITE_ONCE(rsp->completed, rsp->gpnum);
    rdp = this_rdp(rsp);
    needgp = rcu_advance_cbs(rsp, rnp, rdp) || needgp;
    if (needgp || cpu_needs_another_gp(rsp, rdp))
        WRITE_ONCE(rsp->gp_flags, RCU_GP_FLAG_INIT);
    raw_spin_unlock_irq(&rnp->lock);
}

bool rcu_gp_fqs_done(struct rcu_state *rsp)
{
    return (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS) || !READ_ONCE(rcu_get_root(rsp)->qsmask);
}

int rcu_gp_kthread(void *arg)
{
    auto *rsp = static_cast<struct rcu_state *>(arg);
    struct rcu_node *rnp = rcu_get_root(rsp);
    for (;;) {
        // Wait for a start request.
        for (;;) {
            WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_GPS);
            wait_event_interruptible(rsp->gp_wq, READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_INIT);
            if (rcu_gp_init(rsp))
                break;
            cond_resched();
            WRITE_ONCE(rsp->gp_activity, jiffies);
            WARN_ON(signal_pending(current));
        }
        // Force quiescent states until the grace period ends.
        int fqs_state = 1;
        unsigned long j = jiffies_till_first_fqs;
        if (j > HZ) {
            j = HZ;
            jiffies_till_first_fqs = HZ;
        }
        for (;;) {
            rsp->jiffies_force_qs = jiffies + j;
            WRITE_ONCE(rsp->gp_state, RCU_GP_WAIT_FQS);
            wait_queue_t wait;
            init_waitqueue_entry(&wait, current);
            long left = j;
            for (;;) {
                prepare_to_wait(&rsp->gp_wq, &wait, TASK_INTERRUPTIBLE);
                if (rcu_gp_fqs_done(rsp) || left <= 0)
                    break;
                left = schedule_timeout(left);
            }
            finish_wait(&rsp->gp_wq, &wait);
            if (!READ_ONCE(rnp->qsmask))
                break;
            if (ULONG_CMP_GE(jiffies, rsp->jiffies_force_qs) ||
                (READ_ONCE(rsp->gp_flags) & RCU_GP_FLAG_FQS)) {
                fqs_state = rcu_gp_fqs(rsp, fqs_state);
                cond_resched();
            } else {
                cond_resched();
                WRITE_ONCE(rsp->gp_activity, jiffies);
                WARN_ON(signal_pending(current));
            }
            j = jiffies_till_next_fqs;
            if (j > HZ) {
                j = HZ;
                jiffies_till_next_fqs = HZ;
            } else if (j < 1) {
                j = 1;
                jiffies_till_next_fqs = 1;
            }
        }
        rcu_gp_cleanup(rsp);
    }
    return 0;
}

// --- Callbacks -----------------------------------------------------------

void rcu_do_batch(struct rcu_state *rsp, struct rcu_data *rdp)
{
    if (!cpu_has_callbacks_ready_to_invoke(rdp))
        return;
    unsigned long flags;
    local_irq_save(flags);
    long bl = rdp->blimit;
    struct rcu_head *list = rdp->nxtlist;
    rdp->nxtlist = *rdp->nxttail[RCU_DONE_TAIL];
    *rdp->nxttail[RCU_DONE_TAIL] = nullptr;
    struct rcu_head **tail = rdp->nxttail[RCU_DONE_TAIL];
    for (int i = RCU_NEXT_SIZE - 1; i >= 0; i--)
        if (rdp->nxttail[i] == rdp->nxttail[RCU_DONE_TAIL])
            rdp->nxttail[i] = &rdp->nxtlist;
    local_irq_restore(flags);

    long count = 0, count_lazy = 0;
    while (list) {
        struct rcu_head *next = list->next;
        unsigned long offset = (unsigned long)list->func;
        if (offset < 4096) {
            kfree(reinterpret_cast<char *>(list) - offset);
            count_lazy++;
        } else {
            list->func(list);
        }
        list = next;
        if (++count >= bl && (need_resched() || !is_idle_task(current)))
            break;
    }

    local_irq_save(flags);
    if (list) {
        *tail = rdp->nxtlist;
        rdp->nxtlist = list;
        for (int i = 0; i < RCU_NEXT_SIZE; i++)
            if (&rdp->nxtlist == rdp->nxttail[i])
                rdp->nxttail[i] = tail;
            else
                break;
    }
    smp_mb();
    rdp->qlen_lazy -= count_lazy;
    WRITE_ONCE(rdp->qlen, rdp->qlen - count);
    rdp->n_cbs_invoked += count;
    if (rdp->blimit == INT_MAX && rdp->qlen <= qlowmark)
        rdp->blimit = blimit;
    if (rdp->qlen == 0 && rdp->qlen_last_fqs_check != 0) {
        rdp->qlen_last_fqs_check = 0;
        rdp->n_force_qs_snap = rsp->n_force_qs;
    } else if (rdp->qlen < rdp->qlen_last_fqs_check - qhimark) {
        rdp->qlen_last_fqs_check = rdp->qlen;
    }
    WARN_ON_ONCE((rdp->nxtlist == nullptr) != (rdp->qlen == 0));
    local_irq_restore(flags);
    if (cpu_has_callbacks_ready_to_invoke(rdp))
        raise_softirq(RCU_SOFTIRQ);
}

void __rcu_process_callbacks(struct rcu_state *rsp)
{
    struct rcu_data *rdp = this_rdp(rsp);
    WARN_ON_ONCE(rdp->beenonline == 0);
    rcu_check_quiescent_state(rsp, rdp);
    unsigned long flags;
    local_irq_save(flags);
    if (cpu_needs_another_gp(rsp, rdp)) {
        raw_spin_lock(&rcu_get_root(rsp)->lock);
        bool needwake = rcu_start_gp(rsp);
        raw_spin_unlock_irqrestore(&rcu_get_root(rsp)->lock, flags);
        if (needwake)
            rcu_gp_kthread_wake(rsp);
    } else {
        local_irq_restore(flags);
    }
    if (cpu_has_callbacks_ready_to_invoke(rdp) && rcu_scheduler_fully_active)
        rcu_do_batch(rsp, rdp);
}

void rcu_process_callbacks(struct softirq_action *unused)
{
    if (!cpu_online(smp_processor_id()))
        return;
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) __rcu_process_callbacks(rsp);
}

int __rcu_pending(struct rcu_state *rsp, struct rcu_data *rdp)
{
    struct rcu_node *rnp = rdp->mynode;
    rdp->n_rcu_pending++;
    check_cpu_stall(rsp, rdp);
    if (rdp->qs_pending && (rdp->passed_quiesce || rdp->rcu_qs_ctr_snap != rcu_qs_ctr[rdp->cpu]))
        return 1;
    if (cpu_has_callbacks_ready_to_invoke(rdp))
        return 1;
    if (cpu_needs_another_gp(rsp, rdp))
        return 1;
    if (READ_ONCE(rnp->completed) != rdp->completed)
        return 1;
    if (READ_ONCE(rnp->gpnum) != rdp->gpnum || unlikely(READ_ONCE(rdp->gpwrap)))
        return 1;
    return 0;
}

int rcu_pending(void)
{
    struct rcu_state *rsp;
    int ret = 0;
    for_each_rcu_flavor(rsp) ret |= __rcu_pending(rsp, this_rdp(rsp));
    return ret;
}

void init_default_callback_list(struct rcu_data *rdp)
{
    rdp->nxtlist = nullptr;
    for (int i = 0; i < RCU_NEXT_SIZE; i++)
        rdp->nxttail[i] = &rdp->nxtlist;
}

void __call_rcu_core(struct rcu_state *rsp, struct rcu_data *rdp, struct rcu_head *head,
                     unsigned long flags)
{
    if (!rcu_is_watching() && cpu_online(smp_processor_id()))
        raise_softirq_irqoff(RCU_SOFTIRQ);
    if (irqs_disabled_flags(flags) || !cpu_online(smp_processor_id()))
        return;
    if (unlikely(rdp->qlen > rdp->qlen_last_fqs_check + qhimark)) {
        note_gp_changes(rsp, rdp);
        if (!rcu_gp_in_progress(rsp)) {
            struct rcu_node *rnp_root = rcu_get_root(rsp);
            raw_spin_lock(&rnp_root->lock);
            bool needwake = rcu_start_gp(rsp);
            raw_spin_unlock(&rnp_root->lock);
            if (needwake)
                rcu_gp_kthread_wake(rsp);
        } else {
            rdp->blimit = INT_MAX;
            if (rsp->n_force_qs == rdp->n_force_qs_snap && *rdp->nxttail[RCU_DONE_TAIL] != head)
                force_quiescent_state(rsp);
            rdp->n_force_qs_snap = rsp->n_force_qs;
            rdp->qlen_last_fqs_check = rdp->qlen;
        }
    }
}

void __call_rcu(struct rcu_head *head, rcu_callback_t func, struct rcu_state *rsp, bool lazy)
{
    WARN_ON_ONCE((unsigned long)head & 0x1);
    head->func = func;
    head->next = nullptr;
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_data *rdp = this_rdp(rsp);
    if (unlikely(rdp->nxttail[RCU_NEXT_TAIL] == nullptr)) {
        if (rdp->mynode) {
            // The processor went offline and gave its callbacks away:
            // queuing here is not allowed, and the callback never runs.
            WARN_ON_ONCE(1);
            local_irq_restore(flags);
            return;
        }
        WARN_ON_ONCE(!rcu_is_watching());
        init_default_callback_list(rdp);
    }
    WRITE_ONCE(rdp->qlen, rdp->qlen + 1);
    if (lazy)
        rdp->qlen_lazy++;
    smp_mb();
    *rdp->nxttail[RCU_NEXT_TAIL] = head;
    rdp->nxttail[RCU_NEXT_TAIL] = &head->next;
    __call_rcu_core(rsp, rdp, head, flags);
    local_irq_restore(flags);
}

bool rcu_blocking_is_gp(void) { return __builtin_popcountl(cpu_online_mask->bits[0]) <= 1; }

}  // namespace

extern "C" {

void call_rcu_sched(struct rcu_head *head, rcu_callback_t func) { __call_rcu(head, func, &rcu_sched_state, false); }
void call_rcu_bh(struct rcu_head *head, rcu_callback_t func) { __call_rcu(head, func, &rcu_bh_state, false); }
void call_rcu(struct rcu_head *head, rcu_callback_t func) { __call_rcu(head, func, &rcu_sched_state, false); }
void kfree_call_rcu(struct rcu_head *head, rcu_callback_t func) { __call_rcu(head, func, &rcu_sched_state, true); }

void synchronize_sched(void)
{
    if (rcu_blocking_is_gp())
        return;
    if (rcu_gp_is_expedited())
        synchronize_sched_expedited();
    else
        wait_rcu_gp(call_rcu_sched);
}

void synchronize_rcu_bh(void)
{
    if (rcu_blocking_is_gp())
        return;
    if (rcu_gp_is_expedited())
        synchronize_sched_expedited();
    else
        wait_rcu_gp(call_rcu_bh);
}

void synchronize_rcu(void) { synchronize_sched(); }
void synchronize_rcu_expedited(void) { synchronize_sched_expedited(); }

unsigned long get_state_synchronize_rcu(void)
{
    smp_mb();
    return smp_load_acquire(&rcu_sched_state.gpnum);
}

void cond_synchronize_rcu(unsigned long oldstate)
{
    unsigned long newstate = smp_load_acquire(&rcu_sched_state.completed);
    if (ULONG_CMP_GE(oldstate, newstate))
        synchronize_sched();
}

void rcu_sched_qs(void)
{
    struct rcu_data *rdp = this_rdp(&rcu_sched_state);
    if (!rdp->passed_quiesce)
        rdp->passed_quiesce = true;
}

void rcu_bh_qs(void)
{
    struct rcu_data *rdp = this_rdp(&rcu_bh_state);
    if (!rdp->passed_quiesce)
        rdp->passed_quiesce = true;
}

// A momentary pass through idle, asked for by the forcing code of a
// flavor whose grace period this processor holds up.
static void rcu_momentary_dyntick_idle(void)
{
    int cpu = smp_processor_id();
    unsigned long mask = READ_ONCE(rcu_sched_qs_mask[cpu]);
    WRITE_ONCE(rcu_sched_qs_mask[cpu], 0);
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) {
        struct rcu_data *rdp = cpu_rdp(rsp, cpu);
        if (!(mask & rsp->flavor_mask))
            continue;
        smp_mb();
        if (READ_ONCE(rdp->mynode->completed) != READ_ONCE(rdp->cond_resched_completed))
            continue;
        smp_mb();
        atomic_add(2, &rcu_dynticks[cpu].dynticks);
        smp_mb();
        break;
    }
}

void rcu_note_context_switch(void)
{
    rcu_sched_qs();
    if (unlikely(READ_ONCE(rcu_sched_qs_mask[smp_processor_id()]))) {
        unsigned long flags;
        local_irq_save(flags);
        rcu_momentary_dyntick_idle();
        local_irq_restore(flags);
    }
}

void rcu_all_qs(void)
{
    unsigned long flags;
    local_irq_save(flags);
    int cpu = smp_processor_id();
    if (unlikely(READ_ONCE(rcu_sched_qs_mask[cpu])))
        rcu_momentary_dyntick_idle();
    rcu_qs_ctr[cpu]++;
    local_irq_restore(flags);
}

void rcu_check_callbacks(int user)
{
    if (user || rcu_is_cpu_rrupt_from_idle()) {
        rcu_sched_qs();
        rcu_bh_qs();
    } else if (!in_softirq()) {
        rcu_bh_qs();
    }
    if (rcu_pending())
        raise_softirq(RCU_SOFTIRQ);
    if (user)
        rcu_all_qs();
}

int rcu_needs_cpu(u64 basemono, u64 *nextevt)
{
    *nextevt = ~0ULL;
    return rcu_get_n_cbs_cpu(smp_processor_id()) != 0;
}

void rcu_force_quiescent_state(void) { force_quiescent_state(&rcu_sched_state); }
void rcu_sched_force_quiescent_state(void) { force_quiescent_state(&rcu_sched_state); }
void rcu_bh_force_quiescent_state(void) { force_quiescent_state(&rcu_bh_state); }

unsigned long rcu_batches_started(void) { return rcu_sched_state.gpnum; }
unsigned long rcu_batches_started_sched(void) { return rcu_sched_state.gpnum; }
unsigned long rcu_batches_started_bh(void) { return rcu_bh_state.gpnum; }
unsigned long rcu_batches_completed(void) { return rcu_sched_state.completed; }
unsigned long rcu_batches_completed_sched(void) { return rcu_sched_state.completed; }
unsigned long rcu_batches_completed_bh(void) { return rcu_bh_state.completed; }
unsigned long rcu_rnp_online_cpus(struct rcu_node *rnp) { return READ_ONCE(rnp->qsmaskinitnext); }

static unsigned long rcutorture_testseq, rcutorture_vernum;

void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gpnum, unsigned long *completed)
{
    struct rcu_state *rsp = nullptr;
    if (test_type == 1)
        rsp = &rcu_bh_state;
    else if (test_type == 0 || test_type == 2)
        rsp = &rcu_sched_state;
    if (rsp) {
        *flags = READ_ONCE(rsp->gp_flags);
        *gpnum = READ_ONCE(rsp->gpnum);
        *completed = READ_ONCE(rsp->completed);
    } else {
        *flags = 0;
        *gpnum = 0;
        *completed = 0;
    }
}

void rcutorture_record_test_transition(void)
{
    rcutorture_testseq++;
    rcutorture_vernum = 0;
}
void rcutorture_record_progress(unsigned long vernum) { rcutorture_vernum++; }

void show_rcu_gp_kthreads(void)
{
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) {
        printk(KERN_INFO "%s: wait state: %d ->state: %#lx\n", rsp->name, rsp->gp_state,
               rsp->gp_kthread ? (unsigned long)rsp->gp_kthread->state : ~0UL);
    }
}

void exit_rcu(void) {}

// --- Idle tracking entry points -----------------------------------------

void rcu_idle_enter(void)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_dynticks *rdtp = &rcu_dynticks[smp_processor_id()];
    long long oldval = rdtp->dynticks_nesting;
    WARN_ON_ONCE((oldval & DYNTICK_TASK_NEST_MASK) == 0);
    if ((oldval & DYNTICK_TASK_NEST_MASK) == DYNTICK_TASK_NEST_VALUE) {
        rdtp->dynticks_nesting = 0;
        rcu_eqs_enter_common(oldval, false, true);
    } else {
        rdtp->dynticks_nesting -= DYNTICK_TASK_NEST_VALUE;
    }
    local_irq_restore(flags);
}

void rcu_idle_exit(void)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_dynticks *rdtp = &rcu_dynticks[smp_processor_id()];
    long long oldval = rdtp->dynticks_nesting;
    WARN_ON_ONCE(oldval < 0);
    if (oldval & DYNTICK_TASK_NEST_MASK) {
        rdtp->dynticks_nesting += DYNTICK_TASK_NEST_VALUE;
    } else {
        rdtp->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
        rcu_eqs_exit_common(oldval, false, true);
    }
    local_irq_restore(flags);
}

void rcu_irq_enter(void)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_dynticks *rdtp = &rcu_dynticks[smp_processor_id()];
    long long oldval = rdtp->dynticks_nesting;
    rdtp->dynticks_nesting++;
    WARN_ON_ONCE(rdtp->dynticks_nesting == 0);
    if (oldval == 0)
        rcu_eqs_exit_common(oldval, true, false);
    local_irq_restore(flags);
}

void rcu_irq_exit(void)
{
    unsigned long flags;
    local_irq_save(flags);
    struct rcu_dynticks *rdtp = &rcu_dynticks[smp_processor_id()];
    long long oldval = rdtp->dynticks_nesting;
    rdtp->dynticks_nesting--;
    WARN_ON_ONCE(rdtp->dynticks_nesting < 0);
    if (rdtp->dynticks_nesting == 0 && oldval != 0)
        rcu_eqs_enter_common(oldval, true, false);
    local_irq_restore(flags);
}

void rcu_nmi_enter(void)
{
    struct rcu_dynticks *rdtp = &rcu_dynticks[smp_processor_id()];
    int incby = 2;
    WARN_ON_ONCE(rdtp->dynticks_nmi_nesting < 0);
    if (!(atomic_read(&rdtp->dynticks) & 0x1)) {
        smp_mb();
        atomic_inc(&rdtp->dynticks);
        smp_mb();
        WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 0x1));
        incby = 1;
    }
    rdtp->dynticks_nmi_nesting += incby;
    barrier();
}

void rcu_nmi_exit(void)
{
    struct rcu_dynticks *rdtp = &rcu_dynticks[smp_processor_id()];
    WARN_ON_ONCE(rdtp->dynticks_nmi_nesting <= 0);
    WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 0x1));
    if (rdtp->dynticks_nmi_nesting != 1) {
        rdtp->dynticks_nmi_nesting -= 2;
        return;
    }
    rdtp->dynticks_nmi_nesting = 0;
    smp_mb();
    atomic_inc(&rdtp->dynticks);
    smp_mb();
    WARN_ON_ONCE(atomic_read(&rdtp->dynticks) & 0x1);
}

bool __rcu_is_watching(void) { return atomic_read(&rcu_dynticks[smp_processor_id()].dynticks) & 0x1; }
bool rcu_is_watching(void) { return __rcu_is_watching(); }

}  // extern "C"

// --- Stall settings ------------------------------------------------------

int rcu_cpu_stall_suppress;
int rcu_cpu_stall_timeout = 21;
rcu_param("rcupdate", rcu_cpu_stall_suppress, rcu_cpu_stall_suppress, int);
rcu_param("rcupdate", rcu_cpu_stall_timeout, rcu_cpu_stall_timeout, int);
unsigned long jiffies_till_next_fqs = 3;

extern "C" {

int rcu_jiffies_till_stall_check(void)
{
    int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);
    if (till_stall_check < 3) {
        WRITE_ONCE(rcu_cpu_stall_timeout, 3);
        till_stall_check = 3;
    } else if (till_stall_check > 300) {
        WRITE_ONCE(rcu_cpu_stall_timeout, 300);
        till_stall_check = 300;
    }
    return till_stall_check * HZ;
}

void rcu_cpu_stall_reset(void)
{
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) WRITE_ONCE(rsp->jiffies_stall, jiffies + ULONG_MAX_RCU / 2);
}

void rcu_sysrq_start(void)
{
    if (!rcu_cpu_stall_suppress)
        rcu_cpu_stall_suppress = 2;
}

void rcu_sysrq_end(void)
{
    if (rcu_cpu_stall_suppress == 2)
        rcu_cpu_stall_suppress = 0;
}

static int rcu_panic(struct notifier_block *self, unsigned long val, void *ptr)
{
    rcu_cpu_stall_suppress = 1;
    return NOTIFY_DONE;
}

static struct notifier_block rcu_panic_block = {.notifier_call = rcu_panic};

static int __init check_cpu_stall_init(void)
{
    atomic_notifier_chain_register(&panic_notifier_list, &rcu_panic_block);
    return 0;
}
early_initcall(check_cpu_stall_init);

// --- Expedited grace periods ----------------------------------------------

void udelay(unsigned long usecs);

int synchronize_sched_expedited_cpu_stop(void *data)
{
    smp_mb();
    return 0;
}

static bool expedited_get_online_cpus(void) { return try_get_online_cpus(); }

void synchronize_sched_expedited(void)
{
    struct rcu_state *rsp = &rcu_sched_state;
    if (ULONG_CMP_GE((unsigned long)atomic_long_read(&rsp->expedited_start),
                     (unsigned long)atomic_long_read(&rsp->expedited_done) + ULONG_MAX_RCU / 8)) {
        wait_rcu_gp(call_rcu_sched);
        atomic_long_inc(&rsp->expedited_wrap);
        return;
    }
    long firstsnap = atomic_long_inc_return(&rsp->expedited_start);
    long snap = firstsnap;
    if (!expedited_get_online_cpus()) {
        wait_rcu_gp(call_rcu_sched);
        atomic_long_inc(&rsp->expedited_normal);
        return;
    }
    WARN_ON_ONCE(!cpu_online(smp_processor_id()));

    struct cpumask cm = {};
    int this_cpu = smp_processor_id();
    int cpu;
    for_each_online_cpu(cpu) {
        if (cpu != this_cpu && (atomic_add_return(0, &rcu_dynticks[cpu].dynticks) & 0x1))
            cpumask_set_cpu(cpu, &cm);
    }
    if (cm.bits[0]) {
        int trycount = 0;
        while (try_stop_cpus(&cm, synchronize_sched_expedited_cpu_stop, nullptr) == -EAGAIN) {
            put_online_cpus();
            atomic_long_inc(&rsp->expedited_tryfail);
            long s = atomic_long_read(&rsp->expedited_done);
            if (ULONG_CMP_GE((unsigned long)s, (unsigned long)firstsnap)) {
                smp_mb();
                atomic_long_inc(&rsp->expedited_workdone1);
                return;
            }
            if (trycount++ < 10) {
                udelay(trycount * __builtin_popcountl(cpu_online_mask->bits[0]));
            } else {
                wait_rcu_gp(call_rcu_sched);
                atomic_long_inc(&rsp->expedited_normal);
                return;
            }
            s = atomic_long_read(&rsp->expedited_done);
            if (ULONG_CMP_GE((unsigned long)s, (unsigned long)firstsnap)) {
                smp_mb();
                atomic_long_inc(&rsp->expedited_workdone2);
                return;
            }
            if (!expedited_get_online_cpus()) {
                wait_rcu_gp(call_rcu_sched);
                atomic_long_inc(&rsp->expedited_normal);
                return;
            }
            snap = atomic_long_read(&rsp->expedited_start);
            smp_mb();
        }
        atomic_long_inc(&rsp->expedited_stoppedcpus);
    }

    for (;;) {
        atomic_long_inc(&rsp->expedited_done_tries);
        long s = atomic_long_read(&rsp->expedited_done);
        if (ULONG_CMP_GE((unsigned long)s, (unsigned long)snap)) {
            smp_mb();
            atomic_long_inc(&rsp->expedited_done_lost);
            break;
        }
        if (atomic_cmpxchg(&rsp->expedited_done, s, snap) == s)
            break;
    }
    atomic_long_inc(&rsp->expedited_done_exit);
    put_online_cpus();
}

// --- Barriers ------------------------------------------------------------

static void rcu_barrier_callback(struct rcu_head *rhp)
{
    struct rcu_data *rdp = container_of(rhp, struct rcu_data, barrier_head);
    struct rcu_state *rsp = rdp->rsp;
    if (atomic_dec_and_test(&rsp->barrier_cpu_count))
        complete(&rsp->barrier_completion);
}

static void rcu_barrier_func(void *type)
{
    auto *rsp = static_cast<struct rcu_state *>(type);
    struct rcu_data *rdp = this_rdp(rsp);
    atomic_inc(&rsp->barrier_cpu_count);
    rsp->call(&rdp->barrier_head, rcu_barrier_callback);
}

static void _rcu_barrier(struct rcu_state *rsp)
{
    unsigned long s = smp_load_acquire(&rsp->n_barrier_done);
    unsigned long snap = ((s + 1) & ~0x1UL) + 2;
    mutex_lock(&rsp->barrier_mutex);
    smp_mb();
    if (ULONG_CMP_GE(READ_ONCE(rsp->n_barrier_done), snap)) {
        smp_mb();
        mutex_unlock(&rsp->barrier_mutex);
        return;
    }
    WRITE_ONCE(rsp->n_barrier_done, rsp->n_barrier_done + 1);
    smp_mb();
    init_completion(&rsp->barrier_completion);
    atomic_set(&rsp->barrier_cpu_count, 1);
    get_online_cpus();
    int cpu;
    for_each_online_cpu(cpu) {
        struct rcu_data *rdp = cpu_rdp(rsp, cpu);
        if (!READ_ONCE(rdp->qlen))
            continue;
        if (cpu == (int)smp_processor_id()) {
            unsigned long flags;
            local_irq_save(flags);
            rcu_barrier_func(rsp);
            local_irq_restore(flags);
        } else {
            smp_call_function_single(cpu, rcu_barrier_func, rsp, 1);
        }
    }
    put_online_cpus();
    if (atomic_dec_and_test(&rsp->barrier_cpu_count))
        complete(&rsp->barrier_completion);
    smp_mb();
    WRITE_ONCE(rsp->n_barrier_done, rsp->n_barrier_done + 1);
    wait_for_completion(&rsp->barrier_completion);
    mutex_unlock(&rsp->barrier_mutex);
}

void rcu_barrier_bh(void) { _rcu_barrier(&rcu_bh_state); }
void rcu_barrier_sched(void) { _rcu_barrier(&rcu_sched_state); }
void rcu_barrier(void) { _rcu_barrier(&rcu_sched_state); }

// --- Processor hotplug ----------------------------------------------------

#define CPU_ONLINE 0x0002
#define CPU_UP_PREPARE 0x0003
#define CPU_UP_CANCELED 0x0004
#define CPU_DOWN_PREPARE 0x0005
#define CPU_DOWN_FAILED 0x0006
#define CPU_DEAD 0x0007
#define CPU_DYING 0x0008
#define CPU_DYING_IDLE 0x000b
#define CPU_TASKS_FROZEN 0x0010

static void rcu_prepare_cpu_one(int cpu, struct rcu_state *rsp)
{
    struct rcu_data *rdp = cpu_rdp(rsp, cpu);
    struct rcu_node *rnp = rcu_get_root(rsp);
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    rdp->beenonline = true;
    rdp->qlen_last_fqs_check = 0;
    rdp->n_force_qs_snap = rsp->n_force_qs;
    rdp->blimit = blimit;
    if (!rdp->nxtlist)
        init_default_callback_list(rdp);
    rdp->dynticks->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
    atomic_set(&rdp->dynticks->dynticks, (atomic_read(&rdp->dynticks->dynticks) & ~0x1) + 1);
    // One node: the root lock is the processor's node lock.
    rnp->qsmaskinitnext |= rdp->grpmask;
    rdp->gpnum = rnp->completed;
    rdp->completed = rnp->completed;
    rdp->passed_quiesce = false;
    rdp->rcu_qs_ctr_snap = rcu_qs_ctr[cpu];
    rdp->qs_pending = false;
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

static void rcu_cleanup_dying_idle_cpu(int cpu, struct rcu_state *rsp)
{
    struct rcu_data *rdp = cpu_rdp(rsp, cpu);
    struct rcu_node *rnp = rdp->mynode;
    unsigned long flags;
    raw_spin_lock_irqsave(&rnp->lock, flags);
    rnp->qsmaskinitnext &= ~rdp->grpmask;
    raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

// Moves the dead processor's callbacks to the orphan lists; orphan lock held.
static void rcu_send_cbs_to_orphanage(struct rcu_state *rsp, struct rcu_data *rdp)
{
    if (rdp->qlen_lazy != 0 || rdp->qlen != 0) {
        rsp->qlen_lazy += rdp->qlen_lazy;
        rsp->qlen += rdp->qlen;
        rdp->n_cbs_orphaned += rdp->qlen;
        rdp->qlen_lazy = 0;
        WRITE_ONCE(rdp->qlen, 0);
    }
    if (rdp->nxtlist && *rdp->nxttail[RCU_DONE_TAIL] != nullptr) {
        *rsp->orphan_nxttail = *rdp->nxttail[RCU_DONE_TAIL];
        rsp->orphan_nxttail = rdp->nxttail[RCU_NEXT_TAIL];
        *rdp->nxttail[RCU_DONE_TAIL] = nullptr;
    }
    if (rdp->nxtlist != nullptr) {
        *rsp->orphan_donetail = rdp->nxtlist;
        rsp->orphan_donetail = rdp->nxttail[RCU_DONE_TAIL];
    }
    init_default_callback_list(rdp);
    rdp->nxttail[RCU_NEXT_TAIL] = nullptr;  // unusable until prepared again
}

static void rcu_adopt_orphan_cbs(struct rcu_state *rsp, unsigned long flags)
{
    struct rcu_data *rdp = this_rdp(rsp);
    rdp->qlen_lazy += rsp->qlen_lazy;
    rdp->qlen += rsp->qlen;
    rdp->n_cbs_adopted += rsp->qlen;
    rsp->qlen_lazy = 0;
    rsp->qlen = 0;
    if (rsp->orphan_donelist != nullptr) {
        *rsp->orphan_donetail = *rdp->nxttail[RCU_DONE_TAIL];
        *rdp->nxttail[RCU_DONE_TAIL] = rsp->orphan_donelist;
        for (int i = RCU_NEXT_SIZE - 1; i >= RCU_DONE_TAIL; i--)
            if (rdp->nxttail[i] == rdp->nxttail[RCU_DONE_TAIL])
                rdp->nxttail[i] = rsp->orphan_donetail;
        rsp->orphan_donelist = nullptr;
        rsp->orphan_donetail = &rsp->orphan_donelist;
    }
    if (rsp->orphan_nxtlist != nullptr) {
        *rdp->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxtlist;
        rdp->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxttail;
        rsp->orphan_nxtlist = nullptr;
        rsp->orphan_nxttail = &rsp->orphan_nxtlist;
    }
}

static void rcu_cleanup_dead_cpu(int cpu, struct rcu_state *rsp)
{
    struct rcu_data *rdp = cpu_rdp(rsp, cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&rsp->orphan_lock, flags);
    rcu_send_cbs_to_orphanage(rsp, rdp);
    rcu_adopt_orphan_cbs(rsp, flags);
    raw_spin_unlock_irqrestore(&rsp->orphan_lock, flags);
    WARN_ONCE(rdp->qlen != 0 || rdp->nxtlist != nullptr,
              "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, nxtlist=%p\n", cpu,
              rdp->qlen, rdp->nxtlist);
}

int rcu_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    int cpu = (long)hcpu;
    struct rcu_state *rsp;
    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE | CPU_TASKS_FROZEN:
        for_each_rcu_flavor(rsp) rcu_prepare_cpu_one(cpu, rsp);
        break;
    case CPU_DYING_IDLE:
        for_each_rcu_flavor(rsp) rcu_cleanup_dying_idle_cpu(cpu, rsp);
        break;
    case CPU_DEAD:
    case CPU_DEAD | CPU_TASKS_FROZEN:
    case CPU_UP_CANCELED:
    case CPU_UP_CANCELED | CPU_TASKS_FROZEN:
        for_each_rcu_flavor(rsp) rcu_cleanup_dead_cpu(cpu, rsp);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

int rcu_pm_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    switch (action) {
    case 1:  // before hibernation
    case 3:  // before suspend
        if (nr_cpu_ids <= 256)
            rcu_expedite_gp();
        break;
    case 2:
    case 4:
        if (nr_cpu_ids <= 256)
            rcu_unexpedite_gp();
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

static struct notifier_block rcu_cpu_nb = {.notifier_call = rcu_cpu_notify, .priority = 0};
static struct notifier_block rcu_pm_nb = {.notifier_call = rcu_pm_notify, .priority = 0};

// --- Start-up ------------------------------------------------------------

static int __init rcu_spawn_gp_kthread(void)
{
    if (kthread_prio < 0)
        kthread_prio = 0;
    else if (kthread_prio > 99)
        kthread_prio = 99;
    static int kthread_prio_given;
    if (kthread_prio != kthread_prio_given && kthread_prio_given)
        printk(KERN_ALERT "rcu_spawn_gp_kthread(): Limited prio to %d from %d\n", kthread_prio,
               kthread_prio_given);
    rcu_scheduler_fully_active = 1;
    struct rcu_state *rsp;
    for_each_rcu_flavor(rsp) {
        struct task_struct *t = kthread_create(rcu_gp_kthread, rsp, "%s", rsp->name);
        BUG_ON(IS_ERR(t));
        struct rcu_node *rnp = rcu_get_root(rsp);
        unsigned long flags;
        raw_spin_lock_irqsave(&rnp->lock, flags);
        rsp->gp_kthread = t;
        raw_spin_unlock_irqrestore(&rnp->lock, flags);
        wake_up_process(t);
    }
    return 0;
}
early_initcall(rcu_spawn_gp_kthread);

void rcu_scheduler_starting(void)
{
    WARN_ON(__builtin_popcountl(cpu_online_mask->bits[0]) != 1);
    WARN_ON(nr_context_switches() > 0);
    rcu_scheduler_active = 1;
}

static void rcu_init_one(struct rcu_state *rsp)
{
    struct rcu_node *rnp = &rsp->node[0];
    raw_spin_lock_init(&rnp->lock);
    raw_spin_lock_init(&rnp->fqslock);
    rnp->gpnum = rsp->gpnum;
    rnp->completed = rsp->completed;
    rnp->qsmask = 0;
    rnp->qsmaskinit = 0;
    rnp->grplo = 0;
    rnp->grphi = nr_cpu_ids - 1;
    rnp->grpmask = 0;
    rnp->grpnum = 0;
    rnp->level = 0;
    rnp->parent = nullptr;
    rsp->level[0] = rnp;
    rsp->flavor_mask = flavor_bit_next;
    flavor_bit_next <<= 1;
    init_waitqueue_head(&rsp->gp_wq);
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        struct rcu_data *rdp = cpu_rdp(rsp, cpu);
        rdp->mynode = rnp;
        rdp->grpmask = 1UL << (cpu - rnp->grplo);
        rdp->dynticks = &rcu_dynticks[cpu];
        WARN_ON_ONCE(rdp->dynticks->dynticks_nesting != DYNTICK_TASK_EXIT_IDLE);
        WARN_ON_ONCE(!(atomic_read(&rdp->dynticks->dynticks) & 0x1));
        rdp->cpu = cpu;
        rdp->rsp = rsp;
        // Keep callbacks queued before start-up.
        if (!rdp->nxttail[RCU_NEXT_TAIL])
            init_default_callback_list(rdp);
    }
    list_add(&rsp->flavors, &rcu_struct_flavors);
}

void rcu_init(void)
{
    printk(KERN_INFO "Hierarchical RCU implementation.\n");
    if (rcu_fanout_leaf != RCU_FANOUT_LEAF)
        printk(KERN_INFO "\tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
    if (nr_cpu_ids != NR_CPUS)
        printk(KERN_INFO "\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%d.\n", NR_CPUS,
               nr_cpu_ids);
    int d = 3 + nr_cpu_ids / 256;
    if (jiffies_till_first_fqs_param < 0)
        jiffies_till_first_fqs_param = d;
    if (jiffies_till_next_fqs_param < 0)
        jiffies_till_next_fqs_param = d;
    jiffies_till_first_fqs = jiffies_till_first_fqs_param;
    jiffies_till_next_fqs = jiffies_till_next_fqs_param;
    if (rcu_fanout_leaf != RCU_FANOUT_LEAF || nr_cpu_ids != NR_CPUS) {
        printk(KERN_INFO "RCU: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%d\n",
               rcu_fanout_leaf, nr_cpu_ids);
        // Two processors always fit in one leaf of any allowed fanout.
        if (rcu_fanout_leaf < 16 || rcu_fanout_leaf > 32) {
            WARN_ON(1);
            rcu_fanout_leaf = RCU_FANOUT_LEAF;
        }
    }
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        rcu_dynticks[cpu].dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
        if (!(atomic_read(&rcu_dynticks[cpu].dynticks) & 0x1))
            atomic_set(&rcu_dynticks[cpu].dynticks, 1);
    }
    rcu_init_one(&rcu_bh_state);
    rcu_init_one(&rcu_sched_state);
    open_softirq(RCU_SOFTIRQ, rcu_process_callbacks);
    register_cpu_notifier(&rcu_cpu_nb);
    register_pm_notifier(&rcu_pm_nb);
    int cpu;
    for_each_online_cpu(cpu) rcu_cpu_notify(nullptr, CPU_UP_PREPARE, (void *)(long)cpu);
}

}  // extern "C"
