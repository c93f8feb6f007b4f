// Splice: pages move between files and pipes by reference through the pipe
// slots. A reader feeds page-cache pages (or private copies) into a pipe; a
// drain hands each slot to an actor that writes it out; sendfile goes from
// file to file through a pipe private to the task.
#include <asm/uaccess.h>
#include <uapi/asm/fcntl.h>
#include <vexlo/fsnotify.h>
#include <vexlo/fasync.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/gfp.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/pagemap.h>
#include <vexlo/pipe_fs_i.h>
#include <vexlo/poll.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/splice.h>
#include <vexlo/uio.h>
#include <vexlo/utility.h>

#define SIGPIPE_SIGNAL 13
#define MSG_MORE 0x8000
#define MSG_SENDPAGE_NOTLAST 0x20000

extern "C" {

int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count);
ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos);
ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos);
ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector, unsigned long nr_segs,
                              unsigned long fast_segs, struct iovec *fast_pointer, struct iovec **ret_pointer);

/* Slot operations. */

static int page_cache_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buf *buf)
{
    struct page *page = buf->page;
    if (PageUptodate(page))
        return 0;
    lock_page(page);
    int err = 0;
    if (!page->mapping)
        err = -ENODATA;  // truncated under us
    else if (!PageUptodate(page))
        err = -EIO;
    unlock_page(page);
    return err;
}

static void page_cache_pipe_buf_release(struct pipe_inode_info *, struct pipe_buf *buf)
{
    put_page(buf->page);
    buf->flags &= ~PIPE_BUF_ON_LRU;
}

// A page-cache page can be taken over only when nobody but the cache and
// this slot hold it; it then leaves the cache, locked, for the taker.
static int page_cache_pipe_buf_steal(struct pipe_inode_info *, struct pipe_buf *buf)
{
    struct page *page = buf->page;
    lock_page(page);
    if (page->mapping) {
        WARN_ON(!PageUptodate(page));
        wait_on_page_writeback(page);
        if (!PageDirty(page) && page_count(page) == 2) {
            delete_from_page_cache(page);
            buf->flags |= PIPE_BUF_ON_LRU;
            return 0;
        }
    }
    unlock_page(page);
    return 1;
}

static int user_page_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buf *buf)
{
    if (!(buf->flags & PIPE_BUF_GIFT))
        return 1;
    buf->flags |= PIPE_BUF_ON_LRU;
    return generic_pipe_buf_steal(pipe, buf);
}

