// Cases for the interfaces no system call reaches: grace periods of lock
// services and the in-memory attribute sets' allocation limits.
#include <net/net_namespace.h>
#include <vexlo/fs.h>
#include <vexlo/filelock.h>
#include <vexlo/ktest.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/xattr.h>

KTEST(grace, two_managers_and_repeated_end)
{
    struct lock_manager a, b;
    INIT_LIST_HEAD(&a.list);
    INIT_LIST_HEAD(&b.list);
    KT_EXPECT_TRUE(t, !locks_in_grace(&init_net));
    locks_start_grace(&init_net, &a);
    locks_start_grace(&init_net, &b);
    locks_end_grace(&a);
    KT_EXPECT_TRUE(t, locks_in_grace(&init_net));
    locks_end_grace(&a); // a second end changes nothing
    KT_EXPECT_TRUE(t, locks_in_grace(&init_net));
    locks_end_grace(&b);
    KT_EXPECT_TRUE(t, !locks_in_grace(&init_net));
}

KTEST(simple_xattr, limits_and_listing)
{
    KT_EXPECT_TRUE(t, simple_xattr_alloc(nullptr, 0xfffffff0u) == nullptr);
    struct simple_xattrs set;
    simple_xattrs_init(&set);
    KT_EXPECT_EQ(t, simple_xattr_set(&set, "trusted.a", "xy", 2, 0), 0);
    KT_EXPECT_EQ(t, simple_xattr_set(&set, "user.b", nullptr, 0, 0), 0); // empty, not removed
    KT_EXPECT_EQ(t, simple_xattr_get(&set, "user.b", nullptr, 0), 0);
    char buf[32];
    KT_EXPECT_EQ(t, simple_xattr_list(&set, buf, sizeof(buf)), (ssize_t)17);
    KT_EXPECT_EQ(t, simple_xattr_list(&set, buf, 10), (ssize_t)-ERANGE);
    KT_EXPECT_EQ(t, simple_xattr_remove(&set, "user.b"), 0);
    KT_EXPECT_EQ(t, simple_xattr_remove(&set, "user.b"), -ENODATA);
    simple_xattrs_free(&set);
}

extern "C" long sys_mkdir(const char *pathname, int mode);
extern "C" long sys_chmod(const char *filename, umode_t mode);
extern "C" long sys_link(const char *oldname, const char *newname);
extern "C" long sys_rename(const char *oldname, const char *newname);
extern "C" long sys_unlink(const char *pathname);

// Delegations come only from the file server, so their breaks are driven
// from here: a name or attribute change breaks a read delegation, leaves
// an fcntl-style read lease alone, and waits outside the directory locks
// when the holder does not let go.
static int deleg_breaks, lease_breaks;
static bool deleg_release_at_once;

static bool count_deleg_break(struct file_lock *fl)
{
    deleg_breaks++;
    return deleg_release_at_once;
}

static bool count_lease_break(struct file_lock *fl)
{
    lease_breaks++;
    return false;
}

static const struct lock_manager_operations deleg_ops = {
    .break_callback = count_deleg_break,
    .modify = lease_modify,
};
static const struct lock_manager_operations plain_lease_ops = {
    .break_callback = count_lease_break,
    .modify = lease_modify,
};

static int set_lease(struct file *f, unsigned int kind, const struct lock_manager_operations *ops)
{
    struct file_lock *fl = locks_alloc_lock();
    fl->fl_flags = kind;
    fl->fl_type = F_RDLCK;
    // Distinct owners keep the two kinds apart on one open file.
    fl->fl_owner = kind == FL_DELEG ? (fl_owner_t)&deleg_ops : (fl_owner_t)f;
    fl->fl_file = f;
    fl->fl_pid = current->tgid;
    fl->fl_end = OFFSET_MAX;
    fl->fl_lmops = ops;
    int ret = vfs_setlease(f, F_RDLCK, &fl, nullptr);
    if (fl)
        locks_free_lock(fl);
    return ret;
}

static bool has_leases(struct file *f)
{
    struct file_lock_context *ctx = file_inode(f)->i_flctx;
    return ctx && !list_empty(&ctx->flc_lease);
}

KTEST(lease, delegation_breaks)
{
    sys_mkdir("/dlg", 0755);
    struct file *f = filp_open("/dlg/a", O_CREAT | O_RDONLY, 0644);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (IS_ERR(f))
        return;
    deleg_breaks = lease_breaks = 0;
    deleg_release_at_once = true;
    struct {
        const char *what;
        long (*op)(void);
    } ops[] = {
        {"chmod", [] { return sys_chmod("/dlg/a", 0600); }},
        {"link", [] { return sys_link("/dlg/a", "/dlg/b"); }},
        {"rename", [] { return sys_rename("/dlg/b", "/dlg/c"); }},
        {"unlink", [] { return sys_unlink("/dlg/c"); }},
    };
    KT_EXPECT_EQ(t, set_lease(f, FL_LEASE, &plain_lease_ops), 0);
    for (auto &o : ops) {
        KT_EXPECT_EQ(t, set_lease(f, FL_DELEG, &deleg_ops), 0);
        int before = deleg_breaks;
        KT_EXPECT_EQ(t, o.op(), 0L);
        if (deleg_breaks != before + 1)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d breaks", o.what, deleg_breaks - before);
    }
    KT_EXPECT_EQ(t, lease_breaks, 0);
    KT_EXPECT_TRUE(t, has_leases(f)); // the plain lease is still there
    void *owner = f;
    KT_EXPECT_EQ(t, vfs_setlease(f, F_UNLCK, nullptr, &owner), 0);

    // A holder that keeps its delegation: the change waits for the break
    // time, then goes ahead with the delegation taken away.
    deleg_release_at_once = false;
    int saved = lease_break_time;
    lease_break_time = 1;
    KT_EXPECT_EQ(t, set_lease(f, FL_DELEG, &deleg_ops), 0);
    int before = deleg_breaks;
    KT_EXPECT_EQ(t, sys_chmod("/dlg/a", 0644), 0L);
    KT_EXPECT_EQ(t, deleg_breaks, before + 1);
    KT_EXPECT_TRUE(t, !has_leases(f));
    lease_break_time = saved;
    fput(f);
    sys_unlink("/dlg/a");
}
