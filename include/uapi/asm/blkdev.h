/* Block device ioctls: numbers, the partition-change records of BLKPG,
 * the geometry record, the loop device records and the I/O priority
 * selectors (o32 layouts, MIPS ioctl encoding). */
#pragma once

#include <uapi/asm/types.h>

#define BLKROSET 0x2000125D
#define BLKROGET 0x2000125E
#define BLKRRPART 0x2000125F
#define BLKGETSIZE 0x20001260
#define BLKFLSBUF 0x20001261
#define BLKRASET 0x20001262
#define BLKRAGET 0x20001263
#define BLKFRASET 0x20001264
#define BLKFRAGET 0x20001265
#define BLKSECTGET 0x20001267
#define BLKSSZGET 0x20001268
#define BLKPG 0x20001269
#define BLKBSZGET 0x40041270
#define BLKBSZSET 0x80041271
#define BLKGETSIZE64 0x40041272
#define BLKTRACESETUP 0xC0481273
#define BLKTRACESTART 0x20001274
#define BLKTRACESTOP 0x20001275
#define BLKTRACETEARDOWN 0x20001276
#define BLKDISCARD 0x20001277
#define BLKIOMIN 0x20001278
#define BLKIOOPT 0x20001279
#define BLKALIGNOFF 0x2000127A
#define BLKPBSZGET 0x2000127B
#define BLKDISCARDZEROES 0x2000127C
#define BLKSECDISCARD 0x2000127D
#define BLKROTATIONAL 0x2000127E
#define BLKZEROOUT 0x2000127F
#define HDIO_GETGEO 0x00000301

#define BLKPG_ADD_PARTITION 1
#define BLKPG_DEL_PARTITION 2
#define BLKPG_RESIZE_PARTITION 3
#define BLKPG_DEVNAMELTH 64
#define BLKPG_VOLNAMELTH 64

/* Loop devices. */
#define LOOP_SET_FD 0x4C00
#define LOOP_CLR_FD 0x4C01
#define LOOP_SET_STATUS 0x4C02
#define LOOP_GET_STATUS 0x4C03
#define LOOP_SET_STATUS64 0x4C04
#define LOOP_GET_STATUS64 0x4C05
#define LOOP_CHANGE_FD 0x4C06
#define LOOP_SET_CAPACITY 0x4C07
#define LOOP_CTL_ADD 0x4C80
#define LOOP_CTL_REMOVE 0x4C81
#define LOOP_CTL_GET_FREE 0x4C82
#define LO_FLAGS_READ_ONLY 1
#define LO_FLAGS_AUTOCLEAR 4
#define LO_FLAGS_PARTSCAN 8
#define LO_NAME_SIZE 64
#define LO_KEY_SIZE 32
#define LO_CRYPT_NONE 0
#define LO_CRYPT_XOR 1
#define LO_CRYPT_CRYPTOAPI 18
#define MAX_LO_CRYPT 20

/* I/O priorities. */
#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_WHO_PROCESS 1
#define IOPRIO_WHO_PGRP 2
#define IOPRIO_WHO_USER 3

#ifndef __ASSEMBLY__
__uapi_begin

struct blkpg_ioctl_arg {
    int op;
    int flags;
    int datalen;
    void *data;
};
__uapi_ptr_check(sizeof(struct blkpg_ioctl_arg) == 16);

struct blkpg_partition {
    __s64 start;
    __s64 length;
    int pno;
    char devname[BLKPG_DEVNAMELTH];
    char volname[BLKPG_VOLNAMELTH];
};
__uapi_size(struct blkpg_partition, 152);
__uapi_off(struct blkpg_partition, pno, 16);
__uapi_off(struct blkpg_partition, devname, 20);
__uapi_off(struct blkpg_partition, volname, 84);

struct hd_geometry_user {
    unsigned char heads;
    unsigned char sectors;
    unsigned short cylinders;
    __u32 start;
};
__uapi_size(struct hd_geometry_user, 8);

struct loop_info64 {
    __u64 lo_device;
    __u64 lo_inode;
    __u64 lo_rdevice;
    __u64 lo_offset;
    __u64 lo_sizelimit;
    __u32 lo_number;
    __u32 lo_encrypt_type;
    __u32 lo_encrypt_key_size;
    __u32 lo_flags;
    __u8 lo_file_name[LO_NAME_SIZE];
    __u8 lo_crypt_name[LO_NAME_SIZE];
    __u8 lo_encrypt_key[LO_KEY_SIZE];
    __u64 lo_init[2];
};
__uapi_size(struct loop_info64, 232);
__uapi_off(struct loop_info64, lo_offset, 24);
__uapi_off(struct loop_info64, lo_sizelimit, 32);
__uapi_off(struct loop_info64, lo_number, 40);
__uapi_off(struct loop_info64, lo_encrypt_type, 44);
__uapi_off(struct loop_info64, lo_encrypt_key_size, 48);
__uapi_off(struct loop_info64, lo_flags, 52);
__uapi_off(struct loop_info64, lo_file_name, 56);
__uapi_off(struct loop_info64, lo_crypt_name, 120);
__uapi_off(struct loop_info64, lo_encrypt_key, 184);
__uapi_off(struct loop_info64, lo_init, 216);

struct loop_info {
    int lo_number;
    __u32 lo_device;
    __u32 lo_inode;
    __u32 lo_rdevice;
    int lo_offset;
    int lo_encrypt_type;
    int lo_encrypt_key_size;
    int lo_flags;
    char lo_name[LO_NAME_SIZE];
    unsigned char lo_encrypt_key[LO_KEY_SIZE];
    __u32 lo_init[2];
    char reserved[4];
};
__uapi_size(struct loop_info, 140);
__uapi_off(struct loop_info, lo_offset, 16);
__uapi_off(struct loop_info, lo_flags, 28);
__uapi_off(struct loop_info, lo_name, 32);
__uapi_off(struct loop_info, lo_encrypt_key, 96);
__uapi_off(struct loop_info, lo_init, 128);

__uapi_end
#endif
