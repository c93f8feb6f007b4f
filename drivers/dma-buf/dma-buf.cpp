// Shared DMA buffers: the exporter's buffer wrapped in a record with an
// anonymous file, so that it can travel as a descriptor; importers attach
// and map it; user space maps, sizes and polls it, polling waiting on the
// fences of the buffer's reservation object.
#include <vexlo/anon_inodes.h>
#include <vexlo/debugfs.h>
#include <vexlo/device.h>
#include <vexlo/printk.h>
#include <vexlo/dma-buf.h>
#include <vexlo/init.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/poll.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/seqcount.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

struct dma_buf_list {
    struct list_head head;
    struct mutex lock;  // guards head
};

struct dma_buf_list db_list;
struct dentry *dma_buf_debugfs_dir;

}  // namespace

extern "C" {

int dma_buf_release(struct inode *inode, struct file *file);
loff_t dma_buf_llseek(struct file *file, loff_t offset, int whence);
unsigned int dma_buf_poll(struct file *file, poll_table *poll);
int dma_buf_mmap_internal(struct file *file, struct vm_area_struct *vma);

const struct file_operations dma_buf_fops = {
    .llseek = dma_buf_llseek,
    .poll = dma_buf_poll,
    .mmap = dma_buf_mmap_internal,
    .release = dma_buf_release,
};

}  // extern "C"

namespace {

bool is_dma_buf_file(struct file *file) { return file->f_op == &dma_buf_fops; }

}  // namespace

extern "C" {

int dma_buf_release(struct inode *inode, struct file *file)
{
    if (!is_dma_buf_file(file))
        return -EINVAL;
    auto *dmabuf = static_cast<struct dma_buf *>(file->private_data);
    BUG_ON(dmabuf->vmapping_counter);
    // An armed poll callback holds a file reference, so none is left here.
    BUG_ON(dmabuf->cb_shared.active || dmabuf->cb_excl.active);
    dmabuf->ops->release(dmabuf);
    mutex_lock(&db_list.lock);
    list_del(&dmabuf->list_node);
    mutex_unlock(&db_list.lock);
    if (dmabuf->resv == reinterpret_cast<struct reservation_object *>(&dmabuf[1]))
        reservation_object_fini(dmabuf->resv);
    kfree(dmabuf);
    return 0;
}

int dma_buf_mmap_internal(struct file *file, struct vm_area_struct *vma)
{
    if (!is_dma_buf_file(file))
        return -EINVAL;
    auto *dmabuf = static_cast<struct dma_buf *>(file->private_data);
    if (vma->vm_pgoff + vma_pages(vma) > dmabuf->size >> PAGE_SHIFT)
        return -EINVAL;
    return dmabuf->ops->mmap(dmabuf, vma);
}

loff_t dma_buf_llseek(struct file *file, loff_t offset, int whence)
{
    if (!is_dma_buf_file(file))
        return -EBADF;
    auto *dmabuf = static_cast<struct dma_buf *>(file->private_data);
    if (whence == SEEK_END && offset == 0)
        return dmabuf->size;
    if (whence == SEEK_SET && offset == 0)
        return 0;
    return -EINVAL;
}

}  // extern "C"

namespace {

void dma_buf_poll_cb(struct fence *fence, struct fence_cb *cb)
{
    struct dma_buf_poll_cb_t *dcb = container_of(cb, struct dma_buf_poll_cb_t, cb);
    struct dma_buf *dmabuf = container_of(dcb->poll, struct dma_buf, poll);
    unsigned long flags;
    spin_lock_irqsave(&dcb->poll->lock, flags);
    __wake_up_locked_key(dcb->poll, TASK_NORMAL, reinterpret_cast<void *>(dcb->active));
    dcb->active = 0;
    spin_unlock_irqrestore(&dcb->poll->lock, flags);
    // The reference taken when the callback was armed kept the record alive
    // until now. A fence may signal with its lock held, where the release
    // cannot run: the last reference goes from a work item.
    if (!atomic_add_unless(&dmabuf->file->f_count, -1, 1))
        (void)schedule_work(&dcb->put_work);
}

void dma_buf_put_work(struct work_struct *work)
{
    struct dma_buf_poll_cb_t *dcb = container_of(work, struct dma_buf_poll_cb_t, put_work);
    struct dma_buf *dmabuf = container_of(dcb->poll, struct dma_buf, poll);
    fput(dmabuf->file);
}

// Arms a callback record: takes the file reference that keeps the buffer
// alive until the callback has run.
void arm_ref(struct dma_buf *dmabuf) { get_file(dmabuf->file); }

}  // namespace

