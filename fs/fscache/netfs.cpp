// The top of the index tree: the root index every cache backs, and one
// primary index per registered network file system, keyed by its name and
// checked against its version.
#include "internal.h"
#include <vexlo/module.h>
#include <vexlo/string.h>

extern "C" {

static const struct fscache_cookie_def fscache_fsdef_index_def = {
    .name = ".FS-Cache",
    .type = FSCACHE_COOKIE_TYPE_INDEX,
};

struct fscache_cookie fscache_fsdef_index = {
    .usage = ATOMIC_INIT(1),
    .n_active = ATOMIC_INIT(1),
    .lock = __SPIN_LOCK_UNLOCKED(fscache_fsdef_index.lock),
    .stores_lock = __SPIN_LOCK_UNLOCKED(fscache_fsdef_index.stores_lock),
    .backing_objects = HLIST_HEAD_INIT,
    .def = &fscache_fsdef_index_def,
    .stores = RADIX_TREE_INIT(GFP_NOWAIT),
    .flags = 1UL << CK_ENABLED,
};
EXPORT_SYMBOL(fscache_fsdef_index);

static u16 fscache_fsdef_netfs_get_key(const void *cookie_netfs_data, void *buffer, u16 bufmax)
{
    const auto *netfs = static_cast<const struct fscache_netfs *>(cookie_netfs_data);
    size_t klen = strlen(netfs->name);
    if (klen > bufmax)
        return 0;
    memcpy(buffer, netfs->name, klen);
    return static_cast<u16>(klen);
}

static u16 fscache_fsdef_netfs_get_aux(const void *cookie_netfs_data, void *buffer, u16 bufmax)
{
    const auto *netfs = static_cast<const struct fscache_netfs *>(cookie_netfs_data);
    if (bufmax < sizeof(netfs->version))
        return 0;
    memcpy(buffer, &netfs->version, sizeof(netfs->version));
    return sizeof(netfs->version);
}

static enum fscache_checkaux fscache_fsdef_netfs_check_aux(void *cookie_netfs_data,
                                                           const void *data, u16 datalen)
{
    const auto *netfs = static_cast<const struct fscache_netfs *>(cookie_netfs_data);
    if (datalen != sizeof(netfs->version))
        return AUX_OBSOLETE;
    u32 version;
    memcpy(&version, data, sizeof(version));
    return version == netfs->version ? AUX_OKAY : AUX_OBSOLETE;
}

const struct fscache_cookie_def fscache_fsdef_netfs_def = {
    .name = "FSDEF.netfs",
    .type = FSCACHE_COOKIE_TYPE_INDEX,
    .get_key = fscache_fsdef_netfs_get_key,
    .get_aux = fscache_fsdef_netfs_get_aux,
    .check_aux = fscache_fsdef_netfs_check_aux,
};

// Guarded by fscache_addremove_sem.
static LIST_HEAD(fscache_netfs_list);

int __fscache_register_netfs(struct fscache_netfs *netfs)
{
    INIT_LIST_HEAD(&netfs->link);

    auto *cookie =
        static_cast<struct fscache_cookie *>(kmem_cache_zalloc(fscache_cookie_jar, GFP_KERNEL));
    netfs->primary_index = cookie;
    if (!cookie)
        return -ENOMEM;

    atomic_set(&cookie->usage, 1);
    atomic_set(&cookie->n_children, 0);
    atomic_set(&cookie->n_active, 1);
    cookie->def = &fscache_fsdef_netfs_def;
    cookie->parent = &fscache_fsdef_index;
    cookie->netfs_data = netfs;
    cookie->flags = 1UL << CK_ENABLED;
    atomic_inc(&cookie->parent->usage);
    atomic_inc(&cookie->parent->n_children);
    spin_lock_init(&cookie->lock);
    spin_lock_init(&cookie->stores_lock);
    INIT_HLIST_HEAD(&cookie->backing_objects);
    INIT_RADIX_TREE(&cookie->stores, GFP_NOWAIT);

    down_write(&fscache_addremove_sem);
    struct fscache_netfs *ptr;
    list_for_each_entry(ptr, &fscache_netfs_list, link) {
        if (strcmp(ptr->name, netfs->name) == 0) {
            up_write(&fscache_addremove_sem);
            atomic_dec(&cookie->parent->n_children);
            atomic_dec(&cookie->parent->usage);
            kmem_cache_free(fscache_cookie_jar, cookie);
            netfs->primary_index = nullptr;
            return -EEXIST;
        }
    }
    list_add(&netfs->link, &fscache_netfs_list);
    pr_notice("FS-Cache: Netfs '%s' registered for caching\n", netfs->name);
    up_write(&fscache_addremove_sem);
    return 0;
}
EXPORT_SYMBOL(__fscache_register_netfs);

void __fscache_unregister_netfs(struct fscache_netfs *netfs)
{
    down_write(&fscache_addremove_sem);
    list_del(&netfs->link);
    if (netfs->primary_index)
        __fscache_relinquish_cookie(netfs->primary_index, false);
    up_write(&fscache_addremove_sem);
    pr_notice("FS-Cache: Netfs '%s' unregistered from caching\n", netfs->name);
}
EXPORT_SYMBOL(__fscache_unregister_netfs);

}  // extern "C"
