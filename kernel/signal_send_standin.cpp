// Stand-ins until signal delivery and process identifiers exist: a signal
// sent to a task is recorded in its pending word and nothing else happens;
// no process number can be found, so a file gets no SIGIO owner.
#include <vexlo/compiler.h>
#include <vexlo/fasync.h>
#include <vexlo/sched.h>

extern "C" {

__weak int send_sig(int sig, struct task_struct *p, int priv)
{
    if (sig >= 1 && sig <= 64)
        p->pending_signal_mask |= 1ULL << (sig - 1);
    return 0;
}

__weak struct pid *find_get_pid(int nr) { return nullptr; }
__weak void put_pid(struct pid *pid) {}
__weak int pid_vnr(struct pid *pid) { return 0; }
__weak struct pid *get_pid(struct pid *pid) { return pid; }
__weak void send_sigio_to_pid(struct pid *pid, int type, struct fown_struct *fown, int fd, int band) {}

}  // extern "C"
