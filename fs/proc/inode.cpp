/* /proc inodes, and the guarded calls into an entry's file operations that
 * stay safe while the entry is being removed. */
#include <vexlo/bug.h>
#include <vexlo/completion.h>
#include <vexlo/dcache.h>
#include <vexlo/errno.h>
#include <vexlo/mm.h>
#include <vexlo/mm_types.h>
#include <vexlo/pid.h>
#include <vexlo/poll.h>
#include <vexlo/seq_file.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/time.h>
#include "internal.h"

extern "C" {

static struct kmem_cache *proc_inode_cachep;

#define PDE_RUNDOWN_BIAS static_cast<int>(0x80000000U)

static struct inode *proc_alloc_inode(struct super_block *sb)
{
    auto *ei = static_cast<struct proc_inode *>(kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL));
    if (!ei)
        return nullptr;
    ei->pid = nullptr;
    ei->fd = 0;
    ei->op = nullptr;
    ei->pde = nullptr;
    ei->sysctl_head = nullptr;
    ei->sysctl_entry = nullptr;
    ei->ns_ops = nullptr;
    struct inode *inode = &ei->vfs_inode;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
    return inode;
}

static void proc_i_callback(struct rcu_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(proc_inode_cachep, PROC_I(inode));
}

// Lock-free path walks may still read the inode for a grace period.
static void proc_destroy_inode(struct inode *inode) { call_rcu(&inode->i_rcu, proc_i_callback); }

static void proc_evict_inode(struct inode *inode)
{
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
    struct proc_inode *ei = PROC_I(inode);
    put_pid(static_cast<struct pid *>(ei->pid));
    ei->pid = nullptr;
    if (ei->pde)
        pde_put(ei->pde);
    if (ei->sysctl_head) {
        struct ctl_table_header *head = ei->sysctl_head;
        ei->sysctl_head = nullptr;
        sysctl_head_put(head);
    }
}

static void init_once(void *foo)
{
    auto *ei = static_cast<struct proc_inode *>(foo);
    inode_init_once(&ei->vfs_inode);
}

void proc_init_inodecache(void)
{
    proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode), 0,
                                          SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_PANIC, init_once);
}

static int proc_show_options(struct seq_file *seq, struct dentry *root)
{
    if (proc_ns_opts.proc_gid != 0)
        seq_printf(seq, ",gid=%u", proc_ns_opts.proc_gid == static_cast<kgid_t>(-1) ? 65534U
                                                                                      : proc_ns_opts.proc_gid);
    if (proc_ns_opts.hidepid != 0)
        seq_printf(seq, ",hidepid=%u", proc_ns_opts.hidepid);
    return 0;
}

int proc_remount(struct super_block *sb, int *flags, char *data);
extern const struct super_operations proc_sops;

const struct super_operations proc_sops = {
    .alloc_inode = proc_alloc_inode,
    .destroy_inode = proc_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = proc_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = proc_remount,
    .show_options = proc_show_options,
};

/* Enters a call on the entry unless its rundown has begun. */
static bool try_use_pde(struct proc_dir_entry *pde)
{
    int c = atomic_read(&pde->use_count);
    while (c >= 0) {
        int old = atomic_cmpxchg(&pde->use_count, c, c + 1);
        if (old == c)
            return true;
        c = old;
    }
    return false;
}

void unuse_pde(struct proc_dir_entry *pde)
{
    if (atomic_add_return(-1, &pde->use_count) == PDE_RUNDOWN_BIAS)
        complete(pde->unload_done);
}

struct pdeo {
    struct file *opened_file;
    struct list_head link;
    int closing;
    struct completion *done;
};

/* Called and returns with unload_lock held. */
static void close_pdeo(struct proc_dir_entry *pde, struct pdeo *pdeo)
{
    if (pdeo->closing) {
        struct completion c;
        init_completion(&c);
        pdeo->done = &c;
        spin_unlock(&pde->unload_lock);
        wait_for_completion(&c);
        spin_lock(&pde->unload_lock);
        return;
    }
    pdeo->closing = 1;
    spin_unlock(&pde->unload_lock);
    struct file *file = pdeo->opened_file;
    pde->file_ops->release(file_inode(file), file);
    spin_lock(&pde->unload_lock);
    list_del(&pdeo->link);
    if (pdeo->done)
        complete(pdeo->done);
    kfree(pdeo);
}

void proc_entry_rundown(struct proc_dir_entry *de)
{
    struct completion c;
    init_completion(&c);
    de->unload_done = &c;
    if (atomic_add_return(PDE_RUNDOWN_BIAS, &de->use_count) != PDE_RUNDOWN_BIAS)
        wait_for_completion(&c);
    spin_lock(&de->unload_lock);
    while (!list_empty(&de->openers)) {
        struct pdeo *p = list_first_entry(&de->openers, struct pdeo, link);
        close_pdeo(de, p);
    }
    spin_unlock(&de->unload_lock);
}

static loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    loff_t rv = -EINVAL;
    if (try_use_pde(pde)) {
        auto llseek = pde->file_ops->llseek;
        rv = (llseek ? llseek : default_llseek)(file, offset, whence);
        unuse_pde(pde);
    }
    return rv;
}

static ssize_t proc_reg_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    ssize_t rv = -EIO;
    if (try_use_pde(pde)) {
        if (pde->file_ops->read)
            rv = pde->file_ops->read(file, buf, count, ppos);
        unuse_pde(pde);
    }
    return rv;
}

