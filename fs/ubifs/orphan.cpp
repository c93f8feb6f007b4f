/* UBIFS orphans: inodes whose last link went while they were still open.
 * Their numbers are written to the orphan area at every commit, so that a
 * mount after a power cut can delete them from the index. */
#include "ubifs.h"

#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

namespace {

/* Inode numbers one orphan LEB holds. */
int orphans_per_leb(const struct ubifs_info *c)
{
    return (c->leb_size - UBIFS_ORPH_NODE_SZ) / sizeof(u64);
}

int tot_avail_orphs(const struct ubifs_info *c)
{
    return (c->orph_lebs * orphans_per_leb(c)) / 2;
}

struct ubifs_orphan *lookup_orphan(struct ubifs_info *c, ino_t inum)
{
    struct rb_node *p = c->orphan_tree.rb_node;
    while (p) {
        auto *o = rb_entry(p, struct ubifs_orphan, rb);
        if (inum < o->inum)
            p = p->rb_left;
        else if (inum > o->inum)
            p = p->rb_right;
        else
            return o;
    }
    return nullptr;
}

/* Links orphan into the tree; false if its inode is there already. */
bool insert_orphan(struct ubifs_info *c, struct ubifs_orphan *orphan)
{
    struct rb_node **p = &c->orphan_tree.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        auto *o = rb_entry(parent, struct ubifs_orphan, rb);
        if (orphan->inum < o->inum)
            p = &(*p)->rb_left;
        else if (orphan->inum > o->inum)
            p = &(*p)->rb_right;
        else
            return false;
    }
    rb_link_node(&orphan->rb, parent, p);
    rb_insert_color(&orphan->rb, &c->orphan_tree);
    return true;
}

/* Orphan numbers that still fit after the orphan head. */
int avail_orphs(const struct ubifs_info *c)
{
    int avail_lebs = c->orph_last - c->orphan_head_lnum;
    int avail = avail_lebs * orphans_per_leb(c);
    int gap = c->leb_size - c->orphan_head_offs;
    if (gap >= UBIFS_ORPH_NODE_SZ + static_cast<int>(sizeof(u64)))
        avail += (gap - UBIFS_ORPH_NODE_SZ) / sizeof(u64);
    return avail;
}

int do_write_orph_node(struct ubifs_info *c, int len, int atomic)
{
    int err;
    if (atomic) {
        ubifs_assert(c->orphan_head_offs == 0);
        ubifs_prepare_node(c, c->orphan_buf, len, 1);
        len = UBIFS_ALIGN(len, c->min_io_size);
        err = ubifs_leb_change(c, c->orphan_head_lnum, c->orphan_buf, len);
    } else {
        if (c->orphan_head_offs == 0) {
            /* A fresh LEB of the area: drop its old contents. */
            err = ubifs_leb_unmap(c, c->orphan_head_lnum);
            if (err)
                return err;
        }
        err = ubifs_write_node(c, c->orphan_buf, len, c->orphan_head_lnum, c->orphan_head_offs);
    }
    return err;
}

int write_orph_node(struct ubifs_info *c, int atomic)
{
    int gap = c->leb_size - c->orphan_head_offs;
    if (gap < UBIFS_ORPH_NODE_SZ + static_cast<int>(sizeof(u64))) {
        c->orphan_head_lnum += 1;
        c->orphan_head_offs = 0;
        gap = c->leb_size;
        if (c->orphan_head_lnum > c->orph_last) {
            ubifs_err(c, "out of space in orphan area");
            return -EINVAL;
        }
    }
    int cnt = (gap - UBIFS_ORPH_NODE_SZ) / sizeof(u64);
    if (cnt > c->committing_orphans)
        cnt = c->committing_orphans;
    int len = UBIFS_ORPH_NODE_SZ + cnt * static_cast<int>(sizeof(u64));
    auto *orph = static_cast<struct ubifs_orph_node *>(c->orphan_buf);
    orph->ch.node_type = UBIFS_ORPH_NODE;
    {
        vx::spin_guard g(c->orphan_lock);
        struct ubifs_orphan *cnext = c->orphan_cnext;
        for (int i = 0; i < cnt; i++) {
            struct ubifs_orphan *orphan = cnext;
            ubifs_assert(orphan->committing);
            orph->inos[i] = orphan->inum;
            orphan->committing = 0;
            cnext = orphan->cnext;
            orphan->cnext = nullptr;
        }
        c->orphan_cnext = cnext;
        c->committing_orphans -= cnt;
    }
    /* The last node of this commit is marked in the top bit. */
    orph->cmt_no = c->committing_orphans ? c->cmt_no : c->cmt_no | (1ULL << 63);
    ubifs_assert(c->orphan_head_offs + len <= c->leb_size);
    ubifs_assert(c->orphan_head_lnum >= c->orph_first && c->orphan_head_lnum <= c->orph_last);
    int err = do_write_orph_node(c, len, atomic);
    c->orphan_head_offs += UBIFS_ALIGN(len, c->min_io_size);
    c->orphan_head_offs = UBIFS_ALIGN(c->orphan_head_offs, 8);
    return err;
}

