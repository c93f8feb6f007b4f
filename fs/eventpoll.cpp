// epoll: an instance hooks a callback into the wait queue of every file it
// watches; a wake-up of such a file puts the item on the instance's ready
// list, so a wait only looks at ready items. Instances may watch instances:
// registrations refuse loops, chains deeper than EP_MAX_NESTS and too many
// wake-up paths.
//
// Locks, outermost first: epmutex (topology checks and releases), an
// instance's mtx, an inner instance's mtx, a watched file's f_lock, an
// instance's lock (interrupts off). Wake-ups reach ep_poll_callback with the
// watched queue's lock held, so unhooking never happens under lock.
#include <asm/uaccess.h>
#include <vexlo/anon_inodes.h>
#include <vexlo/cred.h>
#include <vexlo/eventpoll.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/hrtimer.h>
#include <vexlo/init.h>
#include <vexlo/mm.h>
#include <vexlo/mutex.h>
#include <vexlo/pm_wakeup.h>
#include <vexlo/poll.h>
#include <vexlo/printk.h>
#include <vexlo/rbtree.h>
#include <vexlo/rculist.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/smp.h>
#include <vexlo/sysctl.h>
#include <uapi/asm/utsname.h>

extern "C" {

#define EP_PRIVATE_BITS EPOLL_PRIVATE_BITS
#define EP_MAX_NESTS 4
#define EP_MAX_EVENTS (0x7fffffff / sizeof(struct epoll_event))
#define EP_ITEM_COST 116  // an item with one poll hook
#define POLLFREE 0x4000   // wake-up key: the queue is going away
#define EP_UNACTIVE_PTR (reinterpret_cast<struct epitem *>(-1L))

/* The registered file and the number it was registered under. */
struct epoll_filefd {
    struct file *file;
    int fd;
} __attribute__((packed));

/* One active nested call: who makes it and on what. */
struct nested_call_node {
    struct list_head link;
    void *cookie;
    void *ctx;
};

struct nested_calls {
    struct list_head calls;  // guarded by lock
    spinlock_t lock;
};

struct eventpoll {
    spinlock_t lock;  // ready_list, overflow_chain, wait_queue
    struct mutex mtx;  // items and every transfer of events
    wait_queue_head_t wait_queue;  // sys_epoll_wait sleepers (exclusive), under lock
    wait_queue_head_t poll_wait;  // pollers of the instance's own file
    struct list_head ready_list;
    struct rb_root items;
    struct epitem *overflow_chain;  // EP_UNACTIVE_PTR outside a transfer
    struct wakeup_source *wakeup;
    struct user_struct *user;
    struct file *file;
    int visited;
    struct list_head visited_link;
};

struct epitem {
    union {
        struct rb_node tree_node;
        struct rcu_head rcu;  // used once the item is out of the tree
    };
    struct list_head ready_link;
    struct epitem *next;  // in overflow_chain; EP_UNACTIVE_PTR when not chained
    struct epoll_filefd target;
    int nwait;
    struct list_head poll_hooks;
    struct eventpoll *instance;
    struct list_head file_link;  // in target.file->f_ep_links
    struct wakeup_source *wakeup;
    struct epoll_event event;
};

struct eppoll_entry {
    struct list_head link;  // in the item's poll_hooks
    struct epitem *item;
    wait_queue_t wait;
    wait_queue_head_t *head;  // null once the queue told us it goes away
};

/* The item being inserted, next to the poll table the queue function gets. */
struct ep_pqueue {
    poll_table pt;
    struct epitem *item;
};

static long max_user_watches;
static DEFINE_MUTEX(epmutex);
static LIST_HEAD(visited_list);  // under epmutex
static LIST_HEAD(tfile_check_list);  // under epmutex
static struct nested_calls poll_loop_ncalls, poll_safewake_ncalls, poll_readywalk_ncalls;
static struct kmem_cache *epi_cache, *pwq_cache;

static const int path_limits[EP_MAX_NESTS + 1] = {1000, 500, 100, 50, 10};
static int path_count[EP_MAX_NESTS + 1];  // under epmutex

extern const struct file_operations eventpoll_fops;

static inline bool is_file_epoll(struct file *f) { return f->f_op == &eventpoll_fops; }
static inline bool ep_is_linked(struct list_head *p) { return !list_empty(p); }
static inline bool ep_events_available(struct eventpoll *ep)
{
    return !list_empty(&ep->ready_list) || ep->overflow_chain != EP_UNACTIVE_PTR;
}
static inline int ep_cmp_ffd(const struct epoll_filefd *a, const struct epoll_filefd *b)
{
    if (a->file != b->file)
        return a->file > b->file ? 1 : -1;
    return a->fd - b->fd;
}

static void ep_pm_stay_awake(struct epitem *epi)
{
    if (epi->wakeup)
        __pm_stay_awake(epi->wakeup);
}

/* Runs proc unless this context already works on cookie or is nested too
 * deep; -1 then. The depth proc gets is the number of calls of the same
 * context already active. */
static int ep_call_nested(struct nested_calls *ncalls, int (*proc)(void *, void *, int), void *priv,
                          void *cookie, void *ctx)
{
    struct nested_call_node node;
    int call_nests = 0;
    {
        vx::spin_guard_irqsave g(ncalls->lock);
        struct nested_call_node *cur;
        list_for_each_entry(cur, &ncalls->calls, link)
        {
            if (cur->ctx == ctx && (cur->cookie == cookie || ++call_nests > EP_MAX_NESTS))
                return -1;
        }
        node.ctx = ctx;
        node.cookie = cookie;
        list_add(&node.link, &ncalls->calls);
    }
    int error = proc(priv, cookie, call_nests);
    vx::spin_guard_irqsave g(ncalls->lock);
    list_del(&node.link);
    return error;
}

static int ep_poll_wakeup_proc(void *priv, void *cookie, int call_nests)
{
    __wake_up(static_cast<wait_queue_head_t *>(cookie), TASK_NORMAL, 0, poll_key(POLLIN));
    return 0;
}

/* Wakes the pollers of an instance's file; an outer instance's callback may
 * wake further out, so a queue already being woken on this processor is
 * skipped. */
static void ep_poll_safewake(wait_queue_head_t *wq)
{
    int this_cpu = get_cpu();
    ep_call_nested(&poll_safewake_ncalls, ep_poll_wakeup_proc, nullptr, wq,
                   reinterpret_cast<void *>(static_cast<long>(this_cpu)));
    put_cpu();
}

static void ep_remove_wait_queue(struct eppoll_entry *pwq)
{
    rcu_read_lock();
    wait_queue_head_t *head = READ_ONCE(pwq->head);
    smp_rmb();
    if (head)
        remove_wait_queue(head, &pwq->wait);
    rcu_read_unlock();
}

static void ep_unregister_pollwait(struct epitem *epi)
{
    while (!list_empty(&epi->poll_hooks)) {
        struct eppoll_entry *pwq = list_first_entry(&epi->poll_hooks, struct eppoll_entry, link);
        list_del(&pwq->link);
        ep_remove_wait_queue(pwq);
        kmem_cache_free(pwq_cache, pwq);
    }
}

static void epi_rcu_free(struct rcu_head *head)
{
    kmem_cache_free(epi_cache, container_of(head, struct epitem, rcu));
}

/* Removes an item; the instance's mtx is held. */
static void ep_remove(struct eventpoll *ep, struct epitem *epi)
{
    struct file *file = epi->target.file;
    ep_unregister_pollwait(epi);
    {
        vx::spin_guard g(file->f_lock);
        list_del_rcu(&epi->file_link);
    }
    rb_erase(&epi->tree_node, &ep->items);
    {
        vx::spin_guard_irqsave g(ep->lock);
        if (ep_is_linked(&epi->ready_link))
            list_del_init(&epi->ready_link);
    }
    wakeup_source_unregister(epi->wakeup);
    // The path check walks files' item lists under RCU.
    call_rcu(&epi->rcu, epi_rcu_free);
    atomic_dec(&ep->user->epoll_watches);
}

static void ep_free(struct eventpoll *ep)
{
    if (waitqueue_active(&ep->poll_wait))
        ep_poll_safewake(&ep->poll_wait);
    {
        vx::mutex_guard g(epmutex);
        // Unhook everything first so that no callback runs during the removal.
        for (struct rb_node *rbp = rb_first(&ep->items); rbp; rbp = rb_next(rbp)) {
            ep_unregister_pollwait(rb_entry(rbp, struct epitem, tree_node));
            cond_resched();
        }
        vx::mutex_guard m(ep->mtx);
        while (struct rb_node *rbp = rb_first(&ep->items)) {
            ep_remove(ep, rb_entry(rbp, struct epitem, tree_node));
            cond_resched();
        }
    }
    free_uid(ep->user);
    wakeup_source_unregister(ep->wakeup);
    kfree(ep);
}

static int ep_eventpoll_release(struct inode *inode, struct file *file)
{
    auto *ep = static_cast<struct eventpoll *>(file->private_data);
    if (ep)
        ep_free(ep);
    return 0;
}

/* Moves the ready list aside, lets proc work on it and merges back what is
 * left and what became ready meanwhile. */
static int ep_scan_ready_list(struct eventpoll *ep, int (*proc)(struct eventpoll *, struct list_head *, void *),
                              void *priv, bool locked)
{
    LIST_HEAD(txlist);
    if (!locked)
        mutex_lock(&ep->mtx);
    {
        vx::spin_guard_irqsave g(ep->lock);
        list_splice_init(&ep->ready_list, &txlist);
        ep->overflow_chain = nullptr;
    }
    int error = proc(ep, &txlist, priv);
    int pwake = 0;
    {
        vx::spin_guard_irqsave g(ep->lock);
        struct epitem *epi, *nepi;
        for (nepi = ep->overflow_chain; (epi = nepi) != nullptr; nepi = epi->next, epi->next = EP_UNACTIVE_PTR) {
            if (!ep_is_linked(&epi->ready_link)) {
                list_add_tail(&epi->ready_link, &ep->ready_list);
                ep_pm_stay_awake(epi);
            }
        }
        ep->overflow_chain = EP_UNACTIVE_PTR;
        list_splice(&txlist, &ep->ready_list);
        __pm_relax(ep->wakeup);
        if (!list_empty(&ep->ready_list)) {
            if (waitqueue_active(&ep->wait_queue))
                __wake_up_locked(&ep->wait_queue, TASK_NORMAL, 1);
            if (waitqueue_active(&ep->poll_wait))
                pwake++;
        }
    }
    if (!locked)
        mutex_unlock(&ep->mtx);
    if (pwake)
        ep_poll_safewake(&ep->poll_wait);
    return error;
}

static void ep_ptable_queue_proc(struct file *file, wait_queue_head_t *whead, poll_table *pt);
static int ep_read_events_proc(struct eventpoll *ep, struct list_head *head, void *priv);

/* Polls an item's file for the item's events. An epoll file being inserted
 * has its mtx held by the registration already. */
static unsigned int ep_item_poll(struct epitem *epi, poll_table *pt)
{
    pt->event_key = epi->event.events;
    struct file *f = epi->target.file;
    if (!is_file_epoll(f) || pt->queue_fn != ep_ptable_queue_proc)
        return f->f_op->poll(f, pt) & epi->event.events;
    auto *tep = static_cast<struct eventpoll *>(f->private_data);
    poll_wait(f, &tep->poll_wait, pt);
    return static_cast<unsigned int>(ep_scan_ready_list(tep, ep_read_events_proc, nullptr, true)) &
           epi->event.events;
}

static int ep_read_events_proc(struct eventpoll *ep, struct list_head *head, void *priv)
{
    poll_table pt;
    init_poll_funcptr(&pt, nullptr);
    struct epitem *epi, *tmp;
    list_for_each_entry_safe(epi, tmp, head, ready_link)
    {
        if (ep_item_poll(epi, &pt))
            return POLLIN | POLLRDNORM;
        // Nothing there after all: the item leaves the list.
        __pm_relax(epi->wakeup);
        list_del_init(&epi->ready_link);
    }
    return 0;
}

static int ep_poll_readyevents_proc(void *priv, void *cookie, int call_nests)
{
    return ep_scan_ready_list(static_cast<struct eventpoll *>(priv), ep_read_events_proc, nullptr, false);
}

static unsigned int ep_eventpoll_poll(struct file *file, poll_table *wait)
{
    auto *ep = static_cast<struct eventpoll *>(file->private_data);
    poll_wait(file, &ep->poll_wait, wait);
    int pollflags = ep_call_nested(&poll_readywalk_ncalls, ep_poll_readyevents_proc, ep, ep, current);
    return pollflags != -1 ? static_cast<unsigned int>(pollflags) : 0;
}

static void ep_show_fdinfo(struct seq_file *m, struct file *f)
{
    auto *ep = static_cast<struct eventpoll *>(f->private_data);
    vx::mutex_guard g(ep->mtx);
    for (struct rb_node *rbp = rb_first(&ep->items); rbp; rbp = rb_next(rbp)) {
        struct epitem *epi = rb_entry(rbp, struct epitem, tree_node);
        seq_printf(m, "tfd: %8d events: %8x data: %16llx\n", epi->target.fd, epi->event.events,
                   static_cast<unsigned long long>(epi->event.data));
        if (seq_has_overflowed(m))
            break;
    }
}

const struct file_operations eventpoll_fops = {
    .llseek = noop_llseek,
    .poll = ep_eventpoll_poll,
    .release = ep_eventpoll_release,
    .show_fdinfo = ep_show_fdinfo,
};

void eventpoll_release_file(struct file *file)
{
    vx::mutex_guard g(epmutex);
    struct epitem *epi, *next;
    list_for_each_entry_safe(epi, next, &file->f_ep_links, file_link)
    {
        struct eventpoll *ep = epi->instance;
        vx::mutex_guard m(ep->mtx);
        ep_remove(ep, epi);
    }
}

static struct epitem *ep_find(struct eventpoll *ep, struct file *file, int fd)
{
    struct epoll_filefd ffd = {file, fd};
    for (struct rb_node *rbp = ep->items.rb_node; rbp;) {
        struct epitem *epi = rb_entry(rbp, struct epitem, tree_node);
        int kcmp = ep_cmp_ffd(&ffd, &epi->target);
        if (kcmp > 0)
            rbp = rbp->rb_right;
        else if (kcmp < 0)
            rbp = rbp->rb_left;
        else
            return epi;
    }
    return nullptr;
}

/* The wake function hooked into every watched queue; runs with that queue's
 * lock held, maybe in interrupt context. */
static int ep_poll_callback(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
    struct eppoll_entry *pwq = container_of(wait, struct eppoll_entry, wait);
    struct epitem *epi = pwq->item;
    struct eventpoll *ep = epi->instance;
    unsigned long bits = reinterpret_cast<unsigned long>(key);
    int pwake = 0;

    if (bits & POLLFREE) {
        list_del_init(&wait->task_list);
        // The unlinking is visible before the cleared head that
        // ep_remove_wait_queue tests.
        smp_mb();
        WRITE_ONCE(pwq->head, static_cast<wait_queue_head_t *>(nullptr));
    }
    {
        vx::spin_guard_irqsave g(ep->lock);
        if (!(epi->event.events & ~EP_PRIVATE_BITS))
            return 1;  // disabled (one-shot fired)
        if (key && !(bits & epi->event.events))
            return 1;
        if (ep->overflow_chain != EP_UNACTIVE_PTR) {
            // A transfer owns the ready list: chain the item for later.
            if (epi->next == EP_UNACTIVE_PTR) {
                epi->next = ep->overflow_chain;
                ep->overflow_chain = epi;
                if (epi->wakeup)
                    __pm_stay_awake(ep->wakeup);
            }
            return 1;
        }
        if (!ep_is_linked(&epi->ready_link)) {
            list_add_tail(&epi->ready_link, &ep->ready_list);
            ep_pm_stay_awake(epi);
        }
        if (waitqueue_active(&ep->wait_queue))
            __wake_up_locked(&ep->wait_queue, TASK_NORMAL, 1);
        if (waitqueue_active(&ep->poll_wait))
            pwake++;
    }
    if (pwake)
        ep_poll_safewake(&ep->poll_wait);
    return 1;
}

static void ep_ptable_queue_proc(struct file *file, wait_queue_head_t *whead, poll_table *pt)
{
    struct epitem *epi = container_of(pt, struct ep_pqueue, pt)->item;
    struct eppoll_entry *pwq;
    if (epi->nwait >= 0 && (pwq = static_cast<struct eppoll_entry *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL)))) {
        pwq->wait.flags = 0;
        pwq->wait.private_ = nullptr;
        pwq->wait.func = ep_poll_callback;
        pwq->head = whead;
        pwq->item = epi;
        add_wait_queue(whead, &pwq->wait);
        list_add_tail(&pwq->link, &epi->poll_hooks);
        epi->nwait++;
    } else {
        epi->nwait = -1;
    }
}

