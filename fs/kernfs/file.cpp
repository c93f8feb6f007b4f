// Open attribute files of a kernfs tree: the per-open record, reads
// through the text generator or a plain read, bounded writes, change
// notification, and the bookkeeping of open files per node.
#include <vexlo/fsnotify_backend.h>
#include <asm/uaccess.h>
#include <crypto/internal/services.h>
#include <vexlo/bug.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/workqueue.h>
#include "kernfs_internal.h"

struct kernfs_open_node {
    atomic_t refcnt;
    atomic_t event;
    wait_queue_head_t poll;
    struct list_head files;  // of kernfs_open_file, under both open locks
};

namespace {

// The text state a seq_show writes into, with the open file it serves.
struct kernfs_seq {
    struct seq_file sf;
    struct kernfs_open_file *of;
};

}  // namespace

extern "C" {

static DEFINE_MUTEX(kernfs_open_file_mutex);
static DEFINE_SPINLOCK(kernfs_open_node_lock);
static DEFINE_SPINLOCK(kernfs_notify_lock);
#define KERNFS_NOTIFY_EOL (reinterpret_cast<struct kernfs_node *>(&kernfs_notify_list))
static struct kernfs_node *kernfs_notify_list = KERNFS_NOTIFY_EOL;

struct kernfs_open_file *kernfs_seq_of(struct seq_file *sf) { return container_of(sf, struct kernfs_seq, sf)->of; }

static struct kernfs_open_file *kernfs_of(struct file *file)
{
    return static_cast<struct kernfs_open_file *>(file->private_data);
}

static const struct kernfs_ops *kernfs_ops_of(struct kernfs_node *kn) { return kn->attr.ops; }

// Runs the node's text generator from the start into a buffer that grows
// until the whole text fits; the text is kept for the reads that follow.
static ssize_t kernfs_seq_fill(struct kernfs_open_file *of)
{
    const struct kernfs_ops *ops = kernfs_ops_of(of->kn);
    size_t size = PAGE_SIZE;
    for (;;) {
        char *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        struct kernfs_seq seq = {{buf, size, 0}, of};
        struct seq_file *sf = &seq.sf;
        ssize_t err = 0;
        mutex_lock(&of->mutex);
        if (!kernfs_get_active(of->kn)) {
            mutex_unlock(&of->mutex);
            kfree(buf);
            return -ENODEV;
        }
        loff_t pos = 0;
        void *v = ops->seq_start ? ops->seq_start(sf, &pos) : reinterpret_cast<void *>(1);
        while (v && !IS_ERR(v)) {
            of->event = of->kn->attr.open ? atomic_read(&of->kn->attr.open->event) : 0;
            err = ops->seq_show(sf, v);
            if (err < 0 || sf->count >= sf->size)
                break;
            if (ops->seq_next) {
                v = ops->seq_next(sf, v, &pos);
            } else {
                ++pos;
                v = nullptr;
            }
        }
        if (IS_ERR(v))
            err = PTR_ERR(v);
        if (ops->seq_stop)
            ops->seq_stop(sf, v);
        kernfs_put_active(of->kn);
        mutex_unlock(&of->mutex);
        if (err >= 0 && sf->count >= sf->size) {
            kfree(buf);
            size *= 2;
            continue;
        }
        if (err < 0) {
            kfree(buf);
            return err;
        }
        kfree(of->seq_buf);
        of->seq_buf = buf;
        of->seq_len = sf->count;
        return 0;
    }
}

static ssize_t kernfs_file_read_seq(struct kernfs_open_file *of, char *user_buf, size_t count, loff_t *ppos)
{
    if (*ppos == 0 || !of->seq_buf) {
        ssize_t err = kernfs_seq_fill(of);
        if (err)
            return err;
    }
    if (*ppos < 0)
        return -EINVAL;
    if (static_cast<size_t>(*ppos) >= of->seq_len)
        return 0;
    size_t n = min(count, of->seq_len - static_cast<size_t>(*ppos));
    if (copy_to_user(user_buf, of->seq_buf + *ppos, n))
        return -EFAULT;
    *ppos += n;
    return n;
}

static ssize_t kernfs_file_direct_read(struct kernfs_open_file *of, char *user_buf, size_t count,
                                       loff_t *ppos)
{
    ssize_t len = min_t(size_t, count, PAGE_SIZE);
    const struct kernfs_ops *ops;
    char *buf = of->prealloc_buf;
    if (!buf)
        buf = static_cast<char *>(kmalloc(len, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    mutex_lock(&of->mutex);
    if (!kernfs_get_active(of->kn)) {
        len = -ENODEV;
        mutex_unlock(&of->mutex);
        goto out_free;
    }
    of->event = of->kn->attr.open ? atomic_read(&of->kn->attr.open->event) : 0;
    ops = kernfs_ops_of(of->kn);
    len = ops->read ? ops->read(of, buf, len, *ppos) : -EINVAL;
    kernfs_put_active(of->kn);
    mutex_unlock(&of->mutex);
    if (len < 0)
        goto out_free;
    if (copy_to_user(user_buf, buf, len)) {
        len = -EFAULT;
        goto out_free;
    }
    *ppos += len;
out_free:
    if (buf != of->prealloc_buf)
        kfree(buf);
    return len;
}

static ssize_t kernfs_fop_read(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    struct kernfs_open_file *of = kernfs_of(file);
    if (of->kn->flags & KNODE_HAS_SEQ_SHOW)
        return kernfs_file_read_seq(of, user_buf, count, ppos);
    return kernfs_file_direct_read(of, user_buf, count, ppos);
}

static ssize_t kernfs_fop_write(struct file *file, const char *user_buf, size_t count, loff_t *ppos)
{
    struct kernfs_open_file *of = kernfs_of(file);
    const struct kernfs_ops *ops;
    size_t len;
    char *buf;
    if (of->atomic_write_len) {
        len = count;
        if (len > of->atomic_write_len)
            return -E2BIG;
    } else {
        len = min_t(size_t, count, PAGE_SIZE);
    }
    buf = of->prealloc_buf;
    if (!buf)
        buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    ssize_t ret;
    mutex_lock(&of->mutex);
    if (!kernfs_get_active(of->kn)) {
        mutex_unlock(&of->mutex);
        ret = -ENODEV;
        goto out_free;
    }
    if (copy_from_user(buf, user_buf, len)) {
        ret = -EFAULT;
        goto out_unlock;
    }
    buf[len] = '\0';
    ops = kernfs_ops_of(of->kn);
    ret = ops->write ? ops->write(of, buf, len, *ppos) : -EINVAL;
out_unlock:
    kernfs_put_active(of->kn);
    mutex_unlock(&of->mutex);
    if (ret > 0)
        *ppos += ret;
out_free:
    if (buf != of->prealloc_buf)
        kfree(buf);
    return ret;
}

static int kernfs_get_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
    struct kernfs_open_node *on, *new_on = nullptr;
retry:
    mutex_lock(&kernfs_open_file_mutex);
    spin_lock_irq(&kernfs_open_node_lock);
    if (!kn->attr.open && new_on) {
        kn->attr.open = new_on;
        new_on = nullptr;
    }
    on = kn->attr.open;
    if (on) {
        atomic_inc(&on->refcnt);
        list_add_tail(&of->list, &on->files);
    }
    spin_unlock_irq(&kernfs_open_node_lock);
    mutex_unlock(&kernfs_open_file_mutex);
    if (on) {
        kfree(new_on);
        return 0;
    }
    new_on = static_cast<struct kernfs_open_node *>(kmalloc(sizeof(*new_on), GFP_KERNEL));
    if (!new_on)
        return -ENOMEM;
    atomic_set(&new_on->refcnt, 0);
    atomic_set(&new_on->event, 1);
    init_waitqueue_head(&new_on->poll);
    INIT_LIST_HEAD(&new_on->files);
    goto retry;
}

static void kernfs_put_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
    struct kernfs_open_node *on = kn->attr.open;
    unsigned long flags;
    mutex_lock(&kernfs_open_file_mutex);
    spin_lock_irqsave(&kernfs_open_node_lock, flags);
    if (of)
        list_del(&of->list);
    if (atomic_dec_and_test(&on->refcnt))
        kn->attr.open = nullptr;
    else
        on = nullptr;
    spin_unlock_irqrestore(&kernfs_open_node_lock, flags);
    mutex_unlock(&kernfs_open_file_mutex);
    kfree(on);
}

static int kernfs_fop_open(struct inode *inode, struct file *file)
{
    struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
    struct kernfs_root *root = kernfs_root_of(kn);
    const struct kernfs_ops *ops;
    struct kernfs_open_file *of;
    bool has_read, has_write;
    int error = -EACCES;
    if (!kernfs_get_active(kn))
        return -ENODEV;
    ops = kernfs_ops_of(kn);
    has_read = ops->seq_show || ops->read || ops->mmap;
    has_write = ops->write || ops->mmap;
    if (root->flags & KROOT_EXTRA_OPEN_PERM_CHECK) {
        if ((file->f_mode & FMODE_WRITE) && (!(inode->i_mode & 0222) || !has_write))
            goto err_out;
        if ((file->f_mode & FMODE_READ) && (!(inode->i_mode & 0444) || !has_read))
            goto err_out;
    }
    error = -ENOMEM;
    of = static_cast<struct kernfs_open_file *>(kzalloc(sizeof(*of), GFP_KERNEL));
    if (!of)
        goto err_out;
    mutex_init(&of->mutex);
    of->kn = kn;
    of->file = file;
    of->atomic_write_len = ops->atomic_write_len;
    error = -EINVAL;
    if (ops->prealloc && ops->seq_show)
        goto err_free;
    if (ops->prealloc) {
        size_t len = of->atomic_write_len ? of->atomic_write_len : PAGE_SIZE;
        of->prealloc_buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
        error = -ENOMEM;
        if (!of->prealloc_buf)
            goto err_free;
    }
    file->private_data = of;
    error = kernfs_get_open_node(kn, of);
    if (error)
        goto err_free;
    kernfs_put_active(kn);
    return 0;
err_free:
    file->private_data = nullptr;
    kfree(of->prealloc_buf);
    kfree(of);
err_out:
    kernfs_put_active(kn);
    return error;
}

static int kernfs_fop_release(struct inode *inode, struct file *filp)
{
    struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
    struct kernfs_open_file *of = kernfs_of(filp);
    kernfs_put_open_node(kn, of);
    kfree(of->seq_buf);
    kfree(of->prealloc_buf);
    kfree(of);
    return 0;
}

const struct file_operations kernfs_file_fops = {
    .llseek = generic_file_llseek,
    .read = kernfs_fop_read,
    .write = kernfs_fop_write,
    .open = kernfs_fop_open,
    .release = kernfs_fop_release,
};

// Mappings of attribute files are made by no one yet: no memory area can
// reach them, so there is nothing to take down.
void kernfs_unmap_bin_file(struct kernfs_node *kn) {}

// Watchers of the file in every mount of its tree, and of its directory,
// learn that the contents changed.
static void kernfs_notify_watchers(struct kernfs_node *kn)
{
    struct kernfs_root *root = kernfs_root_of(kn);
    vx::mutex_guard g(kernfs_mutex);
    struct kernfs_super_info *info;
    list_for_each_entry(info, &root->supers, node) {
        struct inode *inode = ilookup(info->sb, kn->ino);
        if (!inode)
            continue;
        struct inode *p_inode = kn->parent ? ilookup(info->sb, kn->parent->ino) : nullptr;
        if (p_inode) {
            fsnotify(p_inode, FSN_MODIFY | FSN_EVENT_ON_CHILD, inode, FSN_DATA_INODE,
                     reinterpret_cast<const unsigned char *>(kn->name), 0);
            iput(p_inode);
        }
        fsnotify(inode, FSN_MODIFY, inode, FSN_DATA_INODE, nullptr, 0);
        iput(inode);
    }
}

static void kernfs_notify_workfn(struct work_struct *work)
{
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&kernfs_notify_lock, flags);
        struct kernfs_node *kn = kernfs_notify_list;
        if (kn == KERNFS_NOTIFY_EOL) {
            spin_unlock_irqrestore(&kernfs_notify_lock, flags);
            return;
        }
        kernfs_notify_list = kn->attr.notify_next;
        kn->attr.notify_next = nullptr;
        spin_unlock_irqrestore(&kernfs_notify_lock, flags);
        spin_lock_irqsave(&kernfs_open_node_lock, flags);
        struct kernfs_open_node *on = kn->attr.open;
        if (on) {
            atomic_inc(&on->event);
            wake_up_interruptible_all(&on->poll);
        }
        spin_unlock_irqrestore(&kernfs_open_node_lock, flags);
        kernfs_notify_watchers(kn);
        kernfs_put(kn);
    }
}

