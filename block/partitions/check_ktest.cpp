// In-kernel cases of the partition-table parsers: tables written byte by
// byte onto the test image's RAM-backed disk (1 MiB, 512-byte sectors),
// scanned with the same entry point a rescan uses. The host-made images of
// the block suite cover the ordinary tables; these cover the corners.
#include <vexlo/blkdev.h>
#include <vexlo/crc32.h>
#include <vexlo/ktest.h>
#include <vexlo/pagemap.h>
#include <vexlo/string.h>

#include "../../drivers/block/ramq.h"
#include "check.h"

namespace {

constexpr unsigned kSectors = 2048;

struct disk_fixture {
    struct ktest *t;
    struct ramq_dev *dev = nullptr;

    explicit disk_fixture(struct ktest *kt) : t(kt)
    {
        struct ramq_config cfg = {};
        cfg.nr_hw_queues = 1;
        cfg.queue_depth = 4;
        cfg.sectors = kSectors;
        dev = ramq_create(&cfg);
        KT_EXPECT_TRUE(t, dev != nullptr);
        if (!dev)
            return;
        // Up to 255 partitions, as on a disk with extended numbers.
        dev->disk->flags |= GENHD_FL_EXT_DEVT;
        for (unsigned i = 0; i < kSectors / 8; i++)
            dev->pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
    }
    ~disk_fixture()
    {
        if (dev) {
            dev->disk->flags &= ~GENHD_FL_EXT_DEVT;
            ramq_destroy(dev);
        }
    }
    u8 *sector(unsigned n) { return (u8 *)page_address(dev->pages[n / 8]) + (n % 8) * 512; }
    void wipe()
    {
        for (unsigned i = 0; i < kSectors / 8; i++)
            memset(page_address(dev->pages[i]), 0, PAGE_SIZE);
    }
    // Scans what is on the disk now, past the block device's cached pages.
    struct parsed_partitions *scan()
    {
        truncate_inode_pages(dev->bdev->bd_inode->i_mapping, 0);
        return check_partition(dev->disk, dev->bdev);
    }
};

void put_le16(u8 *p, u16 v)
{
    p[0] = v;
    p[1] = v >> 8;
}
void put_le32(u8 *p, u32 v)
{
    put_le16(p, v);
    put_le16(p + 2, v >> 16);
}
void put_le64(u8 *p, u64 v)
{
    put_le32(p, (u32)v);
    put_le32(p + 4, (u32)(v >> 32));
}
void put_be16(u8 *p, u16 v)
{
    p[0] = v >> 8;
    p[1] = v;
}
void put_be32(u8 *p, u32 v)
{
    put_be16(p, v >> 16);
    put_be16(p + 2, v);
}

// One boot-record entry (1 to 4) and the signature.
void dos_entry(u8 *rec, int n, u8 type, u32 start, u32 count)
{
    u8 *e = rec + 446 + (n - 1) * 16;
    e[4] = type;
    put_le32(e + 8, start);
    put_le32(e + 12, count);
    rec[510] = 0x55;
    rec[511] = 0xAA;
}

int count_parts(struct parsed_partitions *s)
{
    int n = 0;
    for (int i = 1; i < s->limit; i++)
        if (s->parts[i].size)
            n++;
    return n;
}

}  // namespace

