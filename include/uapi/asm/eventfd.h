/* eventfd's creation flags. */
#ifndef _UAPI_ASM_EVENTFD_H
#define _UAPI_ASM_EVENTFD_H

#include <uapi/asm/fcntl.h>

#define EFD_SEMAPHORE 0x1 /* a read takes 1 and decrements */
#define EFD_NONBLOCK  O_NONBLOCK
#define EFD_CLOEXEC   O_CLOEXEC

#endif
