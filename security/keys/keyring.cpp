// Keyrings: keys whose payload is an associative array of links to other
// keys, searched through nested keyrings, with cycle-free linking, a
// 4-byte quota charge per link and a table of keyrings by name.
#include <asm/uaccess.h>
#include <vexlo/assoc_array_priv.h>
#include <vexlo/bug.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/module.h>
#include <vexlo/printk.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

#include "internal.h"

namespace {

constexpr unsigned long KEYRING_PTR_SUBTYPE = 2UL;  // leaf bit: the key is a keyring
constexpr int KEYRING_NAME_HASH_SIZE = 32;
constexpr unsigned SEARCH_STOPPED = 0x80000000u;  // a nested walk ended the whole search

list_head keyring_name_hash[KEYRING_NAME_HASH_SIZE];  // keyring_name_lock
DEFINE_RWLOCK(keyring_name_lock);
DECLARE_RWSEM(keyring_serialise_link_sem);

inline bool keyring_ptr_is_keyring(const void *x)
{
    return (reinterpret_cast<unsigned long>(x) & KEYRING_PTR_SUBTYPE) != 0;
}
inline key *keyring_ptr_to_key(const void *x)
{
    return reinterpret_cast<key *>(reinterpret_cast<unsigned long>(x) & ~KEYRING_PTR_SUBTYPE);
}
inline void *keyring_key_to_ptr(key *k)
{
    if (k->type == &key_type_keyring)
        return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(k) | KEYRING_PTR_SUBTYPE);
    return k;
}

inline int keyring_hash(const char *desc)
{
    unsigned bucket = 0;
    for (; *desc; desc++)
        bucket += static_cast<unsigned char>(*desc);
    return bucket & (KEYRING_NAME_HASH_SIZE - 1);
}

inline u64 mult_64x32_and_fold(u64 x, u32 y)
{
    u64 hi = static_cast<u64>(static_cast<u32>(x >> 32)) * y;
    u64 lo = static_cast<u64>(static_cast<u32>(x)) * y;
    return lo + ((hi & 0xffffffffULL) << 32) + (hi >> 32);
}

// The chunk-0 hash of an index key; keyrings are made to sort under slot
// 0 of the array's root and other keys never do.
u32 hash_key_type_and_desc(const keyring_index_key *ik)
{
    constexpr u32 seed = 9207;
    const unsigned char *desc = reinterpret_cast<const unsigned char *>(ik->description);
    size_t n = ik->desc_len;
    u64 acc = static_cast<u64>(reinterpret_cast<unsigned long>(ik->type)) * (n + 13);
    acc = mult_64x32_and_fold(acc, seed);
    while (n > 0) {
        u32 piece = 0;
        size_t take = n > 4 ? 4 : n;
        for (size_t i = 0; i < take; i++)
            piece |= static_cast<u32>(desc[i]) << (8 * i);
        desc += take;
        n -= take;
        acc = mult_64x32_and_fold(acc, piece);
        acc = mult_64x32_and_fold(acc, seed);
    }
    u32 hash = static_cast<u32>(acc) ^ static_cast<u32>(acc >> 32);
    if (ik->type != &key_type_keyring && (hash & 0xf) == 0)
        return hash | (hash >> 28) | 1;
    if (ik->type == &key_type_keyring && (hash & 0xf) != 0)
        return (hash + (hash << 4)) & ~0xfU;
    return hash;
}

unsigned long keyring_get_key_chunk(const void *data, int level)
{
    const keyring_index_key *ik = static_cast<const keyring_index_key *>(data);
    unsigned long type = reinterpret_cast<unsigned long>(ik->type);
    const unsigned char *d = reinterpret_cast<const unsigned char *>(ik->description);
    int n = level / ASSOC_ARRAY_KEY_CHUNK_SIZE;
    switch (n) {
    case 0:
        return hash_key_type_and_desc(ik);
    case 1:
        return (type << 8) | ik->desc_len;
    case 2: {
        unsigned long chunk = type >> 24;
        for (size_t i = 0; i < 3 && i < ik->desc_len; i++)
            chunk |= static_cast<unsigned long>(d[i]) << (8 * (i + 1));
        return chunk;
    }
    default: {
        size_t first = 4 * n - 9;
        unsigned long chunk = 0;
        for (size_t i = 0; i < 4 && first + i < ik->desc_len; i++)
            chunk |= static_cast<unsigned long>(d[first + i]) << (8 * i);
        return chunk;
    }
    }
}

