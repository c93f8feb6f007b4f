// /proc/sys registrations: table checks and their reports, directories
// shared and split, listing order, access, removal under an open file,
// poll, and sets reached through links from the default set.
#include <asm/uaccess.h>
#include <uapi/asm/signal.h>
#include <vexlo/completion.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/namei.h>
#include <vexlo/poll.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/string.h>
#include <vexlo/syslog.h>
#include <vexlo/sysctl.h>
#include <vexlo/timer.h>
#include "proc_ktest_util.h"

namespace {

using namespace proc_ktest_util;

bool mounted;

void mount_proc(ktest *t) { mount_proc_at(t, "/ktpsys", &mounted); }

bool log_has(const char *text)
{
    static char buf[16384];
    unsigned long old = get_fs();
    set_fs(KERNEL_DS);
    int n = do_syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf) - 1, SYSLOG_FROM_READER);
    set_fs(old);
    if (n < 0)
        return false;
    buf[n] = '\0';
    return strstr(buf, text) != nullptr;
}

long open_mode(const char *path, int flags)
{
    struct file *f = filp_open(path, flags, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    filp_close(f, nullptr);
    return 0;
}

// Whether a listing names an entry.
bool has_name(const listing &l, const char *name)
{
    size_t len = strlen(name);
    for (const char *p = strstr(l.names, name); p; p = strstr(p + 1, name))
        if (p[-1] == '/' && (p[len] == '/' || p[len] == 0))
            return true;
    return false;
}

int one = 1, two = 2, three = 3;

#define INT_ENTRY(name, var, m) \
    {.procname = name, .data = &var, .maxlen = sizeof(int), .mode = m, .proc_handler = proc_dointvec}

}  // namespace

