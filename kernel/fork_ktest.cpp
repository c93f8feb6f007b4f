// Process creation, exit and wait on kernel threads; the number allocator
// on a namespace of its own; task work ordering.
#include <uapi/asm/wait.h>
#include <vexlo/completion.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/fs_struct.h>
#include <vexlo/namei.h>
#include <vexlo/kbench.h>
#include <vexlo/mm_area.h>
#include <vexlo/mm_types.h>
#include <vexlo/ktest.h>
#include <vexlo/nsproxy.h>
#include <vexlo/pid.h>
#include <vexlo/proc_ns.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/task_work.h>

extern "C" {
long sys_wait4(int upid, int *stat_addr, int options, struct rusage *ru);
long sys_waitid(int which, int upid, struct siginfo *infop, int options, struct rusage *ru);
long sys_unshare(unsigned long unshare_flags);
}

namespace {

// What a child saw of itself.
struct child_view {
    void *fs, *files, *sighand, *signal, *mm;
    struct task_struct *real_parent, *self;
    int tgid, pid, exit_signal;
    struct completion seen;
};

int record_child(void *arg)
{
    child_view *v = static_cast<child_view *>(arg);
    v->fs = current->fs;
    v->files = current->files;
    v->sighand = current->sighand;
    v->signal = current->signal;
    v->mm = current->mm;
    v->real_parent = current->real_parent;
    v->self = current;
    v->tgid = current->tgid;
    v->pid = current->pid;
    v->exit_signal = current->exit_signal;
    complete(&v->seen);
    return 0;
}

struct sharing_case {
    unsigned long flags;
    bool fs, files, sighand, thread, parent;
};

struct sharing_result {
    struct ktest *t;
    int parent_child_pid;  // the CLONE_PARENT child, left for the runner to reap
};

// Runs in a process of its own so that CLONE_PARENT has a parent to name.
int sharing_cases(void *arg)
{
    sharing_result *r = static_cast<sharing_result *>(arg);
    struct ktest *t = r->t;
    static const sharing_case cases[] = {
        {SIGCHLD, false, false, false, false, false},
        {SIGCHLD | CLONE_FS, true, false, false, false, false},
        {SIGCHLD | CLONE_FILES, false, true, false, false, false},
        {SIGCHLD | CLONE_SIGHAND, false, false, true, false, false},
        {CLONE_THREAD | CLONE_SIGHAND, false, false, true, true, false},
        {SIGCHLD | CLONE_PARENT, false, false, false, false, true},
        {SIGCHLD | CLONE_VFORK, false, false, false, false, false},
    };
    for (const auto &c : cases) {
        child_view v = {};
        init_completion(&v.seen);
        int pid = kernel_thread(record_child, &v, c.flags);
        KT_EXPECT_TRUE(t, pid > 0);
        if (pid <= 0)
            continue;
        if (c.flags & CLONE_VFORK)  // the child has run and exited already
            KT_EXPECT_EQ(t, completion_done(&v.seen), 1);
        wait_for_completion(&v.seen);
        KT_EXPECT_EQ(t, v.pid, pid);
        KT_EXPECT_EQ(t, v.fs == current->fs, c.fs);
        KT_EXPECT_EQ(t, v.files == current->files, c.files);
        KT_EXPECT_EQ(t, v.sighand == current->sighand, c.sighand);
        KT_EXPECT_EQ(t, v.signal == current->signal, c.thread);
        KT_EXPECT_TRUE(t, v.mm == current->mm);
        KT_EXPECT_EQ(t, v.tgid, c.thread ? current->tgid : pid);
        KT_EXPECT_EQ(t, v.exit_signal, c.thread ? -1 : SIGCHLD);
        KT_EXPECT_TRUE(t, v.real_parent == (c.parent || c.thread ? current->real_parent : current));
        if (c.parent) {
            r->parent_child_pid = pid;
        } else if (!c.thread) {
            int status = -1;
            KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
            KT_EXPECT_EQ(t, status, 0);
        }
    }
    // Flag combinations that cannot work.
    KT_EXPECT_EQ(t, kernel_thread(record_child, nullptr, CLONE_THREAD), -EINVAL);
    KT_EXPECT_EQ(t, do_fork(CLONE_SIGHAND, 0, 0, nullptr, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, kernel_thread(record_child, nullptr, CLONE_NEWNET), -EINVAL);
    // A table nobody shares stays as it is.
    void *files = current->files;
    KT_EXPECT_EQ(t, sys_unshare(CLONE_FILES), 0);
    KT_EXPECT_TRUE(t, current->files == files);
    KT_EXPECT_EQ(t, sys_unshare(CLONE_NEWUSER), -EINVAL);
    return 3;
}

KTEST(fork, clone_flags_share_what_they_name)
{
    sharing_result r = {t, 0};
    int helper = kernel_thread(sharing_cases, &r, SIGCHLD);
    KT_EXPECT_TRUE(t, helper > 0);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(helper, &status, 0, nullptr), helper);
    KT_EXPECT_EQ(t, status, 3 << 8);
    // The CLONE_PARENT child was ours to reap.
    KT_EXPECT_TRUE(t, r.parent_child_pid > 0);
    KT_EXPECT_EQ(t, sys_wait4(r.parent_child_pid, &status, 0, nullptr), r.parent_child_pid);
    // The first process may not make siblings for itself.
    if (current->signal->flags & SIGNAL_UNKILLABLE)
        KT_EXPECT_EQ(t, kernel_thread(record_child, nullptr, CLONE_PARENT), -EINVAL);
}

int exit_with(void *arg) { do_exit((long)arg); }

struct completion hold_go;
int hold_then_exit(void *arg)
{
    wait_for_completion(&hold_go);
    return (int)(long)arg;
}

KTEST(fork, wait_reports_the_status)
{
    int status = -1;
    // exit (n) keeps the low 8 bits; a signal death keeps the signal.
    static const struct {
        long code;
        int status, why, info_status;
    } cases[] = {
        {7 << 8, 7 << 8, CLD_EXITED, 7},
        {0, 0, CLD_EXITED, 0},
        {15, 15, CLD_KILLED, 15},
    };
    for (const auto &c : cases) {
        int pid = kernel_thread(exit_with, (void *)c.code, SIGCHLD);
        KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
        KT_EXPECT_EQ(t, status, c.status);
        pid = kernel_thread(exit_with, (void *)c.code, SIGCHLD);
        struct siginfo info;
        memset(&info, 0xff, sizeof(info));
        // WNOWAIT reports and leaves the zombie for the next waiter.
        KT_EXPECT_EQ(t, sys_waitid(P_PID, pid, &info, WEXITED | WNOWAIT, nullptr), 0);
        KT_EXPECT_EQ(t, info.si_signo, SIGCHLD);
        KT_EXPECT_EQ(t, info.si_errno, 0);
        KT_EXPECT_EQ(t, info.si_uid, 0u);
        KT_EXPECT_EQ(t, info.si_pid, pid);
        KT_EXPECT_EQ(t, info.si_code, c.why);
        KT_EXPECT_EQ(t, info.si_status, c.info_status);
        KT_EXPECT_EQ(t, sys_waitid(P_PID, pid, &info, WEXITED, nullptr), 0);
        KT_EXPECT_EQ(t, info.si_signo, SIGCHLD);
        KT_EXPECT_EQ(t, info.si_status, c.info_status);
        KT_EXPECT_EQ(t, sys_waitid(P_PID, pid, &info, WEXITED, nullptr), -ECHILD);
    }
    // A thread function's return is its exit status, low 8 bits.
    init_completion(&hold_go);
    int pid = kernel_thread(hold_then_exit, (void *)256, SIGCHLD);
    struct siginfo info;
    memset(&info, 0xff, sizeof(info));
    KT_EXPECT_EQ(t, sys_waitid(P_PID, pid, &info, WEXITED | WNOHANG, nullptr), 0);
    KT_EXPECT_EQ(t, info.si_signo, 0);
    KT_EXPECT_EQ(t, info.si_pid, 0);
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, WNOHANG, nullptr), 0);
    complete(&hold_go);
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, status, 0);
    // Bad options and ids, and nobody to wait for.
    KT_EXPECT_EQ(t, sys_wait4(-1, &status, 0x10, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, sys_waitid(P_PID, 0, &info, WEXITED, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, sys_waitid(P_ALL, 0, &info, WNOHANG, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, sys_waitid(7, 1, &info, WEXITED, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), -ECHILD);
    // A clone child (exit signal other than SIGCHLD) is seen only with __WCLONE or __WALL.
    pid = kernel_thread(exit_with, (void *)(5 << 8), 0);
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, WNOHANG, nullptr), -ECHILD);
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, __WCLONE, nullptr), pid);
    KT_EXPECT_EQ(t, status, 5 << 8);
}

