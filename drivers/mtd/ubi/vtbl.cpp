/* The UBI volume table: two copies in the layout volume's LEBs 0 and 1,
 * read and repaired at attach, created on an empty device, and rewritten
 * one copy after the other when volumes change. */
#include "ubi.h"

#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

namespace {

struct ubi_vtbl_record empty_vtbl_record;

}  // namespace

int vtbl_check(const struct ubi_device *ubi, const struct ubi_vtbl_record *vtbl)
{
    int i, n, err = 0;
    for (i = 0; i < ubi->max_vol_count; i++) {
        cond_resched();
        const struct ubi_vtbl_record *r = &vtbl[i];
        int reserved_pebs = static_cast<int>(ubi_be32(r->reserved_pebs));
        int alignment = static_cast<int>(ubi_be32(r->alignment));
        int data_pad = static_cast<int>(ubi_be32(r->data_pad));
        int upd_marker = r->upd_marker;
        int vol_type = r->vol_type;
        int name_len = ubi_be16(r->name_len);
        u32 crc = ubi_crc(r, UBI_VTBL_RECORD_SIZE - 4);
        if (crc != ubi_be32(r->crc)) {
            ubi_err(ubi, "bad CRC at record %u: %#08x, not %#08x", i, crc, ubi_be32(r->crc));
            ubi_dump_vtbl_record(r, i);
            return 1;
        }
        if (reserved_pebs == 0) {
            if (memcmp(r, &empty_vtbl_record, UBI_VTBL_RECORD_SIZE)) {
                err = 2;
                goto bad;
            }
            continue;
        }
        if (reserved_pebs < 0 || alignment < 0 || data_pad < 0) {
            err = 3;
            goto bad;
        }
        if (alignment > ubi->leb_bytes || alignment == 0) {
            err = 4;
            goto bad;
        }
        n = alignment & (ubi->min_io_size - 1);
        if (alignment != 1 && n) {
            err = 5;
            goto bad;
        }
        n = ubi->leb_bytes % alignment;
        if (data_pad != n) {
            ubi_err(ubi, "bad data_pad, has to be %d", n);
            err = 6;
            goto bad;
        }
        if (vol_type != UBI_VID_DYNAMIC && vol_type != UBI_VID_STATIC) {
            err = 7;
            goto bad;
        }
        if (upd_marker != 0 && upd_marker != 1) {
            err = 8;
            goto bad;
        }
        if (reserved_pebs > ubi->good_pebs) {
            ubi_err(ubi, "too large reserved_pebs %d, good PEBs %d", reserved_pebs, ubi->good_pebs);
            err = 9;
            goto bad;
        }
        if (name_len > UBI_VOL_NAME_MAX) {
            err = 10;
            goto bad;
        }
        if (r->name[0] == '\0') {
            err = 11;
            goto bad;
        }
        if (name_len != static_cast<int>(strnlen(r->name, name_len + 1))) {
            err = 12;
            goto bad;
        }
    }
    for (i = 0; i < ubi->max_vol_count - 1; i++)
        for (n = i + 1; n < ubi->max_vol_count; n++) {
            int len1 = ubi_be16(vtbl[i].name_len), len2 = ubi_be16(vtbl[n].name_len);
            if (len1 > 0 && len1 == len2 && !strncmp(vtbl[i].name, vtbl[n].name, len1)) {
                ubi_err(ubi, "volumes %d and %d have the same name \"%s\"", i, n, vtbl[i].name);
                ubi_dump_vtbl_record(&vtbl[i], i);
                ubi_dump_vtbl_record(&vtbl[n], n);
                return -EINVAL;
            }
        }
    return 0;
bad:
    ubi_err(ubi, "volume table check failed: record %d, error %d", i, err);
    ubi_dump_vtbl_record(&vtbl[i], i);
    return -EINVAL;
}

