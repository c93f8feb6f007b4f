/* Committing the index: every dirty znode is written as an index node,
 * children before parents, into empty LEBs taken for the index, so the
 * index the master node names stays intact until the master node names
 * the new one. */
#include "ubifs.h"

#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

namespace {

struct idx_writer {
    struct ubifs_info *c;
    u8 *buf; /* one LEB */
    int lnum; /* -1 before the first node */
    int pos;
    void *node; /* one index node */
};

/* Writes out the LEB filled so far and records its space. */
int flush_idx_leb(struct idx_writer *w)
{
    struct ubifs_info *c = w->c;
    if (w->lnum < 0)
        return 0;
    int len = UBIFS_ALIGN(w->pos, c->min_io_size);
    int pad = len - w->pos;
    if (pad)
        ubifs_pad(c, w->buf + w->pos, pad);
    int err = len ? ubifs_leb_write(c, w->lnum, w->buf, 0, len) : 0;
    if (err)
        return err;
    err = ubifs_change_one_lp(c, w->lnum, c->leb_size - len, pad, LPROPS_INDEX, LPROPS_TAKEN, 0);
    if (err)
        return err;
    c->ihead_lnum = w->lnum;
    c->ihead_offs = len;
    return 0;
}

int write_znode(struct idx_writer *w, struct ubifs_znode *znode, struct ubifs_zbranch *zbr)
{
    struct ubifs_info *c = w->c;
    int err;
    if (znode->level > 0) {
        for (int i = 0; i < znode->child_cnt; i++) {
            struct ubifs_znode *child = znode->zbranch[i].znode;
            if (child && test_bit(ZNODE_DIRTY, &child->flags)) {
                err = write_znode(w, child, &znode->zbranch[i]);
                if (err)
                    return err;
            }
        }
    }
    int bsz = UBIFS_BRANCH_SZ + c->key_len;
    int len = UBIFS_IDX_NODE_SZ + znode->child_cnt * bsz;
    auto *idx = static_cast<struct ubifs_idx_node *>(w->node);
    memset(idx, 0, c->max_idx_node_sz);
    idx->ch.node_type = UBIFS_IDX_NODE;
    idx->child_cnt = static_cast<u16>(znode->child_cnt);
    idx->level = static_cast<u16>(znode->level);
    for (int i = 0; i < znode->child_cnt; i++) {
        auto *br = reinterpret_cast<struct ubifs_branch *>(idx->branches + i * bsz);
        const struct ubifs_zbranch *z = &znode->zbranch[i];
        memcpy(br->key, &z->key, UBIFS_SK_LEN);
        br->lnum = static_cast<u32>(z->lnum);
        br->offs = static_cast<u32>(z->offs);
        br->len = static_cast<u32>(z->len);
        ubifs_assert(z->len > 0);
    }
    ubifs_prepare_node(c, idx, len, 0);
    if (w->lnum < 0 || w->pos + len > c->leb_size) {
        err = flush_idx_leb(w);
        if (err)
            return err;
        int lnum = ubifs_find_free_leb_for_idx(c);
        if (lnum < 0)
            return lnum;
        w->lnum = lnum;
        w->pos = 0;
        memset(w->buf, 0xFF, c->leb_size);
    }
    memcpy(w->buf + w->pos, idx, len);
    zbr->lnum = w->lnum;
    zbr->offs = w->pos;
    zbr->len = len;
    w->pos += UBIFS_ALIGN(len, 8);
    c->calc_idx_sz += UBIFS_ALIGN(len, 8);
    __clear_bit(ZNODE_DIRTY, &znode->flags);
    c->dirty_zn_cnt--;
    ubifs_add_clean_zn(c, 1);
    return 0;
}

}  // namespace

extern "C" {

int ubifs_tnc_commit(struct ubifs_info *c)
{
    vx::mutex_guard g(c->tnc_mutex);
    struct ubifs_znode *root = c->zroot.znode;
    if (!root || !test_bit(ZNODE_DIRTY, &root->flags))
        return 0;
    struct idx_writer w = {c, static_cast<u8 *>(vmalloc(c->leb_size)), -1, 0,
                           kmalloc(c->max_idx_node_sz, GFP_NOFS)};
    int err = -ENOMEM;
    if (w.buf && w.node) {
        err = write_znode(&w, root, &c->zroot);
        if (!err)
            err = flush_idx_leb(&w);
    }
    vfree(w.buf);
    kfree(w.node);
    if (!err)
        destroy_old_idx(c);
    return err;
}
}