struct completion orphan_go;
int orphan_pid;
int orphan(void *)
{
    wait_for_completion(&orphan_go);
    return 9;
}
int orphan_maker(void *)
{
    orphan_pid = kernel_thread(orphan, nullptr, SIGCHLD);
    return 0;  // exits with its child still running
}

// Children of an exiting task go to the child reaper, which can wait for
// them; the exited parent is reaped as usual.
KTEST(fork, orphans_go_to_the_reaper)
{
    if (init_pid_ns.child_reaper != current)
        return;  // only the first process adopts
    init_completion(&orphan_go);
    int maker = kernel_thread(orphan_maker, nullptr, SIGCHLD);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(maker, &status, 0, nullptr), maker);
    struct task_struct *c = find_task_by_pid_ns(orphan_pid, &init_pid_ns);
    KT_EXPECT_TRUE(t, c != nullptr);
    if (!c)
        return;
    KT_EXPECT_TRUE(t, c->real_parent == current && c->parent == current);
    complete(&orphan_go);
    KT_EXPECT_EQ(t, sys_wait4(orphan_pid, &status, 0, nullptr), orphan_pid);
    KT_EXPECT_EQ(t, status, 9 << 8);
}

// A namespace of its own so the real one is not disturbed.
struct pid_namespace test_ns;

