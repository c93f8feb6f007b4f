/* UBI volumes: creation, removal, resizing and renaming. Callers hold the
 * device's device_mutex. */
#include "ubi.h"

#include <vexlo/math64.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

void fill_record(const struct ubi_volume *vol, struct ubi_vtbl_record *r, int reserved_pebs)
{
    memset(r, 0, sizeof(*r));
    r->reserved_pebs = ubi_be32(reserved_pebs);
    r->alignment = ubi_be32(vol->alignment);
    r->data_pad = ubi_be32(vol->data_pad);
    r->vol_type = vol->vol_type == UBI_VOL_DYNAMIC ? UBI_VID_DYNAMIC : UBI_VID_STATIC;
    r->upd_marker = vol->upd_marker;
    r->name_len = ubi_be16(vol->name_len);
    memcpy(r->name, vol->name, vol->name_len);
}

void vol_release(struct device *dev)
{
    struct ubi_volume *vol = container_of(dev, struct ubi_volume, sys_dev);
    kfree(vol->leb_map);
    kfree(vol);
}

/* A failed self-check of one volume: what was found and where. */
int volume_check_failed(struct ubi_device *ubi, int vol_id, const struct ubi_volume *vol)
{
    pr_err("ubi%d error: self_check_volume: self-check failed for volume %d\n", ubi->ubi_num, vol_id);
    if (vol)
        ubi_dump_vol_info(vol);
    ubi_dump_vtbl_record(&ubi->vtbl[vol_id], vol_id);
    dump_stack();
    return -EINVAL;
}

/* Every volume against the volume table, after a change of the volume
 * set, when general self-checks are on; the first failure stops it. */
void self_check_volumes(struct ubi_device *ubi)
{
    if (!ubi->dbg.chk_gen)
        return;
    for (int i = 0; i < ubi->max_vol_count; i++)
        if (self_check_volume(ubi, i))
            break;
}

}  // namespace

struct ubi_volume *ubi_alloc_volume(void)
{
    auto *vol = static_cast<struct ubi_volume *>(kzalloc(sizeof(struct ubi_volume), GFP_KERNEL));
    if (!vol)
        return nullptr;
    device_initialize(&vol->sys_dev);
    vol->sys_dev.release = vol_release;
    return vol;
}

