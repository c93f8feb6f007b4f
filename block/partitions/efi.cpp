// GUID partition tables: a protective boot record, a primary header with
// its entry array, and the alternate header at the end of the disk.
#include <vexlo/crc32.h>
#include <vexlo/ctype.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include "check.h"

extern "C" {

#define GPT_HEADER_SIGNATURE "EFI PART"
#define GPT_PRIMARY_PARTITION_TABLE_LBA 1
#define GPT_ENTRY_SIZE 128

static int force_gpt;
static int __init force_gpt_fn(char *str)
{
    force_gpt = 1;
    return 1;
}
__setup("gpt", force_gpt_fn);

// The header's fields, decoded from its block.
struct gpt_header {
    u8 signature[8];
    u32 header_size;
    u32 header_crc32;
    u64 my_lba;
    u64 alternate_lba;
    u64 first_usable_lba;
    u64 last_usable_lba;
    u8 disk_guid[16];
    u64 partition_entry_lba;
    u32 num_partition_entries;
    u32 sizeof_partition_entry;
    u32 partition_entry_array_crc32;
};

static inline u32 efi_crc32(const void *buf, unsigned long len)
{
    return crc32_le(~0u, (const unsigned char *)buf, len) ^ ~0u;
}

static u64 last_lba(struct block_device *bdev)
{
    if (!bdev || !bdev->bd_inode)
        return 0;
    return (i_size_read(bdev->bd_inode) >> blksize_bits(bdev_logical_block_size(bdev))) - 1ULL;
}

static size_t read_lba(struct parsed_partitions *state, u64 lba, u8 *buffer, size_t count)
{
    size_t totalreadcount = 0;
    struct block_device *bdev = state->bdev;
    sector_t n = lba * (bdev_logical_block_size(bdev) / 512);
    if (!buffer || lba > last_lba(bdev))
        return 0;
    while (count) {
        Sector sect;
        unsigned char *data = read_part_sector(state, n++, &sect);
        if (!data)
            break;
        size_t copied = count < 512 ? count : 512;
        memcpy(buffer, data, copied);
        put_part_sector(sect);
        buffer += copied;
        totalreadcount += copied;
        count -= copied;
    }
    return totalreadcount;
}

static bool is_pmbr_valid(struct parsed_partitions *state)
{
    u8 mbr[512];
    if (read_lba(state, 0, mbr, sizeof(mbr)) != sizeof(mbr))
        return false;
    if (get_le16(mbr + 510) != 0xAA55)
        return false;
    for (int i = 0; i < 4; i++) {
        const u8 *rec = mbr + 446 + i * 16;
        if (rec[4] == 0xEE && get_le32(rec + 8) == 1)
            return true;
    }
    return false;
}

static bool is_gpt_valid(struct parsed_partitions *state, u64 lba, struct gpt_header *gpt, u8 **ptes)
{
    unsigned b = bdev_logical_block_size(state->bdev);
    u64 lastlba = last_lba(state->bdev);
    u8 *raw = (u8 *)kmalloc(b, GFP_KERNEL);
    if (!raw)
        return false;
    bool ok = false;
    if (read_lba(state, lba, raw, b) < b)
        goto out;
    memcpy(gpt->signature, raw, 8);
    gpt->header_size = get_le32(raw + 12);
    gpt->header_crc32 = get_le32(raw + 16);
    gpt->my_lba = get_le64(raw + 24);
    gpt->alternate_lba = get_le64(raw + 32);
    gpt->first_usable_lba = get_le64(raw + 40);
    gpt->last_usable_lba = get_le64(raw + 48);
    memcpy(gpt->disk_guid, raw + 56, 16);
    gpt->partition_entry_lba = get_le64(raw + 72);
    gpt->num_partition_entries = get_le32(raw + 80);
    gpt->sizeof_partition_entry = get_le32(raw + 84);
    gpt->partition_entry_array_crc32 = get_le32(raw + 88);
    if (memcmp(gpt->signature, GPT_HEADER_SIGNATURE, 8))
        goto out;
    if (gpt->header_size > b || gpt->header_size < 92)
        goto out;
    memset(raw + 16, 0, 4);
    if (efi_crc32(raw, gpt->header_size) != gpt->header_crc32)
        goto out;
    if (gpt->my_lba != lba)
        goto out;
    if (gpt->first_usable_lba > lastlba || gpt->last_usable_lba > lastlba ||
        gpt->last_usable_lba < gpt->first_usable_lba)
        goto out;
    if (gpt->sizeof_partition_entry != GPT_ENTRY_SIZE)
        goto out;
    {
        size_t count = (size_t)gpt->num_partition_entries * GPT_ENTRY_SIZE;
        if (!count || gpt->num_partition_entries > (1u << 20))
            goto out;
        u8 *pte = (u8 *)kmalloc(count, GFP_KERNEL);
        if (!pte)
            goto out;
        if (read_lba(state, gpt->partition_entry_lba, pte, count) < count ||
            efi_crc32(pte, count) != gpt->partition_entry_array_crc32) {
            kfree(pte);
            goto out;
        }
        *ptes = pte;
        ok = true;
    }
out:
    kfree(raw);
    return ok;
}

static void compare_gpts(const struct gpt_header *pgpt, const struct gpt_header *agpt, u64 lastlba)
{
    int error_found = 0;
    if (pgpt->my_lba != agpt->alternate_lba) {
        printk(KERN_WARNING "GPT:Primary header LBA != Alt. header alternate_lba\n");
        printk(KERN_WARNING "GPT:%lld != %lld\n", (long long)pgpt->my_lba, (long long)agpt->alternate_lba);
        error_found++;
    }
    if (pgpt->alternate_lba != agpt->my_lba) {
        printk(KERN_WARNING "GPT:Primary header alternate_lba != Alt. header my_lba\n");
        printk(KERN_WARNING "GPT:%lld != %lld\n", (long long)pgpt->alternate_lba, (long long)agpt->my_lba);
        error_found++;
    }
    if (pgpt->first_usable_lba != agpt->first_usable_lba) {
        printk(KERN_WARNING "GPT:first_usable_lbas don't match.\n");
        printk(KERN_WARNING "GPT:%lld != %lld\n", (long long)pgpt->first_usable_lba,
               (long long)agpt->first_usable_lba);
        error_found++;
    }
    if (pgpt->last_usable_lba != agpt->last_usable_lba) {
        printk(KERN_WARNING "GPT:last_usable_lbas don't match.\n");
        printk(KERN_WARNING "GPT:%lld != %lld\n", (long long)pgpt->last_usable_lba, (long long)agpt->last_usable_lba);
        error_found++;
    }
    if (memcmp(pgpt->disk_guid, agpt->disk_guid, 16)) {
        printk(KERN_WARNING "GPT:disk_guids don't match.\n");
        error_found++;
    }
    if (pgpt->num_partition_entries != agpt->num_partition_entries) {
        printk(KERN_WARNING "GPT:num_partition_entries don't match: 0x%x != 0x%x\n", pgpt->num_partition_entries,
               agpt->num_partition_entries);
        error_found++;
    }
    if (pgpt->sizeof_partition_entry != agpt->sizeof_partition_entry) {
        printk(KERN_WARNING "GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n",
               pgpt->sizeof_partition_entry, agpt->sizeof_partition_entry);
        error_found++;
    }
    if (pgpt->partition_entry_array_crc32 != agpt->partition_entry_array_crc32) {
        printk(KERN_WARNING "GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
               pgpt->partition_entry_array_crc32, agpt->partition_entry_array_crc32);
        error_found++;
    }
    if (pgpt->alternate_lba != lastlba) {
        printk(KERN_WARNING "GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
        printk(KERN_WARNING "GPT:%lld != %lld\n", (long long)pgpt->alternate_lba, (long long)lastlba);
        error_found++;
    }
    if (agpt->my_lba != lastlba) {
        printk(KERN_WARNING "GPT:Alternate GPT header not at the end of the disk.\n");
        printk(KERN_WARNING "GPT:%lld != %lld\n", (long long)agpt->my_lba, (long long)lastlba);
        error_found++;
    }
    if (error_found)
        printk(KERN_WARNING "GPT: Use GNU Parted to correct GPT errors.\n");
}

static bool find_valid_gpt(struct parsed_partitions *state, struct gpt_header *gpt, u8 **ptes)
{
    struct gpt_header pgpt, agpt;
    u8 *pptes = nullptr, *aptes = nullptr;
    u64 lastlba = last_lba(state->bdev);
    if (!force_gpt && !is_pmbr_valid(state))
        return false;
    bool good_pgpt = is_gpt_valid(state, GPT_PRIMARY_PARTITION_TABLE_LBA, &pgpt, &pptes);
    bool good_agpt = false;
    if (good_pgpt)
        good_agpt = is_gpt_valid(state, pgpt.alternate_lba, &agpt, &aptes);
    if (!good_agpt && force_gpt)
        good_agpt = is_gpt_valid(state, lastlba, &agpt, &aptes);
    if (!good_pgpt && !good_agpt)
        return false;
    if (good_pgpt && good_agpt)
        compare_gpts(&pgpt, &agpt, lastlba);
    if (good_pgpt) {
        *gpt = pgpt;
        *ptes = pptes;
        kfree(aptes);
        if (!good_agpt)
            printk(KERN_WARNING "Alternate GPT is invalid, using primary GPT.\n");
        return true;
    }
    *gpt = agpt;
    *ptes = aptes;
    kfree(pptes);
    printk(KERN_WARNING "Primary GPT is invalid, using alternate GPT.\n");
    return true;
}

// The RAID partition type a19d880f-05fc-4d3b-a006-743f0f84911e, as stored.
static const u8 raid_guid[16] = {0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
                                 0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e};

int efi_partition(struct parsed_partitions *state)
{
    struct gpt_header gpt;
    u8 *ptes = nullptr;
    unsigned ssz = bdev_logical_block_size(state->bdev) / 512;
    if (!find_valid_gpt(state, &gpt, &ptes))
        return 0;
    u64 lastlba = last_lba(state->bdev);
    for (u32 i = 0; i < gpt.num_partition_entries && (int)i < state->limit - 1; i++) {
        const u8 *e = ptes + i * GPT_ENTRY_SIZE;
        static const u8 zero[16] = {};
        u64 start = get_le64(e + 32), end = get_le64(e + 40);
        if (!memcmp(e, zero, 16) || start > lastlba || end > lastlba)
            continue;
        put_partition(state, i + 1, start * ssz, (end - start + 1ULL) * ssz);
        if (!memcmp(e, raid_guid, 16))
            state->parts[i + 1].flags = ADDPART_FLAG_RAID;
        struct partition_meta_info *info = &state->parts[i + 1].info;
        const u8 *g = e + 16;
        snprintf(info->uuid, sizeof(info->uuid),
                 "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[3], g[2], g[1], g[0], g[5],
                 g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
        unsigned label_max = min(sizeof(info->volname) - 1, (size_t)36);
        info->volname[label_max] = 0;
        for (unsigned l = 0; l < label_max; l++) {
            u8 c = e[56 + l * 2];
            if (c && !isprint(c))
                c = '!';
            info->volname[l] = c;
        }
        state->parts[i + 1].has_info = true;
    }
    kfree(ptes);
    strlcat(state->pp_buf, "\n", PAGE_SIZE);
    return 1;
}

}  // extern "C"
