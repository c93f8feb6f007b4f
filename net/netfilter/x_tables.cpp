// Rule tables of every family: the match and target registries with their
// revisions and on-demand modules, the checks that a rule uses an
// extension where it is valid, per-processor rule storage and jump stacks,
// table registration and atomic replacement, hook links and the /proc
// listings of each family.
#include <net/net_namespace.h>
#include <net/x_tables.h>
#include <vexlo/interrupt.h>
#include <vexlo/errno.h>
#include <vexlo/err.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/kmod.h>
#include <vexlo/mm.h>
#include <vexlo/cpumask.h>
#include <vexlo/module.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/seq_file_net.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

extern "C" {
DEFINE_PER_CPU(unsigned int, xt_recseq);
void *net_generic(const struct net *net, int id);
}

namespace {

struct xt_af {
    struct mutex mutex;
    struct list_head match;
    struct list_head target;
};

struct xt_af *xt;  // NFPROTO_NUMPROTO of them

// The tables a namespace registered, per family.
struct xt_pernet {
    struct list_head tables[NFPROTO_NUMPROTO];
};
int xt_net_id;

struct list_head *net_tables(struct net *net, u8 af)
{
    return &static_cast<struct xt_pernet *>(net_generic(net, xt_net_id))->tables[af];
}

const char *const xt_prefix[NFPROTO_NUMPROTO] = {
    [NFPROTO_UNSPEC] = "x", [NFPROTO_IPV4] = "ip", [NFPROTO_ARP] = "arp", [NFPROTO_BRIDGE] = "eb",
    [NFPROTO_IPV6] = "ip6",
};

char xt_mutex_keys[NFPROTO_NUMPROTO];

// Lookup in one family's list under its mutex, then (for a family of its
// own) in the family-independent one: the extension pinned, or -ENOENT,
// or -EPROTOTYPE when only other revisions of the name exist.
template <typename T>
T *find_ext(u8 af, const char *name, u8 revision, struct list_head xt_af::*which)
{
    int err = -ENOENT;
    {
        T *m;
        vx::mutex_guard g(xt[af].mutex);
        list_for_each_entry(m, &(xt[af].*which), list) {
            if (strcmp(m->name, name) == 0) {
                if (m->revision == revision) {
                    if (try_module_get(m->me))
                        return m;
                } else {
                    err = -EPROTOTYPE;
                }
            }
        }
    }
    if (af != NFPROTO_UNSPEC)
        return find_ext<T>(NFPROTO_UNSPEC, name, revision, which);
    return static_cast<T *>(ERR_PTR(err));
}

// Highest revision among same-named extensions of one list; whether the
// asked one is there.
template <typename T>
int scan_revisions(struct list_head *head, const char *name, u8 revision, int *bestp)
{
    T *m;
    int have_rev = 0;
    list_for_each_entry(m, head, list) {
        if (strcmp(m->name, name) == 0) {
            if (m->revision > *bestp)
                *bestp = m->revision;
            if (m->revision == revision)
                have_rev = 1;
        }
    }
    return have_rev;
}

int match_revfn(u8 af, const char *name, u8 revision, int *bestp)
{
    int have_rev = scan_revisions<struct xt_match>(&xt[af].match, name, revision, bestp);
    if (af != NFPROTO_UNSPEC && !have_rev)
        return scan_revisions<struct xt_match>(&xt[NFPROTO_UNSPEC].match, name, revision, bestp);
    return have_rev;
}

int target_revfn(u8 af, const char *name, u8 revision, int *bestp)
{
    int have_rev = scan_revisions<struct xt_target>(&xt[af].target, name, revision, bestp);
    if (af != NFPROTO_UNSPEC && !have_rev)
        return scan_revisions<struct xt_target>(&xt[NFPROTO_UNSPEC].target, name, revision, bestp);
    return have_rev;
}

const char *const inetbr_names[] = {"PREROUTING", "INPUT", "FORWARD", "OUTPUT", "POSTROUTING", "BROUTING"};
const char *const arp_names[] = {"INPUT", "FORWARD", "OUTPUT"};

// The names of a hook mask's bits, in bit order, joined by "/".
char *textify_hooks(char *buf, size_t size, unsigned int mask, u8 nfproto)
{
    const char *const *names = nfproto == NFPROTO_ARP ? arp_names : inetbr_names;
    unsigned int max = nfproto == NFPROTO_ARP ? 3 : 6;
    char *p = buf;
    bool np = false;
    *p = '\0';
    for (unsigned int i = 0; i < max; i++) {
        if (!(mask & (1u << i)))
            continue;
        int res = snprintf(p, size, "%s%s", np ? "/" : "", names[i]);
        if (res > 0) {
            if ((size_t)res >= size)
                break;
            size -= (size_t)res;
            p += res;
        }
        np = true;
    }
    return buf;
}

void *alloc_blob(size_t size, bool zero)
{
    if (size <= PAGE_SIZE)
        return zero ? kzalloc(size, GFP_KERNEL) : kmalloc(size, GFP_KERNEL);
    return zero ? vzalloc(size) : vmalloc(size);
}

}  // namespace

