// Open files of a FUSE mount: open and release, flush and fsync, reads
// through the page cache, writes passed through to the server, direct I/O,
// mappings, seeking; and locks, ioctl, poll and fallocate.
#include "fuse_i.h"
#include <asm/uaccess.h>
#include <uapi/asm/fcntl.h>
#include <uapi/asm/poll.h>
#include <vexlo/cred.h>
#include <vexlo/filelock.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/pagemap.h>
#include <vexlo/pid.h>
#include <vexlo/poll.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/splice.h>
#include <vexlo/string.h>
#include <vexlo/uio.h>
#include <vexlo/writeback.h>

#ifndef FALLOC_FL_KEEP_SIZE
#define FALLOC_FL_KEEP_SIZE 0x01
#endif
#ifndef FALLOC_FL_PUNCH_HOLE
#define FALLOC_FL_PUNCH_HOLE 0x02
#endif

extern "C" {

extern const struct file_operations fuse_direct_io_file_operations;

static int fuse_send_open(struct fuse_conn *fc, u64 nodeid, struct file *file, int opcode,
                          struct fuse_open_reply *outargp)
{
    struct fuse_open_request inarg = {};
    inarg.flags = file->f_flags & ~(O_CREAT | O_EXCL | O_NOCTTY);
    if (!fc->atomic_o_trunc)
        inarg.flags &= ~O_TRUNC;
    struct fuse_args args = {};
    fuse_args_simple(&args, opcode, nodeid, sizeof(inarg), &inarg, sizeof(*outargp), outargp);
    return fuse_simple_request(fc, &args);
}

struct fuse_file *fuse_file_alloc(struct fuse_conn *fc)
{
    struct fuse_file *ff = static_cast<struct fuse_file *>(kzalloc(sizeof(*ff), GFP_KERNEL));
    if (!ff)
        return nullptr;
    ff->fc = fc;
    ff->reserved_req = fuse_request_alloc(0);
    if (!ff->reserved_req) {
        kfree(ff);
        return nullptr;
    }
    INIT_LIST_HEAD(&ff->write_entry);
    atomic_set(&ff->count, 0);
    RB_CLEAR_NODE(&ff->polled_node);
    init_waitqueue_head(&ff->poll_wait);
    spin_lock(&fc->lock);
    ff->kh = ++fc->khctr;
    spin_unlock(&fc->lock);
    return ff;
}

void fuse_file_free(struct fuse_file *ff)
{
    fuse_request_free(ff->reserved_req);
    kfree(ff);
}

struct fuse_file *fuse_file_get(struct fuse_file *ff)
{
    atomic_inc(&ff->count);
    return ff;
}

static void fuse_release_end(struct fuse_conn *fc, struct fuse_req *req)
{
    iput(req->misc.release.inode);
}

static void fuse_file_put(struct fuse_file *ff, bool sync)
{
    if (!atomic_dec_and_test(&ff->count))
        return;
    struct fuse_req *req = ff->reserved_req;
    if (ff->fc->no_open) {
        // No OPEN was sent, so no RELEASE is owed.
        iput(req->misc.release.inode);
        fuse_put_request(ff->fc, req);
    } else if (sync) {
        __set_bit(FR_FORCE, &req->flags);
        __clear_bit(FR_BACKGROUND, &req->flags);
        fuse_request_send(ff->fc, req);
        iput(req->misc.release.inode);
        fuse_put_request(ff->fc, req);
    } else {
        req->end = fuse_release_end;
        __set_bit(FR_BACKGROUND, &req->flags);
        fuse_request_send_background(ff->fc, req);
    }
    kfree(ff);
}

int fuse_do_open(struct fuse_conn *fc, u64 nodeid, struct file *file, bool isdir)
{
    struct fuse_file *ff = fuse_file_alloc(fc);
    if (!ff)
        return -ENOMEM;
    ff->fh = 0;
    ff->open_flags = OPEN_KEEP_CACHE;
    int opcode = isdir ? FUSE_OP_OPENDIR : FUSE_OP_OPEN;
    if (isdir || !fc->no_open) {
        struct fuse_open_reply outarg = {};
        int err = fuse_send_open(fc, nodeid, file, opcode, &outarg);
        if (!err) {
            ff->fh = outarg.fh;
            ff->open_flags = outarg.open_flags;
        } else if (isdir || err != -ENOSYS) {
            fuse_file_free(ff);
            return err;
        } else {
            fc->no_open = 1;
        }
    }
    if (isdir)
        ff->open_flags &= ~OPEN_DIRECT_IO;
    ff->nodeid = nodeid;
    file->private_data = fuse_file_get(ff);
    return 0;
}

static void fuse_link_write_file(struct file *file)
{
    struct inode *inode = file_inode(file);
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_inode *fi = get_fuse_inode(inode);
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    vx::spin_guard g(fc->lock);
    if (list_empty(&ff->write_entry))
        list_add(&ff->write_entry, &fi->write_files);
}

void fuse_finish_open(struct inode *inode, struct file *file)
{
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    struct fuse_conn *fc = get_fuse_conn(inode);
    if (ff->open_flags & OPEN_DIRECT_IO)
        file->f_op = &fuse_direct_io_file_operations;
    if (!(ff->open_flags & OPEN_KEEP_CACHE))
        invalidate_inode_pages2(inode->i_mapping);
    if (ff->open_flags & OPEN_NONSEEKABLE)
        nonseekable_open(inode, file);
    if (fc->atomic_o_trunc && (file->f_flags & O_TRUNC)) {
        struct fuse_inode *fi = get_fuse_inode(inode);
        spin_lock(&fc->lock);
        fi->attr_version = ++fc->attr_version;
        i_size_write(inode, 0);
        spin_unlock(&fc->lock);
        fuse_invalidate_attr(inode);
        if (fc->writeback_cache)
            file_update_time(file);
    }
    if ((file->f_mode & FMODE_WRITE) && fc->writeback_cache)
        fuse_link_write_file(file);
}

int fuse_open_common(struct inode *inode, struct file *file, bool isdir)
{
    struct fuse_conn *fc = get_fuse_conn(inode);
    int err = generic_file_open(inode, file);
    if (err)
        return err;
    bool lock_inode = (file->f_flags & O_TRUNC) && fc->atomic_o_trunc && fc->writeback_cache;
    if (lock_inode)
        mutex_lock(&inode->i_mutex);
    err = fuse_do_open(fc, get_node_id(inode), file, isdir);
    if (!err)
        fuse_finish_open(inode, file);
    if (lock_inode)
        mutex_unlock(&inode->i_mutex);
    return err;
}

static void fuse_prepare_release(struct fuse_file *ff, int flags, int opcode)
{
    struct fuse_conn *fc = ff->fc;
    struct fuse_req *req = ff->reserved_req;
    struct fuse_release_request *inarg = &req->misc.release.in;
    spin_lock(&fc->lock);
    list_del(&ff->write_entry);
    if (!RB_EMPTY_NODE(&ff->polled_node))
        rb_erase(&ff->polled_node, &fc->polled_files);
    spin_unlock(&fc->lock);
    wake_up_interruptible_all(&ff->poll_wait);
    inarg->fh = ff->fh;
    inarg->flags = flags;
    req->in.header.opcode = opcode;
    req->in.header.node_id = ff->nodeid;
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(struct fuse_release_request);
    req->in.args[0].value = inarg;
}

void fuse_release_common(struct file *file, int opcode)
{
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    if (!ff)
        return;
    struct inode *inode = file_inode(file);
    if (opcode == FUSE_OP_RELEASE && ff->fc->writeback_cache)
        write_inode_now(inode, 1);
    struct fuse_req *req = ff->reserved_req;
    fuse_prepare_release(ff, file->f_flags, opcode);
    if (ff->flock) {
        struct fuse_release_request *inarg = &req->misc.release.in;
        inarg->release_flags |= RELEASE_FLOCK_UNLOCK;
        inarg->lock_owner = fuse_lock_owner_id(ff->fc, reinterpret_cast<fl_owner_t>(file));
    }
    // The request holds the inode until it completes.
    req->misc.release.inode = igrab(inode);
    fuse_file_put(ff, ff->fc->destroy_req != nullptr);
}

void fuse_sync_release(struct fuse_file *ff, int flags)
{
    WARN_ON(atomic_read(&ff->count) > 1);
    fuse_prepare_release(ff, flags, FUSE_OP_RELEASE);
    __set_bit(FR_FORCE, &ff->reserved_req->flags);
    __clear_bit(FR_BACKGROUND, &ff->reserved_req->flags);
    fuse_request_send(ff->fc, ff->reserved_req);
    fuse_put_request(ff->fc, ff->reserved_req);
    kfree(ff);
}

static int fuse_open(struct inode *inode, struct file *file)
{
    return fuse_open_common(inode, file, false);
}

static int fuse_release(struct inode *inode, struct file *file)
{
    fuse_release_common(file, FUSE_OP_RELEASE);
    return 0;
}

// ---- lock owners ----

// XTEA over the owner pointer under the connection's key: stable for one
// owner, distinct for distinct owners, and no kernel address leaks out.
u64 fuse_lock_owner_id(struct fuse_conn *fc, fl_owner_t id)
{
    u32 *k = fc->scramble_key;
    u64 v = static_cast<u64>(reinterpret_cast<uintptr_t>(id));
    u32 v0 = static_cast<u32>(v), v1 = static_cast<u32>(v >> 32), sum = 0;
    for (int i = 0; i < 32; i++) {
        v0 += ((v1 << 4 ^ v1 >> 5) + v1) ^ (sum + k[sum & 3]);
        sum += 0x9E3779B9;
        v1 += ((v0 << 4 ^ v0 >> 5) + v0) ^ (sum + k[sum >> 11 & 3]);
    }
    return static_cast<u64>(v0) + (static_cast<u64>(v1) << 32);
}

static int fuse_flush(struct file *file, fl_owner_t id)
{
    struct inode *inode = file_inode(file);
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    if (is_bad_inode(inode))
        return -EIO;
    if (fc->no_flush)
        return 0;
    int err = write_inode_now(inode, 1);
    if (err)
        return err;
    mutex_lock(&inode->i_mutex);
    fuse_set_nowrite(inode);
    fuse_release_nowrite(inode);
    mutex_unlock(&inode->i_mutex);
    struct fuse_req *req = fuse_get_req_nofail_nopages(fc, file);
    struct fuse_flush_request inarg = {};
    inarg.fh = ff->fh;
    inarg.lock_owner = fuse_lock_owner_id(fc, id);
    req->in.header.opcode = FUSE_OP_FLUSH;
    req->in.header.node_id = get_node_id(inode);
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(inarg);
    req->in.args[0].value = &inarg;
    __set_bit(FR_FORCE, &req->flags);
    fuse_request_send(fc, req);
    err = req->out.header.error;
    fuse_put_request(fc, req);
    if (err == -ENOSYS) {
        fc->no_flush = 1;
        err = 0;
    }
    return err;
}

int fuse_fsync_common(struct file *file, loff_t start, loff_t end, int datasync, int isdir)
{
    struct inode *inode = file->f_mapping->host;
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    if (is_bad_inode(inode))
        return -EIO;
    vx::mutex_guard g(inode->i_mutex);
    int err = filemap_write_and_wait_range(inode->i_mapping, start, end);
    if (err)
        return err;
    fuse_set_nowrite(inode);
    fuse_release_nowrite(inode);
    err = sync_inode_metadata(inode, 1);
    if (err)
        return err;
    if ((!isdir && fc->no_fsync) || (isdir && fc->no_fsyncdir))
        return 0;
    struct fuse_fsync_request inarg = {};
    inarg.fh = ff->fh;
    inarg.fsync_flags = datasync ? FSYNC_FDATASYNC : 0;
    struct fuse_args args = {};
    fuse_args_simple(&args, isdir ? FUSE_OP_FSYNCDIR : FUSE_OP_FSYNC, get_node_id(inode),
                     sizeof(inarg), &inarg, 0, nullptr);
    err = fuse_simple_request(fc, &args);
    if (err == -ENOSYS) {
        if (isdir)
            fc->no_fsyncdir = 1;
        else
            fc->no_fsync = 1;
        err = 0;
    }
    return err;
}

static int fuse_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    return fuse_fsync_common(file, start, end, datasync, 0);
}

