// The root file system: "rootfs", the in-memory instance the initial
// archive is unpacked into, and the real root named by "root=", mounted by
// process 1 when the archive brings no "/init".
#include <vexlo/blkdev.h>
#include <vexlo/ctype.h>
#include <vexlo/device.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/mount.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>
#include "../fs/internal.h"

extern "C" {

extern unsigned long root_mountflags;
extern unsigned int ROOT_DEV;

int ramfs_fill_super(struct super_block *sb, void *data, int silent);
int shmem_init(void);
int shmem_fill_super(struct super_block *sb, void *data, int silent);
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
dev_t blk_lookup_devt(const char *name, int partno);
const char *__bdevname(dev_t dev, char *buffer);
void printk_all_partitions(void);
void wait_for_device_probe(void);
int driver_probe_done(void);
int devtmpfs_mount(const char *mntdir);

#define Root_NFS MKDEV(0, 255)
#define Root_RAM0 MKDEV(1, 0)
#define Root_FD0 MKDEV(2, 0)

static char __initdata saved_root_name[64];
static const char *root_device_name;
static char *root_fs_names;
static char *root_mount_data;
static int root_wait;
static int root_delay;
int rd_doload;
int mount_initrd = 1;

static int __init load_ramdisk(char *str)
{
    rd_doload = simple_strtol(str, nullptr, 0) & 3;
    return 1;
}
__setup("load_ramdisk=", load_ramdisk);

static int __init no_initrd(char *str)
{
    mount_initrd = 0;
    return 1;
}
__setup("noinitrd", no_initrd);

static int __init readonly(char *str)
{
    if (*str)
        return 0;
    root_mountflags |= MS_RDONLY;
    return 1;
}

static int __init readwrite(char *str)
{
    if (*str)
        return 0;
    root_mountflags &= ~MS_RDONLY;
    return 1;
}
__setup("ro", readonly);
__setup("rw", readwrite);

static int __init root_dev_setup(char *line)
{
    strlcpy(saved_root_name, line, sizeof(saved_root_name));
    return 1;
}
__setup("root=", root_dev_setup);

static int __init rootwait_setup(char *str)
{
    if (*str)
        return 0;
    root_wait = 1;
    return 1;
}
__setup("rootwait", rootwait_setup);

static int __init root_data_setup(char *str)
{
    root_mount_data = str;
    return 1;
}
__setup("rootflags=", root_data_setup);

static int __init fs_names_setup(char *str)
{
    root_fs_names = str;
    return 1;
}
__setup("rootfstype=", fs_names_setup);

static int __init root_delay_setup(char *str)
{
    root_delay = simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("rootdelay=", root_delay_setup);

/* A block device whose partition records carry a UUID starting with the
 * wanted text, case aside (class_find_device's match). */
int match_dev_by_uuid(struct device *dev, const void *data)
{
    const char *wanted = (const char *)data;
    struct hd_struct *part = dev_to_part(dev);
    if (!part->info)
        return 0;
    return strncasecmp(wanted, part->info->uuid, strlen(wanted)) == 0;
}

/* "PARTUUID=<uuid>[/PARTNROFF=<n>]": the partition with that UUID, or the
 * one n slots away from it on the same disk. */
static dev_t devt_from_partuuid(const char *uuid_str)
{
    char uuid[64];
    int offset = 0;
    const char *slash = strchr(uuid_str, '/');
    size_t len = slash ? (size_t)(slash - uuid_str) : strlen(uuid_str);
    if (slash) {
        char tail;
        if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &tail) != 1)
            goto invalid;
    }
    if (len == 0 || len >= sizeof(uuid))
        goto invalid;
    memcpy(uuid, uuid_str, len);
    uuid[len] = '\0';
    {
        struct device *dev = class_find_device(&block_class, nullptr, uuid, match_dev_by_uuid);
        if (!dev)
            return 0;
        dev_t res = dev->devt;
        if (offset) {
            struct hd_struct *found = dev_to_part(dev);
            struct hd_struct *part = disk_get_part(part_to_disk(found), found->partno + offset);
            res = 0;
            if (part) {
                res = part_devt(part);
                disk_put_part(part);
            }
        }
        put_device(dev);
        return res;
    }
invalid:
    printk(KERN_ERR "VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
    if (root_wait)
        printk(KERN_ERR "Disabling rootwait; root= is invalid.\n");
    root_wait = 0;
    return 0;
}

/* Device names of "root=": a partition UUID, major:minor, a hexadecimal
 * number, or a block device under /dev. */
dev_t name_to_dev_t(const char *name)
{
    char s[32];
    dev_t res = 0;
    if (strncmp(name, "PARTUUID=", 9) == 0)
        return devt_from_partuuid(name + 9);
    if (strncmp(name, "/dev/", 5) != 0) {
        unsigned maj, min, offset;
        char dummy;
        if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2 ||
            sscanf(name, "%u:%u:%u:%c", &maj, &min, &offset, &dummy) == 3) {
            res = MKDEV(maj, min);
            if (maj != MAJOR(res) || min != MINOR(res))
                return 0;
        } else {
            char *p;
            unsigned long v = simple_strtoul(name, &p, 16);
            if (*p || p == name)
                return 0;
            res = new_decode_dev(v);
        }
        return res;
    }
    name += 5;
    if (strcmp(name, "nfs") == 0)
        return Root_NFS;
    if (strcmp(name, "ram") == 0)
        return Root_RAM0;
    if (strlen(name) > 31)
        return 0;
    strcpy(s, name);
    for (char *p = s; *p; p++)
        if (*p == '/')
            *p = '!';
    res = blk_lookup_devt(s, 0);
    if (res)
        return res;
    char *p;
    for (p = s + strlen(s); p > s && isdigit(p[-1]); p--)
        ;
    if (p == s || !*p || *p == '0')
        return 0;
    int part = simple_strtoul(p, nullptr, 10);
    *p = '\0';
    res = blk_lookup_devt(s, part);
    if (res)
        return res;
    if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p')
        return 0;
    p[-1] = '\0';
    return blk_lookup_devt(s, part);
}