static void ep_rbtree_insert(struct eventpoll *ep, struct epitem *epi)
{
    struct rb_node **p = &ep->items.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        struct epitem *epic = rb_entry(parent, struct epitem, tree_node);
        p = ep_cmp_ffd(&epi->target, &epic->target) > 0 ? &parent->rb_right : &parent->rb_left;
    }
    rb_link_node(&epi->tree_node, parent, p);
    rb_insert_color(&epi->tree_node, &ep->items);
}

static void path_count_init(void)
{
    for (int i = 0; i <= EP_MAX_NESTS; i++)
        path_count[i] = 0;
}

static int path_count_inc(int nests)
{
    // Paths of length one are never limited.
    if (nests == 0)
        return 0;
    if (++path_count[nests] > path_limits[nests])
        return -1;
    return 0;
}

static int reverse_path_check_proc(void *priv, void *cookie, int call_nests)
{
    auto *file = static_cast<struct file *>(priv);
    int error = 0;
    rcu_read_lock();
    struct epitem *epi;
    list_for_each_entry_rcu(epi, &file->f_ep_links, file_link)
    {
        struct file *child_file = epi->instance->file;
        if (is_file_epoll(child_file)) {
            if (list_empty(&child_file->f_ep_links)) {
                if (path_count_inc(call_nests)) {
                    error = -1;
                    break;
                }
            } else {
                error = ep_call_nested(&poll_loop_ncalls, reverse_path_check_proc, child_file, child_file, current);
            }
            if (error != 0)
                break;
        } else {
            printk(KERN_ERR "reverse_path_check_proc: file is not an ep!\n");
        }
    }
    rcu_read_unlock();
    return error;
}

