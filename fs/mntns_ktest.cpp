// Cases for private mount namespaces: a child made with CLONE_NEWNS, and a
// task unsharing its namespace, each get a copy of the whole tree.
#include <vexlo/completion.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/fs_struct.h>
#include <vexlo/ktest.h>
#include <vexlo/mnt_namespace.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/nsproxy.h>
#include <vexlo/proc_ns.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <uapi/asm/sched.h>
#include "mount.h"

extern "C" {
long sys_mkdir(const char *pathname, int mode);
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
long sys_umount(const char *name, int flags);
long sys_unshare(unsigned long flags);
long sys_wait4(int upid, int *stat_addr, int options, struct rusage *ru);
}

namespace {

// Whether something is mounted on name, as the calling task sees it.
bool mounted(const char *name)
{
    struct path p;
    if (kern_path(name, LOOKUP_FOLLOW, &p))
        return false;
    bool r = p.dentry == p.mnt->mnt_root;
    path_put(&p);
    return r;
}

// The number /proc/<pid>/ns/mnt shows for the task.
unsigned long mnt_ns_ino(struct task_struct *task)
{
    struct path p;
    if (ns_get_path(&p, task, &mntns_operations))
        return 0;
    unsigned long ino = d_inode(p.dentry)->i_ino;
    path_put(&p);
    return ino;
}

struct newns_state {
    struct completion child_mounted, parent_mounted;
    unsigned long ino;
    bool own_ns, root_in_ns, pwd_in_ns, sees_unbindable, sees_shared, root_locked_same;
    bool sees_parent_mount;
    long mount_private, mount_below_shared;
};

int newns_child(void *arg)
{
    auto *s = static_cast<newns_state *>(arg);
    struct mnt_namespace *ns = current->nsproxy->mnt_ns;
    s->ino = mnt_ns_ino(current);
    s->own_ns = ns != init_nsproxy.mnt_ns;
    s->root_in_ns = real_mount(current->fs->root.mnt)->mnt_ns == ns;
    s->pwd_in_ns = real_mount(current->fs->pwd.mnt)->mnt_ns == ns;
    s->root_locked_same = (ns->root->mnt.mnt_flags & MNT_LOCKED) ==
                          (init_nsproxy.mnt_ns->root->mnt.mnt_flags & MNT_LOCKED);
    s->sees_unbindable = mounted("/mns/unb");
    s->sees_shared = mounted("/mns/shr");
    s->mount_private = sys_mount("none", "/mns/x", "ramfs", 0, nullptr);
    s->mount_below_shared = sys_mount("none", "/mns/shr/d", "ramfs", 0, nullptr);
    complete(&s->child_mounted);
    wait_for_completion(&s->parent_mounted);
    s->sees_parent_mount = mounted("/mns/y");
    return 0;
}

}  // namespace

