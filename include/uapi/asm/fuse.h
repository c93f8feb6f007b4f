/* The user-space file-system protocol spoken over /dev/fuse: the request
 * and reply headers, the operation numbers, and every record a request or
 * reply carries. Little-endian, naturally aligned, no implicit padding. */
#ifndef _UAPI_ASM_FUSE_H
#define _UAPI_ASM_FUSE_H

#include <uapi/asm/types.h>

#define FUSE_KERNEL_VERSION 7
#define FUSE_KERNEL_MINOR_VERSION 23
#define FUSE_ROOT_ID 1
#define FUSE_MIN_READ_BUFFER 8192

enum fuse_opcode {
    FUSE_OP_LOOKUP = 1,
    FUSE_OP_FORGET = 2,
    FUSE_OP_GETATTR = 3,
    FUSE_OP_SETATTR = 4,
    FUSE_OP_READLINK = 5,
    FUSE_OP_SYMLINK = 6,
    FUSE_OP_MKNOD = 8,
    FUSE_OP_MKDIR = 9,
    FUSE_OP_UNLINK = 10,
    FUSE_OP_RMDIR = 11,
    FUSE_OP_RENAME = 12,
    FUSE_OP_LINK = 13,
    FUSE_OP_OPEN = 14,
    FUSE_OP_READ = 15,
    FUSE_OP_WRITE = 16,
    FUSE_OP_STATFS = 17,
    FUSE_OP_RELEASE = 18,
    FUSE_OP_FSYNC = 20,
    FUSE_OP_SETXATTR = 21,
    FUSE_OP_GETXATTR = 22,
    FUSE_OP_LISTXATTR = 23,
    FUSE_OP_REMOVEXATTR = 24,
    FUSE_OP_FLUSH = 25,
    FUSE_OP_INIT = 26,
    FUSE_OP_OPENDIR = 27,
    FUSE_OP_READDIR = 28,
    FUSE_OP_RELEASEDIR = 29,
    FUSE_OP_FSYNCDIR = 30,
    FUSE_OP_GETLK = 31,
    FUSE_OP_SETLK = 32,
    FUSE_OP_SETLKW = 33,
    FUSE_OP_ACCESS = 34,
    FUSE_OP_CREATE = 35,
    FUSE_OP_INTERRUPT = 36,
    FUSE_OP_BMAP = 37,
    FUSE_OP_DESTROY = 38,
    FUSE_OP_IOCTL = 39,
    FUSE_OP_POLL = 40,
    FUSE_OP_NOTIFY_REPLY = 41,
    FUSE_OP_BATCH_FORGET = 42,
    FUSE_OP_FALLOCATE = 43,
    FUSE_OP_READDIRPLUS = 44,
    FUSE_OP_RENAME2 = 45,
};

/* Notification codes, carried in the error field of a header whose unique
 * is 0. */
enum fuse_notice_code {
    FUSE_NOTICE_POLL = 1,
    FUSE_NOTICE_INVAL_INODE = 2,
    FUSE_NOTICE_INVAL_ENTRY = 3,
    FUSE_NOTICE_STORE = 4,
    FUSE_NOTICE_RETRIEVE = 5,
    FUSE_NOTICE_DELETE = 6,
};

/* INIT feature flags */
#define INIT_ASYNC_READ 1
#define INIT_POSIX_LOCKS 2
#define INIT_FILE_OPS 4
#define INIT_ATOMIC_O_TRUNC 8
#define INIT_EXPORT_SUPPORT 16
#define INIT_BIG_WRITES 32
#define INIT_DONT_MASK 64
#define INIT_SPLICE_WRITE 128
#define INIT_SPLICE_MOVE 256
#define INIT_SPLICE_READ 512
#define INIT_FLOCK_LOCKS 1024
#define INIT_HAS_IOCTL_DIR 2048
#define INIT_AUTO_INVAL_DATA 4096
#define INIT_DO_READDIRPLUS 8192
#define INIT_READDIRPLUS_AUTO 16384
#define INIT_ASYNC_DIO 32768
#define INIT_WRITEBACK_CACHE 65536
#define INIT_NO_OPEN_SUPPORT 131072

/* setattr valid bits */
#define SETATTR_MODE 1
#define SETATTR_UID 2
#define SETATTR_GID 4
#define SETATTR_SIZE 8
#define SETATTR_ATIME 16
#define SETATTR_MTIME 32
#define SETATTR_FH 64
#define SETATTR_ATIME_NOW 128
#define SETATTR_MTIME_NOW 256
#define SETATTR_LOCKOWNER 512
#define SETATTR_CTIME 1024

