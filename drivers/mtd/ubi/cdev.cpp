/* UBI character devices: the control node /dev/ubi_ctrl (attach and
 * detach), the device nodes /dev/ubiN (volume creation, removal, resizing
 * and renaming) and the volume nodes /dev/ubiN_M (reading a volume and
 * its LEB commands). */
#include "ubi.h"

#include <asm/uaccess.h>
#include <vexlo/miscdevice.h>
#include <vexlo/cred.h>
#include <vexlo/math64.h>
#include <vexlo/cdev.h>
#include <vexlo/device.h>
#include <vexlo/fs.h>
#include <vexlo/kdev_t.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

namespace {

struct class_ *ubi_class;

int major2num(unsigned major)
{
    for (int i = 0; i < UBI_MAX_DEVICES; i++)
        if (ubi_devices[i] && ubi_devices[i]->major == static_cast<int>(major))
            return i;
    return -ENODEV;
}

}  // namespace

struct ubi_device *ubi_get_by_major(int major)
{
    int n = major2num(static_cast<unsigned>(major));
    return n < 0 ? nullptr : ubi_get_device(n);
}

namespace {

struct ubi_device *get_by_major(unsigned major) { return ubi_get_by_major(static_cast<int>(major)); }

}  // namespace

int ubi_major2num(int major) { return major2num(static_cast<unsigned>(major)); }

