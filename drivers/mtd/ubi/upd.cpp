/* Volume updates and atomic LEB changes: the byte count is announced
 * first, the data then arrives in ordinary writes and is cut into LEBs
 * here. An update sets the volume's update marker before anything is
 * erased and clears it only after the last byte, so an interrupted update
 * leaves a volume that is known to be damaged; a LEB change writes the new
 * contents to a fresh PEB in one step. */
#include "ubi.h"

#include <asm/uaccess.h>
#include <vexlo/math64.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

namespace {

int set_update_marker(struct ubi_device *ubi, struct ubi_volume *vol)
{
    if (vol->upd_marker) {
        ubi_assert(ubi->vtbl[vol->vol_id].upd_marker);
        return 0;
    }
    struct ubi_vtbl_record vtbl_rec;
    memcpy(&vtbl_rec, &ubi->vtbl[vol->vol_id], sizeof(vtbl_rec));
    vtbl_rec.upd_marker = 1;
    vx::mutex_guard hold(ubi->device_mutex);
    int err = ubi_change_vtbl_record(ubi, vol->vol_id, &vtbl_rec);
    vol->upd_marker = 1;
    return err;
}

int clear_update_marker(struct ubi_device *ubi, struct ubi_volume *vol, long long bytes)
{
    struct ubi_vtbl_record vtbl_rec;
    ubi_assert(vol->upd_marker && ubi->vtbl[vol->vol_id].upd_marker);
    memcpy(&vtbl_rec, &ubi->vtbl[vol->vol_id], sizeof(vtbl_rec));
    vtbl_rec.upd_marker = 0;
    if (vol->vol_type == UBI_VOL_STATIC) {
        vol->corrupted = 0;
        vol->used_bytes = bytes;
        s32 rem;
        vol->used_ebs = static_cast<int>(div_s64_rem(bytes, vol->usable_leb_size, &rem));
        if (rem) {
            vol->used_ebs++;
            vol->last_eb_bytes = rem;
        } else {
            vol->last_eb_bytes = vol->usable_leb_size;
        }
    }
    vx::mutex_guard hold(ubi->device_mutex);
    int err = ubi_change_vtbl_record(ubi, vol->vol_id, &vtbl_rec);
    vol->upd_marker = 0;
    return err;
}

// One LEB of an update: a dynamic volume's trailing 0xFF bytes are not
// written (an all-0xFF LEB stays unmapped); a static volume records the
// length and the data CRC in the LEB's header.
int write_leb(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, void *buf, int len, int used_ebs)
{
    if (vol->vol_type == UBI_VOL_DYNAMIC) {
        int l = ALIGN(len, ubi->min_io_size);
        memset(static_cast<char *>(buf) + len, 0xff, l - len);
        len = ubi_calc_data_len(ubi, buf, l);
        if (len == 0)
            return 0;
        return ubi_eba_write_leb(ubi, vol, lnum, buf, 0, len);
    }
    memset(static_cast<char *>(buf) + len, 0, vol->usable_leb_size - len);
    return ubi_eba_write_leb_st(ubi, vol, lnum, buf, len, used_ebs);
}

}  // namespace

