// The capability rules: capset limits, the adjustments after a user id
// change, the capability prctl options, and the simple checks other
// operations consult.
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/mm_area.h>
#include <vexlo/sysctl.h>
#include <vexlo/sched/signal.h>
#include <vexlo/security.h>
#include <vexlo/string.h>

namespace {

bool cap_has_setpcap_noaudit(const cred *c) { return cap_capable(c, c->user_ns, CAP_SETPCAP, 0) == 0; }

inline bool any_root(const cred *c) { return c->uid == 0 || c->euid == 0 || c->suid == 0; }

}  // namespace

extern "C" {

int file_caps_enabled = 1;
unsigned long dac_mmap_min_addr = 4096;
unsigned long mmap_min_addr = 4096;  // the larger of the DAC and security-module floors

static int file_caps_disable(char *str)
{
    file_caps_enabled = 0;
    return 1;
}
__setup("no_file_caps", file_caps_disable);

static int init_mmap_min_addr(void)
{
    mmap_min_addr = dac_mmap_min_addr;
    return 0;
}
pure_initcall(init_mmap_min_addr);

// vm.mmap_min_addr: lowering the floor needs CAP_SYS_RAWIO.
int mmap_min_addr_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (write && !capable(CAP_SYS_RAWIO))
        return -EPERM;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    mmap_min_addr = dac_mmap_min_addr;
    return ret;
}

static struct ctl_table mmap_min_addr_table[] = {
    {.procname = "mmap_min_addr", .data = &dac_mmap_min_addr, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = mmap_min_addr_handler},
    {},
};

static int __init mmap_min_addr_sysctl_init(void)
{
    register_sysctl("vm", mmap_min_addr_table);
    return 0;
}
device_initcall(mmap_min_addr_sysctl_init);

// Memory accounting counts a holder of CAP_SYS_ADMIN as administrator;
// asking does not mark the task as having used privilege.
int cap_vm_enough_memory(struct mm_struct *mm, long pages)
{
    bool admin = cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, 0) == 0;
    return __vm_enough_memory(mm, pages, admin);
}

int cap_capset(struct cred *n, const struct cred *old, const kernel_cap_t *effective,
               const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
    if (!cap_has_setpcap_noaudit(old) &&
        !cap_issubset(*inheritable, old->cap_inheritable | old->cap_permitted))
        return -EPERM;
    if (!cap_issubset(*inheritable, old->cap_inheritable | old->cap_bset))
        return -EPERM;
    if (!cap_issubset(*permitted, old->cap_permitted))
        return -EPERM;
    if (!cap_issubset(*effective, *permitted))
        return -EPERM;
    n->cap_effective = *effective;
    n->cap_inheritable = *inheritable;
    n->cap_permitted = *permitted;
    return 0;
}

int cap_task_fix_setuid(struct cred *n, const struct cred *old, int flags)
{
    switch (flags) {
    case LSM_SETID_RE:
    case LSM_SETID_ID:
    case LSM_SETID_RES:
        if (current_cred()->securebits & SECURE_NO_SETUID_FIXUP)
            return 0;
        // Leaving root altogether drops the capabilities it gave.
        if (any_root(old) && !any_root(n) && !(current_cred()->securebits & SECURE_KEEP_CAPS)) {
            n->cap_permitted = 0;
            n->cap_effective = 0;
        }
        if (old->euid == 0 && n->euid != 0)
            n->cap_effective = 0;
        if (old->euid != 0 && n->euid == 0)
            n->cap_effective = n->cap_permitted;
        return 0;
    case LSM_SETID_FS:
        if (current_cred()->securebits & SECURE_NO_SETUID_FIXUP)
            return 0;
        if (old->fsuid == 0 && n->fsuid != 0)
            n->cap_effective &= ~CAP_FS_SET;
        if (old->fsuid != 0 && n->fsuid == 0)
            n->cap_effective |= n->cap_permitted & CAP_FS_SET;
        return 0;
    default:
        return -EINVAL;
    }
}

