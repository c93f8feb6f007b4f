// Controlling terminals and job control: which session a terminal belongs
// to, its foreground process group, the background checks that send
// SIGTTOU, the signals a hangup sends, and the ioctls that change them.
#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/fs.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/tty.h>

extern "C" int is_current_pgrp_orphaned(void);

namespace {

// The tasks (thread-group leaders) attached to a process-number record.
template <typename Fn>
void for_each_pid_task(struct pid *pid, enum pid_type type, Fn fn)
{
    if (!pid)
        return;
    for (struct hlist_node *n = pid->tasks[type].first, *next; n; n = next) {
        next = n->next;
        struct pid_link *link = container_of(n, struct pid_link, node) - type;
        fn(container_of(link, struct task_struct, pids[0]));
    }
}

bool is_ignored(int sig)
{
    return sigismember(&current->blocked, sig) ||
           current->sighand->action[sig - 1].sa.sa_handler == SIG_IGN;
}

void put_old_pgrp_locked(struct signal_struct *sig)
{
    put_pid(sig->tty_old_pgrp);
    sig->tty_old_pgrp = nullptr;
}

// Gives up the terminal of one thread group; the caller drops the
// returned reference.
struct tty_struct *clear_tty_locked(struct task_struct *p)
{
    struct tty_struct *tty = p->signal->tty;
    p->signal->tty = nullptr;
    return tty;
}

}  // namespace

extern "C" {

// Whether the caller may change settings or write: members of the
// foreground group may; others are stopped with SIGTTOU unless they
// ignore it, and orphaned groups get -EIO.
int tty_check_change(struct tty_struct *tty)
{
    if (current->signal->tty != tty)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    struct pid *pgrp = task_pgrp(current);
    int ret = 0;
    if (!tty->pgrp) {
        printk(KERN_WARNING "tty_check_change: tty->pgrp == NULL!\n");
        goto out_unlock;
    }
    if (pgrp == tty->pgrp)
        goto out_unlock;
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    if (is_ignored(SIGTTOU))
        return 0;
    if (is_current_pgrp_orphaned())
        return -EIO;
    kill_pgrp(pgrp, SIGTTOU, 1);
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    return -ERESTARTSYS;
out_unlock:
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    return ret;
}

// Makes tty the caller's controlling terminal (the caller's siglock held).
void __proc_set_tty(struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->ctrl_lock, flags);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->pgrp = get_pid(task_pgrp(current));
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    tty->session = get_pid(task_session(current));
    struct signal_struct *sig = current->signal;
    if (sig->tty) {
        printk(KERN_DEBUG "tty not NULL!!\n");
        tty_kref_put(sig->tty);
    }
    put_pid(sig->tty_old_pgrp);
    sig->tty = tty_kref_get(tty);
    sig->tty_old_pgrp = nullptr;
}

struct tty_struct *get_current_tty(void)
{
    unsigned long flags;
    spin_lock_irqsave(&current->sighand->siglock, flags);
    struct tty_struct *tty = tty_kref_get(current->signal->tty);
    spin_unlock_irqrestore(&current->sighand->siglock, flags);
    return tty;
}

void proc_clear_tty(struct task_struct *p)
{
    unsigned long flags;
    spin_lock_irqsave(&p->sighand->siglock, flags);
    struct tty_struct *tty = clear_tty_locked(p);
    spin_unlock_irqrestore(&p->sighand->siglock, flags);
    tty_kref_put(tty);
}

// Every task of the session loses its controlling terminal (tasklist_lock
// held for reading).
void session_clear_tty(struct pid *session)
{
    for_each_pid_task(session, PIDTYPE_SID, [](struct task_struct *p) { proc_clear_tty(p); });
}

