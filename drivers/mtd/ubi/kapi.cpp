/* The kernel's interface to UBI volumes: descriptors that open a volume
 * for reading, writing or exclusively, and the LEB operations on them. */
#include "ubi.h"

#include <vexlo/device.h>
#include <vexlo/fs.h>
#include <vexlo/module.h>
#include <vexlo/namei.h>
#include <vexlo/notifier.h>
#include <vexlo/path.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

int check_leb(const struct ubi_volume *vol, int lnum) { return lnum < 0 || lnum >= vol->reserved_pebs; }

/* What every call that changes one LEB of an open volume must pass. */
int check_change(const struct ubi_volume_desc *desc, int lnum)
{
    const struct ubi_volume *vol = desc->vol;
    if (desc->mode == UBI_READONLY || vol->vol_type == UBI_VOL_STATIC)
        return -EROFS;
    if (check_leb(vol, lnum))
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    return 0;
}

}  // namespace

BLOCKING_NOTIFIER_HEAD(ubi_notifiers);

struct ubi_volume_desc *ubi_open_volume(int ubi_num, int vol_id, int mode)
{
    if (static_cast<unsigned>(ubi_num) >= UBI_MAX_DEVICES || mode < UBI_READONLY || mode > UBI_METAONLY)
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(-EINVAL));
    struct ubi_device *ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(-ENODEV));
    int err = 0;
    struct ubi_volume *vol = nullptr;
    if (vol_id < 0 || vol_id >= ubi->max_vol_count)
        err = -EINVAL;
    auto *desc = err ? nullptr : static_cast<struct ubi_volume_desc *>(kmalloc(sizeof(struct ubi_volume_desc), GFP_KERNEL));
    if (!err && !desc)
        err = -ENOMEM;
    if (!err) {
        vx::spin_guard g(ubi->vols_lock);
        vol = ubi->vols[vol_id];
        if (!vol) {
            err = -ENODEV;
        } else if ((mode == UBI_READONLY && vol->open_excl) ||
                   (mode == UBI_READWRITE && (vol->open_excl || vol->open_rw > 0)) ||
                   (mode == UBI_EXCLUSIVE && (vol->open_excl || vol->open_rw || vol->open_ro || vol->open_meta)) ||
                   (mode == UBI_METAONLY && (vol->open_meta || vol->open_excl))) {
            err = -EBUSY;
        } else {
            if (mode == UBI_READONLY)
                vol->open_ro++;
            else if (mode == UBI_READWRITE)
                vol->open_rw++;
            else if (mode == UBI_EXCLUSIVE)
                vol->open_excl = 1;
            else
                vol->open_meta = 1;
            vol->open_count++;
            get_device(&vol->sys_dev);
            desc->vol = vol;
            desc->mode = mode;
        }
    }
    if (err) {
        kfree(desc);
        ubi_put_device(ubi);
        ubi_err(ubi, "cannot open device %d, volume %d, error %d", ubi_num, vol_id, err);
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(err));
    }
    // A static volume's data is checked once after attach, at its first open.
    ubi_internal::hold h(ubi->ckvol_mutex);
    if (!vol->check_done) {
        err = ubi_check_volume(ubi, vol_id);
        if (err < 0) {
            ubi_close_volume(desc);
            return static_cast<struct ubi_volume_desc *>(ERR_PTR(err));
        }
        if (err == 1) {
            ubi_warn(ubi, "volume %d on UBI device %d is corrupted", vol_id, ubi->ubi_num);
            vol->corrupted = 1;
        }
        vol->check_done = 1;
    }
    return desc;
}

