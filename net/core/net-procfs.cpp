// The device files of /proc/net: "dev" (traffic counters per device),
// "dev_mcast" (multicast memberships), "softnet_stat" (per-processor
// receive and transmit counters) and "ptype" (packet handlers).
#include "dev_internal.h"

#include <net/wext.h>

#include <vexlo/cpumask.h>
#include <vexlo/proc_fs.h>
#include <vexlo/rculist.h>
#include <vexlo/seq_file.h>
#include <vexlo/seq_file_net.h>

namespace {

constexpr int BUCKET_SPACE = 32 - 8 - 1;  // 23 bits of in-bucket position
#define get_bucket(x) ((x) >> BUCKET_SPACE)
#define get_offset(x) ((x) & ((1ull << BUCKET_SPACE) - 1))
#define set_bucket_offset(b, o) (((loff_t)(b) << BUCKET_SPACE) | (o))

void *const SEQ_START_TOKEN_ = reinterpret_cast<void *>(1);

struct net_device *dev_from_same_bucket(struct seq_file *seq, loff_t *pos)
{
    struct net *net = seq_file_net(seq);
    struct net_device *dev;
    struct hlist_head *h = &net->dev_name_head[get_bucket(*pos)];
    unsigned int count = 0, offset = (unsigned)get_offset(*pos);
    hlist_for_each_entry_rcu(dev, h, name_hlist) {
        if (++count == offset)
            return dev;
    }
    return nullptr;
}

struct net_device *dev_from_bucket(struct seq_file *seq, loff_t *pos)
{
    unsigned int bucket;
    do {
        struct net_device *dev = dev_from_same_bucket(seq, pos);
        if (dev)
            return dev;
        bucket = (unsigned)get_bucket(*pos) + 1;
        *pos = set_bucket_offset(bucket, 1);
    } while (bucket < 256);
    return nullptr;
}

void *dev_seq_start(struct seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    if (!*pos)
        return SEQ_START_TOKEN_;
    if (get_bucket(*pos) >= 256)
        return nullptr;
    return dev_from_bucket(seq, pos);
}

void *dev_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return dev_from_bucket(seq, pos);
}

void dev_seq_stop(struct seq_file *seq, void *v) { rcu_read_unlock(); }

void dev_seq_printf_stats(struct seq_file *seq, struct net_device *dev)
{
    struct rtnl_link_stats64 temp;
    const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);
    seq_printf(seq,
               "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu %8llu %7llu %4llu %4llu %4llu %5llu %7llu "
               "%10llu\n",
               dev->name, stats->rx_bytes, stats->rx_packets, stats->rx_errors,
               stats->rx_dropped + stats->rx_missed_errors, stats->rx_fifo_errors,
               stats->rx_length_errors + stats->rx_over_errors + stats->rx_crc_errors + stats->rx_frame_errors,
               stats->rx_compressed, stats->multicast, stats->tx_bytes, stats->tx_packets, stats->tx_errors,
               stats->tx_dropped, stats->tx_fifo_errors, stats->collisions,
               stats->tx_carrier_errors + stats->tx_aborted_errors + stats->tx_window_errors +
                   stats->tx_heartbeat_errors,
               stats->tx_compressed);
}

int dev_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN_)
        seq_puts(seq,
                 "Inter-|   Receive                                                |  Transmit\n"
                 " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
                 "fifo colls carrier compressed\n");
    else
        dev_seq_printf_stats(seq, static_cast<struct net_device *>(v));
    return 0;
}

const struct seq_operations dev_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_seq_show,
};

int dev_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &dev_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations dev_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = dev_seq_open,
    .release = seq_release_net,
};

int dev_mc_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN_)
        return 0;
    auto *dev = static_cast<struct net_device *>(v);
    struct netdev_hw_addr *ha;
    spin_lock_bh(&dev->addr_list_lock);
    list_for_each_entry(ha, &dev->mc.list, list) {
        seq_printf(seq, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, ha->refcount, ha->global_use);
        for (int i = 0; i < dev->addr_len; i++)
            seq_printf(seq, "%02x", ha->addr[i]);
        seq_putc(seq, '\n');
    }
    spin_unlock_bh(&dev->addr_list_lock);
    return 0;
}

const struct seq_operations dev_mc_seq_ops = {
    .start = dev_seq_start,
    .stop = dev_seq_stop,
    .next = dev_seq_next,
    .show = dev_mc_seq_show,
};

int dev_mc_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &dev_mc_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations dev_mc_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = dev_mc_seq_open,
    .release = seq_release_net,
};

struct softnet_data *softnet_get_online(loff_t *pos)
{
    while (*pos < nr_cpu_ids) {
        if (cpu_online((unsigned)*pos))
            return per_cpu_ptr(&softnet_data, (int)*pos);
        ++*pos;
    }
    return nullptr;
}

void *softnet_seq_start(struct seq_file *seq, loff_t *pos) { return softnet_get_online(pos); }

void *softnet_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return softnet_get_online(pos);
}

void softnet_seq_stop(struct seq_file *seq, void *v) {}