void fuse_read_fill(struct fuse_req *req, struct file *file, loff_t pos, size_t count, int opcode)
{
    struct fuse_read_request *inarg = &req->misc.read.in;
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    inarg->fh = ff->fh;
    inarg->offset = pos;
    inarg->size = count;
    inarg->flags = file->f_flags;
    req->in.header.opcode = opcode;
    req->in.header.node_id = ff->nodeid;
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(struct fuse_read_request);
    req->in.args[0].value = inarg;
    req->out.argvar = 1;
    req->out.numargs = 1;
    req->out.args[0].size = count;
}

bool fuse_write_update_size(struct inode *inode, loff_t pos)
{
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_inode *fi = get_fuse_inode(inode);
    bool ret = false;
    vx::spin_guard g(fc->lock);
    fi->attr_version = ++fc->attr_version;
    if (pos > inode->i_size) {
        i_size_write(inode, pos);
        ret = true;
    }
    return ret;
}

// A read returned less than asked: the file ends there, unless other
// attributes arrived meanwhile.
static void fuse_short_read(struct fuse_req *req, struct inode *inode, u64 attr_ver)
{
    size_t num_read = req->out.args[0].size;
    struct fuse_conn *fc = get_fuse_conn(inode);
    if (fc->writeback_cache) {
        // Zero what the server did not return: cached data may not have
        // reached it yet.
        size_t off = num_read & (PAGE_CACHE_SIZE - 1);
        for (unsigned i = num_read >> PAGE_CACHE_SHIFT; i < req->num_pages; i++) {
            memset(static_cast<char *>(page_address(req->pages[i])) + off, 0,
                   PAGE_CACHE_SIZE - off);
            off = 0;
        }
        return;
    }
    loff_t pos = page_offset(req->pages[0]) + num_read;
    struct fuse_inode *fi = get_fuse_inode(inode);
    vx::spin_guard g(fc->lock);
    if (attr_ver == fi->attr_version && pos < inode->i_size &&
        !test_bit(FUSE_I_SIZE_UNSTABLE, &fi->state)) {
        fi->attr_version = ++fc->attr_version;
        i_size_write(inode, pos);
    }
}

