// System V message queues: typed messages sent and received by queue
// identifier, handed straight to a waiting receiver when one matches.
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <uapi/asm/ipc.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/ipc.h>
#include <vexlo/pid.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/time.h>

#include "msgutil.h"

namespace {

constexpr size_t DATALEN_MSG = PAGE_SIZE - sizeof(struct msg_msg);
constexpr size_t DATALEN_SEG = PAGE_SIZE - sizeof(struct msg_msgseg);

struct msg_queue {
    struct kern_ipc_perm q_perm;
    long q_stime;
    long q_rtime;
    long q_ctime;
    unsigned long q_cbytes;
    unsigned long q_qnum;
    unsigned long q_qbytes;
    int q_lspid;
    int q_lrpid;
    struct list_head q_messages;
    struct list_head q_receivers;
    struct list_head q_senders;
};

enum search_mode { SEARCH_ANY = 1, SEARCH_EQUAL, SEARCH_NOTEQUAL, SEARCH_LESSEQUAL, SEARCH_NUMBER };

// A sleeping receiver, on its own stack. r_msg holds an error pointer
// (-EAGAIN while waiting), null while a waker is between its wake-up and
// its final store, or the handed-over message.
struct msg_receiver {
    struct list_head r_list;
    struct task_struct *r_tsk;
    int r_mode;
    long r_msgtype;
    long r_maxsize;
    struct msg_msg *volatile r_msg;
};

struct msg_sender {
    struct list_head list;
    struct task_struct *tsk;
};

inline struct ipc_ids &msg_ids(struct ipc_namespace *ns) { return ns->ids[IPC_MSG_IDS]; }
inline struct msg_msg *msg_err(long e) { return static_cast<struct msg_msg *>(ERR_PTR(e)); }

inline struct msg_queue *msq_obtain_object(struct ipc_namespace *ns, int id)
{
    struct kern_ipc_perm *ipcp = ipc_obtain_object(&msg_ids(ns), id);
    if (IS_ERR(ipcp))
        return static_cast<struct msg_queue *>(static_cast<void *>(ipcp));
    return reinterpret_cast<struct msg_queue *>(ipcp);
}

inline struct msg_queue *msq_obtain_object_check(struct ipc_namespace *ns, int id)
{
    struct kern_ipc_perm *ipcp = ipc_obtain_object_check(&msg_ids(ns), id);
    if (IS_ERR(ipcp))
        return static_cast<struct msg_queue *>(static_cast<void *>(ipcp));
    return reinterpret_cast<struct msg_queue *>(ipcp);
}

inline void *msg_text(struct msg_msg *m) { return m + 1; }
inline void *seg_text(struct msg_msgseg *s) { return s + 1; }

}  // namespace