int softnet_seq_show(struct seq_file *seq, void *v)
{
    auto *sd = static_cast<struct softnet_data *>(v);
    unsigned int flow_limit_count = 0;
    rcu_read_lock();
    struct flow_limit_state *fl = rcu_dereference(sd->flow_limit);
    if (fl)
        flow_limit_count = (unsigned int)fl->count;
    rcu_read_unlock();
    seq_printf(seq, "%08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x\n", sd->processed, sd->dropped,
               sd->squeezed, 0, 0, 0, 0, 0, sd->xmit_collisions, sd->rps_received, flow_limit_count);
    return 0;
}

const struct seq_operations softnet_seq_ops = {
    .start = softnet_seq_start,
    .stop = softnet_seq_stop,
    .next = softnet_seq_next,
    .show = softnet_seq_show,
};

int softnet_seq_open(struct inode *inode, struct file *file) { return seq_open(file, &softnet_seq_ops); }

const struct file_operations softnet_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = softnet_seq_open,
    .release = seq_release,
};

struct packet_type *ptype_get_idx(loff_t pos)
{
    struct packet_type *pt;
    int i = 0;
    list_for_each_entry_rcu(pt, &ptype_all, list) {
        if (i == pos)
            return pt;
        ++i;
    }
    for (int t = 0; t < 16; t++) {
        list_for_each_entry_rcu(pt, &ptype_base[t], list) {
            if (i == pos)
                return pt;
            ++i;
        }
    }
    return nullptr;
}

void *ptype_seq_start(struct seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    return *pos ? ptype_get_idx(*pos - 1) : SEQ_START_TOKEN_;
}

void *ptype_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    if (v == SEQ_START_TOKEN_)
        return ptype_get_idx(0);
    auto *pt = static_cast<struct packet_type *>(v);
    struct list_head *nxt = pt->list.next;
    int hash;
    if (pt->type == htons(ETH_P_ALL)) {
        if (nxt != &ptype_all)
            goto found;
        hash = 0;
        nxt = ptype_base[0].next;
    } else {
        hash = ntohs(pt->type) & 15;
    }
    while (nxt == &ptype_base[hash]) {
        if (++hash >= 16)
            return nullptr;
        nxt = ptype_base[hash].next;
    }
found:
    return list_entry(nxt, struct packet_type, list);
}

void ptype_seq_stop(struct seq_file *seq, void *v) { rcu_read_unlock(); }

int ptype_seq_show(struct seq_file *seq, void *v)
{
    auto *pt = static_cast<struct packet_type *>(v);
    if (v == SEQ_START_TOKEN_) {
        seq_puts(seq, "Type Device      Function\n");
    } else {
        if (pt->type == htons(ETH_P_ALL))
            seq_puts(seq, "ALL ");
        else
            seq_printf(seq, "%04x", ntohs(pt->type));
        seq_printf(seq, " %-8s %pf\n", pt->dev ? pt->dev->name : "", reinterpret_cast<void *>(pt->func));
    }
    return 0;
}

const struct seq_operations ptype_seq_ops = {
    .start = ptype_seq_start,
    .stop = ptype_seq_stop,
    .next = ptype_seq_next,
    .show = ptype_seq_show,
};

int ptype_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &ptype_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations ptype_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ptype_seq_open,
    .release = seq_release_net,
};

int dev_proc_net_init(struct net *net)
{
    if (!proc_create("dev", 0444, net->proc_net, &dev_seq_fops))
        goto out;
    if (!proc_create("softnet_stat", 0444, net->proc_net, &softnet_seq_fops))
        goto out_dev;
    if (!proc_create("ptype", 0444, net->proc_net, &ptype_seq_fops))
        goto out_softnet;
    if (wext_proc_init(net))
        goto out_ptype;
    return 0;
out_ptype:
    remove_proc_entry("ptype", net->proc_net);
out_softnet:
    remove_proc_entry("softnet_stat", net->proc_net);
out_dev:
    remove_proc_entry("dev", net->proc_net);
out:
    return -ENOMEM;
}

void dev_proc_net_exit(struct net *net)
{
    wext_proc_exit(net);
    remove_proc_entry("ptype", net->proc_net);
    remove_proc_entry("softnet_stat", net->proc_net);
    remove_proc_entry("dev", net->proc_net);
}

struct pernet_operations dev_proc_ops = {
    .init = dev_proc_net_init,
    .exit = dev_proc_net_exit,
};

int dev_mc_net_init(struct net *net)
{
    if (!proc_create("dev_mcast", 0, net->proc_net, &dev_mc_seq_fops))
        return -ENOMEM;
    return 0;
}

void dev_mc_net_exit(struct net *net) { remove_proc_entry("dev_mcast", net->proc_net); }

struct pernet_operations dev_mc_net_ops = {
    .init = dev_mc_net_init,
    .exit = dev_mc_net_exit,
};

}  // namespace

extern "C" int dev_proc_init(void)
{
    int ret = register_pernet_subsys(&dev_proc_ops);
    if (!ret)
        ret = register_pernet_subsys(&dev_mc_net_ops);
    return ret;
}