int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                   unsigned long arg5)
{
    const cred *old = current_cred();
    cred *n;
    switch (option) {
    case 23:  // read the bounding set
        if (!cap_valid(arg2))
            return -EINVAL;
        return cap_raised(old->cap_bset, arg2);
    case 24:  // drop from the bounding set
        if (!ns_capable(old->user_ns, CAP_SETPCAP))
            return -EPERM;
        if (!cap_valid(arg2))
            return -EINVAL;
        n = prepare_creds();
        if (!n)
            return -ENOMEM;
        n->cap_bset &= ~((kernel_cap_t)1 << arg2);
        return commit_creds(n);
    case 27:  // get secure bits
        return old->securebits;
    case 28: {  // set secure bits
        unsigned int sb = old->securebits;
        if ((((sb & SECURE_ALL_LOCKS) >> 1) & (sb ^ arg2)) || (sb & SECURE_ALL_LOCKS & ~arg2) ||
            (arg2 & ~(unsigned long)(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
            cap_capable(old, old->user_ns, CAP_SETPCAP, 1) != 0)
            return -EPERM;
        n = prepare_creds();
        if (!n)
            return -ENOMEM;
        n->securebits = arg2;
        return commit_creds(n);
    }
    case 7:  // get keep-caps
        return (old->securebits & SECURE_KEEP_CAPS) ? 1 : 0;
    case 8:  // set keep-caps
        if (arg2 > 1)
            return -EINVAL;
        if (old->securebits & SECURE_KEEP_CAPS_LOCKED)
            return -EPERM;
        n = prepare_creds();
        if (!n)
            return -ENOMEM;
        if (arg2)
            n->securebits |= SECURE_KEEP_CAPS;
        else
            n->securebits &= ~SECURE_KEEP_CAPS;
        return commit_creds(n);
    default:
        return -ENOSYS;
    }
}

int cap_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
    const cred *c = current_cred();
    const cred *cc = child->real_cred;
    kernel_cap_t caller_caps = (mode & 8) ? c->cap_effective : c->cap_permitted;
    if (cap_issubset(cc->cap_permitted, caller_caps))
        return 0;
    return ns_capable(cc->user_ns, CAP_SYS_PTRACE) ? 0 : -EPERM;
}

int cap_ptrace_traceme(struct task_struct *parent)
{
    const cred *pc = parent->real_cred;
    if (cap_issubset(current_cred()->cap_permitted, pc->cap_permitted))
        return 0;
    return has_ns_capability(parent, pc->user_ns, CAP_SYS_PTRACE) ? 0 : -EPERM;
}

static int cap_safe_nice(struct task_struct *p)
{
    if (!cap_issubset(p->real_cred->cap_permitted, current_cred()->cap_permitted) &&
        !ns_capable(p->real_cred->user_ns, CAP_SYS_NICE))
        return -EPERM;
    return 0;
}

int cap_task_setnice(struct task_struct *p, int nice) { return cap_safe_nice(p); }
int cap_task_setioprio(struct task_struct *p, int ioprio) { return cap_safe_nice(p); }
int cap_task_setscheduler(struct task_struct *p) { return cap_safe_nice(p); }
int cap_settime(void) { return capable(CAP_SYS_TIME) ? 0 : -EPERM; }

int cap_mmap_addr(unsigned long addr)
{
    if (addr < dac_mmap_min_addr && !capable(CAP_SYS_RAWIO))
        return -EPERM;
    return 0;
}
int cap_mmap_file(void) { return 0; }
int cap_netlink_send(void) { return 0; }

int cap_inode_setxattr(struct dentry *dentry, const char *name)
{
    if (!strcmp(name, "security.capability"))
        return capable(CAP_SETFCAP) ? 0 : -EPERM;
    if (!strncmp(name, "security.", 9))
        return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
    return 0;
}
int cap_inode_removexattr(struct dentry *dentry, const char *name) { return cap_inode_setxattr(dentry, name); }

}  // extern "C"
