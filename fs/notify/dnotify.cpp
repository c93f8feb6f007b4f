// Directory notification: fcntl asks for a signal to the file's owner when
// something in an open directory changes. One group serves every process;
// each watched directory has one mark carrying the requests, one per open
// file and file table.
#include <vexlo/fasync.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/fsnotify_backend.h>
#include <vexlo/init.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

extern "C" {

#define DN_ACCESS 0x00000001
#define DN_MODIFY 0x00000002
#define DN_CREATE 0x00000004
#define DN_DELETE 0x00000008
#define DN_RENAME 0x00000010
#define DN_ATTRIB 0x00000020
#define DN_MULTISHOT 0x80000000u

int dir_notify_enable = 1;

static struct kmem_cache *dnotify_struct_cache;
static struct kmem_cache *dnotify_mark_cache;
static struct fsnotify_group *dnotify_group;

struct dnotify_struct {
    struct dnotify_struct *next;
    u32 mask;
    int fd;
    struct file *file;
    fl_owner_t owner;
};

struct dnotify_mark {
    struct fsnotify_mark fsn_mark;
    struct dnotify_struct *requests; // under fsn_mark.lock
};

static struct dnotify_mark *DN_MARK(struct fsnotify_mark *m)
{
    return container_of(m, struct dnotify_mark, fsn_mark);
}

// The mark wants what its requests want; the mark's lock is held.
static void dnotify_recalc_inode_mask(struct fsnotify_mark *fsn_mark)
{
    u32 new_mask = 0;
    for (struct dnotify_struct *dn = DN_MARK(fsn_mark)->requests; dn; dn = dn->next)
        new_mask |= dn->mask & ~FSN_DN_MULTISHOT;
    u32 old_mask = fsn_mark->mask;
    fsnotify_set_mark_mask_locked(fsn_mark, new_mask);
    if (old_mask != new_mask && fsn_mark->inode)
        fsnotify_recalc_inode_mask(fsn_mark->inode);
}

static int dnotify_handle_event(struct fsnotify_group *group, struct inode *inode,
                                struct fsnotify_mark *inode_mark, struct fsnotify_mark *mount_mark,
                                u32 mask, void *data, int data_kind, const unsigned char *file_name,
                                u32 cookie)
{
    if (!S_ISDIR(inode->i_mode))
        return 0;
    BUG_ON(mount_mark);
    u32 test_mask = mask & ~FSN_EVENT_ON_CHILD;
    struct dnotify_struct *freed = nullptr;
    {
        vx::spin_guard g(inode_mark->lock);
        struct dnotify_struct **prev = &DN_MARK(inode_mark)->requests;
        struct dnotify_struct *dn;
        while ((dn = *prev)) {
            if (!(dn->mask & test_mask)) {
                prev = &dn->next;
                continue;
            }
            send_sigio(&dn->file->f_owner, dn->fd, POLL_MSG);
            if (dn->mask & FSN_DN_MULTISHOT) {
                prev = &dn->next;
            } else {
                *prev = dn->next;
                dn->next = freed;
                freed = dn;
                dnotify_recalc_inode_mask(inode_mark);
            }
        }
    }
    while (freed) {
        struct dnotify_struct *n = freed->next;
        kmem_cache_free(dnotify_struct_cache, freed);
        freed = n;
    }
    return 0;
}

static void dnotify_free_mark(struct fsnotify_mark *fsn_mark)
{
    struct dnotify_mark *dn_mark = DN_MARK(fsn_mark);
    BUG_ON(dn_mark->requests);
    kmem_cache_free(dnotify_mark_cache, dn_mark);
}

static const struct fsnotify_ops dnotify_fsnotify_ops = {
    .handle_event = dnotify_handle_event,
};

void dnotify_flush(struct file *filp, fl_owner_t id)
{
    struct inode *inode = file_inode(filp);
    if (!S_ISDIR(inode->i_mode))
        return;
    struct fsnotify_mark *fsn_mark = fsnotify_find_inode_mark(dnotify_group, inode);
    if (!fsn_mark)
        return;
    struct dnotify_mark *dn_mark = DN_MARK(fsn_mark);
    {
        vx::mutex_guard g(dnotify_group->mark_mutex);
        struct dnotify_struct *dn = nullptr;
        {
            vx::spin_guard l(fsn_mark->lock);
            for (struct dnotify_struct **prev = &dn_mark->requests; *prev; prev = &(*prev)->next) {
                if ((*prev)->owner == id && (*prev)->file == filp) {
                    dn = *prev;
                    *prev = dn->next;
                    dnotify_recalc_inode_mask(fsn_mark);
                    break;
                }
            }
        }
        if (dn)
            kmem_cache_free(dnotify_struct_cache, dn);
        if (!dn_mark->requests)
            fsnotify_destroy_mark_locked(fsn_mark, dnotify_group);
    }
    fsnotify_put_mark(fsn_mark);
}

static u32 convert_arg(unsigned long arg)
{
    u32 new_mask = FSN_EVENT_ON_CHILD;
    if (arg & DN_MULTISHOT)
        new_mask |= FSN_DN_MULTISHOT;
    if (arg & DN_DELETE)
        new_mask |= FSN_DELETE | FSN_MOVED_FROM;
    if (arg & DN_MODIFY)
        new_mask |= FSN_MODIFY;
    if (arg & DN_ACCESS)
        new_mask |= FSN_ACCESS;
    if (arg & DN_ATTRIB)
        new_mask |= FSN_ATTRIB;
    if (arg & DN_RENAME)
        new_mask |= FSN_DN_RENAME;
    if (arg & DN_CREATE)
        new_mask |= FSN_CREATE | FSN_MOVED_TO;
    return new_mask;
}

// Whether fd in the caller's table still refers to filp.
static bool fd_refers_to(int fd, struct file *filp)
{
    struct files_struct *files = current->files;
    vx::spin_guard g(files->file_lock);
    struct fdtable *fdt = files->fdt;
    return (unsigned)fd < fdt->max_fds && fdt->fd[fd] == filp;
}

int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg)
{
    if (!dir_notify_enable)
        return -EINVAL;
    fl_owner_t id = current->files;
    if ((arg & ~DN_MULTISHOT) == 0) {
        dnotify_flush(filp, id);
        return 0;
    }
    struct inode *inode = file_inode(filp);
    if (!S_ISDIR(inode->i_mode))
        return -ENOTDIR;
    auto *dn =
        static_cast<struct dnotify_struct *>(kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL));
    auto *new_dn_mark =
        static_cast<struct dnotify_mark *>(kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL));
    if (!dn || !new_dn_mark) {
        if (dn)
            kmem_cache_free(dnotify_struct_cache, dn);
        if (new_dn_mark)
            kmem_cache_free(dnotify_mark_cache, new_dn_mark);
        return -ENOMEM;
    }
    u32 mask = convert_arg(arg);
    fsnotify_init_mark(&new_dn_mark->fsn_mark, dnotify_free_mark);
    new_dn_mark->fsn_mark.mask = mask;
    new_dn_mark->requests = nullptr;

    struct fsnotify_mark *fsn_mark, *new_fsn_mark = &new_dn_mark->fsn_mark;
    bool destroy = false;
    {
        vx::mutex_guard g(dnotify_group->mark_mutex);
        fsn_mark = fsnotify_find_inode_mark(dnotify_group, inode);
        bool created = false;
        if (!fsn_mark) {
            int error = fsnotify_add_mark_locked(new_fsn_mark, dnotify_group, inode, nullptr, 0);
            if (error) {
                fsnotify_put_mark(new_fsn_mark);
                kmem_cache_free(dnotify_struct_cache, dn);
                return error;
            }
            fsn_mark = new_fsn_mark;
            fsnotify_get_mark(fsn_mark);
            created = true;
        }
        struct dnotify_mark *dn_mark = DN_MARK(fsn_mark);
        spin_lock(&fsn_mark->lock);
        // A close that raced with us has already removed the requests.
        if (!fd_refers_to(fd, filp)) {
            destroy = created;
        } else {
            __f_setown(filp, task_pid(current), PIDTYPE_PID, 1);
            struct dnotify_struct *odn;
            for (odn = dn_mark->requests; odn; odn = odn->next) {
                if (odn->owner == id && odn->file == filp) {
                    odn->fd = fd;
                    odn->mask |= mask;
                    break;
                }
            }
            if (!odn) {
                dn->mask = mask;
                dn->fd = fd;
                dn->file = filp;
                dn->owner = id;
                dn->next = dn_mark->requests;
                dn_mark->requests = dn;
                dn = nullptr;
            }
            dnotify_recalc_inode_mask(fsn_mark);
        }
        spin_unlock(&fsn_mark->lock);
        if (destroy)
            fsnotify_destroy_mark_locked(fsn_mark, dnotify_group);
    }
    fsnotify_put_mark(fsn_mark);
    fsnotify_put_mark(new_fsn_mark);
    if (dn)
        kmem_cache_free(dnotify_struct_cache, dn);
    return 0;
}

static int __init dnotify_init(void)
{
    dnotify_struct_cache =
        kmem_cache_create("dnotify_struct", sizeof(struct dnotify_struct), 0, SLAB_PANIC, nullptr);
    dnotify_mark_cache =
        kmem_cache_create("dnotify_mark", sizeof(struct dnotify_mark), 0, SLAB_PANIC, nullptr);
    dnotify_group = fsnotify_alloc_group(&dnotify_fsnotify_ops);
    if (IS_ERR(dnotify_group))
        panic("unable to allocate fsnotify group for dnotify\n");
    return 0;
}
device_initcall(dnotify_init);

} // extern "C"
