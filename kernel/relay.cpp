// Relay channels: clients write records into per-processor rings of
// sub-buffers; readers take them through the buffer files the client
// creates (read, poll, splice, mmap).
#include <vexlo/cpu.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/math64.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/module.h>
#include <vexlo/mutex.h>
#include <vexlo/pipe_fs_i.h>
#include <vexlo/poll.h>
#include <vexlo/printk.h>
#include <vexlo/relay.h>
#include <vexlo/slab.h>
#include <vexlo/splice.h>
#include <vexlo/sprintf.h>
#include <asm/uaccess.h>
#include <vexlo/vmalloc.h>

extern "C" {

static LIST_HEAD(relay_channels);
static DEFINE_MUTEX(relay_channels_mutex);

/* ---- Default callbacks ---- */

int relay_buf_full(struct rchan_buf *buf)
{
    size_t ready = buf->subbufs_produced - buf->subbufs_consumed;
    return ready >= buf->chan->n_subbufs;
}
EXPORT_SYMBOL(relay_buf_full);

// A full buffer stops the writer rather than overwrite unread data.
static int subbuf_start_default_callback(struct rchan_buf *buf, void *, void *, size_t)
{
    return relay_buf_full(buf) ? 0 : 1;
}
static void buf_mapped_default_callback(struct rchan_buf *, struct file *) {}
static void buf_unmapped_default_callback(struct rchan_buf *, struct file *) {}
static struct dentry *create_buf_file_default_callback(const char *, struct dentry *, umode_t, struct rchan_buf *,
                                                       int *)
{
    return nullptr;
}
static int remove_buf_file_default_callback(struct dentry *) { return -EINVAL; }

static struct rchan_callbacks default_channel_callbacks = {
    .subbuf_start = subbuf_start_default_callback,
    .buf_mapped = buf_mapped_default_callback,
    .buf_unmapped = buf_unmapped_default_callback,
    .create_buf_file = create_buf_file_default_callback,
    .remove_buf_file = remove_buf_file_default_callback,
};

static void setup_callbacks(struct rchan *chan, struct rchan_callbacks *cb)
{
    if (!cb) {
        chan->cb = &default_channel_callbacks;
        return;
    }
    if (!cb->subbuf_start)
        cb->subbuf_start = subbuf_start_default_callback;
    if (!cb->buf_mapped)
        cb->buf_mapped = buf_mapped_default_callback;
    if (!cb->buf_unmapped)
        cb->buf_unmapped = buf_unmapped_default_callback;
    if (!cb->create_buf_file)
        cb->create_buf_file = create_buf_file_default_callback;
    if (!cb->remove_buf_file)
        cb->remove_buf_file = remove_buf_file_default_callback;
    chan->cb = cb;
}

/* ---- Buffers ---- */

static void *relay_alloc_buf(struct rchan_buf *buf, size_t *size)
{
    unsigned int n_pages = (unsigned int)(PAGE_ALIGN(*size) >> PAGE_SHIFT);
    size_t array_size = n_pages * sizeof(struct page *);
    buf->page_array = static_cast<struct page **>(array_size <= PAGE_SIZE ? kzalloc(array_size, GFP_KERNEL)
                                                                          : vzalloc(array_size));
    if (!buf->page_array)
        return nullptr;
    unsigned int i;
    for (i = 0; i < n_pages; i++) {
        buf->page_array[i] = alloc_page(GFP_KERNEL);
        if (!buf->page_array[i])
            goto depopulate;
        set_page_private(buf->page_array[i], (unsigned long)buf);
    }
    {
        void *mem = vmap(buf->page_array, n_pages, VM_MAP, PAGE_KERNEL);
        if (!mem)
            goto depopulate;
        memset(mem, 0, *size);
        buf->page_count = n_pages;
        return mem;
    }
depopulate:
    for (unsigned int j = 0; j < i; j++)
        __free_page(buf->page_array[j]);
    kvfree(buf->page_array);
    buf->page_array = nullptr;
    return nullptr;
}

static void relay_destroy_channel(struct kref *kref)
{
    kfree(container_of(kref, struct rchan, kref));
}

static void relay_destroy_buf(struct rchan_buf *buf)
{
    struct rchan *chan = buf->chan;
    if (buf->start) {
        vunmap(buf->start);
        for (unsigned int i = 0; i < buf->page_count; i++)
            __free_page(buf->page_array[i]);
        kvfree(buf->page_array);
    }
    chan->buf[buf->cpu] = nullptr;
    kfree(buf->padding);
    kfree(buf);
    kref_put(&chan->kref, relay_destroy_channel);
}

static void relay_remove_buf(struct kref *kref)
{
    relay_destroy_buf(container_of(kref, struct rchan_buf, kref));
}

static struct rchan_buf *relay_create_buf(struct rchan *chan)
{
    if (chan->n_subbufs >= (1UL << 30))
        return nullptr;
    auto *buf = static_cast<struct rchan_buf *>(kzalloc(sizeof(struct rchan_buf), GFP_KERNEL));
    if (!buf)
        return nullptr;
    buf->padding = static_cast<size_t *>(kmalloc(chan->n_subbufs * sizeof(size_t), GFP_KERNEL));
    if (!buf->padding)
        goto free_buf;
    buf->start = relay_alloc_buf(buf, &chan->alloc_size);
    if (!buf->start)
        goto free_buf;
    buf->chan = chan;
    kref_get(&chan->kref);
    return buf;
free_buf:
    kfree(buf->padding);
    kfree(buf);
    return nullptr;
}

static void wakeup_readers(unsigned long data)
{
    struct rchan_buf *buf = reinterpret_cast<struct rchan_buf *>(data);
    wake_up_interruptible(&buf->read_wait);
}

static void __relay_reset(struct rchan_buf *buf, unsigned int init)
{
    if (init) {
        init_waitqueue_head(&buf->read_wait);
        kref_init(&buf->kref);
        setup_timer(&buf->timer, wakeup_readers, (unsigned long)buf);
    } else {
        del_timer_sync(&buf->timer);
    }
    buf->subbufs_produced = 0;
    buf->subbufs_consumed = 0;
    buf->bytes_consumed = 0;
    buf->finalized = 0;
    buf->data = buf->start;
    buf->offset = 0;
    for (size_t i = 0; i < buf->chan->n_subbufs; i++)
        buf->padding[i] = 0;
    buf->chan->cb->subbuf_start(buf, buf->data, nullptr, 0);
}

void relay_reset(struct rchan *chan)
{
    if (!chan)
        return;
    if (chan->is_global && chan->buf[0]) {
        __relay_reset(chan->buf[0], 0);
        return;
    }
    vx::mutex_guard g(relay_channels_mutex);
    unsigned int i;
    for_each_possible_cpu(i) if (chan->buf[i]) __relay_reset(chan->buf[i], 0);
}
EXPORT_SYMBOL_GPL(relay_reset);

static inline void relay_set_buf_dentry(struct rchan_buf *buf, struct dentry *dentry)
{
    buf->dentry = dentry;
    i_size_write(d_inode(buf->dentry), (loff_t)buf->early_bytes);
}

static struct dentry *relay_create_buf_file(struct rchan *chan, struct rchan_buf *buf, unsigned int cpu)
{
    char *tmpname = static_cast<char *>(kzalloc(NAME_MAX + 1, GFP_KERNEL));
    if (!tmpname)
        return nullptr;
    snprintf(tmpname, NAME_MAX, "%s%d", chan->base_filename, cpu);
    struct dentry *dentry =
        chan->cb->create_buf_file(tmpname, chan->parent, S_IRUSR, buf, &chan->is_global);
    kfree(tmpname);
    return dentry;
}

static struct rchan_buf *relay_open_buf(struct rchan *chan, unsigned int cpu)
{
    if (chan->is_global)
        return chan->buf[0];
    struct rchan_buf *buf = relay_create_buf(chan);
    if (!buf)
        return nullptr;
    // Set before anything can fail: destroying the buffer clears the
    // channel's slot of its processor, which must not be another's.
    buf->cpu = cpu;
    if (chan->has_base_filename) {
        struct dentry *dentry = relay_create_buf_file(chan, buf, cpu);
        if (!dentry) {
            relay_destroy_buf(buf);
            return nullptr;
        }
        relay_set_buf_dentry(buf, dentry);
    }
    buf->cpu = cpu;
    __relay_reset(buf, 1);
    if (chan->is_global) {
        chan->buf[0] = buf;
        buf->cpu = 0;
    }
    return buf;
}

static void relay_close_buf(struct rchan_buf *buf)
{
    buf->finalized = 1;
    del_timer_sync(&buf->timer);
    buf->chan->cb->remove_buf_file(buf->dentry);
    kref_put(&buf->kref, relay_remove_buf);
}

/* ---- Channels ---- */

struct rchan *relay_open(const char *base_filename, struct dentry *parent, size_t subbuf_size, size_t n_subbufs,
                         struct rchan_callbacks *cb, void *private_data)
{
    if (!subbuf_size || !n_subbufs)
        return nullptr;
    if (subbuf_size > UINT_MAX / n_subbufs)
        return nullptr;
    auto *chan = static_cast<struct rchan *>(kzalloc(sizeof(struct rchan), GFP_KERNEL));
    if (!chan)
        return nullptr;
    chan->version = RELAYFS_CHANNEL_VERSION;
    chan->n_subbufs = n_subbufs;
    chan->subbuf_size = subbuf_size;
    chan->alloc_size = PAGE_ALIGN(subbuf_size * n_subbufs);
    chan->parent = parent;
    chan->private_data = private_data;
    if (base_filename) {
        chan->has_base_filename = 1;
        strlcpy(chan->base_filename, base_filename, sizeof(chan->base_filename));
    }
    setup_callbacks(chan, cb);
    kref_init(&chan->kref);

    vx::mutex_guard g(relay_channels_mutex);
    unsigned int i;
    for_each_online_cpu(i)
    {
        chan->buf[i] = relay_open_buf(chan, i);
        if (!chan->buf[i]) {
            unsigned int j;
            for_each_possible_cpu(j) if (chan->buf[j]) relay_close_buf(chan->buf[j]);
            kref_put(&chan->kref, relay_destroy_channel);
            return nullptr;
        }
    }
    list_add(&chan->list, &relay_channels);
    return chan;
}
EXPORT_SYMBOL_GPL(relay_open);

struct rchan_percpu_buf_dispatcher {
    struct rchan_buf *buf;
    struct dentry *dentry;
};

// Attaches the file on the buffer's own processor, where its writer runs.
static void __relay_set_buf_dentry(void *info)
{
    auto *p = static_cast<struct rchan_percpu_buf_dispatcher *>(info);
    relay_set_buf_dentry(p->buf, p->dentry);
}

int relay_late_setup_files(struct rchan *chan, const char *base_filename, struct dentry *parent)
{
    if (!chan || !base_filename)
        return -EINVAL;
    strlcpy(chan->base_filename, base_filename, sizeof(chan->base_filename));
    vx::mutex_guard g(relay_channels_mutex);
    if (chan->has_base_filename)
        return -EEXIST;
    chan->has_base_filename = 1;
    chan->parent = parent;
    int err = 0;
    unsigned int i;
    for_each_online_cpu(i)
    {
        if (!chan->buf[i]) {
            WARN_ONCE(1, KERN_ERR "CPU has no buffer!\n");
            err = -EINVAL;
            break;
        }
        // The file is made where sleeping is allowed; only the attach runs
        // on the buffer's own processor.
        struct dentry *dentry = relay_create_buf_file(chan, chan->buf[i], i);
        if (!dentry) {
            err = -EINVAL;
            break;
        }
        unsigned int curr_cpu = get_cpu();
        if (curr_cpu == i) {
            unsigned long flags;
            local_irq_save(flags);
            relay_set_buf_dentry(chan->buf[i], dentry);
            local_irq_restore(flags);
        } else {
            struct rchan_percpu_buf_dispatcher disp = {chan->buf[i], dentry};
            err = smp_call_function_single((int)i, __relay_set_buf_dentry, &disp, 1);
        }
        put_cpu();
        if (err)
            break;
    }
    return err;
}
EXPORT_SYMBOL_GPL(relay_late_setup_files);

size_t relay_switch_subbuf(struct rchan_buf *buf, size_t length)
{
    if (length > buf->chan->subbuf_size)
        goto toobig;
    if (buf->offset != buf->chan->subbuf_size + 1) {
        buf->prev_padding = buf->chan->subbuf_size - buf->offset;
        size_t old_subbuf = buf->subbufs_produced % buf->chan->n_subbufs;
        buf->padding[old_subbuf] = buf->prev_padding;
        buf->subbufs_produced++;
        if (buf->dentry)
            d_inode(buf->dentry)->i_size += (loff_t)(buf->chan->subbuf_size - buf->padding[old_subbuf]);
        else
            buf->early_bytes += buf->chan->subbuf_size - buf->padding[old_subbuf];
        smp_mb();
        // Readers are woken from a timer: the writer may hold any lock.
        if (waitqueue_active(&buf->read_wait))
            mod_timer(&buf->timer, jiffies + 1);
    }
    {
        void *old = buf->data;
        size_t new_subbuf = buf->subbufs_produced % buf->chan->n_subbufs;
        void *next = static_cast<char *>(buf->start) + new_subbuf * buf->chan->subbuf_size;
        buf->offset = 0;
        if (!buf->chan->cb->subbuf_start(buf, next, old, buf->prev_padding)) {
            buf->offset = buf->chan->subbuf_size + 1;
            return 0;
        }
        buf->data = next;
        buf->padding[new_subbuf] = 0;
        if (buf->offset + length > buf->chan->subbuf_size)
            goto toobig;
        return length;
    }
toobig:
    buf->chan->last_toobig = length;
    return 0;
}
EXPORT_SYMBOL_GPL(relay_switch_subbuf);

void relay_subbufs_consumed(struct rchan *chan, unsigned int cpu, size_t subbufs_consumed)
{
    if (!chan || cpu >= RELAY_NR_BUFS || !chan->buf[cpu] || subbufs_consumed > chan->n_subbufs)
        return;
    struct rchan_buf *buf = chan->buf[cpu];
    if (subbufs_consumed > buf->subbufs_produced - buf->subbufs_consumed)
        buf->subbufs_consumed = buf->subbufs_produced;
    else
        buf->subbufs_consumed += subbufs_consumed;
}
EXPORT_SYMBOL_GPL(relay_subbufs_consumed);

void relay_close(struct rchan *chan)
{
    if (!chan)
        return;
    {
        vx::mutex_guard g(relay_channels_mutex);
        if (chan->is_global && chan->buf[0]) {
            relay_close_buf(chan->buf[0]);
        } else {
            unsigned int i;
            for_each_possible_cpu(i) if (chan->buf[i]) relay_close_buf(chan->buf[i]);
        }
        if (chan->last_toobig)
            printk(KERN_WARNING "relay: one or more items not logged [item size (%zd) > sub-buffer size (%zd)]\n",
                   chan->last_toobig, chan->subbuf_size);
        list_del(&chan->list);
    }
    kref_put(&chan->kref, relay_destroy_channel);
}
EXPORT_SYMBOL_GPL(relay_close);

void relay_flush(struct rchan *chan)
{
    if (!chan)
        return;
    if (chan->is_global && chan->buf[0]) {
        relay_switch_subbuf(chan->buf[0], 0);
        return;
    }
    vx::mutex_guard g(relay_channels_mutex);
    unsigned int i;
    for_each_possible_cpu(i) if (chan->buf[i]) relay_switch_subbuf(chan->buf[i], 0);
}
EXPORT_SYMBOL_GPL(relay_flush);

/* ---- Processor hotplug ---- */

static int relay_hotcpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    unsigned int hotcpu = (unsigned int)(unsigned long)hcpu;
    switch (action) {
    case CPU_UP_PREPARE:
    case CPU_UP_PREPARE | CPU_TASKS_FROZEN: {
        vx::mutex_guard g(relay_channels_mutex);
        struct rchan *chan;
        list_for_each_entry(chan, &relay_channels, list)
        {
            if (chan->buf[hotcpu])
                continue;
            chan->buf[hotcpu] = relay_open_buf(chan, hotcpu);
            if (!chan->buf[hotcpu]) {
                printk(KERN_ERR "relay_hotcpu_callback: cpu %d buffer creation failed\n", hotcpu);
                return notifier_from_errno(-ENOMEM);
            }
        }
        break;
    }
    default:
        break;
    }
    return NOTIFY_OK;
}

