// Requests to the automount daemon: queued per name, written as one packet
// to its pipe, answered by token through an ioctl.
#include <vexlo/errno.h>
#include <vexlo/jiffies.h>
#include <vexlo/printk.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <asm/uaccess.h>
#include "autofs_i.h"

namespace {

// Tokens are issued system-wide in increasing order, never 0; under the
// mount's wq_mutex (another mount's requests may share a value, which
// only the mount's own queue tells apart).
u32 autofs4_next_wait_queue = 1;

void free_request_name(struct autofs_request *wq)
{
    kfree(const_cast<unsigned char *>(wq->name.name));
    wq->name.name = nullptr;
}

} // namespace

extern "C" {

// Called with wq_mutex held; releases it.
static void autofs4_notify_daemon(struct autofs_sbi *sbi, struct autofs_request *wq, int type)
{
    union {
        struct autofs_pkt_hdr hdr;
        struct autofs_pkt_v4 v4;
        struct autofs_pkt_v5 v5;
    } pkt;
    memset(&pkt, 0, sizeof(pkt));
    pkt.hdr.proto_version = sbi->version;
    pkt.hdr.type = type;
    int size;
    switch (type) {
    case AUTOFS_PTYPE_MISSING:
    case AUTOFS_PTYPE_EXPIRE_MULTI:
        size = sizeof(struct autofs_pkt_v4);
        pkt.v4.wait_queue_token = wq->token;
        pkt.v4.len = wq->name.len;
        memcpy(pkt.v4.name, wq->name.name, wq->name.len);
        pkt.v4.name[wq->name.len] = '\0';
        break;
    default:
        size = sizeof(struct autofs_pkt_v5);
        pkt.v5.wait_queue_token = wq->token;
        pkt.v5.len = wq->name.len;
        memcpy(pkt.v5.name, wq->name.name, wq->name.len);
        pkt.v5.name[wq->name.len] = '\0';
        pkt.v5.dev = wq->dev;
        pkt.v5.ino = wq->ino;
        pkt.v5.uid = wq->uid == INVALID_UID ? overflowuid : wq->uid;
        pkt.v5.gid = wq->gid == INVALID_GID ? overflowgid : wq->gid;
        pkt.v5.pid = wq->pid;
        pkt.v5.tgid = wq->tgid;
        break;
    }
    struct file *pipe = get_file(sbi->pipe);
    mutex_unlock(&sbi->wq_mutex);

    // A daemon that went away is no reason to kill the requester: SIGPIPE
    // is held back during the write (a default-fatal signal would end the
    // process as it is sent) and dropped afterwards unless it was already
    // pending.
    bool sigpipe_before, sigpipe_blocked;
    unsigned long irqflags;
    spin_lock_irqsave(&current->sighand->siglock, irqflags);
    sigpipe_before = sigismember(&current->pending.signal, SIGPIPE);
    sigpipe_blocked = sigismember(&current->blocked, SIGPIPE);
    sigaddset(&current->blocked, SIGPIPE);
    spin_unlock_irqrestore(&current->sighand->siglock, irqflags);
    const char *data = reinterpret_cast<const char *>(&pkt);
    int left = size;
    ssize_t wr = 0;
    {
        vx::mutex_guard g(sbi->pipe_mutex);
        unsigned long old_fs = get_fs();
        set_fs(KERNEL_DS);
        while (left) {
            wr = __vfs_write(pipe, data, left, &pipe->f_pos);
            if (wr <= 0)
                break;
            data += wr;
            left -= wr;
        }
        set_fs(old_fs);
    }
    spin_lock_irqsave(&current->sighand->siglock, irqflags);
    if (wr == -EPIPE && !sigpipe_before) {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        flush_sigqueue_mask(&pipe_only, &current->pending);
    }
    if (!sigpipe_blocked)
        sigdelset(&current->blocked, SIGPIPE);
    recalc_sigpending();
    spin_unlock_irqrestore(&current->sighand->siglock, irqflags);
    if (left)
        autofs4_catatonic_mode(sbi);
    fput(pipe);
}

void autofs4_catatonic_mode(struct autofs_sbi *sbi)
{
    vx::mutex_guard g(sbi->wq_mutex);
    if (sbi->catatonic)
        return;
    sbi->catatonic = 1;
    struct autofs_request *wq = sbi->queues;
    sbi->queues = nullptr;
    while (wq) {
        struct autofs_request *next = wq->next;
        wq->status = -ENOENT;
        free_request_name(wq);
        wq->wait_count--;
        wake_up_interruptible(&wq->queue);
        wq = next;
    }
    if (sbi->pipe) {
        fput(sbi->pipe);
        sbi->pipe = nullptr;
    }
    sbi->pipefd = -1;
}

struct autofs_request *autofs4_find_wait(struct autofs_sbi *sbi, const struct qstr *qstr)
{
    for (struct autofs_request *wq = sbi->queues; wq; wq = wq->next) {
        if (wq->name.hash == qstr->hash && wq->name.len == qstr->len && wq->name.name &&
            !memcmp(wq->name.name, qstr->name, qstr->len))
            return wq;
    }
    return nullptr;
}

} // extern "C"

