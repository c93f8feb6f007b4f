/* System V IPC: the permission record every object starts with, the
 * per-kind tables, the namespace record with the limits, and the entry
 * points the process layer calls at fork and exit. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/cred.h>
#include <vexlo/idr.h>
#include <vexlo/list.h>
#include <vexlo/rcupdate.h>
#include <vexlo/rwsem.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

struct seq_file;
struct task_struct;
struct vfsmount;
struct user_namespace;
struct ipc64_perm;
struct ipc_perm;

#define IPCMNI 32768 /* objects per table; identifiers are index + seq * IPCMNI */
#define SEQ_MULTIPLIER IPCMNI

#define IPC_SEM_IDS 0
#define IPC_MSG_IDS 1
#define IPC_SHM_IDS 2

/* The first member of every IPC object; lock guards the object. */
struct kern_ipc_perm {
    spinlock_t lock;
    bool deleted;  // removed from its table: holders re-check under lock
    int id;
    int key;
    kuid_t uid;
    kgid_t gid;
    kuid_t cuid;
    kgid_t cgid;
    unsigned short mode;  // 0777 plus the kind's flags
    unsigned long seq;
};

/* One kind's table; rwsem guards membership (write: create, remove,
 * change; read: info commands and /proc). */
struct ipc_ids {
    int in_use;
    unsigned short seq;
    struct rw_semaphore rwsem;
    struct idr ipcs_idr;
};

struct ipc_namespace {
    struct ipc_ids ids[3];
    int sem_ctls[4];  // semmsl, semmns, semopm, semmni
    int used_sems;
    unsigned int msg_ctlmax;
    unsigned int msg_ctlmnb;
    unsigned int msg_ctlmni;
    atomic_t msg_bytes;
    atomic_t msg_hdrs;
    size_t shm_ctlmax;
    size_t shm_ctlall;
    unsigned long shm_tot;
    int shm_ctlmni;
    int shm_rmid_forced;
    struct vfsmount *mq_mnt;
    unsigned int mq_queues_count;
    unsigned int mq_queues_max;
    unsigned int mq_msg_max;
    unsigned int mq_msgsize_max;
    unsigned int mq_msg_default;
    unsigned int mq_msgsize_default;
    struct user_namespace *user_ns;
};

#define sc_semmsl sem_ctls[0]
#define sc_semmns sem_ctls[1]
#define sc_semopm sem_ctls[2]
#define sc_semmni sem_ctls[3]

/* Defaults of the limits. */
#define SEMMSL 32000
#define SEMMNS 1024000000
#define SEMOPM 500
#define SEMMNI 32000
#define MSGMAX 8192
#define MSGMNB 16384
#define MSGMNI 32000
#define SHMMAX 0xfeffffffu
#define SHMALL 0xfeffffffu
#define SHMMNI 4096

/* What a get call asks for. */
struct ipc_params {
    int key;
    int flg;
    union {
        size_t size;  // shared memory
        int nsems;    // semaphores
    } u;
};

/* A kind's part in the get protocol. */
struct ipc_ops {
    int (*getnew)(struct ipc_namespace *, struct ipc_params *);
    int (*associate)(struct kern_ipc_perm *, int);
    int (*more_checks)(struct kern_ipc_perm *, struct ipc_params *);
};

__BEGIN_C
extern struct ipc_namespace init_ipc_ns;

/* The namespace of a task, and of the calling task (only the initial one
 * exists). */
struct ipc_namespace *task_ipc_ns(struct task_struct *tsk);
struct ipc_namespace *current_ipc_ns(void);

void ipc_init_ids(struct ipc_ids *ids);
[[nodiscard]] int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *nw, int limit);
void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *ipcp);
struct kern_ipc_perm *ipc_obtain_object(struct ipc_ids *ids, int id);
struct kern_ipc_perm *ipc_obtain_object_check(struct ipc_ids *ids, int id);
struct kern_ipc_perm *ipc_lock(struct ipc_ids *ids, int id);
int ipcperms(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp, short flag);
int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops,
           struct ipc_params *params);
struct kern_ipc_perm *ipcctl_pre_down_nolock(struct ipc_namespace *ns, struct ipc_ids *ids, int id,
                                             int cmd, struct ipc64_perm *perm, int extra_perm);
int ipc_update_perm(struct ipc64_perm *in, struct kern_ipc_perm *out);
int ipc_get_maxid(struct ipc_ids *ids);
int ipc_parse_version(int *cmd);
void kernel_to_ipc64_perm(struct kern_ipc_perm *in, struct ipc64_perm *out);
void ipc64_perm_to_ipc_perm(struct ipc64_perm *in, struct ipc_perm *out);

void *ipc_rcu_alloc(int size);
[[nodiscard]] int ipc_rcu_getref(void *ptr);
void ipc_rcu_putref(void *ptr, void (*func)(struct rcu_head *head));
void ipc_rcu_free(struct rcu_head *head);
void *ipc_rcu_to_struct(struct rcu_head *head);
void *ipc_alloc(int size);
void ipc_free(void *ptr, int size);

void ipc_init_proc_interface(const char *path, const char *header, int ids,
                             int (*show)(struct seq_file *, void *));

void sem_init_ns(struct ipc_namespace *ns);
void msg_init_ns(struct ipc_namespace *ns);
void shm_init_ns(struct ipc_namespace *ns);
void sem_init(void);
void msg_init(void);
void shm_init(void);

/* Process hooks. */
int copy_semundo(unsigned long clone_flags, struct task_struct *tsk);
void exit_sem(struct task_struct *tsk);
void shm_init_task(struct task_struct *tsk);
void exit_shm(struct task_struct *tsk);
void shm_destroy_orphaned(struct ipc_namespace *ns);

long sys_ipc(unsigned int call, int first, unsigned long second, unsigned long third, void *ptr,
             long fifth);
long sys_semget(int key, int nsems, int semflg);
long sys_semtimedop(int semid, void *tsops, unsigned int nsops, const void *timeout);
long sys_semop(int semid, void *tsops, unsigned int nsops);
long sys_semctl(int semid, int semnum, int cmd, unsigned long arg);
long sys_msgget(int key, int msgflg);
long sys_msgsnd(int msqid, void *msgp, size_t msgsz, int msgflg);
long sys_msgrcv(int msqid, void *msgp, size_t msgsz, long msgtyp, int msgflg);
long sys_msgctl(int msqid, int cmd, void *buf);
long sys_shmget(int key, size_t size, int shmflg);
long do_shmat(int shmid, char *shmaddr, int shmflg, unsigned long *raddr, unsigned long shmlba);
long sys_shmdt(char *shmaddr);
long sys_shmctl(int shmid, int cmd, void *buf);
__END_C

static inline int ipc_buildid(int id, int seq) { return SEQ_MULTIPLIER * seq + id; }
static inline int ipcid_to_idx(int id) { return id % SEQ_MULTIPLIER; }
static inline int ipcid_to_seqx(int id) { return id / SEQ_MULTIPLIER; }
static inline int ipc_checkid(struct kern_ipc_perm *ipcp, int uid)
{
    return uid / SEQ_MULTIPLIER != (int)ipcp->seq;
}
static inline void ipc_lock_object(struct kern_ipc_perm *perm) { spin_lock(&perm->lock); }
static inline void ipc_unlock_object(struct kern_ipc_perm *perm) { spin_unlock(&perm->lock); }
static inline void ipc_unlock(struct kern_ipc_perm *perm)
{
    spin_unlock(&perm->lock);
    rcu_read_unlock();
}
static inline bool ipc_valid_object(struct kern_ipc_perm *perm) { return !perm->deleted; }
