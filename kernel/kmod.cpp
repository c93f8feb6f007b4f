// User-mode helpers: the kernel runs a user program (modprobe, the
// power-off and reboot programs) from a kernel thread forked by the
// "khelper" work queue, with full kernel credentials reduced by two
// capability masks, and may wait for it to start or to end. Module
// requests run "/sbin/modprobe" this way.
#include <vexlo/atomic.h>
#include <vexlo/completion.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/freezer.h>
#include <vexlo/fs.h>
#include <vexlo/binfmts.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/kmod_last.h>
#include <vexlo/printk.h>
#include <vexlo/rwsem.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/sysctl.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>

#include <vexlo/kmod.h>

extern "C" {

extern int max_threads;
long sys_wait4(int upid, int *stat_addr, int options, struct rusage *ru);

static struct workqueue_struct *khelper_wq;

// Helpers are off until start-up enables them.
static DECLARE_RWSEM(umhelper_sem);
static int usermodehelper_disabled = UMH_DISABLED;
static DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);
static atomic_t running_helpers = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

// The helpers' bounding and inheritable sets, under umh_sysctl_lock.
static DEFINE_SPINLOCK(umh_sysctl_lock);
kernel_cap_t usermodehelper_bset = CAP_FULL_SET;
kernel_cap_t usermodehelper_inheritable = CAP_FULL_SET;

// /proc/sys/kernel/usermodehelper/{bset,inheritable}: the set as two words,
// low first. A write can only take capabilities away.
int proc_cap_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
        return -EPERM;
    auto *cap = static_cast<kernel_cap_t *>(table->data);
    unsigned long words[2];
    {
        vx::spin_guard g(umh_sysctl_lock);
        words[0] = (unsigned long)(*cap & 0xffffffffu);
        words[1] = (unsigned long)(*cap >> 32);
    }
    struct ctl_table t = *table;
    t.data = words;
    t.maxlen = sizeof(words);
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0)
        return err;
    if (write) {
        kernel_cap_t given = (kernel_cap_t)words[0] | (kernel_cap_t)words[1] << 32;
        vx::spin_guard g(umh_sysctl_lock);
        *cap &= given;
    }
    return 0;
}

// The module loader program; empty turns module requests off.
char modprobe_path[256] = "/sbin/modprobe";

static void call_usermodehelper_freeinfo(struct subprocess_info *info)
{
    if (info->cleanup)
        info->cleanup(info);
    kfree(info);
}

static void umh_complete(struct subprocess_info *sub_info)
{
    // Exactly one of the waiter and the helper frees the request.
    struct completion *comp = xchg(&sub_info->complete, nullptr);
    if (comp)
        complete(comp);
    else
        call_usermodehelper_freeinfo(sub_info);
}

static int ____call_usermodehelper(void *data)
{
    auto *sub_info = static_cast<subprocess_info *>(data);
    int retval;
    spin_lock_irq(&current->sighand->siglock);
    flush_signal_handlers(current, 1);
    spin_unlock_irq(&current->sighand->siglock);
    set_user_nice(current, 0);

    retval = -ENOMEM;
    struct cred *new_cred = prepare_kernel_cred(current);
    if (new_cred) {
        spin_lock(&umh_sysctl_lock);
        new_cred->cap_bset &= usermodehelper_bset;
        new_cred->cap_inheritable &= usermodehelper_inheritable;
        spin_unlock(&umh_sysctl_lock);
        retval = 0;
        if (sub_info->init) {
            retval = sub_info->init(sub_info, new_cred);
            if (retval)
                abort_creds(new_cred);
        }
        if (!retval) {
            commit_creds(new_cred);
            retval = kernel_execve(sub_info->path, (const char *const *)sub_info->argv,
                                   (const char *const *)sub_info->envp);
        }
    }
    sub_info->retval = retval;
    // UMH_WAIT_PROC: wait_for_helper completes the request.
    if (!(sub_info->wait & UMH_WAIT_PROC))
        umh_complete(sub_info);
    if (!retval)
        return 0;
    do_exit(0);
}

static void child_signal_default(void)
{
    spin_lock_irq(&current->sighand->siglock);
    current->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_DFL;
    spin_unlock_irq(&current->sighand->siglock);
}

