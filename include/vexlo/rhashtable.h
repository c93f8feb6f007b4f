/* Resizable hash table. Readers search under RCU without locks; writers
 * change a chain under its bucket lock; the table grows and shrinks in the
 * background by rehashing into a new bucket table hung from the current
 * one (future_tbl) while lookups, inserts and removals go on. Chains end in
 * a marker word with bit 0 set instead of a null pointer.
 *
 * The fast operations are inline; they take the table's parameter set as
 * passed to rhashtable_init. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/rcupdate.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>
#include <vexlo/types.h>
#include <vexlo/workqueue.h>

struct rhash_head {
    struct rhash_head *next; /* next object's link, or the chain's end marker */
};

/* The low bits of a hash select no bucket: they are left for the end
 * marker's tag and a table base. */
#define RHT_HASH_RESERVED_SPACE 5
#define RHT_BASE_SHIFT 27

struct bucket_table {
    unsigned int size;   /* buckets, a power of two */
    unsigned int rehash; /* buckets already moved to future_tbl */
    u32 hash_rnd;
    unsigned int locks_mask;
    spinlock_t *locks;
    struct list_head walkers; /* under the table's ht->lock */
    struct rcu_head rcu;
    struct bucket_table *future_tbl; /* set under locks[0] */
    struct rhash_head *buckets[] __aligned(64);
};

struct rhashtable_compare_arg {
    struct rhashtable *ht;
    const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(struct rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
    u32 nelem_hint;
    u32 key_len;
    u32 key_offset;
    u32 head_offset;
    u32 insecure_max_entries;
    u32 max_size;
    u32 min_size;
    u32 nulls_base;
    bool insecure_elasticity;
    bool automatic_shrinking;
    u32 locks_mul;
    rht_hashfn_t hashfn;
    rht_obj_hashfn_t obj_hashfn;
    rht_obj_cmpfn_t obj_cmpfn;
};

struct rhashtable {
    struct bucket_table *tbl; /* RCU-published */
    atomic_t nelems;
    unsigned int key_len; /* as passed to hashfn: bytes, or words for rhashtable_jhash2 */
    unsigned int elasticity;
    struct rhashtable_params p;
    struct work_struct run_work;
    struct mutex mutex; /* serialises resizing and destruction */
    spinlock_t lock;    /* guards the walker lists */
};

struct rhashtable_walker {
    struct list_head list;
    struct bucket_table *tbl;
};

struct rhashtable_iter {
    struct rhashtable *ht;
    struct rhash_head *p;
    struct rhashtable_walker *walker;
    unsigned int slot;
    unsigned int skip;
};

__BEGIN_C
u32 jhash(const void *key, u32 length, u32 initval);
u32 rhashtable_jhash2(const void *key, u32 length, u32 initval);

int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params);
int rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj,
                           struct bucket_table *tbl);
int rhashtable_insert_rehash(struct rhashtable *ht);
int rhashtable_walk_init(struct rhashtable *ht, struct rhashtable_iter *iter);
void rhashtable_walk_exit(struct rhashtable_iter *iter);
int rhashtable_walk_start(struct rhashtable_iter *iter);
void *rhashtable_walk_next(struct rhashtable_iter *iter);
void rhashtable_walk_stop(struct rhashtable_iter *iter);
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg),
                                 void *arg);
void rhashtable_destroy(struct rhashtable *ht);
__END_C

static inline unsigned long rht_marker(const struct rhashtable *ht, u32 bucket)
{
    return ((unsigned long)(ht->p.nulls_base + bucket) << 1) | 1;
}
static inline bool rht_is_a_nulls(const struct rhash_head *p) { return ((unsigned long)p & 1) != 0; }

static inline void *rht_obj(const struct rhashtable *ht, const struct rhash_head *he)
{
    return (char *)he - ht->p.head_offset;
}

static inline unsigned int rht_bucket_index(const struct bucket_table *tbl, u32 hash)
{
    return (hash >> RHT_HASH_RESERVED_SPACE) & (tbl->size - 1);
}

static inline unsigned int rht_key_hashfn(const struct rhashtable *ht, const struct bucket_table *tbl,
                                          const void *key)
{
    return rht_bucket_index(tbl, ht->p.hashfn(key, ht->key_len, tbl->hash_rnd));
}

static inline unsigned int head_hashfn(const struct rhashtable *ht, const struct bucket_table *tbl,
                                           const struct rhash_head *he)
{
    const char *obj = (const char *)rht_obj(ht, he);
    if (ht->p.obj_hashfn)
        return rht_bucket_index(tbl, ht->p.obj_hashfn(obj, ht->p.key_len, tbl->hash_rnd));
    return rht_bucket_index(tbl, ht->p.hashfn(obj + ht->p.key_offset, ht->key_len, tbl->hash_rnd));
}

static inline spinlock_t *rht_bucket_lock(const struct bucket_table *tbl, unsigned int hash)
{
    return &tbl->locks[hash & tbl->locks_mask];
}

static inline bool rht_grow_above_75(const struct rhashtable *ht, const struct bucket_table *tbl)
{
    unsigned int n = atomic_read(&ht->nelems);
    return n > (tbl->size / 4) * 3 && (!ht->p.max_size || tbl->size < ht->p.max_size);
}
static inline bool rht_grow_above_100(const struct rhashtable *ht, const struct bucket_table *tbl)
{
    unsigned int n = atomic_read(&ht->nelems);
    return n > tbl->size && (!ht->p.max_size || tbl->size < ht->p.max_size);
}
static inline bool rht_shrink_below_30(const struct rhashtable *ht, const struct bucket_table *tbl)
{
    unsigned int n = atomic_read(&ht->nelems);
    return n < (tbl->size * 3) / 10 && tbl->size > ht->p.min_size;
}
static inline bool rht_grow_above_max(const struct rhashtable *ht)
{
    return ht->p.insecure_max_entries &&
           (unsigned int)atomic_read(&ht->nelems) >= ht->p.insecure_max_entries;
}

