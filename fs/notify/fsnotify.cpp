// The notification core: dispatch of file-system events to the listener
// groups whose marks want them, the groups' event queues, and marks with
// their sorted per-inode lists. Mark lists are walked inside a sleepable
// RCU section; a destroyed mark is freed by the "fsnotify_mark" thread after
// a grace period.
#include <vexlo/dcache.h>
#include <vexlo/exportfs.h>
#include <vexlo/fasync.h>
#include <vexlo/fs.h>
#include <vexlo/fsnotify.h>
#include <vexlo/fsnotify_backend.h>
#include <vexlo/init.h>
#include <vexlo/kthread.h>
#include <vexlo/namei.h>
#include <vexlo/printk.h>
#include <vexlo/rculist.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/srcu.h>
#include "../mount.h"

extern "C" {

extern spinlock_t inode_sb_list_lock;

static struct srcu_struct fsnotify_mark_srcu;

// Mark-list links published for readers inside a sleepable RCU section:
// a new node's own links are set before it becomes reachable.
static void mark_list_add_before(struct hlist_node *n, struct hlist_node *next)
{
    n->pprev = next->pprev;
    n->next = next;
    smp_wmb();
    WRITE_ONCE(*n->pprev, n);
    next->pprev = &n->next;
}

static void mark_list_add_behind(struct hlist_node *n, struct hlist_node *prev)
{
    n->next = prev->next;
    n->pprev = &prev->next;
    smp_wmb();
    WRITE_ONCE(prev->next, n);
    if (n->next)
        n->next->pprev = &n->next;
}
static LIST_HEAD(destroy_list);
static DEFINE_SPINLOCK(destroy_lock); // destroy_list
static DECLARE_WAIT_QUEUE_HEAD(destroy_waitq);
static atomic_t fsnotify_sync_cookie = ATOMIC_INIT(0);

u32 fsnotify_get_cookie(void)
{
    return (u32)atomic_inc_return(&fsnotify_sync_cookie);
}

// Groups.

struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops)
{
    auto *group =
        static_cast<struct fsnotify_group *>(kzalloc(sizeof(struct fsnotify_group), GFP_KERNEL));
    if (!group)
        return (struct fsnotify_group *)ERR_PTR(-ENOMEM);
    atomic_set(&group->refcount, 1);
    atomic_set(&group->mark_count, 0);
    mutex_init(&group->queue_mutex);
    INIT_LIST_HEAD(&group->queue);
    init_waitqueue_head(&group->queue_waitq);
    group->max_events = 0xffffffffu;
    mutex_init(&group->mark_mutex);
    INIT_LIST_HEAD(&group->marks);
    group->ops = ops;
    return group;
}

void fsnotify_get_group(struct fsnotify_group *group)
{
    atomic_inc(&group->refcount);
}

void fsnotify_put_group(struct fsnotify_group *group)
{
    if (!atomic_dec_and_test(&group->refcount))
        return;
    if (group->ops->free_group_priv)
        group->ops->free_group_priv(group);
    kfree(group);
}

void fsnotify_destroy_group(struct fsnotify_group *group)
{
    fsnotify_clear_marks_by_group(group);
    synchronize_srcu(&fsnotify_mark_srcu);
    fsnotify_flush_notify(group);
    if (group->overflow_event)
        group->ops->free_event(group->overflow_event);
    fsnotify_put_group(group);
}

int fsnotify_fasync(int fd, struct file *file, int on)
{
    auto *group = static_cast<struct fsnotify_group *>(file->private_data);
    return fasync_helper(fd, file, on, &group->fasync_list) >= 0 ? 0 : -EIO;
}

// The queue.

void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
    if (!event || event == group->overflow_event)
        return;
    WARN_ON(!list_empty(&event->list));
    group->ops->free_event(event);
}