int write_orph_nodes(struct ubifs_info *c, int atomic)
{
    int err;
    while (c->committing_orphans > 0) {
        err = write_orph_node(c, atomic);
        if (err)
            return err;
    }
    if (atomic) {
        /* Everything lives before the head now. */
        for (int lnum = c->orphan_head_lnum + 1; lnum <= c->orph_last; lnum++) {
            err = ubifs_leb_unmap(c, lnum);
            if (err)
                return err;
        }
    }
    return 0;
}

/* Rewrites every committed orphan from the start of the area. */
int consolidate(struct ubifs_info *c)
{
    int tot_avail = tot_avail_orphs(c), err = 0;
    {
        vx::spin_guard g(c->orphan_lock);
        if (c->total_orphans - c->new_orphans <= tot_avail) {
            struct ubifs_orphan *orphan, **last = &c->orphan_cnext;
            int cnt = 0;
            list_for_each_entry(orphan, &c->orphan_list, list) {
                if (orphan->fresh)
                    continue;
                orphan->committing = 1;
                *last = orphan;
                last = &orphan->cnext;
                cnt += 1;
            }
            *last = nullptr;
            ubifs_assert(cnt == c->total_orphans - c->new_orphans);
            c->committing_orphans = cnt;
            c->orphan_head_lnum = c->orph_first;
            c->orphan_head_offs = 0;
        } else {
            err = -EINVAL;
        }
    }
    if (err)
        ubifs_err(c, "out of space in orphan area");
    return err;
}

int commit_orphans(struct ubifs_info *c)
{
    int avail, atomic = 0, err;
    ubifs_assert(c->committing_orphans > 0);
    avail = avail_orphs(c);
    if (avail < c->committing_orphans) {
        err = consolidate(c);
        if (err)
            return err;
        atomic = 1;
    }
    return write_orph_nodes(c, atomic);
}

void erase_deleted(struct ubifs_info *c)
{
    vx::spin_guard g(c->orphan_lock);
    struct ubifs_orphan *orphan, *dnext = c->orphan_dnext;
    while (dnext) {
        orphan = dnext;
        dnext = orphan->dnext;
        ubifs_assert(!orphan->fresh && orphan->dead);
        rb_erase(&orphan->rb, &c->orphan_tree);
        list_del(&orphan->list);
        c->total_orphans -= 1;
        kfree(orphan);
    }
    c->orphan_dnext = nullptr;
}

/* Records an orphan found on flash; the next commit frees it. */
int insert_dead_orphan(struct ubifs_info *c, ino_t inum)
{
    auto *orphan = static_cast<struct ubifs_orphan *>(kzalloc(sizeof(struct ubifs_orphan), GFP_NOFS));
    if (!orphan)
        return -ENOMEM;
    orphan->inum = inum;
    vx::spin_guard g(c->orphan_lock);
    if (!insert_orphan(c, orphan)) {
        kfree(orphan);
        return 0;
    }
    list_add_tail(&orphan->list, &c->orphan_list);
    orphan->dead = 1;
    orphan->dnext = c->orphan_dnext;
    c->orphan_dnext = orphan;
    c->total_orphans += 1;
    return 0;
}

