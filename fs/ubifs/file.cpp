/* Regular files: pages are read block by block from the data nodes the
 * index points at; a block without a node is a hole. */
#include "ubifs.h"

#include <vexlo/err.h>
#include <vexlo/mm.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/splice.h>

extern "C" {

/* Reads block `block` of the inode into addr (UBIFS_BLOCK_SIZE bytes):
 * 0, or -ENOENT for a hole (addr zeroed), or an error. */
static int read_block(struct inode *inode, void *addr, unsigned int block, struct ubifs_data_node *dn)
{
    struct ubifs_info *c = static_cast<struct ubifs_info *>(inode->i_sb->s_fs_info);
    union ubifs_key key;
    data_key_init(&key, static_cast<u32>(inode->i_ino), block);
    int err = ubifs_tnc_lookup(c, &key, dn);
    if (err) {
        if (err == -ENOENT)
            memset(addr, 0, UBIFS_BLOCK_SIZE);
        return err;
    }
    int len = static_cast<int>(dn->size);
    if (len <= 0 || len > UBIFS_BLOCK_SIZE)
        goto dump;
    {
        int dlen = static_cast<int>(dn->ch.len) - UBIFS_DATA_NODE_SZ;
        int out_len = UBIFS_BLOCK_SIZE;
        err = ubifs_decompress(c, dn->data, dlen, addr, &out_len, dn->compr_type);
        if (err || out_len != len)
            goto dump;
        /* The rest of a short block reads as zeroes. */
        if (len < UBIFS_BLOCK_SIZE)
            memset(static_cast<u8 *>(addr) + len, 0, UBIFS_BLOCK_SIZE - len);
    }
    return 0;
dump:
    ubifs_err(c, "bad data node (block %u, inode %lu)", block, inode->i_ino);
    ubifs_dump_node(c, dn, UBIFS_MAX_DATA_NODE_SZ);
    return -EINVAL;
}

static int ubifs_readpage(struct file *file, struct page *page)
{
    struct inode *inode = static_cast<struct address_space *>(page->mapping)->host;
    void *addr = kmap(page);
    loff_t i_size = i_size_read(inode);
    unsigned int block = static_cast<unsigned int>(page->index << (PAGE_SHIFT - UBIFS_BLOCK_SHIFT));
    unsigned int beyond = static_cast<unsigned int>((i_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
    int err = 0;

    (void)file;
    if (block >= beyond) {
        /* Reading past the end: the page is a hole. */
        memset(addr, 0, PAGE_SIZE);
        goto out;
    }
    {
        auto *dn = static_cast<struct ubifs_data_node *>(kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_NOFS));
        if (!dn) {
            err = -ENOMEM;
            goto error;
        }
        for (unsigned int i = 0; i < PAGE_SIZE / UBIFS_BLOCK_SIZE; i++, block++) {
            u8 *p = static_cast<u8 *>(addr) + i * UBIFS_BLOCK_SIZE;
            if (block >= beyond) {
                memset(p, 0, UBIFS_BLOCK_SIZE);
                continue;
            }
            int ret = read_block(inode, p, block, dn);
            if (ret && ret != -ENOENT) {
                err = ret;
                break;
            }
        }
        kfree(dn);
        if (err)
            goto error;
    }
out:
    SetPageUptodate(page);
    ClearPageError(page);
    kunmap(page);
    unlock_page(page);
    return 0;
error:
    SetPageError(page);
    kunmap(page);
    unlock_page(page);
    if (err == -EINVAL || err == -EUCLEAN || err == -EBADMSG)
        err = -EIO;
    return err;
}

static struct ubifs_info *info_of(const struct inode *inode)
{
    return static_cast<struct ubifs_info *>(inode->i_sb->s_fs_info);
}

/* Writing goes through to the journal at the end of each page write: a
 * page is never left dirty, so there is nothing for write-back to do and
 * an fsync only has to push the write-buffers. */
static int ubifs_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                             unsigned flags, struct page **pagep, void **fsdata)
{
    struct inode *inode = mapping->host;
    struct ubifs_info *c = info_of(inode);
    unsigned long index = static_cast<unsigned long>(pos >> PAGE_SHIFT);
    (void)fsdata;
    if (c->ro_error)
        return -EROFS;
    struct page *page = grab_cache_page_write_begin(mapping, index, flags);
    if (!page)
        return -ENOMEM;
    if (!PageUptodate(page)) {
        unsigned from = pos & (PAGE_SIZE - 1);
        if (len == PAGE_SIZE || (from == 0 && pos + len >= i_size_read(inode)) ||
            (static_cast<loff_t>(index) << PAGE_SHIFT) >= i_size_read(inode)) {
            /* Nothing of the old page survives the write. */
            zero_user_segments(page, 0, from, from + len, PAGE_SIZE);
        } else {
            int err = ubifs_readpage(file, page);
            if (err) {
                page_cache_release(page);
                return err;
            }
            lock_page(page);
        }
    }
    *pagep = page;
    return 0;
}

static int ubifs_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                           unsigned copied, struct page *page, void *fsdata)
{
    struct inode *inode = mapping->host;
    struct ubifs_info *c = info_of(inode);
    struct ubifs_inode *ui = ubifs_inode(inode);
    loff_t end_pos = pos + copied;
    int err = 0;
    (void)file;
    (void)fsdata;
    if (!PageUptodate(page)) {
        if (copied < len) {
            unsigned from = pos & (PAGE_SIZE - 1);
            zero_user(page, from + copied, len - copied);
        }
        SetPageUptodate(page);
    }
    if (copied) {
        struct ubifs_budget_req req;
        memset(&req, 0, sizeof(req));
        req.new_page = 1;
        req.dirtied_ino = 1;
        err = ubifs_budget_space(c, &req);
        if (!err) {
            vx::mutex_guard g(ui->ui_mutex);
            loff_t size = end_pos > inode->i_size ? end_pos : inode->i_size;
            loff_t page_start = static_cast<loff_t>(page->index) << PAGE_SHIFT;
            void *addr = kmap(page);
            for (unsigned off = 0; off < PAGE_SIZE && !err; off += UBIFS_BLOCK_SIZE) {
                loff_t bstart = page_start + off;
                if (bstart >= size)
                    break;
                if (bstart + UBIFS_BLOCK_SIZE <= pos || bstart >= end_pos)
                    continue;
                int blen = size - bstart < UBIFS_BLOCK_SIZE ? static_cast<int>(size - bstart) : UBIFS_BLOCK_SIZE;
                union ubifs_key key;
                data_key_init(&key, static_cast<u32>(inode->i_ino), static_cast<u32>(bstart >> UBIFS_BLOCK_SHIFT));
                err = ubifs_jnl_write_data(c, inode, &key, static_cast<u8 *>(addr) + off, blen);
            }
            kunmap(page);
            if (!err) {
                inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
                if (end_pos > inode->i_size) {
                    i_size_write(inode, end_pos);
                    ui->ui_size = end_pos;
                }
                err = ubifs_jnl_write_inode(c, inode);
            }
            ubifs_release_budget(c, &req);
        }
    }
    unlock_page(page);
    page_cache_release(page);
    return err ? err : static_cast<int>(copied);
}

