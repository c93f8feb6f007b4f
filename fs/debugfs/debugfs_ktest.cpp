// debugfs entries made by kernel code and seen through a user mount.
#include <vexlo/debugfs.h>
#include <vexlo/fs.h>
#include <vexlo/fsnotify_backend.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/string.h>

extern "C" long sys_mkdir(const char *pathname, int mode);
extern "C" long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags,
                          void *data);

namespace {

const char *read_text(const char *path)
{
    static char buf[64];
    buf[0] = 0;
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return "";
    long n = sys_read(fd, buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = 0;
    sys_close(fd);
    return buf;
}

long write_text(const char *path, const char *text)
{
    long fd = sys_open(path, O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_write(fd, text, strlen(text));
    sys_close(fd);
    return n;
}

u8 small;
u32 word = 7;
u32 flag;
atomic_t counter;
u32 values[3] = {1, 22, 333};

}  // namespace

KTEST(debugfs, entries_files_and_removal)
{
    KT_EXPECT_TRUE(t, debugfs_initialized());
    struct dentry *dir = debugfs_create_dir("ktest", nullptr);
    KT_EXPECT_TRUE(t, dir != nullptr);
    if (!dir)
        return;
    struct dentry *sub = debugfs_create_dir("deeper", dir);
    KT_EXPECT_TRUE(t, debugfs_create_x8("small", 0644, dir, &small) != nullptr);
    KT_EXPECT_TRUE(t, debugfs_create_u32("word", 0444, sub, &word) != nullptr);
    KT_EXPECT_TRUE(t, debugfs_create_bool("flag", 0644, dir, &flag) != nullptr);
    KT_EXPECT_TRUE(t, debugfs_create_atomic_t("counter", 0644, sub, &counter) != nullptr);
    KT_EXPECT_TRUE(t, debugfs_create_u32_array("values", 0444, dir, values, 3) != nullptr);
    KT_EXPECT_TRUE(t, debugfs_create_symlink("link", dir, "deeper/word") != nullptr);
    KT_EXPECT_TRUE(t, debugfs_create_x8("small", 0644, dir, &small) == nullptr);

    sys_mkdir("/ktdbg", 0755);
    char opts[] = "mode=750";
    KT_EXPECT_EQ(t, sys_mount("debugfs", "/ktdbg", "debugfs", 0, opts), 0);
    struct path p;
    KT_EXPECT_EQ(t, kern_path("/ktdbg", LOOKUP_FOLLOW, &p), 0);
    KT_EXPECT_EQ(t, p.dentry->d_inode->i_mode, S_IFDIR | 0750);

    KT_EXPECT_EQ(t, write_text("/ktdbg/ktest/small", "0x1ff"), 5);
    KT_EXPECT_EQ(t, small, 0xff);
    KT_EXPECT_STREQ(t, read_text("/ktdbg/ktest/small"), "0xff\n");
    KT_EXPECT_EQ(t, write_text("/ktdbg/ktest/deeper/word", "3"), -EACCES);
    KT_EXPECT_STREQ(t, read_text("/ktdbg/ktest/link"), "7\n");
    KT_EXPECT_EQ(t, write_text("/ktdbg/ktest/deeper/counter", "-1"), 2);
    KT_EXPECT_STREQ(t, read_text("/ktdbg/ktest/deeper/counter"), "-1\n");
    KT_EXPECT_EQ(t, write_text("/ktdbg/ktest/flag", "yes"), 3);
    KT_EXPECT_EQ(t, flag, 1u);
    KT_EXPECT_EQ(t, write_text("/ktdbg/ktest/flag", "maybe"), 5);
    KT_EXPECT_STREQ(t, read_text("/ktdbg/ktest/flag"), "Y\n");
    KT_EXPECT_STREQ(t, read_text("/ktdbg/ktest/values"), "1 22 333\n");

    debugfs_remove_recursive(dir);
    KT_EXPECT_TRUE(t, sys_open("/ktdbg/ktest/small", O_RDONLY, 0) < 0);
    do_umount_path(&p, 0);
    path_put(&p);
}

extern "C" long sys_inotify_init1(int flags);
extern "C" long sys_inotify_add_watch(int fd, const char *pathname, u32 mask);

// Entries that kernel code makes, renames and removes reach watchers of
// their directory as creations, a move pair and a deletion.
KTEST(debugfs, changes_reach_watchers)
{
    struct dentry *dir = debugfs_create_dir("ktwatch", nullptr);
    KT_EXPECT_TRUE(t, dir != nullptr);
    if (!dir)
        return;
    sys_mkdir("/ktdbg", 0755);
    KT_EXPECT_EQ(t, sys_mount("debugfs", "/ktdbg", "debugfs", 0, nullptr), 0);
    long fd = sys_inotify_init1(O_NONBLOCK);
    KT_EXPECT_TRUE(t, fd >= 0);
    KT_EXPECT_TRUE(t, sys_inotify_add_watch((int)fd, "/ktdbg/ktwatch",
                                            FSN_CREATE | FSN_DELETE | FSN_MOVED_FROM | FSN_MOVED_TO) >= 0);
    struct dentry *file = debugfs_create_x8("a", 0644, dir, &small);
    debugfs_create_dir("d", dir);
    debugfs_create_symlink("l", dir, "a");
    KT_EXPECT_TRUE(t, debugfs_rename(dir, file, dir, "b") == file);
    debugfs_remove(file);

    static const struct {
        u32 mask;
        const char *name;
    } want[] = {{FSN_CREATE, "a"},     {FSN_CREATE | FSN_ISDIR, "d"}, {FSN_CREATE, "l"},
                {FSN_MOVED_FROM, "a"}, {FSN_MOVED_TO, "b"},           {FSN_DELETE, "b"}};
    static char buf[512];
    long n = sys_read((int)fd, buf, sizeof(buf));
    unsigned i = 0;
    u32 cookie = 0;
    for (long off = 0; off + 16 <= n && i < sizeof(want) / sizeof(want[0]); i++) {
        u32 mask, ck, len;
        memcpy(&mask, buf + off + 4, 4);
        memcpy(&ck, buf + off + 8, 4);
        memcpy(&len, buf + off + 12, 4);
        KT_EXPECT_EQ(t, mask, want[i].mask);
        KT_EXPECT_STREQ(t, buf + off + 16, want[i].name);
        if (mask == FSN_MOVED_FROM)
            cookie = ck;
        if (mask == FSN_MOVED_TO)
            KT_EXPECT_TRUE(t, ck && ck == cookie);
        off += 16 + len;
    }
    KT_EXPECT_EQ(t, i, (unsigned)(sizeof(want) / sizeof(want[0])));
    sys_close((int)fd);
    debugfs_remove_recursive(dir);
    struct path p;
    if (kern_path("/ktdbg", LOOKUP_FOLLOW, &p) == 0) {
        do_umount_path(&p, 0);
        path_put(&p);
    }
}