int fsnotify_add_event(struct fsnotify_group *group, struct fsnotify_event *event,
                       int (*merge)(struct list_head *, struct fsnotify_event *))
{
    int ret = 0;
    {
        vx::mutex_guard g(group->queue_mutex);
        if (group->queue_len >= group->max_events) {
            // A full queue holds one overflow event at most.
            if (!list_empty(&group->overflow_event->list))
                return 2;
            event = group->overflow_event;
            ret = 2;
        } else if (!list_empty(&group->queue) && merge) {
            int merged = merge(&group->queue, event);
            if (merged)
                return merged;
        }
        group->queue_len++;
        list_add_tail(&event->list, &group->queue);
    }
    wake_up(&group->queue_waitq);
    kill_fasync(&group->fasync_list, SIGIO_SIGNAL, POLL_IN);
    return ret;
}

bool fsnotify_notify_queue_is_empty(struct fsnotify_group *group)
{
    return list_empty(&group->queue);
}

struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group)
{
    return list_first_entry(&group->queue, struct fsnotify_event, list);
}

struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group)
{
    struct fsnotify_event *event = list_first_entry(&group->queue, struct fsnotify_event, list);
    list_del_init(&event->list);
    group->queue_len--;
    return event;
}

void fsnotify_remove_event(struct fsnotify_group *group, struct fsnotify_event *event)
{
    vx::mutex_guard g(group->queue_mutex);
    if (!list_empty(&event->list)) {
        list_del_init(&event->list);
        group->queue_len--;
    }
}

// The read of an event descriptor: records oldest first while they fit;
// an empty queue blocks (or gives -EAGAIN) until one arrives; an error
// after some records gives their byte count, except -EFAULT.
ssize_t fsnotify_read_events(struct file *file, char *buf, size_t count,
                             struct fsnotify_event *(*get_one)(struct fsnotify_group *, size_t),
                             ssize_t (*copy)(struct fsnotify_group *, struct fsnotify_event *,
                                             char *))
{
    auto *group = static_cast<struct fsnotify_group *>(file->private_data);
    char *start = buf;
    ssize_t ret = 0;
    DEFINE_WAIT_FUNC(wait, woken_wake_function);
    add_wait_queue(&group->queue_waitq, &wait);
    for (;;) {
        struct fsnotify_event *kevent;
        {
            vx::mutex_guard g(group->queue_mutex);
            kevent = get_one(group, count);
        }
        if (kevent) {
            ret = PTR_ERR(kevent);
            if (IS_ERR(kevent))
                break;
            ret = copy(group, kevent, buf);
            fsnotify_destroy_event(group, kevent);
            if (ret < 0)
                break;
            buf += ret;
            count -= ret;
            continue;
        }
        ret = -EAGAIN;
        if (file->f_flags & O_NONBLOCK)
            break;
        ret = -ERESTARTSYS;
        if (signal_pending(current))
            break;
        if (start != buf)
            break;
        wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
    }
    remove_wait_queue(&group->queue_waitq, &wait);
    if (start != buf && ret != -EFAULT)
        ret = buf - start;
    return ret;
}

void fsnotify_flush_notify(struct fsnotify_group *group)
{
    vx::mutex_guard g(group->queue_mutex);
    while (!fsnotify_notify_queue_is_empty(group)) {
        struct fsnotify_event *event = fsnotify_remove_first_event(group);
        fsnotify_destroy_event(group, event);
    }
}

// Marks.

void fsnotify_init_mark(struct fsnotify_mark *mark, void (*free_mark)(struct fsnotify_mark *))
{
    memset(mark, 0, sizeof(*mark));
    spin_lock_init(&mark->lock);
    atomic_set(&mark->refcount, 1);
    INIT_LIST_HEAD(&mark->group_link);
    INIT_LIST_HEAD(&mark->free_link);
    mark->free_mark = free_mark;
}

void fsnotify_get_mark(struct fsnotify_mark *mark)
{
    atomic_inc(&mark->refcount);
}

void fsnotify_put_mark(struct fsnotify_mark *mark)
{
    if (!atomic_dec_and_test(&mark->refcount))
        return;
    if (mark->group)
        fsnotify_put_group(mark->group);
    mark->free_mark(mark);
}

// Higher priority first; between equals the higher address; no group last.
static int fsnotify_compare_groups(struct fsnotify_group *a, struct fsnotify_group *b)
{
    if (a == b)
        return 0;
    if (!a)
        return 1;
    if (!b)
        return -1;
    if (a->priority < b->priority)
        return 1;
    if (a->priority > b->priority)
        return -1;
    return a < b ? 1 : -1;
}

