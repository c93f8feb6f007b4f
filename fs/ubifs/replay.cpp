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

/* A node carrying a sequence number this high means the file system has
 * used them up. */
#define SQNUM_LIMIT 0xFFFFFFFFFF000000ull

/* One change of the index found in a bud, applied in sequence order. */
struct replay_record {
    int lnum, offs, len;
    unsigned int deletion : 1;
    unsigned long long sqnum;
    struct list_head list;
    union ubifs_key key;
    union {
        struct {
            char *name; /* entries: the name, with a zero byte after it */
            int nlen;
        };
        struct {
            long long old_size; /* truncations */
            long long new_size; /* truncations, inode nodes and data nodes */
        };
    };
};

namespace {

struct replay_state {
    struct ubifs_info *c;
    struct list_head records;
    u8 *buf; /* one LEB */
};

}  // namespace

extern "C" {

/* Adds a record for a node of a bud; a node that stays live counts as
 * used space of its bud. */
static int insert_node(struct ubifs_info *c, struct list_head *records, int lnum, int offs, int len,
                       const union ubifs_key *key, unsigned long long sqnum, int deletion, int *used,
                       long long old_size, long long new_size)
{
    if (key_inum(key) >= c->highest_inum)
        c->highest_inum = key_inum(key);
    auto *r = static_cast<struct replay_record *>(kzalloc(sizeof(struct replay_record), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    if (!deletion)
        *used += UBIFS_ALIGN(len, 8);
    r->lnum = lnum;
    r->offs = offs;
    r->len = len;
    r->deletion = !!deletion;
    r->sqnum = sqnum;
    r->key = *key;
    r->old_size = old_size;
    r->new_size = new_size;
    list_add_tail(&r->list, records);
    return 0;
}

/* As insert_node, for an entry with its name. */
static int insert_dent(struct ubifs_info *c, struct list_head *records, int lnum, int offs, int len,
                       const union ubifs_key *key, const char *name, int nlen, unsigned long long sqnum,
                       int deletion, int *used)
{
    if (key_inum(key) >= c->highest_inum)
        c->highest_inum = key_inum(key);
    auto *r = static_cast<struct replay_record *>(kzalloc(sizeof(struct replay_record), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    char *nbuf = static_cast<char *>(kmalloc(nlen + 1, GFP_KERNEL));
    if (!nbuf) {
        kfree(r);
        return -ENOMEM;
    }
    if (!deletion)
        *used += UBIFS_ALIGN(len, 8);
    r->lnum = lnum;
    r->offs = offs;
    r->len = len;
    r->deletion = !!deletion;
    r->sqnum = sqnum;
    r->key = *key;
    memcpy(nbuf, name, nlen);
    nbuf[nlen] = '\0';
    r->name = nbuf;
    r->nlen = nlen;
    list_add_tail(&r->list, records);
    return 0;
}

/* Orders records by sequence number; no two nodes share one. */
static int replay_entries_cmp(void *priv, struct list_head *a, struct list_head *b)
{
    (void)priv;
    cond_resched();
    if (a == b)
        return 0;
    auto *ra = list_entry(a, struct replay_record, list);
    auto *rb = list_entry(b, struct replay_record, list);
    ubifs_assert(ra->sqnum != rb->sqnum);
    return ra->sqnum < rb->sqnum ? -1 : 1;
}

}  // extern "C"

namespace {

/* The nodes of LEB lnum from offs: on a mount after a power cut its end
 * may be damaged and is repaired (or, read-only, noted for the remount);
 * otherwise it must scan cleanly. */
struct ubifs_scan_leb *scan_bud(struct ubifs_info *c, u8 *buf, int lnum, int offs, int jhead)
{
    if (c->need_recovery)
        return ubifs_recover_leb(c, lnum, offs, buf, jhead);
    return ubifs_scan(c, lnum, offs, buf, 0);
}

/* The largest size a file can have: the blocks data keys can name. */
constexpr long long MAX_FILE_SIZE = static_cast<long long>(UBIFS_S_KEY_BLOCK_MASK + 1ull) << UBIFS_BLOCK_SHIFT;

/* The record of one node of a bud. */
int bud_record(struct ubifs_info *c, struct list_head *records, int lnum, const struct ubifs_scan_node *snod,
               int *used)
{
    auto *ch = static_cast<struct ubifs_ch *>(snod->node);
    unsigned long long sqnum = ch->sqnum;
    int offs = snod->offs, len = static_cast<int>(ch->len);
    union ubifs_key key;

    switch (ch->node_type) {
    case UBIFS_INO_NODE: {
        auto *ino = reinterpret_cast<struct ubifs_ino_node *>(ch);
        key_read(ino->key, &key);
        return insert_node(c, records, lnum, offs, len, &key, sqnum, ino->nlink == 0, used, 0,
                           static_cast<long long>(ino->size));
    }
    case UBIFS_DATA_NODE: {
        auto *dn = reinterpret_cast<struct ubifs_data_node *>(ch);
        key_read(dn->key, &key);
        long long end = (static_cast<long long>(key_block(&key)) << UBIFS_BLOCK_SHIFT) + dn->size;
        return insert_node(c, records, lnum, offs, len, &key, sqnum, 0, used, 0, end);
    }
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE: {
        auto *dent = reinterpret_cast<struct ubifs_dent_node *>(ch);
        int err = ubifs_validate_entry(c, dent);
        if (err)
            return err;
        key_read(dent->key, &key);
        return insert_dent(c, records, lnum, offs, len, &key, reinterpret_cast<const char *>(dent->name),
                           dent->nlen, sqnum, dent->inum == 0, used);
    }
    case UBIFS_TRUN_NODE: {
        auto *trun = reinterpret_cast<struct ubifs_trun_node *>(ch);
        long long old_size = static_cast<long long>(trun->old_size);
        long long new_size = static_cast<long long>(trun->new_size);
        if (old_size < 0 || old_size > MAX_FILE_SIZE || new_size < 0 || new_size > MAX_FILE_SIZE ||
            old_size <= new_size) {
            ubifs_err(c, "bad truncation node");
            return -EINVAL;
        }
        /* The truncation key: the inode with key type 4. */
        key.u32[0] = trun->inum;
        key.u32[1] = static_cast<u32>(UBIFS_TRUN_KEY) << UBIFS_KEY_TYPE_SHIFT;
        return insert_node(c, records, lnum, offs, len, &key, sqnum, 1, used, old_size, new_size);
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
        if (snod->sqnum >= SQNUM_LIMIT) {
            ubifs_err(c, "file system's life ended");
            err = -EINVAL;
        } else {
            if (snod->sqnum > c->max_sqnum)
                c->max_sqnum = snod->sqnum;
            err = bud_record(c, &st->records, lnum, snod, &used);
        }
        if (err) {
            if (err != -ENOMEM) {
                ubifs_err(c, "bad node is at LEB %d:%d", lnum, snod->offs);
                ubifs_dump_node(c, snod->node, c->leb_size - snod->offs);
                err = -EINVAL;
            }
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

/* While recovering, notes how far the inode's size and data reach. */
int accum_size(struct ubifs_info *c, const struct replay_record *r)
{
    if (!c->need_recovery || is_hash_key(&r->key))
        return 0;
    return ubifs_recover_size_accum(c, &r->key, r->deletion, static_cast<loff_t>(r->new_size));
}

int apply_record(struct ubifs_info *c, const struct replay_record *r)
{
    int err;
    if (is_hash_key(&r->key)) {
        if (r->deletion)
            return ubifs_tnc_remove_nm(c, &r->key, r->name, r->nlen);
        return ubifs_tnc_add_nm(c, &r->key, r->lnum, r->offs, r->len, r->name, r->nlen);
    }
    if (!r->deletion) {
        err = ubifs_tnc_add(c, &r->key, r->lnum, r->offs, r->len);
    } else {
        switch (key_type(&r->key)) {
        case UBIFS_INO_KEY:
            err = ubifs_tnc_remove_ino(c, key_inum(&r->key));
            break;
        case UBIFS_TRUN_KEY: {
            /* The blocks from the first at or after the new size to the
             * last before the old size. */
            union ubifs_key from, to;
            u32 inum = key_inum(&r->key);
            long long min_blk = r->new_size >> UBIFS_BLOCK_SHIFT;
            if (r->new_size & (UBIFS_BLOCK_SIZE - 1))
                min_blk += 1;
            long long max_blk = r->old_size >> UBIFS_BLOCK_SHIFT;
            if ((r->old_size & (UBIFS_BLOCK_SIZE - 1)) == 0)
                max_blk -= 1;
            ubifs_assert(max_blk <= UBIFS_S_KEY_BLOCK_MASK);
            data_key_init(&from, inum, static_cast<u32>(min_blk));
            data_key_init(&to, inum, static_cast<u32>(max_blk));
            err = max_blk >= min_blk ? ubifs_tnc_remove_range(c, &from, &to) : 0;
            break;
        }
        default:
            err = ubifs_tnc_remove(c, &r->key);
            break;
        }
    }
    if (err)
        return err;
    return accum_size(c, r);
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
    struct replay_state st;
    st.c = c;
    INIT_LIST_HEAD(&st.records);
    st.buf = static_cast<u8 *>(vmalloc(c->leb_size));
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
    /* The newest version of every key wins. */
    list_sort(c, &st.records, replay_entries_cmp);
    {
        struct replay_record *r;
        list_for_each_entry(r, &st.records, list)
        {
            cond_resched();
            err = apply_record(c, r);
            if (err) {
                ubifs_err(c, "cannot replay node at LEB %d:%d, error %d", r->lnum, r->offs, err);
                goto out;
            }
        }
    }
    /* New nodes come after everything on flash. */
    c->last_sqnum = c->max_sqnum;
out:
    while (!list_empty(&st.records)) {
        struct replay_record *r = list_first_entry(&st.records, struct replay_record, list);
        list_del(&r->list);
        if (is_hash_key(&r->key))
            kfree(r->name);
        kfree(r);
    }
    vfree(st.buf);
    kfree(refs);
    c->replaying = 0;
    return err;
}
}