void test_ns_reset()
{
    memset(&test_ns, 0, sizeof(test_ns));
    atomic_set(&test_ns.count, 1);
    atomic_set(&test_ns.pidmap[0].nr_free, BITS_PER_PAGE);
    test_ns.nr_hashed = PIDNS_HASH_ADDING;
    test_ns.pid_cachep = init_pid_ns.pid_cachep;
}

KTEST(pid, allocation_wraps_and_reuses)
{
    test_ns_reset();
    struct pid *a = alloc_pid(&test_ns);
    KT_EXPECT_TRUE(t, !IS_ERR(a));
    if (IS_ERR(a))
        return;
    KT_EXPECT_EQ(t, pid_nr(a), 1);
    KT_EXPECT_TRUE(t, find_pid_ns(1, &test_ns) == a);
    KT_EXPECT_TRUE(t, find_pid_ns(1, &init_pid_ns) != a);
    // Near the top the next number wraps to the first at or above 300.
    test_ns.last_pid = pid_max - 2;
    struct pid *top = alloc_pid(&test_ns);
    struct pid *wrapped = alloc_pid(&test_ns);
    KT_EXPECT_EQ(t, pid_nr(top), pid_max - 1);
    KT_EXPECT_EQ(t, pid_nr(wrapped), 300);
    KT_EXPECT_TRUE(t, find_ge_pid(2, &test_ns) == wrapped);
    KT_EXPECT_EQ(t, next_pidmap(&test_ns, 300), pid_max - 1);
    // A freed number is handed out again once the scan comes round.
    free_pid(wrapped);
    KT_EXPECT_TRUE(t, find_pid_ns(300, &test_ns) == nullptr);
    test_ns.last_pid = pid_max - 1;
    struct pid *again = alloc_pid(&test_ns);
    KT_EXPECT_EQ(t, pid_nr(again), 300);
    free_pid(again);
    free_pid(top);
    free_pid(a);

    // Every number from 300 up taken: nothing to give, even with low ones free.
    test_ns_reset();
    unsigned long *map = static_cast<unsigned long *>(kzalloc(4096, GFP_KERNEL));
    test_ns.pidmap[0].page = map;
    for (int nr = 300; nr < pid_max; nr++)
        set_bit(nr, map);
    atomic_set(&test_ns.pidmap[0].nr_free, 300);
    test_ns.last_pid = 5000;
    struct pid *none = alloc_pid(&test_ns);
    KT_EXPECT_EQ(t, PTR_ERR(none), -EAGAIN);
    // Allocation switched off: -ENOMEM.
    clear_bit(4000, map);
    disable_pid_allocation(&test_ns);
    KT_EXPECT_EQ(t, PTR_ERR(alloc_pid(&test_ns)), -ENOMEM);
    KT_EXPECT_EQ(t, test_bit(4000, map), 0);
    kfree(map);
    // The boot task's record: number 0, never hashed.
    KT_EXPECT_EQ(t, pid_nr(&init_struct_pid), 0);
    KT_EXPECT_TRUE(t, find_pid_ns(0, &init_pid_ns) == nullptr);
    KT_EXPECT_TRUE(t, pid_task(&init_struct_pid, PIDTYPE_PID) == &init_task);
}

