/* The kmsg device: structured records from the opener's own position,
 * messages written with a priority prefix, seeks and polls. */
#include <asm/uaccess.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/poll.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {
extern const struct file_operations kmsg_fops;
}

namespace {

struct kernel_space {
    unsigned long old = get_fs();
    kernel_space() { set_fs(KERNEL_DS); }
    ~kernel_space() { set_fs(old); }
};

// A file on the kmsg operations without a node behind it.
struct kmsg_file {
    struct file f = {};
    bool open(unsigned flags)
    {
        f.f_op = &kmsg_fops;
        f.f_flags = flags;
        return kmsg_fops.open(nullptr, &f) == 0;
    }
    ~kmsg_file() { kmsg_fops.release(nullptr, &f); }
    ssize_t read(char *buf, size_t n)
    {
        kernel_space ks;
        loff_t pos = 0;
        return kmsg_fops.read(&f, buf, n, &pos);
    }
    ssize_t write(const char *buf)
    {
        kernel_space ks;
        loff_t pos = 0;
        return kmsg_fops.write(&f, buf, strlen(buf), &pos);
    }
};

// The text after the header "prefix,seq,usec,flag;".
const char *body(const char *rec)
{
    const char *p = strchr(rec, ';');
    return p ? p + 1 : "";
}

}  // namespace

KTEST(kmsg, records_writes_and_seeks)
{
    kmsg_file r;
    if (!r.open(O_RDONLY | O_NONBLOCK))
        return ktest_fail(t, __FILE__, __LINE__, "open");
    KT_EXPECT_EQ(t, kmsg_fops.llseek(&r.f, 0, SEEK_END), 0);
    char buf[256] = {};
    KT_EXPECT_EQ(t, r.read(buf, sizeof(buf)), -EAGAIN);
    KT_EXPECT_EQ(t, kmsg_fops.poll(&r.f, nullptr), 0u);

    {
        kmsg_file w;
        KT_EXPECT_TRUE(t, w.open(O_WRONLY));
        KT_EXPECT_EQ(t, w.write("<13>kmsg one\n"), 13);
        KT_EXPECT_EQ(t, w.write("<5>kmsg two\x01\\\n"), 14);
        KT_EXPECT_EQ(t, w.write("<13kmsg three\n"), 14);
        char tmp[8];
        KT_EXPECT_EQ(t, w.read(tmp, sizeof(tmp)), -EBADF);  // writers have no position
    }
    KT_EXPECT_EQ(t, kmsg_fops.poll(&r.f, nullptr), unsigned(POLLIN | POLLRDNORM));
    ssize_t n = r.read(buf, sizeof(buf));
    KT_EXPECT_TRUE(t, n > 0);
    KT_EXPECT_TRUE(t, !strncmp(buf, "13,", 3));  // facility 1, level 5
    KT_EXPECT_STREQ(t, body(buf), "kmsg one\n");
    memset(buf, 0, sizeof(buf));
    r.read(buf, sizeof(buf));
    KT_EXPECT_TRUE(t, !strncmp(buf, "13,", 3));  // facility 0 becomes 1
    KT_EXPECT_STREQ(t, body(buf), "kmsg two\\x01\\x5c\n");
    memset(buf, 0, sizeof(buf));
    r.read(buf, sizeof(buf));
    KT_EXPECT_STREQ(t, body(buf), "<13kmsg three\n");  // no closing '>': logged whole
    // A record longer than the count is refused and skipped.
    {
        kmsg_file w;
        KT_EXPECT_TRUE(t, w.open(O_WRONLY));
        w.write("<14>skipped record\n");
        w.write("<14>next record\n");
    }
    KT_EXPECT_EQ(t, r.read(buf, 8), -EINVAL);
    memset(buf, 0, sizeof(buf));
    r.read(buf, sizeof(buf));
    KT_EXPECT_STREQ(t, body(buf), "next record\n");

    KT_EXPECT_EQ(t, kmsg_fops.llseek(&r.f, 1, SEEK_SET), -ESPIPE);
    KT_EXPECT_EQ(t, kmsg_fops.llseek(&r.f, 0, SEEK_CUR), -EINVAL);
    KT_EXPECT_EQ(t, kmsg_fops.llseek(&r.f, 0, SEEK_SET), 0);
    // The oldest record again; it may be any line of the boot, so the
    // buffer must hold the longest record there is.
    auto *big = static_cast<char *>(kmalloc(2048, GFP_KERNEL));
    KT_EXPECT_TRUE(t, big && r.read(big, 2048) > 0);
    kfree(big);
}