extern "C" {

void free_msg(struct msg_msg *msg)
{
    struct msg_msgseg *seg = msg->next;
    kfree(msg);
    while (seg) {
        struct msg_msgseg *tmp = seg->next;
        kfree(seg);
        seg = tmp;
    }
}

struct msg_msg *load_msg(const void *src, size_t len)
{
    size_t alen = len < DATALEN_MSG ? len : DATALEN_MSG;
    auto *msg = static_cast<struct msg_msg *>(kmalloc(sizeof(struct msg_msg) + alen, GFP_KERNEL));
    if (!msg)
        return msg_err(-ENOMEM);
    msg->next = nullptr;
    msg->reserved = nullptr;
    int err = -EFAULT;
    if (copy_from_user(msg_text(msg), src, alen))
        goto out_err;
    {
        struct msg_msgseg **pseg = &msg->next;
        len -= alen;
        src = static_cast<const char *>(src) + alen;
        while (len > 0) {
            alen = len < DATALEN_SEG ? len : DATALEN_SEG;
            auto *seg = static_cast<struct msg_msgseg *>(kmalloc(sizeof(struct msg_msgseg) + alen, GFP_KERNEL));
            if (!seg) {
                err = -ENOMEM;
                goto out_err;
            }
            seg->next = nullptr;
            *pseg = seg;
            pseg = &seg->next;
            if (copy_from_user(seg_text(seg), src, alen)) {
                err = -EFAULT;
                goto out_err;
            }
            len -= alen;
            src = static_cast<const char *>(src) + alen;
        }
    }
    return msg;
out_err:
    free_msg(msg);
    return msg_err(err);
}

int store_msg(void *dest, struct msg_msg *msg, size_t len)
{
    size_t alen = len < DATALEN_MSG ? len : DATALEN_MSG;
    if (copy_to_user(dest, msg_text(msg), alen))
        return -1;
    for (struct msg_msgseg *seg = msg->next; seg; seg = seg->next) {
        len -= alen;
        dest = static_cast<char *>(dest) + alen;
        alen = len < DATALEN_SEG ? len : DATALEN_SEG;
        if (copy_to_user(dest, seg_text(seg), alen))
            return -1;
    }
    return 0;
}

// Copying a message without removing it is not offered.
struct msg_msg *copy_msg(struct msg_msg *src, struct msg_msg *dst) { return msg_err(-ENOSYS); }

static void msg_rcu_free(struct rcu_head *head) { ipc_rcu_free(head); }

static int newque(struct ipc_namespace *ns, struct ipc_params *params)
{
    auto *msq = static_cast<struct msg_queue *>(ipc_rcu_alloc(sizeof(struct msg_queue)));
    if (!msq)
        return -ENOMEM;
    msq->q_perm.mode = (umode_t)(params->flg & S_IRWXUGO);
    msq->q_perm.key = params->key;
    msq->q_stime = msq->q_rtime = 0;
    msq->q_ctime = (long)get_seconds();
    msq->q_cbytes = msq->q_qnum = 0;
    msq->q_qbytes = ns->msg_ctlmnb;
    msq->q_lspid = msq->q_lrpid = 0;
    INIT_LIST_HEAD(&msq->q_messages);
    INIT_LIST_HEAD(&msq->q_receivers);
    INIT_LIST_HEAD(&msq->q_senders);

    int id = ipc_addid(&msg_ids(ns), &msq->q_perm, (int)ns->msg_ctlmni);
    if (id < 0) {
        ipc_rcu_putref(msq, msg_rcu_free);
        return id;
    }
    ipc_unlock(&msq->q_perm);
    return msq->q_perm.id;
}

static void ss_add(struct msg_queue *msq, struct msg_sender *mss)
{
    mss->tsk = current;
    __set_current_state(TASK_INTERRUPTIBLE);
    list_add_tail(&mss->list, &msq->q_senders);
}

static void ss_del(struct msg_sender *mss)
{
    if (mss->list.next)
        list_del(&mss->list);
}

static void ss_wakeup(struct list_head *h, int kill)
{
    struct msg_sender *mss, *t;
    list_for_each_entry_safe(mss, t, h, list) {
        if (kill)
            mss->list.next = nullptr;
        wake_up_process(mss->tsk);
    }
}

// Every sleeping receiver gets res: null first, the wake-up, then the
// final value after a barrier (the receiver spins on null).
static void expunge_all(struct msg_queue *msq, int res)
{
    struct msg_receiver *msr, *t;
    list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list) {
        msr->r_msg = nullptr;
        wake_up_process(msr->r_tsk);
        smp_mb();
        msr->r_msg = msg_err(res);
    }
}

// Called with the table's semaphore held for writing and the queue locked;
// unlocks it.
static void freeque(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
    auto *msq = reinterpret_cast<struct msg_queue *>(ipcp);
    expunge_all(msq, -EIDRM);
    ss_wakeup(&msq->q_senders, 1);
    ipc_rmid(&msg_ids(ns), &msq->q_perm);
    ipc_unlock(&msq->q_perm);

    struct msg_msg *msg, *t;
    list_for_each_entry_safe(msg, t, &msq->q_messages, m_list) {
        atomic_dec(&ns->msg_hdrs);
        free_msg(msg);
    }
    atomic_sub((int)msq->q_cbytes, &ns->msg_bytes);
    ipc_rcu_putref(msq, msg_rcu_free);
}