namespace {

/* Write one copy of the table during attach, before the association
 * table exists. */
int create_vtbl(struct ubi_device *ubi, struct ubi_attach_info *ai, int copy, void *vtbl)
{
    struct ubi_vid_hdr *vid_hdr = ubi_zalloc_vid_hdr(ubi);
    if (!vid_hdr)
        return -ENOMEM;
    int err;
    for (int tries = 0;; tries++) {
        struct ubi_ainf_peb *new_aeb = ubi_early_get_peb(ubi, ai);
        if (IS_ERR(new_aeb)) {
            err = PTR_ERR(new_aeb);
            break;
        }
        vid_hdr->vol_type = UBI_VID_DYNAMIC;
        vid_hdr->vol_id = ubi_be32(UBI_LAYOUT_VOLUME_ID);
        vid_hdr->compat = UBI_COMPAT_REJECT;
        vid_hdr->data_size = vid_hdr->used_ebs = vid_hdr->data_pad = 0;
        vid_hdr->lnum = ubi_be32(copy);
        vid_hdr->sqnum = ubi_be64(++ai->top_sqnum);
        err = ubi_io_write_vid_hdr(ubi, new_aeb->pnum, vid_hdr);
        if (!err)
            err = ubi_io_write_data(ubi, vtbl, new_aeb->pnum, 0, ubi->vtbl_bytes);
        if (!err) {
            err = ubi_add_to_av(ubi, ai, new_aeb->pnum, new_aeb->ec, vid_hdr, 0);
            ubi_free_aeb(ai, new_aeb);
            break;
        }
        if (err == -EIO && tries < 5) {
            list_add(&new_aeb->u.list, &ai->erase_list);
            continue;
        }
        ubi_free_aeb(ai, new_aeb);
        break;
    }
    ubi_free_vid_hdr(ubi, vid_hdr);
    return err;
}

struct ubi_vtbl_record *process_lvol(struct ubi_device *ubi, struct ubi_attach_info *ai,
                                     struct ubi_ainf_volume *av)
{
    struct ubi_vtbl_record *leb[UBI_LAYOUT_VOLUME_EBS] = {nullptr, nullptr};
    int err = 0, leb_corrupted[UBI_LAYOUT_VOLUME_EBS] = {1, 1};
    struct ubi_ainf_peb *aeb;
    ubi_rb_for_each_entry(aeb, &av->leb_tree, u.rb)
    {
        if (aeb->lnum >= UBI_LAYOUT_VOLUME_EBS) {
            /* A copy can only be LEB 0 or 1; anything else is not a
             * table this system wrote. */
            ubi_err(ubi, "bad LEB %d in layout volume", aeb->lnum);
            err = -EINVAL;
            goto out_free;
        }
        leb[aeb->lnum] = static_cast<struct ubi_vtbl_record *>(vzalloc(ubi->vtbl_bytes));
        if (!leb[aeb->lnum]) {
            err = -ENOMEM;
            goto out_free;
        }
        err = ubi_io_read_data(ubi, leb[aeb->lnum], aeb->pnum, 0, ubi->vtbl_bytes);
        if (err == UBI_IO_BITFLIPS || mtd_is_eccerr(err)) {
            aeb->scrub = 1;
            err = 0;
        } else if (err) {
            goto out_free;
        }
    }
    if (leb[0]) {
        leb_corrupted[0] = vtbl_check(ubi, leb[0]);
        if (leb_corrupted[0] < 0) {
            err = -EINVAL;
            goto out_free;
        }
    }
    if (!leb_corrupted[0]) {
        leb_corrupted[1] = !leb[1] || memcmp(leb[0], leb[1], ubi->vtbl_bytes);
        if (leb_corrupted[1]) {
            ubi_warn(ubi, "volume table copy #2 is corrupted");
            err = create_vtbl(ubi, ai, 1, leb[0]);
            if (err)
                goto out_free;
            ubi_msg(ubi, "volume table was restored");
        }
        vfree(leb[1]);
        return leb[0];
    }
    if (leb[1]) {
        leb_corrupted[1] = vtbl_check(ubi, leb[1]);
        if (leb_corrupted[1] < 0) {
            err = -EINVAL;
            goto out_free;
        }
    }
    if (leb_corrupted[1]) {
        ubi_err(ubi, "both volume tables are corrupted");
        err = -EINVAL;
        goto out_free;
    }
    ubi_warn(ubi, "volume table copy #1 is corrupted");
    err = create_vtbl(ubi, ai, 0, leb[1]);
    if (err)
        goto out_free;
    ubi_msg(ubi, "volume table was restored");
    vfree(leb[0]);
    return leb[1];
out_free:
    vfree(leb[0]);
    vfree(leb[1]);
    return static_cast<struct ubi_vtbl_record *>(ERR_PTR(err));
}

struct ubi_vtbl_record *create_empty_lvol(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
    auto *vtbl = static_cast<struct ubi_vtbl_record *>(vzalloc(ubi->vtbl_bytes));
    if (!vtbl)
        return static_cast<struct ubi_vtbl_record *>(ERR_PTR(-ENOMEM));
    for (int i = 0; i < ubi->max_vol_count; i++)
        memcpy(&vtbl[i], &empty_vtbl_record, UBI_VTBL_RECORD_SIZE);
    for (int i = 0; i < UBI_LAYOUT_VOLUME_EBS; i++) {
        int err = create_vtbl(ubi, ai, i, vtbl);
        if (err) {
            vfree(vtbl);
            return static_cast<struct ubi_vtbl_record *>(ERR_PTR(err));
        }
    }
    return vtbl;
}

int init_volumes(struct ubi_device *ubi, const struct ubi_attach_info *ai, const struct ubi_vtbl_record *vtbl)
{
    int reserved_pebs = 0;
    for (int i = 0; i < ubi->max_vol_count; i++) {
        cond_resched();
        if (ubi_be32(vtbl[i].reserved_pebs) == 0)
            continue;
        struct ubi_volume *vol = ubi_alloc_volume();
        if (!vol)
            return -ENOMEM;
        vol->reserved_pebs = static_cast<int>(ubi_be32(vtbl[i].reserved_pebs));
        vol->alignment = static_cast<int>(ubi_be32(vtbl[i].alignment));
        vol->data_pad = static_cast<int>(ubi_be32(vtbl[i].data_pad));
        vol->upd_marker = vtbl[i].upd_marker;
        vol->vol_type = vtbl[i].vol_type == UBI_VID_DYNAMIC ? UBI_VOL_DYNAMIC : UBI_VOL_STATIC;
        vol->name_len = ubi_be16(vtbl[i].name_len);
        vol->usable_leb_size = ubi->leb_bytes - vol->data_pad;
        memcpy(vol->name, vtbl[i].name, vol->name_len);
        vol->name[vol->name_len] = '\0';
        vol->vol_id = i;
        vol->device = ubi;
        if (vtbl[i].flags & UBI_VTBL_AUTORESIZE_FLG) {
            if (ubi->autoresize_id != -1) {
                ubi_err(ubi, "more than one auto-resize volume (%d and %d)", ubi->autoresize_id, i);
                ubi_put_volume(vol);
                return -EINVAL;
            }
            ubi->autoresize_id = i;
        }
        ubi->vols[i] = vol;
        ubi->vol_total++;
        reserved_pebs += vol->reserved_pebs;
        if (vol->vol_type == UBI_VOL_DYNAMIC) {
            vol->used_ebs = vol->reserved_pebs;
            vol->last_eb_bytes = vol->usable_leb_size;
            vol->used_bytes = static_cast<long long>(vol->used_ebs) * vol->usable_leb_size;
            continue;
        }
        struct ubi_ainf_volume *av = ubi_find_av(ai, i);
        if (!av || !av->leb_count)
            continue;
        if (av->leb_count != av->used_ebs) {
            ubi_warn(ubi, "static volume %d misses %d LEBs - corrupted", av->vol_id,
                     av->used_ebs - av->leb_count);
            vol->corrupted = 1;
            continue;
        }
        vol->used_ebs = av->used_ebs;
        vol->used_bytes = static_cast<long long>(vol->used_ebs - 1) * vol->usable_leb_size + av->last_data_size;
        vol->last_eb_bytes = av->last_data_size;
    }
    struct ubi_volume *vol = ubi_alloc_volume();
    if (!vol)
        return -ENOMEM;
    vol->reserved_pebs = UBI_LAYOUT_VOLUME_EBS;
    vol->alignment = 1;
    vol->vol_type = UBI_VOL_DYNAMIC;
    vol->name_len = sizeof(UBI_LAYOUT_VOLUME_NAME) - 1;
    memcpy(vol->name, UBI_LAYOUT_VOLUME_NAME, vol->name_len + 1);
    vol->usable_leb_size = ubi->leb_bytes;
    vol->used_ebs = vol->reserved_pebs;
    vol->last_eb_bytes = ubi->leb_bytes;
    vol->used_bytes = static_cast<long long>(vol->used_ebs) * ubi->leb_bytes;
    vol->vol_id = UBI_LAYOUT_VOLUME_ID;
    vol->open_count = 1;
    vol->device = ubi;
    ubi->vols[vol_id2idx(ubi, vol->vol_id)] = vol;
    reserved_pebs += vol->reserved_pebs;
    ubi->vol_total++;
    if (reserved_pebs > ubi->pebs_available) {
        ubi_err(ubi, "not enough PEBs, required %d, available %d", reserved_pebs, ubi->pebs_available);
        if (ubi->corrupted_pebs)
            ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corrupted_pebs);
        return -ENOSPC;
    }
    ubi->pebs_available -= reserved_pebs;
    ubi->pebs_reserved += reserved_pebs;
    return 0;
}

