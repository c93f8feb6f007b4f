/* The core kernel's tunables under /proc/sys: the "kernel", "vm", "fs",
 * "debug" and "dev" directories, each file bound to its owner's variable
 * with a value handler, a mode and bounds. Other components register
 * tables of their own. */
#include <vexlo/aio.h>
#include <vexlo/backing-dev.h>
#include <vexlo/bug.h>
#include <vexlo/cred.h>
#include <vexlo/dcache.h>
#include <vexlo/errno.h>
#include <vexlo/fdtable.h>
#include <vexlo/init.h>
#include <vexlo/kobject.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/mmzone.h>
#include <vexlo/mutex.h>
#include <vexlo/pid.h>
#include <vexlo/pipe_fs_i.h>
#include <vexlo/printk.h>
#include <vexlo/ratelimit.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/sprintf.h>
#include <vexlo/sysctl.h>
#include <vexlo/writeback.h>
#include <vexlo/filelock.h>

extern "C" {

// Variables whose owners declare them in no shared header.
extern unsigned int sysctl_sched_child_runs_first;
extern unsigned int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime, sched_rr_timeslice;
extern int max_lock_depth;
int sched_rt_handler(struct ctl_table *, int, void *, size_t *, loff_t *);
int sched_rr_handler(struct ctl_table *, int, void *, size_t *, loff_t *);
extern int C_A_D;
extern char modprobe_path[256], poweroff_cmd[256];
extern kernel_cap_t usermodehelper_bset, usermodehelper_inheritable;
int proc_cap_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern int dmesg_restrict;
extern int sysctl_stat_interval;
extern int sysctl_protected_symlinks, sysctl_protected_hardlinks;
extern int suid_dumpable;
extern int min_free_kbytes, user_min_free_kbytes, percpu_pagelist_fraction;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern unsigned long files_stat[3];
extern struct inodes_stat_t {
    long nr_inodes, nr_unused, dummy[5];
} inodes_stat;
int percpu_pagelist_fraction_set(int value);
void setup_per_zone_lowmem_reserve(void);
void overcommit_ratio_set(int ratio);
void overcommit_kbytes_set(unsigned long kbytes);
int proc_nr_files(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_nr_inodes(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_nr_dentry(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int pipe_proc_fn(struct ctl_table *table, int write, void *buf, size_t *lenp, loff_t *ppos);
int sysctl_max_threads(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                       loff_t *ppos);
extern int sysctl_drop_caches;
extern int vm_swappiness, sysctl_panic_on_oom, sysctl_oom_kill_allocating_task, sysctl_oom_dump_tasks;
int drop_caches_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                               loff_t *ppos);

// The writeback ratios are kept here, with the files that set them.
int vm_dirty_ratio = 20;
int dirty_background_ratio = 10;

// Whether faults that kill a user program are logged.
int show_unhandled_signals = 1;

/* ---- Handlers of the memory tunables ---- */

int min_free_kbytes_sysctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                   loff_t *ppos)
{
    int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (rc)
        return rc;
    if (write) {
        user_min_free_kbytes = min_free_kbytes;
        setup_per_zone_wmarks();
    }
    return 0;
}

static DEFINE_MUTEX(pcp_batch_high_lock);

int percpu_pagelist_fraction_sysctl_handler(struct ctl_table *table, int write, void *buffer,
                                            size_t *lenp, loff_t *ppos)
{
    // Parsed into a copy so the lists are resized only for a value they accept.
    int value = percpu_pagelist_fraction;
    struct ctl_table t = *table;
    t.data = &value;
    mutex_lock(&pcp_batch_high_lock);
    int rc = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (!rc && write)
        rc = percpu_pagelist_fraction_set(value);
    mutex_unlock(&pcp_batch_high_lock);
    return rc;
}

int lowmem_reserve_ratio_sysctl_handler(struct ctl_table *table, int write, void *buffer,
                                        size_t *lenp, loff_t *ppos)
{
    (void)proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    setup_per_zone_lowmem_reserve();
    return 0;
}

int overcommit_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                             loff_t *ppos)
{
    int ratio = sysctl_overcommit_ratio;
    struct ctl_table t = *table;
    t.data = &ratio;
    int rc = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (!rc && write)
        overcommit_ratio_set(ratio);
    return rc;
}

int overcommit_kbytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                              loff_t *ppos)
{
    unsigned long kbytes = sysctl_overcommit_kbytes;
    struct ctl_table t = *table;
    t.data = &kbytes;
    int rc = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (!rc && write)
        overcommit_kbytes_set(kbytes);
    return rc;
}