const struct pipe_buf_operations page_cache_pipe_buf_ops = {
    .mergeable = 0,
    .confirm = page_cache_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .steal = page_cache_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

const struct pipe_buf_operations default_pipe_buf_ops = {
    .mergeable = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = generic_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

const struct pipe_buf_operations user_page_pipe_buf_ops = {
    .mergeable = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .steal = user_page_pipe_buf_steal,
    .get = generic_pipe_buf_get,
};

const struct pipe_buf_operations nosteal_pipe_buf_ops = {
    .mergeable = 0,
    .confirm = generic_pipe_buf_confirm,
    .release = generic_pipe_buf_release,
    .steal = generic_pipe_buf_nosteal,
    .get = generic_pipe_buf_get,
};

void spd_release_page(struct splice_pipe_desc *spd, unsigned int i) { put_page(spd->pages[i]); }

static void wakeup_pipe_readers(struct pipe_inode_info *pipe) { pipe_wake_readers(pipe); }

static void wakeup_pipe_writers(struct pipe_inode_info *pipe)
{
    if (waitqueue_active(&pipe->waitq))
        wake_up_interruptible(&pipe->waitq);
    kill_fasync(&pipe->async_writers, SIGIO_SIGNAL, POLL_OUT);
}

/* Feeding a pipe. */

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
    unsigned int spd_pages = spd->nr_pages;
    ssize_t ret = 0;
    bool do_wakeup = false;
    int page_nr = 0;

    if (!spd_pages)
        return 0;
    pipe_lock(pipe);
    for (;;) {
        if (!pipe->readers) {
            send_sig(SIGPIPE_SIGNAL, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        if (pipe->nr_full < pipe->nr_slots) {
            struct pipe_buf *buf = &pipe->slots[pipe_slot(pipe, pipe->head + pipe->nr_full)];
            buf->page = spd->pages[page_nr];
            buf->offset = spd->parts[page_nr].offset;
            buf->len = spd->parts[page_nr].len;
            buf->private_word = spd->parts[page_nr].private_word;
            buf->ops = spd->ops;
            buf->flags = (spd->flags & SPLICE_F_GIFT) ? PIPE_BUF_GIFT : 0;
            pipe->nr_full++;
            page_nr++;
            ret += buf->len;
            if (pipe->files)
                do_wakeup = true;
            if (!--spd->nr_pages)
                break;
            if (pipe->nr_full < pipe->nr_slots)
                continue;
            break;
        }
        if (spd->flags & SPLICE_F_NONBLOCK) {
            if (!ret)
                ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
        if (do_wakeup) {
            wakeup_pipe_readers(pipe);
            do_wakeup = false;
        }
        pipe->blocked_writers++;
        pipe_wait(pipe);
        pipe->blocked_writers--;
    }
    pipe_unlock(pipe);
    if (do_wakeup)
        wakeup_pipe_readers(pipe);
    while (page_nr < (int)spd_pages)
        spd->release_page(spd, page_nr++);
    return ret;
}

int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
    unsigned int buffers = pipe->nr_slots;
    if (buffers <= PIPE_DEF_BUFFERS)
        return 0;
    spd->pages = static_cast<struct page **>(kmalloc(buffers * sizeof(struct page *), GFP_KERNEL));
    spd->parts = static_cast<struct page_part *>(kmalloc(buffers * sizeof(struct page_part), GFP_KERNEL));
    if (spd->pages && spd->parts) {
        spd->max_pages = buffers;
        return 0;
    }
    kfree(spd->pages);
    kfree(spd->parts);
    spd->pages = nullptr;
    spd->parts = nullptr;
    return -ENOMEM;
}

void splice_shrink_spd(struct splice_pipe_desc *spd)
{
    if (spd->max_pages <= PIPE_DEF_BUFFERS)
        return;
    kfree(spd->pages);
    kfree(spd->parts);
}

// Page-cache pages from the position on, by reference; pages not yet read
// are checked by whoever reads the slot (the confirm operation).
static ssize_t __generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
                                          size_t len, unsigned int flags)
{
    struct address_space *mapping = in->f_mapping;
    struct page *pages[PIPE_DEF_BUFFERS];
    struct page_part parts[PIPE_DEF_BUFFERS];
    struct splice_pipe_desc spd = {
        .pages = pages,
        .parts = parts,
        .nr_pages = 0,
        .max_pages = PIPE_DEF_BUFFERS,
        .flags = flags,
        .ops = &page_cache_pipe_buf_ops,
        .release_page = spd_release_page,
    };
    if (splice_grow_spd(pipe, &spd))
        return -ENOMEM;

    unsigned long index = *ppos >> PAGE_CACHE_SHIFT;
    unsigned int loff = *ppos & ~PAGE_CACHE_MASK;
    unsigned int req_pages = (len + loff + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
    unsigned int nr_pages = min(req_pages, spd.max_pages);
    ssize_t error = 0;

    // The cached run from the start, then the missing pages.
    unsigned int got = 0;
    while (got < nr_pages) {
        struct page *page = find_get_page(mapping, index + got);
        if (!page)
            break;
        spd.pages[got++] = page;
    }
    spd.nr_pages = got;
    index += got;
    if (spd.nr_pages < (int)nr_pages)
        page_cache_sync_readahead(mapping, &in->f_ra, in, index, req_pages - spd.nr_pages);
    while (spd.nr_pages < (int)nr_pages) {
        struct page *page = find_get_page(mapping, index);
        if (!page) {
            page = page_cache_alloc(mapping);
            if (!page)
                break;
            error = add_to_page_cache_lru(page, mapping, index, mapping_gfp_mask(mapping) & GFP_KERNEL);
            if (error) {
                put_page(page);
                if (error == -EEXIST)
                    continue;
                break;
            }
            unlock_page(page);
        }
        spd.pages[spd.nr_pages++] = page;
        index++;
    }

    index = *ppos >> PAGE_CACHE_SHIFT;
    nr_pages = spd.nr_pages;
    spd.nr_pages = 0;
    error = 0;
    for (unsigned int page_nr = 0; page_nr < nr_pages; page_nr++) {
        if (!len)
            break;
        unsigned int this_len = min_t(unsigned long, len, PAGE_CACHE_SIZE - loff);
        struct page *page = spd.pages[page_nr];
        if (!PageUptodate(page)) {
            lock_page(page);
            if (!page->mapping) {
                unlock_page(page);
                struct page *fresh = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
                if (!fresh) {
                    error = -ENOMEM;
                    break;
                }
                put_page(spd.pages[page_nr]);
                spd.pages[page_nr] = page = fresh;
            }
            if (PageUptodate(page)) {
                unlock_page(page);
            } else {
                error = mapping->a_ops->readpage(in, page);
                if (error) {
                    if (error == AOP_TRUNCATED_PAGE)
                        error = 0;
                    break;
                }
            }
        }
        loff_t isize = i_size_read(mapping->host);
        unsigned long end_index = (isize - 1) >> PAGE_CACHE_SHIFT;
        if (!isize || index > end_index)
            break;
        if (end_index == index) {
            unsigned int plen = ((isize - 1) & ~PAGE_CACHE_MASK) + 1;
            if (plen <= loff)
                break;
            this_len = min(this_len, plen - loff);
            len = this_len;
        }
        spd.parts[page_nr].offset = loff;
        spd.parts[page_nr].len = this_len;
        spd.parts[page_nr].private_word = 0;
        len -= this_len;
        loff = 0;
        spd.nr_pages++;
        index++;
    }
    // The pages past the recorded ones go back.
    for (unsigned int i = spd.nr_pages; i < nr_pages; i++)
        put_page(spd.pages[i]);
    in->f_ra.prev_pos = (loff_t)index << PAGE_CACHE_SHIFT;
    if (spd.nr_pages)
        error = splice_to_pipe(pipe, &spd);
    splice_shrink_spd(&spd);
    return error;
}

ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                 unsigned int flags)
{
    loff_t isize = i_size_read(in->f_mapping->host);
    if (*ppos >= isize)
        return 0;
    if ((loff_t)len > isize - *ppos)
        len = isize - *ppos;
    ssize_t ret = __generic_file_splice_read(in, ppos, pipe, len, flags);
    if (ret > 0) {
        *ppos += ret;
        file_accessed(in);
    }
    return ret;
}

// Fresh pages filled by a read of the file with the address check lifted.
ssize_t default_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                 unsigned int flags)
{
    struct page *pages[PIPE_DEF_BUFFERS];
    struct page_part parts[PIPE_DEF_BUFFERS];
    struct kvec local_vec[PIPE_DEF_BUFFERS];
    struct kvec *vec = local_vec;
    struct splice_pipe_desc spd = {
        .pages = pages,
        .parts = parts,
        .nr_pages = 0,
        .max_pages = PIPE_DEF_BUFFERS,
        .flags = flags,
        .ops = &default_pipe_buf_ops,
        .release_page = spd_release_page,
    };
    if (splice_grow_spd(pipe, &spd))
        return -ENOMEM;
    ssize_t res = -ENOMEM;
    if (spd.max_pages > PIPE_DEF_BUFFERS) {
        vec = static_cast<struct kvec *>(kmalloc(spd.max_pages * sizeof(struct kvec), GFP_KERNEL));
        if (!vec)
            goto shrink;
    }
    {
        unsigned int offset = *ppos & ~PAGE_CACHE_MASK;
        unsigned int nr_pages = (len + offset + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
        size_t this_len = 0;
        unsigned int i;
        for (i = 0; i < nr_pages && i < spd.max_pages && len; i++) {
            struct page *page = alloc_page(GFP_USER);
            if (!page)
                goto err;
            this_len = min_t(size_t, len, PAGE_CACHE_SIZE - offset);
            vec[i].iov_base = page_address(page);  // the data starts at the page start
            vec[i].iov_len = this_len;
            spd.pages[i] = page;
            spd.nr_pages++;
            len -= this_len;
            offset = 0;
        }
        struct iov_iter to;
        size_t total = 0;
        for (int k = 0; k < spd.nr_pages; k++)
            total += vec[k].iov_len;
        iov_iter_kvec(&to, ITER_KVEC | READ, vec, spd.nr_pages, total);
        unsigned long old_fs = get_fs();
        set_fs(KERNEL_DS);
        loff_t pos = *ppos;
        if (in->f_op->read_iter) {
            res = vfs_iter_read(in, &to, &pos);
        } else if (in->f_op->read) {
            // One read per page for files without an iterator read.
            res = 0;
            for (int k = 0; k < spd.nr_pages; k++) {
                ssize_t r = in->f_op->read(in, static_cast<char *>(vec[k].iov_base), vec[k].iov_len, &pos);
                if (r <= 0) {
                    if (!res)
                        res = r;
                    break;
                }
                res += r;
                if ((size_t)r < vec[k].iov_len)
                    break;
            }
        } else {
            res = -EINVAL;
        }
        set_fs(old_fs);
        if (res <= 0)
            goto err;
        size_t error = res;
        int nr_used = 0;
        for (int k = 0; k < spd.nr_pages; k++) {
            size_t l = min_t(size_t, vec[k].iov_len, error);
            if (!l)
                break;
            spd.parts[k].offset = 0;
            spd.parts[k].len = l;
            spd.parts[k].private_word = 0;
            error -= l;
            nr_used++;
        }
        while (spd.nr_pages > nr_used)
            __free_page(spd.pages[--spd.nr_pages]);
        res = splice_to_pipe(pipe, &spd);
        if (res > 0)
            *ppos += res;
        goto out;
    }
err:
    for (int k = 0; k < spd.nr_pages; k++)
        __free_page(spd.pages[k]);
out:
    if (vec != local_vec)
        kfree(vec);
shrink:
    splice_shrink_spd(&spd);
    return res;
}

/* Draining a pipe. */

static void pipe_slot_consumed(struct pipe_inode_info *pipe, struct pipe_buf *buf, struct splice_desc *sd)
{
    pipe_buf_release(pipe, buf);
    pipe->head = pipe_slot(pipe, pipe->head + 1);
    pipe->nr_full--;
    if (pipe->files)
        sd->wake_writers = true;
}

// Waits for a full slot; 1 when there is one, 0 at the end, or an error.
static int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
    while (!pipe->nr_full) {
        if (!pipe->writers)
            return 0;
        if (!pipe->blocked_writers && sd->moved)
            return 0;
        if (sd->flags & SPLICE_F_NONBLOCK)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        if (sd->wake_writers) {
            wakeup_pipe_writers(pipe);
            sd->wake_writers = false;
        }
        pipe_wait(pipe);
    }
    return 1;
}

static int splice_from_pipe_feed(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor)
{
    while (pipe->nr_full) {
        struct pipe_buf *buf = &pipe->slots[pipe->head];
        sd->chunk = min_t(size_t, buf->len, sd->total_left);
        int ret = pipe_buf_confirm(pipe, buf);
        if (ret) {
            if (ret == -ENODATA)
                ret = 0;
            return ret;
        }
        ret = actor(pipe, buf, sd);
        if (ret <= 0)
            return ret;
        buf->offset += ret;
        buf->len -= ret;
        sd->moved += ret;
        sd->chunk -= ret;
        sd->total_left -= ret;
        sd->pos += ret;
        if (!buf->len)
            pipe_slot_consumed(pipe, buf, sd);
        if (!sd->total_left)
            return 0;
    }
    return 1;
}

ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor)
{
    int ret;
    sd->moved = 0;
    sd->wake_writers = false;
    do {
        ret = splice_from_pipe_next(pipe, sd);
        if (ret > 0)
            ret = splice_from_pipe_feed(pipe, sd, actor);
    } while (ret > 0);
    if (sd->wake_writers)
        wakeup_pipe_writers(pipe);
    return sd->moved ? (ssize_t)sd->moved : ret;
}

ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                         unsigned int flags, splice_actor *actor)
{
    struct splice_desc sd = {};
    sd.total_left = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.target = out;
    pipe_lock(pipe);
    ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
    pipe_unlock(pipe);
    return ret;
}

