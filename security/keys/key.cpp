// Keys: allocation against the owner's quota, serial numbers, the states a
// key goes through (instantiated, negative, revoked, invalidated, timed
// out), key types, and the per-user quota records.
#include <vexlo/bug.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/module.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/sysctl.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>

#include "internal.h"

extern "C" {

struct rb_root key_serial_tree;  // live keys by serial (key_serial_lock)
DEFINE_SPINLOCK(key_serial_lock);
struct rb_root key_user_tree;  // key_user records by uid (key_user_lock)
DEFINE_SPINLOCK(key_user_lock);
DEFINE_MUTEX(key_construction_mutex);
DECLARE_RWSEM(key_types_sem);

unsigned key_quota_root_maxkeys = 1000000;
unsigned key_quota_root_maxbytes = 25000000;
unsigned key_quota_maxkeys = 200;
unsigned key_quota_maxbytes = 20000;

struct key_user root_key_user;

}  // extern "C"

namespace {

kmem_cache *key_jar;
LIST_HEAD(key_types_list);  // key_types_sem

unsigned &maxkeys_for(kuid_t uid) { return uid == 0 ? key_quota_root_maxkeys : key_quota_maxkeys; }
unsigned &maxbytes_for(kuid_t uid) { return uid == 0 ? key_quota_root_maxbytes : key_quota_maxbytes; }

// Exclusive limits: a charge fits only while the totals stay below them.
bool quota_fits(const key_user *u, unsigned nkeys, unsigned nbytes)
{
    unsigned maxkeys = maxkeys_for(u->uid), maxbytes = maxbytes_for(u->uid);
    unsigned total = static_cast<unsigned>(u->qnbytes) + nbytes;
    return static_cast<unsigned>(u->qnkeys) + nkeys < maxkeys && total < maxbytes &&
           total >= static_cast<unsigned>(u->qnbytes);
}

// Inserts the key under a free serial; the first choice is random.
void key_alloc_serial(key *k)
{
    do {
        get_random_bytes(&k->serial, sizeof(k->serial));
        k->serial >>= 1;  // a signed shift: negative values stay negative
    } while (k->serial < 3);

    vx::spin_guard g(key_serial_lock);
attempt_insertion:
    rb_node *parent = nullptr, **p = &key_serial_tree.rb_node;
    while (*p) {
        parent = *p;
        key *xkey = rb_entry(parent, key, serial_node);
        if (k->serial < xkey->serial)
            p = &(*p)->rb_left;
        else if (k->serial > xkey->serial)
            p = &(*p)->rb_right;
        else
            goto serial_exists;
    }
    rb_link_node(&k->serial_node, parent, p);
    rb_insert_color(&k->serial_node, &key_serial_tree);
    return;

serial_exists:
    for (;;) {
        k->serial++;
        if (k->serial < 3) {
            k->serial = 3;
            goto attempt_insertion;
        }
        parent = rb_next(parent);
        if (!parent)
            goto attempt_insertion;
        key *xkey = rb_entry(parent, key, serial_node);
        if (k->serial < xkey->serial)
            goto attempt_insertion;
    }
}

void key_put_charge(key_user *user, unsigned quotalen)
{
    vx::spin_guard g(user->lock);
    user->qnkeys--;
    user->qnbytes -= quotalen;
}

int key_preparsed_init(key_preparsed_payload *prep, key_type *type, const void *data, size_t datalen)
{
    memset(prep, 0, sizeof(*prep));
    prep->data = data;
    prep->datalen = datalen;
    prep->quotalen = type->def_datalen;
    prep->expiry = KEY_NO_EXPIRY;
    return type->preparse ? type->preparse(prep) : 0;
}

// Instantiates under key_construction_mutex, links into the keyring with
// the prepared edit and retires the authorisation key.
int __key_instantiate_and_link(key *k, key_preparsed_payload *prep, key *keyring, key *authkey,
                               assoc_array_edit **_edit)
{
    int ret = -EBUSY;
    bool awaken = false;
    {
        vx::mutex_guard g(key_construction_mutex);
        if (!test_bit(KF_INSTANTIATED, &k->flags)) {
            ret = k->type->instantiate(k, prep);
            if (ret == 0) {
                atomic_inc(&k->user->nikeys);
                set_bit(KF_INSTANTIATED, &k->flags);
                if (test_and_clear_bit(KF_UNDER_CONSTRUCTION, &k->flags))
                    awaken = true;
                if (keyring)
                    __key_link(k, _edit);
                if (authkey)
                    key_revoke(authkey);
                if (prep->expiry != KEY_NO_EXPIRY) {
                    k->expiry = prep->expiry;
                    key_schedule_gc(prep->expiry + key_gc_delay);
                }
            }
        }
    }
    if (awaken)
        wake_up_bit(&k->flags, KF_UNDER_CONSTRUCTION);
    return ret;
}

}  // namespace

