/* Fences: contexts, signalling once with callbacks in order, callbacks on
 * a signalled fence, waits with and without time, owners that report the
 * work already done, and the release slot. */
#include <vexlo/fence.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktest.h>
#include <vexlo/kthread.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>

namespace {

DEFINE_SPINLOCK(kt_fence_lock);
bool already_done;
int releases;
char order[8];
int norder;

const char *kt_name(struct fence *f) { return "kt"; }
bool kt_enable(struct fence *f) { return !already_done; }
void kt_release(struct fence *f) { releases++; }
const struct fence_ops kt_ops = {
    .get_driver_name = kt_name,
    .get_timeline_name = kt_name,
    .enable_signaling = kt_enable,
    .wait = fence_default_wait,
    .release = kt_release,
};

void cb_a(struct fence *f, struct fence_cb *cb) { order[norder++] = 'a'; }
void cb_b(struct fence *f, struct fence_cb *cb) { order[norder++] = 'b'; }

int signal_later(void *data)
{
    msleep(5);
    fence_signal(static_cast<struct fence *>(data));
    return 0;
}

}  // namespace

KTEST(fence, signal_callbacks_and_waits)
{
    unsigned c1 = fence_context_alloc(3);
    KT_EXPECT_EQ(t, fence_context_alloc(1), c1 + 3);

    static struct fence f;
    already_done = false;
    releases = 0;
    norder = 0;
    fence_init(&f, &kt_ops, &kt_fence_lock, c1, 1);
    struct fence_cb a, b, late;
    KT_EXPECT_EQ(t, fence_add_callback(&f, &a, cb_a), 0);
    KT_EXPECT_EQ(t, fence_add_callback(&f, &b, cb_b), 0);
    KT_EXPECT_EQ(t, fence_wait_timeout(&f, false, 0), 0);  // no sleeping
    KT_EXPECT_EQ(t, fence_signal(&f), 0);
    KT_EXPECT_EQ(t, fence_signal(&f), -EINVAL);
    order[norder] = 0;
    KT_EXPECT_STREQ(t, order, "ab");
    KT_EXPECT_TRUE(t, f.timestamp != 0);
    KT_EXPECT_EQ(t, fence_add_callback(&f, &late, cb_a), -ENOENT);
    KT_EXPECT_TRUE(t, !fence_remove_callback(&f, &late));
    KT_EXPECT_EQ(t, norder, 2);
    KT_EXPECT_EQ(t, fence_wait_timeout(&f, false, 0), 1);
    fence_put(&f);
    KT_EXPECT_EQ(t, releases, 1);

    // A waiter sleeps until another task signals; time left is returned.
    static struct fence g;
    fence_init(&g, &kt_ops, &kt_fence_lock, c1 + 1, 1);
    kthread_run(signal_later, &g, "kt-fence");
    long left = fence_wait_timeout(&g, true, msecs_to_jiffies(1000));
    KT_EXPECT_TRUE(t, left > 0 && test_bit(FENCE_FLAG_SIGNALED_BIT, &g.flags));
    // A wait that runs out returns 0.
    static struct fence h;
    fence_init(&h, &kt_ops, &kt_fence_lock, c1 + 2, 1);
    KT_EXPECT_EQ(t, fence_wait_timeout(&h, false, 2), 0);
    // A removed callback never runs.
    norder = 0;
    KT_EXPECT_EQ(t, fence_add_callback(&h, &a, cb_a), 0);
    KT_EXPECT_TRUE(t, fence_remove_callback(&h, &a));
    fence_signal(&h);
    KT_EXPECT_EQ(t, norder, 0);

    // An owner whose work is already done: adding a callback signals it.
    static struct fence d;
    already_done = true;
    fence_init(&d, &kt_ops, &kt_fence_lock, c1, 2);
    KT_EXPECT_EQ(t, fence_add_callback(&d, &a, cb_a), -ENOENT);
    KT_EXPECT_TRUE(t, test_bit(FENCE_FLAG_SIGNALED_BIT, &d.flags));
    already_done = false;
}