extern "C" {

int xt_register_target(struct xt_target *target)
{
    vx::mutex_guard g(xt[target->family].mutex);
    list_add(&target->list, &xt[target->family].target);
    return 0;
}

void xt_unregister_target(struct xt_target *target)
{
    vx::mutex_guard g(xt[target->family].mutex);
    list_del(&target->list);
}

int xt_register_targets(struct xt_target *target, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++)
        (void)xt_register_target(&target[i]);
    return 0;
}

void xt_unregister_targets(struct xt_target *target, unsigned int n)
{
    while (n-- > 0)
        xt_unregister_target(&target[n]);
}

int xt_register_match(struct xt_match *match)
{
    vx::mutex_guard g(xt[match->family].mutex);
    list_add(&match->list, &xt[match->family].match);
    return 0;
}

void xt_unregister_match(struct xt_match *match)
{
    vx::mutex_guard g(xt[match->family].mutex);
    list_del(&match->list);
}

int xt_register_matches(struct xt_match *match, unsigned int n)
{
    for (unsigned int i = 0; i < n; i++)
        (void)xt_register_match(&match[i]);
    return 0;
}

void xt_unregister_matches(struct xt_match *match, unsigned int n)
{
    while (n-- > 0)
        xt_unregister_match(&match[n]);
}

struct xt_match *xt_find_match(u8 af, const char *name, u8 revision)
{
    return find_ext<struct xt_match>(af, name, revision, &xt_af::match);
}

struct xt_target *xt_find_target(u8 af, const char *name, u8 revision)
{
    return find_ext<struct xt_target>(af, name, revision, &xt_af::target);
}

struct xt_match *xt_request_find_match(u8 af, const char *name, u8 revision)
{
    struct xt_match *m = xt_find_match(af, name, revision);
    if (IS_ERR(m)) {
        (void)__request_module(true, "%st_%s", xt_prefix[af], name);
        m = xt_find_match(af, name, revision);
    }
    return m;
}

struct xt_target *xt_request_find_target(u8 af, const char *name, u8 revision)
{
    struct xt_target *t = xt_find_target(af, name, revision);
    if (IS_ERR(t)) {
        (void)__request_module(true, "%st_%s", xt_prefix[af], name);
        t = xt_find_target(af, name, revision);
    }
    return t;
}

int xt_find_revision(u8 af, const char *name, u8 revision, int target, int *err)
{
    int have_rev, best = -1;
    {
        vx::mutex_guard g(xt[af].mutex);
        have_rev = target ? target_revfn(af, name, revision, &best) : match_revfn(af, name, revision, &best);
    }
    // Nothing of that name: the caller may load a module.
    if (best == -1) {
        *err = -ENOENT;
        return 0;
    }
    *err = best;
    if (!have_rev)
        *err = -EPROTONOSUPPORT;
    return 1;
}