namespace {

// The name the daemon knows a request by: a trigger mount's root goes by
// its address, anything else by its path below the root. Length, or 0.
int autofs4_getpath(struct autofs_sbi *sbi, struct dentry *dentry, char *name)
{
    if (IS_ROOT(dentry) && autofs_type_trigger(sbi->type))
        return snprintf(name, AUTOFS_NAME_MAX + 1, "%p", dentry);
    int len;
    unsigned int seq;
    do {
        // Names and parents are read without references; a rename in
        // between sends us round again.
        seq = read_seqbegin(&rename_lock);
        rcu_read_lock();
        spin_lock(&sbi->fs_lock);
        len = 0;
        struct dentry *tmp;
        for (tmp = dentry; !IS_ROOT(tmp); tmp = tmp->d_parent)
            len += tmp->d_name.len + 1;
        if (!len || --len > AUTOFS_NAME_MAX) {
            len = 0;
        } else {
            char *buf = name + len;
            *buf = '\0';
            for (tmp = dentry; !IS_ROOT(tmp); tmp = tmp->d_parent) {
                buf -= tmp->d_name.len;
                memcpy(buf, tmp->d_name.name, tmp->d_name.len);
                if (buf > name)
                    *--buf = '/';
            }
        }
        spin_unlock(&sbi->fs_lock);
        rcu_read_unlock();
    } while (read_seqretry(&rename_lock, seq));
    return len;
}

// Decides, under wq_mutex, what a wait needs: 1 a request (*wait set
// when one for the name is pending, to be joined), 0 nothing, or an
// error. *unlocked is set when the mutex could not be retaken.
int validate_request(struct autofs_request **wait, struct autofs_sbi *sbi, const struct qstr *qstr,
                     struct dentry *dentry, enum autofs_notify notify, bool *unlocked)
{
    struct autofs_entry_info *ino = autofs4_dentry_ino(dentry);
    *wait = nullptr;
    if (sbi->catatonic)
        return -ENOENT;
    struct autofs_request *wq = autofs4_find_wait(sbi, qstr);
    if (wq) {
        *wait = wq;
        return 1;
    }
    if (!ino)
        return 1;
    if (notify == NFY_NONE) {
        // An expiry in progress: wait for it to end, or for a request
        // someone makes meanwhile.
        while (ino->flags & AUTOFS_INF_EXPIRING) {
            mutex_unlock(&sbi->wq_mutex);
            schedule_timeout_interruptible(HZ / 10);
            if (mutex_lock_interruptible(&sbi->wq_mutex)) {
                *unlocked = true;
                return -EINTR;
            }
            if (sbi->catatonic)
                return -ENOENT;
            wq = autofs4_find_wait(sbi, qstr);
            if (wq) {
                *wait = wq;
                return 1;
            }
        }
        return 0;
    }
    if (notify == NFY_MOUNT) {
        struct dentry *new_dentry = nullptr;
        int valid = 1;
        if (!IS_ROOT(dentry)) {
            if (d_really_is_positive(dentry) && d_unhashed(dentry)) {
                struct dentry *parent = dget_parent(dentry);
                new_dentry = d_lookup(parent, &dentry->d_name);
                if (new_dentry)
                    dentry = new_dentry;
                dput(parent);
            }
            if (have_submounts(dentry))
                valid = 0;
            if (new_dentry)
                dput(new_dentry);
        }
        return valid;
    }
    return 1;
}

} // namespace

