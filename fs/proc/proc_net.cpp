/* /proc/net: each network namespace's own entry tree, shown to a process
 * as /proc/<pid>/net for the namespace it is in; /proc/net links to
 * self/net. Files made in the tree find their namespace as the data of
 * their parent entry. */
#include <net/net_namespace.h>
#include <vexlo/errno.h>
#include <vexlo/nsproxy.h>
#include <vexlo/pid.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/seq_file_net.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include "internal.h"

extern "C" {

static struct net *get_proc_net(const struct inode *inode)
{
    return static_cast<struct net *>(proc_get_parent_data(inode));
}

int seq_open_net(struct inode *inode, struct file *file, const struct seq_operations *ops, int size)
{
    struct net *net = get_proc_net(inode);
    if (!net)
        return -ENXIO;
    auto *p = static_cast<struct seq_net_private *>(__seq_open_private(file, ops, size));
    if (!p)
        return -ENOMEM;
    if (size >= (int)sizeof(struct seq_net_private))
        p->net = net;
    return 0;
}

int single_open_net(struct inode *inode, struct file *file, int (*show)(struct seq_file *, void *))
{
    struct net *net = get_proc_net(inode);
    if (!net)
        return -ENXIO;
    int err = single_open(file, show, net);
    return err < 0 ? err : 0;
}

int seq_release_net(struct inode *ino, struct file *f)
{
    seq_release_private(ino, f);
    return 0;
}

int single_release_net(struct inode *ino, struct file *f) { return single_release(ino, f); }

/* The namespace of the process behind a /proc/<pid>/net inode. */
static struct net *get_proc_task_net(struct inode *dir)
{
    struct net *net = nullptr;
    rcu_read_lock();
    struct task_struct *task = pid_task(proc_pid(dir), PIDTYPE_PID);
    if (task) {
        task_lock(task);
        struct nsproxy *ns = task->nsproxy;
        if (ns)
            net = ns->net_ns ? ns->net_ns : &init_net;  // one namespace
        task_unlock(task);
    }
    rcu_read_unlock();
    return net;
}

static struct dentry *proc_tgid_net_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    struct net *net = get_proc_task_net(dir);
    if (!net || !net->proc_net)
        return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
    return proc_lookup_de(net->proc_net, dir, dentry);
}

static int proc_tgid_net_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = dentry->d_inode;
    generic_fillattr(inode, stat);
    struct net *net = get_proc_task_net(inode);
    if (net && net->proc_net)
        stat->nlink = net->proc_net->nlink;
    return 0;
}

const struct inode_operations proc_net_inode_operations = {
    .lookup = proc_tgid_net_lookup,
    .getattr = proc_tgid_net_getattr,
};

static int proc_tgid_net_readdir(struct file *file, struct dir_context *ctx)
{
    struct net *net = get_proc_task_net(file_inode(file));
    if (!net || !net->proc_net)
        return -EINVAL;
    return proc_readdir_de(net->proc_net, file, ctx);
}

const struct file_operations proc_net_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_tgid_net_readdir,
};

static int proc_net_ns_init(struct net *net)
{
    static const char name[] = "net";
    auto *netd = static_cast<struct proc_dir_entry *>(kzalloc(sizeof(struct proc_dir_entry) + sizeof(name),
                                                              GFP_KERNEL));
    if (!netd)
        return -ENOMEM;
    netd->children = RB_ROOT;
    netd->data = net;
    netd->nlink = 2;
    netd->name_len = sizeof(name) - 1;
    netd->parent = &proc_root;
    atomic_set(&netd->ref_count, 1);
    INIT_LIST_HEAD(&netd->openers);
    spin_lock_init(&netd->unload_lock);
    memcpy(netd->name, name, sizeof(name));
    struct proc_dir_entry *netd_stat = proc_mkdir_data("stat", 0, netd, net);
    if (!netd_stat) {
        kfree(netd);
        return -EEXIST;
    }
    net->proc_net_stat = netd_stat;
    net->proc_net = netd;
    return 0;
}

static void proc_net_ns_exit(struct net *net)
{
    remove_proc_entry("stat", net->proc_net);
    kfree(net->proc_net);
}

static struct pernet_operations proc_net_ns_ops = {
    .init = proc_net_ns_init,
    .exit = proc_net_ns_exit,
};

void proc_net_init(void)
{
    proc_symlink("net", nullptr, "self/net");
    register_pernet_subsys(&proc_net_ns_ops);
}

}  // extern "C"
