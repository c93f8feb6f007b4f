// The registry of transport protocols: their sock, pending-connection and
// time-wait caches, the per-processor in-use counters, and the listing in
// /proc/net/protocols.
#include <net/net_namespace.h>
#include <net/sock.h>
#include <vexlo/bitmap.h>
#include <vexlo/cpumask.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/module.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/seq_file_net.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>

namespace {

struct prot_inuse {
    int val[PROTO_INUSE_NR];
};

DEFINE_MUTEX(proto_list_mutex);
LIST_HEAD(proto_list);  // newest first, under proto_list_mutex
unsigned long proto_inuse_idx[BITS_TO_LONGS(PROTO_INUSE_NR)];
DEFINE_PER_CPU(struct prot_inuse, prot_inuse);

void assign_proto_idx(struct proto *prot)
{
    prot->inuse_idx = (unsigned)find_first_zero_bit(proto_inuse_idx, PROTO_INUSE_NR);
    // The last index is shared by every protocol beyond the table.
    if (unlikely(prot->inuse_idx == PROTO_INUSE_NR - 1)) {
        pr_err("sock: PROTO_INUSE_NR exhausted\n");
        return;
    }
    __set_bit(prot->inuse_idx, proto_inuse_idx);
}

void release_proto_idx(struct proto *prot)
{
    if (prot->inuse_idx != PROTO_INUSE_NR - 1)
        __clear_bit(prot->inuse_idx, proto_inuse_idx);
}

void destroy_proto_caches(struct proto *prot)
{
    if (prot->twsk_prot) {
        if (prot->twsk_prot->twsk_slab)
            kmem_cache_destroy(prot->twsk_prot->twsk_slab);
        prot->twsk_prot->twsk_slab = nullptr;
        kfree(prot->twsk_prot->twsk_slab_name);
        prot->twsk_prot->twsk_slab_name = nullptr;
    }
    if (prot->rsk_prot) {
        if (prot->rsk_prot->slab)
            kmem_cache_destroy(prot->rsk_prot->slab);
        prot->rsk_prot->slab = nullptr;
        kfree(prot->rsk_prot->slab_name);
        prot->rsk_prot->slab_name = nullptr;
    }
    if (prot->slab)
        kmem_cache_destroy(prot->slab);
    prot->slab = nullptr;
}

int create_proto_caches(struct proto *prot)
{
    prot->slab = kmem_cache_create(prot->name, prot->obj_size, 0, SLAB_HWCACHE_ALIGN | (unsigned)prot->slab_flags,
                                   nullptr);
    if (!prot->slab) {
        pr_crit("sock: %s: Can't create sock SLAB cache!\n", prot->name);
        return -ENOBUFS;
    }
    if (struct request_sock_ops *rsk = prot->rsk_prot) {
        rsk->slab_name = kasprintf(GFP_KERNEL, "request_sock_%s", prot->name);
        if (!rsk->slab_name)
            goto undo;
        rsk->slab = kmem_cache_create(rsk->slab_name, (size_t)rsk->obj_size, 0, 0, nullptr);
        if (!rsk->slab) {
            pr_crit("sock: %s: Can't create request sock SLAB cache!\n", prot->name);
            goto undo;
        }
    }
    if (struct timewait_sock_ops *tw = prot->twsk_prot) {
        tw->twsk_slab_name = kasprintf(GFP_KERNEL, "tw_sock_%s", prot->name);
        if (!tw->twsk_slab_name)
            goto undo;
        tw->twsk_slab = kmem_cache_create(tw->twsk_slab_name, tw->twsk_obj_size, 0, (unsigned)prot->slab_flags,
                                          nullptr);
        if (!tw->twsk_slab)
            goto undo;
    }
    return 0;
undo:
    destroy_proto_caches(prot);
    return -ENOBUFS;
}

// ---- /proc/net/protocols ----

long sock_prot_memory_allocated(struct proto *proto)
{
    return proto->memory_allocated ? atomic_long_read(proto->memory_allocated) : -1L;
}

const char *sock_prot_memory_pressure(struct proto *proto)
{
    return proto->memory_pressure ? (*proto->memory_pressure ? "yes" : "no") : "NI";
}

const char *module_name_of(struct module *mod) { return mod ? mod->name : "kernel"; }

char proto_method_implemented(const void *method) { return method ? 'y' : 'n'; }

void *proto_seq_start(struct seq_file *seq, loff_t *pos)
{
    mutex_lock(&proto_list_mutex);
    return seq_list_start_head(&proto_list, *pos);
}

void *proto_seq_next(struct seq_file *seq, void *v, loff_t *pos) { return seq_list_next(v, &proto_list, pos); }

void proto_seq_stop(struct seq_file *seq, void *v) { mutex_unlock(&proto_list_mutex); }

void proto_seq_printf(struct seq_file *seq, struct proto *proto)
{
    seq_printf(seq,
               "%-9s %4u %6d  %6ld   %-3s %6u   %-3s  %-10s "
               "%2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c %2c\n",
               proto->name, proto->obj_size, sock_prot_inuse_get(seq_file_net(seq), proto),
               sock_prot_memory_allocated(proto), sock_prot_memory_pressure(proto), (unsigned)proto->max_header,
               proto->slab ? "yes" : "no", module_name_of(proto->owner),
               proto_method_implemented((const void *)proto->close),
               proto_method_implemented((const void *)proto->connect),
               proto_method_implemented((const void *)proto->disconnect),
               proto_method_implemented((const void *)proto->accept),
               proto_method_implemented((const void *)proto->ioctl),
               proto_method_implemented((const void *)proto->init),
               proto_method_implemented((const void *)proto->destroy),
               proto_method_implemented((const void *)proto->shutdown),
               proto_method_implemented((const void *)proto->setsockopt),
               proto_method_implemented((const void *)proto->getsockopt),
               proto_method_implemented((const void *)proto->sendmsg),
               proto_method_implemented((const void *)proto->recvmsg),
               proto_method_implemented((const void *)proto->sendpage),
               proto_method_implemented((const void *)proto->bind),
               proto_method_implemented((const void *)proto->backlog_rcv),
               proto_method_implemented((const void *)proto->hash),
               proto_method_implemented((const void *)proto->unhash),
               proto_method_implemented((const void *)proto->get_port),
               proto_method_implemented((const void *)proto->enter_memory_pressure));
}

int proto_seq_show(struct seq_file *seq, void *v)
{
    if (v == &proto_list)
        seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory",
                   "press", "maxhdr", "slab", "module",
                   "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
    else
        proto_seq_printf(seq, list_entry(static_cast<struct list_head *>(v), struct proto, node));
    return 0;
}

const struct seq_operations proto_seq_ops = {
    .start = proto_seq_start,
    .stop = proto_seq_stop,
    .next = proto_seq_next,
    .show = proto_seq_show,
};

int proto_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &proto_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations proto_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proto_seq_open,
    .release = seq_release_net,
};