long sys_msgget(int key, int msgflg)
{
    static const struct ipc_ops msg_ops = {.getnew = newque, .associate = [](struct kern_ipc_perm *, int) { return 0; },
                                           .more_checks = nullptr};
    struct ipc_params params = {.key = key, .flg = msgflg, .u = {}};
    struct ipc_namespace *ns = current_ipc_ns();
    return ipcget(ns, &msg_ids(ns), &msg_ops, &params);
}

static unsigned long copy_msqid_to_user(void *buf, struct msqid64_ds *in, int version)
{
    if (version == IPC_64)
        return copy_to_user(buf, in, sizeof(*in));
    struct msqid_ds out;
    memset(&out, 0, sizeof(out));
    ipc64_perm_to_ipc_perm(&in->msg_perm, &out.msg_perm);
    out.msg_stime = in->msg_stime;
    out.msg_rtime = in->msg_rtime;
    out.msg_ctime = in->msg_ctime;
    out.msg_lcbytes = in->msg_cbytes;
    out.msg_cbytes = (u16)(in->msg_cbytes > 65535 ? 65535 : in->msg_cbytes);
    out.msg_lqbytes = in->msg_qbytes;
    out.msg_qbytes = (u16)(in->msg_qbytes > 65535 ? 65535 : in->msg_qbytes);
    out.msg_qnum = (u16)(in->msg_qnum > 65535 ? 65535 : in->msg_qnum);
    out.msg_lspid = in->msg_lspid;
    out.msg_lrpid = in->msg_lrpid;
    return copy_to_user(buf, &out, sizeof(out));
}

static unsigned long copy_msqid_from_user(struct msqid64_ds *out, void *buf, int version)
{
    if (version == IPC_64)
        return copy_from_user(out, buf, sizeof(*out));
    struct msqid_ds tbuf_old;
    if (copy_from_user(&tbuf_old, buf, sizeof(tbuf_old)))
        return 1;
    out->msg_perm.uid = tbuf_old.msg_perm.uid;
    out->msg_perm.gid = tbuf_old.msg_perm.gid;
    out->msg_perm.mode = tbuf_old.msg_perm.mode;
    out->msg_qbytes = tbuf_old.msg_qbytes ? tbuf_old.msg_qbytes : tbuf_old.msg_lqbytes;
    return 0;
}

static int msgctl_down(struct ipc_namespace *ns, int msqid, int cmd, struct msqid64_ds *msqid64)
{
    down_write(&msg_ids(ns).rwsem);
    rcu_read_lock();
    int err = 0;
    struct kern_ipc_perm *ipcp =
        ipcctl_pre_down_nolock(ns, &msg_ids(ns), msqid, cmd, &msqid64->msg_perm, (int)msqid64->msg_qbytes);
    if (IS_ERR(ipcp)) {
        err = (int)PTR_ERR(ipcp);
        rcu_read_unlock();
        up_write(&msg_ids(ns).rwsem);
        return err;
    }
    auto *msq = reinterpret_cast<struct msg_queue *>(ipcp);
    switch (cmd) {
    case IPC_RMID:
        ipc_lock_object(&msq->q_perm);
        freeque(ns, ipcp);  // unlocks, including the RCU read lock
        up_write(&msg_ids(ns).rwsem);
        return 0;
    case IPC_SET:
        if (msqid64->msg_qbytes > ns->msg_ctlmnb && !capable(CAP_SYS_RESOURCE)) {
            err = -EPERM;
            break;
        }
        ipc_lock_object(&msq->q_perm);
        err = ipc_update_perm(&msqid64->msg_perm, ipcp);
        if (!err) {
            msq->q_qbytes = msqid64->msg_qbytes;
            msq->q_ctime = (long)get_seconds();
            // Sleeping receivers re-check their permission, senders the
            // new capacity.
            expunge_all(msq, -EAGAIN);
            ss_wakeup(&msq->q_senders, 0);
        }
        ipc_unlock_object(&msq->q_perm);
        break;
    default:
        err = -EINVAL;
    }
    rcu_read_unlock();
    up_write(&msg_ids(ns).rwsem);
    return err;
}

