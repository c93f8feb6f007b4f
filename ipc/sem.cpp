// System V semaphores: arrays of counters on which a list of operations is
// applied atomically, sleeping until the whole list can be done, with undo
// records applied when a process exits.
//
// Locking: an array with no sleeping multi-step operation (complex_count 0)
// lets single-step operations run under their semaphore's own lock; all
// else takes the array lock and waits for the per-semaphore locks. Order:
// table semaphore, array lock, per-semaphore locks, undo list lock.
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <uapi/asm/ipc.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/ipc.h>
#include <vexlo/nsproxy.h>
#include <vexlo/rculist.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/time.h>

struct sem_undo;

namespace {

// One semaphore, on a cache line of its own.
struct sem {
    int semval;
    int sempid;
    spinlock_t lock;
    struct list_head pending_alter;  // single-step changing sleepers
    struct list_head pending_const;  // single-step wait-for-zero sleepers
    long sem_otime;
} __attribute__((aligned(64)));

struct sem_array {
    struct kern_ipc_perm sem_perm;
    long sem_ctime;
    struct sem *sem_base;
    struct list_head pending_alter;  // complex changing sleepers (all changing ones in complex mode)
    struct list_head pending_const;  // complex wait-for-zero sleepers
    struct list_head list_id;        // undo records of this array
    int sem_nsems;
    int complex_count;
};

// One sleeping semop call, on the sleeper's stack. status: -EINTR while
// waiting, IN_WAKEUP while a waker finishes, then the result.
constexpr int IN_WAKEUP = 1;
struct sem_queue {
    struct list_head list;
    struct task_struct *sleeper;
    struct sem_undo *undo;
    int pid;  // the sleeper's process id; during a wake-up the result
    volatile int status;
    struct sembuf *sops;
    struct sembuf *blocking;
    int nsops;
    bool alter;
};

}  // namespace

// One record per process and array: the adjustments to apply at exit.
struct sem_undo {
    struct list_head list_proc;  // in the undo list, under its lock
    struct rcu_head rcu;
    struct sem_undo_list *ulp;
    struct list_head list_id;  // in the array's list, under the array lock
    int semid;                 // -1 once the array is gone
    short *semadj;
};

struct sem_undo_list {
    atomic_t refcnt;
    spinlock_t lock;
    struct list_head list_proc;  // most recently used first
};

namespace {

constexpr int SEMOPM_FAST = 64;  // operations copied onto the stack
constexpr int SEMMSL_FAST = 256; // values buffered on the stack

inline struct ipc_ids &sem_ids(struct ipc_namespace *ns) { return ns->ids[IPC_SEM_IDS]; }

inline struct sem_array *to_sma(struct kern_ipc_perm *p)
{
    return IS_ERR(p) ? static_cast<struct sem_array *>(static_cast<void *>(p)) : reinterpret_cast<struct sem_array *>(p);
}

inline struct sem_array *sem_obtain_object(struct ipc_namespace *ns, int id)
{
    return to_sma(ipc_obtain_object(&sem_ids(ns), id));
}

inline struct sem_array *sem_obtain_object_check(struct ipc_namespace *ns, int id)
{
    return to_sma(ipc_obtain_object_check(&sem_ids(ns), id));
}

bool sem_info_printed;

}  // namespace

