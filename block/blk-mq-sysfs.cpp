// The "mq" directory of a multi-queue disk: one directory per mapped
// hardware queue with its statistics, tags and processors, and under it one
// per software queue feeding it.
#include <vexlo/blk-mq.h>
#include <vexlo/kernel.h>
#include <vexlo/sprintf.h>
#include <vexlo/sysfs.h>

#include "blk-mq.h"

static void blk_mq_sysfs_release(struct kobject *kobj) { (void)kobj; }

struct blk_mq_ctx_sysfs_entry {
    struct attribute attr;
    ssize_t (*show)(struct blk_mq_ctx *, char *);
    ssize_t (*store)(struct blk_mq_ctx *, const char *, size_t);
};

struct blk_mq_hw_ctx_sysfs_entry {
    struct attribute attr;
    ssize_t (*show)(struct blk_mq_hw_ctx *, char *);
    ssize_t (*store)(struct blk_mq_hw_ctx *, const char *, size_t);
};

static ssize_t blk_mq_sysfs_show(struct kobject *kobj, struct attribute *attr, char *page)
{
    auto *entry = container_of(attr, struct blk_mq_ctx_sysfs_entry, attr);
    struct blk_mq_ctx *ctx = container_of(kobj, struct blk_mq_ctx, kobj);
    struct request_queue *q = ctx->queue;
    if (!entry->show)
        return -EIO;
    vx::mutex_guard guard(q->sysfs_lock);
    if (blk_queue_dying(q))
        return -ENOENT;
    return entry->show(ctx, page);
}

static ssize_t blk_mq_sysfs_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
    auto *entry = container_of(attr, struct blk_mq_ctx_sysfs_entry, attr);
    struct blk_mq_ctx *ctx = container_of(kobj, struct blk_mq_ctx, kobj);
    struct request_queue *q = ctx->queue;
    if (!entry->store)
        return -EIO;
    vx::mutex_guard guard(q->sysfs_lock);
    if (blk_queue_dying(q))
        return -ENOENT;
    return entry->store(ctx, page, length);
}

static ssize_t blk_mq_hw_sysfs_show(struct kobject *kobj, struct attribute *attr, char *page)
{
    auto *entry = container_of(attr, struct blk_mq_hw_ctx_sysfs_entry, attr);
    struct blk_mq_hw_ctx *hctx = container_of(kobj, struct blk_mq_hw_ctx, kobj);
    struct request_queue *q = hctx->queue;
    if (!entry->show)
        return -EIO;
    vx::mutex_guard guard(q->sysfs_lock);
    if (blk_queue_dying(q))
        return -ENOENT;
    return entry->show(hctx, page);
}

static ssize_t blk_mq_hw_sysfs_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
    auto *entry = container_of(attr, struct blk_mq_hw_ctx_sysfs_entry, attr);
    struct blk_mq_hw_ctx *hctx = container_of(kobj, struct blk_mq_hw_ctx, kobj);
    struct request_queue *q = hctx->queue;
    if (!entry->store)
        return -EIO;
    vx::mutex_guard guard(q->sysfs_lock);
    if (blk_queue_dying(q))
        return -ENOENT;
    return entry->store(hctx, page, length);
}

static ssize_t blk_mq_sysfs_dispatched_show(struct blk_mq_ctx *ctx, char *page)
{
    return sprintf(page, "%lu %lu\n", ctx->rq_dispatched[1], ctx->rq_dispatched[0]);
}

static ssize_t blk_mq_sysfs_merged_show(struct blk_mq_ctx *ctx, char *page)
{
    return sprintf(page, "%lu\n", ctx->rq_merged);
}

static ssize_t blk_mq_sysfs_completed_show(struct blk_mq_ctx *ctx, char *page)
{
    return sprintf(page, "%lu %lu\n", ctx->rq_completed[1], ctx->rq_completed[0]);
}

// A list of request addresses that never passes one page: it ends in "..."
// when the next line would not fit.
static ssize_t sysfs_list_show(char *page, struct list_head *list, const char *msg)
{
    char *start_page = page;
    page += sprintf(page, "%s:\n", msg);
    struct request *rq;
    list_for_each_entry(rq, list, queuelist) {
        const int rq_len = 2 * sizeof(rq) + 2;
        if (page - start_page + rq_len > (long)PAGE_SIZE - 1) {
            const int trunc_len = 5;
            if (page - start_page + trunc_len > (long)PAGE_SIZE - 1)
                page -= rq_len;
            page += sprintf(page, "\t...\n");
            break;
        }
        page += sprintf(page, "\t%p\n", rq);
    }
    return page - start_page;
}