KTEST(partitions, msdos_chain_rules)
{
    disk_fixture d(t);
    if (!d.dev)
        return;
    // An extended partition at 100 whose chain of records, one per sector,
    // carries only links for `empty` records and then one data partition.
    // A chain gives up after 100 records in a row without data; a link
    // back to the record itself ends the same way.
    struct {
        int empty;
        bool self_link;
        bool found;
    } const cases[] = {{0, false, true}, {100, false, true}, {101, false, false}, {3, true, false}};
    for (const auto &c : cases) {
        d.wipe();
        put_le32(d.sector(0) + 440, 0x0a0b0c0d);
        dos_entry(d.sector(0), 1, 0x83, 10, 80);
        dos_entry(d.sector(0), 2, 0x05, 100, 1900);
        for (int k = 0; k < c.empty; k++)
            dos_entry(d.sector(100 + k), 2, 0x05, c.self_link ? k : k + 1, 1);
        dos_entry(d.sector(100 + c.empty), 1, 0x83, 5, 20);
        struct parsed_partitions *s = d.scan();
        KT_EXPECT_TRUE(t, !IS_ERR_OR_NULL(s));
        if (IS_ERR_OR_NULL(s))
            continue;
        KT_EXPECT_EQ(t, s->parts[1].size, 80);
        KT_EXPECT_STREQ(t, s->parts[1].info.uuid, "0a0b0c0d-01");
        // The extended partition shows only its boot record.
        KT_EXPECT_EQ(t, s->parts[2].from, 100);
        KT_EXPECT_EQ(t, s->parts[2].size, 2);
        KT_EXPECT_TRUE(t, !s->parts[2].has_info);
        if (c.found) {
            KT_EXPECT_EQ(t, s->parts[5].from, 100 + c.empty + 5);
            KT_EXPECT_EQ(t, s->parts[5].size, 20);
            KT_EXPECT_STREQ(t, s->parts[5].info.uuid, "0a0b0c0d-05");
        } else {
            KT_EXPECT_EQ(t, s->parts[5].size, 0);
        }
        free_partitions(s);
    }

    // The third and fourth entries of a record must lie inside the
    // extended partition; the first two are taken as they are.
    d.wipe();
    dos_entry(d.sector(0), 1, 0x0f, 1000, 500);
    dos_entry(d.sector(1000), 1, 0x83, 1, 10);
    dos_entry(d.sector(1000), 2, 0x83, 600, 10);   // outside, but entry 2
    dos_entry(d.sector(1000), 3, 0xfd, 20, 10);    // inside: RAID member
    dos_entry(d.sector(1000), 4, 0x83, 495, 10);   // runs past the end
    struct parsed_partitions *s = d.scan();
    KT_EXPECT_TRUE(t, !IS_ERR_OR_NULL(s));
    if (!IS_ERR_OR_NULL(s)) {
        KT_EXPECT_EQ(t, count_parts(s), 4);
        KT_EXPECT_EQ(t, s->parts[5].from, 1001);
        KT_EXPECT_EQ(t, s->parts[6].from, 1600);
        KT_EXPECT_EQ(t, s->parts[7].from, 1020);
        KT_EXPECT_EQ(t, s->parts[7].flags, ADDPART_FLAG_RAID);
        free_partitions(s);
    }

    // A FAT file system on the whole disk: recognised, no partitions.
    d.wipe();
    u8 *b = d.sector(0);
    dos_entry(b, 2, 0x83, 10, 10);
    b[446] = 0x29;  // not a boot indicator
    put_le16(b + 14, 1);
    b[16] = 2;
    b[21] = 0xf8;
    s = d.scan();
    KT_EXPECT_TRUE(t, !IS_ERR_OR_NULL(s));
    if (!IS_ERR_OR_NULL(s)) {
        KT_EXPECT_EQ(t, count_parts(s), 0);
        free_partitions(s);
    }
    // Without the FAT fields it is no table at all.
    b[21] = 0x10;
    KT_EXPECT_TRUE(t, d.scan() == nullptr);

    // A protective entry anywhere leaves the disk to the GPT parser, which
    // finds no header here: no table.
    d.wipe();
    dos_entry(d.sector(0), 1, 0x83, 10, 10);
    dos_entry(d.sector(0), 2, 0x82, 20, 10);
    dos_entry(d.sector(0), 3, 0xee, 1, 100);
    KT_EXPECT_TRUE(t, d.scan() == nullptr);
}

namespace {

constexpr u64 kLast = kSectors - 1;

u32 gpt_crc(const u8 *p, unsigned n) { return crc32_le(~0u, p, n) ^ ~0u; }

void gpt_entry(u8 *array, int i, const u8 *type, u64 first, u64 last, const char *name, u8 guid_tail)
{
    u8 *e = array + i * 128;
    memcpy(e, type, 16);
    for (int k = 0; k < 16; k++)
        e[16 + k] = (u8)(0x10 + k);
    e[31] = guid_tail;
    put_le64(e + 32, first);
    put_le64(e + 40, last);
    for (int k = 0; name[k]; k++)
        put_le16(e + 56 + 2 * k, (u8)name[k]);
}

// A header at `lba` naming `alt` as the other one, its entry array of
// four at `entries` (already written), with both checksums.
void gpt_header(u8 *h, u64 lba, u64 alt, u64 entries, const u8 *array, u32 header_size)
{
    memset(h, 0, 512);
    memcpy(h, "EFI PART", 8);
    put_le32(h + 12, header_size);
    put_le64(h + 24, lba);
    put_le64(h + 32, alt);
    put_le64(h + 40, 34);
    put_le64(h + 48, kLast - 33);
    put_le64(h + 72, entries);
    put_le32(h + 80, 4);
    put_le32(h + 84, 128);
    put_le32(h + 88, gpt_crc(array, 512));
    put_le32(h + 16, gpt_crc(h, header_size > 512 ? 512 : header_size));
}

const u8 kDataType[16] = {0xaf, 0x3d, 0xc6, 0x0f, 0x83, 0x84, 0x72, 0x47, 0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4};
const u8 kRaidType[16] = {0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d, 0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e};

}  // namespace