static int wait_for_helper(void *data)
{
    auto *sub_info = static_cast<subprocess_info *>(data);
    // The wait below must see the helper's exit status.
    child_signal_default();
    int pid = kernel_thread(____call_usermodehelper, sub_info, SIGCHLD);
    if (pid < 0) {
        sub_info->retval = pid;
    } else {
        int ret = -ECHILD;
        sys_wait4(pid, &ret, 0, nullptr);
        if (ret)
            sub_info->retval = ret;
    }
    umh_complete(sub_info);
    do_exit(0);
}

static void __call_usermodehelper(struct work_struct *work)
{
    auto *sub_info = container_of(work, struct subprocess_info, work);
    int pid;
    if (sub_info->wait & UMH_WAIT_PROC)
        pid = kernel_thread(wait_for_helper, sub_info, CLONE_FS | CLONE_FILES | SIGCHLD);
    else
        pid = kernel_thread(____call_usermodehelper, sub_info, SIGCHLD);
    if (pid < 0) {
        sub_info->retval = pid;
        umh_complete(sub_info);
    }
}

struct subprocess_info *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
                                                  int (*init)(struct subprocess_info *info, struct cred *new_cred),
                                                  void (*cleanup)(struct subprocess_info *info), void *data)
{
    auto *sub_info = static_cast<subprocess_info *>(kzalloc(sizeof(subprocess_info), gfp_mask));
    if (!sub_info)
        return nullptr;
    INIT_WORK(&sub_info->work, __call_usermodehelper);
    sub_info->path = path;
    sub_info->argv = argv;
    sub_info->envp = envp;
    sub_info->cleanup = cleanup;
    sub_info->init = init;
    sub_info->data = data;
    return sub_info;
}

static void helper_lock(void) { atomic_inc(&running_helpers); }

static void helper_unlock(void)
{
    if (atomic_dec_and_test(&running_helpers))
        wake_up(&running_helpers_waitq);
}

int call_usermodehelper_exec(struct subprocess_info *sub_info, int wait)
{
    DECLARE_COMPLETION(done);
    int retval = 0;
    if (!sub_info->path) {
        call_usermodehelper_freeinfo(sub_info);
        return -EINVAL;
    }
    helper_lock();
    if (!khelper_wq || usermodehelper_disabled) {
        retval = -EBUSY;
        call_usermodehelper_freeinfo(sub_info);
        goto unlock;
    }
    sub_info->complete = (wait == UMH_NO_WAIT) ? nullptr : &done;
    sub_info->wait = wait;
    queue_work(khelper_wq, &sub_info->work);
    if (wait == UMH_NO_WAIT)
        goto unlock;
    if (wait & UMH_KILLABLE) {
        retval = wait_for_completion_killable(&done);
        if (!retval)
            goto wait_done;
        // The helper frees the request when it still finds it set.
        if (xchg(&sub_info->complete, nullptr))
            goto unlock;
    }
    wait_for_completion(&done);
wait_done:
    retval = sub_info->retval;
    call_usermodehelper_freeinfo(sub_info);
unlock:
    helper_unlock();
    return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
    gfp_t gfp_mask = (wait == UMH_NO_WAIT) ? GFP_ATOMIC : GFP_KERNEL;
    struct subprocess_info *info =
        call_usermodehelper_setup(path, argv, envp, gfp_mask, nullptr, nullptr, nullptr);
    if (!info)
        return -ENOMEM;
    return call_usermodehelper_exec(info, wait);
}

int usermodehelper_read_trylock(void)
{
    DEFINE_WAIT(wait);
    int ret = 0;
    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_INTERRUPTIBLE);
        if (!usermodehelper_disabled)
            break;
        if (usermodehelper_disabled == UMH_DISABLED)
            ret = -EAGAIN;
        up_read(&umhelper_sem);
        if (ret)
            break;
        schedule();
        try_to_freeze();
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return ret;
}

