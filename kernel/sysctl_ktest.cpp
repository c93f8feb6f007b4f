// The value handlers called directly on kernel buffers (text forms, bounds,
// positions, partial writes) and the base table through /proc/sys files.
#include <vexlo/backing-dev.h>
#include <vexlo/bitmap.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktest.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/sysctl.h>
#include <vexlo/writeback.h>

extern "C" long sys_mkdir(const char *pathname, int mode);
extern "C" long sys_mount(const char *dev_name, const char *dir_name, const char *type,
                          unsigned long flags, void *data);
extern "C" long sys_lseek(unsigned int fd, long offset, unsigned int whence);
extern "C" int percpu_pagelist_fraction;
extern "C" int max_threads;

namespace
{

// One handler call: writes `text`, or reads into `out`; returns the result
// and leaves the length and position in *len and *pos.
int call(proc_handler *h, struct ctl_table *table, int write, const char *text, char *out,
         size_t outlen, size_t *len, loff_t *pos)
{
    if (write) {
        *len = strlen(text);
        return h(table, 1, const_cast<char *>(text), len, pos);
    }
    *len = outlen;
    int r = h(table, 0, out, len, pos);
    if (!r && *len < outlen)
        out[*len] = 0;
    return r;
}

int write_at(proc_handler *h, struct ctl_table *table, const char *text, loff_t pos, size_t *len)
{
    return call(h, table, 1, text, nullptr, 0, len, &pos);
}

const char *read_all(proc_handler *h, struct ctl_table *table)
{
    static char buf[256];
    size_t len;
    loff_t pos = 0;
    if (call(h, table, 0, nullptr, buf, sizeof(buf) - 1, &len, &pos))
        return "<error>";
    buf[len] = 0;
    return buf;
}

} // namespace

KTEST(sysctl, intvec_text_forms)
{
    static int v[2];
    struct ctl_table tb = {.procname = "v",
                           .data = v,
                           .maxlen = sizeof(v),
                           .mode = 0644,
                           .proc_handler = proc_dointvec};
    size_t len;

    // Leading white space, a tab and a trailing newline are all consumed.
    KT_EXPECT_EQ(t, write_at(proc_dointvec, &tb, "  12\t-3\n", 0, &len), 0);
    KT_EXPECT_EQ(t, len, 8u);
    KT_EXPECT_EQ(t, v[0], 12);
    KT_EXPECT_EQ(t, v[1], -3);
    KT_EXPECT_STREQ(t, read_all(proc_dointvec, &tb), "12\t-3\n");

    // A bad second element: the first is kept, the writer sees the error.
    KT_EXPECT_EQ(t, write_at(proc_dointvec, &tb, "5 abc", 0, &len), -EINVAL);
    KT_EXPECT_EQ(t, v[0], 5);
    KT_EXPECT_EQ(t, v[1], -3);

    // One element written to a two-element vector: a full write, the rest unchanged.
    KT_EXPECT_EQ(t, write_at(proc_dointvec, &tb, "7", 0, &len), 0);
    KT_EXPECT_EQ(t, len, 1u);
    KT_EXPECT_EQ(t, v[0], 7);
    KT_EXPECT_EQ(t, v[1], -3);

    // More numbers than elements: the write is short by the unparsed text.
    KT_EXPECT_EQ(t, write_at(proc_dointvec, &tb, "1 2 3", 0, &len), 0);
    KT_EXPECT_EQ(t, len, 4u);

    struct {
        const char *text;
        int result;
        int value;
    } cases[] = {
        {"0x10", 0, 16},
        {"010", 0, 8},
        {"-2147483648", 0, -2147483647 - 1},
        {"2147483647", 0, 2147483647},
        {"4294967296", 0, 0}, // the digits wrap at 32 bits before the range check
        {"2147483648", -EINVAL, 0},
        {"-2147483649", -EINVAL, 0},
        {"1x", -EINVAL, 0},
        {"x", -EINVAL, 0},
        {"-", -EINVAL, 0},
        {"   ", -EINVAL, 0},
        {"000000000000000000001", -EINVAL, 0}, // 21 characters, though the value fits
        {"00000000000000000001", 0, 1},        // 20 are fine
    };
    for (auto &c : cases) {
        v[0] = 99;
        int r = write_at(proc_dointvec, &tb, c.text, 0, &len);
        KT_EXPECT_EQ(t, r, c.result);
        KT_EXPECT_EQ(t, v[0], c.result ? 99 : c.value);
    }
}