extern "C" {

static void sem_rcu_free(struct rcu_head *head) { ipc_rcu_free(head); }

// Wait until every per-semaphore lock is free: a single-step operation
// that got in before complex_count rose may still be running.
static void sem_wait_array(struct sem_array *sma)
{
    if (sma->complex_count)
        return;
    for (int i = 0; i < sma->sem_nsems; i++) {
        struct sem *s = sma->sem_base + i;
        while (spin_is_locked(&s->lock))
            cpu_relax();
    }
    smp_mb();
}

static void unmerge_queues(struct sem_array *sma)
{
    if (sma->complex_count)
        return;
    struct sem_queue *q, *tq;
    list_for_each_entry_safe(q, tq, &sma->pending_alter, list) {
        struct sem *curr = &sma->sem_base[q->sops[0].sem_num];
        list_move_tail(&q->list, &curr->pending_alter);
    }
}

static void merge_queues(struct sem_array *sma)
{
    for (int i = 0; i < sma->sem_nsems; i++)
        list_splice_tail_init(&sma->sem_base[i].pending_alter, &sma->pending_alter);
}

// Returns the semaphore whose lock is held, or -1 for the array lock.
static int sem_lock(struct sem_array *sma, struct sembuf *sops, int nsops)
{
    if (nsops != 1) {
        ipc_lock_object(&sma->sem_perm);
        sem_wait_array(sma);
        return -1;
    }
    struct sem *s = sma->sem_base + sops->sem_num;
    if (sma->complex_count == 0) {
        spin_lock(&s->lock);
        if (!spin_is_locked(&sma->sem_perm.lock)) {
            smp_rmb();
            if (sma->complex_count == 0)
                return sops->sem_num;
        }
        spin_unlock(&s->lock);
    }
    ipc_lock_object(&sma->sem_perm);
    if (sma->complex_count == 0) {
        spin_lock(&s->lock);
        ipc_unlock_object(&sma->sem_perm);
        return sops->sem_num;
    }
    return -1;
}

static void sem_unlock(struct sem_array *sma, int locknum)
{
    if (locknum == -1) {
        unmerge_queues(sma);
        ipc_unlock_object(&sma->sem_perm);
    } else {
        spin_unlock(&sma->sem_base[locknum].lock);
    }
}

static inline void sem_lock_and_putref(struct sem_array *sma)
{
    sem_lock(sma, nullptr, -1);
    ipc_rcu_putref(sma, sem_rcu_free);
}

// Looks the array up again by index after a sleep and locks it; an error
// when it is gone.
static struct sem_array *sem_obtain_lock(struct ipc_namespace *ns, int id, struct sembuf *sops, int nsops,
                                         int *locknum)
{
    struct kern_ipc_perm *ipcp = ipc_obtain_object(&sem_ids(ns), id);
    if (IS_ERR(ipcp))
        return to_sma(ipcp);
    struct sem_array *sma = to_sma(ipcp);
    *locknum = sem_lock(sma, sops, nsops);
    if (ipc_valid_object(ipcp))
        return sma;
    sem_unlock(sma, *locknum);
    return static_cast<struct sem_array *>(ERR_PTR(-EINVAL));
}

static int newary(struct ipc_namespace *ns, struct ipc_params *params)
{
    int nsems = params->u.nsems;
    if (!nsems)
        return -EINVAL;
    if (ns->used_sems + nsems > ns->sc_semmns)
        return -ENOSPC;
    // The semaphores follow the header, the first on a cache line.
    size_t head = (sizeof(struct sem_array) + 63) & ~63u;
    size_t size = head + sizeof(struct sem) * nsems;
    if (size > 0x7fffffff)
        return -ENOMEM;
    auto *sma = static_cast<struct sem_array *>(ipc_rcu_alloc((int)size));
    if (!sma)
        return -ENOMEM;
    memset(sma, 0, size);
    sma->sem_perm.mode = (umode_t)(params->flg & S_IRWXUGO);
    sma->sem_perm.key = params->key;
    sma->sem_base = reinterpret_cast<struct sem *>(reinterpret_cast<char *>(sma) + head);
    for (int i = 0; i < nsems; i++) {
        INIT_LIST_HEAD(&sma->sem_base[i].pending_alter);
        INIT_LIST_HEAD(&sma->sem_base[i].pending_const);
        spin_lock_init(&sma->sem_base[i].lock);
    }
    sma->complex_count = 0;
    INIT_LIST_HEAD(&sma->pending_alter);
    INIT_LIST_HEAD(&sma->pending_const);
    INIT_LIST_HEAD(&sma->list_id);
    sma->sem_nsems = nsems;
    sma->sem_ctime = (long)get_seconds();

    int id = ipc_addid(&sem_ids(ns), &sma->sem_perm, ns->sc_semmni);
    if (id < 0) {
        ipc_rcu_putref(sma, sem_rcu_free);
        return id;
    }
    ns->used_sems += nsems;
    sem_unlock(sma, -1);
    rcu_read_unlock();
    return sma->sem_perm.id;
}

static int sem_more_checks(struct kern_ipc_perm *ipcp, struct ipc_params *params)
{
    if (params->u.nsems > to_sma(ipcp)->sem_nsems)
        return -EINVAL;
    return 0;
}

long sys_semget(int key, int nsems, int semflg)
{
    static const struct ipc_ops sem_ops = {
        .getnew = newary,
        .associate = [](struct kern_ipc_perm *, int) { return 0; },
        .more_checks = sem_more_checks,
    };
    struct ipc_namespace *ns = current_ipc_ns();
    if (nsems < 0 || nsems > ns->sc_semmsl)
        return -EINVAL;
    struct ipc_params params = {.key = key, .flg = semflg, .u = {}};
    params.u.nsems = nsems;
    return ipcget(ns, &sem_ids(ns), &sem_ops, &params);
}

// 0 done, 1 must sleep, -EAGAIN must sleep but IPC_NOWAIT, or an error;
// on anything but 0 every step already made is reverted.
static int perform_atomic_semop(struct sem_array *sma, struct sem_queue *q)
{
    struct sembuf *sops = q->sops;
    int nsops = q->nsops;
    struct sembuf *sop;
    int result;
    for (sop = sops; sop < sops + nsops; sop++) {
        struct sem *curr = sma->sem_base + sop->sem_num;
        int sem_op = sop->sem_op;
        result = curr->semval;
        if (!sem_op && result)
            goto would_block;
        result += sem_op;
        if (result < 0)
            goto would_block;
        if (result > SEMVMX)
            goto out_of_range;
        if (sop->sem_flg & SEM_UNDO) {
            int undo = q->undo->semadj[sop->sem_num] - sem_op;
            if (undo < -32768 || undo > 32767)
                goto out_of_range;
            q->undo->semadj[sop->sem_num] = (short)undo;
        }
        curr->semval = result;
    }
    for (sop--; sop >= sops; sop--)
        sma->sem_base[sop->sem_num].sempid = q->pid;
    return 0;

out_of_range:
    result = -ERANGE;
    goto undo;
would_block:
    q->blocking = sop;
    result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
undo:
    for (sop--; sop >= sops; sop--) {
        int sem_op = sop->sem_op;
        sma->sem_base[sop->sem_num].semval -= sem_op;
        if (sop->sem_flg & SEM_UNDO)
            q->undo->semadj[sop->sem_num] += sem_op;
    }
    return result;
}

// A sleeper is done: it leaves its queue, reads IN_WAKEUP until the
// waker, after unlocking, has woken it and published the result.
static void wake_up_sem_queue_prepare(struct list_head *pt, struct sem_queue *q, int error)
{
    q->status = IN_WAKEUP;
    q->pid = error;
    list_add_tail(&q->list, pt);
}

static void wake_up_sem_queue_do(struct list_head *pt)
{
    struct list_head *next;
    for (struct list_head *pos = pt->next; pos != pt; pos = next) {
        struct sem_queue *q = list_entry(pos, struct sem_queue, list);
        next = pos->next;
        int result = q->pid;
        wake_up_process(q->sleeper);
        smp_wmb();
        q->status = result;  // q may vanish from here on
    }
}

static void unlink_queue(struct sem_array *sma, struct sem_queue *q)
{
    list_del(&q->list);
    if (q->nsops > 1)
        sma->complex_count--;
}

static bool check_restart(struct sem_array *sma, struct sem_queue *q)
{
    return !list_empty(&sma->pending_alter) || q->nsops > 1;
}

static int wake_const_ops(struct sem_array *sma, int semnum, struct list_head *pt)
{
    struct list_head *pending = semnum == -1 ? &sma->pending_const : &sma->sem_base[semnum].pending_const;
    int completed = 0;
    struct sem_queue *q, *tmp;
    list_for_each_entry_safe(q, tmp, pending, list) {
        int error = perform_atomic_semop(sma, q);
        if (error > 0)
            continue;
        unlink_queue(sma, q);
        wake_up_sem_queue_prepare(pt, q, error);
        if (error == 0)
            completed = 1;
    }
    return completed;
}

static int do_smart_wakeup_zero(struct sem_array *sma, struct sembuf *sops, int nsops, struct list_head *pt)
{
    int completed = 0;
    bool got_zero = false;
    if (sops) {
        for (int i = 0; i < nsops; i++) {
            int num = sops[i].sem_num;
            if (sma->sem_base[num].semval == 0) {
                got_zero = true;
                completed |= wake_const_ops(sma, num, pt);
            }
        }
    } else {
        for (int i = 0; i < sma->sem_nsems; i++) {
            if (sma->sem_base[i].semval == 0) {
                got_zero = true;
                completed |= wake_const_ops(sma, i, pt);
            }
        }
    }
    if (got_zero)
        completed |= wake_const_ops(sma, -1, pt);
    return completed;
}

static int update_queue(struct sem_array *sma, int semnum, struct list_head *pt)
{
    struct list_head *pending = semnum == -1 ? &sma->pending_alter : &sma->sem_base[semnum].pending_alter;
    int completed = 0;
again:
    for (struct list_head *walk = pending->next; walk != pending;) {
        struct sem_queue *q = list_entry(walk, struct sem_queue, list);
        walk = walk->next;
        // A semaphore at 0 lets no decrement through.
        if (semnum != -1 && sma->sem_base[semnum].semval == 0)
            break;
        int error = perform_atomic_semop(sma, q);
        if (error > 0)
            continue;
        unlink_queue(sma, q);
        bool restart = false;
        if (error == 0) {
            completed = 1;
            do_smart_wakeup_zero(sma, q->sops, q->nsops, pt);
            restart = check_restart(sma, q);
        }
        wake_up_sem_queue_prepare(pt, q, error);
        if (restart)
            goto again;
    }
    return completed;
}

static void set_semotime(struct sem_array *sma, struct sembuf *sops)
{
    sma->sem_base[sops ? sops[0].sem_num : 0].sem_otime = (long)get_seconds();
}

static void do_smart_update(struct sem_array *sma, struct sembuf *sops, int nsops, int otime, struct list_head *pt)
{
    otime |= do_smart_wakeup_zero(sma, sops, nsops, pt);
    if (!list_empty(&sma->pending_alter)) {
        otime |= update_queue(sma, -1, pt);
    } else if (!sops) {
        for (int i = 0; i < sma->sem_nsems; i++)
            otime |= update_queue(sma, i, pt);
    } else {
        for (int i = 0; i < nsops; i++)
            if (sops[i].sem_op > 0)
                otime |= update_queue(sma, sops[i].sem_num, pt);
    }
    if (otime)
        set_semotime(sma, sops);
}

// Sleepers waiting to decrease (GETNCNT) or for 0 (GETZCNT) semaphore
// semnum; a complex sleeper counts for the semaphore it blocked on.
static int count_semcnt(struct sem_array *sma, unsigned short semnum, bool count_zero)
{
    int semcnt = 0;
    struct sem_queue *q;
    struct list_head *l = count_zero ? &sma->sem_base[semnum].pending_const : &sma->sem_base[semnum].pending_alter;
    list_for_each_entry(q, l, list) semcnt++;

    auto scan = [&](struct list_head *lh) {
        list_for_each_entry(q, lh, list) {
            if (!sem_info_printed) {
                sem_info_printed = true;
                pr_info("semctl(GETNCNT/GETZCNT) is since 3.16 Single Unix Specification compliant.\n"
                        "The task %s (%d) triggered the difference, watch for misbehavior.\n",
                        current->comm, task_pid_nr(current));
            }
            struct sembuf *sop = q->blocking;
            if (sop->sem_num != semnum)
                continue;
            if (count_zero ? sop->sem_op == 0 : sop->sem_op < 0)
                semcnt++;
        }
    };
    scan(&sma->pending_alter);
    if (count_zero)
        scan(&sma->pending_const);
    return semcnt;
}

// Under the table semaphore for writing and the full lock; unlocks.
static void freeary(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
    struct sem_array *sma = to_sma(ipcp);
    struct sem_undo *un, *tu;
    list_for_each_entry_safe(un, tu, &sma->list_id, list_id) {
        list_del(&un->list_id);
        spin_lock(&un->ulp->lock);
        un->semid = -1;
        list_del_rcu(&un->list_proc);
        spin_unlock(&un->ulp->lock);
        kfree_rcu(un, rcu);
    }

    struct list_head tasks;
    INIT_LIST_HEAD(&tasks);
    struct sem_queue *q, *tq;
    list_for_each_entry_safe(q, tq, &sma->pending_const, list) {
        unlink_queue(sma, q);
        wake_up_sem_queue_prepare(&tasks, q, -EIDRM);
    }
    list_for_each_entry_safe(q, tq, &sma->pending_alter, list) {
        unlink_queue(sma, q);
        wake_up_sem_queue_prepare(&tasks, q, -EIDRM);
    }
    for (int i = 0; i < sma->sem_nsems; i++) {
        struct sem *s = sma->sem_base + i;
        list_for_each_entry_safe(q, tq, &s->pending_const, list) {
            unlink_queue(sma, q);
            wake_up_sem_queue_prepare(&tasks, q, -EIDRM);
        }
        list_for_each_entry_safe(q, tq, &s->pending_alter, list) {
            unlink_queue(sma, q);
            wake_up_sem_queue_prepare(&tasks, q, -EIDRM);
        }
    }

    ipc_rmid(&sem_ids(ns), &sma->sem_perm);
    sem_unlock(sma, -1);
    rcu_read_unlock();
    wake_up_sem_queue_do(&tasks);
    ns->used_sems -= sma->sem_nsems;
    ipc_rcu_putref(sma, sem_rcu_free);
}

static unsigned long copy_semid_to_user(void *buf, struct semid64_ds *in, int version)
{
    if (version == IPC_64)
        return copy_to_user(buf, in, sizeof(*in));
    struct semid_ds out;
    memset(&out, 0, sizeof(out));
    ipc64_perm_to_ipc_perm(&in->sem_perm, &out.sem_perm);
    out.sem_otime = in->sem_otime;
    out.sem_ctime = in->sem_ctime;
    out.sem_nsems = (u16)in->sem_nsems;
    return copy_to_user(buf, &out, sizeof(out));
}

static long get_semotime(struct sem_array *sma)
{
    long res = sma->sem_base[0].sem_otime;
    for (int i = 1; i < sma->sem_nsems; i++)
        if (sma->sem_base[i].sem_otime > res)
            res = sma->sem_base[i].sem_otime;
    return res;
}

static int semctl_nolock(struct ipc_namespace *ns, int semid, int cmd, int version, void *p)
{
    switch (cmd) {
    case IPC_INFO:
    case SEM_INFO: {
        struct seminfo seminfo;
        memset(&seminfo, 0, sizeof(seminfo));
        seminfo.semmni = ns->sc_semmni;
        seminfo.semmns = ns->sc_semmns;
        seminfo.semmsl = ns->sc_semmsl;
        seminfo.semopm = ns->sc_semopm;
        seminfo.semvmx = SEMVMX;
        seminfo.semmnu = SEMMNS;
        seminfo.semmap = SEMMNS;
        seminfo.semume = SEMOPM;
        down_read(&sem_ids(ns).rwsem);
        if (cmd == SEM_INFO) {
            seminfo.semusz = sem_ids(ns).in_use;
            seminfo.semaem = ns->used_sems;
        } else {
            seminfo.semusz = 20;
            seminfo.semaem = SEMVMX;
        }
        int max_id = ipc_get_maxid(&sem_ids(ns));
        up_read(&sem_ids(ns).rwsem);
        if (copy_to_user(p, &seminfo, sizeof(seminfo)))
            return -EFAULT;
        return max_id < 0 ? 0 : max_id;
    }
    case IPC_STAT:
    case SEM_STAT: {
        struct semid64_ds tbuf;
        memset(&tbuf, 0, sizeof(tbuf));
        int id = 0;
        rcu_read_lock();
        struct sem_array *sma;
        if (cmd == SEM_STAT) {
            sma = sem_obtain_object(ns, semid);
            if (IS_ERR(sma)) {
                rcu_read_unlock();
                return (int)PTR_ERR(sma);
            }
            id = sma->sem_perm.id;
        } else {
            sma = sem_obtain_object_check(ns, semid);
            if (IS_ERR(sma)) {
                rcu_read_unlock();
                return (int)PTR_ERR(sma);
            }
        }
        if (ipcperms(ns, &sma->sem_perm, S_IRUGO)) {
            rcu_read_unlock();
            return -EACCES;
        }
        kernel_to_ipc64_perm(&sma->sem_perm, &tbuf.sem_perm);
        tbuf.sem_otime = (u32)get_semotime(sma);
        tbuf.sem_ctime = (u32)sma->sem_ctime;
        tbuf.sem_nsems = (u32)sma->sem_nsems;
        rcu_read_unlock();
        if (copy_semid_to_user(p, &tbuf, version))
            return -EFAULT;
        return id;
    }
    default:
        return -EINVAL;
    }
}

static int semctl_setval(struct ipc_namespace *ns, int semid, int semnum, unsigned long arg)
{
    int val = (int)arg;
    if (val > SEMVMX || val < 0)
        return -ERANGE;
    rcu_read_lock();
    struct sem_array *sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return (int)PTR_ERR(sma);
    }
    if (semnum < 0 || semnum >= sma->sem_nsems) {
        rcu_read_unlock();
        return -EINVAL;
    }
    if (ipcperms(ns, &sma->sem_perm, S_IWUGO)) {
        rcu_read_unlock();
        return -EACCES;
    }
    sem_lock(sma, nullptr, -1);
    if (!ipc_valid_object(&sma->sem_perm)) {
        sem_unlock(sma, -1);
        rcu_read_unlock();
        return -EIDRM;
    }
    struct sem *curr = &sma->sem_base[semnum];
    struct sem_undo *un;
    list_for_each_entry(un, &sma->list_id, list_id) un->semadj[semnum] = 0;
    curr->semval = val;
    curr->sempid = task_tgid_vnr(current);
    sma->sem_ctime = (long)get_seconds();
    struct list_head tasks;
    INIT_LIST_HEAD(&tasks);
    do_smart_update(sma, nullptr, 0, 0, &tasks);
    sem_unlock(sma, -1);
    rcu_read_unlock();
    wake_up_sem_queue_do(&tasks);
    return 0;
}