int work_order[4], work_count;
struct rcu_head work_a, work_b, work_c, work_nested;
void note_work(struct rcu_head *w)
{
    int id = w == &work_a ? 1 : w == &work_b ? 2 : w == &work_c ? 3 : 4;
    work_order[work_count++] = id;
    if (w == &work_b) {
        init_task_work(&work_nested, note_work);
        task_work_add(current, &work_nested, false);
    }
}
void never_queued(struct rcu_head *) {}

int task_work_child(void *arg)
{
    struct ktest *t = static_cast<struct ktest *>(arg);
    work_count = 0;
    init_task_work(&work_a, note_work);
    init_task_work(&work_b, note_work);
    init_task_work(&work_c, note_work);
    KT_EXPECT_EQ(t, task_work_add(current, &work_a, false), 0);
    KT_EXPECT_EQ(t, task_work_add(current, &work_b, false), 0);
    KT_EXPECT_EQ(t, task_work_add(current, &work_c, false), 0);
    KT_EXPECT_TRUE(t, task_work_cancel(current, never_queued) == nullptr);
    task_work_run();
    KT_EXPECT_EQ(t, work_count, 4);
    KT_EXPECT_EQ(t, work_order[0], 1);
    KT_EXPECT_EQ(t, work_order[1], 2);
    KT_EXPECT_EQ(t, work_order[2], 3);
    KT_EXPECT_EQ(t, work_order[3], 4);
    // A cancelled record does not run.
    KT_EXPECT_EQ(t, task_work_add(current, &work_a, false), 0);
    KT_EXPECT_TRUE(t, task_work_cancel(current, note_work) == &work_a);
    work_count = 0;
    task_work_run();
    KT_EXPECT_EQ(t, work_count, 0);
    return 0;
}

KTEST(task_work, runs_in_order_and_closes_at_exit)
{
    int pid = kernel_thread(task_work_child, t, SIGCHLD);
    struct task_struct *p = find_task_by_pid_ns(pid, &init_pid_ns);
    KT_EXPECT_TRUE(t, p != nullptr);
    if (p)
        get_task_struct(p);
    int status;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    if (p) {
        struct rcu_head late;
        init_task_work(&late, never_queued);
        KT_EXPECT_EQ(t, task_work_add(p, &late, false), -ESRCH);
        put_task_struct(p);
    }
}