static struct notifier_block relay_hotcpu_nb = {.notifier_call = relay_hotcpu_callback};

static int __init relay_init(void)
{
    register_cpu_notifier(&relay_hotcpu_nb);
    return 0;
}
early_initcall(relay_init);

/* ---- Buffer files ---- */

static int relay_file_open(struct inode *inode, struct file *filp)
{
    auto *buf = static_cast<struct rchan_buf *>(inode->i_private);
    kref_get(&buf->kref);
    filp->private_data = buf;
    return nonseekable_open(inode, filp);
}

static void relay_file_mmap_close(struct vm_area_struct *vma)
{
    auto *buf = static_cast<struct rchan_buf *>(vma->vm_private_data);
    buf->chan->cb->buf_unmapped(buf, vma->vm_file);
}

static int relay_buf_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    auto *buf = static_cast<struct rchan_buf *>(vma->vm_private_data);
    if (!buf)
        return VM_FAULT_OOM;
    struct page *page = vmalloc_to_page(static_cast<char *>(buf->start) + (vmf->pgoff << PAGE_SHIFT));
    if (!page)
        return VM_FAULT_SIGBUS;
    get_page(page);
    vmf->page = page;
    return 0;
}

static const struct vm_operations_struct relay_file_mmap_ops = {
    .close = relay_file_mmap_close,
    .fault = relay_buf_fault,
};

