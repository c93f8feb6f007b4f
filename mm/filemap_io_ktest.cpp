// Direct I/O through a file system's direct_IO, the buffered write's
// single-segment retry, read-only file mappings and vm/drop_caches.
#include <vexlo/err.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/mount.h>
#include <vexlo/workqueue.h>
#include <vexlo/namei.h>
#include <vexlo/pagemap.h>
#include <vexlo/sched.h>
#include <vexlo/string.h>
#include <vexlo/swap.h>
#include <vexlo/uio.h>
#include <vexlo/vmstat.h>

extern "C" {
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
long sys_umount(const char *name, int flags);
}

#define KT_ASSERT_TRUE(t, cond)     \
    do {                            \
        bool ok_ = (cond);          \
        KT_EXPECT_TRUE(t, ok_);     \
        if (!ok_)                   \
            return;                 \
    } while (0)
#define KT_ASSERT_EQ(t, a, b) KT_ASSERT_TRUE(t, (a) == (b))

namespace {

// A file system stand-in for the direct paths: reads give 'D' bytes, writes
// swallow their bytes, each at most io_limit of them.
struct {
    size_t io_limit;
    int calls;
    int write_end_zero;  // write_end calls still to report nothing accepted
    unsigned lens[4];
    int nlens;
} io;

struct address_space_operations test_aops;
const struct address_space_operations *real_aops;

ssize_t test_direct_IO(struct kiocb *, struct iov_iter *iter, loff_t)
{
    static char chunk[256];
    io.calls++;
    size_t want = min(iov_iter_count(iter), io.io_limit), done = 0;
    memset(chunk, 'D', sizeof(chunk));
    while (done < want) {
        size_t n = min(want - done, sizeof(chunk));
        size_t got = iov_iter_rw(iter) == WRITE ? copy_from_iter(chunk, n, iter) : copy_to_iter(chunk, n, iter);
        done += got;
        if (got < n)
            break;
    }
    return (ssize_t)done;
}

int test_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                   struct page *page, void *fsdata)
{
    if (io.nlens < 4)
        io.lens[io.nlens++] = len;
    if (io.write_end_zero > 0) {
        io.write_end_zero--;
        copied = 0;
    }
    return real_aops->write_end(file, mapping, pos, len, copied, page, fsdata);
}

struct test_file {
    struct file *file = nullptr;
    const char *name;
    explicit test_file(const char *n) : name(n)
    {
        file = filp_open(n, O_RDWR | O_CREAT | O_LARGEFILE, 0644);
        if (IS_ERR(file)) {
            file = nullptr;
            return;
        }
        real_aops = file->f_mapping->a_ops;
        test_aops = *real_aops;
        test_aops.direct_IO = test_direct_IO;
        test_aops.write_end = test_write_end;
        file->f_mapping->a_ops = &test_aops;
        io = {};
        io.io_limit = ~(size_t)0;
    }
    ~test_file()
    {
        if (!file)
            return;
        file->f_mapping->a_ops = real_aops;
        fput(file);
        sys_unlink(name);
    }
    ssize_t rw(int dir, loff_t pos, char *buf, size_t len, int flags, const struct kvec *kv = nullptr,
               unsigned long nseg = 1)
    {
        struct kiocb kiocb = {};
        kiocb.ki_filp = file;
        kiocb.ki_pos = pos;
        kiocb.ki_flags = flags;
        struct kvec one = {buf, len};
        struct iov_iter it;
        iov_iter_kvec(&it, dir | ITER_KVEC, kv ? kv : &one, kv ? nseg : 1, len);
        ssize_t r = dir == WRITE ? generic_file_write_iter(&kiocb, &it) : generic_file_read_iter(&kiocb, &it);
        last_pos = kiocb.ki_pos;
        return r;
    }
    loff_t last_pos = 0;
};

char buf[16384];

bool all(const char *p, size_t n, char c)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != c)
            return false;
    return true;
}

}  // namespace