static int semctl_main(struct ipc_namespace *ns, int semid, int semnum, int cmd, void *p)
{
    unsigned short fast_sem_io[SEMMSL_FAST];
    unsigned short *sem_io = fast_sem_io;
    struct list_head tasks;
    INIT_LIST_HEAD(&tasks);
    int err;

    rcu_read_lock();
    struct sem_array *sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return (int)PTR_ERR(sma);
    }
    int nsems = sma->sem_nsems;
    err = -EACCES;
    if (ipcperms(ns, &sma->sem_perm, cmd == SETALL ? S_IWUGO : S_IRUGO))
        goto out_rcu_wakeup;

    switch (cmd) {
    case GETALL: {
        auto *array = static_cast<unsigned short *>(p);
        sem_lock(sma, nullptr, -1);
        if (!ipc_valid_object(&sma->sem_perm)) {
            err = -EIDRM;
            goto out_unlock;
        }
        if (nsems > SEMMSL_FAST) {
            if (!ipc_rcu_getref(sma)) {
                err = -EIDRM;
                goto out_unlock;
            }
            sem_unlock(sma, -1);
            rcu_read_unlock();
            sem_io = static_cast<unsigned short *>(ipc_alloc(sizeof(unsigned short) * nsems));
            if (!sem_io) {
                ipc_rcu_putref(sma, sem_rcu_free);
                return -ENOMEM;
            }
            rcu_read_lock();
            sem_lock_and_putref(sma);
            if (!ipc_valid_object(&sma->sem_perm)) {
                err = -EIDRM;
                goto out_unlock;
            }
        }
        for (int i = 0; i < sma->sem_nsems; i++)
            sem_io[i] = (unsigned short)sma->sem_base[i].semval;
        sem_unlock(sma, -1);
        rcu_read_unlock();
        err = 0;
        if (copy_to_user(array, sem_io, nsems * sizeof(unsigned short)))
            err = -EFAULT;
        goto out_free;
    }
    case SETALL: {
        if (!ipc_rcu_getref(sma)) {
            err = -EIDRM;
            goto out_rcu_wakeup;
        }
        rcu_read_unlock();
        if (nsems > SEMMSL_FAST) {
            sem_io = static_cast<unsigned short *>(ipc_alloc(sizeof(unsigned short) * nsems));
            if (!sem_io) {
                ipc_rcu_putref(sma, sem_rcu_free);
                return -ENOMEM;
            }
        }
        if (copy_from_user(sem_io, p, nsems * sizeof(unsigned short))) {
            ipc_rcu_putref(sma, sem_rcu_free);
            err = -EFAULT;
            goto out_free;
        }
        for (int i = 0; i < nsems; i++) {
            if (sem_io[i] > SEMVMX) {
                ipc_rcu_putref(sma, sem_rcu_free);
                err = -ERANGE;
                goto out_free;
            }
        }
        rcu_read_lock();
        sem_lock_and_putref(sma);
        if (!ipc_valid_object(&sma->sem_perm)) {
            err = -EIDRM;
            goto out_unlock;
        }
        for (int i = 0; i < nsems; i++)
            sma->sem_base[i].semval = sem_io[i];
        struct sem_undo *un;
        list_for_each_entry(un, &sma->list_id, list_id) {
            for (int i = 0; i < nsems; i++)
                un->semadj[i] = 0;
        }
        sma->sem_ctime = (long)get_seconds();
        do_smart_update(sma, nullptr, 0, 0, &tasks);
        err = 0;
        goto out_unlock;
    }
    }
    // GETVAL, GETPID, GETNCNT, GETZCNT: one semaphore.
    err = -EINVAL;
    if (semnum < 0 || semnum >= nsems)
        goto out_rcu_wakeup;
    sem_lock(sma, nullptr, -1);
    if (!ipc_valid_object(&sma->sem_perm)) {
        err = -EIDRM;
        goto out_unlock;
    }
    switch (cmd) {
    case GETVAL:
        err = sma->sem_base[semnum].semval;
        break;
    case GETPID:
        err = sma->sem_base[semnum].sempid;
        break;
    case GETNCNT:
        err = count_semcnt(sma, (unsigned short)semnum, false);
        break;
    case GETZCNT:
        err = count_semcnt(sma, (unsigned short)semnum, true);
        break;
    }
