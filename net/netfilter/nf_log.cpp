// Packet loggers: registered per family and type by their modules, one of
// them bound per namespace and family as the default; the line buffer
// they assemble their text in; /proc/net/netfilter/nf_log and the
// net/netfilter/nf_log sysctl files that show and change the bindings.
#include "nf_internals.h"

#include <asm/uaccess.h>
#include <net/net_namespace.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/kmod.h>
#include <vexlo/module.h>
#include <vexlo/mutex.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/rcupdate.h>
#include <vexlo/seq_file.h>
#include <vexlo/seq_file_net.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/sysctl.h>

namespace {

constexpr int NF_LOG_PREFIXLEN = 128;
constexpr int NFLOGGER_NAME_LEN = 64;

const struct nf_logger *loggers[NFPROTO_NUMPROTO][NF_LOG_TYPE_MAX];  // under nf_log_mutex; RCU
DEFINE_MUTEX(nf_log_mutex);

// The first registered logger of the family (type 0, then 1) whose name
// starts the given text, case aside.
const struct nf_logger *__find_logger(int pf, const char *str_logger)
{
    for (int i = 0; i < NF_LOG_TYPE_MAX; i++) {
        const struct nf_logger *log = loggers[pf][i];
        if (!log)
            continue;
        if (!strncasecmp(str_logger, log->name, strlen(log->name)))
            return log;
    }
    return nullptr;
}

const struct nf_logger *bound(struct net *net, int pf)
{
    return rcu_dereference(nf_net(net)->nf_loggers[pf]);
}

}  // namespace

extern "C" {

void nf_log_set(struct net *net, u8 pf, const struct nf_logger *logger)
{
    if (pf == NFPROTO_UNSPEC)
        return;
    vx::mutex_guard g(nf_log_mutex);
    if (!nf_net(net)->nf_loggers[pf])
        rcu_assign_pointer(nf_net(net)->nf_loggers[pf], logger);
}

void nf_log_unset(struct net *net, const struct nf_logger *logger)
{
    {
        vx::mutex_guard g(nf_log_mutex);
        for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
            if (nf_net(net)->nf_loggers[i] == logger)
                RCU_INIT_POINTER(nf_net(net)->nf_loggers[i], nullptr);
        }
    }
    synchronize_rcu();
}

int nf_log_register(u8 pf, struct nf_logger *logger)
{
    if (pf >= NFPROTO_NUMPROTO)
        return -EINVAL;
    vx::mutex_guard g(nf_log_mutex);
    if (pf == NFPROTO_UNSPEC) {
        for (int i = NFPROTO_UNSPEC; i < NFPROTO_NUMPROTO; i++) {
            if (loggers[i][logger->type])
                return -EEXIST;
        }
        for (int i = NFPROTO_UNSPEC; i < NFPROTO_NUMPROTO; i++)
            rcu_assign_pointer(loggers[i][logger->type], logger);
    } else {
        if (loggers[pf][logger->type])
            return -EEXIST;
        rcu_assign_pointer(loggers[pf][logger->type], logger);
    }
    return 0;
}

void nf_log_unregister(struct nf_logger *logger)
{
    {
        vx::mutex_guard g(nf_log_mutex);
        for (int i = 0; i < NFPROTO_NUMPROTO; i++) {
            if (loggers[i][logger->type] == logger)
                RCU_INIT_POINTER(loggers[i][logger->type], nullptr);
        }
    }
    synchronize_rcu();
}

int nf_log_bind_pf(struct net *net, u8 pf, const struct nf_logger *logger)
{
    if (pf >= NFPROTO_NUMPROTO)
        return -EINVAL;
    vx::mutex_guard g(nf_log_mutex);
    if (!__find_logger(pf, logger->name))
        return -ENOENT;
    rcu_assign_pointer(nf_net(net)->nf_loggers[pf], logger);
    return 0;
}

void nf_log_unbind_pf(struct net *net, u8 pf)
{
    if (pf >= NFPROTO_NUMPROTO)
        return;
    vx::mutex_guard g(nf_log_mutex);
    RCU_INIT_POINTER(nf_net(net)->nf_loggers[pf], nullptr);
}

void nf_logger_request_module(int pf, enum nf_log_type type)
{
    if (!READ_ONCE(loggers[pf][type]))
        (void)__request_module(true, "nf-logger-%u-%u", pf, type);
}