/* open reply flags */
#define OPEN_DIRECT_IO 1
#define OPEN_KEEP_CACHE 2
#define OPEN_NONSEEKABLE 4

#define RELEASE_FLOCK_UNLOCK 2
#define GETATTR_FH 1
#define LK_FLOCK 1
#define WRITE_CACHE 1
#define WRITE_LOCKOWNER 2
#define READ_LOCKOWNER 2
#define FSYNC_FDATASYNC 1

/* ioctl flags */
#define IOCTL_COMPAT 1
#define IOCTL_UNRESTRICTED 2
#define IOCTL_RETRY 4
#define IOCTL_32BIT 8
#define IOCTL_DIR 16
#define IOCTL_MAX_IOV 256

#define POLL_SCHEDULE_NOTIFY 1

#ifndef __ASSEMBLY__
__uapi_begin

struct fuse_request_header {
    __u32 length;
    __u32 opcode;
    __u64 unique;
    __u64 node_id;
    __u32 uid;
    __u32 gid;
    __u32 pid;
    __u32 padding;
};
__uapi_size(struct fuse_request_header, 40);
__uapi_off(struct fuse_request_header, unique, 8);
__uapi_off(struct fuse_request_header, node_id, 16);
__uapi_off(struct fuse_request_header, pid, 32);

struct fuse_reply_header {
    __u32 length;
    __s32 error;
    __u64 unique;
};
__uapi_size(struct fuse_reply_header, 16);
__uapi_off(struct fuse_reply_header, unique, 8);

struct fuse_attr_record {
    __u64 ino;
    __u64 size;
    __u64 blocks;
    __u64 atime;
    __u64 mtime;
    __u64 ctime;
    __u32 atimensec;
    __u32 mtimensec;
    __u32 ctimensec;
    __u32 mode;
    __u32 nlink;
    __u32 uid;
    __u32 gid;
    __u32 rdev;
    __u32 blksize;
    __u32 padding;
};
__uapi_size(struct fuse_attr_record, 88);
__uapi_off(struct fuse_attr_record, atimensec, 48);
__uapi_off(struct fuse_attr_record, mode, 60);
__uapi_off(struct fuse_attr_record, rdev, 76);

struct fuse_entry_reply {
    __u64 nodeid;
    __u64 generation;
    __u64 entry_valid;
    __u64 attr_valid;
    __u32 entry_valid_nsec;
    __u32 attr_valid_nsec;
    struct fuse_attr_record attr;
};
__uapi_size(struct fuse_entry_reply, 128);
__uapi_off(struct fuse_entry_reply, attr, 40);

struct fuse_attr_reply {
    __u64 attr_valid;
    __u32 attr_valid_nsec;
    __u32 dummy;
    struct fuse_attr_record attr;
};
__uapi_size(struct fuse_attr_reply, 104);
__uapi_off(struct fuse_attr_reply, attr, 16);

struct fuse_getattr_request {
    __u32 getattr_flags;
    __u32 dummy;
    __u64 fh;
};
__uapi_size(struct fuse_getattr_request, 16);

struct fuse_setattr_request {
    __u32 valid;
    __u32 padding;
    __u64 fh;
    __u64 size;
    __u64 lock_owner;
    __u64 atime;
    __u64 mtime;
    __u64 ctime;
    __u32 atimensec;
    __u32 mtimensec;
    __u32 ctimensec;
    __u32 mode;
    __u32 unused4;
    __u32 uid;
    __u32 gid;
    __u32 unused5;
};
__uapi_size(struct fuse_setattr_request, 88);
__uapi_off(struct fuse_setattr_request, atimensec, 56);
__uapi_off(struct fuse_setattr_request, mode, 68);
__uapi_off(struct fuse_setattr_request, uid, 76);

struct fuse_mknod_request {
    __u32 mode;
    __u32 rdev;
    __u32 umask;
    __u32 padding;
};
__uapi_size(struct fuse_mknod_request, 16);

struct fuse_mkdir_request {
    __u32 mode;
    __u32 umask;
};
__uapi_size(struct fuse_mkdir_request, 8);

struct fuse_create_request {
    __u32 flags;
    __u32 mode;
    __u32 umask;
    __u32 padding;
};
__uapi_size(struct fuse_create_request, 16);

