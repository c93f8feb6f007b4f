// The initial root: "rootfs", an instance of ramfs that can be mounted once.
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include "../fs/internal.h"

extern "C" {

int ramfs_fill_super(struct super_block *sb, void *data, int silent);

static struct dentry *rootfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
                                   void *data)
{
    static unsigned long once;
    if (test_and_set_bit(0, &once))
        return static_cast<struct dentry *>(ERR_PTR(-ENODEV));
    return mount_nodev(fs_type, flags, data, ramfs_fill_super);
}

static struct file_system_type rootfs_fs_type = {
    .name = "rootfs",
    .mount = rootfs_mount,
    .kill_sb = kill_litter_super,
};

int __init init_rootfs(void)
{
    int err = register_filesystem(&rootfs_fs_type);
    if (err)
        return err;
    err = init_ramfs_fs();
    if (err)
        unregister_filesystem(&rootfs_fs_type);
    return err;
}

}  // extern "C"