static u32 fsnotify_recalc_mask(struct hlist_head *head)
{
    u32 mask = 0;
    struct fsnotify_mark *mark;
    hlist_for_each_entry(mark, head, object_link) mask |= mark->mask;
    return mask;
}

static bool watches_children(struct inode *inode)
{
    u32 mask = inode->i_fsnotify_mask;
    return (mask & FSN_EVENT_ON_CHILD) && (mask & FSN_EVENTS_POSS_ON_CHILD);
}

static void __fsnotify_update_child_dentry_flags(struct inode *inode)
{
    if (!S_ISDIR(inode->i_mode))
        return;
    bool watched = watches_children(inode);
    vx::spin_guard g(inode->i_lock);
    struct dentry *alias;
    hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias)
    {
        vx::spin_guard ga(alias->d_lock);
        struct dentry *child;
        list_for_each_entry(child, &alias->d_subdirs, d_child)
        {
            if (!child->d_inode)
                continue;
            spin_lock(&child->d_lock);
            if (watched)
                child->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
            else
                child->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
            spin_unlock(&child->d_lock);
        }
    }
}

void fsnotify_recalc_inode_mask(struct inode *inode)
{
    {
        vx::spin_guard g(inode->i_lock);
        inode->i_fsnotify_mask = fsnotify_recalc_mask(&inode->i_fsnotify_marks);
    }
    __fsnotify_update_child_dentry_flags(inode);
}

void fsnotify_recalc_vfsmount_mask(struct vfsmount *mnt)
{
    struct mount *m = real_mount(mnt);
    vx::spin_guard g(mnt->mnt_root->d_lock);
    m->mnt_fsnotify_mask = fsnotify_recalc_mask(&m->mnt_fsnotify_marks);
}

// Inserts in group order; publication is ordered by the list primitives.
static int fsnotify_add_mark_list(struct hlist_head *head, struct fsnotify_mark *mark,
                                  int allow_dups)
{
    if (hlist_empty(head)) {
        smp_wmb();
        hlist_add_head_rcu(&mark->object_link, head);
        return 0;
    }
    struct fsnotify_mark *lmark, *last = nullptr;
    hlist_for_each_entry(lmark, head, object_link)
    {
        last = lmark;
        if (lmark->group == mark->group && !allow_dups)
            return -EEXIST;
        if (fsnotify_compare_groups(lmark->group, mark->group) >= 0) {
            mark_list_add_before(&mark->object_link, &lmark->object_link);
            return 0;
        }
    }
    mark_list_add_behind(&mark->object_link, &last->object_link);
    return 0;
}

void fsnotify_set_mark_mask_locked(struct fsnotify_mark *mark, u32 mask)
{
    mark->mask = mask;
    if (mark->flags & MARK_FLAG_INODE) {
        struct inode *inode = mark->inode;
        if (inode && mask && !(mark->flags & MARK_FLAG_PINNED)) {
            // A watched inode stays in memory while the mark lives.
            BUG_ON(!igrab(inode));
            mark->flags |= MARK_FLAG_PINNED;
        }
    }
}

void fsnotify_set_mark_ignored_mask_locked(struct fsnotify_mark *mark, u32 mask)
{
    mark->ignored_mask = mask;
}

