// Lock-recovery grace periods: while a restarted lock service lets its
// clients reclaim what they held, it sits on its namespace's grace list,
// and lock services refuse new locks while that list is not empty.
#include <net/net_namespace.h>
#include <vexlo/bug.h>
#include <vexlo/filelock.h>
#include <vexlo/init.h>

extern "C" {

void *net_generic(const struct net *net, int id);

static int grace_net_id;
static DEFINE_SPINLOCK(grace_lock); // every namespace's grace list

static struct list_head *grace_list(struct net *net)
{
    return static_cast<struct list_head *>(net_generic(net, grace_net_id));
}

void locks_start_grace(struct net *net, struct lock_manager *lm)
{
    vx::spin_guard g(grace_lock);
    list_add(&lm->list, grace_list(net));
}

void locks_end_grace(struct lock_manager *lm)
{
    vx::spin_guard g(grace_lock);
    list_del_init(&lm->list);
}

bool locks_in_grace(struct net *net)
{
    return !list_empty(grace_list(net));
}

static int grace_init_net(struct net *net)
{
    INIT_LIST_HEAD(grace_list(net));
    return 0;
}

static void grace_exit_net(struct net *net)
{
    BUG_ON(!list_empty(grace_list(net)));
}

static struct pernet_operations grace_net_ops = {
    .init = grace_init_net,
    .exit = grace_exit_net,
    .id = &grace_net_id,
    .size = sizeof(struct list_head),
};

static int __init init_grace(void)
{
    return register_pernet_subsys(&grace_net_ops);
}
device_initcall(init_grace);

void exit_grace(void)
{
    unregister_pernet_subsys(&grace_net_ops);
}

} // extern "C"