extern "C" {

int autofs4_wait(struct autofs_sbi *sbi, struct dentry *dentry, enum autofs_notify notify)
{
    if (sbi->catatonic)
        return -ENOENT;
    // The daemon must be able to name who is asking.
    struct pid_namespace *ns = sbi->daemon_pgrp->numbers[sbi->daemon_pgrp->level].ns;
    int pid = __task_pid_nr_ns(current, PIDTYPE_PID, ns);
    int tgid = task_tgid_nr_ns(current, ns);
    if (!pid || !tgid)
        return -ENOENT;
    if (d_really_is_negative(dentry)) {
        // Only an indirect mount's keys may be missing.
        if (autofs_type_trigger(sbi->type) || !IS_ROOT(dentry->d_parent))
            return -ENOENT;
    }
    auto *name = static_cast<char *>(kmalloc(AUTOFS_NAME_MAX + 1, GFP_KERNEL));
    if (!name)
        return -ENOMEM;
    int len = autofs4_getpath(sbi, dentry, name);
    if (len <= 0 || len > AUTOFS_NAME_MAX) {
        kfree(name);
        return -ENOENT;
    }
    struct qstr qstr;
    qstr.name = reinterpret_cast<const unsigned char *>(name);
    qstr.len = len;
    qstr.hash = full_name_hash(qstr.name, len);

    if (mutex_lock_interruptible(&sbi->wq_mutex)) {
        kfree(name);
        return -EINTR;
    }
    struct autofs_request *wq;
    bool unlocked = false;
    int ret = validate_request(&wq, sbi, &qstr, dentry, notify, &unlocked);
    if (ret <= 0) {
        if (!unlocked)
            mutex_unlock(&sbi->wq_mutex);
        kfree(name);
        return ret;
    }
    if (!wq) {
        wq = static_cast<struct autofs_request *>(kzalloc(sizeof(struct autofs_request), GFP_KERNEL));
        if (!wq) {
            kfree(name);
            mutex_unlock(&sbi->wq_mutex);
            return -ENOMEM;
        }
        wq->token = autofs4_next_wait_queue;
        if (++autofs4_next_wait_queue == 0)
            autofs4_next_wait_queue = 1;
        wq->next = sbi->queues;
        sbi->queues = wq;
        init_waitqueue_head(&wq->queue);
        wq->name = qstr;
        wq->dev = autofs4_get_dev(sbi);
        wq->ino = autofs4_get_ino(sbi);
        wq->uid = current_real_cred()->uid;
        wq->gid = current_real_cred()->gid;
        wq->pid = pid;
        wq->tgid = tgid;
        wq->status = -EINTR;
        wq->wait_count = 2;
        int type;
        if (sbi->version < 5)
            type = notify == NFY_MOUNT ? AUTOFS_PTYPE_MISSING : AUTOFS_PTYPE_EXPIRE_MULTI;
        else if (notify == NFY_MOUNT)
            type = autofs_type_trigger(sbi->type) ? AUTOFS_PTYPE_MISSING_DIRECT : AUTOFS_PTYPE_MISSING_INDIRECT;
        else
            type = autofs_type_trigger(sbi->type) ? AUTOFS_PTYPE_EXPIRE_DIRECT : AUTOFS_PTYPE_EXPIRE_INDIRECT;
        autofs4_notify_daemon(sbi, wq, type);  // releases wq_mutex
    } else {
        wq->wait_count++;
        mutex_unlock(&sbi->wq_mutex);
        kfree(name);
    }

    // Only the signals that end a program's wait may end this one.
    if (wq->name.name) {
        sigset_t oldset;
        unsigned long irqflags;
        spin_lock_irqsave(&current->sighand->siglock, irqflags);
        oldset = current->blocked;
        u32 shutdown = sigmask(SIGKILL) | sigmask(SIGINT) | sigmask(SIGQUIT);
        current->blocked.sig[0] = oldset.sig[0] | ~shutdown;
        for (int i = 1; i < _NSIG_WORDS; i++)
            current->blocked.sig[i] = ~0u;
        recalc_sigpending();
        spin_unlock_irqrestore(&current->sighand->siglock, irqflags);

        int unused = wait_event_interruptible(wq->queue, wq->name.name == nullptr);
        (void)unused;

        spin_lock_irqsave(&current->sighand->siglock, irqflags);
        current->blocked = oldset;
        recalc_sigpending();
        spin_unlock_irqrestore(&current->sighand->siglock, irqflags);
    }

    int status = wq->status;
    if (!status) {
        // Remember who had it mounted, for the daemon's questions.
        struct autofs_entry_info *ino = autofs4_dentry_ino(dentry);
        struct dentry *de = nullptr;
        if (!ino && !IS_ROOT(dentry)) {
            struct dentry *parent = dget_parent(dentry);
            de = d_lookup(parent, &dentry->d_name);
            dput(parent);
            if (de)
                ino = autofs4_dentry_ino(de);
        }
        if (ino) {
            vx::spin_guard g(sbi->fs_lock);
            ino->uid = wq->uid;
            ino->gid = wq->gid;
        }
        if (de)
            dput(de);
    }
    {
        vx::mutex_guard g(sbi->wq_mutex);
        if (!--wq->wait_count)
            kfree(wq);
    }
    return status;
}

int autofs4_wait_release(struct autofs_sbi *sbi, u32 token, int status)
{
    vx::mutex_guard g(sbi->wq_mutex);
    struct autofs_request **wql;
    struct autofs_request *wq;
    for (wql = &sbi->queues; (wq = *wql) != nullptr; wql = &wq->next) {
        if (wq->token == token)
            break;
    }
    if (!wq)
        return -EINVAL;
    *wql = wq->next;
    free_request_name(wq);
    wq->status = status;
    wake_up_interruptible(&wq->queue);
    if (!--wq->wait_count)
        kfree(wq);
    return 0;
}

} // extern "C"
