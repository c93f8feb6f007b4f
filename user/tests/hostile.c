/* Hostile calls and files: kernel and device pointers handed to mount,
 * bad vectors to process_vm_readv/writev, kill(-1) from a shutdown
 * sequence, getrandom early after boot, appends through every write path,
 * and a table of malformed executables run by an unprivileged process.
 * This program is linked low (0x10000), so each of its forks and exits
 * also tears down page tables of the first directory slot; the console
 * check of the runner catches a table left behind. */
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <tap.h>
#include <unistd.h>

#include "elfgen.h"
#include "util.h"

#define NOBODY 65534

static void drop_privileges(void)
{
    if (syscall(__NR_setgid, NOBODY) || syscall(__NR_setuid, NOBODY))
        _exit(100);
}

/* ---- mount options from kernel and device addresses ---- */

static void *const bad_options[] = {(void *)0x80000000, (void *)0xbfc00000, (void *)0x7ffffff0};

/* Mounts with each bad option pointer, in a child (arg non-null: dropped
 * to nobody first, who is refused before the options are read). */
static void mount_bad_options(void *unprivileged)
{
    if (unprivileged)
        drop_privileges();
    for (unsigned i = 0; i < sizeof(bad_options) / sizeof(bad_options[0]); i++) {
        errno = 0;
        if (!fails_with(mount("none", "/mnt/hostile", "ramfs", 0, bad_options[i]), unprivileged ? EPERM : EFAULT))
            _exit(1 + i);
    }
    _exit(0);
}

/* ---- process_vm_readv/writev with unreadable vectors ---- */

static void process_vm_bad_vectors(void *arg)
{
    char buf[16];
    struct iovec iov = {buf, sizeof(buf)};
    int pids[] = {getpid(), getppid(), 32767};
    for (unsigned i = 0; i < 3; i++)
        for (int nr = __NR_process_vm_readv; nr <= __NR_process_vm_writev; nr++) {
            errno = 0;
            if (!fails_with(syscall(nr, pids[i], &iov, 1, (struct iovec *)1, 1, 0), EFAULT))
                _exit(1 + i);
            errno = 0;
            if (!fails_with(syscall(nr, pids[i], (struct iovec *)1, 1, &iov, 1, 0), EFAULT))
                _exit(10 + i);
            errno = 0;
            if (!fails_with(syscall(nr, pids[i], &iov, 1, (struct iovec *)0x80000000, 2, 0), EFAULT))
                _exit(20 + i);
        }
    _exit(0);
}

/* ---- kill(-1): every process but init and the caller ---- */

static int kill_all_with(int sig)
{
    pid_t kids[3];
    for (int i = 0; i < 3; i++) {
        kids[i] = fork();
        if (kids[i] == 0) {
            for (;;)
                pause();
        }
        if (kids[i] < 0)
            return 0;
    }
    sleep_ms(5);
    if (kill(-1, sig) != 0)
        return 0;
    int ok = 1;
    for (int i = 0; i < 3; i++) {
        int status;
        ok = ok && waitpid(kids[i], &status, 0) == kids[i] && WIFSIGNALED(status) && WTERMSIG(status) == sig;
    }
    return ok;
}

static void nothing(void *arg) {}

/* ---- getrandom ---- */

static void getrandom_cases(void)
{
    char buf[16];
    /* Interrupt timing credits the pool within seconds of boot. */
    TAP_IS(getrandom(buf, sizeof(buf), 0), 16, "getrandom_blocking_returns");
    TAP_IS(getrandom(buf, 0, 0), 0, "getrandom_zero_length");
}

/* ---- O_APPEND through every write path ---- */

static int file_is(const char *path, const char *want)
{
    char got[64] = {0};
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, got, sizeof(got) - 1);
    close(fd);
    if (n < 0 || strcmp(got, want))
        tap_diag("%s holds \"%s\", want \"%s\"", path, got, want);
    return n >= 0 && !strcmp(got, want);
}

/* Every path that writes into a file opened with O_APPEND writes at its
 * end whatever the position says; splice and sendfile refuse such a file. */
