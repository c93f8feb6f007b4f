// Root device names and the once-only root instance.
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mount.h>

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
