// The namespace bundle: every task shares the initial bundle except that
// a task may have a private mount namespace.
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/nsproxy.h>
#include <vexlo/pid.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

extern "C" {

struct nsproxy init_nsproxy = {
    .count = ATOMIC_INIT(1),
    .uts_ns = nullptr,
    .ipc_ns = nullptr,
    .mnt_ns = nullptr,
    .pid_ns_for_children = &init_pid_ns,
    .net_ns = nullptr,
};

static struct kmem_cache *nsproxy_cachep;

void free_nsproxy(struct nsproxy *ns)
{
    // A private mount namespace is released with the mount layer's own
    // reference once mount namespaces can be copied.
    kmem_cache_free(nsproxy_cachep, ns);
}

void switch_task_namespaces(struct task_struct *p, struct nsproxy *nw)
{
    task_lock(p);
    struct nsproxy *ns = p->nsproxy;
    p->nsproxy = nw;
    task_unlock(p);
    if (ns && atomic_dec_and_test(&ns->count) && ns != &init_nsproxy)
        free_nsproxy(ns);
}

void exit_task_namespaces(struct task_struct *p) { switch_task_namespaces(p, nullptr); }

// Only the initial host-name, IPC, pid and network namespaces exist, and
// the mount layer cannot copy a namespace yet: asking for any new one is
// refused after the capability check.
static int check_new_namespaces(unsigned long flags)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if ((flags & (CLONE_NEWIPC | CLONE_SYSVSEM)) == (CLONE_NEWIPC | CLONE_SYSVSEM))
        return -EINVAL;
    return -EINVAL;
}

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
    struct nsproxy *old_ns = tsk->nsproxy;
    if (!(flags & CLONE_NAMESPACES)) {
        if (old_ns)
            atomic_inc(&old_ns->count);
        return 0;
    }
    return check_new_namespaces(flags);
}

int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp)
{
    *new_nsp = nullptr;
    if (!(unshare_flags & CLONE_NAMESPACES))
        return 0;
    return check_new_namespaces(unshare_flags);
}

void nsproxy_cache_init(void)
{
    nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 4, SLAB_PANIC, nullptr);
}

long sys_personality(unsigned int personality)
{
    unsigned int old = current->personality;
    if (personality != 0xffffffffu)
        current->personality = personality;
    return (long)old;
}

}  // extern "C"