out_unlock:
    sem_unlock(sma, -1);
out_rcu_wakeup:
    rcu_read_unlock();
    wake_up_sem_queue_do(&tasks);
out_free:
    if (sem_io != fast_sem_io)
        ipc_free(sem_io, sizeof(unsigned short) * nsems);
    return err;
}

static int semctl_down(struct ipc_namespace *ns, int semid, int cmd, int version, void *p)
{
    struct semid64_ds semid64;
    memset(&semid64, 0, sizeof(semid64));
    if (cmd == IPC_SET) {
        if (version == IPC_64) {
            if (copy_from_user(&semid64, p, sizeof(semid64)))
                return -EFAULT;
        } else {
            struct semid_ds old;
            if (copy_from_user(&old, p, sizeof(old)))
                return -EFAULT;
            semid64.sem_perm.uid = old.sem_perm.uid;
            semid64.sem_perm.gid = old.sem_perm.gid;
            semid64.sem_perm.mode = old.sem_perm.mode;
        }
    }
    down_write(&sem_ids(ns).rwsem);
    rcu_read_lock();
    int err;
    struct kern_ipc_perm *ipcp = ipcctl_pre_down_nolock(ns, &sem_ids(ns), semid, cmd, &semid64.sem_perm, 0);
    if (IS_ERR(ipcp)) {
        err = (int)PTR_ERR(ipcp);
        rcu_read_unlock();
        up_write(&sem_ids(ns).rwsem);
        return err;
    }
    struct sem_array *sma = to_sma(ipcp);
    switch (cmd) {
    case IPC_RMID:
        sem_lock(sma, nullptr, -1);
        freeary(ns, ipcp);  // unlocks
        up_write(&sem_ids(ns).rwsem);
        return 0;
    case IPC_SET:
        sem_lock(sma, nullptr, -1);
        err = ipc_update_perm(&semid64.sem_perm, ipcp);
        if (!err)
            sma->sem_ctime = (long)get_seconds();
        sem_unlock(sma, -1);
        break;
    default:
        err = -EINVAL;
    }
    rcu_read_unlock();
    up_write(&sem_ids(ns).rwsem);
    return err;
}

