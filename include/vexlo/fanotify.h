/* fanotify: listeners told of events on open files, each record with a
 * descriptor for the file and the process that caused it. */
#pragma once

#include <vexlo/fs.h>
#include <vexlo/fsnotify_backend.h>

struct pid;
struct kmem_cache;

/* The event bits a record may carry to user space. */
#define FANOTIFY_OUTGOING_EVENTS 0x0003403bu

struct fanotify_event_info {
    struct fsnotify_event fse;
    struct path path;  // mount and dentry with references; empty in the overflow record
    struct pid *tgid;  // the process that caused the event, with a reference
};

static inline struct fanotify_event_info *FANOTIFY_E(struct fsnotify_event *fse)
{
    return container_of(fse, struct fanotify_event_info, fse);
}

__BEGIN_C
extern const struct fsnotify_ops fanotify_fsnotify_ops;
extern struct kmem_cache *fanotify_event_cachep;
struct fanotify_event_info *fanotify_alloc_event(struct inode *inode, u32 mask,
                                                 const struct path *path);
long sys_fanotify_init(unsigned int flags, unsigned int event_f_flags);
long sys_fanotify_mark(int fanotify_fd, unsigned int flags, u64 mask, int dfd,
                       const char *pathname);
__END_C
