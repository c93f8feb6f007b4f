/* Mounting after a power cut. A write the power loss interrupted leaves
 * damage in one place only: the master node is taken from the copy that
 * survived; LEBs the journal, the log or the orphan area were writing are
 * cut back to their last whole node (or group) and padded; the index and
 * LPT heads lose what was being written after them; garbage collection
 * gets a free LEB again. Damage no single cut explains is refused.
 *
 * Inode sizes: data nodes of a file can reach the flash while the inode
 * node that grew the file did not. The replay notes, per inode, the size
 * its newest inode node gives and how far its data reaches; afterwards
 * each inode whose data runs past its size gets the larger size, written
 * into its inode node in place.
 *
 * A read-only mount repairs in memory only: the master node, the LEBs and
 * the sizes are written when the file system becomes writable. */
#include "ubifs.h"

#include <vexlo/crc32.h>
#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

namespace {

/* What the replay learnt about the size of one inode. */
struct size_record {
    struct rb_node rb;
    u32 inum;
    int exists;            /* an inode node was seen or is in the index */
    long long inode_size;  /* from the newest inode node */
    long long data_size;   /* end of the data seen */
    struct inode *inode;   /* read-only mount: pinned with its larger size */
};

struct size_record *find_size(struct ubifs_info *c, u32 inum)
{
    struct rb_node *p = c->size_tree.rb_node;
    while (p) {
        auto *e = rb_entry(p, struct size_record, rb);
        if (inum < e->inum)
            p = p->rb_left;
        else if (inum > e->inum)
            p = p->rb_right;
        else
            return e;
    }
    return nullptr;
}

int add_size(struct ubifs_info *c, u32 inum, long long inode_size, long long data_size, int exists)
{
    struct rb_node **p = &c->size_tree.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        auto *e = rb_entry(parent, struct size_record, rb);
        p = inum < e->inum ? &(*p)->rb_left : &(*p)->rb_right;
    }
    auto *e = static_cast<struct size_record *>(kzalloc(sizeof(struct size_record), GFP_KERNEL));
    if (!e)
        return -ENOMEM;
    e->inum = inum;
    e->inode_size = inode_size;
    e->data_size = data_size;
    e->exists = exists;
    rb_link_node(&e->rb, parent, p);
    rb_insert_color(&e->rb, &c->size_tree);
    return 0;
}

void remove_size(struct ubifs_info *c, struct size_record *e)
{
    rb_erase(&e->rb, &c->size_tree);
    if (e->inode)
        iput(e->inode);
    kfree(e);
}

/* Writes data_size into the inode node the index points at, changing its
 * LEB atomically. */
int fix_size_in_place(struct ubifs_info *c, struct size_record *e)
{
    auto *ino = static_cast<struct ubifs_ino_node *>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS));
    int lnum, offs, err;
    union ubifs_key key;

    if (!ino)
        return -ENOMEM;
    ino_key_init(&key, e->inum);
    err = ubifs_tnc_locate(c, &key, ino, &lnum, &offs);
    if (err)
        goto out;
    if (static_cast<long long>(ino->size) >= e->data_size)
        goto out;
    {
        u8 *buf = static_cast<u8 *>(vmalloc(c->leb_size));
        if (!buf) {
            err = -ENOMEM;
            goto out;
        }
        err = ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1);
        if (!err) {
            auto *node = reinterpret_cast<struct ubifs_ino_node *>(buf + offs);
            node->size = static_cast<u64>(e->data_size);
            node->ch.crc = crc32_le(0xFFFFFFFFu, buf + offs + 8, static_cast<int>(node->ch.len) - 8);
            /* The LEB keeps what was written: up to its last byte that is
             * not erased flash. */
            int len = c->leb_size;
            while (len > 0 && buf[len - 1] == 0xFF)
                len--;
            len = UBIFS_ALIGN(len, c->min_io_size);
            err = ubifs_leb_change(c, lnum, buf, len);
        }
        vfree(buf);
    }
out:
    if (err)
        ubifs_warn(c, "inode %lu failed to fix size %lld -> %lld error %d", static_cast<unsigned long>(e->inum),
                   e->inode_size, e->data_size, err);
    kfree(ino);
    return err;
}

}  // namespace