extern "C" {

unsigned int dma_buf_poll(struct file *file, poll_table *poll)
{
    auto *dmabuf = static_cast<struct dma_buf *>(file->private_data);
    if (!dmabuf || !dmabuf->resv)
        return POLLERR;
    struct reservation_object *resv = dmabuf->resv;
    poll_wait(file, &dmabuf->poll, poll);
    unsigned long events = poll_requested_events(poll) & (POLLIN | POLLOUT);
    if (!events)
        return 0;

    struct reservation_object_list *fobj;
    struct fence *fence_excl;
    unsigned shared_count, seq;
retry:
    seq = raw_seqcount_begin(&resv->seq);
    rcu_read_lock();
    fobj = rcu_dereference(resv->fence);
    shared_count = fobj ? fobj->shared_count : 0;
    fence_excl = rcu_dereference(resv->fence_excl);
    if (read_seqcount_retry(&resv->seq, seq)) {
        rcu_read_unlock();
        goto retry;
    }

    if (fence_excl && (!(events & POLLOUT) || shared_count == 0)) {
        struct dma_buf_poll_cb_t *dcb = &dmabuf->cb_excl;
        unsigned long pevents = POLLIN;
        if (shared_count == 0)
            pevents |= POLLOUT;
        spin_lock_irq(&dmabuf->poll.lock);
        if (dcb->active) {
            dcb->active |= pevents;
            events &= ~pevents;
        } else {
            dcb->active = pevents;
        }
        spin_unlock_irq(&dmabuf->poll.lock);
        if (events & pevents) {
            if (!fence_get_rcu(fence_excl)) {
                events &= ~pevents;
                arm_ref(dmabuf);
                dma_buf_poll_cb(nullptr, &dcb->cb);
            } else {
                arm_ref(dmabuf);
                if (!fence_add_callback(fence_excl, &dcb->cb, dma_buf_poll_cb)) {
                    events &= ~pevents;
                    fence_put(fence_excl);
                } else {
                    // Already signalled: wake the others, report the events.
                    fence_put(fence_excl);
                    dma_buf_poll_cb(nullptr, &dcb->cb);
                }
            }
        }
    }

    if ((events & POLLOUT) && shared_count > 0) {
        struct dma_buf_poll_cb_t *dcb = &dmabuf->cb_shared;
        spin_lock_irq(&dmabuf->poll.lock);
        if (dcb->active)
            events &= ~POLLOUT;
        else
            dcb->active = POLLOUT;
        spin_unlock_irq(&dmabuf->poll.lock);
        if (events & POLLOUT) {
            arm_ref(dmabuf);
            unsigned i;
            for (i = 0; i < shared_count; ++i) {
                struct fence *fence = rcu_dereference(fobj->shared[i]);
                if (!fence_get_rcu(fence)) {
                    events &= ~POLLOUT;
                    i = ~0U;  // callback run below
                    break;
                }
                if (!fence_add_callback(fence, &dcb->cb, dma_buf_poll_cb)) {
                    fence_put(fence);
                    events &= ~POLLOUT;
                    break;
                }
                fence_put(fence);
            }
            if (i == shared_count || i == ~0U)
                dma_buf_poll_cb(nullptr, &dcb->cb);
        }
    }
    rcu_read_unlock();
    return events;
}

struct dma_buf *dma_buf_export(const struct dma_buf_export_info *exp_info)
{
    if (WARN_ON(!exp_info->priv || !exp_info->ops || !exp_info->ops->map_dma_buf || !exp_info->ops->unmap_dma_buf ||
                !exp_info->ops->release || !exp_info->ops->kmap_atomic || !exp_info->ops->kmap ||
                !exp_info->ops->mmap))
        return static_cast<struct dma_buf *>(ERR_PTR(-EINVAL));
    struct reservation_object *resv = exp_info->resv;
    // Without a given object one is embedded behind the record; otherwise
    // one spare byte, so the embedded position never equals the given one.
    size_t alloc_size = sizeof(struct dma_buf) + (resv ? 1 : sizeof(struct reservation_object));
    auto *dmabuf = static_cast<struct dma_buf *>(kzalloc(alloc_size, GFP_KERNEL));
    if (!dmabuf)
        return static_cast<struct dma_buf *>(ERR_PTR(-ENOMEM));
    dmabuf->priv = exp_info->priv;
    dmabuf->ops = exp_info->ops;
    dmabuf->size = exp_info->size;
    dmabuf->exp_name = exp_info->exp_name;
    init_waitqueue_head(&dmabuf->poll);
    dmabuf->cb_excl.poll = dmabuf->cb_shared.poll = &dmabuf->poll;
    dmabuf->cb_excl.active = dmabuf->cb_shared.active = 0;
    INIT_WORK(&dmabuf->cb_excl.put_work, dma_buf_put_work);
    INIT_WORK(&dmabuf->cb_shared.put_work, dma_buf_put_work);
    if (!resv) {
        resv = reinterpret_cast<struct reservation_object *>(&dmabuf[1]);
        reservation_object_init(resv);
    }
    dmabuf->resv = resv;
    struct file *file = anon_inode_getfile("dmabuf", &dma_buf_fops, dmabuf, exp_info->flags);
    if (IS_ERR(file)) {
        kfree(dmabuf);
        return static_cast<struct dma_buf *>(static_cast<void *>(file));
    }
    file->f_mode |= FMODE_LSEEK;
    dmabuf->file = file;
    mutex_init(&dmabuf->lock);
    INIT_LIST_HEAD(&dmabuf->attachments);
    mutex_lock(&db_list.lock);
    list_add(&dmabuf->list_node, &db_list.head);
    mutex_unlock(&db_list.lock);
    return dmabuf;
}

int dma_buf_fd(struct dma_buf *dmabuf, int flags)
{
    if (!dmabuf || !dmabuf->file)
        return -EINVAL;
    int fd = get_unused_fd_flags(flags);
    if (fd < 0)
        return fd;
    fd_install(fd, dmabuf->file);
    return fd;
}

struct dma_buf *dma_buf_get(int fd)
{
    struct file *file = fget(fd);
    if (!file)
        return static_cast<struct dma_buf *>(ERR_PTR(-EBADF));
    if (!is_dma_buf_file(file)) {
        fput(file);
        return static_cast<struct dma_buf *>(ERR_PTR(-EINVAL));
    }
    return static_cast<struct dma_buf *>(file->private_data);
}

void dma_buf_put(struct dma_buf *dmabuf)
{
    if (WARN_ON(!dmabuf || !dmabuf->file))
        return;
    fput(dmabuf->file);
}

struct dma_buf_attachment *dma_buf_attach(struct dma_buf *dmabuf, struct device *dev)
{
    if (WARN_ON(!dmabuf || !dev))
        return static_cast<struct dma_buf_attachment *>(ERR_PTR(-EINVAL));
    auto *attach = static_cast<struct dma_buf_attachment *>(kzalloc(sizeof(struct dma_buf_attachment), GFP_KERNEL));
    if (!attach)
        return static_cast<struct dma_buf_attachment *>(ERR_PTR(-ENOMEM));
    attach->dev = dev;
    attach->dmabuf = dmabuf;
    mutex_lock(&dmabuf->lock);
    if (dmabuf->ops->attach) {
        int ret = dmabuf->ops->attach(dmabuf, dev, attach);
        if (ret) {
            mutex_unlock(&dmabuf->lock);
            kfree(attach);
            return static_cast<struct dma_buf_attachment *>(ERR_PTR(ret));
        }
    }
    list_add(&attach->node, &dmabuf->attachments);
    mutex_unlock(&dmabuf->lock);
    return attach;
}

void dma_buf_detach(struct dma_buf *dmabuf, struct dma_buf_attachment *attach)
{
    if (WARN_ON(!dmabuf || !attach))
        return;
    mutex_lock(&dmabuf->lock);
    list_del(&attach->node);
    if (dmabuf->ops->detach)
        dmabuf->ops->detach(dmabuf, attach);
    mutex_unlock(&dmabuf->lock);
    kfree(attach);
}

struct sg_table *dma_buf_map_attachment(struct dma_buf_attachment *attach, int direction)
{
    if (WARN_ON(!attach || !attach->dmabuf))
        return static_cast<struct sg_table *>(ERR_PTR(-EINVAL));
    struct sg_table *sg_table = attach->dmabuf->ops->map_dma_buf(attach, direction);
    if (!sg_table)
        sg_table = static_cast<struct sg_table *>(ERR_PTR(-ENOMEM));
    return sg_table;
}

void dma_buf_unmap_attachment(struct dma_buf_attachment *attach, struct sg_table *sg_table, int direction)
{
    if (WARN_ON(!attach || !attach->dmabuf || !sg_table))
        return;
    attach->dmabuf->ops->unmap_dma_buf(attach, sg_table, direction);
}

int dma_buf_begin_cpu_access(struct dma_buf *dmabuf, size_t start, size_t len, int direction)
{
    if (WARN_ON(!dmabuf))
        return -EINVAL;
    return dmabuf->ops->begin_cpu_access ? dmabuf->ops->begin_cpu_access(dmabuf, start, len, direction) : 0;
}

void dma_buf_end_cpu_access(struct dma_buf *dmabuf, size_t start, size_t len, int direction)
{
    WARN_ON(!dmabuf);
    if (dmabuf && dmabuf->ops->end_cpu_access)
        dmabuf->ops->end_cpu_access(dmabuf, start, len, direction);
}

void *dma_buf_kmap_atomic(struct dma_buf *dmabuf, unsigned long page_num)
{
    if (WARN_ON(!dmabuf))
        return nullptr;
    return dmabuf->ops->kmap_atomic(dmabuf, page_num);
}

void dma_buf_kunmap_atomic(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr)
{
    if (WARN_ON(!dmabuf))
        return;
    if (dmabuf->ops->kunmap_atomic)
        dmabuf->ops->kunmap_atomic(dmabuf, page_num, vaddr);
}

void *dma_buf_kmap(struct dma_buf *dmabuf, unsigned long page_num)
{
    if (WARN_ON(!dmabuf))
        return nullptr;
    return dmabuf->ops->kmap(dmabuf, page_num);
}

void dma_buf_kunmap(struct dma_buf *dmabuf, unsigned long page_num, void *vaddr)
{
    if (WARN_ON(!dmabuf))
        return;
    if (dmabuf->ops->kunmap)
        dmabuf->ops->kunmap(dmabuf, page_num, vaddr);
}

int dma_buf_mmap(struct dma_buf *dmabuf, struct vm_area_struct *vma, unsigned long pgoff)
{
    if (WARN_ON(!dmabuf || !vma))
        return -EINVAL;
    if (pgoff + vma_pages(vma) < pgoff)
        return -EOVERFLOW;
    if (pgoff + vma_pages(vma) > dmabuf->size >> PAGE_SHIFT)
        return -EINVAL;
    get_file(dmabuf->file);
    struct file *oldfile = vma->vm_file;
    vma->vm_file = dmabuf->file;
    vma->vm_pgoff = pgoff;
    int ret = dmabuf->ops->mmap(dmabuf, vma);
    if (ret) {
        vma->vm_file = oldfile;
        fput(dmabuf->file);
    } else if (oldfile) {
        fput(oldfile);
    }
    return ret;
}

void *dma_buf_vmap(struct dma_buf *dmabuf)
{
    if (WARN_ON(!dmabuf))
        return nullptr;
    if (!dmabuf->ops->vmap)
        return nullptr;
    vx::mutex_guard g(dmabuf->lock);
    if (dmabuf->vmapping_counter) {
        dmabuf->vmapping_counter++;
        BUG_ON(!dmabuf->vmap_ptr);
        return dmabuf->vmap_ptr;
    }
    BUG_ON(dmabuf->vmap_ptr);
    void *ptr = dmabuf->ops->vmap(dmabuf);
    if (WARN_ON_ONCE(IS_ERR(ptr)))
        ptr = nullptr;
    if (!ptr)
        return nullptr;
    dmabuf->vmap_ptr = ptr;
    dmabuf->vmapping_counter = 1;
    return ptr;
}

void dma_buf_vunmap(struct dma_buf *dmabuf, void *vaddr)
{
    if (WARN_ON(!dmabuf))
        return;
    BUG_ON(!dmabuf->vmap_ptr);
    BUG_ON(dmabuf->vmapping_counter == 0);
    BUG_ON(dmabuf->vmap_ptr != vaddr);
    vx::mutex_guard g(dmabuf->lock);
    if (--dmabuf->vmapping_counter == 0) {
        if (dmabuf->ops->vunmap)
            dmabuf->ops->vunmap(dmabuf, vaddr);
        dmabuf->vmap_ptr = nullptr;
    }
}

int dma_buf_describe(struct seq_file *s)
{
    int ret = mutex_lock_interruptible(&db_list.lock);
    if (ret)
        return ret;
    seq_puts(s, "\nDma-buf Objects:\n");
    seq_puts(s, "size\tflags\tmode\tcount\texp_name\n");
    int count = 0;
    size_t size = 0;
    struct dma_buf *buf_obj;
    list_for_each_entry(buf_obj, &db_list.head, list_node)
    {
        if (mutex_lock_interruptible(&buf_obj->lock)) {
            seq_puts(s, "\tERROR locking buffer object: skipping\n");
            continue;
        }
        seq_printf(s, "%08zu\t%08x\t%08x\t%08ld\t%s\n", buf_obj->size, buf_obj->file->f_flags,
                   unsigned(buf_obj->file->f_mode), long(atomic_long_read(&buf_obj->file->f_count)),
                   buf_obj->exp_name);
        seq_puts(s, "\tAttached Devices:\n");
        int attach_count = 0;
        struct dma_buf_attachment *attach_obj;
        list_for_each_entry(attach_obj, &buf_obj->attachments, node)
        {
            seq_puts(s, "\t");
            seq_printf(s, "%s\n", dev_name(attach_obj->dev));
            attach_count++;
        }
        seq_printf(s, "Total %d devices attached\n\n", attach_count);
        count++;
        size += buf_obj->size;
        mutex_unlock(&buf_obj->lock);
    }
    seq_printf(s, "\nTotal %d objects, %zu bytes\n", count, size);
    mutex_unlock(&db_list.lock);
    return 0;
}

}  // extern "C"

