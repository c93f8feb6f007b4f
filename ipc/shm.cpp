// System V shared memory: segments backed by unlinked files of the
// internal shared-memory file system, attached into address spaces through
// attach files of their own, destroyed once removal was asked for and no
// attach is left (or, when forced, once their creator has exited).
#include <asm/uaccess.h>
#include <uapi/asm/ipc.h>
#include <uapi/asm/mman.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/ipc.h>
#include <vexlo/mm_area.h>
#include <vexlo/mm_types.h>
#include <vexlo/nsproxy.h>
#include <vexlo/path.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/seq_file.h>
#include <vexlo/shmem_fs.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/time.h>

#ifndef RLIMIT_MEMLOCK
#define RLIMIT_MEMLOCK 9
#endif

namespace {

struct shmid_kernel {
    struct kern_ipc_perm shm_perm;
    struct file *shm_file;  // null once destroyed
    unsigned long shm_nattch;  // attaches, counting those in progress
    unsigned long shm_segsz;
    long shm_atim;
    long shm_dtim;
    long shm_ctim;
    int shm_cprid;
    int shm_lprid;
    struct user_struct *mlock_user;
    struct task_struct *shm_creator;  // null once the creator has exited
    struct list_head shm_clist;       // in the creator's list
};

struct shm_file_data {
    int id;
    struct ipc_namespace *ns;
    struct file *file;
    const struct vm_operations_struct *vm_ops;
};

inline struct shm_file_data *shm_file_data(struct file *file)
{
    return static_cast<struct shm_file_data *>(file->private_data);
}

inline struct ipc_ids &shm_ids(struct ipc_namespace *ns) { return ns->ids[IPC_SHM_IDS]; }

inline struct shmid_kernel *to_shp(struct kern_ipc_perm *p)
{
    return IS_ERR(p) ? static_cast<struct shmid_kernel *>(static_cast<void *>(p))
                     : reinterpret_cast<struct shmid_kernel *>(p);
}

bool shm_warned_gone;

}  // namespace

extern const struct file_operations shm_file_operations;
extern const struct vm_operations_struct shm_vm_ops;

extern "C" {

static void shm_rcu_free(struct rcu_head *head) { ipc_rcu_free(head); }

static struct shmid_kernel *shm_obtain_object_check(struct ipc_namespace *ns, int id)
{
    return to_shp(ipc_obtain_object_check(&shm_ids(ns), id));
}

static struct shmid_kernel *shm_lock(struct ipc_namespace *ns, int id)
{
    return to_shp(ipc_lock(&shm_ids(ns), id));
}

static inline void shm_lock_by_ptr(struct shmid_kernel *ipcp)
{
    rcu_read_lock();
    ipc_lock_object(&ipcp->shm_perm);
}

static void shm_rmid(struct ipc_namespace *ns, struct shmid_kernel *s) { ipc_rmid(&shm_ids(ns), &s->shm_perm); }

// Segment locked, table semaphore held for writing; unlocks.
static void shm_destroy(struct ipc_namespace *ns, struct shmid_kernel *shp)
{
    struct file *shm_file = shp->shm_file;
    shp->shm_file = nullptr;
    ns->shm_tot -= (shp->shm_segsz + PAGE_SIZE - 1) >> PAGE_SHIFT;
    list_del(&shp->shm_clist);
    shm_rmid(ns, shp);
    struct user_struct *user = shp->mlock_user;
    shp->mlock_user = nullptr;
    ipc_unlock(&shp->shm_perm);
    if (user) {
        shmem_lock(shm_file, 0, user);
        free_uid(user);
    }
    fput(shm_file);
    ipc_rcu_putref(shp, shm_rcu_free);
}

static bool shm_may_destroy(struct ipc_namespace *ns, struct shmid_kernel *shp)
{
    return shp->shm_nattch == 0 && (ns->shm_rmid_forced || (shp->shm_perm.mode & SHM_DEST));
}

// An area was mapped or duplicated: count the attach.
static int __shm_open(struct vm_area_struct *vma)
{
    struct file *file = vma->vm_file;
    struct shm_file_data *sfd = shm_file_data(file);
    struct shmid_kernel *shp = shm_lock(sfd->ns, sfd->id);
    if (IS_ERR(shp))
        return (int)PTR_ERR(shp);
    shp->shm_atim = (long)get_seconds();
    shp->shm_lprid = task_tgid_vnr(current);
    shp->shm_nattch++;
    ipc_unlock(&shp->shm_perm);
    return 0;
}

static void shm_open(struct vm_area_struct *vma)
{
    if (__shm_open(vma) && !shm_warned_gone) {
        shm_warned_gone = true;
        WARN(1, "shm_open: segment gone\n");
    }
}

static void shm_close(struct vm_area_struct *vma)
{
    struct file *file = vma->vm_file;
    struct shm_file_data *sfd = shm_file_data(file);
    struct ipc_namespace *ns = sfd->ns;
    down_write(&shm_ids(ns).rwsem);
    struct shmid_kernel *shp = shm_lock(ns, sfd->id);
    if (IS_ERR(shp)) {
        if (!shm_warned_gone) {
            shm_warned_gone = true;
            WARN(1, "shm_close: segment gone\n");
        }
        up_write(&shm_ids(ns).rwsem);
        return;
    }
    shp->shm_lprid = task_tgid_vnr(current);
    shp->shm_dtim = (long)get_seconds();
    shp->shm_nattch--;
    if (shm_may_destroy(ns, shp))
        shm_destroy(ns, shp);
    else
        ipc_unlock(&shp->shm_perm);
    up_write(&shm_ids(ns).rwsem);
}

static int shm_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct shm_file_data *sfd = shm_file_data(vma->vm_file);
    return sfd->vm_ops->fault(vma, vmf);
}

