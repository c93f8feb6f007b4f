/* The MTD character devices' ioctl records and numbers (o32 layout). */
#ifndef _UAPI_MTD_MTD_ABI_H
#define _UAPI_MTD_MTD_ABI_H

#include <uapi/asm/types.h>

struct erase_info_user {
    __u32 start;
    __u32 length;
};
__uapi_size(struct erase_info_user, 8);

struct erase_info_user64 {
    __u64 start;
    __u64 length;
};
__uapi_size(struct erase_info_user64, 16);

struct mtd_oob_buf {
    __u32 start;
    __u32 length;
    unsigned char *ptr;
};
__uapi_ptr_check(sizeof(struct mtd_oob_buf) == 12);
__uapi_off(struct mtd_oob_buf, length, 4);

struct mtd_oob_buf64 {
    __u64 start;
    __u32 pad;
    __u32 length;
    __u64 usr_ptr;
};
__uapi_size(struct mtd_oob_buf64, 24);
__uapi_off(struct mtd_oob_buf64, length, 12);
__uapi_off(struct mtd_oob_buf64, usr_ptr, 16);

struct mtd_write_req {
    __u64 start;
    __u64 len;
    __u64 ooblen;
    __u64 usr_data;
    __u64 usr_oob;
    __u8 mode;
    __u8 padding[7];
};
__uapi_size(struct mtd_write_req, 48);
__uapi_off(struct mtd_write_req, mode, 40);

struct mtd_info_user {
    __u8 type;
    __u32 flags;
    __u32 size;
    __u32 erasesize;
    __u32 writesize;
    __u32 oobsize;
    __u64 padding;
};
__uapi_size(struct mtd_info_user, 32);
__uapi_off(struct mtd_info_user, flags, 4);
__uapi_off(struct mtd_info_user, oobsize, 20);
__uapi_off(struct mtd_info_user, padding, 24);

struct region_info_user {
    __u32 offset;
    __u32 erasesize;
    __u32 numblocks;
    __u32 regionindex;
};
__uapi_size(struct region_info_user, 16);

struct otp_info {
    __u32 start;
    __u32 length;
    __u32 locked;
};
__uapi_size(struct otp_info, 12);

struct nand_oobinfo {
    __u32 useecc;
    __u32 eccbytes;
    __u32 oobfree[8][2];
    __u32 eccpos[32];
};
__uapi_size(struct nand_oobinfo, 200);
__uapi_off(struct nand_oobinfo, eccpos, 72);

struct nand_oobfree_user {
    __u32 offset;
    __u32 length;
};

struct nand_ecclayout_user {
    __u32 eccbytes;
    __u32 eccpos[64];
    __u32 oobavail;
    struct nand_oobfree_user oobfree[8];
};
__uapi_size(struct nand_ecclayout_user, 328);
__uapi_off(struct nand_ecclayout_user, oobavail, 260);
__uapi_off(struct nand_ecclayout_user, oobfree, 264);

struct mtd_ecc_stats {
    __u32 corrected;
    __u32 errors;
    __u32 badblocks;
    __u32 bbtblocks;
};
__uapi_size(struct mtd_ecc_stats, 16);

/* File modes of an open MTD node (MTDFILEMODE) and OTP selectors. */
#define MTD_FILE_MODE_NORMAL 0
#define MTD_FILE_MODE_OTP_FACTORY 1
#define MTD_FILE_MODE_OTP_USER 2
#define MTD_FILE_MODE_RAW 3
#define MTD_OTP_OFF 0
#define MTD_OTP_FACTORY 1
#define MTD_OTP_USER 2

#define MEMGETINFO 0x40204D01u
#define MEMERASE 0x80084D02u
#define MEMWRITEOOB 0xC00C4D03u
#define MEMREADOOB 0xC00C4D04u
#define MEMLOCK 0x80084D05u
#define MEMUNLOCK 0x80084D06u
#define MEMGETREGIONCOUNT 0x40044D07u
#define MEMGETREGIONINFO 0xC0104D08u
#define MEMGETOOBSEL 0x40C84D0Au
#define MEMGETBADBLOCK 0x80084D0Bu
#define MEMSETBADBLOCK 0x80084D0Cu
#define OTPSELECT 0x40044D0Du
#define OTPGETREGIONCOUNT 0x80044D0Eu
#define OTPGETREGIONINFO 0x800C4D0Fu
#define OTPLOCK 0x400C4D10u
#define ECCGETLAYOUT 0x41484D11u
#define ECCGETSTATS 0x40104D12u
#define MTDFILEMODE 0x20004D13u
#define MEMERASE64 0x80104D14u
#define MEMWRITEOOB64 0xC0184D15u
#define MEMREADOOB64 0xC0184D16u
#define MEMISLOCKED 0x40084D17u
#define MEMWRITE 0xC0304D18u

#endif
