// Process numbers: a bitmap per namespace hands out numbers in rising
// order from the last one, a global hash finds the record of a number, and
// each record lists the tasks that use it as process, group or session.
#include <vexlo/bitmap.h>
#include <vexlo/bug.h>
#include <vexlo/cpumask.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/gfp.h>
#include <vexlo/init.h>
#include <vexlo/mm.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/workqueue.h>

// Error pointers of the record types these functions return.
namespace {
struct err_ptr {
    long err;
    explicit err_ptr(long e) : err(e) {}
    template <typename T> operator T *() const { return static_cast<T *>(ERR_PTR(err)); }
};
}  // namespace

extern "C" {

int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;

struct pid init_struct_pid = {
    .count = ATOMIC_INIT(1),
    .level = 0,
    .tasks = {{nullptr}, {nullptr}, {nullptr}},
    .rcu = {},
    .numbers = {{.nr = 0, .ns = &init_pid_ns, .pid_chain = {nullptr, nullptr}}},
};

struct pid_namespace init_pid_ns = {
    .count = ATOMIC_INIT(2),
    .pidmap = {{ATOMIC_INIT(BITS_PER_PAGE), nullptr}},
    .rcu = {},
    .last_pid = 0,
    .nr_hashed = PIDNS_HASH_ADDING,
    .child_reaper = &init_task,
    .pid_cachep = nullptr,
    .level = 0,
    .parent = nullptr,
    .proc_inum = 0xEFFFFFFCu,
};

}  // extern "C"

namespace {

DEFINE_SPINLOCK(pidmap_lock);  // bitmap installation, the hash, nr_hashed
struct hlist_head *pid_hash;
unsigned int pidhash_shift = 4;

inline unsigned int pid_hashfn(int nr, struct pid_namespace *ns)
{
    u32 v = (u32)nr + (u32)(unsigned long)ns;
    return (v * 0x9E370001u) >> (32 - pidhash_shift);
}

inline int mk_pid(struct pidmap *map, int off, struct pid_namespace *ns)
{
    return (int)((map - ns->pidmap) * BITS_PER_PAGE + off);
}

// Whether b lies in the circular order after base and before a, i.e.
// another allocator moved last_pid to b < a: then ours is the newer.
inline bool pid_before(int base, int a, int b)
{
    return (unsigned)(a - base) < (unsigned)(b - base);
}

void set_last_pid(struct pid_namespace *ns, int base, int pid)
{
    int prev, last_write = base;
    do {
        prev = last_write;
        last_write = cmpxchg(&ns->last_pid, prev, pid);
    } while (prev != last_write && pid_before(base, last_write, pid));
}

void free_pidmap(struct upid *upid)
{
    int nr = upid->nr;
    struct pidmap *map = upid->ns->pidmap + nr / BITS_PER_PAGE;
    int offset = nr & (BITS_PER_PAGE - 1);
    clear_bit(offset, static_cast<unsigned long *>(map->page));
    atomic_inc(&map->nr_free);
}

int alloc_pidmap(struct pid_namespace *ns)
{
    int i, offset, max_scan, pid, last = ns->last_pid;
    struct pidmap *map;
    pid = last + 1;
    if (pid >= pid_max)
        pid = RESERVED_PIDS;
    offset = pid & (BITS_PER_PAGE - 1);
    map = &ns->pidmap[pid / BITS_PER_PAGE];
    // A scan that starts inside a page looks at that page twice: its tail
    // now and its head after the wrap.
    max_scan = (pid_max + BITS_PER_PAGE - 1) / BITS_PER_PAGE - !offset;
    for (i = 0; i <= max_scan; ++i) {
        if (unlikely(!map->page)) {
            void *page = kzalloc(4096, GFP_KERNEL);
            unsigned long flags;
            spin_lock_irqsave(&pidmap_lock, flags);
            if (!map->page) {
                map->page = page;
                page = nullptr;
            }
            spin_unlock_irqrestore(&pidmap_lock, flags);
            kfree(page);
            if (unlikely(!map->page))
                return -ENOMEM;
        }
        if (likely(atomic_read(&map->nr_free))) {
            for (;;) {
                if (!test_and_set_bit(offset, static_cast<unsigned long *>(map->page))) {
                    atomic_dec(&map->nr_free);
                    set_last_pid(ns, last, pid);
                    return pid;
                }
                offset = (int)find_next_zero_bit(static_cast<unsigned long *>(map->page), BITS_PER_PAGE,
                                                 offset);
                if (offset >= BITS_PER_PAGE)
                    break;
                pid = mk_pid(map, offset, ns);
                if (pid >= pid_max)
                    break;
            }
        }
        if (map < &ns->pidmap[(pid_max - 1) / BITS_PER_PAGE]) {
            ++map;
            offset = 0;
        } else {
            map = &ns->pidmap[0];
            offset = RESERVED_PIDS;
            if (unlikely(last == offset))
                break;
        }
        pid = mk_pid(map, offset, ns);
    }
    return -EAGAIN;
}

void delayed_put_pid(struct rcu_head *rhp) { put_pid(container_of(rhp, struct pid, rcu)); }

}  // namespace