int fsnotify_add_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group,
                             struct inode *inode, struct vfsmount *mnt, int allow_dups)
{
    BUG_ON(!inode == !mnt);
    BUG_ON(!mutex_is_locked(&group->mark_mutex));
    spin_lock(&mark->lock);
    mark->flags |= MARK_FLAG_ALIVE;
    fsnotify_get_group(group);
    mark->group = group;
    list_add(&mark->group_link, &group->marks);
    atomic_inc(&group->mark_count);
    fsnotify_get_mark(mark);
    int ret;
    if (inode) {
        mark->flags |= MARK_FLAG_INODE;
        vx::spin_guard g(inode->i_lock);
        mark->inode = inode;
        ret = fsnotify_add_mark_list(&inode->i_fsnotify_marks, mark, allow_dups);
        if (!ret)
            inode->i_fsnotify_mask = fsnotify_recalc_mask(&inode->i_fsnotify_marks);
        else
            mark->inode = nullptr;
    } else {
        mark->flags |= MARK_FLAG_MOUNT;
        struct mount *m = real_mount(mnt);
        vx::spin_guard g(mnt->mnt_root->d_lock);
        mark->mnt = mnt;
        ret = fsnotify_add_mark_list(&m->mnt_fsnotify_marks, mark, allow_dups);
        if (!ret)
            m->mnt_fsnotify_mask = fsnotify_recalc_mask(&m->mnt_fsnotify_marks);
        else
            mark->mnt = nullptr;
    }
    if (ret) {
        mark->flags &= ~MARK_FLAG_ALIVE;
        list_del_init(&mark->group_link);
        fsnotify_put_group(group);
        mark->group = nullptr;
        atomic_dec(&group->mark_count);
        spin_unlock(&mark->lock);
        {
            vx::spin_guard g(destroy_lock);
            list_add(&mark->group_link, &destroy_list);
        }
        wake_up(&destroy_waitq);
        return ret;
    }
    fsnotify_set_mark_mask_locked(mark, mark->mask);
    spin_unlock(&mark->lock);
    if (inode)
        __fsnotify_update_child_dentry_flags(inode);
    return 0;
}

int fsnotify_add_mark(struct fsnotify_mark *mark, struct fsnotify_group *group, struct inode *inode,
                      struct vfsmount *mnt, int allow_dups)
{
    vx::mutex_guard g(group->mark_mutex);
    return fsnotify_add_mark_locked(mark, group, inode, mnt, allow_dups);
}

struct fsnotify_mark *fsnotify_find_inode_mark(struct fsnotify_group *group, struct inode *inode)
{
    vx::spin_guard g(inode->i_lock);
    struct fsnotify_mark *mark;
    hlist_for_each_entry(mark, &inode->i_fsnotify_marks, object_link)
    {
        if (mark->group == group) {
            fsnotify_get_mark(mark);
            return mark;
        }
    }
    return nullptr;
}

struct fsnotify_mark *fsnotify_find_vfsmount_mark(struct fsnotify_group *group,
                                                  struct vfsmount *mnt)
{
    struct mount *m = real_mount(mnt);
    vx::spin_guard g(mnt->mnt_root->d_lock);
    struct fsnotify_mark *mark;
    hlist_for_each_entry(mark, &m->mnt_fsnotify_marks, object_link)
    {
        if (mark->group == group) {
            fsnotify_get_mark(mark);
            return mark;
        }
    }
    return nullptr;
}

// Not used by any service here; copies what a clone of a mark shares.
void fsnotify_duplicate_mark(struct fsnotify_mark *nw, struct fsnotify_mark *old)
{
    assert_spin_locked(&old->lock);
    nw->object = old->object;
    nw->group = old->group;
    fsnotify_get_group(old->group);
    nw->mask = old->mask;
    nw->free_mark = old->free_mark;
}

void fsnotify_destroy_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
    BUG_ON(!mutex_is_locked(&group->mark_mutex));
    struct inode *inode = nullptr;
    spin_lock(&mark->lock);
    if (!(mark->flags & MARK_FLAG_ALIVE)) {
        spin_unlock(&mark->lock);
        return;
    }
    mark->flags &= ~MARK_FLAG_ALIVE;
    if (mark->flags & MARK_FLAG_INODE) {
        inode = mark->inode;
        vx::spin_guard g(inode->i_lock);
        hlist_del_rcu(&mark->object_link);
        mark->inode = nullptr;
        inode->i_fsnotify_mask = fsnotify_recalc_mask(&inode->i_fsnotify_marks);
    } else if (mark->flags & MARK_FLAG_MOUNT) {
        struct vfsmount *mnt = mark->mnt;
        struct mount *m = real_mount(mnt);
        vx::spin_guard g(mnt->mnt_root->d_lock);
        hlist_del_rcu(&mark->object_link);
        mark->mnt = nullptr;
        m->mnt_fsnotify_mask = fsnotify_recalc_mask(&m->mnt_fsnotify_marks);
    } else {
        BUG();
    }
    list_del_init(&mark->group_link);
    bool pinned = mark->flags & MARK_FLAG_PINNED;
    mark->flags &= ~MARK_FLAG_PINNED;
    spin_unlock(&mark->lock);
    if (inode && pinned)
        iput(inode);
    mutex_unlock(&group->mark_mutex);
    {
        vx::spin_guard g(destroy_lock);
        list_add(&mark->group_link, &destroy_list);
    }
    wake_up(&destroy_waitq);
    if (group->ops->freeing_mark)
        group->ops->freeing_mark(mark, group);
    atomic_dec(&group->mark_count);
    mutex_lock(&group->mark_mutex);
}