namespace {

/* Volume nodes. */

int vol_cdev_open(struct inode *inode, struct file *file)
{
    int vol_id = iminor(inode) - 1;
    int ubi_num = major2num(imajor(inode));
    if (ubi_num < 0)
        return ubi_num;
    int mode = (file->f_mode & FMODE_WRITE) ? UBI_READWRITE : UBI_READONLY;
    struct ubi_volume_desc *desc = ubi_open_volume(ubi_num, vol_id, mode);
    if (IS_ERR(desc))
        return PTR_ERR(desc);
    file->private_data = desc;
    return 0;
}

int vol_cdev_release(struct inode *inode, struct file *file)
{
    auto *desc = static_cast<struct ubi_volume_desc *>(file->private_data);
    struct ubi_volume *vol = desc->vol;
    if (vol->updating) {
        // The update marker stays set: the volume is known to be damaged.
        ubi_warn(vol->device, "update of volume %d not finished, volume is damaged", vol->vol_id);
        vol->updating = 0;
        vfree(vol->upd_buffer);
        vol->upd_buffer = nullptr;
    } else if (vol->leb_changing) {
        // The LEB keeps its old contents.
        vol->leb_changing = 0;
        vfree(vol->upd_buffer);
        vol->upd_buffer = nullptr;
    }
    ubi_close_volume(desc);
    return 0;
}

loff_t vol_cdev_llseek(struct file *file, loff_t offset, int origin)
{
    auto *desc = static_cast<struct ubi_volume_desc *>(file->private_data);
    if (desc->vol->updating) {
        ubi_err(desc->vol->device, "updating");
        return -EBUSY;
    }
    return fixed_size_llseek(file, offset, origin, desc->vol->used_bytes);
}

// Takes the volume for this descriptor alone (an update or LEB change);
// the old mode is returned.
int get_exclusive(struct ubi_volume_desc *desc)
{
    struct ubi_volume *vol = desc->vol;
    vx::spin_guard hold(vol->device->vols_lock);
    int users = vol->open_ro + vol->open_rw + vol->open_excl + vol->open_meta;
    if (users > 1) {
        ubi_err(vol->device, "%d users for volume %d", users, vol->vol_id);
        return -EBUSY;
    }
    vol->open_ro = vol->open_rw = vol->open_meta = 0;
    vol->open_excl = 1;
    int old = desc->mode;
    desc->mode = UBI_EXCLUSIVE;
    return old;
}

void revoke_exclusive(struct ubi_volume_desc *desc)
{
    struct ubi_volume *vol = desc->vol;
    vx::spin_guard hold(vol->device->vols_lock);
    vol->open_excl = 0;
    vol->open_rw = 1;
    desc->mode = UBI_READWRITE;
}

ssize_t vol_cdev_direct_write(struct file *file, const char *buf, size_t count, loff_t *offp)
{
    auto *desc = static_cast<struct ubi_volume_desc *>(file->private_data);
    struct ubi_volume *vol = desc->vol;
    struct ubi_device *ubi = vol->device;
    if (!vol->direct_write_ok)
        return -EPERM;
    if (vol->vol_type == UBI_VOL_STATIC)
        return -EROFS;
    // Nothing lies beyond the volume's data.
    if (*offp < 0 || *offp > vol->used_bytes)
        return -EINVAL;
    s32 off;
    int lnum = static_cast<int>(div_s64_rem(*offp, vol->usable_leb_size, &off));
    if (off & (ubi->min_io_size - 1)) {
        ubi_err(ubi, "unaligned position");
        return -EINVAL;
    }
    if (*offp + static_cast<loff_t>(count) > vol->used_bytes)
        count = static_cast<size_t>(vol->used_bytes - *offp);
    if (count & (ubi->min_io_size - 1)) {
        ubi_err(ubi, "unaligned write length");
        return -EINVAL;
    }
    int tbuf_size = vol->usable_leb_size;
    if (count < static_cast<size_t>(tbuf_size))
        tbuf_size = ALIGN(static_cast<int>(count), ubi->min_io_size);
    char *tbuf = static_cast<char *>(vmalloc(tbuf_size));
    if (!tbuf)
        return -ENOMEM;
    size_t done = 0;
    int err = 0;
    while (done < count) {
        cond_resched();
        int len = static_cast<int>(count - done);
        if (len > tbuf_size)
            len = tbuf_size;
        if (off + len >= vol->usable_leb_size)
            len = vol->usable_leb_size - off;
        if (copy_from_user(tbuf, buf + done, len)) {
            err = -EFAULT;
            break;
        }
        err = ubi_eba_write_leb(ubi, vol, lnum, tbuf, off, len);
        if (err)
            break;
        off += len;
        if (off == vol->usable_leb_size) {
            lnum++;
            off = 0;
        }
        done += len;
        *offp += len;
    }
    vfree(tbuf);
    return err ? err : static_cast<ssize_t>(done);
}

ssize_t vol_cdev_write(struct file *file, const char *buf, size_t count, loff_t *offp)
{
    auto *desc = static_cast<struct ubi_volume_desc *>(file->private_data);
    struct ubi_volume *vol = desc->vol;
    struct ubi_device *ubi = vol->device;
    if (!vol->updating && !vol->leb_changing)
        return vol_cdev_direct_write(file, buf, count, offp);
    int err = vol->updating ? ubi_more_update_data(ubi, vol, buf, static_cast<int>(count))
                            : ubi_more_leb_change_data(ubi, vol, buf, static_cast<int>(count));
    if (err < 0) {
        ubi_err(ubi, "cannot accept more %zd bytes of data, error %d", count, err);
        return err;
    }
    if (err) {
        // The operation is complete: a static volume's data is checked
        // again and the volume's users are told.
        count = static_cast<size_t>(err);
        int ck = ubi_check_volume(ubi, vol->vol_id);
        if (ck < 0)
            return ck;
        if (ck == 1) {
            ubi_warn(ubi, "volume %d on UBI device %d is corrupted", vol->vol_id, ubi->ubi_num);
            vol->corrupted = 1;
        }
        vol->check_done = 1;
        ubi_volume_notify(ubi, vol, UBI_EVENT_UPDATED);
        revoke_exclusive(desc);
    }
    return static_cast<ssize_t>(count);
}

ssize_t vol_cdev_read(struct file *file, char *buf, size_t count, loff_t *offp)
{
    auto *desc = static_cast<struct ubi_volume_desc *>(file->private_data);
    struct ubi_volume *vol = desc->vol;
    struct ubi_device *ubi = vol->device;
    if (vol->updating) {
        ubi_err(ubi, "updating");
        return -EBUSY;
    }
    if (vol->upd_marker) {
        ubi_err(ubi, "damaged volume, update marker is set");
        return -EBADF;
    }
    if (*offp == vol->used_bytes || count == 0)
        return 0;
    if (*offp < 0 || *offp > vol->used_bytes)
        return -EINVAL;
    if (*offp + static_cast<loff_t>(count) > vol->used_bytes)
        count = static_cast<size_t>(vol->used_bytes - *offp);
    int tbuf_size = vol->usable_leb_size;
    if (count < static_cast<size_t>(tbuf_size))
        tbuf_size = ALIGN(static_cast<int>(count), ubi->min_io_size);
    char *tbuf = static_cast<char *>(vmalloc(tbuf_size));
    if (!tbuf)
        return -ENOMEM;
    s32 off;
    int lnum = static_cast<int>(div_s64_rem(*offp, vol->usable_leb_size, &off));
    size_t done = 0;
    int err = 0;
    while (done < count) {
        cond_resched();
        int len = static_cast<int>(count - done);
        if (len > tbuf_size)
            len = tbuf_size;
        if (off + len >= vol->usable_leb_size)
            len = vol->usable_leb_size - off;
        err = ubi_eba_read_leb(ubi, vol, lnum, tbuf, off, len, 0);
        if (err)
            break;
        off += len;
        if (off == vol->usable_leb_size) {
            lnum++;
            off = 0;
        }
        if (copy_to_user(buf + done, tbuf, len)) {
            err = -EFAULT;
            break;
        }
        done += len;
        *offp += len;
    }
    vfree(tbuf);
    return err ? err : static_cast<ssize_t>(done);
}

long vol_cdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *desc = static_cast<struct ubi_volume_desc *>(file->private_data);
    struct ubi_volume *vol = desc->vol;
    struct ubi_device *ubi = vol->device;
    void *argp = reinterpret_cast<void *>(arg);
    s32 lnum;
    switch (cmd) {
    case UBI_VOL_LEB_ERASE: {
        if (copy_from_user(&lnum, argp, sizeof(lnum)))
            return -EFAULT;
        if (desc->mode == UBI_READONLY || vol->vol_type == UBI_VOL_STATIC)
            return -EROFS;
        if (lnum < 0 || lnum >= vol->reserved_pebs)
            return -EINVAL;
        int err = ubi_eba_unmap_leb(ubi, vol, lnum);
        return err ? err : ubi_wl_flush(ubi, -1, -1);
    }
    case UBI_VOL_UPDATE: {
        if (!capable(CAP_SYS_RESOURCE))
            return -EPERM;
        s64 bytes;
        if (copy_from_user(&bytes, argp, sizeof(bytes)))
            return -EFAULT;
        if (desc->mode == UBI_READONLY)
            return -EROFS;
        if (bytes < 0 || bytes > static_cast<s64>(vol->reserved_pebs) * vol->usable_leb_size)
            return -EINVAL;
        int err = get_exclusive(desc);
        if (err < 0)
            return err;
        err = ubi_start_update(ubi, vol, bytes);
        if (bytes == 0) {
            ubi_volume_notify(ubi, vol, UBI_EVENT_UPDATED);
            revoke_exclusive(desc);
        }
        return err;
    }
    case UBI_VOL_LEB_CHANGE: {
        struct ubi_leb_change_req req;
        if (copy_from_user(&req, argp, sizeof(req)))
            return -EFAULT;
        if (desc->mode == UBI_READONLY || vol->vol_type == UBI_VOL_STATIC)
            return -EROFS;
        if (req.lnum < 0 || req.lnum >= vol->reserved_pebs || req.bytes < 0 ||
            req.bytes > vol->usable_leb_size)
            return -EINVAL;
        int err = get_exclusive(desc);
        if (err < 0)
            return err;
        err = ubi_start_leb_change(ubi, vol, &req);
        if (req.bytes == 0)
            revoke_exclusive(desc);
        return err;
    }
    case UBI_VOL_LEB_MAP: {
        struct ubi_map_req req;
        if (copy_from_user(&req, argp, sizeof(req)))
            return -EFAULT;
        return ubi_leb_map(desc, req.lnum);
    }
    case UBI_VOL_SET_PROP: {
        struct ubi_set_vol_prop_req req;
        if (copy_from_user(&req, argp, sizeof(req)))
            return -EFAULT;
        if (req.property != UBI_PROP_DIRECT_WRITE)
            return -EINVAL;
        vx::mutex_guard hold(ubi->device_mutex);
        vol->direct_write_ok = req.value != 0;
        return 0;
    }
    case UBI_VOL_MKBLK:
    case UBI_VOL_RMBLK:
        return -ENOSYS;
    case UBI_VOL_LEB_UNMAP:
        if (copy_from_user(&lnum, argp, sizeof(lnum)))
            return -EFAULT;
        return ubi_leb_unmap(desc, lnum);
    case UBI_VOL_LEB_IS_MAPPED:
        if (copy_from_user(&lnum, argp, sizeof(lnum)))
            return -EFAULT;
        return ubi_is_mapped(desc, lnum);
    default:
        return -ENOTTY;
    }
}

