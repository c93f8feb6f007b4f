// Signals between kernel-created tasks: queueing, coalescing, order,
// masks and synchronous waits; credentials and capability transitions.
#include <vexlo/completion.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/ktest.h>
#include <vexlo/sched/signal.h>
#include <vexlo/security.h>
#include <vexlo/string.h>
#include <vexlo/time.h>

extern "C" {
long sys_kill(int pid, int sig);
long sys_rt_sigprocmask(int how, sigset_t *nset, sigset_t *oset, size_t sigsetsize);
long sys_rt_sigpending(sigset_t *uset, size_t sigsetsize);
long sys_sgetmask(void);
long sys_ssetmask(int newmask);
long sys_rt_sigtimedwait(const sigset_t *uthese, siginfo_t *uinfo, const struct timespec *uts,
                         size_t sigsetsize);
long sys_rt_sigaction(int sig, const struct sigaction *act, struct sigaction *oact, size_t sigsetsize);
long sys_sigaltstack(const stack_t *uss, stack_t *uoss);
long sys_rt_sigqueueinfo(int pid, int sig, siginfo_t *uinfo);
long sys_setuid(kuid_t uid);
long sys_setreuid(kuid_t ruid, kuid_t euid);
long sys_setresuid(kuid_t ruid, kuid_t euid, kuid_t suid);
long sys_getresuid(kuid_t *r, kuid_t *e, kuid_t *s);
long sys_setfsuid(kuid_t uid);
long sys_setgid(kgid_t gid);
long sys_getgroups(int gidsetsize, kgid_t *grouplist);
long sys_setgroups(int gidsetsize, const kgid_t *grouplist);
long sys_capget(void *header, void *data);
long sys_capset(void *header, const void *data);
}

