// FS-Cache as a network file system sees it: the description of its
// cookies, its registration record, the cookie handle, and the calls it
// makes. The calls are reached through the wrappers at the bottom, which
// skip the layer when the network file system holds no cookie.
#pragma once
#include <vexlo/atomic.h>
#include <vexlo/bitops.h>
#include <vexlo/errno.h>
#include <vexlo/list.h>
#include <vexlo/page-flags.h>
#include <vexlo/radix-tree.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

struct page;
struct address_space;
struct inode;
struct pagevec;
struct fscache_cache_tag;
struct fscache_cookie;
struct fscache_netfs;

enum fscache_checkaux {
    AUX_OKAY = 0,
    AUX_NEEDS_UPDATE = 1,
    AUX_OBSOLETE = 2,
};

#define FSCACHE_COOKIE_TYPE_INDEX 0
#define FSCACHE_COOKIE_TYPE_DATAFILE 1

// The network file system's completion for a read the back end carries out.
typedef void (*fscache_rw_complete_t)(struct page *page, void *context, int error);

struct fscache_cookie_def {
    char name[16];
    u8 type;
    struct fscache_cache_tag *(*select_cache)(const void *parent_netfs_data,
                                              const void *cookie_netfs_data);
    u16 (*get_key)(const void *cookie_netfs_data, void *buffer, u16 bufmax);
    void (*get_attr)(const void *cookie_netfs_data, u64 *size);
    u16 (*get_aux)(const void *cookie_netfs_data, void *buffer, u16 bufmax);
    enum fscache_checkaux (*check_aux)(void *cookie_netfs_data, const void *data, u16 datalen);
    void (*get_context)(void *cookie_netfs_data, void *context);
    void (*put_context)(void *cookie_netfs_data, void *context);
    void (*mark_page_cached)(void *cookie_netfs_data, struct address_space *mapping,
                             struct page *page);
    void (*now_uncached)(void *cookie_netfs_data);
};

struct fscache_netfs {
    u32 version;
    const char *name;
    struct fscache_cookie *primary_index;
    struct list_head link;  // in the registered list, under fscache_addremove_sem
};

// Cookie flag bits.
enum {
    CK_LOOKUP_PENDING = 0,
    CK_NO_DATA = 1,
    CK_UNAVAILABLE = 2,
    CK_INVALIDATING = 3,
    CK_RELINQUISHED = 4,
    CK_ENABLED = 5,
    CK_ENABLE_LOCK = 6,
};

struct fscache_cookie {
    atomic_t usage;
    atomic_t n_children;
    atomic_t n_active;
    spinlock_t lock;                   // backing_objects, enable state seen by operations
    spinlock_t stores_lock;            // stores
    struct hlist_head backing_objects;  // fscache_object.cookie_link
    const struct fscache_cookie_def *def;
    struct fscache_cookie *parent;
    void *netfs_data;
    struct radix_tree_root stores;  // tag 0 pending, tag 1 storing
    unsigned long flags;
};

#define FSCACHE_COOKIE_PENDING_TAG 0
#define FSCACHE_COOKIE_STORING_TAG 1

// The page's "known to the cache" mark is the second private page flag.
static inline int PageFsCache(const struct page *p) { return test_bit(PG_private_2, &p->flags); }
static inline void SetPageFsCache(struct page *p) { set_bit(PG_private_2, &p->flags); }
static inline void ClearPageFsCache(struct page *p) { clear_bit(PG_private_2, &p->flags); }
static inline int TestSetPageFsCache(struct page *p) { return test_and_set_bit(PG_private_2, &p->flags); }
static inline int TestClearPageFsCache(struct page *p)
{
    return test_and_clear_bit(PG_private_2, &p->flags);
}

__BEGIN_C
extern struct fscache_cookie fscache_fsdef_index;

[[nodiscard]] int __fscache_register_netfs(struct fscache_netfs *netfs);
void __fscache_unregister_netfs(struct fscache_netfs *netfs);
struct fscache_cache_tag *__fscache_lookup_cache_tag(const char *name);
void __fscache_release_cache_tag(struct fscache_cache_tag *tag);

struct fscache_cookie *__fscache_acquire_cookie(struct fscache_cookie *parent,
                                                const struct fscache_cookie_def *def,
                                                void *netfs_data, bool enable);
void __fscache_relinquish_cookie(struct fscache_cookie *cookie, bool retire);
void __fscache_enable_cookie(struct fscache_cookie *cookie, bool (*can_enable)(void *data),
                             void *data);
void __fscache_disable_cookie(struct fscache_cookie *cookie, bool retire);
void __fscache_update_cookie(struct fscache_cookie *cookie);
void __fscache_invalidate(struct fscache_cookie *cookie);
void __fscache_wait_on_invalidate(struct fscache_cookie *cookie);
[[nodiscard]] int __fscache_check_consistency(struct fscache_cookie *cookie);
[[nodiscard]] int __fscache_attr_changed(struct fscache_cookie *cookie);
void __fscache_cookie_put(struct fscache_cookie *cookie);

[[nodiscard]] int __fscache_read_or_alloc_page(struct fscache_cookie *cookie, struct page *page,
                                               fscache_rw_complete_t end_io_func, void *context,
                                               gfp_t gfp);
[[nodiscard]] int __fscache_read_or_alloc_pages(struct fscache_cookie *cookie,
                                                struct address_space *mapping,
                                                struct list_head *pages, unsigned *nr_pages,
                                                fscache_rw_complete_t end_io_func, void *context,
                                                gfp_t gfp);
