/* The kernel's interface to UBI volumes: descriptors that open a volume
 * for reading, writing or exclusively, and the LEB operations on them. */
#include "ubi.h"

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

struct ubi_volume_desc *ubi_open_volume(int ubi_num, int vol_id, int mode)
{
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(-EINVAL));
    if (mode != UBI_READONLY && mode != UBI_READWRITE && mode != UBI_EXCLUSIVE)
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(-EINVAL));
    struct ubi_device *ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(-ENODEV));
    int err = 0;
    if (vol_id < 0 || vol_id >= ubi->vtbl_bytes / UBI_VTBL_RECORD_SIZE || vol_id >= UBI_MAX_VOLUMES)
        err = -EINVAL;
    auto *desc = err ? nullptr : static_cast<struct ubi_volume_desc *>(kmalloc(sizeof(struct ubi_volume_desc), GFP_KERNEL));
    if (!err && !desc)
        err = -ENOMEM;
    if (!err) {
        vx::spin_guard g(ubi->vols_lock);
        struct ubi_volume *vol = ubi->vols[vol_id];
        if (!vol) {
            err = -ENODEV;
        } else if ((mode == UBI_READONLY && vol->exclusive) ||
                   (mode == UBI_READWRITE && (vol->exclusive || vol->writers > 0)) ||
                   (mode == UBI_EXCLUSIVE && (vol->exclusive || vol->writers || vol->readers))) {
            err = -EBUSY;
        } else {
            if (mode == UBI_READONLY)
                vol->readers++;
            else if (mode == UBI_READWRITE)
                vol->writers++;
            else
                vol->exclusive = 1;
            vol->ref_count++;
            desc->vol = vol;
            desc->mode = mode;
        }
    }
    if (err) {
        kfree(desc);
        ubi_put_device(ubi);
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(err));
    }
    return desc;
}

struct ubi_volume_desc *ubi_open_volume_nm(int ubi_num, const char *name, int mode)
{
    if (!name)
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(-EINVAL));
    size_t len = strnlen(name, UBI_VOL_NAME_MAX + 1);
    if (len > UBI_VOL_NAME_MAX)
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

void ubi_close_volume(struct ubi_volume_desc *desc)
{
    struct ubi_volume *vol = desc->vol;
    struct ubi_device *ubi = vol->ubi;
    bool gone;
    {
        vx::spin_guard g(ubi->vols_lock);
        if (desc->mode == UBI_READONLY)
            vol->readers--;
        else if (desc->mode == UBI_READWRITE)
            vol->writers--;
        else
            vol->exclusive = 0;
        vol->ref_count--;
        /* A removed volume's record goes with its last descriptor. */
        gone = vol->ref_count == 0 && ubi->vols[vol->vol_id] != vol;
    }
    if (gone) {
        kfree(vol->eba_tbl);
        kfree(vol);
    }
    kfree(desc);
    ubi_put_device(ubi);
}

int ubi_get_device_info(int ubi_num, struct ubi_device_info *di)
{
    if (static_cast<unsigned>(ubi_num) >= UBI_MAX_DEVICES)
        return -EINVAL;
    struct ubi_device *ubi = ubi_get_device(ubi_num);
    if (!ubi)
        return -ENODEV;
    di->ubi_num = ubi->ubi_num;
    di->leb_bytes = ubi->leb_bytes;
    di->data_offset = ubi->data_offset;
    di->min_io_size = ubi->min_io_size;
    di->write_unit_max = ubi->write_unit_max;
    di->read_only = ubi->read_only;
    di->dev_number = 0;
    ubi_put_device(ubi);
    return 0;
}

void ubi_get_volume_info(struct ubi_volume_desc *desc, struct ubi_volume_info *vi)
{
    const struct ubi_volume *vol = desc->vol;
    vi->ubi_num = vol->ubi->ubi_num;
    vi->vol_id = vol->vol_id;
    vi->size_lebs = vol->reserved_pebs;
    vi->used_bytes = vol->used_bytes;
    vi->vol_type = vol->vol_type;
    vi->corrupted = 0;
    vi->upd_marker = vol->upd_marker;
    vi->alignment = vol->alignment;
    vi->usable_leb_size = vol->usable_leb_size;
    vi->name_len = vol->name_len;
    vi->name = vol->name;
    vi->dev_number = 0;
}

int ubi_leb_read(struct ubi_volume_desc *desc, int lnum, char *buf, int offset, int len, int check)
{
    struct ubi_volume *vol = desc->vol;
    if (check_leb(vol, lnum) || offset < 0 || len < 0 || offset + len > vol->usable_leb_size)
        return -EINVAL;
    if (vol->vol_type == UBI_VOL_STATIC) {
        if (vol->used_ebs == 0)
            return 0;
        if (lnum == vol->used_ebs - 1 && offset + len > vol->last_eb_bytes)
            return -EINVAL;
    }
    if (vol->upd_marker)
        return -EBADF;
    if (len == 0)
        return 0;
    int err = ubi_eba_read_leb(vol->ubi, vol, lnum, buf, offset, len, check);
    return err;
}

int ubi_leb_write(struct ubi_volume_desc *desc, int lnum, const void *buf, int offset, int len)
{
    struct ubi_volume *vol = desc->vol;
    struct ubi_device *ubi = vol->ubi;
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
    struct ubi_device *ubi = vol->ubi;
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
    err = ubi_eba_unmap_leb(vol->ubi, vol, lnum);
    return err ? err : ubi_wl_flush(vol->ubi);
}

int ubi_leb_unmap(struct ubi_volume_desc *desc, int lnum)
{
    struct ubi_volume *vol = desc->vol;
    int err = check_change(desc, lnum);
    if (err)
        return err;
    return ubi_eba_unmap_leb(vol->ubi, vol, lnum);
}

int ubi_leb_map(struct ubi_volume_desc *desc, int lnum)
{
    struct ubi_volume *vol = desc->vol;
    int err = check_change(desc, lnum);
    if (err)
        return err;
    if (vol->eba_tbl[lnum] >= 0)
        return -EBADMSG;
    return ubi_eba_write_leb(vol->ubi, vol, lnum, nullptr, 0, 0);
}

int ubi_is_mapped(struct ubi_volume_desc *desc, int lnum)
{
    struct ubi_volume *vol = desc->vol;
    if (check_leb(vol, lnum))
        return -EINVAL;
    if (vol->upd_marker)
        return -EBADF;
    return vol->eba_tbl[lnum] >= 0;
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