/* Counts the wake-up paths that reach every file on tfile_check_list. */
static int reverse_path_check(void)
{
    struct file *current_file;
    list_for_each_entry(current_file, &tfile_check_list, f_tfile_llink)
    {
        path_count_init();
        int error = ep_call_nested(&poll_loop_ncalls, reverse_path_check_proc, current_file, current_file, current);
        if (error)
            return error;
    }
    return 0;
}

static int ep_create_wakeup_source(struct epitem *epi)
{
    if (!epi->instance->wakeup) {
        epi->instance->wakeup = wakeup_source_register("eventpoll");
        if (!epi->instance->wakeup)
            return -ENOMEM;
    }
    const char *name = reinterpret_cast<const char *>(epi->target.file->f_path.dentry->d_name.name);
    epi->wakeup = wakeup_source_register(name);
    return epi->wakeup ? 0 : -ENOMEM;
}

static void ep_destroy_wakeup_source(struct epitem *epi)
{
    struct wakeup_source *ws = epi->wakeup;
    WRITE_ONCE(epi->wakeup, static_cast<struct wakeup_source *>(nullptr));
    // A callback may still be using it.
    synchronize_rcu();
    wakeup_source_unregister(ws);
}

/* Puts a ready item on the list and wakes a waiter; the caller wakes the
 * pollers when told to. */