extern "C" {

struct key_user *key_user_lookup(kuid_t uid)
{
    key_user *candidate = nullptr, *user;
    for (;;) {
        {
            vx::spin_guard g(key_user_lock);
            rb_node *parent = nullptr, **p = &key_user_tree.rb_node;
            while (*p) {
                parent = *p;
                user = rb_entry(parent, key_user, node);
                if (uid < user->uid)
                    p = &(*p)->rb_left;
                else if (uid > user->uid)
                    p = &(*p)->rb_right;
                else {
                    atomic_inc(&user->usage);
                    kfree(candidate);
                    return user;
                }
            }
            if (candidate) {
                atomic_set(&candidate->usage, 1);
                atomic_set(&candidate->nkeys, 0);
                atomic_set(&candidate->nikeys, 0);
                candidate->uid = uid;
                candidate->qnkeys = 0;
                candidate->qnbytes = 0;
                spin_lock_init(&candidate->lock);
                mutex_init(&candidate->cons_lock);
                rb_link_node(&candidate->node, parent, p);
                rb_insert_color(&candidate->node, &key_user_tree);
                return candidate;
            }
        }
        candidate = static_cast<key_user *>(kmalloc(sizeof(key_user), GFP_KERNEL));
        if (!candidate)
            return nullptr;
    }
}

void key_user_put(struct key_user *user)
{
    if (atomic_dec_and_lock(&user->usage, &key_user_lock)) {
        rb_erase(&user->node, &key_user_tree);
        spin_unlock(&key_user_lock);
        kfree(user);
    }
}

struct key *key_alloc(struct key_type *type, const char *desc, kuid_t uid, kgid_t gid,
                      const struct cred *cred, key_perm_t perm, unsigned long flags)
{
    if (!desc || !*desc)
        return ERR_PTR_T<key>(-EINVAL);
    if (type->vet_description) {
        int ret = type->vet_description(desc);
        if (ret < 0)
            return ERR_PTR_T<key>(ret);
    }
    size_t desclen = strlen(desc);
    unsigned quotalen = desclen + 1 + type->def_datalen;

    key_user *user = key_user_lookup(uid);
    if (!user)
        return ERR_PTR_T<key>(-ENOMEM);

    if (!(flags & KA_NOT_IN_QUOTA)) {
        bool charged;
        {
            vx::spin_guard g(user->lock);
            charged = (flags & KA_QUOTA_OVERRUN) || quota_fits(user, 1, quotalen);
            if (charged) {
                user->qnkeys++;
                user->qnbytes += quotalen;
            }
        }
        if (!charged) {
            key_user_put(user);
            return ERR_PTR_T<key>(-EDQUOT);
        }
    }

    key *k = static_cast<key *>(kmem_cache_zalloc(key_jar, GFP_KERNEL));
    char *description = k ? static_cast<char *>(kmemdup(desc, desclen + 1, GFP_KERNEL)) : nullptr;
    if (!description) {
        if (k)
            kmem_cache_free(key_jar, k);
        if (!(flags & KA_NOT_IN_QUOTA))
            key_put_charge(user, quotalen);
        key_user_put(user);
        return ERR_PTR_T<key>(-ENOMEM);
    }

    atomic_set(&k->usage, 1);
    init_rwsem(&k->sem);
    k->type = type;
    k->user = user;
    k->quotalen = quotalen;
    k->datalen = type->def_datalen;
    k->uid = uid;
    k->gid = gid;
    k->perm = perm;
    k->description = description;
    k->desc_len = desclen;
    if (!(flags & KA_NOT_IN_QUOTA))
        set_bit(KF_IN_QUOTA, &k->flags);
    if (flags & KA_TRUSTED)
        set_bit(KF_TRUSTED, &k->flags);
    atomic_inc(&user->nkeys);
    (void)cred;
    key_alloc_serial(k);
    return k;
}

int key_payload_reserve(struct key *k, size_t datalen)
{
    int delta = static_cast<int>(datalen) - k->datalen;
    if (delta != 0 && test_bit(KF_IN_QUOTA, &k->flags)) {
        vx::spin_guard g(k->user->lock);
        if (delta > 0 && !quota_fits(k->user, 0, delta))
            return -EDQUOT;
        k->user->qnbytes += delta;
        k->quotalen += delta;
    }
    k->datalen = datalen;
    return 0;
}

int generic_key_instantiate(struct key *k, struct key_preparsed_payload *prep)
{
    int ret = key_payload_reserve(k, prep->quotalen);
    if (ret < 0)
        return ret;
    k->type_data.p[0] = prep->type_data.p[0];
    k->type_data.p[1] = prep->type_data.p[1];
    rcu_assign_pointer(k->payload.rcu_data0, prep->payload.data[0]);
    k->payload.data[1] = prep->payload.data[1];
    prep->type_data.p[0] = prep->type_data.p[1] = nullptr;
    prep->payload.data[0] = prep->payload.data[1] = nullptr;
    return 0;
}

int key_instantiate_and_link(struct key *k, const void *data, size_t datalen, struct key *keyring,
                             struct key *authkey)
{
    key_preparsed_payload prep;
    assoc_array_edit *edit = nullptr;
    int ret = key_preparsed_init(&prep, k->type, data, datalen);
    if (ret < 0)
        goto error;
    if (keyring) {
        keyring_index_key ik = {k->type, k->description, k->desc_len};
        ret = __key_link_begin(keyring, &ik, &edit);
        if (ret < 0)
            goto error;
        ret = __key_instantiate_and_link(k, &prep, keyring, authkey, &edit);
        __key_link_end(keyring, &ik, edit);
    } else {
        ret = __key_instantiate_and_link(k, &prep, nullptr, authkey, &edit);
    }
error:
    if (k->type->preparse)
        k->type->free_preparse(&prep);
    return ret;
}

int key_reject_and_link(struct key *k, unsigned timeout, unsigned error, struct key *keyring,
                        struct key *authkey)
{
    assoc_array_edit *edit = nullptr;
    keyring_index_key ik = {k->type, k->description, k->desc_len};
    int ret = -EBUSY, link_ret = 0;
    bool awaken = false;

    if (keyring)
        link_ret = __key_link_begin(keyring, &ik, &edit);
    {
        vx::mutex_guard g(key_construction_mutex);
        if (!test_bit(KF_INSTANTIATED, &k->flags)) {
            atomic_inc(&k->user->nikeys);
            k->type_data.reject_error = -static_cast<int>(error);
            smp_wmb();
            set_bit(KF_NEGATIVE, &k->flags);
            set_bit(KF_INSTANTIATED, &k->flags);
            k->expiry = key_now() + timeout;
            key_schedule_gc(k->expiry + key_gc_delay);
            if (test_and_clear_bit(KF_UNDER_CONSTRUCTION, &k->flags))
                awaken = true;
            ret = 0;
            if (keyring && link_ret == 0)
                __key_link(k, &edit);
            if (authkey)
                key_revoke(authkey);
        }
    }
    if (keyring && link_ret == 0)
        __key_link_end(keyring, &ik, edit);
    if (awaken)
        wake_up_bit(&k->flags, KF_UNDER_CONSTRUCTION);
    return ret == 0 ? link_ret : ret;
}

static int key_do_update(key *k, key_preparsed_payload *prep)
{
    vx::rwsem_write_guard g(k->sem);
    int ret = k->type->update(k, prep);
    if (ret == 0)
        clear_bit(KF_NEGATIVE, &k->flags);
    return ret;
}

int key_update(key_ref_t key_ref, const void *payload, size_t plen)
{
    key *k = key_ref_to_ptr(key_ref);
    int ret = key_task_permission(key_ref, current->cred, KEY_NEED_WRITE);
    if (ret < 0)
        return ret;
    if (!k->type->update)
        return -EOPNOTSUPP;
    key_preparsed_payload prep;
    ret = key_preparsed_init(&prep, k->type, payload, plen);
    if (ret == 0)
        ret = key_do_update(k, &prep);
    if (k->type->preparse)
        k->type->free_preparse(&prep);
    return ret;
}

key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description,
                               const void *payload, size_t plen, key_perm_t perm, unsigned long flags)
{
    keyring_index_key ik = {nullptr, description, 0};
    key_preparsed_payload prep;
    assoc_array_edit *edit = nullptr;
    const cred *cred = current->cred;
    key *keyring = key_ref_to_ptr(keyring_ref), *k;
    key_ref_t key_ref;
    int ret;

    ik.type = key_type_lookup(type);
    if (IS_ERR(ik.type))
        return ERR_PTR_T<__key_reference_with_attributes>(-ENODEV);

    key_ref = ERR_PTR_T<__key_reference_with_attributes>(-EINVAL);
    if (!ik.type->instantiate || (!ik.description && !ik.type->preparse))
        goto error_put_type;
    key_ref = ERR_PTR_T<__key_reference_with_attributes>(-ENOTDIR);
    if (keyring->type != &key_type_keyring)
        goto error_put_type;

    memset(&prep, 0, sizeof(prep));
    prep.data = payload;
    prep.datalen = plen;
    prep.quotalen = ik.type->def_datalen;
    prep.trusted = flags & KA_TRUSTED;
    prep.expiry = KEY_NO_EXPIRY;
    if (ik.type->preparse) {
        ret = ik.type->preparse(&prep);
        if (ret < 0) {
            key_ref = ERR_PTR_T<__key_reference_with_attributes>(ret);
            goto error_free_prep;
        }
        if (!ik.description)
            ik.description = prep.description;
        key_ref = ERR_PTR_T<__key_reference_with_attributes>(-EINVAL);
        if (!ik.description)
            goto error_free_prep;
    }
    ik.desc_len = strlen(ik.description);

    key_ref = ERR_PTR_T<__key_reference_with_attributes>(-EPERM);
    if (!prep.trusted && test_bit(KF_TRUSTED_ONLY, &keyring->flags))
        goto error_free_prep;
    flags |= prep.trusted ? KA_TRUSTED : 0;

    ret = __key_link_begin(keyring, &ik, &edit);
    if (ret < 0) {
        key_ref = ERR_PTR_T<__key_reference_with_attributes>(ret);
        goto error_free_prep;
    }

    ret = key_task_permission(keyring_ref, cred, KEY_NEED_WRITE);
    if (ret < 0) {
        key_ref = ERR_PTR_T<__key_reference_with_attributes>(ret);
        goto error_link_end;
    }

    if (ik.type->update) {
        key_ref = find_key_to_update(keyring_ref, &ik);
        if (key_ref)
            goto found_matching_key;
    }

    if (perm == static_cast<key_perm_t>(KEY_PERM_UNDEF_VALUE)) {
        perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
        if (ik.type->read)
            perm |= KEY_POS_READ;
        if (ik.type == &key_type_keyring || ik.type->update)
            perm |= KEY_POS_WRITE;
    }

    k = key_alloc(ik.type, ik.description, cred->fsuid, cred->fsgid, cred, perm, flags);
    if (IS_ERR(k)) {
        key_ref = ERR_PTR_T<__key_reference_with_attributes>(PTR_ERR(k));
        goto error_link_end;
    }
    ret = __key_instantiate_and_link(k, &prep, keyring, nullptr, &edit);
    if (ret < 0) {
        key_put(k);
        key_ref = ERR_PTR_T<__key_reference_with_attributes>(ret);
        goto error_link_end;
    }
    key_ref = make_key_ref(k, is_key_possessed(keyring_ref));

error_link_end:
    __key_link_end(keyring, &ik, edit);
error_free_prep:
    if (ik.type->preparse)
        ik.type->free_preparse(&prep);
error_put_type:
    key_type_put(ik.type);
    return key_ref;

found_matching_key:
    // An update of an existing key: the link prepared is not needed.
    __key_link_end(keyring, &ik, edit);
    k = key_ref_to_ptr(key_ref);
    ret = key_task_permission(key_ref, cred, KEY_NEED_WRITE);
    if (ret == 0 && !k->type->update)
        ret = -EEXIST;
    if (ret == 0)
        ret = key_do_update(k, &prep);
    if (ret < 0) {
        key_ref_put(key_ref);
        key_ref = ERR_PTR_T<__key_reference_with_attributes>(ret);
    }
    goto error_free_prep;
}

