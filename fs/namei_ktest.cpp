// The name-space and file calls driven with kernel pointers, the way the
// archive unpacker uses them.
#include <vexlo/cred.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/fs_struct.h>
#include <vexlo/ktest.h>
#include <vexlo/namei.h>
#include <vexlo/mount.h>
#include <vexlo/sched.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags,
                          void *data);
extern "C" long sys_umount(const char *name, int flags);

namespace {

long write_file(const char *name, const char *text)
{
    long fd = sys_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return fd;
    long n = sys_write(fd, text, strlen(text));
    sys_close(fd);
    return n;
}

// The file's contents as a string, or an empty one.
const char *read_file(const char *name)
{
    static char buf[128];
    buf[0] = 0;
    long fd = sys_open(name, O_RDONLY, 0);
    if (fd < 0)
        return "";
    long n = sys_read(fd, buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = 0;
    sys_close(fd);
    return buf;
}

extern "C" const struct inode_operations ramfs_dir_inode_operations;

// A directory whose file system can also exchange two names: ramfs moves
// nothing on disk, so the swap of the two dentries is the whole exchange.
int exchanging_rename2(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                       struct dentry *new_dentry, unsigned int flags)
{
    if (flags & RENAME_EXCHANGE)
        return 0;
    return simple_rename(old_dir, old_dentry, new_dir, new_dentry);
}

struct inode_operations exchanging_dir_ops;

struct call_case {
    const char *what;
    long result;
    long expected;
};

void expect_all(struct ktest *t, const call_case *c, int n)
{
    for (int i = 0; i < n; i++)
        if (c[i].result != c[i].expected)
            ktest_fail(t, __FILE__, __LINE__, "%s gave %ld, expected %ld", c[i].what, c[i].result, c[i].expected);
}

}  // namespace

KTEST(namei, create_remove_errors)
{
    KT_EXPECT_EQ(t, sys_mkdir("/ns1", 0755), 0);
    KT_EXPECT_EQ(t, sys_mkdir("/ns1/d", 0700), 0);
    long fd = sys_open("/ns1/f", O_RDWR | O_CREAT | O_EXCL, 0600);
    KT_EXPECT_TRUE(t, fd >= 0);
    sys_close(fd);
    const call_case cases[] = {
        {"exclusive create of an existing file", sys_open("/ns1/f", O_RDWR | O_CREAT | O_EXCL, 0600), -EEXIST},
        {"mkdir over a file", sys_mkdir("/ns1/f", 0755), -EEXIST},
        {"open of a missing name", sys_open("/ns1/nothing", O_RDONLY, 0), -ENOENT},
        {"walk through a file", sys_open("/ns1/f/x", O_RDONLY, 0), -ENOTDIR},
        {"trailing slash on a file", sys_open("/ns1/f/", O_RDONLY, 0), -ENOTDIR},
        {"create with a trailing slash", sys_open("/ns1/new/", O_RDWR | O_CREAT, 0600), -EISDIR},
        {"directory opened for writing", sys_open("/ns1/d", O_RDWR, 0), -EISDIR},
        {"O_DIRECTORY on a file", sys_open("/ns1/f", O_RDONLY | O_DIRECTORY, 0), -ENOTDIR},
        {"rmdir of a file", sys_rmdir("/ns1/f"), -ENOTDIR},
        {"unlink of a directory", sys_unlink("/ns1/d"), -EISDIR},
        {"rmdir of a non-empty directory", sys_rmdir("/ns1"), -ENOTEMPTY},
        {"rmdir of dot", sys_rmdir("/ns1/d/."), -EINVAL},
        {"empty name", sys_mkdir("", 0755), -ENOENT},
        {"unlinkat with a bad flag", sys_unlinkat(AT_FDCWD, "/ns1/f", 1), -EINVAL},
    };
    expect_all(t, cases, ARRAY_SIZE(cases));
    struct kstat st;
    KT_EXPECT_EQ(t, vfs_stat("/ns1/d", &st), 0);
    KT_EXPECT_EQ(t, st.nlink, 2);
    KT_EXPECT_EQ(t, st.mode, S_IFDIR | 0700);
    KT_EXPECT_EQ(t, vfs_stat("/ns1", &st), 0);
    KT_EXPECT_EQ(t, st.nlink, 3);
    KT_EXPECT_EQ(t, sys_unlinkat(AT_FDCWD, "/ns1/d", AT_REMOVEDIR), 0);
    KT_EXPECT_EQ(t, sys_unlink("/ns1/f"), 0);
    KT_EXPECT_EQ(t, vfs_stat("/ns1", &st), 0);
    KT_EXPECT_EQ(t, st.nlink, 2);
    KT_EXPECT_EQ(t, sys_rmdir("/ns1"), 0);
    KT_EXPECT_EQ(t, vfs_stat("/ns1", &st), -ENOENT);
}

KTEST(namei, rename_flags)
{
    KT_EXPECT_EQ(t, sys_mkdir("/ns2", 0755), 0);
    // Cases about a file system without flagged renames: ramfs, whatever
    // the root is.
    KT_EXPECT_EQ(t, sys_mount("ramfs", "/ns2", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mkdir("/ns2/d", 0755), 0);
    KT_EXPECT_EQ(t, sys_mkdir("/ns2/full", 0755), 0);
    write_file("/ns2/full/x", "x");
    write_file("/ns2/a", "alpha");
    write_file("/ns2/b", "beta");
    const call_case refused[] = {
        {"no-replace onto an existing name", sys_renameat2(AT_FDCWD, "/ns2/a", AT_FDCWD, "/ns2/b", RENAME_NOREPLACE), -EEXIST},
        {"no-replace where the file system has no flagged rename", sys_renameat2(AT_FDCWD, "/ns2/a", AT_FDCWD, "/ns2/c", RENAME_NOREPLACE), -EINVAL},
        {"exchange where the file system has no flagged rename", sys_renameat2(AT_FDCWD, "/ns2/a", AT_FDCWD, "/ns2/b", RENAME_EXCHANGE), -EINVAL},
        {"unknown rename flag", sys_renameat2(AT_FDCWD, "/ns2/a", AT_FDCWD, "/ns2/b", 8), -EINVAL},
        {"exchange with a missing name", sys_renameat2(AT_FDCWD, "/ns2/a", AT_FDCWD, "/ns2/none", RENAME_EXCHANGE), -ENOENT},
        {"exchange together with no-replace", sys_renameat2(AT_FDCWD, "/ns2/a", AT_FDCWD, "/ns2/b", RENAME_EXCHANGE | RENAME_NOREPLACE), -EINVAL},
        {"directory into itself", sys_rename("/ns2/d", "/ns2/d/sub"), -EINVAL},
        {"directory onto a non-empty one", sys_rename("/ns2/d", "/ns2/full"), -ENOTEMPTY},
        {"file onto a directory", sys_rename("/ns2/a", "/ns2/d"), -EISDIR},
        {"directory onto a file", sys_rename("/ns2/d", "/ns2/a"), -ENOTDIR},
        {"missing source", sys_rename("/ns2/none", "/ns2/c"), -ENOENT},
    };
    expect_all(t, refused, ARRAY_SIZE(refused));
    struct path dir;
    KT_EXPECT_EQ(t, kern_path("/ns2", 0, &dir), 0);
    exchanging_dir_ops = ramfs_dir_inode_operations;
    exchanging_dir_ops.rename2 = exchanging_rename2;
    dir.dentry->d_inode->i_op = &exchanging_dir_ops;
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, "/ns2/a", AT_FDCWD, "/ns2/b", RENAME_EXCHANGE), 0);
    KT_EXPECT_STREQ(t, read_file("/ns2/a"), "beta");
    KT_EXPECT_STREQ(t, read_file("/ns2/b"), "alpha");
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, "/ns2/a", AT_FDCWD, "/ns2/c", RENAME_NOREPLACE), 0);
    KT_EXPECT_EQ(t, sys_rename("/ns2/c", "/ns2/a"), 0);
    dir.dentry->d_inode->i_op = &ramfs_dir_inode_operations;
    path_put(&dir);
    KT_EXPECT_EQ(t, sys_rename("/ns2/a", "/ns2/b"), 0);
    KT_EXPECT_STREQ(t, read_file("/ns2/b"), "beta");
    KT_EXPECT_EQ(t, sys_open("/ns2/a", O_RDONLY, 0), -ENOENT);
    KT_EXPECT_EQ(t, sys_rename("/ns2/b", "/ns2/d/moved"), 0);
    KT_EXPECT_STREQ(t, read_file("/ns2/d/moved"), "beta");
    // A long name (kept outside the dentry) survives a move.
    const char *longname = "/ns2/d/a-name-long-enough-to-live-outside-the-inline-storage";
    KT_EXPECT_EQ(t, sys_rename("/ns2/d/moved", longname), 0);
    KT_EXPECT_STREQ(t, read_file(longname), "beta");
    KT_EXPECT_EQ(t, sys_rename("/ns2/full/x", "/ns2/x"), 0);
    KT_EXPECT_EQ(t, sys_rename("/ns2/d", "/ns2/full"), 0);  // onto an empty directory
    KT_EXPECT_STREQ(t, read_file("/ns2/full/a-name-long-enough-to-live-outside-the-inline-storage"), "beta");
}