static bool ep_queue_ready(struct eventpoll *ep, struct epitem *epi)
{
    vx::spin_guard_irqsave g(ep->lock);
    if (ep_is_linked(&epi->ready_link))
        return false;
    list_add_tail(&epi->ready_link, &ep->ready_list);
    ep_pm_stay_awake(epi);
    if (waitqueue_active(&ep->wait_queue))
        __wake_up_locked(&ep->wait_queue, TASK_NORMAL, 1);
    return waitqueue_active(&ep->poll_wait);
}

static int ep_insert(struct eventpoll *ep, struct epoll_event *event, struct file *tfile, int fd, bool full_check)
{
    if (atomic_read(&ep->user->epoll_watches) >= max_user_watches)
        return -ENOSPC;
    auto *epi = static_cast<struct epitem *>(kmem_cache_alloc(epi_cache, GFP_KERNEL));
    if (!epi)
        return -ENOMEM;
    INIT_LIST_HEAD(&epi->ready_link);
    INIT_LIST_HEAD(&epi->file_link);
    INIT_LIST_HEAD(&epi->poll_hooks);
    epi->instance = ep;
    epi->target.file = tfile;
    epi->target.fd = fd;
    epi->event = *event;
    epi->nwait = 0;
    epi->next = EP_UNACTIVE_PTR;
    epi->wakeup = nullptr;
    int error;
    if ((epi->event.events & EPOLL_FLAG_WAKEUP) && (error = ep_create_wakeup_source(epi)) != 0) {
        wakeup_source_unregister(epi->wakeup);
        kmem_cache_free(epi_cache, epi);
        return error;
    }

    struct ep_pqueue epq;
    epq.item = epi;
    init_poll_funcptr(&epq.pt, ep_ptable_queue_proc);
    unsigned int revents = ep_item_poll(epi, &epq.pt);

    bool published = false;
    error = -ENOMEM;
    if (epi->nwait < 0)
        goto undo;
    {
        vx::spin_guard g(tfile->f_lock);
        list_add_tail_rcu(&epi->file_link, &tfile->f_ep_links);
    }
    ep_rbtree_insert(ep, epi);
    published = true;
    error = -EINVAL;
    if (full_check && reverse_path_check())
        goto undo;

    {
        bool pwake = revents && ep_queue_ready(ep, epi);
        atomic_inc(&ep->user->epoll_watches);
        if (pwake)
            ep_poll_safewake(&ep->poll_wait);
    }
    return 0;

undo:
    if (published) {
        {
            vx::spin_guard g(tfile->f_lock);
            list_del_rcu(&epi->file_link);
        }
        rb_erase(&epi->tree_node, &ep->items);
    }
    ep_unregister_pollwait(epi);
    {
        vx::spin_guard_irqsave g(ep->lock);
        if (ep_is_linked(&epi->ready_link))
            list_del_init(&epi->ready_link);
    }
    wakeup_source_unregister(epi->wakeup);
    call_rcu(&epi->rcu, epi_rcu_free);
    return error;
}

