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

/* One bud named by the log, in log order. */
struct bud_entry {
    struct list_head list;
    struct ubifs_bud *bud;
    unsigned long long sqnum;
    int free, dirty; /* the LEB's free space and the bud's dirty space */
};

/* Whether bud is the last its head wrote to: no later bud of the
 * replay's list (which is in log order) belongs to its head, or the only
 * later one is still empty (the head moved on, but the power went before
 * anything reached the new LEB). The heads' own bud lists are not used:
 * a read-only mount keeps none. */
bool is_last_bud(struct ubifs_info *c, struct bud_entry *b, struct list_head *buds)
{
    struct ubifs_bud *next = nullptr;
    for (struct list_head *p = b->list.next; p != buds; p = p->next) {
        struct ubifs_bud *later = list_entry(p, struct bud_entry, list)->bud;
        if (later->jhead != b->bud->jhead)
            continue;
        if (next)
            return false;
        next = later;
    }
    if (!next)
        return true;
    u32 first = 0;
    if (next->start >= c->leb_size || ubifs_leb_read(c, next->lnum, &first, next->start, 4, 1))
        return false;
    return first == 0xFFFFFFFFu;
}

/* The nodes of LEB lnum from offs: on a mount after a power cut the end
 * of the last bud of a head may be damaged and is repaired (or,
 * read-only, noted for the remount); every other bud must scan cleanly. */
