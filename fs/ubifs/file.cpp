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

/* The page holds no data node on the flash (a hole, or beyond the end):
 * writing it adds a node rather than replacing one. */
static inline int PageHole(const struct page *page) { return test_bit(PG_owner_priv_1, &page->flags); }
static inline void SetPageHole(struct page *page) { set_bit(PG_owner_priv_1, &page->flags); }

/* Reads block `block` of the inode into addr (UBIFS_BLOCK_SIZE bytes):
 * 0 with the bytes the node holds in *dlen, -ENOENT for a hole (addr
 * zeroed), or an error. */
static int read_block(struct inode *inode, void *addr, unsigned int block, struct ubifs_data_node *dn, int *dlen)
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
    ubifs_assert(dn->ch.sqnum > ubifs_inode(inode)->creat_sqnum);
    int len = static_cast<int>(dn->size);
    if (len <= 0 || len > UBIFS_BLOCK_SIZE)
        goto dump;
    {
        int clen = static_cast<int>(dn->ch.len) - UBIFS_DATA_NODE_SZ;
        int out_len = UBIFS_BLOCK_SIZE;
        err = ubifs_decompress(c, dn->data, clen, addr, &out_len, dn->compr_type);
        if (err || out_len != len)
            goto dump;
        /* The rest of a short block reads as zeroes. */
        if (len < UBIFS_BLOCK_SIZE)
            memset(static_cast<u8 *>(addr) + len, 0, UBIFS_BLOCK_SIZE - len);
    }
    *dlen = len;
    return 0;
dump:
    ubifs_err(c, "bad data node (block %u, inode %lu)", block, inode->i_ino);
    ubifs_dump_node(c, dn, UBIFS_MAX_DATA_NODE_SZ);
    return -EINVAL;
}

/* Reads one locked page from its data node; a hole or a page past the end
 * reads as zeroes and is marked as a hole. */