const struct file_operations ubi_vol_cdev_operations = {
    .llseek = vol_cdev_llseek,
    .read = vol_cdev_read,
    .write = vol_cdev_write,
    .unlocked_ioctl = vol_cdev_ioctl,
    .open = vol_cdev_open,
    .release = vol_cdev_release,
};

/* Device nodes. */

int verify_mkvol_req(const struct ubi_device *ubi, const struct ubi_mkvol_req *req)
{
    int err = -EINVAL;
    if (req->bytes < 0 || req->alignment < 0 || req->vol_type < 0 || req->name_len < 0)
        goto bad;
    if ((req->vol_id < 0 || req->vol_id >= ubi->max_vol_count) && req->vol_id != UBI_VOL_NUM_AUTO)
        goto bad;
    if (req->alignment == 0 || req->bytes == 0)
        goto bad;
    if (req->vol_type != UBI_DYNAMIC_VOLUME && req->vol_type != UBI_STATIC_VOLUME)
        goto bad;
    if (req->alignment > ubi->leb_bytes)
        goto bad;
    if (req->alignment != 1 && req->alignment % ubi->min_io_size)
        goto bad;
    if (req->name[0] == '\0' || req->name_len == 0)
        goto bad;
    if (req->name_len > UBI_VOL_NAME_MAX) {
        err = -ENAMETOOLONG;
        goto bad;
    }
    if (static_cast<int>(strnlen(req->name, req->name_len + 1)) != req->name_len)
        goto bad;
    return 0;
bad:
    ubi_err(ubi, "bad volume creation request");
    return err;
}

