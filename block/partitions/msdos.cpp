// MS-DOS partition tables: four primary entries in the boot record and a
// chain of extended boot records for the logical partitions.
#include <vexlo/printk.h>
#include <vexlo/sprintf.h>
#include "check.h"

extern "C" {

#define MSDOS_LABEL_MAGIC1 0x55
#define MSDOS_LABEL_MAGIC2 0xAA
#define DOS_EXTENDED_PARTITION 5
#define WIN98_EXTENDED_PARTITION 0x0f
#define EFI_PMBR_OSTYPE_EFI_GPT 0xEE
#define RAID_AUTODETECT 0xFD
#define DM6_PARTITION 0x54
#define EZD_PARTITION 0x55
#define AIX_LABEL_MAGIC "\xC9\xC2\xD4\xC1"
#define PART_OFF 446

static inline int is_extended_partition(const u8 *p)
{
    u8 sys = p[4];
    return (sys & 0x7f) == DOS_EXTENDED_PARTITION || sys == WIN98_EXTENDED_PARTITION;
}

static inline u32 nr_sects(const u8 *p) { return get_le32(p + 12); }
static inline u32 start_sect(const u8 *p) { return get_le32(p + 8); }

static inline int msdos_magic_present(const unsigned char *p)
{
    return p[510] == MSDOS_LABEL_MAGIC1 && p[511] == MSDOS_LABEL_MAGIC2;
}

static int aix_magic_present(struct parsed_partitions *state, unsigned char *p)
{
    if (memcmp(p, AIX_LABEL_MAGIC, 4))
        return 0;
    for (int slot = 1; slot <= 4; slot++) {
        const u8 *pt = p + PART_OFF + (slot - 1) * 16;
        u8 sys = pt[4];
        if (sys == 0x82 || sys == 0xFD || sys == 0x83 || sys == 0x8E || is_extended_partition(pt))
            return 0;
    }
    Sector sect;
    int ret = 0;
    unsigned char *d = read_part_sector(state, 7, &sect);
    if (d) {
        if (d[0] == '_' && d[1] == 'L' && d[2] == 'V' && d[3] == 'M')
            ret = 1;
        put_part_sector(sect);
    }
    return ret;
}

static void set_info(struct parsed_partitions *state, int slot, u32 disksig)
{
    struct partition_meta_info *info = &state->parts[slot].info;
    snprintf(info->uuid, sizeof(info->uuid), "%08x-%02x", disksig, slot);
    info->volname[0] = 0;
    state->parts[slot].has_info = true;
}

// Walks the chain of extended boot records from the one at first_sector;
// f converts the table's logical blocks to 512-byte sectors. A chain ends
// after 100 records in a row without a data partition, which also ends
// loops in corrupt tables.
static void parse_extended(struct parsed_partitions *state, sector_t first_sector, sector_t first_size, u32 disksig,
                           sector_t f)
{
    sector_t this_sector = first_sector, this_size = first_size;
    int loopct = 0;
    for (;;) {
        if (state->next == state->limit)
            return;
        Sector sect;
        unsigned char *data = read_part_sector(state, this_sector, &sect);
        if (!data)
            return;
        if (!msdos_magic_present(data)) {
            put_part_sector(sect);
            return;
        }
        const u8 *p = data + PART_OFF;
        for (int i = 0; i < 4; i++, p += 16) {
            if (!nr_sects(p) || is_extended_partition(p))
                continue;
            sector_t offs = (sector_t)start_sect(p) * f;
            sector_t size = (sector_t)nr_sects(p) * f;
            sector_t next = this_sector + offs;
            // The third and fourth entries must lie inside the extended
            // partition.
            if (i >= 2 && (offs + size > this_size || next < first_sector || next + size > first_sector + first_size))
                continue;
            put_partition(state, state->next, next, size);
            set_info(state, state->next, disksig);
            if (p[4] == RAID_AUTODETECT)
                state->parts[state->next].flags = ADDPART_FLAG_RAID;
            loopct = 0;
            if (++state->next == state->limit) {
                put_part_sector(sect);
                return;
            }
        }
        p = data + PART_OFF;
        int i;
        for (i = 0; i < 4; i++, p += 16)
            if (nr_sects(p) && is_extended_partition(p))
                break;
        if (i == 4) {
            put_part_sector(sect);
            return;
        }
        this_sector = first_sector + (sector_t)start_sect(p) * f;
        this_size = (sector_t)nr_sects(p) * f;
        put_part_sector(sect);
        if (++loopct > 100)
            return;
    }
}

int msdos_partition(struct parsed_partitions *state)
{
    sector_t sector_size = bdev_logical_block_size(state->bdev) / 512;
    if (!sector_size)
        sector_size = 1;
    Sector sect;
    unsigned char *data = read_part_sector(state, 0, &sect);
    if (!data)
        return -1;
    if (aix_magic_present(state, data)) {
        put_part_sector(sect);
        strlcat(state->pp_buf, " [AIX]", PAGE_SIZE);
        return 0;
    }
    if (!msdos_magic_present(data)) {
        put_part_sector(sect);
        return 0;
    }
    const u8 *p = data + PART_OFF;
    for (int slot = 1; slot <= 4; slot++, p += 16) {
        if (p[0] & 0x7f) {
            // Not a table: a FAT file system on the whole disk still counts
            // as recognised, with no partitions.
            bool fat = slot == 1 && get_le16(data + 14) && data[16] && (data[21] == 0xf0 || data[21] >= 0xf8);
            put_part_sector(sect);
            if (fat) {
                strlcat(state->pp_buf, "\n", PAGE_SIZE);
                return 1;
            }
            return 0;
        }
    }
    p = data + PART_OFF;
    for (int slot = 1; slot <= 4; slot++, p += 16) {
        if (p[4] == EFI_PMBR_OSTYPE_EFI_GPT) {
            put_part_sector(sect);
            return 0;
        }
    }
    u32 disksig = get_le32(data + 440);
    state->next = 5;
    p = data + PART_OFF;
    for (int slot = 1; slot <= 4; slot++, p += 16) {
        sector_t start = (sector_t)start_sect(p) * sector_size;
        sector_t size = (sector_t)nr_sects(p) * sector_size;
        if (!size)
            continue;
        if (is_extended_partition(p)) {
            // The extended partition itself covers only its boot record,
            // so that tools reading it cannot clobber the logical ones.
            sector_t n = 2;
            n = min(size, max(sector_size, n));
            put_partition(state, slot, start, n);
            strlcat(state->pp_buf, " <", PAGE_SIZE);
            parse_extended(state, start, size, disksig, sector_size);
            strlcat(state->pp_buf, " >", PAGE_SIZE);
            continue;
        }
        put_partition(state, slot, start, size);
        set_info(state, slot, disksig);
        if (p[4] == RAID_AUTODETECT)
            state->parts[slot].flags = ADDPART_FLAG_RAID;
        if (p[4] == DM6_PARTITION)
            strlcat(state->pp_buf, "[DM]", PAGE_SIZE);
        if (p[4] == EZD_PARTITION)
            strlcat(state->pp_buf, "[EZD]", PAGE_SIZE);
    }
    strlcat(state->pp_buf, "\n", PAGE_SIZE);
    put_part_sector(sect);
    return 1;
}

}  // extern "C"
