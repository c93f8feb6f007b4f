/* What filter modules build on around the hook points: packet loggers per
 * family and type with each namespace's default, the queue hand-off to a
 * single handler, the per-family helpers used to re-route a queued packet,
 * and the ranges of IP-level socket options that modules claim. */
#pragma once

#include <net/netfilter.h>
#include <vexlo/list.h>
#include <vexlo/types.h>

struct module;
struct net;
struct sock;
struct sk_buff;

/* Loggers. */
enum nf_log_type { NF_LOG_TYPE_LOG = 0, NF_LOG_TYPE_ULOG, NF_LOG_TYPE_MAX };

struct nf_loginfo {
    u8 type;
    union {
        struct {
            u32 copy_len;
            u16 group;
            u16 qthreshold;
        } ulog;
        struct {
            u8 level;
            u8 logflags;
        } log;
    } u;
};

typedef void nf_logfn(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
                      const struct net_device *in, const struct net_device *out,
                      const struct nf_loginfo *li, const char *prefix);

struct nf_logger {
    const char *name;
    enum nf_log_type type;
    nf_logfn *logfn;
    struct module *me;
};

#define S_SIZE (1024 - (sizeof(unsigned int) + 1))
struct nf_log_buf {
    unsigned int count;
    char buf[S_SIZE + 1];
};
static_assert(sizeof(struct nf_log_buf) == 1024);

/* The queue hand-off. */
struct nf_queue_entry {
    struct list_head list;
    struct sk_buff *skb;
    unsigned int id;
    struct nf_hook_ops *elem;
    struct nf_hook_state state;
    u16 size;  // the entry with its route key
    /* the family's route key follows */
};
static_assert(sizeof(void *) != 4 || sizeof(struct nf_queue_entry) == 52);
static inline void *nf_queue_entry_reroute(struct nf_queue_entry *e) { return e + 1; }

struct nf_queue_handler {
    int (*outfn)(struct nf_queue_entry *entry, unsigned int queuenum);
    void (*nf_hook_drop)(struct net *net, struct nf_hook_ops *ops);
};

/* Per-family helpers. */
struct flowi;
struct nf_afinfo {
    unsigned short family;
    u16 (*checksum)(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
    u16 (*checksum_partial)(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, unsigned int len,
                            u8 protocol);
    int (*route)(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict);
    void (*saveroute)(const struct sk_buff *skb, struct nf_queue_entry *entry);
    int (*reroute)(struct sk_buff *skb, const struct nf_queue_entry *entry);
    int route_key_size;
};

/* Socket-option ranges. */
struct nf_sockopt_ops {
    struct list_head list;
    u8 pf;
    int set_optmin;
    int set_optmax;  // one past the highest
    int (*set)(struct sock *sk, int optval, void *user, unsigned int len);
    int get_optmin;
    int get_optmax;
    int (*get)(struct sock *sk, int optval, void *user, int *len);
    struct module *owner;
};

__BEGIN_C
extern const struct nf_afinfo *nf_afinfo[NFPROTO_NUMPROTO];
int nf_register_afinfo(const struct nf_afinfo *afinfo);
void nf_unregister_afinfo(const struct nf_afinfo *afinfo);
const struct nf_afinfo *nf_get_afinfo(unsigned short family);

int nf_log_register(u8 pf, struct nf_logger *logger);
void nf_log_unregister(struct nf_logger *logger);
void nf_log_set(struct net *net, u8 pf, const struct nf_logger *logger);
void nf_log_unset(struct net *net, const struct nf_logger *logger);
int nf_log_bind_pf(struct net *net, u8 pf, const struct nf_logger *logger);
void nf_log_unbind_pf(struct net *net, u8 pf);
void nf_logger_request_module(int pf, enum nf_log_type type);
int nf_logger_find_get(int pf, enum nf_log_type type);
void nf_logger_put(int pf, enum nf_log_type type);
void nf_log_packet(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
                   const struct net_device *in, const struct net_device *out, const struct nf_loginfo *li,
                   const char *fmt, ...) __printf(8, 9);
void nf_log_trace(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
                  const struct net_device *in, const struct net_device *out, const struct nf_loginfo *li,
                  const char *fmt, ...) __printf(8, 9);
struct nf_log_buf *nf_log_buf_open(void);
__printf(2, 3) int nf_log_buf_add(struct nf_log_buf *m, const char *f, ...);
void nf_log_buf_close(struct nf_log_buf *m);
int netfilter_log_init(void);

void nf_register_queue_handler(const struct nf_queue_handler *qh);
void nf_unregister_queue_handler(const struct nf_queue_handler *qh);
int nf_queue(struct sk_buff *skb, struct nf_hook_ops *elem, struct nf_hook_state *state, unsigned int queuenum);
void nf_reinject(struct nf_queue_entry *entry, unsigned int verdict);
void nf_queue_nf_hook_drop(struct nf_hook_ops *ops);

int nf_register_sockopt(struct nf_sockopt_ops *reg);
void nf_unregister_sockopt(struct nf_sockopt_ops *reg);
int nf_setsockopt(struct sock *sk, u8 pf, int optval, char *opt, unsigned int len);
int nf_getsockopt(struct sock *sk, u8 pf, int optval, char *opt, int *len);
__END_C