static ssize_t proc_reg_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    ssize_t rv = -EIO;
    if (try_use_pde(pde)) {
        if (pde->file_ops->write)
            rv = pde->file_ops->write(file, buf, count, ppos);
        unuse_pde(pde);
    }
    return rv;
}

#define PROC_DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM)

static unsigned int proc_reg_poll(struct file *file, struct poll_table_struct *pts)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    unsigned int rv = PROC_DEFAULT_POLLMASK;
    if (try_use_pde(pde)) {
        if (pde->file_ops->poll)
            rv = pde->file_ops->poll(file, pts);
        unuse_pde(pde);
    }
    return rv;
}

static long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    long rv = -ENOTTY;
    if (try_use_pde(pde)) {
        if (pde->file_ops->unlocked_ioctl)
            rv = pde->file_ops->unlocked_ioctl(file, cmd, arg);
        unuse_pde(pde);
    }
    return rv;
}

static int proc_reg_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    int rv = -EIO;
    if (try_use_pde(pde)) {
        if (pde->file_ops->mmap)
            rv = pde->file_ops->mmap(file, vma);
        unuse_pde(pde);
    }
    return rv;
}

static unsigned long proc_reg_get_unmapped_area(struct file *file, unsigned long orig_addr,
                                                unsigned long len, unsigned long pgoff,
                                                unsigned long flags)
{
    struct proc_dir_entry *pde = PDE(file_inode(file));
    unsigned long rv = static_cast<unsigned long>(-EIO);
    if (try_use_pde(pde)) {
        auto get_area = pde->file_ops->get_unmapped_area;
        auto *mm = static_cast<struct mm_struct *>(current->mm);
        if (!get_area && mm)
            get_area = mm->get_unmapped_area;
        rv = get_area ? get_area(file, orig_addr, len, pgoff, flags) : orig_addr;
        unuse_pde(pde);
    }
    return rv;
}

static int proc_reg_open(struct inode *inode, struct file *file)
{
    struct proc_dir_entry *pde = PDE(inode);
    auto *pdeo = static_cast<struct pdeo *>(kzalloc(sizeof(struct pdeo), GFP_KERNEL));
    if (!pdeo)
        return -ENOMEM;
    if (!try_use_pde(pde)) {
        kfree(pdeo);
        return -ENOENT;
    }
    auto open = pde->file_ops->open;
    auto release = pde->file_ops->release;
    int rv = open ? open(inode, file) : 0;
    if (rv == 0 && release) {
        pdeo->opened_file = file;
        spin_lock(&pde->unload_lock);
        list_add(&pdeo->link, &pde->openers);
        spin_unlock(&pde->unload_lock);
    } else {
        kfree(pdeo);
    }
    unuse_pde(pde);
    return rv;
}

static int proc_reg_release(struct inode *inode, struct file *file)
{
    struct proc_dir_entry *pde = PDE(inode);
    spin_lock(&pde->unload_lock);
    struct pdeo *p;
    list_for_each_entry(p, &pde->openers, link) {
        if (p->opened_file == file) {
            close_pdeo(pde, p);
            break;
        }
    }
    spin_unlock(&pde->unload_lock);
    return 0;
}

static const struct file_operations proc_reg_file_ops = {
    .llseek = proc_reg_llseek,
    .read = proc_reg_read,
    .write = proc_reg_write,
    .poll = proc_reg_poll,
    .unlocked_ioctl = proc_reg_unlocked_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
    .get_unmapped_area = proc_reg_get_unmapped_area,
};

/* A link counts as a call in progress while the walk uses its text. */
static void *proc_follow_link(struct dentry *dentry, struct walk_state *nd)
{
    struct proc_dir_entry *pde = PDE(dentry->d_inode);
    if (!try_use_pde(pde))
        return ERR_PTR(-EINVAL);
    nd_set_link(nd, static_cast<char *>(pde->data));
    return pde;
}

static void proc_put_link(struct dentry *dentry, struct walk_state *nd, void *p)
{
    if (p && !IS_ERR(p))
        unuse_pde(static_cast<struct proc_dir_entry *>(p));
}

const struct inode_operations proc_link_inode_operations = {
    .follow_link = proc_follow_link,
    .readlink = generic_readlink,
    .put_link = proc_put_link,
};

const struct dentry_operations proc_simple_dentry_operations = {
    .delete_dentry = always_delete_dentry,
};

struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de)
{
    struct inode *inode = new_inode_pseudo(sb);
    if (!inode) {
        pde_put(de);
        return nullptr;
    }
    inode->i_ino = de->inode_no;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
    PROC_I(inode)->pde = de;
    if (is_empty_pde(de)) {
        make_empty_dir_inode(inode);
        return inode;
    }
    if (de->mode) {
        inode->i_mode = de->mode;
        inode->i_uid = de->uid;
        inode->i_gid = de->gid;
    }
    if (de->size)
        inode->i_size = de->size;
    if (de->nlink)
        set_nlink(inode, de->nlink);
    WARN_ON(!de->inode_ops);
    inode->i_op = de->inode_ops;
    if (de->file_ops) {
        if (S_ISREG(inode->i_mode))
            inode->i_fop = &proc_reg_file_ops;
        else
            inode->i_fop = de->file_ops;
    }
    return inode;
}

}  // extern "C"