static int append_paths(int extra_flags)
{
    const char *path = "/tmp/hostile-append";
    unlink(path);
    int fd = open(path, O_CREAT | O_RDWR | O_APPEND | extra_flags, 0644);
    if (fd < 0)
        return 0;
    int step = 0;
    if (write(fd, "ab", 2) != 2)
        goto bad;
    step++;
    lseek(fd, 0, SEEK_SET);
    struct iovec iov[2] = {{"c", 1}, {"d", 1}};
    if (writev(fd, iov, 2) != 2)
        goto bad;
    step++;
    lseek(fd, 0, SEEK_SET);
    if (pwrite64(fd, "e", 1, 0) != 1)
        goto bad;
    step++;
    lseek(fd, 0, SEEK_SET);
    struct iovec one = {"f", 1};
    errno = 0;
    long pw = syscall(__NR_pwritev, fd, &one, 1, 0, 0);
    if (pw < 0 && errno == ENOSYS)
        pw = write(fd, "f", 1); /* where the call is not built yet */
    if (pw != 1)
        goto bad;
    step++;
    int p[2];
    if (pipe(p) || write(p[1], "g", 1) != 1)
        goto bad;
    errno = 0;
    int refused = fails_with(splice(p[0], 0, fd, 0, 1, 0), EINVAL);
    close(p[0]);
    close(p[1]);
    if (!refused)
        goto bad;
    step++;
    int src = open("/tmp/hostile-src", O_CREAT | O_RDWR | O_TRUNC, 0644);
    loff_t off = 0;
    errno = 0;
    if (src < 0 || write(src, "h", 1) != 1 || !fails_with(sendfile64(fd, src, &off, 1), EINVAL))
        goto bad;
    close(src);
    close(fd);
    return file_is(path, "abcdef");
bad:
    tap_diag("append path step %d failed: error %d", step, errno);
    close(fd);
    return 0;
}

/* ---- malformed executables, run by an unprivileged process ---- */

enum { EXITS_42 = 1000 + 42, SEGV = 2000 + SIGSEGV, BUS = 2000 + SIGBUS };

struct exec_case {
    const char *name;
    void (*bend)(struct gen_elf *e, unsigned *size);
    int want; /* an error number, EXITS_42 or SEGV */
};

static void b_valid(struct gen_elf *e, unsigned *size) {}
static void b_truncated(struct gen_elf *e, unsigned *size) { *size = 30; }
static void b_big_endian(struct gen_elf *e, unsigned *size) { e->h.eh.ident[5] = 2; }
static void b_class64(struct gen_elf *e, unsigned *size) { e->h.eh.ident[4] = 2; }
static void b_machine(struct gen_elf *e, unsigned *size) { e->h.eh.machine = 3; }
static void b_type_core(struct gen_elf *e, unsigned *size) { e->h.eh.type = 4; }
static void b_phnum0(struct gen_elf *e, unsigned *size) { e->h.eh.phnum = 0; }
static void b_phnum_huge(struct gen_elf *e, unsigned *size) { e->h.eh.phnum = 0xffff; }
static void b_phnum129(struct gen_elf *e, unsigned *size) { e->h.eh.phnum = 129; }
static void b_phentsize(struct gen_elf *e, unsigned *size) { e->h.eh.phentsize = 28; }
static void b_phoff_past_end(struct gen_elf *e, unsigned *size) { e->h.eh.phoff = 0x10000; }
static void b_phoff_wraps(struct gen_elf *e, unsigned *size) { e->h.eh.phoff = 0xfffffff0; }
static void b_seg_kernel(struct gen_elf *e, unsigned *size)
{
    e->h.ph[0].vaddr = 0x80001000;
    e->h.eh.entry = 0x80001000;
}
static void b_seg_wraps(struct gen_elf *e, unsigned *size) { e->h.ph[0].memsz = 0x7fffffff; }
static void b_seg_past_top(struct gen_elf *e, unsigned *size)
{
    e->h.ph[0].vaddr = 0x7ffff000;
    e->h.ph[0].memsz = 0x2000;
    e->h.eh.entry = 0x7ffff000;
}
static void b_entry_kernel(struct gen_elf *e, unsigned *size) { e->h.eh.entry = 0x80000000; }
static void b_entry_zero(struct gen_elf *e, unsigned *size) { e->h.eh.entry = 0; }
static void b_filesz_over_memsz(struct gen_elf *e, unsigned *size) { e->h.ph[0].memsz = 0x800; }
static void b_offset_incongruent(struct gen_elf *e, unsigned *size) { e->h.ph[0].offset = GEN_CODE_OFF + 4; }
static void b_no_load(struct gen_elf *e, unsigned *size) { e->h.ph[0].type = 4; }
static void b_offset_past_end(struct gen_elf *e, unsigned *size) { e->h.ph[0].offset = 0x100000; }
/* Code at 0x400000 with a data segment above it, given in descending
 * order; and the same program linked at 0x10000. */
