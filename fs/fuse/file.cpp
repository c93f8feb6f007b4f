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
#include <vexlo/vmstat.h>
#include <vexlo/writeback.h>

#ifndef FALLOC_FL_KEEP_SIZE
#define FALLOC_FL_KEEP_SIZE 0x01
#endif
#ifndef FALLOC_FL_PUNCH_HOLE
#define FALLOC_FL_PUNCH_HOLE 0x02
#endif

extern "C" {

extern const struct file_operations fuse_direct_io_file_operations;
static void fuse_sync_writes(struct inode *inode);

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
    fuse_sync_writes(inode);
    mutex_unlock(&inode->i_mutex);
    // Write-back requests report their errors when they end, which the
    // write-back above did not wait for.
    err = filemap_check_errors(file->f_mapping);
    if (err)
        return err;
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
    fuse_sync_writes(inode);
    // Errors of the write-back requests waited for just now.
    err = filemap_check_errors(inode->i_mapping);
    if (err)
        return err;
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

// A page range is under write-back while a request on the inode's
// writepages list overlaps it.
static bool fuse_range_is_writeback(struct inode *inode, unsigned long idx_from,
                                    unsigned long idx_to)
{
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_inode *fi = get_fuse_inode(inode);
    vx::spin_guard g(fc->lock);
    struct fuse_req *req;
    list_for_each_entry(req, &fi->writepages, writepages_link)
    {
        unsigned long curr = req->misc.write.in.offset >> PAGE_CACHE_SHIFT;
        if (idx_from < curr + req->num_pages && curr <= idx_to)
            return true;
    }
    return false;
}

static bool fuse_page_is_writeback(struct inode *inode, unsigned long index)
{
    return fuse_range_is_writeback(inode, index, index);
}

// Waits until no write-back request covers the page: reads, new
// write-back and faults of it must see the data that went out.
static void fuse_wait_on_page_writeback(struct inode *inode, unsigned long index)
{
    struct fuse_inode *fi = get_fuse_inode(inode);
    wait_event(fi->page_waitq, !fuse_page_is_writeback(inode, index));
}

// Closing and reopening the write gate waits for every write-back
// request in flight. The inode's mutex must be held.
static void fuse_sync_writes(struct inode *inode)
{
    fuse_set_nowrite(inode);
    fuse_release_nowrite(inode);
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

// Reads one locked page with READ; the page stays locked.
static int fuse_do_readpage(struct file *file, struct page *page)
{
    struct inode *inode = static_cast<struct address_space *>(page->mapping)->host;
    struct fuse_conn *fc = get_fuse_conn(inode);
    int err;
    fuse_wait_on_page_writeback(inode, page->index);
    {
        struct fuse_req *req = fuse_get_req(fc, 1);
        if (IS_ERR(req))
            return PTR_ERR(req);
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
    return err;
}

static int fuse_readpage(struct file *file, struct page *page)
{
    struct inode *inode = static_cast<struct address_space *>(page->mapping)->host;
    int err = -EIO;
    if (!is_bad_inode(inode))
        err = fuse_do_readpage(file, page);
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
    struct inode *inode = file_inode(data->file);
    struct fuse_conn *fc = get_fuse_conn(inode);
    fuse_wait_on_page_writeback(inode, page->index);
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

static void fuse_write_fill(struct fuse_req *req, struct fuse_file *ff, loff_t pos, size_t count)
{
    struct fuse_conn *fc = ff->fc;
    struct fuse_write_request *inarg = &req->misc.write.in;
    inarg->fh = ff->fh;
    inarg->offset = pos;
    inarg->size = count;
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
}

// ---- direct I/O contexts ----

static void fuse_io_put(struct fuse_io_context *io)
{
    if (atomic_dec_and_test(&io->refcnt))
        kfree(io);
}

// The result of a transfer whose requests all ended: the first error; a
// short write is an I/O error; else up to the first short transfer.
static ssize_t fuse_get_res_by_io(struct fuse_io_context *io)
{
    if (io->err)
        return io->err;
    if (io->bytes >= 0 && io->write)
        return -EIO;
    return io->bytes < 0 ? static_cast<ssize_t>(io->size) : io->bytes;
}

static void fuse_aio_complete(struct fuse_io_context *io, int err, ssize_t pos)
{
    bool is_sync = !io->iocb->ki_complete;
    unsigned left;
    {
        vx::spin_guard g(io->lock);
        if (err)
            io->err = io->err ? io->err : err;
        else if (pos >= 0 && (io->bytes < 0 || pos < io->bytes))
            io->bytes = pos;
        left = --io->reqs;
        if (!left && is_sync)
            complete(io->done);
    }
    if (!left && !is_sync) {
        ssize_t res = fuse_get_res_by_io(io);
        if (res >= 0) {
            struct inode *inode = file_inode(io->iocb->ki_filp);
            struct fuse_conn *fc = get_fuse_conn(inode);
            struct fuse_inode *fi = get_fuse_inode(inode);
            vx::spin_guard g(fc->lock);
            fi->attr_version = ++fc->attr_version;
        }
        io->iocb->ki_complete(io->iocb, res, 0);
    }
    fuse_io_put(io);
}

// Pinned user pages go back; pages read into were written by us.
static void fuse_release_user_pages(struct fuse_req *req, bool should_dirty)
{
    for (unsigned i = 0; i < req->num_pages; i++) {
        struct page *page = req->pages[i];
        if (should_dirty)
            set_page_dirty_lock(page);
        put_page(page);
    }
}

static void fuse_aio_complete_req(struct fuse_conn *fc, struct fuse_req *req)
{
    struct fuse_io_context *io = static_cast<struct fuse_io_context *>(req->io);
    ssize_t pos = -1;
    fuse_release_user_pages(req, !io->write);
    if (io->write) {
        if (req->misc.write.in.size != req->misc.write.out.size)
            pos = req->misc.write.in.offset - io->offset + req->misc.write.out.size;
    } else {
        if (req->misc.read.in.size != req->out.args[0].size)
            pos = req->misc.read.in.offset - io->offset + req->out.args[0].size;
    }
    fuse_aio_complete(io, req->out.header.error, pos);
}

static size_t fuse_async_req_send(struct fuse_conn *fc, struct fuse_req *req, size_t num_bytes,
                                  struct fuse_io_context *io)
{
    {
        vx::spin_guard g(io->lock);
        io->size += num_bytes;
        io->reqs++;
    }
    atomic_inc(&io->refcnt);
    req->io = io;
    req->end = fuse_aio_complete_req;
    // The submitter keeps a reference to look at the request afterwards.
    __fuse_get_request(req);
    fuse_request_send_background(fc, req);
    return num_bytes;
}

static size_t fuse_send_write(struct fuse_req *req, struct fuse_io_context *io, loff_t pos,
                              size_t count, fl_owner_t owner)
{
    struct file *file = io->file;
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    struct fuse_conn *fc = ff->fc;
    struct fuse_write_request *inarg = &req->misc.write.in;
    fuse_write_fill(req, ff, pos, count);
    inarg->flags = file->f_flags;
    if (owner) {
        inarg->write_flags |= WRITE_LOCKOWNER;
        inarg->lock_owner = fuse_lock_owner_id(fc, owner);
    }
    if (io->async)
        return fuse_async_req_send(fc, req, count, io);
    fuse_request_send(fc, req);
    return req->misc.write.out.size;
}

static size_t fuse_send_read(struct fuse_req *req, struct fuse_io_context *io, loff_t pos,
                             size_t count, fl_owner_t owner)
{
    struct file *file = io->file;
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    struct fuse_conn *fc = ff->fc;
    fuse_read_fill(req, file, pos, count, FUSE_OP_READ);
    if (owner) {
        struct fuse_read_request *inarg = &req->misc.read.in;
        inarg->read_flags |= READ_LOCKOWNER;
        inarg->lock_owner = fuse_lock_owner_id(fc, owner);
    }
    if (io->async)
        return fuse_async_req_send(fc, req, count, io);
    fuse_request_send(fc, req);
    return req->out.args[0].size;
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
            for (unsigned i = 0; i < req->num_pages; i++)
                fuse_wait_on_page_writeback(inode, req->pages[i]->index);
            struct fuse_io_context io = {};
            io.file = file;
            size_t num_written = fuse_send_write(req, &io, pos, count, nullptr);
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
// Writes straight through to the server, or (with the write-back cache)
// into the page cache, from where write-back carries the data later.
static ssize_t fuse_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    struct address_space *mapping = file->f_mapping;
    struct inode *inode = mapping->host;
    ssize_t written = 0;
    ssize_t err;
    if (get_fuse_conn(inode)->writeback_cache) {
        // The size for appends and the mode for clearing set-uid bits.
        err = fuse_update_attributes(inode, nullptr, file, nullptr);
        if (err)
            return err;
        return generic_file_write_iter(iocb, from);
    }
    vx::mutex_guard g(inode->i_mutex);
    // Reclaim entered during the write may write to this very device.
    current->backing_dev_info = inode_to_bdi(inode);
    err = generic_write_checks(iocb, from);
    if (err <= 0)
        goto out;
    err = file_remove_privs(file);
    if (err)
        goto out;
    err = file_update_time(file);
    if (err)
        goto out;
    if (iocb->ki_flags & IOCB_DIRECT) {
        written = generic_file_direct_write(iocb, from, iocb->ki_pos);
        if (written < 0 || !iov_iter_count(from))
            goto out;
        loff_t pos = iocb->ki_pos;
        ssize_t wb = fuse_perform_write(file, mapping, from, pos);
        if (wb < 0) {
            err = wb;
            goto out;
        }
        loff_t endbyte = pos + wb - 1;
        err = filemap_write_and_wait_range(file->f_mapping, pos, endbyte);
        if (err)
            goto out;
        invalidate_mapping_pages(file->f_mapping, pos >> PAGE_CACHE_SHIFT,
                                 endbyte >> PAGE_CACHE_SHIFT);
        written += wb;
        iocb->ki_pos = pos + wb;
    } else {
        written = fuse_perform_write(file, mapping, from, iocb->ki_pos);
        if (written >= 0)
            iocb->ki_pos += written;
    }
out:
    current->backing_dev_info = nullptr;
    return written ? written : err;
}

// Direct transfers pin the caller's pages into the request; a kernel
// buffer is referenced directly, one segment at a time.
static int fuse_get_user_pages(struct fuse_req *req, struct iov_iter *ii, size_t *nbytesp, bool write)
{
    size_t nbytes = 0;
    if (ii->type & ITER_KVEC) {
        size_t skip = ii->iov_offset;
        const struct kvec *v = ii->kvec;
        while (skip >= v->iov_len) {
            skip -= v->iov_len;
            v++;
        }
        void *addr = static_cast<char *>(v->iov_base) + skip;
        size_t frag = min(*nbytesp, v->iov_len - skip);
        if (write)
            req->in.args[1].value = addr;
        else
            req->out.args[0].value = addr;
        iov_iter_advance(ii, frag);
        *nbytesp = frag;
        return 0;
    }
    ssize_t ret = 0;
    while (nbytes < *nbytesp && req->num_pages < req->max_pages) {
        size_t start;
        ret = iov_iter_get_pages(ii, &req->pages[req->num_pages], *nbytesp - nbytes,
                                 req->max_pages - req->num_pages, &start);
        if (ret < 0)
            break;
        if (!ret) {
            ret = -EFAULT;
            break;
        }
        iov_iter_advance(ii, ret);
        nbytes += ret;
        size_t span = ret + start;
        unsigned npages = (span + PAGE_SIZE - 1) >> PAGE_SHIFT;
        for (unsigned i = 0; i < npages; i++) {
            struct fuse_page_desc *d = &req->page_descs[req->num_pages + i];
            d->offset = i ? 0 : start;
            d->length = PAGE_SIZE - d->offset;
        }
        req->num_pages += npages;
        req->page_descs[req->num_pages - 1].length -= (PAGE_SIZE - span) & (PAGE_SIZE - 1);
    }
    if (write)
        req->in.argpages = 1;
    else
        req->out.argpages = 1;
    *nbytesp = nbytes;
    return ret < 0 ? ret : 0;
}

static unsigned fuse_iter_npages(const struct iov_iter *ii)
{
    return iov_iter_npages(ii, FUSE_MAX_PAGES_PER_REQ);
}

static struct fuse_req *fuse_dio_req(struct fuse_conn *fc, struct fuse_io_context *io,
                                     const struct iov_iter *ii)
{
    unsigned n = fuse_iter_npages(ii);
    return io->async ? fuse_get_req_for_background(fc, n) : fuse_get_req(fc, n);
}

ssize_t fuse_direct_io(struct fuse_io_context *io, struct iov_iter *iter, loff_t *ppos, int flags)
{
    bool write = flags & FUSE_DIO_WRITE;
    struct file *file = io->file;
    struct inode *inode = file->f_mapping->host;
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    struct fuse_conn *fc = ff->fc;
    size_t nmax = write ? fc->max_write : fc->max_read;
    loff_t pos = *ppos;
    size_t count = iov_iter_count(iter);
    ssize_t res = 0;
    int err = 0;
    if (!count)
        return 0;
    struct fuse_req *req = fuse_dio_req(fc, io, iter);
    if (IS_ERR(req))
        return PTR_ERR(req);
    if (!(flags & FUSE_DIO_NO_WB_SYNC) &&
        fuse_range_is_writeback(inode, pos >> PAGE_CACHE_SHIFT,
                                (pos + count - 1) >> PAGE_CACHE_SHIFT)) {
        // Cached data on its way to the server must land before the
        // direct transfer reads or overwrites it.
        if (!write)
            mutex_lock(&inode->i_mutex);
        fuse_sync_writes(inode);
        if (!write)
            mutex_unlock(&inode->i_mutex);
    }
    while (count) {
        fl_owner_t owner = current->files;
        size_t nbytes = min(count, nmax);
        err = fuse_get_user_pages(req, iter, &nbytes, write);
        if (err && !nbytes)
            break;
        size_t nres = write ? fuse_send_write(req, io, pos, nbytes, owner)
                            : fuse_send_read(req, io, pos, nbytes, owner);
        if (!io->async)
            fuse_release_user_pages(req, !write);
        if (req->out.header.error) {
            err = req->out.header.error;
            break;
        } else if (nres > nbytes) {
            res = 0;
            err = -EIO;
            break;
        }
        count -= nres;
        res += nres;
        pos += nres;
        if (nres != nbytes)
            break;
        if (count) {
            fuse_put_request(fc, req);
            req = fuse_dio_req(fc, io, iter);
            if (IS_ERR(req))
                break;
        }
    }
    if (!IS_ERR(req))
        fuse_put_request(fc, req);
    if (res > 0)
        *ppos = pos;
    return res > 0 ? res : err;
}

static ssize_t __fuse_direct_read(struct fuse_io_context *io, struct iov_iter *iter, loff_t *ppos)
{
    struct inode *inode = file_inode(io->file);
    if (is_bad_inode(inode))
        return -EIO;
    ssize_t res = fuse_direct_io(io, iter, ppos, 0);
    fuse_invalidate_attr(inode);
    return res;
}

static void fuse_io_init_sync(struct fuse_io_context *io, struct kiocb *iocb)
{
    memset(io, 0, sizeof(*io));
    atomic_set(&io->refcnt, 1);
    spin_lock_init(&io->lock);
    io->bytes = -1;
    io->file = iocb->ki_filp;
    io->iocb = iocb;
}

static ssize_t fuse_direct_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    struct fuse_io_context io;
    fuse_io_init_sync(&io, iocb);
    return __fuse_direct_read(&io, to, &iocb->ki_pos);
}

static ssize_t fuse_direct_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct inode *inode = file_inode(iocb->ki_filp);
    if (is_bad_inode(inode))
        return -EIO;
    struct fuse_io_context io;
    fuse_io_init_sync(&io, iocb);
    vx::mutex_guard g(inode->i_mutex);
    ssize_t res = generic_write_checks(iocb, from);
    if (res > 0)
        res = fuse_direct_io(&io, from, &iocb->ki_pos, FUSE_DIO_WRITE);
    fuse_invalidate_attr(inode);
    if (res > 0)
        fuse_write_update_size(inode, iocb->ki_pos);
    return res;
}

// A failed direct write that was to extend the file leaves the server's
// size where the kernel's is.
static void fuse_do_truncate(struct file *file)
{
    struct inode *inode = file->f_mapping->host;
    struct iattr attr = {};
    attr.ia_valid = ATTR_SIZE | ATTR_FILE;
    attr.ia_size = i_size_read(inode);
    attr.ia_file = file;
    fuse_do_setattr(inode, &attr, file);
}

// Reads are not sent far past the end: the size rounded up to whole
// requests.
static loff_t fuse_round_up(loff_t off)
{
    const loff_t unit = FUSE_MAX_PAGES_PER_REQ << PAGE_CACHE_SHIFT;
    return (off + unit - 1) / unit * unit;
}

static ssize_t fuse_direct_IO(struct kiocb *iocb, struct iov_iter *iter, loff_t offset)
{
    struct file *file = iocb->ki_filp;
    struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
    bool async_dio = ff->fc->async_dio;
    struct inode *inode = file->f_mapping->host;
    loff_t i_size = i_size_read(inode);
    size_t count = iov_iter_count(iter);
    bool write = iov_iter_rw(iter) == WRITE;
    bool is_sync = !iocb->ki_complete;
    loff_t pos = offset;
    ssize_t ret;
    if (!write && offset > i_size)
        return 0;
    if (async_dio && !write && offset + static_cast<loff_t>(count) > i_size) {
        if (offset >= i_size)
            return 0;
        count = min(static_cast<loff_t>(count), fuse_round_up(i_size - offset));
        iov_iter_truncate(iter, count);
    }
    struct fuse_io_context *io =
        static_cast<struct fuse_io_context *>(kmalloc(sizeof(*io), GFP_KERNEL));
    if (!io)
        return -ENOMEM;
    fuse_io_init_sync(io, iocb);
    io->reqs = 1;
    io->offset = offset;
    io->write = write;
    io->async = async_dio;
    // The size cannot grow from the background: an extending write runs
    // synchronously.
    if (offset + static_cast<loff_t>(count) > i_size && write)
        io->async = false;
    struct completion wait;
    if (io->async && is_sync) {
        // Kept past the last completion so the submitter can read it.
        atomic_inc(&io->refcnt);
        init_completion(&wait);
        io->done = &wait;
    }
    if (write) {
        ret = fuse_direct_io(io, iter, &pos, FUSE_DIO_WRITE);
        fuse_invalidate_attr(inode);
    } else {
        ret = __fuse_direct_read(io, iter, &pos);
    }
    if (io->async) {
        fuse_aio_complete(io, ret < 0 ? ret : 0, -1);
        if (!is_sync)
            return -EIOCBQUEUED;
        wait_for_completion(&wait);
        ret = fuse_get_res_by_io(io);
    }
    fuse_io_put(io);
    if (write) {
        if (ret > 0)
            fuse_write_update_size(inode, pos);
        else if (ret < 0 && offset + static_cast<loff_t>(count) > i_size)
            fuse_do_truncate(file);
    }
    return ret;
}

// ---- write-back ----

static struct fuse_file *__fuse_write_file_get(struct fuse_conn *fc, struct fuse_inode *fi)
{
    struct fuse_file *ff = nullptr;
    if (!list_empty(&fi->write_files))
        ff = fuse_file_get(list_first_entry(&fi->write_files, struct fuse_file, write_entry));
    return ff;
}

static struct fuse_file *fuse_write_file_get(struct fuse_conn *fc, struct fuse_inode *fi)
{
    vx::spin_guard g(fc->lock);
    return __fuse_write_file_get(fc, fi);
}

// Temporary write-back pages count against the backing device.
static void fuse_wb_account(struct backing_dev_info *bdi, struct page *tmp, bool start)
{
    unsigned long flags;
    local_irq_save(flags);
    if (start)
        __inc_bdi_stat(bdi, BDI_WRITEBACK);
    else
        __dec_bdi_stat(bdi, BDI_WRITEBACK);
    local_irq_restore(flags);
    if (start) {
        inc_zone_page_state(tmp, NR_WRITEBACK_TEMP);
    } else {
        bdi_writeout_inc(bdi);
        dec_zone_page_state(tmp, NR_WRITEBACK_TEMP);
    }
}

static void fuse_writepage_free(struct fuse_conn *fc, struct fuse_req *req)
{
    for (unsigned i = 0; i < req->num_pages; i++)
        __free_page(req->pages[i]);
    if (req->ff)
        fuse_file_put(req->ff, false);
}

// Called with the connection's lock held.
static void fuse_writepage_finish(struct fuse_conn *fc, struct fuse_req *req)
{
    struct inode *inode = req->inode;
    struct fuse_inode *fi = get_fuse_inode(inode);
    list_del(&req->writepages_link);
    for (unsigned i = 0; i < req->num_pages; i++)
        fuse_wb_account(inode_to_bdi(inode), req->pages[i], false);
    wake_up(&fi->page_waitq);
}

// Sends one write-back request cropped to size, or finishes it unsent
// when it lies wholly beyond or the connection is gone. Called with the
// connection's lock held, which may be dropped on the way.
static void fuse_send_writepage(struct fuse_conn *fc, struct fuse_req *req, loff_t size)
{
    struct fuse_inode *fi = get_fuse_inode(req->inode);
    struct fuse_write_request *inarg = &req->misc.write.in;
    u64 data_size = static_cast<u64>(req->num_pages) * PAGE_CACHE_SIZE;
    if (fc->connected && static_cast<loff_t>(inarg->offset) < size) {
        inarg->size = min(data_size, static_cast<u64>(size - inarg->offset));
        req->in.args[1].size = inarg->size;
        fi->writectr++;
        fuse_request_send_background_locked(fc, req);
        return;
    }
    fuse_writepage_finish(fc, req);
    spin_unlock(&fc->lock);
    fuse_writepage_free(fc, req);
    fuse_put_request(fc, req);
    spin_lock(&fc->lock);
}

void fuse_flush_writepages(struct inode *inode)
{
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_inode *fi = get_fuse_inode(inode);
    loff_t crop = i_size_read(inode);
    while (fi->writectr >= 0 && !list_empty(&fi->queued_writes)) {
        struct fuse_req *req = list_first_entry(&fi->queued_writes, struct fuse_req, list_link);
        list_del_init(&req->list_link);
        fuse_send_writepage(fc, req, crop);
    }
}

static void fuse_writepage_end(struct fuse_conn *fc, struct fuse_req *req)
{
    struct inode *inode = req->inode;
    struct fuse_inode *fi = get_fuse_inode(inode);
    mapping_set_error(inode->i_mapping, req->out.header.error);
    spin_lock(&fc->lock);
    while (req->misc.write.next) {
        struct fuse_req *next = req->misc.write.next;
        req->misc.write.next = next->misc.write.next;
        next->misc.write.next = nullptr;
        next->ff = fuse_file_get(req->ff);
        list_add(&next->writepages_link, &fi->writepages);
        fuse_send_writepage(fc, next, req->misc.write.in.offset + req->misc.write.in.size);
    }
    fi->writectr--;
    fuse_writepage_finish(fc, req);
    spin_unlock(&fc->lock);
    fuse_writepage_free(fc, req);
}

// A write-back request of up to npages temporary pages through ff.
static struct fuse_req *fuse_writeback_req(struct inode *inode, struct fuse_file *ff,
                                           unsigned npages, loff_t pos)
{
    struct fuse_req *req = fuse_request_alloc_nofs(npages);
    if (!req)
        return nullptr;
    __set_bit(FR_BACKGROUND, &req->flags);
    __set_bit(FR_EXPECTS_REPLY, &req->flags);
    fuse_write_fill(req, ff, pos, 0);
    req->misc.write.in.write_flags |= WRITE_CACHE;
    req->misc.write.next = nullptr;
    req->in.argpages = 1;
    req->num_pages = 0;
    req->end = fuse_writepage_end;
    req->inode = inode;
    return req;
}

// Writes one locked page through a temporary copy; the page's own
// write-back ends at once.
static int fuse_writepage_locked(struct page *page)
{
    struct address_space *mapping = static_cast<struct address_space *>(page->mapping);
    struct inode *inode = mapping->host;
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_inode *fi = get_fuse_inode(inode);
    int error = -ENOMEM;
    struct fuse_req *req = nullptr;
    struct page *tmp_page = nullptr;
    struct fuse_file *ff = nullptr;
    set_page_writeback(page);
    tmp_page = alloc_page(GFP_NOFS);
    if (!tmp_page)
        goto err;
    ff = fuse_write_file_get(fc, fi);
    if (!ff) {
        WARN(1, "fuse: no writable file for write-back\n");
        error = -EIO;
        goto err;
    }
    req = fuse_writeback_req(inode, ff, 1, page_offset(page));
    if (!req)
        goto err;
    req->ff = ff;
    memcpy(page_address(tmp_page), page_address(page), PAGE_CACHE_SIZE);
    req->pages[0] = tmp_page;
    req->page_descs[0].offset = 0;
    req->page_descs[0].length = PAGE_CACHE_SIZE;
    req->num_pages = 1;
    fuse_wb_account(inode_to_bdi(inode), tmp_page, true);
    spin_lock(&fc->lock);
    list_add(&req->writepages_link, &fi->writepages);
    list_add_tail(&req->list_link, &fi->queued_writes);
    fuse_flush_writepages(inode);
    spin_unlock(&fc->lock);
    end_page_writeback(page);
    return 0;
err:
    if (ff)
        fuse_file_put(ff, false);
    if (tmp_page)
        __free_page(tmp_page);
    end_page_writeback(page);
    return error;
}

static int fuse_writepage(struct page *page, struct writeback_control *wbc)
{
    struct inode *inode = static_cast<struct address_space *>(page->mapping)->host;
    if (fuse_page_is_writeback(inode, page->index)) {
        // Data of this page is still on its way: write it again later.
        WARN_ON(wbc->sync_mode == WB_SYNC_ALL);
        redirty_page_for_writepage(wbc, page);
        unlock_page(page);
        return 0;
    }
    int err = fuse_writepage_locked(page);
    unlock_page(page);
    return err;
}

struct fuse_fill_wb_data {
    struct fuse_req *req;
    struct fuse_file *ff;
    struct inode *inode;
    struct page **orig_pages;
};

static void fuse_writepages_send(struct fuse_fill_wb_data *data)
{
    struct fuse_req *req = data->req;
    struct inode *inode = data->inode;
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_inode *fi = get_fuse_inode(inode);
    unsigned num_pages = req->num_pages;
    req->ff = fuse_file_get(data->ff);
    spin_lock(&fc->lock);
    list_add_tail(&req->list_link, &fi->queued_writes);
    fuse_flush_writepages(inode);
    spin_unlock(&fc->lock);
    for (unsigned i = 0; i < num_pages; i++)
        end_page_writeback(data->orig_pages[i]);
}

// A page whose earlier write-back is still in flight: its new copy is
// merged into a request for it the server has not read yet, or chained
// behind the one in flight. False when nothing covers it any more.
static bool fuse_writepage_in_flight(struct fuse_req *new_req, struct page *page)
{
    struct inode *inode = new_req->inode;
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_inode *fi = get_fuse_inode(inode);
    struct fuse_req *old_req;
    bool found = false;
    BUG_ON(new_req->num_pages != 0);
    spin_lock(&fc->lock);
    list_del(&new_req->writepages_link);
    list_for_each_entry(old_req, &fi->writepages, writepages_link)
    {
        unsigned long curr = old_req->misc.write.in.offset >> PAGE_CACHE_SHIFT;
        if (curr <= page->index && page->index < curr + old_req->num_pages) {
            found = true;
            break;
        }
    }
    if (!found) {
        list_add(&new_req->writepages_link, &fi->writepages);
        spin_unlock(&fc->lock);
        return false;
    }
    new_req->num_pages = 1;
    for (struct fuse_req *tmp = old_req; tmp; tmp = tmp->misc.write.next) {
        unsigned long curr = tmp->misc.write.in.offset >> PAGE_CACHE_SHIFT;
        if (tmp->num_pages == 1 && curr == page->index) {
            old_req = tmp;
            break;
        }
    }
    if (old_req->num_pages == 1 && (old_req->state == REQ_INIT || old_req->state == REQ_PENDING)) {
        memcpy(page_address(old_req->pages[0]), page_address(page), PAGE_CACHE_SIZE);
        spin_unlock(&fc->lock);
        fuse_wb_account(inode_to_bdi(inode), new_req->pages[0], false);
        fuse_writepage_free(fc, new_req);
        fuse_request_free(new_req);
        return true;
    }
    new_req->misc.write.next = old_req->misc.write.next;
    old_req->misc.write.next = new_req;
    spin_unlock(&fc->lock);
    return true;
}

static int fuse_writepages_fill(struct page *page, struct writeback_control *wbc, void *vdata)
{
    struct fuse_fill_wb_data *data = static_cast<struct fuse_fill_wb_data *>(vdata);
    struct fuse_req *req = data->req;
    struct inode *inode = data->inode;
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct page *tmp_page;
    bool is_writeback;
    int err;
    if (!data->ff) {
        err = -EIO;
        data->ff = fuse_write_file_get(fc, get_fuse_inode(inode));
        if (!data->ff)
            goto out_unlock;
    }
    // The page stays locked until its copy is counted in a request, so
    // the in-flight check and the copy cannot race with a new fault.
    is_writeback = fuse_page_is_writeback(inode, page->index);
    if (req && req->num_pages &&
        (is_writeback || req->num_pages == FUSE_MAX_PAGES_PER_REQ ||
         (req->num_pages + 1) * PAGE_CACHE_SIZE > fc->max_write ||
         data->orig_pages[req->num_pages - 1]->index + 1 != page->index)) {
        fuse_writepages_send(data);
        data->req = req = nullptr;
    }
    err = -ENOMEM;
    tmp_page = alloc_page(GFP_NOFS);
    if (!tmp_page)
        goto out_unlock;
    if (!req) {
        struct fuse_inode *fi = get_fuse_inode(inode);
        req = fuse_writeback_req(inode, data->ff, FUSE_MAX_PAGES_PER_REQ, page_offset(page));
        if (!req) {
            __free_page(tmp_page);
            goto out_unlock;
        }
        spin_lock(&fc->lock);
        list_add(&req->writepages_link, &fi->writepages);
        spin_unlock(&fc->lock);
        data->req = req;
    }
    set_page_writeback(page);
    memcpy(page_address(tmp_page), page_address(page), PAGE_CACHE_SIZE);
    req->pages[req->num_pages] = tmp_page;
    req->page_descs[req->num_pages].offset = 0;
    req->page_descs[req->num_pages].length = PAGE_CACHE_SIZE;
    fuse_wb_account(inode_to_bdi(inode), tmp_page, true);
    err = 0;
    if (is_writeback && fuse_writepage_in_flight(req, page)) {
        end_page_writeback(page);
        data->req = nullptr;
        goto out_unlock;
    }
    data->orig_pages[req->num_pages] = page;
    spin_lock(&fc->lock);
    req->num_pages++;
    spin_unlock(&fc->lock);
out_unlock:
    unlock_page(page);
    return err;
}

static int fuse_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    struct inode *inode = mapping->host;
    if (is_bad_inode(inode))
        return -EIO;
    struct fuse_fill_wb_data data = {};
    data.inode = inode;
    data.orig_pages = static_cast<struct page **>(
        kcalloc(FUSE_MAX_PAGES_PER_REQ, sizeof(struct page *), GFP_NOFS));
    if (!data.orig_pages)
        return -ENOMEM;
    int err = write_cache_pages(mapping, wbc, fuse_writepages_fill, &data);
    if (data.req) {
        // Errors of single pages do not count once a page went out.
        BUG_ON(!data.req->num_pages);
        fuse_writepages_send(&data);
        err = 0;
    }
    if (data.ff)
        fuse_file_put(data.ff, false);
    kfree(data.orig_pages);
    return err;
}

// Buffered writes with the write-back cache: the page is prepared for the
// copy, read first only when the write covers part of it and data of the
// file lies there.
static int fuse_write_begin(struct file *file, struct address_space *mapping, loff_t pos,
                            unsigned len, unsigned flags, struct page **pagep, void **fsdata)
{
    unsigned long index = pos >> PAGE_CACHE_SHIFT;
    struct fuse_conn *fc = get_fuse_conn(file_inode(file));
    WARN_ON(!fc->writeback_cache);
    struct page *page = grab_cache_page_write_begin(mapping, index, flags);
    if (!page)
        return -ENOMEM;
    fuse_wait_on_page_writeback(mapping->host, page->index);
    if (!PageUptodate(page) && len != PAGE_CACHE_SIZE) {
        loff_t fsize = i_size_read(mapping->host);
        if (fsize <= (pos & PAGE_CACHE_MASK)) {
            unsigned off = pos & ~PAGE_CACHE_MASK;
            if (off)
                zero_user_segment(page, 0, off);
        } else {
            int err = fuse_do_readpage(file, page);
            if (err) {
                unlock_page(page);
                page_cache_release(page);
                return err;
            }
        }
    }
    *pagep = page;
    return 0;
}

static int fuse_write_end(struct file *file, struct address_space *mapping, loff_t pos,
                          unsigned len, unsigned copied, struct page *page, void *fsdata)
{
    struct inode *inode = mapping->host;
    if (!PageUptodate(page)) {
        // A short copy into a page never read would leave the rest of it
        // unknown: nothing counts, and the caller copies again.
        if (copied < len && len == PAGE_CACHE_SIZE) {
            copied = 0;
        } else {
            unsigned endoff = (pos + copied) & ~PAGE_CACHE_MASK;
            if (endoff)
                zero_user_segment(page, endoff, PAGE_CACHE_SIZE);
            SetPageUptodate(page);
        }
    }
    if (copied) {
        fuse_write_update_size(inode, pos + copied);
        set_page_dirty(page);
    }
    unlock_page(page);
    page_cache_release(page);
    return copied;
}

static int fuse_launder_page(struct page *page)
{
    int err = 0;
    if (clear_page_dirty_for_io(page)) {
        struct inode *inode = static_cast<struct address_space *>(page->mapping)->host;
        err = fuse_writepage_locked(page);
        if (!err)
            fuse_wait_on_page_writeback(inode, page->index);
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
    fuse_wait_on_page_writeback(inode, page->index);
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
    .writepages = fuse_writepages,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .readpages = fuse_readpages,
    .write_begin = fuse_write_begin,
    .write_end = fuse_write_end,
    .bmap = fuse_bmap,
    .direct_IO = fuse_direct_IO,
    .launder_page = fuse_launder_page,
};

void fuse_init_file_inode(struct inode *inode)
{
    inode->i_fop = &fuse_file_operations;
    inode->i_data.a_ops = &fuse_file_aops;
}

} // extern "C"