KTEST(pagecache, direct_io_paths)
{
    test_file f("/pc_direct");
    KT_ASSERT_TRUE(t, f.file != nullptr);
    memset(buf, 'x', 8192);
    KT_ASSERT_EQ(t, f.rw(WRITE, 0, buf, 8192, 0), 8192);

    // An empty direct read returns at once, without asking the file system.
    KT_EXPECT_EQ(t, f.rw(READ, 0, buf, 0, IOCB_DIRECT), 0);
    KT_EXPECT_EQ(t, io.calls, 0);

    // A short direct read short of the end goes on through the cache.
    io.io_limit = 100;
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(t, f.rw(READ, 0, buf, 8192, IOCB_DIRECT), 8192);
    KT_EXPECT_EQ(t, io.calls, 1);
    KT_EXPECT_TRUE(t, all(buf, 100, 'D') && all(buf + 100, 8092, 'x'));
    KT_EXPECT_EQ(t, f.last_pos, 8192);

    // A direct write past the end grows the file; a short one writes the
    // rest through the cache.
    io.io_limit = ~(size_t)0;
    memset(buf, 'w', 5000);
    KT_EXPECT_EQ(t, f.rw(WRITE, 8192, buf, 5000, IOCB_DIRECT), 5000);
    KT_EXPECT_EQ(t, f.last_pos, 13192);
    KT_EXPECT_EQ(t, i_size_read(file_inode(f.file)), 13192);
    io.io_limit = 1000;
    KT_EXPECT_EQ(t, f.rw(WRITE, 13192, buf, 5000, IOCB_DIRECT), 5000);
    KT_EXPECT_EQ(t, f.last_pos, 18192);
    KT_EXPECT_EQ(t, i_size_read(file_inode(f.file)), 18192);
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(t, f.rw(READ, 14192, buf, 4000, 0), 4000);
    KT_EXPECT_TRUE(t, all(buf, 4000, 'w'));

    // A cached page that cannot be dropped (dirty, with nowhere to write
    // it) turns a direct write into a buffered one.
    int calls = io.calls;
    memset(buf, 'B', 100);
    KT_EXPECT_EQ(t, f.rw(WRITE, 0, buf, 100, IOCB_DIRECT), 100);
    KT_EXPECT_EQ(t, io.calls, calls);
    memset(buf, 0, 200);
    KT_EXPECT_EQ(t, f.rw(READ, 0, buf, 200, 0), 200);
    KT_EXPECT_TRUE(t, all(buf, 100, 'B') && all(buf + 100, 100, 'x'));

    // Without direct I/O in the file system both go through the cache.
    test_aops.direct_IO = nullptr;
    KT_EXPECT_EQ(t, f.rw(WRITE, 0, buf, 50, IOCB_DIRECT), 50);
    KT_EXPECT_EQ(t, f.rw(READ, 0, buf, 200, IOCB_DIRECT), 200);
    KT_EXPECT_TRUE(t, all(buf, 100, 'B') && all(buf + 100, 100, 'x'));
}

KTEST(pagecache, write_retries_one_segment_then_faults)
{
    test_file f("/pc_retry");
    KT_ASSERT_TRUE(t, f.file != nullptr);
    static char a[100], b[200];
    memset(a, 'a', sizeof(a));
    memset(b, 'b', sizeof(b));
    struct kvec kv[2] = {{a, sizeof(a)}, {b, sizeof(b)}};

    // The step over both segments accepts nothing; its retry covers only
    // the first, and the write then completes.
    io.write_end_zero = 1;
    KT_EXPECT_EQ(t, f.rw(WRITE, 0, nullptr, 300, 0, kv, 2), 300);
    KT_ASSERT_TRUE(t, io.nlens >= 3);
    KT_EXPECT_EQ(t, io.lens[0], 300u);
    KT_EXPECT_EQ(t, io.lens[1], 100u);
    KT_EXPECT_EQ(t, io.lens[2], 200u);
    memset(buf, 0, 300);
    KT_EXPECT_EQ(t, f.rw(READ, 0, buf, 300, 0), 300);
    KT_EXPECT_TRUE(t, all(buf, 100, 'a') && all(buf + 100, 200, 'b'));

    // A step that accepts nothing even alone ends the write: with bytes
    // written, their count; with none, -EFAULT.
    io = {};
    io.write_end_zero = 2;
    KT_EXPECT_EQ(t, f.rw(WRITE, 300, nullptr, 300, 0, kv, 2), -EFAULT);
    KT_EXPECT_EQ(t, io.nlens, 2);
}