namespace {

// Runs fn in a new kernel thread (its own credentials and signal
// records) and waits for it.
struct child_run {
    void (*fn)(ktest *t, void *arg);
    ktest *t;
    void *arg;
    completion done;
};

int child_main(void *data)
{
    child_run *r = static_cast<child_run *>(data);
    r->fn(r->t, r->arg);
    complete(&r->done);
    return 0;
}

void run_in_child(ktest *t, void (*fn)(ktest *, void *), void *arg = nullptr)
{
    child_run r{fn, t, arg, {}};
    init_completion(&r.done);
    KT_EXPECT_TRUE(t, kernel_thread(child_main, &r, 0) > 0);
    wait_for_completion(&r.done);
}

int dequeue_one(sigset_t *wanted, siginfo_t *info)
{
    sigset_t mask;
    sigfillset(&mask);
    sigandnsets(&mask, &mask, wanted);
    spin_lock_irq(&current->sighand->siglock);
    int sig = dequeue_signal(current, &mask, info);
    spin_unlock_irq(&current->sighand->siglock);
    return sig;
}

siginfo_t queue_record(int sig, int value)
{
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    info.si_code = SI_QUEUE;
    info.si_pid = current->tgid;
    info.si_int = value;
    return info;
}

void queue_and_order(ktest *t, void *)
{
    sigset_t all;
    sigfillset(&all);
    set_current_blocked(&all);
    // Two legacy signals coalesce; two real-time ones queue in order.
    KT_EXPECT_EQ(t, send_sig(SIGUSR1, current, 0), 0);
    KT_EXPECT_EQ(t, send_sig(SIGUSR1, current, 0), 0);
    siginfo_t a = queue_record(SIGRTMIN, 11), b = queue_record(SIGRTMIN, 22);
    KT_EXPECT_EQ(t, send_sig_info(SIGRTMIN, &a, current), 0);
    KT_EXPECT_EQ(t, send_sig_info(SIGRTMIN, &b, current), 0);
    KT_EXPECT_EQ(t, send_sig(SIGHUP, current, 1), 0);
    KT_EXPECT_EQ(t, send_sig(SIGSEGV, current, 1), 0);
    KT_EXPECT_EQ(t, send_sig(SIGUSR1, current, 129 - 129), 0);
    KT_EXPECT_EQ(t, send_sig_info(129, SEND_SIG_PRIV, current), -EINVAL);
    KT_EXPECT_TRUE(t, !signal_pending(current));  // all blocked

    sigset_t wanted;
    sigfillset(&wanted);
    siginfo_t info;
    // The synchronous signal first, then by number.
    KT_EXPECT_EQ(t, dequeue_one(&wanted, &info), SIGSEGV);
    KT_EXPECT_EQ(t, info.si_code, SI_KERNEL);
    KT_EXPECT_EQ(t, dequeue_one(&wanted, &info), SIGHUP);
    KT_EXPECT_EQ(t, dequeue_one(&wanted, &info), SIGUSR1);
    KT_EXPECT_EQ(t, info.si_code, SI_USER);
    KT_EXPECT_EQ(t, info.si_pid, current->tgid);
    KT_EXPECT_EQ(t, dequeue_one(&wanted, &info), SIGRTMIN);
    KT_EXPECT_EQ(t, info.si_int, 11);
    KT_EXPECT_EQ(t, dequeue_one(&wanted, &info), SIGRTMIN);
    KT_EXPECT_EQ(t, info.si_int, 22);
    KT_EXPECT_EQ(t, dequeue_one(&wanted, &info), 0);
}

KTEST(signal, legacy_coalesced_realtime_queued_in_order) { run_in_child(t, queue_and_order); }

void queue_limit(ktest *t, void *)
{
    sigset_t all;
    sigfillset(&all);
    set_current_blocked(&all);
    current->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = 1;
    siginfo_t a = queue_record(SIGRTMIN + 1, 1);
    KT_EXPECT_EQ(t, send_sig_info(SIGRTMIN + 1, &a, current), 0);
    KT_EXPECT_EQ(t, send_sig_info(SIGRTMIN + 1, &a, current), -EAGAIN);
    // A legacy signal over the limit is still recorded, without its
    // information (a kernel or kill record would override the limit).
    siginfo_t k = queue_record(SIGUSR2, 0);
    k.si_pid = 77;
    KT_EXPECT_EQ(t, send_sig_info(SIGUSR2, &k, current), 0);
    sigset_t wanted;
    sigfillset(&wanted);
    siginfo_t info;
    KT_EXPECT_EQ(t, dequeue_one(&wanted, &info), SIGUSR2);
    KT_EXPECT_EQ(t, info.si_code, SI_USER);
    KT_EXPECT_EQ(t, info.si_pid, 0);
    KT_EXPECT_EQ(t, dequeue_one(&wanted, &info), SIGRTMIN + 1);
    KT_EXPECT_EQ(t, dequeue_one(&wanted, &info), 0);
    KT_EXPECT_EQ(t, atomic_read(&current->real_cred->user->sigpending), 0);
}

KTEST(signal, queue_limit_refuses_realtime_keeps_legacy) { run_in_child(t, queue_limit); }

void mask_calls(ktest *t, void *)
{
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGKILL);
    sigaddset(&set, SIGUSR1);
    KT_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_SETMASK, &set, &old, 16), 0);
    KT_EXPECT_TRUE(t, !sigismember(&current->blocked, SIGKILL));
    KT_EXPECT_TRUE(t, sigismember(&current->blocked, SIGUSR1));
    KT_EXPECT_EQ(t, sys_rt_sigprocmask(7, &set, nullptr, 16), -EINVAL);
    KT_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_BLOCK, &set, nullptr, 8), -EINVAL);

    // Pending = (private | shared) & blocked; a size of 4 writes one word.
    KT_EXPECT_EQ(t, send_sig(SIGUSR1, current, 1), 0);
    sigset_t pend;
    memset(&pend, 0xab, sizeof(pend));
    KT_EXPECT_EQ(t, sys_rt_sigpending(&pend, 4), 0);
    KT_EXPECT_EQ(t, pend.sig[0], sigmask(SIGUSR1));
    KT_EXPECT_EQ(t, pend.sig[1], 0xabababab);
    KT_EXPECT_EQ(t, sys_rt_sigpending(&pend, 17), -EINVAL);

    sys_ssetmask(sigmask(SIGKILL) | sigmask(SIGHUP));
    KT_EXPECT_EQ(t, sys_sgetmask(), sigmask(SIGHUP));

    // Synchronous wait: what is pending comes at once with its record; a
    // zero timeout with nothing pending is -EAGAIN; a bad one -EINVAL.
    sigset_t w;
    siginitset(&w, sigmask(SIGUSR1));
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    struct timespec zero = {0, 0}, bad = {0, 1000000000};
    KT_EXPECT_EQ(t, sys_rt_sigtimedwait(&w, &info, &zero, 16), SIGUSR1);
    KT_EXPECT_EQ(t, info.si_signo, SIGUSR1);
    KT_EXPECT_EQ(t, info.si_code, SI_KERNEL);
    KT_EXPECT_EQ(t, sys_rt_sigtimedwait(&w, &info, &zero, 16), -EAGAIN);
    KT_EXPECT_EQ(t, sys_rt_sigtimedwait(&w, &info, &bad, 16), -EINVAL);
}