static int fuse_readpage(struct file *file, struct page *page)
{
    struct inode *inode = static_cast<struct address_space *>(page->mapping)->host;
    struct fuse_conn *fc = get_fuse_conn(inode);
    int err = -EIO;
    if (is_bad_inode(inode))
        goto out;
    {
        struct fuse_req *req = fuse_get_req(fc, 1);
        err = PTR_ERR(req);
        if (IS_ERR(req))
            goto out;
        u64 attr_ver = fuse_get_attr_version(fc);
        loff_t pos = page_offset(page);
        req->out.page_zeroing = 1;
        req->out.argpages = 1;
        req->num_pages = 1;
        req->pages[0] = page;
        req->page_descs[0].length = PAGE_CACHE_SIZE;
        req->page_descs[0].offset = 0;
        fuse_read_fill(req, file, pos, PAGE_CACHE_SIZE, FUSE_OP_READ);
        fuse_request_send(fc, req);
        err = req->out.header.error;
        if (!err) {
            if (req->out.args[0].size < PAGE_CACHE_SIZE)
                fuse_short_read(req, inode, attr_ver);
            SetPageUptodate(page);
        }
        fuse_put_request(fc, req);
        fuse_invalidate_atime(inode);
    }
out:
    unlock_page(page);
    return err;
}

// Read-ahead: contiguous pages batched into READs of up to 32 pages and
// max_read bytes, sent in the background when the server reads
// asynchronously.
static void fuse_readpages_end(struct fuse_conn *fc, struct fuse_req *req)
{
    struct inode *inode = req->inode;
    size_t count = req->misc.read.in.size;
    size_t num_read = req->out.args[0].size;
    if (!req->out.header.error && num_read < count)
        fuse_short_read(req, inode, req->misc.read.attr_ver);
    fuse_invalidate_atime(inode);
    for (unsigned i = 0; i < req->num_pages; i++) {
        struct page *page = req->pages[i];
        if (!req->out.header.error)
            SetPageUptodate(page);
        else
            SetPageError(page);
        unlock_page(page);
        page_cache_release(page);
    }
    if (req->ff)
        fuse_file_put(req->ff, false);
}

static void fuse_send_readpages(struct fuse_req *req, struct file *file)
{
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    struct fuse_conn *fc = ff->fc;
    loff_t pos = page_offset(req->pages[0]);
    size_t count = req->num_pages << PAGE_CACHE_SHIFT;
    req->out.argpages = 1;
    req->out.page_zeroing = 1;
    req->out.page_replace = 1;
    req->inode = file_inode(file);
    fuse_read_fill(req, file, pos, count, FUSE_OP_READ);
    req->misc.read.attr_ver = fuse_get_attr_version(fc);
    if (fc->async_read) {
        req->ff = fuse_file_get(ff);
        req->end = fuse_readpages_end;
        fuse_request_send_background(fc, req);
    } else {
        fuse_request_send(fc, req);
        fuse_readpages_end(fc, req);
        fuse_put_request(fc, req);
    }
}

struct fuse_fill_data {
    struct fuse_req *req;
    struct file *file;
    unsigned nr_pages;
};

static struct fuse_req *fuse_readpages_req(struct fuse_conn *fc, unsigned nr_pages)
{
    unsigned n = min(nr_pages, static_cast<unsigned>(FUSE_MAX_PAGES_PER_REQ));
    return fc->async_read ? fuse_get_req_for_background(fc, n) : fuse_get_req(fc, n);
}

static int fuse_readpages_fill(void *vdata, struct page *page)
{
    struct fuse_fill_data *data = static_cast<struct fuse_fill_data *>(vdata);
    struct fuse_req *req = data->req;
    struct fuse_conn *fc = get_fuse_conn(file_inode(data->file));
    if (req->num_pages && (req->num_pages == req->max_pages ||
                           (req->num_pages + 1) * PAGE_CACHE_SIZE > fc->max_read ||
                           req->pages[req->num_pages - 1]->index + 1 != page->index)) {
        fuse_send_readpages(req, data->file);
        data->req = req = fuse_readpages_req(fc, data->nr_pages);
        if (IS_ERR(req)) {
            unlock_page(page);
            return PTR_ERR(req);
        }
    }
    page_cache_get(page);
    req->pages[req->num_pages] = page;
    req->page_descs[req->num_pages].offset = 0;
    req->page_descs[req->num_pages].length = PAGE_SIZE;
    req->num_pages++;
    data->nr_pages--;
    return 0;
}

static int fuse_readpages(struct file *file, struct address_space *mapping, struct list_head *pages,
                          unsigned nr_pages)
{
    struct inode *inode = mapping->host;
    struct fuse_conn *fc = get_fuse_conn(inode);
    if (is_bad_inode(inode))
        return -EIO;
    struct fuse_fill_data data = {nullptr, file, nr_pages};
    data.req = fuse_readpages_req(fc, nr_pages);
    if (IS_ERR(data.req))
        return PTR_ERR(data.req);
    int err = read_cache_pages(mapping, pages, fuse_readpages_fill, &data);
    if (!err) {
        if (data.req->num_pages)
            fuse_send_readpages(data.req, file);
        else
            fuse_put_request(fc, data.req);
    }
    return err;
}

static ssize_t fuse_file_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    struct inode *inode = iocb->ki_filp->f_mapping->host;
    struct fuse_conn *fc = get_fuse_conn(inode);
    // A read past the cached size refreshes the size first: another client
    // of the server may have grown the file.
    if (fc->auto_inval_data ||
        (iocb->ki_pos + static_cast<loff_t>(iov_iter_count(to)) > i_size_read(inode))) {
        int err = fuse_update_attributes(inode, nullptr, iocb->ki_filp, nullptr);
        if (err)
            return err;
    }
    return generic_file_read_iter(iocb, to);
}