static int relay_file_mmap(struct file *filp, struct vm_area_struct *vma)
{
    auto *buf = static_cast<struct rchan_buf *>(filp->private_data);
    if (!buf)
        return -EBADF;
    unsigned long length = vma->vm_end - vma->vm_start;
    if (length != (unsigned long)buf->chan->alloc_size)
        return -EINVAL;
    vma->vm_ops = &relay_file_mmap_ops;
    vma->vm_flags |= VM_DONTEXPAND;
    vma->vm_private_data = buf;
    buf->chan->cb->buf_mapped(buf, filp);
    return 0;
}

static unsigned int relay_file_poll(struct file *filp, poll_table *wait)
{
    auto *buf = static_cast<struct rchan_buf *>(filp->private_data);
    unsigned int mask = 0;
    if (buf->finalized)
        return POLLERR;
    if (filp->f_mode & FMODE_READ) {
        poll_wait(filp, &buf->read_wait, wait);
        if (buf->subbufs_produced != buf->subbufs_consumed)
            mask |= POLLIN | POLLRDNORM;
    }
    return mask;
}

static int relay_file_release(struct inode *, struct file *filp)
{
    auto *buf = static_cast<struct rchan_buf *>(filp->private_data);
    kref_put(&buf->kref, relay_remove_buf);
    return 0;
}

