// Work queues: items queued on a workqueue pass through a pool workqueue
// to a worker pool, whose kernel threads share one list of pending items.
// Each processor has a normal and a high-priority pool; unbound pools are
// shared by workqueues of equal attributes. A bound pool keeps exactly one
// worker running while work waits, waking another only when the running
// one sleeps (the scheduler tells it through two hooks).
#include <vexlo/bug.h>
#include <vexlo/completion.h>
#include <vexlo/cpu.h>
#include <asm/page.h>
#include <vexlo/device.h>
#include <vexlo/bitmap.h>
#include <vexlo/errno.h>
#include <vexlo/idr.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>
#include <vexlo/jhash.h>
#include <vexlo/jiffies.h>
#include <vexlo/kthread.h>
#include <vexlo/moduleparam.h>
#include <vexlo/mutex.h>
#include <vexlo/notifier.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>

#define PF_NO_SETAFFINITY 0x04000000

extern "C" void get_online_cpus(void);
extern "C" void put_online_cpus(void);

// Warnings name this file and the line of the check.
#define WQ_WARN_ONCE(cond, line, ...)                                                 \
    ({                                                                                \
        static bool __warned;                                                         \
        bool __c = !!(cond);                                                          \
        if (__c && !__warned) {                                                       \
            __warned = true;                                                          \
            warn_slowpath_fmt(__FILE__, __LINE__, "" __VA_ARGS__);            \
        }                                                                             \
        __c;                                                                          \
    })
#define WQ_WARN(cond, line, ...)                                                      \
    ({                                                                                \
        bool __c = !!(cond);                                                          \
        if (__c)                                                                      \
            warn_slowpath_fmt(__FILE__, __LINE__, "" __VA_ARGS__);            \
        __c;                                                                          \
    })

enum : unsigned int {
    POOL_DISASSOCIATED = 1 << 2,
    WORKER_DIE = 1 << 1,
    WORKER_IDLE = 1 << 2,
    WORKER_PREP = 1 << 3,
    WORKER_CPU_INTENSIVE = 1 << 6,
    WORKER_UNBOUND = 1 << 7,
    WORKER_REBOUND = 1 << 8,
    WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND,
};

constexpr int NR_STD_WORKER_POOLS = 2;
constexpr int BUSY_WORKER_HASH_ORDER = 6;
constexpr int MAX_IDLE_WORKERS_RATIO = 4;
constexpr unsigned long IDLE_WORKER_TIMEOUT = 300 * HZ;
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = 10;
constexpr unsigned long MAYDAY_INTERVAL = 100;
constexpr unsigned long CREATE_COOLDOWN = 1000;
constexpr int RESCUER_NICE_LEVEL = -20;
constexpr int HIGHPRI_NICE_LEVEL = -20;
constexpr int WQ_NAME_LEN = 24;
constexpr int UNBOUND_POOL_HASH_ORDER = 6;

struct worker_pool {
    spinlock_t lock;  // guards the lists, counts and worker flags
    int cpu;
    int node;
    int id;
    unsigned int flags;
    struct list_head worklist;
    int nr_workers, nr_idle;
    struct list_head idle_list;  // most recently idled first
    struct timer_list idle_timer;
    struct timer_list mayday_timer;
    struct list_head busy_hash[1 << BUSY_WORKER_HASH_ORDER];
    struct mutex manager_arb;
    struct worker *manager;
    struct mutex attach_mutex;  // guards workers and their binding
    struct list_head workers;
    struct completion *detach_completion;
    struct ida worker_ida;
    struct workqueue_attrs *attrs;
    struct hlist_node hash_node;
    int refcnt;
    atomic_t nr_running __aligned(64);
    struct rcu_head rcu;
};

struct pool_workqueue {
    struct worker_pool *pool;
    struct workqueue_struct *wq;
    int work_color;
    int flush_color;
    int refcnt;
    int nr_in_flight[WORK_NR_COLORS];
    int nr_active;
    int max_active;
    struct list_head delayed_works;
    struct list_head pwqs_node;
    struct list_head mayday_node;
    struct work_struct unbound_release_work;
    struct rcu_head rcu;
} __aligned(256);

struct worker {
    struct list_head entry;  // idle_list while idle, busy_hash while executing
    struct work_struct *current_work;
    work_func_t current_func;
    struct pool_workqueue *current_pwq;
    bool desc_valid;
    struct list_head scheduled;
    struct task_struct *task;
    struct worker_pool *pool;
    struct list_head node;  // the pool's workers
    unsigned long last_active;
    unsigned int flags;
    int id;
    char desc[WORKER_DESC_LEN];
    struct workqueue_struct *rescue_wq;
};

struct wq_flusher {
    struct list_head list;
    int flush_color;
    struct completion done;
};

struct workqueue_struct {
    struct list_head pwqs;
    struct list_head list;
    struct mutex mutex;  // guards the flush state, pwqs and attributes
    int work_color;
    int flush_color;
    atomic_t nr_pwqs_to_flush;
    struct wq_flusher *first_flusher;
    struct list_head flusher_queue;
    struct list_head flusher_overflow;
    struct list_head maydays;  // guarded by wq_mayday_lock
    struct worker *rescuer;
    int nr_drainers;
    int saved_max_active;
    struct workqueue_attrs *unbound_attrs;
    struct pool_workqueue *dfl_pwq;
    void *wq_dev;
    char name[WQ_NAME_LEN];
    struct rcu_head rcu;
    unsigned int flags __aligned(64);
    struct pool_workqueue *cpu_pwqs[NR_CPUS];
    struct pool_workqueue *numa_pwq_tbl[1];
};

struct wq_barrier {
    struct work_struct work;
    struct completion done;
    struct task_struct *task;
};

namespace {

worker_pool cpu_worker_pools[NR_CPUS][NR_STD_WORKER_POOLS];
DEFINE_MUTEX(wq_pool_mutex);  // guards workqueues, pool ids, the unbound hash, freezing
DEFINE_SPINLOCK(wq_mayday_lock);
LIST_HEAD(workqueues);
bool workqueue_freezing;
struct idr worker_pool_idr;
struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];
struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
struct kmem_cache *pwq_cache;
bool wq_power_efficient;
bool wq_disable_numa;
wait_queue_head_t cancel_waitq;
bool wq_initialized;

inline unsigned int hash_ptr6(const void *p)
{
    return ((u32)(unsigned long)p * 0x9E370001u) >> (32 - BUSY_WORKER_HASH_ORDER);
}

#define for_each_cpu_worker_pool(pool, cpu) \
    for ((pool) = &cpu_worker_pools[cpu][0]; (pool) < &cpu_worker_pools[cpu][NR_STD_WORKER_POOLS]; (pool)++)

// --- The data word -------------------------------------------------------

inline unsigned long work_data(struct work_struct *work) { return (unsigned long)atomic_long_read(&work->data); }
inline void set_work_data(struct work_struct *work, unsigned long data, unsigned long flags)
{
    WQ_WARN_ONCE(!(work_data(work) & WORK_STRUCT_PENDING), 628);
    atomic_long_set(&work->data, (long)(data | flags));
}
inline void set_work_pwq(struct work_struct *work, struct pool_workqueue *pwq, unsigned long extra)
{
    set_work_data(work, (unsigned long)pwq, WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra);
}
inline void set_work_pool_and_keep_pending(struct work_struct *work, int pool_id)
{
    set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT, WORK_STRUCT_PENDING);
}
inline void set_work_pool_and_clear_pending(struct work_struct *work, int pool_id)
{
    smp_wmb();
    set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT, 0);
    smp_mb();
}
inline void clear_work_data(struct work_struct *work)
{
    smp_wmb();
    atomic_long_set(&work->data, (long)WORK_STRUCT_NO_POOL);
}
inline struct pool_workqueue *get_work_pwq(struct work_struct *work)
{
    unsigned long data = work_data(work);
    if (data & WORK_STRUCT_PWQ)
        return reinterpret_cast<pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK);
    return nullptr;
}
inline int get_work_color(struct work_struct *work)
{
    return (work_data(work) >> WORK_STRUCT_COLOR_SHIFT) & ((1 << WORK_STRUCT_COLOR_BITS) - 1);
}
inline int work_next_color(int color) { return (color + 1) % WORK_NR_COLORS; }

struct worker_pool *get_work_pool(struct work_struct *work)
{
    unsigned long data = work_data(work);
    if (data & WORK_STRUCT_PWQ)
        return reinterpret_cast<pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK)->pool;
    int pool_id = data >> WORK_OFFQ_POOL_SHIFT;
    if (pool_id == (int)WORK_OFFQ_POOL_NONE)
        return nullptr;
    return static_cast<worker_pool *>(idr_find(&worker_pool_idr, pool_id));
}
int get_work_pool_id(struct work_struct *work)
{
    unsigned long data = work_data(work);
    if (data & WORK_STRUCT_PWQ)
        return reinterpret_cast<pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK)->pool->id;
    return data >> WORK_OFFQ_POOL_SHIFT;
}
void mark_work_canceling(struct work_struct *work)
{
    unsigned long pool_id = get_work_pool_id(work);
    pool_id <<= WORK_OFFQ_POOL_SHIFT;
    set_work_data(work, pool_id | WORK_OFFQ_CANCELING, WORK_STRUCT_PENDING);
}
bool work_is_canceling(struct work_struct *work)
{
    unsigned long data = work_data(work);
    return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}

// --- Pool predicates (pool lock held) -------------------------------------

bool __need_more_worker(worker_pool *pool) { return !atomic_read(&pool->nr_running); }
bool need_more_worker(worker_pool *pool) { return !list_empty(&pool->worklist) && __need_more_worker(pool); }
bool may_start_working(worker_pool *pool) { return pool->nr_idle; }
bool keep_working(worker_pool *pool)
{
    return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}
