/* The automounter's protocol: the packets the kernel writes to the
 * daemon's pipe, the ioctls on an automount root, and the records of the
 * /dev/autofs control device. Little-endian, naturally aligned. */
#ifndef _UAPI_ASM_AUTO_FS_H
#define _UAPI_ASM_AUTO_FS_H

#include <uapi/asm/types.h>

#define AUTOFS_MIN_PROTO_VERSION 3
#define AUTOFS_MAX_PROTO_VERSION 5
#define AUTOFS_PROTO_SUBVERSION 2
#define AUTOFS_NAME_MAX 255
#define AUTOFS_SUPER_MAGIC 0x0187

/* Mount kinds. */
#define AUTOFS_TYPE_ANY 0
#define AUTOFS_TYPE_INDIRECT 1
#define AUTOFS_TYPE_DIRECT 2
#define AUTOFS_TYPE_OFFSET 4

/* Packet types. */
#define AUTOFS_PTYPE_MISSING 0
#define AUTOFS_PTYPE_EXPIRE 1
#define AUTOFS_PTYPE_EXPIRE_MULTI 2
#define AUTOFS_PTYPE_MISSING_INDIRECT 3
#define AUTOFS_PTYPE_EXPIRE_INDIRECT 4
#define AUTOFS_PTYPE_MISSING_DIRECT 5
#define AUTOFS_PTYPE_EXPIRE_DIRECT 6

/* Expiry options. */
#define AUTOFS_EXP_IMMEDIATE 1
#define AUTOFS_EXP_LEAVES 2

/* Root-directory ioctls: type 0x93, direction in the top three bits
 * (1 none, 2 read, 4 write), argument size in bits 16 to 28. */
#define AUTOFS_IOC_TYPE 0x93
#define AUTOFS_IOC_READY 0x20009360u
#define AUTOFS_IOC_FAIL 0x20009361u
#define AUTOFS_IOC_CATATONIC 0x20009362u
#define AUTOFS_IOC_PROTOVER 0x40049363u
#define AUTOFS_IOC_SETTIMEOUT 0xc0049364u
#define AUTOFS_IOC_EXPIRE 0x410c9365u
#define AUTOFS_IOC_EXPIRE_MULTI 0x80049366u
#define AUTOFS_IOC_PROTOSUBVER 0x40049367u
#define AUTOFS_IOC_ASKUMOUNT 0x40049370u

/* Control-device commands: 0x93 in bits 8 to 15, 0x71 + index below. */
#define AUTOFS_DEV_IOCTL_VERSION_MAJOR 1
#define AUTOFS_DEV_IOCTL_VERSION_MINOR 0
#define AUTOFS_DEV_IOCTL_CMD_BASE 0x71
enum {
    AUTOFS_DEV_IOCTL_VERSION_CMD,
    AUTOFS_DEV_IOCTL_PROTOVER_CMD,
    AUTOFS_DEV_IOCTL_PROTOSUBVER_CMD,
    AUTOFS_DEV_IOCTL_OPENMOUNT_CMD,
    AUTOFS_DEV_IOCTL_CLOSEMOUNT_CMD,
    AUTOFS_DEV_IOCTL_READY_CMD,
    AUTOFS_DEV_IOCTL_FAIL_CMD,
    AUTOFS_DEV_IOCTL_SETPIPEFD_CMD,
    AUTOFS_DEV_IOCTL_CATATONIC_CMD,
    AUTOFS_DEV_IOCTL_TIMEOUT_CMD,
    AUTOFS_DEV_IOCTL_REQUESTER_CMD,
    AUTOFS_DEV_IOCTL_EXPIRE_CMD,
    AUTOFS_DEV_IOCTL_ASKUMOUNT_CMD,
    AUTOFS_DEV_IOCTL_ISMOUNTPOINT_CMD,
    AUTOFS_DEV_IOCTL_NR_CMDS,
};
/* The command number as the daemon encodes it: read-write, a 24-byte
 * argument record. */
