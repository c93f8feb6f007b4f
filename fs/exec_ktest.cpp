// Program execution: the argument area, "#!" scripts and the checks of ELF
// files. A probe format at the head of the registry takes files starting
// with "\177PRB" and records what the loaders handed it. An exec that
// succeeds takes over its thread, so real ELF files run in a child task.
#include <asm/uaccess.h>
#include <uapi/asm/wait.h>
#include <vexlo/binfmts.h>
#include <vexlo/cred.h>
#include <vexlo/fs.h>
#include <vexlo/gfp.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/namei.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" long sys_mkdir(const char *pathname, int mode);
extern "C" long sys_chown(const char *filename, kuid_t user, kgid_t group);
extern "C" long sys_wait4(int upid, int *stat_addr, int options, struct rusage *ru);

namespace {

constexpr int probe_result = -EOWNERDEAD;  // distinct from every exec error

struct probe_record {
    int argc, envc;
    char args[8][160];
    char display[64];
    kgid_t egid;
    unsigned int depth;
};
probe_record probe;

// Reads the NUL-terminated string at pos of the new stack.
unsigned long read_arg(struct binprm *bprm, unsigned long pos, char *out, size_t n)
{
    size_t i = 0;
    for (;; pos++) {
        struct page *pg = exec_stack_page(bprm, pos, 0);
        char c = pg ? static_cast<char *>(page_address(pg))[pos & ~PAGE_MASK] : 0;
        if (i + 1 < n)
            out[i++] = c;
        if (!c)
            break;
    }
    out[i] = 0;
    return pos + 1;
}

int load_probe(struct binprm *bprm)
{
    if (memcmp(bprm->header, "\177PRB", 4))
        return -ENOEXEC;
    probe.argc = bprm->argc;
    probe.envc = bprm->envc;
    unsigned long pos = bprm->arg_pos;
    for (int i = 0; i < bprm->argc + bprm->envc && i < 8; i++)
        pos = read_arg(bprm, pos, probe.args[i], sizeof(probe.args[i]));
    strlcpy(probe.display, bprm->display_name, sizeof(probe.display));
    probe.egid = bprm->new_cred->egid;
    probe.depth = bprm->loader_depth;
    return probe_result;
}

struct binfmt probe_format = {
    .lh = LIST_HEAD_INIT(probe_format.lh), .module = nullptr, .load_program = load_probe,
    .load_library = nullptr, .dump_core = nullptr, .min_dump_size = 0};

long write_bytes(const char *name, const void *data, size_t len, int mode)
{
    long fd = sys_open(name, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0)
        return fd;
    long n = sys_write(fd, static_cast<const char *>(data), len);
    sys_close(fd);
    return n;
}

long write_text(const char *name, const char *text) { return write_bytes(name, text, strlen(text), 0755); }

int run(const char *name, const char *const *argv)
{
    static const char *const envp[] = {"HOME=/", nullptr};
    memset(&probe, 0, sizeof(probe));
    return kernel_execve(name, argv, envp);
}

void setup()
{
    static bool done;
    if (done)
        return;
    done = true;
    sys_mkdir("/xt", 0755);
    write_text("/xt/probe", "\177PRB binary");
    __register_binfmt(&probe_format, 1);
}

}  // namespace

KTEST(exec, arguments_reach_the_new_stack_in_order)
{
    setup();
    static const char *const argv[] = {"probe", "one", "", "three", nullptr};
    KT_EXPECT_EQ(t, run("/xt/probe", argv), probe_result);
    KT_EXPECT_EQ(t, probe.argc, 4);
    KT_EXPECT_EQ(t, probe.envc, 1);
    KT_EXPECT_STREQ(t, probe.args[0], "probe");
    KT_EXPECT_STREQ(t, probe.args[1], "one");
    KT_EXPECT_STREQ(t, probe.args[2], "");
    KT_EXPECT_STREQ(t, probe.args[3], "three");
    KT_EXPECT_STREQ(t, probe.args[4], "HOME=/");
    KT_EXPECT_STREQ(t, probe.display, "/xt/probe");
    // A null vector has no strings.
    memset(&probe, 0, sizeof(probe));
    KT_EXPECT_EQ(t, kernel_execve("/xt/probe", nullptr, nullptr), probe_result);
    KT_EXPECT_EQ(t, probe.argc, 0);
    KT_EXPECT_EQ(t, probe.envc, 0);
}