static size_t fuse_send_write(struct fuse_req *req, struct file *file, loff_t pos, size_t count,
                              fl_owner_t owner)
{
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    struct fuse_conn *fc = ff->fc;
    struct fuse_write_request *inarg = &req->misc.write.in;
    inarg->fh = ff->fh;
    inarg->offset = pos;
    inarg->size = count;
    inarg->flags = file->f_flags;
    req->in.header.opcode = FUSE_OP_WRITE;
    req->in.header.node_id = ff->nodeid;
    req->in.numargs = 2;
    req->in.args[0].size =
        fc->minor < 9 ? FUSE_COMPAT_WRITE_REQUEST_SIZE : sizeof(struct fuse_write_request);
    req->in.args[0].value = inarg;
    req->in.args[1].size = count;
    req->out.numargs = 1;
    req->out.args[0].size = sizeof(struct fuse_write_reply);
    req->out.args[0].value = &req->misc.write.out;
    if (owner) {
        inarg->write_flags |= WRITE_LOCKOWNER;
        inarg->lock_owner = fuse_lock_owner_id(fc, owner);
    }
    fuse_request_send(fc, req);
    return req->misc.write.out.size;
}

static ssize_t fuse_fill_write_pages(struct fuse_req *req, struct address_space *mapping,
                                     struct iov_iter *ii, loff_t pos)
{
    struct fuse_conn *fc = get_fuse_conn(mapping->host);
    unsigned offset = pos & (PAGE_CACHE_SIZE - 1);
    size_t count = 0;
    req->in.argpages = 1;
    req->page_descs[0].offset = offset;
    do {
        unsigned long index = pos >> PAGE_CACHE_SHIFT;
        size_t bytes = min(static_cast<size_t>(PAGE_CACHE_SIZE - offset), iov_iter_count(ii));
    again:
        if (iov_iter_fault_in_readable(ii, bytes))
            return count ? static_cast<ssize_t>(count) : -EFAULT;
        struct page *page = grab_cache_page_write_begin(mapping, index, 0);
        if (!page)
            return count ? static_cast<ssize_t>(count) : -ENOMEM;
        size_t tmp = iov_iter_copy_from_user_atomic(page, ii, offset, bytes);
        flush_dcache_page(page);
        iov_iter_advance(ii, tmp);
        if (!tmp) {
            unlock_page(page);
            page_cache_release(page);
            bytes = min(bytes, iov_iter_single_seg_count(ii));
            goto again;
        }
        req->pages[req->num_pages] = page;
        req->page_descs[req->num_pages].offset = offset;
        req->page_descs[req->num_pages].length = tmp;
        req->num_pages++;
        count += tmp;
        pos += tmp;
        offset += tmp;
        if (offset == PAGE_CACHE_SIZE)
            offset = 0;
        if (!fc->big_writes)
            break;
    } while (iov_iter_count(ii) && count < fc->max_write && req->num_pages < req->max_pages &&
             offset == 0);
    return count;
}

static ssize_t fuse_perform_write(struct file *file, struct address_space *mapping,
                                  struct iov_iter *ii, loff_t pos)
{
    struct inode *inode = mapping->host;
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_inode *fi = get_fuse_inode(inode);
    int err = 0;
    ssize_t res = 0;
    if (is_bad_inode(inode))
        return -EIO;
    if (inode->i_size < pos + static_cast<loff_t>(iov_iter_count(ii)))
        set_bit(FUSE_I_SIZE_UNSTABLE, &fi->state);
    do {
        unsigned offset = pos & (PAGE_CACHE_SIZE - 1);
        unsigned nr_pages = (offset + iov_iter_count(ii) + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
        nr_pages = min(nr_pages, static_cast<unsigned>(FUSE_MAX_PAGES_PER_REQ));
        struct fuse_req *req = fuse_get_req(fc, nr_pages);
        if (IS_ERR(req)) {
            err = PTR_ERR(req);
            break;
        }
        ssize_t count = fuse_fill_write_pages(req, mapping, ii, pos);
        if (count <= 0) {
            err = count;
        } else {
            size_t num_written = fuse_send_write(req, file, pos, count, nullptr);
            err = req->out.header.error;
            if (!err) {
                res += num_written;
                pos += num_written;
                if (num_written != static_cast<size_t>(count))
                    err = -EIO;
            }
            // Pages written whole are now what the server holds.
            for (unsigned i = 0; i < req->num_pages; i++) {
                struct page *page = req->pages[i];
                if (!err && !offset && count >= static_cast<ssize_t>(PAGE_CACHE_SIZE))
                    SetPageUptodate(page);
                if (count > static_cast<ssize_t>(PAGE_CACHE_SIZE - offset))
                    count -= PAGE_CACHE_SIZE - offset;
                else
                    count = 0;
                offset = 0;
                unlock_page(page);
                page_cache_release(page);
            }
        }
        fuse_put_request(fc, req);
    } while (!err && iov_iter_count(ii));
    if (res > 0)
        fuse_write_update_size(inode, pos);
    clear_bit(FUSE_I_SIZE_UNSTABLE, &fi->state);
    fuse_invalidate_attr(inode);
    return res > 0 ? res : err;
}

static ssize_t fuse_direct_io_common(struct file *file, struct iov_iter *iter, loff_t *ppos,
                                     bool write);

static ssize_t fuse_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    struct address_space *mapping = file->f_mapping;
    struct inode *inode = mapping->host;
    ssize_t written = 0;
    ssize_t err;
    vx::mutex_guard g(inode->i_mutex);
    err = generic_write_checks(iocb, from);
    if (err <= 0)
        return err;
    err = file_remove_privs(file);
    if (err)
        return err;
    err = file_update_time(file);
    if (err)
        return err;
    if (iocb->ki_flags & IOCB_DIRECT) {
        loff_t pos = iocb->ki_pos;
        written = fuse_direct_io_common(file, from, &pos, true);
        if (written < 0 || !iov_iter_count(from))
            goto out;
        loff_t start = pos;
        ssize_t wb = fuse_perform_write(file, mapping, from, pos);
        if (wb < 0) {
            err = wb;
            goto out;
        }
        loff_t endbyte = start + wb - 1;
        err = filemap_write_and_wait_range(file->f_mapping, start, endbyte);
        if (err)
            goto out;
        invalidate_mapping_pages(file->f_mapping, start >> PAGE_CACHE_SHIFT,
                                 endbyte >> PAGE_CACHE_SHIFT);
        written += wb;
        iocb->ki_pos = start + wb;
    } else {
        written = fuse_perform_write(file, mapping, from, iocb->ki_pos);
        if (written >= 0)
            iocb->ki_pos += written;
    }
out:
    return written ? written : err;
}

