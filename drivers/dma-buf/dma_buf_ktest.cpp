/* DMA buffer sharing between two test drivers of the cases' own: an
 * exporter of two pages and an importer that attaches, maps, looks the
 * buffer up by descriptor and waits on its fences; reservation objects and
 * sequence-number fences. */
#include <vexlo/anon_inodes.h>
#include <vexlo/device.h>
#include <vexlo/dma-buf.h>
#include <vexlo/ktest.h>
#include <vexlo/mm_types.h>
#include <vexlo/poll.h>
#include <vexlo/printk.h>
#include <vexlo/seqno-fence.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

/* ---- a test exporter: two pages of its own ---- */

struct exp_buf {
    u8 *pages;
    struct sg_table sgt;
    int attaches, maps, mmaps, vmaps, vunmaps, released;
};

int exp_attach(struct dma_buf *d, struct device *dev, struct dma_buf_attachment *a)
{
    static_cast<exp_buf *>(d->priv)->attaches++;
    return 0;
}
void exp_detach(struct dma_buf *d, struct dma_buf_attachment *a) { static_cast<exp_buf *>(d->priv)->attaches--; }
struct sg_table *exp_map(struct dma_buf_attachment *a, int dir)
{
    auto *e = static_cast<exp_buf *>(a->dmabuf->priv);
    e->maps++;
    if (sg_alloc_table(&e->sgt, 1, GFP_KERNEL))
        return nullptr;
    sg_set_buf(e->sgt.sgl, e->pages, 8192);
    return &e->sgt;
}
void exp_unmap(struct dma_buf_attachment *a, struct sg_table *sgt, int dir)
{
    static_cast<exp_buf *>(a->dmabuf->priv)->maps--;
    sg_free_table(sgt);
}
void exp_release(struct dma_buf *d) { static_cast<exp_buf *>(d->priv)->released++; }
void *exp_kmap(struct dma_buf *d, unsigned long page) { return static_cast<exp_buf *>(d->priv)->pages + page * 4096; }
int exp_mmap(struct dma_buf *d, struct vm_area_struct *vma)
{
    static_cast<exp_buf *>(d->priv)->mmaps++;
    return 0;
}
void *exp_vmap(struct dma_buf *d)
{
    auto *e = static_cast<exp_buf *>(d->priv);
    e->vmaps++;
    return e->pages;
}
void exp_vunmap(struct dma_buf *d, void *p) { static_cast<exp_buf *>(d->priv)->vunmaps++; }

const struct dma_buf_ops exp_ops = {
    .attach = exp_attach,
    .detach = exp_detach,
    .map_dma_buf = exp_map,
    .unmap_dma_buf = exp_unmap,
    .release = exp_release,
    .kmap_atomic = exp_kmap,
    .kmap = exp_kmap,
    .mmap = exp_mmap,
    .vmap = exp_vmap,
    .vunmap = exp_vunmap,
};

/* ---- test fences ---- */

DEFINE_SPINLOCK(kt_fence_lock);
const char *kt_name(struct fence *f) { return "kt"; }
bool kt_enable(struct fence *f) { return true; }
const struct fence_ops kt_fence_ops = {
    .get_driver_name = kt_name,
    .get_timeline_name = kt_name,
    .enable_signaling = kt_enable,
    .wait = fence_default_wait,
};

struct fence *new_fence(unsigned context, unsigned seqno)
{
    auto *f = static_cast<struct fence *>(kzalloc(sizeof(struct fence), GFP_KERNEL));
    fence_init(f, &kt_fence_ops, &kt_fence_lock, context, seqno);
    return f;
}

void kt_release_dev(struct device *dev) {}

}  // namespace