bool need_to_create_worker(worker_pool *pool) { return need_more_worker(pool) && !may_start_working(pool); }
bool too_many_workers(worker_pool *pool)
{
    bool managing = mutex_is_locked(&pool->manager_arb);
    int nr_idle = pool->nr_idle + managing;
    int nr_busy = pool->nr_workers - nr_idle;
    return nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

worker *first_idle_worker(worker_pool *pool)
{
    if (list_empty(&pool->idle_list))
        return nullptr;
    return list_first_entry(&pool->idle_list, worker, entry);
}
void wake_up_worker(worker_pool *pool)
{
    if (worker *w = first_idle_worker(pool))
        wake_up_process(w->task);
}

void worker_set_flags(worker *w, unsigned int flags)
{
    worker_pool *pool = w->pool;
    WQ_WARN_ONCE(w->task != current, 910);
    if ((flags & WORKER_NOT_RUNNING) && !(w->flags & WORKER_NOT_RUNNING))
        atomic_dec(&pool->nr_running);
    w->flags |= flags;
}
void worker_clr_flags(worker *w, unsigned int flags)
{
    worker_pool *pool = w->pool;
    unsigned int oflags = w->flags;
    WQ_WARN_ONCE(w->task != current, 936);
    w->flags &= ~flags;
    if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
        if (!(w->flags & WORKER_NOT_RUNNING))
            atomic_inc(&pool->nr_running);
}

worker *find_worker_executing_work(worker_pool *pool, struct work_struct *work)
{
    worker *w;
    list_for_each_entry(w, &pool->busy_hash[hash_ptr6(work)], entry)
        if (w->current_work == work && w->current_func == work->func)
            return w;
    return nullptr;
}

void move_linked_works(struct work_struct *work, struct list_head *head, struct work_struct **nextp)
{
    struct work_struct *n;
    for (;;) {
        n = list_entry(work->entry.next, struct work_struct, entry);
        list_move_tail(&work->entry, head);
        if (!(work_data(work) & WORK_STRUCT_LINKED))
            break;
        work = n;
    }
    if (nextp)
        *nextp = n;
}

// --- Pool workqueue references and accounting ------------------------------

void get_pwq(pool_workqueue *pwq)
{
    WQ_WARN_ONCE(pwq->refcnt <= 0, 1048);
    pwq->refcnt++;
}

void put_pwq(pool_workqueue *pwq)
{
    if (--pwq->refcnt)
        return;
    if (WQ_WARN_ONCE(!(pwq->wq->flags & WQ_UNBOUND), 1064))
        return;
    schedule_work(&pwq->unbound_release_work);
}

void put_pwq_unlocked(pool_workqueue *pwq)
{
    if (pwq) {
        spin_lock_irq(&pwq->pool->lock);
        put_pwq(pwq);
        spin_unlock_irq(&pwq->pool->lock);
    }
}

void pwq_activate_delayed_work(struct work_struct *work)
{
    pool_workqueue *pwq = get_work_pwq(work);
    move_linked_works(work, &pwq->pool->worklist, nullptr);
    clear_bit(WORK_STRUCT_DELAYED_BIT, work_data_bits(work));
    pwq->nr_active++;
}

void pwq_activate_first_delayed(pool_workqueue *pwq)
{
    struct work_struct *work = list_first_entry(&pwq->delayed_works, struct work_struct, entry);
    pwq_activate_delayed_work(work);
}

void pwq_dec_nr_in_flight(pool_workqueue *pwq, int color)
{
    if (color != WORK_NO_COLOR) {
        pwq->nr_in_flight[color]--;
        pwq->nr_active--;
        if (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
            pwq_activate_first_delayed(pwq);
        if (pwq->flush_color == color && !pwq->nr_in_flight[color]) {
            pwq->flush_color = -1;
            if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
                complete(&pwq->wq->first_flusher->done);
        }
    }
    put_pwq(pwq);
}

void insert_work(pool_workqueue *pwq, struct work_struct *work, struct list_head *head,
                 unsigned int extra_flags)
{
    worker_pool *pool = pwq->pool;
    set_work_pwq(work, pwq, extra_flags);
    list_add_tail(&work->entry, head);
    get_pwq(pwq);
    smp_mb();
    if (__need_more_worker(pool))
        wake_up_worker(pool);
}

// Steals the right to a pending item; see the header of the file.
int try_to_grab_pending(struct work_struct *work, bool is_dwork, unsigned long *flags)
{
    local_irq_save(*flags);
    if (is_dwork) {
        struct delayed_work *dwork = to_delayed_work(work);
        if (likely(del_timer(&dwork->timer)))
            return 1;
    }
    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)))
        return 0;
    worker_pool *pool = get_work_pool(work);
    if (pool) {
        spin_lock(&pool->lock);
        pool_workqueue *pwq = get_work_pwq(work);
        if (pwq && pwq->pool == pool) {
            if (work_data(work) & WORK_STRUCT_DELAYED)
                pwq_activate_delayed_work(work);
            list_del_init(&work->entry);
            pwq_dec_nr_in_flight(pwq, get_work_color(work));
            set_work_pool_and_keep_pending(work, pool->id);
            spin_unlock(&pool->lock);
            return 1;
        }
        spin_unlock(&pool->lock);
    }
    local_irq_restore(*flags);
    if (work_is_canceling(work))
        return -ENOENT;
    barrier();
    return -EAGAIN;
}

// --- Workers ---------------------------------------------------------------

void worker_enter_idle(worker *w)
{
    worker_pool *pool = w->pool;
    if (WQ_WARN_ONCE(w->flags & WORKER_IDLE, 1568) ||
        WQ_WARN_ONCE(!list_empty(&w->entry), 1569))
        return;
    w->flags |= WORKER_IDLE;
    pool->nr_idle++;
    w->last_active = jiffies;
    list_add(&w->entry, &pool->idle_list);
    if (too_many_workers(pool) && !timer_pending(&pool->idle_timer))
        mod_timer(&pool->idle_timer, jiffies + IDLE_WORKER_TIMEOUT);
    WQ_WARN_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle &&
                     atomic_read(&pool->nr_running),
                 1590);
}

void worker_leave_idle(worker *w)
{
    worker_pool *pool = w->pool;
    if (WQ_WARN_ONCE(!(w->flags & WORKER_IDLE), 1608))
        return;
    worker_clr_flags(w, WORKER_IDLE);
    pool->nr_idle--;
    list_del_init(&w->entry);
}

worker *alloc_worker(void)
{
    auto *w = static_cast<worker *>(kzalloc(sizeof(worker), GFP_KERNEL));
    if (w) {
        INIT_LIST_HEAD(&w->entry);
        INIT_LIST_HEAD(&w->scheduled);
        INIT_LIST_HEAD(&w->node);
        w->flags = WORKER_PREP;
    }
    return w;
}

void worker_attach_to_pool(worker *w, worker_pool *pool)
{
    mutex_lock(&pool->attach_mutex);
    set_cpus_allowed_ptr(w->task, &pool->attrs->cpumask);
    if (pool->flags & POOL_DISASSOCIATED)
        w->flags |= WORKER_UNBOUND;
    list_add_tail(&w->node, &pool->workers);
    mutex_unlock(&pool->attach_mutex);
}

void worker_detach_from_pool(worker *w, worker_pool *pool)
{
    struct completion *detach_completion = nullptr;
    mutex_lock(&pool->attach_mutex);
    list_del(&w->node);
    if (list_empty(&pool->workers))
        detach_completion = pool->detach_completion;
    mutex_unlock(&pool->attach_mutex);
    w->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
    if (detach_completion)
        complete(detach_completion);
}

int worker_thread(void *__worker);

worker *create_worker(worker_pool *pool)
{
    int id = ida_simple_get(&pool->worker_ida, 0, 0, GFP_KERNEL);
    if (id < 0)
        return nullptr;
    worker *w = alloc_worker();
    if (!w) {
        ida_simple_remove(&pool->worker_ida, id);
        return nullptr;
    }
    w->pool = pool;
    w->id = id;
    char id_buf[16];
    if (pool->cpu >= 0)
        snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
    else
        snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);
    w->task = kthread_create_on_node(worker_thread, w, pool->node, "kworker/%s", id_buf);
    if (IS_ERR(w->task)) {
        ida_simple_remove(&pool->worker_ida, id);
        kfree(w);
        return nullptr;
    }
    set_user_nice(w->task, pool->attrs->nice);
    w->task->flags |= PF_NO_SETAFFINITY;
    worker_attach_to_pool(w, pool);
    spin_lock_irq(&pool->lock);
    w->pool->nr_workers++;
    worker_enter_idle(w);
    wake_up_process(w->task);
    spin_unlock_irq(&pool->lock);
    return w;
}

void destroy_worker(worker *w)
{
    worker_pool *pool = w->pool;
    if (WQ_WARN(w->current_work, 1772) || WQ_WARN(!list_empty(&w->scheduled), 1773) ||
        WQ_WARN(!(w->flags & WORKER_IDLE), 1774))
        return;
    pool->nr_workers--;
    pool->nr_idle--;
    list_del_init(&w->entry);
    w->flags |= WORKER_DIE;
    wake_up_process(w->task);
}

void idle_worker_timeout(unsigned long __pool)
{
    auto *pool = reinterpret_cast<worker_pool *>(__pool);
    spin_lock_irq(&pool->lock);
    while (too_many_workers(pool)) {
        worker *w = list_entry(pool->idle_list.prev, worker, entry);
        unsigned long expires = w->last_active + IDLE_WORKER_TIMEOUT;
        if (time_before(jiffies, expires)) {
            mod_timer(&pool->idle_timer, expires);
            break;
        }
        destroy_worker(w);
    }
    spin_unlock_irq(&pool->lock);
}

void send_mayday(struct work_struct *work)
{
    pool_workqueue *pwq = get_work_pwq(work);
    struct workqueue_struct *wq = pwq->wq;
    if (!wq->rescuer)
        return;
    if (list_empty(&pwq->mayday_node)) {
        get_pwq(pwq);
        list_add_tail(&pwq->mayday_node, &wq->maydays);
        wake_up_process(wq->rescuer->task);
    }
}