// A child made with CLONE_NEWNS has a copy of every mount, unbindable ones
// included, and its root and working directory on the copies; what either
// side mounts afterwards stays on its side, except below a shared mount,
// whose copy is its peer. The copy goes with the child.
KTEST(mntns, clone_newns_copies_the_tree)
{
    sys_mkdir("/mns", 0755);
    sys_mkdir("/mns/unb", 0755);
    sys_mkdir("/mns/shr", 0755);
    sys_mkdir("/mns/x", 0755);
    sys_mkdir("/mns/y", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/mns/unb", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/mns/unb", nullptr, MS_UNBINDABLE, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount("none", "/mns/shr", "ramfs", 0, nullptr), 0);
    KT_EXPECT_EQ(t, sys_mount(nullptr, "/mns/shr", nullptr, MS_SHARED, nullptr), 0);
    sys_mkdir("/mns/shr/d", 0755);

    static newns_state s;
    s = {};
    init_completion(&s.child_mounted);
    init_completion(&s.parent_mounted);
    int pid = kernel_thread(newns_child, &s, SIGCHLD | CLONE_NEWNS);
    KT_EXPECT_TRUE(t, pid > 0);
    if (pid <= 0)
        return;
    wait_for_completion(&s.child_mounted);
    KT_EXPECT_EQ(t, sys_mount("none", "/mns/y", "ramfs", 0, nullptr), 0);
    KT_EXPECT_TRUE(t, !mounted("/mns/x"));
    KT_EXPECT_TRUE(t, mounted("/mns/shr/d"));  // came over from the peer
    complete(&s.parent_mounted);
    KT_EXPECT_EQ(t, sys_wait4(pid, nullptr, 0, nullptr), pid);

    KT_EXPECT_TRUE(t, s.own_ns);
    KT_EXPECT_TRUE(t, s.ino != 0 && s.ino != mnt_ns_ino(current));
    KT_EXPECT_TRUE(t, s.root_in_ns);
    KT_EXPECT_TRUE(t, s.pwd_in_ns);
    KT_EXPECT_TRUE(t, s.root_locked_same);
    KT_EXPECT_TRUE(t, s.sees_unbindable);
    KT_EXPECT_TRUE(t, s.sees_shared);
    KT_EXPECT_EQ(t, s.mount_private, 0);
    KT_EXPECT_EQ(t, s.mount_below_shared, 0);
    KT_EXPECT_TRUE(t, !s.sees_parent_mount);

    // The child's namespace went with it: its copy left the peer group.
    struct path p;
    KT_EXPECT_EQ(t, kern_path("/mns/shr", LOOKUP_FOLLOW, &p), 0);
    KT_EXPECT_TRUE(t, list_empty(&real_mount(p.mnt)->mnt_share));
    path_put(&p);
    KT_EXPECT_EQ(t, sys_umount("/mns/shr/d", 0), 0);
    KT_EXPECT_EQ(t, sys_umount("/mns/shr", 0), 0);
    KT_EXPECT_EQ(t, sys_umount("/mns/unb", 0), 0);
    KT_EXPECT_EQ(t, sys_umount("/mns/y", 0), 0);
}

namespace {

struct unshare_state {
    long r, mount;
    bool own_ns, root_in_ns;
    unsigned long ino;
};

int unshare_child(void *arg)
{
    auto *s = static_cast<unshare_state *>(arg);
    struct mnt_namespace *before = current->nsproxy->mnt_ns;
    s->r = sys_unshare(CLONE_NEWNS);
    struct mnt_namespace *ns = current->nsproxy->mnt_ns;
    s->own_ns = ns != before;
    s->root_in_ns = real_mount(current->fs->root.mnt)->mnt_ns == ns;
    s->ino = mnt_ns_ino(current);
    s->mount = sys_mount("none", "/mns/x", "ramfs", 0, nullptr);
    return 0;
}

}  // namespace

// unshare(CLONE_NEWNS) moves the caller, its own fs context included,
// into a copy; a task sharing that context with its parent gets its own.
KTEST(mntns, unshare_newns)
{
    sys_mkdir("/mns", 0755);
    sys_mkdir("/mns/x", 0755);
    static const unsigned long flags[] = {SIGCHLD, SIGCHLD | CLONE_FS};
    for (unsigned long f : flags) {
        unshare_state s = {};
        struct fs_struct *fs = current->fs;
        int pid = kernel_thread(unshare_child, &s, f);
        KT_EXPECT_TRUE(t, pid > 0);
        KT_EXPECT_EQ(t, sys_wait4(pid, nullptr, 0, nullptr), pid);
        KT_EXPECT_EQ(t, s.r, 0);
        KT_EXPECT_TRUE(t, s.own_ns);
        KT_EXPECT_TRUE(t, s.root_in_ns);
        KT_EXPECT_TRUE(t, s.ino != 0 && s.ino != mnt_ns_ino(current));
        KT_EXPECT_EQ(t, s.mount, 0);
        KT_EXPECT_TRUE(t, !mounted("/mns/x"));
        // The shared context stayed in the parent's namespace.
        KT_EXPECT_TRUE(t, current->fs == fs);
        KT_EXPECT_TRUE(t, real_mount(fs->root.mnt)->mnt_ns == current->nsproxy->mnt_ns);
    }
    // A new mount namespace at clone cannot share the fs context.
    KT_EXPECT_EQ(t, kernel_thread(unshare_child, nullptr, SIGCHLD | CLONE_FS | CLONE_NEWNS), -EINVAL);
}
