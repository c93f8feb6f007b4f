// The identity calls, sysinfo, umask and getcpu; the exception-table
// search and the text-address checks; sysmips argument checks.
#include <asm/uaccess.h>
#include <vexlo/errno.h>
#include <vexlo/fs_struct.h>
#include <vexlo/ktest.h>
#include <vexlo/sched.h>
#include <vexlo/string.h>
#include <vexlo/utsname.h>

extern "C" {
long sys_newuname(struct new_utsname *name);
long sys_uname(struct old_utsname *name);
long sys_olduname(struct oldold_utsname *name);
long sys_sethostname(const char *name, int len);
long sys_sysinfo(struct sysinfo *info);
long sys_umask(int mask);
long sys_getcpu(unsigned int *cpup, unsigned int *nodep, void *unused);
long sys_personality(unsigned int personality);
long mips_sysmips(long cmd, long arg1, long arg2);
long sys_set_thread_area(unsigned long addr);
int core_kernel_text(unsigned long addr);
int core_kernel_data(unsigned long addr);
int __kernel_text_address(unsigned long addr);
extern char _stext[], _etext[], _sdata[], _edata[], __start___ksymtab[];
}

namespace {

KTEST(utsname, names_and_release_override)
{
    static struct new_utsname u;
    KT_EXPECT_EQ(t, sys_newuname(&u), 0);
    KT_EXPECT_STREQ(t, u.sysname, "Vexlo");
    KT_EXPECT_STREQ(t, u.release, "4.1.24");
    KT_EXPECT_STREQ(t, u.machine, "mips");
    static struct oldold_utsname o;
    KT_EXPECT_EQ(t, sys_olduname(&o), 0);
    KT_EXPECT_STREQ(t, o.version, "#1 SMP M");
    KT_EXPECT_EQ(t, sys_uname(nullptr), -EFAULT);
    // A program that asks for a 2.6 release sees one in all three forms.
    unsigned int old = (unsigned int)sys_personality(0xffffffffu);
    sys_personality(old | UNAME26);
    static struct old_utsname ou;
    KT_EXPECT_EQ(t, sys_newuname(&u), 0);
    KT_EXPECT_STREQ(t, u.release, "2.6.61");
    KT_EXPECT_EQ(t, sys_uname(&ou), 0);
    KT_EXPECT_STREQ(t, ou.release, "2.6.61");
    KT_EXPECT_EQ(t, sys_olduname(&o), 0);
    KT_EXPECT_STREQ(t, o.release, "2.6.61");
    KT_EXPECT_EQ(t, sys_personality(old), (long)(old | UNAME26));
    KT_EXPECT_EQ(t, sys_personality(0xffffffffu), (long)old);
}

KTEST(utsname, sethostname_lengths)
{
    char saved[65];
    memcpy(saved, utsname()->nodename, sizeof(saved));
    char name[65];
    memset(name, 'h', sizeof(name));
    KT_EXPECT_EQ(t, sys_sethostname(name, 65), -EINVAL);
    KT_EXPECT_EQ(t, sys_sethostname(name, -1), -EINVAL);
    KT_EXPECT_EQ(t, sys_sethostname(name, 64), 0);
    KT_EXPECT_EQ(t, strlen(utsname()->nodename), 64u);
    KT_EXPECT_EQ(t, sys_sethostname("box", 3), 0);
    KT_EXPECT_STREQ(t, utsname()->nodename, "box");
    KT_EXPECT_EQ(t, sys_sethostname("", 0), 0);
    KT_EXPECT_STREQ(t, utsname()->nodename, "");
    memcpy(utsname()->nodename, saved, sizeof(saved));
}

KTEST(utsname, sysinfo_umask_getcpu)
{
    static struct sysinfo si;
    KT_EXPECT_EQ(t, sys_sysinfo(&si), 0);
    // This board's memory fits in 32 bits of bytes: the unit is 1.
    KT_EXPECT_EQ(t, si.mem_unit, 1u);
    KT_EXPECT_TRUE(t, si.totalram > si.freeram && si.freeram > 0);
    KT_EXPECT_EQ(t, si.totalram % 4096, 0u);
    KT_EXPECT_EQ(t, si.procs, (unsigned)nr_threads);
    int saved = current->fs->umask;
    KT_EXPECT_EQ(t, sys_umask(07777), saved);
    KT_EXPECT_EQ(t, current->fs->umask, 0777);
    KT_EXPECT_EQ(t, sys_umask(saved), 0777);
    unsigned int cpu = 99, node = 99;
    KT_EXPECT_EQ(t, sys_getcpu(&cpu, &node, nullptr), 0);
    KT_EXPECT_EQ(t, cpu, (unsigned)smp_processor_id());
    KT_EXPECT_EQ(t, node, 0u);
}

KTEST(extable, search_and_text_checks)
{
    const struct exception_table_entry *first = __start___ex_table, *last = __stop___ex_table - 1;
    KT_EXPECT_TRUE(t, first <= last);
    // Every entry is found, and the table is in ascending order.
    bool all = true;
    for (const struct exception_table_entry *e = first; e <= last; e++) {
        if (search_exception_tables(e->insn) != e && search_exception_tables(e->insn)->insn != e->insn)
            all = false;
        if (e < last && e[0].insn > e[1].insn)
            all = false;
    }
    KT_EXPECT_TRUE(t, all);
    KT_EXPECT_TRUE(t, search_exception_tables(first->insn - 4) == nullptr || first->insn < 4);
    KT_EXPECT_TRUE(t, search_exception_tables(last->insn + 4) == nullptr ||
                          search_exception_tables(last->insn + 4)->insn == last->insn + 4);
    KT_EXPECT_TRUE(t, core_kernel_text((unsigned long)_stext));
    KT_EXPECT_TRUE(t, core_kernel_text((unsigned long)&core_kernel_text));
    KT_EXPECT_TRUE(t, !core_kernel_text((unsigned long)_etext));
    KT_EXPECT_TRUE(t, __kernel_text_address((unsigned long)&core_kernel_data));
    KT_EXPECT_TRUE(t, core_kernel_data((unsigned long)_sdata));
    KT_EXPECT_TRUE(t, core_kernel_data((unsigned long)__start___ksymtab));
    KT_EXPECT_TRUE(t, core_kernel_data((unsigned long)"read-only"));
    KT_EXPECT_TRUE(t, !core_kernel_data((unsigned long)_edata));
}

KTEST(arch_syscall, sysmips_and_thread_area)
{
    unsigned long flags = task_thread_info(current)->flags;
    KT_EXPECT_EQ(t, mips_sysmips(7, 4, 0), -EINVAL);
    KT_EXPECT_EQ(t, mips_sysmips(7, 1, 0), 0);
    KT_EXPECT_TRUE(t, test_bit(TIF_FIXADE, &task_thread_info(current)->flags));
    KT_EXPECT_TRUE(t, !test_bit(TIF_LOGADE, &task_thread_info(current)->flags));
    KT_EXPECT_EQ(t, mips_sysmips(7, 0, 0), 0);
    KT_EXPECT_TRUE(t, !test_bit(TIF_FIXADE, &task_thread_info(current)->flags));
    static u32 word = 3;
    KT_EXPECT_EQ(t, mips_sysmips(2001, (long)((char *)&word + 2), 5), -EINVAL);
    KT_EXPECT_EQ(t, word, 3u);
    KT_EXPECT_EQ(t, mips_sysmips(12345, 0, 0), -EINVAL);
    task_thread_info(current)->flags = flags;
    unsigned long tp = task_thread_info(current)->tp_value;
    KT_EXPECT_EQ(t, sys_set_thread_area(0x1234), 0);
    KT_EXPECT_EQ(t, task_thread_info(current)->tp_value, 0x1234u);
    task_thread_info(current)->tp_value = tp;
}

}  // namespace

