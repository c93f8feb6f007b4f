// Resizable hash table: set-up, the slow insert paths, the background
// resize, walkers and teardown. The fast paths are inline in the header.
#include <vexlo/cpumask.h>
#include <vexlo/jhash.h>
#include <vexlo/kernel.h>
#include <vexlo/random.h>
#include <vexlo/rhashtable.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

namespace {
constexpr unsigned int HASH_DEFAULT_SIZE = 64;
constexpr unsigned int HASH_MIN_SIZE = 4;
constexpr unsigned int BUCKET_LOCKS_PER_CPU = 128;
constexpr unsigned long KMALLOC_TABLE_MAX = 32768;
inline u32 get_le32(const u8 *p) { return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

unsigned int roundup_pow2(unsigned int n) { return n <= 1 ? 1 : 1u << (32 - __builtin_clz(n - 1)); }
unsigned int rounddown_pow2(unsigned int n) { return n ? 1u << (31 - __builtin_clz(n)) : 0; }

unsigned int possible_cpus()
{
    unsigned int n = 0;
    for (unsigned int cpu = 0; cpu < 32; cpu++)
        n += cpu_possible(cpu) ? 1 : 0;
    return n ? n : 1;
}

bucket_table *rht_newest(bucket_table *tbl)
{
    bucket_table *next;
    while ((next = rcu_dereference(tbl->future_tbl)))
        tbl = next;
    return tbl;
}

void bucket_table_free(bucket_table *tbl)
{
    if (tbl) {
        kvfree(tbl->locks);
        kvfree(tbl);
    }
}

extern "C" void bucket_table_free_rcu(rcu_head *head)
{
    bucket_table_free(container_of(head, bucket_table, rcu));
}

int alloc_bucket_locks(rhashtable *ht, bucket_table *tbl, gfp_t gfp)
{
    unsigned int nr = min(possible_cpus(), 32u) * ht->p.locks_mul;
    nr = roundup_pow2(nr);
    nr = min(nr, tbl->size >> 1);
    if (!nr)
        nr = 1;
    size_t bytes = nr * sizeof(spinlock_t);
    tbl->locks = static_cast<spinlock_t *>(kmalloc_array(nr, sizeof(spinlock_t), gfp | GFP_QUIET));
    if (!tbl->locks && (gfp & GFP_CAN_SLEEP))
        tbl->locks = static_cast<spinlock_t *>(vmalloc(bytes));
    if (!tbl->locks)
        return -ENOMEM;
    for (unsigned int i = 0; i < nr; i++)
        spin_lock_init(&tbl->locks[i]);
    tbl->locks_mask = nr - 1;
    return 0;
}

extern "C" bucket_table *bucket_table_alloc(rhashtable *ht, size_t nbuckets, gfp_t gfp)
{
    size_t size = offsetof(bucket_table, buckets) + nbuckets * sizeof(rhash_head *);
    bucket_table *tbl = nullptr;
    if (size <= KMALLOC_TABLE_MAX || !(gfp & GFP_CAN_SLEEP))
        tbl = static_cast<bucket_table *>(kzalloc(size, gfp | GFP_QUIET | GFP_NO_RETRY));
    if (!tbl && (gfp & GFP_CAN_SLEEP))
        tbl = static_cast<bucket_table *>(vzalloc(size));
    if (!tbl)
        return nullptr;
    tbl->size = nbuckets;
    if (alloc_bucket_locks(ht, tbl, gfp) < 0) {
        bucket_table_free(tbl);
        return nullptr;
    }
    INIT_LIST_HEAD(&tbl->walkers);
    get_random_bytes(&tbl->hash_rnd, sizeof(tbl->hash_rnd));
    for (unsigned int i = 0; i < nbuckets; i++)
        tbl->buckets[i] = reinterpret_cast<rhash_head *>(rht_marker(ht, i));
    return tbl;
}

// Hangs new_tbl from tbl; -EEXIST when another writer got there first.
int rehash_attach(bucket_table *tbl, bucket_table *new_tbl)
{
    spin_lock_bh(&tbl->locks[0]);
    if (tbl->future_tbl) {
        spin_unlock_bh(&tbl->locks[0]);
        return -EEXIST;
    }
    rcu_assign_pointer(tbl->future_tbl, new_tbl);
    spin_unlock_bh(&tbl->locks[0]);
    return 0;
}

// Moves the last object of an old bucket to the newest table; -ENOENT when
// the bucket is empty. Taking the tail keeps the rest of the old chain
// intact for readers still walking it.
int rehash_one(rhashtable *ht, unsigned int old_hash)
{
    bucket_table *old_tbl = ht->tbl;
    bucket_table *new_tbl = rht_newest(old_tbl);
    rhash_head **pprev = &old_tbl->buckets[old_hash];
    rhash_head *entry = *pprev;
    if (rht_is_a_nulls(entry))
        return -ENOENT;
    while (!rht_is_a_nulls(entry->next)) {
        pprev = &entry->next;
        entry = entry->next;
    }
    rhash_head *end = entry->next;

    unsigned int new_hash = head_hashfn(ht, new_tbl, entry);
    spinlock_t *new_lock = rht_bucket_lock(new_tbl, new_hash);
    spin_lock(new_lock);
    entry->next = new_tbl->buckets[new_hash];
    rcu_assign_pointer(new_tbl->buckets[new_hash], entry);
    spin_unlock(new_lock);

    rcu_assign_pointer(*pprev, end);
    return 0;
}

void rehash_chain(rhashtable *ht, unsigned int old_hash)
{
    bucket_table *old_tbl = ht->tbl;
    spinlock_t *lock = rht_bucket_lock(old_tbl, old_hash);
    spin_lock_bh(lock);
    while (!rehash_one(ht, old_hash))
        ;
    old_tbl->rehash++;
    spin_unlock_bh(lock);
}

// Moves everything into the table hung from the current one and publishes
// it; -EAGAIN when yet another table waits behind it.
int rehash_table(rhashtable *ht)
{
    bucket_table *old_tbl = ht->tbl;
    bucket_table *new_tbl = old_tbl->future_tbl;
    if (!new_tbl)
        return 0;
    for (unsigned int h = 0; h < old_tbl->size; h++)
        rehash_chain(ht, h);

    rcu_assign_pointer(ht->tbl, new_tbl);
    spin_lock(&ht->lock);
    rhashtable_walker *walker;
    list_for_each_entry(walker, &old_tbl->walkers, list)
        walker->tbl = nullptr;
    spin_unlock(&ht->lock);
    call_rcu_sched(&old_tbl->rcu, bucket_table_free_rcu);
    return rcu_dereference(new_tbl->future_tbl) ? -EAGAIN : 0;
}

void rht_resize(rhashtable *ht, bucket_table *attach_to, unsigned int size)
{
    bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
    if (!new_tbl)
        return; // the table keeps its size; a later insert queues the work again
    if (rehash_attach(attach_to, new_tbl))
        bucket_table_free(new_tbl);
}
} // namespace

extern "C" {

u32 jhash(const void *key, u32 length, u32 initval)
{
    const u8 *k = static_cast<const u8 *>(key);
    u32 a, b, c;
    a = b = c = JHASH_INITVAL + length + initval;
    while (length > 12) {
        a += get_le32(k);
        b += get_le32(k + 4);
        c += get_le32(k + 8);
        __jhash_mix(a, b, c);
        length -= 12;
        k += 12;
    }
    switch (length) {
    case 12: c += (u32)k[11] << 24; [[fallthrough]];
    case 11: c += (u32)k[10] << 16; [[fallthrough]];
    case 10: c += (u32)k[9] << 8; [[fallthrough]];
    case 9: c += k[8]; [[fallthrough]];
    case 8: b += (u32)k[7] << 24; [[fallthrough]];
    case 7: b += (u32)k[6] << 16; [[fallthrough]];
    case 6: b += (u32)k[5] << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += (u32)k[3] << 24; [[fallthrough]];
    case 3: a += (u32)k[2] << 16; [[fallthrough]];
    case 2: a += (u32)k[1] << 8; [[fallthrough]];
    case 1:
        a += k[0];
        __jhash_final(a, b, c);
        break;
    case 0:
        break;
    }
    return c;
}

u32 rhashtable_jhash2(const void *key, u32 length, u32 initval)
{
    const u32 *k = static_cast<const u32 *>(key);
    u32 a, b, c;
    a = b = c = JHASH_INITVAL + (length << 2) + initval;
    while (length > 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        __jhash_mix(a, b, c);
        length -= 3;
        k += 3;
    }
    switch (length) {
    case 3: c += k[2]; [[fallthrough]];
    case 2: b += k[1]; [[fallthrough]];
    case 1:
        a += k[0];
        __jhash_final(a, b, c);
        break;
    case 0:
        break;
    }
    return c;
}

void rht_deferred_worker(work_struct *work)
{
    rhashtable *ht = container_of(work, rhashtable, run_work);
    mutex_lock(&ht->mutex);
    bucket_table *tbl = ht->tbl;
    bucket_table *newest = rht_newest(tbl);
    if (rht_grow_above_75(ht, newest)) {
        rht_resize(ht, newest, newest->size * 2);
    } else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, newest)) {
        unsigned int size = roundup_pow2(atomic_read(&ht->nelems) * 3 / 2);
        size = max(size, ht->p.min_size);
        if (size < tbl->size && !tbl->future_tbl)
            rht_resize(ht, tbl, size);
    }
    int err = rehash_table(ht);
    mutex_unlock(&ht->mutex);
    if (err)
        schedule_work(&ht->run_work);
}