KTEST(sysctl, intvec_positions_and_short_reads)
{
    static int v[2] = {123, -45};
    struct ctl_table tb = {.procname = "posv",
                           .data = v,
                           .maxlen = sizeof(v),
                           .mode = 0644,
                           .proc_handler = proc_dointvec};
    char buf[16];
    size_t len;
    loff_t pos = 0;

    // A short buffer is cut silently; the next read is at the end.
    KT_EXPECT_EQ(t, call(proc_dointvec, &tb, 0, nullptr, buf, 4, &len, &pos), 0);
    KT_EXPECT_EQ(t, len, 4u);
    KT_EXPECT_MEMEQ(t, buf, "123\t", 4);
    KT_EXPECT_EQ(t, pos, 4);
    KT_EXPECT_EQ(t, call(proc_dointvec, &tb, 0, nullptr, buf, sizeof(buf), &len, &pos), 0);
    KT_EXPECT_EQ(t, len, 0u);

    // The write-position policy.
    int saved = sysctl_writes_strict;
    sysctl_writes_strict = 1;
    pos = 3;
    len = 2;
    KT_EXPECT_EQ(t, proc_dointvec(&tb, 1, const_cast<char *>("77"), &len, &pos), 0);
    KT_EXPECT_EQ(t, len, 2u);
    KT_EXPECT_EQ(t, pos, 5);
    KT_EXPECT_EQ(t, v[0], 123);
    sysctl_writes_strict = -1;
    KT_EXPECT_EQ(t, write_at(proc_dointvec, &tb, "77", 3, &len), 0);
    KT_EXPECT_EQ(t, v[0], 77);
    sysctl_writes_strict = saved;

    // Nothing to do: no data, no length.
    struct ctl_table empty = {
        .procname = "e", .maxlen = 4, .mode = 0644, .proc_handler = proc_dointvec};
    len = 10;
    pos = 0;
    KT_EXPECT_EQ(t, proc_dointvec(&empty, 0, buf, &len, &pos), 0);
    KT_EXPECT_EQ(t, len, 0u);
    len = 0;
    KT_EXPECT_EQ(t, proc_dointvec(&tb, 1, const_cast<char *>("1"), &len, &pos), 0);
    KT_EXPECT_EQ(t, v[0], 77);
}