KTEST(exec, one_string_may_fill_32_pages)
{
    setup();
    struct page *pg = alloc_pages(GFP_KERNEL, 6);  // 256 KB
    KT_EXPECT_TRUE(t, pg != nullptr);
    if (!pg)
        return;
    char *big = static_cast<char *>(page_address(pg));
    memset(big, 'a', MAX_ARG_STRLEN);
    big[MAX_ARG_STRLEN - 1] = 0;  // 131072 bytes with the NUL
    const char *argv[] = {"probe", big, nullptr};
    KT_EXPECT_EQ(t, run("/xt/probe", argv), probe_result);
    KT_EXPECT_EQ(t, probe.argc, 2);
    big[MAX_ARG_STRLEN - 1] = 'a';
    big[MAX_ARG_STRLEN] = 0;  // one byte more
    KT_EXPECT_EQ(t, run("/xt/probe", argv), -E2BIG);
    __free_pages(pg, 6);
}

KTEST(exec, refusals_before_any_loader)
{
    setup();
    static const char *const argv[] = {"x", nullptr};
    KT_EXPECT_EQ(t, run("/xt/none", argv), -ENOENT);
    KT_EXPECT_EQ(t, run("/xt", argv), -EACCES);
    write_bytes("/xt/noexec", "\177PRB", 4, 0644);
    KT_EXPECT_EQ(t, run("/xt/noexec", argv), -EACCES);
    // Printable and unknown: no module request, not executable.
    write_text("/xt/text", "hello world\n");
    KT_EXPECT_EQ(t, run("/xt/text", argv), -ENOEXEC);
    // A file open for writing cannot run.
    long fd = sys_open("/xt/probe", O_WRONLY, 0);
    KT_EXPECT_EQ(t, run("/xt/probe", argv), -ETXTBSY);
    sys_close(fd);
    KT_EXPECT_EQ(t, run("/xt/probe", argv), probe_result);
}

KTEST(exec, set_group_id_needs_group_execute)
{
    setup();
    static const char *const argv[] = {"x", nullptr};
    write_bytes("/xt/sgid", "\177PRB", 4, 0755);
    KT_EXPECT_EQ(t, sys_chown("/xt/sgid", 0, 5), 0);
    KT_EXPECT_EQ(t, sys_chmod("/xt/sgid", 02755), 0);
    KT_EXPECT_EQ(t, run("/xt/sgid", argv), probe_result);
    KT_EXPECT_EQ(t, probe.egid, 5u);
    KT_EXPECT_EQ(t, sys_chmod("/xt/sgid", 02745), 0);  // mandatory-locking mark
    KT_EXPECT_EQ(t, run("/xt/sgid", argv), probe_result);
    KT_EXPECT_EQ(t, probe.egid, 0u);
}

