// Freezing an instance: writers sleep until the thaw, a second freeze is
// refused, a thaw of an unfrozen instance too.
#include <vexlo/fs.h>
#include <vexlo/kthread.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>
#include <vexlo/sched.h>
#include <vexlo/timer.h>

static volatile int writer_in;

static int frozen_writer(void *data)
{
    struct super_block *sb = (struct super_block *)data;
    __sb_start_write(sb, SB_FREEZE_WRITE, true);
    writer_in = 1;
    __sb_end_write(sb, SB_FREEZE_WRITE);
    return 0;
}

KTEST(freeze, writers_wait_for_thaw)
{
    struct file_system_type *type = get_fs_type("ramfs");
    KT_EXPECT_TRUE(t, type != nullptr);
    if (!type)
        return;
    struct vfsmount *mnt = vfs_kern_mount(type, 0, "ramfs", nullptr);
    KT_EXPECT_TRUE(t, !IS_ERR(mnt));
    if (IS_ERR(mnt))
        return;
    struct super_block *sb = mnt->mnt_sb;
    KT_EXPECT_EQ(t, thaw_super(sb), -EINVAL);
    KT_EXPECT_EQ(t, freeze_super(sb), 0);
    KT_EXPECT_EQ(t, freeze_super(sb), -EBUSY);
    KT_EXPECT_EQ(t, __sb_start_write(sb, SB_FREEZE_WRITE, false), 0);
    writer_in = 0;
    struct task_struct *w = kthread_run(frozen_writer, sb, "freeze-writer");
    KT_EXPECT_TRUE(t, !IS_ERR(w));
    msleep(20);
    KT_EXPECT_EQ(t, writer_in, 0);
    KT_EXPECT_EQ(t, thaw_super(sb), 0);
    for (int i = 0; i < 100 && !writer_in; i++)
        msleep(1);
    KT_EXPECT_EQ(t, writer_in, 1);
    kern_unmount(mnt);
    put_filesystem(type);
}