#define AUTOFS_DEV_IOCTL_CMD(index) (0xc0189300u | (AUTOFS_DEV_IOCTL_CMD_BASE + (index)))
#define AUTOFS_DEV_MINOR 235

#ifndef __ASSEMBLY__
__uapi_begin

struct autofs_pkt_hdr {
    __s32 proto_version;
    __s32 type;
};
__uapi_size(struct autofs_pkt_hdr, 8);

/* Protocol 3 and 4 requests (missing, expire-multi). */
struct autofs_pkt_v4 {
    struct autofs_pkt_hdr hdr;
    __u32 wait_queue_token;
    __s32 len;
    char name[AUTOFS_NAME_MAX + 1];
};
__uapi_size(struct autofs_pkt_v4, 272);
__uapi_off(struct autofs_pkt_v4, wait_queue_token, 8);
__uapi_off(struct autofs_pkt_v4, len, 12);
__uapi_off(struct autofs_pkt_v4, name, 16);

/* The reply record of the single-expire ioctl. */
struct autofs_pkt_expire {
    struct autofs_pkt_hdr hdr;
    __s32 len;
    char name[AUTOFS_NAME_MAX + 1];
};
__uapi_size(struct autofs_pkt_expire, 268);
__uapi_off(struct autofs_pkt_expire, len, 8);
__uapi_off(struct autofs_pkt_expire, name, 12);

/* Protocol 5 requests. */
struct autofs_pkt_v5 {
    struct autofs_pkt_hdr hdr;
    __u32 wait_queue_token;
    __u32 dev;
    __u64 ino;
    __u32 uid;
    __u32 gid;
    __u32 pid;
    __u32 tgid;
    __u32 len;
    char name[AUTOFS_NAME_MAX + 1];
};
__uapi_size(struct autofs_pkt_v5, 304);
__uapi_off(struct autofs_pkt_v5, wait_queue_token, 8);
__uapi_off(struct autofs_pkt_v5, dev, 12);
__uapi_off(struct autofs_pkt_v5, ino, 16);
__uapi_off(struct autofs_pkt_v5, uid, 24);
__uapi_off(struct autofs_pkt_v5, gid, 28);
__uapi_off(struct autofs_pkt_v5, pid, 32);
__uapi_off(struct autofs_pkt_v5, tgid, 36);
__uapi_off(struct autofs_pkt_v5, len, 40);
__uapi_off(struct autofs_pkt_v5, name, 44);

/* The control device's record: a 24-byte header, then a path. */
struct autofs_dev_param {
    __u32 ver_major;
    __u32 ver_minor;
    __u32 size;
    __s32 ioctlfd;
    union {
        struct {
            __u32 devid;
        } openmount;
        struct {
            __u32 token;
        } ready;
        struct {
            __u32 token;
            __s32 status;
        } fail;
        struct {
            __s32 pipefd;
        } setpipefd;
        struct {
            __u64 timeout;
        } timeout;
        struct {
            __u32 uid;
            __u32 gid;
        } requester;
        struct {
            __u32 how;
        } expire;
        struct {
            __u32 may_umount;
        } askumount;
        struct {
            __u32 version;
        } protover;
        struct {
            __u32 sub_version;
        } protosubver;
        struct {
            __u32 type;
        } in;
        struct {
            __u32 devid;
            __u32 magic;
        } out;
    } arg;
    char path[];
};
__uapi_size(struct autofs_dev_param, 24);
__uapi_off(struct autofs_dev_param, size, 8);
__uapi_off(struct autofs_dev_param, ioctlfd, 12);
__uapi_off(struct autofs_dev_param, arg, 16);
__uapi_off(struct autofs_dev_param, path, 24);
#define AUTOFS_DEV_IOCTL_SIZE 24
#define AUTOFS_DEV_PATH_MAX 4096

__uapi_end
#endif

#endif