KTEST(partitions, gpt_headers_and_entries)
{
    disk_fixture d(t);
    if (!d.dev)
        return;
    // Only the primary header (its alternate is not there): still used.
    // Entry 3 ends past the last block and is skipped; names keep their
    // low bytes with control characters shown as '!'.
    struct {
        u32 header_size;
        u8 pmbr_start;
        bool valid;
    } const cases[] = {{92, 1, true}, {512, 1, true}, {91, 1, false}, {513, 1, false}, {92, 0, false}};
    for (const auto &c : cases) {
        d.wipe();
        dos_entry(d.sector(0), 1, 0xee, c.pmbr_start, kSectors - 1);
        u8 *array = d.sector(2);
        gpt_entry(array, 0, kDataType, 34, 99, "boot", 0xaa);
        gpt_entry(array, 1, kRaidType, 100, 199, "a\x07z", 0xbb);
        gpt_entry(array, 2, kDataType, 200, kLast + 1, "far", 0xcc);
        gpt_header(d.sector(1), 1, kLast, 2, array, c.header_size);
        struct parsed_partitions *s = d.scan();
        KT_EXPECT_EQ(t, !IS_ERR_OR_NULL(s), c.valid);
        if (IS_ERR_OR_NULL(s))
            continue;
        KT_EXPECT_EQ(t, count_parts(s), 2);
        KT_EXPECT_EQ(t, s->parts[1].from, 34);
        KT_EXPECT_EQ(t, s->parts[1].size, 66);
        KT_EXPECT_STREQ(t, (const char *)s->parts[1].info.volname, "boot");
        KT_EXPECT_STREQ(t, s->parts[1].info.uuid, "13121110-1514-1716-1819-1a1b1c1d1eaa");
        KT_EXPECT_EQ(t, s->parts[1].flags, 0);
        KT_EXPECT_STREQ(t, (const char *)s->parts[2].info.volname, "a!z");
        KT_EXPECT_EQ(t, s->parts[2].flags, ADDPART_FLAG_RAID);
        free_partitions(s);
    }
}

KTEST(partitions, mac_map)
{
    disk_fixture d(t);
    if (!d.dev)
        return;
    // Block size 2048: entries at bytes 2048, 4096 and 6144, blocks of
    // four sectors. A map count of 256 or more is no Mac disk.
    struct {
        u32 count;
        bool valid;
    } const cases[] = {{3, true}, {300, false}};
    for (const auto &c : cases) {
        d.wipe();
        put_be16(d.sector(0), 0x4552);
        put_be16(d.sector(0) + 2, 2048);
        const char *types[] = {"Apple_partition_map", "vexlo_raid", "Apple_HFS"};
        for (u32 k = 1; k <= 3; k++) {
            u8 *e = d.sector(4 * k);
            put_be16(e, 0x504d);
            put_be32(e + 4, c.count);
            put_be32(e + 8, 10 * k);
            put_be32(e + 12, 5);
            strcpy((char *)e + 48, types[k - 1]);
        }
        struct parsed_partitions *s = d.scan();
        KT_EXPECT_EQ(t, !IS_ERR_OR_NULL(s), c.valid);
        if (IS_ERR_OR_NULL(s))
            continue;
        KT_EXPECT_EQ(t, count_parts(s), 3);
        KT_EXPECT_EQ(t, s->parts[3].from, 120);
        KT_EXPECT_EQ(t, s->parts[3].size, 20);
        KT_EXPECT_EQ(t, s->parts[2].flags, ADDPART_FLAG_RAID);
        KT_EXPECT_EQ(t, s->parts[1].flags, 0);
        free_partitions(s);
    }
}