void pool_mayday_timeout(unsigned long __pool)
{
    auto *pool = reinterpret_cast<worker_pool *>(__pool);
    spin_lock_irq(&pool->lock);
    spin_lock(&wq_mayday_lock);
    if (need_to_create_worker(pool)) {
        struct work_struct *work;
        list_for_each_entry(work, &pool->worklist, entry) send_mayday(work);
    }
    spin_unlock(&wq_mayday_lock);
    spin_unlock_irq(&pool->lock);
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

// The manager's creation loop; pool lock held on entry and exit.
void maybe_create_worker(worker_pool *pool)
{
restart:
    spin_unlock_irq(&pool->lock);
    mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
    for (;;) {
        if (create_worker(pool) || !need_to_create_worker(pool))
            break;
        schedule_timeout_interruptible(CREATE_COOLDOWN);
        if (!need_to_create_worker(pool))
            break;
    }
    del_timer_sync(&pool->mayday_timer);
    spin_lock_irq(&pool->lock);
    if (need_to_create_worker(pool))
        goto restart;
}

bool manage_workers(worker *w)
{
    worker_pool *pool = w->pool;
    if (!mutex_trylock(&pool->manager_arb))
        return false;
    pool->manager = w;
    maybe_create_worker(pool);
    pool->manager = nullptr;
    mutex_unlock(&pool->manager_arb);
    return true;
}

void process_one_work(worker *w, struct work_struct *work)
{
    pool_workqueue *pwq = get_work_pwq(work);
    worker_pool *pool = w->pool;
    bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;
    WQ_WARN_ONCE(!(pool->flags & POOL_DISASSOCIATED) && (int)smp_processor_id() != pool->cpu, 1990);
    worker *collision = find_worker_executing_work(pool, work);
    if (unlikely(collision)) {
        move_linked_works(work, &collision->scheduled, nullptr);
        return;
    }
    list_add(&w->entry, &pool->busy_hash[hash_ptr6(work)]);
    w->current_work = work;
    w->current_func = work->func;
    w->current_pwq = pwq;
    int work_color = get_work_color(work);
    list_del_init(&work->entry);
    if (unlikely(cpu_intensive))
        worker_set_flags(w, WORKER_CPU_INTENSIVE);
    if (need_more_worker(pool))
        wake_up_worker(pool);
    set_work_pool_and_clear_pending(work, pool->id);
    spin_unlock_irq(&pool->lock);

    w->current_func(work);

    if (unlikely((preempt_count() & ~0x200000) != 0)) {
        printk(KERN_ERR "BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n"
                        "     last function: %pf\n",
               current->comm, preempt_count(), current->pid, (void *)w->current_func);
        dump_stack();
    }
    if (!_cond_resched())
        rcu_all_qs();

    spin_lock_irq(&pool->lock);
    if (unlikely(cpu_intensive))
        worker_clr_flags(w, WORKER_CPU_INTENSIVE);
    list_del_init(&w->entry);
    w->current_work = nullptr;
    w->current_func = nullptr;
    w->current_pwq = nullptr;
    w->desc_valid = false;
    pwq_dec_nr_in_flight(pwq, work_color);
}

void process_scheduled_works(worker *w)
{
    while (!list_empty(&w->scheduled)) {
        struct work_struct *work = list_first_entry(&w->scheduled, struct work_struct, entry);
        process_one_work(w, work);
    }
}

int worker_thread(void *__worker)
{
    auto *w = static_cast<worker *>(__worker);
    worker_pool *pool = w->pool;
    w->task->flags |= PF_WQ_WORKER;
woke_up:
    spin_lock_irq(&pool->lock);
    if (unlikely(w->flags & WORKER_DIE)) {
        spin_unlock_irq(&pool->lock);
        WQ_WARN_ONCE(!list_empty(&w->entry), 2136);
        w->task->flags &= ~PF_WQ_WORKER;
        strscpy(w->task->comm, "kworker/dying", sizeof(w->task->comm));
        ida_simple_remove(&pool->worker_ida, w->id);
        worker_detach_from_pool(w, pool);
        kfree(w);
        return 0;
    }
    worker_leave_idle(w);
recheck:
    if (!need_more_worker(pool))
        goto sleep;
    if (unlikely(!may_start_working(pool)) && manage_workers(w))
        goto recheck;
    WQ_WARN_ONCE(!list_empty(&w->scheduled), 2161);
    worker_clr_flags(w, WORKER_PREP | WORKER_REBOUND);
    do {
        struct work_struct *work = list_first_entry(&pool->worklist, struct work_struct, entry);
        if (likely(!(work_data(work) & WORK_STRUCT_LINKED))) {
            process_one_work(w, work);
            if (unlikely(!list_empty(&w->scheduled)))
                process_scheduled_works(w);
        } else {
            move_linked_works(work, &w->scheduled, nullptr);
            process_scheduled_works(w);
        }
    } while (keep_working(pool));
    worker_set_flags(w, WORKER_PREP);
sleep:
    worker_enter_idle(w);
    __set_current_state(TASK_INTERRUPTIBLE);
    spin_unlock_irq(&pool->lock);
    schedule();
    goto woke_up;
}

int rescuer_thread(void *__rescuer)
{
    auto *rescuer = static_cast<worker *>(__rescuer);
    struct workqueue_struct *wq = rescuer->rescue_wq;
    set_user_nice(current, RESCUER_NICE_LEVEL);
    rescuer->task->flags |= PF_WQ_WORKER;
repeat:
    set_current_state(TASK_INTERRUPTIBLE);
    {
        bool should_stop = kthread_should_stop();
        spin_lock_irq(&wq_mayday_lock);
        while (!list_empty(&wq->maydays)) {
            pool_workqueue *pwq = list_first_entry(&wq->maydays, pool_workqueue, mayday_node);
            worker_pool *pool = pwq->pool;
            __set_current_state(TASK_RUNNING);
            list_del_init(&pwq->mayday_node);
            spin_unlock_irq(&wq_mayday_lock);
            worker_attach_to_pool(rescuer, pool);
            spin_lock_irq(&pool->lock);
            rescuer->pool = pool;
            WQ_WARN_ONCE(!list_empty(&rescuer->scheduled), 2275);
            struct work_struct *work, *n;
            list_for_each_entry_safe(work, n, &pool->worklist, entry)
            {
                if (get_work_pwq(work) == pwq)
                    move_linked_works(work, &rescuer->scheduled, &n);
            }
            if (!list_empty(&rescuer->scheduled)) {
                process_scheduled_works(rescuer);
                if (need_to_create_worker(pool)) {
                    spin_lock(&wq_mayday_lock);
                    get_pwq(pwq);
                    list_move_tail(&pwq->mayday_node, &wq->maydays);
                    spin_unlock(&wq_mayday_lock);
                }
            }
            put_pwq(pwq);
            if (need_more_worker(pool))
                wake_up_worker(pool);
            rescuer->pool = nullptr;
            spin_unlock_irq(&pool->lock);
            worker_detach_from_pool(rescuer, pool);
            spin_lock_irq(&wq_mayday_lock);
        }
        spin_unlock_irq(&wq_mayday_lock);
        if (should_stop) {
            __set_current_state(TASK_RUNNING);
            rescuer->task->flags &= ~PF_WQ_WORKER;
            return 0;
        }
    }
    WQ_WARN_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING), 2331);
    schedule();
    goto repeat;
}

int init_worker_pool(worker_pool *pool)
{
    spin_lock_init(&pool->lock);
    pool->id = -1;
    pool->cpu = -1;
    pool->node = -1;
    pool->flags |= POOL_DISASSOCIATED;
    INIT_LIST_HEAD(&pool->worklist);
    INIT_LIST_HEAD(&pool->idle_list);
    for (auto &h : pool->busy_hash)
        INIT_LIST_HEAD(&h);
    init_timer_key(&pool->idle_timer, TIMER_DEFERRABLE, nullptr, nullptr);
    pool->idle_timer.function = idle_worker_timeout;
    pool->idle_timer.data = (unsigned long)pool;
    setup_timer(&pool->mayday_timer, pool_mayday_timeout, (unsigned long)pool);
    mutex_init(&pool->manager_arb);
    mutex_init(&pool->attach_mutex);
    INIT_LIST_HEAD(&pool->workers);
    ida_init(&pool->worker_ida);
    INIT_HLIST_NODE(&pool->hash_node);
    pool->refcnt = 1;
    pool->attrs = alloc_workqueue_attrs(GFP_KERNEL);
    return pool->attrs ? 0 : -ENOMEM;
}

int worker_pool_assign_id(worker_pool *pool)
{
    int ret = idr_alloc(&worker_pool_idr, pool, 0, (int)WORK_OFFQ_POOL_NONE, GFP_KERNEL);
    if (ret >= 0) {
        pool->id = ret;
        return 0;
    }
    return ret;
}

}  // namespace

// --- Unbound pools and attributes -----------------------------------------

namespace {

u32 wqattrs_hash(const struct workqueue_attrs *attrs)
{
    u32 hash = jhash_1word((u32)attrs->nice, 0);
    return jhash_1word((u32)attrs->cpumask.bits[0], hash);
}

bool wqattrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b)
{
    return a->nice == b->nice && a->cpumask.bits[0] == b->cpumask.bits[0];
}

void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from)
{
    to->nice = from->nice;
    to->cpumask = from->cpumask;
    to->no_numa = from->no_numa;
}

void rcu_free_pool(struct rcu_head *rcu)
{
    worker_pool *pool = container_of(rcu, worker_pool, rcu);
    ida_destroy(&pool->worker_ida);
    free_workqueue_attrs(pool->attrs);
    kfree(pool);
}

// wq_pool_mutex held.
void put_unbound_pool(worker_pool *pool)
{
    if (--pool->refcnt)
        return;
    if (WQ_WARN(!(pool->flags & POOL_DISASSOCIATED), 3190) || WQ_WARN(!list_empty(&pool->worklist), 3191))
        return;
    if (pool->id >= 0)
        idr_remove(&worker_pool_idr, pool->id);
    hlist_del_init(&pool->hash_node);
    struct completion detach_completion;
    init_completion(&detach_completion);
    mutex_lock(&pool->manager_arb);
    spin_lock_irq(&pool->lock);
    while (worker *w = first_idle_worker(pool))
        destroy_worker(w);
    WQ_WARN(pool->nr_workers || pool->nr_idle, 3209);
    spin_unlock_irq(&pool->lock);
    mutex_lock(&pool->attach_mutex);
    if (!list_empty(&pool->workers))
        pool->detach_completion = &detach_completion;
    mutex_unlock(&pool->attach_mutex);
    if (pool->detach_completion)
        wait_for_completion(pool->detach_completion);
    mutex_unlock(&pool->manager_arb);
    del_timer_sync(&pool->idle_timer);
    del_timer_sync(&pool->mayday_timer);
    call_rcu_sched(&pool->rcu, rcu_free_pool);
}

// wq_pool_mutex held.
worker_pool *get_unbound_pool(const struct workqueue_attrs *attrs)
{
    u32 hash = wqattrs_hash(attrs);
    struct hlist_head *bucket = &unbound_pool_hash[(hash * 0x9E370001u) >> (32 - UNBOUND_POOL_HASH_ORDER)];
    for (struct hlist_node *n = bucket->first; n; n = n->next) {
        worker_pool *pool = container_of(n, worker_pool, hash_node);
        if (wqattrs_equal(pool->attrs, attrs)) {
            pool->refcnt++;
            return pool;
        }
    }
    auto *pool = static_cast<worker_pool *>(kzalloc(sizeof(worker_pool), GFP_KERNEL));
    if (!pool || init_worker_pool(pool) < 0)
        goto fail;
    copy_workqueue_attrs(pool->attrs, attrs);
    pool->attrs->no_numa = false;
    if (worker_pool_assign_id(pool) < 0)
        goto fail;
    if (!create_worker(pool))
        goto fail;
    hlist_add_head(&pool->hash_node, bucket);
    return pool;
fail:
    if (pool)
        put_unbound_pool(pool);
    return nullptr;
}