extern "C" {

int ubifs_recover_size_accum(struct ubifs_info *c, const union ubifs_key *key, int deletion, loff_t new_size)
{
    u32 inum = key_inum(key);
    struct size_record *e;

    switch (key_type(key)) {
    case UBIFS_INO_KEY:
        e = find_size(c, inum);
        if (deletion) {
            if (e)
                remove_size(c, e);
            return 0;
        }
        if (!e)
            return add_size(c, inum, new_size, 0, 1);
        e->inode_size = new_size;
        e->exists = 1;
        return 0;
    case UBIFS_DATA_KEY:
        e = find_size(c, inum);
        if (!e)
            return add_size(c, inum, 0, new_size, 0);
        if (new_size > e->data_size)
            e->data_size = new_size;
        return 0;
    case UBIFS_TRUN_KEY:
        e = find_size(c, inum);
        if (e)
            e->data_size = new_size;
        return 0;
    default:
        return 0;
    }
}

int ubifs_recover_size(struct ubifs_info *c)
{
    auto *ino = static_cast<struct ubifs_ino_node *>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS));
    struct rb_node *this_node = rb_first(&c->size_tree);
    int err = 0;

    if (!ino)
        return -ENOMEM;
    while (this_node) {
        auto *e = rb_entry(this_node, struct size_record, rb);
        this_node = rb_next(this_node);

        if (!e->exists) {
            union ubifs_key key;
            ino_key_init(&key, e->inum);
            err = ubifs_tnc_lookup(c, &key, ino);
            if (err == -ENOENT) {
                /* Data of no inode: it leaves the index. */
                err = ubifs_tnc_remove_ino(c, e->inum);
                if (err)
                    break;
                remove_size(c, e);
                continue;
            }
            if (err)
                break;
            e->exists = 1;
            e->inode_size = static_cast<long long>(ino->size);
        }

        if (e->exists && e->inode_size < e->data_size) {
            if (c->ro_mounted) {
                /* Kept in memory until the remount writes it. */
                if (!e->inode) {
                    struct inode *inode = ubifs_iget(c->vfs_sb, e->inum);
                    if (IS_ERR(inode)) {
                        err = static_cast<int>(PTR_ERR(inode));
                        break;
                    }
                    if (inode->i_size < e->data_size) {
                        struct ubifs_inode *ui = ubifs_inode(inode);
                        i_size_write(inode, e->data_size);
                        ui->ui_size = inode->i_size;
                        ui->synced_i_size = inode->i_size;
                        e->inode = inode;
                    } else {
                        iput(inode);
                    }
                }
                if (e->inode)
                    continue;
            } else {
                err = fix_size_in_place(c, e);
                if (err)
                    break;
                if (e->inode) {
                    iput(e->inode);
                    e->inode = nullptr;
                }
            }
        }
        remove_size(c, e);
    }
    kfree(ino);
    return err;
}

void ubifs_destroy_size_tree(struct ubifs_info *c)
{
    struct rb_node *node = rb_first_postorder(&c->size_tree);
    while (node) {
        struct rb_node *next = rb_next_postorder(node);
        auto *e = rb_entry(node, struct size_record, rb);
        if (e->inode)
            iput(e->inode);
        kfree(e);
        node = next;
    }
    c->size_tree = RB_ROOT;
}
}

/* ---- what else a power cut can leave: the master node, LEB tails, the
 * index and LPT heads, and the GC LEB ---- */