int pipe_to_sendpage(struct pipe_inode_info *pipe, struct pipe_buf *buf, struct splice_desc *sd)
{
    struct file *file = static_cast<struct file *>(sd->target);
    loff_t pos = sd->pos;
    if (!file->f_op->sendpage)
        return -EINVAL;
    int more = (sd->flags & SPLICE_F_MORE) ? MSG_MORE : 0;
    if (sd->chunk < sd->total_left && pipe->nr_full > 1)
        more |= MSG_SENDPAGE_NOTLAST;
    return file->f_op->sendpage(file, buf->page, buf->offset, sd->chunk, &pos, more);
}

static int write_pipe_buf(struct pipe_inode_info *, struct pipe_buf *buf, struct splice_desc *sd)
{
    loff_t tmp = sd->pos;
    char *data = static_cast<char *>(page_address(buf->page));  // lowmem: always mapped
    return __kernel_write(static_cast<struct file *>(sd->target), data + buf->offset, sd->chunk, &tmp);
}

static int pipe_to_user(struct pipe_inode_info *, struct pipe_buf *buf, struct splice_desc *sd)
{
    size_t n = copy_page_to_iter(buf->page, buf->offset, sd->chunk, static_cast<struct iov_iter *>(sd->target));
    return n == sd->chunk ? (int)n : -EFAULT;
}

