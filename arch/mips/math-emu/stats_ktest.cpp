// The emulator's counters as debugfs shows them: one read-only file per
// counter under mips/fpuemustats, each the sum over the processors.
#include <asm/fpu_emulator.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" long sys_mkdir(const char *pathname, int mode);
extern "C" long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags,
                          void *data);

namespace {

const char *read_stat(const char *name)
{
    static char buf[32];
    char path[80];
    snprintf(path, sizeof(path), "/ktfpu/mips/fpuemustats/%s", name);
    buf[0] = 0;
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return "(no file)";
    long n = sys_read(fd, buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = 0;
    sys_close(fd);
    return buf;
}

}  // namespace

KTEST(fpuemu, debugfs_statistics)
{
    sys_mkdir("/ktfpu", 0755);
    KT_EXPECT_EQ(t, sys_mount("debugfs", "/ktfpu", "debugfs", 0, nullptr), 0);

    // Every counter has its file, read-only, in the record's order of names.
    for (const fpuemu_stat_name &s : fpuemu_stat_names) {
        char path[80];
        snprintf(path, sizeof(path), "/ktfpu/mips/fpuemustats/%s", s.name);
        struct path p;
        int err = kern_path(path, LOOKUP_FOLLOW, &p);
        KT_EXPECT_EQ(t, err, 0);
        if (err)
            continue;
        KT_EXPECT_EQ(t, p.dentry->d_inode->i_mode, S_IFREG | 0444);
        path_put(&p);
    }
    KT_EXPECT_STREQ(t, fpuemu_stat_names[11].name, "ds_emul");

    // A file shows the sum of both processors' counts.
    mips_fpu_emulator_stats saved[FPU_EMU_NR_CPUS];
    memcpy(saved, fpuemustats, sizeof(saved));
    fpuemustats[0].ieee754_overflow = 40;
    fpuemustats[1].ieee754_overflow = 2;
    fpuemustats[0].cp1xops = 0xffffffffu;
    fpuemustats[1].cp1xops = 1;
    KT_EXPECT_STREQ(t, read_stat("ieee754_overflow"), "42\n");
    KT_EXPECT_STREQ(t, read_stat("cp1xops"), "4294967296\n");  // summed as 64 bits
    memcpy(fpuemustats, saved, sizeof(saved));

    long fd = sys_open("/ktfpu/mips/fpuemustats/emulated", O_WRONLY, 0);
    KT_EXPECT_TRUE(t, fd < 0 || sys_write(fd, "0", 1) < 0);
    if (fd >= 0)
        sys_close(fd);

    struct path root;
    if (kern_path("/ktfpu", LOOKUP_FOLLOW, &root) == 0) {
        do_umount_path(&root, 0);
        path_put(&root);
    }
}
