// In-kernel cases of the counter folding and the /proc statistics files.
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/irqflags.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/namei.h>
#include <vexlo/notifier.h>
#include <vexlo/seq_file.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>
#include <vexlo/vmstat.h>

extern "C" {
long sys_mkdir(const char *pathname, int mode);
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
int refresh_cpu_vm_stats(void);
extern struct raw_notifier_head proc_cpuinfo_chain;
int register_proc_cpuinfo_notifier(struct notifier_block *nb);
}

namespace {

char buf[16384];

long read_file(const char *path)
{
    struct file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    long total = 0;
    for (;;) {
        int n = kernel_read(f, total, buf + total, sizeof(buf) - 1 - total);
        if (n <= 0)
            break;
        total += n;
    }
    buf[total] = 0;
    filp_close(f, nullptr);
    return total;
}

int count_lines(const char *s)
{
    int n = 0;
    for (; *s; s++)
        n += *s == '\n';
    return n;
}

}  // namespace

KTEST(vmstat, refresh_folds_this_processors_differentials)
{
    struct zone *zone = &contig_page_data.node_zones[ZONE_NORMAL];
    unsigned long flags;
    local_irq_save(flags);
    refresh_cpu_vm_stats();
    long before = atomic_read(&zone->vm_stat[NR_BOUNCE]);
    long global_before = atomic_read(&vm_stat[NR_BOUNCE]);
    __mod_zone_page_state(zone, NR_BOUNCE, 1);  // below the threshold: stays per-CPU
    KT_EXPECT_EQ(t, this_cpu_ptr(zone->pageset)->vm_stat_diff[NR_BOUNCE], 1);
    KT_EXPECT_EQ(t, atomic_read(&zone->vm_stat[NR_BOUNCE]), before);
    KT_EXPECT_TRUE(t, refresh_cpu_vm_stats() >= 1);
    KT_EXPECT_EQ(t, this_cpu_ptr(zone->pageset)->vm_stat_diff[NR_BOUNCE], 0);
    KT_EXPECT_EQ(t, atomic_read(&zone->vm_stat[NR_BOUNCE]), before + 1);
    KT_EXPECT_EQ(t, atomic_read(&vm_stat[NR_BOUNCE]), global_before + 1);
    __mod_zone_page_state(zone, NR_BOUNCE, -1);
    refresh_cpu_vm_stats();
    KT_EXPECT_EQ(t, atomic_read(&zone->vm_stat[NR_BOUNCE]), before);
    local_irq_restore(flags);
}

namespace {
struct cpuinfo_args {
    struct seq_file *m;
    unsigned long n;
};
int cpuinfo_extra(struct notifier_block *nb, unsigned long action, void *data)
{
    auto *a = static_cast<cpuinfo_args *>(data);
    seq_printf(a->m, "ktest extra\t\t: %lu\n", a->n);
    return 0;
}
}  // namespace

KTEST(vmstat, proc_files)
{
    sys_mkdir("/ktvmproc", 0555);
    KT_EXPECT_EQ(t, sys_mount("proc", "/ktvmproc", "proc", 0, nullptr), 0);

    KT_EXPECT_TRUE(t, read_file("/ktvmproc/vmstat") > 0);
    KT_EXPECT_EQ(t, count_lines(buf), 74);
    KT_EXPECT_EQ(t, strncmp(buf, "nr_free_pages ", 14), 0);
    KT_EXPECT_TRUE(t, strstr(buf, "\nnr_dirty_threshold ") != nullptr);
    KT_EXPECT_TRUE(t, strstr(buf, "\npgpgin ") != nullptr);
    KT_EXPECT_TRUE(t, strstr(buf, "\nunevictable_pgs_stranded ") != nullptr);

    KT_EXPECT_TRUE(t, read_file("/ktvmproc/zoneinfo") > 0);
    KT_EXPECT_EQ(t, strncmp(buf, "Node 0, zone   Normal\n  pages free     ", 39), 0);
    KT_EXPECT_TRUE(t, strstr(buf, "\n    nr_free_cma  0") != nullptr);
    KT_EXPECT_TRUE(t, strstr(buf, ")\n  pagesets\n    cpu: 0\n              count: ") != nullptr);
    KT_EXPECT_TRUE(t, strstr(buf, "\n  all_unreclaimable: ") != nullptr);

    KT_EXPECT_TRUE(t, read_file("/ktvmproc/buddyinfo") > 0);
    KT_EXPECT_EQ(t, strncmp(buf, "Node 0, zone   Normal ", 22), 0);
    KT_EXPECT_EQ(t, count_lines(buf), 1);

    // A 1-byte vmalloc: one mapped page and the guard page.
    void *one = vmalloc(1);
    KT_EXPECT_TRUE(t, read_file("/ktvmproc/vmallocinfo") > 0);
    KT_EXPECT_TRUE(t, strstr(buf, "    8192 ") != nullptr);
    KT_EXPECT_TRUE(t, strstr(buf, " pages=1 vmalloc\n") != nullptr);
    vfree(one);

    // Registered parts add lines to each processor's block of /proc/cpuinfo.
    struct notifier_block nb = {.notifier_call = cpuinfo_extra};
    register_proc_cpuinfo_notifier(&nb);
    KT_EXPECT_TRUE(t, read_file("/ktvmproc/cpuinfo") > 0);
    KT_EXPECT_TRUE(t, strstr(buf, "not available\nktest extra\t\t: 0\n\n") != nullptr);
    raw_notifier_chain_unregister(&proc_cpuinfo_chain, &nb);

    KT_EXPECT_TRUE(t, read_file("/ktvmproc/pagetypeinfo") > 0);
    KT_EXPECT_EQ(t, strncmp(buf, "Page block order: 10\nPages per block:  1024\n\n", 45), 0);
    KT_EXPECT_TRUE(t, strstr(buf, "Node    0, zone   Normal, type      Movable ") != nullptr);
    KT_EXPECT_TRUE(t, strstr(buf, "\nNumber of blocks type     Unmovable  Reclaimable      Movable      Reserve \n") !=
                          nullptr);
}
