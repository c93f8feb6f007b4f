// Mounting a file system that lives directly on an MTD device: the device
// is named by "mtd:NAME", "mtdN" or the path of its block node, and has one
// superblock.
#include <vexlo/ctype.h>
#include <vexlo/dcache.h>
#include <vexlo/err.h>
#include <vexlo/fs.h>
#include <vexlo/kdev_t.h>
#include <vexlo/kstrtox.h>
#include <vexlo/mtd/mtd.h>
#include <vexlo/namei.h>
#include <vexlo/path.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>

namespace {

constexpr unsigned MTD_BLOCK_MAJOR = 31;

int get_sb_mtd_compare(struct super_block *sb, void *_mtd)
{
    return sb->s_mtd == static_cast<struct mtd_device *>(_mtd);
}

int get_sb_mtd_set(struct super_block *sb, void *_mtd)
{
    struct mtd_device *mtd = static_cast<struct mtd_device *>(_mtd);
    sb->s_mtd = mtd;
    sb->s_dev = MKDEV(MTD_BLOCK_MAJOR, mtd->index);
    sb->s_bdi = mtd->backing_dev_info;
    return 0;
}

struct dentry *mount_mtd_aux(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
                             struct mtd_device *mtd, int (*fill_super)(struct super_block *, void *, int))
{
    struct super_block *sb = sget(fs_type, get_sb_mtd_compare, get_sb_mtd_set, flags, mtd);
    if (IS_ERR(sb)) {
        put_mtd_device(mtd);
        return reinterpret_cast<struct dentry *>(sb);
    }
    if (sb->s_root) {
        // An existing mount: the superblock keeps its own reference.
        put_mtd_device(mtd);
        return dget(sb->s_root);
    }
    int ret = fill_super(sb, data, (flags & MS_SILENT) ? 1 : 0);
    if (ret < 0) {
        deactivate_locked_super(sb);
        return static_cast<struct dentry *>(ERR_PTR(ret));
    }
    sb->s_flags |= MS_ACTIVE;
    return dget(sb->s_root);
}

struct dentry *mount_mtd_nr(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
                            int mtdnr, int (*fill_super)(struct super_block *, void *, int))
{
    struct mtd_device *mtd = get_mtd_device(nullptr, mtdnr);
    if (IS_ERR(mtd))
        return reinterpret_cast<struct dentry *>(mtd);
    return mount_mtd_aux(fs_type, flags, dev_name, data, mtd, fill_super);
}

}  // namespace

extern "C" {

struct dentry *mount_mtd(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
                         int (*fill_super)(struct super_block *, void *, int))
{
    if (!dev_name)
        return static_cast<struct dentry *>(ERR_PTR(-EINVAL));
    if (dev_name[0] == 'm' && dev_name[1] == 't' && dev_name[2] == 'd') {
        if (dev_name[3] == ':') {
            struct mtd_device *mtd = get_mtd_device_nm(dev_name + 4);
            if (!IS_ERR(mtd))
                return mount_mtd_aux(fs_type, flags, dev_name, data, mtd, fill_super);
            printk(KERN_NOTICE "MTD: MTD device with name \"%s\" not found.\n", dev_name + 4);
        } else if (isdigit(dev_name[3])) {
            unsigned int mtdnr;
            if (!kstrtouint(dev_name + 3, 0, &mtdnr))
                return mount_mtd_nr(fs_type, flags, dev_name, data, (int)mtdnr, fill_super);
        }
    }
    // A path: it must name an MTD block node.
    struct path path;
    int ret = kern_path(dev_name, LOOKUP_FOLLOW, &path);
    if (ret)
        return static_cast<struct dentry *>(ERR_PTR(ret));
    struct inode *inode = path.dentry->d_inode;
    bool blk = inode && S_ISBLK(inode->i_mode);
    dev_t rdev = blk ? inode->i_rdev : 0;
    path_put(&path);
    if (!blk)
        return static_cast<struct dentry *>(ERR_PTR(-ENOTBLK));
    if (MAJOR(rdev) == MTD_BLOCK_MAJOR)
        return mount_mtd_nr(fs_type, flags, dev_name, data, (int)MINOR(rdev), fill_super);
    if (!(flags & MS_SILENT))
        printk(KERN_NOTICE "MTD: Attempt to mount non-MTD device \"%s\"\n", dev_name);
    return static_cast<struct dentry *>(ERR_PTR(-EINVAL));
}

void kill_mtd_super(struct super_block *sb)
{
    generic_shutdown_super(sb);
    put_mtd_device(sb->s_mtd);
    sb->s_mtd = nullptr;
}

}  // extern "C"
