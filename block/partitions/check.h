// The shared state of one partition-table scan and the parsers' helpers.
#pragma once

#include <vexlo/blkdev.h>
#include <vexlo/pagemap.h>
#include <vexlo/string.h>

struct parsed_partitions {
    struct block_device *bdev;
    char name[BDEVNAME_SIZE];
    struct {
        sector_t from;
        sector_t size;
        int flags;
        bool has_info;
        struct partition_meta_info info;
    } * parts;
    int next;
    int limit;
    bool access_beyond_eod;
    char *pp_buf;
};

#define ADDPART_FLAG_RAID 1
#define ADDPART_FLAG_WHOLEDISK 2

typedef struct {
    struct page *v;
} Sector;

static inline unsigned char *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *p)
{
    if (n >= get_capacity(state->bdev->bd_disk)) {
        state->access_beyond_eod = true;
        return nullptr;
    }
    return read_dev_sector(state->bdev, n, &p->v);
}

static inline void put_part_sector(Sector p) { put_page(p.v); }

// On-disk fields are read byte by byte: tables need not be aligned.
static inline u16 get_le16(const void *p)
{
    const u8 *b = (const u8 *)p;
    return b[0] | (b[1] << 8);
}
static inline u32 get_le32(const void *p)
{
    const u8 *b = (const u8 *)p;
    return b[0] | (b[1] << 8) | (b[2] << 16) | ((u32)b[3] << 24);
}
static inline u64 get_le64(const void *p) { return get_le32(p) | ((u64)get_le32((const u8 *)p + 4) << 32); }
static inline u16 get_be16(const void *p)
{
    const u8 *b = (const u8 *)p;
    return (b[0] << 8) | b[1];
}
static inline u32 get_be32(const void *p)
{
    const u8 *b = (const u8 *)p;
    return ((u32)b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}

extern "C" struct parsed_partitions *check_partition(struct gendisk *hd, struct block_device *bdev);
extern "C" void free_partitions(struct parsed_partitions *state);
extern "C" void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size);

extern "C" int efi_partition(struct parsed_partitions *state);
extern "C" int msdos_partition(struct parsed_partitions *state);
extern "C" int mac_partition(struct parsed_partitions *state);