static int shm_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct shm_file_data *sfd = shm_file_data(file);
    int ret = __shm_open(vma);
    if (ret)
        return ret;
    ret = sfd->file->f_op->mmap(sfd->file, vma);
    if (ret) {
        shm_close(vma);
        return ret;
    }
    sfd->vm_ops = vma->vm_ops;
    WARN_ON(!sfd->vm_ops->fault);
    vma->vm_ops = &shm_vm_ops;
    return 0;
}

static int shm_release(struct inode *ino, struct file *file)
{
    kfree(shm_file_data(file));
    return 0;
}

static int shm_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    struct shm_file_data *sfd = shm_file_data(file);
    if (!sfd->file->f_op->fsync)
        return -EINVAL;
    return sfd->file->f_op->fsync(sfd->file, start, end, datasync);
}

static long shm_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    struct shm_file_data *sfd = shm_file_data(file);
    if (!sfd->file->f_op->fallocate)
        return -EOPNOTSUPP;
    return sfd->file->f_op->fallocate(sfd->file, mode, offset, len);
}

static unsigned long shm_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
                                           unsigned long pgoff, unsigned long flags)
{
    struct shm_file_data *sfd = shm_file_data(file);
    return sfd->file->f_op->get_unmapped_area(sfd->file, addr, len, pgoff, flags);
}

// Huge-page segments are never made here, so no attach file is one.
bool is_file_shm_hugepages(struct file *file) { return false; }

static int newseg(struct ipc_namespace *ns, struct ipc_params *params)
{
    int key = params->key;
    int shmflg = params->flg;
    size_t size = params->u.size;
    size_t numpages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;

    if (size == 0 || size > ns->shm_ctlmax)
        return -EINVAL;
    if (numpages << PAGE_SHIFT < size)
        return -ENOSPC;
    if (ns->shm_tot + numpages < ns->shm_tot || ns->shm_tot + numpages > ns->shm_ctlall)
        return -ENOSPC;

    auto *shp = static_cast<struct shmid_kernel *>(ipc_rcu_alloc(sizeof(struct shmid_kernel)));
    if (!shp)
        return -ENOMEM;
    shp->shm_perm.key = key;
    shp->shm_perm.mode = (umode_t)(shmflg & S_IRWXUGO);
    shp->mlock_user = nullptr;

    int error;
    struct file *file;
    char name[13];
    snprintf(name, sizeof(name), "SYSV%08x", key);
    if (shmflg & SHM_HUGETLB) {
        error = -EINVAL;
        goto no_file;
    }
    {
        unsigned long acctflag = 0;
        if ((shmflg & SHM_NORESERVE) && sysctl_overcommit_memory != 2 /* never */)
            acctflag = VM_NORESERVE;
        file = shmem_kernel_file_setup(name, size, acctflag);
    }
    if (IS_ERR(file)) {
        error = (int)PTR_ERR(file);
        goto no_file;
    }

    shp->shm_cprid = task_tgid_vnr(current);
    shp->shm_lprid = 0;
    shp->shm_atim = shp->shm_dtim = 0;
    shp->shm_ctim = (long)get_seconds();
    shp->shm_segsz = size;
    shp->shm_nattch = 0;
    shp->shm_file = file;
    shp->shm_creator = current;

    error = ipc_addid(&shm_ids(ns), &shp->shm_perm, ns->shm_ctlmni);
    if (error < 0)
        goto no_id;
    list_add(&shp->shm_clist, &current->sysvshm.shm_clist);
    // The identifier shows as the inode number in map listings.
    file_inode(file)->i_ino = (unsigned long)shp->shm_perm.id;
    ns->shm_tot += numpages;
    error = shp->shm_perm.id;
    ipc_unlock(&shp->shm_perm);
    return error;

no_id:
    fput(file);
no_file:
    ipc_rcu_putref(shp, shm_rcu_free);
    return error;
}