struct ubi_volume_desc *ubi_open_volume_nm(int ubi_num, const char *name, int mode)
{
    if (!name)
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(-EINVAL));
    size_t len = strnlen(name, UBI_VOL_NAME_MAX + 1);
    if (len > UBI_VOL_NAME_MAX || static_cast<unsigned>(ubi_num) >= UBI_MAX_DEVICES)
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(-EINVAL));
    struct ubi_device *ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(-ENODEV));
    int vol_id = -1;
    {
        vx::spin_guard g(ubi->vols_lock);
        for (int i = 0; i < ubi->max_vol_count; i++) {
            struct ubi_volume *vol = ubi->vols[i];
            if (vol && vol->name_len == static_cast<int>(len) && !strcmp(name, vol->name)) {
                vol_id = i;
                break;
            }
        }
    }
    ubi_put_device(ubi);
    if (vol_id < 0)
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(-ENODEV));
    return ubi_open_volume(ubi_num, vol_id, mode);
}

struct ubi_volume_desc *ubi_open_volume_path(const char *pathname, int mode)
{
    if (!pathname || !*pathname)
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(-EINVAL));
    struct path path;
    int err = kern_path(pathname, LOOKUP_FOLLOW, &path);
    if (err)
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(err));
    struct inode *inode = path.dentry->d_inode;
    umode_t imode = inode->i_mode;
    int major = static_cast<int>(imajor(inode)), minor = static_cast<int>(iminor(inode));
    path_put(&path);
    if (!S_ISCHR(imode))
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(-EINVAL));
    int ubi_num = minor == 0 ? -ENODEV : ubi_major2num(major);
    if (ubi_num < 0)
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(-ENODEV));
    return ubi_open_volume(ubi_num, minor - 1, mode);
}

void ubi_close_volume(struct ubi_volume_desc *desc)
{
    struct ubi_volume *vol = desc->vol;
    struct ubi_device *ubi = vol->device;
    {
        vx::spin_guard g(ubi->vols_lock);
        if (desc->mode == UBI_READONLY)
            vol->open_ro--;
        else if (desc->mode == UBI_READWRITE)
            vol->open_rw--;
        else if (desc->mode == UBI_EXCLUSIVE)
            vol->open_excl = 0;
        else
            vol->open_meta = 0;
        vol->open_count--;
    }
    kfree(desc);
    /* A removed volume's record goes with its last reference. */
    ubi_put_volume(vol);
    ubi_put_device(ubi);
}

void ubi_do_get_device_info(struct ubi_device *ubi, struct ubi_device_info *di)
{
    di->ubi_num = ubi->ubi_num;
    di->leb_bytes = ubi->leb_bytes;
    di->data_offset = ubi->data_offset;
    di->min_io_size = ubi->min_io_size;
    di->write_unit_max = ubi->write_unit_max;
    di->read_only = ubi->read_only;
    di->dev_number = MKDEV(static_cast<unsigned>(ubi->major), 0);
}

int ubi_get_device_info(int ubi_num, struct ubi_device_info *di)
{
    if (static_cast<unsigned>(ubi_num) >= UBI_MAX_DEVICES)
        return -EINVAL;
    struct ubi_device *ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    ubi_do_get_device_info(ubi, di);
    ubi_put_device(ubi);
    return 0;
}

void ubi_do_get_volume_info(struct ubi_device *ubi, struct ubi_volume *vol, struct ubi_volume_info *vi)
{
    vi->ubi_num = ubi->ubi_num;
    vi->vol_id = vol->vol_id;
    vi->size_lebs = vol->reserved_pebs;
    vi->used_bytes = vol->used_bytes;
    vi->vol_type = vol->vol_type;
    vi->corrupted = vol->corrupted;
    vi->upd_marker = vol->upd_marker;
    vi->alignment = vol->alignment;
    vi->usable_leb_size = vol->usable_leb_size;
    vi->name_len = vol->name_len;
    vi->name = vol->name;
    vi->dev_number = MKDEV(static_cast<unsigned>(ubi->major), static_cast<unsigned>(vol->vol_id + 1));
}

void ubi_get_volume_info(struct ubi_volume_desc *desc, struct ubi_volume_info *vi)
{
    ubi_do_get_volume_info(desc->vol->device, desc->vol, vi);
}

int ubi_volume_notify(struct ubi_device *ubi, struct ubi_volume *vol, int ntype)
{
    struct ubi_volume_event ev;
    ubi_do_get_device_info(ubi, &ev.di);
    ubi_do_get_volume_info(ubi, vol, &ev.vi);
    return blocking_notifier_call_chain(&ubi_notifiers, static_cast<unsigned long>(ntype), &ev);
}

