// Asynchronous I/O. A process creates contexts, each with a ring of
// completion events that is also mapped into its address space; it submits
// control blocks that run through the files' read_iter and write_iter, and
// reaps events with io_getevents or straight from the ring. Completions may
// come from interrupts, so the ring and the cancellable list are touched
// with interrupts off.
//
// Lock order: mm->ioctx_lock is taken alone; ctx->ctx_lock and
// ctx->completion_lock are interrupt-saving and never nest; ctx->ring_lock
// (a mutex) serialises readers of the ring.
#include <asm/uaccess.h>
#include <uapi/asm/mman.h>
#include <vexlo/aio.h>
#include <vexlo/blkdev.h>
#include <vexlo/completion.h>
#include <vexlo/cpumask.h>
#include <vexlo/dcache.h>
#include <vexlo/errno.h>
#include <vexlo/eventfd.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/hrtimer.h>
#include <vexlo/init.h>
#include <vexlo/irqflags.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/module.h>
#include <vexlo/mount.h>
#include <vexlo/mutex.h>
#include <vexlo/page-flags.h>
#include <vexlo/pagemap.h>
#include <vexlo/percpu-refcount.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/uio.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>

extern "C" {

#define AIO_RING_PAGES 8
#define AIO_EVENTS_PER_PAGE (PAGE_SIZE / sizeof(struct io_event))
#define AIO_EVENTS_FIRST_PAGE ((PAGE_SIZE - sizeof(struct aio_ring)) / sizeof(struct io_event))
#define AIO_EVENTS_OFFSET (AIO_EVENTS_PER_PAGE - AIO_EVENTS_FIRST_PAGE)
#define AIO_CACHELINE __attribute__((aligned(32)))

// A cancel operation that has been run; no other may run after it.
#define KIOCB_CANCELLED ((kiocb_cancel_fn *)(~0UL))

struct kioctx_table {
    struct rcu_head rcu;
    unsigned nr;
    struct kioctx *table[];
};

struct ctx_rq_wait {
    struct completion comp;
    atomic_t count;
};

struct kioctx {
    struct percpu_ref users;
    atomic_t dead;
    struct percpu_ref reqs;
    unsigned long user_id;
    unsigned *cpu;  // request slots held by each processor
    unsigned req_batch;
    unsigned max_reqs;
    unsigned nr_events;
    unsigned long mmap_base;
    unsigned long mmap_size;
    struct page **ring_pages;
    long nr_pages;
    struct work_struct free_work;
    struct ctx_rq_wait *rq_wait;

    AIO_CACHELINE atomic_t reqs_available;

    AIO_CACHELINE spinlock_t ctx_lock;
    struct list_head active_reqs;  // cancellable requests, under ctx_lock

    AIO_CACHELINE struct mutex ring_lock;
    wait_queue_head_t wait;

    AIO_CACHELINE unsigned tail;  // under completion_lock, with completed_events
    unsigned completed_events;
    spinlock_t completion_lock;

    struct page *internal_pages[AIO_RING_PAGES];
    struct file *aio_ring_file;
    unsigned id;
};

struct aio_kiocb {
    struct kiocb common;
    struct kioctx *ki_ctx;
    kiocb_cancel_fn *ki_cancel;
    struct iocb *ki_user_iocb;
    u64 ki_user_data;
    struct list_head ki_list;  // in ctx->active_reqs once cancellable
    struct eventfd_ctx *ki_eventfd;
};

unsigned long aio_nr;
unsigned long aio_max_nr = 0x10000;
static DEFINE_SPINLOCK(aio_nr_lock);  // guards aio_nr

static struct kmem_cache *kiocb_cachep;
static struct kmem_cache *kioctx_cachep;
static struct vfsmount *aio_mnt;

static char ring_lock_key, wait_key;

static int aio_ring_mmap(struct file *file, struct vm_area_struct *vma);
static int aio_ring_mremap(struct file *file, struct vm_area_struct *vma);

static const struct file_operations aio_ring_fops = {
    .mmap = aio_ring_mmap,
    .mremap = aio_ring_mremap,
};

// Ring pages are dirtied by the process and never written back.
static const struct address_space_operations aio_ctx_aops = {
    .set_page_dirty = __set_page_dirty_no_writeback,
};

static struct aio_ring *ring_header(struct kioctx *ctx)
{
    return static_cast<struct aio_ring *>(page_address(ctx->ring_pages[0]));
}

static struct file *aio_private_file(struct kioctx *ctx, loff_t nr_pages)
{
    static const struct qstr this_name = {.hash = 0, .len = 5, .name = reinterpret_cast<const unsigned char *>("[aio]")};
    struct inode *inode = alloc_anon_inode(aio_mnt->mnt_sb);
    if (IS_ERR(inode))
        return static_cast<struct file *>(ERR_CAST(inode));
    inode->i_mapping->a_ops = &aio_ctx_aops;
    inode->i_mapping->private_data = ctx;
    inode->i_size = PAGE_SIZE * nr_pages;

    struct path path;
    path.dentry = d_alloc_pseudo(aio_mnt->mnt_sb, &this_name);
    if (!path.dentry) {
        iput(inode);
        return static_cast<struct file *>(ERR_PTR(-ENOMEM));
    }
    path.mnt = mntget(aio_mnt);
    d_instantiate(path.dentry, inode);
    struct file *file = alloc_file(&path, FMODE_READ | FMODE_WRITE, &aio_ring_fops);
    if (IS_ERR(file)) {
        path_put(&path);
        return file;
    }
    file->f_flags = O_RDWR;
    return file;
}

static struct dentry *aio_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
    static const struct dentry_operations ops = {
        .dname = simple_dname,
    };
    return mount_pseudo(fs_type, "aio:", nullptr, &ops, AIO_RING_MAGIC);
}