int rhashtable_insert_slow(rhashtable *ht, const void *key, rhash_head *obj, bucket_table *tbl)
{
    tbl = rht_newest(tbl);
    unsigned int hash = head_hashfn(ht, tbl, obj);
    spinlock_t *lock = rht_bucket_lock(tbl, hash);
    spin_lock(lock); // nested inside the caller's bucket lock of an older table

    int err = -EEXIST;
    if (key) {
        for (bucket_table *t = rcu_dereference(ht->tbl); t; t = rcu_dereference(t->future_tbl)) {
            unsigned int h = rht_key_hashfn(ht, t, key);
            for (rhash_head *he = rcu_dereference(t->buckets[h]); !rht_is_a_nulls(he);
                 he = rcu_dereference(he->next))
                if (!rht_key_cmp(ht, key, he))
                    goto out;
        }
    }
    err = -E2BIG;
    if (rht_grow_above_max(ht))
        goto out;
    err = -EAGAIN;
    if (rht_grow_above_100(ht, tbl))
        goto out;
    {
        unsigned int n = 0;
        for (rhash_head *he = tbl->buckets[hash]; !rht_is_a_nulls(he); he = he->next)
            n++;
        if (ht->elasticity && n >= ht->elasticity)
            goto out;
    }
    err = 0;
    obj->next = tbl->buckets[hash];
    rcu_assign_pointer(tbl->buckets[hash], obj);
    atomic_inc(&ht->nelems);
out:
    spin_unlock(lock);
    return err;
}