int check_attaching_info(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
    if (ai->vols_found > UBI_INT_VOL_COUNT + ubi->max_vol_count) {
        ubi_err(ubi, "found %d volumes while attaching, maximum is %d + %d", ai->vols_found,
                UBI_INT_VOL_COUNT, ubi->max_vol_count);
        return -EINVAL;
    }
    if (ai->highest_vol_id >= ubi->max_vol_count + UBI_INT_VOL_COUNT &&
        ai->highest_vol_id < UBI_INTERNAL_VOL_START) {
        ubi_err(ubi, "too large volume ID %d found", ai->highest_vol_id);
        return -EINVAL;
    }
    for (int i = 0; i < ubi->max_vol_count + UBI_INT_VOL_COUNT; i++) {
        cond_resched();
        int vol_id = i < ubi->max_vol_count ? i : UBI_INTERNAL_VOL_START + i - ubi->max_vol_count;
        struct ubi_ainf_volume *av = ubi_find_av(ai, vol_id);
        struct ubi_volume *vol = ubi->vols[i];
        if (!vol) {
            if (av)
                ubi_remove_av(ai, av);
            continue;
        }
        if (vol->reserved_pebs == 0) {
            if (av) {
                ubi_msg(ubi, "finish volume %d removal", av->vol_id);
                ubi_remove_av(ai, av);
            }
            continue;
        }
        if (!av)
            continue;
        int err = 0;
        if (av->highest_lnum >= vol->reserved_pebs)
            err = 1;
        else if (av->leb_count > vol->reserved_pebs)
            err = 2;
        else if (av->vol_type != vol->vol_type)
            err = 3;
        else if (av->used_ebs > vol->reserved_pebs)
            err = 4;
        else if (av->data_pad != vol->data_pad)
            err = 5;
        if (err) {
            ubi_err(ubi, "bad attaching information, error %d", err);
            ubi_dump_av(av);
            ubi_dump_vol_info(vol);
            return -EINVAL;
        }
    }
    return 0;
}

}  // namespace