static int shm_more_checks(struct kern_ipc_perm *ipcp, struct ipc_params *params)
{
    if (to_shp(ipcp)->shm_segsz < params->u.size)
        return -EINVAL;
    return 0;
}

long sys_shmget(int key, size_t size, int shmflg)
{
    static const struct ipc_ops shm_ops = {
        .getnew = newseg,
        .associate = [](struct kern_ipc_perm *, int) { return 0; },
        .more_checks = shm_more_checks,
    };
    struct ipc_namespace *ns = current_ipc_ns();
    struct ipc_params params = {.key = key, .flg = shmflg, .u = {}};
    params.u.size = size;
    return ipcget(ns, &shm_ids(ns), &shm_ops, &params);
}

long do_shmat(int shmid, char *shmaddr, int shmflg, unsigned long *raddr, unsigned long shmlba)
{
    unsigned long addr = reinterpret_cast<unsigned long>(shmaddr);
    unsigned long flags, prot, populate = 0;
    short acc_mode;
    fmode_t f_mode;
    struct ipc_namespace *ns = current_ipc_ns();
    long err;

    if (shmid < 0)
        return -EINVAL;
    if (addr) {
        if (addr & (shmlba - 1)) {
            if (shmflg & SHM_RND)
                addr &= ~(shmlba - 1);
            else
                return -EINVAL;
        }
        flags = MAP_SHARED | MAP_FIXED;
    } else {
        if ((shmflg & SHM_REMAP))
            return -EINVAL;
        flags = MAP_SHARED;
    }
    if (shmflg & SHM_RDONLY) {
        prot = PROT_READ;
        acc_mode = S_IRUGO;
        f_mode = FMODE_READ;
    } else {
        prot = PROT_READ | PROT_WRITE;
        acc_mode = S_IRUGO | S_IWUGO;
        f_mode = FMODE_READ | FMODE_WRITE;
    }
    if (shmflg & SHM_EXEC) {
        prot |= PROT_EXEC;
        acc_mode |= S_IXUGO;
    }

    rcu_read_lock();
    struct shmid_kernel *shp = shm_obtain_object_check(ns, shmid);
    if (IS_ERR(shp)) {
        rcu_read_unlock();
        return PTR_ERR(shp);
    }
    if (ipcperms(ns, &shp->shm_perm, acc_mode)) {
        rcu_read_unlock();
        return -EACCES;
    }
    ipc_lock_object(&shp->shm_perm);
    if (!ipc_valid_object(&shp->shm_perm)) {
        ipc_unlock_object(&shp->shm_perm);
        rcu_read_unlock();
        return -EIDRM;
    }
    struct path path = shp->shm_file->f_path;
    path_get(&path);
    shp->shm_nattch++;  // holds the segment through the attach
    unsigned long size = (unsigned long)i_size_read(path.dentry->d_inode);
    ipc_unlock_object(&shp->shm_perm);
    rcu_read_unlock();

    struct file *file = nullptr;
    auto *sfd = static_cast<struct shm_file_data *>(kzalloc(sizeof(struct shm_file_data), GFP_KERNEL));
    if (!sfd) {
        path_put(&path);
        err = -ENOMEM;
        goto out_nattch;
    }
    file = alloc_file(&path, f_mode, &shm_file_operations);
    if (IS_ERR(file)) {
        err = PTR_ERR(file);
        kfree(sfd);
        path_put(&path);
        goto out_nattch;
    }
    file->private_data = sfd;
    file->f_mapping = shp->shm_file->f_mapping;
    sfd->id = shp->shm_perm.id;
    sfd->ns = ns;
    sfd->file = shp->shm_file;
    sfd->vm_ops = nullptr;

    {
        auto *mm = static_cast<struct mm_struct *>(current->mm);
        down_write(&mm->mmap_sem);
        err = 0;
        if (addr && !(shmflg & SHM_REMAP)) {
            err = -EINVAL;
            if (addr + size < addr)
                goto invalid;
            struct vm_area_struct *vma = find_vma(mm, addr);
            if (vma && vma->vm_start < addr + size)
                goto invalid;
        }
        addr = do_mmap_pgoff(file, addr, size, prot, flags, 0, &populate);
        *raddr = addr;
        err = 0;
        if (IS_ERR_VALUE(addr))
            err = (long)addr;
    invalid:
        up_write(&mm->mmap_sem);
        if (populate)
            __mm_populate(addr, populate, 1);
    }
    fput(file);

out_nattch:
    down_write(&shm_ids(ns).rwsem);
    shp = shm_lock(ns, shmid);
    if (!IS_ERR(shp)) {
        shp->shm_nattch--;
        if (shm_may_destroy(ns, shp))
            shm_destroy(ns, shp);
        else
            ipc_unlock(&shp->shm_perm);
    }
    up_write(&shm_ids(ns).rwsem);
    return err;
}