KTEST(exec, scripts_name_their_interpreter)
{
    setup();
    static const char *const argv[] = {"script", "x", "y", nullptr};
    // The rest of the line is one argument, inner blanks included;
    // trailing blanks go.
    write_text("/xt/s1", "#!  /xt/probe  -a  b \t\nbody\n");
    KT_EXPECT_EQ(t, run("/xt/s1", argv), probe_result);
    KT_EXPECT_EQ(t, probe.argc, 5);
    KT_EXPECT_STREQ(t, probe.args[0], "/xt/probe");
    KT_EXPECT_STREQ(t, probe.args[1], "-a  b");
    KT_EXPECT_STREQ(t, probe.args[2], "/xt/s1");
    KT_EXPECT_STREQ(t, probe.args[3], "x");
    KT_EXPECT_STREQ(t, probe.args[4], "y");
    // Without an argument.
    write_text("/xt/s2", "#!/xt/probe\n");
    KT_EXPECT_EQ(t, run("/xt/s2", argv), probe_result);
    KT_EXPECT_EQ(t, probe.argc, 4);
    KT_EXPECT_STREQ(t, probe.args[1], "/xt/s2");
    // Only blanks: not a script, and no other format gets it.
    write_text("/xt/s3", "#!   \n");
    KT_EXPECT_EQ(t, run("/xt/s3", argv), -ENOEXEC);
    // A line longer than the header is cut at byte 127.
    char line[200];
    strcpy(line, "#!/xt/probe ");
    size_t l = strlen(line);
    memset(line + l, 'q', sizeof(line) - l - 2);
    line[sizeof(line) - 2] = '\n';
    line[sizeof(line) - 1] = 0;
    write_text("/xt/s4", line);
    KT_EXPECT_EQ(t, run("/xt/s4", argv), probe_result);
    KT_EXPECT_EQ(t, strlen(probe.args[1]), 127 - l);
    // A missing interpreter.
    write_text("/xt/s5", "#!/xt/nothing\n");
    KT_EXPECT_EQ(t, run("/xt/s5", argv), -ENOENT);
}

KTEST(exec, scripts_nest_five_deep)
{
    setup();
    static const char *const argv[] = {"n", nullptr};
    char name[16], text[32];
    for (int i = 1; i <= 6; i++) {
        snprintf(name, sizeof(name), "/xt/n%d", i);
        if (i == 1)
            snprintf(text, sizeof(text), "#!/xt/probe\n");
        else
            snprintf(text, sizeof(text), "#!/xt/n%d\n", i - 1);
        write_text(name, text);
    }
    KT_EXPECT_EQ(t, run("/xt/n5", argv), probe_result);
    KT_EXPECT_EQ(t, probe.depth, 6u);
    KT_EXPECT_STREQ(t, probe.args[0], "/xt/probe");
    KT_EXPECT_STREQ(t, probe.args[1], "/xt/n1");
    KT_EXPECT_STREQ(t, probe.args[5], "/xt/n5");
    KT_EXPECT_EQ(t, run("/xt/n6", argv), -ELOOP);
}

KTEST(exec, descriptor_names)
{
    setup();
    static const char *const argv[] = {"d", nullptr};
    long dir = sys_open("/xt", O_RDONLY, 0);
    long fd = sys_open("/xt/probe", O_RDONLY, 0);
    KT_EXPECT_EQ(t, do_execveat(fd, getname_kernel(""), argv, nullptr, AT_EMPTY_PATH), probe_result);
    char want[32];
    snprintf(want, sizeof(want), "/dev/fd/%ld", fd);
    KT_EXPECT_STREQ(t, probe.display, want);
    KT_EXPECT_EQ(t, do_execveat(dir, getname_kernel("probe"), argv, nullptr, 0), probe_result);
    snprintf(want, sizeof(want), "/dev/fd/%ld/probe", dir);
    KT_EXPECT_STREQ(t, probe.display, want);
    KT_EXPECT_EQ(t, do_execveat(dir, getname_kernel("/xt/probe"), argv, nullptr, 0), probe_result);
    KT_EXPECT_STREQ(t, probe.display, "/xt/probe");
    KT_EXPECT_EQ(t, do_execveat(fd, getname_kernel(""), argv, nullptr, 0x2), -EINVAL);
    // A script through a close-on-exec descriptor would lose its name.
    long cfd = sys_open("/xt/s2", O_RDONLY | O_CLOEXEC, 0);
    KT_EXPECT_EQ(t, do_execveat(cfd, getname_kernel(""), argv, nullptr, AT_EMPTY_PATH), -ENOENT);
    sys_close(cfd);
    sys_close(fd);
    sys_close(dir);
}