static int ep_modify(struct eventpoll *ep, struct epitem *epi, struct epoll_event *event)
{
    epi->event.events = event->events;
    epi->event.data = event->data;
    if (epi->event.events & EPOLL_FLAG_WAKEUP) {
        if (!epi->wakeup)
            (void)ep_create_wakeup_source(epi);
    } else if (epi->wakeup) {
        ep_destroy_wakeup_source(epi);
    }
    // The new events must be visible before the poll below, so that either
    // it sees the file ready or the callback sees the new events.
    smp_mb();
    poll_table pt;
    init_poll_funcptr(&pt, nullptr);
    if (ep_item_poll(epi, &pt) && ep_queue_ready(ep, epi))
        ep_poll_safewake(&ep->poll_wait);
    return 0;
}

/* Stores ready events in the user's array; the instance's mtx is held. */
struct ep_send_events_data {
    int maxevents;
    struct epoll_event *events;
};

static int ep_send_events_proc(struct eventpoll *ep, struct list_head *head, void *priv)
{
    auto *esed = static_cast<struct ep_send_events_data *>(priv);
    struct epoll_event *uevent = esed->events;
    poll_table pt;
    init_poll_funcptr(&pt, nullptr);
    int eventcnt = 0;
    while (!list_empty(head) && eventcnt < esed->maxevents) {
        struct epitem *epi = list_first_entry(head, struct epitem, ready_link);
        // The instance stays awake while the item's source hands over.
        if (epi->wakeup) {
            if (epi->wakeup->active)
                __pm_stay_awake(ep->wakeup);
            __pm_relax(epi->wakeup);
        }
        list_del_init(&epi->ready_link);
        unsigned int revents = ep_item_poll(epi, &pt);
        if (!revents)
            continue;
        if (copy_to_user(&uevent->events, &revents, sizeof(revents)) ||
            copy_to_user(&uevent->data, &epi->event.data, sizeof(epi->event.data))) {
            list_add(&epi->ready_link, head);
            ep_pm_stay_awake(epi);
            return eventcnt ? eventcnt : -EFAULT;
        }
        eventcnt++;
        uevent++;
        if (epi->event.events & EPOLL_FLAG_ONESHOT)
            epi->event.events &= EP_PRIVATE_BITS;
        else if (!(epi->event.events & EPOLL_FLAG_EDGE)) {
            // Level-triggered: polled again by the next wait. The callback
            // uses overflow_chain meanwhile, so no lock is needed.
            list_add_tail(&epi->ready_link, &ep->ready_list);
            ep_pm_stay_awake(epi);
        }
    }
    return eventcnt;
}

