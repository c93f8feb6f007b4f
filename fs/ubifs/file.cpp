/* Regular files: pages are read from the data nodes the index points at (a
 * block without a node is a hole), and written pages stay dirty in the page
 * cache until write-back turns each into one data node. Every page that is
 * dirty holds a page budget and every dirty inode an inode budget, taken
 * before the change is made in memory: write-back can then never run out of
 * flash. The private page flag marks a budgeted dirty page, the checked flag
 * a page with no node on the flash (its write adds an index entry). */
#include "ubifs.h"

#include <vexlo/cred.h>
#include <vexlo/err.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/splice.h>
#include <vexlo/time.h>
#include <vexlo/writeback.h>

static_assert(UBIFS_BLOCK_SIZE == PAGE_SIZE, "one data block per page");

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

    ubifs_assert(!PageChecked(page));
    ubifs_assert(!PagePrivate(page));
    void *addr = kmap(page);
    if (block >= beyond) {
        memset(addr, 0, PAGE_SIZE);
        SetPageChecked(page);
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
        SetPageChecked(page);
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
        SetPageChecked(page);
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

namespace {

struct ubifs_info *info_of(const struct inode *inode)
{
    return static_cast<struct ubifs_info *>(inode->i_sb->s_fs_info);
}

void dirty_pg_inc(struct ubifs_info *c) { __atomic_add_fetch(&c->dirty_pg_cnt, 1, __ATOMIC_RELAXED); }
void dirty_pg_dec(struct ubifs_info *c) { __atomic_sub_fetch(&c->dirty_pg_cnt, 1, __ATOMIC_RELAXED); }

/* Gives back the budget of one new page (a block with no node yet). */
void release_new_page_budget(struct ubifs_info *c)
{
    struct ubifs_budget_req req;
    memset(&req, 0, sizeof(req));
    req.recompute = 1;
    req.new_page = 1;
    ubifs_release_budget(c, &req);
}

/* Gives back the budget of a page that changes a node on the flash. */
void release_existing_page_budget(struct ubifs_info *c)
{
    struct ubifs_budget_req req;
    memset(&req, 0, sizeof(req));
    req.dd_growth = c->budg.page_budget;
    ubifs_release_budget(c, &req);
}

/* The budget a dirty page holds, by whether it has a node on the flash. */
void release_page_budget(struct ubifs_info *c, struct page *page)
{
    if (PageChecked(page))
        release_new_page_budget(c);
    else
        release_existing_page_budget(c);
}

/* The time stamps of this file system: whole seconds where it keeps no
 * finer ones. */
struct timespec ubifs_current_time(struct inode *inode)
{
    if (inode->i_sb->s_time_gran < NSEC_PER_SEC)
        return current_fs_time(inode->i_sb);
    struct timespec t;
    t.tv_sec = static_cast<decltype(t.tv_sec)>(get_seconds());
    t.tv_nsec = 0;
    return t;
}

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/* Writes the first len bytes of the locked, dirty-for-I/O page as its data
 * node and takes the page back to clean, its budget returned, whatever the
 * journal answered. */
int do_writepage(struct page *page, int len)
{
    struct inode *inode = static_cast<struct address_space *>(page->mapping)->host;
    struct ubifs_info *c = info_of(inode);
    int err = 0;

    set_page_writeback(page);
    if (len > 0) {
        union ubifs_key key;
        void *addr = kmap(page);
        data_key_init(&key, static_cast<u32>(inode->i_ino), static_cast<u32>(page->index));
        err = ubifs_jnl_write_data(c, inode, &key, addr, len);
        kunmap(page);
    }
    if (err) {
        SetPageError(page);
        ubifs_err(c, "cannot write page %lu of inode %lu, error %d", page->index, inode->i_ino, err);
        ubifs_ro_mode(c, err);
    }
    ubifs_assert(PagePrivate(page));
    release_page_budget(c, page);
    dirty_pg_dec(c);
    ClearPagePrivate(page);
    ClearPageChecked(page);
    unlock_page(page);
    end_page_writeback(page);
    return err;
}

int ubifs_writepage(struct page *page, struct writeback_control *wbc)
{
    struct inode *inode = static_cast<struct address_space *>(page->mapping)->host;
    struct ubifs_inode *ui = ubifs_inode(inode);
    loff_t i_size = i_size_read(inode), synced_i_size;
    unsigned long end_index = static_cast<unsigned long>(i_size >> PAGE_SHIFT);
    int len = static_cast<int>(i_size & (PAGE_SIZE - 1));
    int err;

    ubifs_assert(PagePrivate(page));
    /* Wholly past the end (a truncation raced with write-back): nothing
     * to write. */
    if (page->index > end_index || (page->index == end_index && !len)) {
        unlock_page(page);
        return 0;
    }
    {
        vx::spin_guard g(ui->synced_size_lock);
        synced_i_size = ui->synced_i_size;
    }
    if (page->index < end_index) {
        /* A node beyond the size on the flash would be dropped at replay:
         * the inode with its size goes first. */
        if (page->index >= static_cast<unsigned long>(synced_i_size >> PAGE_SHIFT)) {
            err = inode->i_sb->s_op->write_inode(inode, wbc);
            if (err) {
                unlock_page(page);
                return err;
            }
        }
        return do_writepage(page, PAGE_SIZE);
    }
    /* The page holding the end: what lies past the size is zeroed each
     * time, a mapping may have written there. */
    zero_user_segment(page, len, PAGE_SIZE);
    flush_dcache_page(page);
    if (i_size > synced_i_size) {
        err = inode->i_sb->s_op->write_inode(inode, wbc);
        if (err) {
            unlock_page(page);
            return err;
        }
    }
    return do_writepage(page, len);
}

/* The budget the first write to a page needs, taken before the page is
 * locked: the worst case, a new page (and the inode when appending), with
 * write-back allowed. The request is amended once the page is seen. */
int write_begin_slow(struct address_space *mapping, loff_t pos, unsigned len, struct page **pagep,
                     unsigned flags)
{
    struct inode *inode = mapping->host;
    struct ubifs_info *c = info_of(inode);
    struct ubifs_inode *ui = ubifs_inode(inode);
    unsigned long index = static_cast<unsigned long>(pos >> PAGE_SHIFT);
    struct ubifs_budget_req req;
    int appending = pos + len > inode->i_size;

    memset(&req, 0, sizeof(req));
    req.new_page = 1;
    if (appending)
        req.dirtied_ino = 1;
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    struct page *page = grab_cache_page_write_begin(mapping, index, flags);
    if (!page) {
        ubifs_release_budget(c, &req);
        return -ENOMEM;
    }
    if (!PageUptodate(page)) {
        if (!(pos & (PAGE_SIZE - 1)) && len == PAGE_SIZE) {
            SetPageChecked(page);
        } else {
            err = do_readpage(page);
            if (err) {
                unlock_page(page);
                page_cache_release(page);
                ubifs_release_budget(c, &req);
                return err;
            }
        }
        SetPageUptodate(page);
        ClearPageError(page);
    }
    if (PagePrivate(page))
        /* Dirty and budgeted already. */
        release_new_page_budget(c);
    else if (!PageChecked(page))
        /* It changes a node on the flash. */
        ubifs_convert_page_budget(c);
    if (appending) {
        mutex_lock(&ui->ui_mutex);
        if (ui->dirty)
            /* The inode holds its budget already. */
            ubifs_release_dirty_inode_budget(c, ui);
    }
    *pagep = page;
    return 0;
}

int ubifs_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                      struct page **pagep, void **fsdata)
{
    struct inode *inode = mapping->host;
    struct ubifs_info *c = info_of(inode);
    struct ubifs_inode *ui = ubifs_inode(inode);
    unsigned long index = static_cast<unsigned long>(pos >> PAGE_SHIFT);
    struct ubifs_budget_req req;
    int appending = pos + len > inode->i_size, skipped_read = 0, err;

    (void)file;
    (void)fsdata;
    ubifs_assert(ui->ui_size == inode->i_size);
    ubifs_assert(!c->ro_medium && !c->ro_mounted);
    if (unlikely(c->ro_error))
        return -EROFS;

    struct page *page = grab_cache_page_write_begin(mapping, index, flags);
    if (unlikely(!page))
        return -ENOMEM;
    if (!PageUptodate(page)) {
        if (!(pos & (PAGE_SIZE - 1)) && len == PAGE_SIZE) {
            /* The whole page is overwritten: no read. Should the copy
             * come up short, write_end reads it after all. */
            SetPageChecked(page);
            skipped_read = 1;
        } else {
            err = do_readpage(page);
            if (err) {
                unlock_page(page);
                page_cache_release(page);
                return err;
            }
        }
        SetPageUptodate(page);
        ClearPageError(page);
    }

    /* A budget that cannot force write-back: write-back locks pages, and
     * this one is locked. */
    memset(&req, 0, sizeof(req));
    req.no_writeback = 1;
    if (PagePrivate(page)) {
        if (!appending)
            goto done;
        mutex_lock(&ui->ui_mutex);
        if (ui->dirty)
            goto done;
        req.dirtied_ino = 1;
    } else {
        if (PageChecked(page))
            req.new_page = 1;
        else
            req.dirtied_page = 1;
        if (appending) {
            mutex_lock(&ui->ui_mutex);
            if (!ui->dirty)
                req.dirtied_ino = 1;
        }
    }
    err = ubifs_budget_space(c, &req);
    if (unlikely(err)) {
        ubifs_assert(err == -ENOSPC);
        if (skipped_read) {
            ClearPageChecked(page);
            ClearPageUptodate(page);
        }
        if (appending) {
            ubifs_assert(mutex_is_locked(&ui->ui_mutex));
            mutex_unlock(&ui->ui_mutex);
        }
        unlock_page(page);
        page_cache_release(page);
        return write_begin_slow(mapping, pos, len, pagep, flags);
    }
done:
    /* With appending, ui_mutex stays held until write_end: write-back of
     * the inode must not give its budget back in between. */
    *pagep = page;
    return 0;
}

/* Gives back what write_begin took for a copy that did not happen. */
void cancel_budget(struct ubifs_info *c, struct page *page, struct ubifs_inode *ui, int appending)
{
    if (appending) {
        if (!ui->dirty)
            ubifs_release_dirty_inode_budget(c, ui);
        mutex_unlock(&ui->ui_mutex);
    }
    if (!PagePrivate(page))
        release_page_budget(c, page);
}

int ubifs_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                    struct page *page, void *fsdata)
{
    struct inode *inode = mapping->host;
    struct ubifs_info *c = info_of(inode);
    struct ubifs_inode *ui = ubifs_inode(inode);
    loff_t end_pos = pos + len;
    int appending = end_pos > inode->i_size;

    (void)file;
    (void)fsdata;
    if (unlikely(copied < len && len == PAGE_SIZE)) {
        /* The read was skipped for a whole-page write that came up
         * short: the page holds garbage. Read it and let the caller
         * repeat the step. */
        cancel_budget(c, page, ui, appending);
        ClearPageChecked(page);
        copied = static_cast<unsigned>(do_readpage(page));
        goto out;
    }
    if (!PagePrivate(page)) {
        SetPagePrivate(page);
        dirty_pg_inc(c);
        __set_page_dirty_nobuffers(page);
    }
    if (appending) {
        i_size_write(inode, end_pos);
        ui->ui_size = end_pos;
        /* The size changed: a data-only sync writes the inode too. */
        __mark_inode_dirty(inode, I_DIRTY_DATASYNC);
        ubifs_assert(mutex_is_locked(&ui->ui_mutex));
        mutex_unlock(&ui->ui_mutex);
    }
out:
    unlock_page(page);
    page_cache_release(page);
    return static_cast<int>(copied);
}