KTEST(signal, mask_pending_and_timed_wait_calls) { run_in_child(t, mask_calls); }

void action_calls(ktest *t, void *)
{
    struct sigaction act, oact;
    memset(&act, 0, sizeof(act));
    act.sa_handler = SIG_IGN;
    KT_EXPECT_EQ(t, sys_rt_sigaction(SIGKILL, &act, nullptr, 16), -EINVAL);
    KT_EXPECT_EQ(t, sys_rt_sigaction(SIGKILL, nullptr, &oact, 16), 0);
    KT_EXPECT_EQ(t, sys_rt_sigaction(129, nullptr, &oact, 16), -EINVAL);
    // Ignoring a signal drops it from the pending sets, even blocked.
    sigset_t b;
    siginitset(&b, sigmask(SIGTERM));
    set_current_blocked(&b);
    KT_EXPECT_EQ(t, send_sig(SIGTERM, current, 1), 0);
    KT_EXPECT_TRUE(t, sigismember(&current->pending.signal, SIGTERM));
    KT_EXPECT_EQ(t, sys_rt_sigaction(SIGTERM, &act, nullptr, 16), 0);
    KT_EXPECT_TRUE(t, !sigismember(&current->pending.signal, SIGTERM));
    // An ignored, unblocked signal is not even recorded.
    sigemptyset(&b);
    set_current_blocked(&b);
    KT_EXPECT_EQ(t, send_sig(SIGTERM, current, 1), 0);
    KT_EXPECT_TRUE(t, !signal_pending(current));

    // Alternate stack: below 2048 bytes is too small; disabling ignores
    // the size; unknown flags are refused.
    char area[4096];
    stack_t ss = {area, 2047, 0}, os;
    KT_EXPECT_EQ(t, sys_sigaltstack(&ss, nullptr), -ENOMEM);
    ss.ss_size = 2048;
    KT_EXPECT_EQ(t, sys_sigaltstack(&ss, nullptr), 0);
    KT_EXPECT_EQ(t, sys_sigaltstack(nullptr, &os), 0);
    KT_EXPECT_EQ(t, (unsigned long)os.ss_sp, (unsigned long)area);
    KT_EXPECT_EQ(t, os.ss_size, 2048);
    ss.ss_flags = 5;
    KT_EXPECT_EQ(t, sys_sigaltstack(&ss, nullptr), -EINVAL);
    ss.ss_flags = SS_DISABLE;
    ss.ss_size = 10;
    KT_EXPECT_EQ(t, sys_sigaltstack(&ss, nullptr), 0);
    KT_EXPECT_EQ(t, sys_sigaltstack(nullptr, &os), 0);
    KT_EXPECT_EQ(t, os.ss_flags, SS_DISABLE);
}