struct fuse_rename_request {
    __u64 newdir;
};
__uapi_size(struct fuse_rename_request, 8);

struct fuse_rename2_request {
    __u64 newdir;
    __u32 flags;
    __u32 padding;
};
__uapi_size(struct fuse_rename2_request, 16);

struct fuse_link_request {
    __u64 oldnodeid;
};
__uapi_size(struct fuse_link_request, 8);

struct fuse_access_request {
    __u32 mask;
    __u32 padding;
};
__uapi_size(struct fuse_access_request, 8);

struct fuse_getxattr_request {
    __u32 size;
    __u32 padding;
};
__uapi_size(struct fuse_getxattr_request, 8);

struct fuse_getxattr_reply {
    __u32 size;
    __u32 padding;
};
__uapi_size(struct fuse_getxattr_reply, 8);

struct fuse_setxattr_request {
    __u32 size;
    __u32 flags;
};
__uapi_size(struct fuse_setxattr_request, 8);

struct fuse_dirent {
    __u64 ino;
    __u64 off;
    __u32 namelen;
    __u32 type;
    char name[];
};
__uapi_size(struct fuse_dirent, 24);
__uapi_off(struct fuse_dirent, name, 24);
#define FUSE_NAME_OFFSET 24
#define FUSE_DIRENT_ALIGN(x) (((x) + 7) & ~7u)
#define FUSE_DIRENT_SIZE(namelen) FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + (namelen))

struct fuse_direntplus {
    struct fuse_entry_reply entry_out;
    struct fuse_dirent dirent;
};
__uapi_size(struct fuse_direntplus, 152);
#define FUSE_NAME_OFFSET_DIRENTPLUS 152
#define FUSE_DIRENTPLUS_SIZE(namelen) FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET_DIRENTPLUS + (namelen))

struct fuse_init_request {
    __u32 major;
    __u32 minor;
    __u32 max_readahead;
    __u32 flags;
};
__uapi_size(struct fuse_init_request, 16);

struct fuse_init_reply {
    __u32 major;
    __u32 minor;
    __u32 max_readahead;
    __u32 flags;
    __u16 max_background;
    __u16 congestion_threshold;
    __u32 max_write;
    __u32 time_gran;
    __u32 unused[9];
};
__uapi_size(struct fuse_init_reply, 64);
__uapi_off(struct fuse_init_reply, max_background, 16);
__uapi_off(struct fuse_init_reply, max_write, 20);
__uapi_off(struct fuse_init_reply, time_gran, 24);

struct fuse_statfs_reply {
    __u64 blocks;
    __u64 bfree;
    __u64 bavail;
    __u64 files;
    __u64 ffree;
    __u32 bsize;
    __u32 namelen;
    __u32 frsize;
    __u32 padding;
    __u32 spare[6];
};
__uapi_size(struct fuse_statfs_reply, 80);
__uapi_off(struct fuse_statfs_reply, bsize, 40);
__uapi_off(struct fuse_statfs_reply, frsize, 48);

struct fuse_open_request {
    __u32 flags;
    __u32 unused;
};
__uapi_size(struct fuse_open_request, 8);

struct fuse_open_reply {
    __u64 fh;
    __u32 open_flags;
    __u32 padding;
};
__uapi_size(struct fuse_open_reply, 16);

struct fuse_release_request {
    __u64 fh;
    __u32 flags;
    __u32 release_flags;
    __u64 lock_owner;
};
__uapi_size(struct fuse_release_request, 24);

struct fuse_flush_request {
    __u64 fh;
    __u32 unused;
    __u32 padding;
    __u64 lock_owner;
};
__uapi_size(struct fuse_flush_request, 24);

struct fuse_fsync_request {
    __u64 fh;
    __u32 fsync_flags;
    __u32 padding;
};
__uapi_size(struct fuse_fsync_request, 16);

struct fuse_read_request {
    __u64 fh;
    __u64 offset;
    __u32 size;
    __u32 read_flags;
    __u64 lock_owner;
    __u32 flags;
    __u32 padding;
};
__uapi_size(struct fuse_read_request, 40);
__uapi_off(struct fuse_read_request, lock_owner, 24);

struct fuse_write_request {
    __u64 fh;
    __u64 offset;
    __u32 size;
    __u32 write_flags;
    __u64 lock_owner;
    __u32 flags;
    __u32 padding;
};
__uapi_size(struct fuse_write_request, 40);
#define FUSE_COMPAT_WRITE_REQUEST_SIZE 24

