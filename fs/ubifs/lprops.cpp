/* LEB properties of the main area kept in memory: the free and dirty
 * space and the flags of every LEB, loaded from the LPT at mount, changed
 * by the journal, the index and garbage collection, and written back by
 * the LPT commit. The records are sorted into categories (three bounded
 * heaps and four lists) so that the space finders and GC find a suitable
 * LEB without looking at every record, and the overall statistics
 * budgeting relies on are kept up to date with every change. */
#include "ubifs.h"

#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/vmalloc.h>

namespace {

/* The key a heap of category cat sorts by. */
int get_heap_comp_val(const struct ubifs_lprops *lprops, int cat)
{
    switch (cat) {
    case LPROPS_FREE:
        return lprops->free;
    case LPROPS_DIRTY_IDX:
        return lprops->free + lprops->dirty;
    default:
        return lprops->dirty;
    }
}

bool chk_lprops_on(const struct ubifs_info *c)
{
    return ubifs_dbg.chk_gen || ubifs_dbg.chk_lprops || (c->dbg && (c->dbg->chk_gen || c->dbg->chk_lprops));
}

void heap_swap(struct ubifs_lpt_heap *heap, int a, int b)
{
    struct ubifs_lprops *t = heap->entries[a];
    heap->entries[a] = heap->entries[b];
    heap->entries[b] = t;
    heap->entries[a]->hpos = a;
    heap->entries[b]->hpos = b;
}

void move_up_lpt_heap(struct ubifs_lpt_heap *heap, struct ubifs_lprops *lprops, int cat)
{
    int hpos = lprops->hpos;
    if (!hpos)
        return;
    int val1 = get_heap_comp_val(lprops, cat);
    while (hpos) {
        int ppos = (hpos - 1) / 2;
        if (get_heap_comp_val(heap->entries[ppos], cat) >= val1)
            return;
        heap_swap(heap, ppos, hpos);
        hpos = ppos;
    }
}

/* Restores the heap order after the key of the record changed. */
void adjust_lpt_heap(struct ubifs_lpt_heap *heap, struct ubifs_lprops *lprops, int hpos, int cat)
{
    int val1 = get_heap_comp_val(lprops, cat);
    if (hpos) {
        int ppos = (hpos - 1) / 2;
        if (get_heap_comp_val(heap->entries[ppos], cat) < val1) {
            move_up_lpt_heap(heap, lprops, cat);
            return;
        }
    }
    for (;;) {
        int cpos = hpos * 2 + 1;
        if (cpos >= heap->count)
            return;
        int val2 = get_heap_comp_val(heap->entries[cpos], cat);
        if (val1 < val2) {
            if (cpos + 1 < heap->count) {
                int val3 = get_heap_comp_val(heap->entries[cpos + 1], cat);
                if (val3 > val2)
                    cpos += 1;
            }
            heap_swap(heap, cpos, hpos);
            hpos = cpos;
            continue;
        }
        cpos += 1;
        if (cpos >= heap->count)
            return;
        int val3 = get_heap_comp_val(heap->entries[cpos], cat);
        if (val1 < val3) {
            heap_swap(heap, cpos, hpos);
            hpos = cpos;
            continue;
        }
        return;
    }
}

/* Adds to a heap; returns false when the heap is full and the record's
 * key is not above the one it would replace. A full heap gives up an
 * entry of its lower levels, picked cheaply from the record's address. */
bool add_to_lpt_heap(struct ubifs_info *c, struct ubifs_lprops *lprops, int cat)
{
    struct ubifs_lpt_heap *heap = &c->lpt_heaps[cat - 1];
    if (heap->count >= heap->capacity) {
        const int b = LPT_HEAP_SZ / 2 - 1;
        int cpos = static_cast<int>((reinterpret_cast<uintptr_t>(lprops) >> 4) & b) + b;
        ubifs_assert(cpos >= b && cpos < LPT_HEAP_SZ && cpos < heap->count);
        int val1 = get_heap_comp_val(lprops, cat);
        int val2 = get_heap_comp_val(heap->entries[cpos], cat);
        if (val1 > val2) {
            struct ubifs_lprops *lp = heap->entries[cpos];
            lp->flags &= ~LPROPS_CAT_MASK;
            lp->flags |= LPROPS_UNCAT;
            list_add(&lp->list, &c->uncat_list);
            lprops->hpos = cpos;
            heap->entries[cpos] = lprops;
            move_up_lpt_heap(heap, lprops, cat);
            dbg_check_heap(c, heap, cat, lprops->hpos);
            return true;
        }
        dbg_check_heap(c, heap, cat, -1);
        return false;
    }
    lprops->hpos = heap->count++;
    heap->entries[lprops->hpos] = lprops;
    move_up_lpt_heap(heap, lprops, cat);
    dbg_check_heap(c, heap, cat, lprops->hpos);
    return true;
}

void remove_from_lpt_heap(struct ubifs_info *c, struct ubifs_lprops *lprops, int cat)
{
    struct ubifs_lpt_heap *heap = &c->lpt_heaps[cat - 1];
    int hpos = lprops->hpos;
    ubifs_assert(hpos >= 0 && hpos < heap->count);
    ubifs_assert(heap->entries[hpos] == lprops);
    heap->count -= 1;
    if (hpos < heap->count) {
        heap->entries[hpos] = heap->entries[heap->count];
        heap->entries[hpos]->hpos = hpos;
        adjust_lpt_heap(heap, heap->entries[hpos], hpos, cat);
    }
    dbg_check_heap(c, heap, cat, -1);
}

void lpt_heap_replace(struct ubifs_info *c, struct ubifs_lprops *new_lprops, int cat)
{
    struct ubifs_lpt_heap *heap = &c->lpt_heaps[cat - 1];
    heap->entries[new_lprops->hpos] = new_lprops;
}

bool is_lprops_dirty(const struct ubifs_info *c, const struct ubifs_lprops *lprops)
{
    /* A record may be changed in place only when its pnode is already
     * dirty and not being written by a running commit. */
    int pos = (lprops->lnum - c->main_first) & (UBIFS_LPT_FANOUT - 1);
    const char *first = reinterpret_cast<const char *>(lprops - pos);
    auto *pnode = reinterpret_cast<const struct ubifs_pnode *>(first - __builtin_offsetof(struct ubifs_pnode, lprops));
    return !test_bit(CNODE_COW, &pnode->flags) && test_bit(CNODE_DIRTY, &pnode->flags);
}

/* The statistics' share of one record: dead or dark, and used space. */
void stats_account(struct ubifs_info *c, const struct ubifs_lprops *lp, int sign)
{
    if ((lp->flags & LPROPS_TAKEN) && lp->free == c->leb_size)
        c->lp_stats.taken_empty_lebs += sign;
    if (!(lp->flags & LPROPS_INDEX)) {
        int old_spc = lp->free + lp->dirty;
        if (old_spc < c->dead_wm)
            c->lp_stats.total_dead += sign * old_spc;
        else
            c->lp_stats.total_dark += sign * ubifs_calc_dark(c, old_spc);
        c->lp_stats.total_used += sign * (c->leb_size - old_spc);
    }
}

}  // namespace