long sys_shmdt(char *shmaddr)
{
    auto *mm = static_cast<struct mm_struct *>(current->mm);
    unsigned long addr = reinterpret_cast<unsigned long>(shmaddr);
    int retval = -EINVAL;
    if (addr & ~PAGE_MASK)
        return retval;

    down_write(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, addr);
    struct file *file = nullptr;
    unsigned long size = 0;
    // The first attach area whose offset places its segment start at addr.
    while (vma) {
        struct vm_area_struct *next = vma->vm_next;
        if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff) {
            file = vma->vm_file;
            size = (unsigned long)i_size_read(file_inode(file));
            size = (size + PAGE_SIZE - 1) & PAGE_MASK;
            do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
            retval = 0;
            vma = next;
            break;
        }
        vma = next;
    }
    // Then the rest of that attach, cut into pieces by earlier changes.
    size = addr + size;
    while (vma && vma->vm_end <= size) {
        struct vm_area_struct *next = vma->vm_next;
        if (vma->vm_ops == &shm_vm_ops && (vma->vm_start - addr) / PAGE_SIZE == vma->vm_pgoff &&
            vma->vm_file == file)
            do_munmap(mm, vma->vm_start, vma->vm_end - vma->vm_start);
        vma = next;
    }
    up_write(&mm->mmap_sem);
    return retval;
}

static unsigned long copy_shmid_to_user(void *buf, struct shmid64_ds *in, int version)
{
    if (version == IPC_64)
        return copy_to_user(buf, in, sizeof(*in));
    struct shmid_ds out;
    memset(&out, 0, sizeof(out));
    ipc64_perm_to_ipc_perm(&in->shm_perm, &out.shm_perm);
    out.shm_segsz = (s32)in->shm_segsz;
    out.shm_atime = (s32)in->shm_atime;
    out.shm_dtime = (s32)in->shm_dtime;
    out.shm_ctime = (s32)in->shm_ctime;
    out.shm_cpid = in->shm_cpid;
    out.shm_lpid = in->shm_lpid;
    out.shm_nattch = (u16)in->shm_nattch;
    return copy_to_user(buf, &out, sizeof(out));
}

static unsigned long copy_shminfo_to_user(void *buf, struct shminfo64 *in, int version)
{
    if (version == IPC_64)
        return copy_to_user(buf, in, sizeof(*in));
    struct shminfo out;
    out.shmmax = in->shmmax > 0x7fffffffu ? 0x7fffffff : (s32)in->shmmax;
    out.shmmin = (s32)in->shmmin;
    out.shmmni = (s32)in->shmmni;
    out.shmseg = (s32)in->shmseg;
    out.shmall = (s32)in->shmall;
    return copy_to_user(buf, &out, sizeof(out));
}

