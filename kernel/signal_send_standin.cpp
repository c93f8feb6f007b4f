// Stand-in for sending a signal to a task until signal delivery exists: the
// signal is recorded in the task's pending word and nothing else happens.
#include <vexlo/compiler.h>
#include <vexlo/sched.h>

extern "C" {

__weak int send_sig(int sig, struct task_struct *p, int priv)
{
    if (sig >= 1 && sig <= 64)
        p->pending_signal_mask |= 1ULL << (sig - 1);
    return 0;
}

}  // extern "C"
