// Cases for the helpers of in-memory file systems: transaction and
// attribute control files, permanently empty directories, super blocks
// filled from a table, the addressability check, and aliases made for
// file handles that a later lookup splices into the tree.
#include <asm/uaccess.h>
#include <vexlo/dcache.h>
#include <vexlo/errno.h>
#include <vexlo/exportfs.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>
#include <vexlo/string.h>
#include <vexlo/xattr.h>

namespace {

// Kernel buffers stand in for user memory in these cases.
struct kernel_buffers {
    unsigned long old = get_fs();
    kernel_buffers() { set_fs(KERNEL_DS); }
    ~kernel_buffers() { set_fs(old); }
};

struct vfsmount *private_ramfs()
{
    struct file_system_type *type = get_fs_type("ramfs");
    struct vfsmount *m = vfs_kern_mount(type, 0, "none", nullptr);
    put_filesystem(type);
    return m;
}

u64 attr_value;
int attr_gets;
int attr_get(void *data, u64 *val)
{
    attr_gets++;
    *val = *static_cast<u64 *>(data);
    return 0;
}
int attr_set(void *data, u64 val)
{
    *static_cast<u64 *>(data) = val;
    return 0;
}

const struct file_operations table_fops = {};

int table_fill(struct super_block *sb, void *data, int silent)
{
    static const struct tree_descr files[] = {
        {nullptr, nullptr, 0},
        {"one", &table_fops, 0644},  // collides with the root's number: warned, still made
        {nullptr, nullptr, 0},       // a hole in the numbering
        {"three", &table_fops, 0400},
        {"", nullptr, 0},
        {"after_end", &table_fops, 0644},
    };
    return simple_fill_super(sb, 0x7ab1e, files);
}

struct dentry *table_mount(struct file_system_type *type, int flags, const char *dev, void *data)
{
    return mount_nodev(type, flags, data, table_fill);
}

struct file_system_type table_fs_type = {
    .name = "kt_table",
    .mount = table_mount,
    .kill_sb = kill_litter_super,
};

struct inode *handle_inode;
struct inode *handle_get_inode(struct super_block *sb, u64 ino, u32 gen)
{
    if (ino != handle_inode->i_ino || gen != handle_inode->i_generation)
        return static_cast<struct inode *>(ERR_PTR(-ESTALE));
    ihold(handle_inode);
    return handle_inode;
}

}  // namespace

KTEST(libfs, transaction_files)
{
    kernel_buffers kb;
    static char req[4096];
    memset(req, 'r', sizeof(req));
    struct file f = {};
    KT_EXPECT_TRUE(t, IS_ERR(simple_transaction_get(&f, req, 4092)));
    KT_EXPECT_EQ(t, PTR_ERR(simple_transaction_get(&f, req, 4092)), -EFBIG);
    KT_EXPECT_TRUE(t, f.private_data == nullptr);
    char *data = simple_transaction_get(&f, req, 4091);
    KT_EXPECT_TRUE(t, !IS_ERR(data) && data[0] == 'r' && data[4090] == 'r' && data[4091] == 0);
    // One transaction per open file.
    KT_EXPECT_EQ(t, PTR_ERR(simple_transaction_get(&f, req, 1)), -EBUSY);
    memcpy(data, "yes", 3);
    simple_transaction_set(&f, 3);
    char out[8] = {};
    loff_t pos = 0;
    KT_EXPECT_EQ(t, simple_transaction_read(&f, out, sizeof(out), &pos), 3);
    KT_EXPECT_MEMEQ(t, out, "yes", 3);
    KT_EXPECT_EQ(t, simple_transaction_read(&f, out, sizeof(out), &pos), 0);
    KT_EXPECT_EQ(t, simple_transaction_release(nullptr, &f), 0);
    struct file empty = {};
    pos = 0;
    KT_EXPECT_EQ(t, simple_transaction_read(&empty, out, sizeof(out), &pos), 0);
}