// Moves the consumption point by bytes_consumed bytes.
static void relay_file_read_consume(struct rchan_buf *buf, size_t read_pos, size_t bytes_consumed)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    if (buf->subbufs_produced == buf->subbufs_consumed && buf->offset == buf->bytes_consumed)
        return;
    if (buf->bytes_consumed + bytes_consumed > subbuf_size) {
        relay_subbufs_consumed(buf->chan, buf->cpu, 1);
        buf->bytes_consumed = 0;
    }
    buf->bytes_consumed += bytes_consumed;
    size_t read_subbuf = read_pos ? read_pos / subbuf_size : buf->subbufs_consumed % n_subbufs;
    if (buf->bytes_consumed + buf->padding[read_subbuf] == subbuf_size) {
        if ((read_subbuf == buf->subbufs_produced % n_subbufs) && (buf->offset == subbuf_size))
            return;
        relay_subbufs_consumed(buf->chan, buf->cpu, 1);
        buf->bytes_consumed = 0;
    }
}

static int relay_file_read_avail(struct rchan_buf *buf, size_t read_pos)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    size_t produced = buf->subbufs_produced;
    size_t consumed = buf->subbufs_consumed;
    relay_file_read_consume(buf, read_pos, 0);
    consumed = buf->subbufs_consumed;
    if (buf->offset == subbuf_size + 1)
        return produced != consumed;
    if (produced - consumed >= n_subbufs) {
        consumed = produced - n_subbufs + 1;
        buf->subbufs_consumed = consumed;
        buf->bytes_consumed = 0;
    }
    produced = (produced % n_subbufs) * subbuf_size + buf->offset;
    consumed = (consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
    if (consumed > produced)
        produced += n_subbufs * subbuf_size;
    if (consumed == produced) {
        if (buf->offset == subbuf_size && buf->subbufs_produced > buf->subbufs_consumed)
            return 1;
        return 0;
    }
    return 1;
}