int nf_logger_find_get(int pf, enum nf_log_type type)
{
    if (!rcu_access_pointer(loggers[pf][type]))
        nf_logger_request_module(pf, type);
    rcu_read_lock();
    const struct nf_logger *logger = rcu_dereference(loggers[pf][type]);
    int ret = -ENOENT;
    if (logger && try_module_get(logger->me))
        ret = 0;
    rcu_read_unlock();
    return ret;
}

void nf_logger_put(int pf, enum nf_log_type type)
{
    rcu_read_lock();
    const struct nf_logger *logger = rcu_dereference(loggers[pf][type]);
    module_put(logger->me);
    rcu_read_unlock();
}

}  // extern "C"

namespace {

void log_with(const struct nf_logger *logger, struct net *net, u8 pf, unsigned int hooknum,
              const struct sk_buff *skb, const struct net_device *in, const struct net_device *out,
              const struct nf_loginfo *loginfo, const char *fmt, va_list args)
{
    char prefix[NF_LOG_PREFIXLEN];
    vsnprintf(prefix, sizeof(prefix), fmt, args);
    logger->logfn(net, pf, hooknum, skb, in, out, loginfo, prefix);
}

}  // namespace

extern "C" {

void nf_log_packet(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
                   const struct net_device *in, const struct net_device *out, const struct nf_loginfo *loginfo,
                   const char *fmt, ...)
{
    rcu_read_lock();
    const struct nf_logger *logger =
        loginfo ? rcu_dereference(loggers[pf][loginfo->type]) : bound(net, pf);
    if (logger) {
        va_list args;
        va_start(args, fmt);
        log_with(logger, net, pf, hooknum, skb, in, out, loginfo, fmt, args);
        va_end(args);
    }
    rcu_read_unlock();
}

void nf_log_trace(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
                  const struct net_device *in, const struct net_device *out, const struct nf_loginfo *loginfo,
                  const char *fmt, ...)
{
    rcu_read_lock();
    const struct nf_logger *logger = bound(net, pf);
    if (logger) {
        va_list args;
        va_start(args, fmt);
        log_with(logger, net, pf, hooknum, skb, in, out, loginfo, fmt, args);
        va_end(args);
    }
    rcu_read_unlock();
}

}  // extern "C"

namespace {

struct nf_log_buf emergency;
struct nf_log_buf *emergency_ptr = &emergency;

}  // namespace

extern "C" {

// Loggers build their line here: from the allocator when it has room,
// else the one static buffer, waited for with bottom halves off.
struct nf_log_buf *nf_log_buf_open(void)
{
    auto *buf = static_cast<struct nf_log_buf *>(kmalloc(sizeof(struct nf_log_buf), GFP_ATOMIC));
    if (unlikely(!buf)) {
        local_bh_disable();
        do {
            buf = xchg(&emergency_ptr, static_cast<struct nf_log_buf *>(nullptr));
        } while (!buf);
    }
    buf->count = 0;
    return buf;
}

int nf_log_buf_add(struct nf_log_buf *m, const char *f, ...)
{
    if (likely(m->count < S_SIZE)) {
        va_list args;
        va_start(args, f);
        int len = vsnprintf(m->buf + m->count, S_SIZE - m->count, f, args);
        va_end(args);
        if (likely(m->count + (unsigned int)len < S_SIZE)) {
            m->count += (unsigned int)len;
            return 0;
        }
    }
    m->count = S_SIZE;
    printk_once(KERN_ERR "netfilter please increase S_SIZE\n");
    return -1;
}

void nf_log_buf_close(struct nf_log_buf *m)
{
    m->buf[m->count] = 0;
    printk("%s\n", m->buf);
    if (likely(m != &emergency)) {
        kfree(m);
    } else {
        WRITE_ONCE(emergency_ptr, m);
        local_bh_enable();
    }
}

}  // extern "C"