void ubifs_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
    struct inode *inode = static_cast<struct address_space *>(page->mapping)->host;
    struct ubifs_info *c = info_of(inode);

    ubifs_assert(PagePrivate(page));
    if (offset || length < PAGE_SIZE)
        /* Part of the page stays: still dirty and budgeted. */
        return;
    release_page_budget(c, page);
    dirty_pg_dec(c);
    ClearPagePrivate(page);
    ClearPageChecked(page);
}

int ubifs_releasepage(struct page *page, gfp_t gfp)
{
    (void)gfp;
    /* Dirty pages are written, then cleaned, never released. */
    if (PageWriteback(page))
        return 0;
    ubifs_assert(PagePrivate(page));
    ubifs_assert(0);
    ClearPagePrivate(page);
    ClearPageChecked(page);
    return 1;
}

/* Pages become dirty only through write_end and a mapping's first write,
 * each after budgeting: any other dirtying finds the page dirty already. */
int ubifs_set_page_dirty(struct page *page)
{
    int ret = __set_page_dirty_nobuffers(page);
    ubifs_assert(ret == 0);
    return ret;
}

/* The first write through a shared mapping to a page. */
int ubifs_vm_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct page *page = vmf->page;
    struct inode *inode = file_inode(vma->vm_file);
    struct ubifs_info *c = info_of(inode);
    struct ubifs_inode *ui = ubifs_inode(inode);
    struct timespec now = ubifs_current_time(inode);
    struct ubifs_budget_req req;
    int err, update_time;

    ubifs_assert(!c->ro_medium && !c->ro_mounted);
    if (unlikely(c->ro_error))
        return VM_FAULT_SIGBUS;

    /* The largest page budget, before the page lock: it may force
     * write-back. */
    memset(&req, 0, sizeof(req));
    req.new_page = 1;
    update_time = !same_time(now, inode->i_mtime) || !same_time(now, inode->i_ctime);
    if (update_time)
        req.dirtied_ino = 1;
    err = ubifs_budget_space(c, &req);
    if (unlikely(err)) {
        if (err == -ENOSPC)
            ubifs_warn(c, "out of space for mmapped file (inode number %lu)", inode->i_ino);
        return VM_FAULT_SIGBUS;
    }

    lock_page(page);
    if (unlikely(page->mapping != inode->i_mapping ||
                 static_cast<loff_t>(page->index) << PAGE_SHIFT > i_size_read(inode))) {
        /* Truncated meanwhile. */
        unlock_page(page);
        ubifs_release_budget(c, &req);
        return VM_FAULT_SIGBUS;
    }
    if (PagePrivate(page)) {
        release_new_page_budget(c);
    } else {
        if (!PageChecked(page))
            ubifs_convert_page_budget(c);
        SetPagePrivate(page);
        dirty_pg_inc(c);
        __set_page_dirty_nobuffers(page);
    }
    if (update_time) {
        int release;
        mutex_lock(&ui->ui_mutex);
        inode->i_mtime = inode->i_ctime = ubifs_current_time(inode);
        release = ui->dirty;
        mark_inode_dirty_sync(inode);
        mutex_unlock(&ui->ui_mutex);
        if (release)
            ubifs_release_dirty_inode_budget(c, ui);
    }
    wait_for_stable_page(page);
    return VM_FAULT_LOCKED;
}

