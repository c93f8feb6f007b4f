// System V IPC core: the per-kind tables with their identifiers, lookups,
// the permission check and the get protocol, reference-counted objects
// freed after a grace period, the user permission records, /proc/sysvipc
// and the ipc call that reaches all three kinds.
#include <asm/uaccess.h>
#include <uapi/asm/ipc.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/ipc.h>
#include <vexlo/nsproxy.h>
#include <vexlo/proc_fs.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

namespace {

// The header in front of every reference-counted object, padded to a cache
// line so the object starts on one.
struct ipc_rcu {
    struct rcu_head rcu;
    atomic_t refcount;
} __attribute__((aligned(64)));

inline struct ipc_rcu *container_of_rcu(void *ptr) { return static_cast<struct ipc_rcu *>(ptr) - 1; }

// The description of one /proc/sysvipc file.
struct ipc_proc_iface {
    const char *path;
    const char *header;
    int ids;
    int (*show)(struct seq_file *, void *);
};

struct ipc_proc_iter {
    struct ipc_namespace *ns;
    struct ipc_proc_iface *iface;
};

}  // namespace

extern "C" {

struct ipc_namespace init_ipc_ns = {
    .user_ns = &init_user_ns,
};

struct ipc_namespace *task_ipc_ns(struct task_struct *tsk)
{
    struct nsproxy *nsp = tsk->nsproxy;
    return nsp && nsp->ipc_ns ? nsp->ipc_ns : &init_ipc_ns;
}

struct ipc_namespace *current_ipc_ns(void) { return task_ipc_ns(current); }

void ipc_init_ids(struct ipc_ids *ids)
{
    ids->in_use = 0;
    ids->seq = 0;
    __init_rwsem(&ids->rwsem, "&ids->rwsem", nullptr);
    idr_init(&ids->ipcs_idr);
}

// The object comes back locked, with its identifier set; the caller holds
// the table's semaphore for writing.
int ipc_addid(struct ipc_ids *ids, struct kern_ipc_perm *nw, int size)
{
    if (size > IPCMNI)
        size = IPCMNI;
    if (ids->in_use >= size)
        return -ENOSPC;

    idr_preload(GFP_KERNEL);
    spin_lock_init(&nw->lock);
    nw->deleted = false;
    rcu_read_lock();
    spin_lock(&nw->lock);
    const struct cred *cred = current_cred();
    nw->cuid = nw->uid = cred->euid;
    nw->gid = nw->cgid = cred->egid;
    int id = idr_alloc(&ids->ipcs_idr, nw, 0, 0, GFP_NOWAIT);
    idr_preload_end();
    if (id < 0) {
        spin_unlock(&nw->lock);
        rcu_read_unlock();
        return id;
    }
    ids->in_use++;
    nw->seq = ids->seq++;
    nw->id = ipc_buildid(id, (int)nw->seq);
    return id;
}

void ipc_rmid(struct ipc_ids *ids, struct kern_ipc_perm *ipcp)
{
    idr_remove(&ids->ipcs_idr, ipcid_to_idx(ipcp->id));
    ids->in_use--;
    ipcp->deleted = true;
}

struct kern_ipc_perm *ipc_obtain_object(struct ipc_ids *ids, int id)
{
    if (id < 0)
        return static_cast<struct kern_ipc_perm *>(ERR_PTR(-EINVAL));
    auto *out = static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, ipcid_to_idx(id)));
    if (!out)
        return static_cast<struct kern_ipc_perm *>(ERR_PTR(-EINVAL));
    return out;
}

struct kern_ipc_perm *ipc_obtain_object_check(struct ipc_ids *ids, int id)
{
    struct kern_ipc_perm *out = ipc_obtain_object(ids, id);
    if (IS_ERR(out))
        return out;
    if (ipc_checkid(out, id))
        return static_cast<struct kern_ipc_perm *>(ERR_PTR(-EIDRM));
    return out;
}

struct kern_ipc_perm *ipc_lock(struct ipc_ids *ids, int id)
{
    rcu_read_lock();
    struct kern_ipc_perm *out = ipc_obtain_object(ids, id);
    if (IS_ERR(out)) {
        rcu_read_unlock();
        return out;
    }
    spin_lock(&out->lock);
    if (!ipc_valid_object(out)) {
        spin_unlock(&out->lock);
        rcu_read_unlock();
        return static_cast<struct kern_ipc_perm *>(ERR_PTR(-EINVAL));
    }
    return out;
}