extern "C" {

int ubifs_categorize_lprops(const struct ubifs_info *c, const struct ubifs_lprops *lprops)
{
    if (lprops->flags & LPROPS_TAKEN)
        return LPROPS_UNCAT;
    if (lprops->free == c->leb_size) {
        ubifs_assert(!(lprops->flags & LPROPS_INDEX));
        return LPROPS_EMPTY;
    }
    if (lprops->free + lprops->dirty == c->leb_size)
        return lprops->flags & LPROPS_INDEX ? LPROPS_FRDI_IDX : LPROPS_FREEABLE;
    if (lprops->flags & LPROPS_INDEX)
        return lprops->dirty + lprops->free >= c->min_idx_node_sz ? LPROPS_DIRTY_IDX : LPROPS_UNCAT;
    if (lprops->dirty >= c->dead_wm && lprops->dirty > lprops->free)
        return LPROPS_DIRTY;
    if (lprops->free > 0)
        return LPROPS_FREE;
    return LPROPS_UNCAT;
}

/* Space below the dark watermark may not hold a whole node. */
int ubifs_calc_dark(const struct ubifs_info *c, int spc)
{
    ubifs_assert(!(spc & 7));
    if (spc < c->dark_wm)
        return spc;
    if (spc - c->dark_wm < MIN_WRITE_SZ)
        return spc - MIN_WRITE_SZ;
    return c->dark_wm;
}

void ubifs_add_to_cat(struct ubifs_info *c, struct ubifs_lprops *lprops, int cat)
{
    switch (cat) {
    case LPROPS_DIRTY:
    case LPROPS_DIRTY_IDX:
    case LPROPS_FREE:
        if (add_to_lpt_heap(c, lprops, cat))
            break;
        cat = LPROPS_UNCAT;
        [[fallthrough]];
    case LPROPS_UNCAT:
        list_add(&lprops->list, &c->uncat_list);
        break;
    case LPROPS_EMPTY:
        list_add(&lprops->list, &c->empty_list);
        break;
    case LPROPS_FREEABLE:
        list_add(&lprops->list, &c->freeable_list);
        c->freeable_cnt += 1;
        break;
    case LPROPS_FRDI_IDX:
        list_add(&lprops->list, &c->frdi_idx_list);
        break;
    default:
        ubifs_assert(0);
    }
    lprops->flags &= ~LPROPS_CAT_MASK;
    lprops->flags |= cat;
    c->categorized_cnt += 1;
    ubifs_assert(c->categorized_cnt <= c->main_lebs);
}

void ubifs_remove_from_cat(struct ubifs_info *c, struct ubifs_lprops *lprops, int cat)
{
    switch (cat) {
    case LPROPS_DIRTY:
    case LPROPS_DIRTY_IDX:
    case LPROPS_FREE:
        remove_from_lpt_heap(c, lprops, cat);
        break;
    case LPROPS_FREEABLE:
        c->freeable_cnt -= 1;
        ubifs_assert(c->freeable_cnt >= 0);
        [[fallthrough]];
    case LPROPS_UNCAT:
    case LPROPS_EMPTY:
    case LPROPS_FRDI_IDX:
        ubifs_assert(!list_empty(&lprops->list));
        list_del(&lprops->list);
        break;
    default:
        ubifs_assert(0);
    }
    c->categorized_cnt -= 1;
    ubifs_assert(c->categorized_cnt >= 0);
}

void ubifs_replace_cat(struct ubifs_info *c, struct ubifs_lprops *old_lprops, struct ubifs_lprops *new_lprops)
{
    int cat = new_lprops->flags & LPROPS_CAT_MASK;
    switch (cat) {
    case LPROPS_DIRTY:
    case LPROPS_DIRTY_IDX:
    case LPROPS_FREE:
        lpt_heap_replace(c, new_lprops, cat);
        break;
    case LPROPS_UNCAT: /* uncategorized records are listed too */
    case LPROPS_EMPTY:
    case LPROPS_FREEABLE:
    case LPROPS_FRDI_IDX:
        list_replace(&old_lprops->list, &new_lprops->list);
        break;
    default:
        ubifs_assert(0);
    }
}

void ubifs_ensure_cat(struct ubifs_info *c, struct ubifs_lprops *lprops)
{
    int cat = lprops->flags & LPROPS_CAT_MASK;
    if (cat != LPROPS_UNCAT)
        return;
    cat = ubifs_categorize_lprops(c, lprops);
    if (cat == LPROPS_UNCAT)
        return;
    ubifs_remove_from_cat(c, lprops, LPROPS_UNCAT);
    ubifs_add_to_cat(c, lprops, cat);
}

const struct ubifs_lprops *ubifs_change_lp(struct ubifs_info *c, const struct ubifs_lprops *lp, int free, int dirty,
                                           int flags, int idx_gc_cnt)
{
    auto *lprops = const_cast<struct ubifs_lprops *>(lp);

    ubifs_assert(mutex_is_locked(&c->lp_mutex));
    ubifs_assert(c->lp_stats.empty_lebs >= 0 && c->lp_stats.empty_lebs <= c->main_lebs);
    ubifs_assert(c->freeable_cnt >= 0 && c->freeable_cnt <= c->main_lebs);
    ubifs_assert(c->lp_stats.taken_empty_lebs >= 0 && c->lp_stats.taken_empty_lebs <= c->lp_stats.empty_lebs);
    ubifs_assert(!(c->lp_stats.total_free & 7) && !(c->lp_stats.total_dirty & 7));
    ubifs_assert(!(c->lp_stats.total_dead & 7) && !(c->lp_stats.total_dark & 7));
    ubifs_assert(!(c->lp_stats.total_used & 7));
    ubifs_assert(free == LPROPS_NC || free >= 0);
    ubifs_assert(dirty == LPROPS_NC || dirty >= 0);

    if (!is_lprops_dirty(c, lprops)) {
        lprops = ubifs_lpt_lookup_dirty(c, lprops->lnum);
        if (IS_ERR(lprops))
            return lprops;
    } else {
        ubifs_assert(lprops == ubifs_lpt_lookup_dirty(c, lprops->lnum));
    }
    ubifs_assert(!(lprops->free & 7) && !(lprops->dirty & 7));

    vx::spin_guard g(c->space_lock);
    stats_account(c, lprops, -1);
    if (free != LPROPS_NC) {
        free = UBIFS_ALIGN(free, 8);
        c->lp_stats.total_free += free - lprops->free;
        if (free == c->leb_size) {
            if (lprops->free != c->leb_size)
                c->lp_stats.empty_lebs += 1;
        } else if (lprops->free == c->leb_size) {
            c->lp_stats.empty_lebs -= 1;
        }
        lprops->free = free;
    }
    if (dirty != LPROPS_NC) {
        dirty = UBIFS_ALIGN(dirty, 8);
        c->lp_stats.total_dirty += dirty - lprops->dirty;
        lprops->dirty = dirty;
    }
    if (flags != LPROPS_NC) {
        if ((lprops->flags & LPROPS_INDEX) && !(flags & LPROPS_INDEX))
            c->lp_stats.idx_lebs -= 1;
        else if (!(lprops->flags & LPROPS_INDEX) && (flags & LPROPS_INDEX))
            c->lp_stats.idx_lebs += 1;
        lprops->flags = flags;
    }
    stats_account(c, lprops, 1);

    int old_cat = lprops->flags & LPROPS_CAT_MASK;
    int new_cat = ubifs_categorize_lprops(c, lprops);
    if (old_cat == new_cat) {
        if (new_cat == LPROPS_DIRTY || new_cat == LPROPS_DIRTY_IDX || new_cat == LPROPS_FREE)
            adjust_lpt_heap(&c->lpt_heaps[new_cat - 1], lprops, lprops->hpos, new_cat);
    } else {
        ubifs_remove_from_cat(c, lprops, old_cat);
        ubifs_add_to_cat(c, lprops, new_cat);
    }
    c->idx_gc_cnt += idx_gc_cnt;
    return lprops;
}

/* Checks made whenever a user of the LEB properties lets them go. */
void ubifs_release_lprops(struct ubifs_info *c)
{
    ubifs_assert(mutex_is_locked(&c->lp_mutex));
    ubifs_assert(c->lp_stats.empty_lebs >= 0 && c->lp_stats.empty_lebs <= c->main_lebs);
    mutex_unlock(&c->lp_mutex);
}

void ubifs_get_lp_stats(struct ubifs_info *c, struct ubifs_lp_stats *lst)
{
    vx::spin_guard g(c->space_lock);
    *lst = c->lp_stats;
}

int ubifs_change_one_lp(struct ubifs_info *c, int lnum, int free, int dirty, int flags_set, int flags_clean,
                        int idx_gc_cnt)
{
    if (!ubifs_lpt_loaded(c))
        return 0;
    int err = 0;
    mutex_lock(&c->lp_mutex);
    const struct ubifs_lprops *lp = ubifs_lpt_lookup_dirty(c, lnum);
    if (IS_ERR(lp)) {
        err = static_cast<int>(PTR_ERR(lp));
    } else {
        int flags = (lp->flags | flags_set) & ~flags_clean;
        lp = ubifs_change_lp(c, lp, free, dirty, flags, idx_gc_cnt);
        if (IS_ERR(lp))
            err = static_cast<int>(PTR_ERR(lp));
    }
    ubifs_release_lprops(c);
    if (err)
        ubifs_err(c, "cannot change properties of LEB %d, error %d", lnum, err);
    return err;
}

/* As ubifs_change_one_lp, but dirty is added to the LEB's dirty space. */
int ubifs_update_one_lp(struct ubifs_info *c, int lnum, int free, int dirty, int flags_set, int flags_clean)
{
    if (!ubifs_lpt_loaded(c))
        return 0;
    int err = 0;
    mutex_lock(&c->lp_mutex);
    const struct ubifs_lprops *lp = ubifs_lpt_lookup_dirty(c, lnum);
    if (IS_ERR(lp)) {
        err = static_cast<int>(PTR_ERR(lp));
    } else {
        int flags = (lp->flags | flags_set) & ~flags_clean;
        lp = ubifs_change_lp(c, lp, free, lp->dirty + dirty, flags, 0);
        if (IS_ERR(lp))
            err = static_cast<int>(PTR_ERR(lp));
    }
    ubifs_release_lprops(c);
    if (err)
        ubifs_err(c, "cannot update properties of LEB %d, error %d", lnum, err);
    return err;
}

int ubifs_read_one_lp(struct ubifs_info *c, int lnum, struct ubifs_lprops *lp)
{
    int err = 0;
    mutex_lock(&c->lp_mutex);
    const struct ubifs_lprops *lpp = ubifs_lpt_lookup(c, lnum);
    if (IS_ERR(lpp))
        err = static_cast<int>(PTR_ERR(lpp));
    else
        memcpy(lp, lpp, sizeof(*lp));
    ubifs_release_lprops(c);
    if (err)
        ubifs_err(c, "cannot read properties of LEB %d, error %d", lnum, err);
    return err;
}

const struct ubifs_lprops *ubifs_fast_find_free(struct ubifs_info *c)
{
    ubifs_assert(mutex_is_locked(&c->lp_mutex));
    struct ubifs_lpt_heap *heap = &c->lpt_heaps[LPROPS_FREE - 1];
    if (heap->count == 0)
        return nullptr;
    const struct ubifs_lprops *lprops = heap->entries[0];
    ubifs_assert(!(lprops->flags & LPROPS_TAKEN));
    ubifs_assert(!(lprops->flags & LPROPS_INDEX));
    return lprops;
}

const struct ubifs_lprops *ubifs_fast_find_empty(struct ubifs_info *c)
{
    ubifs_assert(mutex_is_locked(&c->lp_mutex));
    if (list_empty(&c->empty_list))
        return nullptr;
    const auto *lprops = list_first_entry(&c->empty_list, struct ubifs_lprops, list);
    ubifs_assert(!(lprops->flags & LPROPS_TAKEN));
    ubifs_assert(!(lprops->flags & LPROPS_INDEX));
    ubifs_assert(lprops->free == c->leb_size);
    return lprops;
}

const struct ubifs_lprops *ubifs_fast_find_freeable(struct ubifs_info *c)
{
    ubifs_assert(mutex_is_locked(&c->lp_mutex));
    if (list_empty(&c->freeable_list))
        return nullptr;
    const auto *lprops = list_first_entry(&c->freeable_list, struct ubifs_lprops, list);
    ubifs_assert(!(lprops->flags & LPROPS_TAKEN));
    ubifs_assert(!(lprops->flags & LPROPS_INDEX));
    ubifs_assert(lprops->free + lprops->dirty == c->leb_size);
    ubifs_assert(c->freeable_cnt > 0);
    return lprops;
}

const struct ubifs_lprops *ubifs_fast_find_frdi_idx(struct ubifs_info *c)
{
    ubifs_assert(mutex_is_locked(&c->lp_mutex));
    if (list_empty(&c->frdi_idx_list))
        return nullptr;
    const auto *lprops = list_first_entry(&c->frdi_idx_list, struct ubifs_lprops, list);
    ubifs_assert(!(lprops->flags & LPROPS_TAKEN));
    ubifs_assert(lprops->flags & LPROPS_INDEX);
    ubifs_assert(lprops->free + lprops->dirty == c->leb_size);
    return lprops;
}

/* ---- self-checks ---- */

int dbg_check_cats(struct ubifs_info *c)
{
    if (!chk_lprops_on(c))
        return 0;
    struct ubifs_lprops *lprops;
    list_for_each_entry(lprops, &c->empty_list, list)
    {
        if (lprops->free != c->leb_size) {
            ubifs_err(c, "non-empty LEB %d on empty list (free %d dirty %d flags %d)", lprops->lnum, lprops->free,
                      lprops->dirty, lprops->flags);
            return -EINVAL;
        }
        if (lprops->flags & LPROPS_TAKEN) {
            ubifs_err(c, "taken LEB %d on empty list (free %d dirty %d flags %d)", lprops->lnum, lprops->free,
                      lprops->dirty, lprops->flags);
            return -EINVAL;
        }
    }
    int i = 0;
    list_for_each_entry(lprops, &c->freeable_list, list)
    {
        if (lprops->free + lprops->dirty != c->leb_size) {
            ubifs_err(c, "non-freeable LEB %d on freeable list (free %d dirty %d flags %d)", lprops->lnum,
                      lprops->free, lprops->dirty, lprops->flags);
            return -EINVAL;
        }
        if (lprops->flags & LPROPS_TAKEN) {
            ubifs_err(c, "taken LEB %d on freeable list (free %d dirty %d flags %d)", lprops->lnum, lprops->free,
                      lprops->dirty, lprops->flags);
            return -EINVAL;
        }
        i += 1;
    }
    if (i != c->freeable_cnt) {
        ubifs_err(c, "freeable list count %d expected %d", i, c->freeable_cnt);
        return -EINVAL;
    }
    i = 0;
    struct list_head *pos;
    list_for_each(pos, &c->idx_gc_list) i += 1;
    if (i != c->idx_gc_cnt) {
        ubifs_err(c, "idx_gc list count %d expected %d", i, c->idx_gc_cnt);
        return -EINVAL;
    }
    list_for_each_entry(lprops, &c->frdi_idx_list, list)
    {
        if (lprops->free + lprops->dirty != c->leb_size) {
            ubifs_err(c, "non-freeable LEB %d on frdi_idx list (free %d dirty %d flags %d)", lprops->lnum,
                      lprops->free, lprops->dirty, lprops->flags);
            return -EINVAL;
        }
        if (lprops->flags & LPROPS_TAKEN) {
            ubifs_err(c, "taken LEB %d on frdi_idx list (free %d dirty %d flags %d)", lprops->lnum, lprops->free,
                      lprops->dirty, lprops->flags);
            return -EINVAL;
        }
        if (!(lprops->flags & LPROPS_INDEX)) {
            ubifs_err(c, "non-index LEB %d on frdi_idx list (free %d dirty %d flags %d)", lprops->lnum,
                      lprops->free, lprops->dirty, lprops->flags);
            return -EINVAL;
        }
    }
    for (int cat = 1; cat <= LPROPS_HEAP_CNT; cat++) {
        struct ubifs_lpt_heap *heap = &c->lpt_heaps[cat - 1];
        for (i = 0; i < heap->count; i++) {
            lprops = heap->entries[i];
            if (!lprops) {
                ubifs_err(c, "null ptr in LPT heap cat %d", cat);
                return -EINVAL;
            }
            if (lprops->hpos != i) {
                ubifs_err(c, "bad ptr in LPT heap cat %d", cat);
                return -EINVAL;
            }
            if (lprops->flags & LPROPS_TAKEN) {
                ubifs_err(c, "taken LEB in LPT heap cat %d", cat);
                return -EINVAL;
            }
        }
    }
    return 0;
}

void dbg_check_heap(struct ubifs_info *c, struct ubifs_lpt_heap *heap, int cat, int add_pos)
{
    if (!chk_lprops_on(c))
        return;
    int i = 0, j, err = 0;
    for (i = 0; i < heap->count; i++) {
        struct ubifs_lprops *lprops = heap->entries[i];
        if ((lprops->flags & LPROPS_CAT_MASK) != cat && i != add_pos) {
            err = 1;
            goto out;
        }
        if (lprops->hpos != i) {
            err = 2;
            goto out;
        }
        {
            struct ubifs_lprops *lp = ubifs_lpt_lookup(c, lprops->lnum);
            if (IS_ERR(lp)) {
                err = 3;
                goto out;
            }
            if (lprops != lp) {
                ubifs_err(c, "lprops %zx lp %zx lprops->lnum %d lp->lnum %d",
                          reinterpret_cast<size_t>(lprops), reinterpret_cast<size_t>(lp), lprops->lnum, lp->lnum);
                err = 4;
                goto out;
            }
        }
        for (j = 0; j < i; j++) {
            struct ubifs_lprops *lp = heap->entries[j];
            if (lp == lprops) {
                err = 5;
                goto out;
            }
            if (lp->lnum == lprops->lnum) {
                err = 6;
                goto out;
            }
        }
    }
out:
    if (err) {
        ubifs_err(c, "failed cat %d hpos %d err %d", cat, i, err);
        dump_stack();
        ubifs_dump_heap(c, heap, cat);
    }
}

}  // extern "C"