static struct work_struct kernfs_notify_work;

void kernfs_file_init(void) { INIT_WORK(&kernfs_notify_work, kernfs_notify_workfn); }

void kernfs_notify(struct kernfs_node *kn)
{
    if (WARN_ON(kernfs_type(kn) != KNODE_FILE))
        return;
    unsigned long flags;
    spin_lock_irqsave(&kernfs_notify_lock, flags);
    if (!kn->attr.notify_next) {
        kernfs_get(kn);
        kn->attr.notify_next = kernfs_notify_list;
        kernfs_notify_list = kn;
        schedule_work(&kernfs_notify_work);
    }
    spin_unlock_irqrestore(&kernfs_notify_lock, flags);
}

struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode,
                                         loff_t size, const struct kernfs_ops *ops, void *priv,
                                         const void *ns)
{
    unsigned flags = KNODE_FILE;
    struct kernfs_node *kn = kernfs_new_node(parent, name, (mode & 07777) | S_IFREG, flags);
    if (!kn)
        return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));
    kn->attr.ops = ops;
    kn->attr.size = size;
    kn->ns = ns;
    kn->priv = priv;
    if (ops->seq_show)
        kn->flags |= KNODE_HAS_SEQ_SHOW;
    if (ops->mmap)
        kn->flags |= KNODE_HAS_MMAP;
    int rc = kernfs_add_one(kn);
    if (rc) {
        kernfs_put(kn);
        return static_cast<struct kernfs_node *>(ERR_PTR(rc));
    }
    return kn;
}

}  // extern "C"