void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group)
{
    vx::mutex_guard g(group->mark_mutex);
    fsnotify_destroy_mark_locked(mark, group);
}

void fsnotify_clear_marks_by_group_flags(struct fsnotify_group *group, unsigned int flags)
{
    LIST_HEAD(to_free);
    {
        vx::mutex_guard g(group->mark_mutex);
        struct fsnotify_mark *mark, *tmp;
        list_for_each_entry_safe(mark, tmp, &group->marks, group_link)
        {
            if (mark->flags & flags)
                list_move(&mark->group_link, &to_free);
        }
    }
    // One mark per hold of the mutex: destroying releases it in the middle.
    for (;;) {
        mutex_lock(&group->mark_mutex);
        if (list_empty(&to_free)) {
            mutex_unlock(&group->mark_mutex);
            break;
        }
        struct fsnotify_mark *mark = list_first_entry(&to_free, struct fsnotify_mark, group_link);
        fsnotify_get_mark(mark);
        fsnotify_destroy_mark_locked(mark, group);
        mutex_unlock(&group->mark_mutex);
        fsnotify_put_mark(mark);
    }
}

void fsnotify_clear_marks_by_group(struct fsnotify_group *group)
{
    fsnotify_clear_marks_by_group_flags(group, 0xffffffffu);
}

void fsnotify_clear_inode_marks_by_group(struct fsnotify_group *group)
{
    fsnotify_clear_marks_by_group_flags(group, MARK_FLAG_INODE);
}

void fsnotify_clear_vfsmount_marks_by_group(struct fsnotify_group *group)
{
    fsnotify_clear_marks_by_group_flags(group, MARK_FLAG_MOUNT);
}

// Destroys every mark gathered from one object's list.
static void destroy_gathered_marks(struct list_head *free_list)
{
    struct fsnotify_mark *mark, *tmp;
    list_for_each_entry_safe(mark, tmp, free_list, free_link)
    {
        list_del_init(&mark->free_link);
        struct fsnotify_group *group;
        {
            vx::spin_guard g(mark->lock);
            group = mark->group;
            if (group)
                fsnotify_get_group(group);
        }
        if (group) {
            fsnotify_destroy_mark(mark, group);
            fsnotify_put_group(group);
        }
        fsnotify_put_mark(mark);
    }
}

static void gather_marks(struct hlist_head *head, struct list_head *free_list)
{
    struct fsnotify_mark *mark;
    struct hlist_node *n;
    hlist_for_each_entry_safe(mark, n, head, object_link)
    {
        list_add(&mark->free_link, free_list);
        fsnotify_get_mark(mark);
    }
}

void __fsnotify_inode_delete(struct inode *inode)
{
    LIST_HEAD(free_list);
    {
        vx::spin_guard g(inode->i_lock);
        gather_marks(&inode->i_fsnotify_marks, &free_list);
    }
    destroy_gathered_marks(&free_list);
}

void fsnotify_clear_marks_by_mount(struct vfsmount *mnt)
{
    LIST_HEAD(free_list);
    {
        vx::spin_guard g(mnt->mnt_root->d_lock);
        gather_marks(&real_mount(mnt)->mnt_fsnotify_marks, &free_list);
    }
    destroy_gathered_marks(&free_list);
}

void __fsnotify_vfsmount_delete(struct vfsmount *mnt)
{
    fsnotify_clear_marks_by_mount(mnt);
}