// The session's leaders get SIGHUP and SIGCONT and remember the foreground
// group; every task of the session loses the terminal. Returns the number
// of terminal references given up. tasklist_lock held for reading.
int tty_signal_session_leader(struct tty_struct *tty, int exit_session)
{
    int refs = 0;
    struct pid *tty_pgrp = nullptr;
    for_each_pid_task(tty->session, PIDTYPE_SID, [&](struct task_struct *p) {
        spin_lock_irq(&p->sighand->siglock);
        if (p->signal->tty == tty) {
            p->signal->tty = nullptr;
            refs++;
        }
        if (!p->signal->leader) {
            spin_unlock_irq(&p->sighand->siglock);
            return;
        }
        __group_send_sig_info(SIGHUP, SEND_SIG_PRIV, p);
        __group_send_sig_info(SIGCONT, SEND_SIG_PRIV, p);
        put_pid(p->signal->tty_old_pgrp);
        spin_lock(&tty->ctrl_lock);
        put_pid(tty_pgrp);
        tty_pgrp = get_pid(tty->pgrp);
        if (tty->pgrp)
            p->signal->tty_old_pgrp = get_pid(tty->pgrp);
        else
            p->signal->tty_old_pgrp = nullptr;
        spin_unlock(&tty->ctrl_lock);
        spin_unlock_irq(&p->sighand->siglock);
    });
    if (tty_pgrp) {
        if (exit_session)
            kill_pgrp(tty_pgrp, SIGHUP, exit_session);
        put_pid(tty_pgrp);
    }
    return refs;
}

// A session leader exits (on_exit 1), or gives its terminal up (0): the
// foreground group hears of it and the whole session loses the terminal.
void disassociate_ctty(int on_exit)
{
    if (!current->signal->leader)
        return;
    struct tty_struct *tty = get_current_tty();
    if (tty) {
        if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
            tty_vhangup_session(tty);
        } else {
            struct pid *tty_pgrp = tty_get_pgrp(tty);
            if (tty_pgrp) {
                kill_pgrp(tty_pgrp, SIGHUP, on_exit);
                if (!on_exit)
                    kill_pgrp(tty_pgrp, SIGCONT, on_exit);
                put_pid(tty_pgrp);
            }
        }
        tty_kref_put(tty);
    } else if (on_exit) {
        spin_lock_irq(&current->sighand->siglock);
        struct pid *old_pgrp = current->signal->tty_old_pgrp;
        current->signal->tty_old_pgrp = nullptr;
        spin_unlock_irq(&current->sighand->siglock);
        if (old_pgrp) {
            kill_pgrp(old_pgrp, SIGHUP, on_exit);
            kill_pgrp(old_pgrp, SIGCONT, on_exit);
            put_pid(old_pgrp);
        }
        return;
    }
    spin_lock_irq(&current->sighand->siglock);
    put_old_pgrp_locked(current->signal);
    tty = tty_kref_get(current->signal->tty);
    if (tty) {
        unsigned long flags;
        spin_lock_irqsave(&tty->ctrl_lock, flags);
        put_pid(tty->session);
        put_pid(tty->pgrp);
        tty->session = nullptr;
        tty->pgrp = nullptr;
        spin_unlock_irqrestore(&tty->ctrl_lock, flags);
    }
    spin_unlock_irq(&current->sighand->siglock);
    tty_kref_put(tty);
    read_lock(&tasklist_lock);
    session_clear_tty(task_session(current));
    read_unlock(&tasklist_lock);
}

void no_tty(void)
{
    disassociate_ctty(0);
    proc_clear_tty(current);
}

// A window-size change tells the foreground group (only a real change).
int tty_do_resize(struct tty_struct *tty, struct winsize *ws)
{
    mutex_lock(&tty->winsize_mutex);
    if (ws->ws_row != tty->winsize.ws_row || ws->ws_col != tty->winsize.ws_col ||
        ws->ws_xpixel != tty->winsize.ws_xpixel || ws->ws_ypixel != tty->winsize.ws_ypixel) {
        struct pid *pgrp = tty_get_pgrp(tty);
        if (pgrp)
            kill_pgrp(pgrp, SIGWINCH, 1);
        put_pid(pgrp);
        tty->winsize = *ws;
    }
    mutex_unlock(&tty->winsize_mutex);
    return 0;
}

}  // extern "C"

