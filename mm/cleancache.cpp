// Cleancache hooks: the page cache offers clean pages leaving it to a
// registered back end and asks it before reading one from storage. No back
// end is built in; until one registers every hook takes its inert path.
#include <vexlo/atomic.h>
#include <vexlo/cleancache.h>
#include <vexlo/debugfs.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/string.h>

extern "C" {

namespace {

struct cleancache_ops *registered_ops;  // set once, by the first registration

// Informational only: plain increments that may lose updates.
u64 cleancache_succ_gets;
u64 cleancache_failed_gets;
u64 cleancache_puts;
u64 cleancache_invalidates;

struct cleancache_ops *backend() { return READ_ONCE(registered_ops); }

// The file's key in its pool: its inode number. (No file system here
// exports handles, which would otherwise name the file across inode reuse.)
int get_key(struct inode *inode, struct cleancache_filekey *key)
{
    memset(key, 0, sizeof(*key));
    key->u.ino = inode->i_ino;
    return 0;
}

int pool_or_none(int id) { return id < 0 ? CLEANCACHE_NO_POOL : id; }

void register_ops_sb(struct super_block *sb, void *unused)
{
    if (sb->cleancache_poolid == CLEANCACHE_NO_BACKEND)
        sb->cleancache_poolid = pool_or_none(registered_ops->init_fs(PAGE_SIZE));
    else if (sb->cleancache_poolid == CLEANCACHE_NO_BACKEND_SHARED)
        sb->cleancache_poolid = pool_or_none(registered_ops->init_shared_fs((char *)sb->s_uuid, PAGE_SIZE));
}

}  // namespace

int cleancache_register_ops(struct cleancache_ops *ops)
{
    if (cmpxchg(&registered_ops, (struct cleancache_ops *)nullptr, ops))
        return -EBUSY;
    // File systems mounted before now asked without a back end; each gets
    // its pool here. One mounting meanwhile either saw the table or is
    // waited for by the walk (it holds its unmount lock until it is born).
    iterate_supers(register_ops_sb, nullptr);
    return 0;
}

void __cleancache_init_fs(struct super_block *sb)
{
    struct cleancache_ops *ops = backend();
    sb->cleancache_poolid = ops ? pool_or_none(ops->init_fs(PAGE_SIZE)) : CLEANCACHE_NO_BACKEND;
}

void __cleancache_init_shared_fs(struct super_block *sb)
{
    struct cleancache_ops *ops = backend();
    sb->cleancache_poolid =
        ops ? pool_or_none(ops->init_shared_fs((char *)sb->s_uuid, PAGE_SIZE)) : CLEANCACHE_NO_BACKEND_SHARED;
}

int __cleancache_get_page(struct page *page)
{
    struct cleancache_ops *ops = backend();
    if (!ops) {
        cleancache_failed_gets++;
        return -1;
    }
    auto *mapping = static_cast<struct address_space *>(page->mapping);
    int pool = mapping->host->i_sb->cleancache_poolid;
    struct cleancache_filekey key;
    if (pool < 0 || get_key(mapping->host, &key) < 0)
        return -1;
    int ret = ops->get_page(pool, key, page->index, page);
    if (ret == 0)
        cleancache_succ_gets++;
    else
        cleancache_failed_gets++;
    return ret;
}

void __cleancache_put_page(struct page *page)
{
    struct cleancache_ops *ops = backend();
    if (!ops) {
        cleancache_puts++;
        return;
    }
    auto *mapping = static_cast<struct address_space *>(page->mapping);
    int pool = mapping->host->i_sb->cleancache_poolid;
    struct cleancache_filekey key;
    if (pool >= 0 && get_key(mapping->host, &key) >= 0) {
        ops->put_page(pool, key, page->index, page);
        cleancache_puts++;
    }
}

void __cleancache_invalidate_page(struct address_space *mapping, struct page *page)
{
    struct cleancache_ops *ops = backend();
    if (!ops)
        return;
    int pool = mapping->host->i_sb->cleancache_poolid;
    struct cleancache_filekey key;
    if (pool >= 0 && get_key(mapping->host, &key) >= 0) {
        ops->invalidate_page(pool, key, page->index);
        cleancache_invalidates++;
    }
}

void __cleancache_invalidate_inode(struct address_space *mapping)
{
    struct cleancache_ops *ops = backend();
    if (!ops)
        return;
    int pool = mapping->host->i_sb->cleancache_poolid;
    struct cleancache_filekey key;
    if (pool >= 0 && get_key(mapping->host, &key) >= 0)
        ops->invalidate_inode(pool, key);
}

void __cleancache_invalidate_fs(struct super_block *sb)
{
    int pool = sb->cleancache_poolid;
    sb->cleancache_poolid = CLEANCACHE_NO_POOL;
    struct cleancache_ops *ops = backend();
    if (ops && pool >= 0)
        ops->invalidate_fs(pool);
}

static int init_cleancache(void)
{
    struct dentry *root = debugfs_create_dir("cleancache", nullptr);
    if (!root)
        return -ENXIO;
    debugfs_create_u64("succ_gets", 0444, root, &cleancache_succ_gets);
    debugfs_create_u64("failed_gets", 0444, root, &cleancache_failed_gets);
    debugfs_create_u64("puts", 0444, root, &cleancache_puts);
    debugfs_create_u64("invalidates", 0444, root, &cleancache_invalidates);
    return 0;
}
device_initcall(init_cleancache);

}  // extern "C"
