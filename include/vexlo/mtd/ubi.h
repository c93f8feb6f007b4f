/* The kernel's interface to UBI volumes: open a volume by device and id
 * or name, read, write, change and unmap its logical eraseblocks. */
#pragma once

#include <uapi/mtd/ubi-user.h>
#include <vexlo/types.h>

enum { UBI_READONLY = 1, UBI_READWRITE = 2, UBI_EXCLUSIVE = 3, UBI_METAONLY = 4 };
enum { UBI_VOL_DYNAMIC = 3, UBI_VOL_STATIC = 4 };

struct ubi_volume_desc;

struct ubi_device_info {
    int ubi_num;
    int leb_bytes;
    int data_offset;
    int min_io_size;
    int write_unit_max;
    int read_only;
    u32 dev_number;
};

struct ubi_volume_info {
    int ubi_num;
    int vol_id;
    int size_lebs;
    long long used_bytes;
    int vol_type;
    int corrupted;
    int upd_marker;
    int alignment;
    int usable_leb_size;
    int name_len;
    const char *name;
    u32 dev_number;
};

/* What a volume notifier is told: the device and the volume. */
struct ubi_volume_event {
    struct ubi_device_info di;
    struct ubi_volume_info vi;
};

enum { UBI_EVENT_ADDED, UBI_EVENT_REMOVED, UBI_EVENT_RESIZED, UBI_EVENT_RENAMED, UBI_EVENT_UPDATED };

struct notifier_block;

#include <vexlo/scatterlist.h>

/* A scatter-list read's cursor: the entry being filled and how much of it
 * is filled. */
#define UBI_MAX_SG_COUNT 64
struct ubi_sg_list {
    int list_pos;
    int page_pos;
    struct scatterlist sg[UBI_MAX_SG_COUNT];
};

__BEGIN_C
int ubi_leb_read_sg(struct ubi_volume_desc *desc, int lnum, struct ubi_sg_list *sgl, int offset, int len,
                    int check);
struct ubi_volume_desc *ubi_open_volume_path(const char *pathname, int mode);
int ubi_flush(int ubi_num, int vol_id, int lnum);
int ubi_register_volume_notifier(struct notifier_block *nb, int ignore_existing);
int ubi_unregister_volume_notifier(struct notifier_block *nb);
struct ubi_volume_desc *ubi_open_volume(int ubi_num, int vol_id, int mode);
struct ubi_volume_desc *ubi_open_volume_nm(int ubi_num, const char *name, int mode);
void ubi_close_volume(struct ubi_volume_desc *desc);
int ubi_get_device_info(int ubi_num, struct ubi_device_info *di);
void ubi_get_volume_info(struct ubi_volume_desc *desc, struct ubi_volume_info *vi);
int ubi_leb_read(struct ubi_volume_desc *desc, int lnum, char *buf, int offset, int len, int check);
int ubi_leb_write(struct ubi_volume_desc *desc, int lnum, const void *buf, int offset, int len);
int ubi_leb_change(struct ubi_volume_desc *desc, int lnum, const void *buf, int len);
int ubi_leb_erase(struct ubi_volume_desc *desc, int lnum);
int ubi_leb_unmap(struct ubi_volume_desc *desc, int lnum);
int ubi_leb_map(struct ubi_volume_desc *desc, int lnum);
int ubi_is_mapped(struct ubi_volume_desc *desc, int lnum);
int ubi_sync(int ubi_num);
__END_C