static void b_descending(struct gen_elf *e, unsigned *size)
{
    e->h.ph[1] = e->h.ph[0];
    e->h.ph[0].vaddr = e->h.ph[0].paddr = 0x10000000;
    e->h.ph[0].memsz = 0x3000;
    e->h.ph[0].flags = 6;
    e->h.eh.phnum = 2;
}
static void b_low(struct gen_elf *e, unsigned *size)
{
    e->h.ph[0].vaddr = e->h.ph[0].paddr = e->h.eh.entry = 0x10000;
}
static void interp(struct gen_elf *e, const char *path, unsigned len)
{
    struct gen_phdr *p = &e->h.ph[1];
    memset(p, 0, sizeof(*p));
    p->type = GEN_PT_INTERP;
    p->offset = 0x200;
    p->filesz = len;
    memcpy(e->bytes + 0x200, path, len);
    e->h.eh.phnum = 2;
}
static void b_interp_no_nul(struct gen_elf *e, unsigned *size) { interp(e, "/tests/data", 11); }
static void b_interp_missing(struct gen_elf *e, unsigned *size) { interp(e, "/no/such/ld.so", 15); }
static void b_interp_short(struct gen_elf *e, unsigned *size) { interp(e, "/tests/not-a-program", 21); }
static void b_interp_not_elf(struct gen_elf *e, unsigned *size) { interp(e, "/tmp/hx/text", 13); }
static void b_interp_huge(struct gen_elf *e, unsigned *size)
{
    interp(e, "/x", 3);
    e->h.ph[1].filesz = 4097;
}

static const struct exec_case exec_cases[] = {
    {"valid", b_valid, EXITS_42},
    {"truncated_header", b_truncated, ENOEXEC},
    {"big_endian", b_big_endian, ENOEXEC},
    {"class64", b_class64, ENOEXEC},
    {"foreign_machine", b_machine, ENOEXEC},
    {"core_type", b_type_core, ENOEXEC},
    {"zero_headers", b_phnum0, ENOEXEC},
    {"huge_header_count", b_phnum_huge, ENOEXEC},
    {"129_headers", b_phnum129, ENOEXEC},
    {"bad_header_size", b_phentsize, ENOEXEC},
    {"headers_past_end", b_phoff_past_end, ENOEXEC},
    {"header_offset_wraps", b_phoff_wraps, ENOEXEC},
    {"segment_in_kernel", b_seg_kernel, EINVAL},
    {"segment_wraps", b_seg_wraps, EINVAL},
    {"segment_past_user_top", b_seg_past_top, EINVAL},
    {"entry_in_kernel", b_entry_kernel, EINVAL},
    {"filesz_over_memsz", b_filesz_over_memsz, EINVAL},
    {"offset_not_congruent", b_offset_incongruent, EINVAL},
    {"entry_zero", b_entry_zero, SEGV},
    {"no_load_segment", b_no_load, SEGV},
    {"offset_past_end", b_offset_past_end, BUS},
    {"descending_segments", b_descending, EXITS_42},
    {"linked_low", b_low, EXITS_42},
    {"interp_without_nul", b_interp_no_nul, ENOEXEC},
    {"interp_missing", b_interp_missing, ENOENT},
    {"interp_short", b_interp_short, EIO},
    {"interp_not_elf", b_interp_not_elf, ELIBBAD},
    {"interp_path_4097", b_interp_huge, ENOEXEC},
};

struct script_case {
    const char *name;
    const char *text;
    int want;
};

static const struct script_case script_cases[] = {
    {"script_blank_line", "#!   \n", ENOEXEC},
    {"script_missing_interp", "#!/no/such/shell\n", ENOENT},
    {"script_recursive", "#!/tmp/hx/script_recursive\n", ELOOP},
    {"script_line_too_long",
     "#!/tests/script-arg-but-cut-off-after-one-hundred-and-twenty-seven-bytes-"
     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n",
     ENOENT},
};

/* In a child dropped to nobody: exec path; its result as an exit code:
 * the errno when exec failed, else whatever the program did. */
static int run_as_nobody(const char *path)
{
    pid_t pid = fork();
    if (pid == 0) {
        drop_privileges();
        char *argv[] = {(char *)path, 0};
        char *envp[] = {0};
        execve(path, argv, envp);
        _exit(errno);
    }
    int status;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFSIGNALED(status) ? 2000 + WTERMSIG(status) : WEXITSTATUS(status) == 42 ? EXITS_42
                                                                                     : WEXITSTATUS(status);
}

