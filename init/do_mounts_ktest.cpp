// Root device names and the once-only root instance.
#include <vexlo/blkdev.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>
#include <vexlo/mutex.h>
#include <vexlo/string.h>
#include "../drivers/block/ramq.h"

extern "C" dev_t name_to_dev_t(const char *name);

KTEST(do_mounts, root_device_names)
{
    static const struct {
        const char *name;
        dev_t dev;
    } cases[] = {
        {"8:1", MKDEV(8, 1)},
        {"0801", MKDEV(8, 1)},
        {"8:1:2", MKDEV(8, 1)},  // the offset is ignored
        {"08x1", 0},
        {"4096:0", 0},  // the major does not fit 12 bits
        {"100123", MKDEV(1, 0x123)},  // minor bits 8 and up sit above the major
        {"/dev/nfs", MKDEV(0, 255)},
        {"/dev/ram", MKDEV(1, 0)},
        {"/dev/sda1", 0},  // no disks
        {"PARTUUID=/x", 0},
    };
    for (const auto &c : cases)
        if (name_to_dev_t(c.name) != c.dev)
            ktest_fail(t, __FILE__, __LINE__, "%s gave %x, expected %x", c.name, name_to_dev_t(c.name), c.dev);
}

KTEST(do_mounts, rootfs_mounts_once)
{
    struct file_system_type *type = get_fs_type("rootfs");
    KT_EXPECT_TRUE(t, type != nullptr);
    struct vfsmount *mnt = vfs_kern_mount(type, 0, "rootfs", nullptr);
    KT_EXPECT_EQ(t, PTR_ERR(mnt), -ENODEV);
}

// "PARTUUID=" finds a partition by the UUID its table gave it (any case,
// the given text as a prefix), and "/PARTNROFF=" steps to a neighbour on
// the same disk.
KTEST(do_mounts, partition_uuid_names)
{
    struct ramq_config cfg = {};
    cfg.sectors = 64;
    struct ramq_dev *dev = ramq_create(&cfg);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    struct gendisk *disk = dev->disk;
    disk->flags |= GENHD_FL_EXT_DEVT;
    static const char *const uuids[] = {"5eedcafe-01", nullptr, "5EEDCAFE-03"};
    dev_t devs[4] = {};
    mutex_lock(&dev->bdev->bd_mutex);
    for (int i = 0; i < 3; i++) {
        struct partition_meta_info info = {};
        if (uuids[i])
            strcpy(info.uuid, uuids[i]);
        struct hd_struct *part = add_partition(disk, i + 1, 8 + 16 * i, 16, 0, uuids[i] ? &info : nullptr);
        KT_EXPECT_TRUE(t, !IS_ERR(part));
        if (!IS_ERR(part))
            devs[i + 1] = part_devt(part);
    }
    mutex_unlock(&dev->bdev->bd_mutex);
    const struct {
        const char *name;
        dev_t dev;
    } cases[] = {
        {"PARTUUID=5eedcafe-01", devs[1]},
        {"PARTUUID=5EEDCAFE-01", devs[1]},
        {"PARTUUID=5eedcafe-03", devs[3]},
        {"PARTUUID=5eedcafe-0", devs[1]},  // a prefix: the first in class order
        {"PARTUUID=5eedcafe-01/PARTNROFF=1", devs[2]},
        {"PARTUUID=5eedcafe-03/PARTNROFF=-2", devs[1]},
        {"PARTUUID=5eedcafe-03/PARTNROFF=1", 0},  // no such slot
        {"PARTUUID=5eedcafe-01/PARTNROFF=1x", 0},
        {"PARTUUID=5eedcafe-01/", 0},
        {"PARTUUID=5eedcafe-01/OFF=1", 0},
        {"PARTUUID=", 0},
        {"PARTUUID=5eedcafe-0100", 0},
    };
    for (const auto &c : cases)
        if (name_to_dev_t(c.name) != c.dev)
            ktest_fail(t, __FILE__, __LINE__, "%s gave %x, expected %x", c.name, name_to_dev_t(c.name), c.dev);
    ramq_destroy(dev);
}