// Resident and swapped pages of every segment.
static void shm_get_stat(struct ipc_namespace *ns, unsigned long *rss, unsigned long *swp)
{
    *rss = 0;
    *swp = 0;
    int seen = 0;
    struct ipc_ids &ids = shm_ids(ns);
    for (int idx = 0; idx < IPCMNI && seen < ids.in_use; idx++) {
        auto *shp = static_cast<struct shmid_kernel *>(idr_find(&ids.ipcs_idr, idx));
        if (!shp)
            continue;
        seen++;
        struct inode *inode = file_inode(shp->shm_file);
        spin_lock(&inode->i_lock);
        *rss += inode->i_mapping->nrpages;
        spin_unlock(&inode->i_lock);
    }
}

static int shmctl_down(struct ipc_namespace *ns, int shmid, int cmd, void *buf, int version)
{
    struct shmid64_ds shmid64;
    memset(&shmid64, 0, sizeof(shmid64));
    if (cmd == IPC_SET) {
        if (version == IPC_64) {
            if (copy_from_user(&shmid64, buf, sizeof(shmid64)))
                return -EFAULT;
        } else {
            struct shmid_ds old;
            if (copy_from_user(&old, buf, sizeof(old)))
                return -EFAULT;
            shmid64.shm_perm.uid = old.shm_perm.uid;
            shmid64.shm_perm.gid = old.shm_perm.gid;
            shmid64.shm_perm.mode = old.shm_perm.mode;
        }
    }
    down_write(&shm_ids(ns).rwsem);
    rcu_read_lock();
    int err;
    struct kern_ipc_perm *ipcp = ipcctl_pre_down_nolock(ns, &shm_ids(ns), shmid, cmd, &shmid64.shm_perm, 0);
    if (IS_ERR(ipcp)) {
        err = (int)PTR_ERR(ipcp);
        rcu_read_unlock();
        up_write(&shm_ids(ns).rwsem);
        return err;
    }
    struct shmid_kernel *shp = to_shp(ipcp);
    switch (cmd) {
    case IPC_RMID:
        ipc_lock_object(&shp->shm_perm);
        if (shp->shm_nattch) {
            // Gone from key lookups at once; destroyed at the last detach.
            shp->shm_perm.mode |= SHM_DEST;
            shp->shm_perm.key = IPC_PRIVATE;
            ipc_unlock_object(&shp->shm_perm);
            err = 0;
            break;
        }
        shm_destroy(ns, shp);  // unlocks, including the RCU read lock
        up_write(&shm_ids(ns).rwsem);
        return 0;
    case IPC_SET:
        ipc_lock_object(&shp->shm_perm);
        err = ipc_update_perm(&shmid64.shm_perm, ipcp);
        if (!err)
            shp->shm_ctim = (long)get_seconds();
        ipc_unlock_object(&shp->shm_perm);
        break;
    default:
        err = -EINVAL;
    }
    rcu_read_unlock();
    up_write(&shm_ids(ns).rwsem);
    return err;
}