namespace {

struct scan_check_data {
    struct ubifs_lp_stats lst;
    int err;
};

/* Recomputes one LEB's accounting from what is on flash. */
int scan_check_cb(struct ubifs_info *c, const struct ubifs_lprops *lp, int in_tree, void *arg)
{
    auto *data = static_cast<struct scan_check_data *>(arg);
    struct ubifs_lp_stats *lst = &data->lst;
    struct ubifs_scan_leb *sleb;
    struct ubifs_scan_node *snod;
    int cat, lnum = lp->lnum, is_idx = 0, used = 0, free, dirty, ret;
    void *buf = nullptr;

    cat = lp->flags & LPROPS_CAT_MASK;
    if (cat != LPROPS_UNCAT) {
        cat = ubifs_categorize_lprops(c, lp);
        if (cat != (lp->flags & LPROPS_CAT_MASK)) {
            ubifs_err(c, "bad LEB category %d expected %d", lp->flags & LPROPS_CAT_MASK, cat);
            data->err = -EINVAL;
            goto out;
        }
    }
    if (in_tree) {
        int found = 0;
        struct ubifs_lprops *lprops;
        struct list_head *list = nullptr;
        switch (cat) {
        case LPROPS_EMPTY:
            list = &c->empty_list;
            break;
        case LPROPS_FREEABLE:
            list = &c->freeable_list;
            break;
        case LPROPS_FRDI_IDX:
            list = &c->frdi_idx_list;
            break;
        case LPROPS_UNCAT:
            list = &c->uncat_list;
            break;
        }
        if (list) {
            list_for_each_entry(lprops, list, list)
            {
                if (lprops == lp) {
                    found = 1;
                    break;
                }
            }
            if (!found) {
                ubifs_err(c, "bad LPT list (category %d)", cat);
                data->err = -EINVAL;
                goto out;
            }
        }
    }
    if (in_tree && cat > 0 && cat <= LPROPS_HEAP_CNT) {
        struct ubifs_lpt_heap *heap = &c->lpt_heaps[cat - 1];
        if (lp->hpos < 0 || lp->hpos >= heap->count || lp != heap->entries[lp->hpos] ||
            lp->lnum != heap->entries[lp->hpos]->lnum) {
            ubifs_err(c, "bad LPT heap (category %d)", cat);
            data->err = -EINVAL;
            goto out;
        }
    }

    buf = vmalloc(c->leb_size);
    if (!buf) {
        data->err = -ENOMEM;
        goto out;
    }
    /* After an unclean unmount empty and freeable LEBs may hold garbage:
     * they are not read. */
    if (lp->free == c->leb_size) {
        lst->empty_lebs += 1;
        lst->total_free += c->leb_size;
        lst->total_dark += ubifs_calc_dark(c, c->leb_size);
        goto out_free;
    }
    if (lp->free + lp->dirty == c->leb_size && !(lp->flags & LPROPS_INDEX)) {
        lst->total_free += lp->free;
        lst->total_dirty += lp->dirty;
        lst->total_dark += ubifs_calc_dark(c, c->leb_size);
        goto out_free;
    }

    sleb = ubifs_scan(c, lnum, 0, buf, 0);
    if (IS_ERR(sleb)) {
        ret = static_cast<int>(PTR_ERR(sleb));
        if (ret == -EUCLEAN) {
            /* lp_mutex is held here: the one LEB, not all of them. */
            ubifs_dump_lprop(c, lp);
            ubifs_dump_budg(c, &c->budg);
        }
        data->err = ret;
        goto out_free;
    }
    is_idx = -1;
    list_for_each_entry(snod, &sleb->nodes, list)
    {
        int found, level = 0;
        union ubifs_key key;

        cond_resched();
        if (is_idx == -1)
            is_idx = snod->type == UBIFS_IDX_NODE ? 1 : 0;
        if (is_idx && snod->type != UBIFS_IDX_NODE) {
            ubifs_err(c, "indexing node in data LEB %d:%d", lnum, snod->offs);
            goto out_destroy;
        }
        if (snod->type == UBIFS_IDX_NODE) {
            auto *idx = static_cast<struct ubifs_idx_node *>(snod->node);
            key_read(reinterpret_cast<struct ubifs_branch *>(idx->branches)->key, &key);
            level = idx->level;
        } else {
            key = snod->key;
        }
        found = ubifs_tnc_has_node(c, &key, level, lnum, snod->offs, is_idx);
        if (found) {
            if (found < 0)
                goto out_destroy;
            used += UBIFS_ALIGN(snod->len, 8);
        }
    }
    free = c->leb_size - sleb->endpt;
    dirty = sleb->endpt - used;
    if (free > c->leb_size || free < 0 || dirty > c->leb_size || dirty < 0) {
        ubifs_err(c, "bad calculated accounting for LEB %d: free %d, dirty %d", lnum, free, dirty);
        goto out_destroy;
    }
    if (lp->free + lp->dirty == c->leb_size && free + dirty == c->leb_size) {
        if ((is_idx && !(lp->flags & LPROPS_INDEX)) || (!is_idx && free == c->leb_size) ||
            lp->free == c->leb_size) {
            /* Empty and freeable LEBs may hold index nodes of an
             * unfinished commit, or old data when not unmapped. */
            free = lp->free;
            dirty = lp->dirty;
            is_idx = 0;
        }
    }
    if (is_idx && lp->free + lp->dirty == free + dirty && lnum != c->ihead_lnum) {
        /* An index LEB's free space may differ after an unclean
         * unmount. */
        free = lp->free;
        dirty = lp->dirty;
    }
    if (lp->free != free || lp->dirty != dirty)
        goto out_print;
    if (is_idx && !(lp->flags & LPROPS_INDEX)) {
        if (free == c->leb_size) {
            is_idx = 0;
        } else {
            ubifs_err(c, "indexing node without indexing flag");
            goto out_print;
        }
    }
    if (!is_idx && (lp->flags & LPROPS_INDEX)) {
        ubifs_err(c, "data node with indexing flag");
        goto out_print;
    }
    if (free == c->leb_size)
        lst->empty_lebs += 1;
    if (is_idx)
        lst->idx_lebs += 1;
    if (!(lp->flags & LPROPS_INDEX))
        lst->total_used += c->leb_size - free - dirty;
    lst->total_free += free;
    lst->total_dirty += dirty;
    if (!(lp->flags & LPROPS_INDEX)) {
        int spc = free + dirty;
        if (spc < c->dead_wm)
            lst->total_dead += spc;
        else
            lst->total_dark += ubifs_calc_dark(c, spc);
    }
    ubifs_scan_destroy(sleb);
    vfree(buf);
    return LPT_SCAN_CONTINUE;

out_print:
    ubifs_err(c, "bad accounting of LEB %d: free %d, dirty %d flags %#x, should be free %d, dirty %d", lnum,
              lp->free, lp->dirty, lp->flags, free, dirty);
    ubifs_dump_leb(c, lnum);
out_destroy:
    ubifs_scan_destroy(sleb);
    data->err = -EINVAL;
out_free:
    vfree(buf);
    if (data->err)
        return LPT_SCAN_STOP;
    return LPT_SCAN_CONTINUE;
out:
    return LPT_SCAN_STOP;
}

}  // namespace