keyring_index_key index_key_of(const key *k) { return {k->type, k->description, k->desc_len}; }

unsigned long keyring_get_object_key_chunk(const void *object, int level)
{
    keyring_index_key ik = index_key_of(keyring_ptr_to_key(object));
    return keyring_get_key_chunk(&ik, level);
}

bool keyring_compare_object(const void *object, const void *data)
{
    const keyring_index_key *ik = static_cast<const keyring_index_key *>(data);
    const key *k = keyring_ptr_to_key(object);
    return k->type == ik->type && k->desc_len == ik->desc_len &&
           memcmp(k->description, ik->description, ik->desc_len) == 0;
}

int keyring_diff_objects(const void *object, const void *data)
{
    const key *k = keyring_ptr_to_key(object);
    keyring_index_key a = index_key_of(k);
    const keyring_index_key *b = static_cast<const keyring_index_key *>(data);
    u32 ha = hash_key_type_and_desc(&a), hb = hash_key_type_and_desc(b);
    if (ha != hb)
        return __builtin_ctz(ha ^ hb);
    if (a.desc_len != b->desc_len)
        return 32 + __builtin_ctz(static_cast<u32>(a.desc_len ^ b->desc_len));
    if (a.type != b->type)
        return 40 + __builtin_ctzl(reinterpret_cast<unsigned long>(a.type) ^
                                   reinterpret_cast<unsigned long>(b->type));
    for (size_t i = 0; i < a.desc_len; i++) {
        unsigned char x = a.description[i], y = b->description[i];
        if (x != y)
            return (9 + i) * 8 + __builtin_ctz(x ^ y);
    }
    return -1;
}

void keyring_free_object(void *object) { key_put(keyring_ptr_to_key(object)); }

const assoc_array_ops keyring_assoc_array_ops = {
    .get_key_chunk = keyring_get_key_chunk,
    .get_object_key_chunk = keyring_get_object_key_chunk,
    .compare_object = keyring_compare_object,
    .diff_objects = keyring_diff_objects,
    .free_object = keyring_free_object,
};

void keyring_publish_name(key *keyring)
{
    if (!keyring->description)
        return;
    int bucket = keyring_hash(keyring->description);
    write_lock(&keyring_name_lock);
    if (!keyring_name_hash[bucket].next)
        INIT_LIST_HEAD(&keyring_name_hash[bucket]);
    list_add_tail(&keyring->type_data.link, &keyring_name_hash[bucket]);
    write_unlock(&keyring_name_lock);
}

int keyring_preparse(key_preparsed_payload *prep) { return prep->datalen != 0 ? -EINVAL : 0; }
void keyring_free_preparse(key_preparsed_payload *) {}

int keyring_instantiate(key *keyring, key_preparsed_payload *)
{
    assoc_array_init(&keyring->keys);
    keyring_publish_name(keyring);
    return 0;
}

void keyring_revoke(key *keyring)
{
    // The caller holds the keyring's sem for writing.
    assoc_array_edit *edit = assoc_array_clear(&keyring->keys, &keyring_assoc_array_ops);
    if (!IS_ERR(edit)) {
        if (edit)
            assoc_array_apply_edit(edit);
        (void)key_payload_reserve(keyring, 0);
    }
}

void keyring_destroy(key *keyring)
{
    if (keyring->description) {
        write_lock(&keyring_name_lock);
        if (keyring->type_data.link.next && !list_empty(&keyring->type_data.link))
            list_del(&keyring->type_data.link);
        write_unlock(&keyring_name_lock);
    }
    assoc_array_destroy(&keyring->keys, &keyring_assoc_array_ops);
}

void keyring_describe(const key *keyring, seq_file *m)
{
    seq_puts(m, keyring->description ? keyring->description : "[anon]");
    if (key_is_instantiated(keyring)) {
        if (keyring->keys.nr_leaves_on_tree != 0)
            seq_printf(m, ": %lu", keyring->keys.nr_leaves_on_tree);
        else
            seq_puts(m, ": empty");
    }
}

struct keyring_read_iterator_context {
    size_t buflen;
    size_t count;
    key_serial_t *buffer;
};

