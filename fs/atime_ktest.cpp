// When reading a file moves its access time: the mount's and the super
// block's flags, the relative-access-time rule and a frozen instance.
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>

KTEST(atime, rules_of_touch_atime)
{
    struct file_system_type *type = get_fs_type("ramfs");
    KT_EXPECT_TRUE(t, type != nullptr);
    if (!type)
        return;
    struct vfsmount *mnt = vfs_kern_mount(type, 0, "ramfs", nullptr);
    KT_EXPECT_TRUE(t, !IS_ERR(mnt));
    if (IS_ERR(mnt)) {
        put_filesystem(type);
        return;
    }
    struct super_block *sb = mnt->mnt_sb;
    struct path root = {mnt, mnt->mnt_root};
    struct inode *dir = mnt->mnt_root->d_inode;
    const long day = 24 * 60 * 60;
    struct {
        int mnt_flags;
        unsigned long sb_flags;
        long atime_age;   // seconds before now
        long change_age;  // modification and change time, seconds before now
        bool frozen;
        bool updated;
    } cases[] = {
        {0, 0, 5, 10, false, true},
        {MNT_RELATIME, 0, day - 1, day + 10, false, false},
        {MNT_RELATIME, 0, day, day + 10, false, true},
        {MNT_RELATIME, 0, 100, 100, false, true},  // changed since the last read
        {MNT_RELATIME, 0, 100, 50, false, true},
        {MNT_NOATIME, 0, 5, 10, false, false},
        {MNT_NODIRATIME, 0, 5, 10, false, false},
        {0, MS_RDONLY, 5, 10, false, false},
        {0, MS_NOATIME, 5, 10, false, false},
        {0, MS_NODIRATIME, 5, 10, false, false},
        {0, 0, 5, 10, true, false},
    };
    int saved_mnt = mnt->mnt_flags;
    unsigned long saved_sb = sb->s_flags;
    for (const auto &c : cases) {
        struct timespec now = current_fs_time(sb);
        struct timespec atime = {now.tv_sec - c.atime_age, 0};
        struct timespec changed = {now.tv_sec - c.change_age, 0};
        dir->i_atime = atime;
        dir->i_mtime = dir->i_ctime = changed;
        mnt->mnt_flags = saved_mnt | c.mnt_flags;
        if (c.frozen)
            KT_EXPECT_EQ(t, freeze_super(sb), 0);
        sb->s_flags = saved_sb | c.sb_flags;
        touch_atime(&root);
        sb->s_flags = saved_sb;
        if (c.frozen)
            KT_EXPECT_EQ(t, thaw_super(sb), 0);
        KT_EXPECT_EQ(t, !timespec_equal(&dir->i_atime, &atime), c.updated);
        if (c.updated)
            KT_EXPECT_TRUE(t, dir->i_atime.tv_sec >= now.tv_sec);
    }
    mnt->mnt_flags = saved_mnt;
    kern_unmount(mnt);
    put_filesystem(type);
}