long usermodehelper_read_lock_wait(long timeout)
{
    DEFINE_WAIT(wait);
    if (timeout < 0)
        return -EINVAL;
    down_read(&umhelper_sem);
    for (;;) {
        prepare_to_wait(&usermodehelper_disabled_waitq, &wait, TASK_UNINTERRUPTIBLE);
        if (!usermodehelper_disabled)
            break;
        up_read(&umhelper_sem);
        timeout = schedule_timeout(timeout);
        if (!timeout)
            break;
        down_read(&umhelper_sem);
    }
    finish_wait(&usermodehelper_disabled_waitq, &wait);
    return timeout;
}

void usermodehelper_read_unlock(void) { up_read(&umhelper_sem); }

int __usermodehelper_set_disable_depth(int depth)
{
    down_write(&umhelper_sem);
    usermodehelper_disabled = depth;
    wake_up(&usermodehelper_disabled_waitq);
    up_write(&umhelper_sem);
    return 0;
}

int __usermodehelper_disable(int depth)
{
    if (!depth)
        return -EINVAL;
    down_write(&umhelper_sem);
    usermodehelper_disabled = depth;
    up_write(&umhelper_sem);
    long retval = wait_event_timeout(running_helpers_waitq, atomic_read(&running_helpers) == 0, 5 * HZ);
    if (retval)
        return 0;
    __usermodehelper_set_disable_depth(UMH_ENABLED);
    return -EAGAIN;
}

void usermodehelper_init(void)
{
    khelper_wq = alloc_ordered_workqueue("khelper", WQ_MEM_RECLAIM);
    BUG_ON(!khelper_wq);
}

/* Module requests */

static atomic_t kmod_concurrent = ATOMIC_INIT(0);
static int kmod_loop_msg;

// The name last asked for and the number of requests, for the kernel's
// own tests of the callers.
static char last_request[MODULE_NAME_LEN];
static unsigned int requests;

const char *request_module_last(unsigned int *count)
{
    if (count)
        *count = requests;
    return last_request;
}

static void free_modprobe_argv(struct subprocess_info *info)
{
    kfree(info->argv[3]);
    kfree(info->argv);
}

static int call_modprobe(char *module_name, int wait)
{
    static char *envp[] = {(char *)"HOME=/", (char *)"TERM=vexlo", (char *)"PATH=/sbin:/usr/sbin:/bin:/usr/bin",
                           nullptr};
    auto **argv = static_cast<char **>(kmalloc(sizeof(char *) * 5, GFP_KERNEL));
    if (!argv)
        return -ENOMEM;
    module_name = kstrdup(module_name, GFP_KERNEL);
    if (!module_name) {
        kfree(argv);
        return -ENOMEM;
    }
    argv[0] = modprobe_path;
    argv[1] = (char *)"-q";
    argv[2] = (char *)"--";
    argv[3] = module_name;
    argv[4] = nullptr;
    struct subprocess_info *info =
        call_usermodehelper_setup(modprobe_path, argv, envp, GFP_KERNEL, nullptr, free_modprobe_argv, nullptr);
    if (!info) {
        kfree(module_name);
        kfree(argv);
        return -ENOMEM;
    }
    return call_usermodehelper_exec(info, wait | UMH_KILLABLE);
}

int __request_module(bool wait, const char *fmt, ...)
{
    char module_name[MODULE_NAME_LEN];
    if (!modprobe_path[0])
        return 0;
    va_list args;
    va_start(args, fmt);
    int ret = vsnprintf(module_name, MODULE_NAME_LEN, fmt, args);
    va_end(args);
    if (ret >= MODULE_NAME_LEN)
        return -ENAMETOOLONG;
    strlcpy(last_request, module_name, sizeof(last_request));
    requests++;

    unsigned int max_modprobes = min(max_threads / 2, 50);
    atomic_inc(&kmod_concurrent);
    if (atomic_read(&kmod_concurrent) > (int)max_modprobes) {
        if (kmod_loop_msg < 5) {
            printk(KERN_ERR "request_module: runaway loop modprobe %s\n", module_name);
            kmod_loop_msg++;
        }
        atomic_dec(&kmod_concurrent);
        return -ENOMEM;
    }
    ret = call_modprobe(module_name, wait ? UMH_WAIT_PROC : UMH_WAIT_EXEC);
    atomic_dec(&kmod_concurrent);
    return ret;
}

}  // extern "C"