int keyring_read_iterator(const void *object, void *data)
{
    auto *ctx = static_cast<keyring_read_iterator_context *>(data);
    const key *k = keyring_ptr_to_key(object);
    if (ctx->count >= ctx->buflen)
        return 1;
    if (put_user(k->serial, ctx->buffer))
        return -EFAULT;
    ctx->buffer++;
    ctx->count += sizeof(k->serial);
    return 0;
}

long keyring_read(const key *keyring, char *buffer, size_t buflen)
{
    if (buflen & (sizeof(key_serial_t) - 1))
        return -EINVAL;
    unsigned long nr_keys = keyring->keys.nr_leaves_on_tree;
    if (nr_keys == 0)
        return 0;
    size_t size = nr_keys * sizeof(key_serial_t);
    if (!buffer || !buflen)
        return size;
    // The caller holds the keyring's sem, so the links stay put while the
    // copy may fault and sleep.
    keyring_read_iterator_context ctx = {buflen, 0, reinterpret_cast<key_serial_t *>(buffer)};
    int ret = assoc_array_iterate(&keyring->keys, keyring_read_iterator, &ctx);
    return ret < 0 ? ret : static_cast<long>(ctx.count);
}

bool key_is_gone(const key *k, long limit) { return key_is_dead(k, limit); }

int keyring_gc_check_iterator(const void *object, void *data)
{
    const key *k = keyring_ptr_to_key(object);
    return key_is_gone(k, *static_cast<long *>(data)) ? 1 : 0;
}

bool keyring_gc_select_iterator(void *object, void *data)
{
    key *k = keyring_ptr_to_key(object);
    if (key_is_gone(k, *static_cast<long *>(data)))
        return false;
    key_get(k);
    return true;
}

// Searches one keyring and, depth first, the keyrings it links; stack
// holds the keyrings above this one for the time update on success.
bool search_keyring_level(key *keyring, keyring_search_context *ctx, key **stack, int depth);

struct nested_context {
    keyring_search_context *ctx;
    key **stack;
    int depth;
    key *keyring;
};

int search_nested_iterator(const void *object, void *data)
{
    auto *n = static_cast<nested_context *>(data);
    keyring_search_context *ctx = n->ctx;
    if (!keyring_ptr_is_keyring(object))
        return 0;
    key *nested = keyring_ptr_to_key(object);
    if (n->depth >= KEYRING_SEARCH_MAX_DEPTH) {
        if (ctx->flags & SEARCH_DETECT_TOO_DEEP) {
            ctx->result = ERR_PTR_T<__key_reference_with_attributes>(-ELOOP);
            ctx->flags |= SEARCH_STOPPED;
        }
        return 2;  // abandon this keyring
    }
    if (!(ctx->flags & SEARCH_NO_CHECK_PERM) &&
        key_task_permission(make_key_ref(nested, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0)
        return 0;
    n->stack[n->depth] = n->keyring;
    if (search_keyring_level(nested, ctx, n->stack, n->depth + 1))
        return 1;
    return (ctx->flags & SEARCH_STOPPED) ? 2 : 0;
}

bool search_keyring_level(key *keyring, keyring_search_context *ctx, key **stack, int depth)
{
    if (keyring->flags & ((1UL << KF_INVALIDATED) | (1UL << KF_REVOKED)))
        return false;

    int ret;
    if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_ITERATE) {
        ret = assoc_array_iterate(&keyring->keys, ctx->iterator, ctx);
    } else {
        const void *object = assoc_array_find(&keyring->keys, &keyring_assoc_array_ops, &ctx->index_key);
        ret = object ? ctx->iterator(object, ctx) : 0;
    }
    if (ret == 2)
        return false;
    if (ret > 0)
        goto found;

    {
        nested_context n = {ctx, stack, depth, keyring};
        ret = assoc_array_iterate(&keyring->keys, search_nested_iterator, &n);
        return ret == 1;  // a deeper level found it and updated the times
    }

found:
    if (!(ctx->flags & SEARCH_NO_UPDATE_TIME)) {
        key *found = key_ref_to_ptr(ctx->result);
        found->last_used_at = ctx->now;
        keyring->last_used_at = ctx->now;
        for (int i = 0; i < depth; i++)
            stack[i]->last_used_at = ctx->now;
    }
    return true;
}

bool search_nested_keyrings(key *keyring, keyring_search_context *ctx)
{
    BUG_ON((ctx->flags & (SEARCH_NO_STATE_CHECK | SEARCH_DO_STATE_CHECK)) == 0 ||
           (ctx->flags & (SEARCH_NO_STATE_CHECK | SEARCH_DO_STATE_CHECK)) ==
               (SEARCH_NO_STATE_CHECK | SEARCH_DO_STATE_CHECK));
    if (ctx->index_key.description)
        ctx->index_key.desc_len = strlen(ctx->index_key.description);

    if (ctx->match_data.lookup_type == KEYRING_SEARCH_LOOKUP_ITERATE ||
        keyring_compare_object(keyring, &ctx->index_key)) {
        ctx->skipped_ret = 2;
        switch (ctx->iterator(keyring_key_to_ptr(keyring), ctx)) {
        case 1:
            if (!(ctx->flags & SEARCH_NO_UPDATE_TIME))
                keyring->last_used_at = ctx->now;
            return true;
        case 2:
            return false;
        default:
            break;
        }
    }
    ctx->skipped_ret = 0;
    key *stack[KEYRING_SEARCH_MAX_DEPTH];
    bool found = search_keyring_level(keyring, ctx, stack, 0);
    ctx->flags &= ~SEARCH_STOPPED;
    return found;
}

}  // namespace