// A rename that leaves a whiteout: tmpfs puts a character node 0/0 with
// no permission bits where the old name was, and the renamed file keeps
// its data. The flag needs CAP_MKNOD and a file system with flagged
// renames, and cannot be combined with an exchange. The whiteout helper
// itself makes the same node in any directory that can make nodes.
KTEST(namei, rename_whiteout)
{
    KT_EXPECT_EQ(t, sys_mkdir("/ns7", 0755), 0);
    KT_EXPECT_EQ(t, sys_mount("none", "/ns7", "tmpfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mkdir("/ns7/r", 0755), 0);
    KT_EXPECT_EQ(t, sys_mount("none", "/ns7/r", "ramfs", 0, nullptr), 0);
    write_file("/ns7/a", "alpha");
    write_file("/ns7/b", "beta");
    write_file("/ns7/r/x", "x");
    long no_mknod = -1;
    struct cred *plain = prepare_creds();
    KT_EXPECT_TRUE(t, plain != nullptr);
    if (plain) {
        plain->cap_effective &= ~((kernel_cap_t)1 << CAP_MKNOD);
        const struct cred *old = override_creds(plain);
        no_mknod = sys_renameat2(AT_FDCWD, "/ns7/a", AT_FDCWD, "/ns7/c", RENAME_WHITEOUT);
        revert_creds(old);
        put_cred(plain);
    }
    const call_case refused[] = {
        {"whiteout together with exchange", sys_renameat2(AT_FDCWD, "/ns7/a", AT_FDCWD, "/ns7/b", RENAME_WHITEOUT | RENAME_EXCHANGE), -EINVAL},
        {"whiteout without CAP_MKNOD", no_mknod, -EPERM},
        {"whiteout where the file system has no flagged rename", sys_renameat2(AT_FDCWD, "/ns7/r/x", AT_FDCWD, "/ns7/r/y", RENAME_WHITEOUT), -EINVAL},
    };
    expect_all(t, refused, ARRAY_SIZE(refused));

    struct kstat st;
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, "/ns7/a", AT_FDCWD, "/ns7/b", RENAME_WHITEOUT), 0);
    KT_EXPECT_STREQ(t, read_file("/ns7/b"), "alpha");
    KT_EXPECT_EQ(t, vfs_stat("/ns7/a", &st), 0);
    KT_EXPECT_EQ(t, st.mode, S_IFCHR);
    KT_EXPECT_EQ(t, st.rdev, 0u);
    KT_EXPECT_EQ(t, sys_renameat2(AT_FDCWD, "/ns7/b", AT_FDCWD, "/ns7/c", RENAME_WHITEOUT | RENAME_NOREPLACE), 0);
    KT_EXPECT_EQ(t, vfs_stat("/ns7/b", &st), 0);
    KT_EXPECT_EQ(t, st.mode, S_IFCHR);
    KT_EXPECT_STREQ(t, read_file("/ns7/c"), "alpha");

    struct path parent;
    struct dentry *d = kern_path_create(AT_FDCWD, "/ns7/r/w", &parent, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    if (!IS_ERR(d)) {
        struct inode *dir = parent.dentry->d_inode;
        KT_EXPECT_EQ(t, vfs_whiteout(dir, d), 0);
        KT_EXPECT_EQ(t, vfs_whiteout(dir, d), -EEXIST);
        done_path_create(&parent, d);
    }
    KT_EXPECT_EQ(t, vfs_stat("/ns7/r/w", &st), 0);
    KT_EXPECT_EQ(t, st.mode, S_IFCHR);
    KT_EXPECT_EQ(t, st.rdev, 0u);
    d = kern_path_create(AT_FDCWD, "/ns7/r/v", &parent, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    if (!IS_ERR(d)) {
        struct inode *dir = parent.dentry->d_inode;
        const struct inode_operations *ops = dir->i_op;
        static struct inode_operations no_nodes;
        no_nodes = *ops;
        no_nodes.mknod = nullptr;
        dir->i_op = &no_nodes;
        KT_EXPECT_EQ(t, vfs_whiteout(dir, d), -EPERM);
        dir->i_op = ops;
        done_path_create(&parent, d);
    }
    KT_EXPECT_EQ(t, sys_umount("/ns7/r", 0), 0);
    KT_EXPECT_EQ(t, sys_umount("/ns7", 0), 0);
}

KTEST(namei, links_and_symlinks)
{
    KT_EXPECT_EQ(t, sys_mkdir("/ns3", 0755), 0);
    write_file("/ns3/f", "data");
    KT_EXPECT_EQ(t, sys_link("/ns3/f", "/ns3/g"), 0);
    struct kstat st;
    KT_EXPECT_EQ(t, vfs_stat("/ns3/g", &st), 0);
    KT_EXPECT_EQ(t, st.nlink, 2);
    KT_EXPECT_EQ(t, sys_unlink("/ns3/f"), 0);
    KT_EXPECT_STREQ(t, read_file("/ns3/g"), "data");
    KT_EXPECT_EQ(t, sys_symlink("g", "/ns3/s"), 0);
    KT_EXPECT_EQ(t, sys_symlink("/ns3", "/ns3/up"), 0);
    KT_EXPECT_EQ(t, sys_symlink("loop2", "/ns3/loop1"), 0);
    KT_EXPECT_EQ(t, sys_symlink("loop1", "/ns3/loop2"), 0);
    KT_EXPECT_STREQ(t, read_file("/ns3/s"), "data");
    KT_EXPECT_STREQ(t, read_file("/ns3/up/up/up/s"), "data");
    char buf[16] = {};
    KT_EXPECT_EQ(t, sys_readlink("/ns3/s", buf, sizeof(buf)), 1);
    KT_EXPECT_EQ(t, buf[0], 'g');
    KT_EXPECT_EQ(t, vfs_lstat("/ns3/s", &st), 0);
    KT_EXPECT_EQ(t, st.mode & S_IFMT, S_IFLNK);
    KT_EXPECT_EQ(t, st.size, 1);
    const call_case cases[] = {
        {"loop at the last component", sys_open("/ns3/loop1", O_RDONLY, 0), -ELOOP},
        {"loop inside the path", sys_open("/ns3/loop1/x", O_RDONLY, 0), -ELOOP},
        {"O_NOFOLLOW on a link", sys_open("/ns3/s", O_RDONLY | O_NOFOLLOW, 0), -ELOOP},
        {"hard link to a directory", sys_link("/ns3", "/ns3/dirlink"), -EPERM},
        {"hard link onto an existing name", sys_link("/ns3/g", "/ns3/s"), -EEXIST},
        {"link with a bad flag", sys_linkat(AT_FDCWD, "/ns3/g", AT_FDCWD, "/ns3/h", 1), -EINVAL},
    };
    expect_all(t, cases, ARRAY_SIZE(cases));
    // 40 links in a row resolve; one more is too many.
    char name[32], target[32];
    for (int i = 1; i <= 41; i++) {
        snprintf(name, sizeof(name), "/ns3/c%d", i);
        snprintf(target, sizeof(target), i == 1 ? "g" : "c%d", i - 1);
        sys_symlink(target, name);
    }
    KT_EXPECT_STREQ(t, read_file("/ns3/c40"), "data");
    KT_EXPECT_EQ(t, sys_open("/ns3/c41", O_RDONLY, 0), -ELOOP);
}

KTEST(namei, getcwd_chdir_chroot)
{
    KT_EXPECT_EQ(t, sys_mkdir("/ns4", 0755), 0);
    KT_EXPECT_EQ(t, sys_mkdir("/ns4/a", 0755), 0);
    KT_EXPECT_EQ(t, sys_mkdir("/ns4/a/b", 0755), 0);
    struct path old_root, old_pwd;
    get_fs_root(current->fs, &old_root);
    get_fs_pwd(current->fs, &old_pwd);
    char buf[64];
    KT_EXPECT_EQ(t, sys_chdir("/ns4/a/b"), 0);
    KT_EXPECT_EQ(t, sys_getcwd(buf, sizeof(buf)), 9);
    KT_EXPECT_STREQ(t, buf, "/ns4/a/b");
    KT_EXPECT_EQ(t, sys_getcwd(buf, 5), -ERANGE);
    KT_EXPECT_EQ(t, write_file("rel", "here"), 4);
    KT_EXPECT_STREQ(t, read_file("/ns4/a/b/rel"), "here");
    KT_EXPECT_EQ(t, sys_chdir(".."), 0);
    KT_EXPECT_EQ(t, sys_getcwd(buf, sizeof(buf)), 7);
    KT_EXPECT_STREQ(t, read_file("b/rel"), "here");
    KT_EXPECT_EQ(t, sys_chdir("b/rel"), -ENOTDIR);
    KT_EXPECT_EQ(t, sys_chroot("/ns4/a"), 0);
    KT_EXPECT_EQ(t, sys_getcwd(buf, sizeof(buf)), 2);
    KT_EXPECT_STREQ(t, buf, "/");
    KT_EXPECT_STREQ(t, read_file("/b/rel"), "here");
    KT_EXPECT_STREQ(t, read_file("/../../b/rel"), "here");  // ".." stops at the root
    KT_EXPECT_EQ(t, sys_chdir("/b"), 0);
    KT_EXPECT_EQ(t, sys_getcwd(buf, sizeof(buf)), 3);
    KT_EXPECT_STREQ(t, buf, "/b");
    set_fs_root(current->fs, &old_root);
    set_fs_pwd(current->fs, &old_pwd);
    path_put(&old_root);
    path_put(&old_pwd);
    KT_EXPECT_EQ(t, sys_getcwd(buf, sizeof(buf)), 2);
}

KTEST(namei, second_ramfs_mount)
{
    KT_EXPECT_EQ(t, sys_mkdir("/ns5", 0755), 0);
    KT_EXPECT_EQ(t, sys_mkdir("/ns5/m", 0755), 0);
    write_file("/ns5/top", "top");
    struct path mp;
    KT_EXPECT_EQ(t, kern_path("/ns5/m", LOOKUP_FOLLOW, &mp), 0);
    KT_EXPECT_EQ(t, do_new_mount_at(&mp, "ramfs", 0, "ramfs", (void *)"mode=1777"), 0);
    path_put(&mp);
    struct kstat st;
    KT_EXPECT_EQ(t, vfs_stat("/ns5/m", &st), 0);
    KT_EXPECT_EQ(t, st.mode, S_IFDIR | 01777);
    KT_EXPECT_EQ(t, write_file("/ns5/m/inner", "inner"), 5);
    KT_EXPECT_STREQ(t, read_file("/ns5/m/inner"), "inner");
    KT_EXPECT_STREQ(t, read_file("/ns5/m/../top"), "top");
    KT_EXPECT_EQ(t, sys_chdir("/ns5/m"), 0);
    char buf[32];
    KT_EXPECT_EQ(t, sys_getcwd(buf, sizeof(buf)), 7);
    KT_EXPECT_STREQ(t, buf, "/ns5/m");
    KT_EXPECT_STREQ(t, read_file("../top"), "top");
    KT_EXPECT_EQ(t, sys_chdir("/"), 0);
    const call_case cases[] = {
        {"hard link across mounts", sys_link("/ns5/top", "/ns5/m/top"), -EXDEV},
        {"rename across mounts", sys_rename("/ns5/m/inner", "/ns5/inner"), -EXDEV},
        {"rmdir of a mount point", sys_rmdir("/ns5/m"), -EBUSY},
        {"mount of an unknown type", do_new_mount_at(&mp, "nofs", 0, "x", nullptr), -ENODEV},
    };
    expect_all(t, cases, ARRAY_SIZE(cases));
    KT_EXPECT_EQ(t, kern_path("/ns5/m", LOOKUP_FOLLOW, &mp), 0);
    KT_EXPECT_EQ(t, do_umount_path(&mp, 0), 0);
    path_put(&mp);
    KT_EXPECT_EQ(t, sys_open("/ns5/m/inner", O_RDONLY, 0), -ENOENT);
    KT_EXPECT_EQ(t, sys_rmdir("/ns5/m"), 0);
}

KTEST(fdtable, dup_and_growth)
{
    long fd = sys_open("/", O_RDONLY | O_DIRECTORY, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    const call_case cases[] = {
        {"dup3 onto itself", sys_dup3(fd, fd, 0), -EINVAL},
        {"dup3 with a bad flag", sys_dup3(fd, fd + 1, 1), -EINVAL},
        {"dup2 onto itself", sys_dup2(fd, fd), fd},
        {"close of -1", sys_close((unsigned)-1), -EBADF},
        {"close of an unused descriptor", sys_close(200), -EBADF},
        {"dup of an unused descriptor", sys_dup(200), -EBADF},
        {"dup2 beyond the limit", sys_dup2(fd, 5000), -EBADF},
    };
    expect_all(t, cases, ARRAY_SIZE(cases));
    KT_EXPECT_EQ(t, sys_dup3(fd, 40, O_CLOEXEC), 40);
    KT_EXPECT_TRUE(t, get_close_on_exec(40));
    KT_EXPECT_EQ(t, current->files->fdt->max_fds, 256);
    KT_EXPECT_EQ(t, sys_dup2(fd, 40), 40);  // replaces it, clearing close-on-exec
    KT_EXPECT_TRUE(t, !get_close_on_exec(40));
    KT_EXPECT_EQ(t, sys_dup3(fd, 300, 0), 300);
    KT_EXPECT_EQ(t, current->files->fdt->max_fds, 512);
    long low = sys_dup(fd);
    KT_EXPECT_TRUE(t, low > fd && low < 40);  // the lowest free one
    sys_close(low);
    sys_close(40);
    sys_close(300);
    sys_close(fd);
}

KTEST(rw, write_read_seek_truncate)
{
    long fd = sys_open("/rw1", O_RDWR | O_CREAT | O_TRUNC, 0644);
    KT_EXPECT_TRUE(t, fd >= 0);
    static char out[9000], in[9000];
    for (unsigned i = 0; i < sizeof(out); i++)
        out[i] = (char)(i % 251);
    KT_EXPECT_EQ(t, sys_lseek(fd, 4000, SEEK_SET), 4000);
    KT_EXPECT_EQ(t, sys_write(fd, out, sizeof(out)), sizeof(out));  // spans three pages
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_CUR), 13000);
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_END), 13000);
    KT_EXPECT_EQ(t, sys_pread64(fd, in, sizeof(in), 4000), sizeof(in));
    KT_EXPECT_MEMEQ(t, in, out, sizeof(out));
    KT_EXPECT_EQ(t, sys_lseek(fd, 12000, SEEK_HOLE), 13000);
    KT_EXPECT_EQ(t, sys_lseek(fd, 13000, SEEK_DATA), -ENXIO);
    KT_EXPECT_EQ(t, sys_lseek(fd, -1, SEEK_SET), -EINVAL);
    KT_EXPECT_EQ(t, sys_pread64(fd, in, 1, -1), -EINVAL);
    KT_EXPECT_EQ(t, sys_read(fd, in, 0x80000000u), -EINVAL);
    // Cut inside the second page, grow back: the cut part reads as zeros.
    KT_EXPECT_EQ(t, sys_ftruncate(fd, 6000), 0);
    KT_EXPECT_EQ(t, sys_ftruncate(fd, 13000), 0);
    KT_EXPECT_EQ(t, sys_pread64(fd, in, 2000, 5000), 2000);
    KT_EXPECT_MEMEQ(t, in, out + 1000, 1000);
    static const char zeros[1000] = {};
    KT_EXPECT_MEMEQ(t, in + 1000, zeros, 1000);
    KT_EXPECT_EQ(t, sys_pread64(fd, in, 100, 12950), 50);
    struct iovec iov[2] = {{in, 10}, {in + 100, 20}};
    KT_EXPECT_EQ(t, sys_lseek(fd, 4000, SEEK_SET), 4000);
    KT_EXPECT_EQ(t, sys_readv(fd, iov, 2), 30);
    KT_EXPECT_MEMEQ(t, in + 100, out + 10, 20);
    KT_EXPECT_EQ(t, sys_readv(fd, iov, 1025), -EINVAL);
    KT_EXPECT_EQ(t, sys_readv(fd, iov, 0), 0);
    sys_close(fd);
    long ro = sys_open("/rw1", O_RDONLY, 0);
    KT_EXPECT_EQ(t, sys_write(ro, out, 1), -EBADF);
    KT_EXPECT_EQ(t, sys_ftruncate(ro, 0), -EINVAL);
    sys_close(ro);
    KT_EXPECT_EQ(t, sys_truncate("/rw1", 0), 0);
    long ap = sys_open("/rw1", O_WRONLY | O_APPEND, 0);
    sys_write(ap, "ab", 2);
    sys_lseek(ap, 0, SEEK_SET);
    sys_write(ap, "cd", 2);
    sys_close(ap);
    KT_EXPECT_STREQ(t, read_file("/rw1"), "abcd");
    KT_EXPECT_EQ(t, sys_unlink("/rw1"), 0);
}