KTEST(libfs, attribute_files)
{
    kernel_buffers kb;
    struct vfsmount *m = private_ramfs();
    KT_EXPECT_TRUE(t, !IS_ERR(m));
    if (IS_ERR(m))
        return;
    struct inode *inode = new_inode(m->mnt_sb);
    inode->i_private = &attr_value;
    struct file f = {};
    f.f_mode = FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    KT_EXPECT_EQ(t, simple_attr_open(inode, &f, attr_get, attr_set, "%llu\n"), 0);
    KT_EXPECT_EQ(t, f.f_mode & (FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE), 0);
    attr_value = 42;
    attr_gets = 0;
    char buf[32] = {};
    loff_t pos = 0;
    KT_EXPECT_EQ(t, simple_attr_read(&f, buf, sizeof(buf), &pos), 3);
    KT_EXPECT_MEMEQ(t, buf, "42\n", 3);
    // Past the text: nothing, and the value is not fetched again.
    KT_EXPECT_EQ(t, simple_attr_read(&f, buf, sizeof(buf), &pos), 0);
    KT_EXPECT_EQ(t, attr_gets, 1);
    pos = 0;
    KT_EXPECT_EQ(t, simple_attr_write(&f, "0x10", 4, &pos), 4);
    KT_EXPECT_EQ(t, attr_value, 16);
    KT_EXPECT_EQ(t, pos, 0);
    // Only the first 23 characters count: "0...077" in octal.
    const char *longer = "000000000000000000000771234567";
    KT_EXPECT_EQ(t, simple_attr_write(&f, longer, 30, &pos), 30);
    KT_EXPECT_EQ(t, attr_value, 077);
    simple_attr_release(inode, &f);
    // A file with only a setter refuses reads.
    struct file w = {};
    KT_EXPECT_EQ(t, simple_attr_open(inode, &w, nullptr, attr_set, "%llu\n"), 0);
    KT_EXPECT_EQ(t, simple_attr_read(&w, buf, sizeof(buf), &pos), -EACCES);
    simple_attr_release(inode, &w);
    iput(inode);
    mntput(m);
}