void ubi_free_internal_volumes(struct ubi_device *ubi)
{
    for (int i = ubi->max_vol_count; i < ubi->max_vol_count + UBI_INT_VOL_COUNT; i++) {
        if (!ubi->vols[i])
            continue;
        ubi_put_volume(ubi->vols[i]);
        ubi->vols[i] = nullptr;
    }
}

int ubi_read_volume_table(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
    memset(&empty_vtbl_record, 0, sizeof(empty_vtbl_record));
    empty_vtbl_record.crc = ubi_be32(0xf116c36b);
    ubi->max_vol_count = ubi->leb_bytes / UBI_VTBL_RECORD_SIZE;
    if (ubi->max_vol_count > UBI_MAX_VOLUMES)
        ubi->max_vol_count = UBI_MAX_VOLUMES;
    ubi->vtbl_bytes = ALIGN(ubi->max_vol_count * UBI_VTBL_RECORD_SIZE, ubi->min_io_size);
    struct ubi_ainf_volume *av = ubi_find_av(ai, UBI_LAYOUT_VOLUME_ID);
    if (!av) {
        if (!ai->is_empty) {
            ubi_err(ubi, "the layout volume was not found");
            return -EINVAL;
        }
        ubi->vtbl = create_empty_lvol(ubi, ai);
    } else {
        if (av->leb_count > UBI_LAYOUT_VOLUME_EBS) {
            ubi_err(ubi, "too many LEBs (%d) in layout volume", av->leb_count);
            return -EINVAL;
        }
        ubi->vtbl = process_lvol(ubi, ai, av);
    }
    if (IS_ERR(ubi->vtbl)) {
        int err = PTR_ERR(ubi->vtbl);
        ubi->vtbl = nullptr;
        return err;
    }
    ubi->pebs_available = ubi->good_pebs - ubi->corrupted_pebs;
    int err = init_volumes(ubi, ai, ubi->vtbl);
    if (!err)
        err = check_attaching_info(ubi, ai);
    if (err) {
        vfree(ubi->vtbl);
        ubi->vtbl = nullptr;
        for (int i = 0; i < ubi->vol_total + UBI_MAX_VOLUMES && i < UBI_MAX_VOLUMES + UBI_INT_VOL_COUNT; i++) {
            if (ubi->vols[i])
                ubi_put_volume(ubi->vols[i]);
            ubi->vols[i] = nullptr;
        }
        ubi->vol_total = 0;
    }
    return err;
}