static int msgctl_nolock(struct ipc_namespace *ns, int msqid, int cmd, int version, void *buf)
{
    switch (cmd) {
    case IPC_INFO:
    case MSG_INFO: {
        if (!buf)
            return -EFAULT;
        struct msginfo msginfo;
        memset(&msginfo, 0, sizeof(msginfo));
        msginfo.msgmni = (int)ns->msg_ctlmni;
        msginfo.msgmax = (int)ns->msg_ctlmax;
        msginfo.msgmnb = (int)ns->msg_ctlmnb;
        msginfo.msgssz = 16;
        msginfo.msgseg = 0xffff;
        down_read(&msg_ids(ns).rwsem);
        if (cmd == MSG_INFO) {
            msginfo.msgpool = msg_ids(ns).in_use;
            msginfo.msgmap = atomic_read(&ns->msg_hdrs);
            msginfo.msgtql = atomic_read(&ns->msg_bytes);
        } else {
            msginfo.msgmap = 16384;
            msginfo.msgpool = 512000;
            msginfo.msgtql = 16384;
        }
        int max_id = ipc_get_maxid(&msg_ids(ns));
        up_read(&msg_ids(ns).rwsem);
        if (copy_to_user(buf, &msginfo, sizeof(msginfo)))
            return -EFAULT;
        return max_id < 0 ? 0 : max_id;
    }
    case MSG_STAT:
    case IPC_STAT: {
        if (!buf)
            return -EFAULT;
        struct msqid64_ds tbuf;
        memset(&tbuf, 0, sizeof(tbuf));
        int success_return;
        rcu_read_lock();
        struct msg_queue *msq;
        if (cmd == MSG_STAT) {
            msq = msq_obtain_object(ns, msqid);
            if (IS_ERR(msq)) {
                rcu_read_unlock();
                return (int)PTR_ERR(msq);
            }
            success_return = msq->q_perm.id;
        } else {
            msq = msq_obtain_object_check(ns, msqid);
            if (IS_ERR(msq)) {
                rcu_read_unlock();
                return (int)PTR_ERR(msq);
            }
            success_return = 0;
        }
        if (ipcperms(ns, &msq->q_perm, S_IRUGO)) {
            rcu_read_unlock();
            return -EACCES;
        }
        kernel_to_ipc64_perm(&msq->q_perm, &tbuf.msg_perm);
        tbuf.msg_stime = (u32)msq->q_stime;
        tbuf.msg_rtime = (u32)msq->q_rtime;
        tbuf.msg_ctime = (u32)msq->q_ctime;
        tbuf.msg_cbytes = (u32)msq->q_cbytes;
        tbuf.msg_qnum = (u32)msq->q_qnum;
        tbuf.msg_qbytes = (u32)msq->q_qbytes;
        tbuf.msg_lspid = msq->q_lspid;
        tbuf.msg_lrpid = msq->q_lrpid;
        rcu_read_unlock();
        if (copy_msqid_to_user(buf, &tbuf, version))
            return -EFAULT;
        return success_return;
    }
    default:
        return -EINVAL;
    }
}

long sys_msgctl(int msqid, int cmd, void *buf)
{
    if (msqid < 0 || cmd < 0)
        return -EINVAL;
    int version = ipc_parse_version(&cmd);
    struct ipc_namespace *ns = current_ipc_ns();
    switch (cmd) {
    case IPC_INFO:
    case MSG_INFO:
    case MSG_STAT:
    case IPC_STAT:
        return msgctl_nolock(ns, msqid, cmd, version, buf);
    case IPC_SET: {
        struct msqid64_ds msqid64;
        memset(&msqid64, 0, sizeof(msqid64));
        if (copy_msqid_from_user(&msqid64, buf, version))
            return -EFAULT;
        return msgctl_down(ns, msqid, cmd, &msqid64);
    }
    case IPC_RMID: {
        struct msqid64_ds msqid64;
        memset(&msqid64, 0, sizeof(msqid64));
        return msgctl_down(ns, msqid, cmd, &msqid64);
    }
    default:
        return -EINVAL;
    }
}