int rhashtable_insert_rehash(rhashtable *ht)
{
    bucket_table *old_tbl = rcu_dereference(ht->tbl);
    bucket_table *tbl = rht_newest(old_tbl);
    unsigned int size = tbl->size;
    if (rht_grow_above_75(ht, tbl))
        size *= 2;
    else if (old_tbl != tbl)
        return -EBUSY; // a rehash is already under way
    bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC);
    if (!new_tbl) {
        schedule_work(&ht->run_work); // try again with sleeping allocation
        return -ENOMEM;
    }
    if (rehash_attach(tbl, new_tbl)) {
        bucket_table_free(new_tbl);
        return 0;
    }
    schedule_work(&ht->run_work);
    return 0;
}

int rhashtable_init(rhashtable *ht, const rhashtable_params *params)
{
    if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
        return -EINVAL;
    if (params->nulls_base && params->nulls_base < (1u << RHT_BASE_SHIFT))
        return -EINVAL;

    unsigned int size = HASH_DEFAULT_SIZE;
    if (params->nelem_hint)
        size = max(roundup_pow2(params->nelem_hint * 4 / 3), params->min_size);

    memset(ht, 0, sizeof(*ht));
    mutex_init(&ht->mutex);
    spin_lock_init(&ht->lock);
    ht->p = *params;
    if (params->min_size)
        ht->p.min_size = roundup_pow2(params->min_size);
    if (params->max_size)
        ht->p.max_size = rounddown_pow2(params->max_size);
    if (params->insecure_max_entries)
        ht->p.insecure_max_entries = rounddown_pow2(params->insecure_max_entries);
    else
        ht->p.insecure_max_entries = ht->p.max_size * 2;
    ht->p.min_size = max(ht->p.min_size, HASH_MIN_SIZE);
    if (!params->insecure_elasticity)
        ht->elasticity = 16;
    ht->p.locks_mul = params->locks_mul ? roundup_pow2(params->locks_mul) : BUCKET_LOCKS_PER_CPU;

    ht->key_len = ht->p.key_len;
    if (!params->hashfn) {
        ht->p.hashfn = jhash;
        if (!(ht->key_len & 3)) {
            ht->key_len /= 4;
            ht->p.hashfn = rhashtable_jhash2;
        }
    }

    bucket_table *tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
    if (!tbl)
        return -ENOMEM;
    atomic_set(&ht->nelems, 0);
    RCU_INIT_POINTER(ht->tbl, tbl);
    INIT_WORK(&ht->run_work, rht_deferred_worker);
    return 0;
}

