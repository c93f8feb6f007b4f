// Credential sets: prepared as private copies, committed whole, shared by
// reference and freed one RCU grace period after the last one goes.
#include <vexlo/bug.h>
#include <vexlo/cred.h>
#include <vexlo/ptrace_access.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

#include "../security/keys/key_services.h"

namespace {

kmem_cache *cred_jar;

void drop_keys(cred *c)
{
    key_put(c->session_keyring);
    key_put(c->process_keyring);
    key_put(c->thread_keyring);
    key_put(c->request_key_auth);
}

void get_keys(cred *c)
{
    key_get(c->session_keyring);
    key_get(c->process_keyring);
    key_get(c->thread_keyring);
    key_get(c->request_key_auth);
}

void put_cred_rcu(rcu_head *rcu)
{
    cred *c = container_of(rcu, cred, rcu);
    if (atomic_read(&c->usage) != 0)
        panic("CRED: put_cred_rcu() sees %p with usage %d\n", c, atomic_read(&c->usage));
    drop_keys(c);
    if (c->group_info)
        put_group_info(c->group_info);
    free_uid(c->user);
    kmem_cache_free(cred_jar, c);
}

}  // namespace

extern "C" {

// The dump mode given to programs that run with ids their caller lacks
// (fs/suid_dumpable); 0 keeps them from being inspected or dumped.
int suid_dumpable;

const kernel_cap_t __cap_empty_set = 0;
struct user_namespace init_user_ns = {0};

struct cred init_cred = {
    .usage = ATOMIC_INIT(4),
    .uid = 0, .gid = 0, .suid = 0, .sgid = 0,
    .euid = 0, .egid = 0, .fsuid = 0, .fsgid = 0,
    .securebits = 0,
    .cap_inheritable = 0,
    .cap_permitted = CAP_FULL_SET,
    .cap_effective = CAP_FULL_SET,
    .cap_bset = CAP_FULL_SET,
    .jit_keyring = 0,
    .user = &root_user,
    .user_ns = &init_user_ns,
    .group_info = &init_groups,
};

void cred_init(void)
{
    cred_jar = kmem_cache_create("cred_jar", sizeof(struct cred), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                 nullptr);
}

void __put_cred(struct cred *c)
{
    BUG_ON(atomic_read(&c->usage) != 0);
    BUG_ON(c == current->cred || c == current->real_cred);
    call_rcu_sched(&c->rcu, put_cred_rcu);
}

struct cred *prepare_creds(void)
{
    cred *n = static_cast<cred *>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
    if (!n)
        return nullptr;
    memcpy(n, current->cred, sizeof(*n));
    atomic_set(&n->usage, 1);
    get_group_info(n->group_info);
    get_uid(n->user);
    get_keys(n);
    return n;
}

struct cred *prepare_exec_creds(void)
{
    cred *n = prepare_creds();
    if (!n)
        return nullptr;
    key_put(n->thread_keyring);
    n->thread_keyring = nullptr;
    key_put(n->process_keyring);
    n->process_keyring = nullptr;
    return n;
}

struct cred *prepare_kernel_cred(struct task_struct *daemon)
{
    cred *n = static_cast<cred *>(kmem_cache_alloc(cred_jar, GFP_KERNEL));
    if (!n)
        return nullptr;
    const cred *old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
    memcpy(n, old, sizeof(*n));
    atomic_set(&n->usage, 1);
    get_uid(n->user);
    get_group_info(n->group_info);
    n->session_keyring = n->process_keyring = n->thread_keyring = nullptr;
    n->request_key_auth = nullptr;
    n->jit_keyring = 1;  // the thread keyring
    put_cred(old);
    return n;
}

struct cred *cred_alloc_blank(void)
{
    cred *n = static_cast<cred *>(kmem_cache_zalloc(cred_jar, GFP_KERNEL));
    if (n)
        atomic_set(&n->usage, 1);
    return n;
}

int commit_creds(struct cred *n)
{
    task_struct *task = current;
    const cred *old = task->real_cred;
    BUG_ON(task->cred != old);
    BUG_ON(atomic_read(&n->usage) < 1);
    get_cred(n);

    if (old->euid != n->euid || old->egid != n->egid || old->fsuid != n->fsuid ||
        old->fsgid != n->fsgid || !cap_issubset(n->cap_permitted, old->cap_permitted)) {
        if (task->mm)
            set_dumpable(static_cast<struct mm_struct *>(task->mm), suid_dumpable);
        task->pdeath_signal = 0;
        smp_wmb();
    }
    if (n->user != old->user)
        atomic_inc(&n->user->processes);
    smp_mb();
    WRITE_ONCE(task->real_cred, n);
    smp_mb();
    WRITE_ONCE(task->cred, n);
    // The thread keyring follows the new file-system ids.
    if (n->fsuid != old->fsuid)
        key_fsuid_changed(task);
    if (n->fsgid != old->fsgid)
        key_fsgid_changed(task);
    if (n->user != old->user)
        atomic_dec(&old->user->processes);
    put_cred(old);
    put_cred(old);
    return 0;
}

void abort_creds(struct cred *n)
{
    BUG_ON(atomic_read(&n->usage) < 1);
    put_cred(n);
}

const struct cred *override_creds(const struct cred *n)
{
    const cred *old = current->cred;
    get_cred(n);
    WRITE_ONCE(current->cred, n);
    return old;
}

void revert_creds(const struct cred *old)
{
    const cred *override = current->cred;
    WRITE_ONCE(current->cred, old);
    put_cred(override);
}

int copy_creds(struct task_struct *p, unsigned long clone_flags)
{
    constexpr unsigned long kCloneThread = 0x00010000, kCloneNewUser = 0x10000000;
    if (!p->cred->thread_keyring && (clone_flags & kCloneThread)) {
        p->real_cred = get_cred(p->cred);
        get_cred(p->cred);
        atomic_inc(&p->cred->user->processes);
        return 0;
    }
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    if (clone_flags & kCloneNewUser) {
        abort_creds(n);
        return -EINVAL;
    }
    if (n->thread_keyring) {
        key_put(n->thread_keyring);
        n->thread_keyring = nullptr;
        if (clone_flags & kCloneThread)
            (void)install_thread_keyring_to_cred(n);
    }
    if (!(clone_flags & kCloneThread)) {
        key_put(n->process_keyring);
        n->process_keyring = nullptr;
    }
    atomic_inc(&n->user->processes);
    p->cred = p->real_cred = get_cred(n);
    return 0;
}

void exit_creds(struct task_struct *tsk)
{
    const cred *c = tsk->real_cred;
    tsk->real_cred = nullptr;
    put_cred(c);
    c = tsk->cred;
    tsk->cred = nullptr;
    put_cred(c);
}

const struct cred *get_task_cred(struct task_struct *task)
{
    const cred *c;
    rcu_read_lock();
    do {
        c = READ_ONCE(task->real_cred);
        BUG_ON(!c);
    } while (!atomic_inc_not_zero(&const_cast<cred *>(c)->usage));
    rcu_read_unlock();
    return c;
}

int set_create_files_as(struct cred *n, struct inode *inode)
{
    n->fsuid = inode->i_uid;
    n->fsgid = inode->i_gid;
    return 0;
}
int set_security_override(struct cred *n, u32 secid) { return 0; }
int set_security_override_from_ctx(struct cred *n, const char *secctx) { return -EOPNOTSUPP; }

}  // extern "C"