static ssize_t blk_mq_sysfs_rq_list_show(struct blk_mq_ctx *ctx, char *page)
{
    vx::spin_guard guard(ctx->lock);
    return sysfs_list_show(page, &ctx->rq_list, "CTX pending");
}

static ssize_t blk_mq_hw_sysfs_queued_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    return sprintf(page, "%lu\n", hctx->queued);
}

static ssize_t blk_mq_hw_sysfs_run_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    return sprintf(page, "%lu\n", hctx->run);
}

static ssize_t blk_mq_hw_sysfs_dispatched_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    char *start_page = page;
    page += sprintf(page, "%8u\t%lu\n", 0U, hctx->dispatched[0]);
    for (int i = 1; i < BLK_MQ_MAX_DISPATCH_ORDER; i++) {
        unsigned long d = 1U << (i - 1);
        page += sprintf(page, "%8lu\t%lu\n", d, hctx->dispatched[i]);
    }
    return page - start_page;
}

static ssize_t blk_mq_hw_sysfs_rq_list_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    vx::spin_guard guard(hctx->lock);
    return sysfs_list_show(page, &hctx->dispatch, "HCTX pending");
}

static ssize_t blk_mq_hw_sysfs_tags_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    return blk_mq_tag_sysfs_show(hctx->tags, page);
}

static ssize_t blk_mq_hw_sysfs_active_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    return sprintf(page, "%u\n", atomic_read(&hctx->nr_active));
}

static ssize_t blk_mq_hw_sysfs_cpus_show(struct blk_mq_hw_ctx *hctx, char *page)
{
    unsigned int i;
    int first = 1;
    ssize_t ret = 0;
    blk_mq_disable_hotplug();
    for_each_cpu(i, &hctx->cpumask) {
        if (first)
            ret += sprintf(ret + page, "%u", i);
        else
            ret += sprintf(ret + page, ", %u", i);
        first = 0;
    }
    blk_mq_enable_hotplug();
    ret += sprintf(ret + page, "\n");
    return ret;
}

#define MQ_CTX_RO(_name, _file, _show) \
    static struct blk_mq_ctx_sysfs_entry blk_mq_sysfs_##_name = {{.name = _file, .mode = 0444}, _show, nullptr}
#define MQ_HW_RO(_name, _file, _show) \
    static struct blk_mq_hw_ctx_sysfs_entry blk_mq_hw_sysfs_##_name = {{.name = _file, .mode = 0444}, _show, nullptr}

MQ_CTX_RO(dispatched, "dispatched", blk_mq_sysfs_dispatched_show);
MQ_CTX_RO(merged, "merged", blk_mq_sysfs_merged_show);
MQ_CTX_RO(completed, "completed", blk_mq_sysfs_completed_show);
MQ_CTX_RO(rq_list, "rq_list", blk_mq_sysfs_rq_list_show);
MQ_HW_RO(queued, "queued", blk_mq_hw_sysfs_queued_show);
MQ_HW_RO(run, "run", blk_mq_hw_sysfs_run_show);
MQ_HW_RO(dispatched, "dispatched", blk_mq_hw_sysfs_dispatched_show);
MQ_HW_RO(pending, "pending", blk_mq_hw_sysfs_rq_list_show);
MQ_HW_RO(tags, "tags", blk_mq_hw_sysfs_tags_show);
MQ_HW_RO(cpus, "cpu_list", blk_mq_hw_sysfs_cpus_show);
MQ_HW_RO(active, "active", blk_mq_hw_sysfs_active_show);

static struct attribute *default_ctx_attrs[] = {
    &blk_mq_sysfs_dispatched.attr,
    &blk_mq_sysfs_merged.attr,
    &blk_mq_sysfs_completed.attr,
    &blk_mq_sysfs_rq_list.attr,
    nullptr,
};

static struct attribute *default_hw_ctx_attrs[] = {
    &blk_mq_hw_sysfs_queued.attr, &blk_mq_hw_sysfs_run.attr,    &blk_mq_hw_sysfs_dispatched.attr,
    &blk_mq_hw_sysfs_pending.attr, &blk_mq_hw_sysfs_tags.attr, &blk_mq_hw_sysfs_cpus.attr,
    &blk_mq_hw_sysfs_active.attr, nullptr,
};

