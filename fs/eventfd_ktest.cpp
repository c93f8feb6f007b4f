// Cases for eventfd's kernel interface, which no system call reaches:
// saturating adds, reads by kernel waiters and the descriptor lookups.
#include <vexlo/eventfd.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/pipe_fs_i.h>
#include <vexlo/poll.h>

// Kernel users find the counter's queue the way pollers do.
static wait_queue_head_t *seen_head;
static void note_head(struct file *, wait_queue_head_t *head, poll_table *) { seen_head = head; }

KTEST(eventfd, signal_saturates_and_kernel_reads)
{
    struct file *file = eventfd_file_create(0, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(file));
    if (IS_ERR(file))
        return;
    struct eventfd_ctx *ctx = eventfd_ctx_fileget(file);
    KT_EXPECT_TRUE(t, !IS_ERR(ctx));
    KT_EXPECT_EQ(t, eventfd_signal(ctx, 0xfffffffffffffffeULL), 0xfffffffffffffffeULL);
    // Only 1 fits; the counter then stands at the top value, an error to polls.
    KT_EXPECT_EQ(t, eventfd_signal(ctx, 5), 1ULL);
    KT_EXPECT_EQ(t, file->f_op->poll(file, nullptr), (unsigned)(POLLIN | POLLERR));
    u64 v = 0;
    KT_EXPECT_EQ(t, eventfd_ctx_read(ctx, 1, &v), 0);
    KT_EXPECT_EQ(t, v, ~0ULL);
    KT_EXPECT_EQ(t, eventfd_ctx_read(ctx, 1, &v), -EAGAIN);
    eventfd_ctx_put(ctx);
    fput(file);

    // A kernel waiter takes one at a time in semaphore mode and leaves the queue.
    file = eventfd_file_create(2, EFD_SEMAPHORE);
    ctx = eventfd_ctx_fileget(file);
    poll_table pt;
    init_poll_funcptr(&pt, note_head);
    seen_head = nullptr;
    file->f_op->poll(file, &pt);
    KT_EXPECT_TRUE(t, seen_head != nullptr);
    wait_queue_t wait;
    init_waitqueue_entry(&wait, current);
    int results[3];
    for (int i = 0; i < 3; i++) {
        add_wait_queue(seen_head, &wait);
        results[i] = eventfd_ctx_remove_wait_queue(ctx, &wait, &v);
    }
    KT_EXPECT_TRUE(t, results[0] == 0 && results[1] == 0 && results[2] == -EAGAIN && v == 0);
    eventfd_ctx_put(ctx);
    fput(file);
}

KTEST(eventfd, descriptor_lookups)
{
    int p[2];
    KT_EXPECT_EQ(t, sys_pipe2(p, 0), 0);
    long fd = sys_eventfd2(1, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    KT_EXPECT_EQ(t, PTR_ERR(eventfd_ctx_fdget(p[0])), -EINVAL);
    KT_EXPECT_EQ(t, PTR_ERR(eventfd_fget(p[0])), -EINVAL);
    KT_EXPECT_EQ(t, PTR_ERR(eventfd_ctx_fdget(1000)), -EBADF);
    KT_EXPECT_EQ(t, PTR_ERR(eventfd_fget(1000)), -EBADF);
    struct eventfd_ctx *ctx = eventfd_ctx_fdget(static_cast<int>(fd));
    KT_EXPECT_TRUE(t, !IS_ERR(ctx));
    // The context outlives the descriptor while the kernel holds it.
    sys_close(static_cast<unsigned>(fd));
    KT_EXPECT_EQ(t, eventfd_signal(ctx, 2), 2ULL);
    eventfd_ctx_put(ctx);
    sys_close(p[0]);
    sys_close(p[1]);
}
