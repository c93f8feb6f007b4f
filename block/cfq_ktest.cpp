// In-kernel cases of the per-task I/O contexts, the elevator switch and the
// completely fair queuing scheduler, driven through the test image's
// RAM-backed device in its legacy-queue flavour.
#include <vexlo/blkdev.h>
#include <vexlo/completion.h>
#include <vexlo/fs.h>
#include <vexlo/iocontext.h>
#include <vexlo/jiffies.h>
#include <vexlo/kthread.h>
#include <vexlo/scatterlist.h>
#include <vexlo/gfp.h>
#include <vexlo/ktest.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>
#include <vexlo/workqueue.h>
#include "../drivers/block/ramq.h"
#include "cfq.h"

extern "C" long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags,
                          void *data);
extern "C" long sys_umount(const char *name, int flags);

static struct ramq_dev *legacy_dev(struct ktest *t)
{
    struct ramq_config cfg = {};
    cfg.sectors = 16384;
    struct ramq_dev *dev = ramq_create(&cfg);
    KT_EXPECT_TRUE(t, dev != nullptr);
    return dev;
}

static int read_at(struct ramq_dev *dev, sector_t sector, struct page *page)
{
    struct bio *bio = bio_alloc(GFP_KERNEL, 1);
    bio->bi_bdev = dev->bdev;
    bio->bi_iter.bi_sector = sector;
    bio_add_page(bio, page, 4096, 0);
    int ret = submit_bio_wait(READ, bio);
    bio_put(bio);
    return ret;
}

static long read_file(const char *path, char *buf, long len)
{
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_read(fd, buf, len - 1);
    sys_close(fd);
    if (n >= 0)
        buf[n] = 0;
    return n;
}