int bench_child(void *) { return 0; }

KTEST(bench, fork_exit_wait)
{
    constexpr int kReps = 32;
    int status;
    unsigned long start = kbench_now();
    for (int i = 0; i < kReps; i++) {
        int pid = kernel_thread(bench_child, nullptr, SIGCHLD);
        if (sys_wait4(pid, &status, 0, nullptr) != pid) {
            KT_EXPECT_TRUE(t, false);
            break;
        }
    }
    kbench_report("fork_exit_wait_kthread", start, kReps);
}

}  // namespace

extern "C" {
long sys_setresuid(kuid_t ruid, kuid_t euid, kuid_t suid);
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
}

namespace {

struct nproc_result {
    long root_fork, user_fork, user_setuid;
    bool self_access, root_access;
    struct task_struct *root_task;
};

int quick_exit(void *) { return 0; }

// Runs as root with no process allowance, then as user 1000 at its limit.
int nproc_cases(void *arg)
{
    auto *r = static_cast<nproc_result *>(arg);
    current->signal->rlim[RLIMIT_NPROC].rlim_cur = 0;
    r->root_fork = kernel_thread(quick_exit, nullptr, SIGCHLD);
    if (r->root_fork > 0)
        sys_wait4((int)r->root_fork, nullptr, 0, nullptr);
    current->signal->rlim[RLIMIT_NPROC].rlim_cur = 1;
    r->user_setuid = sys_setresuid(1000, 1000, 1000);
    r->user_fork = kernel_thread(quick_exit, nullptr, SIGCHLD);
    if (r->user_fork > 0)
        sys_wait4((int)r->user_fork, nullptr, 0, nullptr);
    r->self_access = ptrace_may_access(current, 0x12);
    r->root_access = ptrace_may_access(r->root_task, 0x12);
    return 0;
}

}  // namespace

// A user at its process limit cannot fork; root can whatever its limit.
// The same unprivileged task may reach into itself but not into root's.
KTEST(fork, process_limit_and_access_check)
{
    nproc_result r = {};
    r.root_task = current;
    int pid = kernel_thread(nproc_cases, &r, SIGCHLD);
    KT_EXPECT_TRUE(t, pid > 0);
    KT_EXPECT_EQ(t, sys_wait4(pid, nullptr, 0, nullptr), pid);
    KT_EXPECT_TRUE(t, r.root_fork > 0);
    KT_EXPECT_EQ(t, r.user_setuid, 0);
    KT_EXPECT_EQ(t, r.user_fork, -EAGAIN);
    KT_EXPECT_TRUE(t, r.self_access);
    KT_EXPECT_TRUE(t, !r.root_access);
}

namespace {

struct chroot_probe {
    struct path pwd_seen;
    struct completion moved_in, checked;
};

// Takes the probe's directory as its working directory, then waits while
// the test moves it.
int chroot_child(void *arg)
{
    auto *c = static_cast<chroot_probe *>(arg);
    struct path d;
    if (kern_path("/kt_chroot_a", 0, &d) == 0) {
        set_fs_pwd(current->fs, &d);
        path_put(&d);
    }
    complete(&c->moved_in);
    wait_for_completion(&c->checked);
    return 0;
}

}  // namespace

