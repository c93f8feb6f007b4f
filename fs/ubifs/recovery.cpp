/* Inode sizes after a power cut: data nodes of a file can reach the flash
 * while the inode node that grew the file did not. The replay notes, per
 * inode, the size its newest inode node gives and how far its data
 * reaches; afterwards each inode whose data runs past its size gets the
 * larger size, written into its inode node in place (or, on a read-only
 * mount, kept in memory until the file system becomes writable). */
#include "ubifs.h"

#include <vexlo/crc32.h>
#include <vexlo/err.h>
#include <vexlo/printk.h>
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
