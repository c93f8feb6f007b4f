// Capability tests and the capget/capset calls.
#include <asm/uaccess.h>
#include <vexlo/bug.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/printk.h>
#include <vexlo/sched/signal.h>
#include <vexlo/security.h>

namespace {

constexpr u32 kVersion1 = 0x19980330, kVersion2 = 0x20071026, kVersion3 = 0x20080522;

struct cap_header {
    u32 version;
    s32 pid;
};
struct cap_data {
    u32 effective, permitted, inheritable;
};
static_assert(sizeof(cap_data) == 12);

// Reads and checks the header's version; gives the number of records.
int cap_validate_magic(cap_header *header, unsigned *tocopy)
{
    u32 version;
    if (copy_from_user(&version, &header->version, sizeof(version)))
        return -EFAULT;
    switch (version) {
    case kVersion1:
        pr_info_once("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
                     current->comm);
        *tocopy = 1;
        break;
    case kVersion2:
        pr_info_once("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
                     current->comm);
        *tocopy = 2;
        break;
    case kVersion3:
        *tocopy = 2;
        break;
    default:
        version = kVersion3;
        if (copy_to_user(&header->version, &version, sizeof(version)))
            return -EFAULT;
        return -EINVAL;
    }
    return 0;
}

bool ns_capable_common(struct user_namespace *ns, int cap, bool audit)
{
    if (!cap_valid(cap)) {
        pr_crit("capability: capable() called with invalid cap=%u\n", cap);
        BUG();
    }
    if (cap_capable(current_cred(), ns, cap, audit) == 0) {
        current->flags |= PF_SUPERPRIV;
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

int cap_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit)
{
    // One user namespace: the walk ends at the credentials' own.
    return cap_raised(cred->cap_effective, cap) ? 0 : -EPERM;
}

bool ns_capable(struct user_namespace *ns, int cap) { return ns_capable_common(ns, cap, true); }
bool capable(int cap) { return ns_capable(&init_user_ns, cap); }
bool capable_wrt_inode_uidgid(const struct inode *inode, int cap) { return capable(cap); }

bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap)
{
    if (WARN_ON_ONCE(!cap_valid(cap)))
        return false;
    return cap_capable(file->f_cred, ns, cap, 1) == 0;
}

bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap)
{
    rcu_read_lock();
    int ret = cap_capable(t->real_cred, ns, cap, 1);
    rcu_read_unlock();
    return ret == 0;
}
bool has_capability(struct task_struct *t, int cap) { return has_ns_capability(t, &init_user_ns, cap); }
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap)
{
    return has_ns_capability(t, ns, cap);
}
bool has_capability_noaudit(struct task_struct *t, int cap) { return has_capability(t, cap); }

int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
               kernel_cap_t *permitted)
{
    rcu_read_lock();
    const cred *c = target->real_cred;
    *effective = c->cap_effective;
    *inheritable = c->cap_inheritable;
    *permitted = c->cap_permitted;
    rcu_read_unlock();
    return 0;
}

long sys_capget(void *uheader, void *udata)
{
    cap_header *header = static_cast<cap_header *>(uheader);
    unsigned tocopy;
    int ret = cap_validate_magic(header, &tocopy);
    if (!udata || ret)
        return (!udata && ret == -EINVAL) ? 0 : ret;
    s32 pid;
    if (copy_from_user(&pid, &header->pid, sizeof(pid)))
        return -EFAULT;
    if (pid < 0)
        return -EINVAL;
    task_struct *target = current;
    if (pid && pid != current->pid) {
        target = find_task_by_vpid(pid);
        if (!target)
            return -ESRCH;
    }
    kernel_cap_t pE, pI, pP;
    cap_capget(target, &pE, &pI, &pP);
    cap_data kdata[2];
    for (unsigned i = 0; i < 2; i++) {
        kdata[i].effective = (u32)(pE >> (32 * i));
        kdata[i].permitted = (u32)(pP >> (32 * i));
        kdata[i].inheritable = (u32)(pI >> (32 * i));
    }
    if (copy_to_user(udata, kdata, tocopy * sizeof(cap_data)))
        return -EFAULT;
    return 0;
}

long sys_capset(void *uheader, const void *data)
{
    cap_header *header = static_cast<cap_header *>(uheader);
    unsigned tocopy;
    int ret = cap_validate_magic(header, &tocopy);
    if (ret)
        return ret;
    s32 pid;
    if (copy_from_user(&pid, &header->pid, sizeof(pid)))
        return -EFAULT;
    if (pid != 0 && pid != current->pid)
        return -EPERM;
    cap_data kdata[2] = {};
    if (copy_from_user(kdata, data, tocopy * sizeof(cap_data)))
        return -EFAULT;
    kernel_cap_t effective = kdata[0].effective | (u64)(kdata[1].effective & 0x3F) << 32;
    kernel_cap_t permitted = kdata[0].permitted | (u64)(kdata[1].permitted & 0x3F) << 32;
    kernel_cap_t inheritable = kdata[0].inheritable | (u64)(kdata[1].inheritable & 0x3F) << 32;
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    ret = cap_capset(n, current_cred(), &effective, &inheritable, &permitted);
    if (ret < 0) {
        abort_creds(n);
        return ret;
    }
    return commit_creds(n);
}

}  // extern "C"
