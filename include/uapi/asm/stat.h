/* File attributes as the stat and statfs calls return them (o32 layouts). */
#ifndef _UAPI_ASM_STAT_H
#define _UAPI_ASM_STAT_H

#include <uapi/asm/types.h>

/* File type and permission bits of st_mode. */
#define S_IFMT   0170000
#define S_IFSOCK 0140000
#define S_IFLNK  0120000
#define S_IFREG  0100000
#define S_IFBLK  0060000
#define S_IFDIR  0040000
#define S_IFCHR  0020000
#define S_IFIFO  0010000
#define S_ISUID  0004000
#define S_ISGID  0002000
#define S_ISVTX  0001000
#define S_IRWXU  00700
#define S_IRUSR  00400
#define S_IWUSR  00200
#define S_IXUSR  00100
#define S_IRWXG  00070
#define S_IRGRP  00040
#define S_IWGRP  00020
#define S_IXGRP  00010
#define S_IRWXO  00007
#define S_IROTH  00004
#define S_IWOTH  00002
#define S_IXOTH  00001
#define S_ISLNK(m)  (((m) & S_IFMT) == S_IFLNK)
#define S_ISREG(m)  (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m)  (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m)  (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m)  (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

/* Time markers in the nanoseconds of a utimensat request. */
#define UTIME_NOW  0x3fffffff
#define UTIME_OMIT 0x3ffffffe

/* Device numbers in user records. The old encoding (16 bits) holds only
 * majors and minors below 256; the new one (32 bits) keeps the low minor byte
 * in bits 0-7, the major in bits 8-19 and the rest of the minor above. */
#define uapi_old_encode_dev(major, minor) ((((major) & 0xff) << 8) | ((minor) & 0xff))
#define uapi_new_encode_dev(major, minor) \
    (((minor) & 0xffu) | (((major) & 0xfffu) << 8) | (((minor) & ~0xffu) << 12))
#define uapi_new_decode_major(dev) (((dev) >> 8) & 0xfffu)
#define uapi_new_decode_minor(dev) (((dev) & 0xffu) | (((dev) >> 12) & 0xfff00u))

#ifndef __ASSEMBLY__
__uapi_begin

/* newstat, newlstat, newfstat: 144 bytes, padding zero. */
struct stat {
    __u32 st_dev; /* old encoding */
    __u32 st_pad1[3];
    __u32 st_ino;
    __u32 st_mode;
    __u32 st_nlink;
    __u32 st_uid;
    __u32 st_gid;
    __u32 st_rdev; /* old encoding */
    __u32 st_pad2[2];
    __s32 st_size;
    __u32 st_pad3;
    __s32 st_atime;
    __s32 st_atime_nsec;
    __s32 st_mtime;
    __s32 st_mtime_nsec;
    __s32 st_ctime;
    __s32 st_ctime_nsec;
    __u32 st_blksize;
    __u32 st_blocks;
    __u32 st_pad4[14];
};
__uapi_size(struct stat, 144);
__uapi_off(struct stat, st_ino, 16);
__uapi_off(struct stat, st_rdev, 36);
__uapi_off(struct stat, st_size, 48);
__uapi_off(struct stat, st_atime, 56);
__uapi_off(struct stat, st_blksize, 80);
__uapi_off(struct stat, st_pad4, 88);

/* stat64, lstat64, fstat64, fstatat64: 104 bytes, padding zero. */
struct stat64 {
    __u32 st_dev; /* new encoding */
    __u32 st_pad0[3];
    __u64 st_ino;
    __u32 st_mode;
    __u32 st_nlink;
    __u32 st_uid;
    __u32 st_gid;
    __u32 st_rdev; /* new encoding */
    __u32 st_pad1[3];
    __s64 st_size;
    __s32 st_atime;
    __s32 st_atime_nsec;
    __s32 st_mtime;
    __s32 st_mtime_nsec;
    __s32 st_ctime;
    __s32 st_ctime_nsec;
    __u32 st_blksize;
    __u32 st_pad2;
    __u64 st_blocks;
};
__uapi_size(struct stat64, 104);
__uapi_off(struct stat64, st_ino, 16);
__uapi_off(struct stat64, st_mode, 24);
__uapi_off(struct stat64, st_rdev, 40);
__uapi_off(struct stat64, st_size, 56);
__uapi_off(struct stat64, st_atime, 64);
__uapi_off(struct stat64, st_mtime, 72);
__uapi_off(struct stat64, st_ctime, 80);
__uapi_off(struct stat64, st_blksize, 88);
__uapi_off(struct stat64, st_blocks, 96);

/* statfs, fstatfs: 68 bytes. */
struct statfs {
    __u32 f_type;
    __u32 f_bsize;
    __u32 f_frsize;
    __u32 f_blocks;
    __u32 f_bfree;
    __u32 f_files;
    __u32 f_ffree;
    __u32 f_bavail;
    __u32 f_fsid[2];
    __u32 f_namelen;
    __u32 f_flags;
    __u32 f_spare[5];
};
__uapi_size(struct statfs, 68);
__uapi_off(struct statfs, f_bavail, 28);
__uapi_off(struct statfs, f_namelen, 40);

/* statfs64, fstatfs64: 96 bytes, every unlisted byte zero. */
struct statfs64 {
    __u32 f_type;
    __u32 f_bsize;
    __u32 f_frsize;
    __u32 f_pad;
    __u64 f_blocks;
    __u64 f_bfree;
    __u64 f_files;
    __u64 f_ffree;
    __u64 f_bavail;
    __u32 f_fsid[2];
    __u32 f_namelen;
    __u32 f_flags;
    __u32 f_spare[6];
};
__uapi_size(struct statfs64, 96);
__uapi_off(struct statfs64, f_blocks, 16);
__uapi_off(struct statfs64, f_fsid, 56);
__uapi_off(struct statfs64, f_flags, 68);

/* ustat: 20 bytes. */
struct ustat {
    __u32 f_tfree;  /* low word of the free blocks */
    __u32 f_tinode; /* low word of the free inodes */
    char f_fname[6];
    char f_fpack[6];
};
__uapi_size(struct ustat, 20);
__uapi_off(struct ustat, f_fpack, 14);

__uapi_end
#endif /* __ASSEMBLY__ */

#endif