KTEST(sysctl, minmax_and_units)
{
    static int v, lo = -5, hi = 10;
    struct ctl_table mm = {.procname = "mm",
                           .data = &v,
                           .maxlen = sizeof(v),
                           .mode = 0644,
                           .proc_handler = proc_dointvec_minmax,
                           .extra1 = &lo,
                           .extra2 = &hi};
    size_t len;
    struct {
        const char *text;
        int result;
        int value;
    } cases[] = {
        {"10", 0, 10},      {"-5", 0, -5},         {"11", -EINVAL, 0},
        {"-6", -EINVAL, 0}, {"4294967295", 0, -1}, // taken modulo 2^32 as a signed value
    };
    for (auto &c : cases) {
        v = 3;
        KT_EXPECT_EQ(t, write_at(proc_dointvec_minmax, &mm, c.text, 0, &len), c.result);
        KT_EXPECT_EQ(t, v, c.result ? 3 : c.value);
    }

    // Seconds over ticks.
    struct ctl_table j = {.procname = "j",
                          .data = &v,
                          .maxlen = sizeof(v),
                          .mode = 0644,
                          .proc_handler = proc_dointvec_jiffies};
    KT_EXPECT_EQ(t, write_at(proc_dointvec_jiffies, &j, "1", 0, &len), 0);
    KT_EXPECT_EQ(t, v, HZ);
    KT_EXPECT_STREQ(t, read_all(proc_dointvec_jiffies, &j), "1\n");
    KT_EXPECT_EQ(t, write_at(proc_dointvec_jiffies, &j, "2147484", 0, &len), -EINVAL);
    v = 1999;
    KT_EXPECT_STREQ(t, read_all(proc_dointvec_jiffies, &j), "1\n");
    v = -2500;
    KT_EXPECT_STREQ(t, read_all(proc_dointvec_jiffies, &j), "-2\n");

    // Hundredths of a second over ticks.
    struct ctl_table u = {.procname = "u",
                          .data = &v,
                          .maxlen = sizeof(v),
                          .mode = 0644,
                          .proc_handler = proc_dointvec_userhz_jiffies};
    KT_EXPECT_EQ(t, write_at(proc_dointvec_userhz_jiffies, &u, "150", 0, &len), 0);
    KT_EXPECT_EQ(t, v, 1500);
    KT_EXPECT_STREQ(t, read_all(proc_dointvec_userhz_jiffies, &u), "150\n");
    KT_EXPECT_EQ(t, write_at(proc_dointvec_userhz_jiffies, &u, "214748301", 0, &len), -EINVAL);

    // Milliseconds over ticks.
    struct ctl_table m = {.procname = "m",
                          .data = &v,
                          .maxlen = sizeof(v),
                          .mode = 0644,
                          .proc_handler = proc_dointvec_ms_jiffies};
    KT_EXPECT_EQ(t, write_at(proc_dointvec_ms_jiffies, &m, "250", 0, &len), 0);
    KT_EXPECT_EQ(t, v, 250);
    KT_EXPECT_STREQ(t, read_all(proc_dointvec_ms_jiffies, &m), "250\n");
}

KTEST(sysctl, ulongvec_skips_unfit_values)
{
    static unsigned long v[2] = {5, 6};
    static unsigned long lo = 2, hi = 100;
    struct ctl_table tb = {.procname = "ul",
                           .data = v,
                           .maxlen = sizeof(v),
                           .mode = 0644,
                           .proc_handler = proc_doulongvec_minmax,
                           .extra1 = &lo,
                           .extra2 = &hi};
    size_t len;
    KT_EXPECT_EQ(t, write_at(proc_doulongvec_minmax, &tb, "-5", 0, &len), 0);
    KT_EXPECT_EQ(t, v[0], 5ul);
    KT_EXPECT_EQ(t, write_at(proc_doulongvec_minmax, &tb, "1 50", 0, &len), 0);
    KT_EXPECT_EQ(t, v[0], 5ul);
    KT_EXPECT_EQ(t, v[1], 50ul);
    KT_EXPECT_EQ(t, write_at(proc_doulongvec_minmax, &tb, "101\t7\n", 0, &len), 0);
    KT_EXPECT_EQ(t, len, 6u);
    KT_EXPECT_EQ(t, v[0], 5ul);
    KT_EXPECT_EQ(t, v[1], 7ul);
    KT_EXPECT_STREQ(t, read_all(proc_doulongvec_minmax, &tb), "5\t7\n");
    KT_EXPECT_EQ(t, write_at(proc_doulongvec_minmax, &tb, "z", 0, &len), -EINVAL);
}