KTEST(signal, actions_and_alternate_stack) { run_in_child(t, action_calls); }

KTEST(signal, siginfo_user_copy_writes_class_fields_only)
{
    unsigned char buf[128];
    memset(buf, 0x5a, sizeof(buf));
    siginfo_t info;
    memset(&info, 0x11, sizeof(info));
    info.si_signo = SIGCHLD;
    info.si_errno = 0;
    info.si_code = CLD_EXITED_K;
    info.si_pid = 5;
    info.si_status = 3;
    KT_EXPECT_EQ(t, copy_siginfo_to_user(reinterpret_cast<siginfo_t *>(buf), &info), 0);
    s32 w[8];
    memcpy(w, buf, 32);
    KT_EXPECT_EQ(t, w[0], SIGCHLD);
    KT_EXPECT_EQ(t, w[1], CLD_EXITED);
    KT_EXPECT_EQ(t, w[3], 5);
    KT_EXPECT_EQ(t, w[5], 3);
    bool rest_untouched = true;
    for (int i = 32; i < 128; i++)
        rest_untouched &= buf[i] == 0x5a;
    KT_EXPECT_TRUE(t, rest_untouched);
}

// A signal sent with kill from one kernel task wakes another that waits
// for it synchronously.
struct waiter {
    completion ready;
    int result;
    int code;
};

int waiter_main(void *data)
{
    waiter *w = static_cast<waiter *>(data);
    sigset_t set;
    siginitset(&set, sigmask(SIGUSR2));
    set_current_blocked(&set);
    siginfo_t info;
    complete(&w->ready);
    struct timespec ts = {100, 0};
    w->result = sys_rt_sigtimedwait(&set, &info, &ts, 16);
    w->code = info.si_code;
    complete(&w->ready);
    return 0;
}

KTEST(signal, kill_wakes_a_task_waiting_for_it)
{
    waiter w{};
    init_completion(&w.ready);
    int pid = kernel_thread(waiter_main, &w, 0);
    KT_EXPECT_TRUE(t, pid > 0);
    wait_for_completion(&w.ready);
    KT_EXPECT_EQ(t, sys_kill(pid, SIGUSR2), 0);
    wait_for_completion(&w.ready);
    KT_EXPECT_EQ(t, w.result, SIGUSR2);
    KT_EXPECT_EQ(t, w.code, SI_USER);
    KT_EXPECT_EQ(t, sys_kill(0x7fff0, SIGUSR2), -ESRCH);
    KT_EXPECT_EQ(t, sys_kill(current->pid, 200), -EINVAL);
}

void forged_records(ktest *t, void *arg)
{
    int other = *static_cast<int *>(arg);
    siginfo_t info = queue_record(SIGRTMIN, 1);
    info.si_code = SI_USER;
    KT_EXPECT_EQ(t, sys_rt_sigqueueinfo(other, SIGRTMIN, &info), -EPERM);
    // An unprivileged sender may not signal another user's task.
    KT_EXPECT_EQ(t, sys_setresuid(1000, 1000, 1000), 0);
    info.si_code = SI_QUEUE;
    KT_EXPECT_EQ(t, sys_rt_sigqueueinfo(other, SIGRTMIN, &info), -EPERM);
    KT_EXPECT_EQ(t, sys_kill(other, 0), -EPERM);
}

KTEST(signal, permission_and_forged_records)
{
    int self = current->pid;
    run_in_child(t, forged_records, &self);
}

// Credentials.