extern "C" {

int next_pidmap(struct pid_namespace *pid_ns, unsigned int last)
{
    if (last >= PID_MAX_LIMIT)
        return -1;
    unsigned int offset = (last + 1) & (BITS_PER_PAGE - 1);
    struct pidmap *map = &pid_ns->pidmap[(last + 1) / BITS_PER_PAGE];
    struct pidmap *end = &pid_ns->pidmap[PIDMAP_ENTRIES];
    for (; map < end; map++, offset = 0) {
        if (unlikely(!map->page))
            continue;
        offset = (unsigned int)find_next_bit(static_cast<unsigned long *>(map->page), BITS_PER_PAGE, offset);
        if (offset < BITS_PER_PAGE)
            return mk_pid(map, (int)offset, pid_ns);
    }
    return -1;
}

void put_pid(struct pid *pid)
{
    if (!pid)
        return;
    struct pid_namespace *ns = pid->numbers[pid->level].ns;
    if (atomic_read(&pid->count) == 1 || atomic_dec_and_test(&pid->count)) {
        if (pid == &init_struct_pid)
            return;  // the boot task's record is never freed
        kmem_cache_free(ns->pid_cachep, pid);
    }
}

void free_pid(struct pid *pid)
{
    unsigned long flags;
    spin_lock_irqsave(&pidmap_lock, flags);
    for (unsigned int i = 0; i <= pid->level; i++) {
        struct upid *upid = pid->numbers + i;
        struct pid_namespace *ns = upid->ns;
        hlist_del_init(&upid->pid_chain);
        switch (--ns->nr_hashed) {
        case 2:
        case 1:
            // Only the reaper (and perhaps a waiter) remain: let it see.
            if (ns->child_reaper)
                wake_up_process(ns->child_reaper);
            break;
        case PIDNS_HASH_ADDING:
            WARN_ON(ns->child_reaper);
            ns->nr_hashed = 0;
            break;
        }
    }
    spin_unlock_irqrestore(&pidmap_lock, flags);
    for (unsigned int i = 0; i <= pid->level; i++)
        free_pidmap(pid->numbers + i);
    call_rcu_sched(&pid->rcu, delayed_put_pid);
}

int pid_ns_prepare_proc(void);

struct pid *alloc_pid(struct pid_namespace *ns)
{
    struct pid *pid = static_cast<struct pid *>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL));
    if (!pid)
        return err_ptr(-ENOMEM);
    struct pid_namespace *tmp = ns;
    pid->level = ns->level;
    int i, nr, retval = -ENOMEM;
    for (i = (int)ns->level; i >= 0; i--) {
        nr = alloc_pidmap(tmp);
        if (nr < 0) {
            retval = nr;
            goto out_free;
        }
        pid->numbers[i].nr = nr;
        pid->numbers[i].ns = tmp;
        tmp = tmp->parent;
    }
    // The namespace's first process gets the kernel's own /proc mount,
    // through which reaped tasks' cached directories are flushed.
    if (is_child_reaper(pid)) {
        retval = pid_ns_prepare_proc();
        if (retval)
            goto out_free;
    }
    atomic_set(&pid->count, 1);
    for (int type = 0; type < PIDTYPE_MAX; ++type)
        INIT_HLIST_HEAD(&pid->tasks[type]);
    {
        unsigned long flags;
        spin_lock_irqsave(&pidmap_lock, flags);
        if (!(ns->nr_hashed & PIDNS_HASH_ADDING)) {
            spin_unlock_irqrestore(&pidmap_lock, flags);
            retval = -ENOMEM;
            goto out_free;
        }
        for (int l = (int)ns->level; l >= 0; l--) {
            struct upid *upid = &pid->numbers[l];
            INIT_HLIST_NODE(&upid->pid_chain);
            smp_wmb();  // the node is complete before a lock-free walker sees it
            hlist_add_head(&upid->pid_chain, &pid_hash[pid_hashfn(upid->nr, upid->ns)]);
            upid->ns->nr_hashed++;
        }
        spin_unlock_irqrestore(&pidmap_lock, flags);
    }
    return pid;

