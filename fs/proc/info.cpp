/* System-wide text files at the top of /proc: the command line, the
 * version banner, uptime and memory statistics. */
#include <vexlo/init.h>
#include <vexlo/ktime.h>
#include <vexlo/math64.h>
#include <vexlo/mm.h>
#include <vexlo/mmzone.h>
#include <vexlo/seq_file.h>
#include <vexlo/vmstat.h>
#include <vexlo/cpumask.h>
#include "../../kernel/sched/sched.h"
#include "internal.h"

extern "C" {

extern const char vexlo_banner[];

#define SINGLE_FOPS(name, show)                                                          \
    static int name##_open(struct inode *inode, struct file *file)                      \
    {                                                                                    \
        return single_open(file, show, nullptr);                                         \
    }                                                                                    \
    static const struct file_operations name##_fops = {                                  \
        .llseek = seq_lseek, .read = seq_read, .open = name##_open, .release = single_release, \
    }

static int cmdline_proc_show(struct seq_file *m, void *v)
{
    seq_printf(m, "%s\n", saved_command_line);
    return 0;
}
SINGLE_FOPS(cmdline_proc, cmdline_proc_show);

static int version_proc_show(struct seq_file *m, void *v)
{
    seq_puts(m, vexlo_banner);
    return 0;
}
SINGLE_FOPS(version_proc, version_proc_show);

static int uptime_proc_show(struct seq_file *m, void *v)
{
    u64 ns = static_cast<u64>(ktime_to_ns(ktime_get_boottime()));
    u32 rem;
    u64 secs = div_u64_rem(ns, 1000000000U, &rem);
    // Idle ticks of every processor together, each tick 1 ms.
    u64 idle_ticks = 0;
    int i;
    for_each_possible_cpu(i)
        idle_ticks += kernel_cpustat[i].cpustat[CPUTIME_IDLE];
    u32 idle_ms;
    u64 idle_secs = div_u64_rem(idle_ticks, 1000U, &idle_ms);
    seq_printf(m, "%lu.%02lu %lu.%02lu\n", static_cast<unsigned long>(secs),
               static_cast<unsigned long>(rem / 10000000U), static_cast<unsigned long>(idle_secs),
               static_cast<unsigned long>(idle_ms / 10));
    return 0;
}
SINGLE_FOPS(uptime_proc, uptime_proc_show);

static unsigned long page_state(enum zone_stat_item item)
{
    long v = static_cast<long>(global_page_state(item));
    return v < 0 ? 0 : static_cast<unsigned long>(v);
}

static int meminfo_proc_show(struct seq_file *m, void *v)
{
    unsigned long total = totalram_pages, freeram = page_state(NR_FREE_PAGES);
    unsigned long active_anon = page_state(NR_ACTIVE_ANON), inactive_anon = page_state(NR_INACTIVE_ANON);
    unsigned long active_file = page_state(NR_ACTIVE_FILE), inactive_file = page_state(NR_INACTIVE_FILE);
    unsigned long sreclaim = page_state(NR_SLAB_RECLAIMABLE), sunreclaim = page_state(NR_SLAB_UNRECLAIMABLE);
    unsigned long filepages = page_state(NR_FILE_PAGES);
    unsigned long low = 0;
    struct zone *zone;
    for_each_zone(zone)
        low += low_wmark_pages(zone);
    long available = static_cast<long>(freeram) - static_cast<long>(low);
    unsigned long pagecache = active_file + inactive_file;
    available += static_cast<long>(pagecache - min(pagecache / 2, low));
    available += static_cast<long>(sreclaim - min(sreclaim / 2, low));
    if (available < 0)
        available = 0;
#define K(x) ((x) << (PAGE_SHIFT - 10))
    seq_printf(m,
               "MemTotal:       %8lu kB\nMemFree:        %8lu kB\nMemAvailable:   %8lu kB\n"
               "Buffers:        %8lu kB\nCached:         %8lu kB\nSwapCached:     %8lu kB\n"
               "Active:         %8lu kB\nInactive:       %8lu kB\nActive(anon):   %8lu kB\n"
               "Inactive(anon): %8lu kB\nActive(file):   %8lu kB\nInactive(file): %8lu kB\n"
               "Unevictable:    %8lu kB\nMlocked:        %8lu kB\nSwapTotal:      %8lu kB\n"
               "SwapFree:       %8lu kB\nDirty:          %8lu kB\nWriteback:      %8lu kB\n"
               "AnonPages:      %8lu kB\nMapped:         %8lu kB\nShmem:          %8lu kB\n"
               "Slab:           %8lu kB\nSReclaimable:   %8lu kB\nSUnreclaim:     %8lu kB\n"
               "KernelStack:    %8lu kB\nPageTables:     %8lu kB\nNFS_Unstable:   %8lu kB\n"
               "Bounce:         %8lu kB\nWritebackTmp:   %8lu kB\nCommitLimit:    %8lu kB\n"
               "Committed_AS:   %8lu kB\nVmallocTotal:   %8lu kB\nVmallocUsed:    %8lu kB\n"
               "VmallocChunk:   %8lu kB\n",
               K(total), K(freeram), K(static_cast<unsigned long>(available)), 0UL, K(filepages),
               0UL, K(active_anon + active_file), K(inactive_anon + inactive_file), K(active_anon),
               K(inactive_anon), K(active_file), K(inactive_file), K(page_state(NR_UNEVICTABLE)),
               K(page_state(NR_MLOCK)), 0UL, 0UL, K(page_state(NR_FILE_DIRTY)),
               K(page_state(NR_WRITEBACK)), K(page_state(NR_ANON_PAGES)),
               K(page_state(NR_FILE_MAPPED)), K(page_state(NR_SHMEM)), K(sreclaim + sunreclaim),
               K(sreclaim), K(sunreclaim), page_state(NR_KERNEL_STACK) * 8,
               K(page_state(NR_PAGETABLE)), K(page_state(NR_UNSTABLE_NFS)),
               K(page_state(NR_BOUNCE)), K(page_state(NR_WRITEBACK_TEMP)), K(total / 2), 0UL,
               0UL, 0UL, 0UL);
#undef K
    return 0;
}
SINGLE_FOPS(meminfo_proc, meminfo_proc_show);

static int proc_info_files_init(void)
{
    proc_create("cmdline", 0, nullptr, &cmdline_proc_fops);
    proc_create("version", 0, nullptr, &version_proc_fops);
    proc_create("uptime", 0, nullptr, &uptime_proc_fops);
    proc_create("meminfo", 0, nullptr, &meminfo_proc_fops);
    return 0;
}
fs_initcall(proc_info_files_init);

/* Terminal and network directories get their entries from their own
 * subsystems once those register. */
void proc_tty_init(void)
{
    proc_mkdir("tty", nullptr);
    proc_mkdir("tty/ldisc", nullptr);
    proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
}


}  // extern "C"