int rename_volumes(struct ubi_device *ubi, struct ubi_rnvol_req *req)
{
    if (req->count < 0 || req->count > UBI_MAX_RNVOL)
        return -EINVAL;
    if (req->count == 0)
        return 0;
    for (int i = 0; i < req->count; i++) {
        int id = req->ents[i].vol_id, len = req->ents[i].name_len;
        if (id < 0 || id >= ubi->max_vol_count || len < 0)
            return -EINVAL;
        if (len > UBI_VOL_NAME_MAX)
            return -ENAMETOOLONG;
        req->ents[i].name[len] = '\0';
        if (static_cast<int>(strlen(req->ents[i].name)) != len)
            return -EINVAL;
    }
    for (int i = 0; i < req->count - 1; i++)
        for (int n = i + 1; n < req->count; n++) {
            if (req->ents[n].vol_id == req->ents[i].vol_id) {
                ubi_err(ubi, "duplicated volume id %d", req->ents[i].vol_id);
                return -EINVAL;
            }
            if (!strcmp(req->ents[n].name, req->ents[i].name)) {
                ubi_err(ubi, "duplicated volume name \"%s\"", req->ents[i].name);
                return -EINVAL;
            }
        }
    LIST_HEAD(rename_list);
    int err = 0;
    for (int i = 0; i < req->count && !err; i++) {
        auto *re = static_cast<struct ubi_rename_item *>(kzalloc(sizeof(struct ubi_rename_item), GFP_KERNEL));
        if (!re) {
            err = -ENOMEM;
            break;
        }
        re->desc = ubi_open_volume(ubi->ubi_num, req->ents[i].vol_id, UBI_METAONLY);
        if (IS_ERR(re->desc)) {
            err = PTR_ERR(re->desc);
            ubi_err(ubi, "cannot open volume %d, error %d", req->ents[i].vol_id, err);
            kfree(re);
            break;
        }
        struct ubi_volume *vol = re->desc->vol;
        if (vol->name_len == req->ents[i].name_len && !memcmp(vol->name, req->ents[i].name, vol->name_len)) {
            ubi_close_volume(re->desc);
            kfree(re);
            continue;
        }
        re->new_name_len = req->ents[i].name_len;
        memcpy(re->new_name, req->ents[i].name, re->new_name_len + 1);
        list_add_tail(&re->link, &rename_list);
    }
    /* A volume outside the request that holds a name being given away
     * is removed. */
    struct ubi_rename_item *re, *re1;
    if (!err)
        list_for_each_entry(re, &rename_list, link)
        {
            bool held = false;
            list_for_each_entry(re1, &rename_list, link) held |=
                !re1->to_remove && re1->desc->vol->name_len == re->new_name_len &&
                !memcmp(re1->desc->vol->name, re->new_name, re->new_name_len);
            if (held)
                continue;
            struct ubi_volume_desc *desc = ubi_open_volume_nm(ubi->ubi_num, re->new_name, UBI_EXCLUSIVE);
            if (IS_ERR(desc)) {
                err = PTR_ERR(desc);
                if (err == -ENODEV) {
                    err = 0;
                    continue;
                }
                ubi_err(ubi, "cannot open volume \"%s\", error %d", re->new_name, err);
                break;
            }
            re1 = static_cast<struct ubi_rename_item *>(kzalloc(sizeof(struct ubi_rename_item), GFP_KERNEL));
            if (!re1) {
                ubi_close_volume(desc);
                err = -ENOMEM;
                break;
            }
            re1->to_remove = 1;
            re1->desc = desc;
            list_add(&re1->link, &rename_list);
        }
    if (!err && !list_empty(&rename_list)) {
        ubi_internal::hold h(ubi->device_mutex);
        err = ubi_rename_volumes(ubi, &rename_list);
    }
    list_for_each_entry_safe(re, re1, &rename_list, link)
    {
        ubi_close_volume(re->desc);
        list_del(&re->link);
        kfree(re);
    }
    return err;
}