out_free:
    while (++i <= (int)ns->level)
        free_pidmap(pid->numbers + i);
    kmem_cache_free(ns->pid_cachep, pid);
    return err_ptr(retval);
}

void disable_pid_allocation(struct pid_namespace *ns)
{
    unsigned long flags;
    spin_lock_irqsave(&pidmap_lock, flags);
    ns->nr_hashed &= ~PIDNS_HASH_ADDING;
    spin_unlock_irqrestore(&pidmap_lock, flags);
}

struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
    if (!pid_hash)
        return nullptr;
    struct upid *pnr;
    hlist_for_each_entry(pnr, &pid_hash[pid_hashfn(nr, ns)], pid_chain)
    {
        if (pnr->nr == nr && pnr->ns == ns)
            return reinterpret_cast<struct pid *>(reinterpret_cast<char *>(pnr - ns->level) -
                                                  __builtin_offsetof(struct pid, numbers));
    }
    return nullptr;
}

struct pid_namespace *task_active_pid_ns(struct task_struct *tsk)
{
    struct pid *pid = task_pid(tsk);
    return pid ? pid->numbers[pid->level].ns : nullptr;
}

struct pid *find_vpid(int nr)
{
    struct pid_namespace *ns = task_active_pid_ns(current);
    return find_pid_ns(nr, ns ? ns : &init_pid_ns);
}

void attach_pid(struct task_struct *task, enum pid_type type)
{
    struct pid_link *link = &task->pids[type];
    hlist_add_head(&link->node, &link->pid->tasks[type]);
}

static void __change_pid(struct task_struct *task, enum pid_type type, struct pid *nw)
{
    struct pid_link *link = &task->pids[type];
    struct pid *pid = link->pid;
    __hlist_del(&link->node);
    link->node.pprev = reinterpret_cast<struct hlist_node **>(0x200);  // poisoned
    link->pid = nw;
    for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
        if (!hlist_empty(&pid->tasks[tmp]))
            return;
    free_pid(pid);
}

void detach_pid(struct task_struct *task, enum pid_type type) { __change_pid(task, type, nullptr); }

void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
    __change_pid(task, type, pid);
    attach_pid(task, type);
}

void transfer_pid(struct task_struct *old_task, struct task_struct *new_task, enum pid_type type)
{
    new_task->pids[type].pid = old_task->pids[type].pid;
    struct hlist_node *o = &old_task->pids[type].node, *n = &new_task->pids[type].node;
    // The new task takes over the old one's place in the list.
    n->next = o->next;
    n->pprev = o->pprev;
    *n->pprev = n;
    if (n->next)
        n->next->pprev = &n->next;
    o->next = nullptr;
    o->pprev = nullptr;
}

struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
    if (!pid)
        return nullptr;
    struct hlist_node *first = READ_ONCE(pid->tasks[type].first);
    if (!first)
        return nullptr;
    struct pid_link *link = container_of(first, struct pid_link, node) - type;
    return container_of(link, struct task_struct, pids[0]);
}

struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns)
{
    return pid_task(find_pid_ns(nr, ns ? ns : &init_pid_ns), PIDTYPE_PID);
}