KTEST(dma_buf, export_share_attach_and_map)
{
    static exp_buf e;
    memset(&e, 0, sizeof(e));
    e.pages = static_cast<u8 *>(kmalloc(8192, GFP_KERNEL));
    const struct dma_buf_export_info bad = {.exp_name = "kt", .ops = &exp_ops, .size = 8192};
    printk(KERN_INFO "ktest: # expect fault\n");
    KT_EXPECT_EQ(t, PTR_ERR(dma_buf_export(&bad)), -EINVAL);  // no private data: a warning
    printk(KERN_INFO "ktest: # expect fault end\n");
    const struct dma_buf_export_info info = {.exp_name = "kt", .ops = &exp_ops, .size = 8192, .flags = O_RDWR,
                                             .priv = &e};
    struct dma_buf *buf = dma_buf_export(&info);
    KT_EXPECT_TRUE(t, !IS_ERR(buf));
    if (IS_ERR(buf))
        return;

    // The second driver finds the buffer through the descriptor.
    int fd = dma_buf_fd(buf, O_CLOEXEC);
    KT_EXPECT_TRUE(t, fd >= 0);
    struct dma_buf *imported = dma_buf_get(fd);
    KT_EXPECT_TRUE(t, imported == buf);
    KT_EXPECT_EQ(t, PTR_ERR(dma_buf_get(9999)), -EBADF);

    // Another file's descriptor is refused and its reference kept intact.
    static const struct file_operations other_fops = {};
    struct file *other = anon_inode_getfile("kt-other", &other_fops, nullptr, O_RDONLY);
    int ofd = get_unused_fd_flags(0);
    fd_install(ofd, other);
    long before = atomic_long_read(&other->f_count);
    KT_EXPECT_EQ(t, PTR_ERR(dma_buf_get(ofd)), -EINVAL);
    KT_EXPECT_EQ(t, atomic_long_read(&other->f_count), before);
    (void)sys_close(ofd);

    // Seeking tells the size and nothing else.
    struct {
        loff_t off;
        int whence;
        loff_t want;
    } seeks[] = {{0, SEEK_END, 8192}, {0, SEEK_SET, 0}, {0, SEEK_CUR, -EINVAL}, {1, SEEK_END, -EINVAL}};
    for (auto &s : seeks)
        KT_EXPECT_EQ(t, buf->file->f_op->llseek(buf->file, s.off, s.whence), s.want);

    // Two importing devices attach and map.
    static struct device d1, d2;
    struct device *devs[] = {&d1, &d2};
    for (auto *d : devs) {
        memset(d, 0, sizeof(*d));
        device_initialize(d);
        d->release = kt_release_dev;
    }
    (void)dev_set_name(&d1, "kt-importer1");
    (void)dev_set_name(&d2, "kt-importer2");
    struct dma_buf_attachment *a1 = dma_buf_attach(imported, &d1);
    struct dma_buf_attachment *a2 = dma_buf_attach(imported, &d2);
    KT_EXPECT_EQ(t, e.attaches, 2);
    struct sg_table *sgt = dma_buf_map_attachment(a1, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(sgt) && sgt->sgl->length == 8192);
    if (!IS_ERR(sgt))
        dma_buf_unmap_attachment(a1, sgt, 0);
    KT_EXPECT_EQ(t, e.maps, 0);

    // What the exporter wrote, the importer reads through the kernel maps.
    e.pages[4096 + 5] = 0x5a;
    u8 *p = static_cast<u8 *>(dma_buf_kmap(imported, 1));
    KT_EXPECT_EQ(t, p[5], 0x5a);
    dma_buf_kunmap(imported, 1, p);
    void *v1 = dma_buf_vmap(imported);
    void *v2 = dma_buf_vmap(buf);
    KT_EXPECT_TRUE(t, v1 == v2 && v1 == e.pages);
    KT_EXPECT_EQ(t, e.vmaps, 1);
    dma_buf_vunmap(buf, v1);
    KT_EXPECT_EQ(t, e.vunmaps, 0);
    dma_buf_vunmap(imported, v2);
    KT_EXPECT_EQ(t, e.vunmaps, 1);

    // Mapping into an area of the importer's own: at most the two pages.
    struct vm_area_struct vma = {};
    vma.vm_start = 0x10000;
    vma.vm_end = 0x13000;
    KT_EXPECT_EQ(t, dma_buf_mmap(buf, &vma, 0), -EINVAL);
    KT_EXPECT_EQ(t, dma_buf_mmap(buf, &vma, ~0UL - 1), -EOVERFLOW);
    vma.vm_end = 0x12000;
    KT_EXPECT_EQ(t, dma_buf_mmap(buf, &vma, 0), 0);
    KT_EXPECT_EQ(t, e.mmaps, 1);
    KT_EXPECT_TRUE(t, vma.vm_file == buf->file);
    fput(vma.vm_file);

    dma_buf_detach(imported, a2);
    dma_buf_detach(buf, a1);
    KT_EXPECT_EQ(t, e.attaches, 0);
    dma_buf_put(imported);
    KT_EXPECT_EQ(t, e.released, 0);
    (void)sys_close(fd);  // the last reference
    KT_EXPECT_EQ(t, e.released, 1);
    kfree(e.pages);
}

