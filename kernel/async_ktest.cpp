// Asynchronous-call cases: cookie-ordered waits in a domain, exclusive
// domains invisible to the full wait, and the fallback that runs a call in
// its caller.
#include <vexlo/async.h>
#include <vexlo/atomic.h>
#include <vexlo/completion.h>
#include <vexlo/ktest.h>
#include <vexlo/sched.h>
#include <vexlo/string.h>

extern "C" atomic_t async_entry_count;

namespace {

struct call {
    struct completion started, release;
    bool block;
    bool done;
    bool was_async;
    struct task_struct *ran_in;
    async_cookie_t cookie;
};

void call_fn(void *data, async_cookie_t cookie)
{
    auto *c = static_cast<call *>(data);
    c->was_async = current_is_async();
    c->ran_in = current;
    c->cookie = cookie;
    complete(&c->started);
    if (c->block)
        wait_for_completion(&c->release);
    c->done = true;
}

void arm(call &c, bool block)
{
    memset(&c, 0, sizeof(c));
    init_completion(&c.started);
    init_completion(&c.release);
    c.block = block;
}

}  // namespace

// Waiting for the second call's cookie returns once the first has finished
// although the second still runs; cookies grow; calls run in workers that
// know they are asynchronous; the scheduler is marked as a user of them.
KTEST(async, cookie_wait_covers_only_earlier_calls)
{
    async_synchronize_full();  // nothing pending: returns at once
    KT_EXPECT_TRUE(t, !current_is_async());
    static ASYNC_DOMAIN(dom);
    static call a, b;
    arm(a, true);
    arm(b, true);
    current->flags &= ~PF_USED_ASYNC;
    async_cookie_t ca = async_schedule_domain(call_fn, &a, &dom);
    async_cookie_t cb = async_schedule_domain(call_fn, &b, &dom);
    KT_EXPECT_TRUE(t, cb > ca);
    KT_EXPECT_TRUE(t, current->flags & PF_USED_ASYNC);
    wait_for_completion(&a.started);
    wait_for_completion(&b.started);
    complete(&a.release);
    async_synchronize_cookie_domain(cb, &dom);
    KT_EXPECT_TRUE(t, a.done);
    KT_EXPECT_TRUE(t, !b.done);
    KT_EXPECT_TRUE(t, a.was_async && b.was_async);
    KT_EXPECT_EQ(t, (long long)a.cookie, (long long)ca);
    complete(&b.release);
    async_synchronize_full_domain(&dom);
    KT_EXPECT_TRUE(t, b.done);
    async_unregister_domain(&dom);  // registered and idle: no warning
}

// A blocked call in an exclusive domain does not hold up the full wait, and
// neither does one in a domain that was unregistered; its own domain's wait
// still covers it.
KTEST(async, exclusive_domain_outside_full_wait)
{
    static ASYNC_DOMAIN_EXCLUSIVE(excl);
    static ASYNC_DOMAIN(unreg);
    async_unregister_domain(&unreg);
    static call e, u, d;
    arm(e, true);
    arm(u, true);
    arm(d, false);
    async_schedule_domain(call_fn, &e, &excl);
    async_schedule_domain(call_fn, &u, &unreg);
    async_schedule(call_fn, &d);
    async_synchronize_full();
    KT_EXPECT_TRUE(t, d.done);
    KT_EXPECT_TRUE(t, !e.done && !u.done);
    complete(&e.release);
    complete(&u.release);
    async_synchronize_full_domain(&excl);
    async_synchronize_full_domain(&unreg);
    KT_EXPECT_TRUE(t, e.done && u.done);
}

// With too many calls outstanding a call runs in its caller before
// async_schedule returns, and still takes the next cookie.
KTEST(async, overload_runs_in_caller)
{
    static call c1, c2;
    arm(c1, false);
    arm(c2, false);
    async_cookie_t first = async_schedule(call_fn, &c1);
    async_synchronize_cookie(first + 1);
    KT_EXPECT_TRUE(t, c1.done);
    atomic_add(32769, &async_entry_count);
    async_cookie_t second = async_schedule(call_fn, &c2);
    atomic_sub(32769, &async_entry_count);
    KT_EXPECT_TRUE(t, c2.done);
    KT_EXPECT_TRUE(t, c2.ran_in == current && !c2.was_async);
    KT_EXPECT_TRUE(t, second > first);
    KT_EXPECT_EQ(t, (long long)c2.cookie, (long long)second);
}