namespace {

struct elf_image {
    u8 b[52 + 130 * 32 + 64];
};

void put16(u8 *p, u16 v) { p[0] = v, p[1] = v >> 8; }
void put32(u8 *p, u32 v) { put16(p, v), put16(p + 2, v >> 16); }

// A fixed-address executable with one loadable segment that covers the
// whole file; its entry, right after the headers, calls exit(code).
size_t make_elf(elf_image &im, int nph, int code = 42)
{
    memset(&im, 0, sizeof(im));
    const u32 text = 52 + nph * 32;
    const u32 len = text + 12;
    memcpy(im.b, "\177ELF\1\1\1", 7);
    put16(im.b + 16, 2);
    put16(im.b + 18, 8);
    put32(im.b + 20, 1);
    put32(im.b + 24, 0x400000 + text);
    put32(im.b + 28, 52);
    put32(im.b + 36, 0x1000);  // o32 ABI field
    put16(im.b + 40, 52);
    put16(im.b + 42, 32);
    put16(im.b + 44, nph);
    for (int i = 0; i < nph; i++) {
        u8 *ph = im.b + 52 + i * 32;
        put32(ph, i == 0 ? 1 : 0x6474e551);
        put32(ph + 8, 0x400000);
        put32(ph + 16, len);
        put32(ph + 20, len);
        put32(ph + 24, 5);
    }
    put32(im.b + text, 0x24040000 | code);  // li a0, code
    put32(im.b + text + 4, 0x24020fa1);     // li v0, 4001 (exit)
    put32(im.b + text + 8, 0x0000000c);     // syscall
    return len;
}

struct child_exec {
    const char *name;
    const char *const *argv;
    int ret;                // what exec returned in the child
    unsigned long flags;    // the child's task flags right after it
};

int exec_child(void *arg)
{
    child_exec *c = static_cast<child_exec *>(arg);
    c->ret = run(c->name, c->argv);
    c->flags = current->flags;
    // A failed exec leaves a kernel thread, which ends with the error as
    // its status; a successful one returns to the new program.
    return c->ret < 0 ? -c->ret : 0;
}

// Runs name in a child task; gives exec's result there, and the wait
// status the child ended with.
int run_in_child(const char *name, const char *const *argv, int *status, unsigned long *flags = nullptr)
{
    child_exec c = {name, argv, 1, 0};
    *status = -1;
    int pid = kernel_thread(exec_child, &c, SIGCHLD);
    if (pid < 0)
        return pid;
    long w = sys_wait4(pid, status, 0, nullptr);
    if (w != pid)
        return (int)w;
    if (flags)
        *flags = c.flags;
    return c.ret;
}

}  // namespace

KTEST(exec, elf_checks_before_the_point_of_no_return)
{
    setup();
    static const char *const argv[] = {"e", nullptr};
    elf_image &im = *static_cast<elf_image *>(kmalloc(sizeof(elf_image), GFP_KERNEL));
    // A file that passes every check replaces the child's program, which
    // exits with 42; a refused one leaves the child as it was.
    const int passed = 0;
    struct {
        const char *what;
        int off, width;
        u32 value;
        int nph;
        int want;
    } cases[] = {
        {"valid", 0, 0, 0, 1, passed},
        {"128 headers", 0, 0, 0, 128, passed},
        {"129 headers", 0, 0, 0, 129, -ENOEXEC},
        {"no headers", 0, 0, 0, 0, -ENOEXEC},
        {"bad magic", 3, 1, 'G', 1, -ENOEXEC},
        {"64-bit class", 4, 1, 2, 1, -ENOEXEC},
        {"relocatable type", 16, 2, 1, 1, -ENOEXEC},
        {"wrong machine", 18, 2, 3, 1, -ENOEXEC},
        {"second ABI", 36, 4, 0x1020, 1, -ENOEXEC},
        {"64-bit FP registers", 36, 4, 0x1200, 1, -ENOEXEC},
        {"n64 ABI", 36, 4, 0x2000, 1, -ENOEXEC},
        {"header entry size", 42, 2, 31, 1, -ENOEXEC},
        {"headers past the end", 28, 4, 0x10000, 1, -ENOEXEC},
    };
    for (auto &c : cases) {
        size_t len = make_elf(im, c.nph ? c.nph : 1);
        if (!c.nph)
            put16(im.b + 44, 0);
        if (c.width == 1)
            im.b[c.off] = c.value;
        else if (c.width == 2)
            put16(im.b + c.off, c.value);
        else if (c.width == 4)
            put32(im.b + c.off, c.value);
        write_bytes("/xt/elf", im.b, len, 0755);
        int status;
        unsigned long flags;
        int r = run_in_child("/xt/elf", argv, &status, &flags);
        if (r != c.want)
            printk("exec: ELF case '%s' gave %d\n", c.what, r);
        KT_EXPECT_EQ(t, r, c.want);
        KT_EXPECT_EQ(t, status, (c.want ? -c.want : 42) << 8);
        // The new program is a user process; a refused exec leaves the
        // kernel thread it was.
        KT_EXPECT_EQ(t, !!(flags & PF_KTHREAD), c.want != 0);
    }
    kfree(&im);
    sys_unlink("/xt/elf");
}