const struct vm_operations_struct ubifs_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = ubifs_vm_page_mkwrite,
};

int ubifs_file_mmap(struct file *file, struct vm_area_struct *vma)
{
    int err = generic_file_mmap(file, vma);
    if (err)
        return err;
    vma->vm_ops = &ubifs_file_vm_ops;
    return 0;
}

/* The times a write changes, set and budgeted here: the generic write path
 * leaves them alone on this file system (its inodes take no time updates
 * from it), so that every dirtying of the inode is budgeted. */
int update_mctime(struct inode *inode)
{
    struct timespec now = ubifs_current_time(inode);
    struct ubifs_inode *ui = ubifs_inode(inode);
    struct ubifs_info *c = info_of(inode);

    if (same_time(now, inode->i_mtime) && same_time(now, inode->i_ctime))
        return 0;
    struct ubifs_budget_req req;
    memset(&req, 0, sizeof(req));
    req.dirtied_ino = 1;
    req.dirtied_ino_d = static_cast<unsigned>(UBIFS_ALIGN(ui->data_len, 8));
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    int release;
    mutex_lock(&ui->ui_mutex);
    inode->i_mtime = inode->i_ctime = ubifs_current_time(inode);
    release = ui->dirty;
    mark_inode_dirty_sync(inode);
    mutex_unlock(&ui->ui_mutex);
    if (release)
        ubifs_release_budget(c, &req);
    return 0;
}