int xt_check_match(struct xt_mtchk_param *par, unsigned int size, u8 proto, bool inv_proto)
{
    const struct xt_match *m = par->match;
    const char *prefix = xt_prefix[par->family];
    if (m->matchsize != -1 && XT_ALIGN((unsigned int)m->matchsize) != size) {
        pr_err("x_tables: %s_tables: %s.%u match: invalid size %u (kernel) != (user) %u\n", prefix, m->name,
               m->revision, XT_ALIGN((unsigned int)m->matchsize), size);
        return -EINVAL;
    }
    if (m->table && strcmp(m->table, par->table) != 0) {
        pr_err("x_tables: %s_tables: %s match: only valid in %s table, not %s\n", prefix, m->name, m->table,
               par->table);
        return -EINVAL;
    }
    if (m->hooks && (par->hook_mask & ~m->hooks) != 0) {
        char used[64], allowed[64];
        pr_err("x_tables: %s_tables: %s match: used from hooks %s, but only valid from %s\n", prefix, m->name,
               textify_hooks(used, sizeof(used), par->hook_mask, par->family),
               textify_hooks(allowed, sizeof(allowed), m->hooks, par->family));
        return -EINVAL;
    }
    if (m->proto && (m->proto != proto || inv_proto)) {
        pr_err("x_tables: %s_tables: %s match: only valid for protocol %u\n", prefix, m->name, m->proto);
        return -EINVAL;
    }
    if (m->checkentry) {
        int ret = m->checkentry(par);
        if (ret < 0)
            return ret;
        if (ret > 0)
            return -EIO;
    }
    return 0;
}

int xt_check_target(struct xt_tgchk_param *par, unsigned int size, u8 proto, bool inv_proto)
{
    const struct xt_target *tg = par->target;
    const char *prefix = xt_prefix[par->family];
    if (XT_ALIGN(tg->targetsize) != size) {
        pr_err("x_tables: %s_tables: %s.%u target: invalid size %u (kernel) != (user) %u\n", prefix, tg->name,
               tg->revision, XT_ALIGN(tg->targetsize), size);
        return -EINVAL;
    }
    if (tg->table && strcmp(tg->table, par->table) != 0) {
        pr_err("x_tables: %s_tables: %s target: only valid in %s table, not %s\n", prefix, tg->name, tg->table,
               par->table);
        return -EINVAL;
    }
    if (tg->hooks && (par->hook_mask & ~tg->hooks) != 0) {
        char used[64], allowed[64];
        pr_err("x_tables: %s_tables: %s target: used from hooks %s, but only usable from %s\n", prefix, tg->name,
               textify_hooks(used, sizeof(used), par->hook_mask, par->family),
               textify_hooks(allowed, sizeof(allowed), tg->hooks, par->family));
        return -EINVAL;
    }
    if (tg->proto && (tg->proto != proto || inv_proto)) {
        pr_err("x_tables: %s_tables: %s target: only valid for protocol %u\n", prefix, tg->name, tg->proto);
        return -EINVAL;
    }
    if (tg->checkentry) {
        int ret = tg->checkentry(par);
        if (ret < 0)
            return ret;
        if (ret > 0)
            return -EIO;
    }
    return 0;
}

struct xt_table_info *xt_alloc_table_info(unsigned int size)
{
    // A rule set larger than the memory could never be used.
    if ((size + 63) / PAGE_SIZE + 2 > totalram_pages)
        return nullptr;
    size_t sz = sizeof(struct xt_table_info) + sizeof(void *) * (size_t)nr_cpu_ids;
    auto *info = static_cast<struct xt_table_info *>(kzalloc(sz, GFP_KERNEL));
    if (!info)
        return nullptr;
    info->size = size;
    int cpu;
    for_each_possible_cpu(cpu) {
        info->entries[cpu] = alloc_blob(size, false);
        if (!info->entries[cpu]) {
            xt_free_table_info(info);
            return nullptr;
        }
    }
    return info;
}

void xt_free_table_info(struct xt_table_info *info)
{
    int cpu;
    for_each_possible_cpu(cpu)
        kvfree(info->entries[cpu]);
    if (info->jumpstack) {
        for_each_possible_cpu(cpu)
            kvfree(info->jumpstack[cpu]);
        kvfree(info->jumpstack);
    }
    free_percpu(info->stackptr);
    kfree(info);
}

struct xt_table *xt_find_table_lock(struct net *net, u8 af, const char *name)
{
    struct xt_table *t;
    mutex_lock(&xt[af].mutex);
    list_for_each_entry(t, net_tables(net, af), list) {
        if (strcmp(t->name, name) == 0 && try_module_get(t->me))
            return t;
    }
    mutex_unlock(&xt[af].mutex);
    return nullptr;
}

void xt_table_unlock(struct xt_table *table) { mutex_unlock(&xt[table->af].mutex); }

}  // extern "C"