/* Deletes the inodes the orphan nodes of one scanned LEB list. */
int do_kill_orphans(struct ubifs_info *c, struct ubifs_scan_leb *sleb, unsigned long long *last_cmt_no,
                    int *outofdate, int *last_flagged)
{
    struct ubifs_scan_node *snod;
    bool first = true;

    list_for_each_entry(snod, &sleb->nodes, list) {
        if (snod->type != UBIFS_ORPH_NODE) {
            ubifs_err(c, "invalid node type %d in orphan area at %d:%d", snod->type, sleb->lnum, snod->offs);
            ubifs_dump_node(c, snod->node, c->leb_size - snod->offs);
            return -EINVAL;
        }
        auto *orph = static_cast<struct ubifs_orph_node *>(snod->node);
        unsigned long long cmt_no = orph->cmt_no & ((1ULL << 63) - 1);
        if (cmt_no > c->cmt_no)
            c->cmt_no = cmt_no;
        if (cmt_no < *last_cmt_no && *last_flagged) {
            /* A node of an older commit: the rest of the area is stale if
             * the LEB starts with it, and corrupt otherwise. */
            if (first) {
                *outofdate = 1;
                return 0;
            }
            ubifs_err(c, "out of order commit number %llu in orphan node at %d:%d", cmt_no, sleb->lnum,
                      snod->offs);
            ubifs_dump_node(c, snod->node, c->leb_size - snod->offs);
            return -EINVAL;
        }
        int n = (static_cast<int>(orph->ch.len) - UBIFS_ORPH_NODE_SZ) >> 3;
        for (int i = 0; i < n; i++) {
            ino_t inum = static_cast<ino_t>(orph->inos[i]);
            int err = ubifs_tnc_remove_ino(c, inum);
            if (err)
                return err;
            err = insert_dead_orphan(c, inum);
            if (err)
                return err;
        }
        *last_cmt_no = cmt_no;
        *last_flagged = !!(orph->cmt_no & (1ULL << 63));
        first = false;
    }
    return 0;
}

int kill_orphans(struct ubifs_info *c)
{
    unsigned long long last_cmt_no = 0;
    int lnum, err = 0, outofdate = 0, last_flagged = 0;

    c->orphan_head_lnum = c->orph_first;
    c->orphan_head_offs = 0;
    if (c->no_orphans)
        return 0;
    void *buf = vmalloc(c->leb_size);
    if (!buf)
        return -ENOMEM;
    for (lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
        struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, buf, 1);
        if (IS_ERR(sleb) && PTR_ERR(sleb) == -EUCLEAN && c->need_recovery)
            /* An orphan write the power loss cut off. */
            sleb = ubifs_recover_leb(c, lnum, 0, buf, -1);
        if (IS_ERR(sleb)) {
            err = static_cast<int>(PTR_ERR(sleb));
            break;
        }
        err = do_kill_orphans(c, sleb, &last_cmt_no, &outofdate, &last_flagged);
        if (err || outofdate) {
            ubifs_scan_destroy(sleb);
            break;
        }
        if (sleb->endpt) {
            c->orphan_head_lnum = lnum;
            c->orphan_head_offs = sleb->endpt;
        }
        ubifs_scan_destroy(sleb);
    }
    vfree(buf);
    return err;
}

/* ---- orphan self-check ---- */

/* An inode number the orphan area lists, in the check's own tree. */
struct check_orphan {
    struct rb_node rb;
    ino_t inum;
};

struct check_info {
    unsigned long last_ino;
    unsigned long tot_inos;
    unsigned long missing;
    unsigned long long leaf_cnt;
    struct ubifs_ino_node *node;
    struct rb_root root;
};

bool orphan_check_on(const struct ubifs_info *c)
{
    return ubifs_dbg.chk_orph || (c->dbg && c->dbg->chk_orph);
}

int dbg_ins_check_orphan(struct rb_root *root, ino_t inum)
{
    struct rb_node **p = &root->rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        auto *o = rb_entry(parent, struct check_orphan, rb);
        if (inum < o->inum)
            p = &(*p)->rb_left;
        else if (inum > o->inum)
            p = &(*p)->rb_right;
        else
            return 0;
    }
    auto *orphan = static_cast<struct check_orphan *>(kzalloc(sizeof(struct check_orphan), GFP_NOFS));
    if (!orphan)
        return -ENOMEM;
    orphan->inum = inum;
    rb_link_node(&orphan->rb, parent, p);
    rb_insert_color(&orphan->rb, root);
    return 0;
}