void setuid_drops_caps(ktest *t, void *)
{
    KT_EXPECT_EQ(t, sys_setuid(1000), 0);
    const cred *c = current_cred();
    KT_EXPECT_EQ(t, c->uid, 1000);
    KT_EXPECT_EQ(t, c->euid, 1000);
    KT_EXPECT_EQ(t, c->suid, 1000);
    KT_EXPECT_EQ(t, c->fsuid, 1000);
    KT_EXPECT_EQ(t, c->cap_permitted, 0);
    KT_EXPECT_EQ(t, c->cap_effective, 0);
    KT_EXPECT_EQ(t, sys_setuid(0), -EPERM);
    KT_EXPECT_EQ(t, sys_setuid(INVALID_UID), -EINVAL);
    KT_EXPECT_TRUE(t, find_user(1000) != nullptr);
}

void keep_caps(ktest *t, void *)
{
    KT_EXPECT_EQ(t, cap_task_prctl(8, 1, 0, 0, 0), 0);
    KT_EXPECT_EQ(t, cap_task_prctl(7, 0, 0, 0, 0), 1);
    KT_EXPECT_EQ(t, sys_setuid(1000), 0);
    KT_EXPECT_EQ(t, current_cred()->cap_permitted, CAP_FULL_SET);
    KT_EXPECT_EQ(t, current_cred()->cap_effective, 0);
}

void saved_uid_rules(ktest *t, void *)
{
    // Real 1000, effective and saved 0, then without CAP_SETUID.
    KT_EXPECT_EQ(t, sys_setresuid(1000, 0, 0), 0);
    struct {
        u32 version;
        s32 pid;
    } hdr = {0x20080522, 0};
    u32 data[6] = {};
    KT_EXPECT_EQ(t, sys_capget(&hdr, data), 0);
    KT_EXPECT_EQ(t, data[0], 0xffffffffu);
    KT_EXPECT_EQ(t, data[3], 0x3fu);
    kernel_cap_t keep = CAP_FULL_SET & ~((kernel_cap_t)1 << CAP_SETUID);
    data[0] = data[1] = (u32)keep;
    data[3] = data[4] = (u32)(keep >> 32);
    data[2] = data[5] = 0;
    KT_EXPECT_EQ(t, sys_capset(&hdr, data), 0);
    KT_EXPECT_TRUE(t, !capable(CAP_SETUID));
    KT_EXPECT_EQ(t, sys_setuid(500), -EPERM);
    KT_EXPECT_EQ(t, sys_setuid(0), 0);  // its saved uid
    kuid_t r, e, s;
    KT_EXPECT_EQ(t, sys_getresuid(&r, &e, &s), 0);
    KT_EXPECT_EQ(t, r, 1000);
    KT_EXPECT_EQ(t, e, 0);
    KT_EXPECT_EQ(t, s, 0);
    // setreuid(-1, x): x the real uid keeps the saved uid; another moves it.
    KT_EXPECT_EQ(t, sys_setreuid(INVALID_UID, 1000), 0);
    KT_EXPECT_EQ(t, current_cred()->suid, 0);
    KT_EXPECT_EQ(t, sys_setreuid(INVALID_UID, 0), 0);
    KT_EXPECT_EQ(t, current_cred()->suid, 0);
    // capset: permitted may not grow; effective within permitted; another
    // pid is refused.
    data[1] |= 1u << CAP_SETUID;
    KT_EXPECT_EQ(t, sys_capset(&hdr, data), -EPERM);
    hdr.pid = 12345;
    KT_EXPECT_EQ(t, sys_capset(&hdr, data), -EPERM);
    // Unknown version: the current one is written back; null data probes.
    hdr.version = 1;
    KT_EXPECT_EQ(t, sys_capget(&hdr, data), -EINVAL);
    KT_EXPECT_EQ(t, hdr.version, 0x20080522u);
    hdr.version = 1;
    KT_EXPECT_EQ(t, sys_capget(&hdr, nullptr), 0);
}

void fsuid_caps(ktest *t, void *)
{
    KT_EXPECT_EQ(t, sys_setfsuid(1000), 0);
    KT_EXPECT_EQ(t, current_cred()->cap_effective, CAP_FULL_SET & ~CAP_FS_SET);
    KT_EXPECT_EQ(t, sys_setfsuid(INVALID_UID), 1000);
    KT_EXPECT_EQ(t, sys_setfsuid(0), 1000);
    KT_EXPECT_EQ(t, current_cred()->cap_effective, CAP_FULL_SET);
}