static long write_file(const char *path, const char *text)
{
    long fd = sys_open(path, O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_write(fd, text, strlen(text));
    sys_close(fd);
    return n;
}

KTEST(blk_ioc, contexts_and_records)
{
    struct ramq_dev *dev = legacy_dev(t);
    if (!dev)
        return;
    struct request_queue *q = dev->q;
    struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
    KT_EXPECT_STREQ(t, q->elevator->type->elevator_name, "cfq");

    // Run this case as a task that never did I/O.
    task_lock(current);
    struct io_context *saved = current->io_context;
    current->io_context = nullptr;
    task_unlock(current);

    struct io_context *ioc = get_task_io_context(current, GFP_KERNEL, -1);
    KT_EXPECT_TRUE(t, ioc != nullptr && ioc == current->io_context);
    KT_EXPECT_EQ(t, atomic_long_read(&ioc->refcount), 2);
    KT_EXPECT_EQ(t, atomic_read(&ioc->nr_tasks), 1);
    KT_EXPECT_EQ(t, atomic_read(&ioc->active_ref), 1);

    // A second creator for the same (context, queue) gets the first record.
    struct io_cq *icq = ioc_create_icq(ioc, q, GFP_KERNEL);
    KT_EXPECT_TRUE(t, icq != nullptr);
    KT_EXPECT_TRUE(t, ioc_create_icq(ioc, q, GFP_KERNEL) == icq);
    KT_EXPECT_TRUE(t, list_is_singular(&q->icq_list));
    spin_lock_irq(q->queue_lock);
    KT_EXPECT_TRUE(t, ioc_lookup_icq(ioc, q) == icq);
    spin_unlock_irq(q->queue_lock);

    // A read goes through that record to the task's synchronous queue.
    KT_EXPECT_EQ(t, read_at(dev, 64, page), 0);
    struct cfq_io_cq *cic = container_of(icq, struct cfq_io_cq, icq);
    KT_EXPECT_TRUE(t, cic->cfqq[BLK_RW_SYNC] != nullptr);
    KT_EXPECT_EQ(t, cic->cfqq[BLK_RW_SYNC]->pid, current->pid);

    // When the only task lets go, the record stays but the scheduler has
    // let go of it.
    exit_io_context(current);
    KT_EXPECT_TRUE(t, current->io_context == nullptr);
    KT_EXPECT_TRUE(t, icq->flags & ICQ_EXITED);
    KT_EXPECT_TRUE(t, cic->cfqq[BLK_RW_SYNC] == nullptr);
    KT_EXPECT_TRUE(t, list_is_singular(&q->icq_list));

    // The last reference hands the record to the release work.
    put_io_context(ioc);
    for (int i = 0; i < 50 && !list_empty(&q->icq_list); i++)
        msleep(1);
    KT_EXPECT_TRUE(t, list_empty(&q->icq_list));

    // A context without records goes at once; a new one gets made by I/O.
    KT_EXPECT_EQ(t, read_at(dev, 128, page), 0);
    KT_EXPECT_TRUE(t, current->io_context != nullptr);
    KT_EXPECT_TRUE(t, list_is_singular(&q->icq_list));
    exit_io_context(current);

    task_lock(current);
    current->io_context = saved;
    task_unlock(current);
    ramq_destroy(dev);
    __free_page(page);
}

KTEST(cfq, scheduler_switch_and_tunables)
{
    sys_mkdir("/ktcfq", 0755);
    KT_EXPECT_EQ(t, sys_mount("sysfs", "/ktcfq", "sysfs", 0, nullptr), 0);
    struct ramq_dev *dev = legacy_dev(t);
    if (!dev)
        return;
    struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
    static char path[96], buf[128];
    const char *name = dev->disk->disk_name;
    sprintf(path, "/ktcfq/block/%s/queue/scheduler", name);
    KT_EXPECT_TRUE(t, read_file(path, buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "noop [cfq] \n");
    KT_EXPECT_EQ(t, write_file(path, " cfq\n"), 5);
    KT_EXPECT_EQ(t, read_at(dev, 0, page), 0);

    // The tunables: defaults in milliseconds, and what writes store.
    static const struct {
        const char *file, *value, *reads;
    } tunables[] = {
        {"quantum", nullptr, "8\n"},           {"fifo_expire_sync", nullptr, "125\n"},
        {"fifo_expire_async", nullptr, "250\n"}, {"back_seek_max", nullptr, "16384\n"},
        {"back_seek_penalty", nullptr, "2\n"}, {"slice_sync", nullptr, "100\n"},
        {"slice_async", nullptr, "40\n"},      {"slice_async_rq", nullptr, "2\n"},
        {"slice_idle", nullptr, "8\n"},        {"group_idle", nullptr, "0\n"},
        {"low_latency", nullptr, "1\n"},       {"target_latency", nullptr, "300\n"},
        {"quantum", "0", "1\n"},               {"slice_idle", "0", "0\n"},
        {"low_latency", "7", "1\n"},           {"low_latency", "0", "0\n"},
        {"back_seek_penalty", "0", "1\n"},     {"slice_sync", "250", "250\n"},
    };
    for (auto &e : tunables) {
        sprintf(path, "/ktcfq/block/%s/queue/iosched/%s", name, e.file);
        if (e.value && write_file(path, e.value) != (long)strlen(e.value))
            ktest_fail(t, __FILE__, __LINE__, "write %s to %s failed", e.value, e.file);
        buf[0] = 0;
        read_file(path, buf, sizeof(buf));
        if (strcmp(buf, e.reads))
            ktest_fail(t, __FILE__, __LINE__, "%s reads \"%s\", expected \"%s\"", e.file, buf, e.reads);
    }
    struct cfq_data *cfqd = (struct cfq_data *)dev->q->elevator->elevator_data;
    KT_EXPECT_EQ(t, cfqd->cfq_slice[1], msecs_to_jiffies(250));

    // An unknown name fails and leaves the scheduler in place.
    sprintf(path, "/ktcfq/block/%s/queue/scheduler", name);
    KT_EXPECT_EQ(t, write_file(path, "anticipatory"), -EINVAL);
    KT_EXPECT_STREQ(t, dev->q->elevator->type->elevator_name, "cfq");

    // Switching to noop drops the per-process records and the directory;
    // switching back starts from the defaults; I/O works throughout.
    KT_EXPECT_EQ(t, write_file(path, "noop"), 4);
    read_file(path, buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "[noop] cfq \n");
    KT_EXPECT_TRUE(t, list_empty(&dev->q->icq_list));
    sprintf(path, "/ktcfq/block/%s/queue/iosched/quantum", name);
    KT_EXPECT_EQ(t, read_file(path, buf, sizeof(buf)), -ENOENT);
    KT_EXPECT_EQ(t, read_at(dev, 8, page), 0);
    sprintf(path, "/ktcfq/block/%s/queue/scheduler", name);
    KT_EXPECT_EQ(t, write_file(path, "cfq\n"), 4);
    sprintf(path, "/ktcfq/block/%s/queue/iosched/quantum", name);
    read_file(path, buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "8\n");
    KT_EXPECT_EQ(t, read_at(dev, 16, page), 0);
    ramq_destroy(dev);

    // A multi-queue device has no elevator.
    struct ramq_config cfg = {};
    cfg.nr_hw_queues = 1;
    dev = ramq_create(&cfg);
    sprintf(path, "/ktcfq/block/%s/queue/scheduler", dev->disk->disk_name);
    read_file(path, buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "none\n");
    ramq_destroy(dev);
    sys_umount("/ktcfq", 0);
    __free_page(page);
}

static void fake_rq(struct request *rq, sector_t pos, unsigned flags)
{
    blk_rq_init(nullptr, rq);
    rq->__sector = pos;
    rq->__data_len = 4096;
    rq->cmd_flags = flags;
    rq->cmd_type = REQ_TYPE_FS;
}

static void fake_cfqq(struct cfq_queue *cfqq, struct cfq_data *cfqd, struct cfq_group *g, unsigned short cls,
                      unsigned short level, bool sync)
{
    memset(cfqq, 0, sizeof(*cfqq));
    RB_CLEAR_NODE(&cfqq->rb_node);
    RB_CLEAR_NODE(&cfqq->p_node);
    INIT_LIST_HEAD(&cfqq->fifo);
    cfqq->cfqd = cfqd;
    cfqq->cfqg = g;
    cfqq->ioprio_class = cls;
    cfqq->ioprio = cfqq->org_ioprio = level;
    if (sync)
        cfqq->flags = (1u << CFQ_CFQQ_FLAG_sync) | (1u << CFQ_CFQQ_FLAG_idle_window);
}

KTEST(cfq, slices_keys_and_choices)
{
    static struct cfq_data cfqd;
    static struct cfq_group g;
    static struct request_queue dq;
    memset(&cfqd, 0, sizeof(cfqd));
    memset(&g, 0, sizeof(g));
    memset(&dq, 0, sizeof(dq));
    cfqd.queue = &dq;
    g.vfraction = 4096;
    cfqd.root_group = &g;
    cfqd.cfq_slice[0] = 40;
    cfqd.cfq_slice[1] = 100;
    cfqd.cfq_back_max = 16384;
    cfqd.cfq_back_penalty = 2;
    cfqd.cfq_quantum = 8;
    cfqd.cfq_slice_idle = 8;
    cfqd.cfq_slice_async_rq = 2;
    cfqd.cfq_latency = 1;
    cfqd.hw_tag = -1;

    static const struct {
        bool sync;
        unsigned short level;
        unsigned slice;
    } slices[] = {{true, 0, 180}, {true, 4, 100}, {true, 7, 40}, {false, 4, 40}, {false, 0, 72}};
    for (auto &s : slices)
        KT_EXPECT_EQ(t, cfq_prio_slice(&cfqd, s.sync, s.level), s.slice);

    // Which of two requests goes next after a head position.
    static const struct {
        sector_t last, s1;
        unsigned f1;
        sector_t s2;
        unsigned f2;
        int winner;
    } choices[] = {
        {1000, 1100, 0, 950, 0, 1},             // equal distance (backward doubled): the higher start
        {1000, 1200, 0, 950, 0, 2},             // a short seek back beats a longer one forward
        {100000, 50000, 0, 200000, 0, 2},       // only the first wraps
        {100000, 60000, 0, 50000, 0, 2},        // both wrap: the lower start
        {1000, 1000, REQ_WRITE, 5000, 0, 2},    // synchronous beats asynchronous
        {1000, 5000, REQ_META | REQ_PRIO, 1000, 0, 1},  // then high priority beats normal
    };
    static struct request r1, r2;
    for (auto &c : choices) {
        fake_rq(&r1, c.s1, c.f1);
        fake_rq(&r2, c.s2, c.f2);
        struct request *want = c.winner == 1 ? &r1 : &r2;
        if (cfq_choose_req(&cfqd, &r1, &r2, c.last) != want)
            ktest_fail(t, __FILE__, __LINE__, "choice at %llu between %llu and %llu", (unsigned long long)c.last,
                       (unsigned long long)c.s1, (unsigned long long)c.s2);
    }
    KT_EXPECT_TRUE(t, cfq_choose_req(&cfqd, nullptr, &r2, 0) == &r2);
    KT_EXPECT_TRUE(t, cfq_choose_req(&cfqd, &r1, nullptr, 0) == &r1);

    // Service-tree keys with three busy queues in the group: a level 4
    // synchronous queue waits 2 x (180 - 100) behind a level 0 one.
    static struct cfq_queue q4, q0, idle1, idle2;
    fake_cfqq(&q4, &cfqd, &g, IOPRIO_CLASS_BE, 4, true);
    fake_cfqq(&q0, &cfqd, &g, IOPRIO_CLASS_BE, 0, true);
    fake_cfqq(&idle1, &cfqd, &g, IOPRIO_CLASS_IDLE, 7, false);
    fake_cfqq(&idle2, &cfqd, &g, IOPRIO_CLASS_IDLE, 7, false);
    q4.slice_resid = 10;
    g.nr_cfqq = 3;
    unsigned long now = jiffies;
    cfq_service_tree_add(&cfqd, &q4, false);
    KT_EXPECT_TRUE(t, q4.rb_key - now >= 150 && q4.rb_key - now <= 152);
    KT_EXPECT_EQ(t, q4.slice_resid, 0);
    g.nr_cfqq = 3;
    now = jiffies;
    cfq_service_tree_add(&cfqd, &q0, false);
    KT_EXPECT_TRUE(t, q0.rb_key - now <= 2);
    struct cfq_rb_root *st = &g.service_trees[BE_WORKLOAD][SYNC_WORKLOAD];
    KT_EXPECT_EQ(t, st->count, 2);
    KT_EXPECT_TRUE(t, rb_entry(rb_first(&st->rb), struct cfq_queue, rb_node) == &q0);
    // Idle queues: 200 after now on an empty tree, then 200 after the last.
    now = jiffies;
    cfq_service_tree_add(&cfqd, &idle1, false);
    KT_EXPECT_TRUE(t, idle1.rb_key - now >= 200 && idle1.rb_key - now <= 202);
    cfq_service_tree_add(&cfqd, &idle2, false);
    KT_EXPECT_EQ(t, idle2.rb_key - idle1.rb_key, 200);
    // Added to the front: 1000 before the first queue.
    cfq_service_tree_add(&cfqd, &q4, true);
    KT_EXPECT_EQ(t, q0.rb_key - q4.rb_key, 1000);
    KT_EXPECT_EQ(t, st->count, 2);

    // Preemption: a synchronous read preempts an asynchronous active
    // queue; a best-effort one never preempts a real-time queue.
    static struct cfq_queue async4, rt;
    fake_cfqq(&async4, &cfqd, &g, IOPRIO_CLASS_BE, 4, false);
    fake_cfqq(&rt, &cfqd, &g, IOPRIO_CLASS_RT, 4, true);
    fake_rq(&r1, 0, 0);
    cfqd.active_queue = &async4;
    KT_EXPECT_TRUE(t, cfq_should_preempt(&cfqd, &q0, &r1));
    cfqd.active_queue = &rt;
    KT_EXPECT_TRUE(t, !cfq_should_preempt(&cfqd, &q0, &r1));
    cfqd.active_queue = nullptr;
    KT_EXPECT_TRUE(t, !cfq_should_preempt(&cfqd, &q0, &r1));

    // Dispatch limits: a lone busy queue is unlimited once past half the
    // quantum; with others busy an asynchronous queue in a new slice stops
    // there; after a delayed synchronous request an asynchronous queue may
    // have one request in the driver.
    cfqd.busy_queues = cfqd.busy_sync_queues = 1;
    q0.dispatched = 4;
    KT_EXPECT_TRUE(t, cfq_may_dispatch(&cfqd, &q0));
    q0.dispatched = 100;
    KT_EXPECT_TRUE(t, cfq_may_dispatch(&cfqd, &q0));
    cfqd.busy_queues = 2;
    async4.flags = 1u << CFQ_CFQQ_FLAG_slice_new;
    async4.dispatched = 4;
    cfqd.last_delayed_sync = jiffies - 1000;
    KT_EXPECT_TRUE(t, !cfq_may_dispatch(&cfqd, &async4));
    async4.dispatched = 3;
    KT_EXPECT_TRUE(t, cfq_may_dispatch(&cfqd, &async4));
    cfqd.last_delayed_sync = jiffies;
    async4.dispatched = 0;
    KT_EXPECT_TRUE(t, cfq_may_dispatch(&cfqd, &async4));
    async4.dispatched = 1;
    KT_EXPECT_TRUE(t, !cfq_may_dispatch(&cfqd, &async4));
    cfqd.last_delayed_sync = jiffies - 250;  // two synchronous slices later: two
    KT_EXPECT_TRUE(t, cfq_may_dispatch(&cfqd, &async4));
    async4.dispatched = 2;
    KT_EXPECT_TRUE(t, !cfq_may_dispatch(&cfqd, &async4));

    // Process references decide who absorbs whom in a merge.
    static struct cfq_queue a, c;
    fake_cfqq(&a, &cfqd, &g, IOPRIO_CLASS_BE, 4, true);
    fake_cfqq(&c, &cfqd, &g, IOPRIO_CLASS_BE, 4, true);
    a.ref = 3;
    a.allocated[READ] = 2;  // one process reference
    c.ref = 2;              // two
    cfq_setup_merge(&a, &c);
    KT_EXPECT_TRUE(t, a.new_cfqq == &c && c.new_cfqq == nullptr);
    KT_EXPECT_EQ(t, c.ref, 3);
}

// Two readers of one device, each reading its own region one request at
// a time; completions are recorded in order.
#define READS 200
static struct {
    spinlock_t lock;
    int seq[2 * READS];
    int n;
} fair_log;

struct fair_reader {
    struct ramq_dev *dev;
    int id;
    struct completion *go;
    struct completion done;
};

extern "C" void yield(void);
extern "C" void udelay(unsigned long usecs);

static int fair_reader_fn(void *arg)
{
    struct fair_reader *r = (struct fair_reader *)arg;
    struct page *page = alloc_page(GFP_KERNEL);
    wait_for_completion(r->go);
    // The device completes at once, in the submitter: the readers give
    // way to each other between requests, so that only the scheduler
    // decides who waits. Their regions lie too far apart to count as
    // close to each other. Each reader thinks a little after every read,
    // well under the idle window, so that a reader's 200 reads span
    // several slices whatever a read itself costs.
    for (int i = 0; i < READS; i++) {
        read_at(r->dev, (sector_t)r->id * 12288 + i * 8, page);
        spin_lock(&fair_log.lock);
        fair_log.seq[fair_log.n++] = r->id;
        spin_unlock(&fair_log.lock);
        udelay(50);
        yield();
    }
    __free_page(page);
    complete(&r->done);
    return 0;
}

// Runs the two readers and returns the number of runs of one reader's
// completions.
static int run_readers(struct ktest *t, struct ramq_dev *dev)
{
    static struct fair_reader readers[2];
    static struct completion go;
    spin_lock_init(&fair_log.lock);
    fair_log.n = 0;
    init_completion(&go);
    for (int i = 0; i < 2; i++) {
        readers[i].dev = dev;
        readers[i].id = i;
        readers[i].go = &go;
        init_completion(&readers[i].done);
        kthread_run(fair_reader_fn, &readers[i], "ktcfq%d", i);
    }
    complete_all(&go);
    for (auto &r : readers)
        wait_for_completion(&r.done);
    KT_EXPECT_EQ(t, fair_log.n, 2 * READS);
    int runs = 1, count[2] = {0, 0};
    for (int i = 0; i < fair_log.n; i++) {
        count[fair_log.seq[i]]++;
        if (i && fair_log.seq[i] != fair_log.seq[i - 1])
            runs++;
    }
    KT_EXPECT_EQ(t, count[0], READS);
    KT_EXPECT_EQ(t, count[1], READS);
    return runs;
}

KTEST(cfq, two_readers)
{
    struct ramq_dev *dev = legacy_dev(t);
    if (!dev)
        return;
    // A rotating disk, so that small sequential reads are not seeks.
    queue_flag_clear_unlocked(QUEUE_FLAG_NONROT, dev->q);
    struct cfq_data *cfqd = (struct cfq_data *)dev->q->elevator->elevator_data;
    // Short slices, so that both readers get several in the run.
    cfqd->cfq_slice[1] = 2;
    int runs = run_readers(t, dev);
    // Each slice serves one reader, idling between its requests: the
    // readers take turns in runs of many requests.
    printk(KERN_INFO "ktest cfq: idling, %d runs\n", runs);
    KT_EXPECT_TRUE(t, runs >= 4);
    KT_EXPECT_TRUE(t, runs <= 2 * READS / 8);
    // Without idling the device goes to the other reader whenever the
    // served one has nothing queued: they alternate almost every request.
    cfqd->cfq_slice_idle = 0;
    int runs_noidle = run_readers(t, dev);
    printk(KERN_INFO "ktest cfq: no idling, %d runs\n", runs_noidle);
    KT_EXPECT_TRUE(t, runs_noidle > 4 * runs);
    ramq_destroy(dev);
}

KTEST(block, map_sg_and_stacked_limits)
{
    // Two physically contiguous halves of a page make one entry; a vector
    // on another page starts a second one.
    struct request_queue *q = blk_alloc_queue(GFP_KERNEL);
    KT_EXPECT_TRUE(t, q != nullptr);
    if (!q)
        return;
    blk_queue_make_request(q, nullptr);
    struct page *pages = alloc_pages(GFP_KERNEL, 2);
    struct bio *bio = bio_alloc(GFP_KERNEL, 4);
    static const struct {
        unsigned page, len, offset;
    } vecs[] = {{0, 2048, 0}, {0, 2048, 2048}, {2, 4096, 0}};
    for (auto &v : vecs) {
        bio->bi_io_vec[bio->bi_vcnt].bv_page = pages + v.page;
        bio->bi_io_vec[bio->bi_vcnt].bv_len = v.len;
        bio->bi_io_vec[bio->bi_vcnt].bv_offset = v.offset;
        bio->bi_vcnt++;
        bio->bi_iter.bi_size += v.len;
    }
    static struct request rq;
    blk_rq_init(q, &rq);
    rq.cmd_type = REQ_TYPE_FS;
    rq.bio = rq.biotail = bio;
    rq.__data_len = 8192;
    static struct scatterlist sgl[4];
    sg_init_table(sgl, 4);
    KT_EXPECT_EQ(t, blk_rq_map_sg(q, &rq, sgl), 2);
    KT_EXPECT_EQ(t, sgl[0].length, 4096);
    KT_EXPECT_EQ(t, sgl[1].length, 4096);
    KT_EXPECT_TRUE(t, sg_is_last(&sgl[1]));
    // Without clustering every vector is an entry of its own.
    q->limits.cluster = 0;
    sg_init_table(sgl, 4);
    KT_EXPECT_EQ(t, blk_rq_map_sg(q, &rq, sgl), 3);
    bio_put(bio);
    __free_pages(pages, 2);

    // Stacking: the smaller sizes win, the larger blocks win, a bottom
    // device whose 4 KiB blocks start half-way is misaligned.
    struct queue_limits top, bottom;
    blk_set_stacking_limits(&top);
    blk_set_default_limits(&bottom);
    bottom.max_sectors = 128;
    bottom.physical_block_size = bottom.io_min = 4096;
    KT_EXPECT_EQ(t, blk_stack_limits(&top, &bottom, 0), 0);
    KT_EXPECT_EQ(t, top.max_sectors, 128);
    KT_EXPECT_EQ(t, top.physical_block_size, 4096);
    KT_EXPECT_EQ(t, top.misaligned, 0);
    KT_EXPECT_EQ(t, blk_stack_limits(&top, &bottom, 4), -1);
    KT_EXPECT_EQ(t, top.misaligned, 1);
    // Too small a hardware size is raised to one page.
    blk_queue_max_hw_sectors(q, 1);
    KT_EXPECT_EQ(t, q->limits.max_hw_sectors, 8);
    KT_EXPECT_EQ(t, q->limits.max_sectors, 8);
    blk_cleanup_queue(q);
}
