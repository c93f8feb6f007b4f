// /proc seen through a mount: the registered tree, system files, links,
// tunables under /proc/sys, and calls on an entry that is removed while open.
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/namei.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/sysctl.h>
#include "proc_ktest_util.h"


namespace {

using namespace proc_ktest_util;

bool mounted;

void mount_proc(ktest *t) { mount_proc_at(t, "/ktproc", &mounted); }

long write_file(const char *path, const char *text)
{
    long fd = sys_open(path, O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_write(fd, text, strlen(text));
    sys_close(fd);
    return n;
}

int count_dots(const char *s)
{
    int n = 0;
    for (; *s; s++)
        n += *s == '.';
    return n;
}

int test_show(struct seq_file *m, void *v)
{
    seq_puts(m, "hello\n");
    return 0;
}
int test_open(struct inode *inode, struct file *file) { return single_open(file, test_show, nullptr); }
int releases;
int test_release(struct inode *inode, struct file *file)
{
    releases++;
    return single_release(inode, file);
}
const struct file_operations test_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = test_open, .release = test_release,
};

}  // namespace

KTEST(proc, root_listing_and_system_files)
{
    mount_proc(t);
    listing l;
    list_dir("/ktproc", &l);
    // Registered entries come shortest name first, then the links.
    KT_EXPECT_TRUE(t, strstr(l.names, "/./../fs/") || strstr(l.names, "/./../fb/fs/"));
    KT_EXPECT_TRUE(t, strstr(l.names, "/self/thread-self") != nullptr);
    KT_EXPECT_TRUE(t, strstr(l.names, "/meminfo") && strstr(l.names, "/crypto") && strstr(l.names, "/sys"));

    static char buf[4096];
    KT_EXPECT_TRUE(t, read_file("/ktproc/version", buf, sizeof(buf)) > 0);
    KT_EXPECT_TRUE(t, strncmp(buf, "Vexlo version 4.1.24 (", 22) == 0);
    KT_EXPECT_TRUE(t, read_file("/ktproc/meminfo", buf, sizeof(buf)) > 0);
    KT_EXPECT_TRUE(t, strncmp(buf, "MemTotal:       ", 16) == 0);
    const char *avail = strstr(buf, "\nMemAvailable:   ");
    KT_EXPECT_TRUE(t, avail && strstr(buf, "\nVmallocChunk:          0 kB\n"));
    int lines = 0;
    for (const char *p = buf; *p; p++)
        lines += *p == '\n';
    KT_EXPECT_EQ(t, lines, 34);
    KT_EXPECT_TRUE(t, read_file("/ktproc/uptime", buf, sizeof(buf)) > 0);
    KT_EXPECT_TRUE(t, count_dots(buf) == 2 && strchr(buf, ' ') && buf[strlen(buf) - 1] == '\n');
    KT_EXPECT_TRUE(t, read_file("/ktproc/crypto", buf, sizeof(buf)) > 0);
    KT_EXPECT_TRUE(t, strncmp(buf, "name         : ", 15) == 0);
    KT_EXPECT_TRUE(t, read_file("/ktproc/cpuinfo", buf, sizeof(buf)) > 0);
    KT_EXPECT_TRUE(t, strncmp(buf, "system type\t\t: ", 15) == 0);
    KT_EXPECT_TRUE(t, strstr(buf, "\nprocessor\t\t: 0\ncpu model\t\t: Rizeridu RMIPS4380 V") != nullptr);
    KT_EXPECT_TRUE(t, strstr(buf, "\nVCEI exceptions\t\t: not available\n\n") != nullptr);
    char link[32] = {};
    KT_EXPECT_EQ(t, sys_readlink("/ktproc/mounts", link, sizeof(link)), 11);
    KT_EXPECT_STREQ(t, link, "self/mounts");
    // A second mount shares the super block and its options.
    sys_mkdir("/ktproc2", 0555);
    KT_EXPECT_EQ(t, sys_mount("proc", "/ktproc2", "proc", 0, const_cast<char *>("hidepid=3")), -EINVAL);
    KT_EXPECT_EQ(t, sys_mount("proc", "/ktproc2", "proc", 0, const_cast<char *>("foo")), -EINVAL);
}