// The full slots become one vector written with one iterator write.
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                               unsigned int flags)
{
    struct splice_desc sd = {};
    sd.total_left = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.target = out;
    unsigned int nbufs = pipe->nr_slots;
    if (nbufs > 0x15555555)
        return -ENOMEM;
    auto *array = static_cast<struct bio_vec *>(kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL));
    if (!array)
        return -ENOMEM;
    ssize_t ret = 0;
    pipe_lock(pipe);
    while (sd.total_left) {
        ret = splice_from_pipe_next(pipe, &sd);
        if (ret <= 0)
            break;
        if (nbufs < pipe->nr_slots) {
            kfree(array);
            nbufs = pipe->nr_slots;
            array = static_cast<struct bio_vec *>(kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL));
            if (!array) {
                ret = -ENOMEM;
                break;
            }
        }
        size_t left = sd.total_left;
        unsigned int n;
        for (n = 0; left && n < pipe->nr_full; n++) {
            struct pipe_buf *buf = &pipe->slots[pipe_slot(pipe, pipe->head + n)];
            size_t this_len = min_t(size_t, buf->len, left);
            ret = pipe_buf_confirm(pipe, buf);
            if (ret) {
                if (ret == -ENODATA)
                    ret = 0;
                goto done;
            }
            array[n].bv_page = buf->page;
            array[n].bv_len = this_len;
            array[n].bv_offset = buf->offset;
            left -= this_len;
        }
        struct iov_iter from;
        iov_iter_bvec(&from, ITER_BVEC | WRITE, array, n, sd.total_left - left);
        ret = vfs_iter_write(out, &from, &sd.pos);
        if (ret <= 0)
            break;
        sd.moved += ret;
        sd.total_left -= ret;
        *ppos = sd.pos;
        // Drop what was written; a partly written slot is shortened.
        size_t done = ret;
        while (done) {
            struct pipe_buf *buf = &pipe->slots[pipe->head];
            if (done >= buf->len) {
                done -= buf->len;
                buf->len = 0;
                pipe_slot_consumed(pipe, buf, &sd);
            } else {
                buf->offset += done;
                buf->len -= done;
                done = 0;
            }
        }
    }