KTEST(sysctl, strings)
{
    static char s[65];
    struct ctl_table tb = {.procname = "s",
                           .data = s,
                           .maxlen = sizeof(s),
                           .mode = 0644,
                           .proc_handler = proc_dostring};
    size_t len;
    loff_t pos;
    char text[71];
    for (int i = 0; i < 70; i++)
        text[i] = static_cast<char>('a' + i % 26);
    text[70] = 0;
    KT_EXPECT_EQ(t, write_at(proc_dostring, &tb, text, 0, &len), 0);
    KT_EXPECT_EQ(t, len, 70u);
    KT_EXPECT_EQ(t, strlen(s), 64u);
    KT_EXPECT_MEMEQ(t, s, text, 64);

    // A newline ends the value; reads start at the position.
    KT_EXPECT_EQ(t, write_at(proc_dostring, &tb, "hello\nworld", 0, &len), 0);
    KT_EXPECT_STREQ(t, s, "hello");
    char buf[16];
    pos = 2;
    KT_EXPECT_EQ(t, call(proc_dostring, &tb, 0, nullptr, buf, sizeof(buf), &len, &pos), 0);
    KT_EXPECT_STREQ(t, buf, "llo\n");
    KT_EXPECT_EQ(t, pos, 6);
    pos = 9;
    KT_EXPECT_EQ(t, call(proc_dostring, &tb, 0, nullptr, buf, sizeof(buf), &len, &pos), 0);
    KT_EXPECT_EQ(t, len, 0u);

    // Strict mode continues a write within the string and ignores one past it.
    int saved = sysctl_writes_strict;
    sysctl_writes_strict = 1;
    KT_EXPECT_EQ(t, write_at(proc_dostring, &tb, "p!", 4, &len), 0);
    KT_EXPECT_STREQ(t, s, "hellp!");
    pos = 20;
    len = 3;
    KT_EXPECT_EQ(t, proc_dostring(&tb, 1, const_cast<char *>("xyz"), &len, &pos), 0);
    KT_EXPECT_EQ(t, pos, 20);
    KT_EXPECT_STREQ(t, s, "hellp!");
    sysctl_writes_strict = -1;
    KT_EXPECT_EQ(t, write_at(proc_dostring, &tb, "new", 4, &len), 0);
    KT_EXPECT_STREQ(t, s, "new");
    sysctl_writes_strict = saved;
}

KTEST(sysctl, large_bitmap)
{
    static unsigned long bits[2];
    static unsigned long *map = bits;
    struct ctl_table tb = {.procname = "b",
                           .data = &map,
                           .maxlen = 64,
                           .mode = 0644,
                           .proc_handler = proc_do_large_bitmap};
    size_t len;
    KT_EXPECT_EQ(t, write_at(proc_do_large_bitmap, &tb, "1,3-5,7", 0, &len), 0);
    KT_EXPECT_EQ(t, bits[0], 0xBAul);
    KT_EXPECT_STREQ(t, read_all(proc_do_large_bitmap, &tb), "1,3-5,7\n");

    // Refused lists change nothing.
    const char *bad[] = {"5-3", "64", "1,x", "-1", "2-64", "3-"};
    for (const char *b : bad) {
        KT_EXPECT_EQ(t, write_at(proc_do_large_bitmap, &tb, b, 0, &len), -EINVAL);
        KT_EXPECT_EQ(t, bits[0], 0xBAul);
    }

    // A later position adds to the bitmap; position 0 replaces it.
    KT_EXPECT_EQ(t, write_at(proc_do_large_bitmap, &tb, "40-41\n", 5, &len), 0);
    KT_EXPECT_STREQ(t, read_all(proc_do_large_bitmap, &tb), "1,3-5,7,40-41\n");
    KT_EXPECT_EQ(t, write_at(proc_do_large_bitmap, &tb, "63\n", 0, &len), 0);
    KT_EXPECT_STREQ(t, read_all(proc_do_large_bitmap, &tb), "63\n");
}

