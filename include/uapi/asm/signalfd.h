/* signalfd's flags and the record a read returns. */
#ifndef _UAPI_ASM_SIGNALFD_H
#define _UAPI_ASM_SIGNALFD_H

#include <uapi/asm/types.h>
#include <uapi/asm/fcntl.h>

#define SFD_NONBLOCK O_NONBLOCK
#define SFD_CLOEXEC  O_CLOEXEC

#ifndef __ASSEMBLY__
__uapi_begin

/* 128 bytes; the fields a signal's class does not use are 0. */
struct signalfd_siginfo {
    __u32 ssi_signo;
    __s32 ssi_errno;
    __s32 ssi_code;
    __u32 ssi_pid;
    __u32 ssi_uid;
    __s32 ssi_fd;
    __u32 ssi_tid;
    __u32 ssi_band;
    __u32 ssi_overrun;
    __u32 ssi_trapno;
    __s32 ssi_status;
    __s32 ssi_int;
    __u64 ssi_ptr;
    __u64 ssi_utime;
    __u64 ssi_stime;
    __u64 ssi_addr;
    __u16 ssi_addr_lsb;
    __u8 __pad[46];
};
__uapi_size(struct signalfd_siginfo, 128);
__uapi_off(struct signalfd_siginfo, ssi_status, 40);
__uapi_off(struct signalfd_siginfo, ssi_ptr, 48);
__uapi_off(struct signalfd_siginfo, ssi_addr, 72);
__uapi_off(struct signalfd_siginfo, ssi_addr_lsb, 80);

__uapi_end
#endif

#endif