ssize_t ubifs_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    int err = update_mctime(file_inode(iocb->ki_filp));
    if (err)
        return err;
    return generic_file_write_iter(iocb, from);
}

}  // namespace

extern "C" {

/* The file's dirty pages go to the journal first, then the inode, then the
 * write-buffers that hold any of them. */
int ubifs_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    struct inode *inode = file->f_mapping->host;
    struct ubifs_info *c = info_of(inode);
    if (c->ro_mounted)
        return 0;
    int err = filemap_write_and_wait_range(inode->i_mapping, start, end);
    if (err)
        return err;
    vx::mutex_guard g(inode->i_mutex);
    if (!datasync || (inode->i_state & I_DIRTY_DATASYNC)) {
        err = inode->i_sb->s_op->write_inode(inode, nullptr);
        if (err)
            return err;
    }
    return ubifs_sync_wbufs_by_inode(c, inode);
}

/* Applies the owner, group, times and mode of attr, under ui_mutex. */
void do_attr_changes(struct inode *inode, const struct iattr *attr)
{
    unsigned int ia_valid = attr->ia_valid;
    if (ia_valid & ATTR_UID)
        inode->i_uid = attr->ia_uid;
    if (ia_valid & ATTR_GID)
        inode->i_gid = attr->ia_gid;
    if (ia_valid & ATTR_ATIME)
        inode->i_atime = timespec_trunc(attr->ia_atime, inode->i_sb->s_time_gran);
    if (ia_valid & ATTR_MTIME)
        inode->i_mtime = timespec_trunc(attr->ia_mtime, inode->i_sb->s_time_gran);
    if (ia_valid & ATTR_CTIME)
        inode->i_ctime = timespec_trunc(attr->ia_ctime, inode->i_sb->s_time_gran);
    if (ia_valid & ATTR_MODE) {
        umode_t mode = attr->ia_mode;
        if (!in_group_p(inode->i_gid) && !capable(CAP_FSETID))
            mode &= ~S_ISGID;
        inode->i_mode = mode;
    }
}
}

