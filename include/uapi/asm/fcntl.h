/* Open flags and *at() flags of the MIPS o32 ABI. */
#pragma once

#define O_ACCMODE   0x0003
#define O_RDONLY    0x0000
#define O_WRONLY    0x0001
#define O_RDWR      0x0002
#define O_APPEND    0x0008
#define O_DSYNC     0x0010
#define O_NONBLOCK  0x0080
#define O_CREAT     0x0100
#define O_TRUNC     0x0200
#define O_EXCL      0x0400
#define O_NOCTTY    0x0800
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

#define AT_FDCWD            (-100)
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR        0x200
#define AT_SYMLINK_FOLLOW   0x400
#define AT_NO_AUTOMOUNT     0x800
#define AT_EMPTY_PATH       0x1000
#define AT_EACCESS          0x200

#define F_OK 0
#define X_OK 1
#define W_OK 2
#define R_OK 4