namespace {

/* The in-memory table after a change, when general self-checks are on. */
void self_vtbl_check(struct ubi_device *ubi)
{
    if (!ubi->dbg.chk_gen)
        return;
    if (vtbl_check(ubi, ubi->vtbl)) {
        ubi_err(ubi, "self-check failed");
        /* The change is already on flash: stop writing rather than
         * build on a table that does not hold together. */
        ubi_ro_mode(ubi);
    }
}

/* Rewrite both copies, LEB 0 first: a cut between them leaves LEB 0 new
 * and LEB 1 old, which the next attach repairs from LEB 0. */
int write_vtbl(struct ubi_device *ubi)
{
    struct ubi_volume *layout = ubi->vols[vol_id2idx(ubi, UBI_LAYOUT_VOLUME_ID)];
    for (int i = 0; i < UBI_LAYOUT_VOLUME_EBS; i++) {
        int err = ubi_eba_atomic_leb_change(ubi, layout, i, ubi->vtbl, ubi->vtbl_bytes);
        if (err)
            return err;
    }
    return 0;
}

}  // namespace

int ubi_change_vtbl_record(struct ubi_device *ubi, int idx, struct ubi_vtbl_record *vtbl_rec)
{
    if (!vtbl_rec) {
        vtbl_rec = &empty_vtbl_record;
    } else {
        vtbl_rec->crc = ubi_be32(ubi_crc(vtbl_rec, UBI_VTBL_RECORD_SIZE - 4));
    }
    memcpy(&ubi->vtbl[idx], vtbl_rec, sizeof(struct ubi_vtbl_record));
    int err = write_vtbl(ubi);
    if (err)
        return err;
    self_vtbl_check(ubi);
    return 0;
}

int ubi_vtbl_rename_volumes(struct ubi_device *ubi, struct list_head *rename_list)
{
    struct ubi_rename_item *re;
    list_for_each_entry(re, rename_list, link)
    {
        struct ubi_volume *vol = re->desc->vol;
        struct ubi_vtbl_record *r = &ubi->vtbl[vol->vol_id];
        if (re->to_remove) {
            memcpy(r, &empty_vtbl_record, sizeof(*r));
            continue;
        }
        r->name_len = ubi_be16(static_cast<u16>(re->new_name_len));
        memcpy(r->name, re->new_name, re->new_name_len);
        memset(r->name + re->new_name_len, 0, UBI_VOL_NAME_MAX + 1 - re->new_name_len);
        r->crc = ubi_be32(ubi_crc(r, UBI_VTBL_RECORD_SIZE - 4));
    }
    return write_vtbl(ubi);
}