int proto_init_net(struct net *net)
{
    if (!proc_create("protocols", 0444, net->proc_net, &proto_seq_fops))
        return -ENOMEM;
    return 0;
}

void proto_exit_net(struct net *net) { remove_proc_entry("protocols", net->proc_net); }

struct pernet_operations proto_net_ops = {
    .init = proto_init_net,
    .exit = proto_exit_net,
};

int proto_init(void) { return register_pernet_subsys(&proto_net_ops); }

}  // namespace

subsys_initcall(proto_init);

extern "C" {

int proto_register(struct proto *prot, int alloc_slab)
{
    if (alloc_slab) {
        int err = create_proto_caches(prot);
        if (err)
            return err;
    }
    vx::mutex_guard g(proto_list_mutex);
    list_add(&prot->node, &proto_list);
    assign_proto_idx(prot);
    return 0;
}

void proto_unregister(struct proto *prot)
{
    {
        vx::mutex_guard g(proto_list_mutex);
        release_proto_idx(prot);
        list_del(&prot->node);
    }
    destroy_proto_caches(prot);
}

// Callers run with preemption and bottom halves off: a plain add.
void sock_prot_inuse_add(struct net *net, struct proto *prot, int val)
{
    this_cpu_ptr(&prot_inuse)->val[prot->inuse_idx] += val;
}

int sock_prot_inuse_get(struct net *net, struct proto *prot)
{
    int res = 0;
    int cpu;
    for_each_possible_cpu(cpu) res += per_cpu(prot_inuse, cpu).val[prot->inuse_idx];
    return res >= 0 ? res : 0;
}

}  // extern "C"