long ubi_cdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    struct ubi_device *ubi = get_by_major(imajor(file->f_inode));
    if (!ubi)
        return -ENODEV;
    void *argp = reinterpret_cast<void *>(arg);
    long err = 0;
    switch (cmd) {
    case UBI_DEV_MKVOL: {
        struct ubi_mkvol_req req;
        if (copy_from_user(&req, argp, sizeof(req))) {
            err = -EFAULT;
            break;
        }
        err = verify_mkvol_req(ubi, &req);
        if (err)
            break;
        req.name[req.name_len] = '\0';
        {
            ubi_internal::hold h(ubi->device_mutex);
            err = ubi_create_volume(ubi, &req);
        }
        if (!err) {
            if (copy_to_user(argp, &req.vol_id, sizeof(req.vol_id)))
                err = -EFAULT;
        }
        break;
    }
    case UBI_DEV_RMVOL: {
        s32 vol_id;
        if (copy_from_user(&vol_id, argp, sizeof(vol_id))) {
            err = -EFAULT;
            break;
        }
        struct ubi_volume_desc *desc = ubi_open_volume(ubi->ubi_num, vol_id, UBI_EXCLUSIVE);
        if (IS_ERR(desc)) {
            err = PTR_ERR(desc);
            break;
        }
        {
            ubi_internal::hold h(ubi->device_mutex);
            err = ubi_remove_volume(desc, 0);
        }
        ubi_close_volume(desc);
        break;
    }
    case UBI_DEV_RSVOL: {
        struct ubi_rsvol_req req;
        if (copy_from_user(&req, argp, sizeof(req))) {
            err = -EFAULT;
            break;
        }
        if (req.bytes <= 0 || req.vol_id < 0 || req.vol_id >= ubi->max_vol_count) {
            err = -EINVAL;
            break;
        }
        struct ubi_volume_desc *desc = ubi_open_volume(ubi->ubi_num, req.vol_id, UBI_EXCLUSIVE);
        if (IS_ERR(desc)) {
            err = PTR_ERR(desc);
            break;
        }
        int usable = desc->vol->usable_leb_size;
        int pebs = static_cast<int>(div_s64(req.bytes + usable - 1, usable));
        {
            ubi_internal::hold h(ubi->device_mutex);
            err = ubi_resize_volume(desc, pebs);
        }
        ubi_close_volume(desc);
        break;
    }
    case UBI_DEV_RNVOL: {
        auto *req = static_cast<struct ubi_rnvol_req *>(kmalloc(sizeof(struct ubi_rnvol_req), GFP_KERNEL));
        if (!req) {
            err = -ENOMEM;
            break;
        }
        if (copy_from_user(req, argp, sizeof(*req)))
            err = -EFAULT;
        else
            err = rename_volumes(ubi, req);
        kfree(req);
        break;
    }
    default:
        err = -ENOTTY;
    }
    ubi_put_device(ubi);
    return err;
}

const struct file_operations ubi_cdev_operations = {
    .unlocked_ioctl = ubi_cdev_ioctl,
};

