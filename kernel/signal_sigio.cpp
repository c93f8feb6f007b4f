// Signal-driven I/O: the owner of a file (a process, a thread or a process
// group) gets its queued signal, or plain SIGIO, when the file becomes
// ready; SIGURG for urgent data. The sender must be allowed to signal each
// task, judged by the ids recorded when the owner was set.
#include <vexlo/bug.h>
#include <vexlo/compiler.h>
#include <vexlo/cred.h>
#include <vexlo/fs.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/string.h>

extern "C" {
long sigio_band(int reason);
void send_sigio_to_pid(struct pid *pid, int type, struct fown_struct *fown, int fd, int band);
}

namespace {

bool sigio_perm(struct task_struct *p, struct fown_struct *fown)
{
    const struct cred *c = p->real_cred;
    return fown->euid == GLOBAL_ROOT_UID || fown->euid == c->suid || fown->euid == c->uid ||
           fown->uid == c->suid || fown->uid == c->uid;
}

struct sigio_send {
    struct fown_struct *fown;
    int fd, reason;
    bool group;
};

// fd and reason both -1: the urgent-data signal.
void send_sigio_to_task(struct task_struct *p, const sigio_send *s)
{
    if (!sigio_perm(p, s->fown))
        return;
    if (s->fd == -1 && s->reason == -1) {
        do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, s->group);
        return;
    }
    int signum = READ_ONCE(s->fown->signum);
    if (signum) {
        long band = sigio_band(s->reason);
        BUG_ON(band < 0);
        struct siginfo si;
        memset(&si, 0, sizeof(si));
        si.si_signo = signum;
        si.si_errno = 0;
        si.si_code = __SI_CODE(__SI_POLL, s->reason);
        si.si_band = band;
        si.si_fd = s->fd;
        // A full queue falls back to the plain signal.
        if (!do_send_sig_info(signum, &si, p, s->group))
            return;
    }
    do_send_sig_info(SIGIO, SEND_SIG_PRIV, p, s->group);
}

int sigio_pgrp_one(struct task_struct *p, void *data)
{
    send_sigio_to_task(p, static_cast<const sigio_send *>(data));
    return 0;
}

}  // namespace

extern "C" {

void send_sigio_to_pid(struct pid *pid, int type, struct fown_struct *fown, int fd, int band)
{
    // PIDTYPE_MAX names one thread: looked up as a process id, signalled
    // alone rather than through its group.
    sigio_send s = {fown, fd, band, type != PIDTYPE_MAX};
    if (type == PIDTYPE_MAX)
        type = PIDTYPE_PID;
    read_lock(&tasklist_lock);
    if (type == PIDTYPE_PGID) {
        for_each_pgrp_task(pid, sigio_pgrp_one, &s);
    } else {
        struct task_struct *p = pid_task(pid, static_cast<enum pid_type>(type));
        if (p)
            send_sigio_to_task(p, &s);
    }
    read_unlock(&tasklist_lock);
}

}  // extern "C"