KTEST(pagecache, readonly_mmap_refuses_shared_writable)
{
    test_file f("/pc_romap");
    KT_ASSERT_TRUE(t, f.file != nullptr);
    if (!test_aops.readpage)  // whether the file can be mapped at all is not the point here
        test_aops.readpage = [](struct file *, struct page *) { return 0; };
    struct vm_area_struct vma = {};
    vma.vm_flags = VM_SHARED | VM_MAYWRITE | VM_READ;  // not writable now, may become so
    KT_EXPECT_EQ(t, generic_file_readonly_mmap(f.file, &vma), -EINVAL);
    vma.vm_flags = VM_SHARED | VM_READ | VM_MAYREAD;
    KT_EXPECT_EQ(t, generic_file_readonly_mmap(f.file, &vma), 0);
    KT_EXPECT_TRUE(t, vma.vm_ops == &generic_file_vm_ops);
    vma = {};
    vma.vm_flags = VM_MAYWRITE | VM_WRITE | VM_READ;  // private copies are fine
    KT_EXPECT_EQ(t, generic_file_readonly_mmap(f.file, &vma), 0);
}

KTEST(pagecache, drop_caches_drops_clean_pages)
{
    test_file f("/pc_drop");
    KT_ASSERT_TRUE(t, f.file != nullptr);
    struct address_space *m = f.file->f_mapping;
    // A clean, up-to-date page drops; the dirty ones a write leaves stay.
    memset(buf, 'q', 4096);
    KT_ASSERT_EQ(t, f.rw(WRITE, 0, buf, 4096, 0), 4096);
    struct page *p = find_or_create_page(m, 5, GFP_KERNEL);
    KT_ASSERT_TRUE(t, p != nullptr);
    SetPageUptodate(p);
    unlock_page(p);
    put_page(p);
    lru_add_drain();  // the per-processor batch would hold the page
    KT_EXPECT_EQ(t, m->nrpages, 2u);

    sys_mkdir("/ktdropproc", 0555);
    KT_ASSERT_EQ(t, sys_mount("proc", "/ktdropproc", "proc", 0, nullptr), 0);
    struct file *ctl = filp_open("/ktdropproc/sys/vm/drop_caches", O_RDWR, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(ctl));
    if (!IS_ERR(ctl)) {
        unsigned long before = sum_vm_event(DROP_PAGECACHE), slab_before = sum_vm_event(DROP_SLAB);
        // Values outside 1..4 are refused before anything is dropped.
        static const char *const bad_values[] = {"0\n", "5\n"};
        for (const char *bad : bad_values) {
            loff_t pos = 0;
            KT_EXPECT_TRUE(t, __kernel_write(ctl, bad, 2, &pos) < 0);
        }
        KT_EXPECT_EQ(t, m->nrpages, 2u);
        KT_EXPECT_EQ(t, sum_vm_event(DROP_PAGECACHE), before);
        loff_t pos = 0;
        KT_EXPECT_EQ(t, __kernel_write(ctl, "3\n", 2, &pos), 2);
        KT_EXPECT_EQ(t, m->nrpages, 1u);
        KT_EXPECT_TRUE(t, find_get_page(m, 5) == nullptr);
        KT_EXPECT_EQ(t, sum_vm_event(DROP_PAGECACHE), before + 1);
        KT_EXPECT_EQ(t, sum_vm_event(DROP_SLAB), slab_before + 1);
        char val[8] = {};
        KT_EXPECT_EQ(t, kernel_read(ctl, 0, val, sizeof(val) - 1), 2);
        KT_EXPECT_EQ(t, val[0], '3');
        fput(ctl);
    }
    sys_umount("/ktdropproc", 0);
}

// ---- The second-chance cache hooks, with a recording back end ----

#include <vexlo/cleancache.h>

namespace {

struct cc_event {
    char op;  // 'p'ut, 'g'et, 'i'nvalidate page, 'I'nvalidate inode, 'F'ilesystem
    int pool;
    unsigned long ino, index;
};
struct {
    cc_event ev[16];
    int n;
    int inits;
} cc;

void cc_log(char op, int pool, unsigned long ino, unsigned long index)
{
    if (cc.n < 16)
        cc.ev[cc.n++] = {op, pool, ino, index};
}

struct cleancache_ops cc_ops = {
    .init_fs = [](size_t) { return 7 + cc.inits++; },
    .init_shared_fs = [](char *, size_t) { return -5; },
    .get_page = [](int pool, struct cleancache_filekey key, unsigned long index, struct page *) {
        cc_log('g', pool, key.u.ino, index);
        return -1;
    },
    .put_page = [](int pool, struct cleancache_filekey key, unsigned long index,
                   struct page *) { cc_log('p', pool, key.u.ino, index); },
    .invalidate_page = [](int pool, struct cleancache_filekey key,
                          unsigned long index) { cc_log('i', pool, key.u.ino, index); },
    .invalidate_inode = [](int pool, struct cleancache_filekey key) { cc_log('I', pool, key.u.ino, 0); },
    .invalidate_fs = [](int pool) { cc_log('F', pool, 0, 0); },
};

bool cc_is(int i, char op, int pool, unsigned long ino, unsigned long index)
{
    return i < cc.n && cc.ev[i].op == op && cc.ev[i].pool == pool && cc.ev[i].ino == ino &&
           cc.ev[i].index == index;
}

}  // namespace