KTEST(libfs, check_addressable)
{
    static const struct {
        unsigned bits;
        u64 blocks;
        int want;
    } cases[] = {
        {12, 0, 0},
        {12, 0x100000000ULL, 0},          // the last page index is 2^32 - 1
        {12, 0x100000001ULL, -EFBIG},
        {9, 0x800000000ULL, 0},           // 8 sectors a page
        {9, 0x800000001ULL, -EFBIG},
        {8, 1, -EINVAL},
        {13, 1, -EINVAL},
        {13, 0, 0},
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(t, generic_check_addressable(c.bits, c.blocks), c.want);
}

KTEST(libfs, empty_directory)
{
    struct vfsmount *m = private_ramfs();
    KT_EXPECT_TRUE(t, !IS_ERR(m));
    if (IS_ERR(m))
        return;
    struct inode *inode = new_inode(m->mnt_sb);
    make_empty_dir_inode(inode);
    KT_EXPECT_TRUE(t, is_empty_dir_inode(inode));
    KT_EXPECT_EQ(t, inode->i_mode, 040555);
    KT_EXPECT_EQ(t, inode->i_nlink, 2);
    KT_EXPECT_EQ(t, PTR_ERR(inode->i_op->lookup(inode, nullptr, 0)), -ENOENT);
    KT_EXPECT_EQ(t, inode->i_op->setattr(nullptr, nullptr), -EPERM);
    KT_EXPECT_EQ(t, inode->i_op->setxattr(nullptr, "user.a", "b", 1, 0), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, inode->i_op->getxattr(nullptr, "user.a", nullptr, 0), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, inode->i_op->listxattr(nullptr, nullptr, 0), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, inode->i_op->removexattr(nullptr, "user.a"), -EOPNOTSUPP);
    struct inode *plain = new_inode(m->mnt_sb);
    plain->i_mode = S_IFDIR | 0555;
    plain->i_op = &simple_dir_inode_operations;
    plain->i_fop = &simple_dir_operations;
    KT_EXPECT_TRUE(t, !is_empty_dir_inode(plain));
    iput(plain);
    iput(inode);
    mntput(m);
}

KTEST(libfs, fill_super_from_table)
{
    struct vfsmount *m = vfs_kern_mount(&table_fs_type, 0, "kt_table", nullptr);
    KT_EXPECT_TRUE(t, !IS_ERR(m));
    if (IS_ERR(m))
        return;
    struct dentry *root = m->mnt_root;
    KT_EXPECT_EQ(t, root->d_inode->i_ino, 1);
    KT_EXPECT_EQ(t, root->d_inode->i_mode, S_IFDIR | 0755);
    KT_EXPECT_EQ(t, m->mnt_sb->s_magic, 0x7ab1e);
    static const struct {
        const char *name;
        unsigned long ino;
        umode_t mode;
    } want[] = {{"one", 1, S_IFREG | 0644}, {"three", 3, S_IFREG | 0400}, {"after_end", 0, 0}};
    for (const auto &w : want) {
        struct qstr q = QSTR_INIT(w.name, (u32)strlen(w.name));
        struct dentry *d = d_hash_and_lookup(root, &q);
        if (!w.ino) {
            KT_EXPECT_TRUE(t, d == nullptr);
            continue;
        }
        KT_EXPECT_TRUE(t, d && d->d_inode);
        if (d && d->d_inode) {
            KT_EXPECT_EQ(t, d->d_inode->i_ino, w.ino);
            KT_EXPECT_EQ(t, d->d_inode->i_mode, w.mode);
            KT_EXPECT_TRUE(t, d->d_inode->i_fop == &table_fops);
        }
        dput(d);
    }
    mntput(m);
}

KTEST(dcache, handle_alias_spliced_into_tree)
{
    struct vfsmount *m = private_ramfs();
    KT_EXPECT_TRUE(t, !IS_ERR(m));
    if (IS_ERR(m))
        return;
    struct super_block *sb = m->mnt_sb;
    KT_EXPECT_EQ(t, PTR_ERR(d_obtain_alias(nullptr)), -ESTALE);
    struct inode *dir = new_inode(sb);
    dir->i_ino = 4711;
    dir->i_generation = 7;
    dir->i_mode = S_IFDIR | 0755;
    dir->i_op = &simple_dir_inode_operations;
    dir->i_fop = &simple_dir_operations;
    handle_inode = dir;
    // A handle of the plain form finds the inode; a disconnected alias is made once.
    struct fid fid = {};
    fid.i32.ino = 4711;
    fid.i32.gen = 7;
    KT_EXPECT_TRUE(t, generic_fh_to_dentry(sb, &fid, 1, FILEID_INO32_GEN, handle_get_inode) == nullptr);
    KT_EXPECT_EQ(t, PTR_ERR(generic_fh_to_dentry(sb, &fid, 2, 0x81, handle_get_inode)), -ESTALE);
    KT_EXPECT_TRUE(t, generic_fh_to_parent(sb, &fid, 2, FILEID_INO32_GEN_PARENT, handle_get_inode) == nullptr);
    struct dentry *alias = generic_fh_to_dentry(sb, &fid, 2, FILEID_INO32_GEN, handle_get_inode);
    KT_EXPECT_TRUE(t, !IS_ERR_OR_NULL(alias));
    if (IS_ERR_OR_NULL(alias)) {
        iput(dir);
        mntput(m);
        return;
    }
    KT_EXPECT_TRUE(t, IS_ROOT(alias) && (alias->d_flags & DCACHE_DISCONNECTED) && alias->d_inode == dir);
    ihold(dir);
    struct dentry *again = d_obtain_alias(dir);
    KT_EXPECT_TRUE(t, again == alias);
    dput(again);
    // A lookup that finds the directory by name moves the alias there.
    struct dentry *child = d_alloc_name(m->mnt_root, "found");
    ihold(dir);
    struct dentry *res = d_splice_alias(dir, child);
    KT_EXPECT_TRUE(t, res == alias);
    KT_EXPECT_TRUE(t, alias->d_parent == m->mnt_root);
    KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(alias->d_name.name), "found");
    KT_EXPECT_TRUE(t, d_unhashed(child) && !child->d_inode);
    struct qstr q = QSTR_INIT("found", 5);
    struct dentry *looked = d_hash_and_lookup(m->mnt_root, &q);
    KT_EXPECT_TRUE(t, looked == alias);
    dput(looked);
    dput(child);
    // An alias that is an ancestor of the looked-up dentry is a loop.
    struct dentry *below = d_alloc_name(alias, "below");
    ihold(dir);
    KT_EXPECT_EQ(t, PTR_ERR(d_splice_alias(dir, below)), -ELOOP);
    dput(below);
    d_drop(alias);
    dput(res);
    dput(alias);
    iput(dir);
    mntput(m);
}

