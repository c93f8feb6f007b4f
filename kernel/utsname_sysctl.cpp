// The identity strings as kernel.ostype, osrelease, version, hostname and
// domainname under /proc/sys. Reads and writes hold the identity record's
// semaphore; the two writable names wake their pollers when changed.
#include <vexlo/init.h>
#include <vexlo/rwsem.h>
#include <vexlo/sysctl.h>
#include <vexlo/utsname.h>

extern "C" struct rw_semaphore uts_sem;

namespace {

struct sysctl_poll hostname_poll = {ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(hostname_poll.wait)};
struct sysctl_poll domainname_poll = {ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(domainname_poll.wait)};

int proc_do_uts_string(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    struct ctl_table uts_table = *table;
    if (write)
        down_write(&uts_sem);
    else
        down_read(&uts_sem);
    int r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
    if (write)
        up_write(&uts_sem);
    else
        up_read(&uts_sem);
    if (write && !r && table->poll)
        proc_sys_poll_notify(table->poll);
    return r;
}

struct ctl_table uts_kern_table[] = {
    {.procname = "ostype", .data = init_uts_ns.name.sysname, .maxlen = sizeof(init_uts_ns.name.sysname),
     .mode = 0444, .proc_handler = proc_do_uts_string},
    {.procname = "osrelease", .data = init_uts_ns.name.release, .maxlen = sizeof(init_uts_ns.name.release),
     .mode = 0444, .proc_handler = proc_do_uts_string},
    {.procname = "version", .data = init_uts_ns.name.version, .maxlen = sizeof(init_uts_ns.name.version),
     .mode = 0444, .proc_handler = proc_do_uts_string},
    {.procname = "hostname", .data = init_uts_ns.name.nodename, .maxlen = sizeof(init_uts_ns.name.nodename),
     .mode = 0644, .proc_handler = proc_do_uts_string, .poll = &hostname_poll},
    {.procname = "domainname", .data = init_uts_ns.name.domainname,
     .maxlen = sizeof(init_uts_ns.name.domainname), .mode = 0644, .proc_handler = proc_do_uts_string,
     .poll = &domainname_poll},
    {},
};

struct ctl_table uts_root_table[] = {
    {.procname = "kernel", .mode = 0555, .child = uts_kern_table},
    {},
};

}  // namespace

extern "C" {

// which: UTS_PROC_HOSTNAME (3) or UTS_PROC_DOMAINNAME (4), the entries' places.
void uts_proc_notify(int which)
{
    struct ctl_table *table = &uts_kern_table[which];
    if (table->poll)
        proc_sys_poll_notify(table->poll);
}

static int __init utsname_sysctl_init(void)
{
    register_sysctl_table(uts_root_table);
    return 0;
}
device_initcall(utsname_sysctl_init);

}  // extern "C"
