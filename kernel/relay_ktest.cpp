// Relay channels: opening limits, the ring with its stopped writer, reads
// through the buffer files in debugfs, flush, oversized records and late
// file set-up.
#include <vexlo/cpumask.h>
#include <vexlo/debugfs.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/relay.h>
#include <vexlo/string.h>

extern "C" long sys_mkdir(const char *pathname, int mode);
extern "C" long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags,
                          void *data);

namespace {

struct dentry *kt_create(const char *name, struct dentry *parent, umode_t mode, struct rchan_buf *buf, int *)
{
    return debugfs_create_file(name, mode, parent, buf, &relay_file_operations);
}

int kt_remove(struct dentry *dentry)
{
    debugfs_remove(dentry);
    return 0;
}

struct rchan_callbacks kt_callbacks = {
    .subbuf_start = nullptr,
    .buf_mapped = nullptr,
    .buf_unmapped = nullptr,
    .create_buf_file = kt_create,
    .remove_buf_file = kt_remove,
};

void put(struct rchan_buf *buf, const char *rec) { __relay_write_buf(buf, rec, strlen(rec)); }

long read_all(const char *path, char *out, size_t size)
{
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_read(fd, out, size);
    sys_close(fd);
    return n;
}

}  // namespace

KTEST(relay, open_limits)
{
    KT_EXPECT_TRUE(t, relay_open(nullptr, nullptr, 64, 0, nullptr, nullptr) == nullptr);
    KT_EXPECT_TRUE(t, relay_open(nullptr, nullptr, 0, 4, nullptr, nullptr) == nullptr);
    KT_EXPECT_TRUE(t, relay_open(nullptr, nullptr, 0x10000, 0x10000, nullptr, nullptr) == nullptr);
    struct rchan *chan = relay_open(nullptr, nullptr, 100, 3, nullptr, nullptr);
    KT_EXPECT_TRUE(t, chan != nullptr);
    if (!chan)
        return;
    KT_EXPECT_EQ(t, chan->version, 7U);
    KT_EXPECT_EQ(t, chan->alloc_size, (size_t)PAGE_SIZE);
    KT_EXPECT_TRUE(t, chan->buf[0] && chan->buf[0]->dentry == nullptr);
    relay_close(chan);
}

// Three sub-buffers of 8 bytes: the default start callback stops the
// writer once all are full and unread; reads give what was written so far
// and free sub-buffers for the writer again.
KTEST(relay, ring_files_and_reads)
{
    sys_mkdir("/ktrelay", 0755);
    KT_EXPECT_EQ(t, sys_mount("debugfs", "/ktrelay", "debugfs", 0, nullptr), 0);
    struct dentry *dir = debugfs_create_dir("relaykt", nullptr);
    struct rchan *chan = relay_open("cpu", dir, 8, 3, &kt_callbacks, nullptr);
    KT_EXPECT_TRUE(t, chan != nullptr);
    if (!chan)
        return;
    struct rchan_buf *buf = chan->buf[0];
    KT_EXPECT_TRUE(t, buf->dentry != nullptr);
    char got[64];

    put(buf, "abc");
    // The partial sub-buffer reads back before any switch.
    KT_EXPECT_EQ(t, read_all("/ktrelay/relaykt/cpu0", got, sizeof(got)), 3);
    KT_EXPECT_EQ(t, memcmp(got, "abc", 3), 0);
    put(buf, "defgh");    // fills sub-buffer 0 exactly
    put(buf, "ijklmn");   // switch: 0 done with no padding
    put(buf, "opqrst");   // switch: 1 done with 2 bytes of padding
    put(buf, "uvwxyz12"); // switch: 2 done; the ring is full, the writer stops
    KT_EXPECT_EQ(t, buf->subbufs_produced, 3U);
    KT_EXPECT_EQ(t, buf->offset, (size_t)9);
    KT_EXPECT_TRUE(t, relay_buf_full(buf));
    put(buf, "dropped");
    KT_EXPECT_EQ(t, buf->subbufs_produced, 3U);
    KT_EXPECT_EQ(t, d_inode(buf->dentry)->i_size, (loff_t)(8 + 6 + 6));

    long n = read_all("/ktrelay/relaykt/cpu0", got, sizeof(got));
    // The rest of sub-buffer 0 and the two others without their padding.
    KT_EXPECT_EQ(t, n, 17);
    KT_EXPECT_EQ(t, memcmp(got, "defghijklmnopqrst", 17), 0);
    KT_EXPECT_EQ(t, buf->subbufs_consumed, 3U);
    // With sub-buffers consumed the next record starts a new one.
    put(buf, "again");
    KT_EXPECT_EQ(t, buf->subbufs_produced, 3U);
    KT_EXPECT_EQ(t, buf->offset, (size_t)5);
    relay_flush(chan);
    KT_EXPECT_EQ(t, buf->subbufs_produced, 4U);
    KT_EXPECT_EQ(t, buf->padding[0], (size_t)3);

    // An oversized record is refused and remembered for the close report.
    put(buf, "a record longer than a sub-buffer");
    KT_EXPECT_EQ(t, chan->last_toobig, (size_t)33);
    KT_EXPECT_EQ(t, relay_late_setup_files(chan, "again", dir), -EEXIST);
    relay_close(chan);
    debugfs_remove(dir);
}

// Files set up after the channel was opened carry the bytes completed
// before; a second set-up is refused.
KTEST(relay, late_files)
{
    struct rchan *chan = relay_open(nullptr, nullptr, 16, 2, &kt_callbacks, nullptr);
    KT_EXPECT_TRUE(t, chan != nullptr);
    if (!chan)
        return;
    put(chan->buf[0], "0123456789");
    relay_flush(chan);
    struct dentry *dir = debugfs_create_dir("relaylate", nullptr);
    KT_EXPECT_EQ(t, relay_late_setup_files(chan, "late", dir), 0);
    KT_EXPECT_EQ(t, relay_late_setup_files(chan, "late", dir), -EEXIST);
    KT_EXPECT_TRUE(t, chan->buf[0]->dentry != nullptr);
    if (chan->buf[0]->dentry)
        KT_EXPECT_EQ(t, d_inode(chan->buf[0]->dentry)->i_size, (loff_t)10);
    relay_close(chan);
    debugfs_remove(dir);
}

// A file that cannot be made for the second processor's buffer fails the
// open; the first processor's buffer and file are taken down with it.
namespace {

int kt_removed;

struct dentry *kt_create_cpu0_only(const char *name, struct dentry *parent, umode_t mode, struct rchan_buf *buf,
                                   int *)
{
    if (strcmp(name, "only1") == 0)
        return nullptr;
    return debugfs_create_file(name, mode, parent, buf, &relay_file_operations);
}

int kt_count_remove(struct dentry *dentry)
{
    kt_removed++;
    debugfs_remove(dentry);
    return 0;
}

struct rchan_callbacks kt_cpu0_callbacks = {
    .subbuf_start = nullptr,
    .buf_mapped = nullptr,
    .buf_unmapped = nullptr,
    .create_buf_file = kt_create_cpu0_only,
    .remove_buf_file = kt_count_remove,
};

}  // namespace

KTEST(relay, failed_open_closes_made_buffers)
{
    if (!cpu_online(1))
        return;
    struct dentry *dir = debugfs_create_dir("relaykt_fail", nullptr);
    kt_removed = 0;
    KT_EXPECT_TRUE(t, relay_open("only", dir, 64, 2, &kt_cpu0_callbacks, nullptr) == nullptr);
    KT_EXPECT_EQ(t, kt_removed, 1);
    debugfs_remove_recursive(dir);
}