int self_check_volume(struct ubi_device *ubi, int vol_id)
{
    int idx = vol_id2idx(ubi, vol_id);
    vx::spin_guard g(ubi->vols_lock);
    const struct ubi_volume *vol = ubi->vols[idx];
    const struct ubi_vtbl_record *r = &ubi->vtbl[vol_id];
    int reserved_pebs = static_cast<int>(ubi_be32(r->reserved_pebs));
    if (!vol) {
        if (reserved_pebs) {
            ubi_err(ubi, "no volume info, but volume exists");
            return volume_check_failed(ubi, vol_id, nullptr);
        }
        return 0;
    }
    long long n;
    const char *why = nullptr;
    if (vol->reserved_pebs < 0 || vol->alignment < 0 || vol->data_pad < 0 || vol->name_len < 0) {
        why = "negative values";
    } else if (vol->alignment > ubi->leb_bytes || vol->alignment == 0) {
        why = "bad alignment";
    } else if (vol->alignment != 1 && vol->alignment % ubi->min_io_size) {
        why = "alignment is not multiple of min I/O unit";
    } else if (vol->data_pad != ubi->leb_bytes % vol->alignment) {
        ubi_err(ubi, "bad data_pad, has to be %lld", static_cast<long long>(ubi->leb_bytes % vol->alignment));
        return volume_check_failed(ubi, vol_id, vol);
    } else if (vol->vol_type != UBI_VOL_DYNAMIC && vol->vol_type != UBI_VOL_STATIC) {
        why = "bad vol_type";
    } else if (vol->upd_marker && vol->corrupted) {
        why = "update marker and corrupted simultaneously";
    } else if (vol->reserved_pebs > ubi->good_pebs) {
        why = "too large reserved_pebs";
    } else if (vol->usable_leb_size != ubi->leb_bytes - vol->data_pad) {
        ubi_err(ubi, "bad usable_leb_size, has to be %lld", static_cast<long long>(ubi->leb_bytes - vol->data_pad));
        return volume_check_failed(ubi, vol_id, vol);
    } else if (vol->name_len > UBI_VOL_NAME_MAX) {
        ubi_err(ubi, "too long volume name, max is %d", UBI_VOL_NAME_MAX);
        return volume_check_failed(ubi, vol_id, vol);
    } else if ((n = static_cast<long long>(strnlen(vol->name, vol->name_len + 1))) != vol->name_len) {
        ubi_err(ubi, "bad name_len %lld", n);
        return volume_check_failed(ubi, vol_id, vol);
    }
    if (!why) {
        n = static_cast<long long>(vol->used_ebs) * vol->usable_leb_size;
        if (vol->vol_type == UBI_VOL_DYNAMIC) {
            if (vol->corrupted)
                why = "corrupted dynamic volume";
            else if (vol->used_ebs != vol->reserved_pebs)
                why = "bad used_ebs";
            else if (vol->last_eb_bytes != vol->usable_leb_size)
                why = "bad last_eb_bytes";
            else if (vol->used_bytes != n)
                why = "bad used_bytes";
        } else {
            if (vol->used_ebs < 0 || vol->used_ebs > vol->reserved_pebs)
                why = "bad used_ebs";
            else if (vol->last_eb_bytes < 0 || vol->last_eb_bytes > vol->usable_leb_size)
                why = "bad last_eb_bytes";
            else if (vol->used_bytes < 0 || vol->used_bytes > n || vol->used_bytes < n - vol->usable_leb_size)
                why = "bad used_bytes";
        }
    }
    if (!why) {
        int name_len = ubi_be16(r->name_len);
        int vol_type = r->vol_type == UBI_VID_DYNAMIC ? UBI_VOL_DYNAMIC : UBI_VOL_STATIC;
        if (static_cast<int>(ubi_be32(r->alignment)) != vol->alignment ||
            static_cast<int>(ubi_be32(r->data_pad)) != vol->data_pad || r->upd_marker != vol->upd_marker ||
            vol_type != vol->vol_type || name_len != vol->name_len || strncmp(r->name, vol->name, name_len))
            why = "volume info is different";
    }
    if (!why)
        return 0;
    ubi_err(ubi, "%s", why);
    return volume_check_failed(ubi, vol_id, vol);
}