/* The control node. */

long ctrl_cdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    if (!capable(CAP_SYS_RESOURCE))
        return -EPERM;
    void *argp = reinterpret_cast<void *>(arg);
    switch (cmd) {
    case UBI_CTRL_ATTACH: {
        struct ubi_attach_req req;
        if (copy_from_user(&req, argp, sizeof(req)))
            return -EFAULT;
        if (req.mtd_num < 0 || req.ubi_num < -1)
            return -EINVAL;
        struct mtd_device *mtd = get_mtd_device(nullptr, req.mtd_num);
        if (IS_ERR(mtd))
            return PTR_ERR(mtd);
        int err;
        {
            ubi_internal::hold h(ubi_devices_mutex);
            err = ubi_attach_mtd_dev(mtd, req.ubi_num, req.vid_hdr_offset, req.max_beb_per1024);
        }
        if (err < 0) {
            put_mtd_device(mtd);
            return err;
        }
        req.ubi_num = err;
        return copy_to_user(argp, &req.ubi_num, sizeof(req.ubi_num)) ? -EFAULT : 0;
    }
    case UBI_CTRL_DETACH: {
        s32 ubi_num;
        if (copy_from_user(&ubi_num, argp, sizeof(ubi_num)))
            return -EFAULT;
        ubi_internal::hold h(ubi_devices_mutex);
        return ubi_detach_mtd_dev(ubi_num, 0);
    }
    default:
        return -ENOTTY;
    }
}

const struct file_operations ubi_ctrl_cdev_operations = {
    .unlocked_ioctl = ctrl_cdev_ioctl,
};

// The control node: a misc device with a dynamic minor.
struct miscdevice ubi_ctrl_cdev = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "ubi_ctrl",
    .fops = &ubi_ctrl_cdev_operations,
};

/* The device's sysfs attributes: one decimal number each, read with a
 * reference on the device taken by its major. */
ssize_t dev_attribute_show(struct device *dev, struct device_attribute *attr, char *buf);

struct device_attribute dev_attrs[] = {
    __ATTR(eraseblock_size, 0444, dev_attribute_show, nullptr),
    __ATTR(avail_eraseblocks, 0444, dev_attribute_show, nullptr),
    __ATTR(total_eraseblocks, 0444, dev_attribute_show, nullptr),
    __ATTR(volumes_count, 0444, dev_attribute_show, nullptr),
    __ATTR(max_ec, 0444, dev_attribute_show, nullptr),
    __ATTR(reserved_for_bad, 0444, dev_attribute_show, nullptr),
    __ATTR(bad_peb_count, 0444, dev_attribute_show, nullptr),
    __ATTR(max_vol_count, 0444, dev_attribute_show, nullptr),
    __ATTR(min_io_size, 0444, dev_attribute_show, nullptr),
    __ATTR(bgt_enabled, 0444, dev_attribute_show, nullptr),
    __ATTR(mtd_num, 0444, dev_attribute_show, nullptr),
};

ssize_t dev_attribute_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct ubi_device *ubi = get_by_major(MAJOR(dev->devt));
    if (!ubi)
        return -ENODEV;
    int values[] = {ubi->leb_bytes,     ubi->pebs_available, ubi->good_pebs,     ubi->vol_total - 1,
                    ubi->max_ec,        ubi->beb_reserved,   ubi->bad_peb_count, ubi->max_vol_count,
                    ubi->min_io_size,   ubi->bgt_enabled,    ubi->mtd->index};
    static_assert(sizeof(values) / sizeof(values[0]) == sizeof(dev_attrs) / sizeof(dev_attrs[0]));
    ssize_t ret = -EINVAL;
    for (unsigned i = 0; i < sizeof(dev_attrs) / sizeof(dev_attrs[0]); i++)
        if (attr == &dev_attrs[i])
            ret = sprintf(buf, "%d\n", values[i]);
    ubi_put_device(ubi);
    return ret;
}

}  // namespace

namespace {

// /sys/class/ubi/version: the on-flash format this system writes.
ssize_t ubi_version_show(struct class_ *, struct class_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", UBI_VERSION);
}

struct class_attribute ubi_version_attr = {{"version", 0444}, ubi_version_show, nullptr};

}  // namespace

