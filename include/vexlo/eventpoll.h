/* epoll: what the file layer needs of it. */
#pragma once

#include <uapi/asm/epoll.h>
#include <uapi/asm/signal.h>
#include <vexlo/compiler.h>
#include <vexlo/fs.h>
#include <vexlo/list.h>

__BEGIN_C
void eventpoll_release_file(struct file *file);
long sys_epoll_create1(int flags);
long sys_epoll_create(int size);
long sys_epoll_ctl(int epfd, int op, int fd, struct epoll_event *event);
long sys_epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout);
long sys_epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout, const sigset_t *sigmask,
                     size_t sigsetsize);
__END_C

/* A file that some epoll instance watches takes its items with it on its
 * final release. Nobody can add items any more at that point, so the
 * unlocked test only skips the common case. */
static inline void eventpoll_release(struct file *file)
{
    if (likely(list_empty(&file->f_ep_links)))
        return;
    eventpoll_release_file(file);
}