extern "C" {

int dbg_check_lprops(struct ubifs_info *c)
{
    if (!(ubifs_dbg.chk_lprops || (c->dbg && c->dbg->chk_lprops)) || !ubifs_lpt_writable(c))
        return 0;
    /* The flash must hold everything accounted. */
    int err = ubifs_sync_all_wbufs(c);
    if (err)
        return err;
    struct scan_check_data data = {};
    {
        vx::mutex_guard g(c->lp_mutex);
        err = ubifs_lpt_scan_nolock(c, c->main_first, c->leb_cnt - 1, scan_check_cb, &data);
    }
    if (err && err != -ENOSPC)
        return err;
    if (data.err)
        return data.err;
    const struct ubifs_lp_stats *lst = &data.lst;
    struct ubifs_lp_stats cur;
    ubifs_get_lp_stats(c, &cur);
    if (lst->empty_lebs != cur.empty_lebs || lst->idx_lebs != cur.idx_lebs || lst->total_free != cur.total_free ||
        lst->total_dirty != cur.total_dirty || lst->total_used != cur.total_used) {
        ubifs_err(c, "bad overall accounting");
        ubifs_err(c, "calculated: empty_lebs %d, idx_lebs %d, total_free %lld, total_dirty %lld, total_used %lld",
                  lst->empty_lebs, lst->idx_lebs, lst->total_free, lst->total_dirty, lst->total_used);
        ubifs_err(c,
                  "read from lprops: empty_lebs %d, idx_lebs %d, total_free %lld, total_dirty %lld, total_used %lld",
                  cur.empty_lebs, cur.idx_lebs, cur.total_free, cur.total_dirty, cur.total_used);
        return -EINVAL;
    }
    if (lst->total_dead != cur.total_dead || lst->total_dark != cur.total_dark) {
        ubifs_err(c, "bad dead/dark space accounting");
        ubifs_err(c, "calculated: total_dead %lld, total_dark %lld", lst->total_dead, lst->total_dark);
        ubifs_err(c, "read from lprops: total_dead %lld, total_dark %lld", cur.total_dead, cur.total_dark);
        return -EINVAL;
    }
    return dbg_check_cats(c);
}

/* ---- dumps ---- */

void ubifs_dump_lprop(const struct ubifs_info *c, const struct ubifs_lprops *lp)
{
    int spc = lp->free + lp->dirty, cat = lp->flags & LPROPS_CAT_MASK;
    int dark = 0, dead = 0;
    char line[320];
    int n;
    if (spc < c->dead_wm)
        dead = spc;
    else
        dark = ubifs_calc_dark(c, spc);
    if (lp->flags & LPROPS_INDEX)
        n = snprintf(line, sizeof(line), "LEB %-7d free %-8d dirty %-8d used %-8d free + dirty %-8d flags %#x (",
                     lp->lnum, lp->free, lp->dirty, c->leb_size - spc, spc, lp->flags);
    else
        n = snprintf(line, sizeof(line),
                     "LEB %-7d free %-8d dirty %-8d used %-8d free + dirty %-8d dark %-4d dead %-4d nodes fit %-3d "
                     "flags %#-4x (",
                     lp->lnum, lp->free, lp->dirty, c->leb_size - spc, spc, dark, dead, spc / UBIFS_MAX_NODE_SZ,
                     lp->flags);
    auto add = [&](const char *fmt, const char *arg) {
        if (n < static_cast<int>(sizeof(line)))
            n += snprintf(line + n, sizeof(line) - n, fmt, arg);
    };
    if (lp->flags & LPROPS_TAKEN) {
        add("%s", lp->flags & LPROPS_INDEX ? "index, taken" : "taken");
    } else if (lp->flags & LPROPS_INDEX) {
        add("%s", cat == LPROPS_DIRTY_IDX ? "dirty index" : cat == LPROPS_FRDI_IDX ? "freeable index" : "index");
    } else {
        const char *name;
        switch (cat) {
        case LPROPS_UNCAT: name = "not categorized"; break;
        case LPROPS_DIRTY: name = "dirty"; break;
        case LPROPS_FREE: name = "free"; break;
        case LPROPS_EMPTY: name = "empty"; break;
        case LPROPS_FREEABLE: name = "freeable"; break;
        default: name = nullptr; break;
        }
        if (name)
            add("%s", name);
    }
    auto *cc = const_cast<struct ubifs_info *>(c);
    struct ubifs_bud *bud = lp->lnum ? ubifs_search_bud(cc, lp->lnum) : nullptr;
    if (bud) {
        bool head = false;
        for (int i = 0; c->jheads && i < c->jhead_cnt; i++) {
            if (c->jheads[i].wbuf.lnum == lp->lnum) {
                add(", jhead %s", dbg_jhead(i));
                head = true;
            }
        }
        if (!head)
            add(", bud of jhead %s", dbg_jhead(bud->jhead));
    }
    if (lp->lnum == c->gc_lnum)
        add("%s", ", GC LEB");
    printk(KERN_ERR "%s)\n", line);
}

void ubifs_dump_lprops(struct ubifs_info *c)
{
    struct ubifs_lp_stats lst;
    printk(KERN_ERR "(pid %d) start dumping LEB properties\n", current->pid);
    ubifs_get_lp_stats(c, &lst);
    ubifs_dump_lstats(&lst);
    for (int lnum = c->main_first; c->ltab && lnum < c->leb_cnt; lnum++) {
        struct ubifs_lprops lp;
        if (ubifs_read_one_lp(c, lnum, &lp)) {
            ubifs_err(c, "cannot read lprops for LEB %d", lnum);
            continue;
        }
        ubifs_dump_lprop(c, &lp);
    }
    printk(KERN_ERR "(pid %d) finish dumping LEB properties\n", current->pid);
}

void ubifs_dump_heap(struct ubifs_info *c, struct ubifs_lpt_heap *heap, int cat)
{
    printk(KERN_ERR "(pid %d) start dumping heap cat %d (%d elements)\n", current->pid, cat, heap->count);
    for (int i = 0; i < heap->count; i++) {
        const struct ubifs_lprops *lprops = heap->entries[i];
        printk(KERN_ERR "\t%d. LEB %d hpos %d free %d dirty %d flags %d\n", i, lprops->lnum, lprops->hpos,
               lprops->free, lprops->dirty, lprops->flags);
    }
    printk(KERN_ERR "(pid %d) finish dumping heap\n", current->pid);
}

/* ---- statistics ---- */

/* The statistics as the last commit left them, which is what the tree on
 * flash describes. */
void ubifs_lprops_stats_from_master(struct ubifs_info *c)
{
    const struct ubifs_mst_node *m = c->mst_node;
    vx::spin_guard g(c->space_lock);
    c->lp_stats.empty_lebs = static_cast<int>(m->empty_lebs);
    c->lp_stats.idx_lebs = static_cast<int>(m->idx_lebs);
    c->lp_stats.taken_empty_lebs = 0;
    c->lp_stats.total_free = static_cast<long long>(m->total_free);
    c->lp_stats.total_dirty = static_cast<long long>(m->total_dirty);
    c->lp_stats.total_used = static_cast<long long>(m->total_used);
    c->lp_stats.total_dead = static_cast<long long>(m->total_dead);
    c->lp_stats.total_dark = static_cast<long long>(m->total_dark);
}
}