// Direct transfers go through kernel pages one chunk at a time: the
// user's buffer is copied rather than pinned.
static ssize_t fuse_direct_io_common(struct file *file, struct iov_iter *iter, loff_t *ppos,
                                     bool write)
{
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    struct fuse_conn *fc = ff->fc;
    struct inode *inode = file->f_mapping->host;
    size_t max = write ? fc->max_write : fc->max_read;
    loff_t pos = *ppos;
    ssize_t res = 0;
    int err = 0;
    max = min(max, static_cast<size_t>(FUSE_MAX_PAGES_PER_REQ * PAGE_SIZE));
    while (iov_iter_count(iter)) {
        size_t nbytes = min(iov_iter_count(iter), max);
        unsigned npages = (nbytes + PAGE_SIZE - 1) >> PAGE_SHIFT;
        struct fuse_req *req = fuse_get_req(fc, npages);
        if (IS_ERR(req)) {
            err = PTR_ERR(req);
            break;
        }
        for (unsigned i = 0; i < npages; i++) {
            req->pages[i] = alloc_page(GFP_KERNEL);
            if (!req->pages[i]) {
                err = -ENOMEM;
                break;
            }
            req->num_pages++;
            req->page_descs[i].offset = 0;
            req->page_descs[i].length = min(static_cast<size_t>(PAGE_SIZE), nbytes - i * PAGE_SIZE);
        }
        size_t nres = 0;
        if (!err && write) {
            for (unsigned i = 0; i < req->num_pages && !err; i++)
                if (copy_from_iter(page_address(req->pages[i]), req->page_descs[i].length, iter) !=
                    req->page_descs[i].length)
                    err = -EFAULT;
            if (!err) {
                req->in.argpages = 1;
                nres = fuse_send_write(req, file, pos, nbytes, nullptr);
                err = req->out.header.error;
                if (!err && nres > nbytes)
                    err = -EIO;
            }
        } else if (!err) {
            req->out.argpages = 1;
            fuse_read_fill(req, file, pos, nbytes, FUSE_OP_READ);
            fuse_request_send(fc, req);
            err = req->out.header.error;
            nres = req->out.args[0].size;
            size_t left = nres;
            for (unsigned i = 0; i < req->num_pages && left && !err; i++) {
                size_t n = min(left, static_cast<size_t>(req->page_descs[i].length));
                if (copy_to_iter(page_address(req->pages[i]), n, iter) != n)
                    err = -EFAULT;
                left -= n;
            }
        }
        for (unsigned i = 0; i < req->num_pages; i++)
            __free_page(req->pages[i]);
        fuse_put_request(fc, req);
        if (err)
            break;
        res += nres;
        pos += nres;
        if (nres != nbytes)
            break;
    }
    if (res > 0)
        *ppos = pos;
    fuse_invalidate_attr(inode);
    return res > 0 ? res : err;
}

static ssize_t fuse_direct_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    struct inode *inode = file_inode(iocb->ki_filp);
    if (is_bad_inode(inode))
        return -EIO;
    return fuse_direct_io_common(iocb->ki_filp, to, &iocb->ki_pos, false);
}

static ssize_t fuse_direct_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct inode *inode = file_inode(iocb->ki_filp);
    if (is_bad_inode(inode))
        return -EIO;
    vx::mutex_guard g(inode->i_mutex);
    ssize_t res = generic_write_checks(iocb, from);
    if (res > 0)
        res = fuse_direct_io_common(iocb->ki_filp, from, &iocb->ki_pos, true);
    fuse_invalidate_attr(inode);
    if (res > 0)
        fuse_write_update_size(inode, iocb->ki_pos);
    return res;
}

// Write-back of a dirty page of a shared mapping: sent at once through a
// writable open file of the inode.
static int fuse_writepage(struct page *page, struct writeback_control *wbc)
{
    struct address_space *mapping = static_cast<struct address_space *>(page->mapping);
    struct inode *inode = mapping->host;
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_inode *fi = get_fuse_inode(inode);
    struct fuse_file *ff = nullptr;
    {
        vx::spin_guard g(fc->lock);
        if (!list_empty(&fi->write_files)) {
            ff = list_first_entry(&fi->write_files, struct fuse_file, write_entry);
            fuse_file_get(ff);
        }
    }
    int err = -EIO;
    if (!ff) {
        WARN(1, "fuse: no writable file for write-back\n");
        goto out;
    }
    {
        loff_t size = i_size_read(inode);
        loff_t off = page_offset(page);
        set_page_writeback(page);
        unlock_page(page);
        err = 0;
        if (off < size) {
            size_t count = min(static_cast<loff_t>(PAGE_SIZE), size - off);
            struct fuse_req *req = fuse_request_alloc_nofs(1);
            err = -ENOMEM;
            if (req) {
                struct fuse_write_request *inarg = &req->misc.write.in;
                inarg->fh = ff->fh;
                inarg->offset = off;
                inarg->size = count;
                inarg->write_flags = WRITE_CACHE;
                req->in.header.opcode = FUSE_OP_WRITE;
                req->in.header.node_id = ff->nodeid;
                req->in.numargs = 2;
                req->in.argpages = 1;
                req->in.args[0].size =
                    fc->minor < 9 ? FUSE_COMPAT_WRITE_REQUEST_SIZE : sizeof(*inarg);
                req->in.args[0].value = inarg;
                req->in.args[1].size = count;
                req->out.numargs = 1;
                req->out.args[0].size = sizeof(struct fuse_write_reply);
                req->out.args[0].value = &req->misc.write.out;
                req->pages[0] = page;
                req->page_descs[0].offset = 0;
                req->page_descs[0].length = count;
                req->num_pages = 1;
                atomic_inc(&fc->num_waiting);
                __set_bit(FR_WAITING, &req->flags);
                fuse_request_send(fc, req);
                err = req->out.header.error;
                fuse_put_request(fc, req);
            }
        }
        if (err)
            mapping_set_error(mapping, err);
        end_page_writeback(page);
        fuse_invalidate_attr(inode);
    }
    fuse_file_put(ff, false);
    return err;
out:
    redirty_page_for_writepage(wbc, page);
    unlock_page(page);
    return err;
}

static int fuse_launder_page(struct page *page)
{
    int err = 0;
    if (clear_page_dirty_for_io(page)) {
        struct writeback_control wbc = {};
        wbc.sync_mode = WB_SYNC_ALL;
        wbc.nr_to_write = 1;
        lock_page(page);
        err = fuse_writepage(page, &wbc);
        lock_page(page);
    }
    return err;
}

int fuse_write_inode(struct inode *inode, struct writeback_control *wbc)
{
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_inode *fi = get_fuse_inode(inode);
    struct fuse_file *ff = nullptr;
    {
        vx::spin_guard g(fc->lock);
        if (!list_empty(&fi->write_files))
            ff = fuse_file_get(list_first_entry(&fi->write_files, struct fuse_file, write_entry));
    }
    int err = fuse_flush_times(inode, ff);
    if (ff)
        fuse_file_put(ff, false);
    return err;
}

static void fuse_vma_close(struct vm_area_struct *vma)
{
    filemap_write_and_wait(vma->vm_file->f_mapping);
}

static int fuse_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct page *page = vmf->page;
    struct inode *inode = file_inode(vma->vm_file);
    file_update_time(vma->vm_file);
    lock_page(page);
    if (page->mapping != inode->i_mapping) {
        unlock_page(page);
        return VM_FAULT_NOPAGE;
    }
    return VM_FAULT_LOCKED;
}

static const struct vm_operations_struct fuse_file_vm_ops = {
    .close = fuse_vma_close,
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = fuse_page_mkwrite,
};