KTEST(exec, elf_interpreter_path)
{
    setup();
    static const char *const argv[] = {"e", nullptr};
    elf_image &im = *static_cast<elf_image *>(kmalloc(sizeof(elf_image), GFP_KERNEL));
    char *buf = static_cast<char *>(kmalloc(8192, GFP_KERNEL));
    // A valid interpreter (it exits with 7, the program with 42), a text
    // file and a short file.
    size_t ilen = make_elf(im, 1, 7);
    memset(buf, 0, 8192);
    memcpy(buf, im.b, ilen);
    write_bytes("/xt/ld.so", buf, 128, 0755);
    write_bytes("/xt/short", buf, 100, 0755);
    memset(buf, 'x', 128);
    write_bytes("/xt/notelf", buf, 128, 0755);
    struct {
        const char *path;
        int size;  // bytes of the interpreter header, the NUL included
        bool nul;
        int want;
    } cases[] = {
        {"/xt/ld.so", 0, true, 0},
        {"/xt/notelf", 0, true, -ELIBBAD},
        {"/xt/short", 0, true, -EIO},
        {"/xt/missing", 0, true, -ENOENT},
        {"/xt/ld.so", 0, false, -ENOEXEC},
        {"/", 1, true, -ENOEXEC},
        {"/xt/ld.so", 4097, true, -ENOEXEC},
        {"/xt/ld.so", 4096, true, 0},
    };
    for (auto &c : cases) {
        make_elf(im, 2);
        u8 *ph = im.b + 52 + 32;
        memset(buf, 0, 8192);
        int size = c.size ? c.size : (int)strlen(c.path) + 1;
        // A long path made of "/" runs before the name.
        int pad = size - (int)strlen(c.path) - 1;
        if (pad > 0) {
            memset(buf + 1024, '/', pad);
            strcpy(buf + 1024 + pad, c.path);
        } else {
            memcpy(buf + 1024, c.path, size);
        }
        if (!c.nul)
            buf[1024 + size - 1] = 'x';
        put32(ph, 3);
        put32(ph + 4, 1024);
        put32(ph + 16, size);
        memcpy(buf, im.b, 52 + 64 + 12);
        write_bytes("/xt/dyn", buf, 1024 + size + 8, 0755);
        int status;
        int r = run_in_child("/xt/dyn", argv, &status);
        if (r != c.want)
            printk("exec: interpreter %s (%d bytes) gave %d\n", c.path, size, r);
        KT_EXPECT_EQ(t, r, c.want);
        // The interpreter runs, not the program.
        KT_EXPECT_EQ(t, status, (c.want ? -c.want : 7) << 8);
    }
    kfree(buf);
    kfree(&im);
    static const char *const names[] = {"/xt/dyn", "/xt/ld.so", "/xt/short", "/xt/notelf", "/xt/text", "/xt/noexec", "/xt/sgid"};
    for (const char *n : names)
        sys_unlink(n);
}