KTEST(proc_sysctl, table_checks_duplicates_and_bad_paths)
{
    mount_proc(t);
    static char buf[64];
    // Every entry is examined; each fault is reported and nothing is added.
    static struct ctl_table bad[] = {
        INT_ENTRY("kt_badmode", one, 0755),
        {.procname = "kt_nodata", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {.procname = "kt_nomax", .data = &one, .mode = 0644, .proc_handler = proc_dostring},
        {.procname = "kt_nohandler", .data = &one, .maxlen = sizeof(int), .mode = 0644},
        {.procname = "kt_dir", .mode = 0555, .child = sysctl_mount_point, .proc_handler = proc_dointvec},
        INT_ENTRY("kt_good", one, 0644),
        {},
    };
    KT_EXPECT_TRUE(t, register_sysctl("kernel", bad) == nullptr);
    static const char *const reports[] = {
        "sysctl table check failed: kernel/kt_badmode bogus .mode 0755",
        "sysctl table check failed: kernel/kt_nodata No data",
        "sysctl table check failed: kernel/kt_nomax No maxlen",
        "sysctl table check failed: kernel/kt_nohandler No proc_handler",
        "sysctl table check failed: kernel/kt_dir Not a file",
    };
    for (const char *r : reports)
        KT_EXPECT_TRUE(t, log_has(r));
    KT_EXPECT_EQ(t, read_file("/ktpsys/sys/kernel/kt_good", buf, sizeof(buf)), -ENOENT);

    // A name already present fails the second table and leaves the first.
    static struct ctl_table first[] = {INT_ENTRY("kt_dup", one, 0644), {}};
    static struct ctl_table second[] = {INT_ENTRY("kt_other", two, 0644), INT_ENTRY("kt_dup", two, 0644), {}};
    struct ctl_table_header *h = register_sysctl("kernel", first);
    KT_EXPECT_TRUE(t, h != nullptr);
    KT_EXPECT_TRUE(t, register_sysctl("kernel", second) == nullptr);
    KT_EXPECT_TRUE(t, log_has("sysctl duplicate entry: /kernel//kt_dup"));
    KT_EXPECT_EQ(t, read_file("/ktpsys/sys/kernel/kt_other", buf, sizeof(buf)), -ENOENT);
    read_file("/ktpsys/sys/kernel/kt_dup", buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "1\n");

    // A path through a file cannot get its directory.
    static struct ctl_table below[] = {INT_ENTRY("x", three, 0644), {}};
    KT_EXPECT_TRUE(t, register_sysctl("kernel/kt_dup/sub", below) == nullptr);
    KT_EXPECT_TRUE(t, log_has("sysctl could not get directory: /kernel//kt_dup -20"));
    unregister_sysctl_table(h);
    unregister_sysctl_table(nullptr);
    KT_EXPECT_EQ(t, read_file("/ktpsys/sys/kernel/kt_dup", buf, sizeof(buf)), -ENOENT);
}

KTEST(proc_sysctl, paths_nested_tables_and_order)
{
    mount_proc(t);
    static char buf[64];
    listing l;
    // Empty components of a path are skipped.
    static struct ctl_table files[] = {
        INT_ENTRY("b", one, 0644), INT_ENTRY("ab", two, 0644), INT_ENTRY("a", three, 0644),
        INT_ENTRY("aa", one, 0644), {},
    };
    struct ctl_table_header *h = register_sysctl("/kta//b/", files);
    KT_EXPECT_TRUE(t, h != nullptr);
    read_file("/ktpsys/sys/kta/b/ab", buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "2\n");
    // Listed bytewise, a shorter name before its extensions.
    KT_EXPECT_EQ(t, list_dir("/ktpsys/sys/kta/b", &l), 0);
    KT_EXPECT_STREQ(t, l.names, "/./../a/aa/ab/b");
    unregister_sysctl_table(h);
    KT_EXPECT_EQ(t, read_file("/ktpsys/sys/kta/b/a", buf, sizeof(buf)), -ENOENT);
    list_dir("/ktpsys/sys", &l);
    KT_EXPECT_TRUE(t, !has_name(l, "kta"));

    // Files beside a directory: one header per level, one handle for all.
    static struct ctl_table inotify[] = {INT_ENTRY("max_queued", three, 0644), {}};
    static struct ctl_table fs[] = {
        INT_ENTRY("f1", one, 0644),
        {.procname = "inotify", .mode = 0555, .child = inotify},
        INT_ENTRY("f2", two, 0644),
        {},
    };
    static struct ctl_table top[] = {{.procname = "ktfs", .mode = 0555, .child = fs}, {}};
    static const struct sysctl_path under[] = {{"ktroot"}, {}};
    h = register_sysctl_paths(under, top);
    KT_EXPECT_TRUE(t, h != nullptr);
    read_file("/ktpsys/sys/ktroot/ktfs/inotify/max_queued", buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "3\n");
    KT_EXPECT_EQ(t, list_dir("/ktpsys/sys/ktroot/ktfs", &l), 0);
    KT_EXPECT_STREQ(t, l.names, "/./../f1/f2/inotify");
    unregister_sysctl_table(h);
    KT_EXPECT_EQ(t, read_file("/ktpsys/sys/ktroot/ktfs/f2", buf, sizeof(buf)), -ENOENT);
    KT_EXPECT_EQ(t, read_file("/ktpsys/sys/ktroot/ktfs/inotify/max_queued", buf, sizeof(buf)), -ENOENT);
    list_dir("/ktpsys/sys", &l);
    KT_EXPECT_TRUE(t, !has_name(l, "ktroot"));

    // A permanently empty directory takes no tables.
    static struct ctl_table mp[] = {{.procname = "ktempty", .mode = 0555, .child = sysctl_mount_point}, {}};
    h = register_sysctl_table(mp);
    KT_EXPECT_TRUE(t, h != nullptr);
    static struct ctl_table more[] = {INT_ENTRY("x", one, 0644), {}};
    KT_EXPECT_TRUE(t, register_sysctl("ktempty", more) == nullptr);
    KT_EXPECT_EQ(t, list_dir("/ktpsys/sys/ktempty", &l), 0);
    KT_EXPECT_STREQ(t, l.names, "/./..");
    unregister_sysctl_table(h);
}

KTEST(proc_sysctl, access_removal_and_poll)
{
    mount_proc(t);
    static char buf[64];
    static struct sysctl_poll poll = {ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(poll.wait)};
    static struct ctl_table table[] = {
        INT_ENTRY("ro", one, 0444),
        {.procname = "polled", .data = &two, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec, .poll = &poll},
        {},
    };
    struct ctl_table_header *h = register_sysctl("ktacc", table);
    KT_EXPECT_TRUE(t, h != nullptr);
    // No bit, no access, superuser or not; nothing here is executable.
    KT_EXPECT_EQ(t, open_mode("/ktpsys/sys/ktacc/ro", O_WRONLY), -EACCES);
    KT_EXPECT_EQ(t, open_mode("/ktpsys/sys/ktacc/ro", O_RDONLY), 0);
    KT_EXPECT_EQ(t, sys_access("/ktpsys/sys/ktacc/polled", X_OK), -EACCES);
    KT_EXPECT_EQ(t, sys_access("/ktpsys/sys/ktacc", W_OK), -EACCES);

    // Poll reports a change once per notification.
    struct file *f = filp_open("/ktpsys/sys/ktacc/polled", O_RDWR, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x45u);
        proc_sys_poll_notify(&poll);
        KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x4Bu);
        KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x45u);
        // Held open across the unregistration: calls now fail.
        unregister_sysctl_table(h);
        KT_EXPECT_EQ(t, kernel_read(f, 0, buf, sizeof(buf)), -ENOENT);
        KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 0x18u);
        filp_close(f, nullptr);
    } else {
        unregister_sysctl_table(h);
    }
    KT_EXPECT_EQ(t, read_file("/ktpsys/sys/ktacc/ro", buf, sizeof(buf)), -ENOENT);
}

namespace {

struct sysctl_set set_a, set_b;
struct sysctl_set *seen_set;

struct sysctl_set *pick_set(struct sysctl_root *, struct nsproxy *) { return seen_set; }
int set_is_seen(struct sysctl_set *set) { return set == seen_set; }
// The set's files are read-only whatever their mode.
int read_only(struct ctl_table_header *, struct ctl_table *table) { return table->mode & ~0222; }

struct sysctl_root kt_root = {{}, pick_set, read_only};

}  // namespace

