// The FUSE device: requests queued by the file-system side, read by the
// server through /dev/fuse, answered by its writes; notifications the
// server sends on its own; and the end of a connection.
#include "fuse_i.h"
#include <uapi/asm/poll.h>
#include <uapi/asm/signal.h>
#include <vexlo/cred.h>
#include <vexlo/fasync.h>
#include <vexlo/miscdevice.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/pagemap.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/pipe_fs_i.h>
#include <vexlo/poll.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/splice.h>
#include <vexlo/string.h>
#include <vexlo/swap.h>
#include <vexlo/uio.h>
#include <vexlo/writeback.h>

extern "C" {

static struct kmem_cache *fuse_req_cachep;

static struct fuse_conn *fuse_get_conn(struct file *file)
{
    // The private data is set once, when a mount adopts the device file.
    return static_cast<struct fuse_conn *>(READ_ONCE(file->private_data));
}

static void fuse_request_init(struct fuse_req *req, struct page **pages,
                              struct fuse_page_desc *page_descs, unsigned npages)
{
    memset(req, 0, sizeof(*req));
    INIT_LIST_HEAD(&req->list_link);
    INIT_LIST_HEAD(&req->interrupt_link);
    INIT_LIST_HEAD(&req->writepages_link);
    init_waitqueue_head(&req->waitq);
    atomic_set(&req->refcount, 1);
    req->pages = pages;
    req->page_descs = page_descs;
    req->max_pages = npages;
    req->state = REQ_INIT;
}

static struct fuse_req *__fuse_request_alloc(unsigned npages, gfp_t flags)
{
    struct fuse_req *req = static_cast<struct fuse_req *>(kmem_cache_alloc(fuse_req_cachep, flags));
    if (!req)
        return nullptr;
    struct page **pages = nullptr;
    struct fuse_page_desc *descs = nullptr;
    if (npages > 1) {
        pages = static_cast<struct page **>(kmalloc(sizeof(*pages) * npages, flags));
        descs = static_cast<struct fuse_page_desc *>(kmalloc(sizeof(*descs) * npages, flags));
        if (!pages || !descs) {
            kfree(pages);
            kfree(descs);
            kmem_cache_free(fuse_req_cachep, req);
            return nullptr;
        }
    }
    fuse_request_init(req, nullptr, nullptr, npages);
    if (npages <= 1) {
        req->pages = &req->inline_page;
        req->page_descs = &req->inline_desc;
    } else {
        req->pages = pages;
        req->page_descs = descs;
    }
    return req;
}

struct fuse_req *fuse_request_alloc(unsigned npages)
{
    return __fuse_request_alloc(npages, GFP_KERNEL);
}
struct fuse_req *fuse_request_alloc_nofs(unsigned npages)
{
    return __fuse_request_alloc(npages, GFP_NOFS);
}

void fuse_request_free(struct fuse_req *req)
{
    if (req->pages != &req->inline_page) {
        kfree(req->pages);
        kfree(req->page_descs);
    }
    kmem_cache_free(fuse_req_cachep, req);
}

static void fuse_req_init_context(struct fuse_req *req)
{
    const struct cred *cred = current_cred();
    req->in.header.uid = uid_valid(cred->fsuid) ? cred->fsuid : overflowuid;
    req->in.header.gid = gid_valid(cred->fsgid) ? cred->fsgid : overflowgid;
    req->in.header.pid = task_pid_vnr(current);
}

void fuse_set_initialized(struct fuse_conn *fc)
{
    smp_wmb();
    fc->initialized = 1;
}

static bool fuse_block_alloc(struct fuse_conn *fc, bool for_background)
{
    return !fc->initialized || (for_background && fc->blocked);
}

// Waits on blocked_waitq with every signal but SIGKILL blocked: only a fatal
// signal ends the wait early.
static int fuse_wait_unblocked(struct fuse_conn *fc, bool for_background)
{
    sigset_t mask, old;
    sigfillset(&mask);
    sigdelsetmask(&mask, sigmask(SIGKILL));
    sigprocmask(SIG_BLOCK, &mask, &old);
    long r = 0;
    if (fuse_block_alloc(fc, for_background))
        r = ___wait_event(fc->blocked_waitq, !fuse_block_alloc(fc, for_background), TASK_KILLABLE,
                          1, 0, schedule());
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return r ? -EINTR : 0;
}

static struct fuse_req *__fuse_get_req(struct fuse_conn *fc, unsigned npages, bool for_background)
{
    atomic_inc(&fc->num_waiting);
    int err = 0;
    if (fuse_block_alloc(fc, for_background))
        err = fuse_wait_unblocked(fc, for_background);
    struct fuse_req *req = nullptr;
    if (!err) {
        smp_rmb();
        if (!fc->connected) {
            err = -ENOTCONN;
        } else {
            req = fuse_request_alloc(npages);
            if (!req) {
                err = -ENOMEM;
                if (for_background)
                    wake_up(&fc->blocked_waitq);
            }
        }
    }
    if (err) {
        atomic_dec(&fc->num_waiting);
        return static_cast<struct fuse_req *>(ERR_PTR(err));
    }
    fuse_req_init_context(req);
    __set_bit(FR_WAITING, &req->flags);
    if (for_background)
        __set_bit(FR_BACKGROUND, &req->flags);
    return req;
}

struct fuse_req *fuse_get_req(struct fuse_conn *fc, unsigned npages)
{
    return __fuse_get_req(fc, npages, false);
}
struct fuse_req *fuse_get_req_for_background(struct fuse_conn *fc, unsigned npages)
{
    return __fuse_get_req(fc, npages, true);
}

static struct fuse_req *get_reserved_req(struct fuse_conn *fc, struct file *file)
{
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    struct fuse_req *req = nullptr;
    do {
        wait_event(fc->reserved_req_waitq, ff->reserved_req);
        vx::spin_guard g(fc->lock);
        if (ff->reserved_req) {
            req = ff->reserved_req;
            ff->reserved_req = nullptr;
            req->stolen_file = get_file(file);
        }
    } while (!req);
    return req;
}

static void put_reserved_req(struct fuse_conn *fc, struct fuse_req *req)
{
    struct file *file = req->stolen_file;
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    {
        vx::spin_guard g(fc->lock);
        struct page **pages = req->pages;
        struct fuse_page_desc *descs = req->page_descs;
        unsigned max = req->max_pages;
        fuse_request_init(req, pages, descs, max);
        BUG_ON(ff->reserved_req);
        ff->reserved_req = req;
        wake_up_all(&fc->reserved_req_waitq);
    }
    fput(file);
}

struct fuse_req *fuse_get_req_nofail_nopages(struct fuse_conn *fc, struct file *file)
{
    atomic_inc(&fc->num_waiting);
    wait_event(fc->blocked_waitq, fc->initialized);
    smp_rmb();
    struct fuse_req *req = fuse_request_alloc(0);
    if (!req)
        req = get_reserved_req(fc, file);
    fuse_req_init_context(req);
    __set_bit(FR_WAITING, &req->flags);
    __clear_bit(FR_BACKGROUND, &req->flags);
    return req;
}

void __fuse_get_request(struct fuse_req *req)
{
    atomic_inc(&req->refcount);
}

void fuse_put_request(struct fuse_conn *fc, struct fuse_req *req)
{
    if (!atomic_dec_and_test(&req->refcount))
        return;
    if (test_bit(FR_BACKGROUND, &req->flags)) {
        // A background slot was given out but never used.
        vx::spin_guard g(fc->lock);
        if (!fc->blocked)
            wake_up(&fc->blocked_waitq);
    }
    if (test_bit(FR_WAITING, &req->flags)) {
        __clear_bit(FR_WAITING, &req->flags);
        atomic_dec(&fc->num_waiting);
    }
    if (req->stolen_file)
        put_reserved_req(fc, req);
    else
        fuse_request_free(req);
}

static unsigned len_args(unsigned numargs, const struct fuse_arg *args)
{
    unsigned n = 0;
    for (unsigned i = 0; i < numargs; i++)
        n += args[i].size;
    return n;
}

static u64 fuse_get_unique(struct fuse_conn *fc)
{
    fc->reqctr++;
    if (fc->reqctr == 0)
        fc->reqctr = 1;
    return fc->reqctr;
}

static void queue_request(struct fuse_conn *fc, struct fuse_req *req)
{
    req->in.header.length =
        sizeof(struct fuse_request_header) + len_args(req->in.numargs, req->in.args);
    list_add_tail(&req->list_link, &fc->pending);
    req->state = REQ_PENDING;
    if (!test_bit(FR_WAITING, &req->flags)) {
        __set_bit(FR_WAITING, &req->flags);
        atomic_inc(&fc->num_waiting);
    }
    wake_up(&fc->waitq);
    kill_fasync(&fc->fasync, SIGIO, POLL_IN);
}

static void flush_bg_queue(struct fuse_conn *fc)
{
    while (fc->active_background < fc->max_background && !list_empty(&fc->bg_queue)) {
        struct fuse_req *req = list_first_entry(&fc->bg_queue, struct fuse_req, list_link);
        list_del_init(&req->list_link);
        fc->active_background++;
        req->in.header.unique = fuse_get_unique(fc);
        queue_request(fc, req);
    }
}

// Ends a request: entered with fc->lock held, returns with it released.
static void request_end(struct fuse_conn *fc, struct fuse_req *req)
{
    void (*end)(struct fuse_conn *, struct fuse_req *) = req->end;
    req->end = nullptr;
    list_del_init(&req->list_link);
    list_del_init(&req->interrupt_link);
    req->state = REQ_FINISHED;
    if (test_bit(FR_BACKGROUND, &req->flags)) {
        __clear_bit(FR_BACKGROUND, &req->flags);
        if (fc->num_background == fc->max_background)
            fc->blocked = 0;
        if (!fc->blocked && waitqueue_active(&fc->blocked_waitq))
            wake_up(&fc->blocked_waitq);
        if (fc->num_background == fc->congestion_threshold && fc->connected &&
            fc->bdi_initialized) {
            clear_bdi_congested(&fc->bdi, BLK_RW_SYNC);
            clear_bdi_congested(&fc->bdi, BLK_RW_ASYNC);
        }
        fc->num_background--;
        fc->active_background--;
        flush_bg_queue(fc);
    }
    spin_unlock(&fc->lock);
    wake_up(&req->waitq);
    if (end)
        end(fc, req);
    fuse_put_request(fc, req);
}

static void queue_interrupt(struct fuse_conn *fc, struct fuse_req *req)
{
    list_add_tail(&req->interrupt_link, &fc->interrupts);
    wake_up(&fc->waitq);
    kill_fasync(&fc->fasync, SIGIO, POLL_IN);
}

// Waits for the reply with fc->lock held (released while asleep): any
// signal before the server read the request, only SIGKILL after that.
static void request_wait_answer(struct fuse_conn *fc, struct fuse_req *req)
{
    if (!fc->no_interrupt) {
        spin_unlock(&fc->lock);
        wait_event_interruptible(req->waitq, req->state == REQ_FINISHED);
        spin_lock(&fc->lock);
        if (test_bit(FR_ABORTED, &req->flags))
            goto aborted;
        if (req->state == REQ_FINISHED)
            return;
        __set_bit(FR_INTERRUPTED, &req->flags);
        if (req->state == REQ_SENT)
            queue_interrupt(fc, req);
    }
    if (!test_bit(FR_FORCE, &req->flags)) {
        sigset_t mask, old;
        sigfillset(&mask);
        sigdelsetmask(&mask, sigmask(SIGKILL));
        spin_unlock(&fc->lock);
        sigprocmask(SIG_BLOCK, &mask, &old);
        wait_event_interruptible(req->waitq, req->state == REQ_FINISHED);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        spin_lock(&fc->lock);
        if (test_bit(FR_ABORTED, &req->flags))
            goto aborted;
        if (req->state == REQ_FINISHED)
            return;
        if (req->state == REQ_PENDING) {
            // The server never saw it: withdraw it.
            list_del_init(&req->list_link);
            atomic_dec(&req->refcount); // the queue's reference; the caller keeps its own
            req->out.header.error = -EINTR;
            return;
        }
    }
    spin_unlock(&fc->lock);
    wait_event(req->waitq, req->state == REQ_FINISHED);
    spin_lock(&fc->lock);
    if (!test_bit(FR_ABORTED, &req->flags))
        return;
aborted:
    BUG_ON(req->state != REQ_FINISHED);
    if (test_bit(FR_LOCKED, &req->flags)) {
        spin_unlock(&fc->lock);
        wait_event(req->waitq, !test_bit(FR_LOCKED, &req->flags));
        spin_lock(&fc->lock);
    }
}

void __fuse_request_send(struct fuse_conn *fc, struct fuse_req *req)
{
    BUG_ON(test_bit(FR_BACKGROUND, &req->flags));
    spin_lock(&fc->lock);
    if (!fc->connected) {
        req->out.header.error = -ENOTCONN;
    } else if (fc->conn_error) {
        req->out.header.error = -ECONNREFUSED;
    } else {
        req->in.header.unique = fuse_get_unique(fc);
        queue_request(fc, req);
        // The caller's reference, kept across request_end.
        __fuse_get_request(req);
        request_wait_answer(fc, req);
    }
    spin_unlock(&fc->lock);
}

void fuse_request_send(struct fuse_conn *fc, struct fuse_req *req)
{
    __set_bit(FR_EXPECTS_REPLY, &req->flags);
    __fuse_request_send(fc, req);
}

void fuse_request_send_background_locked(struct fuse_conn *fc, struct fuse_req *req)
{
    BUG_ON(!test_bit(FR_BACKGROUND, &req->flags));
    fc->num_background++;
    if (fc->num_background == fc->max_background)
        fc->blocked = 1;
    if (fc->num_background == fc->congestion_threshold && fc->bdi_initialized) {
        set_bdi_congested(&fc->bdi, BLK_RW_SYNC);
        set_bdi_congested(&fc->bdi, BLK_RW_ASYNC);
    }
    list_add_tail(&req->list_link, &fc->bg_queue);
    flush_bg_queue(fc);
}

void fuse_request_send_background(struct fuse_conn *fc, struct fuse_req *req)
{
    __set_bit(FR_EXPECTS_REPLY, &req->flags);
    spin_lock(&fc->lock);
    if (fc->connected) {
        fuse_request_send_background_locked(fc, req);
        spin_unlock(&fc->lock);
    } else {
        req->out.header.error = -ENOTCONN;
        request_end(fc, req);
    }
}

static void fuse_adjust_compat(struct fuse_conn *fc, struct fuse_args *args)
{
    if (fc->minor < 4 && args->opcode == FUSE_OP_STATFS)
        args->out.args[0].size = 48;
    if (fc->minor < 9) {
        switch (args->opcode) {
        case FUSE_OP_LOOKUP:
        case FUSE_OP_SYMLINK:
        case FUSE_OP_MKNOD:
        case FUSE_OP_MKDIR:
        case FUSE_OP_LINK:
        case FUSE_OP_CREATE:
            args->out.args[0].size = 120;
            break;
        case FUSE_OP_GETATTR:
        case FUSE_OP_SETATTR:
            args->out.args[0].size = 96;
            break;
        }
    }
    if (fc->minor < 12 && (args->opcode == FUSE_OP_MKNOD || args->opcode == FUSE_OP_CREATE))
        args->in.args[0].size = 8;
}

ssize_t fuse_simple_request(struct fuse_conn *fc, struct fuse_args *args)
{
    struct fuse_req *req = fuse_get_req(fc, 0);
    if (IS_ERR(req))
        return PTR_ERR(req);
    fuse_adjust_compat(fc, args);
    req->in.header.opcode = args->opcode;
    req->in.header.node_id = args->node_id;
    req->in.numargs = args->in.numargs;
    memcpy(req->in.args, args->in.args, args->in.numargs * sizeof(struct fuse_arg));
    req->out.argvar = args->out.argvar;
    req->out.numargs = args->out.numargs;
    memcpy(req->out.args, args->out.args, args->out.numargs * sizeof(struct fuse_arg));
    fuse_request_send(fc, req);
    ssize_t ret = req->out.header.error;
    if (!ret && args->out.argvar) {
        BUG_ON(args->out.numargs != 1);
        ret = req->out.args[0].size;
    }
    fuse_put_request(fc, req);
    return ret;
}

void fuse_queue_forget(struct fuse_conn *fc, struct fuse_forget_link *forget, u64 nodeid,
                       u64 nlookup)
{
    forget->node_id = nodeid;
    forget->nlookup = nlookup;
    forget->next = nullptr;
    spin_lock(&fc->lock);
    if (fc->connected) {
        fc->forget_list_tail->next = forget;
        fc->forget_list_tail = forget;
        wake_up(&fc->waitq);
        kill_fasync(&fc->fasync, SIGIO, POLL_IN);
        spin_unlock(&fc->lock);
    } else {
        spin_unlock(&fc->lock);
        kfree(forget);
    }
}

void fuse_force_forget(struct file *file, u64 nodeid)
{
    struct inode *inode = file_inode(file);
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_forget_record inarg = {.nlookup = 1};
    struct fuse_req *req = fuse_get_req_nofail_nopages(fc, file);
    req->in.header.opcode = FUSE_OP_FORGET;
    req->in.header.node_id = nodeid;
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(inarg);
    req->in.args[0].value = &inarg;
    __clear_bit(FR_EXPECTS_REPLY, &req->flags);
    __fuse_request_send(fc, req);
    fuse_put_request(fc, req);
}

// ---- the copying engine ----

struct fuse_copy_state {
    struct fuse_conn *fc;
    bool write; // copying into the caller's buffer or pipe (a read of the device)
    struct fuse_req *req;
    struct iov_iter *iter; // the caller's buffer, when not splicing
    size_t len;            // bytes left in the caller's buffer or pipe
    // Splicing: buffers being filled for the pipe, or taken off it.
    struct pipe_inode_info *pipe;
    struct pipe_buf *pipebufs;
    unsigned nr_segs;  // buffers filled, or taken
    unsigned maxbufs;  // capacity of pipebufs when filling
    unsigned currbuf;  // buffer being drained when writing from a pipe
    bool confirmed;    // currbuf's contents were confirmed
    unsigned room;     // bytes left in the last filled buffer's page
    bool move_pages;   // whole pipe pages may replace the request's page-cache pages
    // The window on the caller's buffer: its pinned page, the offset of
    // the next byte in it and the bytes left.
    struct page *pg;
    unsigned pg_off;
    unsigned pg_len;
};

// A fresh page becomes the next buffer headed for the pipe.
static int fuse_copy_new_pipe_page(struct fuse_copy_state *cs)
{
    if (cs->nr_segs >= cs->maxbufs)
        return -EIO;
    struct page *page = alloc_page(GFP_MASK_HIGHUSER);
    if (!page)
        return -ENOMEM;
    struct pipe_buf *buf = &cs->pipebufs[cs->nr_segs++];
    *buf = {};
    buf->page = page;
    cs->room = PAGE_SIZE;
    return 0;
}

static int fuse_copy_to_pipe(struct fuse_copy_state *cs, const char *src, unsigned size)
{
    while (size) {
        if (!cs->room) {
            int err = fuse_copy_new_pipe_page(cs);
            if (err)
                return err;
        }
        struct pipe_buf *buf = &cs->pipebufs[cs->nr_segs - 1];
        unsigned n = min(size, cs->room);
        memcpy(static_cast<char *>(page_address(buf->page)) + buf->offset + buf->len, src, n);
        buf->len += n;
        cs->room -= n;
        src += n;
        size -= n;
    }
    return 0;
}

// A pipe buffer's contents are confirmed once, before its first byte is used.
static int fuse_confirm_buf(struct fuse_copy_state *cs, struct pipe_buf *buf)
{
    if (cs->confirmed)
        return 0;
    int err = pipe_buf_confirm(cs->pipe, buf);
    if (!err)
        cs->confirmed = true;
    return err;
}

static int fuse_copy_from_pipe(struct fuse_copy_state *cs, char *dst, unsigned size)
{
    while (size) {
        if (cs->currbuf >= cs->nr_segs)
            return -EINVAL;
        struct pipe_buf *buf = &cs->pipebufs[cs->currbuf];
        int err = fuse_confirm_buf(cs, buf);
        if (err)
            return err;
        unsigned n = min(size, buf->len);
        memcpy(dst, static_cast<const char *>(page_address(buf->page)) + buf->offset, n);
        buf->offset += n;
        buf->len -= n;
        dst += n;
        size -= n;
        if (!buf->len) {
            cs->currbuf++;
            cs->confirmed = false;
        }
    }
    return 0;
}

// Ends the window on the caller's page: a page written is dirtied, and the
// page let go. Never with the request locked: dirtying may wait for the
// page lock.
static void fuse_copy_finish(struct fuse_copy_state *cs)
{
    struct page *page = cs->pg;
    if (!page)
        return;
    cs->pg = nullptr;
    cs->pg_len = 0;
    if (cs->write) {
        flush_dcache_page(page);
        set_page_dirty_lock(page);
    }
    put_page(page);
}

// Between windows the request is not locked: pinning the caller's next page
// may fault, even into this very mount, and an abort must be able to end
// the request meanwhile (its buffers may be freed once it is unlocked, so
// an aborted request is never locked again).
static void fuse_copy_unlock(struct fuse_copy_state *cs)
{
    struct fuse_req *req = cs->req;
    if (!req)
        return;
    vx::spin_guard g(cs->fc->lock);
    __clear_bit(FR_LOCKED, &req->flags);
    if (test_bit(FR_ABORTED, &req->flags))
        wake_up(&req->waitq);
}

static int fuse_copy_lock(struct fuse_copy_state *cs)
{
    struct fuse_req *req = cs->req;
    if (!req)
        return 0;
    vx::spin_guard g(cs->fc->lock);
    if (test_bit(FR_ABORTED, &req->flags))
        return -ENOENT;
    __set_bit(FR_LOCKED, &req->flags);
    return 0;
}

// Pins the page holding the caller's next bytes; the bytes of it that are
// the caller's. A page mapped already (the common case: a buffer the server
// just used) is taken without the faulting walk.
static ssize_t fuse_pin_user_page(struct iov_iter *it, bool write, struct page **page, size_t *off)
{
    if (!it->count)
        return 0;
    const struct iovec *v = it->iov;
    size_t skip = it->iov_offset;
    while (skip >= v->iov_len) {
        skip -= v->iov_len;
        v++;
    }
    unsigned long addr = reinterpret_cast<unsigned long>(v->iov_base) + skip;
    size_t len = min(min(v->iov_len - skip, it->count), PAGE_SIZE - (addr & ~PAGE_MASK));
    if (__get_user_pages_fast(addr, 1, write, page) == 1) {
        *off = addr & ~PAGE_MASK;
        return static_cast<ssize_t>(len);
    }
    return iov_iter_get_pages(it, page, PAGE_SIZE, 1, off);
}

// The next window: the page holding the caller's next bytes, pinned (at
// most to its end), so that nothing faults while the request is locked.
static int fuse_copy_fill(struct fuse_copy_state *cs)
{
    fuse_copy_unlock(cs);
    fuse_copy_finish(cs);
    struct page *page;
    size_t off;
    ssize_t got = fuse_pin_user_page(cs->iter, cs->write, &page, &off);
    if (got <= 0)
        return got < 0 ? static_cast<int>(got) : -EFAULT;
    iov_iter_advance(cs->iter, got);
    cs->pg = page;
    cs->pg_off = off;
    cs->pg_len = got;
    return fuse_copy_lock(cs);
}

static int fuse_copy_user(struct fuse_copy_state *cs, char *buf, unsigned size)
{
    while (size) {
        if (!cs->pg_len) {
            int err = fuse_copy_fill(cs);
            if (err)
                return err;
        }
        unsigned n = min(size, cs->pg_len);
        if (cs->write)
            memcpy_to_page(cs->pg, cs->pg_off, buf, n);
        else
            memcpy_from_page(buf, cs->pg, cs->pg_off, n);
        cs->pg_off += n;
        cs->pg_len -= n;
        buf += n;
        size -= n;
    }
    return 0;
}

static int fuse_copy_do(struct fuse_copy_state *cs, void *buf, unsigned size)
{
    if (size > cs->len)
        return -EINVAL;
    char *p = static_cast<char *>(buf);
    int err;
    if (cs->pipe)
        err = cs->write ? fuse_copy_to_pipe(cs, p, size) : fuse_copy_from_pipe(cs, p, size);
    else
        err = fuse_copy_user(cs, p, size);
    if (err)
        return err;
    cs->len -= size;
    return 0;
}

// A request's data page read into a pipe is handed over by reference
// rather than copied; the next bytes start a buffer of their own.
static int fuse_ref_page(struct fuse_copy_state *cs, struct page *page, unsigned offset,
                         unsigned count)
{
    if (count > cs->len)
        return -EINVAL;
    if (cs->nr_segs >= cs->maxbufs)
        return -EIO;
    get_page(page);
    struct pipe_buf *buf = &cs->pipebufs[cs->nr_segs++];
    *buf = {};
    buf->page = page;
    buf->offset = offset;
    buf->len = count;
    cs->room = 0;
    cs->len -= count;
    return 0;
}

// Refuses to go on when the connection was aborted during the copy; the
// request's buffers may be gone once it is marked aborted and unlocked.
static int fuse_copy_check(struct fuse_copy_state *cs)
{
    if (cs->req && test_bit(FR_ABORTED, &cs->req->flags))
        return -ENOENT;
    return 0;
}

// A stolen pipe page may enter the page cache only when nothing else
// knows of it: unmapped, outside any mapping, ours alone, and carrying no
// state beyond what a clean cached page may have.
static bool fuse_check_page(struct page *page)
{
    constexpr unsigned long allowed = 1UL << PG_locked | 1UL << PG_referenced | 1UL << PG_uptodate |
                                      1UL << PG_lru | 1UL << PG_active | 1UL << PG_reclaim;
    if (page_mapcount(page) || page->mapping || page_count(page) != 1 ||
        (page->flags & PAGE_FLAGS_MASK & ~allowed)) {
        printk(KERN_WARNING "fuse: trying to steal weird page\n");
        printk(KERN_WARNING "  page=%p index=%li flags=%08lx, count=%i, mapcount=%i, mapping=%p\n",
               page, (long)page->index, page->flags, page_count(page), page_mapcount(page),
               page->mapping);
        return false;
    }
    return true;
}

// Moves the pipe page under the copy cursor into the page cache in place
// of the request's page *pagep, saving a 4096-byte copy. Returns 1 when
// the page cannot be moved (the caller copies instead), 0 when it was
// moved, or a negative error.
static int fuse_try_move_page(struct fuse_copy_state *cs, struct page **pagep)
{
    if (cs->currbuf >= cs->nr_segs || cs->len < PAGE_SIZE)
        return 1;
    struct pipe_buf *buf = &cs->pipebufs[cs->currbuf];
    int err = fuse_confirm_buf(cs, buf);
    if (err)
        return err;
    if (buf->len != PAGE_SIZE)
        return 1;
    struct page *oldpage = *pagep;
    if (WARN_ON(page_mapcount(oldpage) > 0) || WARN_ON(PagePrivate(oldpage)) ||
        WARN_ON(PageDirty(oldpage) || PageWriteback(oldpage)) || WARN_ON(PageMlocked(oldpage)))
        return 1;
    if (buf->ops->steal(cs->pipe, buf))
        return 1;
    struct page *newpage = buf->page;
    if (!fuse_check_page(newpage)) {
        unlock_page(newpage);
        return 1;
    }
    SetPageUptodate(newpage);
    ClearPageMappedToDisk(newpage);
    err = replace_page_cache_page(oldpage, newpage, GFP_KERNEL);
    if (err) {
        unlock_page(newpage);
        return err;
    }
    get_page(newpage);
    if (!(buf->flags & PIPE_BUF_ON_LRU))
        lru_cache_add_file(newpage);
    spin_lock(&cs->fc->lock);
    if (cs->req && test_bit(FR_ABORTED, &cs->req->flags))
        err = -ENOENT;
    else
        *pagep = newpage;
    spin_unlock(&cs->fc->lock);
    // The pipe buffer is used up either way: its page now lives in the cache.
    buf->len = 0;
    cs->currbuf++;
    cs->confirmed = false;
    cs->len -= PAGE_SIZE;
    if (err) {
        unlock_page(newpage);
        put_page(newpage);
        return err;
    }
    unlock_page(oldpage);
    put_page(oldpage);
    return 0;
}

static int fuse_copy_pages(struct fuse_copy_state *cs, unsigned nbytes, bool zeroing)
{
    struct fuse_req *req = cs->req;
    for (unsigned i = 0; i < req->num_pages && (nbytes || zeroing); i++) {
        struct fuse_page_desc *d = &req->page_descs[i];
        unsigned count = min(nbytes, d->length);
        char *base = static_cast<char *>(page_address(req->pages[i]));
        if (zeroing && count < d->length)
            memset(base + d->offset + count, 0, d->length - count);
        if (count) {
            int err = fuse_copy_check(cs);
            if (!err && cs->write && cs->pipe) {
                err = fuse_ref_page(cs, req->pages[i], d->offset, count);
            } else if (!err && cs->move_pages && d->offset == 0 && count == PAGE_SIZE) {
                err = fuse_try_move_page(cs, &req->pages[i]);
                if (err == 1)
                    err = fuse_copy_do(cs, base, count);
            } else if (!err) {
                err = fuse_copy_do(cs, base + d->offset, count);
            }
            if (err)
                return err;
            if (cs->write == false)
                flush_dcache_page(req->pages[i]);
        }
        nbytes -= count;
    }
    return 0;
}

static int fuse_copy_args(struct fuse_copy_state *cs, unsigned numargs, bool argpages,
                          struct fuse_arg *args, bool zeroing)
{
    for (unsigned i = 0; i < numargs; i++) {
        struct fuse_arg *arg = &args[i];
        int err;
        if (i == numargs - 1 && argpages)
            err = fuse_copy_pages(cs, arg->size, zeroing);
        else
            err = fuse_copy_check(cs) ?: fuse_copy_do(cs, arg->value, arg->size);
        if (err)
            return err;
    }
    return 0;
}

// ---- reading requests ----

static bool forget_pending(struct fuse_conn *fc)
{
    return fc->forget_list_head.next != nullptr;
}

static bool request_pending(struct fuse_conn *fc)
{
    return !list_empty(&fc->pending) || !list_empty(&fc->interrupts) || forget_pending(fc);
}

static ssize_t fuse_read_interrupt(struct fuse_conn *fc, struct fuse_copy_state *cs, size_t nbytes,
                                   struct fuse_req *req)
{
    list_del_init(&req->interrupt_link);
    req->interrupt_unique = fuse_get_unique(fc);
    struct fuse_request_header ih = {};
    struct fuse_interrupt_record arg = {.unique = req->in.header.unique};
    ih.length = sizeof(ih) + sizeof(arg);
    ih.opcode = FUSE_OP_INTERRUPT;
    ih.unique = req->interrupt_unique;
    spin_unlock(&fc->lock);
    if (nbytes < ih.length)
        return -EINVAL;
    int err = fuse_copy_do(cs, &ih, sizeof(ih)) ?: fuse_copy_do(cs, &arg, sizeof(arg));
    return err ? err : static_cast<ssize_t>(ih.length);
}

static struct fuse_forget_link *dequeue_forget(struct fuse_conn *fc, unsigned max, unsigned *countp)
{
    struct fuse_forget_link *head = fc->forget_list_head.next;
    struct fuse_forget_link **newhead = &head;
    unsigned count;
    for (count = 0; *newhead != nullptr && count < max; count++)
        newhead = &(*newhead)->next;
    fc->forget_list_head.next = *newhead;
    *newhead = nullptr;
    if (fc->forget_list_head.next == nullptr)
        fc->forget_list_tail = &fc->forget_list_head;
    if (countp)
        *countp = count;
    return head;
}

static ssize_t fuse_read_single_forget(struct fuse_conn *fc, struct fuse_copy_state *cs,
                                       size_t nbytes)
{
    struct fuse_forget_link *forget = dequeue_forget(fc, 1, nullptr);
    struct fuse_forget_record arg = {.nlookup = forget->nlookup};
    struct fuse_request_header ih = {};
    ih.opcode = FUSE_OP_FORGET;
    ih.node_id = forget->node_id;
    ih.unique = fuse_get_unique(fc);
    ih.length = sizeof(ih) + sizeof(arg);
    spin_unlock(&fc->lock);
    kfree(forget);
    if (nbytes < ih.length)
        return -EINVAL;
    int err = fuse_copy_do(cs, &ih, sizeof(ih)) ?: fuse_copy_do(cs, &arg, sizeof(arg));
    return err ? err : static_cast<ssize_t>(ih.length);
}

static ssize_t fuse_read_batch_forget(struct fuse_conn *fc, struct fuse_copy_state *cs,
                                      size_t nbytes)
{
    struct fuse_request_header ih = {};
    struct fuse_batch_forget_record arg = {};
    if (nbytes < sizeof(ih) + sizeof(arg)) {
        spin_unlock(&fc->lock);
        return -EINVAL;
    }
    unsigned max_forgets = (nbytes - sizeof(ih) - sizeof(arg)) / sizeof(struct fuse_forget_entry);
    unsigned count;
    struct fuse_forget_link *head = dequeue_forget(fc, max_forgets, &count);
    ih.opcode = FUSE_OP_BATCH_FORGET;
    ih.unique = fuse_get_unique(fc);
    ih.length = sizeof(ih) + sizeof(arg) + count * sizeof(struct fuse_forget_entry);
    spin_unlock(&fc->lock);
    arg.count = count;
    int err = fuse_copy_do(cs, &ih, sizeof(ih)) ?: fuse_copy_do(cs, &arg, sizeof(arg));
    while (head) {
        struct fuse_forget_link *forget = head;
        if (!err) {
            struct fuse_forget_entry e = {forget->node_id, forget->nlookup};
            err = fuse_copy_do(cs, &e, sizeof(e));
        }
        head = forget->next;
        kfree(forget);
    }
    return err ? err : static_cast<ssize_t>(ih.length);
}

static ssize_t fuse_read_forget(struct fuse_conn *fc, struct fuse_copy_state *cs, size_t nbytes)
{
    if (fc->minor < 16 || fc->forget_list_head.next->next == nullptr)
        return fuse_read_single_forget(fc, cs, nbytes);
    return fuse_read_batch_forget(fc, cs, nbytes);
}

static ssize_t fuse_dev_do_read(struct fuse_conn *fc, struct file *file, struct fuse_copy_state *cs,
                                size_t nbytes)
{
restart:
    spin_lock(&fc->lock);
    if ((file->f_flags & O_NONBLOCK) && fc->connected && !request_pending(fc)) {
        spin_unlock(&fc->lock);
        return -EAGAIN;
    }
    if (fc->connected && !request_pending(fc)) {
        spin_unlock(&fc->lock);
        ___wait_event(fc->waitq, !fc->connected || request_pending(fc), TASK_INTERRUPTIBLE, 1, 0,
                      schedule());
        spin_lock(&fc->lock);
    }
    if (!fc->connected) {
        spin_unlock(&fc->lock);
        return -ENODEV;
    }
    if (!request_pending(fc)) {
        spin_unlock(&fc->lock);
        return -ERESTARTSYS;
    }
    if (!list_empty(&fc->interrupts)) {
        struct fuse_req *req = list_first_entry(&fc->interrupts, struct fuse_req, interrupt_link);
        return fuse_read_interrupt(fc, cs, nbytes, req);
    }
    if (forget_pending(fc)) {
        if (list_empty(&fc->pending) || fc->forget_batch-- > 0)
            return fuse_read_forget(fc, cs, nbytes);
        if (fc->forget_batch <= -8)
            fc->forget_batch = 16;
    }
    struct fuse_req *req = list_first_entry(&fc->pending, struct fuse_req, list_link);
    req->state = REQ_READING;
    list_move(&req->list_link, &fc->io);
    struct fuse_request_header *in = &req->in.header;
    size_t reqsize = in->length;
    if (nbytes < reqsize) {
        req->out.header.error = in->opcode == FUSE_OP_SETXATTR ? -E2BIG : -EIO;
        request_end(fc, req);
        goto restart;
    }
    __set_bit(FR_LOCKED, &req->flags);
    spin_unlock(&fc->lock);
    cs->req = req;
    int err = fuse_copy_do(cs, in, sizeof(*in));
    if (!err)
        err = fuse_copy_args(cs, req->in.numargs, req->in.argpages, req->in.args, false);
    spin_lock(&fc->lock);
    __clear_bit(FR_LOCKED, &req->flags);
    wake_up(&req->waitq);
    if (test_bit(FR_ABORTED, &req->flags)) {
        request_end(fc, req);
        return -ENODEV;
    }
    if (err) {
        req->out.header.error = -EIO;
        request_end(fc, req);
        return err;
    }
    if (!test_bit(FR_EXPECTS_REPLY, &req->flags)) {
        request_end(fc, req);
    } else {
        req->state = REQ_SENT;
        list_move_tail(&req->list_link, &fc->processing);
        if (test_bit(FR_INTERRUPTED, &req->flags))
            queue_interrupt(fc, req);
        spin_unlock(&fc->lock);
    }
    return reqsize;
}

static ssize_t fuse_dev_read(struct kiocb *iocb, struct iov_iter *to)
{
    struct file *file = iocb->ki_filp;
    struct fuse_conn *fc = fuse_get_conn(file);
    if (!fc)
        return -EPERM;
    if (!iter_is_iovec(to))
        return -EINVAL;
    struct fuse_copy_state cs = {.fc = fc, .write = true, .iter = to, .len = iov_iter_count(to)};
    ssize_t ret = fuse_dev_do_read(fc, file, &cs, iov_iter_count(to));
    fuse_copy_finish(&cs);
    return ret;
}

// ---- notifications ----

// Reads a notice's record: exactly its size, or at least its size when a
// name or data follows.
static int fuse_notice_read(struct fuse_copy_state *cs, unsigned size, void *rec, unsigned recsize,
                            bool exact)
{
    if (exact ? size != recsize : size < recsize)
        return -EINVAL;
    return fuse_copy_do(cs, rec, recsize);
}

static int fuse_notify_poll(struct fuse_conn *fc, unsigned size, struct fuse_copy_state *cs)
{
    struct fuse_poll_wakeup_notice outarg;
    int err = fuse_notice_read(cs, size, &outarg, sizeof(outarg), true);
    if (err)
        return err;
    return fuse_notify_poll_wakeup(fc, &outarg);
}

static int fuse_notify_inval_inode(struct fuse_conn *fc, unsigned size, struct fuse_copy_state *cs)
{
    struct fuse_inval_inode_notice outarg;
    int err = fuse_notice_read(cs, size, &outarg, sizeof(outarg), true);
    if (err)
        return err;
    down_read(&fc->killsb);
    err = -ENOENT;
    if (fc->sb)
        err = fuse_reverse_inval_inode(fc->sb, outarg.node_id, outarg.offset, outarg.length);
    up_read(&fc->killsb);
    return err;
}

// Inval entry and delete share the name handling: read the name with its
// NUL into a zeroed buffer and hand it to the directory code.
static int fuse_notify_name(struct fuse_conn *fc, unsigned size, unsigned recsize, u64 parent,
                            u64 child, unsigned namelen, struct fuse_copy_state *cs)
{
    if (namelen > FUSE_NAME_MAX)
        return -ENAMETOOLONG;
    if (size != recsize + namelen + 1)
        return -EINVAL;
    char *buf = static_cast<char *>(kzalloc(FUSE_NAME_MAX + 1, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int err = fuse_copy_do(cs, buf, namelen + 1);
    if (!err) {
        buf[namelen] = 0;
        struct qstr name = QSTR_INIT(buf, namelen);
        name.hash = full_name_hash(reinterpret_cast<const unsigned char *>(buf), namelen);
        down_read(&fc->killsb);
        err = -ENOENT;
        if (fc->sb)
            err = fuse_reverse_inval_entry(fc->sb, parent, child, &name);
        up_read(&fc->killsb);
    }
    kfree(buf);
    return err;
}

static int fuse_notify_inval_entry(struct fuse_conn *fc, unsigned size, struct fuse_copy_state *cs)
{
    struct fuse_inval_entry_notice outarg;
    int err = fuse_notice_read(cs, size, &outarg, sizeof(outarg), false);
    if (err)
        return err;
    return fuse_notify_name(fc, size, sizeof(outarg), outarg.parent, 0, outarg.namelen, cs);
}

static int fuse_notify_delete(struct fuse_conn *fc, unsigned size, struct fuse_copy_state *cs)
{
    struct fuse_delete_notice outarg;
    int err = fuse_notice_read(cs, size, &outarg, sizeof(outarg), false);
    if (err)
        return err;
    return fuse_notify_name(fc, size, sizeof(outarg), outarg.parent, outarg.child, outarg.namelen,
                            cs);
}

static int fuse_notify_store(struct fuse_conn *fc, unsigned size, struct fuse_copy_state *cs)
{
    struct fuse_store_notice outarg;
    int err = fuse_notice_read(cs, size, &outarg, sizeof(outarg), false);
    if (err)
        return err;
    if (size - sizeof(outarg) != outarg.size)
        return -EINVAL;
    down_read(&fc->killsb);
    err = -ENOENT;
    struct inode *inode = fc->sb ? fuse_ilookup(fc, outarg.node_id) : nullptr;
    if (inode) {
        struct address_space *mapping = inode->i_mapping;
        loff_t end = outarg.offset + outarg.size;
        loff_t file_size = i_size_read(inode);
        if (file_size < end) {
            fuse_write_update_size(inode, end);
            file_size = end;
        }
        unsigned long index = outarg.offset >> PAGE_CACHE_SHIFT;
        unsigned offset = outarg.offset & ~PAGE_CACHE_MASK;
        unsigned num = outarg.size;
        err = 0;
        while (num) {
            struct page *page = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
            if (!page) {
                err = -ENOMEM;
                break;
            }
            unsigned this_num = min(num, static_cast<unsigned>(PAGE_CACHE_SIZE) - offset);
            err = fuse_copy_do(cs, static_cast<char *>(page_address(page)) + offset, this_num);
            if (!err && offset == 0 &&
                (this_num == PAGE_CACHE_SIZE ||
                 static_cast<loff_t>(index * PAGE_CACHE_SIZE + this_num) >= file_size))
                SetPageUptodate(page);
            unlock_page(page);
            page_cache_release(page);
            if (err)
                break;
            num -= this_num;
            offset = 0;
            index++;
        }
        iput(inode);
    }
    up_read(&fc->killsb);
    return err;
}

static void fuse_retrieve_end(struct fuse_conn *fc, struct fuse_req *req)
{
    for (unsigned i = 0; i < req->num_pages; i++)
        page_cache_release(req->pages[i]);
}

static int fuse_retrieve(struct fuse_conn *fc, struct inode *inode,
                         struct fuse_retrieve_notice *outarg)
{
    struct address_space *mapping = inode->i_mapping;
    loff_t file_size = i_size_read(inode);
    unsigned offset = outarg->offset & ~PAGE_CACHE_MASK;
    size_t num = outarg->size;
    if (static_cast<loff_t>(outarg->offset) > file_size)
        num = 0;
    else if (static_cast<loff_t>(outarg->offset + num) > file_size)
        num = file_size - outarg->offset;
    unsigned num_pages = (num + offset + PAGE_SIZE - 1) >> PAGE_SHIFT;
    num_pages = min(num_pages, static_cast<unsigned>(FUSE_MAX_PAGES_PER_REQ));
    struct fuse_req *req = fuse_get_req(fc, num_pages);
    if (IS_ERR(req))
        return PTR_ERR(req);
    req->in.header.opcode = FUSE_OP_NOTIFY_REPLY;
    req->in.header.node_id = outarg->node_id;
    req->in.numargs = 2;
    req->in.argpages = 1;
    req->page_descs[0].offset = offset;
    req->end = fuse_retrieve_end;
    unsigned long index = outarg->offset >> PAGE_CACHE_SHIFT;
    unsigned total_len = 0;
    while (num && req->num_pages < num_pages) {
        struct page *page = find_get_page(mapping, index);
        if (!page)
            break;
        unsigned this_num = min(static_cast<size_t>(PAGE_SIZE - offset), num);
        req->pages[req->num_pages] = page;
        req->page_descs[req->num_pages].offset = offset;
        req->page_descs[req->num_pages].length = this_num;
        req->num_pages++;
        offset = 0;
        num -= this_num;
        total_len += this_num;
        index++;
    }
    req->misc.retrieve_in.offset = outarg->offset;
    req->misc.retrieve_in.size = total_len;
    req->in.args[0].size = sizeof(req->misc.retrieve_in);
    req->in.args[0].value = &req->misc.retrieve_in;
    req->in.args[1].size = total_len;
    spin_lock(&fc->lock);
    if (fc->connected) {
        req->in.header.unique = outarg->notify_unique;
        queue_request(fc, req);
        spin_unlock(&fc->lock);
        return 0;
    }
    spin_unlock(&fc->lock);
    fuse_retrieve_end(fc, req);
    fuse_put_request(fc, req);
    return -ENODEV;
}

static int fuse_notify_retrieve(struct fuse_conn *fc, unsigned size, struct fuse_copy_state *cs)
{
    struct fuse_retrieve_notice outarg;
    int err = fuse_notice_read(cs, size, &outarg, sizeof(outarg), true);
    if (err)
        return err;
    down_read(&fc->killsb);
    err = -ENOENT;
    if (fc->sb) {
        struct inode *inode = fuse_ilookup(fc, outarg.node_id);
        if (inode) {
            err = fuse_retrieve(fc, inode, &outarg);
            iput(inode);
        }
    }
    up_read(&fc->killsb);
    return err;
}

static int fuse_notify(struct fuse_conn *fc, int code, unsigned size, struct fuse_copy_state *cs)
{
    switch (code) {
    case FUSE_NOTICE_POLL:
        return fuse_notify_poll(fc, size, cs);
    case FUSE_NOTICE_INVAL_INODE:
        return fuse_notify_inval_inode(fc, size, cs);
    case FUSE_NOTICE_INVAL_ENTRY:
        return fuse_notify_inval_entry(fc, size, cs);
    case FUSE_NOTICE_STORE:
        return fuse_notify_store(fc, size, cs);
    case FUSE_NOTICE_RETRIEVE:
        return fuse_notify_retrieve(fc, size, cs);
    case FUSE_NOTICE_DELETE:
        return fuse_notify_delete(fc, size, cs);
    default:
        return -EINVAL;
    }
}

// ---- writing replies ----

static struct fuse_req *request_find(struct fuse_conn *fc, u64 unique)
{
    struct fuse_req *req;
    list_for_each_entry(req, &fc->processing, list_link)
    {
        if (req->in.header.unique == unique || req->interrupt_unique == unique)
            return req;
    }
    return nullptr;
}

static int copy_out_args(struct fuse_copy_state *cs, struct fuse_reply_header *out, unsigned nbytes)
{
    struct fuse_req *req = cs->req;
    if (out->error)
        return nbytes != sizeof(*out) ? -EINVAL : 0;
    unsigned reqsize = sizeof(*out) + len_args(req->out.numargs, req->out.args);
    if (reqsize < nbytes || (reqsize > nbytes && !req->out.argvar))
        return -EINVAL;
    if (reqsize > nbytes) {
        struct fuse_arg *lastarg = &req->out.args[req->out.numargs - 1];
        unsigned diffsize = reqsize - nbytes;
        if (diffsize > lastarg->size)
            return -EINVAL;
        lastarg->size -= diffsize;
    }
    return fuse_copy_args(cs, req->out.numargs, req->out.argpages, req->out.args,
                          req->out.page_zeroing);
}

static ssize_t fuse_dev_do_write(struct fuse_conn *fc, struct fuse_copy_state *cs, size_t nbytes)
{
    struct fuse_reply_header oh;
    if (nbytes < sizeof(oh))
        return -EINVAL;
    int err = fuse_copy_do(cs, &oh, sizeof(oh));
    if (err)
        return err;
    if (oh.length != nbytes)
        return -EINVAL;
    if (!oh.unique) {
        err = fuse_notify(fc, oh.error, nbytes - sizeof(oh), cs);
        return err ? err : static_cast<ssize_t>(nbytes);
    }
    if (oh.error <= -1000 || oh.error > 0)
        return -EINVAL;
    spin_lock(&fc->lock);
    if (!fc->connected) {
        spin_unlock(&fc->lock);
        return -ENOENT;
    }
    struct fuse_req *req = request_find(fc, oh.unique);
    if (!req) {
        spin_unlock(&fc->lock);
        return -ENOENT;
    }
    if (test_bit(FR_ABORTED, &req->flags)) {
        request_end(fc, req);
        return -ENOENT;
    }
    if (req->interrupt_unique == oh.unique) {
        spin_unlock(&fc->lock);
        if (nbytes != sizeof(oh))
            return -EINVAL;
        spin_lock(&fc->lock);
        if (oh.error == -ENOSYS)
            fc->no_interrupt = 1;
        else if (oh.error == -EAGAIN)
            queue_interrupt(fc, req);
        spin_unlock(&fc->lock);
        return nbytes;
    }
    req->state = REQ_WRITING;
    list_move(&req->list_link, &fc->io);
    req->out.header = oh;
    __set_bit(FR_LOCKED, &req->flags);
    cs->req = req;
    if (!req->out.page_replace)
        cs->move_pages = false;
    spin_unlock(&fc->lock);
    err = copy_out_args(cs, &oh, nbytes);
    spin_lock(&fc->lock);
    __clear_bit(FR_LOCKED, &req->flags);
    wake_up(&req->waitq);
    if (test_bit(FR_ABORTED, &req->flags)) {
        if (!err)
            err = -ENOENT;
    } else if (err) {
        req->out.header.error = -EIO;
    }
    request_end(fc, req);
    return err ? err : static_cast<ssize_t>(nbytes);
}

static ssize_t fuse_dev_write(struct kiocb *iocb, struct iov_iter *from)
{
    struct fuse_conn *fc = fuse_get_conn(iocb->ki_filp);
    if (!fc)
        return -EPERM;
    if (!iter_is_iovec(from))
        return -EINVAL;
    struct fuse_copy_state cs = {.fc = fc, .write = false, .iter = from, .len = iov_iter_count(from)};
    ssize_t ret = fuse_dev_do_write(fc, &cs, iov_iter_count(from));
    fuse_copy_finish(&cs);
    return ret;
}

// ---- splicing ----

// The request read lands in pages of our own (and the request's data pages
// by reference); they join the pipe only once the whole item was read.
static ssize_t fuse_dev_splice_read(struct file *in, loff_t *, struct pipe_inode_info *pipe,
                                    size_t len, unsigned int)
{
    struct fuse_conn *fc = fuse_get_conn(in);
    if (!fc)
        return -EPERM;
    unsigned maxbufs = pipe->nr_slots;
    auto *bufs = static_cast<struct pipe_buf *>(kcalloc(maxbufs, sizeof(struct pipe_buf), GFP_KERNEL));
    if (!bufs)
        return -ENOMEM;
    struct fuse_copy_state cs = {.fc = fc, .write = true, .len = len};
    cs.pipe = pipe;
    cs.pipebufs = bufs;
    // Only the slots free now are offered to the copy, so that a request
    // too big for them fails at once (and its requester learns it)
    // instead of being lost after it was taken off the queue.
    pipe_lock(pipe);
    cs.maxbufs = pipe->nr_slots - pipe->nr_full;
    pipe_unlock(pipe);
    ssize_t ret = fuse_dev_do_read(fc, in, &cs, len);
    unsigned handed = 0;
    if (ret >= 0) {
        bool do_wakeup = false;
        pipe_lock(pipe);
        if (!pipe->readers) {
            send_sig(SIGPIPE, current, 0);
            ret = -EPIPE;
        } else if (pipe->nr_full + cs.nr_segs > pipe->nr_slots) {
            ret = -EIO;
        } else {
            ret = 0;
            for (; handed < cs.nr_segs; handed++) {
                struct pipe_buf *slot = &pipe->slots[pipe_slot(pipe, pipe->head + pipe->nr_full)];
                *slot = bufs[handed];
                slot->flags = 0;
                slot->ops = &nosteal_pipe_buf_ops;
                pipe->nr_full++;
                ret += slot->len;
            }
            do_wakeup = pipe->files != 0;
        }
        pipe_unlock(pipe);
        if (do_wakeup)
            pipe_wake_readers(pipe);
    }
    for (unsigned i = handed; i < cs.nr_segs; i++)
        put_page(bufs[i].page);
    kfree(bufs);
    return ret;
}

// Takes exactly len bytes off the pipe (the last buffer possibly in part,
// by reference) and feeds them to the reply path.
static ssize_t fuse_dev_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *,
                                     size_t len, unsigned int flags)
{
    struct fuse_conn *fc = fuse_get_conn(out);
    if (!fc)
        return -EPERM;
    auto *bufs = static_cast<struct pipe_buf *>(
        kcalloc(pipe->nr_slots, sizeof(struct pipe_buf), GFP_KERNEL));
    if (!bufs)
        return -ENOMEM;
    pipe_lock(pipe);
    size_t avail = 0;
    for (unsigned i = 0; i < pipe->nr_full && avail < len; i++)
        avail += pipe->slots[pipe_slot(pipe, pipe->head + i)].len;
    if (avail < len) {
        pipe_unlock(pipe);
        kfree(bufs);
        return -EINVAL;
    }
    unsigned nbuf = 0;
    size_t rem = len;
    bool freed = false;
    while (rem) {
        struct pipe_buf *ibuf = &pipe->slots[pipe->head];
        struct pipe_buf *obuf = &bufs[nbuf++];
        if (rem >= ibuf->len) {
            *obuf = *ibuf;
            ibuf->ops = nullptr;
            pipe->head = pipe_slot(pipe, pipe->head + 1);
            pipe->nr_full--;
            freed = true;
        } else {
            pipe_buf_get(pipe, ibuf);
            *obuf = *ibuf;
            obuf->flags &= ~PIPE_BUF_GIFT;
            obuf->len = rem;
            ibuf->offset += rem;
            ibuf->len -= rem;
        }
        rem -= obuf->len;
    }
    bool wake = freed && pipe->files;
    pipe_unlock(pipe);
    if (wake)
        pipe_wake_writers(pipe);
    struct fuse_copy_state cs = {.fc = fc, .write = false, .len = len};
    cs.pipe = pipe;
    cs.pipebufs = bufs;
    cs.nr_segs = nbuf;
    cs.move_pages = flags & SPLICE_F_MOVE;
    ssize_t ret = fuse_dev_do_write(fc, &cs, len);
    for (unsigned i = 0; i < nbuf; i++)
        pipe_buf_release(pipe, &bufs[i]);
    kfree(bufs);
    return ret;
}

static unsigned fuse_dev_poll(struct file *file, poll_table *wait)
{
    struct fuse_conn *fc = fuse_get_conn(file);
    if (!fc)
        return POLLERR;
    poll_wait(file, &fc->waitq, wait);
    vx::spin_guard g(fc->lock);
    if (!fc->connected)
        return POLLERR;
    unsigned mask = POLLOUT | POLLWRNORM;
    if (request_pending(fc))
        mask |= POLLIN | POLLRDNORM;
    return mask;
}

// Ends every queued request with ECONNABORTED and drops queued forgets;
// called with fc->lock held, which request_end drops and this retakes.
static void end_requests(struct fuse_conn *fc, struct list_head *head)
{
    while (!list_empty(head)) {
        struct fuse_req *req = list_first_entry(head, struct fuse_req, list_link);
        req->out.header.error = -ECONNABORTED;
        request_end(fc, req);
        spin_lock(&fc->lock);
    }
}

static void end_queued_requests(struct fuse_conn *fc)
{
    fc->max_background = UINT_MAX;
    flush_bg_queue(fc);
    list_splice_tail_init(&fc->bg_queue, &fc->pending);
    end_requests(fc, &fc->pending);
    end_requests(fc, &fc->processing);
    while (forget_pending(fc))
        kfree(dequeue_forget(fc, 1, nullptr));
}

static void end_polls(struct fuse_conn *fc)
{
    for (struct rb_node *p = rb_first(&fc->polled_files); p; p = rb_next(p)) {
        struct fuse_file *ff = rb_entry(p, struct fuse_file, polled_node);
        wake_up_interruptible_all(&ff->poll_wait);
    }
}

void fuse_abort_conn(struct fuse_conn *fc)
{
    spin_lock(&fc->lock);
    if (fc->connected) {
        fc->connected = 0;
        fc->blocked = 0;
        fuse_set_initialized(fc);
        while (!list_empty(&fc->io)) {
            struct fuse_req *req = list_first_entry(&fc->io, struct fuse_req, list_link);
            void (*end)(struct fuse_conn *, struct fuse_req *) = req->end;
            __set_bit(FR_ABORTED, &req->flags);
            req->out.header.error = -ECONNABORTED;
            req->state = REQ_FINISHED;
            list_del_init(&req->list_link);
            wake_up(&req->waitq);
            if (end) {
                req->end = nullptr;
                __fuse_get_request(req);
                spin_unlock(&fc->lock);
                wait_event(req->waitq, !test_bit(FR_LOCKED, &req->flags));
                end(fc, req);
                fuse_put_request(fc, req);
                spin_lock(&fc->lock);
            }
        }
        end_queued_requests(fc);
        end_polls(fc);
        wake_up_all(&fc->waitq);
        wake_up_all(&fc->blocked_waitq);
        kill_fasync(&fc->fasync, SIGIO, POLL_IN);
    }
    spin_unlock(&fc->lock);
}

int fuse_dev_release(struct inode *inode, struct file *file)
{
    struct fuse_conn *fc = fuse_get_conn(file);
    if (fc) {
        spin_lock(&fc->lock);
        fc->connected = 0;
        fc->blocked = 0;
        fuse_set_initialized(fc);
        end_queued_requests(fc);
        end_polls(fc);
        wake_up_all(&fc->blocked_waitq);
        spin_unlock(&fc->lock);
        fuse_conn_put(fc);
    }
    return 0;
}

static int fuse_dev_open(struct inode *inode, struct file *file)
{
    // The device file gets its connection when a mount adopts it.
    file->private_data = nullptr;
    return 0;
}

static int fuse_dev_fasync(int fd, struct file *file, int on)
{
    struct fuse_conn *fc = fuse_get_conn(file);
    if (!fc)
        return -EPERM;
    return fasync_helper(fd, file, on, &fc->fasync);
}

const struct file_operations fuse_dev_operations = {
    .llseek = no_llseek,
    .read_iter = fuse_dev_read,
    .write_iter = fuse_dev_write,
    .poll = fuse_dev_poll,
    .open = fuse_dev_open,
    .release = fuse_dev_release,
    .fasync = fuse_dev_fasync,
    .splice_write = fuse_dev_splice_write,
    .splice_read = fuse_dev_splice_read,
};

static struct miscdevice fuse_miscdevice = {
    .minor = FUSE_MISC_MINOR,
    .name = "fuse",
    .fops = &fuse_dev_operations,
};

int fuse_dev_init(void)
{
    fuse_req_cachep = kmem_cache_create("fuse_request", sizeof(struct fuse_req), 0, 0, nullptr);
    if (!fuse_req_cachep)
        return -ENOMEM;
    int err = misc_register(&fuse_miscdevice);
    if (err) {
        kmem_cache_destroy(fuse_req_cachep);
        return err;
    }
    return 0;
}

void fuse_dev_cleanup(void)
{
    misc_deregister(&fuse_miscdevice);
    kmem_cache_destroy(fuse_req_cachep);
}

} // extern "C"