int ipcperms(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp, short flag)
{
    const struct cred *cred = current_cred();
    int requested = (flag >> 6 | flag >> 3 | flag) & 007;
    int granted = ipcp->mode;
    if (cred->euid == ipcp->cuid || cred->euid == ipcp->uid)
        granted >>= 6;
    else if (in_group_p(ipcp->cgid) || in_group_p(ipcp->gid))
        granted >>= 3;
    if ((requested & ~granted & 0007) && !ns_capable(ns->user_ns, CAP_IPC_OWNER))
        return -1;
    return 0;
}

// The object with this key, locked, or null. The walk stops once every
// object in the table has been seen.
static struct kern_ipc_perm *ipc_findkey(struct ipc_ids *ids, int key)
{
    int seen = 0;
    for (int idx = 0; idx < IPCMNI && seen < ids->in_use; idx++) {
        auto *ipc = static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, idx));
        if (!ipc)
            continue;
        seen++;
        if (ipc->key != key)
            continue;
        rcu_read_lock();
        ipc_lock_object(ipc);
        return ipc;
    }
    return nullptr;
}

int ipcget(struct ipc_namespace *ns, struct ipc_ids *ids, const struct ipc_ops *ops,
           struct ipc_params *params)
{
    down_write(&ids->rwsem);
    int err;
    if (params->key == IPC_PRIVATE) {
        err = ops->getnew(ns, params);
    } else {
        struct kern_ipc_perm *ipcp = ipc_findkey(ids, params->key);
        if (!ipcp) {
            err = (params->flg & IPC_CREAT) ? ops->getnew(ns, params) : -ENOENT;
        } else if ((params->flg & IPC_CREAT) && (params->flg & IPC_EXCL)) {
            err = -EEXIST;
            ipc_unlock(ipcp);
        } else {
            err = ops->more_checks ? ops->more_checks(ipcp, params) : 0;
            if (!err)
                err = ipcperms(ns, ipcp, (short)params->flg) ? -EACCES : 0;
            if (!err)
                err = ops->associate(ipcp, params->flg);
            if (!err)
                err = ipcp->id;
            ipc_unlock(ipcp);
        }
    }
    up_write(&ids->rwsem);
    return err;
}

// Removal and changes: the creator, the owner or an administrator. The
// object comes back unlocked; the caller holds the table's semaphore for
// writing and runs under the RCU read lock.
struct kern_ipc_perm *ipcctl_pre_down_nolock(struct ipc_namespace *ns, struct ipc_ids *ids, int id,
                                             int cmd, struct ipc64_perm *perm, int extra_perm)
{
    struct kern_ipc_perm *ipcp = ipc_obtain_object_check(ids, id);
    if (IS_ERR(ipcp))
        return ipcp;
    kuid_t euid = current_euid();
    if (euid == ipcp->cuid || euid == ipcp->uid || ns_capable(ns->user_ns, CAP_SYS_ADMIN))
        return ipcp;
    return static_cast<struct kern_ipc_perm *>(ERR_PTR(-EPERM));
}

int ipc_update_perm(struct ipc64_perm *in, struct kern_ipc_perm *out)
{
    kuid_t uid = in->uid;
    kgid_t gid = in->gid;
    if (!uid_valid(uid) || !gid_valid(gid))
        return -EINVAL;
    out->uid = uid;
    out->gid = gid;
    out->mode = (umode_t)((out->mode & ~S_IRWXUGO) | (in->mode & S_IRWXUGO));
    return 0;
}

int ipc_get_maxid(struct ipc_ids *ids)
{
    if (ids->in_use == 0)
        return -1;
    if (ids->in_use == IPCMNI)
        return IPCMNI - 1;
    int max_id = -1, seen = 0;
    for (int idx = 0; idx < IPCMNI && seen < ids->in_use; idx++) {
        if (idr_find(&ids->ipcs_idr, idx)) {
            max_id = idx;
            seen++;
        }
    }
    return max_id;
}

int ipc_parse_version(int *cmd)
{
    if (*cmd & IPC_64) {
        *cmd ^= IPC_64;
        return IPC_64;
    }
    return 0;
}

