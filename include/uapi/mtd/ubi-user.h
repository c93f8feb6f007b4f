/* UBI control, device and volume nodes: ioctl records and numbers (o32
 * layout, the processor's byte order). */
#ifndef _UAPI_MTD_UBI_USER_H
#define _UAPI_MTD_UBI_USER_H

#include <uapi/asm/types.h>

#define UBI_VOL_NUM_AUTO (-1)
#define UBI_DEV_NUM_AUTO (-1)
#define UBI_MAX_VOLUME_NAME 127

enum { UBI_DYNAMIC_VOLUME = 3, UBI_STATIC_VOLUME = 4 };

struct ubi_attach_req {
    __s32 ubi_num;
    __s32 mtd_num;
    __s32 vid_hdr_offset;
    __s16 max_beb_per1024;
    __s8 padding[10];
};
__uapi_size(struct ubi_attach_req, 24);

struct ubi_mkvol_req {
    __s32 vol_id;
    __s32 alignment;
    __s64 bytes;
    __s8 vol_type;
    __s8 padding1;
    __s16 name_len;
    __s8 padding2[4];
    char name[UBI_MAX_VOLUME_NAME + 1];
};
__uapi_size(struct ubi_mkvol_req, 152);
__uapi_off(struct ubi_mkvol_req, name_len, 18);
__uapi_off(struct ubi_mkvol_req, name, 24);

struct ubi_rsvol_req {
    __s64 bytes;
    __s32 vol_id;
} __attribute__((packed));
__uapi_size(struct ubi_rsvol_req, 12);

#define UBI_MAX_RNVOL 32
struct ubi_rnvol_req {
    __s32 count;
    __s8 padding1[12];
    struct {
        __s32 vol_id;
        __s16 name_len;
        __s8 padding2[2];
        char name[UBI_MAX_VOLUME_NAME + 1];
    } ents[UBI_MAX_RNVOL];
};
__uapi_size(struct ubi_rnvol_req, 4368);

#define UBI_CTRL_ATTACH 0x80186F40
#define UBI_CTRL_DETACH 0x80046F41
#define UBI_DEV_MKVOL 0x80986F00
#define UBI_DEV_RMVOL 0x80046F01
#define UBI_DEV_RSVOL 0x800C6F02
#define UBI_DEV_RNVOL 0x91106F03
#define UBI_VOL_LEB_ERASE 0x80044F01
#define UBI_VOL_LEB_UNMAP 0x80044F04
#define UBI_VOL_LEB_IS_MAPPED 0x40044F05
#define UBI_VOL_UPDATE 0x80084F00
#define UBI_VOL_LEB_CHANGE 0x80044F02
#define UBI_VOL_LEB_MAP 0x80084F03
#define UBI_VOL_SET_PROP 0x80104F06
#define UBI_VOL_MKBLK 0x80804F07
#define UBI_VOL_RMBLK 0x20004F08

#define UBI_PROP_DIRECT_WRITE 1

struct ubi_leb_change_req {
    __s32 lnum;
    __s32 bytes;
    __s8 dtype;
    __s8 padding[7];
};
__uapi_size(struct ubi_leb_change_req, 16);
__uapi_off(struct ubi_leb_change_req, dtype, 8);

struct ubi_map_req {
    __s32 lnum;
    __s8 dtype;
    __s8 padding[3];
};
__uapi_size(struct ubi_map_req, 8);

struct ubi_set_vol_prop_req {
    __u8 property;
    __u8 padding[7];
    __u64 value;
};
__uapi_size(struct ubi_set_vol_prop_req, 16);
__uapi_off(struct ubi_set_vol_prop_req, value, 8);

#endif