int ubi_cdev_init(void)
{
    ubi_class = class_create(nullptr, "ubi");
    if (IS_ERR(ubi_class)) {
        pr_err("UBI error: cannot create UBI class\n");
        int err = static_cast<int>(PTR_ERR(ubi_class));
        ubi_class = nullptr;
        return err;
    }
    int err = class_create_file_ns(ubi_class, &ubi_version_attr, nullptr);
    if (err) {
        pr_err("UBI error: cannot create sysfs file\n");
    } else {
        err = misc_register(&ubi_ctrl_cdev);
        if (!err)
            return 0;
        pr_err("UBI error: cannot register device\n");
        class_remove_file_ns(ubi_class, &ubi_version_attr, nullptr);
    }
    class_destroy(ubi_class);
    ubi_class = nullptr;
    return err;
}

void ubi_cdev_exit(void)
{
    misc_deregister(&ubi_ctrl_cdev);
    class_remove_file_ns(ubi_class, &ubi_version_attr, nullptr);
    class_destroy(ubi_class);
    ubi_class = nullptr;
}

namespace {

/* The device node's half of the user interface: attributes in reverse
 * order, the device, its character device, the region. */
void remove_device_nodes(struct ubi_device *ubi)
{
    if (ubi->sys_dev)
        for (int i = static_cast<int>(sizeof(dev_attrs) / sizeof(dev_attrs[0])) - 1; i >= 0; i--)
            device_remove_file(ubi->sys_dev, &dev_attrs[i]);
    device_destroy(ubi_class, MKDEV(ubi->major, 0));
    ubi->sys_dev = nullptr;
    cdev_del(ubi->char_dev);
    ubi->char_dev = nullptr;
    unregister_chrdev_region(MKDEV(ubi->major, 0), ubi->max_vol_count + 1);
    ubi->major = 0;
}

}  // namespace

int ubi_cdev_add_device(struct ubi_device *ubi)
{
    if (!ubi_class)
        return 0;
    /* One region for the device and its volumes: minor 0 is the device
     * node, minor M + 1 volume M's node, each its own character device. */
    u32 first;
    int err = alloc_chrdev_region(&first, 0, ubi->max_vol_count + 1, ubi->dev_label);
    if (err) {
        ubi_err(ubi, "cannot register UBI character devices");
        return err;
    }
    int major = static_cast<int>(MAJOR(first));
    ubi->char_dev = cdev_alloc();
    err = ubi->char_dev ? 0 : -ENOMEM;
    if (!err) {
        ubi->char_dev->ops = &ubi_cdev_operations;
        err = cdev_add(ubi->char_dev, MKDEV(major, 0), 1);
        if (err) {
            cdev_del(ubi->char_dev);
            ubi->char_dev = nullptr;
        }
    }
    if (err) {
        ubi_err(ubi, "cannot add character device");
        unregister_chrdev_region(first, ubi->max_vol_count + 1);
        return err;
    }
    ubi->major = major;
    struct device *dev = device_create(ubi_class, nullptr, MKDEV(major, 0), nullptr, "%s", ubi->dev_label);
    ubi->sys_dev = IS_ERR(dev) ? nullptr : dev;
    if (ubi->sys_dev)
        for (auto &a : dev_attrs)
            (void)device_create_file(dev, &a);
    for (int i = 0; i < ubi->max_vol_count; i++) {
        if (!ubi->vols[i])
            continue;
        err = ubi_add_volume(ubi, ubi->vols[i]);
        if (err) {
            ubi_err(ubi, "cannot add volume %d", i);
            while (--i >= 0)
                if (ubi->vols[i])
                    ubi_cdev_remove_volume(ubi, ubi->vols[i]);
            remove_device_nodes(ubi);
            return err;
        }
    }
    return 0;
}

void ubi_cdev_remove_device(struct ubi_device *ubi)
{
    if (!ubi->major)
        return;
    for (int i = 0; i < ubi->max_vol_count; i++)
        if (ubi->vols[i])
            ubi_free_volume(ubi, ubi->vols[i]);
    remove_device_nodes(ubi);
}