struct ubifs_scan_leb *scan_bud(struct ubifs_info *c, u8 *buf, int lnum, int offs, int jhead, bool last)
{
    if (c->need_recovery && last)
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
int replay_bud(struct replay_state *st, struct bud_entry *b, struct list_head *buds)
{
    struct ubifs_bud *bud = b->bud;
    struct ubifs_info *c = st->c;
    int lnum = bud->lnum, offs = bud->start, jhead = bud->jhead;
    int used = 0, err = 0;
    /* A head referenced at the very end of its LEB wrote nothing there. */
    struct ubifs_scan_leb *sleb;
    struct ubifs_scan_node *snod;

    if (offs < c->leb_size) {
        sleb = scan_bud(c, st->buf, lnum, offs, jhead, is_last_bud(c, b, buds));
    } else {
        sleb = static_cast<struct ubifs_scan_leb *>(kzalloc(sizeof(struct ubifs_scan_leb), GFP_NOFS));
        if (!sleb)
            return -ENOMEM;
        sleb->lnum = lnum;
        INIT_LIST_HEAD(&sleb->nodes);
        sleb->endpt = offs;
    }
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
    /* What lies between the bud's start and its end and is not a live
     * node (padding, removals) is dirty; the rest of the LEB is free. */
    ubifs_assert(endpt - offs >= used);
    ubifs_assert(endpt % c->min_io_size == 0);
    b->dirty = endpt - offs - used;
    b->free = c->leb_size - endpt;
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
    int free;
    {
        mutex_lock(&c->lp_mutex);
        const struct ubifs_lprops *lp = ubifs_lpt_lookup_dirty(c, c->ihead_lnum);
        if (!IS_ERR(lp)) {
            free = lp->free;
            lp = ubifs_change_lp(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
        }
        ubifs_release_lprops(c);
        if (IS_ERR(lp))
            return static_cast<int>(PTR_ERR(lp));
    }
    if (c->ihead_offs != c->leb_size - free) {
        ubifs_err(c, "bad index head LEB %d:%d", c->ihead_lnum, c->ihead_offs);
        return -EINVAL;
    }
    return 0;
}

/* The space of every bud as the replay found it, once the index holds
 * every replayed change (which counted the nodes each change made garbage
 * as dirt of their LEBs), and each head placed at the end of its last
 * bud, so that it goes on writing there. */
static int set_buds_lprops(struct ubifs_info *c, struct list_head *buds)
{
    struct bud_entry *b;
    list_for_each_entry(b, buds, list)
    {
        struct ubifs_bud *bud = b->bud;
        mutex_lock(&c->lp_mutex);
        const struct ubifs_lprops *lp = ubifs_lpt_lookup_dirty(c, bud->lnum);
        if (IS_ERR(lp)) {
            ubifs_release_lprops(c);
            return static_cast<int>(PTR_ERR(lp));
        }
        int dirty = lp->dirty;
        if (bud->start == 0 && (lp->free != c->leb_size || lp->dirty != 0)) {
            /* The LEB was emptied by garbage collection after the last
             * commit and became a bud afresh: its recorded space is from
             * before, and the replay has just counted everything that
             * was written there then as dirty. None of it is on flash. */
            dirty -= c->leb_size - lp->free;
        }
        lp = ubifs_change_lp(c, lp, b->free, dirty + b->dirty, lp->flags | LPROPS_TAKEN, 0);
        ubifs_release_lprops(c);
        if (IS_ERR(lp))
            return static_cast<int>(PTR_ERR(lp));
        /* A read-only mount has no heads: its remount replays again. */
        if (c->jheads) {
            struct ubifs_wbuf *wbuf = &c->jheads[bud->jhead].wbuf;
            int err = ubifs_wbuf_seek_nolock(wbuf, bud->lnum, c->leb_size - b->free);
            if (err)
                return err;
        }
    }
    return 0;
}

/* Checks a reference node of the log: 1 if it names a bud already known
 * from an earlier reference of the same head (a commit names every head's
 * bud again), 0 if it is new, -EINVAL if it is bad. */
static int validate_ref(struct ubifs_info *c, const struct ubifs_ref_node *ref)
{
    int lnum = static_cast<int>(ref->lnum);
    unsigned int offs = ref->offs, jhead = ref->jhead;

    /* A head at the end of its LEB is referenced with the LEB's size. */
    if (jhead >= static_cast<unsigned int>(c->jhead_cnt) || lnum >= c->leb_cnt || lnum < c->main_first ||
        offs > static_cast<unsigned int>(c->leb_size) || (offs & (c->min_io_size - 1)))
        return -EINVAL;
    struct ubifs_bud *bud = ubifs_search_bud(c, lnum);
    if (bud) {
        if (static_cast<unsigned int>(bud->jhead) == jhead && static_cast<unsigned int>(bud->start) <= offs)
            return 1;
        ubifs_err(c, "bud at LEB %d:%d was already referred", lnum, offs);
        return -EINVAL;
    }
    return 0;
}

/* Registers the bud a reference names. */
static int add_replay_bud(struct ubifs_info *c, struct list_head *buds, int lnum, int offs, int jhead,
                          unsigned long long sqnum)
{
    auto *bud = static_cast<struct ubifs_bud *>(kmalloc(sizeof(struct ubifs_bud), GFP_KERNEL));
    if (!bud)
        return -ENOMEM;
    auto *b = static_cast<struct bud_entry *>(kmalloc(sizeof(struct bud_entry), GFP_KERNEL));
    if (!b) {
        kfree(bud);
        return -ENOMEM;
    }
    bud->lnum = lnum;
    bud->start = offs;
    bud->jhead = jhead;
    ubifs_add_bud(c, bud);
    b->bud = bud;
    b->sqnum = sqnum;
    list_add_tail(&b->list, buds);
    return 0;
}

/* Replays one LEB of the log: registers the buds its references name.
 * 1 at the end of the log, 0 to go on, or an error. */
static int replay_log_leb(struct ubifs_info *c, int lnum, void *sbuf, struct list_head *buds)
{
    struct ubifs_scan_node *snod;
    int err = 0;

    struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, sbuf, c->need_recovery);
    if (IS_ERR(sleb)) {
        if (PTR_ERR(sleb) != -EUCLEAN || !c->need_recovery)
            return static_cast<int>(PTR_ERR(sleb));
        /* Only the log's last LEB can have been cut by a power loss. */
        sleb = ubifs_recover_log_leb(c, lnum, 0, sbuf);
        if (IS_ERR(sleb))
            return static_cast<int>(PTR_ERR(sleb));
    }
    if (sleb->nodes_cnt == 0) {
        err = 1;
        goto out;
    }
    snod = list_first_entry(&sleb->nodes, struct ubifs_scan_node, list);
    if (c->commit_start_sqnum == 0) {
        /* The log's tail: it starts with the last commit's start. */
        if (snod->type != UBIFS_CS_NODE) {
            ubifs_err(c, "first log node at LEB %d:%d is not CS node", lnum, snod->offs);
            goto out_dump;
        }
        auto *cs = static_cast<const struct ubifs_cs_node *>(snod->node);
        if (cs->cmt_no != c->cmt_no) {
            ubifs_err(c, "first CS node at LEB %d:%d has wrong commit number %llu expected %llu", lnum,
                      snod->offs, static_cast<unsigned long long>(cs->cmt_no),
                      static_cast<unsigned long long>(c->cmt_no));
            goto out_dump;
        }
        c->commit_start_sqnum = snod->sqnum;
    }
    if (snod->sqnum < c->commit_start_sqnum) {
        /* Committed log data of an unmapped LEB never written again. */
        err = 1;
        goto out;
    }
    if (snod->offs != 0) {
        ubifs_err(c, "first node is not at zero offset");
        goto out_dump;
    }
    list_for_each_entry(snod, &sleb->nodes, list)
    {
        cond_resched();
        if (snod->sqnum >= SQNUM_LIMIT) {
            ubifs_err(c, "file system's life ended");
            goto out_dump;
        }
        if (snod->sqnum < c->commit_start_sqnum) {
            ubifs_err(c, "bad sqnum %llu, commit sqnum %llu", static_cast<unsigned long long>(snod->sqnum),
                      static_cast<unsigned long long>(c->commit_start_sqnum));
            goto out_dump;
        }
        if (snod->sqnum > c->max_sqnum)
            c->max_sqnum = snod->sqnum;
        switch (snod->type) {
        case UBIFS_REF_NODE: {
            auto *ref = static_cast<const struct ubifs_ref_node *>(snod->node);
            err = validate_ref(c, ref);
            if (err == 1) {
                err = 0;
                break;
            }
            if (err)
                goto out_dump;
            err = add_replay_bud(c, buds, static_cast<int>(ref->lnum), static_cast<int>(ref->offs),
                                 static_cast<int>(ref->jhead), snod->sqnum);
            if (err)
                goto out;
            break;
        }
        case UBIFS_CS_NODE:
            /* A commit that started and never wrote its master node. */
            if (snod->offs != 0) {
                ubifs_err(c, "unexpected node in log");
                goto out_dump;
            }
            break;
        default:
            ubifs_err(c, "unexpected node in log");
            goto out_dump;
        }
    }
    if (sleb->endpt || c->log_head_offs >= c->leb_size) {
        c->log_head_lnum = lnum;
        c->log_head_offs = UBIFS_ALIGN(sleb->endpt, c->min_io_size);
    }
    err = !sleb->endpt;
out:
    ubifs_scan_destroy(sleb);
    return err;

out_dump:
    ubifs_err(c, "log error detected while replaying the log at LEB %d:%d", lnum, snod->offs);
    ubifs_dump_node(c, snod->node, c->leb_size - snod->offs);
    ubifs_scan_destroy(sleb);
    return -EINVAL;
}

int ubifs_replay_journal(struct ubifs_info *c)
{
    int err = take_ihead(c);
    if (err)
        return err;
    struct replay_state st;
    st.c = c;
    INIT_LIST_HEAD(&st.records);
    st.buf = static_cast<u8 *>(vmalloc(c->leb_size));
    if (!st.buf)
        return -ENOMEM;
    LIST_HEAD(buds);
    int lnum = c->lhead_lnum;
    unsigned long long prev_sqnum = 0;

    c->replaying = 1;
    c->commit_start_sqnum = 0;
    c->log_tail_lnum = c->log_head_lnum = lnum;
    c->log_head_offs = 0;
    /* The log from its tail: a commit-start node, then bud references. */
    for (;;) {
        err = replay_log_leb(c, lnum, st.buf, &buds);
        if (err == 1) {
            if (lnum != c->log_head_lnum)
                break;
            ubifs_err(c, "no UBIFS nodes found at the log head LEB %d:%d, possibly corrupted", lnum, 0);
            err = -EINVAL;
        }
        if (err)
            goto out;
        lnum = lnum + 1 > c->log_last ? UBIFS_LOG_LNUM : lnum + 1;
        if (lnum == c->log_tail_lnum)
            break;
    }
    err = 0;

    {
        struct bud_entry *b;
        list_for_each_entry(b, &buds, list)
        {
            ubifs_assert(b->sqnum > prev_sqnum);
            prev_sqnum = b->sqnum;
            err = replay_bud(&st, b, &buds);
            if (err)
                goto out;
        }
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
    err = set_buds_lprops(c, &buds);
    if (err)
        goto out;
    /* Every znode the replay dirtied is written by the next commit. */
    c->budg.uncommitted_idx = static_cast<long long>(c->dirty_zn_cnt) * c->max_idx_node_sz;
    ubifs_assert(c->bud_bytes <= c->max_bud_bytes || c->need_recovery);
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
    while (!list_empty(&buds)) {
        struct bud_entry *b = list_first_entry(&buds, struct bud_entry, list);
        list_del(&b->list);
        kfree(b);
    }
    vfree(st.buf);
    c->replaying = 0;
    return err;
}
}