done:
    kfree(array);
    if (sd.wake_writers)
        wakeup_pipe_writers(pipe);
    pipe_unlock(pipe);
    return sd.moved ? (ssize_t)sd.moved : ret;
}

ssize_t default_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                  unsigned int flags)
{
    ssize_t ret = splice_from_pipe(pipe, out, ppos, len, flags, write_pipe_buf);
    if (ret > 0)
        *ppos += ret;
    return ret;
}

ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                unsigned int flags)
{
    return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_sendpage);
}

ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos)
{
    unsigned long old_fs = get_fs();
    set_fs(KERNEL_DS);
    ssize_t res = vfs_write(file, buf, count, &pos);
    set_fs(old_fs);
    return res;
}

/* File to file through the task's own pipe. */

static long do_splice_from(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                           unsigned int flags)
{
    if (out->f_op->splice_write)
        return out->f_op->splice_write(pipe, out, ppos, len, flags);
    return default_file_splice_write(pipe, out, ppos, len, flags);
}

static long do_splice_to(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                         unsigned int flags)
{
    if (!(in->f_mode & FMODE_READ))
        return -EBADF;
    int ret = rw_verify_area(READ, in, ppos, len);
    if (ret < 0)
        return ret;
    if (in->f_op->splice_read)
        return in->f_op->splice_read(in, ppos, pipe, ret, flags);
    return default_file_splice_read(in, ppos, pipe, ret, flags);
}

void splice_release_task_pipe(struct task_struct *task)
{
    if (task->splice_pipe) {
        free_pipe_info(task->splice_pipe);
        task->splice_pipe = nullptr;
    }
}

ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor)
{
    umode_t i_mode = file_inode(in)->i_mode;
    if (!S_ISREG(i_mode) && !S_ISBLK(i_mode))
        return -EINVAL;
    // Never locked and never woken: one reader, no files.
    struct pipe_inode_info *pipe = current->splice_pipe;
    if (!pipe) {
        pipe = alloc_pipe_info();
        if (!pipe)
            return -ENOMEM;
        pipe->readers = 1;
        current->splice_pipe = pipe;
    }
    ssize_t ret = 0, bytes = 0;
    size_t len = sd->total_left;
    sd->moved = 0;
    unsigned int flags = sd->flags;
    sd->flags &= ~SPLICE_F_NONBLOCK;  // the input side only
    bool more = sd->flags & SPLICE_F_MORE;
    bool clean = true;
    while (len) {
        loff_t pos = sd->pos, prev_pos = pos;
        ret = do_splice_to(in, &pos, pipe, len, flags);
        if (ret <= 0) {
            clean = ret == 0;
            break;
        }
        size_t read_len = ret;
        sd->total_left = read_len;
        if (read_len < len)
            sd->flags |= SPLICE_F_MORE;
        else if (!more)
            sd->flags &= ~SPLICE_F_MORE;
        ret = actor(pipe, sd);
        if (ret <= 0) {
            sd->pos = prev_pos;
            clean = false;
            break;
        }
        bytes += ret;
        len -= ret;
        sd->pos = pos;
        if ((size_t)ret < read_len) {
            sd->pos = prev_pos + ret;
            clean = false;
            break;
        }
    }
    if (!clean) {
        for (unsigned i = 0; i < pipe->nr_slots; i++) {
            struct pipe_buf *buf = &pipe->slots[i];
            if (buf->ops)
                pipe_buf_release(pipe, buf);
        }
    }
    pipe->nr_full = 0;
    pipe->head = 0;
    file_accessed(in);
    return bytes ? bytes : ret;
}

static int direct_splice_actor(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
    struct file *file = static_cast<struct file *>(sd->target);
    return do_splice_from(pipe, file, sd->out_pos, sd->total_left, sd->flags);
}

