/* errno of the user library: the positive error number of the last failed
 * call. Programs are single-threaded, so one word does. */
#ifndef _ULIB_ERRNO_H
#define _ULIB_ERRNO_H

#include <uapi/asm/errno.h>

extern int errno;

#endif