static int testmsg(struct msg_msg *msg, long type, int mode)
{
    switch (mode) {
    case SEARCH_ANY:
    case SEARCH_NUMBER:
        return 1;
    case SEARCH_LESSEQUAL:
        return msg->m_type <= type;
    case SEARCH_EQUAL:
        return msg->m_type == type;
    case SEARCH_NOTEQUAL:
        return msg->m_type != type;
    }
    return 0;
}

// Hands the message to the first receiver that accepts it; true when one
// took it. Receivers too small for it get -E2BIG and the walk goes on.
static bool pipelined_send(struct msg_queue *msq, struct msg_msg *msg)
{
    struct msg_receiver *msr, *t;
    list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list) {
        if (!testmsg(msg, msr->r_msgtype, msr->r_mode))
            continue;
        list_del(&msr->r_list);
        if (msr->r_maxsize < (long)msg->m_ts) {
            msr->r_msg = nullptr;
            wake_up_process(msr->r_tsk);
            smp_mb();
            msr->r_msg = msg_err(-E2BIG);
        } else {
            msq->q_lrpid = task_tgid_vnr(msr->r_tsk);
            msq->q_rtime = (long)get_seconds();
            msr->r_msg = nullptr;
            wake_up_process(msr->r_tsk);
            smp_mb();
            msr->r_msg = msg;
            return true;
        }
    }
    return false;
}

long do_msgsnd(int msqid, long mtype, void *mtext, size_t msgsz, int msgflg)
{
    struct ipc_namespace *ns = current_ipc_ns();
    if (msgsz > ns->msg_ctlmax || (long)msgsz < 0 || msqid < 0)
        return -EINVAL;
    if (mtype < 1)
        return -EINVAL;

    struct msg_msg *msg = load_msg(mtext, msgsz);
    if (IS_ERR(msg))
        return PTR_ERR(msg);
    msg->m_type = mtype;
    msg->m_ts = msgsz;

    long err;
    rcu_read_lock();
    struct msg_queue *msq = msq_obtain_object_check(ns, msqid);
    if (IS_ERR(msq)) {
        err = PTR_ERR(msq);
        goto out_unlock1;
    }
    ipc_lock_object(&msq->q_perm);
    for (;;) {
        err = -EACCES;
        if (ipcperms(ns, &msq->q_perm, S_IWUGO))
            goto out_unlock0;
        if (!ipc_valid_object(&msq->q_perm)) {
            err = -EIDRM;
            goto out_unlock0;
        }
        // Each message counts as at least one byte of capacity.
        if (msgsz + msq->q_cbytes <= msq->q_qbytes && 1 + msq->q_qnum <= msq->q_qbytes)
            break;
        if (msgflg & IPC_NOWAIT) {
            err = -EAGAIN;
            goto out_unlock0;
        }
        struct msg_sender s;
        ss_add(msq, &s);
        if (!ipc_rcu_getref(msq)) {
            err = -EIDRM;
            ss_del(&s);
            __set_current_state(TASK_RUNNING);
            goto out_unlock0;
        }
        ipc_unlock_object(&msq->q_perm);
        rcu_read_unlock();
        schedule();
        rcu_read_lock();
        ipc_lock_object(&msq->q_perm);
        ipc_rcu_putref(msq, msg_rcu_free);
        if (!ipc_valid_object(&msq->q_perm)) {
            err = -EIDRM;
            goto out_unlock0;
        }
        ss_del(&s);
        if (signal_pending(current)) {
            err = -ERESTARTNOHAND;
            goto out_unlock0;
        }
    }
    msq->q_lspid = task_tgid_vnr(current);
    msq->q_stime = (long)get_seconds();
    if (!pipelined_send(msq, msg)) {
        list_add_tail(&msg->m_list, &msq->q_messages);
        msq->q_cbytes += msgsz;
        msq->q_qnum++;
        atomic_add((int)msgsz, &ns->msg_bytes);
        atomic_inc(&ns->msg_hdrs);
    }
    err = 0;
    msg = nullptr;
out_unlock0:
    ipc_unlock_object(&msq->q_perm);
out_unlock1:
    rcu_read_unlock();
    if (msg)
        free_msg(msg);
    return err;
}