namespace {

/* One LEB of the unclean_lebs list: repaired in memory by a read-only
 * mount, written back when the file system becomes writable. */
struct unclean_leb {
    struct list_head list;
    int lnum;
    int end_offs; /* end of the last node kept; 0: nothing kept */
};

int mst_slot(const struct ubifs_info *c)
{
    return UBIFS_ALIGN(UBIFS_MST_NODE_SZ, c->min_io_size);
}

bool is_empty(const void *buf, int len)
{
    const u8 *p = static_cast<const u8 *>(buf);
    for (int i = 0; i < len; i++)
        if (p[i] != 0xFF)
            return false;
    return true;
}

int first_non_ff(const void *buf, int len)
{
    const u8 *p = static_cast<const u8 *>(buf);
    for (int i = 0; i < len; i++)
        if (p[i] != 0xFF)
            return i;
    return -1;
}

/* The newest master node of LEB lnum. A power cut can damage only the
 * slot being written: the last slot that starts like a node may be
 * damaged (then the one before it must be whole), the slot after the last
 * whole node may hold a torn write, and everything after that must be
 * erased. *pbuf gets the LEB (to be freed by the caller), *mst the last
 * whole master node or nullptr, *cor the damaged slot or nullptr. */
int get_master_node(const struct ubifs_info *c, int lnum, u8 **pbuf, struct ubifs_mst_node **mst, u8 **cor)
{
    const int sz = mst_slot(c);
    u8 *sbuf = static_cast<u8 *>(vmalloc(c->leb_size));
    int err, offs = 0, len;
    u8 *buf;

    if (!sbuf)
        return -ENOMEM;
    err = ubifs_leb_read(c, lnum, sbuf, 0, c->leb_size, 0);
    if (err && err != -EBADMSG)
        goto out_free;

    buf = sbuf;
    len = c->leb_size;
    while (offs + UBIFS_MST_NODE_SZ <= c->leb_size) {
        auto *ch = reinterpret_cast<struct ubifs_ch *>(buf);
        if (ch->magic != UBIFS_NODE_MAGIC)
            break;
        offs += sz;
        buf += sz;
        len -= sz;
    }
    if (offs) {
        offs -= sz;
        buf -= sz;
        len += sz;
        int ret = ubifs_scan_a_node(c, buf, len, lnum, offs, 1);
        if (ret != SCAN_NODE && offs) {
            /* Only the last write can be damaged. */
            offs -= sz;
            buf -= sz;
            len += sz;
            ret = ubifs_scan_a_node(c, buf, len, lnum, offs, 1);
            if (ret != SCAN_NODE) {
                err = -EINVAL;
                goto out_err;
            }
        }
        if (ret == SCAN_NODE) {
            auto *ch = reinterpret_cast<struct ubifs_ch *>(buf);
            if (ch->node_type != UBIFS_MST_NODE) {
                err = -EINVAL;
                goto out_err;
            }
            *mst = reinterpret_cast<struct ubifs_mst_node *>(buf);
            offs += sz;
            buf += sz;
            len -= sz;
        }
    }
    if (offs < c->leb_size) {
        /* The slot after the last node may hold a torn write. */
        if (!is_empty(buf, len < sz ? len : sz))
            *cor = buf;
        offs += sz;
        buf += sz;
        len -= sz;
    }
    if (offs < c->leb_size && !is_empty(buf, len)) {
        err = -EINVAL;
        goto out_err;
    }
    *pbuf = sbuf;
    return 0;

out_err:
    *pbuf = sbuf;
    return err;
out_free:
    vfree(sbuf);
    return err;
}

/* Makes LEBs 1 and 2 hold just mst, flagged as written by a recovery, each
 * in one atomic change; mst's flags are as before afterwards. */
int write_rcvrd_mst_node(struct ubifs_info *c, struct ubifs_mst_node *mst)
{
    const int sz = mst_slot(c);
    u32 save_flags = mst->flags;
    int err;

    mst->flags |= UBIFS_MST_RCVRY;
    ubifs_prepare_node(c, mst, UBIFS_MST_NODE_SZ, 1);
    err = ubifs_leb_change(c, UBIFS_MST_LNUM, mst, sz);
    if (!err)
        err = ubifs_leb_change(c, UBIFS_MST_LNUM + 1, mst, sz);
    mst->flags = save_flags;
    if (!err)
        c->mst_offs = 0;
    return err;
}

/* Whether everything from the write unit after offs (the offset of buf
 * in the LEB) on is erased: the damage then lies in the last write. */
bool is_last_write(const struct ubifs_info *c, const u8 *buf, int offs)
{
    int empty_offs = UBIFS_ALIGN(offs + 1, c->max_write_size);
    if (empty_offs >= c->leb_size)
        return true;
    return is_empty(buf + (empty_offs - offs), c->leb_size - empty_offs);
}

/* A corrupt node at offs: whether it can be the last thing written. Its
 * length is trusted only when the header is sound and the CRC alone is
 * wrong. */
bool no_more_nodes(const struct ubifs_info *c, const u8 *buf, int len, int lnum, int offs)
{
    int skip = UBIFS_ALIGN(offs + UBIFS_CH_SZ, c->max_write_size) - offs;
    if (skip >= len || is_empty(buf + skip, len - skip))
        return true;
    if (ubifs_check_node(c, buf, lnum, offs, 1, 0) != -EUCLEAN)
        return false;
    int dlen = static_cast<int>(reinterpret_cast<const struct ubifs_ch *>(buf)->len);
    skip = UBIFS_ALIGN(offs + dlen, c->max_write_size) - offs;
    return skip >= len || is_empty(buf + skip, len - skip);
}

/* Whether head jhead writes in groups. A read-only mount has no journal
 * heads in memory; there every head but the GC head groups its nodes,
 * as the heads of a writable mount are set up. */
int head_grouped(const struct ubifs_info *c, int jhead)
{
    if (jhead == -1)
        return 0;
    if (c->jheads)
        return c->jheads[jhead].grouped;
    return jhead != GCHD;
}

struct ubifs_scan_node *last_snod(struct ubifs_scan_leb *sleb)
{
    if (list_empty(&sleb->nodes))
        return nullptr;
    return list_last_entry(&sleb->nodes, struct ubifs_scan_node, list);
}

void drop_snod(struct ubifs_scan_leb *sleb, struct ubifs_scan_node *snod, int *offs)
{
    *offs = snod->offs;
    list_del(&snod->list);
    kfree(snod);
    sleb->nodes_cnt--;
}

/* Pads buf from *offs to the next minimal I/O unit and erases the rest of
 * the LEB in it. */
void clean_buf(const struct ubifs_info *c, u8 **buf, int *offs, int *len)
{
    ubifs_assert(!(*offs & 7));
    int empty_offs = UBIFS_ALIGN(*offs, c->min_io_size);
    int pad_len = empty_offs - *offs;
    ubifs_pad(c, *buf, pad_len);
    *offs += pad_len;
    *buf += pad_len;
    *len -= pad_len;
    memset(*buf, 0xFF, c->leb_size - empty_offs);
}

/* LEB contents up to end_offs (at most one padded minimal I/O unit more):
 * the part before start is read back first. */
int change_to(struct ubifs_info *c, int lnum, u8 *buf, int start, int end_offs)
{
    if (end_offs == 0)
        return ubifs_leb_unmap(c, lnum);
    if (start) {
        int err = ubifs_leb_read(c, lnum, buf, 0, start, 1);
        if (err)
            return err;
    }
    int len = UBIFS_ALIGN(end_offs, c->min_io_size);
    int pad_from = UBIFS_ALIGN(end_offs, 8);
    if (len > pad_from)
        ubifs_pad(c, buf + pad_from, len - pad_from);
    return ubifs_leb_change(c, lnum, buf, len);
}

/* Puts the recovered LEB right on flash, or, on a read-only mount, notes
 * it for the remount. */
int fix_unclean_leb(struct ubifs_info *c, struct ubifs_scan_leb *sleb, int start)
{
    struct ubifs_scan_node *snod = last_snod(sleb);
    int end_offs = snod ? snod->offs + snod->len : start;

    if (c->ro_mounted && !c->is_remounting_rw) {
        auto *ucleb = static_cast<struct unclean_leb *>(kzalloc(sizeof(struct unclean_leb), GFP_NOFS));
        if (!ucleb)
            return -ENOMEM;
        ucleb->lnum = sleb->lnum;
        ucleb->end_offs = end_offs;
        list_add_tail(&ucleb->list, &c->unclean_lebs);
        return 0;
    }
    return change_to(c, sleb->lnum, static_cast<u8 *>(sleb->buf), start, end_offs);
}

/* The sequence number of the commit-start node at lnum:offs. */
int get_cs_sqnum(struct ubifs_info *c, int lnum, int offs, u64 *cs_sqnum)
{
    int err;
    auto *cs = static_cast<struct ubifs_cs_node *>(kmalloc(UBIFS_CS_NODE_SZ, GFP_KERNEL));
    if (!cs)
        return -ENOMEM;
    if (c->leb_size - offs < UBIFS_CS_NODE_SZ) {
        err = -EINVAL;
        goto out_err;
    }
    err = ubifs_leb_read(c, lnum, cs, offs, UBIFS_CS_NODE_SZ, 0);
    if (err && err != -EBADMSG)
        goto out_err;
    /* Checked quietly: the buffer holds the node only, so the report and
     * its dump stay within it. */
    err = ubifs_check_node(c, cs, lnum, offs, 1, 0);
    if (err) {
        ubifs_err(c, "Not a valid node");
        ubifs_dump_node(c, cs, UBIFS_CS_NODE_SZ);
        goto out_err;
    }
    if (cs->ch.node_type != UBIFS_CS_NODE) {
        ubifs_err(c, "Node a CS node, type is %d", cs->ch.node_type);
        err = -EINVAL;
        goto out_err;
    }
    if (cs->cmt_no != c->cmt_no) {
        ubifs_err(c, "CS node cmt_no %llu != current cmt_no %llu", static_cast<unsigned long long>(cs->cmt_no),
                  static_cast<unsigned long long>(c->cmt_no));
        err = -EINVAL;
        goto out_err;
    }
    *cs_sqnum = cs->ch.sqnum;
    kfree(cs);
    return 0;

out_err:
    ubifs_err(c, "failed to get CS sqnum");
    kfree(cs);
    return err;
}

/* Writes one LEB of unclean_lebs back, checking what it keeps. */
int clean_an_unclean_leb(struct ubifs_info *c, struct unclean_leb *ucleb, u8 *sbuf)
{
    int lnum = ucleb->lnum, len = ucleb->end_offs, offs = 0;
    u8 *buf = sbuf;

    if (len == 0)
        return ubifs_leb_unmap(c, lnum);
    int err = ubifs_leb_read(c, lnum, buf, offs, len, 0);
    if (err && err != -EBADMSG)
        return err;
    while (len >= 8) {
        cond_resched();
        int ret = ubifs_scan_a_node(c, buf, len, lnum, offs, 1);
        if (ret == SCAN_NODE) {
            int node_len = UBIFS_ALIGN(static_cast<int>(reinterpret_cast<struct ubifs_ch *>(buf)->len), 8);
            offs += node_len;
            buf += node_len;
            len -= node_len;
            continue;
        }
        if (ret > 0) {
            offs += ret;
            buf += ret;
            len -= ret;
            continue;
        }
        if (ret == SCAN_EMPTY_SPACE) {
            ubifs_err(c, "unexpected empty space at %d:%d", lnum, offs);
            return -EUCLEAN;
        }
        /* Reported in full this time. */
        (void)ubifs_scan_a_node(c, buf, len, lnum, offs, 0);
        ubifs_scanned_corruption(c, lnum, offs, buf);
        return -EUCLEAN;
    }
    return change_to(c, lnum, sbuf, 0, ucleb->end_offs);
}

/* Makes the head at lnum:offs be followed by erased flash: the write a
 * power cut interrupted there is dropped. */
int recover_head(struct ubifs_info *c, int lnum, int offs, u8 *sbuf)
{
    int len = c->max_write_size;
    if (offs + len > c->leb_size)
        len = c->leb_size - offs;
    if (!len)
        return 0;
    int err = ubifs_leb_read(c, lnum, sbuf, offs, len, 1);
    if (!err && is_empty(sbuf, len))
        return 0;
    if (offs == 0)
        return ubifs_leb_unmap(c, lnum);
    err = ubifs_leb_read(c, lnum, sbuf, 0, offs, 1);
    if (err)
        return err;
    return ubifs_leb_change(c, lnum, sbuf, offs);
}

/* An empty LEB for garbage collection, then a commit that records it. */
int grab_empty_leb(struct ubifs_info *c)
{
    int lnum = ubifs_find_free_leb_for_idx(c);
    if (lnum < 0) {
        ubifs_err(c, "could not find an empty LEB");
        ubifs_dump_lprops(c);
        ubifs_dump_budg(c, &c->budg);
        return lnum;
    }
    int err = ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_INDEX, 0);
    if (err)
        return err;
    c->gc_lnum = lnum;
    return ubifs_run_commit(c);
}

}  // namespace

