// Asynchronous function calls. Each call takes the next cookie and runs as
// a work item on the unbound work queue; waiters block until the oldest
// call still in progress (in a domain, or over every registered domain) is
// at least the cookie they wait for, so a wait also covers every earlier
// call.
#include <vexlo/async.h>
#include <vexlo/atomic.h>
#include <vexlo/bug.h>
#include <vexlo/init.h>
#include <vexlo/ktime.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>

namespace {

constexpr async_cookie_t ASYNC_COOKIE_MAX = ~0ULL;
// Beyond this many outstanding entries calls run in the caller.
constexpr int MAX_WORK = 32768;

struct async_entry {
    struct list_head domain_list;
    struct list_head global_list;  // only for registered domains
    struct work_struct work;
    async_cookie_t cookie;
    async_func_t func;
    void *data;
    struct async_domain *domain;
};

DEFINE_SPINLOCK(async_lock);  // the pending lists, next_cookie, removal
async_cookie_t next_cookie = 1;
LIST_HEAD(async_global_pending);
DECLARE_WAIT_QUEUE_HEAD(async_done);

bool boot_debug() { return initcall_debug && system_state == SYSTEM_BOOTING; }

async_cookie_t lowest_in_progress(struct async_domain *domain)
{
    struct list_head *pending = domain ? &domain->pending : &async_global_pending;
    vx::spin_guard_irqsave g(async_lock);
    if (list_empty(pending))
        return ASYNC_COOKIE_MAX;
    if (domain)
        return list_first_entry(pending, async_entry, domain_list)->cookie;
    return list_first_entry(pending, async_entry, global_list)->cookie;
}

async_cookie_t __async_schedule(async_func_t func, void *data, struct async_domain *domain);

}  // namespace

extern "C" {

ASYNC_DOMAIN(async_dfl_domain);
// Entries queued and not yet finished.
atomic_t async_entry_count = ATOMIC_INIT(0);

void async_run_entry_fn(struct work_struct *work)
{
    auto *entry = container_of(work, async_entry, work);
    // The duration is taken for boot debugging; nothing prints it.
    ktime_t start = boot_debug() ? ktime_get() : 0;
    entry->func(entry->data, entry->cookie);
    if (boot_debug())
        (void)(ktime_get() - start);
    {
        vx::spin_guard_irqsave g(async_lock);
        list_del_init(&entry->domain_list);
        list_del_init(&entry->global_list);
        kfree(entry);
        atomic_dec(&async_entry_count);
    }
    wake_up_all(&async_done);
}

async_cookie_t async_schedule(async_func_t func, void *data)
{
    return __async_schedule(func, data, &async_dfl_domain);
}

async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain)
{
    return __async_schedule(func, data, domain);
}

void async_synchronize_full(void) { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }

void async_unregister_domain(struct async_domain *domain)
{
    vx::spin_guard_irqsave g(async_lock);
    WARN_ON(!domain->registered || !list_empty(&domain->pending));
    domain->registered = 0;
}

void async_synchronize_full_domain(struct async_domain *domain)
{
    async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain)
{
    ktime_t start = boot_debug() ? ktime_get() : 0;
    wait_event(async_done, lowest_in_progress(domain) >= cookie);
    if (boot_debug())
        (void)(ktime_get() - start);
}

void async_synchronize_cookie(async_cookie_t cookie)
{
    async_synchronize_cookie_domain(cookie, &async_dfl_domain);
}

bool current_is_async(void) { return wq_worker_current_func(current) == async_run_entry_fn; }

}  // extern "C"

namespace {

async_cookie_t __async_schedule(async_func_t func, void *data, struct async_domain *domain)
{
    // Callers may hold interrupts off: never sleep for the entry.
    auto *entry = static_cast<async_entry *>(kzalloc(sizeof(async_entry), GFP_ATOMIC));
    async_cookie_t newcookie;
    if (!entry || atomic_read(&async_entry_count) > MAX_WORK) {
        kfree(entry);
        {
            vx::spin_guard_irqsave g(async_lock);
            newcookie = next_cookie++;
        }
        func(data, newcookie);
        return newcookie;
    }
    INIT_LIST_HEAD(&entry->domain_list);
    INIT_LIST_HEAD(&entry->global_list);
    INIT_WORK(&entry->work, async_run_entry_fn);
    entry->func = func;
    entry->data = data;
    entry->domain = domain;
    {
        vx::spin_guard_irqsave g(async_lock);
        newcookie = entry->cookie = next_cookie++;
        list_add_tail(&entry->domain_list, &domain->pending);
        if (domain->registered)
            list_add_tail(&entry->global_list, &async_global_pending);
        atomic_inc(&async_entry_count);
    }
    // The module loader waits for async calls only if its init used them.
    current->flags |= PF_USED_ASYNC;
    queue_work(system_unbound_wq, &entry->work);
    return newcookie;
}

}  // namespace