struct task_struct *find_task_by_vpid(int vnr) { return pid_task(find_vpid(vnr), PIDTYPE_PID); }

// A process group is named by its leader's number.
struct pid *find_vpid_pgrp(int nr) { return find_vpid(nr); }

// Calls fn for each member of a process group until it returns nonzero.
// tasklist_lock held.
void for_each_pgrp_task(struct pid *pgrp, int (*fn)(struct task_struct *, void *), void *data)
{
    if (!pgrp)
        return;
    for (struct hlist_node *n = pgrp->tasks[PIDTYPE_PGID].first; n; n = n->next) {
        struct pid_link *link = container_of(n, struct pid_link, node) - PIDTYPE_PGID;
        if (fn(container_of(link, struct task_struct, pids[0]), data))
            return;
    }
}

// Calls fn for each process (group leader) until it returns nonzero.
// tasklist_lock held.
void for_each_process_call(int (*fn)(struct task_struct *, void *), void *data)
{
    struct task_struct *p;
    for_each_process(p)
        if (fn(p, data))
            return;
}

struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
    rcu_read_lock();
    if (type != PIDTYPE_PID)
        task = task->group_leader;
    struct pid *pid = get_pid(task->pids[type].pid);
    rcu_read_unlock();
    return pid;
}

struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
    rcu_read_lock();
    struct task_struct *result = pid_task(pid, type);
    if (result)
        get_task_struct(result);
    rcu_read_unlock();
    return result;
}

struct pid *find_get_pid(int nr)
{
    rcu_read_lock();
    struct pid *pid = get_pid(find_vpid(nr));
    rcu_read_unlock();
    return pid;
}

int pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
    if (pid && ns->level <= pid->level) {
        struct upid *upid = &pid->numbers[ns->level];
        if (upid->ns == ns)
            return upid->nr;
    }
    return 0;
}

int pid_vnr(struct pid *pid)
{
    struct pid_namespace *ns = task_active_pid_ns(current);
    return pid_nr_ns(pid, ns ? ns : &init_pid_ns);
}

int __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
    int nr = 0;
    rcu_read_lock();
    if (!ns)
        ns = task_active_pid_ns(current);
    if (!ns)
        ns = &init_pid_ns;
    if (likely(pid_alive(task))) {
        if (type != PIDTYPE_PID)
            task = task->group_leader;
        nr = pid_nr_ns(task->pids[type].pid, ns);
    }
    rcu_read_unlock();
    return nr;
}

int task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
    return pid_alive(tsk) ? __task_pid_nr_ns(tsk->group_leader, PIDTYPE_PID, ns) : 0;
}

struct pid *find_ge_pid(int nr, struct pid_namespace *ns)
{
    struct pid *pid;
    do {
        pid = find_pid_ns(nr, ns);
        if (pid)
            break;
        nr = next_pidmap(ns, (unsigned int)nr);
    } while (nr > 0);
    return pid;
}

// The hash: one 4-byte bucket per 256 KB of memory, 16 to 4096 of them.
void pidhash_init(void)
{
    pid_hash = static_cast<struct hlist_head *>(alloc_large_system_hash(
        "PID", sizeof(*pid_hash), 0, 18, HASH_FLAG_EARLY | HASH_FLAG_SMALL, &pidhash_shift, nullptr, 0, 4096));
    for (unsigned int i = 0; i < (1u << pidhash_shift); i++)
        INIT_HLIST_HEAD(&pid_hash[i]);
}

void pidmap_init(void)
{
    pid_max = min(pid_max_max, max(pid_max, 1024 * __builtin_popcount(__cpu_possible_mask.bits[0])));
    pid_max_min = max(pid_max_min, 8 * __builtin_popcount(__cpu_possible_mask.bits[0]));
    printk(KERN_INFO "pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);
    init_pid_ns.pidmap[0].page = kzalloc(4096, GFP_KERNEL);
    // Number 0 belongs to the boot and idle tasks.
    set_bit(0, static_cast<unsigned long *>(init_pid_ns.pidmap[0].page));
    atomic_dec(&init_pid_ns.pidmap[0].nr_free);
    init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(struct pid), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                               nullptr);
}

}  // extern "C"