long sys_msgsnd(int msqid, void *msgp, size_t msgsz, int msgflg)
{
    s32 mtype;
    if (get_user(mtype, static_cast<s32 *>(msgp)))
        return -EFAULT;
    return do_msgsnd(msqid, mtype, static_cast<char *>(msgp) + sizeof(s32), msgsz, msgflg);
}

static int convert_mode(long *msgtyp, int msgflg)
{
    if (msgflg & MSG_COPY)
        return SEARCH_NUMBER;
    if (*msgtyp == 0)
        return SEARCH_ANY;
    if (*msgtyp < 0) {
        *msgtyp = -*msgtyp;
        return SEARCH_LESSEQUAL;
    }
    if (msgflg & MSG_EXCEPT)
        return SEARCH_NOTEQUAL;
    return SEARCH_EQUAL;
}

// The first acceptable message; in less-or-equal mode the lowest type wins
// (the first of equals), a message of type 1 at once.
static struct msg_msg *find_msg(struct msg_queue *msq, long *msgtyp, int mode)
{
    struct msg_msg *found = nullptr;
    struct msg_msg *msg;
    list_for_each_entry(msg, &msq->q_messages, m_list) {
        if (!testmsg(msg, *msgtyp, mode))
            continue;
        if (mode == SEARCH_LESSEQUAL && msg->m_type != 1) {
            *msgtyp = msg->m_type - 1;
            found = msg;
        } else {
            return msg;
        }
    }
    return found ? found : msg_err(-EAGAIN);
}

long do_msg_fill(void *dest, struct msg_msg *msg, size_t bufsz)
{
    size_t msgsz = bufsz < msg->m_ts ? bufsz : msg->m_ts;
    if (put_user((s32)msg->m_type, static_cast<s32 *>(dest)))
        return -EFAULT;
    if (store_msg(static_cast<char *>(dest) + sizeof(s32), msg, msgsz))
        return -EFAULT;
    return (long)msgsz;
}