long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
                      unsigned int flags)
{
    if (!(out->f_mode & FMODE_WRITE))
        return -EBADF;
    if (out->f_flags & O_APPEND)
        return -EINVAL;
    long ret = rw_verify_area(WRITE, out, opos, len);
    if (ret < 0)
        return ret;
    struct splice_desc sd = {};
    sd.total_left = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.target = out;
    sd.out_pos = opos;
    ret = splice_direct_to_actor(in, &sd, direct_splice_actor);
    if (ret > 0)
        *ppos = sd.pos;
    return ret;
}

/* The system calls. */

static long do_splice_pipe_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len,
                                unsigned int flags);
static long do_tee(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len, unsigned int flags);

static long do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len,
                      unsigned int flags)
{
    struct pipe_inode_info *ipipe = get_pipe_info(in);
    struct pipe_inode_info *opipe = get_pipe_info(out);
    loff_t offset;
    long ret;

    if (ipipe && opipe) {
        if (off_in || off_out)
            return -ESPIPE;
        if (!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE))
            return -EBADF;
        if (ipipe == opipe)
            return -EINVAL;
        return do_splice_pipe_pipe(ipipe, opipe, len, flags);
    }
    if (ipipe) {
        if (off_in)
            return -ESPIPE;
        if (off_out) {
            if (!(out->f_mode & FMODE_PWRITE))
                return -EINVAL;
            if (copy_from_user(&offset, off_out, sizeof(loff_t)))
                return -EFAULT;
        } else {
            offset = out->f_pos;
        }
        if (!(out->f_mode & FMODE_WRITE))
            return -EBADF;
        if (out->f_flags & O_APPEND)
            return -EINVAL;
        ret = rw_verify_area(WRITE, out, &offset, len);
        if (ret < 0)
            return ret;
        len = ret;
        file_start_write(out);
        ret = do_splice_from(ipipe, out, &offset, len, flags);
        file_end_write(out);
        if (!off_out)
            out->f_pos = offset;
        else if (copy_to_user(off_out, &offset, sizeof(loff_t)))
            ret = -EFAULT;
        return ret;
    }
    if (opipe) {
        if (off_out)
            return -ESPIPE;
        if (off_in) {
            if (!(in->f_mode & FMODE_PREAD))
                return -EINVAL;
            if (copy_from_user(&offset, off_in, sizeof(loff_t)))
                return -EFAULT;
        } else {
            offset = in->f_pos;
        }
        ret = do_splice_to(in, &offset, opipe, len, flags);
        if (!off_in)
            in->f_pos = offset;
        else if (copy_to_user(off_in, &offset, sizeof(loff_t)))
            ret = -EFAULT;
        return ret;
    }
    return -EINVAL;
}

long sys_splice(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len, unsigned int flags)
{
    if (!len)
        return 0;
    long error = -EBADF;
    struct fd in = fdget(fd_in);
    if (in.file) {
        if (in.file->f_mode & FMODE_READ) {
            struct fd out = fdget(fd_out);
            if (out.file) {
                if (out.file->f_mode & FMODE_WRITE)
                    error = do_splice(in.file, off_in, out.file, off_out, len, flags);
                fdput(out);
            }
        }
        fdput(in);
    }
    return error;
}

// Waits until the input pipe has a slot, or there is no writer left.
static int ipipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
    if (pipe->nr_full)
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (!pipe->nr_full) {
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        if (!pipe->writers)
            break;
        if (!pipe->blocked_writers && (flags & SPLICE_F_NONBLOCK)) {
            ret = -EAGAIN;
            break;
        }
        pipe_wait(pipe);
    }
    pipe_unlock(pipe);
    return ret;
}

// Waits until the output pipe has a free slot.
static int opipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
    if (pipe->nr_full < pipe->nr_slots)
        return 0;
    int ret = 0;
    pipe_lock(pipe);
    while (pipe->nr_full >= pipe->nr_slots) {
        if (!pipe->readers) {
            send_sig(SIGPIPE_SIGNAL, current, 0);
            ret = -EPIPE;
            break;
        }
        if (flags & SPLICE_F_NONBLOCK) {
            ret = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        pipe->blocked_writers++;
        pipe_wait(pipe);
        pipe->blocked_writers--;
    }
    pipe_unlock(pipe);
    return ret;
}