namespace {

/* Shrinking a regular file: the cut block's page goes to the journal
 * before the truncation does, and a truncation to zero works on a full
 * file system. */
int do_truncation(struct ubifs_info *c, struct inode *inode, const struct iattr *attr)
{
    struct ubifs_inode *ui = ubifs_inode(inode);
    loff_t old_size = inode->i_size, new_size = attr->ia_size;
    int offset = static_cast<int>(new_size & (UBIFS_BLOCK_SIZE - 1)), budgeted = 1, err;
    struct ubifs_budget_req req;

    memset(&req, 0, sizeof(req));
    req.dirtied_ino = 1;
    req.dirtied_ino_d = UBIFS_TRUN_NODE_SZ;
    if (offset)
        /* The last block is rewritten shortened. */
        req.dirtied_page = 1;
    err = ubifs_budget_space(c, &req);
    if (err) {
        /* Emptying a file frees space: it goes on without a budget. */
        if (new_size || err != -ENOSPC)
            return err;
        budgeted = 0;
    }
    truncate_setsize(inode, new_size);
    if (offset) {
        unsigned long index = static_cast<unsigned long>(new_size >> PAGE_SHIFT);
        struct page *page = find_lock_page(inode->i_mapping, index);
        if (page) {
            if (PageDirty(page)) {
                /* The journal's truncation shortens the node on the
                 * flash: the newer data of this page must be there
                 * first. */
                ubifs_assert(PagePrivate(page));
                clear_page_dirty_for_io(page);
                err = do_writepage(page, offset);
                page_cache_release(page);
                if (err)
                    goto out_budg;
            } else {
                unlock_page(page);
                page_cache_release(page);
            }
        }
    }
    {
        vx::mutex_guard g(ui->ui_mutex);
        ui->ui_size = inode->i_size;
        inode->i_mtime = inode->i_ctime = ubifs_current_time(inode);
        do_attr_changes(inode, attr);
        err = ubifs_jnl_truncate(c, inode, old_size, new_size);
    }
out_budg:
    if (budgeted) {
        ubifs_release_budget(c, &req);
    } else {
        c->budg.nospace = c->budg.nospace_rp = 0;
        smp_wmb();
    }
    return err;
}

/* Any other change of attributes, a growing size included: the inode is
 * only marked dirty, write-back writes it. */
int do_setattr(struct ubifs_info *c, struct inode *inode, const struct iattr *attr)
{
    struct ubifs_inode *ui = ubifs_inode(inode);
    struct ubifs_budget_req req;
    int release, err;

    memset(&req, 0, sizeof(req));
    req.dirtied_ino = 1;
    req.dirtied_ino_d = static_cast<unsigned>(UBIFS_ALIGN(ui->data_len, 8));
    err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    if (attr->ia_valid & ATTR_SIZE)
        truncate_setsize(inode, attr->ia_size);
    mutex_lock(&ui->ui_mutex);
    if (attr->ia_valid & ATTR_SIZE) {
        inode->i_mtime = inode->i_ctime = ubifs_current_time(inode);
        ui->ui_size = inode->i_size;
    }
    do_attr_changes(inode, attr);
    release = ui->dirty;
    if (attr->ia_valid & ATTR_SIZE)
        __mark_inode_dirty(inode, I_DIRTY_SYNC | I_DIRTY_DATASYNC);
    else
        mark_inode_dirty_sync(inode);
    mutex_unlock(&ui->ui_mutex);
    if (release)
        ubifs_release_budget(c, &req);
    if (IS_SYNC(inode))
        err = inode->i_sb->s_op->write_inode(inode, nullptr);
    return err;
}

}  // namespace

extern "C" {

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
    if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size < inode->i_size)
        return do_truncation(c, inode, attr);
    return do_setattr(c, inode, attr);
}

const struct address_space_operations ubifs_file_address_operations = {
    .writepage = ubifs_writepage,
    .readpage = ubifs_readpage,
    .set_page_dirty = ubifs_set_page_dirty,
    .write_begin = ubifs_write_begin,
    .write_end = ubifs_write_end,
    .invalidatepage = ubifs_invalidatepage,
    .releasepage = ubifs_releasepage,
};

const struct file_operations ubifs_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = ubifs_write_iter,
    .unlocked_ioctl = ubifs_ioctl,
    .mmap = ubifs_file_mmap,
    .fsync = ubifs_fsync,
    .splice_write = iter_file_splice_write,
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
