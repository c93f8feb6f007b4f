// The start-up sequence: start_kernel, rest_init and process 1's work
// (kernel_init, kernel_init_freeable), and the initcall runner.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/page.h>
#include <vexlo/bootmem.h>
#include <vexlo/bug.h>
#include <vexlo/completion.h>
#include <vexlo/cpumask.h>
#include <vexlo/err.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/initrd.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>
#include <vexlo/list.h>
#include <vexlo/mm.h>
#include <vexlo/moduleparam.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/sprintf.h>
#include <vexlo/cmdline.h>
#include <vexlo/kstrtox.h>
#include "startup.h"

extern "C" {

extern const char vexlo_banner[];

// Library start-up steps (ID allocator, radix tree).
void idr_init_cache(void);
void radix_tree_init(void);

enum system_states system_state = SYSTEM_BOOTING;
bool early_boot_irqs_disabled;
char *saved_command_line;
static char *initcall_command_line;
static char *static_command_line;

// Process 1's program: set by "init=" / "rdinit=" and the unclaimed words.
const char *argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=vexlo", nullptr};
char *execute_command;
char *ramdisk_execute_command;
const char *panic_later, *panic_param;

int initcall_debug;
core_param(initcall_debug, initcall_debug, bool, 0644);

LIST_HEAD(blacklisted_initcalls);

void (*late_time_init)(void);
void (*free_init_pages_eva)(void *begin, void *end);

static DECLARE_COMPLETION(kthreadd_done);

static int kernel_init(void *unused);

// Hook where the test image runs its in-kernel cases (nothing elsewhere).
__weak void ktest_run_at(enum ktest_point point) {}

static noinline void rest_init(void)
{
    rcu_scheduler_starting();
    smpboot_thread_init();
    kernel_thread(kernel_init, nullptr, CLONE_FS);
    int pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
    kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);
    complete(&kthreadd_done);
    init_idle_bootup_task(current);
    schedule_preempt_disabled();
    cpu_startup_entry(CPUHP_ONLINE);
}

// Copies of the command line: one kept for /proc, one rewritten before each
// initcall level, one consumed by the option parser.
static void __init setup_command_line(char *command_line)
{
    size_t blen = strlen(boot_command_line) + 1;
    saved_command_line = static_cast<char *>(__alloc_bootmem(blen, 64, 16u << 20));
    initcall_command_line = static_cast<char *>(__alloc_bootmem(blen, 64, 16u << 20));
    static_command_line =
        static_cast<char *>(__alloc_bootmem(strlen(command_line) + 1, 64, 16u << 20));
    strcpy(saved_command_line, boot_command_line);
    strcpy(static_command_line, command_line);
}

void __init start_kernel(void)
{
    char *command_line;
    char *after_dashes;

    set_task_stack_end_magic(&init_task);
    smp_setup_processor_id();

    local_irq_disable();
    early_boot_irqs_disabled = true;

    unsigned int cpu = smp_processor_id();
    set_cpu_online(cpu, true);
    set_cpu_active(cpu, true);
    set_cpu_present(cpu, true);
    set_cpu_possible(cpu, true);

    printk(KERN_NOTICE "%s", vexlo_banner);
    setup_arch(&command_line);
    mm_cpumask_clear_init();
    setup_command_line(command_line);
    setup_nr_cpu_ids();
    setup_per_cpu_areas();
    smp_prepare_boot_cpu();

    build_all_zonelists(nullptr, nullptr);
    page_alloc_init();

    printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
    parse_early_param();
    after_dashes = parse_args("Booting kernel", static_command_line, __start___param,
                              __stop___param - __start___param, -1, -1, nullptr, &unknown_bootoption);
    if (!IS_ERR_OR_NULL(after_dashes))
        parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, set_init_arg);

    jump_label_init();
    setup_log_buf(0);
    pidhash_init();
    vfs_caches_init_early();
    sort_main_extable();
    trap_init();

    mem_init();
    kmem_cache_init();
    percpu_init_late();
    vmalloc_init();

    sched_init();
    if (!irqs_disabled()) {
        warn_slowpath_fmt(__FILE__, __LINE__, "Interrupts were enabled *very* early, fixing it\n");
        local_irq_disable();
    }
    idr_init_cache();
    rcu_init();
    radix_tree_init();
    early_irq_init();
    init_IRQ();

    tick_init();
    init_timers();
    hrtimers_init();
    softirq_init();
    timekeeping_init();
    time_init();
    sched_clock_postinit();
    call_function_init();
    if (!irqs_disabled())
        warn_slowpath_fmt(__FILE__, __LINE__, "Interrupts were enabled early\n");
    early_boot_irqs_disabled = false;
    local_irq_enable();

    kmem_cache_init_late();
    console_init();
    if (panic_later)
        panic("Too many boot %s vars at `%s'", panic_later, panic_param);

    if (initrd_start && !initrd_below_start_ok &&
        PFN_DOWN(__pa(initrd_start)) < min_low_pfn) {
        printk(KERN_CRIT "initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
               (unsigned long)PFN_DOWN(__pa(initrd_start)), min_low_pfn);
        initrd_start = 0;
    }
    setup_per_cpu_pageset();
    if (late_time_init)
        late_time_init();
    sched_clock_init();
    calibrate_delay();
    pidmap_init();
    anon_vma_init();
    thread_info_cache_init();
    cred_init();
    fork_init();
    proc_caches_init();
    buffer_init();
    key_init();
    vfs_caches_init(totalram_pages);
    signals_init();
    page_writeback_init();
    proc_root_init();
    nsfs_init();

    cpu_data[0].udelay_val = loops_per_jiffy;
    check_bugs32();
    check_wait();  // the idle routine, now that "nowait" has been seen

    rest_init();
}