namespace {

// Jump stacks, one per processor, twice as deep as the rules can nest.
int xt_jumpstack_alloc(struct xt_table_info *i)
{
    i->stackptr = alloc_percpu(unsigned int);
    if (!i->stackptr)
        return -ENOMEM;
    size_t size = sizeof(void **) * (size_t)nr_cpu_ids;
    i->jumpstack = static_cast<void ***>(alloc_blob(size, true));
    if (!i->jumpstack)
        return -ENOMEM;
    i->stacksize *= 2;
    size = sizeof(void *) * i->stacksize;
    int cpu;
    for_each_possible_cpu(cpu) {
        i->jumpstack[cpu] = static_cast<void **>(alloc_blob(size, false));
        if (!i->jumpstack[cpu])
            return -ENOMEM;
    }
    return 0;
}

}  // namespace

extern "C" {

struct xt_table_info *xt_replace_table(struct xt_table *table, unsigned int num_counters,
                                       struct xt_table_info *newinfo, int *error)
{
    int ret = xt_jumpstack_alloc(newinfo);
    if (ret < 0) {
        *error = ret;
        return nullptr;
    }
    local_bh_disable();
    struct xt_table_info *priv = table->priv;
    // The caller counted the rules it is replacing: a change in between
    // means its counters would be wrong.
    if (num_counters != priv->number) {
        local_bh_enable();
        *error = -EAGAIN;
        return nullptr;
    }
    newinfo->initial_entries = priv->initial_entries;
    smp_wmb();
    table->priv = newinfo;
    local_bh_enable();
    return priv;
}

struct xt_table *xt_register_table(struct net *net, const struct xt_table *input_table,
                                   struct xt_table_info *bootstrap, struct xt_table_info *newinfo)
{
    int ret;
    struct xt_table_info *priv;
    struct xt_table *t, *table = static_cast<struct xt_table *>(kmemdup(input_table, sizeof(*input_table), GFP_KERNEL));
    if (!table)
        return static_cast<struct xt_table *>(ERR_PTR(-ENOMEM));
    {
        vx::mutex_guard g(xt[table->af].mutex);
        list_for_each_entry(t, net_tables(net, table->af), list) {
            if (strcmp(t->name, table->name) == 0) {
                ret = -EEXIST;
                goto out;
            }
        }
        table->priv = bootstrap;
        if (!xt_replace_table(table, 0, newinfo, &ret))
            goto out;
        priv = table->priv;
        priv->initial_entries = priv->number;
        list_add(&table->list, net_tables(net, table->af));
        return table;
    out:;
    }
    kfree(table);
    return static_cast<struct xt_table *>(ERR_PTR(ret));
}

void *xt_unregister_table(struct xt_table *table)
{
    struct xt_table_info *priv;
    {
        vx::mutex_guard g(xt[table->af].mutex);
        priv = table->priv;
        list_del(&table->list);
    }
    kfree(table);
    return priv;
}

struct nf_hook_ops *xt_hook_link(const struct xt_table *table, nf_hookfn *fn)
{
    unsigned int hook_mask = table->valid_hooks;
    u8 num_hooks = (u8)__builtin_popcount(hook_mask);
    auto *ops = static_cast<struct nf_hook_ops *>(kcalloc(num_hooks, sizeof(struct nf_hook_ops), GFP_KERNEL));
    if (!ops)
        return static_cast<struct nf_hook_ops *>(ERR_PTR(-ENOMEM));
    unsigned int i = 0;
    for (u8 hooknum = 0; hook_mask != 0; hook_mask >>= 1, ++hooknum) {
        if (!(hook_mask & 1))
            continue;
        ops[i].hook = fn;
        ops[i].owner = table->me;
        ops[i].pf = table->af;
        ops[i].hooknum = hooknum;
        ops[i].priority = table->priority;
        ++i;
    }
    int ret = nf_register_hooks(ops, num_hooks);
    if (ret < 0) {
        kfree(ops);
        return static_cast<struct nf_hook_ops *>(ERR_PTR(ret));
    }
    return ops;
}

void xt_hook_unlink(const struct xt_table *table, struct nf_hook_ops *ops)
{
    nf_unregister_hooks(ops, (unsigned int)__builtin_popcount(table->valid_hooks));
    kfree(ops);
}

}  // extern "C"

