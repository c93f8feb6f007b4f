// The System V limits under /proc/sys/kernel: each entry is redirected to
// the caller's namespace and handed to the generic value handlers.
#include <vexlo/init.h>
#include <vexlo/ipc.h>
#include <vexlo/printk.h>
#include <vexlo/sysctl.h>

#include "ns_sysctl.h"

namespace {

int zero = 0;
int one = 1;
int int_max = 0x7fffffff;

bool auto_msgmni_warned;

}  // namespace

extern "C" {

// The entry's data moved to the same field of the caller's namespace.
struct ctl_table ipc_ns_ctl_table(struct ctl_table *table)
{
    struct ctl_table t = *table;
    char *field = static_cast<char *>(table->data);
    char *base = reinterpret_cast<char *>(&init_ipc_ns);
    t.data = reinterpret_cast<char *>(current_ipc_ns()) + (field - base);
    return t;
}

int proc_ipc_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    struct ctl_table t = ipc_ns_ctl_table(table);
    return proc_dointvec(&t, write, buffer, lenp, ppos);
}

int proc_ipc_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    struct ctl_table t = ipc_ns_ctl_table(table);
    return proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
}

int proc_ipc_doulongvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    struct ctl_table t = ipc_ns_ctl_table(table);
    return proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
}

// Reads destroy the orphans too: whatever set shm_rmid_forced, the rule
// holds from the first look at it.
int proc_ipc_dointvec_minmax_orphans(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                     loff_t *ppos)
{
    struct ipc_namespace *ns = current_ipc_ns();
    int err = proc_ipc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (err < 0)
        return err;
    if (ns->shm_rmid_forced)
        shm_destroy_orphaned(ns);
    return err;
}

// Queue counts no longer follow memory: the value reads 0 and writes are
// accepted and ignored.
int proc_ipc_auto_msgmni(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int dummy = 0;
    struct ctl_table t = *table;
    t.data = &dummy;
    if (write && !auto_msgmni_warned) {
        auto_msgmni_warned = true;
        pr_info("writing to auto_msgmni has no effect\n");
    }
    return proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
}

static struct ctl_table ipc_kern_table[] = {
    {.procname = "shmmax", .data = &init_ipc_ns.shm_ctlmax, .maxlen = sizeof(init_ipc_ns.shm_ctlmax),
     .mode = 0644, .proc_handler = proc_ipc_doulongvec_minmax},
    {.procname = "shmall", .data = &init_ipc_ns.shm_ctlall, .maxlen = sizeof(init_ipc_ns.shm_ctlall),
     .mode = 0644, .proc_handler = proc_ipc_doulongvec_minmax},
    {.procname = "shmmni", .data = &init_ipc_ns.shm_ctlmni, .maxlen = sizeof(init_ipc_ns.shm_ctlmni),
     .mode = 0644, .proc_handler = proc_ipc_dointvec},
    {.procname = "shm_rmid_forced", .data = &init_ipc_ns.shm_rmid_forced,
     .maxlen = sizeof(init_ipc_ns.shm_rmid_forced), .mode = 0644,
     .proc_handler = proc_ipc_dointvec_minmax_orphans, .extra1 = &zero, .extra2 = &one},
    {.procname = "msgmax", .data = &init_ipc_ns.msg_ctlmax, .maxlen = sizeof(init_ipc_ns.msg_ctlmax),
     .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max},
    {.procname = "msgmni", .data = &init_ipc_ns.msg_ctlmni, .maxlen = sizeof(init_ipc_ns.msg_ctlmni),
     .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max},
    {.procname = "auto_msgmni", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_ipc_auto_msgmni, .extra1 = &zero, .extra2 = &one},
    {.procname = "msgmnb", .data = &init_ipc_ns.msg_ctlmnb, .maxlen = sizeof(init_ipc_ns.msg_ctlmnb),
     .mode = 0644, .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max},
    {.procname = "sem", .data = &init_ipc_ns.sem_ctls, .maxlen = 4 * sizeof(int), .mode = 0644,
     .proc_handler = proc_ipc_dointvec},
    {},
};

static struct ctl_table ipc_root_table[] = {
    {.procname = "kernel", .mode = 0555, .child = ipc_kern_table},
    {},
};

static int __init ipc_sysctl_init(void)
{
    register_sysctl_table(ipc_root_table);
    return 0;
}
device_initcall(ipc_sysctl_init);

}  // extern "C"
