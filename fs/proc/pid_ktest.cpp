// Process directories and the system files read back through a /proc
// mount: a child with its own address space inspects itself and is
// inspected by a caller without privileges.
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <uapi/asm/mman.h>
#include <uapi/asm/wait.h>
#include <vexlo/binfmts.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/mm_types.h>
#include <vexlo/namei.h>
#include <vexlo/pid.h>
#include <vexlo/ptrace_access.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <uapi/asm/resource.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/gfp.h>
#include <vexlo/irq.h>
#include <vexlo/completion.h>
#include <vexlo/slab.h>
#include <vexlo/fdtable.h>
#include "internal.h"
#include "proc_ktest_util.h"

extern "C" {
long sys_wait4(int upid, int *stat_addr, int options, struct rusage *ru);
}

namespace {

using namespace proc_ktest_util;

bool mounted;

void mount_proc(ktest *t) { mount_proc_at(t, "/ktpid", &mounted); }

int count_char(const char *s, char c)
{
    int n = 0;
    for (; *s; s++)
        n += *s == c;
    return n;
}

// A child that owns an address space: a mapping holding its arguments and
// environment, a known command name.
struct child_ctx {
    ktest *t;
    void (*body)(child_ctx *c);
    struct mm_struct *mm;
    unsigned long area;
    int pid;
};

constexpr char args_text[] = "prog\0-x\0arg two";  // three arguments
constexpr char env_text[] = "A=1\0B=22";

int child_main(void *arg)
{
    auto *c = static_cast<child_ctx *>(arg);
    struct mm_struct *mm = mm_alloc();
    if (!mm)
        return 1;
    use_mm(mm);
    current->flags &= ~PF_KTHREAD;
    c->mm = mm;
    c->pid = current->pid;
    __set_task_comm(current, "ktchild", false);
    c->area = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    access_remote_vm(mm, c->area, const_cast<char *>(args_text), sizeof(args_text), 1);
    access_remote_vm(mm, c->area + 64, const_cast<char *>(env_text), sizeof(env_text), 1);
    mm->arg_start = c->area;
    mm->arg_end = c->area + sizeof(args_text);
    mm->env_start = c->area + 64;
    mm->env_end = c->area + 64 + sizeof(env_text);
    c->body(c);
    unuse_mm(mm);
    current->active_mm = nullptr;
    tlbmiss_handler_setup_pgd((unsigned long)swapper_pg_dir);
    mm->cpu_vm_mask = 0;
    local_flush_tlb_mm(mm);
    mmdrop(mm);
    mmput(mm);
    do_exit(0);
}

int run_child(ktest *t, void (*body)(child_ctx *))
{
    child_ctx c = {};
    c.t = t;
    c.body = body;
    int pid = kernel_thread(child_main, &c, SIGCHLD);
    KT_EXPECT_TRUE(t, pid > 0);
    if (pid <= 0)
        return pid;
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, status, 0);
    return pid;
}

// Field n (1-based) of a stat line, the command name counted as one field.
const char *stat_field(const char *line, int n)
{
    const char *p = strrchr(line, ')');
    if (!p || n < 3)
        return nullptr;
    p += 2;  // the state
    for (int i = 3; i < n; i++) {
        p = strchr(p, ' ');
        if (!p)
            return nullptr;
        p++;
    }
    return p;
}