// Note for do_one_initcall's repair report.
static char msgbuf[64];

static bool initcall_blacklisted(initcall_t fn)
{
    char *fn_name = kasprintf(GFP_MASK_KERNEL, "%pf", (void *)fn);
    if (!fn_name)
        return false;
    blacklist_entry *entry;
    list_for_each_entry(entry, &blacklisted_initcalls, next) {
        if (!strcmp(fn_name, entry->buf)) {
            printk(KERN_DEBUG "initcall %s blacklisted\n", fn_name);
            kfree(fn_name);
            return true;
        }
    }
    kfree(fn_name);
    return false;
}

static int do_one_initcall_debug(initcall_t fn)
{
    printk(KERN_DEBUG "calling  %pF @ %i\n", (void *)fn, task_pid_nr(current));
    s64 calltime = ktime_get();
    int ret = fn();
    s64 delta = ktime_get() - calltime;
    long long duration = (unsigned long long)delta >> 10;
    printk(KERN_DEBUG "initcall %pF returned %d after %lld usecs\n", (void *)fn, ret, duration);
    return ret;
}

int do_one_initcall(initcall_t fn)
{
    int count = preempt_count();
    int ret;

    if (initcall_blacklisted(fn))
        return -EPERM;

    if (initcall_debug)
        ret = do_one_initcall_debug(fn);
    else
        ret = fn();

    msgbuf[0] = 0;
    if (preempt_count() != count) {
        strlcat(msgbuf, "preemption imbalance ", sizeof(msgbuf));
        preempt_count_set(count);
    }
    if (irqs_disabled()) {
        strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
        local_irq_enable();
    }
    if (msgbuf[0])
        warn_slowpath_fmt(__FILE__, __LINE__, "initcall %pF returned with %s\n", (void *)fn, msgbuf);
    return ret;
}

static initcall_t *initcall_levels[] __initdata = {
    __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
    __initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};

static const char *initcall_level_names[] __initdata = {
    "early", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

static void __init do_initcall_level(int level)
{
    strcpy(initcall_command_line, saved_command_line);
    parse_args(initcall_level_names[level], initcall_command_line, __start___param,
               __stop___param - __start___param, level, level, nullptr, &repair_env_string);
    for (initcall_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
        do_one_initcall(*fn);
}

static void __init do_initcalls(void)
{
    for (int level = 0; level < (int)ARRAY_SIZE(initcall_levels) - 1; level++)
        do_initcall_level(level);
}

static void __init do_basic_setup(void)
{
    usermodehelper_init();
    shmem_init();
    driver_init();
    init_irq_proc();
    __usermodehelper_set_disable_depth(0);
    do_initcalls();
}

static void __init do_pre_smp_initcalls(void)
{
    for (initcall_t *fn = __initcall_start; fn < __initcall0_start; fn++)
        do_one_initcall(*fn);
}

static int run_init_process(const char *init_filename)
{
    argv_init[0] = init_filename;
    return kernel_execve(init_filename, argv_init, envp_init);
}

static int try_to_run_init_process(const char *init_filename)
{
    int ret = run_init_process(init_filename);
    if (ret && ret != -ENOENT)
        printk(KERN_ERR "Starting init: %s exists but couldn't execute it (error %d)\n",
               init_filename, ret);
    return ret;
}

void free_initmem(void)
{
    prom_free_prom_memory();
    if (free_init_pages_eva)
        free_init_pages_eva(__init_begin, __init_end);
    else
        free_reserved_area(__init_begin, __init_end, 0xcc, "unused kernel");
}

static noinline void __init kernel_init_freeable(void)
{
    wait_for_completion(&kthreadd_done);
    gfp_allowed_mask = GFP_BITS_MASK;
    set_cpus_allowed_ptr(current, cpu_all_mask);
    cad_pid = task_pid_nr(current);

    smp_prepare_cpus(setup_max_cpus);
    do_pre_smp_initcalls();
    ktest_run_at(KTEST_AT_EARLY);
    smp_init();
    sched_init_smp();
    do_basic_setup();
    ktest_run_at(KTEST_AT_LATE);
    random_int_secret_init();

    if (sys_open("/dev/console", O_RDWR, 0) < 0)
        printk(KERN_ERR "Warning: unable to open an initial console.\n");
    (void)sys_dup(0);
    (void)sys_dup(0);

    if (!ramdisk_execute_command)
        ramdisk_execute_command = const_cast<char *>("/init");
    if (sys_access(ramdisk_execute_command, 0) != 0) {
        ramdisk_execute_command = nullptr;
        prepare_namespace();
    }
    load_default_modules();
}

static int __ref kernel_init(void *unused)
{
    int ret;

    kernel_init_freeable();
    async_synchronize_full();
    free_initmem();
    system_state = SYSTEM_RUNNING;
    flush_delayed_fput();

    /* Another CPU may hold the console and still be printing boot messages
     * this thread logged; printk does not wait for them. Take the console
     * once, which waits for that printer and prints what is left, so that
     * every boot message is out before the first user program writes to
     * the same port. */
    console_lock();
    console_unlock();

    if (ramdisk_execute_command) {
        ret = run_init_process(ramdisk_execute_command);
        if (!ret)
            return 0;
        printk(KERN_ERR "Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
    }
    if (execute_command) {
        ret = run_init_process(execute_command);
        if (!ret)
            return 0;
        panic("Requested init %s failed (error %d).", execute_command, ret);
    }
    if (!try_to_run_init_process("/sbin/init") || !try_to_run_init_process("/etc/init") ||
        !try_to_run_init_process("/bin/init") || !try_to_run_init_process("/bin/sh"))
        return 0;

    panic("No working init found.  Try passing init= option to kernel. "
          "See Vexlo Documentation/init.txt for guidance.");
}

}  // extern "C"
