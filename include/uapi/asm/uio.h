/* I/O vectors of readv, writev, vmsplice and friends. */
#ifndef _UAPI_ASM_UIO_H
#define _UAPI_ASM_UIO_H

#include <uapi/asm/types.h>

#define UIO_MAXIOV 1024

#ifndef __ASSEMBLY__
__uapi_begin

struct iovec {
    void *iov_base;
    __SIZE_TYPE__ iov_len;
};
__uapi_ptr_check(sizeof(struct iovec) == 8);

__uapi_end
#endif

#endif