void rcu_free_pwq(struct rcu_head *rcu) { kmem_cache_free(pwq_cache, container_of(rcu, pool_workqueue, rcu)); }

void rcu_free_wq(struct rcu_head *rcu)
{
    struct workqueue_struct *wq = container_of(rcu, struct workqueue_struct, rcu);
    if (!(wq->flags & WQ_UNBOUND)) {
        for (int cpu = 0; cpu < NR_CPUS; cpu++)
            if (wq->cpu_pwqs[cpu])
                kmem_cache_free(pwq_cache, wq->cpu_pwqs[cpu]);
    } else {
        free_workqueue_attrs(wq->unbound_attrs);
    }
    kfree(wq->rescuer);
    kfree(wq);
}

void pwq_unbound_release_workfn(struct work_struct *work)
{
    pool_workqueue *pwq = container_of(work, pool_workqueue, unbound_release_work);
    struct workqueue_struct *wq = pwq->wq;
    worker_pool *pool = pwq->pool;
    if (WQ_WARN_ONCE(!(wq->flags & WQ_UNBOUND), 3320))
        return;
    mutex_lock(&wq->mutex);
    list_del_init(&pwq->pwqs_node);
    bool is_last = list_empty(&wq->pwqs);
    mutex_unlock(&wq->mutex);
    mutex_lock(&wq_pool_mutex);
    put_unbound_pool(pool);
    mutex_unlock(&wq_pool_mutex);
    call_rcu_sched(&pwq->rcu, rcu_free_pwq);
    if (is_last)
        call_rcu_sched(&wq->rcu, rcu_free_wq);
}

// wq->mutex held.
void pwq_adjust_max_active(pool_workqueue *pwq)
{
    struct workqueue_struct *wq = pwq->wq;
    bool freezable = wq->flags & WQ_FREEZABLE;
    if (!freezable && pwq->max_active == wq->saved_max_active)
        return;
    spin_lock_irq(&pwq->pool->lock);
    if (!freezable || !workqueue_freezing) {
        pwq->max_active = wq->saved_max_active;
        while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
            pwq_activate_first_delayed(pwq);
        wake_up_worker(pwq->pool);
    } else {
        pwq->max_active = 0;
    }
    spin_unlock_irq(&pwq->pool->lock);
}

void init_pwq(pool_workqueue *pwq, struct workqueue_struct *wq, worker_pool *pool)
{
    BUG_ON((unsigned long)pwq & WORK_STRUCT_FLAG_MASK);
    memset(pwq, 0, sizeof(*pwq));
    pwq->pool = pool;
    pwq->wq = wq;
    pwq->flush_color = -1;
    pwq->refcnt = 1;
    INIT_LIST_HEAD(&pwq->delayed_works);
    INIT_LIST_HEAD(&pwq->pwqs_node);
    INIT_LIST_HEAD(&pwq->mayday_node);
    INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release_workfn);
}

// wq->mutex held.
void link_pwq(pool_workqueue *pwq)
{
    struct workqueue_struct *wq = pwq->wq;
    if (!list_empty(&pwq->pwqs_node))
        return;
    pwq->work_color = wq->work_color;
    pwq_adjust_max_active(pwq);
    smp_wmb();
    list_add(&pwq->pwqs_node, &wq->pwqs);
}

pool_workqueue *alloc_unbound_pwq(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
    worker_pool *pool = get_unbound_pool(attrs);
    if (!pool)
        return nullptr;
    auto *pwq = static_cast<pool_workqueue *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
    if (!pwq) {
        put_unbound_pool(pool);
        return nullptr;
    }
    init_pwq(pwq, wq, pool);
    return pwq;
}

int wq_clamp_max_active(int max_active, unsigned int flags, const char *name)
{
    int lim = flags & WQ_UNBOUND ? (WQ_UNBOUND_MAX_ACTIVE > 4 * NR_CPUS ? WQ_UNBOUND_MAX_ACTIVE : 4 * NR_CPUS)
                                 : WQ_MAX_ACTIVE;
    if (max_active < 1 || max_active > lim)
        printk(KERN_WARNING "workqueue: max_active %d requested for %s is out of range, clamping "
                            "between %d and %d\n",
               max_active, name, 1, lim);
    return max_active < 1 ? 1 : max_active > lim ? lim : max_active;
}

int alloc_and_link_pwqs(struct workqueue_struct *wq)
{
    bool highpri = wq->flags & WQ_HIGHPRI;
    if (!(wq->flags & WQ_UNBOUND)) {
        for (int cpu = 0; cpu < NR_CPUS; cpu++) {
            wq->cpu_pwqs[cpu] = static_cast<pool_workqueue *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL));
            if (!wq->cpu_pwqs[cpu])
                return -ENOMEM;
        }
        for (int cpu = 0; cpu < NR_CPUS; cpu++) {
            init_pwq(wq->cpu_pwqs[cpu], wq, &cpu_worker_pools[cpu][highpri]);
            mutex_lock(&wq->mutex);
            link_pwq(wq->cpu_pwqs[cpu]);
            mutex_unlock(&wq->mutex);
        }
        return 0;
    }
    if (wq->flags & __WQ_ORDERED) {
        int ret = apply_workqueue_attrs(wq, ordered_wq_attrs[highpri]);
        WQ_WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
                3796, "ordering guarantee broken for workqueue %s\n", wq->name);
        return ret;
    }
    return apply_workqueue_attrs(wq, unbound_std_wq_attrs[highpri]);
}

}  // namespace

extern "C" {

struct workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask)
{
    auto *attrs = static_cast<struct workqueue_attrs *>(kzalloc(sizeof(struct workqueue_attrs), gfp_mask));
    if (attrs)
        attrs->cpumask = *cpu_possible_mask;
    return attrs;
}

void free_workqueue_attrs(struct workqueue_attrs *attrs) { kfree(attrs); }

int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
    if (WQ_WARN(!(wq->flags & WQ_UNBOUND), 3644))
        return -EINVAL;
    if (WQ_WARN((wq->flags & __WQ_ORDERED) && !list_empty(&wq->pwqs), 3648))
        return -EINVAL;
    get_online_cpus();
    mutex_lock(&wq_pool_mutex);
    struct workqueue_attrs *new_attrs = alloc_workqueue_attrs(GFP_KERNEL);
    pool_workqueue *dfl = nullptr;
    int ret = -ENOMEM;
    if (new_attrs) {
        copy_workqueue_attrs(new_attrs, attrs);
        new_attrs->cpumask.bits[0] &= cpu_possible_mask->bits[0];
        dfl = alloc_unbound_pwq(wq, new_attrs);
    }
    pool_workqueue *old_dfl = nullptr, *old_node = nullptr;
    if (dfl) {
        // One memory node: its entry is the default pool workqueue.
        mutex_lock(&wq->mutex);
        copy_workqueue_attrs(wq->unbound_attrs, new_attrs);
        dfl->refcnt++;
        link_pwq(dfl);
        old_node = wq->numa_pwq_tbl[0];
        rcu_assign_pointer(wq->numa_pwq_tbl[0], dfl);
        old_dfl = wq->dfl_pwq;
        wq->dfl_pwq = dfl;
        mutex_unlock(&wq->mutex);
        ret = 0;
    }
    mutex_unlock(&wq_pool_mutex);
    put_online_cpus();
    put_pwq_unlocked(old_node);
    put_pwq_unlocked(old_dfl);
    free_workqueue_attrs(new_attrs);
    return ret;
}

}  // extern "C"

// --- Queueing ----------------------------------------------------------------

namespace {

bool is_chained_work(struct workqueue_struct *wq)
{
    if (!(current->flags & PF_WQ_WORKER))
        return false;
    auto *w = static_cast<worker *>(kthread_data(current));
    return w && w->current_pwq && w->current_pwq->wq == wq;
}

void __queue_work(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
    WQ_WARN_ONCE(!irqs_disabled(), 1327);
    if (unlikely(wq->flags & __WQ_DRAINING) && WQ_WARN_ONCE(!is_chained_work(wq), 1333))
        return;
    pool_workqueue *pwq;
retry:
    if (cpu == WORK_CPU_UNBOUND)
        cpu = smp_processor_id();
    if (!(wq->flags & WQ_UNBOUND))
        pwq = wq->cpu_pwqs[cpu];
    else
        pwq = READ_ONCE(wq->numa_pwq_tbl[0]);
    {
        worker_pool *last_pool = get_work_pool(work);
        if (last_pool && last_pool != pwq->pool) {
            spin_lock(&last_pool->lock);
            worker *w = find_worker_executing_work(last_pool, work);
            if (w && w->current_pwq->wq == wq) {
                pwq = w->current_pwq;
            } else {
                spin_unlock(&last_pool->lock);
                spin_lock(&pwq->pool->lock);
            }
        } else {
            spin_lock(&pwq->pool->lock);
        }
    }
    if (unlikely(!pwq->refcnt)) {
        if (wq->flags & WQ_UNBOUND) {
            spin_unlock(&pwq->pool->lock);
            barrier();
            goto retry;
        }
        WQ_WARN_ONCE(true, 1384, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
    }
    if (WQ_WARN(!list_empty(&work->entry), 1391)) {
        spin_unlock(&pwq->pool->lock);
        return;
    }
    pwq->nr_in_flight[pwq->work_color]++;
    unsigned int work_flags = pwq->work_color << WORK_STRUCT_COLOR_SHIFT;
    struct list_head *worklist;
    if (likely(pwq->nr_active < pwq->max_active)) {
        pwq->nr_active++;
        worklist = &pwq->pool->worklist;
    } else {
        work_flags |= WORK_STRUCT_DELAYED;
        worklist = &pwq->delayed_works;
    }
    insert_work(pwq, work, worklist, work_flags);
    spin_unlock(&pwq->pool->lock);
}

void __queue_delayed_work(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
    struct timer_list *timer = &dwork->timer;
    struct work_struct *work = &dwork->work;
    WQ_WARN_ONCE(timer->function != delayed_work_timer_fn || timer->data != (unsigned long)dwork, 1457);
    WQ_WARN_ONCE(timer_pending(timer), 1459);
    WQ_WARN_ONCE(!list_empty(&work->entry), 1460);
    if (!delay) {
        __queue_work(cpu, wq, &dwork->work);
        return;
    }
    dwork->wq = wq;
    dwork->cpu = cpu;
    timer->expires = jiffies + delay;
    if (unlikely(cpu != WORK_CPU_UNBOUND))
        add_timer_on(timer, cpu);
    else
        add_timer(timer);
}

}  // namespace

namespace {
void workqueue_sysfs_unregister(struct workqueue_struct *wq);
}  // namespace

extern "C" {

int workqueue_sysfs_register(struct workqueue_struct *wq);

struct workqueue_struct *system_wq;
struct workqueue_struct *system_highpri_wq;
struct workqueue_struct *system_long_wq;
struct workqueue_struct *system_unbound_wq;
struct workqueue_struct *system_freezable_wq;
struct workqueue_struct *system_power_efficient_wq;
struct workqueue_struct *system_freezable_power_efficient_wq;

bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work)
{
    bool ret = false;
    unsigned long flags;
    local_irq_save(flags);
    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))) {
        __queue_work(cpu, wq, work);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

void delayed_work_timer_fn(unsigned long __data)
{
    auto *dwork = reinterpret_cast<struct delayed_work *>(__data);
    __queue_work(dwork->cpu, dwork->wq, &dwork->work);
}

bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
                           unsigned long delay)
{
    struct work_struct *work = &dwork->work;
    bool ret = false;
    unsigned long flags;
    local_irq_save(flags);
    if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))) {
        __queue_delayed_work(cpu, wq, dwork, delay);
        ret = true;
    }
    local_irq_restore(flags);
    return ret;
}