KTEST(dma_buf, reservation_objects)
{
    static struct reservation_object obj;
    reservation_object_init(&obj);
    unsigned ctx = fence_context_alloc(8);
    struct fence *f[5];
    for (int i = 0; i < 5; i++)
        f[i] = new_fence(ctx + i, 1);

    KT_EXPECT_EQ(t, reservation_object_reserve_shared(&obj), 0);
    KT_EXPECT_EQ(t, obj.staged->shared_max, 4);
    for (int i = 0; i < 4; i++) {
        KT_EXPECT_EQ(t, reservation_object_reserve_shared(&obj), 0);
        reservation_object_add_shared_fence(&obj, f[i]);
    }
    KT_EXPECT_EQ(t, obj.fence->shared_count, 4);
    KT_EXPECT_EQ(t, reservation_object_reserve_shared(&obj), 0);
    KT_EXPECT_EQ(t, obj.staged->shared_max, 8);  // full: twice the room
    // A fence of a context already present replaces the old one.
    struct fence *again = new_fence(ctx + 1, 2);
    reservation_object_add_shared_fence(&obj, again);
    KT_EXPECT_EQ(t, obj.fence->shared_count, 4);
    KT_EXPECT_TRUE(t, obj.fence->shared[1] == again);

    KT_EXPECT_TRUE(t, !reservation_object_test_signaled_rcu(&obj, true));
    struct fence *excl;
    unsigned count;
    struct fence **shared;
    KT_EXPECT_EQ(t, reservation_object_get_fences_rcu(&obj, &excl, &count, &shared), 0);
    KT_EXPECT_EQ(t, count, 4);
    KT_EXPECT_TRUE(t, excl == nullptr);
    for (unsigned i = 0; i < count; i++)
        fence_put(shared[i]);
    kfree(shared);

    // The exclusive fence drops the shared ones: only it is looked at.
    reservation_object_add_excl_fence(&obj, f[4]);
    KT_EXPECT_EQ(t, obj.fence->shared_count, 0);
    KT_EXPECT_TRUE(t, !reservation_object_test_signaled_rcu(&obj, true));
    KT_EXPECT_EQ(t, reservation_object_wait_timeout_rcu(&obj, true, false, 1), 0);  // times out
    KT_EXPECT_EQ(t, fence_signal(f[4]), 0);
    KT_EXPECT_TRUE(t, reservation_object_test_signaled_rcu(&obj, true));
    KT_EXPECT_EQ(t, reservation_object_wait_timeout_rcu(&obj, true, false, 50), 50);  // nothing to wait for

    for (int i = 0; i < 5; i++)
        fence_put(f[i]);
    fence_put(again);
    reservation_object_fini(&obj);
}

KTEST(dma_buf, poll_waits_on_fences_and_seqno_fences)
{
    static exp_buf e;
    memset(&e, 0, sizeof(e));
    e.pages = static_cast<u8 *>(kmalloc(8192, GFP_KERNEL));
    const struct dma_buf_export_info info = {.exp_name = "kt-poll", .ops = &exp_ops, .size = 8192, .priv = &e};
    struct dma_buf *buf = dma_buf_export(&info);
    if (IS_ERR(buf))
        return ktest_fail(t, __FILE__, __LINE__, "export failed");
    poll_table pt = {.queue_fn = nullptr, .event_key = POLLIN | POLLOUT};
    struct file *file = buf->file;

    // No fences: readable and writable at once.
    KT_EXPECT_EQ(t, file->f_op->poll(file, &pt), POLLIN | POLLOUT);

    // An unsignalled exclusive fence: nothing yet, a callback armed with a
    // file reference; signalling reports the events and drops it.
    struct fence *w = new_fence(fence_context_alloc(1), 1);
    mutex_lock(&buf->resv->lock.base);
    reservation_object_add_excl_fence(buf->resv, w);
    mutex_unlock(&buf->resv->lock.base);
    long refs = atomic_long_read(&file->f_count);
    KT_EXPECT_EQ(t, file->f_op->poll(file, &pt), 0);
    KT_EXPECT_EQ(t, buf->cb_excl.active, POLLIN | POLLOUT);
    KT_EXPECT_EQ(t, atomic_long_read(&file->f_count), refs + 1);
    KT_EXPECT_EQ(t, file->f_op->poll(file, &pt), 0);  // already armed: no second reference
    KT_EXPECT_EQ(t, atomic_long_read(&file->f_count), refs + 1);
    KT_EXPECT_EQ(t, fence_signal(w), 0);
    KT_EXPECT_EQ(t, buf->cb_excl.active, 0);
    KT_EXPECT_EQ(t, atomic_long_read(&file->f_count), refs);
    KT_EXPECT_EQ(t, file->f_op->poll(file, &pt), POLLIN | POLLOUT);

    // A sequence-number fence holds its buffer until released.
    auto *sf = static_cast<struct seqno_fence *>(kzalloc(sizeof(struct seqno_fence), GFP_KERNEL));
    seqno_fence_init(sf, &kt_fence_lock, buf, 7, 16, 3, SEQNO_FENCE_WAIT_GEQUAL, &kt_fence_ops);
    KT_EXPECT_TRUE(t, to_seqno_fence(&sf->base) == sf);
    KT_EXPECT_TRUE(t, to_seqno_fence(w) == nullptr);
    KT_EXPECT_STREQ(t, sf->base.ops->get_driver_name(&sf->base), "kt");
    KT_EXPECT_TRUE(t, !fence_is_signaled(&sf->base));
    KT_EXPECT_EQ(t, atomic_long_read(&file->f_count), refs + 1);
    fence_put(&sf->base);
    KT_EXPECT_EQ(t, atomic_long_read(&file->f_count), refs);

    fence_put(w);
    dma_buf_put(buf);
    KT_EXPECT_EQ(t, e.released, 1);
    kfree(e.pages);
}
