/* Kernel tunables under /proc/sys: the table entry that describes one, the
 * registration of tables and the standard value handlers. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/rbtree.h>
#include <vexlo/rcupdate.h>
#include <vexlo/types.h>
#include <vexlo/wait.h>

typedef unsigned short umode_t;

struct ctl_table;
struct ctl_table_header;
struct sysctl_dir;
struct sysctl_set;
struct sysctl_root;
struct completion;
struct nsproxy;

typedef int proc_handler(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* Event counter that pollers of a tunable wait on. */
struct sysctl_poll {
    atomic_t event;
    wait_queue_head_t wait;
};

struct ctl_table {
    const char *procname;
    void *data;
    int maxlen;
    umode_t mode;
    struct ctl_table *child;
    proc_handler *proc_handler;
    struct sysctl_poll *poll;
    void *extra1;
    void *extra2;
};

/* One tree node per entry of a header: the entry is the header's table at
 * the node's index. */
struct sysctl_node {
    struct rb_node node;
    struct ctl_table_header *header;
};

/* One per registered array of files, per directory and per link array. */
struct ctl_table_header {
    struct ctl_table *table;
    int used;       // calls in progress, under sysctl_lock
    int count;      // references (registration and inodes), under sysctl_lock
    int nreg;       // registrations keeping it in the tree, under sysctl_lock
    struct completion *unregistering;
    struct ctl_table *table_arg;
    struct sysctl_root *root;
    struct sysctl_set *set;
    struct sysctl_dir *parent;   // NULL for a set's top directory
    struct sysctl_node *nodes;
    struct rcu_head rcu;
};

/* A directory: its own header (one entry: its name) and every entry that
 * any header placed in it, in name order. */
struct sysctl_dir {
    struct ctl_table_header header;
    struct rb_root entries;
};

struct sysctl_set {
    int (*is_seen)(struct sysctl_set *set);
    struct sysctl_dir dir;
};

struct sysctl_root {
    struct sysctl_set default_set;
    struct sysctl_set *(*lookup)(struct sysctl_root *root, struct nsproxy *namespaces);
    int (*permissions)(struct ctl_table_header *head, struct ctl_table *table);
};

struct sysctl_path {
    const char *procname;
};

__BEGIN_C
extern struct ctl_table sysctl_mount_point[];
struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table);
struct ctl_table_header *register_sysctl_table(struct ctl_table *table);
struct ctl_table_header *register_sysctl_paths(const struct sysctl_path *path, struct ctl_table *table);
void unregister_sysctl_table(struct ctl_table_header *table);
struct ctl_table_header *__register_sysctl_paths(struct sysctl_set *set, const struct sysctl_path *path,
                                                 struct ctl_table *table);
struct ctl_table_header *__register_sysctl_table(struct sysctl_set *set, const char *path,
                                                 struct ctl_table *table);
void setup_sysctl_set(struct sysctl_set *set, struct sysctl_root *root, int (*is_seen)(struct sysctl_set *));
void retire_sysctl_set(struct sysctl_set *set);
void register_sysctl_root(struct sysctl_root *root);
extern struct sysctl_root sysctl_table_root;
void proc_sys_poll_notify(struct sysctl_poll *poll);

int proc_dostring(struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_dointvec(struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_dointvec_minmax(struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_doulongvec_minmax(struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_dointvec_jiffies(struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_dointvec_userhz_jiffies(struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_dointvec_ms_jiffies(struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_dointvec_minmax_sysadmin(struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_dointvec_minmax_coredump(struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_do_large_bitmap(struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_taint(struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_do_cad_pid(struct ctl_table *, int, void *, size_t *, loff_t *);
extern int sysctl_writes_strict;
int sysctl_init(void);
__END_C
