// Link watch: carrier and dormancy reports from any context become work
// under RTNL that sets the operational state, activates or deactivates
// the disciplines and announces the change; ordinary events at most once
// a second, urgent ones at once.
#include "dev_internal.h"

#include <vexlo/workqueue.h>

namespace {

enum { LW_URGENT = 0 };
unsigned long linkwatch_flags;
unsigned long linkwatch_nextevent;
LIST_HEAD(lweventlist);  // under lweventlist_lock
DEFINE_SPINLOCK(lweventlist_lock);

struct delayed_work linkwatch_work;  // set up by linkwatch_init

unsigned char default_operstate(const struct net_device *dev)
{
    if (!netif_carrier_ok(dev))
        return dev->ifindex != dev_get_iflink(dev) ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
    if (netif_dormant(dev))
        return IF_OPER_DORMANT;
    return IF_OPER_UP;
}

void rfc2863_policy(struct net_device *dev)
{
    unsigned char operstate = default_operstate(dev);
    if (operstate == dev->operstate)
        return;
    write_lock_bh(&dev_base_lock);
    if (dev->link_mode == 1 && operstate == IF_OPER_UP)
        operstate = IF_OPER_DORMANT;
    dev->operstate = operstate;
    write_unlock_bh(&dev_base_lock);
}

bool linkwatch_urgent_event(struct net_device *dev)
{
    if (!netif_running(dev))
        return false;
    if (dev->ifindex != dev_get_iflink(dev))
        return true;
    if (dev->priv_flags & IFF_TEAM_PORT)
        return true;
    if (!netif_carrier_ok(dev))
        return false;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
        if (txq->qdisc != txq->attached_qdisc)
            return true;
    }
    return false;
}

void linkwatch_add_event(struct net_device *dev)
{
    unsigned long flags;
    spin_lock_irqsave(&lweventlist_lock, flags);
    if (list_empty(&dev->link_watch_list)) {
        list_add_tail(&dev->link_watch_list, &lweventlist);
        dev_hold(dev);
    }
    spin_unlock_irqrestore(&lweventlist_lock, flags);
}

void linkwatch_schedule_work(int urgent)
{
    unsigned long delay = linkwatch_nextevent - jiffies;
    if (test_bit(LW_URGENT, &linkwatch_flags))
        return;
    if (urgent) {
        if (test_and_set_bit(LW_URGENT, &linkwatch_flags))
            return;
        delay = 0;
    }
    if (delay > 1000)
        delay = 0;
    if (test_bit(LW_URGENT, &linkwatch_flags))
        mod_delayed_work(system_wq, &linkwatch_work, 0);
    else
        schedule_delayed_work(&linkwatch_work, delay);
}

void linkwatch_do_dev(struct net_device *dev)
{
    smp_mb__before_atomic();
    clear_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state);
    rfc2863_policy(dev);
    if (dev->flags & IFF_UP) {
        if (netif_carrier_ok(dev))
            dev_activate(dev);
        else
            dev_deactivate(dev);
        netdev_state_change(dev);
    }
    dev_put(dev);
}

void __linkwatch_run_queue(int urgent_only)
{
    LIST_HEAD(wrk);
    if (!urgent_only)
        linkwatch_nextevent = jiffies + 1000;
    else if (time_after(linkwatch_nextevent, jiffies + 1000))
        linkwatch_nextevent = jiffies;
    clear_bit(LW_URGENT, &linkwatch_flags);
    spin_lock_irq(&lweventlist_lock);
    list_splice_init(&lweventlist, &wrk);
    while (!list_empty(&wrk)) {
        struct net_device *dev = list_first_entry(&wrk, struct net_device, link_watch_list);
        list_del_init(&dev->link_watch_list);
        if (urgent_only && !linkwatch_urgent_event(dev)) {
            list_add_tail(&dev->link_watch_list, &lweventlist);
            continue;
        }
        spin_unlock_irq(&lweventlist_lock);
        linkwatch_do_dev(dev);
        spin_lock_irq(&lweventlist_lock);
    }
    if (!list_empty(&lweventlist))
        linkwatch_schedule_work(0);
    spin_unlock_irq(&lweventlist_lock);
}

void linkwatch_event(struct work_struct *dummy)
{
    rtnl_lock();
    __linkwatch_run_queue(time_after(linkwatch_nextevent, jiffies));
    rtnl_unlock();
}

}  // namespace

extern "C" {

void linkwatch_init(void) { INIT_DELAYED_WORK(&linkwatch_work, linkwatch_event); }

void linkwatch_init_dev(struct net_device *dev)
{
    if (!netif_carrier_ok(dev) || netif_dormant(dev))
        rfc2863_policy(dev);
}

void linkwatch_forget_dev(struct net_device *dev)
{
    unsigned long flags;
    bool clean = false;
    spin_lock_irqsave(&lweventlist_lock, flags);
    if (!list_empty(&dev->link_watch_list)) {
        list_del_init(&dev->link_watch_list);
        clean = true;
    }
    spin_unlock_irqrestore(&lweventlist_lock, flags);
    if (clean)
        linkwatch_do_dev(dev);
}

void linkwatch_run_queue(void) { __linkwatch_run_queue(0); }

void linkwatch_fire_event(struct net_device *dev)
{
    bool urgent = linkwatch_urgent_event(dev);
    if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state))
        linkwatch_add_event(dev);
    else if (!urgent)
        return;
    linkwatch_schedule_work(urgent);
}

}  // extern "C"