static int fuse_file_mmap(struct file *file, struct vm_area_struct *vma)
{
    if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
        fuse_link_write_file(file);
    file_accessed(file);
    vma->vm_ops = &fuse_file_vm_ops;
    return 0;
}

static int fuse_direct_mmap(struct file *file, struct vm_area_struct *vma)
{
    if (vma->vm_flags & VM_SHARED)
        return -ENODEV;
    invalidate_inode_pages2(file->f_mapping);
    return generic_file_mmap(file, vma);
}

static loff_t fuse_file_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file_inode(file);
    if (whence == SEEK_SET || whence == SEEK_CUR)
        return generic_file_llseek(file, offset, whence);
    mutex_lock(&inode->i_mutex);
    loff_t ret = fuse_update_attributes(inode, nullptr, file, nullptr);
    if (!ret)
        ret = generic_file_llseek(file, offset, whence);
    mutex_unlock(&inode->i_mutex);
    return ret;
}

// ---- locks ----

static int convert_fuse_file_lock(const struct fuse_lock_record *ffl, struct file_lock *fl)
{
    switch (ffl->type) {
    case F_UNLCK:
        break;
    case F_RDLCK:
    case F_WRLCK:
        if (ffl->start > OFFSET_MAX || ffl->end > OFFSET_MAX || ffl->end < ffl->start)
            return -EIO;
        fl->fl_start = ffl->start;
        fl->fl_end = ffl->end;
        fl->fl_pid = ffl->pid;
        break;
    default:
        return -EIO;
    }
    fl->fl_type = ffl->type;
    return 0;
}

static void fuse_lk_fill(struct fuse_args *args, struct file *file, const struct file_lock *fl,
                         int opcode, int pid, bool flock, struct fuse_lk_request *inarg)
{
    struct inode *inode = file_inode(file);
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    memset(inarg, 0, sizeof(*inarg));
    inarg->fh = ff->fh;
    inarg->owner = fuse_lock_owner_id(fc, fl->fl_owner);
    inarg->lk.start = fl->fl_start;
    inarg->lk.end = fl->fl_end;
    inarg->lk.type = fl->fl_type;
    inarg->lk.pid = pid;
    if (flock)
        inarg->lk_flags |= LK_FLOCK;
    args->opcode = opcode;
    args->node_id = get_node_id(inode);
    args->in.numargs = 1;
    args->in.args[0].size = sizeof(*inarg);
    args->in.args[0].value = inarg;
}

static int fuse_getlk(struct file *file, struct file_lock *fl)
{
    struct fuse_conn *fc = get_fuse_conn(file_inode(file));
    struct fuse_lk_request inarg;
    struct fuse_lk_reply outarg = {};
    struct fuse_args args = {};
    fuse_lk_fill(&args, file, fl, FUSE_OP_GETLK, 0, false, &inarg);
    args.out.numargs = 1;
    args.out.args[0].size = sizeof(outarg);
    args.out.args[0].value = &outarg;
    int err = fuse_simple_request(fc, &args);
    if (!err)
        err = convert_fuse_file_lock(&outarg.lk, fl);
    return err;
}

static int fuse_setlk(struct file *file, struct file_lock *fl, bool flock)
{
    struct fuse_conn *fc = get_fuse_conn(file_inode(file));
    int opcode = (fl->fl_flags & FL_SLEEP) ? FUSE_OP_SETLKW : FUSE_OP_SETLK;
    int pid = fl->fl_type != F_UNLCK ? task_tgid_vnr(current) : 0;
    if (fl->fl_lmops && fl->fl_lmops->grant_deferred)
        return -ENOLCK; // asynchronous lock requests are not supported
    if (fl->fl_flags & FL_CLOSE)
        return 0; // FLUSH and RELEASE carry the owner
    struct fuse_lk_request inarg;
    struct fuse_args args = {};
    fuse_lk_fill(&args, file, fl, opcode, pid, flock, &inarg);
    int err = fuse_simple_request(fc, &args);
    if (err == -EINTR)
        err = -ERESTARTSYS;
    return err;
}

static int fuse_file_lock(struct file *file, int cmd, struct file_lock *fl)
{
    struct inode *inode = file_inode(file);
    struct fuse_conn *fc = get_fuse_conn(inode);
    if (cmd == F_CANCELLK)
        return 0;
    if (cmd == F_GETLK || cmd == F_GETLK64) {
        if (fc->no_lock) {
            posix_test_lock(file, fl);
            return 0;
        }
        return fuse_getlk(file, fl);
    }
    if (fc->no_lock)
        return posix_lock_file(file, fl, nullptr);
    return fuse_setlk(file, fl, false);
}

static int fuse_file_flock(struct file *file, int cmd, struct file_lock *fl)
{
    struct inode *inode = file_inode(file);
    struct fuse_conn *fc = get_fuse_conn(inode);
    if (fc->no_flock)
        return flock_lock_inode_wait(inode, fl);
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    ff->flock = true;
    // A flock lock belongs to the open file.
    fl->fl_owner = reinterpret_cast<fl_owner_t>(file);
    return fuse_setlk(file, fl, true);
}

static sector_t fuse_bmap(struct address_space *mapping, sector_t block)
{
    struct inode *inode = mapping->host;
    struct fuse_conn *fc = get_fuse_conn(inode);
    if (!inode->i_sb->s_bdev || fc->no_bmap)
        return 0;
    struct fuse_bmap_request inarg = {};
    struct fuse_bmap_reply outarg = {};
    inarg.block = block;
    inarg.blocksize = inode->i_sb->s_blocksize;
    struct fuse_args args = {};
    fuse_args_simple(&args, FUSE_OP_BMAP, get_node_id(inode), sizeof(inarg), &inarg, sizeof(outarg),
                     &outarg);
    int err = fuse_simple_request(fc, &args);
    if (err == -ENOSYS)
        fc->no_bmap = 1;
    return err ? 0 : outarg.block;
}

// ---- ioctl ----

// The o32 ioctl command layout: size in bits 16-28, direction in 29-31.
#define FUSE_IOC_SIZE(cmd) (((cmd) >> 16) & 0x1fff)
#define FUSE_IOC_DIR(cmd) (((cmd) >> 29) & 7)
#define FUSE_IOC_READ 2
#define FUSE_IOC_WRITE 4
#define FUSE_IOCTL_MAX_BYTES (128 * 1024)

struct fuse_ioctl_vec {
    unsigned long base;
    size_t len;
};

static size_t iov_total(const struct fuse_ioctl_vec *v, unsigned n)
{
    size_t t = 0;
    for (unsigned i = 0; i < n; i++)
        t += v[i].len;
    return t;
}

long fuse_ioctl_common_do(struct file *file, unsigned cmd, unsigned long arg, unsigned flags);

long fuse_ioctl_common(struct file *file, unsigned cmd, unsigned long arg, unsigned flags)
{
    struct inode *inode = file_inode(file);
    if (!fuse_allow_current_process(get_fuse_conn(inode)))
        return -EACCES;
    if (is_bad_inode(inode))
        return -EIO;
    return fuse_ioctl_common_do(file, cmd, arg, flags);
}