KTEST(pagecache, cleancache_hooks)
{
    sys_mkdir("/ktcc", 0755);
    KT_ASSERT_EQ(t, sys_mount("none", "/ktcc", "ramfs", 0, nullptr), 0);
    struct file *file = filp_open("/ktcc/f", O_RDWR | O_CREAT, 0644);
    KT_ASSERT_TRUE(t, !IS_ERR(file));
    struct address_space *m = file->f_mapping;
    struct super_block *sb = m->host->i_sb;
    unsigned long ino = m->host->i_ino;
    KT_EXPECT_EQ(t, sb->cleancache_poolid, CLEANCACHE_NO_POOL);  // file systems opt in

    // Asking before any back end exists is remembered, and the hooks stay
    // inert for such a super block.
    __cleancache_init_fs(sb);
    KT_EXPECT_EQ(t, sb->cleancache_poolid, CLEANCACHE_NO_BACKEND);
    struct page *p = find_or_create_page(m, 0, GFP_KERNEL);
    KT_ASSERT_TRUE(t, p != nullptr);
    KT_EXPECT_EQ(t, __cleancache_get_page(p), -1);
    KT_EXPECT_EQ(t, cleancache_get_page(p), -1);

    // Registration gives the waiting super block its pool, once. The back
    // end stays for the rest of the run; no other super block asks for a
    // pool, so it sees nothing else.
    KT_EXPECT_EQ(t, cleancache_register_ops(&cc_ops), 0);
    KT_EXPECT_EQ(t, sb->cleancache_poolid, 7);
    KT_EXPECT_EQ(t, cleancache_register_ops(&cc_ops), -EBUSY);
    KT_EXPECT_EQ(t, cc.inits, 1);

    cc.n = 0;
    KT_EXPECT_EQ(t, cleancache_get_page(p), -1);
    KT_EXPECT_TRUE(t, cc_is(0, 'g', 7, ino, 0));

    // A clean page whose blocks hold its data is offered as it leaves the
    // cache; truncation invalidates the inode around its walk and drops
    // the copies of what it cuts.
    SetPageUptodate(p);
    set_bit(PG_mappedtodisk, &p->flags);
    unlock_page(p);
    put_page(p);
    lru_add_drain();
    cc.n = 0;
    KT_EXPECT_EQ(t, invalidate_mapping_pages(m, 0, 0), 1ul);
    KT_EXPECT_EQ(t, cc.n, 1);
    KT_EXPECT_TRUE(t, cc_is(0, 'p', 7, ino, 0));
    p = find_or_create_page(m, 1, GFP_KERNEL);
    KT_ASSERT_TRUE(t, p != nullptr);
    SetPageUptodate(p);
    set_bit(PG_mappedtodisk, &p->flags);
    unlock_page(p);
    put_page(p);
    cc.n = 0;
    truncate_inode_pages(m, 0);
    KT_EXPECT_EQ(t, cc.n, 3);
    KT_EXPECT_TRUE(t, cc_is(0, 'I', 7, ino, 0));
    KT_EXPECT_TRUE(t, cc_is(1, 'i', 7, ino, 1));
    KT_EXPECT_TRUE(t, cc_is(2, 'I', 7, ino, 0));

    // Unmounting releases the pool.
    fput(file);
    sys_unlink("/ktcc/f");
    cc.n = 0;
    KT_EXPECT_EQ(t, sys_umount("/ktcc", 0), 0);
    flush_delayed_work(&delayed_mntput_work);  // a kernel thread's unmount ends there
    bool released = false;
    for (int i = 0; i < cc.n; i++)
        released |= cc_is(i, 'F', 7, 0, 0);
    KT_EXPECT_TRUE(t, released);
}