namespace {

int tiocsctty(struct tty_struct *tty, struct file *file, int arg)
{
    int ret = 0;
    tty_lock(tty);
    read_lock(&tasklist_lock);
    if (current->signal->leader && task_session(current) == tty->session)
        goto unlock;
    if (!current->signal->leader || current->signal->tty) {
        ret = -EPERM;
        goto unlock;
    }
    if (tty->session) {
        // Stealing another session's terminal takes the administrator.
        if (arg == 1 && capable(CAP_SYS_ADMIN)) {
            session_clear_tty(tty->session);
        } else {
            ret = -EPERM;
            goto unlock;
        }
    }
    if (!(file->f_mode & FMODE_READ) && !capable(CAP_SYS_ADMIN)) {
        ret = -EPERM;
        goto unlock;
    }
    spin_lock_irq(&current->sighand->siglock);
    __proc_set_tty(tty);
    spin_unlock_irq(&current->sighand->siglock);
unlock:
    read_unlock(&tasklist_lock);
    tty_unlock(tty);
    return ret;
}

int tiocgpgrp(struct tty_struct *tty, struct tty_struct *real_tty, int *p)
{
    if (tty == real_tty && current->signal->tty != real_tty)
        return -ENOTTY;
    struct pid *pid = tty_get_pgrp(real_tty);
    int ret = put_user(pid_vnr(pid), p);
    put_pid(pid);
    return ret;
}

int tiocspgrp(struct tty_struct *tty, struct tty_struct *real_tty, int *p)
{
    int retval = tty_check_change(real_tty);
    if (retval == -EIO)
        return -ENOTTY;
    if (retval)
        return retval;
    if (!current->signal->tty || current->signal->tty != real_tty ||
        real_tty->session != task_session(current))
        return -ENOTTY;
    int pgrp_nr;
    if (get_user(pgrp_nr, p))
        return -EFAULT;
    if (pgrp_nr < 0)
        return -EINVAL;
    rcu_read_lock();
    struct pid *pgrp = find_vpid(pgrp_nr);
    retval = -ESRCH;
    if (pgrp) {
        // The group's session: its leader's, or the process of that number.
        struct task_struct *leader = pid_task(pgrp, PIDTYPE_PGID);
        if (!leader)
            leader = pid_task(pgrp, PIDTYPE_PID);
        retval = -EPERM;
        if (leader && task_session(leader) == task_session(current)) {
            unsigned long flags;
            spin_lock_irqsave(&real_tty->ctrl_lock, flags);
            put_pid(real_tty->pgrp);
            real_tty->pgrp = get_pid(pgrp);
            spin_unlock_irqrestore(&real_tty->ctrl_lock, flags);
            retval = 0;
        } else if (!leader) {
            retval = -ESRCH;
        }
    }
    rcu_read_unlock();
    return retval;
}

int tiocgsid(struct tty_struct *tty, struct tty_struct *real_tty, int *p)
{
    if (tty == real_tty && current->signal->tty != real_tty)
        return -ENOTTY;
    if (!real_tty->session)
        return -ENOTTY;
    return put_user(pid_vnr(real_tty->session), p);
}

}  // namespace

extern "C" {

// The job-control ioctls; -ENOIOCTLCMD for the others.
long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file,
                       unsigned int cmd, unsigned long arg)
{
    int *p = reinterpret_cast<int *>(arg);
    switch (cmd) {
    case TIOCNOTTY:
        if (current->signal->tty != tty)
            return -ENOTTY;
        no_tty();
        return 0;
    case TIOCSCTTY:
        return tiocsctty(real_tty, file, (int)arg);
    case TIOCGPGRP:
        return tiocgpgrp(tty, real_tty, p);
    case TIOCSPGRP:
        return tiocspgrp(tty, real_tty, p);
    case TIOCGSID:
        return tiocgsid(tty, real_tty, p);
    }
    return -ENOIOCTLCMD;
}

}  // extern "C"