static int fsnotify_mark_destroy(void *unused)
{
    for (;;) {
        LIST_HEAD(private_destroy_list);
        {
            vx::spin_guard g(destroy_lock);
            list_splice_init(&destroy_list, &private_destroy_list);
        }
        synchronize_srcu(&fsnotify_mark_srcu);
        struct fsnotify_mark *mark, *next;
        list_for_each_entry_safe(mark, next, &private_destroy_list, group_link)
        {
            list_del_init(&mark->group_link);
            fsnotify_put_mark(mark);
        }
        wait_event_interruptible(destroy_waitq, !list_empty(&destroy_list));
    }
    return 0;
}

// Dispatch.

static int send_to_group(struct inode *to_tell, struct fsnotify_mark *inode_mark,
                         struct fsnotify_mark *mount_mark, u32 mask, void *data, int data_kind,
                         const unsigned char *name, u32 cookie)
{
    u32 test = mask & ~FSN_EVENT_ON_CHILD;
    // A modification ends an ignore that was not asked to survive it, whatever
    // the group watches.
    if (mask & FSN_MODIFY) {
        if (inode_mark && !(inode_mark->flags & MARK_FLAG_IGNORED_SURV_MODIFY))
            inode_mark->ignored_mask = 0;
        if (mount_mark && !(mount_mark->flags & MARK_FLAG_IGNORED_SURV_MODIFY))
            mount_mark->ignored_mask = 0;
    }
    u32 inode_test = 0, mount_test = 0;
    struct fsnotify_group *group = nullptr;
    if (inode_mark) {
        group = inode_mark->group;
        inode_test = test & inode_mark->mask & ~inode_mark->ignored_mask;
    }
    if (mount_mark) {
        group = mount_mark->group;
        mount_test = test & mount_mark->mask & ~mount_mark->ignored_mask;
        if (inode_mark)
            mount_test &= ~inode_mark->ignored_mask;
    }
    if (!inode_test && !mount_test)
        return 0;
    return group->ops->handle_event(group, to_tell, inode_mark, mount_mark, mask, data, data_kind,
                                    name, cookie);
}

static struct fsnotify_mark *mark_of(struct hlist_node *node)
{
    return node ? hlist_entry(node, struct fsnotify_mark, object_link) : nullptr;
}

int fsnotify(struct inode *to_tell, u32 mask, void *data, int data_kind, const unsigned char *name,
             u32 cookie)
{
    u32 test = mask & ~FSN_EVENT_ON_CHILD;
    struct mount *mnt = nullptr;
    if (data_kind == FSN_DATA_PATH) {
        struct vfsmount *vm = static_cast<const struct path *>(data)->mnt;
        if (vm)
            mnt = real_mount(vm);
    }
    bool modify = mask & FSN_MODIFY;
    if (!modify && !(test & to_tell->i_fsnotify_mask) &&
        (!mnt || !(test & mnt->mnt_fsnotify_mask)))
        return 0;
    // A modification only has marks to visit (their ignore masks end with
    // it): with none on the inode or its mount there is nothing to do, and
    // every pipe or file write comes here.
    if (!READ_ONCE(to_tell->i_fsnotify_marks.first) &&
        (!mnt || !READ_ONCE(mnt->mnt_fsnotify_marks.first)))
        return 0;
    int idx = srcu_read_lock(&fsnotify_mark_srcu);
    struct hlist_node *inode_node = nullptr, *mount_node = nullptr;
    if (modify || (test & to_tell->i_fsnotify_mask))
        inode_node = READ_ONCE(to_tell->i_fsnotify_marks.first);
    if (mnt && (modify || (test & mnt->mnt_fsnotify_mask))) {
        mount_node = READ_ONCE(mnt->mnt_fsnotify_marks.first);
        inode_node = READ_ONCE(to_tell->i_fsnotify_marks.first);
    }
    int ret = 0;
    // Both lists are in group order: walk them side by side so a group with
    // marks on both sees one call carrying both.
    while (inode_node || mount_node) {
        struct fsnotify_mark *inode_mark = mark_of(inode_node), *mount_mark = mark_of(mount_node);
        if (inode_mark && mount_mark) {
            int cmp = fsnotify_compare_groups(inode_mark->group, mount_mark->group);
            if (cmp > 0)
                inode_mark = nullptr;
            else if (cmp < 0)
                mount_mark = nullptr;
        }
        ret = send_to_group(to_tell, inode_mark, mount_mark, mask, data, data_kind, name, cookie);
        if (ret && (mask & FSN_PERM_EVENTS))
            break;
        ret = 0;
        if (inode_mark)
            inode_node = READ_ONCE(inode_node->next);
        if (mount_mark)
            mount_node = READ_ONCE(mount_node->next);
    }
    srcu_read_unlock(&fsnotify_mark_srcu, idx);
    return ret;
}