static int do_readpage(struct page *page)
{
    struct inode *inode = static_cast<struct address_space *>(page->mapping)->host;
    struct ubifs_info *c = static_cast<struct ubifs_info *>(inode->i_sb->s_fs_info);
    loff_t i_size = i_size_read(inode);
    unsigned int block = static_cast<unsigned int>(page->index << (PAGE_SHIFT - UBIFS_BLOCK_SHIFT));
    unsigned int beyond = static_cast<unsigned int>((i_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
    struct ubifs_data_node *dn = nullptr;
    int err = 0, holes = 0;

    ubifs_assert(!PageHole(page));
    ubifs_assert(!PagePrivate(page));
    void *addr = kmap(page);
    if (block >= beyond) {
        memset(addr, 0, PAGE_SIZE);
        SetPageHole(page);
        goto out;
    }
    dn = static_cast<struct ubifs_data_node *>(kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_NOFS));
    if (!dn) {
        err = -ENOMEM;
        goto error;
    }
    for (unsigned int i = 0; i < PAGE_SIZE / UBIFS_BLOCK_SIZE; i++, block++) {
        u8 *p = static_cast<u8 *>(addr) + i * UBIFS_BLOCK_SIZE;
        int dlen = 0;
        if (block >= beyond) {
            memset(p, 0, UBIFS_BLOCK_SIZE);
            holes++;
            continue;
        }
        err = read_block(inode, p, block, dn, &dlen);
        if (err == -ENOENT) {
            err = 0;
            holes++;
            continue;
        }
        if (err)
            goto error;
        /* Data a node holds past the file's size is never shown. */
        int ilen = static_cast<int>(i_size & (UBIFS_BLOCK_SIZE - 1));
        if (block + 1 == beyond && ilen && ilen < dlen)
            memset(p + ilen, 0, dlen - ilen);
    }
    if (holes == PAGE_SIZE / UBIFS_BLOCK_SIZE)
        SetPageHole(page);
    kfree(dn);
out:
    SetPageUptodate(page);
    ClearPageError(page);
    flush_dcache_page(page);
    kunmap(page);
    return 0;
error:
    kfree(dn);
    ubifs_err(c, "cannot read page %lu of inode %lu, error %d", page->index, inode->i_ino, err);
    ClearPageUptodate(page);
    SetPageError(page);
    flush_dcache_page(page);
    kunmap(page);
    return err;
}

/* Fills a locked page from the nodes of a bulk read, from branch *n on. */
static int populate_page(struct ubifs_info *c, struct page *page, struct bu_info *bu, int *n)
{
    struct inode *inode = static_cast<struct address_space *>(page->mapping)->host;
    loff_t i_size = i_size_read(inode);
    unsigned int page_block = static_cast<unsigned int>(page->index);
    int nn = *n, offs = bu->branches[0].offs, read = 0, hole = 0;
    void *addr = kmap(page);

    static_assert(PAGE_SIZE == UBIFS_BLOCK_SIZE);
    unsigned long end_index = static_cast<unsigned long>((i_size - 1) >> PAGE_SHIFT);
    if (!i_size || page->index > end_index) {
        hole = 1;
        memset(addr, 0, PAGE_SIZE);
        goto out_hole;
    }
    while (nn < bu->zbr_cnt && key_block(&bu->branches[nn].key) < page_block)
        nn += 1;
    if (nn >= bu->zbr_cnt || key_block(&bu->branches[nn].key) > page_block) {
        hole = 1;
        memset(addr, 0, PAGE_SIZE);
    } else {
        auto *dn = reinterpret_cast<struct ubifs_data_node *>(static_cast<u8 *>(bu->buf) + bu->branches[nn].offs -
                                                              offs);
        ubifs_assert(dn->ch.sqnum > ubifs_inode(inode)->creat_sqnum);
        int len = static_cast<int>(dn->size);
        if (len <= 0 || len > UBIFS_BLOCK_SIZE)
            goto out_err;
        int dlen = static_cast<int>(dn->ch.len) - UBIFS_DATA_NODE_SZ;
        int out_len = UBIFS_BLOCK_SIZE;
        int err = ubifs_decompress(c, dn->data, dlen, addr, &out_len, dn->compr_type);
        if (err || len != out_len)
            goto out_err;
        if (len < UBIFS_BLOCK_SIZE)
            memset(static_cast<u8 *>(addr) + len, 0, UBIFS_BLOCK_SIZE - len);
        nn += 1;
        read = len;
    }
    if (end_index == page->index) {
        int ilen = static_cast<int>(i_size & (PAGE_SIZE - 1));
        if (ilen && ilen < read)
            memset(static_cast<u8 *>(addr) + ilen, 0, read - ilen);
    }
out_hole:
    if (hole)
        SetPageHole(page);
    SetPageUptodate(page);
    ClearPageError(page);
    flush_dcache_page(page);
    kunmap(page);
    *n = nn;
    return 0;

out_err:
    ClearPageUptodate(page);
    SetPageError(page);
    flush_dcache_page(page);
    kunmap(page);
    ubifs_err(c, "bad data node (block %u, inode %lu)", page_block, inode->i_ino);
    return -EINVAL;
}

/* Reads the run of data nodes from page1 on with one flash read and fills
 * page1 and the pages after it. 1 if page1 was filled (and unlocked), 0 if
 * the caller has to read it alone. */
static int ubifs_do_bulk_read(struct ubifs_info *c, struct bu_info *bu, struct page *page1)
{
    unsigned long offset = page1->index;
    struct address_space *mapping = static_cast<struct address_space *>(page1->mapping);
    struct inode *inode = mapping->host;
    struct ubifs_inode *ui = ubifs_inode(inode);
    int err, page_idx, page_cnt, ret = 0, n = 0;
    bool allocate = !bu->buf;
    loff_t isize;
    unsigned long end_index;

    err = ubifs_tnc_get_bu_keys(c, bu);
    if (err)
        goto out_warn;
    if (bu->at_end) {
        /* Nothing follows: later reads of this file are not in bulk. */
        ui->read_in_a_row = 1;
        ui->bulk_read = 0;
    }
    page_cnt = bu->block_cnt;
    if (page_cnt == 0)
        goto out_bu_off;
    if (bu->zbr_cnt) {
        if (allocate) {
            const struct ubifs_zbranch *last = &bu->branches[bu->zbr_cnt - 1];
            bu->buf_len = last->offs + last->len - bu->branches[0].offs;
            ubifs_assert(bu->buf_len > 0);
            ubifs_assert(bu->buf_len <= c->leb_size);
            bu->buf = kmalloc(bu->buf_len, GFP_NOFS | __GFP_NOWARN);
            if (!bu->buf)
                goto out_bu_off;
        }
        err = ubifs_tnc_bulk_read(c, bu);
        if (err)
            goto out_warn;
    }
    err = populate_page(c, page1, bu, &n);
    if (err)
        goto out_warn;
    unlock_page(page1);
    ret = 1;

    isize = i_size_read(inode);
    if (isize == 0)
        goto out_free;
    end_index = static_cast<unsigned long>((isize - 1) >> PAGE_SHIFT);
    for (page_idx = 1; page_idx < page_cnt; page_idx++) {
        unsigned long page_offset = offset + page_idx;
        if (page_offset > end_index)
            break;
        struct page *page = find_or_create_page(mapping, page_offset, GFP_NOFS | __GFP_COLD);
        if (!page)
            break;
        if (!PageUptodate(page))
            err = populate_page(c, page, bu, &n);
        unlock_page(page);
        page_cache_release(page);
        if (err)
            break;
    }
    ui->last_page_read = offset + page_idx - 1;

out_free:
    if (allocate) {
        kfree(bu->buf);
        bu->buf = nullptr;
    }
    return ret;

out_warn:
    ubifs_warn(c, "ignoring error %d and skipping bulk-read", err);
    goto out_free;

out_bu_off:
    ui->read_in_a_row = 0;
    ui->bulk_read = 0;
    goto out_free;
}

/* Reads in bulk once a file has been read three pages in a row: 1 if the
 * page was filled and unlocked, 0 if not. */
static int ubifs_bulk_read(struct page *page)
{
    struct inode *inode = static_cast<struct address_space *>(page->mapping)->host;
    struct ubifs_info *c = static_cast<struct ubifs_info *>(inode->i_sb->s_fs_info);
    struct ubifs_inode *ui = ubifs_inode(inode);
    unsigned long index = page->index, last_page_read = ui->last_page_read;
    struct bu_info *bu;
    int err = 0;
    bool allocated = false;

    ui->last_page_read = index;
    if (!c->bulk_read)
        return 0;
    /* Neither lock is worth waiting for: the page is read alone then. */
    if (!mutex_trylock(&ui->ui_mutex))
        return 0;
    if (index != last_page_read + 1) {
        ui->read_in_a_row = 1;
        ui->bulk_read = 0;
        goto out_unlock;
    }
    if (!ui->bulk_read) {
        ui->read_in_a_row += 1;
        if (ui->read_in_a_row < 3)
            goto out_unlock;
        ui->bulk_read = 1;
    }
    if (mutex_trylock(&c->bu_mutex)) {
        bu = &c->bu;
        bu->buf = c->bu_buf;
    } else {
        bu = static_cast<struct bu_info *>(kmalloc(sizeof(struct bu_info), GFP_NOFS | __GFP_NOWARN));
        if (!bu)
            goto out_unlock;
        bu->buf = nullptr;
        allocated = true;
    }
    bu->buf_len = c->max_bu_buf_len;
    data_key_init(&bu->key, static_cast<u32>(inode->i_ino), static_cast<u32>(page->index));
    err = ubifs_do_bulk_read(c, bu, page);
    if (!allocated)
        mutex_unlock(&c->bu_mutex);
    else
        kfree(bu);
out_unlock:
    mutex_unlock(&ui->ui_mutex);
    return err;
}

static int ubifs_readpage(struct file *file, struct page *page)
{
    (void)file;
    if (ubifs_bulk_read(page))
        return 0;
    (void)do_readpage(page);
    unlock_page(page);
    return 0;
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
            int err = do_readpage(page);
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