extern "C" {

struct key_type key_type_keyring = {
    .name = "keyring",
    .def_datalen = 0,
    .preparse = keyring_preparse,
    .free_preparse = keyring_free_preparse,
    .instantiate = keyring_instantiate,
    .revoke = keyring_revoke,
    .destroy = keyring_destroy,
    .describe = keyring_describe,
    .read = keyring_read,
};

struct key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const struct cred *cred,
                          key_perm_t perm, unsigned long flags, struct key *dest)
{
    key *keyring = key_alloc(&key_type_keyring, description, uid, gid, cred, perm, flags);
    if (!IS_ERR(keyring)) {
        int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
        if (ret < 0) {
            key_put(keyring);
            keyring = ERR_PTR_T<key>(ret);
        }
    }
    return keyring;
}

bool key_default_cmp(const struct key *k, const struct key_match_data *match_data)
{
    return strcmp(k->description, static_cast<const char *>(match_data->raw_data)) == 0;
}

bool key_identity_cmp(const struct key *k, const struct key_match_data *match_data)
{
    return k == match_data->raw_data;
}

int keyring_search_iterator(const void *object, void *iterator_data)
{
    auto *ctx = static_cast<keyring_search_context *>(iterator_data);
    const key *k = keyring_ptr_to_key(object);
    unsigned long kflags = READ_ONCE(k->flags);

    if (k->type != ctx->index_key.type)
        return 0;
    if (ctx->flags & SEARCH_DO_STATE_CHECK) {
        if (kflags & ((1UL << KF_INVALIDATED) | (1UL << KF_REVOKED))) {
            ctx->result = ERR_PTR_T<__key_reference_with_attributes>(-EKEYREVOKED);
            return ctx->skipped_ret;
        }
        if (k->expiry && ctx->now >= k->expiry) {
            if (!(ctx->flags & SEARCH_SKIP_EXPIRED))
                ctx->result = ERR_PTR_T<__key_reference_with_attributes>(-EKEYEXPIRED);
            return ctx->skipped_ret;
        }
    }
    if (!ctx->match_data.cmp(k, &ctx->match_data))
        return 0;
    if (!(ctx->flags & SEARCH_NO_CHECK_PERM) &&
        key_task_permission(make_key_ref(k, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0) {
        ctx->result = ERR_PTR_T<__key_reference_with_attributes>(-EACCES);
        return ctx->skipped_ret;
    }
    if ((ctx->flags & SEARCH_DO_STATE_CHECK) && (kflags & (1UL << KF_NEGATIVE))) {
        smp_rmb();
        ctx->result = ERR_PTR_T<__key_reference_with_attributes>(k->type_data.reject_error);
        return ctx->skipped_ret;
    }
    ctx->result = make_key_ref(k, ctx->possessed);
    return 1;
}

key_ref_t keyring_search_aux(key_ref_t keyring_ref, struct keyring_search_context *ctx)
{
    key *keyring = key_ref_to_ptr(keyring_ref);
    ctx->iterator = keyring_search_iterator;
    ctx->possessed = is_key_possessed(keyring_ref);
    ctx->result = ERR_PTR_T<__key_reference_with_attributes>(-EAGAIN);

    if (keyring->type != &key_type_keyring)
        return ERR_PTR_T<__key_reference_with_attributes>(-ENOTDIR);
    if (!(ctx->flags & SEARCH_NO_CHECK_PERM)) {
        int err = key_task_permission(keyring_ref, ctx->cred, KEY_NEED_SEARCH);
        if (err < 0)
            return ERR_PTR_T<__key_reference_with_attributes>(err);
    }
    rcu_read_lock();
    ctx->now = key_now();
    if (search_nested_keyrings(keyring, ctx))
        key_get(key_ref_to_ptr(ctx->result));
    rcu_read_unlock();
    return ctx->result;
}

key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description)
{
    keyring_search_context ctx;
    init_search_by_description(&ctx, type, description, SEARCH_DO_STATE_CHECK);
    if (type->match_preparse) {
        int ret = type->match_preparse(&ctx.match_data);
        if (ret < 0)
            return ERR_PTR_T<__key_reference_with_attributes>(ret);
    }
    key_ref_t key = keyring_search_aux(keyring, &ctx);
    if (type->match_free)
        type->match_free(&ctx.match_data);
    return key;
}

key_ref_t find_key_to_update(key_ref_t keyring_ref, const struct keyring_index_key *index_key)
{
    key *keyring = key_ref_to_ptr(keyring_ref);
    const void *object = assoc_array_find(&keyring->keys, &keyring_assoc_array_ops, index_key);
    if (!object)
        return nullptr;
    key *k = keyring_ptr_to_key(object);
    if (k->flags & ((1UL << KF_INVALIDATED) | (1UL << KF_REVOKED)))
        return nullptr;
    key_get(k);
    return make_key_ref(k, is_key_possessed(keyring_ref));
}

struct key *find_keyring_by_name(const char *name, bool skip_perm_check)
{
    if (!name)
        return ERR_PTR_T<key>(-EINVAL);
    int bucket = keyring_hash(name);
    read_lock(&keyring_name_lock);
    key *found = ERR_PTR_T<key>(-ENOKEY);
    if (keyring_name_hash[bucket].next) {
        key *keyring;
        list_for_each_entry(keyring, &keyring_name_hash[bucket], type_data.link) {
            if (test_bit(KF_REVOKED, &keyring->flags))
                continue;
            if (strcmp(keyring->description, name) != 0)
                continue;
            if (!skip_perm_check &&
                key_task_permission(make_key_ref(keyring, false), current->cred, KEY_NEED_SEARCH) < 0)
                continue;
            if (!atomic_inc_not_zero(&keyring->usage))
                continue;
            keyring->last_used_at = key_now();
            found = keyring;
            break;
        }
    }
    read_unlock(&keyring_name_lock);
    return found;
}

namespace {
int keyring_detect_cycle_iterator(const void *object, void *iterator_data)
{
    auto *ctx = static_cast<keyring_search_context *>(iterator_data);
    const key *k = keyring_ptr_to_key(object);
    if (k != ctx->match_data.raw_data)
        return 0;
    ctx->result = ERR_PTR_T<__key_reference_with_attributes>(-EDEADLK);
    return 1;
}
}  // namespace

int keyring_detect_cycle(struct key *A, struct key *B)
{
    keyring_search_context ctx = {};
    ctx.index_key = index_key_of(A);
    ctx.match_data.raw_data = A;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.iterator = keyring_detect_cycle_iterator;
    ctx.flags = SEARCH_NO_STATE_CHECK | SEARCH_NO_UPDATE_TIME | SEARCH_NO_CHECK_PERM | SEARCH_DETECT_TOO_DEEP;
    ctx.result = ERR_PTR_T<__key_reference_with_attributes>(-EAGAIN);
    rcu_read_lock();
    search_nested_keyrings(B, &ctx);
    rcu_read_unlock();
    long r = PTR_ERR(ctx.result);
    return r == -EAGAIN ? 0 : static_cast<int>(r);
}

int __key_link_begin(struct key *keyring, const struct keyring_index_key *index_key,
                     struct assoc_array_edit **_edit)
{
    BUG_ON(index_key->desc_len == 0);
    if (keyring->type != &key_type_keyring)
        return -ENOTDIR;
    down_write(&keyring->sem);
    int ret = -EKEYREVOKED;
    if (test_bit(KF_REVOKED, &keyring->flags))
        goto error_krsem;
    if (index_key->type == &key_type_keyring)
        down_write(&keyring_serialise_link_sem);
    {
        assoc_array_edit *edit = assoc_array_insert(&keyring->keys, &keyring_assoc_array_ops, index_key, nullptr);
        if (IS_ERR(edit)) {
            ret = PTR_ERR(edit);
            goto error_sem;
        }
        if (!edit->dead_leaf) {
            ret = key_payload_reserve(keyring, keyring->datalen + sizeof(key_serial_t));
            if (ret < 0) {
                assoc_array_cancel_edit(edit);
                goto error_sem;
            }
        }
        *_edit = edit;
        return 0;
    }
error_sem:
    if (index_key->type == &key_type_keyring)
        up_write(&keyring_serialise_link_sem);
error_krsem:
    up_write(&keyring->sem);
    return ret;
}

int __key_link_check_live_key(struct key *keyring, struct key *k)
{
    if (k->type == &key_type_keyring)
        return keyring_detect_cycle(keyring, k);
    return 0;
}

void __key_link(struct key *k, struct assoc_array_edit **_edit)
{
    key_get(k);
    assoc_array_insert_set_object(*_edit, keyring_key_to_ptr(k));
    assoc_array_apply_edit(*_edit);
    *_edit = nullptr;
}

void __key_link_end(struct key *keyring, const struct keyring_index_key *index_key,
                    struct assoc_array_edit *edit)
{
    if (index_key->type == &key_type_keyring)
        up_write(&keyring_serialise_link_sem);
    if (edit) {
        if (!edit->dead_leaf)
            (void)key_payload_reserve(keyring, keyring->datalen - sizeof(key_serial_t));
        assoc_array_cancel_edit(edit);
    }
    up_write(&keyring->sem);
}

int key_link(struct key *keyring, struct key *k)
{
    if (test_bit(KF_TRUSTED_ONLY, &keyring->flags) && !test_bit(KF_TRUSTED, &k->flags))
        return -EPERM;
    keyring_index_key ik = index_key_of(k);
    assoc_array_edit *edit = nullptr;
    int ret = __key_link_begin(keyring, &ik, &edit);
    if (ret == 0) {
        ret = __key_link_check_live_key(keyring, k);
        if (ret == 0)
            __key_link(k, &edit);
        __key_link_end(keyring, &ik, edit);
    }
    return ret;
}

int key_unlink(struct key *keyring, struct key *k)
{
    if (keyring->type != &key_type_keyring)
        return -ENOTDIR;
    vx::rwsem_write_guard g(keyring->sem);
    keyring_index_key ik = index_key_of(k);
    assoc_array_edit *edit = assoc_array_delete(&keyring->keys, &keyring_assoc_array_ops, &ik);
    if (IS_ERR(edit))
        return PTR_ERR(edit);
    if (!edit)
        return -ENOENT;
    assoc_array_apply_edit(edit);
    (void)key_payload_reserve(keyring, keyring->datalen - sizeof(key_serial_t));
    return 0;
}

int keyring_clear(struct key *keyring)
{
    if (keyring->type != &key_type_keyring)
        return -ENOTDIR;
    vx::rwsem_write_guard g(keyring->sem);
    assoc_array_edit *edit = assoc_array_clear(&keyring->keys, &keyring_assoc_array_ops);
    if (IS_ERR(edit))
        return PTR_ERR(edit);
    if (edit)
        assoc_array_apply_edit(edit);
    (void)key_payload_reserve(keyring, 0);
    return 0;
}

void keyring_gc(struct key *keyring, long limit)
{
    if (keyring->flags & ((1UL << KF_INVALIDATED) | (1UL << KF_REVOKED)))
        return;
    rcu_read_lock();
    int result = assoc_array_iterate(&keyring->keys, keyring_gc_check_iterator, &limit);
    rcu_read_unlock();
    if (result != 1)
        return;
    vx::rwsem_write_guard g(keyring->sem);
    (void)assoc_array_gc(&keyring->keys, &keyring_assoc_array_ops, keyring_gc_select_iterator, &limit);
}

}  // extern "C"

EXPORT_SYMBOL(key_type_keyring);
EXPORT_SYMBOL(keyring_alloc);
EXPORT_SYMBOL(keyring_search);
EXPORT_SYMBOL(key_link);
EXPORT_SYMBOL(key_unlink);
EXPORT_SYMBOL(keyring_clear);
