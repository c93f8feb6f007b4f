/* Kernel tunables under /proc/sys: the table entry that describes one, the
 * registration of tables and the standard value handlers. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/types.h>
#include <vexlo/wait.h>

typedef unsigned short umode_t;

struct ctl_table;
struct ctl_table_header;
struct ctl_dir;
struct completion;

typedef int proc_handler(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* Event counter that pollers of a tunable wait on. */
struct ctl_table_poll {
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
    struct ctl_table_poll *poll;
    void *extra1;
    void *extra2;
};

struct ctl_table_header {
    struct ctl_table *table;
    int used;       // calls in progress, under sysctl_lock
    int count;      // references (registration and inodes), under sysctl_lock
    int nreg;       // registrations keeping it in the tree, under sysctl_lock
    struct completion *unregistering;
    struct ctl_table *table_arg;
    struct ctl_dir *parent;
    struct list_head dir_link;  // in the parent's file headers
    struct list_head subheaders;  // headers made by a nested registration
    struct list_head sub_link;
};

/* One /proc/sys directory: its own header (entry and reference counts),
 * its subdirectories and the tables of files registered in it. */
struct ctl_dir {
    struct ctl_table_header header;
    struct ctl_table entry[2];
    struct ctl_dir *parent;
    struct list_head subdirs;   // under sysctl_lock
    struct list_head sibling;
    struct list_head files;     // headers, under sysctl_lock
    unsigned int inode_no;
    bool empty;                 // permanently empty
    char name[];
};

struct ctl_path {
    const char *procname;
};

__BEGIN_C
extern struct ctl_table sysctl_mount_point[];
struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table);
struct ctl_table_header *register_sysctl_table(struct ctl_table *table);
struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table);
void unregister_sysctl_table(struct ctl_table_header *table);
void proc_sys_poll_notify(struct ctl_table_poll *poll);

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