extern "C" {

int ubifs_recover_master_node(struct ubifs_info *c)
{
    const int sz = mst_slot(c);
    u8 *buf1 = nullptr, *buf2 = nullptr, *cor1 = nullptr, *cor2 = nullptr;
    struct ubifs_mst_node *mst1 = nullptr, *mst2 = nullptr, *mst = nullptr;
    int err, offs1 = 0, offs2 = 0;

    err = get_master_node(c, UBIFS_MST_LNUM, &buf1, &mst1, &cor1);
    if (err)
        goto out_err;
    err = get_master_node(c, UBIFS_MST_LNUM + 1, &buf2, &mst2, &cor2);
    if (err)
        goto out_err;
    if (mst1)
        offs1 = static_cast<int>(reinterpret_cast<u8 *>(mst1) - buf1);
    if (mst2)
        offs2 = static_cast<int>(reinterpret_cast<u8 *>(mst2) - buf2);

    if (mst1 && (mst1->flags & UBIFS_MST_RCVRY) && offs1 == 0 && !cor1) {
        /* A previous recovery wrote it. */
        mst = mst1;
    } else if (mst1 && mst2) {
        if (offs1 == offs2) {
            /* Same offset: same contents after the common header. */
            if (memcmp(reinterpret_cast<u8 *>(mst1) + UBIFS_CH_SZ, reinterpret_cast<u8 *>(mst2) + UBIFS_CH_SZ,
                       UBIFS_MST_NODE_SZ - UBIFS_CH_SZ))
                goto out_err;
            mst = mst1;
        } else if (offs2 + sz == offs1) {
            /* LEB 1 was written, LEB 2 not yet. */
            if (cor1)
                goto out_err;
            mst = mst1;
        } else if (offs1 == 0 && c->leb_size - offs2 - sz < sz) {
            /* LEB 1 was unmapped and written again while LEB 2 was full. */
            if (cor1)
                goto out_err;
            mst = mst1;
        } else {
            goto out_err;
        }
    } else if (mst1) {
        /* LEB 2 was unmapped and about to be written. */
        if (offs1 != 0 || cor1)
            goto out_err;
        mst = mst1;
    } else if (mst2) {
        /* LEB 1 was unmapped and about to be written: LEB 2 was full. */
        if (offs2 + sz + sz <= c->leb_size)
            goto out_err;
        mst = mst2;
    } else {
        goto out_err;
    }

    ubifs_msg(c, "recovered master node from LEB %d", mst == mst1 ? UBIFS_MST_LNUM : UBIFS_MST_LNUM + 1);
    memcpy(c->mst_node, mst, UBIFS_MST_NODE_SZ);
    c->mst_offs = 0;
    if (c->ro_mounted) {
        /* Written when the file system becomes writable. */
        c->recovered_master = kmalloc(sz, GFP_KERNEL);
        if (!c->recovered_master) {
            err = -ENOMEM;
            goto out_err;
        }
        memcpy(c->recovered_master, c->mst_node, UBIFS_MST_NODE_SZ);
        c->mst_node->flags |= UBIFS_MST_DIRTY;
    } else {
        /* The node is written again with its own sequence number. */
        c->last_sqnum = mst->ch.sqnum - 1;
        err = write_rcvrd_mst_node(c, c->mst_node);
        if (err)
            goto out_free;
    }
    vfree(buf1);
    vfree(buf2);
    return 0;

out_err:
    if (!err)
        err = -EINVAL;
    ubifs_err(c, "failed to recover master node");
    if (mst1) {
        ubifs_err(c, "dumping first master node");
        ubifs_dump_node(c, mst1, c->leb_size - offs1);
    }
    if (mst2) {
        ubifs_err(c, "dumping second master node");
        ubifs_dump_node(c, mst2, c->leb_size - offs2);
    }
out_free:
    vfree(buf1);
    vfree(buf2);
    return err;
}

int ubifs_write_rcvrd_mst_node(struct ubifs_info *c)
{
    if (!c->recovered_master)
        return 0;
    auto *mst = static_cast<struct ubifs_mst_node *>(c->recovered_master);
    c->mst_node->flags |= UBIFS_MST_DIRTY;
    mst->flags |= UBIFS_MST_DIRTY;
    int err = write_rcvrd_mst_node(c, mst);
    if (err)
        return err;
    kfree(c->recovered_master);
    c->recovered_master = nullptr;
    return 0;
}

struct ubifs_scan_leb *ubifs_recover_leb(struct ubifs_info *c, int lnum, int offs, void *sbuf, int jhead)
{
    int ret = 0, err, len = c->leb_size - offs, start = offs, min_io_unit;
    int grouped = head_grouped(c, jhead);
    u8 *buf = static_cast<u8 *>(sbuf) + offs;
    struct ubifs_scan_leb *sleb = ubifs_start_scan(c, lnum, offs, sbuf);
    struct ubifs_scan_node *snod;
    bool clean_end = false;

    if (IS_ERR(sleb))
        return sleb;
    ubifs_assert(len >= 8);
    while (len >= 8) {
        cond_resched();
        ret = ubifs_scan_a_node(c, buf, len, lnum, offs, 1);
        if (ret == SCAN_NODE) {
            int node_len = UBIFS_ALIGN(static_cast<int>(reinterpret_cast<struct ubifs_ch *>(buf)->len), 8);
            err = ubifs_add_snod(c, sleb, buf, offs);
            if (err)
                goto error;
            offs += node_len;
            buf += node_len;
            len -= node_len;
        } else if (ret > 0) {
            offs += ret;
            buf += ret;
            len -= ret;
        } else if (ret == SCAN_EMPTY_SPACE || ret == SCAN_GARBAGE || ret == SCAN_BAD_PAD_NODE ||
                   ret == SCAN_CORRUPT_NODE) {
            break;
        } else {
            err = -EINVAL;
            goto error;
        }
    }

    if (ret == SCAN_GARBAGE || ret == SCAN_BAD_PAD_NODE) {
        if (!is_last_write(c, buf, offs))
            goto corrupted_rescan;
    } else if (ret == SCAN_CORRUPT_NODE) {
        if (!no_more_nodes(c, buf, len, lnum, offs))
            goto corrupted_rescan;
    } else if (!is_empty(buf, len)) {
        if (!is_last_write(c, buf, offs)) {
            int corruption = first_non_ff(buf, len);
            /* Data after erased space: not the trace of one cut write. */
            ubifs_err(c, "corrupt empty space LEB %d:%d, corruption starts at %d", lnum, offs, corruption);
            offs += corruption;
            buf += corruption;
            goto corrupted;
        }
    } else {
        clean_end = !(offs & (c->min_io_size - 1));
    }

    min_io_unit = offs & ~(c->min_io_size - 1);
    if (grouped) {
        /* A group is whole or not there at all. */
        while ((snod = last_snod(sleb)) &&
               reinterpret_cast<struct ubifs_ch *>(snod->node)->group_type == UBIFS_IN_NODE_GROUP) {
            drop_snod(sleb, snod, &offs);
            clean_end = false;
        }
    }
    if (jhead == GCHD) {
        /* The GC head gives up the whole unit its write was cut in: the
         * originals of those nodes are still in place. */
        while (offs > min_io_unit && (snod = last_snod(sleb))) {
            drop_snod(sleb, snod, &offs);
            clean_end = false;
        }
    }

    buf = static_cast<u8 *>(sbuf) + offs;
    len = c->leb_size - offs;
    clean_buf(c, &buf, &offs, &len);
    ubifs_end_scan(c, sleb, lnum, offs);
    if (clean_end)
        /* Whole nodes up to a unit boundary and erased flash after them:
         * the LEB already is what the repair would write. */
        return sleb;
    err = fix_unclean_leb(c, sleb, start);
    if (err)
        goto error;
    return sleb;

corrupted_rescan:
    ubifs_err(c, "corruption %d", ret);
    (void)ubifs_scan_a_node(c, buf, len, lnum, offs, 0);
corrupted:
    ubifs_scanned_corruption(c, lnum, offs, buf);
    err = -EUCLEAN;
error:
    ubifs_err(c, "LEB %d scanning failed", lnum);
    ubifs_scan_destroy(sleb);
    return static_cast<struct ubifs_scan_leb *>(ERR_PTR(err));
}

struct ubifs_scan_leb *ubifs_recover_log_leb(struct ubifs_info *c, int lnum, int offs, void *sbuf)
{
    int next_lnum = lnum + 1 > c->log_last ? UBIFS_LOG_LNUM : lnum + 1;

    if (next_lnum != c->lhead_lnum) {
        /* Only the last LEB of the log can have been cut off: the next
         * one must hold nothing newer than this commit's start. */
        struct ubifs_scan_leb *sleb = ubifs_scan(c, next_lnum, 0, sbuf, 0);
        if (IS_ERR(sleb))
            return sleb;
        if (sleb->nodes_cnt) {
            struct ubifs_scan_node *snod = list_first_entry(&sleb->nodes, struct ubifs_scan_node, list);
            u64 cs_sqnum = c->commit_start_sqnum;
            if (cs_sqnum == 0) {
                int err = get_cs_sqnum(c, lnum, offs, &cs_sqnum);
                if (err) {
                    ubifs_scan_destroy(sleb);
                    return static_cast<struct ubifs_scan_leb *>(ERR_PTR(err));
                }
            }
            if (snod->sqnum > cs_sqnum) {
                ubifs_err(c, "unrecoverable log corruption in LEB %d", lnum);
                ubifs_scan_destroy(sleb);
                return static_cast<struct ubifs_scan_leb *>(ERR_PTR(-EUCLEAN));
            }
        }
        ubifs_scan_destroy(sleb);
    }
    return ubifs_recover_leb(c, lnum, offs, sbuf, -1);
}

int ubifs_recover_inl_heads(struct ubifs_info *c, void *sbuf)
{
    ubifs_assert(!c->ro_mounted || c->is_remounting_rw);
    int err = recover_head(c, c->ihead_lnum, c->ihead_offs, static_cast<u8 *>(sbuf));
    if (err)
        return err;
    return recover_head(c, c->nhead_lnum, c->nhead_offs, static_cast<u8 *>(sbuf));
}

int ubifs_clean_lebs(struct ubifs_info *c, void *sbuf)
{
    while (!list_empty(&c->unclean_lebs)) {
        struct unclean_leb *ucleb = list_first_entry(&c->unclean_lebs, struct unclean_leb, list);
        int err = clean_an_unclean_leb(c, ucleb, static_cast<u8 *>(sbuf));
        if (err)
            return err;
        list_del(&ucleb->list);
        kfree(ucleb);
    }
    return 0;
}

void ubifs_free_unclean_lebs(struct ubifs_info *c)
{
    while (!list_empty(&c->unclean_lebs)) {
        struct unclean_leb *ucleb = list_first_entry(&c->unclean_lebs, struct unclean_leb, list);
        list_del(&ucleb->list);
        kfree(ucleb);
    }
    kfree(c->recovered_master);
    c->recovered_master = nullptr;
}

int ubifs_rcvry_gc_commit(struct ubifs_info *c)
{
    struct ubifs_wbuf *wbuf = &c->jheads[GCHD].wbuf;

    struct ubifs_lprops lp;
    int err;

    c->gc_lnum = -1;
    if (wbuf->lnum == -1 || wbuf->offs == c->leb_size)
        return grab_empty_leb(c);
    /* A LEB dirty enough to take what the GC head holds: collecting it
     * into the head leaves it free as the new GC LEB. */
    err = ubifs_find_dirty_leb(c, &lp, wbuf->offs, 2);
    if (err) {
        if (err != -ENOSPC)
            return err;
        return grab_empty_leb(c);
    }
    ubifs_assert(!(lp.flags & LPROPS_INDEX));
    ubifs_assert(lp.free + lp.dirty >= wbuf->offs);

    err = ubifs_run_commit(c);
    if (err)
        return err;
    {
        vx::mutex_guard g(wbuf->io_mutex);
        err = ubifs_garbage_collect_leb(c, &lp);
        if (err >= 0) {
            int err2 = ubifs_wbuf_sync_nolock(wbuf);
            if (err2)
                err = err2;
        }
    }
    if (err < 0) {
        ubifs_err(c, "GC failed, error %d", err);
        if (err == -EAGAIN)
            err = -EINVAL;
        return err;
    }
    ubifs_assert(err == LEB_RETAINED);
    if (err != LEB_RETAINED)
        return -EINVAL;
    return ubifs_leb_unmap(c, c->gc_lnum);
}
}
