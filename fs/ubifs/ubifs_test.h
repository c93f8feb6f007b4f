/* Shared by the UBIFS in-kernel tests and benchmarks: the system calls
 * they use and ubi0 on the flash's "rootfs" partition. */
#pragma once

#include "ubifs.h"
#include "../../drivers/mtd/ubi/ubi.h"

#include <vexlo/err.h>
#include <vexlo/mtd/mtd.h>
#include <vexlo/mount.h>
#include <asm/uaccess.h>
#include <vexlo/string.h>
#include <vexlo/syslog.h>
#include <vexlo/vmalloc.h>
#include <vexlo/workqueue.h>

extern "C" {
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
long sys_umount(const char *name, int flags);
long sys_mkdir(const char *pathname, int mode);
long sys_open(const char *filename, int flags, int mode);
long sys_close(unsigned int fd);
long sys_read(unsigned int fd, char *buf, size_t count);
long sys_readlink(const char *path, char *buf, int bufsiz);
long sys_getdents64(unsigned int fd, void *dirent, unsigned int count);
long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
}

/* The tests run in a kernel thread, whose last reference to a mount leaves
 * the clean-up (and the super block's end) to a delayed work item: wait
 * for it, so the volume is free again when this returns. */
inline long umount_and_settle(const char *name, int flags)
{
    long ret = sys_umount(name, flags);
    flush_delayed_work(&delayed_mntput_work);
    return ret;
}

namespace ubifs_test {

/* Whether ubi0 exists, attaching the flash's "rootfs" partition on first
 * use (the test images name no MTD device on their command line). */
inline bool ubi0_attached(void)
{
    struct ubi_device *ubi = ubi_get_device(0);
    if (ubi) {
        ubi_put_device(ubi);
        return true;
    }
    struct mtd_device *mtd = get_mtd_device_nm("rootfs");
    if (IS_ERR(mtd))
        return false;
    ubi_internal::hold h(ubi_devices_mutex);
    if (ubi_attach_mtd_dev(mtd, 0, 0, 0) < 0) {
        put_mtd_device(mtd);
        return false;
    }
    return true;
}

/* Whether ubi0 has a volume of the given name. */
inline bool have_volume(const char *name)
{
    if (!ubi0_attached())
        return false;
    struct ubi_volume_desc *d = ubi_open_volume_nm(0, name, UBI_READONLY);
    if (IS_ERR(d))
        return false;
    ubi_close_volume(d);
    return true;
}

/* Reads the file at path into buf (at most cap bytes): its length or an
 * error. */
inline long read_all(const char *path, char *buf, long cap)
{
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long total = 0, n = 0;
    while (total < cap && (n = sys_read(static_cast<unsigned>(fd), buf + total, cap - total)) > 0)
        total += n;
    sys_close(static_cast<unsigned>(fd));
    return n < 0 ? n : total;
}

/* A scratch dynamic volume of lebs LEBs on ubi0: its id or an error. */
inline int make_scratch_volume(const char *name, int lebs)
{
    struct ubi_device *ubi = ubi_get_device(0);
    if (!ubi)
        return -ENODEV;
    struct ubi_mkvol_req req;
    memset(&req, 0, sizeof(req));
    req.vol_id = UBI_VOL_NUM_AUTO;
    req.alignment = 1;
    req.bytes = static_cast<long long>(lebs) * ubi->leb_bytes;
    req.vol_type = UBI_DYNAMIC_VOLUME;
    req.name_len = static_cast<s16>(strlen(name));
    strcpy(req.name, name);
    int err;
    {
        ubi_internal::hold h(ubi->device_mutex);
        err = ubi_create_volume(ubi, &req);
    }
    ubi_put_device(ubi);
    return err ? err : req.vol_id;
}

/* Closes desc and removes its volume. */
inline void remove_scratch_volume(struct ubi_volume_desc *desc)
{
    struct ubi_device *ubi = ubi_get_device(0);
    {
        ubi_internal::hold h(ubi->device_mutex);
        (void)ubi_remove_volume(desc, 0);
    }
    ubi_close_volume(desc);
    ubi_put_device(ubi);
}

/* Whether the kernel log shows `what` after the last line holding `mark`;
 * once the mark has left the (small) log, all of the log came after it. */
inline bool log_shows_since(const char *mark, const char *what)
{
    const int size = 65536;
    char *buf = static_cast<char *>(vmalloc(size));
    if (!buf)
        return false;
    unsigned long old = get_fs();
    set_fs(KERNEL_DS);
    int n = do_syslog(SYSLOG_ACTION_READ_ALL, buf, size - 1, SYSLOG_FROM_READER);
    set_fs(old);
    bool shown = false;
    if (n >= 0) {
        buf[n] = 0;
        const char *after = buf;
        for (const char *p = strstr(buf, mark); p; p = strstr(p + 1, mark))
            after = p + strlen(mark);
        shown = strstr(after, what) != nullptr;
    }
    vfree(buf);
    return shown;
}

}  // namespace ubifs_test
