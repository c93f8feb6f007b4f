/* The capability rules every permission decision consults (there is no
 * other security module). */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/cred.h>

#define LSM_SETID_ID  1
#define LSM_SETID_RE  2
#define LSM_SETID_RES 4
#define LSM_SETID_FS  8

struct task_struct;
struct mm_struct;
struct dentry;
struct inode;
struct qstr;

/* One initial attribute the security layer gives a new inode; an array of
 * them ends with a null name. */
struct xattr {
    const char *name; /* without the "security." prefix */
    void *value;
    size_t value_len;
};

/* Stores the attributes of the array on the new inode. */
typedef int (*initxattrs)(struct inode *inode, const struct xattr *xattr_array, void *fs_data);

__BEGIN_C
extern int file_caps_enabled;
extern unsigned long dac_mmap_min_addr;
extern unsigned long mmap_min_addr;

int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
               kernel_cap_t *permitted);
int cap_capset(struct cred *n, const struct cred *old, const kernel_cap_t *effective,
               const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int cap_task_fix_setuid(struct cred *n, const struct cred *old, int flags);
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                   unsigned long arg5);
int cap_ptrace_access_check(struct task_struct *child, unsigned int mode);
int cap_ptrace_traceme(struct task_struct *parent);
int cap_task_setnice(struct task_struct *p, int nice);
int cap_task_setioprio(struct task_struct *p, int ioprio);
int cap_task_setscheduler(struct task_struct *p);
int cap_settime(void);
int cap_mmap_addr(unsigned long addr);
int cap_mmap_file(void);
int cap_netlink_send(void);
int cap_inode_setxattr(struct dentry *dentry, const char *name);
int cap_inode_removexattr(struct dentry *dentry, const char *name);
struct binprm;
int cap_bprm_set_creds(struct binprm *bprm);
struct mm_struct;
int cap_vm_enough_memory(struct mm_struct *mm, long pages);
int cap_bprm_secureexec(struct binprm *bprm);
int cap_inode_need_killpriv(struct dentry *dentry);
int cap_inode_killpriv(struct dentry *dentry);
int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
                                 initxattrs initxattrs, void *fs_data);
int get_vfs_caps_from_disk(struct dentry *dentry, kernel_cap_t *permitted, kernel_cap_t *inheritable,
                           u32 *magic_etc);
__END_C