static int shmctl_nolock(struct ipc_namespace *ns, int shmid, int cmd, int version, void *buf)
{
    switch (cmd) {
    case IPC_INFO: {
        struct shminfo64 shminfo;
        memset(&shminfo, 0, sizeof(shminfo));
        shminfo.shmmni = shminfo.shmseg = (u32)ns->shm_ctlmni;
        shminfo.shmmax = (u32)ns->shm_ctlmax;
        shminfo.shmall = (u32)ns->shm_ctlall;
        shminfo.shmmin = 1;
        if (copy_shminfo_to_user(buf, &shminfo, version))
            return -EFAULT;
        down_read(&shm_ids(ns).rwsem);
        int err = ipc_get_maxid(&shm_ids(ns));
        up_read(&shm_ids(ns).rwsem);
        return err < 0 ? 0 : err;
    }
    case SHM_INFO: {
        struct shm_info shm_info;
        memset(&shm_info, 0, sizeof(shm_info));
        down_read(&shm_ids(ns).rwsem);
        shm_info.used_ids = shm_ids(ns).in_use;
        unsigned long rss, swp;
        shm_get_stat(ns, &rss, &swp);
        shm_info.shm_rss = (u32)rss;
        shm_info.shm_swp = (u32)swp;
        shm_info.shm_tot = (u32)ns->shm_tot;
        shm_info.swap_attempts = 0;
        shm_info.swap_successes = 0;
        int err = ipc_get_maxid(&shm_ids(ns));
        up_read(&shm_ids(ns).rwsem);
        if (copy_to_user(buf, &shm_info, sizeof(shm_info)))
            return -EFAULT;
        return err < 0 ? 0 : err;
    }
    case SHM_STAT:
    case IPC_STAT: {
        struct shmid64_ds tbuf;
        memset(&tbuf, 0, sizeof(tbuf));
        int result;
        rcu_read_lock();
        struct shmid_kernel *shp;
        if (cmd == SHM_STAT) {
            shp = to_shp(ipc_obtain_object(&shm_ids(ns), shmid));
            if (IS_ERR(shp)) {
                rcu_read_unlock();
                return (int)PTR_ERR(shp);
            }
            result = shp->shm_perm.id;
        } else {
            shp = shm_obtain_object_check(ns, shmid);
            if (IS_ERR(shp)) {
                rcu_read_unlock();
                return (int)PTR_ERR(shp);
            }
            result = 0;
        }
        if (ipcperms(ns, &shp->shm_perm, S_IRUGO)) {
            rcu_read_unlock();
            return -EACCES;
        }
        kernel_to_ipc64_perm(&shp->shm_perm, &tbuf.shm_perm);
        tbuf.shm_segsz = (u32)shp->shm_segsz;
        tbuf.shm_atime = (u32)shp->shm_atim;
        tbuf.shm_dtime = (u32)shp->shm_dtim;
        tbuf.shm_ctime = (u32)shp->shm_ctim;
        tbuf.shm_cpid = shp->shm_cprid;
        tbuf.shm_lpid = shp->shm_lprid;
        tbuf.shm_nattch = (u32)shp->shm_nattch;
        rcu_read_unlock();
        if (copy_shmid_to_user(buf, &tbuf, version))
            return -EFAULT;
        return result;
    }
    default:
        return -EINVAL;
    }
}

long sys_shmctl(int shmid, int cmd, void *buf)
{
    if (cmd < 0 || shmid < 0)
        return -EINVAL;
    int version = ipc_parse_version(&cmd);
    struct ipc_namespace *ns = current_ipc_ns();
    switch (cmd) {
    case IPC_INFO:
    case SHM_INFO:
    case SHM_STAT:
    case IPC_STAT:
        return shmctl_nolock(ns, shmid, cmd, version, buf);
    case IPC_RMID:
    case IPC_SET:
        return shmctl_down(ns, shmid, cmd, buf, version);
    case SHM_LOCK:
    case SHM_UNLOCK: {
        rcu_read_lock();
        struct shmid_kernel *shp = shm_obtain_object_check(ns, shmid);
        if (IS_ERR(shp)) {
            rcu_read_unlock();
            return PTR_ERR(shp);
        }
        if (!ns_capable(ns->user_ns, CAP_IPC_LOCK)) {
            kuid_t euid = current_euid();
            if (euid != shp->shm_perm.uid && euid != shp->shm_perm.cuid) {
                rcu_read_unlock();
                return -EPERM;
            }
            if (cmd == SHM_LOCK && !rlimit(RLIMIT_MEMLOCK)) {
                rcu_read_unlock();
                return -EPERM;
            }
        }
        ipc_lock_object(&shp->shm_perm);
        if (!ipc_valid_object(&shp->shm_perm)) {
            ipc_unlock_object(&shp->shm_perm);
            rcu_read_unlock();
            return -EIDRM;
        }
        struct file *shm_file = shp->shm_file;
        if (cmd == SHM_LOCK) {
            struct user_struct *user = current_user();
            int err = shmem_lock(shm_file, 1, user);
            if (!err && !(shp->shm_perm.mode & SHM_LOCKED)) {
                shp->shm_perm.mode |= SHM_LOCKED;
                shp->mlock_user = get_uid(user);
            }
            ipc_unlock_object(&shp->shm_perm);
            rcu_read_unlock();
            return err;
        }
        // Unlock: the flag and the charge go under the lock, the pages
        // become evictable once it is dropped.
        if (!(shp->shm_perm.mode & SHM_LOCKED)) {
            ipc_unlock_object(&shp->shm_perm);
            rcu_read_unlock();
            return 0;
        }
        struct user_struct *user = shp->mlock_user;
        shp->shm_perm.mode &= ~SHM_LOCKED;
        shp->mlock_user = nullptr;
        get_file(shm_file);
        ipc_unlock_object(&shp->shm_perm);
        rcu_read_unlock();
        shmem_lock(shm_file, 0, user);
        free_uid(user);
        fput(shm_file);
        return 0;
    }
    default:
        return -EINVAL;
    }
}

