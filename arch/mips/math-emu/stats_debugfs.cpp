/* The emulator's counters in debugfs: mips/fpuemustats/NAME, one read-only
 * file per counter, each showing the sum over the online processors. */
#include <asm/fpu_emulator.h>
#include <vexlo/cpumask.h>
#include <vexlo/debugfs.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/seq_file.h>

extern "C" struct dentry *mips_debugfs_dir;

/* Sum of one counter (data: its offset in the record) over the online
 * processors. The processors update theirs without locks, so a reader may
 * see a slightly stale total. */
extern "C" int fpuemu_stat_get(void *data, u64 *val)
{
    const u32 off = (u32)(unsigned long)data;
    u64 sum = 0;
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if (cpu >= FPU_EMU_NR_CPUS)
            break;
        sum += *(const volatile u32 *)((const char *)&fpuemustats[cpu] + off);
    }
    *val = sum;
    return 0;
}

static int fpuemu_stat_show(struct seq_file *m, void *v)
{
    u64 val;
    int err = fpuemu_stat_get(m->private_, &val);
    if (err)
        return err;
    seq_printf(m, "%llu\n", (unsigned long long)val);
    return 0;
}

extern "C" int fops_fpuemu_stat_open(struct inode *inode, struct file *file)
{
    return single_open(file, fpuemu_stat_show, inode->i_private);
}

static const struct file_operations fops_fpuemu_stat = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fops_fpuemu_stat_open,
    .release = single_release,
};

extern "C" int __init debugfs_fpuemu(void)
{
    if (!mips_debugfs_dir)
        return -ENODEV;
    struct dentry *dir = debugfs_create_dir("fpuemustats", mips_debugfs_dir);
    if (IS_ERR_OR_NULL(dir))
        return -ENOMEM;
    for (const fpuemu_stat_name &s : fpuemu_stat_names) {
        struct dentry *f = debugfs_create_file(s.name, S_IRUGO, dir, (void *)(unsigned long)s.offset,
                                               &fops_fpuemu_stat);
        if (IS_ERR_OR_NULL(f))
            return -ENOMEM;
    }
    return 0;
}
device_initcall(debugfs_fpuemu);