int __fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask)
{
    if (!dentry)
        dentry = path->dentry;
    if (!(dentry->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED))
        return 0;
    struct dentry *parent = dget_parent(dentry);
    struct inode *p_inode = parent->d_inode;
    int ret = 0;
    if (!watches_children(p_inode)) {
        __fsnotify_update_child_dentry_flags(p_inode);
    } else if (p_inode->i_fsnotify_mask & mask) {
        mask |= FSN_EVENT_ON_CHILD;
        if (path)
            ret = fsnotify(p_inode, mask, (void *)path, FSN_DATA_PATH, dentry->d_name.name, 0);
        else
            ret = fsnotify(p_inode, mask, dentry->d_inode, FSN_DATA_INODE, dentry->d_name.name, 0);
    }
    dput(parent);
    return ret;
}

void fsnotify_unmount_inodes(struct super_block *sb)
{
    struct inode *inode, *next_i, *need_iput = nullptr;
    spin_lock(&inode_sb_list_lock);
    list_for_each_entry_safe(inode, next_i, &sb->s_inodes, i_sb_list)
    {
        {
            vx::spin_guard g(inode->i_lock);
            if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) ||
                !atomic_read(&inode->i_count))
                continue;
        }
        struct inode *need_iput_tmp = need_iput;
        need_iput = nullptr;
        if (inode != need_iput_tmp)
            __iget(inode);
        else
            need_iput_tmp = nullptr;
        // Hold the next inode so the walk can resume there.
        while (&next_i->i_sb_list != &sb->s_inodes) {
            spin_lock(&next_i->i_lock);
            if (!(next_i->i_state & (I_FREEING | I_WILL_FREE)) && atomic_read(&next_i->i_count)) {
                __iget(next_i);
                need_iput = next_i;
                spin_unlock(&next_i->i_lock);
                break;
            }
            spin_unlock(&next_i->i_lock);
            next_i = list_next_entry(next_i, i_sb_list);
        }
        spin_unlock(&inode_sb_list_lock);
        if (need_iput_tmp)
            iput(need_iput_tmp);
        fsnotify(inode, FSN_UNMOUNT, inode, FSN_DATA_INODE, nullptr, 0);
        __fsnotify_inode_delete(inode);
        iput(inode);
        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
    if (need_iput)
        iput(need_iput);
}

// The file handle of a watched inode in descriptor information lines.
void show_mark_fhandle(struct seq_file *m, struct inode *inode)
{
    u32 fid[32];
    int words = 32;
    int type = exportfs_encode_inode_fh(inode, fid, &words, nullptr);
    if (type < 0 || type == FILEID_INVALID) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("Can't encode file handler for inotify: %d\n", type);
        }
        return;
    }
    int bytes = words * (int)sizeof(u32);
    seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", bytes, type);
    const u8 *p = reinterpret_cast<const u8 *>(fid);
    for (int i = 0; i < bytes; i++)
        seq_printf(m, "%02x", p[i]);
}

static int __init fsnotify_init(void)
{
    if (init_srcu_struct(&fsnotify_mark_srcu))
        panic("initializing fsnotify_mark_srcu");
    return 0;
}
core_initcall(fsnotify_init);

static int __init fsnotify_mark_init(void)
{
    struct task_struct *thread = kthread_run(fsnotify_mark_destroy, nullptr, "fsnotify_mark");
    if (IS_ERR(thread))
        panic("unable to start fsnotify mark destruction thread.");
    return 0;
}
device_initcall(fsnotify_mark_init);

} // extern "C"
