/* Asynchronous I/O: the control block a process submits, the completion
 * event it reaps and the header of the completion ring mapped into it. */
#ifndef _UAPI_ASM_AIO_ABI_H
#define _UAPI_ASM_AIO_ABI_H

#include <uapi/asm/types.h>

#define IOCB_CMD_PREAD   0
#define IOCB_CMD_PWRITE  1
#define IOCB_CMD_FSYNC   2
#define IOCB_CMD_FDSYNC  3
#define IOCB_CMD_NOOP    6
#define IOCB_CMD_PREADV  7
#define IOCB_CMD_PWRITEV 8

#define IOCB_FLAG_RESFD 1 /* signal aio_resfd at completion */

#define AIO_RING_MAGIC 0xa10a10a1u
#define AIO_RING_COMPAT_FEATURES 1
#define AIO_RING_INCOMPAT_FEATURES 0

#ifndef __ASSEMBLY__
__uapi_begin

typedef __u32 aio_context_t; /* the ring's user address */

struct io_event {
    __u64 data;
    __u64 obj;
    __s64 res;
    __s64 res2;
};
__uapi_size(struct io_event, 32);
__uapi_off(struct io_event, res, 16);

struct iocb {
    __u64 aio_data;
    __u32 aio_key;
    __u32 aio_reserved1;
    __u16 aio_lio_opcode;
    __s16 aio_reqprio;
    __u32 aio_fildes;
    __u64 aio_buf;
    __u64 aio_nbytes;
    __s64 aio_offset;
    __u64 aio_reserved2;
    __u32 aio_flags;
    __u32 aio_resfd;
};
__uapi_size(struct iocb, 64);
__uapi_off(struct iocb, aio_lio_opcode, 16);
__uapi_off(struct iocb, aio_fildes, 20);
__uapi_off(struct iocb, aio_buf, 24);
__uapi_off(struct iocb, aio_offset, 40);
__uapi_off(struct iocb, aio_flags, 56);
__uapi_off(struct iocb, aio_resfd, 60);

struct aio_ring {
    __u32 id;
    __u32 nr;
    __u32 head;
    __u32 tail;
    __u32 magic;
    __u32 compat_features;
    __u32 incompat_features;
    __u32 header_length;
};
__uapi_size(struct aio_ring, 32);
__uapi_off(struct aio_ring, tail, 12);

__uapi_end
#endif

#endif
