/* Replaying the journal at mount: the log from its tail names the buds
 * written since the last commit; their nodes are applied to the index in
 * sequence-number order, so the index shows every change that reached
 * flash. After an unclean unmount a bud or log LEB may end in a node cut
 * by the power loss: the nodes before it are kept, a group of the base or
 * data head without its last node is dropped, and on a read-write mount
 * the LEB is rewritten without the damaged tail. */
#include "ubifs.h"

#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sort.h>
#include <vexlo/vmalloc.h>

namespace {

struct replay_entry {
    u64 sqnum;
    union ubifs_key key;
    int lnum, offs, len;
    int type;
    int deletion;    /* removes what the key names */
    u64 new_size;    /* truncation nodes; inode and data nodes: the size they give */
    char *name;      /* entries */
    int nlen;
};

struct replay_state {
    struct ubifs_info *c;
    struct replay_entry *ents;
    int cnt, cap;
    u8 *buf; /* one LEB */
};

int add_entry(struct replay_state *st, const struct replay_entry *e)
{
    if (st->cnt == st->cap) {
        int cap = st->cap ? st->cap * 2 : 256;
        auto *n = static_cast<struct replay_entry *>(vmalloc(sizeof(struct replay_entry) * cap));
        if (!n)
            return -ENOMEM;
        if (st->cnt)
            memcpy(n, st->ents, sizeof(struct replay_entry) * st->cnt);
        vfree(st->ents);
        st->ents = n;
        st->cap = cap;
    }
    st->ents[st->cnt++] = *e;
    return 0;
}

/* The nodes of LEB lnum from offs: on a mount after a power cut its end
 * may be damaged and is repaired (or, read-only, noted for the remount);
 * otherwise it must scan cleanly. */
struct ubifs_scan_leb *scan_bud(struct ubifs_info *c, u8 *buf, int lnum, int offs, int jhead)
{
    if (c->need_recovery)
        return ubifs_recover_leb(c, lnum, offs, buf, jhead);
    return ubifs_scan(c, lnum, offs, buf, 0);
}

/* The replay entry of one node of a bud. */
int bud_entry(struct ubifs_info *c, int lnum, const struct ubifs_scan_node *snod, struct replay_entry *e)
{
    auto *ch = static_cast<struct ubifs_ch *>(snod->node);
    memset(e, 0, sizeof(*e));
    e->sqnum = ch->sqnum;
    e->lnum = lnum;
    e->offs = snod->offs;
    e->len = static_cast<int>(ch->len);
    e->type = ch->node_type;
    switch (ch->node_type) {
    case UBIFS_INO_NODE: {
        auto *ino = reinterpret_cast<struct ubifs_ino_node *>(ch);
        key_read(ino->key, &e->key);
        if (key_inum(&e->key) > c->highest_inum)
            c->highest_inum = key_inum(&e->key);
        e->deletion = ino->nlink == 0;
        e->new_size = ino->size;
        return 0;
    }
    case UBIFS_DATA_NODE: {
        auto *dn = reinterpret_cast<struct ubifs_data_node *>(ch);
        key_read(dn->key, &e->key);
        e->new_size = (static_cast<u64>(key_block(&e->key)) << UBIFS_BLOCK_SHIFT) + dn->size;
        return 0;
    }
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE: {
        auto *dent = reinterpret_cast<struct ubifs_dent_node *>(ch);
        key_read(dent->key, &e->key);
        if (dent->nlen > UBIFS_MAX_NLEN || UBIFS_DENT_NODE_SZ + dent->nlen + 1 > e->len)
            return -EINVAL;
        e->deletion = dent->inum == 0;
        e->nlen = dent->nlen;
        e->name = static_cast<char *>(kmalloc(e->nlen + 1, GFP_NOFS));
        if (!e->name)
            return -ENOMEM;
        memcpy(e->name, dent->name, e->nlen);
        e->name[e->nlen] = '\0';
        return 0;
    }
    case UBIFS_TRUN_NODE: {
        auto *trun = reinterpret_cast<struct ubifs_trun_node *>(ch);
        if (trun->old_size < trun->new_size)
            return -EINVAL;
        data_key_init(&e->key, trun->inum, 0);
        e->new_size = trun->new_size;
        e->deletion = 1;
        return 0;
    }
    default:
        ubifs_err(c, "unexpected node type %d in bud LEB %d:%d", ch->node_type, lnum, snod->offs);
        return -EINVAL;
    }
}

/* The nodes of one bud: entries, and the bud's space. */
int replay_bud(struct replay_state *st, int lnum, int offs, int jhead)
{
    struct ubifs_info *c = st->c;
    int used = 0, err = 0;
    struct ubifs_scan_leb *sleb = scan_bud(c, st->buf, lnum, offs, jhead);
    struct ubifs_scan_node *snod;

    if (IS_ERR(sleb)) {
        err = static_cast<int>(PTR_ERR(sleb));
        ubifs_err(c, "bad bud LEB %d:%d, error %d", lnum, offs, err);
        return err;
    }
    list_for_each_entry(snod, &sleb->nodes, list)
    {
        cond_resched();
        if (snod->sqnum > c->max_sqnum)
            c->max_sqnum = snod->sqnum;
        used += UBIFS_ALIGN(snod->len, 8);
        struct replay_entry e;
        err = bud_entry(c, lnum, snod, &e);
        if (!err)
            err = add_entry(st, &e);
        if (err) {
            kfree(e.name);
            ubifs_err(c, "bad bud LEB %d:%d, error %d", lnum, offs, err);
            break;
        }
    }
    int endpt = sleb->endpt;
    ubifs_scan_destroy(sleb);
    if (err)
        return err;
    if (ubifs_lpt_writable(c) && lnum >= c->main_first && lnum < c->leb_cnt) {
        /* Space before the start is as the LPT says, unless the bud was
         * started afresh; what lies between nodes is padding. The LPT's
         * dirty space may be older than the bud (a LEB that was all dirty
         * at the last commit, emptied and written again since): it can
         * never exceed the stretch before the start, or the bud's live
         * nodes would be counted as dirty and the LEB erased as freeable
         * at the next commit. The free and dirty space change together. */
        int before = 0;
        if (offs) {
            struct ubifs_lprops lp;
            err = ubifs_read_one_lp(c, lnum, &lp);
            if (err)
                return err;
            before = lp.dirty;
        }
        if (before > offs)
            before = offs;
        int dirty = before + (endpt - offs) - used;
        if (dirty < 0)
            dirty = 0;
        err = ubifs_change_one_lp(c, lnum, c->leb_size - endpt, dirty, LPROPS_TAKEN, 0, 0);
        if (err)
            return err;
    }
    return 0;
}

int cmp_sqnum(const void *a, const void *b)
{
    const auto *x = static_cast<const struct replay_entry *>(a);
    const auto *y = static_cast<const struct replay_entry *>(b);
    if (x->sqnum != y->sqnum)
        return x->sqnum < y->sqnum ? -1 : 1;
    return 0;
}

/* While recovering, notes how far the inode's size and data reach. */
int accum_size(struct ubifs_info *c, const struct replay_entry *e)
{
    if (!c->need_recovery)
        return 0;
    switch (e->type) {
    case UBIFS_INO_NODE:
    case UBIFS_DATA_NODE:
        return ubifs_recover_size_accum(c, &e->key, e->deletion, static_cast<loff_t>(e->new_size));
    case UBIFS_TRUN_NODE: {
        union ubifs_key key;
        key.u32[0] = key_inum(&e->key);
        key.u32[1] = UBIFS_TRUN_KEY << UBIFS_KEY_TYPE_SHIFT;
        return ubifs_recover_size_accum(c, &key, 0, static_cast<loff_t>(e->new_size));
    }
    default:
        return 0;
    }
}

int apply_entry(struct ubifs_info *c, const struct replay_entry *e)
{
    int err = accum_size(c, e);
    if (err)
        return err;
    switch (e->type) {
    case UBIFS_INO_NODE:
        if (e->deletion) {
            err = ubifs_tnc_remove_ino(c, key_inum(&e->key));
            if (!err)
                err = ubifs_update_one_lp(c, e->lnum, LPROPS_NC, e->len, 0, 0);
            return err;
        }
        return ubifs_tnc_add(c, &e->key, e->lnum, e->offs, e->len);
    case UBIFS_DATA_NODE:
        return ubifs_tnc_add(c, &e->key, e->lnum, e->offs, e->len);
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE:
        if (e->deletion) {
            err = ubifs_tnc_remove_nm(c, &e->key, e->name, e->nlen);
            if (err == -ENOENT)
                err = 0;
            if (!err)
                err = ubifs_update_one_lp(c, e->lnum, LPROPS_NC, e->len, 0, 0);
            return err;
        }
        return ubifs_tnc_add_nm(c, &e->key, e->lnum, e->offs, e->len, e->name, e->nlen);
    case UBIFS_TRUN_NODE: {
        union ubifs_key from, to;
        u32 inum = key_inum(&e->key);
        u64 blk = (e->new_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT;
        data_key_init(&from, inum, static_cast<u32>(blk));
        data_key_init(&to, inum, UBIFS_S_KEY_BLOCK_MASK);
        err = ubifs_tnc_remove_range(c, &from, &to);
        if (!err)
            err = ubifs_update_one_lp(c, e->lnum, LPROPS_NC, e->len, 0, 0);
        return err;
    }
    default:
        return 0;
    }
}

}  // namespace

extern "C" {

/* Whether an entry node as stored is well formed: its length fits its
 * name, which ends in a zero byte and holds no other, and its key is an
 * entry key. */
int ubifs_validate_entry(struct ubifs_info *c, const struct ubifs_dent_node *dent)
{
    union ubifs_key key;
    key_read(dent->key, &key);
    int key_type_ = key_type(&key);
    int nlen = dent->nlen;
    if (static_cast<int>(dent->ch.len) != nlen + UBIFS_DENT_NODE_SZ + 1 || dent->type >= UBIFS_ITYPES_CNT ||
        nlen > UBIFS_MAX_NLEN || dent->name[nlen] != 0 ||
        strnlen(reinterpret_cast<const char *>(dent->name), nlen) != static_cast<size_t>(nlen) ||
        dent->inum > 0xFFFFFFFFull) {
        ubifs_err(c, "bad %s node", key_type_ == UBIFS_DENT_KEY ? "directory entry" : "extended attribute entry");
        return -EINVAL;
    }
    if (key_type_ != UBIFS_DENT_KEY && key_type_ != UBIFS_XENT_KEY) {
        ubifs_err(c, "bad key type %d", key_type_);
        return -EINVAL;
    }
    return 0;
}

/* Marks the index head's LEB taken, so that nothing but the index commit
 * writes after the head, and checks that the head is where the LEB's free
 * space starts. */
static int take_ihead(struct ubifs_info *c)
{
    struct ubifs_lprops lp;
    int err = ubifs_read_one_lp(c, c->ihead_lnum, &lp);
    if (err)
        return err;
    err = ubifs_change_one_lp(c, c->ihead_lnum, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0);
    if (err)
        return err;
    if (c->ihead_offs != c->leb_size - lp.free) {
        ubifs_err(c, "bad index head LEB %d:%d", c->ihead_lnum, c->ihead_offs);
        return -EINVAL;
    }
    return 0;
}

int ubifs_replay_journal(struct ubifs_info *c)
{
    if (ubifs_lpt_writable(c)) {
        int err = take_ihead(c);
        if (err)
            return err;
    }
    struct replay_state st = {c, nullptr, 0, 0, static_cast<u8 *>(vmalloc(c->leb_size))};
    int err = 0, lnum = c->lhead_lnum, first = 1, head_lnum = lnum, head_offs = 0;
    u64 last_sqnum = 0;
    struct ref {
        int lnum, offs, jhead;
    };
    struct ref *refs = nullptr;
    int nrefs = 0, cap = 0;

    if (!st.buf)
        return -ENOMEM;
    c->replaying = 1;
    c->commit_start_sqnum = 0;
    /* The log from its tail: a commit-start node, then bud references. */
    for (int n = 0; n < c->log_lebs; n++) {
        int damaged = 0, cs_seen = 0, stop = 0, any = 0;
        auto cb = [&](int pos, struct ubifs_ch *ch) -> int {
            if (stop)
                return 0;
            if (!any && !first && (ch->node_type == UBIFS_CS_NODE || ch->sqnum < last_sqnum)) {
                /* A later commit that never finished, or an old LEB. */
                stop = 1;
                return 0;
            }
            if (ch->sqnum < last_sqnum) {
                stop = 1;
                return 0;
            }
            any = 1;
            last_sqnum = ch->sqnum;
            if (ch->sqnum > c->max_sqnum)
                c->max_sqnum = ch->sqnum;
            if (ch->node_type == UBIFS_CS_NODE) {
                auto *cs = reinterpret_cast<struct ubifs_cs_node *>(ch);
                if (!first || pos != 0 || cs->cmt_no != c->cmt_no || cs_seen) {
                    ubifs_err(c, "unexpected commit-start node at LEB %d:%d", lnum, pos);
                    return -EINVAL;
                }
                cs_seen = 1;
                c->commit_start_sqnum = ch->sqnum;
                return 0;
            }
            if (ch->node_type != UBIFS_REF_NODE) {
                ubifs_err(c, "unexpected node type %d in log LEB %d:%d", ch->node_type, lnum, pos);
                return -EINVAL;
            }
            if (first && !cs_seen) {
                ubifs_err(c, "log tail LEB %d does not start with a commit-start node", lnum);
                return -EINVAL;
            }
            auto *r = reinterpret_cast<struct ubifs_ref_node *>(ch);
            if (static_cast<int>(r->lnum) < c->main_first || static_cast<int>(r->lnum) >= c->leb_cnt ||
                r->offs >= static_cast<u32>(c->leb_size) || (r->offs & (c->min_io_size - 1)) ||
                r->jhead >= static_cast<u32>(c->jhead_cnt)) {
                ubifs_err(c, "bad ref node at LEB %d:%d", lnum, pos);
                return -EINVAL;
            }
            if (nrefs == cap) {
                int ncap = cap ? cap * 2 : 16;
                auto *nr = static_cast<struct ref *>(kmalloc(sizeof(struct ref) * ncap, GFP_NOFS));
                if (!nr)
                    return -ENOMEM;
                if (nrefs)
                    memcpy(nr, refs, sizeof(struct ref) * nrefs);
                kfree(refs);
                refs = nr;
                cap = ncap;
            }
            refs[nrefs++] = {static_cast<int>(r->lnum), static_cast<int>(r->offs), static_cast<int>(r->jhead)};
            return 0;
        };
        /* Only the log's last LEB can have been cut by a power loss. */
        struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, st.buf, c->need_recovery);
        if (IS_ERR(sleb) && PTR_ERR(sleb) == -EUCLEAN && c->need_recovery) {
            sleb = ubifs_recover_log_leb(c, lnum, 0, st.buf);
            damaged = 1;
        }
        if (IS_ERR(sleb)) {
            err = static_cast<int>(PTR_ERR(sleb));
            goto out;
        }
        {
            struct ubifs_scan_node *snod;
            list_for_each_entry(snod, &sleb->nodes, list)
            {
                err = cb(snod->offs, static_cast<struct ubifs_ch *>(snod->node));
                if (err)
                    break;
            }
        }
        int end = sleb->endpt;
        ubifs_scan_destroy(sleb);
        if (err)
            goto out;
        if (first && !cs_seen) {
            ubifs_err(c, "no commit-start node in log tail LEB %d", lnum);
            err = -EINVAL;
            goto out;
        }
        if (stop || !any)
            break;
        head_lnum = lnum;
        head_offs = UBIFS_ALIGN(end, c->min_io_size);
        first = 0;
        if (damaged || head_offs < c->leb_size - c->ref_node_alsz)
            break;
        lnum = lnum + 1 > c->log_last ? UBIFS_LOG_LNUM : lnum + 1;
        if (lnum == c->lhead_lnum)
            break;
    }
    c->log_head_lnum = head_lnum;
    c->log_head_offs = head_offs;

    for (int i = 0; i < nrefs; i++) {
        auto *bud = static_cast<struct ubifs_bud *>(kmalloc(sizeof(struct ubifs_bud), GFP_NOFS));
        if (!bud) {
            err = -ENOMEM;
            goto out;
        }
        bud->lnum = refs[i].lnum;
        bud->start = refs[i].offs;
        bud->jhead = refs[i].jhead;
        if (ubifs_search_bud(c, bud->lnum)) {
            kfree(bud);
            ubifs_err(c, "bud LEB %d referenced twice", refs[i].lnum);
            err = -EINVAL;
            goto out;
        }
        ubifs_add_bud(c, bud);
        err = replay_bud(&st, refs[i].lnum, refs[i].offs, refs[i].jhead);
        if (err)
            goto out;
    }
    sort(st.ents, st.cnt, sizeof(struct replay_entry), cmp_sqnum, nullptr);
    for (int i = 0; i < st.cnt; i++) {
        err = apply_entry(c, &st.ents[i]);
        if (err) {
            ubifs_err(c, "cannot replay node at LEB %d:%d, error %d", st.ents[i].lnum, st.ents[i].offs, err);
            goto out;
        }
    }
    /* New nodes come after everything on flash. */
    c->last_sqnum = c->max_sqnum;
out:
    for (int i = 0; i < st.cnt; i++)
        kfree(st.ents[i].name);
    vfree(st.ents);
    vfree(st.buf);
    kfree(refs);
    c->replaying = 0;
    return err;
}
}