void key_revoke(struct key *k)
{
    vx::rwsem_write_guard g(k->sem);
    if (!test_and_set_bit(KF_REVOKED, &k->flags) && k->type->revoke)
        k->type->revoke(k);
    long now = key_now();
    if (k->revoked_at == 0 || k->revoked_at > now) {
        k->revoked_at = now;
        key_schedule_gc(k->revoked_at + key_gc_delay);
    }
}

void key_invalidate(struct key *k)
{
    if (test_bit(KF_INVALIDATED, &k->flags))
        return;
    vx::rwsem_write_guard g(k->sem);
    if (!test_and_set_bit(KF_INVALIDATED, &k->flags))
        key_schedule_gc_links();
}

void key_set_timeout(struct key *k, unsigned timeout)
{
    vx::rwsem_write_guard g(k->sem);
    long expiry = timeout > 0 ? key_now() + timeout : 0;
    k->expiry = expiry;
    key_schedule_gc(k->expiry + key_gc_delay);
}

struct key *key_get(struct key *k)
{
    if (k)
        atomic_inc(&k->usage);
    return k;
}

void key_put(struct key *k)
{
    if (k && atomic_dec_and_test(&k->usage))
        schedule_work(&key_gc_work);
}

struct key *key_lookup(key_serial_t id)
{
    vx::spin_guard g(key_serial_lock);
    rb_node *n = key_serial_tree.rb_node;
    while (n) {
        key *k = rb_entry(n, key, serial_node);
        if (id < k->serial)
            n = n->rb_left;
        else if (id > k->serial)
            n = n->rb_right;
        else if (atomic_inc_not_zero(&k->usage))
            return k;
        else
            break;
    }
    return ERR_PTR_T<key>(-ENOKEY);
}