static struct dentry *ktest_subdir(struct dentry *parent, const char *name)
{
    struct inode *inode = new_inode(parent->d_sb);
    inode->i_mode = S_IFDIR | 0755;
    inode->i_op = &simple_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    struct dentry *d = d_alloc_name(parent, name);
    d_add(d, inode);
    return d;
}

// A name below a removed directory, or a removed name itself, cannot become a
// mount point; a root always can.
KTEST(dcache, set_mounted_needs_tree_in_place)
{
    struct vfsmount *m = private_ramfs();
    KT_EXPECT_TRUE(t, !IS_ERR(m));
    if (IS_ERR(m))
        return;
    struct dentry *a = ktest_subdir(m->mnt_root, "a");
    struct dentry *b = ktest_subdir(a, "b");
    struct dentry *c = ktest_subdir(b, "c");
    KT_EXPECT_EQ(t, d_set_mounted(c), 0);
    KT_EXPECT_TRUE(t, c->d_flags & DCACHE_MOUNTED);
    c->d_flags &= ~DCACHE_MOUNTED;
    d_drop(a);
    KT_EXPECT_EQ(t, d_set_mounted(c), -ENOENT);
    KT_EXPECT_TRUE(t, !(c->d_flags & DCACHE_MOUNTED));
    d_drop(c);
    KT_EXPECT_EQ(t, d_set_mounted(c), -ENOENT);
    bool root_was = m->mnt_root->d_flags & DCACHE_MOUNTED;
    KT_EXPECT_EQ(t, d_set_mounted(m->mnt_root), 0);
    KT_EXPECT_TRUE(t, m->mnt_root->d_flags & DCACHE_MOUNTED);
    if (!root_was)
        m->mnt_root->d_flags &= ~DCACHE_MOUNTED;
    d_drop(b);
    dput(c);
    dput(b);
    dput(a);
    mntput(m);
}

KTEST(inode, bad_inode_fails_everything)
{
    struct vfsmount *m = private_ramfs();
    KT_EXPECT_TRUE(t, !IS_ERR(m));
    if (IS_ERR(m))
        return;
    struct inode *inode = new_inode(m->mnt_sb);
    inode->i_mode = S_IFDIR | 0755;
    make_bad_inode(inode);
    KT_EXPECT_TRUE(t, is_bad_inode(inode));
    KT_EXPECT_EQ(t, inode->i_mode, S_IFREG);
    const struct inode_operations *op = inode->i_op;
    const long results[] = {
        PTR_ERR(op->lookup(inode, nullptr, 0)),
        op->permission(inode, MAY_READ),
        op->readlink(nullptr, nullptr, 0),
        op->create(inode, nullptr, 0, false),
        op->link(nullptr, inode, nullptr),
        op->unlink(inode, nullptr),
        op->symlink(inode, nullptr, "x"),
        op->mkdir(inode, nullptr, 0),
        op->rmdir(inode, nullptr),
        op->mknod(inode, nullptr, 0, 0),
        op->rename2(inode, nullptr, inode, nullptr, 0),
        op->setattr(nullptr, nullptr),
        op->getattr(nullptr, nullptr, nullptr),
        op->setxattr(nullptr, "user.a", "", 0, 0),
        op->getxattr(nullptr, "user.a", nullptr, 0),
        op->listxattr(nullptr, nullptr, 0),
        op->removexattr(nullptr, "user.a"),
        inode->i_fop->open(inode, nullptr),
    };
    for (long r : results)
        KT_EXPECT_EQ(t, r, -EIO);
    KT_EXPECT_TRUE(t, op->follow_link == nullptr && op->rename == nullptr && inode->i_fop->read == nullptr);
    iput(inode);
    mntput(m);
}