long sys_semctl(int semid, int semnum, int cmd, unsigned long arg)
{
    if (semid < 0)
        return -EINVAL;
    int version = ipc_parse_version(&cmd);
    struct ipc_namespace *ns = current_ipc_ns();
    void *p = reinterpret_cast<void *>(arg);
    switch (cmd) {
    case IPC_INFO:
    case SEM_INFO:
    case IPC_STAT:
    case SEM_STAT:
        return semctl_nolock(ns, semid, cmd, version, p);
    case GETALL:
    case GETVAL:
    case GETPID:
    case GETNCNT:
    case GETZCNT:
    case SETALL:
        return semctl_main(ns, semid, semnum, cmd, p);
    case SETVAL:
        return semctl_setval(ns, semid, semnum, arg);
    case IPC_RMID:
    case IPC_SET:
        return semctl_down(ns, semid, cmd, version, p);
    default:
        return -EINVAL;
    }
}

// The caller's undo list, made on first use.
static int get_undo_list(struct sem_undo_list **undo_listp)
{
    struct sem_undo_list *undo_list = current->sysvsem.undo_list;
    if (!undo_list) {
        undo_list = static_cast<struct sem_undo_list *>(kzalloc(sizeof(*undo_list), GFP_KERNEL));
        if (!undo_list)
            return -ENOMEM;
        spin_lock_init(&undo_list->lock);
        atomic_set(&undo_list->refcnt, 1);
        INIT_LIST_HEAD(&undo_list->list_proc);
        current->sysvsem.undo_list = undo_list;
    }
    *undo_listp = undo_list;
    return 0;
}

