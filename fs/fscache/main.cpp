// Start-up of the caching layer: its two workqueues and their limits, the
// congestion queues, the cookie slab cache, /proc/fs/fscache, the
// /proc/sys/fscache limits and /sys/kernel/fscache.
#include "internal.h"
#include <vexlo/cpumask.h>
#include <vexlo/init.h>
#include <vexlo/moduleparam.h>
#include <vexlo/proc_fs.h>
#include <vexlo/sched.h>
#include <vexlo/smp.h>
#include <vexlo/sysctl.h>

extern "C" {

unsigned fscache_defer_lookup = 1;
unsigned fscache_defer_create = 1;
unsigned fscache_debug;
component_param("fscache", defer_lookup, fscache_defer_lookup, uint, 0644);
component_param("fscache", defer_create, fscache_defer_create, uint, 0644);
component_param("fscache", debug, fscache_debug, uint, 0644);

struct kobject *fscache_root;
struct workqueue_struct *fscache_object_wq;
struct workqueue_struct *fscache_op_wq;
wait_queue_head_t fscache_object_cong_wait[NR_CPUS];

static unsigned fscache_object_max_active = 4;
static unsigned fscache_op_max_active = 2;
static struct ctl_table_header *fscache_sysctl_header;

int fscache_max_active_sysctl(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                              loff_t *ppos)
{
    auto **wqp = static_cast<struct workqueue_struct **>(table->extra1);
    unsigned *datap = static_cast<unsigned *>(table->data);

    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (ret == 0)
        workqueue_set_max_active(*wqp, static_cast<int>(*datap));
    return ret;
}

static struct ctl_table fscache_sysctls[] = {
    {.procname = "object_max_active", .data = &fscache_object_max_active,
     .maxlen = sizeof(unsigned), .mode = 0644, .proc_handler = fscache_max_active_sysctl,
     .extra1 = &fscache_object_wq},
    {.procname = "operation_max_active", .data = &fscache_op_max_active,
     .maxlen = sizeof(unsigned), .mode = 0644, .proc_handler = fscache_max_active_sysctl,
     .extra1 = &fscache_op_wq},
    {},
};

static struct ctl_table fscache_sysctls_root[] = {
    {.procname = "fscache", .mode = 0555, .child = fscache_sysctls},
    {},
};

int fscache_proc_init(void)
{
    if (!proc_mkdir("fs/fscache", nullptr))
        return -ENOMEM;
    return 0;
}

void fscache_proc_cleanup(void) { remove_proc_entry("fs/fscache", nullptr); }

// The sleep while a cookie's users drain away.
int fscache_wait_atomic_t(atomic_t *)
{
    schedule();
    return 0;
}

int __init fscache_init(void)
{
    unsigned nr_cpus = 0;
    unsigned cpu;
    for_each_possible_cpu(cpu)
        nr_cpus++;
    const unsigned limit = max(512u, 4 * nr_cpus);
    int ret = -ENOMEM;

    fscache_object_max_active = clamp_t(unsigned, nr_cpus, fscache_object_max_active, limit);
    fscache_object_wq = alloc_workqueue("fscache_object", WQ_UNBOUND,
                                        static_cast<int>(fscache_object_max_active));
    if (!fscache_object_wq)
        goto error_object_wq;

    fscache_op_max_active = clamp_t(unsigned, fscache_object_max_active / 2, fscache_op_max_active, limit);
    fscache_op_wq = alloc_workqueue("%s", WQ_UNBOUND, static_cast<int>(fscache_op_max_active),
                                    "fscache_operation");
    if (!fscache_op_wq)
        goto error_op_wq;

    for_each_possible_cpu(cpu)
        init_waitqueue_head(&fscache_object_cong_wait[cpu]);

    ret = fscache_proc_init();
    if (ret < 0)
        goto error_proc;

    ret = -ENOMEM;
    fscache_sysctl_header = register_sysctl_table(fscache_sysctls_root);
    if (!fscache_sysctl_header)
        goto error_sysctl;

    fscache_cookie_jar = kmem_cache_create("fscache_cookie_jar", sizeof(struct fscache_cookie), 0,
                                           0, fscache_cookie_init_once);
    if (!fscache_cookie_jar) {
        pr_notice("FS-Cache: Failed to allocate a cookie jar\n");
        goto error_cookie_jar;
    }

    fscache_root = kobject_create_and_add("fscache", kernel_kobj);
    if (!fscache_root)
        goto error_kobj;

    pr_notice("FS-Cache: Loaded\n");
    return 0;

error_kobj:
    kmem_cache_destroy(fscache_cookie_jar);
    fscache_cookie_jar = nullptr;
error_cookie_jar:
    unregister_sysctl_table(fscache_sysctl_header);
    fscache_sysctl_header = nullptr;
error_sysctl:
    fscache_proc_cleanup();
error_proc:
    destroy_workqueue(fscache_op_wq);
    fscache_op_wq = nullptr;
error_op_wq:
    destroy_workqueue(fscache_object_wq);
    fscache_object_wq = nullptr;
error_object_wq:
    return ret;
}
fs_initcall(fscache_init);

// The layer is built in, so this never runs; it undoes fscache_init.
void fscache_exit(void)
{
    kobject_put(fscache_root);
    kmem_cache_destroy(fscache_cookie_jar);
    unregister_sysctl_table(fscache_sysctl_header);
    fscache_proc_cleanup();
    destroy_workqueue(fscache_op_wq);
    destroy_workqueue(fscache_object_wq);
    pr_notice("FS-Cache: Unloaded\n");
}

}  // extern "C"