/* 0 when the object holds the key. */
static inline int rht_key_cmp(struct rhashtable *ht, const void *key, const struct rhash_head *he)
{
    const char *obj = (const char *)rht_obj(ht, he);
    if (ht->p.obj_cmpfn) {
        struct rhashtable_compare_arg arg = {ht, key};
        return ht->p.obj_cmpfn(&arg, obj);
    }
    return memcmp(obj + ht->p.key_offset, key, ht->p.key_len);
}

static inline void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key,
                                           const struct rhashtable_params params)
{
    (void)params;
    rcu_read_lock();
    struct bucket_table *tbl = rcu_dereference(ht->tbl);
    while (tbl) {
        unsigned int hash = rht_key_hashfn(ht, tbl, key);
        for (struct rhash_head *he = rcu_dereference(tbl->buckets[hash]); !rht_is_a_nulls(he);
             he = rcu_dereference(he->next)) {
            if (!rht_key_cmp(ht, key, he)) {
                rcu_read_unlock();
                return rht_obj(ht, he);
            }
        }
        /* A rehash may have moved it on: look in the newer table. */
        smp_rmb();
        tbl = rcu_dereference(tbl->future_tbl);
    }
    rcu_read_unlock();
    return NULL;
}

/* Links obj; with a key, refuses (-EEXIST) when an object with that key is
 * present. */
static inline int __rhashtable_insert_fast(struct rhashtable *ht, const void *key, struct rhash_head *obj)
{
    for (;;) {
        rcu_read_lock();
        struct bucket_table *tbl = rcu_dereference(ht->tbl);
        unsigned int hash;
        spinlock_t *lock;
        for (;;) {
            hash = head_hashfn(ht, tbl, obj);
            lock = rht_bucket_lock(tbl, hash);
            spin_lock_bh(lock);
            if (tbl->rehash <= hash)
                break;
            spin_unlock_bh(lock);
            tbl = rcu_dereference(tbl->future_tbl);
        }

        int err;
        bool grow = false;
        struct bucket_table *new_tbl = rcu_dereference(tbl->future_tbl);
        if (new_tbl) {
            err = rhashtable_insert_slow(ht, key, obj, new_tbl);
            if (err != -EAGAIN)
                goto out;
            goto slow_path;
        }
        if (rht_grow_above_max(ht)) {
            err = -E2BIG;
            goto out;
        }
        if (rht_grow_above_100(ht, tbl))
            goto slow_path;
        {
            unsigned int elasticity = ht->elasticity;
            err = -EEXIST;
            for (struct rhash_head *he = tbl->buckets[hash]; !rht_is_a_nulls(he); he = he->next) {
                if (key && !rht_key_cmp(ht, key, he))
                    goto out;
                if (!--elasticity)
                    goto slow_path;
            }
        }
        obj->next = tbl->buckets[hash];
        rcu_assign_pointer(tbl->buckets[hash], obj);
        atomic_inc(&ht->nelems);
        grow = rht_grow_above_75(ht, tbl);
        err = 0;
    out:
        spin_unlock_bh(lock);
        rcu_read_unlock();
        if (grow)
            schedule_work(&ht->run_work);
        return err;

    slow_path:
        spin_unlock_bh(lock);
        rcu_read_unlock();
        err = rhashtable_insert_rehash(ht);
        if (err)
            return err;
    }
}

static inline int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
                                         const struct rhashtable_params params)
{
    (void)params;
    return __rhashtable_insert_fast(ht, NULL, obj);
}

static inline int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
                                                const struct rhashtable_params params)
{
    (void)params;
    const char *key = (const char *)rht_obj(ht, obj);
    if (!ht->p.obj_cmpfn)
        key += ht->p.key_offset;
    return __rhashtable_insert_fast(ht, key, obj);
}

static inline int __rhashtable_remove_one(struct rhashtable *ht, struct bucket_table *tbl,
                                          struct rhash_head *obj)
{
    unsigned int hash = head_hashfn(ht, tbl, obj);
    spinlock_t *lock = rht_bucket_lock(tbl, hash);
    int err = -ENOENT;
    spin_lock_bh(lock);
    struct rhash_head **pprev = &tbl->buckets[hash];
    for (struct rhash_head *he = *pprev; !rht_is_a_nulls(he); pprev = &he->next, he = he->next) {
        if (he != obj)
            continue;
        rcu_assign_pointer(*pprev, obj->next);
        err = 0;
        break;
    }
    spin_unlock_bh(lock);
    return err;
}

static inline int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
                                         const struct rhashtable_params params)
{
    (void)params;
    rcu_read_lock();
    struct bucket_table *tbl = rcu_dereference(ht->tbl);
    int err;
    while ((err = __rhashtable_remove_one(ht, tbl, obj)) && (tbl = rcu_dereference(tbl->future_tbl)))
        ;
    bool shrink = false;
    if (!err) {
        atomic_dec(&ht->nelems);
        shrink = ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl);
    }
    rcu_read_unlock();
    if (shrink)
        schedule_work(&ht->run_work);
    return err;
}
