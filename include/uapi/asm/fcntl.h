/* Open flags, fcntl commands and the *at calls' flags (o32 values). */
#ifndef _UAPI_ASM_FCNTL_H
#define _UAPI_ASM_FCNTL_H

#include <uapi/asm/types.h>

#define O_ACCMODE   0x3
#define O_RDONLY    0x0
#define O_WRONLY    0x1
#define O_RDWR      0x2
#define O_APPEND    0x8
#define O_DSYNC     0x10
#define O_NONBLOCK  0x80
#define O_CREAT     0x100
#define O_TRUNC     0x200
#define O_EXCL      0x400
#define O_NOCTTY    0x800
#define FASYNC      0x1000
#define O_LARGEFILE 0x2000
#define __O_SYNC    0x4000
#define O_SYNC      (__O_SYNC | O_DSYNC)
#define O_DIRECT    0x8000
#define O_DIRECTORY 0x10000
#define O_NOFOLLOW  0x20000
#define O_NOATIME   0x40000
#define O_CLOEXEC   0x80000
#define O_PATH      0x200000
#define __O_TMPFILE 0x400000
#define O_TMPFILE   (__O_TMPFILE | O_DIRECTORY)
#define O_NDELAY    O_NONBLOCK

#define F_DUPFD         0
#define F_GETFD         1
#define F_SETFD         2
#define F_GETFL         3
#define F_SETFL         4
#define F_SETLK         6
#define F_SETLKW        7
#define F_SETSIG        10
#define F_GETSIG        11
#define F_GETLK         14
#define F_SETOWN_EX     15
#define F_GETOWN_EX     16
#define F_GETOWN        23
#define F_SETOWN        24
#define F_GETLK64       33
#define F_SETLK64       34
#define F_SETLKW64      35
#define F_OFD_GETLK     36
#define F_OFD_SETLK     37
#define F_OFD_SETLKW    38
#define F_SETLEASE      1024
#define F_GETLEASE      1025
#define F_NOTIFY        1026
#define F_DUPFD_CLOEXEC 1030
#define F_SETPIPE_SZ    1031
#define F_GETPIPE_SZ    1032
#define F_ADD_SEALS     1033
#define F_GET_SEALS     1034

#define FD_CLOEXEC 1

/* Record locks (l_type) and flock(2) commands. */
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2
#define LOCK_SH    1
#define LOCK_EX    2
#define LOCK_NB    4
#define LOCK_UN    8
#define LOCK_MAND  0x20
#define LOCK_READ  0x40
#define LOCK_WRITE 0x80

#define F_OWNER_TID  0
#define F_OWNER_PID  1
#define F_OWNER_PGRP 2

#define AT_FDCWD            (-100)
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR        0x200
#define AT_SYMLINK_FOLLOW   0x400
#define AT_NO_AUTOMOUNT     0x800
#define AT_EMPTY_PATH       0x1000
#define AT_EACCESS          0x200

/* access and faccessat modes. */
#define F_OK 0
#define X_OK 1
#define W_OK 2
#define R_OK 4

#define RENAME_NOREPLACE (1 << 0)
#define RENAME_EXCHANGE  (1 << 1)
#define RENAME_WHITEOUT  (1 << 2)

/* splice, tee and vmsplice flags. */
#define SPLICE_F_MOVE     1
#define SPLICE_F_NONBLOCK 2
#define SPLICE_F_MORE     4
#define SPLICE_F_GIFT     8

#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

#ifndef __ASSEMBLY__
__uapi_begin

/* fcntl F_GETLK, F_SETLK, F_SETLKW (36 bytes). */
struct flock {
    __s16 l_type;
    __s16 l_whence;
    __s32 l_start;
    __s32 l_len;
    __s32 l_sysid; /* never read or written by the kernel */
    __s32 l_pid;
    __s32 l_pad[4];
};
__uapi_size(struct flock, 36);
__uapi_off(struct flock, l_pid, 16);

/* fcntl64 F_GETLK64, F_SETLK64, F_SETLKW64 (32 bytes). */
struct flock64 {
    __s16 l_type;
    __s16 l_whence;
    __s64 l_start;
    __s64 l_len;
    __s32 l_pid;
};
__uapi_size(struct flock64, 32);
__uapi_off(struct flock64, l_start, 8);
__uapi_off(struct flock64, l_pid, 24);

struct f_owner_ex {
    __s32 type;
    __s32 pid;
};
__uapi_size(struct f_owner_ex, 8);

__uapi_end
#endif

#endif