// Replacing a directory everywhere reaches another process's own context,
// and leaves contexts that point elsewhere alone.
KTEST(fork, chroot_fs_refs_reaches_every_task)
{
    sys_mkdir("/kt_chroot_a", 0755);
    sys_mkdir("/kt_chroot_b", 0755);
    struct path a, b;
    KT_EXPECT_EQ(t, kern_path("/kt_chroot_a", 0, &a), 0);
    KT_EXPECT_EQ(t, kern_path("/kt_chroot_b", 0, &b), 0);
    chroot_probe c = {};
    init_completion(&c.moved_in);
    init_completion(&c.checked);
    struct task_struct *child = nullptr;
    int pid = kernel_thread(chroot_child, &c, SIGCHLD);
    KT_EXPECT_TRUE(t, pid > 0);
    wait_for_completion(&c.moved_in);
    rcu_read_lock();
    child = find_task_by_vpid(pid);
    rcu_read_unlock();
    struct path my_pwd = current->fs->pwd;
    chroot_fs_refs(&a, &b);
    KT_EXPECT_TRUE(t, child && child->fs->pwd.dentry == b.dentry && child->fs->pwd.mnt == b.mnt);
    KT_EXPECT_TRUE(t, current->fs->pwd.dentry == my_pwd.dentry);
    complete(&c.checked);
    KT_EXPECT_EQ(t, sys_wait4(pid, nullptr, 0, nullptr), pid);
    path_put(&a);
    path_put(&b);
}

extern "C" struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);

// A new address space made by a task without one takes the default dump
// filter; kernel threads lend theirs to nobody.
KTEST(fork, address_space_records)
{
    struct mm_struct *mm = mm_alloc();
    KT_EXPECT_TRUE(t, mm != nullptr);
    if (!mm)
        return;
    KT_EXPECT_EQ(t, mm->flags, 0x8cul);
    KT_EXPECT_EQ(t, atomic_read(&mm->mm_users), 1);
    KT_EXPECT_EQ(t, atomic_read(&mm->mm_count), 1);
    KT_EXPECT_TRUE(t, mm->pgd != nullptr);
    mmput(mm);
    KT_EXPECT_TRUE(t, get_task_mm(current) == nullptr);
    KT_EXPECT_TRUE(t, mm_access(current, 0x12) == nullptr);
}

extern "C" long sys_setns(int fd, int nstype);

namespace {

struct setns_result {
    long bad_fd, wrong_type, joined, new_uts;
    bool own_bundle, same_mnt_ns;
};

// Joins its own mount namespace through a namespace file: a new bundle
// with the same mount namespace.
int setns_child(void *arg)
{
    auto *r = static_cast<setns_result *>(arg);
    struct nsproxy *before = current->nsproxy;
    struct path p;
    if (ns_get_path(&p, current, &mntns_operations))
        return 1;
    struct file *f = dentry_open(&p, O_RDONLY, current_cred());
    path_put(&p);
    if (IS_ERR(f))
        return 1;
    int fd = get_unused_fd_flags(0);
    fd_install(fd, f);
    r->bad_fd = sys_setns(-1, 0);
    r->wrong_type = sys_setns(fd, CLONE_NEWUTS);
    r->joined = sys_setns(fd, CLONE_NEWNS);
    r->own_bundle = current->nsproxy != before;
    r->same_mnt_ns = current->nsproxy->mnt_ns == before->mnt_ns;
    r->new_uts = sys_unshare(CLONE_NEWUTS);
    sys_close(fd);
    return 0;
}

}  // namespace

KTEST(fork, setns_and_new_namespaces)
{
    setns_result r = {};
    int pid = kernel_thread(setns_child, &r, SIGCHLD);
    KT_EXPECT_TRUE(t, pid > 0);
    KT_EXPECT_EQ(t, sys_wait4(pid, nullptr, 0, nullptr), pid);
    KT_EXPECT_EQ(t, r.bad_fd, -EBADF);
    KT_EXPECT_EQ(t, r.wrong_type, -EINVAL);
    KT_EXPECT_EQ(t, r.joined, 0);
    KT_EXPECT_TRUE(t, r.own_bundle);
    KT_EXPECT_TRUE(t, r.same_mnt_ns);
    KT_EXPECT_EQ(t, r.new_uts, -EINVAL);
    // Only the mount namespace could ever be private; the rest are refused.
    KT_EXPECT_EQ(t, kernel_thread(quick_exit, nullptr, SIGCHLD | CLONE_NEWPID), -EINVAL);
}