void self_files(child_ctx *c)
{
    ktest *t = c->t;
    static char buf[4096], path[64], expect[160];
    char link[32] = {};
    // self names the caller's directory.
    KT_EXPECT_EQ(t, sys_readlink("/ktpid/self", link, sizeof(link)), snprintf(expect, sizeof(expect), "%d", c->pid));
    KT_EXPECT_STREQ(t, link, expect);

    // stat: 52 fields, the name in parentheses, the memory figures.
    snprintf(path, sizeof(path), "/ktpid/%d/stat", c->pid);
    KT_EXPECT_TRUE(t, read_file(path, buf, sizeof(buf)) > 0);
    snprintf(expect, sizeof(expect), "%d (ktchild) R ", c->pid);
    KT_EXPECT_TRUE(t, strncmp(buf, expect, strlen(expect)) == 0);
    KT_EXPECT_EQ(t, count_char(buf, ' '), 51);
    KT_EXPECT_EQ(t, count_char(buf, '\n'), 1);
    KT_EXPECT_EQ(t, simple_strtoul(stat_field(buf, 23), nullptr, 10), c->mm->total_vm * PAGE_SIZE);
    KT_EXPECT_EQ(t, simple_strtoul(stat_field(buf, 48), nullptr, 10), c->mm->arg_start);
    KT_EXPECT_EQ(t, simple_strtol(stat_field(buf, 52), nullptr, 10), 0);

    // status: exact leading lines, the memory block.
    KT_EXPECT_TRUE(t, read_file("/ktpid/self/status", buf, sizeof(buf)) > 0);
    snprintf(expect, sizeof(expect), "Name:\tktchild\nState:\tR (running)\nTgid:\t%d\nNgid:\t0\nPid:\t%d\nPPid:\t",
             c->pid, c->pid);
    KT_EXPECT_TRUE(t, strncmp(buf, expect, strlen(expect)) == 0);
    snprintf(expect, sizeof(expect), "\nVmSize:\t%8lu kB\n", c->mm->total_vm * 4);
    KT_EXPECT_TRUE(t, strstr(buf, expect) != nullptr);
    KT_EXPECT_TRUE(t, strstr(buf, "\nSigPnd:\t00000000000000000000000000000000\n") != nullptr);
    KT_EXPECT_TRUE(t, strstr(buf, "\nCapEff:\t0000003fffffffff\n") != nullptr);
    KT_EXPECT_TRUE(t, strstr(buf, "\nvoluntary_ctxt_switches:\t") != nullptr);

    // statm and maps, byte for byte for the one anonymous area.
    KT_EXPECT_TRUE(t, read_file("/ktpid/self/statm", buf, sizeof(buf)) > 0);
    snprintf(expect, sizeof(expect), "%lu ", c->mm->total_vm);
    KT_EXPECT_TRUE(t, strncmp(buf, expect, strlen(expect)) == 0);
    KT_EXPECT_EQ(t, count_char(buf, ' '), 6);
    KT_EXPECT_TRUE(t, read_file("/ktpid/self/maps", buf, sizeof(buf)) > 0);
    snprintf(expect, sizeof(expect), "%08lx-%08lx rw-p 00000000 00:00 0 \n", c->area, c->area + 2 * PAGE_SIZE);
    KT_EXPECT_STREQ(t, buf, expect);
    KT_EXPECT_TRUE(t, read_file("/ktpid/self/smaps", buf, sizeof(buf)) > 0);
    KT_EXPECT_TRUE(t, strstr(buf, "\nSize:                  8 kB\nRss:                   4 kB\n") != nullptr);
    KT_EXPECT_TRUE(t, strstr(buf, "\nVmFlags: rd wr mr mw me ") != nullptr);

    // cmdline keeps the NUL separators; environ and mem read the memory.
    KT_EXPECT_EQ(t, read_file("/ktpid/self/cmdline", buf, sizeof(buf)), static_cast<long>(sizeof(args_text)));
    KT_EXPECT_MEMEQ(t, buf, args_text, sizeof(args_text));
    KT_EXPECT_EQ(t, read_file("/ktpid/self/environ", buf, sizeof(buf)), static_cast<long>(sizeof(env_text)));
    KT_EXPECT_MEMEQ(t, buf, env_text, sizeof(env_text));
    struct file *mem = filp_open("/ktpid/self/mem", O_RDWR, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(mem));
    if (!IS_ERR(mem)) {
        KT_EXPECT_EQ(t, kernel_read(mem, c->area + 5, buf, 2), 2);
        KT_EXPECT_MEMEQ(t, buf, "-x", 2);
        // An unmapped address reads as an I/O error.
        KT_EXPECT_EQ(t, kernel_read(mem, 0x1000, buf, 4), -EIO);
        filp_close(mem, nullptr);
    }

    // Descriptors: the link names the file, fdinfo its position and flags.
    struct file *f = filp_open("/ktpid/version", O_RDONLY | O_CLOEXEC, 0);
    int fd = get_unused_fd_flags(O_CLOEXEC);
    KT_EXPECT_TRUE(t, fd >= 0 && !IS_ERR(f));
    if (fd >= 0 && !IS_ERR(f)) {
        fd_install(fd, f);
        vfs_llseek(f, 3, SEEK_SET);
        snprintf(path, sizeof(path), "/ktpid/self/fd/%d", fd);
        char target[32] = {};
        KT_EXPECT_EQ(t, sys_readlink(path, target, sizeof(target)), 14);
        KT_EXPECT_STREQ(t, target, "/ktpid/version");
        snprintf(path, sizeof(path), "/ktpid/self/fdinfo/%d", fd);
        KT_EXPECT_TRUE(t, read_file(path, buf, sizeof(buf)) > 0);
        KT_EXPECT_TRUE(t, strncmp(buf, "pos:\t3\nflags:\t02000000\nmnt_id:\t", 31) == 0);
        listing l;
        list_dir("/ktpid/self/fd", &l);
        snprintf(expect, sizeof(expect), "/%d", fd);
        KT_EXPECT_TRUE(t, strncmp(l.names, "/./..", 5) == 0 && strstr(l.names, expect));
        sys_close(fd);
        KT_EXPECT_EQ(t, read_file(path, buf, sizeof(buf)), -ENOENT);
    }
    KT_EXPECT_EQ(t, read_file("/ktpid/self/fd/07", buf, sizeof(buf)), -ENOENT);

    // Namespace link and mount listing.
    char ns[32] = {};
    KT_EXPECT_TRUE(t, sys_readlink("/ktpid/self/ns/mnt", ns, sizeof(ns)) > 0);
    KT_EXPECT_TRUE(t, strncmp(ns, "mnt:[", 5) == 0 && ns[strlen(ns) - 1] == ']');
    KT_EXPECT_TRUE(t, simple_strtoul(ns + 5, nullptr, 10) >= 0xF0000000UL);
    KT_EXPECT_TRUE(t, read_file("/ktpid/self/mountinfo", buf, sizeof(buf)) > 0);
    KT_EXPECT_TRUE(t, strstr(buf, " /ktpid rw,nosuid,nodev,noexec,relatime") != nullptr ||
                          strstr(buf, " /ktpid ") != nullptr);
    // The network view.
    listing l;
    KT_EXPECT_TRUE(t, list_dir("/ktpid/self/net", &l) >= 0);
    KT_EXPECT_STREQ(t, l.names, "/./../arp/dev/pnp/raw/tcp/udp/icmp/igmp/snmp/stat/unix/ptype/route/packet/netlink/netstat/udplite/fib_trie/mcfilter/rt_cache/sockstat/wireless/dev_mcast/netfilter/protocols/fib_triestat/softnet_stat");
    KT_EXPECT_EQ(t, sys_readlink("/ktpid/net", link, sizeof(link)), 8);

    // A thread directory and its listing.
    snprintf(path, sizeof(path), "/ktpid/self/task/%d/comm", c->pid);
    KT_EXPECT_TRUE(t, read_file(path, buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "ktchild\n");
    list_dir("/ktpid/self/task", &l);
    snprintf(expect, sizeof(expect), "/./../%d", c->pid);
    KT_EXPECT_STREQ(t, l.names, expect);
    list_dir("/ktpid/self", &l);
    KT_EXPECT_TRUE(t, strncmp(l.names, "/./../task/fd/fdinfo/ns/net/environ/auxv/status/", 48) == 0);
    KT_EXPECT_TRUE(t, strstr(l.names, "/wchan/oom_score/oom_adj/oom_score_adj") != nullptr);
}

KTEST(procpid, own_files_read_back)
{
    mount_proc(t);
    int pid = run_child(t, self_files);
    // Reaped: its directory is gone, cached or not.
    static char path[32], buf[64];
    snprintf(path, sizeof(path), "/ktpid/%d/status", pid);
    KT_EXPECT_EQ(t, read_file(path, buf, sizeof(buf)), -ENOENT);
    char link[32] = {};
    snprintf(path, sizeof(path), "%d/task/%d", current->tgid, current->pid);
    KT_EXPECT_EQ(t, sys_readlink("/ktpid/thread-self", link, sizeof(link)), static_cast<long>(strlen(path)));
    KT_EXPECT_STREQ(t, link, path);
}

// Writes text to a file at position 0: the byte count or the error.
long write_text(const char *path, const char *text, size_t len)
{
    struct file *f = filp_open(path, O_WRONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    long n = __kernel_write(f, text, len, &pos);
    filp_close(f, nullptr);
    return n;
}

long write_text(const char *path, const char *text) { return write_text(path, text, strlen(text)); }

void small_files(child_ctx *c)
{
    ktest *t = c->t;
    static char buf[16384], expect[160];

    // An environment running into unmapped memory reads up to the hole.
    unsigned long env_start = c->mm->env_start, env_end = c->mm->env_end;
    c->mm->env_start = c->area + 100;
    c->mm->env_end = c->area + 3 * PAGE_SIZE;
    KT_EXPECT_EQ(t, read_file("/ktpid/self/environ", buf, sizeof(buf)), static_cast<long>(2 * PAGE_SIZE - 100));
    c->mm->env_start = env_start;
    c->mm->env_end = env_end;

    // mem: positions set or moved, never from the end; a read running
    // into unmapped memory gives the bytes before it.
    struct file *mem = filp_open("/ktpid/self/mem", O_RDWR, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(mem));
    if (!IS_ERR(mem)) {
        KT_EXPECT_EQ(t, vfs_llseek(mem, static_cast<loff_t>(c->area), SEEK_SET), static_cast<loff_t>(c->area));
        KT_EXPECT_EQ(t, vfs_llseek(mem, 5, SEEK_CUR), static_cast<loff_t>(c->area + 5));
        KT_EXPECT_EQ(t, vfs_llseek(mem, 0, SEEK_END), -EINVAL);
        KT_EXPECT_EQ(t, kernel_read(mem, c->area + 2 * PAGE_SIZE - 6, buf, 16), 6);
        filp_close(mem, nullptr);
    }

    // comm takes the bytes as written, at most 15 of them.
    KT_EXPECT_EQ(t, write_text("/ktpid/self/comm", "foo\n"), 4);
    read_file("/ktpid/self/comm", buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "foo\n\n");
    KT_EXPECT_EQ(t, write_text("/ktpid/self/comm", "abcdefghijklmnopqrst"), 20);
    read_file("/ktpid/self/comm", buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "abcdefghijklmno\n");

    // The two scales of the out-of-memory adjustment.
    struct {
        const char *file, *text;
        long result;
        const char *score_adj, *adj;  // read back afterwards
    } rows[] = {
        {"oom_adj", "-17", 3, "-1000\n", "-17\n"},
        {"oom_adj", "15", 2, "1000\n", "15\n"},
        {"oom_adj", "8", 1, "470\n", "7\n"},
        {"oom_adj", "-18", -EINVAL, "470\n", "7\n"},
        {"oom_adj", "16", -EINVAL, "470\n", "7\n"},
        {"oom_score_adj", "1001", -EINVAL, "470\n", "7\n"},
        {"oom_score_adj", "x", -EINVAL, "470\n", "7\n"},
        {"oom_score_adj", " 0x40\n", 6, "64\n", "1\n"},
        {"oom_score_adj", "-500", 4, "-500\n", "-8\n"},
    };
    static char path[48];
    for (auto &r : rows) {
        snprintf(path, sizeof(path), "/ktpid/self/%s", r.file);
        long res = write_text(path, r.text);
        read_file("/ktpid/self/oom_score_adj", buf, sizeof(buf));
        read_file("/ktpid/self/oom_adj", expect, sizeof(expect));
        if (res != r.result || strcmp(buf, r.score_adj) || strcmp(expect, r.adj))
            ktest_fail(t, __FILE__, __LINE__, "%s <- \"%s\": %ld, reads %s / %s", r.file, r.text, res, buf, expect);
    }
    // Without the resource capability the adjustment cannot go below the
    // minimum that the privileged write above set, and the old scale not
    // below the current value.
    struct cred *cred = prepare_creds();
    cred->cap_effective &= ~(1ull << CAP_SYS_RESOURCE);
    commit_creds(cred);
    KT_EXPECT_EQ(t, write_text("/ktpid/self/oom_score_adj", "-600"), -EACCES);
    KT_EXPECT_EQ(t, write_text("/ktpid/self/oom_score_adj", "-400"), 4);
    KT_EXPECT_EQ(t, write_text("/ktpid/self/oom_score_adj", "-450"), 4);
    KT_EXPECT_EQ(t, write_text("/ktpid/self/oom_adj", "-8"), -EACCES);
    KT_EXPECT_EQ(t, write_text("/ktpid/self/oom_adj", "0"), 1);
    read_file("/ktpid/self/oom_score_adj", buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "0\n");

    // limits: infinity shows as "unlimited"; the priority rows have no unit.
    KT_EXPECT_TRUE(t, read_file("/ktpid/self/limits", buf, sizeof(buf)) > 0);
    snprintf(expect, sizeof(expect), "%-25s %-20s %-20s %-10s\n%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit",
             "Hard Limit", "Units", "Max cpu time", "unlimited", "unlimited", "seconds");
    KT_EXPECT_TRUE(t, strncmp(buf, expect, strlen(expect)) == 0);
    snprintf(expect, sizeof(expect), "\n%-25s %-20lu %-20lu \n", "Max nice priority",
             static_cast<unsigned long>(current->signal->rlim[RLIMIT_NICE].rlim_cur),
             static_cast<unsigned long>(current->signal->rlim[RLIMIT_NICE].rlim_max));
    KT_EXPECT_TRUE(t, strstr(buf, expect) != nullptr);
}

KTEST(procpid, small_files_edges)
{
    mount_proc(t);
    int pid = run_child(t, small_files);
    (void)pid;
}

// Another user, without capabilities, looking at a root process.
struct peek {
    ktest *t;
    int target;
    int unused;
};

int unprivileged_peek(void *arg)
{
    auto *p = static_cast<peek *>(arg);
    ktest *t = p->t;
    struct cred *cred = prepare_creds();
    cred->uid = cred->euid = cred->suid = cred->fsuid = 1000;
    cred->gid = cred->egid = cred->sgid = cred->fsgid = 1000;
    cred->cap_effective = cred->cap_permitted = cred->cap_inheritable = 0;
    commit_creds(cred);
    static char buf[512], path[64], name[16];
    snprintf(path, sizeof(path), "/ktpid/%d/mem", p->target);
    KT_EXPECT_EQ(t, read_file(path, buf, sizeof(buf)), -EACCES);
    snprintf(path, sizeof(path), "/ktpid/%d/environ", p->target);
    KT_EXPECT_EQ(t, read_file(path, buf, sizeof(buf)), -EACCES);
    snprintf(path, sizeof(path), "/ktpid/%d/stat", p->target);
    KT_EXPECT_TRUE(t, read_file(path, buf, sizeof(buf)) > 0);
    snprintf(path, sizeof(path), "/ktpid/%d/cwd", p->target);
    char link[32];
    KT_EXPECT_EQ(t, sys_readlink(path, link, sizeof(link)), -EACCES);
    // Its own files stay open to it.
    KT_EXPECT_TRUE(t, read_file("/ktpid/self/status", buf, sizeof(buf)) > 0);
    KT_EXPECT_TRUE(t, strstr(buf, "\nUid:\t1000\t1000\t1000\t1000\n") != nullptr);
    KT_EXPECT_EQ(t, read_file("/ktpid/kcore", buf, sizeof(buf)), -EACCES);

    // hidepid=2 hides the root process from the listing and from lookup.
    snprintf(name, sizeof(name), "/%d/", p->target);
    listing *l = static_cast<listing *>(kmalloc(sizeof(listing), GFP_KERNEL));
    list_dir("/ktpid", l);
    KT_EXPECT_TRUE(t, strstr(l->names, name) != nullptr);
    proc_ns_opts.hidepid = 2;
    list_dir("/ktpid", l);
    KT_EXPECT_TRUE(t, strstr(l->names, name) == nullptr);
    snprintf(path, sizeof(path), "/ktpid/%d/status", p->target);
    KT_EXPECT_EQ(t, read_file(path, buf, sizeof(buf)), -ENOENT);
    proc_ns_opts.hidepid = 1;
    KT_EXPECT_EQ(t, read_file(path, buf, sizeof(buf)), -EPERM);
    proc_ns_opts.hidepid = 0;
    KT_EXPECT_TRUE(t, read_file(path, buf, sizeof(buf)) > 0);
    kfree(l);
    do_exit(0);
}

struct completion child_ready, child_done;

void hold_body(child_ctx *c)
{
    complete(&child_ready);
    wait_for_completion(&child_done);
}

// A child that stays alive until release_holder; once this returns a
// positive pid, the child's own pid is in c->pid.
int start_holder(ktest *t, child_ctx *c)
{
    init_completion(&child_ready);
    init_completion(&child_done);
    c->t = t;
    c->body = hold_body;
    int holder = kernel_thread(child_main, c, SIGCHLD);
    KT_EXPECT_TRUE(t, holder > 0);
    if (holder > 0)
        wait_for_completion(&child_ready);
    return holder;
}

void release_holder(ktest *t, int holder)
{
    complete(&child_done);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(holder, &status, 0, nullptr), holder);
}

KTEST(procpid, access_rules_for_other_users)
{
    mount_proc(t);
    child_ctx c = {};
    int holder = start_holder(t, &c);
    if (holder <= 0)
        return;
    peek p = {t, c.pid, 0};
    int pid = kernel_thread(unprivileged_peek, &p, SIGCHLD);
    int status = -1;
    KT_EXPECT_EQ(t, sys_wait4(pid, &status, 0, nullptr), pid);
    KT_EXPECT_EQ(t, status, 0);
    release_holder(t, holder);
}

// comm belongs to the thread group: another process cannot rename it.
KTEST(procpid, comm_of_another_process)
{
    mount_proc(t);
    child_ctx c = {};
    int holder = start_holder(t, &c);
    if (holder <= 0)
        return;
    static char path[48], buf[32];
    snprintf(path, sizeof(path), "/ktpid/%d/comm", c.pid);
    KT_EXPECT_EQ(t, write_text(path, "intruder"), -EINVAL);
    read_file(path, buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "ktchild\n");
    release_holder(t, holder);
}

KTEST(procpid, root_lookup_rules)
{
    mount_proc(t);
    static char buf[256];
    KT_EXPECT_EQ(t, read_file("/ktpid/0012/status", buf, sizeof(buf)), -ENOENT);
    KT_EXPECT_EQ(t, read_file("/ktpid/0/status", buf, sizeof(buf)), -ENOENT);
    KT_EXPECT_EQ(t, read_file("/ktpid/4294967296/status", buf, sizeof(buf)), -ENOENT);
    listing l;
    list_dir("/ktpid", &l);
    KT_EXPECT_TRUE(t, strstr(l.names, "/self/thread-self/1/") != nullptr);
    struct kstat st;
    snprintf(buf, sizeof(buf), "/ktpid/%d", current->tgid);
    KT_EXPECT_EQ(t, vfs_stat(buf, &st), 0);
    KT_EXPECT_EQ(t, st.nlink, 7u);
    KT_EXPECT_EQ(t, st.mode, S_IFDIR | 0555u);
}

KTEST(procsys, statistics_files)
{
    mount_proc(t);
    static char buf[4096];
    KT_EXPECT_TRUE(t, read_file("/ktpid/stat", buf, sizeof(buf)) > 0);
    KT_EXPECT_TRUE(t, strncmp(buf, "cpu  ", 5) == 0);
    KT_EXPECT_TRUE(t, strstr(buf, "\ncpu0 ") && strstr(buf, "\nintr ") && strstr(buf, "\nctxt ") &&
                          strstr(buf, "\nbtime ") && strstr(buf, "\nprocesses ") && strstr(buf, "\nsoftirq "));
    const char *intr = strstr(buf, "\nintr ");
    const char *eol = intr ? strchr(intr + 1, '\n') : nullptr;
    int numbers = 0;
    for (const char *p = intr + 1; p && p < eol; p++)
        numbers += *p == ' ';
    KT_EXPECT_EQ(t, numbers, nr_irqs + 1);
    KT_EXPECT_TRUE(t, read_file("/ktpid/loadavg", buf, sizeof(buf)) > 0);
    KT_EXPECT_TRUE(t, strncmp(buf, "0.00 0.00 0.00 ", 15) == 0 || strchr(buf, '/') != nullptr);
    KT_EXPECT_EQ(t, count_char(buf, ' '), 4);
    KT_EXPECT_TRUE(t, read_file("/ktpid/interrupts", buf, sizeof(buf)) > 0);
    KT_EXPECT_TRUE(t, strncmp(buf, "           CPU0", 15) == 0);
    KT_EXPECT_TRUE(t, strstr(buf, "\nERR:          ") != nullptr);
    KT_EXPECT_TRUE(t, read_file("/ktpid/softirqs", buf, sizeof(buf)) > 0);
    KT_EXPECT_TRUE(t, strstr(buf, "\n          HI:") && strstr(buf, "\n         RCU:"));
    KT_EXPECT_TRUE(t, read_file("/ktpid/devices", buf, sizeof(buf)) > 0);
    KT_EXPECT_TRUE(t, strncmp(buf, "Character devices:\n  1 mem\n", 27) == 0);
    KT_EXPECT_TRUE(t, strstr(buf, "\n\nBlock devices:\n") != nullptr);
    KT_EXPECT_TRUE(t, read_file("/ktpid/consoles", buf, sizeof(buf)) > 0);
    KT_EXPECT_TRUE(t, strncmp(buf, "ttyS0                -W- (EC", 28) == 0);
}

KTEST(procsys, kcore_and_page_arrays)
{
    mount_proc(t);
    static char buf[8192];
    struct file *f = filp_open("/ktpid/kcore", O_RDONLY, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        KT_EXPECT_EQ(t, kernel_read(f, 0, buf, 4096), 4096);
        KT_EXPECT_MEMEQ(t, buf, "\177ELF\1\1\1", 7);
        u16 type, machine, phnum;
        memcpy(&type, buf + 16, 2);
        memcpy(&machine, buf + 18, 2);
        memcpy(&phnum, buf + 44, 2);
        KT_EXPECT_EQ(t, type, 4);
        KT_EXPECT_EQ(t, machine, 8);
        KT_EXPECT_TRUE(t, phnum >= 3);
        u32 note_off, note_size;
        memcpy(&note_off, buf + 52 + 4, 4);
        memcpy(&note_size, buf + 52 + 16, 4);
        KT_EXPECT_EQ(t, note_off, 52u + phnum * 32u);
        KT_EXPECT_EQ(t, note_size, 1836u);
        // The task-record note carries nothing of the reader.
        const char *task_note = buf + note_off + 20 + 256 + 20 + 128;
        u32 descsz, ntype;
        memcpy(&descsz, task_note + 4, 4);
        memcpy(&ntype, task_note + 8, 4);
        KT_EXPECT_EQ(t, ntype, 4u);
        KT_EXPECT_EQ(t, descsz, 1392u);
        bool zero = true;
        for (int i = 0; i < 1392; i++)
            zero &= task_note[20 + i] == 0;
        KT_EXPECT_TRUE(t, zero);
        KT_EXPECT_STREQ(t, buf + note_off + 20 + 256 + 20 + 32, "vmvexlo");
        // The first memory byte is the one at the start of the direct map.
        KT_EXPECT_EQ(t, kernel_read(f, 4096, buf, 16), 16);
        KT_EXPECT_MEMEQ(t, buf, reinterpret_cast<const void *>(0x80000000UL), 16);
        filp_close(f, nullptr);
    }
    f = filp_open("/ktpid/kpagecount", O_RDONLY, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        KT_EXPECT_EQ(t, kernel_read(f, 4, buf, 8), -EINVAL);
        KT_EXPECT_EQ(t, kernel_read(f, 0, buf, 16), 16);
        filp_close(f, nullptr);
    }
    // A free page reads as a buddy page.
    struct page *pg = alloc_page(GFP_KERNEL);
    unsigned long pfn = page_to_pfn(pg);
    __free_page(pg);
    f = filp_open("/ktpid/kpageflags", O_RDONLY, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        u64 word = 0;
        KT_EXPECT_EQ(t, kernel_read(f, pfn * 8, reinterpret_cast<char *>(&word), 8), 8);
        KT_EXPECT_TRUE(t, (word & (1ULL << 10)) || (word & (1ULL << 11)) == 0);
        filp_close(f, nullptr);
    }
}

}  // namespace