static struct sem_undo *lookup_undo(struct sem_undo_list *ulp, int semid)
{
    struct sem_undo *un;
    list_for_each_entry(un, &ulp->list_proc, list_proc) {
        if (un->semid == semid) {
            list_del(&un->list_proc);
            list_add(&un->list_proc, &ulp->list_proc);
            return un;
        }
    }
    return nullptr;
}

// The caller's record for semid, found or made; returned under the RCU
// read lock.
static struct sem_undo *find_alloc_undo(struct ipc_namespace *ns, int semid)
{
    struct sem_undo_list *ulp;
    int error = get_undo_list(&ulp);
    if (error)
        return static_cast<struct sem_undo *>(ERR_PTR(error));

    rcu_read_lock();
    spin_lock(&ulp->lock);
    struct sem_undo *un = lookup_undo(ulp, semid);
    spin_unlock(&ulp->lock);
    if (un)
        return un;

    struct sem_array *sma = sem_obtain_object_check(ns, semid);
    if (IS_ERR(sma)) {
        rcu_read_unlock();
        return static_cast<struct sem_undo *>(static_cast<void *>(sma));
    }
    int nsems = sma->sem_nsems;
    if (!ipc_rcu_getref(sma)) {
        rcu_read_unlock();
        return static_cast<struct sem_undo *>(ERR_PTR(-EIDRM));
    }
    rcu_read_unlock();