static int ep_send_events(struct eventpoll *ep, struct epoll_event *events, int maxevents)
{
    struct ep_send_events_data esed = {maxevents, events};
    return ep_scan_ready_list(ep, ep_send_events_proc, &esed, false);
}

static int ep_poll(struct eventpoll *ep, struct epoll_event *events, int maxevents, long timeout)
{
    int res = 0, eavail, timed_out = 0;
    u64 slack = 0;
    ktime_t expires, *to = nullptr;
    unsigned long flags;

    if (timeout > 0) {
        struct timespec end_time;
        (void)poll_select_set_timeout(&end_time, timeout / MSEC_PER_SEC, NSEC_PER_MSEC * (timeout % MSEC_PER_SEC));
        slack = select_estimate_accuracy(&end_time);
        expires = ktime_set(end_time.tv_sec, end_time.tv_nsec);
        to = &expires;
    } else if (timeout == 0) {
        // Never sleeps: collect whatever is there.
        timed_out = 1;
        spin_lock_irqsave(&ep->lock, flags);
        goto check_events;
    }

fetch_events:
    spin_lock_irqsave(&ep->lock, flags);
    if (!ep_events_available(ep)) {
        wait_queue_t wait;
        init_waitqueue_entry(&wait, current);
        wait.flags |= WQ_FLAG_EXCLUSIVE;
        list_add_tail(&wait.task_list, &ep->wait_queue.task_list);
        for (;;) {
            set_current_state(TASK_INTERRUPTIBLE);
            if (ep_events_available(ep) || timed_out)
                break;
            if (signal_pending(current)) {
                res = -EINTR;
                break;
            }
            spin_unlock_irqrestore(&ep->lock, flags);
            if (!schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS))
                timed_out = 1;
            spin_lock_irqsave(&ep->lock, flags);
        }
        list_del(&wait.task_list);
        __set_current_state(TASK_RUNNING);
    }
check_events:
    eavail = ep_events_available(ep);
    spin_unlock_irqrestore(&ep->lock, flags);
    // Everything ready may have gone again by the transfer: then wait on.
    if (!res && eavail && !(res = ep_send_events(ep, events, maxevents)) && !timed_out)
        goto fetch_events;
    return res;
}