// The /proc listings of a family.
namespace {

struct xt_names_priv {
    struct seq_net_private p;
    u8 af;
};

void *xt_table_seq_start(struct seq_file *seq, loff_t *pos)
{
    auto *priv = static_cast<struct xt_names_priv *>(seq->private_);
    mutex_lock(&xt[priv->af].mutex);
    return seq_list_start(net_tables(seq_file_net(seq), priv->af), *pos);
}

void *xt_table_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    auto *priv = static_cast<struct xt_names_priv *>(seq->private_);
    return seq_list_next(v, net_tables(seq_file_net(seq), priv->af), pos);
}

void xt_table_seq_stop(struct seq_file *seq, void *)
{
    auto *priv = static_cast<struct xt_names_priv *>(seq->private_);
    mutex_unlock(&xt[priv->af].mutex);
}

int xt_table_seq_show(struct seq_file *seq, void *v)
{
    auto *table = list_entry(static_cast<struct list_head *>(v), struct xt_table, list);
    if (*table->name)
        seq_printf(seq, "%s\n", table->name);
    return 0;
}

const struct seq_operations xt_table_seq_ops = {
    .start = xt_table_seq_start,
    .stop = xt_table_seq_stop,
    .next = xt_table_seq_next,
    .show = xt_table_seq_show,
};

int xt_table_open(struct inode *inode, struct file *file)
{
    int ret = seq_open_net(inode, file, &xt_table_seq_ops, sizeof(struct xt_names_priv));
    if (!ret) {
        auto *priv = static_cast<struct xt_names_priv *>(static_cast<struct seq_file *>(file->private_data)->private_);
        priv->af = (u8)(unsigned long)PDE_DATA(inode);
    }
    return ret;
}

const struct file_operations xt_table_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = xt_table_open,
    .release = seq_release_net,
};

// Matches and targets: the family-independent list first, then the
// family's own, each under its own mutex.
enum { MTTG_TRAV_INIT, MTTG_TRAV_NFP_UNSPEC, MTTG_TRAV_NFP_SPEC };

struct nf_mttg_trav {
    struct seq_net_private p;
    struct list_head *head, *curr;
    u8 cls, nfproto;
    bool targets;
};

struct list_head *trav_list(const struct nf_mttg_trav *trav, u8 af)
{
    return trav->targets ? &xt[af].target : &xt[af].match;
}

void *xt_mttg_seq_next(struct seq_file *seq, void *, loff_t *ppos)
{
    auto *trav = static_cast<struct nf_mttg_trav *>(seq->private_);
    switch (trav->cls) {
    case MTTG_TRAV_INIT:
        trav->cls = MTTG_TRAV_NFP_UNSPEC;
        mutex_lock(&xt[NFPROTO_UNSPEC].mutex);
        trav->head = trav->curr = trav_list(trav, NFPROTO_UNSPEC);
        break;
    case MTTG_TRAV_NFP_UNSPEC:
        trav->curr = trav->curr->next;
        if (trav->curr != trav->head)
            break;
        mutex_unlock(&xt[NFPROTO_UNSPEC].mutex);
        mutex_lock(&xt[trav->nfproto].mutex);
        trav->head = trav->curr = trav_list(trav, trav->nfproto);
        trav->cls = MTTG_TRAV_NFP_SPEC;
        break;
    case MTTG_TRAV_NFP_SPEC:
        trav->curr = trav->curr->next;
        if (trav->curr != trav->head)
            break;
        return nullptr;  // the family's mutex stays held for the stop step
    default:
        return nullptr;
    }
    if (ppos)
        ++*ppos;
    return trav;
}

void *xt_mttg_seq_start(struct seq_file *seq, loff_t *pos)
{
    auto *trav = static_cast<struct nf_mttg_trav *>(seq->private_);
    trav->cls = MTTG_TRAV_INIT;
    for (loff_t j = 0; j < *pos; ++j)
        if (!xt_mttg_seq_next(seq, nullptr, nullptr))
            return nullptr;
    return trav;
}

void xt_mttg_seq_stop(struct seq_file *seq, void *)
{
    auto *trav = static_cast<struct nf_mttg_trav *>(seq->private_);
    switch (trav->cls) {
    case MTTG_TRAV_NFP_UNSPEC:
        mutex_unlock(&xt[NFPROTO_UNSPEC].mutex);
        break;
    case MTTG_TRAV_NFP_SPEC:
        mutex_unlock(&xt[trav->nfproto].mutex);
        break;
    }
}