long do_msgrcv(int msqid, void *buf, size_t bufsz, long msgtyp, int msgflg,
               long (*msg_handler)(void *, struct msg_msg *, size_t))
{
    struct ipc_namespace *ns = current_ipc_ns();
    if (msqid < 0 || (long)bufsz < 0)
        return -EINVAL;
    if (msgflg & MSG_COPY) {
        if ((msgflg & MSG_EXCEPT) || !(msgflg & IPC_NOWAIT))
            return -EINVAL;
        return -ENOSYS;
    }
    int mode = convert_mode(&msgtyp, msgflg);

    rcu_read_lock();
    struct msg_queue *msq = msq_obtain_object_check(ns, msqid);
    if (IS_ERR(msq)) {
        rcu_read_unlock();
        return PTR_ERR(msq);
    }

    struct msg_msg *msg;
    for (;;) {
        msg = msg_err(-EACCES);
        if (ipcperms(ns, &msq->q_perm, S_IRUGO))
            goto out_unlock1;
        ipc_lock_object(&msq->q_perm);
        if (!ipc_valid_object(&msq->q_perm)) {
            msg = msg_err(-EIDRM);
            goto out_unlock0;
        }
        msg = find_msg(msq, &msgtyp, mode);
        if (!IS_ERR(msg)) {
            if (msg->m_ts > bufsz && !(msgflg & MSG_NOERROR)) {
                msg = msg_err(-E2BIG);
                goto out_unlock0;
            }
            list_del(&msg->m_list);
            msq->q_qnum--;
            msq->q_rtime = (long)get_seconds();
            msq->q_lrpid = task_tgid_vnr(current);
            msq->q_cbytes -= msg->m_ts;
            atomic_sub((int)msg->m_ts, &ns->msg_bytes);
            atomic_dec(&ns->msg_hdrs);
            ss_wakeup(&msq->q_senders, 0);
            goto out_unlock0;
        }
        if (msgflg & IPC_NOWAIT) {
            msg = msg_err(-ENOMSG);
            goto out_unlock0;
        }

        struct msg_receiver msr_d;
        list_add_tail(&msr_d.r_list, &msq->q_receivers);
        msr_d.r_tsk = current;
        msr_d.r_msgtype = msgtyp;
        msr_d.r_mode = mode;
        msr_d.r_maxsize = (msgflg & MSG_NOERROR) ? 0x7fffffff : (long)bufsz;
        msr_d.r_msg = msg_err(-EAGAIN);
        __set_current_state(TASK_INTERRUPTIBLE);
        ipc_unlock_object(&msq->q_perm);
        rcu_read_unlock();
        schedule();

        // Lock-free first: a waker may be between its wake-up and its
        // final store, in which case the slot reads null for a moment.
        rcu_read_lock();
        while ((msg = msr_d.r_msg) == nullptr)
            cpu_relax();
        if (msg != msg_err(-EAGAIN))
            goto out_unlock1;

        ipc_lock_object(&msq->q_perm);
        while ((msg = msr_d.r_msg) == nullptr)
            cpu_relax();
        if (msg != msg_err(-EAGAIN))
            goto out_unlock0;
        list_del(&msr_d.r_list);
        if (signal_pending(current)) {
            msg = msg_err(-ERESTARTNOHAND);
            goto out_unlock0;
        }
        ipc_unlock_object(&msq->q_perm);
    }

out_unlock0:
    ipc_unlock_object(&msq->q_perm);
out_unlock1:
    rcu_read_unlock();
    if (IS_ERR(msg))
        return PTR_ERR(msg);
    long ret = msg_handler(buf, msg, bufsz);
    free_msg(msg);
    return ret;
}

long sys_msgrcv(int msqid, void *msgp, size_t msgsz, long msgtyp, int msgflg)
{
    return do_msgrcv(msqid, msgp, msgsz, msgtyp, msgflg, do_msg_fill);
}

static int sysvipc_msg_proc_show(struct seq_file *s, void *it)
{
    auto *msq = static_cast<struct msg_queue *>(it);
    seq_printf(s, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu\n", msq->q_perm.key,
               msq->q_perm.id, msq->q_perm.mode, msq->q_cbytes, msq->q_qnum, msq->q_lspid, msq->q_lrpid,
               msq->q_perm.uid, msq->q_perm.gid, msq->q_perm.cuid, msq->q_perm.cgid, (unsigned long)msq->q_stime,
               (unsigned long)msq->q_rtime, (unsigned long)msq->q_ctime);
    return 0;
}

void msg_init_ns(struct ipc_namespace *ns)
{
    ns->msg_ctlmax = MSGMAX;
    ns->msg_ctlmnb = MSGMNB;
    ns->msg_ctlmni = MSGMNI;
    atomic_set(&ns->msg_bytes, 0);
    atomic_set(&ns->msg_hdrs, 0);
    ipc_init_ids(&ns->ids[IPC_MSG_IDS]);
}

void msg_init(void)
{
    msg_init_ns(&init_ipc_ns);
    ipc_init_proc_interface("sysvipc/msg",
                            "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  "
                            "cgid      stime      rtime      ctime\n",
                            IPC_MSG_IDS, sysvipc_msg_proc_show);
}

}  // extern "C"