void groups(ktest *t, void *)
{
    kgid_t list[40];
    for (int i = 0; i < 40; i++)
        list[i] = (i * 7919u) % 101 + 0x80000000u * (i & 1);
    KT_EXPECT_EQ(t, sys_setgroups(40, list), 0);
    kgid_t out[40];
    KT_EXPECT_EQ(t, sys_getgroups(0, nullptr), 40);
    KT_EXPECT_EQ(t, sys_getgroups(39, out), -EINVAL);
    KT_EXPECT_EQ(t, sys_getgroups(40, out), 40);
    bool sorted = true;
    for (int i = 1; i < 40; i++)
        sorted &= out[i - 1] <= out[i];
    KT_EXPECT_TRUE(t, sorted);
    KT_EXPECT_TRUE(t, in_group_p(list[5]));
    KT_EXPECT_TRUE(t, !in_group_p(5000));
    list[3] = INVALID_GID;
    KT_EXPECT_EQ(t, sys_setgroups(40, list), -EINVAL);
    KT_EXPECT_EQ(t, sys_setgroups(65537, list), -EINVAL);
    KT_EXPECT_EQ(t, sys_getgroups(0, nullptr), 40);
    KT_EXPECT_EQ(t, sys_setgid(77), 0);
    KT_EXPECT_TRUE(t, in_group_p(77) && in_egroup_p(77));
    KT_EXPECT_EQ(t, sys_setuid(1000), 0);
    KT_EXPECT_EQ(t, sys_setgroups(0, list), -EPERM);
    KT_EXPECT_EQ(t, sys_setgid(78), -EPERM);
}

KTEST(cred, setuid_from_root_drops_capabilities) { run_in_child(t, setuid_drops_caps); }
KTEST(cred, keep_caps_keeps_permitted_only) { run_in_child(t, keep_caps); }
KTEST(cred, saved_uid_and_capset_rules) { run_in_child(t, saved_uid_rules); }
KTEST(cred, fsuid_moves_filesystem_capabilities) { run_in_child(t, fsuid_caps); }
KTEST(cred, supplementary_groups) { run_in_child(t, groups); }

KTEST(cred, override_revert_and_kernel_creds)
{
    const cred *before = current_cred();
    int usage = atomic_read(&before->usage);
    cred *k = prepare_kernel_cred(nullptr);
    KT_EXPECT_TRUE(t, k != nullptr);
    KT_EXPECT_EQ(t, k->uid, 0);
    KT_EXPECT_EQ(t, k->cap_effective, CAP_FULL_SET);
    KT_EXPECT_EQ(t, k->cap_inheritable, 0);
    KT_EXPECT_EQ(t, k->jit_keyring, 1);
    const cred *old = override_creds(k);
    KT_EXPECT_TRUE(t, current_cred() == k);
    revert_creds(old);
    KT_EXPECT_TRUE(t, current_cred() == before);
    KT_EXPECT_EQ(t, atomic_read(&before->usage), usage);
    KT_EXPECT_EQ(t, atomic_read(&k->usage), 1);
    put_cred(k);

    // The last reference to a per-user record takes it out of the hash.
    user_struct *u = alloc_uid(4242);
    KT_EXPECT_TRUE(t, u && find_user(4242) == u);
    free_uid(u);
    free_uid(u);
    KT_EXPECT_TRUE(t, find_user(4242) == nullptr);
}