bool dbg_find_check_orphan(const struct rb_root *root, ino_t inum)
{
    const struct rb_node *p = root->rb_node;
    while (p) {
        auto *o = rb_entry(p, struct check_orphan, rb);
        if (inum < o->inum)
            p = p->rb_left;
        else if (inum > o->inum)
            p = p->rb_right;
        else
            return true;
    }
    return false;
}

void dbg_free_check_tree(struct rb_root *root)
{
    while (root->rb_node) {
        struct rb_node *n = root->rb_node;
        rb_erase(n, root);
        kfree(rb_entry(n, struct check_orphan, rb));
    }
}

bool dbg_find_orphan(struct ubifs_info *c, ino_t inum)
{
    vx::spin_guard g(c->orphan_lock);
    return lookup_orphan(c, inum) != nullptr;
}

/* Every inode number written in the orphan area, into ci->root. */
int dbg_scan_orphans(struct ubifs_info *c, struct check_info *ci)
{
    if (c->no_orphans)
        return 0;
    void *buf = vmalloc(c->leb_size);
    if (!buf) {
        ubifs_err(c, "cannot allocate memory to check orphans");
        return 0;
    }
    int err = 0;
    for (int lnum = c->orph_first; lnum <= c->orph_last && !err; lnum++) {
        struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, buf, 0);
        if (IS_ERR(sleb)) {
            err = static_cast<int>(PTR_ERR(sleb));
            break;
        }
        struct ubifs_scan_node *snod;
        list_for_each_entry(snod, &sleb->nodes, list)
        {
            if (snod->type != UBIFS_ORPH_NODE)
                continue;
            auto *orph = static_cast<const struct ubifs_orph_node *>(snod->node);
            int n = (snod->len - UBIFS_ORPH_NODE_SZ) >> 3;
            for (int i = 0; i < n && !err; i++)
                err = dbg_ins_check_orphan(&ci->root, static_cast<ino_t>(orph->inos[i]));
            if (err)
                break;
        }
        ubifs_scan_destroy(sleb);
    }
    vfree(buf);
    return err;
}

}  // namespace