long fuse_ioctl_common_do(struct file *file, unsigned cmd, unsigned long arg, unsigned flags)
{
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    struct fuse_conn *fc = ff->fc;
    struct fuse_ioctl_request inarg = {};
    struct fuse_ioctl_reply outarg = {};
    struct fuse_ioctl_vec *in_iov = nullptr, *out_iov = nullptr;
    unsigned in_iovs = 0, out_iovs = 0, num_pages = 0, max_pages = 0;
    struct fuse_req *req = nullptr;
    long err = -ENOMEM;
    inarg.fh = ff->fh;
    inarg.cmd = cmd;
    inarg.arg = arg;
    inarg.flags = flags | IOCTL_32BIT;
    struct page **pages = static_cast<struct page **>(
        kcalloc(FUSE_MAX_PAGES_PER_REQ, sizeof(struct page *), GFP_KERNEL));
    struct fuse_ioctl_vec *iov_page =
        reinterpret_cast<struct fuse_ioctl_vec *>(__get_free_page(GFP_KERNEL));
    if (!pages || !iov_page)
        goto out;
    {
        struct fuse_ioctl_vec iov = {arg, FUSE_IOC_SIZE(cmd)};
        if (!(flags & IOCTL_UNRESTRICTED)) {
            in_iov = iov_page;
            out_iov = iov_page;
            in_iov[0] = iov;
            if (FUSE_IOC_SIZE(cmd)) {
                if (FUSE_IOC_DIR(cmd) & FUSE_IOC_WRITE)
                    in_iovs = 1;
                if (FUSE_IOC_DIR(cmd) & FUSE_IOC_READ)
                    out_iovs = 1;
            }
        }
    }
retry:
    inarg.in_size = iov_total(in_iov, in_iovs);
    inarg.out_size = iov_total(out_iov, out_iovs);
    {
        size_t out_area = max(static_cast<size_t>(inarg.out_size), static_cast<size_t>(PAGE_SIZE));
        max_pages =
            (max(static_cast<size_t>(inarg.in_size), out_area) + PAGE_SIZE - 1) >> PAGE_SHIFT;
    }
    err = -ENOMEM;
    if (max_pages > FUSE_MAX_PAGES_PER_REQ)
        goto out;
    while (num_pages < max_pages) {
        pages[num_pages] = alloc_page(GFP_KERNEL);
        if (!pages[num_pages])
            goto out;
        num_pages++;
    }
    req = fuse_get_req(fc, num_pages);
    if (IS_ERR(req)) {
        err = PTR_ERR(req);
        req = nullptr;
        goto out;
    }
    memcpy(req->pages, pages, sizeof(req->pages[0]) * num_pages);
    req->num_pages = num_pages;
    for (unsigned i = 0; i < num_pages; i++) {
        req->page_descs[i].offset = 0;
        req->page_descs[i].length = PAGE_SIZE;
    }
    req->in.header.opcode = FUSE_OP_IOCTL;
    req->in.header.node_id = ff->nodeid;
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(inarg);
    req->in.args[0].value = &inarg;
    if (inarg.in_size) {
        req->in.numargs++;
        req->in.args[1].size = inarg.in_size;
        req->in.argpages = 1;
        size_t done = 0;
        for (unsigned i = 0; i < in_iovs; i++) {
            for (size_t o = 0; o < in_iov[i].len;) {
                size_t pg = (done + o) >> PAGE_SHIFT, po = (done + o) & (PAGE_SIZE - 1);
                size_t n = min(in_iov[i].len - o, PAGE_SIZE - po);
                if (copy_from_user(static_cast<char *>(page_address(pages[pg])) + po,
                                   reinterpret_cast<const void *>(in_iov[i].base + o), n)) {
                    err = -EFAULT;
                    goto out;
                }
                o += n;
            }
            done += in_iov[i].len;
        }
    }
    req->out.numargs = 2;
    req->out.args[0].size = sizeof(outarg);
    req->out.args[0].value = &outarg;
    req->out.args[1].size =
        max(static_cast<size_t>(inarg.out_size), static_cast<size_t>(PAGE_SIZE));
    req->out.argpages = 1;
    req->out.argvar = 1;
    fuse_request_send(fc, req);
    err = req->out.header.error;
    {
        size_t transferred = req->out.args[1].size;
        fuse_put_request(fc, req);
        req = nullptr;
        if (err)
            goto out;
        if (outarg.flags & IOCTL_RETRY) {
            err = -EIO;
            if (!(flags & IOCTL_UNRESTRICTED))
                goto out;
            in_iovs = outarg.in_iovs;
            out_iovs = outarg.out_iovs;
            err = -ENOMEM;
            if (in_iovs > IOCTL_MAX_IOV || out_iovs > IOCTL_MAX_IOV ||
                in_iovs + out_iovs > IOCTL_MAX_IOV)
                goto out;
            size_t vsz = fc->minor < 16 ? 8 : sizeof(struct fuse_ioctl_buffer);
            err = -EIO;
            if ((in_iovs + out_iovs) * vsz != transferred)
                goto out;
            char *src = static_cast<char *>(page_address(pages[0]));
            for (unsigned i = 0; i < in_iovs + out_iovs; i++) {
                u64 base, len;
                if (vsz == 8) {
                    u32 b, l;
                    memcpy(&b, src + i * 8, 4);
                    memcpy(&l, src + i * 8 + 4, 4);
                    base = b;
                    len = l;
                } else {
                    struct fuse_ioctl_buffer fb;
                    memcpy(&fb, src + i * vsz, sizeof(fb));
                    base = fb.base;
                    len = fb.len;
                }
                if (base != static_cast<unsigned long>(base) || len != static_cast<size_t>(len))
                    goto out;
                iov_page[i].base = base;
                iov_page[i].len = len;
            }
            in_iov = iov_page;
            out_iov = in_iov + in_iovs;
            err = -ENOMEM;
            if (iov_total(in_iov, in_iovs) > FUSE_IOCTL_MAX_BYTES ||
                iov_total(out_iov, out_iovs) > FUSE_IOCTL_MAX_BYTES)
                goto out;
            goto retry;
        }
        err = -EIO;
        if (transferred > inarg.out_size)
            goto out;
        size_t done = 0;
        for (unsigned i = 0; i < out_iovs && done < transferred; i++) {
            size_t want = min(out_iov[i].len, transferred - done);
            for (size_t o = 0; o < want;) {
                size_t pg = (done + o) >> PAGE_SHIFT, po = (done + o) & (PAGE_SIZE - 1);
                size_t n = min(want - o, PAGE_SIZE - po);
                if (copy_to_user(reinterpret_cast<void *>(out_iov[i].base + o),
                                 static_cast<char *>(page_address(pages[pg])) + po, n)) {
                    err = -EFAULT;
                    goto out;
                }
                o += n;
            }
            done += want;
        }
        err = outarg.result;
    }
out:
    if (req)
        fuse_put_request(fc, req);
    if (iov_page)
        free_page(reinterpret_cast<unsigned long>(iov_page));
    if (pages) {
        for (unsigned i = 0; i < num_pages; i++)
            __free_page(pages[i]);
        kfree(pages);
    }
    return err;
}

