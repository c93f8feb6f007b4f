// tmpfs through the file calls: the size limit, statfs and the mount
// options text, memfd seals, and holes after punching.
#include <crypto/internal/services.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/shmem_fs.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" long sys_mkdir(const char *pathname, int mode);
extern "C" long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);

KTEST(tmpfs, size_limit_statfs_options)
{
    sys_mkdir("/kttmp", 0755);
    char opts[] = "size=1m";
    KT_EXPECT_EQ(t, sys_mount("tmpfs", "/kttmp", "tmpfs", 0, opts), 0);
    long fd = sys_open("/kttmp/fill", O_WRONLY | O_CREAT, 0644);
    KT_EXPECT_TRUE(t, fd >= 0);
    if (fd < 0)
        return;
    char *page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    memset(page, 'x', PAGE_SIZE);
    long written = 0, n;
    while ((n = sys_write(fd, page, PAGE_SIZE)) > 0)
        written += n;
    KT_EXPECT_EQ(t, n, -ENOSPC);
    KT_EXPECT_EQ(t, written, 1024 * 1024);
    sys_close(fd);
    kfree(page);

    struct path p;
    KT_EXPECT_EQ(t, kern_path("/kttmp", 0, &p), 0);
    struct super_block *sb = p.dentry->d_sb;
    struct kstatfs st = {};
    KT_EXPECT_EQ(t, sb->s_op->statfs(p.dentry, &st), 0);
    KT_EXPECT_EQ(t, st.f_type, 0x01021994);
    KT_EXPECT_EQ(t, st.f_blocks, 256u);
    KT_EXPECT_EQ(t, st.f_bfree, 0u);
    char text[64] = {};
    struct seq_file sf = {text, sizeof(text) - 1, 0};
    sb->s_op->show_options(&sf, p.dentry);
    KT_EXPECT_STREQ(t, text, ",size=1024k");
    // Truncation gives the pages back.
    KT_EXPECT_EQ(t, sys_truncate("/kttmp/fill", 4096), 0);
    sb->s_op->statfs(p.dentry, &st);
    KT_EXPECT_EQ(t, st.f_bfree, 255u);
    char bad[] = "size=12q";
    int flags = 0;
    KT_EXPECT_EQ(t, sb->s_op->remount_fs(sb, &flags, bad), -EINVAL);
    KT_EXPECT_EQ(t, sys_unlink("/kttmp/fill"), 0);
    do_umount_path(&p, 0);
    path_put(&p);
}

KTEST(tmpfs, memfd_seals)
{
    long plain = sys_memfd_create("plain", 0);
    KT_EXPECT_TRUE(t, plain >= 0);
    struct file *f = fget(plain);
    KT_EXPECT_EQ(t, shmem_fcntl(f, F_ADD_SEALS, F_SEAL_WRITE), -EPERM);
    fput(f);
    sys_close(plain);

    long fd = sys_memfd_create("sealed", MFD_ALLOW_SEALING);
    KT_EXPECT_TRUE(t, fd >= 0);
    if (fd < 0)
        return;
    f = fget(fd);
    KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(f->f_path.dentry->d_name.name), "memfd:sealed");
    KT_EXPECT_EQ(t, shmem_fcntl(f, F_GET_SEALS, 0), 0);
    KT_EXPECT_EQ(t, sys_write(fd, "hello", 5), 5);
    KT_EXPECT_EQ(t, shmem_fcntl(f, F_ADD_SEALS, 0x10), -EINVAL);
    // A shared writable mapping in place refuses the write seal.
    KT_EXPECT_EQ(t, mapping_map_writable(f->f_mapping), 0);
    KT_EXPECT_EQ(t, shmem_fcntl(f, F_ADD_SEALS, F_SEAL_WRITE), -EBUSY);
    mapping_unmap_writable(f->f_mapping);
    KT_EXPECT_EQ(t, shmem_fcntl(f, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK), 0);
    KT_EXPECT_EQ(t, shmem_fcntl(f, F_GET_SEALS, 0), F_SEAL_WRITE | F_SEAL_SHRINK);
    KT_EXPECT_EQ(t, sys_write(fd, "x", 1), -EPERM);
    KT_EXPECT_EQ(t, mapping_map_writable(f->f_mapping), -EPERM);
    KT_EXPECT_EQ(t, sys_ftruncate(fd, 2), -EPERM);
    KT_EXPECT_EQ(t, sys_ftruncate(fd, 8192), 0);
    KT_EXPECT_EQ(t, vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), -EPERM);
    KT_EXPECT_EQ(t, shmem_fcntl(f, F_ADD_SEALS, F_SEAL_SEAL), 0);
    KT_EXPECT_EQ(t, shmem_fcntl(f, F_ADD_SEALS, F_SEAL_GROW), -EPERM);
    char buf[8] = {};
    KT_EXPECT_EQ(t, sys_pread64(fd, buf, 5, 0), 5);
    KT_EXPECT_STREQ(t, buf, "hello");
    fput(f);
    sys_close(fd);
}

