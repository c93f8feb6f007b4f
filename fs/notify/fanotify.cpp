// fanotify's side of the notification core: which events of open files a
// listener wants, and their records in its queue. Each record keeps the path
// of the file and the process that caused the event, so the reader can be
// handed a descriptor for the file.
#include <vexlo/dcache.h>
#include <vexlo/fanotify.h>
#include <vexlo/fs.h>
#include <vexlo/fsnotify_backend.h>
#include <vexlo/namei.h>
#include <vexlo/pid.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

extern "C" {

struct kmem_cache *fanotify_event_cachep;

static struct pid *current_tgid(void)
{
    return current->group_leader->pids[PIDTYPE_PID].pid;
}

struct fanotify_event_info *fanotify_alloc_event(struct inode *inode, u32 mask,
                                                 const struct path *path)
{
    auto *event = static_cast<struct fanotify_event_info *>(
        kmem_cache_alloc(fanotify_event_cachep, GFP_KERNEL));
    if (!event)
        return nullptr;
    fsnotify_init_event(&event->fse, inode, mask);
    event->tgid = get_pid(current_tgid());
    if (path) {
        event->path = *path;
        path_get(&event->path);
    } else {
        event->path.mnt = nullptr;
        event->path.dentry = nullptr;
    }
    return event;
}

// Repeats by the same process on the same open path fold into the newest
// matching record.
static int fanotify_merge(struct list_head *list, struct fsnotify_event *event)
{
    struct fanotify_event_info *nw = FANOTIFY_E(event);
    struct fsnotify_event *test;
    list_for_each_entry_reverse(test, list, list)
    {
        struct fanotify_event_info *old = FANOTIFY_E(test);
        if (test->inode == event->inode && old->tgid == nw->tgid &&
            old->path.mnt == nw->path.mnt && old->path.dentry == nw->path.dentry) {
            test->mask |= event->mask;
            return 1;
        }
    }
    return 0;
}

static bool fanotify_should_send_event(struct fsnotify_mark *inode_mark,
                                       struct fsnotify_mark *mount_mark, u32 event_mask,
                                       void *data, int data_kind)
{
    if (data_kind != FSN_DATA_PATH)
        return false;
    auto *path = static_cast<const struct path *>(data);
    unsigned type = d_entry_type(path->dentry);
    if (type != DCACHE_REGULAR_TYPE && type != DCACHE_DIRECTORY_TYPE)
        return false;
    u32 marks_mask, marks_ignored_mask;
    if (inode_mark && mount_mark) {
        marks_mask = inode_mark->mask | mount_mark->mask;
        marks_ignored_mask = inode_mark->ignored_mask | mount_mark->ignored_mask;
    } else if (inode_mark) {
        // A directory's mark speaks for its children only when it asked to.
        if ((event_mask & FSN_EVENT_ON_CHILD) && !(inode_mark->mask & FSN_EVENT_ON_CHILD))
            return false;
        marks_mask = inode_mark->mask;
        marks_ignored_mask = inode_mark->ignored_mask;
    } else {
        marks_mask = mount_mark->mask;
        marks_ignored_mask = mount_mark->ignored_mask;
    }
    if (type == DCACHE_DIRECTORY_TYPE && !(marks_mask & FSN_ISDIR & ~marks_ignored_mask))
        return false;
    return event_mask & FANOTIFY_OUTGOING_EVENTS & marks_mask & ~marks_ignored_mask;
}

static int fanotify_handle_event(struct fsnotify_group *group, struct inode *inode,
                                 struct fsnotify_mark *inode_mark, struct fsnotify_mark *mount_mark,
                                 u32 mask, void *data, int data_kind, const unsigned char *file_name,
                                 u32 cookie)
{
    if (!fanotify_should_send_event(inode_mark, mount_mark, mask, data, data_kind))
        return 0;
    struct fanotify_event_info *event =
        fanotify_alloc_event(inode, mask, static_cast<const struct path *>(data));
    if (!event)
        return -ENOMEM;
    if (fsnotify_add_event(group, &event->fse, fanotify_merge))
        fsnotify_destroy_event(group, &event->fse);
    return 0;
}

static void fanotify_free_group_priv(struct fsnotify_group *group)
{
    struct user_struct *user = group->fanotify_data.user;
    if (user) {
        atomic_dec(&user->fanotify_listeners);
        free_uid(user);
    }
}

static void fanotify_free_event(struct fsnotify_event *fse)
{
    struct fanotify_event_info *event = FANOTIFY_E(fse);
    if (event->path.dentry)
        path_put(&event->path);
    put_pid(event->tgid);
    kmem_cache_free(fanotify_event_cachep, event);
}

const struct fsnotify_ops fanotify_fsnotify_ops = {
    .handle_event = fanotify_handle_event,
    .free_group_priv = fanotify_free_group_priv,
    .freeing_mark = nullptr,
    .free_event = fanotify_free_event,
};

} // extern "C"