/* Tells nb (or the whole chain) about every user volume of the device;
 * the number of volumes told about. */
int ubi_notify_all(struct ubi_device *ubi, int ntype, struct notifier_block *nb)
{
    int count = 0;
    ubi_internal::hold h(ubi->device_mutex);
    for (int i = 0; i < ubi->max_vol_count; i++) {
        struct ubi_volume *vol = ubi->vols[i];
        if (!vol)
            continue;
        struct ubi_volume_event ev;
        ubi_do_get_device_info(ubi, &ev.di);
        ubi_do_get_volume_info(ubi, vol, &ev.vi);
        if (nb)
            nb->notifier_call(nb, static_cast<unsigned long>(ntype), &ev);
        else
            blocking_notifier_call_chain(&ubi_notifiers, static_cast<unsigned long>(ntype), &ev);
        count++;
    }
    return count;
}

int ubi_enumerate_volumes(struct notifier_block *nb)
{
    int count = 0;
    for (int i = 0; i < UBI_MAX_DEVICES; i++) {
        struct ubi_device *ubi = ubi_get_device(i);
        if (!ubi)
            continue;
        count += ubi_notify_all(ubi, UBI_EVENT_ADDED, nb);
        ubi_put_device(ubi);
    }
    return count;
}

int ubi_register_volume_notifier(struct notifier_block *nb, int ignore_existing)
{
    int err = blocking_notifier_chain_register(&ubi_notifiers, nb);
    if (err || ignore_existing)
        return err;
    ubi_internal::hold h(ubi_devices_mutex);
    ubi_enumerate_volumes(nb);
    return 0;
}

int ubi_unregister_volume_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&ubi_notifiers, nb);
}

int ubi_flush(int ubi_num, int vol_id, int lnum)
{
    struct ubi_device *ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    int err = ubi_wl_flush(ubi, vol_id, lnum);
    ubi_put_device(ubi);
    return err;
}

namespace {

/* What a read of an open volume must pass: 0 to go on, 1 when there is
 * nothing to read, or the error. */
int leb_read_sanity_check(struct ubi_volume *vol, int lnum, int offset, int len)
{
    if (check_leb(vol, lnum) || offset < 0 || len < 0 || offset + len > vol->usable_leb_size)
        return -EINVAL;
    if (vol->vol_type == UBI_VOL_STATIC) {
        if (vol->used_ebs == 0)
            return 1;
        if (lnum == vol->used_ebs - 1 && offset + len > vol->last_eb_bytes)
            return -EINVAL;
    }
    if (vol->upd_marker)
        return -EBADF;
    return len == 0 ? 1 : 0;
}

/* An uncorrectable error in a static volume's data marks it corrupted. */
int note_corruption(struct ubi_volume *vol, int err)
{
    if (err && mtd_is_eccerr(err) && vol->vol_type == UBI_VOL_STATIC) {
        ubi_warn(vol->device, "mark volume %d as corrupted", vol->vol_id);
        vol->corrupted = 1;
    }
    return err;
}

}  // namespace

int ubi_leb_read(struct ubi_volume_desc *desc, int lnum, char *buf, int offset, int len, int check)
{
    struct ubi_volume *vol = desc->vol;
    int err = leb_read_sanity_check(vol, lnum, offset, len);
    if (err)
        return err < 0 ? err : 0;
    return note_corruption(vol, ubi_eba_read_leb(vol->device, vol, lnum, buf, offset, len, check));
}

int ubi_leb_read_sg(struct ubi_volume_desc *desc, int lnum, struct ubi_sg_list *sgl, int offset, int len, int check)
{
    struct ubi_volume *vol = desc->vol;
    int err = leb_read_sanity_check(vol, lnum, offset, len);
    if (err)
        return err < 0 ? err : 0;
    return note_corruption(vol, ubi_eba_read_leb_sg(vol->device, vol, sgl, lnum, offset, len, check));
}