KTEST(proc, entries_register_and_run_down)
{
    mount_proc(t);
    struct proc_dir_entry *dir = proc_mkdir("ktdir", nullptr);
    KT_EXPECT_TRUE(t, dir != nullptr);
    KT_EXPECT_TRUE(t, proc_mkdir("ktdir", nullptr) == nullptr);
    KT_EXPECT_TRUE(t, proc_create("123", 0, nullptr, &test_fops) == nullptr);
    KT_EXPECT_TRUE(t, proc_create("ktdir/f", 0, nullptr, &test_fops) != nullptr);
    KT_EXPECT_TRUE(t, proc_create("nodir/f", 0, nullptr, &test_fops) == nullptr);
    KT_EXPECT_EQ(t, dir->nlink, 2u);
    KT_EXPECT_TRUE(t, proc_mkdir("sub", dir) != nullptr);
    KT_EXPECT_EQ(t, dir->nlink, 3u);

    static char buf[64];
    KT_EXPECT_EQ(t, read_file("/ktproc/ktdir/f", buf, sizeof(buf)), 6);
    KT_EXPECT_STREQ(t, buf, "hello\n");
    releases = 0;
    struct file *f = filp_open("/ktproc/ktdir/f", O_RDONLY, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (IS_ERR(f))
        return;
    // Removal releases the open file once; later calls fail, the close
    // calls nothing.
    KT_EXPECT_EQ(t, remove_proc_subtree("ktdir", nullptr), 0);
    KT_EXPECT_EQ(t, releases, 1);
    KT_EXPECT_EQ(t, kernel_read(f, 0, buf, sizeof(buf)), -EIO);
    KT_EXPECT_EQ(t, vfs_llseek(f, 0, SEEK_SET), -EINVAL);
    filp_close(f, nullptr);
    KT_EXPECT_EQ(t, releases, 1);
    KT_EXPECT_EQ(t, read_file("/ktproc/ktdir/f", buf, sizeof(buf)), -ENOENT);
    KT_EXPECT_EQ(t, remove_proc_subtree("ktdir", nullptr), -ENOENT);
}

KTEST(proc, sysctl_tunables)
{
    mount_proc(t);
    static char buf[128];
    KT_EXPECT_EQ(t, write_file("/ktproc/sys/vm/dirty_ratio", "33\n"), 3);
    KT_EXPECT_TRUE(t, read_file("/ktproc/sys/vm/dirty_ratio", buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "33\n");
    KT_EXPECT_EQ(t, write_file("/ktproc/sys/vm/dirty_ratio", "101"), -EINVAL);
    KT_EXPECT_EQ(t, write_file("/ktproc/sys/vm/dirty_ratio", "x"), -EINVAL);
    write_file("/ktproc/sys/vm/dirty_ratio", "20");

    // file-nr follows opens.
    unsigned long a, b;
    read_file("/ktproc/sys/fs/file-nr", buf, sizeof(buf));
    a = simple_strtoul(buf, nullptr, 10);
    struct file *f = filp_open("/ktproc/version", O_RDONLY, 0);
    read_file("/ktproc/sys/fs/file-nr", buf, sizeof(buf));
    b = simple_strtoul(buf, nullptr, 10);
    KT_EXPECT_EQ(t, b, a + 1);
    KT_EXPECT_TRUE(t, strchr(buf, '\t') != nullptr);
    if (!IS_ERR(f))
        filp_close(f, nullptr);
    KT_EXPECT_EQ(t, write_file("/ktproc/sys/fs/file-nr", "1"), -EACCES);

    // A registration appears, its directory goes with it.
    static int value = 7;
    static struct ctl_table table[] = {
        {.procname = "knob", .data = &value, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec},
        {},
    };
    struct ctl_table_header *h = register_sysctl("ktest/deep", table);
    KT_EXPECT_TRUE(t, h != nullptr);
    KT_EXPECT_TRUE(t, register_sysctl("ktest/deep", table) == nullptr);
    read_file("/ktproc/sys/ktest/deep/knob", buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "7\n");
    listing l;
    list_dir("/ktproc/sys", &l);
    KT_EXPECT_TRUE(t, strstr(l.names, "/ktest") && strstr(l.names, "/vm") && strstr(l.names, "/fs"));
    unregister_sysctl_table(h);
    KT_EXPECT_EQ(t, read_file("/ktproc/sys/ktest/deep/knob", buf, sizeof(buf)), -ENOENT);
    list_dir("/ktproc/sys", &l);
    KT_EXPECT_TRUE(t, strstr(l.names, "/ktest") == nullptr);
}