struct fuse_write_reply {
    __u32 size;
    __u32 padding;
};
__uapi_size(struct fuse_write_reply, 8);

struct fuse_lock_record {
    __u64 start;
    __u64 end;
    __u32 type;
    __u32 pid;
};
__uapi_size(struct fuse_lock_record, 24);

struct fuse_lk_request {
    __u64 fh;
    __u64 owner;
    struct fuse_lock_record lk;
    __u32 lk_flags;
    __u32 padding;
};
__uapi_size(struct fuse_lk_request, 48);
__uapi_off(struct fuse_lk_request, lk, 16);
__uapi_off(struct fuse_lk_request, lk_flags, 40);

struct fuse_lk_reply {
    struct fuse_lock_record lk;
};
__uapi_size(struct fuse_lk_reply, 24);

struct fuse_bmap_request {
    __u64 block;
    __u32 blocksize;
    __u32 padding;
};
__uapi_size(struct fuse_bmap_request, 16);

struct fuse_bmap_reply {
    __u64 block;
};
__uapi_size(struct fuse_bmap_reply, 8);

struct fuse_ioctl_request {
    __u64 fh;
    __u32 flags;
    __u32 cmd;
    __u64 arg;
    __u32 in_size;
    __u32 out_size;
};
__uapi_size(struct fuse_ioctl_request, 32);
__uapi_off(struct fuse_ioctl_request, arg, 16);

struct fuse_ioctl_buffer {
    __u64 base;
    __u64 len;
};
__uapi_size(struct fuse_ioctl_buffer, 16);

struct fuse_ioctl_reply {
    __s32 result;
    __u32 flags;
    __u32 in_iovs;
    __u32 out_iovs;
};
__uapi_size(struct fuse_ioctl_reply, 16);

struct fuse_poll_request {
    __u64 fh;
    __u64 kh;
    __u32 flags;
    __u32 events;
};
__uapi_size(struct fuse_poll_request, 24);

struct fuse_poll_reply {
    __u32 revents;
    __u32 padding;
};
__uapi_size(struct fuse_poll_reply, 8);

struct fuse_fallocate_request {
    __u64 fh;
    __u64 offset;
    __u64 length;
    __u32 mode;
    __u32 padding;
};
__uapi_size(struct fuse_fallocate_request, 32);

struct fuse_forget_record {
    __u64 nlookup;
};
__uapi_size(struct fuse_forget_record, 8);

struct fuse_batch_forget_record {
    __u32 count;
    __u32 dummy;
};
__uapi_size(struct fuse_batch_forget_record, 8);

struct fuse_forget_entry {
    __u64 node_id;
    __u64 nlookup;
};
__uapi_size(struct fuse_forget_entry, 16);

struct fuse_interrupt_record {
    __u64 unique;
};
__uapi_size(struct fuse_interrupt_record, 8);

struct fuse_poll_wakeup_notice {
    __u64 kh;
};
__uapi_size(struct fuse_poll_wakeup_notice, 8);

struct fuse_inval_inode_notice {
    __u64 node_id;
    __s64 offset;
    __s64 length;
};
__uapi_size(struct fuse_inval_inode_notice, 24);

struct fuse_inval_entry_notice {
    __u64 parent;
    __u32 namelen;
    __u32 padding;
};
__uapi_size(struct fuse_inval_entry_notice, 16);

struct fuse_delete_notice {
    __u64 parent;
    __u64 child;
    __u32 namelen;
    __u32 padding;
};
__uapi_size(struct fuse_delete_notice, 24);

struct fuse_store_notice {
    __u64 node_id;
    __u64 offset;
    __u32 size;
    __u32 padding;
};
__uapi_size(struct fuse_store_notice, 24);

struct fuse_retrieve_notice {
    __u64 notify_unique;
    __u64 node_id;
    __u64 offset;
    __u32 size;
    __u32 padding;
};
__uapi_size(struct fuse_retrieve_notice, 32);

struct fuse_retrieve_reply_record {
    __u64 dummy1;
    __u64 offset;
    __u32 size;
    __u32 dummy2;
    __u64 dummy3;
    __u64 dummy4;
};
__uapi_size(struct fuse_retrieve_reply_record, 40);
__uapi_off(struct fuse_retrieve_reply_record, size, 16);

__uapi_end
#endif

#endif