void kernel_to_ipc64_perm(struct kern_ipc_perm *in, struct ipc64_perm *out)
{
    out->key = in->key;
    // One user namespace: every valid id maps to itself.
    out->uid = uid_valid(in->uid) ? in->uid : overflowuid;
    out->gid = gid_valid(in->gid) ? in->gid : overflowgid;
    out->cuid = uid_valid(in->cuid) ? in->cuid : overflowuid;
    out->cgid = gid_valid(in->cgid) ? in->cgid : overflowgid;
    out->mode = in->mode;
    out->seq = (u16)in->seq;
    out->__pad1 = 0;
    out->__unused1 = 0;
    out->__unused2 = 0;
}

void ipc64_perm_to_ipc_perm(struct ipc64_perm *in, struct ipc_perm *out)
{
    out->key = in->key;
    out->uid = in->uid;
    out->gid = in->gid;
    out->cuid = in->cuid;
    out->cgid = in->cgid;
    out->mode = in->mode;
    out->seq = in->seq;
    out->__pad = 0;
}

void *ipc_alloc(int size)
{
    if (size > (int)PAGE_SIZE)
        return vmalloc(size);
    return kmalloc(size, GFP_KERNEL);
}

void ipc_free(void *ptr, int size) { kvfree(ptr); }

void *ipc_rcu_alloc(int size)
{
    size_t total = sizeof(struct ipc_rcu) + size;
    struct ipc_rcu *out = total <= PAGE_SIZE ? static_cast<struct ipc_rcu *>(kmalloc(total, GFP_KERNEL))
                                             : static_cast<struct ipc_rcu *>(vmalloc(total));
    if (!out)
        return nullptr;
    atomic_set(&out->refcount, 1);
    return out + 1;
}

int ipc_rcu_getref(void *ptr) { return atomic_inc_not_zero(&container_of_rcu(ptr)->refcount); }

void ipc_rcu_putref(void *ptr, void (*func)(struct rcu_head *head))
{
    struct ipc_rcu *p = container_of_rcu(ptr);
    if (!atomic_dec_and_test(&p->refcount))
        return;
    call_rcu(&p->rcu, func);
}

void *ipc_rcu_to_struct(struct rcu_head *head)
{
    return reinterpret_cast<struct ipc_rcu *>(head) + 1;
}

void ipc_rcu_free(struct rcu_head *head) { kvfree(head); }

// ---- /proc/sysvipc ----

// The first object at index pos or above, locked, with pos moved to its
// index; null once the table holds no more.
static struct kern_ipc_perm *sysvipc_find_ipc(struct ipc_ids *ids, loff_t pos, loff_t *new_pos)
{
    int total = 0;
    for (int id = 0; id < pos && id < IPCMNI && total < ids->in_use; id++)
        if (idr_find(&ids->ipcs_idr, id))
            total++;
    if (total >= ids->in_use)
        return nullptr;
    for (; pos < IPCMNI; pos++) {
        auto *ipc = static_cast<struct kern_ipc_perm *>(idr_find(&ids->ipcs_idr, (int)pos));
        if (ipc) {
            *new_pos = pos + 1;
            rcu_read_lock();
            ipc_lock_object(ipc);
            return ipc;
        }
    }
    return nullptr;
}

static void *sysvipc_proc_next(struct seq_file *s, void *it, loff_t *pos)
{
    auto *iter = static_cast<struct ipc_proc_iter *>(s->private_);
    struct ipc_ids *ids = &iter->ns->ids[iter->iface->ids];
    if (it && it != SEQ_START_TOKEN)
        ipc_unlock(static_cast<struct kern_ipc_perm *>(it));
    return sysvipc_find_ipc(ids, *pos, pos);
}

static void *sysvipc_proc_start(struct seq_file *s, loff_t *pos)
{
    auto *iter = static_cast<struct ipc_proc_iter *>(s->private_);
    struct ipc_ids *ids = &iter->ns->ids[iter->iface->ids];
    down_read(&ids->rwsem);
    if (*pos < 0)
        return nullptr;
    if (*pos == 0)
        return SEQ_START_TOKEN;
    return sysvipc_find_ipc(ids, *pos - 1, pos);
}

static void sysvipc_proc_stop(struct seq_file *s, void *it)
{
    auto *iter = static_cast<struct ipc_proc_iter *>(s->private_);
    struct ipc_ids *ids = &iter->ns->ids[iter->iface->ids];
    if (it && it != SEQ_START_TOKEN)
        ipc_unlock(static_cast<struct kern_ipc_perm *>(it));
    up_read(&ids->rwsem);
}