namespace {

int dma_buf_show(struct seq_file *s, void *unused)
{
    auto func = reinterpret_cast<int (*)(struct seq_file *)>(s->private_);
    return func(s);
}

}  // namespace

extern "C" {

int dma_buf_debug_open(struct inode *inode, struct file *file)
{
    return single_open(file, dma_buf_show, inode->i_private);
}

const struct file_operations dma_buf_debug_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = dma_buf_debug_open,
    .release = single_release,
};

int dma_buf_debugfs_create_file(const char *name, int (*write)(struct seq_file *))
{
    struct dentry *d = debugfs_create_file(name, 0444, dma_buf_debugfs_dir, reinterpret_cast<void *>(write),
                                           &dma_buf_debug_fops);
    return IS_ERR(d) ? PTR_ERR(d) : (d ? 0 : -ENOMEM);
}

int dma_buf_init(void)
{
    mutex_init(&db_list.lock);
    INIT_LIST_HEAD(&db_list.head);
    struct dentry *d = debugfs_create_dir("dma_buf", nullptr);
    if (IS_ERR_OR_NULL(d))
        return 0;
    dma_buf_debugfs_dir = d;
    if (dma_buf_debugfs_create_file("bufinfo", dma_buf_describe))
        pr_debug("dma_buf: debugfs: failed to create node bufinfo\n");
    return 0;
}

void dma_buf_deinit(void) { debugfs_remove_recursive(dma_buf_debugfs_dir); }

}  // extern "C"

subsys_initcall(dma_buf_init);