    auto *nw = static_cast<struct sem_undo *>(kzalloc(sizeof(struct sem_undo) + sizeof(short) * nsems, GFP_KERNEL));
    if (!nw) {
        ipc_rcu_putref(sma, sem_rcu_free);
        return static_cast<struct sem_undo *>(ERR_PTR(-ENOMEM));
    }

    rcu_read_lock();
    sem_lock_and_putref(sma);
    if (!ipc_valid_object(&sma->sem_perm)) {
        sem_unlock(sma, -1);
        rcu_read_unlock();
        kfree(nw);
        return static_cast<struct sem_undo *>(ERR_PTR(-EIDRM));
    }
    spin_lock(&ulp->lock);
    un = lookup_undo(ulp, semid);
    if (un) {
        kfree(nw);
    } else {
        nw->semadj = reinterpret_cast<short *>(nw + 1);
        nw->ulp = ulp;
        nw->semid = semid;
        list_add(&nw->list_proc, &ulp->list_proc);
        list_add(&nw->list_id, &sma->list_id);
        un = nw;
    }
    spin_unlock(&ulp->lock);
    sem_unlock(sma, -1);
    return un;
}

long sys_semtimedop(int semid, void *tsops, unsigned int nsops, const void *timeout)
{
    struct sembuf fast_sops[SEMOPM_FAST];
    struct sembuf *sops = fast_sops;
    struct ipc_namespace *ns = current_ipc_ns();
    struct list_head tasks;
    INIT_LIST_HEAD(&tasks);
    long jiffies_left = 0;
    int error, locknum;

    if (nsops < 1 || semid < 0)
        return -EINVAL;
    if (nsops > (unsigned int)ns->sc_semopm)
        return -E2BIG;
    if (nsops > SEMOPM_FAST) {
        sops = static_cast<struct sembuf *>(kmalloc(sizeof(*sops) * nsops, GFP_KERNEL));
        if (!sops)
            return -ENOMEM;
    }
    error = -EFAULT;
    if (copy_from_user(sops, tsops, nsops * sizeof(*sops)))
        goto out_free;
    if (timeout) {
        struct timespec ts;
        if (copy_from_user(&ts, timeout, sizeof(ts)))
            goto out_free;
        if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000L) {
            error = -EINVAL;
            goto out_free;
        }
        jiffies_left = (long)timespec_to_jiffies(&ts);
    }

    {
        int max = 0;
        bool undos = false, alter = false;
        for (struct sembuf *sop = sops; sop < sops + nsops; sop++) {
            if (sop->sem_num >= max)
                max = sop->sem_num;
            if (sop->sem_flg & SEM_UNDO)
                undos = true;
            if (sop->sem_op != 0)
                alter = true;
        }

        struct sem_undo *un = nullptr;
        if (undos) {
            un = find_alloc_undo(ns, semid);  // returns under the RCU read lock
            if (IS_ERR(un)) {
                error = (int)PTR_ERR(un);
                goto out_free;
            }
        } else {
            rcu_read_lock();
        }

        struct sem_array *sma = sem_obtain_object_check(ns, semid);
        if (IS_ERR(sma)) {
            rcu_read_unlock();
            error = (int)PTR_ERR(sma);
            goto out_free;
        }
        error = -EFBIG;
        if (max >= sma->sem_nsems) {
            rcu_read_unlock();
            goto out_wakeup;
        }
        error = -EACCES;
        if (ipcperms(ns, &sma->sem_perm, alter ? S_IWUGO : S_IRUGO)) {
            rcu_read_unlock();
            goto out_wakeup;
        }

        locknum = sem_lock(sma, sops, (int)nsops);
        error = -EIDRM;
        if (!ipc_valid_object(&sma->sem_perm))
            goto out_unlock_free;
        // The array may have been removed and another one made between
        // finding the undo record and taking the lock.
        if (un && un->semid == -1)
            goto out_unlock_free;

        struct sem_queue queue;
        queue.sops = sops;
        queue.nsops = (int)nsops;
        queue.undo = un;
        queue.pid = task_tgid_vnr(current);
        queue.alter = alter;
        queue.blocking = nullptr;

        error = perform_atomic_semop(sma, &queue);
        if (error == 0) {
            if (alter)
                do_smart_update(sma, sops, (int)nsops, 1, &tasks);
            else
                set_semotime(sma, sops);
        }
        if (error <= 0)
            goto out_unlock_free;

        // Must sleep: queue up.
        if (nsops == 1) {
            struct sem *curr = &sma->sem_base[sops->sem_num];
            if (alter) {
                if (sma->complex_count)
                    list_add_tail(&queue.list, &sma->pending_alter);
                else
                    list_add_tail(&queue.list, &curr->pending_alter);
            } else {
                list_add_tail(&queue.list, &curr->pending_const);
            }
        } else {
            if (!sma->complex_count)
                merge_queues(sma);
            if (alter)
                list_add_tail(&queue.list, &sma->pending_alter);
            else
                list_add_tail(&queue.list, &sma->pending_const);
            sma->complex_count++;
        }

        for (;;) {
            queue.status = -EINTR;
            queue.sleeper = current;
            __set_current_state(TASK_INTERRUPTIBLE);
            sem_unlock(sma, locknum);
            rcu_read_unlock();
            if (timeout)
                jiffies_left = schedule_timeout(jiffies_left);
            else
                schedule();

            // A waker may still be between its wake-up and its store.
            while ((error = queue.status) == IN_WAKEUP)
                cpu_relax();
            if (error != -EINTR) {
                smp_mb();  // the values the operation produced are seen
                goto out_free;
            }

            rcu_read_lock();
            sma = sem_obtain_lock(ns, semid, sops, (int)nsops, &locknum);
            while ((error = queue.status) == IN_WAKEUP)
                cpu_relax();
            if (IS_ERR(sma)) {
                rcu_read_unlock();
                goto out_free;
            }
            if (error != -EINTR)
                goto out_unlock_free;
            if (timeout && jiffies_left == 0)
                error = -EAGAIN;
            if (error == -EINTR && !signal_pending(current))
                continue;
            unlink_queue(sma, &queue);
            break;
        }
    out_unlock_free:
        sem_unlock(sma, locknum);
        rcu_read_unlock();
    }