namespace {

/* A volume's sysfs attributes, read-only, each one line. */
ssize_t vol_attribute_show(struct device *dev, struct device_attribute *attr, char *buf);

struct device_attribute vol_attrs[] = {
    __ATTR(reserved_ebs, 0444, vol_attribute_show, nullptr),
    __ATTR(type, 0444, vol_attribute_show, nullptr),
    __ATTR(name, 0444, vol_attribute_show, nullptr),
    __ATTR(corrupted, 0444, vol_attribute_show, nullptr),
    __ATTR(alignment, 0444, vol_attribute_show, nullptr),
    __ATTR(usable_eb_size, 0444, vol_attribute_show, nullptr),
    __ATTR(data_bytes, 0444, vol_attribute_show, nullptr),
    __ATTR(upd_marker, 0444, vol_attribute_show, nullptr),
};
constexpr int VOL_ATTRS = sizeof(vol_attrs) / sizeof(vol_attrs[0]);

ssize_t vol_attribute_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct ubi_device *ubi = get_by_major(MAJOR(dev->devt));
    if (!ubi)
        return -ENODEV;
    int vol_id = static_cast<int>(MINOR(dev->devt)) - 1;
    struct ubi_volume *vol = nullptr;
    {
        vx::spin_guard g(ubi->vols_lock);
        if (vol_id >= 0 && vol_id < ubi->max_vol_count)
            vol = ubi->vols[vol_id];
        if (vol && &vol->sys_dev == dev)
            vol->open_count++;  // held while formatting
        else
            vol = nullptr;
    }
    if (!vol) {
        ubi_put_device(ubi);
        return -ENODEV;
    }
    ssize_t ret;
    if (attr == &vol_attrs[0])
        ret = sprintf(buf, "%d\n", vol->reserved_pebs);
    else if (attr == &vol_attrs[1])
        ret = sprintf(buf, "%s\n", vol->vol_type == UBI_VOL_DYNAMIC ? "dynamic" : "static");
    else if (attr == &vol_attrs[2])
        ret = sprintf(buf, "%s\n", vol->name);
    else if (attr == &vol_attrs[3])
        ret = sprintf(buf, "%d\n", vol->corrupted);
    else if (attr == &vol_attrs[4])
        ret = sprintf(buf, "%d\n", vol->alignment);
    else if (attr == &vol_attrs[5])
        ret = sprintf(buf, "%d\n", vol->usable_leb_size);
    else if (attr == &vol_attrs[6])
        ret = sprintf(buf, "%lld\n", vol->used_bytes);
    else if (attr == &vol_attrs[7])
        ret = sprintf(buf, "%d\n", vol->upd_marker);
    else
        ret = -EINVAL;
    {
        vx::spin_guard g(ubi->vols_lock);
        vol->open_count--;
    }
    ubi_put_device(ubi);
    return ret;
}

}  // namespace

int ubi_cdev_add_volume(struct ubi_device *ubi, struct ubi_volume *vol)
{
    if (!ubi->major)
        return 0;
    u32 devt = MKDEV(ubi->major, vol->vol_id + 1);
    /* The node holds the record while a file of it is open. */
    cdev_init(&vol->char_dev, &ubi_vol_cdev_operations);
    vol->char_dev.kobj.parent = &vol->sys_dev.kobj;
    int err = cdev_add(&vol->char_dev, devt, 1);
    if (err) {
        ubi_err(ubi, "cannot add character device");
        return err;
    }
    vol->sys_dev.class_ = ubi_class;
    vol->sys_dev.parent = ubi->sys_dev;
    vol->sys_dev.devt = devt;
    err = dev_set_name(&vol->sys_dev, "%s_%d", ubi->dev_label, vol->vol_id);
    if (!err)
        err = device_add(&vol->sys_dev);
    if (err) {
        ubi_err(ubi, "cannot register device");
        cdev_del(&vol->char_dev);
        return err;
    }
    for (int i = 0; i < VOL_ATTRS; i++) {
        err = device_create_file(&vol->sys_dev, &vol_attrs[i]);
        if (err) {
            while (--i >= 0)
                device_remove_file(&vol->sys_dev, &vol_attrs[i]);
            device_del(&vol->sys_dev);
            cdev_del(&vol->char_dev);
            return err;
        }
    }
    vol->registered = 1;
    return 0;
}

void ubi_cdev_remove_volume(struct ubi_device *ubi, struct ubi_volume *vol)
{
    if (!vol->registered)
        return;
    vol->registered = 0;
    for (int i = VOL_ATTRS - 1; i >= 0; i--)
        device_remove_file(&vol->sys_dev, &vol_attrs[i]);
    device_del(&vol->sys_dev);
    cdev_del(&vol->char_dev);
}