/* The file's nodes are in the journal already: only the write-buffers
 * holding them have to reach the flash. */
static int ubifs_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    struct inode *inode = file->f_mapping->host;
    struct ubifs_info *c = info_of(inode);
    if (c->ro_mounted)
        return 0;
    int err = filemap_write_and_wait_range(inode->i_mapping, start, end);
    if (err)
        return err;
    vx::mutex_guard g(inode->i_mutex);
    // The inode itself goes to the journal too (unless only data is asked
    // for and nothing data-related changed): a rename or link leaves the
    // inode dirty, and writing it puts it in the head that holds those
    // directory entries, so the head's flush below makes them durable.
    if (!datasync || (inode->i_state & I_DIRTY_DATASYNC)) {
        err = inode->i_sb->s_op->write_inode(inode, nullptr);
        if (err)
            return err;
    }
    return ubifs_sync_wbufs_by_inode(c, inode);
}

static int do_truncation(struct ubifs_info *c, struct inode *inode, const struct iattr *attr)
{
    struct ubifs_inode *ui = ubifs_inode(inode);
    loff_t old_size = inode->i_size, new_size = attr->ia_size;
    struct ubifs_budget_req req;
    memset(&req, 0, sizeof(req));
    req.dirtied_ino = 1;
    /* Growing writes only the inode; shrinking may cut a block. */
    if (new_size < old_size && (new_size & (UBIFS_BLOCK_SIZE - 1)))
        req.dirtied_page = 1;
    int budgeted = ubifs_budget_space(c, &req) == 0;
    if (!budgeted && new_size >= old_size)
        return -ENOSPC;
    truncate_setsize(inode, new_size);
    int err;
    {
        vx::mutex_guard g(ui->ui_mutex);
        ui->ui_size = inode->i_size;
        if (attr->ia_valid & ATTR_MTIME)
            inode->i_mtime = attr->ia_mtime;
        else
            inode->i_mtime = current_fs_time(inode->i_sb);
        inode->i_ctime = inode->i_mtime;
        if (new_size < old_size)
            err = ubifs_jnl_truncate(c, inode, old_size, new_size);
        else
            err = ubifs_jnl_write_inode(c, inode);
    }
    if (budgeted)
        ubifs_release_budget(c, &req);
    return err;
}