extern "C" {

void ubifs_orphans_init(struct ubifs_info *c)
{
    c->orphan_tree = RB_ROOT;
    INIT_LIST_HEAD(&c->orphan_list);
    INIT_LIST_HEAD(&c->orphan_new);
    spin_lock_init(&c->orphan_lock);
}

void ubifs_free_orphans(struct ubifs_info *c)
{
    struct ubifs_orphan *o, *tmp;
    list_for_each_entry_safe(o, tmp, &c->orphan_list, list)
    {
        /* Only those waiting for a commit to forget them may be left. */
        if (!o->dead)
            ubifs_err(c, "orphan list not empty at unmount");
        kfree(o);
    }
    INIT_LIST_HEAD(&c->orphan_list);
    INIT_LIST_HEAD(&c->orphan_new);
    c->orphan_tree = RB_ROOT;
    c->orphan_cnext = c->orphan_dnext = nullptr;
    c->total_orphans = c->new_orphans = c->committing_orphans = 0;
    vfree(c->orphan_buf);
    c->orphan_buf = nullptr;
}

int ubifs_add_orphan(struct ubifs_info *c, ino_t inum)
{
    auto *orphan = static_cast<struct ubifs_orphan *>(kzalloc(sizeof(struct ubifs_orphan), GFP_NOFS));
    if (!orphan)
        return -ENOMEM;
    orphan->inum = inum;
    orphan->fresh = 1;

    vx::spin_guard g(c->orphan_lock);
    if (c->total_orphans >= c->orphan_limit) {
        kfree(orphan);
        return -ENFILE;
    }
    if (!insert_orphan(c, orphan)) {
        ubifs_err(c, "orphaned twice");
        kfree(orphan);
        return 0;
    }
    c->total_orphans += 1;
    c->new_orphans += 1;
    list_add_tail(&orphan->list, &c->orphan_list);
    list_add_tail(&orphan->new_list, &c->orphan_new);
    return 0;
}

void ubifs_delete_orphan(struct ubifs_info *c, ino_t inum)
{
    bool missing = false;
    {
        vx::spin_guard g(c->orphan_lock);
        struct ubifs_orphan *o = lookup_orphan(c, inum);
        if (!o) {
            missing = true;
        } else if (o->dead) {
            /* Already waiting for the commit's end. */
        } else if (o->committing) {
            o->dead = 1;
            o->dnext = c->orphan_dnext;
            c->orphan_dnext = o;
        } else {
            rb_erase(&o->rb, &c->orphan_tree);
            list_del(&o->list);
            c->total_orphans -= 1;
            if (o->fresh) {
                list_del(&o->new_list);
                c->new_orphans -= 1;
            }
            kfree(o);
        }
    }
    if (missing) {
        ubifs_err(c, "missing orphan ino %lu", static_cast<unsigned long>(inum));
        dump_stack();
    }
}

int ubifs_orphan_start_commit(struct ubifs_info *c)
{
    vx::spin_guard g(c->orphan_lock);
    struct ubifs_orphan *orphan, **last = &c->orphan_cnext;
    while (*last)
        last = &(*last)->cnext;
    list_for_each_entry(orphan, &c->orphan_new, new_list) {
        ubifs_assert(orphan->fresh && !orphan->committing);
        orphan->fresh = 0;
        orphan->committing = 1;
        *last = orphan;
        last = &orphan->cnext;
    }
    *last = nullptr;
    c->committing_orphans = c->new_orphans;
    c->new_orphans = 0;
    INIT_LIST_HEAD(&c->orphan_new);
    c->no_orphans = c->total_orphans == 0;
    return 0;
}

int ubifs_orphan_end_commit(struct ubifs_info *c)
{
    if (c->committing_orphans) {
        int err = commit_orphans(c);
        if (err)
            return err;
    }
    erase_deleted(c);
    return dbg_check_orphans(c);
}

int ubifs_clear_orphans(struct ubifs_info *c)
{
    for (int lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
        int err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
    }
    c->orphan_head_lnum = c->orph_first;
    c->orphan_head_offs = 0;
    return 0;
}

int ubifs_mount_orphans(struct ubifs_info *c, int unclean, int read_only)
{
    c->orphan_limit = tot_avail_orphs(c);
    if (!read_only) {
        c->orphan_buf = vmalloc(c->leb_size);
        if (!c->orphan_buf)
            return -ENOMEM;
    }
    if (unclean)
        return kill_orphans(c);
    if (!read_only)
        return ubifs_clear_orphans(c);
    return 0;
}

int dbg_orphan_check(struct ubifs_info *c, struct ubifs_zbranch *zbr, void *priv)
{
    auto *ci = static_cast<struct check_info *>(priv);
    ino_t inum = key_inum(&zbr->key);
    /* Only the first key of each inode number is looked at: the index
     * orders an inode's own node before everything else it owns. */
    if (inum != ci->last_ino) {
        if (key_type(&zbr->key) != UBIFS_INO_KEY)
            ubifs_err(c, "found orphan node ino %lu, type %d", static_cast<unsigned long>(inum),
                      key_type(&zbr->key));
        ci->last_ino = inum;
        ci->tot_inos += 1;
        int err = ubifs_tnc_read_node(c, zbr, ci->node);
        if (err) {
            ubifs_err(c, "node read failed, error %d", err);
            return err;
        }
        if (ci->node->nlink == 0 && !dbg_find_check_orphan(&ci->root, inum) && !dbg_find_orphan(c, inum)) {
            ubifs_err(c, "missing orphan, ino %lu", static_cast<unsigned long>(inum));
            ci->missing += 1;
        }
    }
    ci->leaf_cnt += 1;
    return 0;
}

int dbg_check_orphans(struct ubifs_info *c)
{
    if (!orphan_check_on(c))
        return 0;
    struct check_info ci = {};
    ci.root = RB_ROOT;
    ci.node = static_cast<struct ubifs_ino_node *>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS));
    if (!ci.node) {
        ubifs_err(c, "out of memory");
        return -ENOMEM;
    }
    int err = dbg_scan_orphans(c, &ci);
    if (!err) {
        err = dbg_walk_index(c, dbg_orphan_check, nullptr, &ci);
        if (err) {
            ubifs_err(c, "cannot scan TNC, error %d", err);
        } else if (ci.missing) {
            ubifs_err(c, "%lu missing orphan(s)", ci.missing);
            err = -EINVAL;
        }
    }
    dbg_free_check_tree(&ci.root);
    kfree(ci.node);
    return err;
}
}