static struct file_system_type aio_fs = {
    .name = "aio",
    .mount = aio_mount,
    .kill_sb = kill_anon_super,
};

static int __init aio_setup(void)
{
    aio_mnt = kern_mount(&aio_fs);
    if (IS_ERR(aio_mnt))
        panic("Failed to create aio fs mount.");
    kiocb_cachep = kmem_cache_create("aio_kiocb", sizeof(struct aio_kiocb), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                     nullptr);
    kioctx_cachep = kmem_cache_create("kioctx", sizeof(struct kioctx), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    return 0;
}
device_initcall(aio_setup);

static void put_aio_ring_file(struct kioctx *ctx)
{
    struct file *aio_ring_file = ctx->aio_ring_file;
    if (!aio_ring_file)
        return;
    truncate_setsize(file_inode(aio_ring_file), 0);
    // Detached first, so that a concurrent remap finds no context.
    struct address_space *mapping = aio_ring_file->f_inode->i_mapping;
    {
        vx::spin_guard g(mapping->private_lock);
        mapping->private_data = nullptr;
        ctx->aio_ring_file = nullptr;
    }
    fput(aio_ring_file);
}

static void aio_free_ring(struct kioctx *ctx)
{
    put_aio_ring_file(ctx);
    for (long i = 0; i < ctx->nr_pages; i++) {
        if (ctx->ring_pages[i])
            put_page(ctx->ring_pages[i]);
        ctx->ring_pages[i] = nullptr;
    }
    if (ctx->ring_pages && ctx->ring_pages != ctx->internal_pages)
        kfree(ctx->ring_pages);
    ctx->ring_pages = nullptr;
    ctx->nr_pages = 0;
}

static int aio_ring_mremap(struct file *file, struct vm_area_struct *vma)
{
    struct mm_struct *mm = vma->vm_mm;
    int res = -EINVAL;
    vx::spin_guard g(mm->ioctx_lock);
    rcu_read_lock();
    struct kioctx_table *table = rcu_dereference(mm->ioctx_table);
    for (unsigned i = 0; table && i < table->nr; i++) {
        struct kioctx *ctx = rcu_dereference(table->table[i]);
        if (ctx && ctx->aio_ring_file == file) {
            if (!atomic_read(&ctx->dead)) {
                ctx->user_id = ctx->mmap_base = vma->vm_start;
                res = 0;
            }
            break;
        }
    }
    rcu_read_unlock();
    return res;
}

static int aio_ring_mmap(struct file *file, struct vm_area_struct *vma)
{
    vma->vm_flags |= VM_DONTEXPAND;
    vma->vm_ops = &generic_file_vm_ops;
    return 0;
}

static int aio_setup_ring(struct kioctx *ctx)
{
    unsigned nr_events = ctx->max_reqs;
    size_t size = sizeof(struct aio_ring) + sizeof(struct io_event) * (nr_events + 2);
    long nr_pages = (long)((size + PAGE_SIZE - 1) / PAGE_SIZE);
    if (nr_pages < 0)
        return -EINVAL;
    struct file *file = aio_private_file(ctx, nr_pages);
    if (IS_ERR(file)) {
        ctx->aio_ring_file = nullptr;
        return -ENOMEM;
    }
    ctx->aio_ring_file = file;
    nr_events = (PAGE_SIZE * nr_pages - sizeof(struct aio_ring)) / sizeof(struct io_event);

    ctx->ring_pages = ctx->internal_pages;
    if (nr_pages > AIO_RING_PAGES) {
        ctx->ring_pages = static_cast<struct page **>(kzalloc(nr_pages * sizeof(struct page *), GFP_KERNEL));
        if (!ctx->ring_pages) {
            put_aio_ring_file(ctx);
            return -ENOMEM;
        }
    }
    long i;
    for (i = 0; i < nr_pages; i++) {
        struct page *page = find_or_create_page(file->f_mapping, i, GFP_USER);
        if (!page)
            break;
        memset(page_address(page), 0, PAGE_SIZE);
        SetPageUptodate(page);
        unlock_page(page);
        ctx->ring_pages[i] = page;
    }
    ctx->nr_pages = i;
    if (unlikely(i != nr_pages)) {
        aio_free_ring(ctx);
        return -ENOMEM;
    }

    ctx->mmap_size = nr_pages * PAGE_SIZE;
    struct mm_struct *mm = static_cast<struct mm_struct *>(current->mm);
    unsigned long unused;
    down_write(&mm->mmap_sem);
    ctx->mmap_base = do_mmap_pgoff(ctx->aio_ring_file, 0, ctx->mmap_size, PROT_READ | PROT_WRITE, MAP_SHARED, 0,
                                   &unused);
    up_write(&mm->mmap_sem);
    if (IS_ERR_VALUE(ctx->mmap_base)) {
        ctx->mmap_size = 0;
        aio_free_ring(ctx);
        return -ENOMEM;
    }
    ctx->user_id = ctx->mmap_base;
    ctx->nr_events = nr_events;

    struct aio_ring *ring = ring_header(ctx);
    ring->nr = nr_events;
    ring->id = ~0U;
    ring->head = ring->tail = 0;
    ring->magic = AIO_RING_MAGIC;
    ring->compat_features = AIO_RING_COMPAT_FEATURES;
    ring->incompat_features = AIO_RING_INCOMPAT_FEATURES;
    ring->header_length = sizeof(struct aio_ring);
    flush_dcache_page(ctx->ring_pages[0]);
    return 0;
}

void kiocb_set_cancel_fn(struct kiocb *iocb, kiocb_cancel_fn *cancel)
{
    auto *req = container_of(iocb, struct aio_kiocb, common);
    struct kioctx *ctx = req->ki_ctx;
    vx::spin_guard_irqsave g(ctx->ctx_lock);
    if (!req->ki_list.next)
        list_add(&req->ki_list, &ctx->active_reqs);
    req->ki_cancel = cancel;
}
EXPORT_SYMBOL(kiocb_set_cancel_fn);

static int kiocb_cancel(struct aio_kiocb *kiocb)
{
    kiocb_cancel_fn *cancel = READ_ONCE(kiocb->ki_cancel);
    kiocb_cancel_fn *old;
    do {
        if (!cancel || cancel == KIOCB_CANCELLED)
            return -EINVAL;
        old = cancel;
        cancel = cmpxchg(&kiocb->ki_cancel, old, KIOCB_CANCELLED);
    } while (cancel != old);
    return cancel(&kiocb->common);
}

static void free_ioctx(struct work_struct *work)
{
    struct kioctx *ctx = container_of(work, struct kioctx, free_work);
    aio_free_ring(ctx);
    free_percpu(ctx->cpu);
    percpu_ref_exit(&ctx->reqs);
    percpu_ref_exit(&ctx->users);
    kmem_cache_free(kioctx_cachep, ctx);
}

static void free_ioctx_reqs(struct percpu_ref *ref)
{
    struct kioctx *ctx = container_of(ref, struct kioctx, reqs);
    // io_destroy or the exiting process waits for the last completion.
    if (ctx->rq_wait && atomic_dec_and_test(&ctx->rq_wait->count))
        complete(&ctx->rq_wait->comp);
    INIT_WORK(&ctx->free_work, free_ioctx);
    schedule_work(&ctx->free_work);
}

// The last user is gone: cancel what can be cancelled, then let the
// requests count drain.
static void free_ioctx_users(struct percpu_ref *ref)
{
    struct kioctx *ctx = container_of(ref, struct kioctx, users);
    {
        vx::spin_guard_irqsave g(ctx->ctx_lock);
        while (!list_empty(&ctx->active_reqs)) {
            struct aio_kiocb *req = list_first_entry(&ctx->active_reqs, struct aio_kiocb, ki_list);
            list_del_init(&req->ki_list);
            (void)kiocb_cancel(req);
        }
    }
    percpu_ref_kill(&ctx->reqs);
    percpu_ref_put(&ctx->reqs);
}

static int ioctx_add_table(struct kioctx *ctx, struct mm_struct *mm)
{
    spin_lock(&mm->ioctx_lock);
    struct kioctx_table *table = mm->ioctx_table;
    for (;;) {
        if (table) {
            for (unsigned i = 0; i < table->nr; i++) {
                if (!table->table[i]) {
                    ctx->id = i;
                    rcu_assign_pointer(table->table[i], ctx);
                    spin_unlock(&mm->ioctx_lock);
                    // Nobody reads the header before io_setup returns.
                    ring_header(ctx)->id = ctx->id;
                    flush_dcache_page(ctx->ring_pages[0]);
                    return 0;
                }
            }
        }
        unsigned new_nr = (table ? table->nr : 1) * 4;
        spin_unlock(&mm->ioctx_lock);
        auto *grown = static_cast<struct kioctx_table *>(
            kzalloc(sizeof(*table) + sizeof(struct kioctx *) * new_nr, GFP_KERNEL));
        if (!grown)
            return -ENOMEM;
        grown->nr = new_nr;
        spin_lock(&mm->ioctx_lock);
        struct kioctx_table *old = mm->ioctx_table;
        if (!old) {
            rcu_assign_pointer(mm->ioctx_table, grown);
        } else if (grown->nr > old->nr) {
            memcpy(grown->table, old->table, old->nr * sizeof(struct kioctx *));
            rcu_assign_pointer(mm->ioctx_table, grown);
            kfree_rcu(old, rcu);
        } else {
            kfree(grown);
        }
        table = mm->ioctx_table;
    }
}

static void aio_nr_sub(unsigned nr)
{
    vx::spin_guard g(aio_nr_lock);
    if (WARN_ON(aio_nr - nr > aio_nr))
        aio_nr = 0;
    else
        aio_nr -= nr;
}

static int kill_ioctx(struct mm_struct *mm, struct kioctx *ctx, struct ctx_rq_wait *wait)
{
    {
        vx::spin_guard g(mm->ioctx_lock);
        if (atomic_xchg(&ctx->dead, 1))
            return -EINVAL;
        struct kioctx_table *table = rcu_dereference_raw(mm->ioctx_table);
        WARN_ON(ctx != rcu_dereference_raw(table->table[ctx->id]));
        RCU_INIT_POINTER(table->table[ctx->id], nullptr);
    }
    // Waiters in io_getevents see the context dead.
    wake_up_all(&ctx->wait);
    aio_nr_sub(ctx->max_reqs);
    if (ctx->mmap_size)
        vm_munmap(ctx->mmap_base, ctx->mmap_size);
    ctx->rq_wait = wait;
    percpu_ref_kill(&ctx->users);
    return 0;
}

static struct kioctx *ioctx_alloc(unsigned nr_events)
{
    struct mm_struct *mm = static_cast<struct mm_struct *>(current->mm);
    unsigned possible = (unsigned)nr_cpu_ids;
    // Each processor may hold up to two batches unused, so the ring is
    // made twice as large as asked.
    nr_events = max(nr_events, possible * 4);
    if (nr_events > 0x800000 / 2)
        return static_cast<struct kioctx *>(ERR_PTR(-EINVAL));
    nr_events *= 2;
    if (!nr_events || (unsigned long)nr_events > aio_max_nr * 2UL)
        return static_cast<struct kioctx *>(ERR_PTR(-EAGAIN));

    auto *ctx = static_cast<struct kioctx *>(kmem_cache_zalloc(kioctx_cachep, GFP_KERNEL));
    if (!ctx)
        return static_cast<struct kioctx *>(ERR_PTR(-ENOMEM));
    ctx->max_reqs = nr_events;
    spin_lock_init(&ctx->ctx_lock);
    spin_lock_init(&ctx->completion_lock);
    __mutex_init(&ctx->ring_lock, "&ctx->ring_lock", &ring_lock_key);
    mutex_lock(&ctx->ring_lock);  // the ring stays still until set-up ends
    __init_waitqueue_head(&ctx->wait, "&ctx->wait", &wait_key);
    INIT_LIST_HEAD(&ctx->active_reqs);

    int err = -ENOMEM;
    if (percpu_ref_init(&ctx->users, free_ioctx_users, 0, GFP_KERNEL))
        goto err;
    if (percpu_ref_init(&ctx->reqs, free_ioctx_reqs, 0, GFP_KERNEL))
        goto err;
    ctx->cpu = alloc_percpu(unsigned);
    if (!ctx->cpu)
        goto err;
    for (int c = 0; c < nr_cpu_ids; c++)
        *per_cpu_ptr(ctx->cpu, c) = 0;

    err = aio_setup_ring(ctx);
    if (err < 0)
        goto err;
    atomic_set(&ctx->reqs_available, ctx->nr_events - 1);
    ctx->req_batch = (ctx->nr_events - 1) / (possible * 4);
    if (ctx->req_batch < 1)
        ctx->req_batch = 1;

    {
        vx::spin_guard g(aio_nr_lock);
        if (aio_nr + nr_events > aio_max_nr * 2 || aio_nr + nr_events < aio_nr)
            err = -EAGAIN;
        else
            aio_nr += ctx->max_reqs;
    }
    if (err == -EAGAIN)
        goto err_unmap;

    percpu_ref_get(&ctx->users);  // io_setup drops this
    percpu_ref_get(&ctx->reqs);   // free_ioctx_users drops this

    err = ioctx_add_table(ctx, mm);
    if (err)
        goto err_cleanup;
    mutex_unlock(&ctx->ring_lock);
    return ctx;

err_cleanup:
    aio_nr_sub(ctx->max_reqs);
err_unmap:
    if (ctx->mmap_size)
        vm_munmap(ctx->mmap_base, ctx->mmap_size);
    aio_free_ring(ctx);
err:
    mutex_unlock(&ctx->ring_lock);
    free_percpu(ctx->cpu);
    percpu_ref_exit(&ctx->reqs);
    percpu_ref_exit(&ctx->users);
    kmem_cache_free(kioctx_cachep, ctx);
    return static_cast<struct kioctx *>(ERR_PTR(err));
}

void exit_aio(struct mm_struct *mm)
{
    struct kioctx_table *table = rcu_dereference_raw(mm->ioctx_table);
    if (!table)
        return;
    struct ctx_rq_wait wait;
    atomic_set(&wait.count, (int)table->nr);
    init_completion(&wait.comp);
    int skipped = 0;
    for (unsigned i = 0; i < table->nr; i++) {
        struct kioctx *ctx = rcu_dereference_raw(table->table[i]);
        if (!ctx) {
            skipped++;
            continue;
        }
        // The whole address space goes away; nothing to unmap one by one.
        ctx->mmap_size = 0;
        (void)kill_ioctx(mm, ctx, &wait);
    }
    if (!atomic_sub_and_test(skipped, &wait.count))
        wait_for_completion(&wait.comp);
    RCU_INIT_POINTER(mm->ioctx_table, nullptr);
    kfree(table);
}

static void put_reqs_available(struct kioctx *ctx, unsigned nr)
{
    vx::irq_guard g;
    unsigned *kcpu = this_cpu_ptr(ctx->cpu);
    *kcpu += nr;
    while (*kcpu >= ctx->req_batch * 2) {
        *kcpu -= ctx->req_batch;
        atomic_add((int)ctx->req_batch, &ctx->reqs_available);
    }
}

static bool get_reqs_available(struct kioctx *ctx)
{
    vx::irq_guard g;
    unsigned *kcpu = this_cpu_ptr(ctx->cpu);
    if (!*kcpu) {
        int avail = atomic_read(&ctx->reqs_available), old;
        do {
            if (avail < (int)ctx->req_batch)
                return false;
            old = avail;
            avail = atomic_cmpxchg(&ctx->reqs_available, avail, avail - (int)ctx->req_batch);
        } while (avail != old);
        *kcpu += ctx->req_batch;
    }
    (*kcpu)--;
    return true;
}

// Slots of events the process has consumed go back to the counters; the
// head is the process's to write, so it is reduced before use. Called
// with completion_lock held.
static void refill_reqs_available(struct kioctx *ctx, unsigned head, unsigned tail)
{
    head %= ctx->nr_events;
    unsigned events_in_ring = head <= tail ? tail - head : ctx->nr_events - (head - tail);
    unsigned completed = ctx->completed_events;
    if (events_in_ring < completed)
        completed -= events_in_ring;
    else
        completed = 0;
    if (!completed)
        return;
    ctx->completed_events -= completed;
    put_reqs_available(ctx, completed);
}

static void user_refill_reqs_available(struct kioctx *ctx)
{
    vx::spin_guard_irqsave g(ctx->completion_lock);
    if (ctx->completed_events)
        refill_reqs_available(ctx, READ_ONCE(ring_header(ctx)->head), ctx->tail);
}

static struct aio_kiocb *aio_get_req(struct kioctx *ctx)
{
    if (!get_reqs_available(ctx)) {
        user_refill_reqs_available(ctx);
        if (!get_reqs_available(ctx))
            return nullptr;
    }
    auto *req = static_cast<struct aio_kiocb *>(kmem_cache_zalloc(kiocb_cachep, GFP_KERNEL));
    if (!req) {
        put_reqs_available(ctx, 1);
        return nullptr;
    }
    percpu_ref_get(&ctx->reqs);
    req->ki_ctx = ctx;
    return req;
}

static void kiocb_free(struct aio_kiocb *req)
{
    if (req->common.ki_filp)
        fput(req->common.ki_filp);
    if (req->ki_eventfd)
        eventfd_ctx_put(req->ki_eventfd);
    kmem_cache_free(kiocb_cachep, req);
}

static struct kioctx *lookup_ioctx(unsigned long ctx_id)
{
    auto *ring = reinterpret_cast<struct aio_ring *>(ctx_id);
    struct mm_struct *mm = static_cast<struct mm_struct *>(current->mm);
    unsigned id;
    if (get_user(id, &ring->id))
        return nullptr;
    struct kioctx *ret = nullptr;
    rcu_read_lock();
    struct kioctx_table *table = rcu_dereference(mm->ioctx_table);
    if (table && id < table->nr) {
        struct kioctx *ctx = rcu_dereference(table->table[id]);
        if (ctx && ctx->user_id == ctx_id && percpu_ref_tryget_live(&ctx->users))
            ret = ctx;
    }
    rcu_read_unlock();
    return ret;
}

static void aio_complete(struct kiocb *kiocb, long res, long res2)
{
    auto *iocb = container_of(kiocb, struct aio_kiocb, common);
    struct kioctx *ctx = iocb->ki_ctx;
    if (iocb->ki_list.next) {
        vx::spin_guard_irqsave g(ctx->ctx_lock);
        list_del(&iocb->ki_list);
    }
    {
        vx::spin_guard_irqsave g(ctx->completion_lock);
        unsigned tail = ctx->tail;
        unsigned pos = tail + AIO_EVENTS_OFFSET;
        if (++tail >= ctx->nr_events)
            tail = 0;
        struct page *page = ctx->ring_pages[pos / AIO_EVENTS_PER_PAGE];
        auto *event = static_cast<struct io_event *>(page_address(page)) + pos % AIO_EVENTS_PER_PAGE;
        event->obj = (u64)(unsigned long)iocb->ki_user_iocb;
        event->data = iocb->ki_user_data;
        event->res = res;
        event->res2 = res2;
        flush_dcache_page(page);
        // The event is in place before the tail that shows it.
        smp_wmb();
        ctx->tail = tail;
        struct aio_ring *ring = ring_header(ctx);
        unsigned head = ring->head;
        ring->tail = tail;
        flush_dcache_page(ctx->ring_pages[0]);
        ctx->completed_events++;
        if (ctx->completed_events > 1)
            refill_reqs_available(ctx, head, tail);
    }
    if (iocb->ki_eventfd)
        eventfd_signal(iocb->ki_eventfd, 1);
    kiocb_free(iocb);
    smp_mb();
    if (waitqueue_active(&ctx->wait))
        wake_up(&ctx->wait);
    percpu_ref_put(&ctx->reqs);
}

// Copies up to nr events from the ring; returns the count or -EFAULT.
static long aio_read_events_ring(struct kioctx *ctx, struct io_event *event, long nr)
{
    vx::mutex_guard g(ctx->ring_lock);
    struct aio_ring *ring = ring_header(ctx);
    unsigned head = ring->head, tail = ring->tail;
    smp_rmb();
    if (head == tail)
        return 0;
    head %= ctx->nr_events;
    tail %= ctx->nr_events;
    long ret = 0;
    while (ret < nr && head != tail) {
        long avail = (long)((head <= tail ? tail : ctx->nr_events) - head);
        unsigned pos = head + AIO_EVENTS_OFFSET;
        struct page *page = ctx->ring_pages[pos / AIO_EVENTS_PER_PAGE];
        pos %= AIO_EVENTS_PER_PAGE;
        avail = min(avail, nr - ret);
        avail = min(avail, (long)(AIO_EVENTS_PER_PAGE - pos));
        auto *ev = static_cast<struct io_event *>(page_address(page)) + pos;
        if (copy_to_user(event + ret, ev, sizeof(*ev) * avail))
            return -EFAULT;
        ret += avail;
        head = (head + (unsigned)avail) % ctx->nr_events;
    }
    ring->head = head;
    flush_dcache_page(ctx->ring_pages[0]);
    return ret;
}

// One reading step of io_getevents: true when the wait is over.
static bool aio_read_events(struct kioctx *ctx, long min_nr, long nr, struct io_event *event, long *i)
{
    long ret = aio_read_events_ring(ctx, event + *i, nr - *i);
    if (ret > 0)
        *i += ret;
    if (unlikely(atomic_read(&ctx->dead)))
        ret = -EINVAL;
    if (!*i)
        *i = ret;
    return ret < 0 || *i >= min_nr;
}

static long read_events(struct kioctx *ctx, long min_nr, long nr, struct io_event *event, bool timed,
                        ktime_t until)
{
    long ret = 0;
    if (timed && until == 0) {
        aio_read_events(ctx, min_nr, nr, event, &ret);
        return ret;
    }
    if (aio_read_events(ctx, min_nr, nr, event, &ret))
        return ret;
    ktime_t expires = timed ? ktime_add_ns(ktime_get(), (u64)until) : 0;
    bool fired = false;
    DEFINE_WAIT(wait);
    for (;;) {
        prepare_to_wait(&ctx->wait, &wait, TASK_INTERRUPTIBLE);
        if (aio_read_events(ctx, min_nr, nr, event, &ret) || signal_pending(current) || fired)
            break;
        if (timed)
            fired = schedule_hrtimeout_range(&expires, current->timer_slack_ns, HRTIMER_MODE_ABS) == 0;
        else
            schedule();
    }
    finish_wait(&ctx->wait, &wait);
    return ret;
}

long sys_io_setup(unsigned nr_events, aio_context_t *ctxp)
{
    unsigned long ctx;
    if (get_user(ctx, ctxp))
        return -EFAULT;
    if (unlikely(ctx || nr_events == 0))
        return -EINVAL;
    struct kioctx *ioctx = ioctx_alloc(nr_events);
    if (IS_ERR(ioctx))
        return PTR_ERR(ioctx);
    long ret = put_user(ioctx->user_id, ctxp);
    if (ret)
        (void)kill_ioctx(static_cast<struct mm_struct *>(current->mm), ioctx, nullptr);
    percpu_ref_put(&ioctx->users);
    return ret;
}

long sys_io_destroy(aio_context_t ctx_id)
{
    struct kioctx *ctx = lookup_ioctx(ctx_id);
    if (!ctx)
        return -EINVAL;
    struct ctx_rq_wait wait;
    init_completion(&wait.comp);
    atomic_set(&wait.count, 1);
    int ret = kill_ioctx(static_cast<struct mm_struct *>(current->mm), ctx, &wait);
    percpu_ref_put(&ctx->users);
    if (!ret)
        wait_for_completion(&wait.comp);
    return ret;
}

static long aio_import_iter(int rw, const struct iocb *iocb, bool vectored, struct iovec *fast, struct iovec **iovec,
                            struct iov_iter *iter)
{
    void *buf = reinterpret_cast<void *>((unsigned long)iocb->aio_buf);
    size_t len = (size_t)iocb->aio_nbytes;
    if (!vectored) {
        *iovec = nullptr;
        return import_single_range(rw, buf, len, fast, iter);
    }
    ssize_t ret = rw_copy_check_uvector(rw, static_cast<const struct iovec *>(buf), len, UIO_FASTIOV, fast, iovec);
    if (ret < 0) {
        if (*iovec != fast)
            kfree(*iovec);
        *iovec = nullptr;
        return ret;
    }
    iov_iter_init(iter, rw, *iovec, len, (size_t)ret);
    if (*iovec == fast)
        *iovec = nullptr;
    return 0;
}

// The operation's own result, failures included, is the event's; a
// queued request completes later from its file.
static void aio_rw_done(struct aio_kiocb *req, long ret)
{
    if (ret == -EIOCBQUEUED)
        return;
    if (ret == -ERESTARTSYS || ret == -ERESTARTNOINTR || ret == -ERESTARTNOHAND || ret == -ERESTART_RESTARTBLOCK)
        ret = -EINTR;
    aio_complete(&req->common, ret, 0);
}

static long aio_rw(struct aio_kiocb *req, const struct iocb *iocb, int rw, bool vectored)
{
    struct file *file = req->common.ki_filp;
    fmode_t mode = rw == READ ? FMODE_READ : FMODE_WRITE;
    auto op = rw == READ ? file->f_op->read_iter : file->f_op->write_iter;
    if (unlikely(!(file->f_mode & mode)))
        return -EBADF;
    if (!op)
        return -EINVAL;
    struct iovec fast[UIO_FASTIOV];
    struct iovec *iovec;
    struct iov_iter iter;
    long ret = aio_import_iter(rw, iocb, vectored, fast, &iovec, &iter);
    if (ret)
        return ret;
    ret = rw_verify_area(rw, file, &req->common.ki_pos, iov_iter_count(&iter));
    if (ret < 0) {
        kfree(iovec);
        return ret;
    }
    if (rw == WRITE)
        file_start_write(file);
    ret = op(&req->common, &iter);
    if (rw == WRITE)
        file_end_write(file);
    kfree(iovec);
    aio_rw_done(req, ret);
    return 0;
}

// Errors before the operation runs are the submission's own.
static long aio_run_iocb(struct aio_kiocb *req, const struct iocb *iocb)
{
    struct file *file = req->common.ki_filp;
    switch (iocb->aio_lio_opcode) {
    case IOCB_CMD_PREAD:
        return aio_rw(req, iocb, READ, false);
    case IOCB_CMD_PREADV:
        return aio_rw(req, iocb, READ, true);
    case IOCB_CMD_PWRITE:
        return aio_rw(req, iocb, WRITE, false);
    case IOCB_CMD_PWRITEV:
        return aio_rw(req, iocb, WRITE, true);
    case IOCB_CMD_FSYNC:
    case IOCB_CMD_FDSYNC:
        if (!file->f_op->aio_fsync)
            return -EINVAL;
        aio_rw_done(req, file->f_op->aio_fsync(&req->common, iocb->aio_lio_opcode == IOCB_CMD_FDSYNC));
        return 0;
    default:
        return -EINVAL;
    }
}

static long io_submit_one(struct kioctx *ctx, struct iocb *user_iocb, const struct iocb *iocb)
{
    if (unlikely(iocb->aio_reserved1 || iocb->aio_reserved2))
        return -EINVAL;
    if (unlikely((iocb->aio_buf >> 32) || (iocb->aio_nbytes >> 32) || (s32)(u32)iocb->aio_nbytes < 0))
        return -EINVAL;
    struct aio_kiocb *req = aio_get_req(ctx);
    if (unlikely(!req))
        return -EAGAIN;
    long ret;
    struct file *file = fget(iocb->aio_fildes);
    req->common.ki_filp = file;
    if (unlikely(!file)) {
        ret = -EBADF;
        goto out_put_req;
    }
    req->common.ki_pos = iocb->aio_offset;
    req->common.ki_complete = aio_complete;
    req->common.ki_flags = iocb_flags(file);
    if (iocb->aio_flags & IOCB_FLAG_RESFD) {
        struct eventfd_ctx *ev = eventfd_ctx_fdget((int)iocb->aio_resfd);
        if (IS_ERR(ev)) {
            ret = PTR_ERR(ev);
            goto out_put_req;
        }
        req->ki_eventfd = ev;
        req->common.ki_flags |= IOCB_EVENTFD;
    }
    if (unlikely(put_user(0U, &user_iocb->aio_key))) {
        ret = -EFAULT;
        goto out_put_req;
    }
    req->ki_user_iocb = user_iocb;
    req->ki_user_data = iocb->aio_data;
    ret = aio_run_iocb(req, iocb);
    if (!ret)
        return 0;
out_put_req:
    put_reqs_available(ctx, 1);
    percpu_ref_put(&ctx->reqs);
    kiocb_free(req);
    return ret;
}

long sys_io_submit(aio_context_t ctx_id, long nr, struct iocb **iocbpp)
{
    if (unlikely(nr < 0))
        return -EINVAL;
    if (unlikely(nr > 0x1FFFFFFF))
        nr = 0x1FFFFFFF;
    if (unlikely(!access_ok(VERIFY_READ, iocbpp, nr * sizeof(*iocbpp))))
        return -EFAULT;
    struct kioctx *ctx = lookup_ioctx(ctx_id);
    if (unlikely(!ctx))
        return -EINVAL;
    struct blk_plug plug;
    blk_start_plug(&plug);
    long i, ret = 0;
    for (i = 0; i < nr; i++) {
        struct iocb *user_iocb;
        struct iocb tmp;
        if (unlikely(copy_from_user(&user_iocb, iocbpp + i, sizeof(user_iocb))) || unlikely(copy_from_user(&tmp, user_iocb, sizeof(tmp)))) {
            ret = -EFAULT;
            break;
        }
        ret = io_submit_one(ctx, user_iocb, &tmp);
        if (ret)
            break;
    }
    blk_finish_plug(&plug);
    percpu_ref_put(&ctx->users);
    return i ? i : ret;
}

long sys_io_cancel(aio_context_t ctx_id, struct iocb *iocb, struct io_event *result)
{
    u32 key;
    if (unlikely(get_user(key, &iocb->aio_key)))
        return -EFAULT;
    struct kioctx *ctx = lookup_ioctx(ctx_id);
    if (unlikely(!ctx))
        return -EINVAL;
    long ret = -EINVAL;
    {
        vx::spin_guard_irqsave g(ctx->ctx_lock);
        if (key == 0) {
            struct aio_kiocb *kiocb;
            list_for_each_entry (kiocb, &ctx->active_reqs, ki_list) {
                if (kiocb->ki_user_iocb == iocb) {
                    ret = kiocb_cancel(kiocb);
                    break;
                }
            }
        }
    }
    // The event still arrives through the ring.
    if (!ret)
        ret = -EINPROGRESS;
    percpu_ref_put(&ctx->users);
    return ret;
}

long sys_io_getevents(aio_context_t ctx_id, long min_nr, long nr, struct io_event *events, struct timespec *timeout)
{
    struct kioctx *ioctx = lookup_ioctx(ctx_id);
    if (!ioctx)
        return -EINVAL;
    long ret = -EINVAL;
    if (likely(min_nr <= nr && min_nr >= 0)) {
        struct timespec ts;
        bool timed = timeout != nullptr;
        if (timed && unlikely(copy_from_user(&ts, timeout, sizeof(ts)))) {
            ret = -EFAULT;
        } else {
            ktime_t until = timed ? (ktime_t)ts.tv_sec * 1000000000LL + ts.tv_nsec : 0;
            ret = read_events(ioctx, min_nr, nr, events, timed, until);
            if (!ret && signal_pending(current))
                ret = -EINTR;
        }
    }
    percpu_ref_put(&ioctx->users);
    return ret;
}

}  // extern "C"
