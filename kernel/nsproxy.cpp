// The namespace bundle: every task shares the initial bundle except that
// a task may have a private mount namespace.
#include <vexlo/cred.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/mnt_namespace.h>
#include <vexlo/nsproxy.h>
#include <vexlo/init.h>
#include <vexlo/ipc.h>
#include <vexlo/pid.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/proc_ns.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

extern "C" {

struct nsproxy init_nsproxy = {
    .count = ATOMIC_INIT(1),
    .uts_ns = nullptr,
    .ipc_ns = &init_ipc_ns,
    .mnt_ns = nullptr,
    .pid_ns_for_children = &init_pid_ns,
    .net_ns = nullptr,
};

static struct kmem_cache *nsproxy_cachep;

void free_nsproxy(struct nsproxy *ns)
{
    if (ns->mnt_ns)
        put_mnt_ns(ns->mnt_ns);
    kmem_cache_free(nsproxy_cachep, ns);
}

// A new bundle for tsk: the mount namespace shared with a reference or,
// with CLONE_NEWNS, a copy whose mounts new_fs moves onto; and the initial
// host-name, IPC, pid and network namespaces, of which no new one can be
// made.
static struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk,
                                             struct fs_struct *new_fs)
{
    auto *nw = static_cast<struct nsproxy *>(kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL));
    if (!nw)
        return static_cast<struct nsproxy *>(ERR_PTR(-ENOMEM));
    atomic_set(&nw->count, 1);
    struct nsproxy *old = tsk->nsproxy;
    nw->mnt_ns = nullptr;
    int err = -EINVAL;
    if (old->mnt_ns) {
        struct mnt_namespace *mnt_ns = copy_mnt_ns(flags, old->mnt_ns, tsk->cred->user_ns, new_fs);
        if (IS_ERR(mnt_ns)) {
            err = (int)PTR_ERR(mnt_ns);
            goto fail;
        }
        nw->mnt_ns = mnt_ns;
    } else if (flags & CLONE_NEWNS) {
        goto fail;
    }
    if (flags & (CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET))
        goto fail;
    nw->uts_ns = old->uts_ns;
    nw->ipc_ns = old->ipc_ns;
    nw->pid_ns_for_children = old->pid_ns_for_children;
    nw->net_ns = old->net_ns;
    return nw;
fail:
    free_nsproxy(nw);
    return static_cast<struct nsproxy *>(ERR_PTR(err));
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

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
    struct nsproxy *old_ns = tsk->nsproxy;
    if (!(flags & CLONE_NAMESPACES)) {
        if (old_ns)
            atomic_inc(&old_ns->count);
        return 0;
    }
    if (!ns_capable(tsk->cred->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if ((flags & (CLONE_NEWIPC | CLONE_SYSVSEM)) == (CLONE_NEWIPC | CLONE_SYSVSEM))
        return -EINVAL;
    struct nsproxy *nw = create_new_namespaces(flags, tsk, tsk->fs);
    if (IS_ERR(nw))
        return (int)PTR_ERR(nw);
    tsk->nsproxy = nw;
    return 0;
}

int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp, struct fs_struct *new_fs)
{
    *new_nsp = nullptr;
    if (!(unshare_flags & CLONE_NAMESPACES))
        return 0;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    struct nsproxy *nw = create_new_namespaces(unshare_flags, current, new_fs ? new_fs : current->fs);
    if (IS_ERR(nw))
        return (int)PTR_ERR(nw);
    *new_nsp = nw;
    return 0;
}

long sys_setns(int fd, int nstype)
{
    struct file *file = proc_ns_fget(fd);
    if (IS_ERR(file))
        return PTR_ERR(file);
    auto *ns = static_cast<struct ns_common *>(file_inode(file)->i_private);
    long err = -EINVAL;
    if (!nstype || nstype == ns->ops->type) {
        struct nsproxy *nw = create_new_namespaces(0, current, nullptr);
        if (IS_ERR(nw)) {
            err = PTR_ERR(nw);
        } else {
            err = ns->ops->install(nw, ns);
            if (err)
                free_nsproxy(nw);
            else
                switch_task_namespaces(current, nw);
        }
    }
    fput(file);
    return err;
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

// The one execution domain, listed in /proc/execdomains.
static int execdomains_proc_show(struct seq_file *m, void *v)
{
    seq_printf(m, "%d-%d\t%-16s\t[%s]\n", 0, 0, "Vexlo", "kernel");
    return 0;
}

static int execdomains_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, execdomains_proc_show, nullptr);
}

static const struct file_operations execdomains_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = execdomains_proc_open,
    .release = single_release,
};

static int __init proc_execdomains_init(void)
{
    proc_create("execdomains", 0, nullptr, &execdomains_proc_fops);
    return 0;
}
device_initcall(proc_execdomains_init);

}  // extern "C"