static void __init get_fs_names(char *page)
{
    char *s = page;
    if (root_fs_names) {
        strcpy(page, root_fs_names);
        while (*s++) {
            if (s[-1] == ',')
                s[-1] = '\0';
        }
    } else {
        int len = get_filesystem_list(page);
        page[len] = '\0';
        for (char *p = page - 1; p; p = strchr(p, '\n')) {
            p++;
            if (*p++ != '\t')
                continue;
            while ((*s = *p++) != '\n')
                s++;
            *s++ = '\0';
        }
    }
    *s = '\0';
}

static int __init do_mount_root(const char *name, const char *fs, int flags, void *data)
{
    int err = sys_mount(name, "/root", fs, flags, data);
    if (err)
        return err;
    sys_chdir("/root");
    struct path pwd;
    if (kern_path(".", 0, &pwd) == 0) {
        struct super_block *s = pwd.dentry->d_sb;
        ROOT_DEV = s->s_dev;
        printk(KERN_INFO "VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", s->s_type->name,
               (s->s_flags & MS_RDONLY) ? " readonly" : "", MAJOR(ROOT_DEV), MINOR(ROOT_DEV));
        path_put(&pwd);
    }
    return 0;
}

void __init mount_block_root(const char *name, int flags)
{
    char *fs_names = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    char b[32];
    if (!fs_names)
        panic("VFS: Unable to mount root fs on %s", name);
    get_fs_names(fs_names);
retry:
    for (char *p = fs_names; *p; p += strlen(p) + 1) {
        int err = do_mount_root(name, p, flags, root_mount_data);
        switch (err) {
        case 0:
            kfree(fs_names);
            return;
        case -EACCES:
        case -EINVAL:
            continue;
        }
        __bdevname(ROOT_DEV, b);
        printk("VFS: Cannot open root device \"%s\" or %s: error %d\n", root_device_name, b, err);
        printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
        printk_all_partitions();
        panic("VFS: Unable to mount root fs on %s", b);
    }
    if (!(flags & MS_RDONLY)) {
        flags |= MS_RDONLY;
        goto retry;
    }
    printk("List of all partitions:\n");
    printk_all_partitions();
    printk("No filesystem could mount root, tried: ");
    for (char *p = fs_names; *p; p += strlen(p) + 1)
        printk(" %s", p);
    printk("\n");
    __bdevname(ROOT_DEV, b);
    panic("VFS: Unable to mount root fs on %s", b);
}

static int __init create_dev(const char *name, dev_t dev)
{
    sys_unlink(name);
    return sys_mknod(name, S_IFBLK | 0600, new_encode_dev(dev));
}

void __init mount_root(void)
{
    if (ROOT_DEV == Root_NFS) {
        // No network root data without the network file system.
        printk(KERN_ERR "VFS: Unable to mount root fs via NFS, trying floppy.\n");
        ROOT_DEV = Root_FD0;
    }
    create_dev("/dev/root", ROOT_DEV);
    mount_block_root("/dev/root", root_mountflags);
}

int __init initrd_load(void)
{
    if (mount_initrd) {
        create_dev("/dev/ram", Root_RAM0);
        sys_unlink("/initrd.image");
    }
    return 0;
}

void __init prepare_namespace(void)
{
    if (root_delay) {
        printk(KERN_INFO "Waiting %d sec before mounting root device...\n", root_delay);
        msleep(root_delay * 1000);
    }
    wait_for_device_probe();
    if (saved_root_name[0]) {
        root_device_name = saved_root_name;
        if (!strncmp(root_device_name, "mtd", 3) || !strncmp(root_device_name, "ubi", 3)) {
            mount_block_root(root_device_name, root_mountflags);
            goto out;
        }
        ROOT_DEV = name_to_dev_t(root_device_name);
        if (strncmp(root_device_name, "/dev/", 5) == 0)
            root_device_name += 5;
    }
    if (initrd_load())
        goto out;
    if (ROOT_DEV == 0 && root_wait) {
        printk(KERN_INFO "Waiting for root device %s...\n", saved_root_name);
        while (driver_probe_done() != 0 || (ROOT_DEV = name_to_dev_t(saved_root_name)) == 0)
            msleep(100);
        async_synchronize_full();
    }
    mount_root();
out:
    devtmpfs_mount("dev");
    sys_mount(".", "/", nullptr, MS_MOVE, nullptr);
    sys_chroot(".");
}

static bool is_tmpfs;

static struct dentry *rootfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
                                   void *data)
{
    static unsigned long once;
    if (test_and_set_bit(0, &once))
        return static_cast<struct dentry *>(ERR_PTR(-ENODEV));
    if (is_tmpfs && !shmem_init())
        return mount_nodev(fs_type, flags, data, shmem_fill_super);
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
    if (!saved_root_name[0] && (!root_fs_names || strstr(root_fs_names, "tmpfs")))
        is_tmpfs = true;
    err = init_ramfs_fs();
    if (err)
        unregister_filesystem(&rootfs_fs_type);
    return err;
}

}  // extern "C"
