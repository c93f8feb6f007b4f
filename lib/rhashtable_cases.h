/* Cases of the resizable hash table shared by the in-kernel test cases and
 * the host tests. Each case reports through CHECK(cond), which the includer
 * defines, and returns nothing. */
#pragma once

#include <vexlo/rhashtable.h>

namespace rht_cases {

struct item {
    u32 key;
    struct rhash_head node;
    bool in;
};

inline rhashtable_params item_params(bool shrink)
{
    rhashtable_params p = {};
    p.key_len = sizeof(u32);
    p.key_offset = offsetof(item, key);
    p.head_offset = offsetof(item, node);
    p.automatic_shrinking = shrink;
    return p;
}

inline u32 next_rand(u32 &s)
{
    s = s * 1103515245u + 12345u;
    return s >> 8;
}

inline unsigned int count_all(rhashtable *ht)
{
    unsigned int n = 0;
    for (bucket_table *t = ht->tbl; t; t = t->future_tbl)
        for (unsigned int i = 0; i < t->size; i++)
            for (rhash_head *he = t->buckets[i]; !rht_is_a_nulls(he); he = he->next)
                n++;
    return n;
}

/* Every chain ends in its own bucket's marker, and every object hashes to
 * the bucket it is in. */
inline bool chains_sound(rhashtable *ht)
{
    for (bucket_table *t = ht->tbl; t; t = t->future_tbl)
        for (unsigned int i = 0; i < t->size; i++) {
            rhash_head *he = t->buckets[i];
            for (; !rht_is_a_nulls(he); he = he->next)
                if (head_hashfn(ht, t, he) != i)
                    return false;
            if ((unsigned long)he != rht_marker(ht, i))
                return false;
        }
    return true;
}

/* Random keyed inserts, removals and lookups over a pool of items, checked
 * against the pool's own membership after every step; the phases fill and
 * drain so the table grows and shrinks on the way. */
template <typename Check>
void property_case(Check check, item *pool, unsigned int npool, unsigned int steps, u32 seed)
{
    rhashtable ht;
    rhashtable_params p = item_params(true);
    check(rhashtable_init(&ht, &p) == 0, "init");
    for (unsigned int i = 0; i < npool; i++) {
        pool[i].key = i * 7919u;
        pool[i].in = false;
    }
    u32 s = seed;
    unsigned int members = 0, largest = 0;
    bool shrank = false, pending_seen = false;
    bool held = false;
    for (unsigned int step = 0; step < steps; step++) {
        /* Now and then the background work is held off (a bottom-half
         * section) for a stretch, so operations meet pending tables. */
        if (step % 256 == 0) {
            bool hold = next_rand(s) % 3 == 0;
            if (hold && !held) {
                local_bh_disable();
                /* A rehash with a fresh seed, left pending. */
                int err = rhashtable_insert_rehash(&ht);
                check(err == 0 || err == -EBUSY, "rehash set up");
            }
            if (!hold && held)
                local_bh_enable();
            held = hold;
        }
        /* Outside the held stretches the background work gets its turn. */
        if (!held && step % 16 == 0)
            flush_work(&ht.run_work);
        bool filling = (step / (steps / 4)) % 2 == 0;
        item *it = &pool[next_rand(s) % npool];
        unsigned int op = next_rand(s) % 10;
        if (op < (filling ? 8u : 2u)) {
            int err = rhashtable_lookup_insert_fast(&ht, &it->node, p);
            /* With the work held, a full pending table refuses more. */
            bool refused = held && err == -EBUSY;
            check(refused || err == (it->in ? -EEXIST : 0), "insert result");
            if (!err) {
                it->in = true;
                members++;
            }
        } else {
            int err = rhashtable_remove_fast(&ht, &it->node, p);
            check(err == (it->in ? 0 : -ENOENT), "remove result");
            if (!err) {
                it->in = false;
                members--;
            }
        }
        u32 probe = pool[next_rand(s) % npool].key;
        item *want = &pool[probe / 7919u];
        check(rhashtable_lookup_fast(&ht, &probe, p) == (want->in ? want : nullptr), "lookup");
        check((unsigned int)atomic_read(&ht.nelems) == members, "count");
        if (ht.tbl->future_tbl)
            pending_seen = true;
        if (ht.tbl->size > largest)
            largest = ht.tbl->size;
        if (ht.tbl->size < largest)
            shrank = true;
    }
    if (held)
        local_bh_enable();
    flush_work(&ht.run_work);
    check(count_all(&ht) == members, "objects in chains");
    check(chains_sound(&ht), "chains");
    for (unsigned int i = 0; i < npool; i++) {
        u32 k = pool[i].key;
        check(rhashtable_lookup_fast(&ht, &k, p) == (pool[i].in ? &pool[i] : nullptr), "final lookup");
    }
    check(largest > 64, "grew");
    check(shrank, "shrank");
    check(pending_seen, "met a pending table");
    rhashtable_destroy(&ht);
}

/* The 49th object queues the grow to 128 buckets; removing down to 30 of
 * them shrinks to 64 (the power of two at or above 45). Keyed inserts of a
 * present key fail also while a rehash is pending (work held off by a
 * bottom-half section). */
template <typename Check>
void grow_shrink_case(Check check, item *pool)
{
    rhashtable ht;
    rhashtable_params p = item_params(true);
    check(rhashtable_init(&ht, &p) == 0, "init");
    check(ht.tbl->size == 64, "first size");
    for (unsigned int i = 0; i < 49; i++) {
        pool[i].key = i;
        check(rhashtable_insert_fast(&ht, &pool[i].node, p) == 0, "insert");
        if (i == 47)
            check(ht.tbl->size == 64 && !work_pending(&ht.run_work), "48 stays");
    }
    flush_work(&ht.run_work);
    check(ht.tbl->size == 128 && !ht.tbl->future_tbl, "grown to 128");
    check(count_all(&ht) == 49 && chains_sound(&ht), "all moved");

    /* Hold the work off and set up a rehash by hand. */
    local_bh_disable();
    check(rhashtable_insert_rehash(&ht) == 0 && ht.tbl->future_tbl, "same-size rehash attached");
    check(rhashtable_insert_rehash(&ht) == -EBUSY, "second rehash refused");
    pool[49].key = 3;
    check(rhashtable_lookup_insert_fast(&ht, &pool[49].node, p) == -EEXIST, "duplicate during rehash");
    pool[49].key = 49;
    check(rhashtable_lookup_insert_fast(&ht, &pool[49].node, p) == 0, "insert during rehash");
    check(rhashtable_lookup_fast(&ht, &pool[49].key, p) == &pool[49], "found in the new table");
    local_bh_enable();
    flush_work(&ht.run_work);
    check(!ht.tbl->future_tbl && count_all(&ht) == 50 && chains_sound(&ht), "rehash done");

    for (unsigned int i = 0; i < 20; i++)
        check(rhashtable_remove_fast(&ht, &pool[i].node, p) == 0, "remove");
    flush_work(&ht.run_work);
    check(ht.tbl->size == 64, "shrunk to 64");
    check(count_all(&ht) == 30 && chains_sound(&ht), "30 left");
    rhashtable_destroy(&ht);
}

/* max_size 64: the table stays at 64 buckets and the 129th insert meets
 * the default element limit. */
template <typename Check>
void limit_case(Check check, item *pool)
{
    rhashtable ht;
    rhashtable_params p = item_params(false);
    p.max_size = 64;
    p.insecure_elasticity = true;
    check(rhashtable_init(&ht, &p) == 0, "init");
    check(ht.p.insecure_max_entries == 128, "default limit");
    for (unsigned int i = 0; i < 129; i++) {
        pool[i].key = i;
        int err = rhashtable_insert_fast(&ht, &pool[i].node, p);
        check(err == (i < 128 ? 0 : -E2BIG), "insert under the limit");
        flush_work(&ht.run_work);
        check(ht.tbl->size == 64, "never grows");
    }
    rhashtable_destroy(&ht);
}

/* A walk stopped across a completed rehash restarts with -EAGAIN; a walk
 * that reaches the end of a table with a pending future table continues
 * there after -EAGAIN. Every object is seen. */
template <typename Check>
void walk_case(Check check, item *pool)
{
    rhashtable ht;
    rhashtable_params p = item_params(false);
    check(rhashtable_init(&ht, &p) == 0, "init");
    for (unsigned int i = 0; i < 40; i++) {
        pool[i].key = i;
        pool[i].in = false;
        check(rhashtable_insert_fast(&ht, &pool[i].node, p) == 0, "insert");
    }
    rhashtable_iter iter;
    check(rhashtable_walk_init(&ht, &iter) == 0, "walk init");
    check(rhashtable_walk_start(&iter) == 0, "start");
    check(rhashtable_walk_next(&iter) != nullptr, "first object");
    rhashtable_walk_stop(&iter);
    for (unsigned int i = 40; i < 60; i++) {
        pool[i].key = i;
        check(rhashtable_insert_fast(&ht, &pool[i].node, p) == 0, "insert");
    }
    flush_work(&ht.run_work);
    check(ht.tbl->size == 128, "grown");
    check(rhashtable_walk_start(&iter) == -EAGAIN, "restart after rehash");
    unsigned int seen = 0;
    for (void *o; (o = rhashtable_walk_next(&iter));) {
        check(!IS_ERR(o), "no error");
        if (!IS_ERR(o) && !static_cast<item *>(o)->in) {
            static_cast<item *>(o)->in = true;
            seen++;
        }
    }
    rhashtable_walk_stop(&iter);
    check(seen == 60, "every object once");

    /* A pending table at the end of the walk. */
    local_bh_disable();
    check(rhashtable_insert_rehash(&ht) == 0, "rehash attached");
    check(rhashtable_walk_start(&iter) == -EAGAIN, "a finished walk starts over");
    void *o;
    while ((o = rhashtable_walk_next(&iter)) && !IS_ERR(o))
        ;
    check(PTR_ERR(o) == -EAGAIN && iter.walker->tbl == ht.tbl->future_tbl, "moved to the new table");
    rhashtable_walk_stop(&iter);
    local_bh_enable();
    flush_work(&ht.run_work);
    rhashtable_walk_exit(&iter);
    rhashtable_destroy(&ht);
}

inline u32 word_hash(const void *data, u32 len, u32 seed) { return jhash(data, len, seed); }
inline int item_cmp(rhashtable_compare_arg *arg, const void *obj)
{
    return *(const u32 *)arg->key != static_cast<const item *>(obj)->key;
}

/* Set-up checks: refused parameter sets and the default hash choice. */
template <typename Check>
void init_case(Check check)
{
    struct {
        u32 key_len, nulls_base, nelem_hint, min_size;
        bool obj_hash, obj_cmp;
        int err;
        rht_hashfn_t fn;
        unsigned int ht_key_len, size;
    } const rows[] = {
        {0, 0, 0, 0, false, false, -EINVAL, nullptr, 0, 0},
        {4, 0, 0, 0, true, false, -EINVAL, nullptr, 0, 0},
        {4, 1, 0, 0, false, false, -EINVAL, nullptr, 0, 0},
        {4, (1u << 27) - 1, 0, 0, false, false, -EINVAL, nullptr, 0, 0},
        {6, 0, 0, 0, false, false, 0, jhash, 6, 64},
        {8, 1u << 27, 0, 0, false, false, 0, rhashtable_jhash2, 2, 64},
        {4, 0, 100, 0, false, false, 0, rhashtable_jhash2, 1, 256},
        {4, 0, 3, 16, false, false, 0, rhashtable_jhash2, 1, 16},
        {0, 0, 0, 0, true, true, 0, nullptr, 0, 64},
    };
    for (const auto &r : rows) {
        rhashtable ht;
        rhashtable_params p = {};
        p.key_len = r.key_len;
        p.nulls_base = r.nulls_base;
        p.nelem_hint = r.nelem_hint;
        p.min_size = r.min_size;
        if (r.obj_hash)
            p.obj_hashfn = word_hash;
        if (r.obj_cmp)
            p.obj_cmpfn = item_cmp;
        int err = rhashtable_init(&ht, &p);
        check(err == r.err, "init result");
        if (err)
            continue;
        if (r.fn)
            check(ht.p.hashfn == r.fn && ht.key_len == r.ht_key_len, "hash choice");
        check(ht.tbl->size == r.size, "first size");
        check((unsigned long)ht.tbl->buckets[5] == (((unsigned long)(r.nulls_base + 5) << 1) | 1),
              "end marker");
        rhashtable_destroy(&ht);
    }
}

} // namespace rht_cases
