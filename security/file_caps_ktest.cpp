// Capabilities at program execution: decoded from the program's
// "security.capability" attribute, from the set-user-id-root convention,
// and refused when the attribute is malformed or cannot be honoured.
#include <vexlo/binfmts.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/security.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

// The attribute the fake inode answers with (size < 0: that error).
const u8 *xattr_value;
ssize_t xattr_size;

ssize_t fake_getxattr(struct dentry *, const char *name, void *buf, size_t size)
{
    if (strcmp(name, "security.capability") || xattr_size < 0)
        return xattr_size < 0 ? xattr_size : -ENODATA;
    if (buf && size < (size_t)xattr_size)
        return -ERANGE;
    if (buf)
        memcpy(buf, xattr_value, xattr_size);
    return xattr_size;
}

const struct inode_operations fake_iops = {.getxattr = fake_getxattr};

// Revision 2, effective flag, capability 12 permitted.
const u8 rev2_cap12[20] = {0x01, 0, 0, 0x02, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Revision 1, effective flag, capability 12 permitted.
const u8 rev1_cap12[12] = {0x01, 0, 0, 0x01, 0x00, 0x10, 0, 0, 0, 0, 0, 0};

}  // namespace

KTEST(file_caps, exec_transitions)
{
    struct {
        const u8 *value;
        ssize_t size;
        kuid_t uid, euid;
        kernel_cap_t bset;
        int result;
        kernel_cap_t permitted, effective;
    } const cases[] = {
        // A file capability granted and raised for a normal user.
        {rev2_cap12, 20, 1000, 1000, CAP_FULL_SET, 0, 1ull << 12, 1ull << 12},
        {rev1_cap12, 12, 1000, 1000, CAP_FULL_SET, 0, 1ull << 12, 1ull << 12},
        // Malformed sizes.
        {rev2_cap12, 16, 1000, 1000, CAP_FULL_SET, -EINVAL, 0, 0},
        {rev2_cap12, 3, 1000, 1000, CAP_FULL_SET, -EINVAL, 0, 0},
        // Effective flag the bounding set cannot honour.
        {rev2_cap12, 20, 1000, 1000, 0, -EPERM, 0, 0},
        // No attribute: set-user-id root gets the caller's bounding set.
        {nullptr, -ENODATA, 1000, 0, CAP_FULL_SET, 0, CAP_FULL_SET, CAP_FULL_SET},
        {nullptr, -EOPNOTSUPP, 1000, 1000, CAP_FULL_SET, 0, 0, 0},
        // Another read error fails the execution.
        {nullptr, -EIO, 1000, 1000, CAP_FULL_SET, -EIO, 0, 0},
    };
    struct inode ino;
    struct dentry d;
    struct vfsmount mnt;
    struct file f;
    memset(&ino, 0, sizeof(ino));
    memset(&d, 0, sizeof(d));
    memset(&mnt, 0, sizeof(mnt));
    memset(&f, 0, sizeof(f));
    ino.i_op = &fake_iops;
    d.d_inode = &ino;
    f.f_path.mnt = &mnt;
    f.f_path.dentry = &d;
    auto *bprm = static_cast<struct binprm *>(kzalloc(sizeof(struct binprm), GFP_KERNEL));
    int i = 0;
    for (const auto &c : cases) {
        memset(bprm, 0, sizeof(*bprm));
        bprm->file = &f;
        bprm->display_name = "kt_prog";
        struct cred *n = prepare_creds();
        n->uid = c.uid;
        n->euid = c.euid;
        n->cap_bset = c.bset;
        n->cap_inheritable = 0;
        bprm->new_cred = n;
        xattr_value = c.value;
        xattr_size = c.size;
        int r = cap_bprm_set_creds(bprm);
        if (r != c.result || (!r && (n->cap_permitted != c.permitted || n->cap_effective != c.effective)))
            ktest_fail(t, __FILE__, __LINE__, "case %d: %d perm %llx eff %llx", i, r,
                       (unsigned long long)n->cap_permitted, (unsigned long long)n->cap_effective);
        if (!r)
            KT_EXPECT_TRUE(t, n->suid == c.euid && n->fsuid == c.euid);
        abort_creds(n);
        i++;
    }
    // A nosuid mount ignores the attribute.
    mnt.mnt_flags = MNT_NOSUID;
    memset(bprm, 0, sizeof(*bprm));
    bprm->file = &f;
    struct cred *n = prepare_creds();
    n->uid = n->euid = 1000;
    bprm->new_cred = n;
    xattr_value = rev2_cap12;
    xattr_size = 20;
    KT_EXPECT_EQ(t, cap_bprm_set_creds(bprm), 0);
    KT_EXPECT_EQ(t, n->cap_permitted, 0ull);
    abort_creds(n);
    kfree(bprm);
    // Writers drop the attribute only where it exists.
    xattr_size = 20;
    KT_EXPECT_EQ(t, cap_inode_need_killpriv(&d), 1);
    xattr_size = -ENODATA;
    KT_EXPECT_EQ(t, cap_inode_need_killpriv(&d), 0);
}

extern "C" {
long sys_mkdir(const char *pathname, int mode);
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
extern unsigned long mmap_min_addr;
}

namespace {

long write_min_addr(const char *v)
{
    long fd = sys_open("/ktcap/sys/vm/mmap_min_addr", O_WRONLY, 0);
    if (fd < 0)
        return fd;
    long r = sys_write(fd, v, strlen(v));
    sys_close(fd);
    return r;
}

long unprivileged_write(void *)
{
    struct cred *n = prepare_creds();
    n->cap_effective = 0;
    commit_creds(n);
    return write_min_addr("0\n");
}

int unprivileged_thread(void *arg)
{
    *static_cast<long *>(arg) = unprivileged_write(nullptr);
    return 0;
}

}  // namespace

extern "C" long sys_wait4(int upid, int *stat_addr, int options, struct rusage *ru);

// vm.mmap_min_addr: readable, writable with CAP_SYS_RAWIO, and what the
// mapping code uses after a write.
KTEST(file_caps, mmap_min_addr_sysctl)
{
    sys_mkdir("/ktcap", 0555);
    KT_EXPECT_EQ(t, sys_mount("proc", "/ktcap", "proc", 0, nullptr), 0);
    char buf[16] = {};
    long fd = sys_open("/ktcap/sys/vm/mmap_min_addr", O_RDONLY, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    if (fd >= 0) {
        sys_read(fd, buf, sizeof(buf) - 1);
        sys_close(fd);
    }
    KT_EXPECT_STREQ(t, buf, "4096\n");
    KT_EXPECT_EQ(t, write_min_addr("8192\n"), 5);
    KT_EXPECT_EQ(t, mmap_min_addr, 8192ul);
    long denied = 0;
    int pid = kernel_thread(unprivileged_thread, &denied, SIGCHLD);
    KT_EXPECT_EQ(t, sys_wait4(pid, nullptr, 0, nullptr), pid);
    KT_EXPECT_EQ(t, denied, -EPERM);
    KT_EXPECT_EQ(t, mmap_min_addr, 8192ul);
    KT_EXPECT_EQ(t, write_min_addr("4096\n"), 5);
    KT_EXPECT_EQ(t, mmap_min_addr, 4096ul);
}