static int sysvipc_proc_show(struct seq_file *s, void *it)
{
    auto *iter = static_cast<struct ipc_proc_iter *>(s->private_);
    if (it == SEQ_START_TOKEN) {
        seq_puts(s, iter->iface->header);
        return 0;
    }
    return iter->iface->show(s, it);
}

static const struct seq_operations sysvipc_proc_seqops = {
    .start = sysvipc_proc_start,
    .stop = sysvipc_proc_stop,
    .next = sysvipc_proc_next,
    .show = sysvipc_proc_show,
};

static int sysvipc_proc_open(struct inode *inode, struct file *file)
{
    auto *iter = static_cast<struct ipc_proc_iter *>(
        __seq_open_private(file, &sysvipc_proc_seqops, sizeof(struct ipc_proc_iter)));
    if (!iter)
        return -ENOMEM;
    iter->iface = static_cast<struct ipc_proc_iface *>(PDE_DATA(inode));
    iter->ns = current_ipc_ns();
    return 0;
}

static const struct file_operations sysvipc_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = sysvipc_proc_open,
    .release = seq_release_private,
};

void ipc_init_proc_interface(const char *path, const char *header, int ids,
                             int (*show)(struct seq_file *, void *))
{
    auto *iface = static_cast<struct ipc_proc_iface *>(kmalloc(sizeof(struct ipc_proc_iface), GFP_KERNEL));
    if (!iface)
        return;
    iface->path = path;
    iface->header = header;
    iface->ids = ids;
    iface->show = show;
    if (!proc_create_data(path, S_IRUGO, nullptr, &sysvipc_proc_fops, iface))
        kfree(iface);
}

// ---- start-up ----

static int __init ipc_ns_init(void)
{
    shm_init_ns(&init_ipc_ns);
    return 0;
}
pure_initcall(ipc_ns_init);

static int __init ipc_init(void)
{
    sem_init();
    msg_init();
    shm_init();
    return 0;
}
device_initcall(ipc_init);

// ---- the ipc call ----

long sys_ipc(unsigned int call, int first, unsigned long second, unsigned long third, void *ptr,
             long fifth)
{
    int version = (int)(call >> 16);
    call &= 0xffff;
    switch (call) {
    case SEMOP:
        return sys_semtimedop(first, ptr, (unsigned int)second, nullptr);
    case SEMTIMEDOP:
        return sys_semtimedop(first, ptr, (unsigned int)second, reinterpret_cast<const void *>(fifth));
    case SEMGET:
        return sys_semget(first, (int)second, (int)third);
    case SEMCTL: {
        if (!ptr)
            return -EINVAL;
        u32 arg;
        if (get_user(arg, static_cast<u32 *>(ptr)))
            return -EFAULT;
        return sys_semctl(first, (int)second, (int)third, arg);
    }
    case MSGSND:
        return sys_msgsnd(first, ptr, second, (int)third);
    case MSGRCV:
        if (version == 0) {
            struct {
                u32 msgp;
                s32 msgtyp;
            } tmp;
            if (!ptr)
                return -EINVAL;
            if (copy_from_user(&tmp, ptr, sizeof(tmp)))
                return -EFAULT;
            return sys_msgrcv(first, reinterpret_cast<void *>((unsigned long)tmp.msgp), second, tmp.msgtyp,
                              (int)third);
        }
        return sys_msgrcv(first, ptr, second, fifth, (int)third);
    case MSGGET:
        return sys_msgget(first, (int)second);
    case MSGCTL:
        return sys_msgctl(first, (int)second, ptr);
    case SHMAT: {
        if (version == 1)
            return -EINVAL;
        unsigned long raddr;
        long ret = do_shmat(first, static_cast<char *>(ptr), (int)second, &raddr, SHMLBA);
        if (ret)
            return ret;
        return put_user((u32)raddr, reinterpret_cast<u32 *>(third)) ? -EFAULT : 0;
    }
    case SHMDT:
        return sys_shmdt(static_cast<char *>(ptr));
    case SHMGET:
        return sys_shmget(first, second, (int)third);
    case SHMCTL:
        return sys_shmctl(first, (int)second, ptr);
    default:
        return -ENOSYS;
    }
}

}  // extern "C"