KTEST(tmpfs, seek_data_hole_after_punch)
{
    long fd = sys_memfd_create("holes", 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    if (fd < 0)
        return;
    char *page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    memset(page, 'd', PAGE_SIZE);
    for (int i = 0; i < 3; i++)
        KT_EXPECT_EQ(t, sys_write(fd, page, PAGE_SIZE), (long)PAGE_SIZE);
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_HOLE), 3 * 4096);
    struct file *f = fget(fd);
    KT_EXPECT_EQ(t, vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4096, 4096), 0);
    KT_EXPECT_EQ(t, i_size_read(file_inode(f)), 3 * 4096);
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_DATA), 0);
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_HOLE), 4096);
    KT_EXPECT_EQ(t, sys_lseek(fd, 4096, SEEK_DATA), 8192);
    KT_EXPECT_EQ(t, sys_lseek(fd, 100000, SEEK_DATA), -ENXIO);
    // Preallocated pages stay holes until written.
    KT_EXPECT_EQ(t, vfs_fallocate(f, FALLOC_FL_KEEP_SIZE, 4096, 4096), 0);
    KT_EXPECT_EQ(t, sys_lseek(fd, 4096, SEEK_DATA), 8192);
    // The hole reads as zeroes (a kernel buffer, so the read fills the page).
    KT_EXPECT_EQ(t, sys_pread64(fd, page, 16, 4096), 16);
    KT_EXPECT_EQ(t, page[0] | page[15], 0);
    fput(f);
    kfree(page);
    sys_close(fd);
}

// A kernel reader of a tmpfs file gets the page with its data, unlocked and
// referenced; a hole inside the file comes back as a fresh zeroed page, and
// a page past the end is refused.
KTEST(tmpfs, kernel_reads_of_file_pages)
{
    long fd = sys_memfd_create("kread", 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    if (fd < 0)
        return;
    KT_EXPECT_EQ(t, sys_pwrite64(fd, "hello", 5, 2 * PAGE_SIZE), 5);
    struct file *f = fget(fd);
    struct address_space *mapping = file_inode(f)->i_mapping;
    const struct {
        unsigned long index;
        const char *data;  // null: refused
    } cases[] = {{2, "hello"}, {0, "\0\0\0\0\0"}, {3, nullptr}};
    for (const auto &c : cases) {
        struct page *page = shmem_read_mapping_page_gfp(mapping, c.index, GFP_KERNEL);
        if (!c.data) {
            KT_EXPECT_EQ(t, PTR_ERR(page), -EINVAL);
            continue;
        }
        KT_EXPECT_TRUE(t, !IS_ERR(page));
        if (IS_ERR(page))
            continue;
        KT_EXPECT_TRUE(t, !PageLocked(page) && PageUptodate(page) && page_count(page) >= 2);
        KT_EXPECT_MEMEQ(t, page_address(page), c.data, 5);
        put_page(page);
    }
    fput(f);
    sys_close(fd);
}