static long do_splice_pipe_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len,
                                unsigned int flags)
{
    long ret = 0;
    bool input_wakeup = false;
retry:
    ret = ipipe_prep(ipipe, flags);
    if (ret)
        return ret;
    ret = opipe_prep(opipe, flags);
    if (ret)
        return ret;
    pipe_double_lock(ipipe, opipe);
    do {
        if (!opipe->readers) {
            send_sig(SIGPIPE_SIGNAL, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        if (!ipipe->nr_full && !ipipe->writers)
            break;
        if (!ipipe->nr_full || opipe->nr_full >= opipe->nr_slots) {
            if (ret)
                break;
            if (flags & SPLICE_F_NONBLOCK) {
                ret = -EAGAIN;
                break;
            }
            pipe_unlock(ipipe);
            pipe_unlock(opipe);
            goto retry;
        }
        struct pipe_buf *ibuf = &ipipe->slots[ipipe->head];
        struct pipe_buf *obuf = &opipe->slots[pipe_slot(opipe, opipe->head + opipe->nr_full)];
        if (len >= ibuf->len) {
            // The whole slot moves over.
            *obuf = *ibuf;
            ibuf->ops = nullptr;
            opipe->nr_full++;
            ipipe->head = pipe_slot(ipipe, ipipe->head + 1);
            ipipe->nr_full--;
            input_wakeup = true;
        } else {
            pipe_buf_get(ipipe, ibuf);
            *obuf = *ibuf;
            obuf->flags &= ~PIPE_BUF_GIFT;
            obuf->len = len;
            opipe->nr_full++;
            ibuf->offset += obuf->len;
            ibuf->len -= obuf->len;
        }
        ret += obuf->len;
        len -= obuf->len;
    } while (len);
    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    if (input_wakeup)
        wakeup_pipe_writers(ipipe);
    return ret;
}

static long do_tee(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len, unsigned int flags)
{
    long ret = 0;
    pipe_double_lock(ipipe, opipe);
    for (unsigned int i = 0; len; i++) {
        if (!opipe->readers) {
            send_sig(SIGPIPE_SIGNAL, current, 0);
            if (!ret)
                ret = -EPIPE;
            break;
        }
        if (i >= ipipe->nr_full || opipe->nr_full >= opipe->nr_slots)
            break;
        struct pipe_buf *ibuf = &ipipe->slots[pipe_slot(ipipe, ipipe->head + i)];
        struct pipe_buf *obuf = &opipe->slots[pipe_slot(opipe, opipe->head + opipe->nr_full)];
        pipe_buf_get(ipipe, ibuf);
        *obuf = *ibuf;
        obuf->flags &= ~PIPE_BUF_GIFT;
        if (obuf->len > len)
            obuf->len = len;
        opipe->nr_full++;
        ret += obuf->len;
        len -= obuf->len;
    }
    if (!ret && ipipe->blocked_writers && (flags & SPLICE_F_NONBLOCK))
        ret = -EAGAIN;
    pipe_unlock(ipipe);
    pipe_unlock(opipe);
    if (ret > 0)
        wakeup_pipe_readers(opipe);
    return ret;
}

long sys_tee(int fdin, int fdout, size_t len, unsigned int flags)
{
    if (!len)
        return 0;
    long error = -EBADF;
    struct fd in = fdget(fdin);
    if (in.file) {
        if (in.file->f_mode & FMODE_READ) {
            struct fd out = fdget(fdout);
            if (out.file) {
                if (out.file->f_mode & FMODE_WRITE) {
                    struct pipe_inode_info *ipipe = get_pipe_info(in.file);
                    struct pipe_inode_info *opipe = get_pipe_info(out.file);
                    error = -EINVAL;
                    if (ipipe && opipe && ipipe != opipe) {
                        error = ipipe_prep(ipipe, flags);
                        if (!error) {
                            error = opipe_prep(opipe, flags);
                            if (!error)
                                error = do_tee(ipipe, opipe, len, flags);
                        }
                    }
                }
                fdput(out);
            }
        }
        fdput(in);
    }
    return error;
}

// User pages pinned read-only go into the pipe by reference.
static long vmsplice_to_pipe(struct file *file, const struct iovec *uiov, unsigned long nr_segs,
                             unsigned int flags)
{
    struct pipe_inode_info *pipe = get_pipe_info(file);
    if (!pipe)
        return -EBADF;
    struct page *pages[PIPE_DEF_BUFFERS];
    struct page_part parts[PIPE_DEF_BUFFERS];
    struct splice_pipe_desc spd = {
        .pages = pages,
        .parts = parts,
        .nr_pages = 0,
        .max_pages = PIPE_DEF_BUFFERS,
        .flags = flags,
        .ops = &user_page_pipe_buf_ops,
        .release_page = spd_release_page,
    };
    if (splice_grow_spd(pipe, &spd))
        return -ENOMEM;
    long error = 0;
    int buffers = 0;
    while (nr_segs) {
        struct iovec entry;
        if (copy_from_user(&entry, uiov, sizeof(entry))) {
            error = -EFAULT;
            break;
        }
        unsigned long base = (unsigned long)entry.iov_base;
        size_t len = entry.iov_len;
        if (!len)
            break;
        if (!access_ok(VERIFY_READ, base, len)) {
            error = -EFAULT;
            break;
        }
        unsigned long off = base & ~PAGE_MASK;
        int npages = (off + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
        if (npages > (int)spd.max_pages - buffers)
            npages = spd.max_pages - buffers;
        error = get_user_pages_fast(base, npages, 0, &spd.pages[buffers]);
        if (error <= 0)
            break;
        int i;
        for (i = 0; i < error; i++) {
            const int plen = min_t(size_t, len, PAGE_SIZE - off);
            spd.parts[buffers].offset = off;
            spd.parts[buffers].len = plen;
            spd.parts[buffers].private_word = 0;
            off = 0;
            len -= plen;
            buffers++;
        }
        // A segment that was not fully pinned, or a full descriptor, ends it.
        if (len || error < npages || buffers == (int)spd.max_pages)
            break;
        nr_segs--;
        uiov++;
    }
    spd.nr_pages = buffers;
    long ret = buffers ? splice_to_pipe(pipe, &spd) : error;
    splice_shrink_spd(&spd);
    return ret;
}

static long vmsplice_to_user(struct file *file, const struct iovec *uiov, unsigned long nr_segs,
                             unsigned int flags)
{
    struct pipe_inode_info *pipe = get_pipe_info(file);
    if (!pipe)
        return -EBADF;
    struct iovec iovstack[UIO_FASTIOV];
    struct iovec *iov = iovstack;
    ssize_t ret = rw_copy_check_uvector(READ, uiov, nr_segs, UIO_FASTIOV, iovstack, &iov);
    if (ret > 0) {
        struct iov_iter iter;
        iov_iter_init(&iter, READ, iov, nr_segs, ret);
        struct splice_desc sd = {};
        sd.total_left = ret;
        sd.flags = flags;
        sd.target = &iter;
        sd.pos = 0;
        pipe_lock(pipe);
        ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
        pipe_unlock(pipe);
    }
    if (iov != iovstack)
        kfree(iov);
    return ret;
}

long sys_vmsplice(int fd, const struct iovec *iov, unsigned long nr_segs, unsigned int flags)
{
    if (nr_segs > UIO_MAXIOV)
        return -EINVAL;
    if (!nr_segs)
        return 0;
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long error = -EBADF;
    if (f.file->f_mode & FMODE_WRITE)
        error = vmsplice_to_pipe(f.file, iov, nr_segs, flags);
    else if (f.file->f_mode & FMODE_READ)
        error = vmsplice_to_user(f.file, iov, nr_segs, flags);
    fdput(f);
    return error;
}

/* sendfile. */

static long do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
    struct fd in = fdget(in_fd);
    long retval = -EBADF;
    if (!in.file)
        return retval;
    if (!(in.file->f_mode & FMODE_READ))
        goto fput_in;
    loff_t pos, out_pos;
    retval = -ESPIPE;
    if (!ppos) {
        pos = in.file->f_pos;
    } else {
        pos = *ppos;
        if (!(in.file->f_mode & FMODE_PREAD))
            goto fput_in;
    }
    retval = rw_verify_area(READ, in.file, &pos, count);
    if (retval < 0)
        goto fput_in;
    count = retval;
    {
        struct fd out = fdget(out_fd);
        retval = -EBADF;
        if (!out.file)
            goto fput_in;
        if (!(out.file->f_mode & FMODE_WRITE))
            goto fput_out;
        out_pos = out.file->f_pos;
        retval = rw_verify_area(WRITE, out.file, &out_pos, count);
        if (retval < 0)
            goto fput_out;
        count = retval;
        if (!max)
            max = min(file_inode(in.file)->i_sb->s_maxbytes, file_inode(out.file)->i_sb->s_maxbytes);
        if ((loff_t)(pos + count) > max) {
            retval = -EOVERFLOW;
            if (pos >= max)
                goto fput_out;
            count = max - pos;
        }
        file_start_write(out.file);
        retval = do_splice_direct(in.file, &pos, out.file, &out_pos, count, 0);
        file_end_write(out.file);
        if (retval > 0) {
            fsnotify_access(in.file);
            fsnotify_modify(out.file);
            out.file->f_pos = out_pos;
            if (ppos)
                *ppos = pos;
            else
                in.file->f_pos = pos;
        }
        if (pos > max)
            retval = -EOVERFLOW;
    fput_out:
        fdput(out);
    }
fput_in:
    fdput(in);
    return retval;
}

long sys_sendfile(int out_fd, int in_fd, long *offset, size_t count)
{
    if (offset) {
        long off;
        if (get_user(off, offset))
            return -EFAULT;
        loff_t pos = off;
        long ret = do_sendfile(out_fd, in_fd, &pos, count, MAX_NON_LFS);
        if (put_user((long)pos, offset))
            return -EFAULT;
        return ret;
    }
    return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

long sys_sendfile64(int out_fd, int in_fd, loff_t *offset, size_t count)
{
    if (offset) {
        loff_t pos;
        if (copy_from_user(&pos, offset, sizeof(loff_t)))
            return -EFAULT;
        long ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
        if (copy_to_user(offset, &pos, sizeof(loff_t)))
            return -EFAULT;
        return ret;
    }
    return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

}  // extern "C"