namespace {

// /proc/net/netfilter/nf_log: one line per family.
void *seq_start(struct seq_file *s, loff_t *pos)
{
    mutex_lock(&nf_log_mutex);
    if (*pos >= NFPROTO_NUMPROTO)
        return nullptr;
    return pos;
}

void *seq_next(struct seq_file *s, void *v, loff_t *pos)
{
    (*pos)++;
    if (*pos >= NFPROTO_NUMPROTO)
        return nullptr;
    return pos;
}

void seq_stop(struct seq_file *s, void *v) { mutex_unlock(&nf_log_mutex); }

int seq_show(struct seq_file *s, void *v)
{
    loff_t *pos = static_cast<loff_t *>(v);
    struct net *net = seq_file_net(s);
    const struct nf_logger *logger = nf_net(net)->nf_loggers[*pos];
    if (!logger)
        seq_printf(s, "%2lld NONE (", *pos);
    else
        seq_printf(s, "%2lld %s (", *pos, logger->name);
    if (seq_has_overflowed(s))
        return -ENOSPC;
    for (int i = 0; i < NF_LOG_TYPE_MAX; i++) {
        if (!loggers[*pos][i])
            continue;
        seq_printf(s, "%s", loggers[*pos][i]->name);
        if (i == 0 && loggers[*pos][i + 1])
            seq_printf(s, ",");
        if (seq_has_overflowed(s))
            return -ENOSPC;
    }
    seq_printf(s, ")\n");
    if (seq_has_overflowed(s))
        return -ENOSPC;
    return 0;
}

const struct seq_operations nflog_seq_ops = {
    .start = seq_start,
    .stop = seq_stop,
    .next = seq_next,
    .show = seq_show,
};

int nflog_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &nflog_seq_ops, sizeof(struct seq_net_private));
}

const struct file_operations nflog_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = nflog_open,
    .release = seq_release_net,
};

// net/netfilter/nf_log/<family>: the bound logger's name, "NONE" to unbind.
char nf_log_sysctl_fnames[NFPROTO_NUMPROTO][3];
struct ctl_table nf_log_sysctl_table[NFPROTO_NUMPROTO + 1];

int nf_log_proc_dostring(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    char buf[NFLOGGER_NAME_LEN];
    int tindex = (int)(unsigned long)table->extra1;
    struct net *net = &init_net;
    if (write) {
        size_t size = *lenp;
        if (size > sizeof(buf))
            size = sizeof(buf);
        if (copy_from_user(buf, buffer, size))
            return -EFAULT;
        // Text up to the first nul byte or the end of what was taken.
        size_t len = strnlen(buf, size);
        if (len == 4 && !memcmp(buf, "NONE", 4)) {
            nf_log_unbind_pf(net, (u8)tindex);
            return 0;
        }
        char name[NFLOGGER_NAME_LEN + 1];
        memcpy(name, buf, len);
        name[len] = 0;
        vx::mutex_guard g(nf_log_mutex);
        const struct nf_logger *logger = __find_logger(tindex, name);
        if (!logger)
            return -ENOENT;
        rcu_assign_pointer(nf_net(net)->nf_loggers[tindex], logger);
        return 0;
    }
    vx::mutex_guard g(nf_log_mutex);
    const struct nf_logger *logger = nf_net(net)->nf_loggers[tindex];
    struct ctl_table tmp = *table;
    tmp.data = const_cast<char *>(logger ? logger->name : "NONE");
    tmp.maxlen = NFLOGGER_NAME_LEN;
    return proc_dostring(&tmp, write, buffer, lenp, ppos);
}

int netfilter_log_sysctl_init(struct net *net)
{
    for (int i = NFPROTO_UNSPEC; i < NFPROTO_NUMPROTO; i++) {
        snprintf(nf_log_sysctl_fnames[i], 3, "%d", i);
        nf_log_sysctl_table[i].procname = nf_log_sysctl_fnames[i];
        nf_log_sysctl_table[i].maxlen = NFLOGGER_NAME_LEN;
        nf_log_sysctl_table[i].mode = 0644;
        nf_log_sysctl_table[i].proc_handler = nf_log_proc_dostring;
        nf_log_sysctl_table[i].extra1 = (void *)(unsigned long)i;
    }
    nf_net(net)->nf_log_dir_header = register_net_sysctl(net, "net/netfilter/nf_log", nf_log_sysctl_table);
    return nf_net(net)->nf_log_dir_header ? 0 : -ENOMEM;
}

int nf_log_net_init(struct net *net)
{
    if (!proc_create("nf_log", 0444, nf_net(net)->proc_netfilter, &nflog_file_ops))
        return -ENOMEM;
    if (netfilter_log_sysctl_init(net) < 0) {
        remove_proc_entry("nf_log", nf_net(net)->proc_netfilter);
        return -ENOMEM;
    }
    return 0;
}

void nf_log_net_exit(struct net *net)
{
    unregister_net_sysctl_table(nf_net(net)->nf_log_dir_header);
    remove_proc_entry("nf_log", nf_net(net)->proc_netfilter);
}

struct pernet_operations nf_log_net_ops = {
    .init = nf_log_net_init,
    .exit = nf_log_net_exit,
};

}  // namespace

extern "C" {
int __init netfilter_log_init(void) { return register_pernet_subsys(&nf_log_net_ops); }
}
