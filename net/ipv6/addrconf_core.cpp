// The slots an IPv6 module plugs into: its protocol and offload tables,
// its ICMPv6 sender, the address-event chain, the namespace's settings
// for every device, and the last release of a device's IPv6 record.
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <vexlo/bug.h>
#include <vexlo/init.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/slab.h>

extern "C" {

const struct inet6_protocol *inet6_protos[MAX_INET_PROTOS];
const struct net_offload *inet6_offloads[MAX_INET_PROTOS];
ATOMIC_NOTIFIER_HEAD(inet6addr_chain);

}  // extern "C"

namespace {

ip6_icmp_send_t *ip6_icmp_send;

// Installs into an empty slot, or empties a slot that holds this entry:
// one compare-and-swap either way.
template <typename T>
int slot_swap(T **slot, T *expected, T *value)
{
    return __atomic_compare_exchange_n(slot, &expected, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 0 : -1;
}

void in6_dev_free_rcu(struct rcu_head *head)
{
    struct inet6_dev *idev = container_of(head, struct inet6_dev, rcu);
    kfree(idev->icmpv6msgdev);
    kfree(idev->icmpv6dev);
    free_percpu(idev->ipv6_stats);
    kfree(idev);
}

int ipv6_net_init(struct net *net)
{
    auto *all = static_cast<struct ipv6_devconf *>(kzalloc(sizeof(struct ipv6_devconf), GFP_KERNEL));
    if (!all)
        return -ENOMEM;
    all->hop_limit = 64;
    net->ipv6_devconf_all = all;
    return 0;
}

void ipv6_net_exit(struct net *net)
{
    kfree(net->ipv6_devconf_all);
    net->ipv6_devconf_all = nullptr;
}

struct pernet_operations ipv6_net_ops = {
    .list = {},
    .init = ipv6_net_init,
    .exit = ipv6_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

int ipv6_core_init(void) { return register_pernet_subsys(&ipv6_net_ops); }
core_initcall(ipv6_core_init);

}  // namespace

extern "C" {

void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, u32 info)
{
    rcu_read_lock();
    ip6_icmp_send_t *send = READ_ONCE(ip6_icmp_send);
    if (send)
        send(skb, type, code, info);
    rcu_read_unlock();
}

int inet6_register_icmp_sender(ip6_icmp_send_t *fn)
{
    return slot_swap<ip6_icmp_send_t>(&ip6_icmp_send, nullptr, fn) ? -EBUSY : 0;
}

int inet6_unregister_icmp_sender(ip6_icmp_send_t *fn)
{
    const int ret = slot_swap<ip6_icmp_send_t>(&ip6_icmp_send, fn, nullptr) ? -EINVAL : 0;
    synchronize_net();
    return ret;
}

int inet6_add_protocol(const struct inet6_protocol *prot, unsigned char protocol)
{
    return slot_swap<const struct inet6_protocol>(&inet6_protos[protocol], nullptr, prot);
}

int inet6_del_protocol(const struct inet6_protocol *prot, unsigned char protocol)
{
    const int ret = slot_swap<const struct inet6_protocol>(&inet6_protos[protocol], prot, nullptr);
    synchronize_net();
    return ret;
}

int inet6_add_offload(const struct net_offload *prot, unsigned char protocol)
{
    return slot_swap<const struct net_offload>(&inet6_offloads[protocol], nullptr, prot);
}

int inet6_del_offload(const struct net_offload *prot, unsigned char protocol)
{
    const int ret = slot_swap<const struct net_offload>(&inet6_offloads[protocol], prot, nullptr);
    synchronize_net();
    return ret;
}

int register_inet6addr_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&inet6addr_chain, nb);
}

int unregister_inet6addr_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&inet6addr_chain, nb);
}

int inet6addr_notifier_call_chain(unsigned long event, void *arg)
{
    return atomic_notifier_call_chain(&inet6addr_chain, event, arg);
}

void in6_dev_finish_destroy(struct inet6_dev *idev)
{
    struct net_device *dev = idev->dev;
    WARN_ON(!list_empty(&idev->addr_list));
    WARN_ON(idev->mc_list != nullptr);
    WARN_ON(timer_pending(&idev->rs_timer));
    dev_put(dev);
    if (!idev->dead) {
        printk(KERN_WARNING "Freeing alive inet6 device %p\n", idev);
        return;
    }
    call_rcu(&idev->rcu, in6_dev_free_rcu);
}

}  // extern "C"
