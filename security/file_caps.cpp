// File capabilities and the capability transition at program execution:
// the program file's "security.capability" attribute, the set-user-id-root
// convention and the caller's sets give the new program its capabilities;
// writing to the file or changing its owner drops the attribute.
#include <vexlo/binfmts.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/mount.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/security.h>
#include <vexlo/string.h>

extern "C" int file_caps_enabled;

namespace {

constexpr const char *XATTR_NAME_CAPS = "security.capability";
constexpr u32 VFS_CAP_REVISION_MASK = 0xFF000000;
constexpr u32 VFS_CAP_REVISION_1 = 0x01000000;
constexpr u32 VFS_CAP_REVISION_2 = 0x02000000;
constexpr u32 VFS_CAP_FLAGS_EFFECTIVE = 0x000001;
constexpr int XATTR_CAPS_SZ_1 = 12;
constexpr int XATTR_CAPS_SZ_2 = 20;
constexpr u32 CAP_LAST_U32_VALID_MASK = 0x3F;  // capabilities 32 to 37

inline u32 le32(const u8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24); }

struct cpu_vfs_cap_data {
    u32 magic_etc;
    kernel_cap_t permitted, inheritable;
};

int get_vfs_caps(struct dentry *dentry, cpu_vfs_cap_data *cpu_caps)
{
    memset(cpu_caps, 0, sizeof(*cpu_caps));
    struct inode *inode = dentry->d_inode;
    if (!inode || !inode->i_op->getxattr)
        return -ENODATA;
    u8 raw[XATTR_CAPS_SZ_2];
    ssize_t size = inode->i_op->getxattr(dentry, XATTR_NAME_CAPS, raw, sizeof(raw));
    if (size == -ENODATA || size == -EOPNOTSUPP)
        return -ENODATA;
    if (size < 0)
        return (int)size;
    if (size < 4)
        return -EINVAL;
    cpu_caps->magic_etc = le32(raw);
    u32 words;
    switch (cpu_caps->magic_etc & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
        if (size != XATTR_CAPS_SZ_1)
            return -EINVAL;
        words = 1;
        break;
    case VFS_CAP_REVISION_2:
        if (size != XATTR_CAPS_SZ_2)
            return -EINVAL;
        words = 2;
        break;
    default:
        return -EINVAL;
    }
    cpu_caps->permitted = le32(raw + 4);
    cpu_caps->inheritable = le32(raw + 8);
    if (words == 2) {
        cpu_caps->permitted |= (kernel_cap_t)(le32(raw + 12) & CAP_LAST_U32_VALID_MASK) << 32;
        cpu_caps->inheritable |= (kernel_cap_t)(le32(raw + 16) & CAP_LAST_U32_VALID_MASK) << 32;
    }
    return 0;
}

// The new permitted set from the file's sets; fails when the file asks for
// effective capabilities that cannot all be granted.
int bprm_caps_from_vfs_caps(const cpu_vfs_cap_data *caps, struct binprm *bprm, bool *effective, bool *has_cap)
{
    struct cred *n = bprm->new_cred;
    if (caps->magic_etc & VFS_CAP_FLAGS_EFFECTIVE)
        *effective = true;
    if (caps->magic_etc & VFS_CAP_REVISION_MASK)
        *has_cap = true;
    n->cap_permitted = (n->cap_bset & caps->permitted) | (n->cap_inheritable & caps->inheritable);
    if (*effective && (caps->permitted & ~n->cap_permitted))
        return -EPERM;
    return 0;
}

int get_file_caps(struct binprm *bprm, bool *effective, bool *has_cap)
{
    bprm->new_cred->cap_permitted = 0;
    *effective = false;
    if (!file_caps_enabled)
        return 0;
    if (bprm->file->f_path.mnt->mnt_flags & MNT_NOSUID)
        return 0;
    cpu_vfs_cap_data vcaps;
    int rc = get_vfs_caps(bprm->file->f_path.dentry, &vcaps);
    if (rc == -ENODATA)
        return 0;
    if (rc == 0)
        rc = bprm_caps_from_vfs_caps(&vcaps, bprm, effective, has_cap);
    else if (rc == -EINVAL)
        printk(KERN_NOTICE "%s: get_vfs_caps_from_disk returned %d for %s\n", "get_file_caps", rc,
               bprm->display_name ? bprm->display_name : "?");
    if (rc) {
        bprm->new_cred->cap_permitted = 0;
        *effective = false;
    }
    return rc;
}

}  // namespace

extern "C" {

int get_vfs_caps_from_disk(struct dentry *dentry, kernel_cap_t *permitted, kernel_cap_t *inheritable,
                           u32 *magic_etc)
{
    cpu_vfs_cap_data caps;
    int rc = get_vfs_caps(dentry, &caps);
    *permitted = caps.permitted;
    *inheritable = caps.inheritable;
    *magic_etc = caps.magic_etc;
    return rc;
}

int cap_bprm_set_creds(struct binprm *bprm)
{
    const struct cred *old = current_cred();
    struct cred *n = bprm->new_cred;
    bool effective = false, has_cap = false;
    int ret = get_file_caps(bprm, &effective, &has_cap);
    if (ret < 0)
        return ret;

    if (!(old->securebits & SECURE_NOROOT)) {
        if (has_cap && n->uid != 0 && n->euid == 0) {
            static bool warned;
            if (!warned) {
                warned = true;
                printk(KERN_INFO "warning: `%s' has both setuid-root and effective capabilities. Therefore not "
                                 "raising all capabilities.\n",
                       bprm->display_name ? bprm->display_name : "?");
            }
        } else if (n->euid == 0 || n->uid == 0) {
            n->cap_permitted = old->cap_bset | old->cap_inheritable;
            if (n->euid == 0)
                effective = true;
        }
    }

    if (!cap_issubset(n->cap_permitted, old->cap_permitted))
        bprm->personality_clear |= 0x00740000;

    if ((n->euid != old->uid || n->egid != old->gid || !cap_issubset(n->cap_permitted, old->cap_permitted)) &&
        (bprm->unsafe_mask & ~UNSAFE_PTRACE_CAP)) {
        if (!capable(CAP_SETUID) || (bprm->unsafe_mask & UNSAFE_NO_NEW_PRIVS)) {
            n->euid = n->uid;
            n->egid = n->gid;
        }
        n->cap_permitted &= old->cap_permitted;
    }

    n->suid = n->fsuid = n->euid;
    n->sgid = n->fsgid = n->egid;
    n->cap_effective = effective ? n->cap_permitted : 0;
    bprm->raised_caps = effective;
    n->securebits &= ~SECURE_KEEP_CAPS;
    return 0;
}

int cap_bprm_secureexec(struct binprm *bprm)
{
    const struct cred *c = current_cred();
    if (c->uid != 0) {
        if (bprm->raised_caps)
            return 1;
        if (c->cap_permitted)
            return 1;
    }
    return c->euid != c->uid || c->egid != c->gid;
}

int cap_inode_need_killpriv(struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    if (!inode->i_op->getxattr)
        return 0;
    return inode->i_op->getxattr(dentry, XATTR_NAME_CAPS, nullptr, 0) > 0;
}

int cap_inode_killpriv(struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    if (!inode->i_op->removexattr)
        return 0;
    return inode->i_op->removexattr(dentry, XATTR_NAME_CAPS);
}

}  // extern "C"