/* ---- The tables ---- */

static int zero;
static int one = 1;
static int two = 2;
static int four = 4;
static int minus_one = -1;
static int one_hundred = 100;
static int ten_thousand = 10000;
static int threads_min = 20;
static int threads_max_limit = 0x3FFFFFFF;
static int nr_open_min = 32;
static int nr_open_max = 1073741792; // the largest file table the fd bitmaps can address
static unsigned long one_ul = 1;
static unsigned long dirty_bytes_min = 2 * PAGE_SIZE;

// Read-only limits fixed when the kernel was built.
static int ngroups_max = NGROUPS_MAX;
static int cap_last_cap = CAP_LAST_CAP;

static struct ctl_table usermodehelper_table[] = {
    {.procname = "bset",
     .data = &usermodehelper_bset,
     .maxlen = 2 * sizeof(unsigned long),
     .mode = 0600,
     .proc_handler = proc_cap_handler},
    {.procname = "inheritable",
     .data = &usermodehelper_inheritable,
     .maxlen = 2 * sizeof(unsigned long),
     .mode = 0600,
     .proc_handler = proc_cap_handler},
    {}};

static struct ctl_table kern_table[] = {
    {.procname = "usermodehelper", .mode = 0555, .child = usermodehelper_table},
    {.procname = "sched_child_runs_first",
     .data = &sysctl_sched_child_runs_first,
     .maxlen = sizeof(unsigned int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "sched_rt_period_us",
     .data = &sysctl_sched_rt_period,
     .maxlen = sizeof(unsigned int),
     .mode = 0644,
     .proc_handler = sched_rt_handler},
    {.procname = "sched_rt_runtime_us",
     .data = &sysctl_sched_rt_runtime,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = sched_rt_handler},
    {.procname = "sched_rr_timeslice_ms",
     .data = &sched_rr_timeslice,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = sched_rr_handler},
    {.procname = "max_lock_depth",
     .data = &max_lock_depth,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "panic",
     .data = &panic_timeout,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "tainted", .maxlen = sizeof(long), .mode = 0644, .proc_handler = proc_taint},
    {.procname = "sysctl_writes_strict",
     .data = &sysctl_writes_strict,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &minus_one,
     .extra2 = &one},
    {.procname = "print-fatal-signals",
     .data = &print_fatal_signals,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "ctrl-alt-del",
     .data = &C_A_D,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "hotplug",
     .data = &uevent_helper,
     .maxlen = UEVENT_HELPER_PATH_LEN,
     .mode = 0644,
     .proc_handler = proc_dostring},
    {.procname = "modprobe", .data = modprobe_path, .maxlen = 256, .mode = 0644, .proc_handler = proc_dostring},
    {.procname = "poweroff_cmd", .data = poweroff_cmd, .maxlen = 256, .mode = 0644, .proc_handler = proc_dostring},
    {.procname = "cad_pid", .maxlen = sizeof(int), .mode = 0600, .proc_handler = proc_do_cad_pid},
    {.procname = "threads-max",
     .data = &max_threads,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = sysctl_max_threads,
     .extra1 = &threads_min,
     .extra2 = &threads_max_limit},
    {.procname = "pid_max",
     .data = &pid_max,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &pid_max_min,
     .extra2 = &pid_max_max},
    {.procname = "panic_on_oops",
     .data = &panic_on_oops,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "printk",
     .data = &console_printk,
     .maxlen = 4 * sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "printk_ratelimit",
     .data = &printk_ratelimit_state.interval,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "printk_ratelimit_burst",
     .data = &printk_ratelimit_state.burst,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "printk_delay",
     .data = &printk_delay_msec,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &zero,
     .extra2 = &ten_thousand},
    {.procname = "dmesg_restrict",
     .data = &dmesg_restrict,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax_sysadmin,
     .extra1 = &zero,
     .extra2 = &one},
    {.procname = "kptr_restrict",
     .data = &kptr_restrict,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax_sysadmin,
     .extra1 = &zero,
     .extra2 = &two},
    {.procname = "ngroups_max",
     .data = &ngroups_max,
     .maxlen = sizeof(int),
     .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "cap_last_cap",
     .data = &cap_last_cap,
     .maxlen = sizeof(int),
     .mode = 0444,
     .proc_handler = proc_dointvec},
    {.procname = "randomize_va_space",
     .data = &randomize_va_space,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "panic_on_warn",
     .data = &panic_on_warn,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &zero,
     .extra2 = &one},
    {},
};

extern int page_cluster;

static struct ctl_table vm_table[] = {
    {.procname = "page-cluster",
     .data = &page_cluster,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &zero},
    {.procname = "swappiness",
     .data = &vm_swappiness,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &zero,
     .extra2 = &one_hundred},
    {.procname = "panic_on_oom",
     .data = &sysctl_panic_on_oom,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &zero,
     .extra2 = &two},
    {.procname = "oom_kill_allocating_task",
     .data = &sysctl_oom_kill_allocating_task,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "oom_dump_tasks",
     .data = &sysctl_oom_dump_tasks,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "drop_caches",
     .data = &sysctl_drop_caches,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = drop_caches_sysctl_handler,
     .extra1 = &one,
     .extra2 = &four},
    {.procname = "overcommit_memory",
     .data = &sysctl_overcommit_memory,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &zero,
     .extra2 = &two},
    {.procname = "overcommit_ratio",
     .data = &sysctl_overcommit_ratio,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = overcommit_ratio_handler},
    {.procname = "overcommit_kbytes",
     .data = &sysctl_overcommit_kbytes,
     .maxlen = sizeof(unsigned long),
     .mode = 0644,
     .proc_handler = overcommit_kbytes_handler},
    {.procname = "dirty_background_ratio",
     .data = &dirty_background_ratio,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = dirty_background_ratio_handler,
     .extra1 = &zero,
     .extra2 = &one_hundred},
    {.procname = "dirty_background_bytes",
     .data = &dirty_background_bytes,
     .maxlen = sizeof(unsigned long),
     .mode = 0644,
     .proc_handler = dirty_background_bytes_handler,
     .extra1 = &one_ul},
    {.procname = "dirty_ratio",
     .data = &vm_dirty_ratio,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = dirty_ratio_handler,
     .extra1 = &zero,
     .extra2 = &one_hundred},
    {.procname = "dirty_bytes",
     .data = &vm_dirty_bytes,
     .maxlen = sizeof(unsigned long),
     .mode = 0644,
     .proc_handler = dirty_bytes_handler,
     .extra1 = &dirty_bytes_min},
    {.procname = "dirty_writeback_centisecs",
     .data = &dirty_writeback_interval,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = dirty_writeback_centisecs_handler},
    {.procname = "dirty_expire_centisecs",
     .data = &dirty_expire_interval,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &zero},
    {.procname = "dirtytime_expire_seconds",
     .data = &dirtytime_expire_interval,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = dirtytime_interval_handler,
     .extra1 = &zero},
    {.procname = "nr_pdflush_threads", .mode = 0444, .proc_handler = pdflush_proc_obsolete},
    {.procname = "lowmem_reserve_ratio",
     .data = &sysctl_lowmem_reserve_ratio,
     .maxlen = sizeof(sysctl_lowmem_reserve_ratio),
     .mode = 0644,
     .proc_handler = lowmem_reserve_ratio_sysctl_handler},
    {.procname = "min_free_kbytes",
     .data = &min_free_kbytes,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = min_free_kbytes_sysctl_handler,
     .extra1 = &zero},
    {.procname = "percpu_pagelist_fraction",
     .data = &percpu_pagelist_fraction,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = percpu_pagelist_fraction_sysctl_handler,
     .extra1 = &zero},
    {.procname = "max_map_count",
     .data = &sysctl_max_map_count,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &zero},
    {.procname = "laptop_mode",
     .data = &laptop_mode,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "block_dump",
     .data = &block_dump,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "legacy_va_layout",
     .data = &sysctl_legacy_va_layout,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "stat_interval",
     .data = &sysctl_stat_interval,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "user_reserve_kbytes",
     .data = &sysctl_user_reserve_kbytes,
     .maxlen = sizeof(unsigned long),
     .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    {.procname = "admin_reserve_kbytes",
     .data = &sysctl_admin_reserve_kbytes,
     .maxlen = sizeof(unsigned long),
     .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    {},
};

extern struct ctl_table epoll_table[];
extern int inotify_max_user_instances, inotify_max_user_watches, inotify_max_queued_events;
extern int dir_notify_enable;

static struct ctl_table inotify_table[] = {
    {.procname = "max_user_instances",
     .data = &inotify_max_user_instances,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &zero},
    {.procname = "max_user_watches",
     .data = &inotify_max_user_watches,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &zero},
    {.procname = "max_queued_events",
     .data = &inotify_max_queued_events,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &zero},
    {},
};

static struct ctl_table fs_table[] = {
    {.procname = "inode-nr",
     .data = &inodes_stat,
     .maxlen = 2 * sizeof(long),
     .mode = 0444,
     .proc_handler = proc_nr_inodes},
    {.procname = "inode-state",
     .data = &inodes_stat,
     .maxlen = 7 * sizeof(long),
     .mode = 0444,
     .proc_handler = proc_nr_inodes},
    {.procname = "file-nr",
     .data = files_stat,
     .maxlen = 3 * sizeof(unsigned long),
     .mode = 0444,
     .proc_handler = proc_nr_files},
    {.procname = "file-max",
     .data = &files_stat[2],
     .maxlen = sizeof(unsigned long),
     .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    {.procname = "nr_open",
     .data = &sysctl_nr_open,
     .maxlen = sizeof(unsigned int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &nr_open_min,
     .extra2 = &nr_open_max},
    {.procname = "dentry-state",
     .data = &dentry_stat,
     .maxlen = 6 * sizeof(long),
     .mode = 0444,
     .proc_handler = proc_nr_dentry},
    {.procname = "protected_symlinks",
     .data = &sysctl_protected_symlinks,
     .maxlen = sizeof(int),
     .mode = 0600,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &zero,
     .extra2 = &one},
    {.procname = "protected_hardlinks",
     .data = &sysctl_protected_hardlinks,
     .maxlen = sizeof(int),
     .mode = 0600,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &zero,
     .extra2 = &one},
    {.procname = "suid_dumpable",
     .data = &suid_dumpable,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec_minmax_coredump,
     .extra1 = &zero,
     .extra2 = &two},
    {.procname = "pipe-max-size",
     .data = &pipe_max_size,
     .maxlen = sizeof(unsigned int),
     .mode = 0644,
     .proc_handler = pipe_proc_fn,
     .extra1 = &pipe_min_size},
    {.procname = "epoll", .mode = 0555, .child = epoll_table},
    {.procname = "inotify", .mode = 0555, .child = inotify_table},
    {.procname = "dir-notify-enable",
     .data = &dir_notify_enable,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "leases-enable", .data = &leases_enable, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "lease-break-time",
     .data = &lease_break_time,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "aio-nr", .data = &aio_nr, .maxlen = sizeof(aio_nr), .mode = 0444, .proc_handler = proc_doulongvec_minmax},
    {.procname = "aio-max-nr",
     .data = &aio_max_nr,
     .maxlen = sizeof(aio_max_nr),
     .mode = 0644,
     .proc_handler = proc_doulongvec_minmax},
    {},
};

static struct ctl_table debug_table[] = {
    {.procname = "exception-trace",
     .data = &show_unhandled_signals,
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = proc_dointvec},
    {},
};

static struct ctl_table dev_table[] = {{}};

static struct ctl_table sysctl_base_table[] = {
    {.procname = "kernel", .mode = 0555, .child = kern_table},
    {.procname = "vm", .mode = 0555, .child = vm_table},
    {.procname = "fs", .mode = 0555, .child = fs_table},
    {.procname = "debug", .mode = 0555, .child = debug_table},
    {.procname = "dev", .mode = 0555, .child = dev_table},
    {},
};

int sysctl_init(void)
{
    return register_sysctl_table(sysctl_base_table) ? 0 : -ENOMEM;
}

} // extern "C"