static size_t relay_file_read_subbuf_avail(size_t read_pos, struct rchan_buf *buf)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t write_subbuf = (static_cast<char *>(buf->data) - static_cast<char *>(buf->start)) / subbuf_size;
    size_t read_offset = read_pos % subbuf_size;
    size_t read_subbuf = read_pos / subbuf_size;
    size_t padding = buf->padding[read_subbuf];
    size_t avail;
    if (read_subbuf == write_subbuf) {
        size_t written = min(buf->offset, subbuf_size);  // a stopped writer is past the end
        if (read_offset + padding < written)
            avail = written - (read_offset + padding);
        else
            avail = 0;
    } else {
        avail = (subbuf_size - padding) - read_offset;
    }
    return avail;
}

static size_t relay_file_read_start_pos(size_t read_pos, struct rchan_buf *buf)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    size_t consumed = buf->subbufs_consumed % n_subbufs;
    if (!read_pos)
        read_pos = consumed * subbuf_size + buf->bytes_consumed;
    size_t read_subbuf = read_pos / subbuf_size;
    size_t padding = buf->padding[read_subbuf];
    size_t padding_start = (read_subbuf + 1) * subbuf_size - padding;
    size_t padding_end = (read_subbuf + 1) * subbuf_size;
    if (read_pos >= padding_start && read_pos < padding_end) {
        read_subbuf = (read_subbuf + 1) % n_subbufs;
        read_pos = read_subbuf * subbuf_size;
    }
    return read_pos;
}