bool mod_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork,
                         unsigned long delay)
{
    unsigned long flags;
    int ret;
    do {
        ret = try_to_grab_pending(&dwork->work, true, &flags);
    } while (unlikely(ret == -EAGAIN));
    if (likely(ret >= 0)) {
        __queue_delayed_work(cpu, wq, dwork, delay);
        local_irq_restore(flags);
    }
    return ret;
}

int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
    if (!(preempt_count() & 0x1FFF00)) {
        fn(&ew->work);
        return 0;
    }
    INIT_WORK(&ew->work, fn);
    schedule_work(&ew->work);
    return 1;
}

// --- Flushing -------------------------------------------------------------

}  // extern "C"

namespace {

void wq_barrier_func(struct work_struct *work)
{
    complete(&container_of(work, wq_barrier, work)->done);
}

void insert_wq_barrier(pool_workqueue *pwq, wq_barrier *barr, struct work_struct *target, worker *w)
{
    INIT_WORK_ONSTACK(&barr->work, wq_barrier_func);
    set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&barr->work));
    init_completion(&barr->done);
    barr->task = current;
    struct list_head *head;
    unsigned int linked = 0;
    if (w) {
        head = w->scheduled.next;
    } else {
        unsigned long *bits = work_data_bits(target);
        head = target->entry.next;
        linked = *bits & WORK_STRUCT_LINKED;
        set_bit(WORK_STRUCT_LINKED_BIT, bits);
    }
    insert_work(pwq, &barr->work, head, (WORK_NO_COLOR << WORK_STRUCT_COLOR_SHIFT) | linked);
}

bool flush_workqueue_prep_pwqs(struct workqueue_struct *wq, int flush_color, int work_color)
{
    bool wait = false;
    if (flush_color >= 0) {
        WQ_WARN_ONCE(atomic_read(&wq->nr_pwqs_to_flush), 2448);
        atomic_set(&wq->nr_pwqs_to_flush, 1);
    }
    pool_workqueue *pwq;
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
    {
        worker_pool *pool = pwq->pool;
        spin_lock_irq(&pool->lock);
        if (flush_color >= 0) {
            WQ_WARN_ONCE(pwq->flush_color != -1, 2458);
            if (pwq->nr_in_flight[flush_color]) {
                pwq->flush_color = flush_color;
                atomic_inc(&wq->nr_pwqs_to_flush);
                wait = true;
            }
        }
        if (work_color >= 0) {
            WQ_WARN_ONCE(work_color != work_next_color(pwq->work_color), 2468);
            pwq->work_color = work_color;
        }
        spin_unlock_irq(&pool->lock);
    }
    if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
        complete(&wq->first_flusher->done);
    return wait;
}

bool start_flush_work(struct work_struct *work, wq_barrier *barr)
{
    local_irq_disable();
    worker_pool *pool = get_work_pool(work);
    if (!pool) {
        local_irq_enable();
        return false;
    }
    spin_lock(&pool->lock);
    pool_workqueue *pwq = get_work_pwq(work);
    worker *w = nullptr;
    if (pwq) {
        if (unlikely(pwq->pool != pool))
            goto already_gone;
    } else {
        w = find_worker_executing_work(pool, work);
        if (!w)
            goto already_gone;
        pwq = w->current_pwq;
    }
    insert_wq_barrier(pwq, barr, work, w);
    spin_unlock_irq(&pool->lock);
    return true;
already_gone:
    spin_unlock_irq(&pool->lock);
    return false;
}

}  // namespace

extern "C" {

void flush_workqueue(struct workqueue_struct *wq)
{
    wq_flusher this_flusher;
    INIT_LIST_HEAD(&this_flusher.list);
    this_flusher.flush_color = -1;
    init_completion(&this_flusher.done);

    mutex_lock(&wq->mutex);
    int next_color = work_next_color(wq->work_color);
    if (next_color != wq->flush_color) {
        WQ_WARN_ONCE(!list_empty(&wq->flusher_overflow), 2513);
        this_flusher.flush_color = wq->work_color;
        wq->work_color = next_color;
        if (!wq->first_flusher) {
            WQ_WARN_ONCE(wq->flush_color != this_flusher.flush_color, 2519);
            wq->first_flusher = &this_flusher;
            if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
                wq->flush_color = next_color;
                wq->first_flusher = nullptr;
                mutex_unlock(&wq->mutex);
                return;
            }
        } else {
            WQ_WARN_ONCE(wq->flush_color == this_flusher.flush_color, 2532);
            list_add_tail(&this_flusher.list, &wq->flusher_queue);
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }
    } else {
        list_add_tail(&this_flusher.list, &wq->flusher_overflow);
    }
    mutex_unlock(&wq->mutex);

    wait_for_completion(&this_flusher.done);

    if (READ_ONCE(wq->first_flusher) != &this_flusher)
        return;
    mutex_lock(&wq->mutex);
    if (wq->first_flusher != &this_flusher)
        goto out_unlock;
    wq->first_flusher = nullptr;
    WQ_WARN_ONCE(!list_empty(&this_flusher.list), 2566);
    WQ_WARN_ONCE(wq->flush_color != this_flusher.flush_color, 2567);
    for (;;) {
        wq_flusher *next, *tmp;
        list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list)
        {
            if (next->flush_color != wq->flush_color)
                break;
            list_del_init(&next->list);
            complete(&next->done);
        }
        WQ_WARN_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color), 2580);
        wq->flush_color = work_next_color(wq->flush_color);
        if (!list_empty(&wq->flusher_overflow)) {
            list_for_each_entry(tmp, &wq->flusher_overflow, list) tmp->flush_color = wq->work_color;
            wq->work_color = work_next_color(wq->work_color);
            list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
            flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
        }
        if (list_empty(&wq->flusher_queue)) {
            WQ_WARN_ONCE(wq->flush_color != wq->work_color, 2605);
            break;
        }
        WQ_WARN_ONCE(wq->flush_color == wq->work_color, 2613);
        WQ_WARN_ONCE(wq->flush_color != list_first_entry(&wq->flusher_queue, wq_flusher, list)->flush_color, 2614);
        next = list_first_entry(&wq->flusher_queue, wq_flusher, list);
        list_del_init(&next->list);
        wq->first_flusher = next;
        if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
            break;
        wq->first_flusher = nullptr;
    }
out_unlock:
    mutex_unlock(&wq->mutex);
}

void drain_workqueue(struct workqueue_struct *wq)
{
    unsigned int flush_cnt = 0;
    mutex_lock(&wq->mutex);
    if (!wq->nr_drainers++)
        wq->flags |= __WQ_DRAINING;
    mutex_unlock(&wq->mutex);
reflush:
    flush_workqueue(wq);
    mutex_lock(&wq->mutex);
    pool_workqueue *pwq;
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
    {
        spin_lock_irq(&pwq->pool->lock);
        bool drained = !pwq->nr_active && list_empty(&pwq->delayed_works);
        spin_unlock_irq(&pwq->pool->lock);
        if (drained)
            continue;
        if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
            printk(KERN_WARNING "workqueue %s: drain_workqueue() isn't complete after %u tries\n",
                   wq->name, flush_cnt);
        mutex_unlock(&wq->mutex);
        goto reflush;
    }
    if (!--wq->nr_drainers)
        wq->flags &= ~__WQ_DRAINING;
    mutex_unlock(&wq->mutex);
}

bool flush_work(struct work_struct *work)
{
    wq_barrier barr;
    if (start_flush_work(work, &barr)) {
        wait_for_completion(&barr.done);
        return true;
    }
    return false;
}

void flush_scheduled_work(void) { flush_workqueue(system_wq); }

bool flush_delayed_work(struct delayed_work *dwork)
{
    local_irq_disable();
    if (del_timer_sync(&dwork->timer))
        __queue_work(dwork->cpu, dwork->wq, &dwork->work);
    local_irq_enable();
    return flush_work(&dwork->work);
}

// --- Cancelling -----------------------------------------------------------

struct cwt_wait {
    wait_queue_t wait;
    struct work_struct *work;
};

