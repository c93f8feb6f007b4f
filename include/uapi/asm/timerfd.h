/* timerfd's creation and setting flags. */
#ifndef _UAPI_ASM_TIMERFD_H
#define _UAPI_ASM_TIMERFD_H

#include <uapi/asm/fcntl.h>

#define TFD_TIMER_ABSTIME       0x1 /* the expiry is an absolute time */
#define TFD_TIMER_CANCEL_ON_SET 0x2 /* wake and fail reads when the wall clock is set */
#define TFD_NONBLOCK            O_NONBLOCK
#define TFD_CLOEXEC             O_CLOEXEC

#define CLOCK_REALTIME_ALARM  8
#define CLOCK_BOOTTIME_ALARM  9

#endif