static size_t relay_file_read_end_pos(struct rchan_buf *buf, size_t read_pos, size_t count)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    size_t read_subbuf = read_pos / subbuf_size;
    size_t padding = buf->padding[read_subbuf];
    size_t end_pos;
    if (read_pos % subbuf_size + count + padding == subbuf_size)
        end_pos = (read_subbuf + 1) * subbuf_size;
    else
        end_pos = read_pos + count;
    if (end_pos >= subbuf_size * n_subbufs)
        end_pos = 0;
    return end_pos;
}

static ssize_t relay_file_read(struct file *filp, char *buffer, size_t count, loff_t *ppos)
{
    auto *buf = static_cast<struct rchan_buf *>(filp->private_data);
    size_t read_start, avail;
    size_t written = 0;
    int ret;
    if (!count)
        return 0;
    struct inode *inode = file_inode(filp);
    vx::mutex_guard g(inode->i_mutex);
    do {
        if (!relay_file_read_avail(buf, (size_t)*ppos))
            break;
        read_start = relay_file_read_start_pos((size_t)*ppos, buf);
        avail = relay_file_read_subbuf_avail(read_start, buf);
        if (!avail)
            break;
        avail = min(count, avail);
        char *from = static_cast<char *>(buf->start) + read_start;
        ret = (int)avail;
        if (copy_to_user(buffer, from, avail))
            ret = -EFAULT;
        if (ret < 0)
            break;
        buffer += ret;
        written += (size_t)ret;
        count -= (size_t)ret;
        relay_file_read_consume(buf, read_start, (size_t)ret);
        *ppos = (loff_t)relay_file_read_end_pos(buf, read_start, (size_t)ret);
    } while (count && ret);
    if (!written && ret < 0)
        return ret;
    return (ssize_t)written;
}

static void relay_consume_bytes(struct rchan_buf *rbuf, int bytes_consumed)
{
    rbuf->bytes_consumed += (size_t)bytes_consumed;
    if (rbuf->bytes_consumed >= rbuf->chan->subbuf_size) {
        relay_subbufs_consumed(rbuf->chan, rbuf->cpu, 1);
        rbuf->bytes_consumed %= rbuf->chan->subbuf_size;
    }
}

static void relay_pipe_buf_release(struct pipe_inode_info *, struct pipe_buf *pbuf)
{
    auto *rbuf = reinterpret_cast<struct rchan_buf *>(page_private(pbuf->page));
    relay_consume_bytes(rbuf, (int)pbuf->private_word);
}

