/* The namespace bundle a task runs in: shared by reference, copied only
 * for a private mount namespace. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>

struct task_struct;
struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;
struct fs_struct;

struct nsproxy {
    atomic_t count;
    struct uts_namespace *uts_ns;
    struct ipc_namespace *ipc_ns;
    struct mnt_namespace *mnt_ns;
    struct pid_namespace *pid_ns_for_children;
    struct net *net_ns;
};

#define CLONE_NAMESPACES 0x6C020000u

__BEGIN_C
extern struct nsproxy init_nsproxy;
int copy_namespaces(unsigned long flags, struct task_struct *tsk);
void exit_task_namespaces(struct task_struct *tsk);
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *nw);
void free_nsproxy(struct nsproxy *ns);
int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp, struct fs_struct *new_fs);
void nsproxy_cache_init(void);
__END_C