int rhashtable_walk_init(rhashtable *ht, rhashtable_iter *iter)
{
    iter->ht = ht;
    iter->p = nullptr;
    iter->slot = 0;
    iter->skip = 0;
    iter->walker = static_cast<rhashtable_walker *>(kmalloc(sizeof(*iter->walker), GFP_KERNEL));
    if (!iter->walker)
        return -ENOMEM;
    spin_lock(&ht->lock);
    iter->walker->tbl = ht->tbl;
    list_add(&iter->walker->list, &iter->walker->tbl->walkers);
    spin_unlock(&ht->lock);
    return 0;
}

void rhashtable_walk_exit(rhashtable_iter *iter)
{
    spin_lock(&iter->ht->lock);
    if (iter->walker->tbl)
        list_del(&iter->walker->list);
    spin_unlock(&iter->ht->lock);
    kfree(iter->walker);
}

int rhashtable_walk_start(rhashtable_iter *iter)
{
    rhashtable *ht = iter->ht;
    rcu_read_lock();
    spin_lock(&ht->lock);
    if (iter->walker->tbl)
        list_del(&iter->walker->list);
    spin_unlock(&ht->lock);
    if (!iter->walker->tbl) {
        // The table walked so far was retired: start over in the current one.
        iter->walker->tbl = rcu_dereference(ht->tbl);
        iter->slot = 0;
        iter->skip = 0;
        return -EAGAIN;
    }
    return 0;
}

void *rhashtable_walk_next(rhashtable_iter *iter)
{
    bucket_table *tbl = iter->walker->tbl;
    rhashtable *ht = iter->ht;
    rhash_head *p = iter->p;

    if (p) {
        p = rcu_dereference(p->next);
        if (!rht_is_a_nulls(p)) {
            iter->skip++;
            iter->p = p;
            return rht_obj(ht, p);
        }
        iter->skip = 0;
        iter->slot++;
    }
    for (; iter->slot < tbl->size; iter->slot++) {
        unsigned int skip = iter->skip;
        for (p = rcu_dereference(tbl->buckets[iter->slot]); !rht_is_a_nulls(p); p = rcu_dereference(p->next)) {
            if (!skip)
                break;
            skip--;
        }
        if (!rht_is_a_nulls(p)) {
            iter->skip++;
            iter->p = p;
            return rht_obj(ht, p);
        }
        iter->skip = 0;
    }
    iter->p = nullptr;
    smp_rmb();
    iter->walker->tbl = rcu_dereference(tbl->future_tbl);
    if (iter->walker->tbl) {
        iter->slot = 0;
        iter->skip = 0;
        return ERR_PTR(-EAGAIN);
    }
    return nullptr;
}

void rhashtable_walk_stop(rhashtable_iter *iter)
{
    rhashtable *ht = iter->ht;
    bucket_table *tbl = iter->walker->tbl;
    if (tbl) {
        spin_lock(&ht->lock);
        if (tbl->rehash < tbl->size)
            list_add(&iter->walker->list, &tbl->walkers);
        else
            iter->walker->tbl = nullptr;
        spin_unlock(&ht->lock);
        iter->p = nullptr;
    }
    rcu_read_unlock();
}

void rhashtable_free_and_destroy(rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
    cancel_work_sync(&ht->run_work);
    mutex_lock(&ht->mutex);
    bucket_table *tbl = ht->tbl;
    if (free_fn) {
        for (unsigned int i = 0; i < tbl->size; i++) {
            rhash_head *pos = tbl->buckets[i];
            while (!rht_is_a_nulls(pos)) {
                rhash_head *next = pos->next; // free_fn may free the object
                free_fn(rht_obj(ht, pos), arg);
                pos = next;
            }
        }
    }
    bucket_table_free(tbl);
    mutex_unlock(&ht->mutex);
}

void rhashtable_destroy(rhashtable *ht) { rhashtable_free_and_destroy(ht, nullptr, nullptr); }
}