int ubi_create_volume(struct ubi_device *ubi, struct ubi_mkvol_req *req)
{
    if (ubi->read_only)
        return -EROFS;
    struct ubi_volume *vol = ubi_alloc_volume();
    if (!vol)
        return -ENOMEM;
    int vol_id = req->vol_id, err = 0;
    {
        vx::spin_guard g(ubi->vols_lock);
        if (vol_id == UBI_VOL_NUM_AUTO) {
            for (int i = 0; i < ubi->max_vol_count; i++)
                if (!ubi->vols[i]) {
                    vol_id = i;
                    break;
                }
            if (vol_id == UBI_VOL_NUM_AUTO) {
                ubi_err(ubi, "out of volume IDs");
                err = -ENFILE;
            }
            req->vol_id = vol_id;
        }
        if (!err && ubi->vols[vol_id]) {
            ubi_err(ubi, "volume %d already exists", vol_id);
            err = -EEXIST;
        }
        for (int i = 0; !err && i < ubi->max_vol_count; i++)
            if (ubi->vols[i] && ubi->vols[i]->name_len == req->name_len &&
                !strcmp(ubi->vols[i]->name, req->name)) {
                ubi_err(ubi, "volume \"%s\" exists (ID %d)", req->name, i);
                err = -EEXIST;
            }
        if (!err) {
            vol->usable_leb_size = ubi->leb_bytes - ubi->leb_bytes % req->alignment;
            long long pebs = div_s64(req->bytes + vol->usable_leb_size - 1, vol->usable_leb_size);
            if (pebs > ubi->pebs_available) {
                ubi_err(ubi, "not enough PEBs, only %d available", ubi->pebs_available);
                if (ubi->corrupted_pebs)
                    ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corrupted_pebs);
                err = -ENOSPC;
            } else {
                vol->reserved_pebs = static_cast<int>(pebs);
                ubi->pebs_available -= vol->reserved_pebs;
                ubi->pebs_reserved += vol->reserved_pebs;
            }
        }
    }
    if (err) {
        ubi_put_volume(vol);
        ubi_err(ubi, "cannot create volume %d, error %d", vol_id, err);
        return err;
    }
    vol->vol_id = vol_id;
    vol->alignment = req->alignment;
    vol->data_pad = ubi->leb_bytes % vol->alignment;
    vol->vol_type = req->vol_type;
    vol->name_len = req->name_len;
    memcpy(vol->name, req->name, vol->name_len);
    vol->name[vol->name_len] = '\0';
    vol->device = ubi;
    err = ubi_wl_flush(ubi, vol_id, -1);
    if (!err) {
        vol->leb_map = static_cast<int *>(kmalloc_array(vol->reserved_pebs, sizeof(int), GFP_KERNEL));
        if (!vol->leb_map)
            err = -ENOMEM;
    }
    if (!err) {
        for (int i = 0; i < vol->reserved_pebs; i++)
            vol->leb_map[i] = -1;
        if (vol->vol_type == UBI_VOL_DYNAMIC) {
            vol->used_ebs = vol->reserved_pebs;
            vol->used_bytes = static_cast<long long>(vol->used_ebs) * vol->usable_leb_size;
        }
        vol->last_eb_bytes = vol->usable_leb_size;
        err = ubi_cdev_add_volume(ubi, vol);
        if (!err) {
            struct ubi_vtbl_record r;
            fill_record(vol, &r, vol->reserved_pebs);
            err = ubi_change_vtbl_record(ubi, vol_id, &r);
            if (err)
                ubi_cdev_remove_volume(ubi, vol);
        }
    }
    if (err) {
        {
            vx::spin_guard g(ubi->vols_lock);
            ubi->pebs_reserved -= vol->reserved_pebs;
            ubi->pebs_available += vol->reserved_pebs;
        }
        ubi_put_volume(vol);
        ubi_err(ubi, "cannot create volume %d, error %d", vol_id, err);
        return err;
    }
    {
        vx::spin_guard g(ubi->vols_lock);
        ubi->vols[vol_id] = vol;
        ubi->vol_total++;
    }
    ubi_volume_notify(ubi, vol, UBI_EVENT_ADDED);
    self_check_volumes(ubi);
    return 0;
}

int ubi_remove_volume(struct ubi_volume_desc *desc, int no_vtbl)
{
    struct ubi_volume *vol = desc->vol;
    struct ubi_device *ubi = vol->device;
    int vol_id = vol->vol_id;
    if (ubi->read_only)
        return -EROFS;
    {
        vx::spin_guard g(ubi->vols_lock);
        if (vol->open_count > 1)
            return -EBUSY;
        ubi->vols[vol_id] = nullptr;
    }
    int err = 0;
    if (!no_vtbl)
        err = ubi_change_vtbl_record(ubi, vol_id, nullptr);
    for (int i = 0; !err && i < vol->reserved_pebs; i++)
        err = ubi_eba_unmap_leb(ubi, vol, i);
    if (err) {
        ubi_err(ubi, "cannot remove volume %d, error %d", vol_id, err);
        vx::spin_guard g(ubi->vols_lock);
        ubi->vols[vol_id] = vol;
        return err;
    }
    /* The record lives on through the caller's descriptor. */
    ubi_cdev_remove_volume(ubi, vol);
    ubi_put_volume(vol);
    {
        vx::spin_guard g(ubi->vols_lock);
        ubi->pebs_reserved -= vol->reserved_pebs;
        ubi->pebs_available += vol->reserved_pebs;
        ubi_update_reserved(ubi);
        ubi->vol_total--;
    }
    ubi_volume_notify(ubi, vol, UBI_EVENT_REMOVED);
    vol->reserved_pebs = 0;
    if (!no_vtbl)
        self_check_volumes(ubi);
    return 0;
}