struct key_type *key_type_lookup(const char *type)
{
    down_read(&key_types_sem);
    key_type *ktype;
    list_for_each_entry(ktype, &key_types_list, link) {
        if (strcmp(ktype->name, type) == 0)
            return ktype;
    }
    up_read(&key_types_sem);
    return ERR_PTR_T<key_type>(-ENOKEY);
}

void key_type_put(struct key_type *ktype) { up_read(&key_types_sem); }

int register_key_type(struct key_type *ktype)
{
    vx::rwsem_write_guard g(key_types_sem);
    key_type *p;
    list_for_each_entry(p, &key_types_list, link) {
        if (strcmp(p->name, ktype->name) == 0)
            return -EEXIST;
    }
    list_add(&ktype->link, &key_types_list);
    pr_notice("Key type %s registered\n", ktype->name);
    return 0;
}

void unregister_key_type(struct key_type *ktype)
{
    down_write(&key_types_sem);
    list_del_init(&ktype->link);
    downgrade_write(&key_types_sem);
    key_gc_keytype(ktype);
    pr_notice("Key type %s unregistered\n", ktype->name);
    up_read(&key_types_sem);
}

// The type keys take on when theirs is unregistered: no operations.
struct key_type key_type_dead = {
    .name = "dead",
};

void key_init(void)
{
    key_gc_init();
    key_jar = kmem_cache_create("key_jar", sizeof(struct key), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    list_add_tail(&key_type_keyring.link, &key_types_list);
    list_add_tail(&key_type_dead.link, &key_types_list);
    list_add_tail(&key_type_user.link, &key_types_list);
    list_add_tail(&key_type_logon.link, &key_types_list);

    spin_lock_init(&root_key_user.lock);
    mutex_init(&root_key_user.cons_lock);
    atomic_set(&root_key_user.usage, 3);
    atomic_set(&root_key_user.nkeys, 2);
    atomic_set(&root_key_user.nikeys, 2);
    root_key_user.uid = 0;
    rb_link_node(&root_key_user.node, nullptr, &key_user_tree.rb_node);
    rb_insert_color(&root_key_user.node, &key_user_tree);
}

void key_free(struct key *k) { kmem_cache_free(key_jar, k); }

}  // extern "C"

