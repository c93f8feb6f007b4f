/* Signal-driven I/O: the subscriptions an event source keeps, and the owner
 * of an open file that receives SIGIO. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/rcupdate.h>
#include <vexlo/spinlock.h>

struct file;
struct fown_struct;

#define FASYNC_MAGIC 0x4601

struct fasync_struct {
    spinlock_t fa_lock;  // fa_fd and fa_file; taken with interrupts off
    int magic;
    int fa_fd;
    struct fasync_struct *fa_next;  // read under RCU, changed under fasync_lock
    struct file *fa_file;
    struct rcu_head fa_rcu;
};

/* The si_code reasons of a queued SIGIO (POLL_IN ... POLL_HUP) are the
 * user-visible ones; the queueing adds the poll class. */
#include <uapi/asm/signal.h>

#define SIGIO_SIGNAL 22
#define SIGURG_SIGNAL 21

__BEGIN_C
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
                                          struct fasync_struct *nw);
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp);
struct fasync_struct *fasync_alloc(void);
void fasync_free(struct fasync_struct *f);
void kill_fasync(struct fasync_struct **fp, int sig, int band);
void send_sigio(struct fown_struct *fown, int fd, int band);
int send_sigurg(struct fown_struct *fown);
struct pid;
void __f_setown(struct file *filp, struct pid *pid, int type, int force);
int f_setown(struct file *filp, unsigned long arg, int force);
void f_delown(struct file *filp);
int f_getown(struct file *filp);
long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg);
__END_C

#include <vexlo/pid.h>

struct task_struct;
__BEGIN_C
/* Signals the I/O layer raises (SIGPIPE, SIGXFSZ) for the running task. */
int send_sig(int sig, struct task_struct *p, int priv);
/* Process identifiers and SIGIO delivery to an owner's tasks. */
void send_sigio_to_pid(struct pid *pid, int type, struct fown_struct *fown, int fd, int band);
__END_C