KTEST(proc_sysctl, sets_seen_through_links)
{
    mount_proc(t);
    static char buf[64];
    listing l;
    register_sysctl_root(&kt_root);
    setup_sysctl_set(&kt_root.default_set, &kt_root, nullptr);
    setup_sysctl_set(&set_a, &kt_root, set_is_seen);
    setup_sysctl_set(&set_b, &kt_root, set_is_seen);
    static struct ctl_table ta[] = {INT_ENTRY("val", one, 0644), {}};
    static struct ctl_table tb[] = {INT_ENTRY("val", two, 0644), {}};
    struct ctl_table_header *ha = __register_sysctl_table(&set_a, "ktns/x", ta);
    struct ctl_table_header *hb = __register_sysctl_table(&set_b, "ktns/x", tb);
    KT_EXPECT_TRUE(t, ha && hb);

    // The default set links to whichever set the caller sees.
    seen_set = &set_a;
    read_file("/ktpsys/sys/ktns/x/val", buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "1\n");
    list_dir("/ktpsys/sys", &l);
    KT_EXPECT_TRUE(t, has_name(l, "ktns"));
    KT_EXPECT_EQ(t, open_mode("/ktpsys/sys/ktns/x/val", O_WRONLY), -EACCES);

    // One set going leaves the link for the other.
    unregister_sysctl_table(ha);
    seen_set = &set_b;
    read_file("/ktpsys/sys/ktns/x/val", buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "2\n");
    unregister_sysctl_table(hb);
    KT_EXPECT_EQ(t, read_file("/ktpsys/sys/ktns/x/val", buf, sizeof(buf)), -ENOENT);
    list_dir("/ktpsys/sys", &l);
    KT_EXPECT_TRUE(t, !has_name(l, "ktns"));
    retire_sysctl_set(&set_a);
    retire_sysctl_set(&set_b);
}

namespace {

struct completion in_handler, let_go;
bool unregistered;
long reader_result;
char reader_buf[16];
struct ctl_table_header *slow_header;

// A handler that stays inside until the case lets it go.
int slow_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    complete(&in_handler);
    wait_for_completion(&let_go);
    return proc_dointvec(table, write, buffer, lenp, ppos);
}

int slow_reader(void *)
{
    struct file *f = filp_open("/ktpsys/sys/ktslow/val", O_RDONLY, 0);
    if (IS_ERR(f)) {
        reader_result = PTR_ERR(f);
        complete(&in_handler);
        do_exit(0);
    }
    reader_result = kernel_read(f, 0, reader_buf, sizeof(reader_buf) - 1);
    filp_close(f, nullptr);
    do_exit(0);
}

int unregisterer(void *)
{
    unregister_sysctl_table(slow_header);
    WRITE_ONCE(unregistered, true);
    do_exit(0);
}

}  // namespace

extern "C" long sys_wait4(int upid, int *stat_addr, int options, struct rusage *ru);

// Unregistration waits for a call inside a handler; meanwhile the entry is
// gone for everyone else.
KTEST(proc_sysctl, unregistration_waits_for_handler)
{
    mount_proc(t);
    static char buf[64];
    listing l;
    static struct ctl_table table[] = {
        {.procname = "val", .data = &three, .maxlen = sizeof(int), .mode = 0644, .proc_handler = slow_handler},
        {},
    };
    init_completion(&in_handler);
    init_completion(&let_go);
    unregistered = false;
    slow_header = register_sysctl("ktslow", table);
    KT_EXPECT_TRUE(t, slow_header != nullptr);
    if (!slow_header)
        return;
    int reader = kernel_thread(slow_reader, nullptr, SIGCHLD);
    wait_for_completion(&in_handler);
    int remover = kernel_thread(unregisterer, nullptr, SIGCHLD);
    msleep(30);
    KT_EXPECT_TRUE(t, !READ_ONCE(unregistered));
    KT_EXPECT_EQ(t, read_file("/ktpsys/sys/ktslow/val", buf, sizeof(buf)), -ENOENT);
    KT_EXPECT_EQ(t, list_dir("/ktpsys/sys/ktslow", &l), 0);
    KT_EXPECT_STREQ(t, l.names, "/./..");
    complete(&let_go);
    int status;
    KT_EXPECT_EQ(t, sys_wait4(reader, &status, 0, nullptr), reader);
    KT_EXPECT_EQ(t, sys_wait4(remover, &status, 0, nullptr), remover);
    KT_EXPECT_TRUE(t, READ_ONCE(unregistered));
    KT_EXPECT_EQ(t, reader_result, 2);
    KT_EXPECT_STREQ(t, reader_buf, "3\n");
    list_dir("/ktpsys/sys", &l);
    KT_EXPECT_TRUE(t, !has_name(l, "ktslow"));
}