[[nodiscard]] int __fscache_alloc_page(struct fscache_cookie *cookie, struct page *page, gfp_t gfp);
void __fscache_readpages_cancel(struct fscache_cookie *cookie, struct list_head *pages);
[[nodiscard]] int __fscache_write_page(struct fscache_cookie *cookie, struct page *page, gfp_t gfp);
void __fscache_uncache_page(struct fscache_cookie *cookie, struct page *page);
bool __fscache_check_page_write(struct fscache_cookie *cookie, struct page *page);
void __fscache_wait_on_page_write(struct fscache_cookie *cookie, struct page *page);
bool __fscache_maybe_release_page(struct fscache_cookie *cookie, struct page *page, gfp_t gfp);
void __fscache_uncache_all_inode_pages(struct fscache_cookie *cookie, struct inode *inode);
__END_C

// Wrappers for network file systems: a NULL cookie means caching is off.
static inline int fscache_register_netfs(struct fscache_netfs *netfs)
{
    return __fscache_register_netfs(netfs);
}
static inline void fscache_unregister_netfs(struct fscache_netfs *netfs)
{
    __fscache_unregister_netfs(netfs);
}
static inline bool fscache_cookie_valid(const struct fscache_cookie *cookie) { return cookie; }
static inline bool fscache_cookie_enabled(struct fscache_cookie *cookie)
{
    return cookie && test_bit(CK_ENABLED, &cookie->flags);
}
static inline struct fscache_cookie *fscache_acquire_cookie(struct fscache_cookie *parent,
                                                            const struct fscache_cookie_def *def,
                                                            void *netfs_data, bool enable)
{
    return parent ? __fscache_acquire_cookie(parent, def, netfs_data, enable) : nullptr;
}
static inline void fscache_relinquish_cookie(struct fscache_cookie *cookie, bool retire)
{
    if (cookie)
        __fscache_relinquish_cookie(cookie, retire);
}
static inline void fscache_update_cookie(struct fscache_cookie *cookie)
{
    if (fscache_cookie_enabled(cookie))
        __fscache_update_cookie(cookie);
}
static inline void fscache_invalidate(struct fscache_cookie *cookie)
{
    if (fscache_cookie_enabled(cookie))
        __fscache_invalidate(cookie);
}
static inline void fscache_wait_on_invalidate(struct fscache_cookie *cookie)
{
    if (cookie)
        __fscache_wait_on_invalidate(cookie);
}
static inline int fscache_check_consistency(struct fscache_cookie *cookie)
{
    return fscache_cookie_enabled(cookie) ? __fscache_check_consistency(cookie) : 0;
}
static inline int fscache_attr_changed(struct fscache_cookie *cookie)
{
    return fscache_cookie_enabled(cookie) ? __fscache_attr_changed(cookie) : -ENOBUFS;
}
static inline void fscache_enable_cookie(struct fscache_cookie *cookie,
                                         bool (*can_enable)(void *data), void *data)
{
    if (cookie && !fscache_cookie_enabled(cookie))
        __fscache_enable_cookie(cookie, can_enable, data);
}
static inline void fscache_disable_cookie(struct fscache_cookie *cookie, bool retire)
{
    if (fscache_cookie_enabled(cookie))
        __fscache_disable_cookie(cookie, retire);
}
static inline int fscache_read_or_alloc_page(struct fscache_cookie *cookie, struct page *page,
                                             fscache_rw_complete_t end_io_func, void *context,
                                             gfp_t gfp)
{
    return fscache_cookie_enabled(cookie)
               ? __fscache_read_or_alloc_page(cookie, page, end_io_func, context, gfp)
               : -ENOBUFS;
}
static inline int fscache_read_or_alloc_pages(struct fscache_cookie *cookie,
                                              struct address_space *mapping,
                                              struct list_head *pages, unsigned *nr_pages,
                                              fscache_rw_complete_t end_io_func, void *context,
                                              gfp_t gfp)
{
    return fscache_cookie_enabled(cookie)
               ? __fscache_read_or_alloc_pages(cookie, mapping, pages, nr_pages, end_io_func,
                                               context, gfp)
               : -ENOBUFS;
}
static inline int fscache_alloc_page(struct fscache_cookie *cookie, struct page *page, gfp_t gfp)
{
    return fscache_cookie_enabled(cookie) ? __fscache_alloc_page(cookie, page, gfp) : -ENOBUFS;
}
static inline void fscache_readpages_cancel(struct fscache_cookie *cookie, struct list_head *pages)
{
    if (cookie)
        __fscache_readpages_cancel(cookie, pages);
}
static inline int fscache_write_page(struct fscache_cookie *cookie, struct page *page, gfp_t gfp)
{
    return fscache_cookie_enabled(cookie) ? __fscache_write_page(cookie, page, gfp) : -ENOBUFS;
}
static inline void fscache_uncache_page(struct fscache_cookie *cookie, struct page *page)
{
    if (cookie)
        __fscache_uncache_page(cookie, page);
}
static inline bool fscache_check_page_write(struct fscache_cookie *cookie, struct page *page)
{
    return cookie && __fscache_check_page_write(cookie, page);
}
static inline void fscache_wait_on_page_write(struct fscache_cookie *cookie, struct page *page)
{
    if (cookie)
        __fscache_wait_on_page_write(cookie, page);
}
static inline bool fscache_maybe_release_page(struct fscache_cookie *cookie, struct page *page,
                                              gfp_t gfp)
{
    return !(cookie && PageFsCache(page)) || __fscache_maybe_release_page(cookie, page, gfp);
}
static inline void fscache_uncache_all_inode_pages(struct fscache_cookie *cookie,
                                                   struct inode *inode)
{
    if (cookie)
        __fscache_uncache_all_inode_pages(cookie, inode);
}