/* Loop check: walks the instances below file, refusing when the walk comes
 * back to the instance being added to or goes deeper than EP_MAX_NESTS;
 * collects the ordinary files met for the path check. */
static int ep_loop_check_proc(void *priv, void *cookie, int call_nests)
{
    auto *file = static_cast<struct file *>(priv);
    auto *ep = static_cast<struct eventpoll *>(file->private_data);
    int error = 0;
    vx::mutex_guard g(ep->mtx);
    ep->visited = 1;
    list_add(&ep->visited_link, &visited_list);
    for (struct rb_node *rbp = rb_first(&ep->items); rbp; rbp = rb_next(rbp)) {
        struct epitem *epi = rb_entry(rbp, struct epitem, tree_node);
        struct file *tfile = epi->target.file;
        if (is_file_epoll(tfile)) {
            auto *ep_tovisit = static_cast<struct eventpoll *>(tfile->private_data);
            if (ep_tovisit->visited)
                continue;
            error = ep_call_nested(&poll_loop_ncalls, ep_loop_check_proc, tfile, ep_tovisit, current);
            if (error != 0)
                break;
        } else if (list_empty(&tfile->f_tfile_llink)) {
            list_add(&tfile->f_tfile_llink, &tfile_check_list);
        }
    }
    return error;
}

static int ep_loop_check(struct eventpoll *ep, struct file *file)
{
    int ret = ep_call_nested(&poll_loop_ncalls, ep_loop_check_proc, file, ep, current);
    while (!list_empty(&visited_list)) {
        struct eventpoll *ep_cur = list_first_entry(&visited_list, struct eventpoll, visited_link);
        ep_cur->visited = 0;
        list_del(&ep_cur->visited_link);
    }
    return ret;
}

static void clear_tfile_check_list(void)
{
    while (!list_empty(&tfile_check_list)) {
        struct file *file = list_first_entry(&tfile_check_list, struct file, f_tfile_llink);
        list_del_init(&file->f_tfile_llink);
    }
    INIT_LIST_HEAD(&tfile_check_list);
}

long sys_epoll_create1(int flags)
{
    if (flags & ~EPOLL_CLOEXEC)
        return -EINVAL;
    auto *ep = static_cast<struct eventpoll *>(kzalloc(sizeof(struct eventpoll), GFP_KERNEL));
    if (!ep)
        return -ENOMEM;
    spin_lock_init(&ep->lock);
    mutex_init(&ep->mtx);
    init_waitqueue_head(&ep->wait_queue);
    init_waitqueue_head(&ep->poll_wait);
    INIT_LIST_HEAD(&ep->ready_list);
    INIT_LIST_HEAD(&ep->visited_link);
    ep->items = RB_ROOT;
    ep->overflow_chain = EP_UNACTIVE_PTR;
    ep->user = get_uid(current_user());

    int fd = get_unused_fd_flags(O_RDWR | (flags & O_CLOEXEC));
    if (fd < 0) {
        ep_free(ep);
        return fd;
    }
    struct file *file = anon_inode_getfile("[eventpoll]", &eventpoll_fops, ep, O_RDWR | (flags & O_CLOEXEC));
    if (IS_ERR(file)) {
        put_unused_fd(fd);
        ep_free(ep);
        return PTR_ERR(file);
    }
    ep->file = file;
    fd_install(fd, file);
    return fd;
}

long sys_epoll_create(int size)
{
    if (size <= 0)
        return -EINVAL;
    return sys_epoll_create1(0);
}

// Only adding and changing an item read the caller's record.
static inline bool ep_op_has_event(int op) { return op == EPOLL_OP_ADD || op == EPOLL_OP_MOD; }

