// Open files: allocation within the system-wide limit, references and the
// release sequence. A file's last reference is released at once when the
// caller may sleep; releases from interrupts wait on the delayed list.
#include <vexlo/fsnotify.h>
#include <vexlo/cdev.h>
#include <vexlo/eventpoll.h>
#include <vexlo/fs.h>
#include <vexlo/mount.h>
#include <vexlo/preempt.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include "internal.h"

struct ctl_table;

extern "C" {

struct files_stat_struct {
    unsigned long nr_files, nr_free_files, max_files;
} files_stat = {0, 0, 8192};

static struct kmem_cache *filp_cachep;
static atomic_t nr_files;                  // allocated files
static struct file *delayed_fput_list;     // files waiting for release
static DEFINE_SPINLOCK(delayed_fput_lock);  // guards delayed_fput_list

unsigned long get_max_files(void) { return files_stat.max_files; }

static long get_nr_files(void) { return max(atomic_read(&nr_files), 0); }

/* /proc/sys/fs/file-nr: the open-file count is taken when it is read. */
int proc_doulongvec_minmax(struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_nr_files(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    files_stat.nr_files = static_cast<unsigned long>(get_nr_files());
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

struct file *get_empty_filp(void)
{
    static long old_max;
    if ((unsigned long)get_nr_files() >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
        if (get_nr_files() > old_max) {
            printk(KERN_INFO "VFS: file-max limit %lu reached\n", get_max_files());
            old_max = get_nr_files();
        }
        return static_cast<struct file *>(ERR_PTR(-ENFILE));
    }
    struct file *f = static_cast<struct file *>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
    if (!f)
        return static_cast<struct file *>(ERR_PTR(-ENOMEM));
    atomic_inc(&nr_files);
    f->f_cred = get_cred(current_cred());
    atomic_long_set(&f->f_count, 1);
    spin_lock_init(&f->f_owner.lock);
    spin_lock_init(&f->f_lock);
    mutex_init(&f->f_pos_lock);
    INIT_LIST_HEAD(&f->f_ep_links);
    INIT_LIST_HEAD(&f->f_tfile_llink);
    return f;
}

struct file *alloc_file(const struct path *path, fmode_t mode, const struct file_operations *fop)
{
    struct file *file = get_empty_filp();
    if (IS_ERR(file))
        return file;
    file->f_path = *path;
    file->f_inode = path->dentry->d_inode;
    file->f_mapping = path->dentry->d_inode->i_mapping;
    if ((mode & FMODE_READ) && (fop->read || fop->read_iter))
        mode |= FMODE_CAN_READ;
    if ((mode & FMODE_WRITE) && (fop->write || fop->write_iter))
        mode |= FMODE_CAN_WRITE;
    file->f_mode = mode;
    file->f_op = fop;
    return file;
}

static void file_free_rcu(struct rcu_head *head)
{
    struct file *f = container_of(head, struct file, f_u.fu_rcuhead);
    put_cred(f->f_cred);
    kmem_cache_free(filp_cachep, f);
}

static void file_free(struct file *f)
{
    atomic_dec(&nr_files);
    call_rcu_sched(&f->f_u.fu_rcuhead, file_free_rcu);
}

static void __fput(struct file *file)
{
    struct dentry *dentry = file->f_path.dentry;
    struct vfsmount *mnt = file->f_path.mnt;
    struct inode *inode = file->f_inode;

    fsnotify_close(file);
    eventpoll_release(file);
    locks_remove_file(file);
    if ((file->f_flags & FASYNC) && file->f_op->fasync)
        file->f_op->fasync(-1, file, 0);
    if (file->f_op->release)
        file->f_op->release(inode, file);
    if (unlikely(S_ISCHR(inode->i_mode) && inode->i_cdev != nullptr && !(file->f_mode & FMODE_PATH)))
        cdev_put(inode->i_cdev);
    if (file->f_mode & FMODE_WRITER) {
        put_write_access(inode);
        __mnt_drop_write(mnt);
    }
    file->f_path.dentry = nullptr;
    file->f_path.mnt = nullptr;
    file->f_inode = nullptr;
    file_free(file);
    dput(dentry);
    mntput(mnt);
}

static void delayed_fput(void)
{
    struct file *list;
    {
        vx::spin_guard g(delayed_fput_lock);
        list = delayed_fput_list;
        delayed_fput_list = nullptr;
    }
    while (list) {
        struct file *next = list->f_u.fu_llist;
        __fput(list);
        list = next;
    }
}

void flush_delayed_fput(void) { delayed_fput(); }

void fput(struct file *file)
{
    if (!atomic_long_dec_and_test(&file->f_count))
        return;
    if (!in_interrupt()) {
        // No task work yet: a task that may sleep releases the file itself,
        // which completes the release before it returns to user space.
        __fput(file);
        return;
    }
    vx::spin_guard g(delayed_fput_lock);
    file->f_u.fu_llist = delayed_fput_list;
    delayed_fput_list = file;
}

void __fput_sync(struct file *file)
{
    if (atomic_long_dec_and_test(&file->f_count))
        __fput(file);
}

void put_filp(struct file *file)
{
    if (atomic_long_dec_and_test(&file->f_count))
        file_free(file);
}

void files_init(unsigned long mempages)
{
    filp_cachep = kmem_cache_create("filp", sizeof(struct file), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                    nullptr);
    unsigned long n = (unsigned long)((u32)mempages * 4u / 10u);
    files_stat.max_files = max(n, 8192ul);
    atomic_set(&nr_files, 0);
}

}  // extern "C"