int ubi_resize_volume(struct ubi_volume_desc *desc, int reserved_pebs)
{
    struct ubi_volume *vol = desc->vol;
    struct ubi_device *ubi = vol->device;
    if (ubi->read_only)
        return -EROFS;
    if (vol->vol_type == UBI_VOL_STATIC && reserved_pebs < vol->used_ebs) {
        ubi_err(ubi, "too small size %d, %d LEBs contain data", reserved_pebs, vol->used_ebs);
        return -EINVAL;
    }
    if (reserved_pebs == vol->reserved_pebs)
        return 0;
    int *new_tbl = static_cast<int *>(kmalloc_array(reserved_pebs, sizeof(int), GFP_KERNEL));
    if (!new_tbl)
        return -ENOMEM;
    for (int i = 0; i < reserved_pebs; i++)
        new_tbl[i] = -1;
    int old = vol->reserved_pebs, pebs = reserved_pebs - old;
    {
        vx::spin_guard g(ubi->vols_lock);
        if (vol->open_count > 1) {
            kfree(new_tbl);
            return -EBUSY;
        }
        if (pebs > 0) {
            if (pebs > ubi->pebs_available) {
                ubi_err(ubi, "not enough PEBs: requested %d, available %d", pebs, ubi->pebs_available);
                if (ubi->corrupted_pebs)
                    ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corrupted_pebs);
                kfree(new_tbl);
                return -ENOSPC;
            }
            ubi->pebs_available -= pebs;
            ubi->pebs_reserved += pebs;
            for (int i = 0; i < old; i++)
                new_tbl[i] = vol->leb_map[i];
            kfree(vol->leb_map);
            vol->leb_map = new_tbl;
            new_tbl = nullptr;
        }
    }
    struct ubi_vtbl_record r;
    memcpy(&r, &ubi->vtbl[vol->vol_id], sizeof(r));
    r.reserved_pebs = ubi_be32(reserved_pebs);
    int err = ubi_change_vtbl_record(ubi, vol->vol_id, &r);
    if (err) {
        if (pebs > 0) {
            vx::spin_guard g(ubi->vols_lock);
            ubi->pebs_available += pebs;
            ubi->pebs_reserved -= pebs;
        }
        kfree(new_tbl);
        return err;
    }
    if (pebs < 0) {
        for (int i = reserved_pebs; i < old; i++) {
            err = ubi_eba_unmap_leb(ubi, vol, i);
            if (err) {
                kfree(new_tbl);
                return err;
            }
        }
        vx::spin_guard g(ubi->vols_lock);
        ubi->pebs_reserved += pebs;
        ubi->pebs_available -= pebs;
        ubi_update_reserved(ubi);
        for (int i = 0; i < reserved_pebs; i++)
            new_tbl[i] = vol->leb_map[i];
        kfree(vol->leb_map);
        vol->leb_map = new_tbl;
    }
    vol->reserved_pebs = reserved_pebs;
    if (vol->vol_type == UBI_VOL_DYNAMIC) {
        vol->used_ebs = reserved_pebs;
        vol->last_eb_bytes = vol->usable_leb_size;
        vol->used_bytes = static_cast<long long>(vol->used_ebs) * vol->usable_leb_size;
    }
    ubi_volume_notify(ubi, vol, UBI_EVENT_RESIZED);
    self_check_volumes(ubi);
    return 0;
}

int ubi_rename_volumes(struct ubi_device *ubi, struct list_head *rename_list)
{
    int err = ubi_vtbl_rename_volumes(ubi, rename_list);
    if (err)
        return err;
    struct ubi_rename_item *re;
    list_for_each_entry(re, rename_list, link)
    {
        struct ubi_volume *vol = re->desc->vol;
        if (re->to_remove) {
            err = ubi_remove_volume(re->desc, 1);
            if (err)
                return err;
            continue;
        }
        {
            vx::spin_guard g(ubi->vols_lock);
            vol->name_len = re->new_name_len;
            memcpy(vol->name, re->new_name, re->new_name_len + 1);
        }
        ubi_volume_notify(ubi, vol, UBI_EVENT_RENAMED);
    }
    self_check_volumes(ubi);
    return 0;
}

int ubi_add_volume(struct ubi_device *ubi, struct ubi_volume *vol)
{
    int err = ubi_cdev_add_volume(ubi, vol);
    if (err) {
        ubi_err(ubi, "cannot add character device for volume %d, error %d", vol->vol_id, err);
        return err;
    }
    self_check_volumes(ubi);
    return 0;
}

void ubi_free_volume(struct ubi_device *ubi, struct ubi_volume *vol)
{
    {
        vx::spin_guard g(ubi->vols_lock);
        ubi->vols[vol->vol_id] = nullptr;
    }
    ubi_cdev_remove_volume(ubi, vol);
    ubi_put_volume(vol);
}