void shm_init_task(struct task_struct *tsk) { INIT_LIST_HEAD(&tsk->sysvshm.shm_clist); }

void exit_shm(struct task_struct *task)
{
    struct ipc_namespace *ns = task_ipc_ns(task);
    if (list_empty(&task->sysvshm.shm_clist))
        return;
    if (!ns->shm_rmid_forced) {
        down_read(&shm_ids(ns).rwsem);
        struct shmid_kernel *shp;
        list_for_each_entry(shp, &task->sysvshm.shm_clist, shm_clist) shp->shm_creator = nullptr;
        // The segments stay; only the list goes.
        list_del_init(&task->sysvshm.shm_clist);
        up_read(&shm_ids(ns).rwsem);
        return;
    }
    down_write(&shm_ids(ns).rwsem);
    struct shmid_kernel *shp, *n;
    list_for_each_entry_safe(shp, n, &task->sysvshm.shm_clist, shm_clist) {
        shp->shm_creator = nullptr;
        if (shm_may_destroy(ns, shp)) {
            shm_lock_by_ptr(shp);
            shm_destroy(ns, shp);
        }
    }
    list_del_init(&task->sysvshm.shm_clist);
    up_write(&shm_ids(ns).rwsem);
}

void shm_destroy_orphaned(struct ipc_namespace *ns)
{
    down_write(&shm_ids(ns).rwsem);
    struct ipc_ids &ids = shm_ids(ns);
    if (ids.in_use) {
        for (int idx = 0; idx < IPCMNI; idx++) {
            auto *shp = static_cast<struct shmid_kernel *>(idr_find(&ids.ipcs_idr, idx));
            if (!shp || shp->shm_creator || !shm_may_destroy(ns, shp))
                continue;
            shm_lock_by_ptr(shp);
            shm_destroy(ns, shp);
        }
    }
    up_write(&shm_ids(ns).rwsem);
}

static int sysvipc_shm_proc_show(struct seq_file *s, void *it)
{
    auto *shp = static_cast<struct shmid_kernel *>(it);
    struct address_space *mapping = file_inode(shp->shm_file)->i_mapping;
    unsigned long rss = mapping->nrpages * PAGE_SIZE;
    unsigned long swp = 0;
    seq_printf(s, "%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10lu %10lu %10lu %10lu %10lu\n",
               shp->shm_perm.key, shp->shm_perm.id, shp->shm_perm.mode, shp->shm_segsz, shp->shm_cprid,
               shp->shm_lprid, shp->shm_nattch, shp->shm_perm.uid, shp->shm_perm.gid, shp->shm_perm.cuid,
               shp->shm_perm.cgid, (unsigned long)shp->shm_atim, (unsigned long)shp->shm_dtim,
               (unsigned long)shp->shm_ctim, rss, swp);
    return 0;
}

void shm_init_ns(struct ipc_namespace *ns)
{
    ns->shm_ctlmax = SHMMAX;
    ns->shm_ctlall = SHMALL;
    ns->shm_ctlmni = SHMMNI;
    ns->shm_rmid_forced = 0;
    ns->shm_tot = 0;
    ipc_init_ids(&shm_ids(ns));
}

void shm_init(void)
{
    ipc_init_proc_interface("sysvipc/shm",
                            "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      "
                            "atime      dtime      ctime        rss       swap\n",
                            IPC_SHM_IDS, sysvipc_shm_proc_show);
}

}  // extern "C"

const struct file_operations shm_file_operations = {
    .llseek = noop_llseek,
    .mmap = shm_mmap,
    .release = shm_release,
    .fsync = shm_fsync,
    .fallocate = shm_fallocate,
};

// Huge-page segments would use these; none is made.
extern const struct file_operations shm_file_operations_huge;
const struct file_operations shm_file_operations_huge = {
    .llseek = noop_llseek,
    .mmap = shm_mmap,
    .release = shm_release,
    .fsync = shm_fsync,
    .get_unmapped_area = shm_get_unmapped_area,
    .fallocate = shm_fallocate,
};

const struct vm_operations_struct shm_vm_ops = {
    .open = shm_open,
    .close = shm_close,
    .fault = shm_fault,
};
