/* Finding LEBs with the space a user needs: the journal heads, garbage
 * collection and the index commit. The categories in memory answer first,
 * then the uncategorized records, and only then a scan of the LEB
 * properties, which resumes where the last one stopped. A LEB handed out
 * is marked taken until its user gives it back. The LEBs budgeting keeps
 * for the index are not handed to anyone else. */
#include "ubifs.h"

#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/sort.h>

namespace {

struct find_scan_data {
    int min_space;
    int pick_free;
    int lnum;
    int exclude_index;
};

/* Whether a record met by a scan should join the records in memory. */
int valuable(struct ubifs_info *c, const struct ubifs_lprops *lprops)
{
    int n, cat = lprops->flags & LPROPS_CAT_MASK;
    struct ubifs_lpt_heap *heap;

    switch (cat) {
    case LPROPS_DIRTY:
    case LPROPS_DIRTY_IDX:
    case LPROPS_FREE:
        heap = &c->lpt_heaps[cat - 1];
        if (heap->count < heap->capacity)
            return 1;
        if (lprops->free + lprops->dirty >= c->dark_wm)
            return 1;
        return 0;
    case LPROPS_EMPTY:
        n = c->lp_stats.empty_lebs + c->freeable_cnt - c->lp_stats.taken_empty_lebs;
        if (n < c->lsave_cnt)
            return 1;
        return 0;
    case LPROPS_FREEABLE:
    case LPROPS_FRDI_IDX:
        return 1;
    default:
        return 0;
    }
}

int scan_for_dirty_cb(struct ubifs_info *c, const struct ubifs_lprops *lprops, int in_tree, void *arg)
{
    auto *data = static_cast<struct find_scan_data *>(arg);
    int ret = LPT_SCAN_CONTINUE;

    if (lprops->flags & LPROPS_TAKEN)
        return LPT_SCAN_CONTINUE;
    if (!in_tree && valuable(c, lprops))
        ret |= LPT_SCAN_ADD;
    if (lprops->free + lprops->dirty < data->min_space)
        return ret;
    if (data->exclude_index && (lprops->flags & LPROPS_INDEX))
        return ret;
    if (lprops->free + lprops->dirty == c->leb_size) {
        if (!data->pick_free)
            return ret;
    } else if (lprops->dirty < c->dead_wm) {
        return ret;
    }
    data->lnum = lprops->lnum;
    return LPT_SCAN_ADD | LPT_SCAN_STOP;
}

int scan_for_free_cb(struct ubifs_info *c, const struct ubifs_lprops *lprops, int in_tree, void *arg)
{
    auto *data = static_cast<struct find_scan_data *>(arg);
    int ret = LPT_SCAN_CONTINUE;

    if (lprops->flags & LPROPS_TAKEN)
        return LPT_SCAN_CONTINUE;
    if (!in_tree && valuable(c, lprops))
        ret |= LPT_SCAN_ADD;
    if (lprops->flags & LPROPS_INDEX)
        return ret;
    if (lprops->free < data->min_space)
        return ret;
    if (!data->pick_free && lprops->free == c->leb_size)
        return ret;
    /* Such a LEB may be unmapped already, or hold data obsolete only
     * because of nodes still in a write-buffer. */
    if (lprops->free + lprops->dirty == c->leb_size && lprops->dirty > 0)
        return ret;
    data->lnum = lprops->lnum;
    return LPT_SCAN_ADD | LPT_SCAN_STOP;
}

int scan_for_idx_cb(struct ubifs_info *c, const struct ubifs_lprops *lprops, int in_tree, void *arg)
{
    auto *data = static_cast<struct find_scan_data *>(arg);
    int ret = LPT_SCAN_CONTINUE;

    if (lprops->flags & LPROPS_TAKEN)
        return LPT_SCAN_CONTINUE;
    if (!in_tree && valuable(c, lprops))
        ret |= LPT_SCAN_ADD;
    if (lprops->flags & LPROPS_INDEX)
        return ret;
    if (lprops->free + lprops->dirty != c->leb_size)
        return ret;
    data->lnum = lprops->lnum;
    return LPT_SCAN_ADD | LPT_SCAN_STOP;
}

int scan_dirty_idx_cb(struct ubifs_info *c, const struct ubifs_lprops *lprops, int in_tree, void *arg)
{
    auto *data = static_cast<struct find_scan_data *>(arg);
    int ret = LPT_SCAN_CONTINUE;

    if (lprops->flags & LPROPS_TAKEN)
        return LPT_SCAN_CONTINUE;
    if (!in_tree && valuable(c, lprops))
        ret |= LPT_SCAN_ADD;
    if (!(lprops->flags & LPROPS_INDEX))
        return ret;
    if (lprops->free + lprops->dirty < c->min_idx_node_sz)
        return ret;
    data->lnum = lprops->lnum;
    return LPT_SCAN_ADD | LPT_SCAN_STOP;
}

/* The last resort of a finder: a scan of the records from the one after
 * where the last scan stopped. Nothing to scan when every record is in
 * memory: the categories and lists have been searched already. */
const struct ubifs_lprops *scan_lprops(struct ubifs_info *c, ubifs_lpt_scan_callback cb,
                                       struct find_scan_data *data)
{
    if (c->pnodes_in_memory >= c->pnode_cnt)
        return static_cast<const struct ubifs_lprops *>(ERR_PTR(-ENOSPC));
    data->lnum = -1;
    int err = ubifs_lpt_scan_nolock(c, -1, c->lscan_lnum, cb, data);
    if (err)
        return static_cast<const struct ubifs_lprops *>(ERR_PTR(err));
    ubifs_assert(data->lnum >= c->main_first && data->lnum < c->leb_cnt);
    c->lscan_lnum = data->lnum;
    const struct ubifs_lprops *lprops = ubifs_lpt_lookup_dirty(c, data->lnum);
    if (IS_ERR(lprops))
        return lprops;
    ubifs_assert(lprops->lnum == data->lnum);
    ubifs_assert(!(lprops->flags & LPROPS_TAKEN));
    return lprops;
}

const struct ubifs_lprops *scan_for_dirty(struct ubifs_info *c, int min_space, int pick_free, int exclude_index)
{
    const struct ubifs_lprops *lprops;
    struct ubifs_lpt_heap *heap = &c->lpt_heaps[LPROPS_FREE - 1];

    /* A LEB of the free heap is worth collecting only if it is dirty
     * enough. */
    for (int i = 0; i < heap->count; i++) {
        lprops = heap->entries[i];
        if (lprops->free + lprops->dirty < min_space)
            continue;
        if (lprops->dirty < c->dead_wm)
            continue;
        return lprops;
    }
    list_for_each_entry(lprops, &c->uncat_list, list)
    {
        if (lprops->flags & LPROPS_TAKEN)
            continue;
        if (lprops->free + lprops->dirty < min_space)
            continue;
        if (exclude_index && (lprops->flags & LPROPS_INDEX))
            continue;
        if (lprops->dirty < c->dead_wm)
            continue;
        return lprops;
    }
    struct find_scan_data data = {min_space, pick_free, -1, exclude_index};
    lprops = scan_lprops(c, scan_for_dirty_cb, &data);
    if (IS_ERR(lprops))
        return lprops;
    ubifs_assert(lprops->free + lprops->dirty >= min_space);
    ubifs_assert(lprops->dirty >= c->dead_wm ||
                 (pick_free && lprops->free + lprops->dirty == c->leb_size));
    ubifs_assert(!exclude_index || !(lprops->flags & LPROPS_INDEX));
    return lprops;
}

/* Reserved and available LEBs of the index reserve, under space_lock. */
void index_reserve(struct ubifs_info *c, int *rsvd, int *lebs)
{
    int rsvd_idx_lebs = c->budg.min_idx_lebs - c->lp_stats.idx_lebs;
    *rsvd = rsvd_idx_lebs;
    *lebs = c->lp_stats.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lp_stats.taken_empty_lebs;
}

const struct ubifs_lprops *do_find_free_space(struct ubifs_info *c, int min_space, int pick_free, int squeeze)
{
    const struct ubifs_lprops *lprops;
    struct ubifs_lpt_heap *heap;

    if (squeeze) {
        lprops = ubifs_fast_find_free(c);
        if (lprops && lprops->free >= min_space)
            return lprops;
    }
    if (pick_free) {
        lprops = ubifs_fast_find_empty(c);
        if (lprops)
            return lprops;
    }
    if (!squeeze) {
        lprops = ubifs_fast_find_free(c);
        if (lprops && lprops->free >= min_space)
            return lprops;
    }
    /* The dirty heap may hold LEBs with enough free space too. */
    heap = &c->lpt_heaps[LPROPS_DIRTY - 1];
    for (int i = 0; i < heap->count; i++) {
        lprops = heap->entries[i];
        if (lprops->free >= min_space)
            return lprops;
    }
    list_for_each_entry(lprops, &c->uncat_list, list)
    {
        if (lprops->flags & (LPROPS_TAKEN | LPROPS_INDEX))
            continue;
        if (lprops->free >= min_space)
            return lprops;
    }
    struct find_scan_data data = {min_space, pick_free, -1, 0};
    lprops = scan_lprops(c, scan_for_free_cb, &data);
    if (IS_ERR(lprops))
        return lprops;
    ubifs_assert(lprops->free >= min_space);
    ubifs_assert(!(lprops->flags & (LPROPS_TAKEN | LPROPS_INDEX)));
    return lprops;
}

int cmp_dirty_idx(const void *a, const void *b)
{
    const struct ubifs_lprops *lpa = static_cast<const union ubifs_dirty_idx_ent *>(a)->lp;
    const struct ubifs_lprops *lpb = static_cast<const union ubifs_dirty_idx_ent *>(b)->lp;
    return lpa->dirty + lpa->free - lpb->dirty - lpb->free;
}

void swap_dirty_idx(void *a, void *b, int size)
{
    (void)size;
    auto *x = static_cast<union ubifs_dirty_idx_ent *>(a);
    auto *y = static_cast<union ubifs_dirty_idx_ent *>(b);
    union ubifs_dirty_idx_ent t = *x;
    *x = *y;
    *y = t;
}

/* A dirty index LEB from the heap, the lists or a scan. */
int find_dirty_idx_leb(struct ubifs_info *c)
{
    const struct ubifs_lprops *lprops;
    struct ubifs_lpt_heap *heap = &c->lpt_heaps[LPROPS_DIRTY_IDX - 1];
    auto fits = [c](const struct ubifs_lprops *lp) {
        return !(lp->flags & LPROPS_TAKEN) && (lp->flags & LPROPS_INDEX) &&
               lp->free + lp->dirty >= c->min_idx_node_sz;
    };

    for (int i = 0; i < heap->count; i++) {
        lprops = heap->entries[i];
        if (fits(lprops))
            goto found;
    }
    list_for_each_entry(lprops, &c->frdi_idx_list, list)
    {
        if (fits(lprops))
            goto found;
    }
    list_for_each_entry(lprops, &c->uncat_list, list)
    {
        if (fits(lprops))
            goto found;
    }
    {
        struct find_scan_data data = {0, 0, -1, 0};
        lprops = scan_lprops(c, scan_dirty_idx_cb, &data);
        if (IS_ERR(lprops))
            return static_cast<int>(PTR_ERR(lprops));
    }
found:
    ubifs_assert(fits(lprops));
    c->lscan_lnum = lprops->lnum;
    lprops = ubifs_lpt_lookup_dirty(c, lprops->lnum);
    if (IS_ERR(lprops))
        return static_cast<int>(PTR_ERR(lprops));
    ubifs_assert(fits(lprops));
    lprops = ubifs_change_lp(c, lprops, LPROPS_NC, LPROPS_NC, lprops->flags | LPROPS_TAKEN, 0);
    if (IS_ERR(lprops))
        return static_cast<int>(PTR_ERR(lprops));
    return lprops->lnum;
}

/* The saved dirty index LEBs, dirtiest first. */
int get_idx_gc_leb_saved(struct ubifs_info *c)
{
    while (c->dirty_idx_lnums.count) {
        int lnum = static_cast<int>(c->dirty_idx_lnums.entries[--c->dirty_idx_lnums.count].lnum);
        const struct ubifs_lprops *lp = ubifs_lpt_lookup(c, lnum);
        if (IS_ERR(lp))
            return static_cast<int>(PTR_ERR(lp));
        if ((lp->flags & LPROPS_TAKEN) || !(lp->flags & LPROPS_INDEX))
            continue;
        lp = ubifs_change_lp(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
        if (IS_ERR(lp))
            return static_cast<int>(PTR_ERR(lp));
        ubifs_assert(lp->flags & LPROPS_TAKEN);
        ubifs_assert(lp->flags & LPROPS_INDEX);
        return lnum;
    }
    return -ENOSPC;
}

}  // namespace

extern "C" {

int ubifs_find_dirty_leb(struct ubifs_info *c, struct ubifs_lprops *ret_lp, int min_space, int pick_free)
{
    int err = 0, sum, exclude_index = pick_free == 2 ? 1 : 0;
    const struct ubifs_lprops *lp = nullptr, *idx_lp = nullptr;
    struct ubifs_lpt_heap *heap, *idx_heap;

    if (!ubifs_lpt_writable(c))
        return -ENOSPC;
    mutex_lock(&c->lp_mutex);

    if (pick_free) {
        int rsvd, lebs;
        {
            vx::spin_guard g(c->space_lock);
            index_reserve(c, &rsvd, &lebs);
        }
        /* While the index reserve holds, the index may not take LEBs. */
        if (rsvd >= 0)
            exclude_index = 1;
        if (rsvd < 0)
            rsvd = 0;
        if (rsvd < lebs) {
            lp = ubifs_fast_find_empty(c);
            if (lp)
                goto found;
            lp = ubifs_fast_find_freeable(c);
            if (lp)
                goto found;
        } else {
            /* The empty and freeable LEBs belong to the index. */
            pick_free = 0;
        }
    } else {
        vx::spin_guard g(c->space_lock);
        exclude_index = c->budg.min_idx_lebs >= c->lp_stats.idx_lebs;
    }

    heap = &c->lpt_heaps[LPROPS_DIRTY - 1];
    idx_heap = &c->lpt_heaps[LPROPS_DIRTY_IDX - 1];
    if (idx_heap->count && !exclude_index) {
        idx_lp = idx_heap->entries[0];
        sum = idx_lp->free + idx_lp->dirty;
        /* Collecting an index LEB only pays when the commit that follows
         * gets at least half a LEB back. */
        if (sum < min_space || sum < c->half_leb_size)
            idx_lp = nullptr;
    }
    if (heap->count) {
        lp = heap->entries[0];
        if (lp->dirty + lp->free < min_space)
            lp = nullptr;
    }
    if (idx_lp && lp) {
        if (idx_lp->free + idx_lp->dirty >= lp->free + lp->dirty)
            lp = idx_lp;
    } else if (idx_lp && !lp) {
        lp = idx_lp;
    }
    if (lp) {
        ubifs_assert(lp->free + lp->dirty >= c->dead_wm);
        goto found;
    }

    lp = scan_for_dirty(c, min_space, pick_free, exclude_index);
    if (IS_ERR(lp)) {
        err = static_cast<int>(PTR_ERR(lp));
        goto out;
    }
    ubifs_assert(lp->dirty >= c->dead_wm || (pick_free && lp->free + lp->dirty == c->leb_size));

found:
    lp = ubifs_change_lp(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_TAKEN, 0);
    if (IS_ERR(lp)) {
        err = static_cast<int>(PTR_ERR(lp));
        goto out;
    }
    memcpy(ret_lp, lp, sizeof(struct ubifs_lprops));
out:
    ubifs_release_lprops(c);
    return err;
}

int ubifs_find_free_space(struct ubifs_info *c, int min_space, int *offs, int squeeze)
{
    const struct ubifs_lprops *lprops;
    int lebs, rsvd_idx_lebs, pick_free = 0, err, lnum, flags;

    if (!ubifs_lpt_writable(c))
        return -ENOSPC;
    mutex_lock(&c->lp_mutex);
    {
        vx::spin_guard g(c->space_lock);
        index_reserve(c, &rsvd_idx_lebs, &lebs);
        if (rsvd_idx_lebs < 0)
            rsvd_idx_lebs = 0;
        if (rsvd_idx_lebs < lebs && c->lp_stats.empty_lebs - c->lp_stats.taken_empty_lebs > 0) {
            pick_free = 1;
            /* Budgeting reads the statistics without lp_mutex: count the
             * LEB as taken at once. */
            c->lp_stats.taken_empty_lebs += 1;
        }
    }

    lprops = do_find_free_space(c, min_space, pick_free, squeeze);
    if (IS_ERR(lprops)) {
        err = static_cast<int>(PTR_ERR(lprops));
        goto out;
    }
    lnum = lprops->lnum;
    flags = lprops->flags | LPROPS_TAKEN;
    lprops = ubifs_change_lp(c, lprops, LPROPS_NC, LPROPS_NC, flags, 0);
    if (IS_ERR(lprops)) {
        err = static_cast<int>(PTR_ERR(lprops));
        goto out;
    }
    if (pick_free) {
        vx::spin_guard g(c->space_lock);
        c->lp_stats.taken_empty_lebs -= 1;
    }
    *offs = c->leb_size - lprops->free;
    ubifs_release_lprops(c);

    if (*offs == 0) {
        /* An empty LEB may not have been unmapped after an unclean
         * unmount, and a freeable one never is. */
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
    }
    ubifs_assert(*offs <= c->leb_size - min_space);
    return lnum;

out:
    if (pick_free) {
        vx::spin_guard g(c->space_lock);
        c->lp_stats.taken_empty_lebs -= 1;
    }
    ubifs_release_lprops(c);
    return err;
}

int ubifs_find_free_leb_for_idx(struct ubifs_info *c)
{
    const struct ubifs_lprops *lprops;
    int lnum = -1, err, flags;

    if (!ubifs_lpt_writable(c))
        return -ENOSPC;
    mutex_lock(&c->lp_mutex);
    lprops = ubifs_fast_find_empty(c);
    if (!lprops) {
        lprops = ubifs_fast_find_freeable(c);
        if (!lprops) {
            /* Freeable LEBs may hide among the uncategorized records: the
             * LPT does not say which LEBs are freeable. */
            if (c->categorized_cnt != c->main_lebs ||
                c->lp_stats.empty_lebs - c->lp_stats.taken_empty_lebs > 0) {
                ubifs_assert(c->freeable_cnt == 0);
                struct find_scan_data data = {0, 0, -1, 0};
                lprops = scan_lprops(c, scan_for_idx_cb, &data);
                if (!IS_ERR(lprops)) {
                    ubifs_assert(lprops->free + lprops->dirty == c->leb_size);
                    ubifs_assert(!(lprops->flags & (LPROPS_TAKEN | LPROPS_INDEX)));
                }
            } else {
                lprops = static_cast<const struct ubifs_lprops *>(ERR_PTR(-ENOSPC));
            }
            if (IS_ERR(lprops)) {
                err = static_cast<int>(PTR_ERR(lprops));
                goto out;
            }
        }
    }
    lnum = lprops->lnum;
    flags = lprops->flags | LPROPS_TAKEN | LPROPS_INDEX;
    lprops = ubifs_change_lp(c, lprops, c->leb_size, 0, flags, 0);
    if (IS_ERR(lprops)) {
        err = static_cast<int>(PTR_ERR(lprops));
        goto out;
    }
    ubifs_release_lprops(c);

    /* It may hold old data from before it was emptied. */
    err = ubifs_leb_unmap(c, lnum);
    if (err) {
        (void)ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN | LPROPS_INDEX, 0);
        return err;
    }
    return lnum;

out:
    ubifs_release_lprops(c);
    return err;
}

int ubifs_save_dirty_idx_lnums(struct ubifs_info *c)
{
    if (!ubifs_lpt_writable(c))
        return 0;
    mutex_lock(&c->lp_mutex);
    struct ubifs_lpt_heap *heap = &c->lpt_heaps[LPROPS_DIRTY_IDX - 1];
    int n = heap->count;
    if (n > c->dirty_idx_lnums.capacity)
        n = c->dirty_idx_lnums.capacity;
    for (int i = 0; i < n; i++)
        c->dirty_idx_lnums.entries[i].lp = heap->entries[i];
    c->dirty_idx_lnums.count = n;
    sort(c->dirty_idx_lnums.entries, n, sizeof(union ubifs_dirty_idx_ent), cmp_dirty_idx, swap_dirty_idx);
    for (int i = 0; i < n; i++)
        c->dirty_idx_lnums.entries[i].lnum = c->dirty_idx_lnums.entries[i].lp->lnum;
    ubifs_release_lprops(c);
    return 0;
}

int ubifs_find_dirty_idx_leb(struct ubifs_info *c)
{
    if (!ubifs_lpt_writable(c))
        return -ENOSPC;
    mutex_lock(&c->lp_mutex);
    int err = get_idx_gc_leb_saved(c);
    if (err == -ENOSPC)
        err = find_dirty_idx_leb(c);
    if (err == -ENOSPC) {
        /* An index LEB GC emptied, due to be unmapped after the commit,
         * is needed now. */
        int lnum = ubifs_get_idx_gc_leb(c);
        if (lnum >= 0) {
            const struct ubifs_lprops *lp = ubifs_lpt_lookup_dirty(c, lnum);
            if (IS_ERR(lp)) {
                err = static_cast<int>(PTR_ERR(lp));
            } else {
                lp = ubifs_change_lp(c, lp, LPROPS_NC, LPROPS_NC, lp->flags | LPROPS_INDEX, -1);
                err = IS_ERR(lp) ? static_cast<int>(PTR_ERR(lp)) : lnum;
            }
        } else {
            err = lnum;
        }
    }
    ubifs_release_lprops(c);
    return err;
}
}