static const struct sysfs_ops blk_mq_sysfs_ops = {.show = blk_mq_sysfs_show, .store = blk_mq_sysfs_store};
static const struct sysfs_ops blk_mq_hw_sysfs_ops = {.show = blk_mq_hw_sysfs_show, .store = blk_mq_hw_sysfs_store};

static struct kobj_type blk_mq_ktype = {
    .release = blk_mq_sysfs_release,
    .sysfs_ops = &blk_mq_sysfs_ops,
    .default_attrs = nullptr,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};
static struct kobj_type blk_mq_ctx_ktype = {
    .release = blk_mq_sysfs_release,
    .sysfs_ops = &blk_mq_sysfs_ops,
    .default_attrs = default_ctx_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};
static struct kobj_type blk_mq_hw_ktype = {
    .release = blk_mq_sysfs_release,
    .sysfs_ops = &blk_mq_hw_sysfs_ops,
    .default_attrs = default_hw_ctx_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

static void blk_mq_unregister_hctx(struct blk_mq_hw_ctx *hctx)
{
    if (!hctx->nr_ctx || !(hctx->flags & BLK_MQ_F_SYSFS_UP))
        return;
    struct blk_mq_ctx *ctx;
    unsigned int i;
    hctx_for_each_ctx(hctx, ctx, i) kobject_del(&ctx->kobj);
    kobject_del(&hctx->kobj);
}

static int blk_mq_register_hctx(struct blk_mq_hw_ctx *hctx)
{
    struct request_queue *q = hctx->queue;
    if (!hctx->nr_ctx || !(hctx->flags & BLK_MQ_F_SYSFS_UP))
        return 0;
    int ret = kobject_add(&hctx->kobj, &q->mq_kobj, "%u", hctx->queue_num);
    if (ret)
        return ret;
    struct blk_mq_ctx *ctx;
    unsigned int i;
    hctx_for_each_ctx(hctx, ctx, i) {
        ret = kobject_add(&ctx->kobj, &hctx->kobj, "cpu%u", ctx->cpu);
        if (ret)
            break;
    }
    return ret;
}

void blk_mq_unregister_disk(struct gendisk *disk)
{
    struct request_queue *q = disk->queue;
    struct blk_mq_hw_ctx *hctx;
    struct blk_mq_ctx *ctx;
    unsigned int i, j;
    queue_for_each_hw_ctx(q, hctx, i) {
        blk_mq_unregister_hctx(hctx);
        hctx_for_each_ctx(hctx, ctx, j) kobject_put(&ctx->kobj);
        kobject_put(&hctx->kobj);
    }
    kobject_uevent(&q->mq_kobj, KOBJ_REMOVE);
    kobject_del(&q->mq_kobj);
    kobject_put(&q->mq_kobj);
    kobject_put(&disk_to_dev(disk)->kobj);
}

static void blk_mq_sysfs_init(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    struct blk_mq_ctx *ctx;
    unsigned int i;
    kobject_init(&q->mq_kobj, &blk_mq_ktype);
    queue_for_each_hw_ctx(q, hctx, i) kobject_init(&hctx->kobj, &blk_mq_hw_ktype);
    queue_for_each_ctx(q, ctx, i) kobject_init(&ctx->kobj, &blk_mq_ctx_ktype);
}

int blk_mq_register_disk(struct gendisk *disk)
{
    struct device *dev = disk_to_dev(disk);
    struct request_queue *q = disk->queue;
    blk_mq_sysfs_init(q);
    int ret = kobject_add(&q->mq_kobj, kobject_get(&dev->kobj), "%s", "mq");
    if (ret < 0)
        return ret;
    kobject_uevent(&q->mq_kobj, KOBJ_ADD);
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) {
        hctx->flags |= BLK_MQ_F_SYSFS_UP;
        ret = blk_mq_register_hctx(hctx);
        if (ret)
            break;
    }
    if (ret) {
        blk_mq_unregister_disk(disk);
        return ret;
    }
    return 0;
}

void blk_mq_sysfs_unregister(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    queue_for_each_hw_ctx(q, hctx, i) blk_mq_unregister_hctx(hctx);
}

int blk_mq_sysfs_register(struct request_queue *q)
{
    struct blk_mq_hw_ctx *hctx;
    unsigned int i;
    int ret = 0;
    queue_for_each_hw_ctx(q, hctx, i) {
        ret = blk_mq_register_hctx(hctx);
        if (ret)
            break;
    }
    return ret;
}