KTEST(cred, secure_bits_lock_one_way)
{
    run_in_child(t, [](ktest *t, void *) {
        KT_EXPECT_EQ(t, cap_task_prctl(28, SECURE_ALL_LOCKS, 0, 0, 0), 0);
        KT_EXPECT_EQ(t, cap_task_prctl(27, 0, 0, 0, 0), SECURE_ALL_LOCKS);
        KT_EXPECT_EQ(t, cap_task_prctl(28, 0, 0, 0, 0), -EPERM);
        KT_EXPECT_EQ(t, cap_task_prctl(28, SECURE_ALL_LOCKS | SECURE_KEEP_CAPS, 0, 0, 0), -EPERM);
        KT_EXPECT_EQ(t, cap_task_prctl(8, 1, 0, 0, 0), -EPERM);
        KT_EXPECT_EQ(t, cap_task_prctl(24, CAP_SYS_TIME, 0, 0, 0), 0);
        KT_EXPECT_EQ(t, cap_task_prctl(23, CAP_SYS_TIME, 0, 0, 0), 0);
        KT_EXPECT_EQ(t, cap_task_prctl(23, 38, 0, 0, 0), -EINVAL);
    });
}

}  // namespace

extern "C" {
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_write(unsigned int fd, const char *buf, size_t count);
long sys_read(unsigned int fd, char *buf, size_t count);
long sys_close(unsigned int fd);
int do_pipe_flags(int *fd, int flags);
long sys_wait4(int upid, int *stat_addr, int options, struct rusage *ru);
}

namespace {

struct sigio_result {
    bool plain_pending;
    int queued_sig, queued_fd, queued_code, read_fd;
    long queued_band;
};

// Owns the read end of a pipe with FASYNC set, blocks the signals, writes
// to the pipe and looks at what arrived: first plain SIGIO, then the
// signal chosen with F_SETSIG, queued with the descriptor and band.
int sigio_owner(void *arg)
{
    auto *r = static_cast<sigio_result *>(arg);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGIO);
    sigaddset(&block, SIGRTMIN + 2);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    int fds[2];
    if (do_pipe_flags(fds, 0) < 0)
        return 1;
    r->read_fd = fds[0];
    sys_fcntl(fds[0], 24 /* F_SETOWN */, (unsigned long)current->pid);
    sys_fcntl(fds[0], 4 /* F_SETFL */, 0x1000 /* FASYNC */);
    sys_write(fds[1], "x", 1);
    r->plain_pending = sigismember(&current->signal->shared_pending.signal, SIGIO);
    siginfo_t info;
    sigset_t none;  // dequeue takes what the mask leaves out
    sigemptyset(&none);
    spin_lock_irq(&current->sighand->siglock);
    dequeue_signal(current, &none, &info);
    spin_unlock_irq(&current->sighand->siglock);

    // The pipe signals its readers when it goes from empty to not empty.
    char c;
    sys_read(fds[0], &c, 1);
    sys_fcntl(fds[0], 10 /* F_SETSIG */, SIGRTMIN + 2);
    sys_write(fds[1], "y", 1);
    memset(&info, 0, sizeof(info));
    spin_lock_irq(&current->sighand->siglock);
    r->queued_sig = dequeue_signal(current, &none, &info);
    spin_unlock_irq(&current->sighand->siglock);
    r->queued_fd = info.si_fd;
    r->queued_band = info.si_band;
    r->queued_code = info.si_code;
    sys_close(fds[0]);
    sys_close(fds[1]);
    return 0;
}

}  // namespace

// A file's owner gets SIGIO when the file becomes readable, or the signal
// it chose, queued with the descriptor and the poll band.
KTEST(signal, sigio_reaches_the_file_owner)
{
    sigio_result r = {};
    int pid = kernel_thread(sigio_owner, &r, SIGCHLD);
    KT_EXPECT_TRUE(t, pid > 0);
    KT_EXPECT_EQ(t, sys_wait4(pid, nullptr, 0, nullptr), pid);
    KT_EXPECT_TRUE(t, r.plain_pending);
    KT_EXPECT_EQ(t, r.queued_sig, SIGRTMIN + 2);
    KT_EXPECT_EQ(t, r.queued_fd, r.read_fd);
    KT_EXPECT_EQ(t, r.queued_band, 0x41l);  // POLLIN | POLLRDNORM
}