namespace {

int zero;
int one = 1;
int int_max = 0x7fffffff;

struct ctl_table key_sysctls[] = {
    {.procname = "maxkeys", .data = &key_quota_maxkeys, .maxlen = sizeof(unsigned), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &int_max},
    {.procname = "maxbytes", .data = &key_quota_maxbytes, .maxlen = sizeof(unsigned), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &int_max},
    {.procname = "root_maxkeys", .data = &key_quota_root_maxkeys, .maxlen = sizeof(unsigned), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &int_max},
    {.procname = "root_maxbytes", .data = &key_quota_root_maxbytes, .maxlen = sizeof(unsigned),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &one, .extra2 = &int_max},
    {.procname = "gc_delay", .data = &key_gc_delay, .maxlen = sizeof(unsigned), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max},
    {},
};

int __init key_sysctl_init(void)
{
    register_sysctl("kernel/keys", key_sysctls);
    return 0;
}

}  // namespace

device_initcall(key_sysctl_init);

EXPORT_SYMBOL(key_alloc);
EXPORT_SYMBOL(key_payload_reserve);
EXPORT_SYMBOL(generic_key_instantiate);
EXPORT_SYMBOL(key_instantiate_and_link);
EXPORT_SYMBOL(key_reject_and_link);
EXPORT_SYMBOL(key_update);
EXPORT_SYMBOL(key_create_or_update);
EXPORT_SYMBOL(key_revoke);
EXPORT_SYMBOL(key_invalidate);
EXPORT_SYMBOL(key_set_timeout);
EXPORT_SYMBOL(key_put);
EXPORT_SYMBOL(register_key_type);
EXPORT_SYMBOL(unregister_key_type);