static int cwt_wakefn(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    cwt_wait *cwait = container_of(wait, cwt_wait, wait);
    if (cwait->work != key)
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

static bool __cancel_work_timer(struct work_struct *work, bool is_dwork)
{
    unsigned long flags;
    int ret;
    do {
        ret = try_to_grab_pending(work, is_dwork, &flags);
        if (unlikely(ret == -ENOENT)) {
            cwt_wait cwait;
            init_waitqueue_entry(&cwait.wait, current);
            cwait.wait.func = cwt_wakefn;
            cwait.work = work;
            prepare_to_wait_exclusive(&cancel_waitq, &cwait.wait, TASK_UNINTERRUPTIBLE);
            if (work_is_canceling(work))
                schedule();
            finish_wait(&cancel_waitq, &cwait.wait);
        }
    } while (unlikely(ret < 0));
    mark_work_canceling(work);
    local_irq_restore(flags);
    flush_work(work);
    clear_work_data(work);
    smp_mb();
    if (waitqueue_active(&cancel_waitq))
        __wake_up(&cancel_waitq, TASK_NORMAL, 1, work);
    return ret;
}

bool cancel_work_sync(struct work_struct *work) { return __cancel_work_timer(work, false); }
bool cancel_delayed_work_sync(struct delayed_work *dwork) { return __cancel_work_timer(&dwork->work, true); }

bool cancel_delayed_work(struct delayed_work *dwork)
{
    unsigned long flags;
    int ret;
    do {
        ret = try_to_grab_pending(&dwork->work, true, &flags);
    } while (unlikely(ret == -EAGAIN));
    if (unlikely(ret < 0))
        return false;
    set_work_pool_and_clear_pending(&dwork->work, get_work_pool_id(&dwork->work));
    local_irq_restore(flags);
    return ret;
}

int schedule_on_each_cpu(work_func_t func)
{
    auto *works = static_cast<struct work_struct *>(kcalloc(NR_CPUS, sizeof(struct work_struct), GFP_KERNEL));
    if (!works)
        return -ENOMEM;
    get_online_cpus();
    int cpu;
    for_each_online_cpu(cpu) {
        INIT_WORK(&works[cpu], func);
        schedule_work_on(cpu, &works[cpu]);
    }
    for_each_online_cpu(cpu) flush_work(&works[cpu]);
    put_online_cpus();
    kfree(works);
    return 0;
}

struct work_for_cpu {
    struct work_struct work;
    long (*fn)(void *);
    void *arg;
    long ret;
};

static void work_for_cpu_fn(struct work_struct *work)
{
    auto *wfc = container_of(work, work_for_cpu, work);
    wfc->ret = wfc->fn(wfc->arg);
}

long work_on_cpu(int cpu, long (*fn)(void *), void *arg)
{
    work_for_cpu wfc = {.fn = fn, .arg = arg, .ret = 0};
    INIT_WORK_ONSTACK(&wfc.work, work_for_cpu_fn);
    schedule_work_on(cpu, &wfc.work);
    flush_work(&wfc.work);
    return wfc.ret;
}

// --- Creation and destruction ------------------------------------------------

struct workqueue_struct *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active,
                                               void *key, const char *lock_name, ...)
{
    if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
        flags |= WQ_UNBOUND;
    auto *wq = static_cast<struct workqueue_struct *>(kzalloc(sizeof(struct workqueue_struct), GFP_KERNEL));
    if (!wq)
        return nullptr;
    if (flags & WQ_UNBOUND) {
        wq->unbound_attrs = alloc_workqueue_attrs(GFP_KERNEL);
        if (!wq->unbound_attrs) {
            kfree(wq);
            return nullptr;
        }
    }
    va_list args;
    va_start(args, lock_name);
    vsnprintf(wq->name, sizeof(wq->name), fmt, args);
    va_end(args);
    max_active = max_active ?: WQ_DFL_ACTIVE;
    max_active = wq_clamp_max_active(max_active, flags, wq->name);
    wq->flags = flags;
    wq->saved_max_active = max_active;
    mutex_init(&wq->mutex);
    atomic_set(&wq->nr_pwqs_to_flush, 0);
    INIT_LIST_HEAD(&wq->pwqs);
    INIT_LIST_HEAD(&wq->flusher_queue);
    INIT_LIST_HEAD(&wq->flusher_overflow);
    INIT_LIST_HEAD(&wq->maydays);
    INIT_LIST_HEAD(&wq->list);

    if (alloc_and_link_pwqs(wq) < 0) {
        for (int cpu = 0; cpu < NR_CPUS; cpu++)
            if (wq->cpu_pwqs[cpu])
                kmem_cache_free(pwq_cache, wq->cpu_pwqs[cpu]);
        free_workqueue_attrs(wq->unbound_attrs);
        kfree(wq);
        return nullptr;
    }
    if (flags & WQ_MEM_RECLAIM) {
        worker *rescuer = alloc_worker();
        if (!rescuer)
            goto err_destroy;
        rescuer->rescue_wq = wq;
        rescuer->task = kthread_create(rescuer_thread, rescuer, "%s", wq->name);
        if (IS_ERR(rescuer->task)) {
            kfree(rescuer);
            goto err_destroy;
        }
        wq->rescuer = rescuer;
        rescuer->task->flags |= PF_NO_SETAFFINITY;
        wake_up_process(rescuer->task);
    }
    mutex_lock(&wq_pool_mutex);
    mutex_lock(&wq->mutex);
    {
        pool_workqueue *pwq;
        list_for_each_entry(pwq, &wq->pwqs, pwqs_node) pwq_adjust_max_active(pwq);
    }
    mutex_unlock(&wq->mutex);
    list_add_tail(&wq->list, &workqueues);
    mutex_unlock(&wq_pool_mutex);
    if ((wq->flags & WQ_SYSFS) && workqueue_sysfs_register(wq))
        goto err_destroy;
    return wq;
err_destroy:
    destroy_workqueue(wq);
    return nullptr;
}

void destroy_workqueue(struct workqueue_struct *wq)
{
    drain_workqueue(wq);
    mutex_lock(&wq->mutex);
    pool_workqueue *pwq;
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
    {
        for (int i = 0; i < WORK_NR_COLORS; i++)
            if (WQ_WARN(pwq->nr_in_flight[i], 3944)) {
                mutex_unlock(&wq->mutex);
                return;
            }
        if (WQ_WARN((pwq != wq->dfl_pwq) && (pwq->refcnt > 1), 3950) || WQ_WARN(pwq->nr_active, 3951) ||
            WQ_WARN(!list_empty(&pwq->delayed_works), 3952)) {
            mutex_unlock(&wq->mutex);
            return;
        }
    }
    mutex_unlock(&wq->mutex);
    mutex_lock(&wq_pool_mutex);
    list_del_init(&wq->list);
    mutex_unlock(&wq_pool_mutex);
    workqueue_sysfs_unregister(wq);
    if (wq->rescuer)
        kthread_stop(wq->rescuer->task);
    if (!(wq->flags & WQ_UNBOUND)) {
        call_rcu_sched(&wq->rcu, rcu_free_wq);
    } else {
        pwq = wq->numa_pwq_tbl[0];
        wq->numa_pwq_tbl[0] = nullptr;
        put_pwq_unlocked(pwq);
        pwq = wq->dfl_pwq;
        wq->dfl_pwq = nullptr;
        put_pwq_unlocked(pwq);
    }
}

void workqueue_set_max_active(struct workqueue_struct *wq, int max_active)
{
    if (WQ_WARN(wq->flags & __WQ_ORDERED, 4016))
        return;
    max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);
    mutex_lock(&wq->mutex);
    wq->saved_max_active = max_active;
    pool_workqueue *pwq;
    list_for_each_entry(pwq, &wq->pwqs, pwqs_node) pwq_adjust_max_active(pwq);
    mutex_unlock(&wq->mutex);
}

bool current_is_workqueue_rescuer(void)
{
    if (!(current->flags & PF_WQ_WORKER))
        return false;
    auto *w = static_cast<worker *>(kthread_data(current));
    return w && w->rescue_wq;
}

bool workqueue_congested(int cpu, struct workqueue_struct *wq)
{
    if (cpu == WORK_CPU_UNBOUND)
        cpu = smp_processor_id();
    pool_workqueue *pwq = !(wq->flags & WQ_UNBOUND) ? wq->cpu_pwqs[cpu] : wq->numa_pwq_tbl[0];
    return !list_empty(&pwq->delayed_works);
}

unsigned int work_busy(struct work_struct *work)
{
    unsigned int ret = 0;
    if (work_pending(work))
        ret |= WORK_BUSY_PENDING;
    unsigned long flags;
    local_irq_save(flags);
    worker_pool *pool = get_work_pool(work);
    if (pool) {
        spin_lock(&pool->lock);
        if (find_worker_executing_work(pool, work))
            ret |= WORK_BUSY_RUNNING;
        spin_unlock(&pool->lock);
    }
    local_irq_restore(flags);
    return ret;
}

void set_worker_desc(const char *fmt, ...)
{
    if (!(current->flags & PF_WQ_WORKER))
        return;
    auto *w = static_cast<worker *>(kthread_data(current));
    if (!w)
        return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(w->desc, sizeof(w->desc), fmt, args);
    va_end(args);
    w->desc_valid = true;
}

work_func_t wq_worker_current_func(struct task_struct *task)
{
    if (!(task->flags & PF_WQ_WORKER))
        return nullptr;
    auto *w = static_cast<worker *>(kthread_data(task));
    return w ? w->current_func : nullptr;
}

void print_worker_info(const char *log_lvl, struct task_struct *task)
{
    if (!(task->flags & PF_WQ_WORKER))
        return;
    auto *w = static_cast<worker *>(probe_kthread_data(task));
    if (!w)
        return;
    work_func_t fn = w->current_func;
    pool_workqueue *pwq = w->current_pwq;
    char name[WQ_NAME_LEN] = {};
    char desc[WORKER_DESC_LEN] = {};
    if (pwq)
        strscpy(name, pwq->wq->name, sizeof(name));
    if (w->desc_valid)
        strscpy(desc, w->desc, sizeof(desc));
    if (fn || name[0] || desc[0]) {
        printk("%sWorkqueue: %s %pf", log_lvl, name, (void *)fn);
        if (desc[0])
            printk(KERN_CONT " (%s)", desc);
        printk(KERN_CONT "\n");
    }
}

// --- Scheduler hooks --------------------------------------------------------

void wq_worker_waking_up(struct task_struct *task, int cpu)
{
    auto *w = static_cast<worker *>(kthread_data(task));
    if (!(w->flags & WORKER_NOT_RUNNING)) {
        WQ_WARN_ONCE(w->pool->cpu != cpu, 840);
        atomic_inc(&w->pool->nr_running);
    }
}

struct task_struct *wq_worker_sleeping(struct task_struct *task, int cpu)
{
    auto *w = static_cast<worker *>(kthread_data(task));
    if (w->flags & WORKER_NOT_RUNNING)
        return nullptr;
    worker_pool *pool = w->pool;
    if (WQ_WARN_ONCE(cpu != (int)smp_processor_id() || pool->cpu != cpu, 876))
        return nullptr;
    worker *to_wakeup = nullptr;
    if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist))
        to_wakeup = first_idle_worker(pool);
    return to_wakeup ? to_wakeup->task : nullptr;
}

