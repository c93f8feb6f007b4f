// Cases for the object model on ramfs: a private instance, names made
// through the directory operations, data through the page cache.
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>
#include <vexlo/pagemap.h>
#include <vexlo/string.h>

namespace {

struct fixture {
    struct vfsmount *mnt;
    struct dentry *root;
};

fixture mount_ramfs()
{
    struct file_system_type *type = get_fs_type("ramfs");
    struct vfsmount *mnt = type ? vfs_kern_mount(type, 0, "ramfs", nullptr) : nullptr;
    if (IS_ERR_OR_NULL(mnt))
        return {nullptr, nullptr};
    return {mnt, mnt->mnt_root};
}

struct dentry *make(struct dentry *dir, const char *name, umode_t mode)
{
    struct dentry *d = d_alloc_name(dir, name);
    struct inode *di = dir->d_inode;
    int err = S_ISDIR(mode) ? di->i_op->mkdir(di, d, mode) : di->i_op->create(di, d, mode, true);
    if (err) {
        dput(d);
        return nullptr;
    }
    d_rehash(d);
    return d;
}

}  // namespace

KTEST(vfs, ramfs_directories_count_links)
{
    init_ramfs_fs();
    fixture f = mount_ramfs();
    KT_EXPECT_TRUE(t, f.mnt != nullptr);
    if (!f.mnt)
        return;
    struct inode *root = f.root->d_inode;
    KT_EXPECT_EQ(t, root->i_mode, S_IFDIR | 0755);
    KT_EXPECT_EQ(t, f.root->d_sb->s_magic, 0x858458f6);
    struct dentry *sub = make(f.root, "sub", S_IFDIR | 0700);
    KT_EXPECT_TRUE(t, sub != nullptr);
    KT_EXPECT_EQ(t, sub->d_inode->i_nlink, 2);
    KT_EXPECT_EQ(t, root->i_nlink, 3);
    struct dentry *file = make(sub, "file", S_IFREG | 0644);
    KT_EXPECT_EQ(t, root->i_op->rmdir(root, sub), -ENOTEMPTY);
    struct qstr q = QSTR_INIT("sub", 3);
    struct dentry *found = d_hash_and_lookup(f.root, &q);
    KT_EXPECT_TRUE(t, found == sub);
    dput(found);
    sub->d_inode->i_op->unlink(sub->d_inode, file);
    d_delete(file);
    dput(file);
    KT_EXPECT_EQ(t, root->i_op->rmdir(root, sub), 0);
    KT_EXPECT_EQ(t, root->i_nlink, 2);
    d_delete(sub);
    dput(sub);
    mntput(f.mnt);
}

KTEST(vfs, page_cache_write_read_truncate)
{
    fixture f = mount_ramfs();
    if (!f.mnt)
        return;
    struct dentry *d = make(f.root, "data", S_IFREG | 0644);
    KT_EXPECT_TRUE(t, d != nullptr);
    if (!d)
        return;
    struct path p = {mntget(f.mnt), dget(d)};
    struct file *file = alloc_file(&p, FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE,
                                   d->d_inode->i_fop);
    KT_EXPECT_TRUE(t, !IS_ERR(file));
    static char buf[6000], back[6000];
    for (unsigned i = 0; i < sizeof(buf); i++)
        buf[i] = (char)(i * 7 + 1);
    // Write across the boundary between the first and second page.
    loff_t pos = 100;
    KT_EXPECT_EQ(t, __kernel_write(file, buf, sizeof(buf), &pos), sizeof(buf));
    KT_EXPECT_EQ(t, d->d_inode->i_size, 6100);
    KT_EXPECT_EQ(t, d->d_inode->i_mapping->nrpages, 2);
    KT_EXPECT_EQ(t, kernel_read(file, 100, back, sizeof(back)), sizeof(back));
    KT_EXPECT_MEMEQ(t, back, buf, sizeof(buf));
    // The bytes before the first write read as zeros; a read past the end is short.
    KT_EXPECT_EQ(t, kernel_read(file, 0, back, 100), 100);
    static const char zeros[100] = {};
    KT_EXPECT_MEMEQ(t, back, zeros, 100);
    KT_EXPECT_EQ(t, kernel_read(file, 6000, back, 1000), 100);
    // Truncate inside the second page, then extend: the tail reads as zeros.
    struct iattr ia = {};
    ia.ia_valid = ATTR_SIZE;
    ia.ia_size = 5000;
    KT_EXPECT_EQ(t, notify_change(d, &ia, nullptr), 0);
    ia.ia_size = 6100;
    KT_EXPECT_EQ(t, notify_change(d, &ia, nullptr), 0);
    KT_EXPECT_EQ(t, kernel_read(file, 4900, back, 1200), 1200);
    KT_EXPECT_MEMEQ(t, back, buf + 4800, 100);
    KT_EXPECT_MEMEQ(t, back + 100, zeros, 100);
    ia.ia_size = 10;
    KT_EXPECT_EQ(t, notify_change(d, &ia, nullptr), 0);
    KT_EXPECT_EQ(t, d->d_inode->i_mapping->nrpages, 1);
    fput(file);
    dput(d);
    mntput(f.mnt);
}

KTEST(vfs, unused_dentries_lru_and_shrink)
{
    fixture f = mount_ramfs();
    if (!f.mnt)
        return;
    struct super_block *sb = f.root->d_sb;
    // Negative names made without the file system's lookup stay cached.
    const char *names[] = {"n1", "n2", "n3"};
    for (const char *n : names) {
        struct dentry *d = d_alloc_name(f.root, n);
        d_add(d, nullptr);
        dput(d);
    }
    KT_EXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), 3);
    struct qstr q = QSTR_INIT("n2", 2);
    struct dentry *hit = d_hash_and_lookup(f.root, &q);
    KT_EXPECT_TRUE(t, hit != nullptr);
    dput(hit);
    // The first pass only clears the second-chance mark.
    KT_EXPECT_EQ(t, prune_dcache_sb(sb, 3), 0);
    KT_EXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), 3);
    KT_EXPECT_EQ(t, prune_dcache_sb(sb, 1), 1);
    KT_EXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), 2);
    shrink_dcache_sb(sb);
    KT_EXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), 0);
    KT_EXPECT_TRUE(t, d_hash_and_lookup(f.root, &q) == nullptr);
    mntput(f.mnt);
}