extern "C" {

int ubi_start_update(struct ubi_device *ubi, struct ubi_volume *vol, long long bytes)
{
    ubi_assert(!vol->updating && !vol->leb_changing);
    vol->updating = 1;
    vol->upd_buffer = vmalloc(ubi->leb_bytes);
    if (!vol->upd_buffer)
        return -ENOMEM;
    int err = set_update_marker(ubi, vol);
    if (err)
        return err;
    for (int i = 0; i < vol->reserved_pebs; i++) {
        err = ubi_eba_unmap_leb(ubi, vol, i);
        if (err)
            return err;
    }
    if (bytes == 0) {
        err = ubi_wl_flush(ubi, -1, -1);
        if (err)
            return err;
        err = clear_update_marker(ubi, vol, 0);
        if (err)
            return err;
        vfree(vol->upd_buffer);
        vol->upd_buffer = nullptr;
        vol->updating = 0;
        return 0;
    }
    vol->upd_lebs = static_cast<int>(div_u64(bytes + vol->usable_leb_size - 1, vol->usable_leb_size));
    vol->upd_total = bytes;
    vol->upd_done = 0;
    return 0;
}

int ubi_more_update_data(struct ubi_device *ubi, struct ubi_volume *vol, const void *buf, int count)
{
    if (ubi->read_only)
        return -EROFS;
    s32 offs;
    int lnum = static_cast<int>(div_s64_rem(vol->upd_done, vol->usable_leb_size, &offs));
    if (vol->upd_total - vol->upd_done < count)
        count = static_cast<int>(vol->upd_total - vol->upd_done);
    const char *from = static_cast<const char *>(buf);
    char *upd = static_cast<char *>(vol->upd_buffer);
    int err = 0;
    if (offs != 0) {
        // The rest of a partly filled LEB.
        int len = vol->usable_leb_size - offs;
        if (len > count)
            len = count;
        if (copy_from_user(upd + offs, from, len))
            return -EFAULT;
        if (offs + len == vol->usable_leb_size || vol->upd_done + len == vol->upd_total) {
            int flush_len = offs + len;
            err = write_leb(ubi, vol, lnum, upd, flush_len, vol->upd_lebs);
            if (err)
                return err;
        }
        vol->upd_done += len;
        count -= len;
        from += len;
        lnum++;
    }
    int taken = static_cast<int>(from - static_cast<const char *>(buf));
    while (count) {
        int len = count > vol->usable_leb_size ? vol->usable_leb_size : count;
        if (copy_from_user(upd, from, len))
            return -EFAULT;
        if (len == vol->usable_leb_size || vol->upd_done + len == vol->upd_total) {
            err = write_leb(ubi, vol, lnum, upd, len, vol->upd_lebs);
            if (err)
                return err;
        }
        vol->upd_done += len;
        count -= len;
        from += len;
        taken += len;
        lnum++;
    }
    ubi_assert(vol->upd_done <= vol->upd_total);
    if (vol->upd_done == vol->upd_total) {
        err = ubi_wl_flush(ubi, -1, -1);
        if (err)
            return err;
        err = clear_update_marker(ubi, vol, vol->upd_total);
        if (err)
            return err;
        vol->updating = 0;
        vfree(vol->upd_buffer);
        vol->upd_buffer = nullptr;
        return taken;
    }
    return 0;
}

int ubi_start_leb_change(struct ubi_device *ubi, struct ubi_volume *vol, const struct ubi_leb_change_req *req)
{
    ubi_assert(!vol->updating && !vol->leb_changing);
    if (req->bytes == 0)
        return ubi_eba_atomic_leb_change(ubi, vol, req->lnum, nullptr, 0);
    vol->upd_total = req->bytes;
    vol->upd_done = 0;
    vol->leb_changing = 1;
    vol->change_lnum = req->lnum;
    vol->upd_buffer = vmalloc(ALIGN(static_cast<int>(req->bytes), ubi->min_io_size));
    if (!vol->upd_buffer)
        return -ENOMEM;
    return 0;
}

int ubi_more_leb_change_data(struct ubi_device *ubi, struct ubi_volume *vol, const void *buf, int count)
{
    if (ubi->read_only)
        return -EROFS;
    if (vol->upd_total - vol->upd_done < count)
        count = static_cast<int>(vol->upd_total - vol->upd_done);
    char *upd = static_cast<char *>(vol->upd_buffer);
    if (copy_from_user(upd + vol->upd_done, buf, count))
        return -EFAULT;
    vol->upd_done += count;
    if (vol->upd_done == vol->upd_total) {
        int len = ALIGN(static_cast<int>(vol->upd_done), ubi->min_io_size);
        memset(upd + vol->upd_done, 0xff, len - vol->upd_done);
        len = ubi_calc_data_len(ubi, upd, len);
        int err = ubi_eba_atomic_leb_change(ubi, vol, vol->change_lnum, upd, len);
        if (err)
            return err;
    }
    ubi_assert(vol->upd_done <= vol->upd_total);
    if (vol->upd_done != vol->upd_total)
        return 0;
    vol->leb_changing = 0;
    vfree(vol->upd_buffer);
    vol->upd_buffer = nullptr;
    return count;
}

}  // extern "C"