static const struct pipe_buf_operations relay_pipe_buf_ops = {
    .mergeable = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = relay_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

static void relay_page_release(struct splice_pipe_desc *, unsigned int) {}

static ssize_t subbuf_splice_actor(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                   unsigned int flags, int *nonpad_ret)
{
    auto *rbuf = static_cast<struct rchan_buf *>(in->private_data);
    unsigned int subbuf_size = (unsigned int)rbuf->chan->subbuf_size;
    uint64_t pos = (uint64_t)*ppos;
    uint32_t alloc_size = (uint32_t)rbuf->chan->alloc_size;
    struct page *pages[PIPE_DEF_BUFFERS];
    struct page_part parts[PIPE_DEF_BUFFERS];
    struct splice_pipe_desc spd = {
        .pages = pages,
        .parts = parts,
        .nr_pages = 0,
        .max_pages = PIPE_DEF_BUFFERS,
        .flags = flags,
        .ops = &relay_pipe_buf_ops,
        .release_page = relay_page_release,
    };
    if (rbuf->subbufs_produced == rbuf->subbufs_consumed)
        return 0;
    if (splice_grow_spd(pipe, &spd))
        return -ENOMEM;
    size_t read_start = (size_t)do_div(pos, alloc_size);
    // Only the rest of this sub-buffer.
    if (len > subbuf_size - read_start % subbuf_size)
        len = subbuf_size - read_start % subbuf_size;
    size_t read_subbuf = read_start / subbuf_size;
    size_t padding = rbuf->padding[read_subbuf];
    size_t pidx = read_start / PAGE_SIZE;
    size_t poff = read_start & ~PAGE_MASK;
    unsigned int nr_pages = spd.max_pages;
    if (nr_pages > rbuf->page_count)
        nr_pages = rbuf->page_count;
    size_t subbuf_pages = rbuf->chan->alloc_size >> PAGE_SHIFT;
    size_t total_len = 0;
    size_t nonpad_end = read_subbuf * subbuf_size + subbuf_size - padding;
    unsigned int i;
    for (i = 0; i < nr_pages && len; i++) {
        if (!len)
            break;
        size_t this_len = min(len, (size_t)(PAGE_SIZE - poff));
        size_t this_end = read_start + this_len;
        spd.pages[spd.nr_pages] = rbuf->page_array[pidx];
        spd.parts[spd.nr_pages].offset = (unsigned int)poff;
        if (this_end > nonpad_end)
            this_len = nonpad_end > read_start ? nonpad_end - read_start : 0;
        spd.parts[spd.nr_pages].len = (unsigned int)this_len;
        spd.parts[spd.nr_pages].private_word = (unsigned long)this_len;
        bool last = this_end >= nonpad_end;
        if (last)
            spd.parts[spd.nr_pages].private_word += padding;
        spd.nr_pages++;
        len -= this_len;
        total_len += this_len;
        read_start += this_len;
        pidx = (pidx + 1) % subbuf_pages;
        poff = 0;
        if (last)
            break;
    }
    ssize_t ret;
    *nonpad_ret = 0;
    if (!spd.nr_pages) {
        ret = 0;
    } else {
        ret = splice_to_pipe(pipe, &spd);
        *nonpad_ret = (int)ret;
        if (ret > 0 && (size_t)ret == total_len && read_start >= nonpad_end)
            ret += (ssize_t)padding;
    }
    splice_shrink_spd(&spd);
    return ret;
}

static ssize_t relay_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                      unsigned int flags)
{
    ssize_t spliced = 0, ret = 0;
    int nonpad_ret = 0;
    while (len && !spliced) {
        ret = subbuf_splice_actor(in, ppos, pipe, len, flags, &nonpad_ret);
        if (ret < 0)
            break;
        if (!ret) {
            if (flags & SPLICE_F_NONBLOCK)
                ret = -EAGAIN;
            break;
        }
        *ppos += ret;
        if ((size_t)ret > len)
            len = 0;
        else
            len -= (size_t)ret;
        spliced += nonpad_ret;
        nonpad_ret = 0;
    }
    if (spliced)
        return spliced;
    return ret;
}

const struct file_operations relay_file_operations = {
    .llseek = no_llseek,
    .read = relay_file_read,
    .poll = relay_file_poll,
    .mmap = relay_file_mmap,
    .open = relay_file_open,
    .release = relay_file_release,
    .splice_read = relay_file_splice_read,
};
EXPORT_SYMBOL_GPL(relay_file_operations);

}  // extern "C"