namespace
{

bool proc_mounted;

void mount_proc(ktest *t)
{
    if (proc_mounted)
        return;
    sys_mkdir("/ktsysctl", 0555);
    KT_EXPECT_EQ(t, sys_mount("proc", "/ktsysctl", "proc", 0, nullptr), 0);
    proc_mounted = true;
}

long read_file(const char *name, char *buf, size_t size)
{
    char path[96];
    snprintf(path, sizeof(path), "/ktsysctl/sys/%s", name);
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_read(static_cast<unsigned int>(fd), buf, size - 1);
    sys_close(static_cast<unsigned int>(fd));
    buf[n > 0 ? n : 0] = 0;
    return n;
}

long write_file(const char *name, const char *text)
{
    char path[96];
    snprintf(path, sizeof(path), "/ktsysctl/sys/%s", name);
    long fd = sys_open(path, O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_write(static_cast<unsigned int>(fd), text, strlen(text));
    sys_close(static_cast<unsigned int>(fd));
    return n;
}

} // namespace

KTEST(sysctl, base_table_files)
{
    mount_proc(t);
    static char saved[128], buf[128];

    // Each entry: a value it takes (read back as given) and one it refuses.
    struct {
        const char *name;
        const char *good;
        const char *bad;
    } cases[] = {
        {"kernel/sysctl_writes_strict", "-1\n", "3"},
        {"kernel/pid_max", "301\n", "300"},
        {"kernel/panic_on_warn", "1\n", "2"},
        {"kernel/printk_delay", "10000\n", "10001"},
        {"kernel/printk", "7\t4\t1\t7\n", "x"},
        {"kernel/printk_ratelimit", "7\n", "2147484"},
        {"kernel/threads-max", "20\n", "19"},
        {"kernel/hotplug", "\n", nullptr},
        {"vm/overcommit_memory", "2\n", "3"},
        {"vm/dirty_ratio", "33\n", "101"},
        {"vm/dirty_background_ratio", "5\n", "-1"},
        {"vm/dirty_expire_centisecs", "1500\n", "-1"},
        {"vm/dirty_writeback_centisecs", "700\n", "abc"},
        {"vm/dirtytime_expire_seconds", "3600\n", "-1"},
        {"vm/min_free_kbytes", "2048\n", "-1"},
        {"vm/percpu_pagelist_fraction", "8\n", "7"},
        {"vm/lowmem_reserve_ratio", "64\n", nullptr},
        {"vm/max_map_count", "1000\n", "-1"},
        {"vm/laptop_mode", "5\n", nullptr},
        {"vm/block_dump", "1\n", nullptr},
        {"vm/stat_interval", "2\n", "2147484"},
        {"vm/admin_reserve_kbytes", "4096\n", nullptr},
        {"vm/user_reserve_kbytes", "65536\n", nullptr},
        {"fs/nr_open", "32\n", "31"},
        {"fs/suid_dumpable", "2\n", "3"},
        {"fs/protected_symlinks", "1\n", "2"},
        {"fs/pipe-max-size", "65536\n", "4095"},
        {"debug/exception-trace", "0\n", nullptr},
    };
    for (auto &c : cases) {
        KT_EXPECT_TRUE(t, read_file(c.name, saved, sizeof(saved)) > 0);
        KT_EXPECT_EQ(t, write_file(c.name, c.good), static_cast<long>(strlen(c.good)));
        read_file(c.name, buf, sizeof(buf));
        KT_EXPECT_STREQ(t, buf, c.good);
        if (c.bad) {
            KT_EXPECT_EQ(t, write_file(c.name, c.bad), -EINVAL);
            read_file(c.name, buf, sizeof(buf));
            KT_EXPECT_STREQ(t, buf, c.good);
        }
        write_file(c.name, saved);
        read_file(c.name, buf, sizeof(buf));
        KT_EXPECT_STREQ(t, buf, saved);
    }

    // The byte limits and ratios exclude each other.
    int ratio = vm_dirty_ratio;
    // Below its floor a byte limit is passed over, not refused.
    KT_EXPECT_EQ(t, write_file("vm/dirty_bytes", "4096"), 4);
    KT_EXPECT_EQ(t, vm_dirty_bytes, 0ul);
    KT_EXPECT_EQ(t, vm_dirty_ratio, ratio);
    KT_EXPECT_EQ(t, write_file("vm/dirty_bytes", "1048576"), 7);
    KT_EXPECT_EQ(t, vm_dirty_ratio, 0);
    KT_EXPECT_EQ(t, write_file("vm/dirty_ratio", "20"), 2);
    KT_EXPECT_EQ(t, vm_dirty_bytes, 0ul);
    snprintf(buf, sizeof(buf), "%d", ratio);
    write_file("vm/dirty_ratio", buf);
    KT_EXPECT_EQ(t, write_file("vm/overcommit_kbytes", "1024"), 4);
    read_file("vm/overcommit_ratio", buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "0\n");
    KT_EXPECT_EQ(t, write_file("vm/overcommit_ratio", "50"), 2);
    read_file("vm/overcommit_kbytes", buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "0\n");

    // The pipe limit is kept as a power-of-two number of pages.
    read_file("fs/pipe-max-size", saved, sizeof(saved));
    KT_EXPECT_EQ(t, write_file("fs/pipe-max-size", "12289"), 5);
    read_file("fs/pipe-max-size", buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "16384\n");
    write_file("fs/pipe-max-size", saved);

    // Read-only entries.
    read_file("kernel/cap_last_cap", buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "37\n");
    KT_EXPECT_EQ(t, write_file("kernel/cap_last_cap", "38"), -EACCES);
    read_file("kernel/ngroups_max", buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "65536\n");
    read_file("vm/nr_pdflush_threads", buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "0\n");
    KT_EXPECT_TRUE(t, read_file("fs/inode-nr", buf, sizeof(buf)) > 0 && strchr(buf, '\t'));
    KT_EXPECT_TRUE(t, read_file("fs/inode-state", buf, sizeof(buf)) > 0);
    KT_EXPECT_TRUE(t, read_file("fs/dentry-state", buf, sizeof(buf)) > 0 &&
                          strstr(buf, "\t45\t0\t0\t0\n"));

    // Taint bits are only added.
    unsigned long taint = get_taint();
    snprintf(buf, sizeof(buf), "%lu", taint | (1ul << TAINT_USER));
    KT_EXPECT_TRUE(t, write_file("kernel/tainted", buf) > 0);
    KT_EXPECT_EQ(t, write_file("kernel/tainted", "0"), 1);
    KT_EXPECT_EQ(t, get_taint(), taint | (1ul << TAINT_USER));

    // The Ctrl-Alt-Del receiver must exist.
    KT_EXPECT_EQ(t, write_file("kernel/cad_pid", "1"), 1);
    KT_EXPECT_EQ(t, write_file("kernel/cad_pid", "30000"), -ESRCH);
    read_file("kernel/cad_pid", buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "1\n");
}

// The obsolete pdflush count: "0\n" at the start for any buffer it fits,
// nothing elsewhere, and never a byte past the count it reports.
KTEST(sysctl, nr_pdflush_threads_reads)
{
    struct ctl_table table = {.procname = "nr_pdflush_threads", .mode = 0444};
    struct {
        size_t room;
        loff_t pos;
        size_t len;
    } cases[] = {
        {16, 0, 2}, {3, 0, 2}, {2, 0, 2}, {1, 0, 0}, {16, 2, 0}, {16, 1, 0},
    };
    for (auto &c : cases) {
        char buf[16];
        memset(buf, 'x', sizeof(buf));
        size_t len = c.room;
        loff_t pos = c.pos;
        KT_EXPECT_EQ(t, pdflush_proc_obsolete(&table, 0, buf, &len, &pos), 0);
        KT_EXPECT_EQ(t, len, c.len);
        KT_EXPECT_EQ(t, pos, c.pos + (loff_t)c.len);
        KT_EXPECT_EQ(t, memcmp(buf, "0\n", c.len), 0);
        KT_EXPECT_EQ(t, buf[c.len], 'x');
    }
}