out_wakeup:
    wake_up_sem_queue_do(&tasks);
out_free:
    if (sops != fast_sops)
        kfree(sops);
    return error;
}

long sys_semop(int semid, void *tsops, unsigned int nsops) { return sys_semtimedop(semid, tsops, nsops, nullptr); }

int copy_semundo(unsigned long clone_flags, struct task_struct *tsk)
{
    if (clone_flags & CLONE_SYSVSEM) {
        struct sem_undo_list *undo_list;
        int error = get_undo_list(&undo_list);
        if (error)
            return error;
        atomic_inc(&undo_list->refcnt);
        tsk->sysvsem.undo_list = undo_list;
    } else {
        tsk->sysvsem.undo_list = nullptr;
    }
    return 0;
}

void exit_sem(struct task_struct *tsk)
{
    struct sem_undo_list *ulp = tsk->sysvsem.undo_list;
    if (!ulp)
        return;
    tsk->sysvsem.undo_list = nullptr;
    if (!atomic_dec_and_test(&ulp->refcnt))
        return;

    for (;;) {
        rcu_read_lock();
        spin_lock(&ulp->lock);
        struct sem_undo *un =
            list_empty(&ulp->list_proc) ? nullptr : list_entry(ulp->list_proc.next, struct sem_undo, list_proc);
        int semid = un ? un->semid : -1;
        spin_unlock(&ulp->lock);
        if (!un) {
            rcu_read_unlock();
            // A remover may still hold the list's lock.
            spin_lock(&ulp->lock);
            spin_unlock(&ulp->lock);
            break;
        }
        if (semid == -1) {
            rcu_read_unlock();
            continue;
        }
        struct sem_array *sma = sem_obtain_object_check(task_ipc_ns(tsk), semid);
        if (IS_ERR(sma)) {
            rcu_read_unlock();
            continue;
        }
        sem_lock(sma, nullptr, -1);
        if (!ipc_valid_object(&sma->sem_perm)) {
            sem_unlock(sma, -1);
            rcu_read_unlock();
            continue;
        }
        // Still ours? A remover may have taken it off meanwhile.
        spin_lock(&ulp->lock);
        struct sem_undo *u2;
        bool found = false;
        list_for_each_entry(u2, &ulp->list_proc, list_proc) if (u2 == un) found = true;
        if (!found) {
            spin_unlock(&ulp->lock);
            sem_unlock(sma, -1);
            rcu_read_unlock();
            continue;
        }
        list_del(&un->list_id);
        list_del_rcu(&un->list_proc);
        spin_unlock(&ulp->lock);

        for (int i = 0; i < sma->sem_nsems; i++) {
            struct sem *semaphore = &sma->sem_base[i];
            if (un->semadj[i]) {
                semaphore->semval += un->semadj[i];
                if (semaphore->semval < 0)
                    semaphore->semval = 0;
                if (semaphore->semval > SEMVMX)
                    semaphore->semval = SEMVMX;
                semaphore->sempid = task_tgid_vnr(current);
            }
        }
        struct list_head tasks;
        INIT_LIST_HEAD(&tasks);
        do_smart_update(sma, nullptr, 0, 1, &tasks);
        sem_unlock(sma, -1);
        rcu_read_unlock();
        wake_up_sem_queue_do(&tasks);
        kfree_rcu(un, rcu);
    }
    kfree(ulp);
}

static int sysvipc_sem_proc_show(struct seq_file *s, void *it)
{
    auto *sma = static_cast<struct sem_array *>(it);
    // Printed under the array lock; in simple mode single-step operations
    // may still run under their own locks.
    sem_wait_array(sma);
    seq_printf(s, "%10d %10d  %4o %10u %5u %5u %5u %5u %10lu %10lu\n", sma->sem_perm.key, sma->sem_perm.id,
               sma->sem_perm.mode, (unsigned)sma->sem_nsems, sma->sem_perm.uid, sma->sem_perm.gid,
               sma->sem_perm.cuid, sma->sem_perm.cgid, (unsigned long)get_semotime(sma),
               (unsigned long)sma->sem_ctime);
    return 0;
}

void sem_init_ns(struct ipc_namespace *ns)
{
    ns->sc_semmsl = SEMMSL;
    ns->sc_semmns = SEMMNS;
    ns->sc_semopm = SEMOPM;
    ns->sc_semmni = SEMMNI;
    ns->used_sems = 0;
    ipc_init_ids(&ns->ids[IPC_SEM_IDS]);
}

void sem_init(void)
{
    sem_init_ns(&init_ipc_ns);
    ipc_init_proc_interface("sysvipc/sem",
                            "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
                            IPC_SEM_IDS, sysvipc_sem_proc_show);
}

}  // extern "C"