// --- Freezing ---------------------------------------------------------------

void freeze_workqueues_begin(void)
{
    mutex_lock(&wq_pool_mutex);
    WQ_WARN_ONCE(workqueue_freezing, 4662);
    workqueue_freezing = true;
    struct workqueue_struct *wq;
    list_for_each_entry(wq, &workqueues, list)
    {
        mutex_lock(&wq->mutex);
        pool_workqueue *pwq;
        list_for_each_entry(pwq, &wq->pwqs, pwqs_node) pwq_adjust_max_active(pwq);
        mutex_unlock(&wq->mutex);
    }
    mutex_unlock(&wq_pool_mutex);
}

bool freeze_workqueues_busy(void)
{
    bool busy = false;
    mutex_lock(&wq_pool_mutex);
    WQ_WARN_ONCE(!workqueue_freezing, 4696);
    struct workqueue_struct *wq;
    list_for_each_entry(wq, &workqueues, list)
    {
        if (!(wq->flags & WQ_FREEZABLE))
            continue;
        pool_workqueue *pwq;
        list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
        {
            WQ_WARN_ONCE(pwq->nr_active < 0, 4707);
            if (pwq->nr_active) {
                busy = true;
                goto out;
            }
        }
    }
out:
    mutex_unlock(&wq_pool_mutex);
    return busy;
}

void thaw_workqueues(void)
{
    mutex_lock(&wq_pool_mutex);
    if (workqueue_freezing) {
        workqueue_freezing = false;
        struct workqueue_struct *wq;
        list_for_each_entry(wq, &workqueues, list)
        {
            mutex_lock(&wq->mutex);
            pool_workqueue *pwq;
            list_for_each_entry(pwq, &wq->pwqs, pwqs_node) pwq_adjust_max_active(pwq);
            mutex_unlock(&wq->mutex);
        }
    }
    mutex_unlock(&wq_pool_mutex);
}

}  // extern "C"

// --- Processor hotplug --------------------------------------------------------

namespace {

constexpr int NOTIFY_BAD_WQ = 0x8002;

void wq_unbind_fn(struct work_struct *work)
{
    int cpu = smp_processor_id();
    worker_pool *pool;
    for_each_cpu_worker_pool(pool, cpu) {
        mutex_lock(&pool->attach_mutex);
        spin_lock_irq(&pool->lock);
        worker *w;
        list_for_each_entry(w, &pool->workers, node) w->flags |= WORKER_UNBOUND;
        pool->flags |= POOL_DISASSOCIATED;
        spin_unlock_irq(&pool->lock);
        mutex_unlock(&pool->attach_mutex);
        schedule();
        atomic_set(&pool->nr_running, 0);
        spin_lock_irq(&pool->lock);
        wake_up_worker(pool);
        spin_unlock_irq(&pool->lock);
    }
}

void rebind_workers(worker_pool *pool)
{
    worker *w;
    list_for_each_entry(w, &pool->workers, node)
        WQ_WARN_ONCE(set_cpus_allowed_ptr(w->task, &pool->attrs->cpumask) < 0, 4447);
    spin_lock_irq(&pool->lock);
    pool->flags &= ~POOL_DISASSOCIATED;
    list_for_each_entry(w, &pool->workers, node)
    {
        unsigned int worker_flags = w->flags;
        if (worker_flags & WORKER_IDLE)
            wake_up_process(w->task);
        WQ_WARN_ONCE(!(worker_flags & WORKER_UNBOUND), 4482);
        worker_flags |= WORKER_REBOUND;
        worker_flags &= ~WORKER_UNBOUND;
        WRITE_ONCE(w->flags, worker_flags);
    }
    spin_unlock_irq(&pool->lock);
}

void restore_unbound_workers_cpumask(worker_pool *pool, int cpu)
{
    if (!cpumask_test_cpu(cpu, &pool->attrs->cpumask))
        return;
    unsigned long online_in_mask = pool->attrs->cpumask.bits[0] & cpu_online_mask->bits[0];
    if (online_in_mask != (1UL << cpu))
        return;
    worker *w;
    list_for_each_entry(w, &pool->workers, node)
        WQ_WARN_ONCE(set_cpus_allowed_ptr(w->task, &pool->attrs->cpumask) < 0, 4519);
}

int for_each_pool_cb(int id, void *p, void *data)
{
    auto *pool = static_cast<worker_pool *>(p);
    int cpu = (int)(long)data;
    mutex_lock(&pool->attach_mutex);
    if (pool->cpu == cpu)
        rebind_workers(pool);
    else if (pool->cpu < 0)
        restore_unbound_workers_cpumask(pool, cpu);
    mutex_unlock(&pool->attach_mutex);
    return 0;
}

// The per-node pool workqueues of an unbound workqueue follow the CPUs of
// their node. With a single node every node entry is the default pool
// workqueue, which spans all possible CPUs, so nothing changes.
void wq_update_unbound_numa(struct workqueue_struct *wq, int cpu, bool online) {}

int workqueue_cpu_up_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    int cpu = (int)(long)hcpu;
    worker_pool *pool;
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        for_each_cpu_worker_pool(pool, cpu) {
            if (pool->nr_workers)
                continue;
            if (!create_worker(pool))
                return NOTIFY_BAD_WQ;
        }
        break;
    case CPU_DOWN_FAILED:
    case CPU_ONLINE: {
        mutex_lock(&wq_pool_mutex);
        idr_for_each(&worker_pool_idr, for_each_pool_cb, hcpu);
        struct workqueue_struct *wq;
        list_for_each_entry(wq, &workqueues, list) wq_update_unbound_numa(wq, cpu, true);
        mutex_unlock(&wq_pool_mutex);
        break;
    }
    }
    return NOTIFY_OK;
}

int workqueue_cpu_down_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    int cpu = (int)(long)hcpu;
    if ((action & ~CPU_TASKS_FROZEN) == CPU_DOWN_PREPARE) {
        struct work_struct unbind_work;
        INIT_WORK_ONSTACK(&unbind_work, wq_unbind_fn);
        queue_work_on(cpu, system_highpri_wq, &unbind_work);
        mutex_lock(&wq_pool_mutex);
        struct workqueue_struct *wq;
        list_for_each_entry(wq, &workqueues, list) wq_update_unbound_numa(wq, cpu, false);
        mutex_unlock(&wq_pool_mutex);
        flush_work(&unbind_work);
    }
    return NOTIFY_OK;
}

struct notifier_block wq_cpu_up_nb = {.notifier_call = workqueue_cpu_up_callback, .priority = 5};
struct notifier_block wq_cpu_down_nb = {.notifier_call = workqueue_cpu_down_callback, .priority = -5};

void pr_cont_pool_info(worker_pool *pool)
{
    printk(KERN_CONT " cpus=%*pbl", nr_cpu_ids, pool->attrs->cpumask.bits);
    if (pool->node != -1)
        printk(KERN_CONT " node=%d", pool->node);
    printk(KERN_CONT " flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

void pr_cont_work(bool comma, struct work_struct *work)
{
    if (work->func == wq_barrier_func) {
        wq_barrier *barr = container_of(work, wq_barrier, work);
        printk(KERN_CONT "%s BAR(%d)", comma ? "," : "", task_pid_nr(barr->task));
    } else {
        printk(KERN_CONT "%s %pf", comma ? "," : "", (void *)work->func);
    }
}

int show_pool_cb(int id, void *p, void *data)
{
    auto *pool = static_cast<worker_pool *>(p);
    unsigned long flags;
    spin_lock_irqsave(&pool->lock, flags);
    if (pool->nr_workers != pool->nr_idle) {
        printk(KERN_INFO "pool %d:", pool->id);
        pr_cont_pool_info(pool);
        printk(KERN_CONT " workers=%d", pool->nr_workers);
        if (pool->manager)
            printk(KERN_CONT " manager: %d", task_pid_nr(pool->manager->task));
        bool first = true;
        worker *w;
        list_for_each_entry(w, &pool->idle_list, entry)
        {
            printk(KERN_CONT " %s%d", first ? "idle: " : "", task_pid_nr(w->task));
            first = false;
        }
        printk(KERN_CONT "\n");
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
}

}  // namespace

static const char __param_str_power_efficient[] = "workqueue.power_efficient";
static const struct kernel_param __param_power_efficient __used __section("__param") __aligned(4) = {
    __param_str_power_efficient, &param_ops_bool, 0444, -1, 0, {&wq_power_efficient}};
static const char __param_str_disable_numa[] = "workqueue.disable_numa";
static const struct kernel_param __param_disable_numa __used __section("__param") __aligned(4) = {
    __param_str_disable_numa, &param_ops_bool, 0444, -1, 0, {&wq_disable_numa}};

extern "C" {

void show_workqueue_state(void)
{
    printk(KERN_INFO "Showing busy workqueues and worker pools:\n");
    struct workqueue_struct *wq;
    list_for_each_entry(wq, &workqueues, list)
    {
        bool idle = true;
        pool_workqueue *pwq;
        list_for_each_entry(pwq, &wq->pwqs, pwqs_node) if (pwq->nr_active || !list_empty(&pwq->delayed_works))
        {
            idle = false;
            break;
        }
        if (idle)
            continue;
        printk(KERN_INFO "workqueue %s: flags=0x%x\n", wq->name, wq->flags);
        list_for_each_entry(pwq, &wq->pwqs, pwqs_node)
        {
            unsigned long flags;
            spin_lock_irqsave(&pwq->pool->lock, flags);
            if (pwq->nr_active || !list_empty(&pwq->delayed_works)) {
                worker_pool *pool = pwq->pool;
                printk(KERN_INFO "  pwq %d:", pool->id);
                pr_cont_pool_info(pool);
                printk(KERN_CONT " active=%d/%d%s\n", pwq->nr_active, pwq->max_active,
                       !list_empty(&pwq->mayday_node) ? " MAYDAY" : "");
                bool has_in_flight = false, comma = false;
                for (auto &b : pool->busy_hash) {
                    worker *w;
                    list_for_each_entry(w, &b, entry) if (w->current_pwq == pwq)
                    {
                        if (!has_in_flight)
                            printk(KERN_INFO "    in-flight:");
                        has_in_flight = true;
                        printk(KERN_CONT "%s %d%s:%pf", comma ? "," : "", task_pid_nr(w->task),
                               w == pwq->wq->rescuer ? "(RESCUER)" : "", (void *)w->current_func);
                        comma = true;
                    }
                }
                if (has_in_flight)
                    printk(KERN_CONT "\n");
                bool has_pending = false;
                comma = false;
                struct work_struct *work;
                list_for_each_entry(work, &pool->worklist, entry) if (get_work_pwq(work) == pwq)
                {
                    if (!has_pending)
                        printk(KERN_INFO "    pending:");
                    has_pending = true;
                    pr_cont_work(comma, work);
                    comma = !(work_data(work) & WORK_STRUCT_LINKED);
                }
                if (has_pending)
                    printk(KERN_CONT "\n");
                if (!list_empty(&pwq->delayed_works)) {
                    printk(KERN_INFO "    delayed:");
                    comma = false;
                    list_for_each_entry(work, &pwq->delayed_works, entry)
                    {
                        pr_cont_work(comma, work);
                        comma = !(work_data(work) & WORK_STRUCT_LINKED);
                    }
                    printk(KERN_CONT "\n");
                }
            }
            spin_unlock_irqrestore(&pwq->pool->lock, flags);
        }
    }
    idr_for_each(&worker_pool_idr, show_pool_cb, nullptr);
}

// --- sysfs -----------------------------------------------------------------

// The device of a WQ_SYSFS workqueue on the "workqueue" bus.
struct wq_device {
    struct workqueue_struct *wq;
    struct device dev;
};

namespace {

struct workqueue_struct *dev_to_wq(struct device *dev) { return container_of(dev, wq_device, dev)->wq; }

ssize_t per_cpu_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", (int)!(dev_to_wq(dev)->flags & WQ_UNBOUND));
}

ssize_t max_active_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", dev_to_wq(dev)->saved_max_active);
}

ssize_t max_active_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    int val;
    if (sscanf(buf, "%d", &val) != 1 || val <= 0)
        return -EINVAL;
    workqueue_set_max_active(dev_to_wq(dev), val);
    return (ssize_t)count;
}

ssize_t wq_pool_ids_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    // One memory node: its pool workqueue is the only entry.
    rcu_read_lock_sched();
    pool_workqueue *pwq = rcu_dereference(wq->numa_pwq_tbl[0]);
    int written = scnprintf(buf, PAGE_SIZE, "%s%d:%d", "", 0, pwq ? pwq->pool->id : -1);
    rcu_read_unlock_sched();
    written += scnprintf(buf + written, PAGE_SIZE - written, "\n");
    return written;
}