long sys_epoll_ctl(int epfd, int op, int fd, struct epoll_event *event)
{
    struct epoll_event epds;
    if (ep_op_has_event(op) && copy_from_user(&epds, event, sizeof(epds)))
        return -EFAULT;
    struct fd f = fdget(epfd);
    if (!f.file)
        return -EBADF;
    struct fd tf = fdget(fd);
    int error = -EBADF;
    bool full_check = false;
    struct eventpoll *ep, *tep = nullptr;
    struct epitem *epi;
    if (!tf.file)
        goto out_fput;
    error = -EPERM;
    if (!tf.file->f_op->poll)
        goto out_tgt_fput;
    // Holding the system awake is a privilege; without it the flag is dropped.
    if (ep_op_has_event(op) && (epds.events & EPOLL_FLAG_WAKEUP) && !capable(CAP_BLOCK_SUSPEND))
        epds.events &= ~EPOLL_FLAG_WAKEUP;
    error = -EINVAL;
    if (f.file == tf.file || !is_file_epoll(f.file))
        goto out_tgt_fput;

    ep = static_cast<struct eventpoll *>(f.file->private_data);
    mutex_lock(&ep->mtx);
    if (op == EPOLL_OP_ADD && (!list_empty(&f.file->f_ep_links) || is_file_epoll(tf.file))) {
        // The topology may change: check it under epmutex.
        full_check = true;
        mutex_unlock(&ep->mtx);
        mutex_lock(&epmutex);
        if (is_file_epoll(tf.file)) {
            error = -ELOOP;
            if (ep_loop_check(ep, tf.file) != 0) {
                clear_tfile_check_list();
                goto out_tgt_fput;
            }
        } else {
            list_add(&tf.file->f_tfile_llink, &tfile_check_list);
        }
        mutex_lock(&ep->mtx);
        if (is_file_epoll(tf.file)) {
            tep = static_cast<struct eventpoll *>(tf.file->private_data);
            mutex_lock(&tep->mtx);
        }
    }

    epi = ep_find(ep, tf.file, fd);
    error = -EINVAL;
    switch (op) {
    case EPOLL_OP_ADD:
        if (!epi) {
            epds.events |= POLLERR | POLLHUP;
            error = ep_insert(ep, &epds, tf.file, fd, full_check);
        } else {
            error = -EEXIST;
        }
        if (full_check)
            clear_tfile_check_list();
        break;
    case EPOLL_OP_DEL:
        if (epi) {
            ep_remove(ep, epi);
            error = 0;
        } else {
            error = -ENOENT;
        }
        break;
    case EPOLL_OP_MOD:
        if (epi) {
            epds.events |= POLLERR | POLLHUP;
            error = ep_modify(ep, epi, &epds);
        } else {
            error = -ENOENT;
        }
        break;
    }
    if (tep)
        mutex_unlock(&tep->mtx);
    mutex_unlock(&ep->mtx);

out_tgt_fput:
    if (full_check)
        mutex_unlock(&epmutex);
    if (tf.file)
        fdput(tf);
out_fput:
    fdput(f);
    return error;
}

long sys_epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout)
{
    if (maxevents <= 0 || static_cast<unsigned long>(maxevents) > EP_MAX_EVENTS)
        return -EINVAL;
    if (!access_ok(VERIFY_WRITE, events, maxevents * sizeof(struct epoll_event)))
        return -EFAULT;
    struct fd f = fdget(epfd);
    if (!f.file)
        return -EBADF;
    int error = -EINVAL;
    if (is_file_epoll(f.file))
        error = ep_poll(static_cast<struct eventpoll *>(f.file->private_data), events, maxevents, timeout);
    fdput(f);
    return error;
}

long sys_epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout, const sigset_t *sigmask,
                     size_t sigsetsize)
{
    sigset_t ksigmask, sigsaved;
    if (sigmask) {
        if (sigsetsize != sizeof(sigset_t))
            return -EINVAL;
        if (copy_from_user(&ksigmask, sigmask, sizeof(ksigmask)))
            return -EFAULT;
        sigsaved = current->blocked;
        set_current_blocked(&ksigmask);
    }
    long error = sys_epoll_wait(epfd, events, maxevents, timeout);
    if (sigmask) {
        // An interrupting signal is delivered under the temporary mask.
        if (error == -EINTR) {
            current->saved_sigmask = sigsaved;
            set_restore_sigmask();
        } else {
            set_current_blocked(&sigsaved);
        }
    }
    return error;
}

static long long_zero;
static long long_max = 0x7fffffff;

struct ctl_table epoll_table[] = {
    {.procname = "max_user_watches",
     .data = &max_user_watches,
     .maxlen = sizeof(max_user_watches),
     .mode = 0644,
     .proc_handler = proc_doulongvec_minmax,
     .extra1 = &long_zero,
     .extra2 = &long_max},
    {},
};

static void ep_nested_calls_init(struct nested_calls *ncalls)
{
    INIT_LIST_HEAD(&ncalls->calls);
    spin_lock_init(&ncalls->lock);
}

static int __init eventpoll_init(void)
{
    struct sysinfo si;
    si_meminfo(&si);
    // 4 % of low memory, in items.
    max_user_watches = static_cast<long>((((si.totalram - si.totalhigh) / 25) << PAGE_SHIFT) / EP_ITEM_COST);
    ep_nested_calls_init(&poll_loop_ncalls);
    ep_nested_calls_init(&poll_safewake_ncalls);
    ep_nested_calls_init(&poll_readywalk_ncalls);
    epi_cache = kmem_cache_create("eventpoll_epi", sizeof(struct epitem), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                  nullptr);
    pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(struct eppoll_entry), 0, SLAB_PANIC, nullptr);
    return 0;
}

fs_initcall(eventpoll_init);

}  // extern "C"