extern "C" {
long sys_mkdir(const char *pathname, int mode);
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
long sys_open(const char *filename, int flags, int mode);
long sys_read(unsigned int fd, char *buf, size_t count);
long sys_write(unsigned int fd, const char *buf, size_t count);
long sys_close(unsigned int fd);
}

namespace {

const char *uts_file(const char *name)
{
    static char buf[80];
    char path[64];
    memset(buf, 0, sizeof(buf));
    strscpy(path, "/ktuts/sys/kernel/", sizeof(path));
    strlcat(path, name, sizeof(path));
    long fd = sys_open(path, 0, 0);
    if (fd < 0)
        return "(open failed)";
    sys_read(fd, buf, sizeof(buf) - 1);
    sys_close(fd);
    return buf;
}

}  // namespace

// The identity strings under /proc/sys/kernel; a write to hostname stops
// at the newline and is what uname reports. /proc/execdomains has one line.
KTEST(utsname, sysctl_files)
{
    sys_mkdir("/ktuts", 0555);
    KT_EXPECT_EQ(t, sys_mount("proc", "/ktuts", "proc", 0, nullptr), 0);
    KT_EXPECT_STREQ(t, uts_file("ostype"), "Vexlo\n");
    KT_EXPECT_STREQ(t, uts_file("osrelease"), "4.1.24\n");
    KT_EXPECT_STREQ(t, uts_file("domainname"), "(none)\n");
    char saved[65];
    strscpy(saved, utsname()->nodename, sizeof(saved));
    long fd = sys_open("/ktuts/sys/kernel/hostname", 1 /* O_WRONLY */, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_write(fd, "box\n", 4), 4);
    sys_close(fd);
    KT_EXPECT_STREQ(t, uts_file("hostname"), "box\n");
    struct new_utsname u;
    KT_EXPECT_EQ(t, sys_newuname(&u), 0);
    KT_EXPECT_STREQ(t, u.nodename, "box");
    KT_EXPECT_EQ(t, sys_sethostname(saved, (int)strlen(saved)), 0);
    // The one execution domain.
    char buf[64] = {};
    fd = sys_open("/ktuts/execdomains", 0, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    if (fd >= 0) {
        sys_read(fd, buf, sizeof(buf) - 1);
        sys_close(fd);
    }
    KT_EXPECT_STREQ(t, buf, "0-0\tVexlo           \t[kernel]\n");
}