int ubifs_setattr(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = d_inode(dentry);
    struct ubifs_info *c = info_of(inode);
    int err = inode_change_ok(inode, attr);
    if (err)
        return err;
    err = dbg_check_synced_i_size(c, inode);
    if (err)
        return err;
    if (c->ro_mounted)
        return -EROFS;
    if ((attr->ia_valid & ATTR_SIZE) && S_ISREG(inode->i_mode) && attr->ia_size != inode->i_size) {
        err = do_truncation(c, inode, attr);
        if (err)
            return err;
        attr->ia_valid &= ~ATTR_SIZE;
    }
    struct ubifs_budget_req req;
    memset(&req, 0, sizeof(req));
    req.dirtied_ino = 1;
    err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    struct ubifs_inode *ui = ubifs_inode(inode);
    {
        vx::mutex_guard g(ui->ui_mutex);
        setattr_copy(inode, attr);
        if (attr->ia_valid & ATTR_SIZE) {
            i_size_write(inode, attr->ia_size);
            ui->ui_size = inode->i_size;
        }
        err = ubifs_jnl_write_inode(c, inode);
    }
    ubifs_release_budget(c, &req);
    return err;
}

const struct address_space_operations ubifs_file_address_operations = {
    .readpage = ubifs_readpage,
    .write_begin = ubifs_write_begin,
    .write_end = ubifs_write_end,
};

const struct file_operations ubifs_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .unlocked_ioctl = ubifs_ioctl,
    .mmap = generic_file_readonly_mmap,
    .fsync = ubifs_fsync,
    .splice_read = generic_file_splice_read,
};

const struct inode_operations ubifs_file_inode_operations = {
    .setattr = ubifs_setattr,
    .getattr = ubifs_getattr,
    .setxattr = ubifs_setxattr,
    .getxattr = ubifs_getxattr,
    .listxattr = ubifs_listxattr,
    .removexattr = ubifs_removexattr,
};

static void *ubifs_follow_link(struct dentry *dentry, struct walk_state *nd)
{
    struct ubifs_inode *ui = ubifs_inode(d_inode(dentry));
    nd_set_link(nd, static_cast<char *>(ui->data));
    return nullptr;
}

const struct inode_operations ubifs_symlink_inode_operations = {
    .follow_link = ubifs_follow_link,
    .readlink = generic_readlink,
    .setattr = ubifs_setattr,
    .getattr = ubifs_getattr,
    .setxattr = ubifs_setxattr,
    .getxattr = ubifs_getxattr,
    .listxattr = ubifs_listxattr,
    .removexattr = ubifs_removexattr,
};
}
