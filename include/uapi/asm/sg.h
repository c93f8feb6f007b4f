/* SCSI pass-through from user space: the SG_IO header, the legacy and
 * CD-ROM packet command records, and their ioctl numbers. */
#pragma once

#include <uapi/asm/types.h>

#define SG_INTERFACE_ID_ORIG 'S'
#define SG_DXFER_NONE (-1)
#define SG_DXFER_TO_DEV (-2)
#define SG_DXFER_FROM_DEV (-3)
#define SG_DXFER_TO_FROM_DEV (-4)
#define SG_DXFER_UNKNOWN (-5)
#define SG_FLAG_Q_AT_HEAD 0x20
#define SG_INFO_CHECK 0x1

#define SG_SET_TIMEOUT 0x2201
#define SG_GET_TIMEOUT 0x2202
#define SG_EMULATED_HOST 0x2203
#define SG_GET_RESERVED_SIZE 0x2272
#define SG_SET_RESERVED_SIZE 0x2275
#define SG_GET_VERSION_NUM 0x2282
#define SG_IO 0x2285

#define SCSI_IOCTL_SEND_COMMAND 1
#define SCSI_IOCTL_GET_IDLUN 0x5382
#define SCSI_IOCTL_PROBE_HOST 0x5385
#define SCSI_IOCTL_GET_BUS_NUMBER 0x5386
#define SCSI_IOCTL_GET_PCI 0x5387

#define CDROMEJECT 0x5309
#define CDROMCLOSETRAY 0x5319
#define CDROM_GET_CAPABILITY 0x5331
#define CDROM_SEND_PACKET 0x5393

#define CGC_DATA_UNKNOWN 0
#define CGC_DATA_WRITE 1
#define CGC_DATA_READ 2
#define CGC_DATA_NONE 3

struct sg_io_hdr {
    int interface_id;
    int dxfer_direction;
    unsigned char cmd_len;
    unsigned char mx_sb_len;
    unsigned short iovec_count;
    unsigned int dxfer_len;
    void *dxferp;
    unsigned char *cmdp;
    void *sbp;
    unsigned int timeout;
    unsigned int flags;
    int pack_id;
    void *usr_ptr;
    unsigned char status;
    unsigned char masked_status;
    unsigned char msg_status;
    unsigned char sb_len_wr;
    unsigned short host_status;
    unsigned short driver_status;
    int resid;
    unsigned int duration;
    unsigned int info;
};
__uapi_ptr_check(sizeof(struct sg_io_hdr) == 64);
__uapi_ptr_check(__builtin_offsetof(struct sg_io_hdr, cmd_len) == 8);
__uapi_ptr_check(__builtin_offsetof(struct sg_io_hdr, dxfer_len) == 12);
__uapi_ptr_check(__builtin_offsetof(struct sg_io_hdr, timeout) == 28);
__uapi_ptr_check(__builtin_offsetof(struct sg_io_hdr, status) == 44);
__uapi_ptr_check(__builtin_offsetof(struct sg_io_hdr, host_status) == 48);
__uapi_ptr_check(__builtin_offsetof(struct sg_io_hdr, resid) == 52);
__uapi_ptr_check(__builtin_offsetof(struct sg_io_hdr, info) == 60);

struct cdrom_generic_command {
    unsigned char cmd[12];
    unsigned char *buffer;
    unsigned int buflen;
    int stat;
    void *sense;
    unsigned char data_direction;
    int quiet;
    int timeout;
    void *reserved[1];
};
__uapi_ptr_check(sizeof(struct cdrom_generic_command) == 44);
__uapi_ptr_check(__builtin_offsetof(struct cdrom_generic_command, data_direction) == 28);
__uapi_ptr_check(__builtin_offsetof(struct cdrom_generic_command, quiet) == 32);
__uapi_ptr_check(__builtin_offsetof(struct cdrom_generic_command, reserved) == 40);
