// The network namespace of the system, the initial one, and the
// per-namespace operations of the subsystems: each registration runs its
// set-up on the namespace at once (with a private area when it asks for
// one), each unregistration its tear-down.
#include <net/net_namespace.h>
#include <vexlo/errno.h>
#include <vexlo/idr.h>
#include <vexlo/init.h>
#include <vexlo/mutex.h>
#include <vexlo/nsproxy.h>
#include <vexlo/bug.h>
#include <vexlo/rculist.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/sysctl.h>
#include <vexlo/err.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {

struct net init_net = {
    .passive = ATOMIC_INIT(1),
    .count = ATOMIC_INIT(1),
    .list = LIST_HEAD_INIT(init_net.list),
    .exit_list = LIST_HEAD_INIT(init_net.exit_list),
    .dev_base_head = LIST_HEAD_INIT(init_net.dev_base_head),
    .dev_base_seq = 1,
};

LIST_HEAD(net_namespace_list);  // under RTNL
DEFINE_MUTEX(net_mutex);         // serialises registrations

}  // extern "C"

namespace {

DEFINE_IDA(net_generic_ids);

// Private areas of the subsystems that asked for one, by slot number - 1.
struct net_generic {
    unsigned int len;
    struct rcu_head rcu;
    void *ptr[0];
};
struct net_generic *init_net_gen;  // under net_mutex for writers, RCU for readers
unsigned int max_gen_ptrs = 13;

int ops_init(const struct pernet_operations *ops, struct net *net)
{
    void *data = nullptr;
    if (ops->id && ops->size) {
        data = kzalloc(ops->size, GFP_KERNEL);
        if (!data)
            return -ENOMEM;
        unsigned int id = (unsigned int)*ops->id;
        if (!init_net_gen || init_net_gen->len < id) {
            auto *ng = static_cast<struct net_generic *>(
                kzalloc(sizeof(struct net_generic) + max_gen_ptrs * sizeof(void *), GFP_KERNEL));
            if (!ng) {
                kfree(data);
                return -ENOMEM;
            }
            ng->len = max_gen_ptrs;
            struct net_generic *old = init_net_gen;
            if (old)
                memcpy(ng->ptr, old->ptr, old->len * sizeof(void *));
            rcu_assign_pointer(init_net_gen, ng);
            if (old)
                kfree_rcu(old, rcu);
        }
        init_net_gen->ptr[id - 1] = data;
    }
    int err = ops->init ? ops->init(net) : 0;
    if (err && data) {
        init_net_gen->ptr[*ops->id - 1] = nullptr;
        kfree(data);
    }
    return err;
}

int register_pernet(struct pernet_operations *ops)
{
    if (ops->id) {
        int id = ida_simple_get(&net_generic_ids, 1, 0, GFP_KERNEL);
        if (id < 0)
            return id;
        *ops->id = id;
        if ((unsigned)id > max_gen_ptrs)
            max_gen_ptrs = (unsigned)id;
    }
    if (!init_nsproxy.net_ns)
        init_nsproxy.net_ns = &init_net;
    int err = ops_init(ops, &init_net);
    if (err && ops->id) {
        rcu_barrier();
        ida_simple_remove(&net_generic_ids, (unsigned)*ops->id);
    }
    return err;
}

void unregister_pernet(struct pernet_operations *ops)
{
    LIST_HEAD(net_exit_list);
    list_add(&init_net.exit_list, &net_exit_list);
    if (ops->exit)
        ops->exit(&init_net);
    if (ops->exit_batch)
        ops->exit_batch(&net_exit_list);
    list_del_init(&init_net.exit_list);
    if (ops->id && ops->size && init_net_gen) {
        kfree(init_net_gen->ptr[*ops->id - 1]);
        init_net_gen->ptr[*ops->id - 1] = nullptr;
    }
    if (ops->id) {
        rcu_barrier();
        ida_simple_remove(&net_generic_ids, (unsigned)*ops->id);
    }
}

int __init net_ns_init(void)
{
    auto *ng = static_cast<struct net_generic *>(
        kzalloc(sizeof(struct net_generic) + max_gen_ptrs * sizeof(void *), GFP_KERNEL));
    if (!ng)
        panic("Could not allocate generic netns");
    ng->len = max_gen_ptrs;
    rcu_assign_pointer(init_net_gen, ng);
    list_add_tail_rcu(&init_net.list, &net_namespace_list);
    if (!init_nsproxy.net_ns)
        init_nsproxy.net_ns = &init_net;
    return 0;
}
pure_initcall(net_ns_init);

}  // namespace

extern "C" {

int register_pernet_subsys(struct pernet_operations *ops)
{
    mutex_lock(&net_mutex);
    int err = register_pernet(ops);
    mutex_unlock(&net_mutex);
    return err;
}

void unregister_pernet_subsys(struct pernet_operations *ops)
{
    mutex_lock(&net_mutex);
    unregister_pernet(ops);
    mutex_unlock(&net_mutex);
}

int register_pernet_device(struct pernet_operations *ops) { return register_pernet_subsys(ops); }

void unregister_pernet_device(struct pernet_operations *ops) { unregister_pernet_subsys(ops); }

// The slot of a subsystem's private area.
void *net_generic(const struct net *net, int id)
{
    rcu_read_lock();
    struct net_generic *ng = rcu_dereference(init_net_gen);
    void *ptr = ng && id >= 1 && (unsigned)id <= ng->len ? ng->ptr[id - 1] : nullptr;
    rcu_read_unlock();
    return ptr;
}

}  // extern "C"

extern "C" {

struct net *get_net_ns_by_pid(int pid)
{
    struct net *net = ERR_PTR_T<struct net>(-ESRCH);
    rcu_read_lock();
    struct task_struct *tsk = find_task_by_vpid(pid);
    if (tsk) {
        task_lock(tsk);
        if (tsk->nsproxy)
            net = tsk->nsproxy->net_ns;  // the one namespace lives for ever
        task_unlock(tsk);
    }
    rcu_read_unlock();
    return net;
}

struct ctl_table_header *register_net_sysctl(struct net *net, const char *path, struct ctl_table *table)
{
    // One namespace: its set is the system's.
    return register_sysctl(path, table);
}

void unregister_net_sysctl_table(struct ctl_table_header *header) { unregister_sysctl_table(header); }

}  // extern "C"
