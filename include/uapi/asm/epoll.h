/* epoll's user record and values. */
#ifndef _UAPI_ASM_EPOLL_H
#define _UAPI_ASM_EPOLL_H

#include <uapi/asm/types.h>
#include <uapi/asm/poll.h>

#define EPOLL_FLAG_WAKEUP  0x20000000u
#define EPOLL_FLAG_ONESHOT 0x40000000u
#define EPOLL_FLAG_EDGE    0x80000000u
#define EPOLL_PRIVATE_BITS 0xe0000000u

#define EPOLL_OP_ADD 1
#define EPOLL_OP_DEL 2
#define EPOLL_OP_MOD 3

#define EPOLL_CLOEXEC 0x80000 /* the only flag of epoll_create1 */

#ifndef __ASSEMBLY__
__uapi_begin

/* 16 bytes on this processor: the 64-bit data word keeps its natural
 * alignment, so the record is not packed. */
struct epoll_event {
    __u32 events;
    __u32 pad; /* copied in and kept, never interpreted */
    __u64 data;
};
__uapi_size(struct epoll_event, 16);
__uapi_off(struct epoll_event, data, 8);

__uapi_end
#endif

#endif
