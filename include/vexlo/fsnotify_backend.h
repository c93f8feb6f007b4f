/* The notification core: event bits, listener groups, marks and queued
 * events, shared by inotify and the file layer's hooks. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/idr.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/spinlock.h>
#include <vexlo/wait.h>

#define FSN_ACCESS 0x00000001
#define FSN_MODIFY 0x00000002
#define FSN_ATTRIB 0x00000004
#define FSN_CLOSE_WRITE 0x00000008
#define FSN_CLOSE_NOWRITE 0x00000010
#define FSN_OPEN 0x00000020
#define FSN_MOVED_FROM 0x00000040
#define FSN_MOVED_TO 0x00000080
#define FSN_CREATE 0x00000100
#define FSN_DELETE 0x00000200
#define FSN_DELETE_SELF 0x00000400
#define FSN_MOVE_SELF 0x00000800
#define FSN_UNMOUNT 0x00002000
#define FSN_Q_OVERFLOW 0x00004000
#define FSN_IGNORED 0x00008000
#define FSN_OPEN_PERM 0x00010000
#define FSN_ACCESS_PERM 0x00020000
#define FSN_EXCL_UNLINK 0x04000000
#define FSN_EVENT_ON_CHILD 0x08000000
#define FSN_DN_RENAME 0x10000000
#define FSN_DN_MULTISHOT 0x20000000
#define FSN_ISDIR 0x40000000
#define FSN_ONESHOT 0x80000000u

#define FSN_CLOSE (FSN_CLOSE_WRITE | FSN_CLOSE_NOWRITE)
#define FSN_EVENTS_POSS_ON_CHILD 0x000303ffu
#define FSN_PERM_EVENTS (FSN_OPEN_PERM | FSN_ACCESS_PERM)

#define FSN_DATA_NONE 0
#define FSN_DATA_PATH 1
#define FSN_DATA_INODE 2

#define MARK_FLAG_INODE 0x01
#define MARK_FLAG_MOUNT 0x02
#define MARK_FLAG_PINNED 0x04
#define MARK_FLAG_IGNORED_SURV_MODIFY 0x08
#define MARK_FLAG_ALIVE 0x10

struct fasync_struct;
struct fsnotify_group;
struct fsnotify_mark;
struct fsnotify_event;
struct inode;
struct seq_file;
struct user_struct;
struct vfsmount;

struct fsnotify_ops {
    int (*handle_event)(struct fsnotify_group *group, struct inode *inode,
                        struct fsnotify_mark *inode_mark, struct fsnotify_mark *mount_mark,
                        u32 mask, void *data, int data_kind, const unsigned char *name, u32 cookie);
    void (*free_group_priv)(struct fsnotify_group *group);
    void (*freeing_mark)(struct fsnotify_mark *mark, struct fsnotify_group *group);
    void (*free_event)(struct fsnotify_event *event);
};

struct fsnotify_event {
    struct list_head list; // in the group's queue; points to itself while not queued
    struct inode *inode;
    u32 mask;
};

struct fsnotify_group {
    atomic_t refcount;
    const struct fsnotify_ops *ops;
    struct mutex queue_mutex; // queue and queue_len
    struct list_head queue;
    wait_queue_head_t queue_waitq;
    unsigned int queue_len;
    unsigned int max_events;
    unsigned int priority;
    struct mutex mark_mutex; // marks, and every add or destroy of this group's marks
    atomic_t mark_count;
    struct list_head marks;
    struct fasync_struct *fasync_list;
    struct fsnotify_event *overflow_event;
    union {
        struct {
            spinlock_t idr_lock;
            struct idr idr;
            struct user_struct *user;
        } inotify_data;
        struct {
            unsigned int event_f_flags; // open flags of the descriptors handed out with events
            unsigned int max_marks;
            struct user_struct *user;
        } fanotify_data;
    };
};

struct fsnotify_mark {
    u32 mask;
    atomic_t refcount;
    struct fsnotify_group *group;
    struct list_head group_link;   // in group->marks; on the destroy list afterwards
    spinlock_t lock;               // mask, ignored_mask, flags, attachment
    struct hlist_node object_link; // in the object's sorted list, under its i_lock or root d_lock
    struct list_head free_link;
    union { // the object; cleared when detached
        void *object;
        struct inode *inode;
        struct vfsmount *mnt;
    };
    u32 ignored_mask;
    unsigned int flags;
    void (*free_mark)(struct fsnotify_mark *mark);
};

static inline void fsnotify_init_event(struct fsnotify_event *event, struct inode *inode, u32 mask)
{
    INIT_LIST_HEAD(&event->list);
    event->inode = inode;
    event->mask = mask;
}

__BEGIN_C
int fsnotify(struct inode *to_tell, u32 mask, void *data, int data_kind, const unsigned char *name,
             u32 cookie);
int __fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask);
u32 fsnotify_get_cookie(void);
void __fsnotify_inode_delete(struct inode *inode);
void __fsnotify_vfsmount_delete(struct vfsmount *mnt);
void fsnotify_unmount_inodes(struct super_block *sb);

struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops);
void fsnotify_get_group(struct fsnotify_group *group);
void fsnotify_put_group(struct fsnotify_group *group);
void fsnotify_destroy_group(struct fsnotify_group *group);
int fsnotify_fasync(int fd, struct file *file, int on);

int fsnotify_add_event(struct fsnotify_group *group, struct fsnotify_event *event,
                       int (*merge)(struct list_head *, struct fsnotify_event *));
bool fsnotify_notify_queue_is_empty(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group);
void fsnotify_remove_event(struct fsnotify_group *group, struct fsnotify_event *event);
void fsnotify_flush_notify(struct fsnotify_group *group);
ssize_t fsnotify_read_events(struct file *file, char *buf, size_t count,
                             struct fsnotify_event *(*get_one)(struct fsnotify_group *, size_t),
                             ssize_t (*copy)(struct fsnotify_group *, struct fsnotify_event *,
                                             char *));
void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event);

void fsnotify_init_mark(struct fsnotify_mark *mark, void (*free_mark)(struct fsnotify_mark *));
void fsnotify_get_mark(struct fsnotify_mark *mark);
void fsnotify_put_mark(struct fsnotify_mark *mark);
int fsnotify_add_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group,
                             struct inode *inode, struct vfsmount *mnt, int allow_dups);
int fsnotify_add_mark(struct fsnotify_mark *mark, struct fsnotify_group *group, struct inode *inode,
                      struct vfsmount *mnt, int allow_dups);
struct fsnotify_mark *fsnotify_find_inode_mark(struct fsnotify_group *group, struct inode *inode);
struct fsnotify_mark *fsnotify_find_vfsmount_mark(struct fsnotify_group *group,
                                                  struct vfsmount *mnt);
void fsnotify_recalc_vfsmount_mask(struct vfsmount *mnt);
void fsnotify_duplicate_mark(struct fsnotify_mark *nw, struct fsnotify_mark *old);
void fsnotify_clear_inode_marks_by_group(struct fsnotify_group *group);
void fsnotify_clear_vfsmount_marks_by_group(struct fsnotify_group *group);
void fsnotify_clear_marks_by_mount(struct vfsmount *mnt);
void show_mark_fhandle(struct seq_file *m, struct inode *inode);
void fanotify_show_fdinfo(struct seq_file *m, struct file *f);
void fsnotify_set_mark_mask_locked(struct fsnotify_mark *mark, u32 mask);
void fsnotify_set_mark_ignored_mask_locked(struct fsnotify_mark *mark, u32 mask);
void fsnotify_recalc_inode_mask(struct inode *inode);
void fsnotify_destroy_mark_locked(struct fsnotify_mark *mark, struct fsnotify_group *group);
void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
void fsnotify_clear_marks_by_group_flags(struct fsnotify_group *group, unsigned int flags);
void fsnotify_clear_marks_by_group(struct fsnotify_group *group);
void inotify_show_fdinfo(struct seq_file *m, struct file *f);
__END_C
