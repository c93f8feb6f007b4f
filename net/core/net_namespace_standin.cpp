// The least of network namespaces until the networking core arrives: the
// one initial namespace and the pernet registration that runs a
// subsystem's set-up for it.
#include <net/net_namespace.h>
#include <vexlo/mutex.h>
#include <vexlo/nsproxy.h>

extern "C" {

struct net init_net = {
    .count = ATOMIC_INIT(1),
    .list = LIST_HEAD_INIT(init_net.list),
};

static LIST_HEAD(pernet_list);  // under net_mutex
static DEFINE_MUTEX(net_mutex);

int register_pernet_subsys(struct pernet_operations *ops)
{
    mutex_lock(&net_mutex);
    if (!init_nsproxy.net_ns)
        init_nsproxy.net_ns = &init_net;
    int err = ops->init ? ops->init(&init_net) : 0;
    if (!err)
        list_add_tail(&ops->list, &pernet_list);
    mutex_unlock(&net_mutex);
    return err;
}

void unregister_pernet_subsys(struct pernet_operations *ops)
{
    mutex_lock(&net_mutex);
    list_del(&ops->list);
    if (ops->exit)
        ops->exit(&init_net);
    mutex_unlock(&net_mutex);
}

}  // extern "C"