ssize_t wq_nice_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    mutex_lock(&wq->mutex);
    int written = scnprintf(buf, PAGE_SIZE, "%d\n", wq->unbound_attrs->nice);
    mutex_unlock(&wq->mutex);
    return written;
}

// A copy of the workqueue's attributes for a write to start from.
struct workqueue_attrs *wq_sysfs_prep_attrs(struct workqueue_struct *wq)
{
    struct workqueue_attrs *attrs = alloc_workqueue_attrs(GFP_KERNEL);
    if (!attrs)
        return nullptr;
    mutex_lock(&wq->mutex);
    copy_workqueue_attrs(attrs, wq->unbound_attrs);
    mutex_unlock(&wq->mutex);
    return attrs;
}

ssize_t wq_nice_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
    if (!attrs)
        return -ENOMEM;
    int ret;
    if (sscanf(buf, "%d", &attrs->nice) == 1 && attrs->nice >= -20 && attrs->nice <= 19)
        ret = apply_workqueue_attrs(wq, attrs);
    else
        ret = -EINVAL;
    free_workqueue_attrs(attrs);
    return ret ?: (ssize_t)count;
}

ssize_t wq_cpumask_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    mutex_lock(&wq->mutex);
    int written = scnprintf(buf, PAGE_SIZE, "%*pb\n", nr_cpu_ids, wq->unbound_attrs->cpumask.bits);
    mutex_unlock(&wq->mutex);
    return written;
}

ssize_t wq_cpumask_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
    if (!attrs)
        return -ENOMEM;
    // The mask ends at the first newline.
    const char *nl = strnchr(buf, count, '\n');
    unsigned int len = nl ? (unsigned int)(nl - buf) : (unsigned int)count;
    struct cpumask mask = {};
    int ret = __bitmap_parse(buf, len, 0, mask.bits, nr_cpu_ids);
    if (!ret) {
        attrs->cpumask = mask;
        ret = apply_workqueue_attrs(wq, attrs);
    }
    free_workqueue_attrs(attrs);
    return ret ?: (ssize_t)count;
}

ssize_t wq_numa_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    mutex_lock(&wq->mutex);
    int written = scnprintf(buf, PAGE_SIZE, "%d\n", (int)!wq->unbound_attrs->no_numa);
    mutex_unlock(&wq->mutex);
    return written;
}

ssize_t wq_numa_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    struct workqueue_struct *wq = dev_to_wq(dev);
    struct workqueue_attrs *attrs = wq_sysfs_prep_attrs(wq);
    if (!attrs)
        return -ENOMEM;
    int v, ret = -EINVAL;
    if (sscanf(buf, "%d", &v) == 1) {
        attrs->no_numa = !v;
        ret = apply_workqueue_attrs(wq, attrs);
    }
    free_workqueue_attrs(attrs);
    return ret ?: (ssize_t)count;
}

struct device_attribute wq_sysfs_attrs[] = {
    __ATTR(per_cpu, 0444, per_cpu_show, nullptr),
    __ATTR(max_active, 0644, max_active_show, max_active_store),
    {},
};

struct device_attribute wq_sysfs_unbound_attrs[] = {
    __ATTR(pool_ids, 0444, wq_pool_ids_show, nullptr),
    __ATTR(nice, 0644, wq_nice_show, wq_nice_store),
    __ATTR(cpumask, 0644, wq_cpumask_show, wq_cpumask_store),
    __ATTR(numa, 0644, wq_numa_show, wq_numa_store),
    {},
};

struct bus_type wq_subsys = {
    .name = "workqueue",
    .dev_attrs = wq_sysfs_attrs,
};

void wq_device_release(struct device *dev) { kfree(container_of(dev, wq_device, dev)); }

void workqueue_sysfs_unregister(struct workqueue_struct *wq)
{
    auto *wq_dev = static_cast<wq_device *>(wq->wq_dev);
    if (!wq_dev)
        return;
    wq->wq_dev = nullptr;
    device_unregister(&wq_dev->dev);
}

}  // namespace

extern "C" {

int workqueue_sysfs_register(struct workqueue_struct *wq)
{
    // Ordered workqueues must keep max_active 1 and their single pool.
    if (WQ_WARN(wq->flags & __WQ_ORDERED, 5009))
        return -EINVAL;
    auto *wq_dev = static_cast<wq_device *>(kzalloc(sizeof(wq_device), GFP_KERNEL));
    if (!wq_dev)
        return -ENOMEM;
    wq->wq_dev = wq_dev;
    wq_dev->wq = wq;
    wq_dev->dev.bus = &wq_subsys;
    wq_dev->dev.release = wq_device_release;
    dev_set_name(&wq_dev->dev, "%s", wq->name);
    // The add event goes out once every file is there.
    wq_dev->dev.kobj.uevent_suppress = 1;
    int ret = device_register(&wq_dev->dev);
    if (ret) {
        put_device(&wq_dev->dev);
        wq->wq_dev = nullptr;
        return ret;
    }
    if (wq->flags & WQ_UNBOUND) {
        for (struct device_attribute *attr = wq_sysfs_unbound_attrs; attr->attr.name; attr++) {
            ret = device_create_file(&wq_dev->dev, attr);
            if (ret) {
                device_unregister(&wq_dev->dev);
                wq->wq_dev = nullptr;
                return ret;
            }
        }
    }
    wq_dev->dev.kobj.uevent_suppress = 0;
    kobject_uevent(&wq_dev->dev.kobj, KOBJ_ADD);
    return 0;
}

static int __init wq_sysfs_init(void) { return subsys_virtual_register(&wq_subsys, nullptr); }
core_initcall(wq_sysfs_init);

}  // extern "C"

// --- Start-up -----------------------------------------------------------------

static int __init init_workqueues(void)
{
    pwq_cache = kmem_cache_create("pool_workqueue", sizeof(pool_workqueue), 256, SLAB_PANIC, nullptr);
    BUG_ON(!pwq_cache);
    idr_init(&worker_pool_idr);
    init_waitqueue_head(&cancel_waitq);
    register_cpu_notifier(&wq_cpu_up_nb);
    register_cpu_notifier(&wq_cpu_down_nb);
    int std_nice[NR_STD_WORKER_POOLS] = {0, HIGHPRI_NICE_LEVEL};
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        int i = 0;
        worker_pool *pool;
        for_each_cpu_worker_pool(pool, cpu) {
            BUG_ON(init_worker_pool(pool));
            pool->cpu = cpu;
            pool->attrs->cpumask = {};
            cpumask_set_cpu(cpu, &pool->attrs->cpumask);
            pool->attrs->nice = std_nice[i++];
            pool->node = 0;
            mutex_lock(&wq_pool_mutex);
            BUG_ON(worker_pool_assign_id(pool));
            mutex_unlock(&wq_pool_mutex);
        }
    }
    int cpu;
    for_each_online_cpu(cpu) {
        worker_pool *pool;
        for_each_cpu_worker_pool(pool, cpu) {
            pool->flags &= ~POOL_DISASSOCIATED;
            BUG_ON(!create_worker(pool));
        }
    }
    for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
        unbound_std_wq_attrs[i] = alloc_workqueue_attrs(GFP_KERNEL);
        BUG_ON(!unbound_std_wq_attrs[i]);
        unbound_std_wq_attrs[i]->nice = std_nice[i];
        ordered_wq_attrs[i] = alloc_workqueue_attrs(GFP_KERNEL);
        BUG_ON(!ordered_wq_attrs[i]);
        ordered_wq_attrs[i]->nice = std_nice[i];
        ordered_wq_attrs[i]->no_numa = true;
    }
    system_wq = alloc_workqueue("events", 0, 0);
    system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
    system_long_wq = alloc_workqueue("events_long", 0, 0);
    system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_UNBOUND_MAX_ACTIVE);
    system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
    system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
    system_freezable_power_efficient_wq =
        alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
    BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq ||
           !system_freezable_wq || !system_power_efficient_wq || !system_freezable_power_efficient_wq);
    wq_initialized = true;
    return 0;
}
early_initcall(init_workqueues);

}  // extern "C"