int ubi_leb_write(struct ubi_volume_desc *desc, int lnum, const void *buf, int offset, int len)
{
    struct ubi_volume *vol = desc->vol;
    struct ubi_device *ubi = vol->device;
    if (vol->vol_type == UBI_VOL_STATIC || desc->mode == UBI_READONLY)
        return -EROFS;
    if (check_leb(vol, lnum) || offset < 0 || len < 0 || offset + len > vol->usable_leb_size ||
        offset & (ubi->min_io_size - 1) || len & (ubi->min_io_size - 1))
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    if (len == 0)
        return 0;
    return ubi_eba_write_leb(ubi, vol, lnum, buf, offset, len);
}

int ubi_leb_change(struct ubi_volume_desc *desc, int lnum, const void *buf, int len)
{
    struct ubi_volume *vol = desc->vol;
    struct ubi_device *ubi = vol->device;
    if (vol->vol_type == UBI_VOL_STATIC || desc->mode == UBI_READONLY)
        return -EROFS;
    if (check_leb(vol, lnum) || len < 0 || len > vol->usable_leb_size || len & (ubi->min_io_size - 1))
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    if (len == 0)
        return 0;
    return ubi_eba_atomic_leb_change(ubi, vol, lnum, buf, len);
}

int ubi_leb_erase(struct ubi_volume_desc *desc, int lnum)
{
    struct ubi_volume *vol = desc->vol;
    int err = check_change(desc, lnum);
    if (err)
        return err;
    err = ubi_eba_unmap_leb(vol->device, vol, lnum);
    return err ? err : ubi_wl_flush(vol->device, vol->vol_id, lnum);
}

int ubi_leb_unmap(struct ubi_volume_desc *desc, int lnum)
{
    struct ubi_volume *vol = desc->vol;
    int err = check_change(desc, lnum);
    if (err)
        return err;
    return ubi_eba_unmap_leb(vol->device, vol, lnum);
}

int ubi_leb_map(struct ubi_volume_desc *desc, int lnum)
{
    struct ubi_volume *vol = desc->vol;
    int err = check_change(desc, lnum);
    if (err)
        return err;
    if (vol->leb_map[lnum] >= 0)
        return -EBADMSG;
    return ubi_eba_write_leb(vol->device, vol, lnum, nullptr, 0, 0);
}

int ubi_is_mapped(struct ubi_volume_desc *desc, int lnum)
{
    struct ubi_volume *vol = desc->vol;
    if (check_leb(vol, lnum))
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    return vol->leb_map[lnum] >= 0;
}

int ubi_sync(int ubi_num)
{
    struct ubi_device *ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    mtd_sync(ubi->mtd);
    ubi_put_device(ubi);
    return 0;
}

EXPORT_SYMBOL_GPL(ubi_open_volume);
EXPORT_SYMBOL_GPL(ubi_open_volume_nm);
EXPORT_SYMBOL_GPL(ubi_open_volume_path);
EXPORT_SYMBOL_GPL(ubi_close_volume);
EXPORT_SYMBOL_GPL(ubi_get_device_info);
EXPORT_SYMBOL_GPL(ubi_get_volume_info);
EXPORT_SYMBOL_GPL(ubi_leb_read);
EXPORT_SYMBOL_GPL(ubi_leb_read_sg);
EXPORT_SYMBOL_GPL(ubi_leb_write);
EXPORT_SYMBOL_GPL(ubi_leb_change);
EXPORT_SYMBOL_GPL(ubi_leb_erase);
EXPORT_SYMBOL_GPL(ubi_leb_unmap);
EXPORT_SYMBOL_GPL(ubi_leb_map);
EXPORT_SYMBOL_GPL(ubi_is_mapped);
EXPORT_SYMBOL_GPL(ubi_flush);
EXPORT_SYMBOL_GPL(ubi_sync);
EXPORT_SYMBOL_GPL(ubi_register_volume_notifier);
EXPORT_SYMBOL_GPL(ubi_unregister_volume_notifier);
EXPORT_SYMBOL_GPL(ubi_do_get_device_info);
