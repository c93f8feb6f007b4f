/* poll and select: event bits and records. */
#ifndef _UAPI_ASM_POLL_H
#define _UAPI_ASM_POLL_H

#include <uapi/asm/types.h>

#define POLLIN     0x0001
#define POLLPRI    0x0002
#define POLLOUT    0x0004
#define POLLERR    0x0008
#define POLLHUP    0x0010
#define POLLNVAL   0x0020
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLWRNORM POLLOUT /* the same bit on this processor */
#define POLLWRBAND 0x0100
#define POLLMSG    0x0400

#define FD_SETSIZE 1024

#ifndef __ASSEMBLY__
__uapi_begin

struct pollfd {
    __s32 fd;
    __s16 events;
    __s16 revents; /* written back */
};
__uapi_size(struct pollfd, 8);

/* Descriptor d is bit d % 32 of word d / 32. */
typedef struct {
    __u32 fds_bits[FD_SETSIZE / 32];
} fd_set;

__uapi_end
#endif

#endif