int xt_mttg_seq_show(struct seq_file *seq, void *)
{
    auto *trav = static_cast<struct nf_mttg_trav *>(seq->private_);
    if (trav->cls != MTTG_TRAV_NFP_UNSPEC && trav->cls != MTTG_TRAV_NFP_SPEC)
        return 0;
    if (trav->curr == trav->head)
        return 0;
    const char *name = trav->targets ? list_entry(trav->curr, struct xt_target, list)->name
                                     : list_entry(trav->curr, struct xt_match, list)->name;
    if (*name)
        seq_printf(seq, "%s\n", name);
    return 0;
}

const struct seq_operations xt_mttg_seq_ops = {
    .start = xt_mttg_seq_start,
    .stop = xt_mttg_seq_stop,
    .next = xt_mttg_seq_next,
    .show = xt_mttg_seq_show,
};

int mttg_open(struct inode *inode, struct file *file, bool targets)
{
    int ret = seq_open_net(inode, file, &xt_mttg_seq_ops, sizeof(struct nf_mttg_trav));
    if (!ret) {
        auto *trav = static_cast<struct nf_mttg_trav *>(static_cast<struct seq_file *>(file->private_data)->private_);
        trav->nfproto = (u8)(unsigned long)PDE_DATA(inode);
        trav->targets = targets;
    }
    return ret;
}

int xt_match_open(struct inode *inode, struct file *file) { return mttg_open(inode, file, false); }
int xt_target_open(struct inode *inode, struct file *file) { return mttg_open(inode, file, true); }

const struct file_operations xt_match_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = xt_match_open,
    .release = seq_release_net,
};

const struct file_operations xt_target_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = xt_target_open,
    .release = seq_release_net,
};

const char *const xt_proc_suffix[3] = {"_tables_names", "_tables_matches", "_tables_targets"};
const struct file_operations *const xt_proc_fops[3] = {&xt_table_ops, &xt_match_ops, &xt_target_ops};

void proc_name(char *buf, u8 af, int which)
{
    strscpy(buf, xt_prefix[af] ? xt_prefix[af] : "", XT_FUNCTION_MAXNAMELEN);
    strlcat(buf, xt_proc_suffix[which], XT_FUNCTION_MAXNAMELEN);
}

}  // namespace

extern "C" {

int xt_proto_init(struct net *net, u8 af)
{
    char buf[XT_FUNCTION_MAXNAMELEN];
    if (af >= NFPROTO_NUMPROTO)
        return -EINVAL;
    for (int which = 0; which < 3; which++) {
        proc_name(buf, af, which);
        if (!proc_create_data(buf, 0440, net->proc_net, xt_proc_fops[which], (void *)(unsigned long)af)) {
            while (which-- > 0) {
                proc_name(buf, af, which);
                remove_proc_entry(buf, net->proc_net);
            }
            return -1;
        }
    }
    return 0;
}

void xt_proto_fini(struct net *net, u8 af)
{
    char buf[XT_FUNCTION_MAXNAMELEN];
    for (int which = 0; which < 3; which++) {
        proc_name(buf, af, which);
        remove_proc_entry(buf, net->proc_net);
    }
}

}  // extern "C"

namespace {

int xt_net_init(struct net *net)
{
    for (int i = 0; i < NFPROTO_NUMPROTO; i++)
        INIT_LIST_HEAD(net_tables(net, (u8)i));
    return 0;
}

struct pernet_operations xt_net_ops = {
    .init = xt_net_init,
    .id = &xt_net_id,
    .size = sizeof(struct xt_pernet),
};

int __init xt_init(void)
{
    int cpu;
    for_each_possible_cpu(cpu)
        per_cpu(xt_recseq, cpu) = 0;
    xt = static_cast<struct xt_af *>(kmalloc_array(NFPROTO_NUMPROTO, sizeof(struct xt_af), GFP_KERNEL));
    if (!xt)
        return -ENOMEM;
    for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
        __mutex_init(&xt[i].mutex, "&xt[i].mutex", &xt_mutex_keys[i]);
        INIT_LIST_HEAD(&xt[i].target);
        INIT_LIST_HEAD(&xt[i].match);
    }
    int rv = register_pernet_subsys(&xt_net_ops);
    if (rv < 0)
        kfree(xt);
    return rv;
}

void __exit xt_fini(void)
{
    unregister_pernet_subsys(&xt_net_ops);
    kfree(xt);
}

}  // namespace

module_init(xt_init);
module_exit(xt_fini);