static int exec_table(void)
{
    int failed = 0;
    mkdir("/tmp/hx", 0755);
    /* An interpreter long enough to read a header from, but text. */
    int text = open("/tmp/hx/text", O_CREAT | O_WRONLY | O_TRUNC, 0755);
    for (int i = 0; text >= 0 && i < 8; i++)
        write(text, "not a program, only some words of text\n", 40);
    close(text);
    for (unsigned i = 0; i < sizeof(exec_cases) / sizeof(exec_cases[0]); i++) {
        static struct gen_elf e;
        unsigned size = GEN_FILE_SIZE;
        gen_elf_init(&e, 0x400000);
        exec_cases[i].bend(&e, &size);
        char path[64];
        snprintf(path, sizeof(path), "/tmp/hx/%s", exec_cases[i].name);
        int got = gen_elf_write(&e, path, size) ? -2 : run_as_nobody(path);
        if (got != exec_cases[i].want) {
            tap_diag("exec %s: got %d, want %d", exec_cases[i].name, got, exec_cases[i].want);
            failed++;
        }
    }
    for (unsigned i = 0; i < sizeof(script_cases) / sizeof(script_cases[0]); i++) {
        char path[64];
        snprintf(path, sizeof(path), "/tmp/hx/%s", script_cases[i].name);
        unlink(path);
        int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0755);
        ssize_t len = (ssize_t)strlen(script_cases[i].text);
        int wrote = fd >= 0 && write(fd, script_cases[i].text, len) == len;
        close(fd);
        int got = wrote ? run_as_nobody(path) : -2;
        if (got != script_cases[i].want) {
            tap_diag("exec %s: got %d, want %d", script_cases[i].name, got, script_cases[i].want);
            failed++;
        }
    }
    return failed == 0;
}

/* tmpfs keeps file data only in the page cache: asking for direct I/O is
 * refused at open and by F_SETFL alike rather than quietly cached, and
 * the refused open still leaves the created name behind. */
static int direct_io_refused_on_tmpfs(void)
{
    const char *path = "/tmp/hostile-direct";
    unlink(path);
    errno = 0;
    int fd = open(path, O_CREAT | O_RDWR | O_APPEND | O_DIRECT, 0644);
    int open_refused = fd < 0 && errno == EINVAL;
    if (fd >= 0)
        close(fd);
    struct stat64 st;
    int created = stat64(path, &st) == 0;
    fd = open(path, O_RDWR);
    errno = 0;
    int setfl_refused = fd >= 0 && fcntl(fd, F_SETFL, O_DIRECT) < 0 && errno == EINVAL;
    if (fd >= 0)
        close(fd);
    unlink(path);
    if (!open_refused || !created || !setfl_refused)
        tap_diag("open refused %d, created %d, F_SETFL refused %d", open_refused, created, setfl_refused);
    return open_refused && created && setfl_refused;
}

/* Many runs of the low-linked and the descending programs: the page-table
 * count comes back to where it was. */
static int exec_teardown_frees_tables(void)
{
    long before = meminfo_kb("PageTables:");
    for (int i = 0; i < 40; i++) {
        int low = run_as_nobody("/tmp/hx/linked_low");
        int desc = run_as_nobody("/tmp/hx/descending_segments");
        if (low != EXITS_42 || desc != EXITS_42) {
            tap_diag("run %d: linked low %d, descending %d", i, low, desc);
            return 0;
        }
    }
    long after = meminfo_kb("PageTables:");
    // The counter is folded from per-processor differences in small steps,
    // so the two readings may differ by a few pages each way; a leak of the
    // tables of 80 runs would be far more.
    long drift = after > before ? after - before : before - after;
    if (drift > 64)
        tap_diag("page tables: %ld kB before, %ld kB after", before, after);
    return before >= 0 && drift <= 64;
}

int main(void)
{
    tap_plan("hostile", 10);

    mkdir("/mnt/hostile", 0755);
    tap_is(in_child(mount_bad_options, (void *)1), 0, "mount_bad_options_unprivileged");
    tap_is(in_child(mount_bad_options, 0), 0, "mount_bad_options_fault");
    tap_is(in_child(process_vm_bad_vectors, 0), 0, "process_vm_bad_vectors");

    TAP_OK(append_paths(0), "append_every_write_path");
    TAP_OK(direct_io_refused_on_tmpfs(), "direct_io_refused_on_tmpfs");

    TAP_OK(exec_table(), "malformed_executables");
    TAP_OK(exec_teardown_frees_tables(), "exec_teardown_frees_page_tables");

    getrandom_cases();
    int ok = kill_all_with(SIGTERM) && kill_all_with(SIGKILL);
    TAP_OK(ok && in_child(nothing, 0) == 0, "kill_all_spares_caller_and_init");
    return tap_done();
}
