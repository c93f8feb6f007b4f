// Per-user records: one per user id with something charged to it, found
// through a 128-bucket hash.
#include <vexlo/cred.h>
#include <vexlo/init.h>
#include <vexlo/irqflags.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>

#include "../security/keys/key_services.h"

namespace {

constexpr unsigned kUidHashBits = 7;
constexpr unsigned kUidHashSize = 1u << kUidHashBits;
hlist_head uidhash_table[kUidHashSize];
// Guards uidhash_table; taken with interrupts off because records are
// dropped from contexts that run with them off (signal freeing).
DEFINE_SPINLOCK(uidhash_lock);
kmem_cache *uid_cachep;

inline hlist_head *uidhashentry(kuid_t uid)
{
    return &uidhash_table[(uid + (uid >> kUidHashBits)) & (kUidHashSize - 1)];
}

user_struct *uid_hash_find(kuid_t uid, hlist_head *hashent)
{
    user_struct *u;
    hlist_for_each_entry(u, hashent, uidhash_node) {
        if (u->uid == uid) {
            atomic_inc(&u->count);
            return u;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

struct user_struct root_user = {
    .count = ATOMIC_INIT(1),
    .processes = ATOMIC_INIT(1),
    .sigpending = ATOMIC_INIT(0),
    .uid = GLOBAL_ROOT_UID,
};

struct user_struct *find_user(kuid_t uid)
{
    unsigned long flags;
    spin_lock_irqsave(&uidhash_lock, flags);
    user_struct *ret = uid_hash_find(uid, uidhashentry(uid));
    spin_unlock_irqrestore(&uidhash_lock, flags);
    return ret;
}

void free_uid(struct user_struct *up)
{
    if (!up)
        return;
    unsigned long flags;
    local_irq_save(flags);
    // Only the last reference takes the lock.
    if (atomic_add_unless(&up->count, -1, 1)) {
        local_irq_restore(flags);
        return;
    }
    spin_lock(&uidhash_lock);
    if (!atomic_dec_and_test(&up->count)) {
        spin_unlock_irqrestore(&uidhash_lock, flags);
        return;
    }
    hlist_del_init(&up->uidhash_node);
    spin_unlock_irqrestore(&uidhash_lock, flags);
    key_put(up->uid_keyring);
    key_put(up->user_session_keyring);
    kmem_cache_free(uid_cachep, up);
}

struct user_struct *alloc_uid(kuid_t uid)
{
    hlist_head *hashent = uidhashentry(uid);
    spin_lock_irq(&uidhash_lock);
    user_struct *up = uid_hash_find(uid, hashent);
    spin_unlock_irq(&uidhash_lock);
    if (up)
        return up;
    user_struct *n = static_cast<user_struct *>(kmem_cache_zalloc(uid_cachep, GFP_KERNEL));
    if (!n)
        return nullptr;
    n->uid = uid;
    atomic_set(&n->count, 1);
    spin_lock_irq(&uidhash_lock);
    up = uid_hash_find(uid, hashent);
    if (up) {
        // Another task made it meanwhile: use that one.
        key_put(n->uid_keyring);
        key_put(n->user_session_keyring);
        kmem_cache_free(uid_cachep, n);
    } else {
        hlist_add_head(&n->uidhash_node, hashent);
        up = n;
    }
    spin_unlock_irq(&uidhash_lock);
    return up;
}

static int uid_cache_init(void)
{
    uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0,
                                   SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    for (unsigned n = 0; n < kUidHashSize; ++n)
        INIT_HLIST_HEAD(uidhash_table + n);
    spin_lock_irq(&uidhash_lock);
    hlist_add_head(&root_user.uidhash_node, uidhashentry(GLOBAL_ROOT_UID));
    spin_unlock_irq(&uidhash_lock);
    return 0;
}
subsys_initcall(uid_cache_init);

}  // extern "C"