static long fuse_file_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
    return fuse_ioctl_common(file, cmd, arg, 0);
}

static long fuse_file_compat_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
    return fuse_ioctl_common(file, cmd, arg, IOCTL_COMPAT);
}

// ---- poll ----

static void fuse_register_polled_file(struct fuse_conn *fc, struct fuse_file *ff)
{
    vx::spin_guard g(fc->lock);
    if (!RB_EMPTY_NODE(&ff->polled_node))
        return;
    struct rb_node **link = &fc->polled_files.rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        struct fuse_file *f = rb_entry(parent, struct fuse_file, polled_node);
        BUG_ON(f->kh == ff->kh);
        link = ff->kh < f->kh ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&ff->polled_node, parent, link);
    rb_insert_color(&ff->polled_node, &fc->polled_files);
}

static unsigned fuse_file_poll(struct file *file, poll_table *wait)
{
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    struct fuse_conn *fc = ff->fc;
    if (fc->no_poll)
        return DEFAULT_POLLMASK;
    poll_wait(file, &ff->poll_wait, wait);
    struct fuse_poll_request inarg = {};
    inarg.fh = ff->fh;
    inarg.kh = ff->kh;
    inarg.events = wait ? poll_requested_events(wait) : ~0u;
    if (waitqueue_active(&ff->poll_wait)) {
        inarg.flags |= POLL_SCHEDULE_NOTIFY;
        fuse_register_polled_file(fc, ff);
    }
    struct fuse_poll_reply outarg = {};
    struct fuse_args args = {};
    fuse_args_simple(&args, FUSE_OP_POLL, ff->nodeid, sizeof(inarg), &inarg, sizeof(outarg),
                     &outarg);
    int err = fuse_simple_request(fc, &args);
    if (!err)
        return outarg.revents;
    if (err == -ENOSYS) {
        fc->no_poll = 1;
        return DEFAULT_POLLMASK;
    }
    return POLLERR;
}

int fuse_notify_poll_wakeup(struct fuse_conn *fc, struct fuse_poll_wakeup_notice *outarg)
{
    vx::spin_guard g(fc->lock);
    for (struct rb_node *n = fc->polled_files.rb_node; n;) {
        struct fuse_file *ff = rb_entry(n, struct fuse_file, polled_node);
        if (outarg->kh < ff->kh) {
            n = n->rb_left;
        } else if (outarg->kh > ff->kh) {
            n = n->rb_right;
        } else {
            wake_up_interruptible_sync(&ff->poll_wait);
            break;
        }
    }
    return 0;
}

// ---- fallocate ----

static long fuse_file_fallocate(struct file *file, int mode, loff_t offset, loff_t length)
{
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    struct inode *inode = file_inode(file);
    struct fuse_inode *fi = get_fuse_inode(inode);
    struct fuse_conn *fc = ff->fc;
    bool lock_inode = !(mode & FALLOC_FL_KEEP_SIZE) || (mode & FALLOC_FL_PUNCH_HOLE);
    if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
        return -EOPNOTSUPP;
    if (fc->no_fallocate)
        return -EOPNOTSUPP;
    int err = 0;
    if (lock_inode) {
        mutex_lock(&inode->i_mutex);
        if (mode & FALLOC_FL_PUNCH_HOLE) {
            loff_t endbyte = offset + length - 1;
            err = filemap_write_and_wait_range(inode->i_mapping, offset, endbyte);
            if (err)
                goto out;
            fuse_set_nowrite(inode);
            fuse_release_nowrite(inode);
        }
    }
    if (!(mode & FALLOC_FL_KEEP_SIZE))
        set_bit(FUSE_I_SIZE_UNSTABLE, &fi->state);
    {
        struct fuse_fallocate_request inarg = {};
        inarg.fh = ff->fh;
        inarg.offset = offset;
        inarg.length = length;
        inarg.mode = mode;
        struct fuse_args args = {};
        fuse_args_simple(&args, FUSE_OP_FALLOCATE, ff->nodeid, sizeof(inarg), &inarg, 0, nullptr);
        err = fuse_simple_request(fc, &args);
    }
    if (err == -ENOSYS) {
        fc->no_fallocate = 1;
        err = -EOPNOTSUPP;
    }
    if (!err) {
        if (!(mode & FALLOC_FL_KEEP_SIZE)) {
            bool grew = fuse_write_update_size(inode, offset + length);
            if (grew && fc->writeback_cache)
                file_update_time(file);
        }
        if (mode & FALLOC_FL_PUNCH_HOLE)
            truncate_pagecache_range(inode, offset, offset + length - 1);
        fuse_invalidate_attr(inode);
    }
out:
    if (!(mode & FALLOC_FL_KEEP_SIZE))
        clear_bit(FUSE_I_SIZE_UNSTABLE, &fi->state);
    if (lock_inode)
        mutex_unlock(&inode->i_mutex);
    return err;
}

static const struct file_operations fuse_file_operations = {
    .llseek = fuse_file_llseek,
    .read_iter = fuse_file_read_iter,
    .write_iter = fuse_file_write_iter,
    .poll = fuse_file_poll,
    .unlocked_ioctl = fuse_file_ioctl,
    .compat_ioctl = fuse_file_compat_ioctl,
    .mmap = fuse_file_mmap,
    .open = fuse_open,
    .flush = fuse_flush,
    .release = fuse_release,
    .fsync = fuse_fsync,
    .lock = fuse_file_lock,
    .flock = fuse_file_flock,
    .splice_read = generic_file_splice_read,
    .fallocate = fuse_file_fallocate,
};

const struct file_operations fuse_direct_io_file_operations = {
    .llseek = fuse_file_llseek,
    .read_iter = fuse_direct_read_iter,
    .write_iter = fuse_direct_write_iter,
    .poll = fuse_file_poll,
    .unlocked_ioctl = fuse_file_ioctl,
    .compat_ioctl = fuse_file_compat_ioctl,
    .mmap = fuse_direct_mmap,
    .open = fuse_open,
    .flush = fuse_flush,
    .release = fuse_release,
    .fsync = fuse_fsync,
    .lock = fuse_file_lock,
    .flock = fuse_file_flock,
    .fallocate = fuse_file_fallocate,
};

static const struct address_space_operations fuse_file_aops = {
    .writepage = fuse_writepage,
    .readpage = fuse_readpage,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .readpages = fuse_readpages,
    .bmap = fuse_bmap,
    .launder_page = fuse_launder_page,
};

void fuse_init_file_inode(struct inode *inode)
{
    inode->i_fop = &fuse_file_operations;
    inode->i_data.a_ops = &fuse_file_aops;
}

} // extern "C"
