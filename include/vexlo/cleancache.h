// Cleancache: a second-chance store for clean file pages, kept by a back
// end that registers itself. Every hook below is inert for a super block
// without a pool (a negative pool id), which is every super block until a
// back end registers.
#pragma once
#include <vexlo/fs.h>
#include <vexlo/mm_types.h>

#define CLEANCACHE_NO_POOL -1
#define CLEANCACHE_NO_BACKEND -2
#define CLEANCACHE_NO_BACKEND_SHARED -3
#define CLEANCACHE_KEY_MAX 6

struct cleancache_filekey {
    union {
        ino_t ino;
        u32 fh[CLEANCACHE_KEY_MAX];
    } u;
};

struct cleancache_ops {
    int (*init_fs)(size_t pagesize);
    int (*init_shared_fs)(char *uuid, size_t pagesize);
    int (*get_page)(int pool, struct cleancache_filekey key, unsigned long index, struct page *page);
    void (*put_page)(int pool, struct cleancache_filekey key, unsigned long index, struct page *page);
    void (*invalidate_page)(int pool, struct cleancache_filekey key, unsigned long index);
    void (*invalidate_inode)(int pool, struct cleancache_filekey key);
    void (*invalidate_fs)(int pool);
};

__BEGIN_C
int cleancache_register_ops(struct cleancache_ops *ops);
void __cleancache_init_fs(struct super_block *sb);
void __cleancache_init_shared_fs(struct super_block *sb);
int __cleancache_get_page(struct page *page);
void __cleancache_put_page(struct page *page);
void __cleancache_invalidate_page(struct address_space *mapping, struct page *page);
void __cleancache_invalidate_inode(struct address_space *mapping);
void __cleancache_invalidate_fs(struct super_block *sb);
__END_C

// The callers' side: the pool test keeps the common case (no pool) to one
// load and a branch.
static inline bool cleancache_fs_enabled_mapping(struct address_space *mapping)
{
    return mapping->host->i_sb->cleancache_poolid >= 0;
}
static inline bool cleancache_fs_enabled(struct page *page)
{
    return cleancache_fs_enabled_mapping(static_cast<struct address_space *>(page->mapping));
}
static inline void cleancache_init_fs(struct super_block *sb) { __cleancache_init_fs(sb); }
static inline void cleancache_init_shared_fs(struct super_block *sb) { __cleancache_init_shared_fs(sb); }
static inline int cleancache_get_page(struct page *page)
{
    if (cleancache_fs_enabled(page))
        return __cleancache_get_page(page);
    return -1;
}
static inline void cleancache_put_page(struct page *page)
{
    if (cleancache_fs_enabled(page))
        __cleancache_put_page(page);
}
static inline void cleancache_invalidate_page(struct address_space *mapping, struct page *page)
{
    // The page may have lost its mapping already: the pool is the host's.
    if (cleancache_fs_enabled_mapping(mapping))
        __cleancache_invalidate_page(mapping, page);
}
static inline void cleancache_invalidate_inode(struct address_space *mapping)
{
    if (cleancache_fs_enabled_mapping(mapping))
        __cleancache_invalidate_inode(mapping);
}
static inline void cleancache_invalidate_fs(struct super_block *sb)
{
    if (sb->cleancache_poolid >= 0)
        __cleancache_invalidate_fs(sb);
}
