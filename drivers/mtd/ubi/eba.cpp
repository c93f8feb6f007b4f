/* UBI eraseblock association: the LEB-to-PEB map of every volume, the
 * per-LEB locks, and the LEB operations built on them (read, write,
 * atomic change, unmap, and the copy wear levelling asks for). */
#include "ubi.h"

#include <vexlo/bug.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

namespace {

struct ubi_ltree_entry {
    struct rb_node node;
    int vol_id;
    int lnum;
    int holders;
    struct rw_semaphore mutex;
};

int ltree_cmp(int vol_id, int lnum, const struct ubi_ltree_entry *le)
{
    if (vol_id != le->vol_id)
        return vol_id < le->vol_id ? -1 : 1;
    if (lnum != le->lnum)
        return lnum < le->lnum ? -1 : 1;
    return 0;
}

struct ubi_ltree_entry *ltree_lookup(struct ubi_device *ubi, int vol_id, int lnum)
{
    struct rb_node *p = ubi->ltree.rb_node;
    while (p) {
        auto *le = rb_entry(p, struct ubi_ltree_entry, node);
        int c = ltree_cmp(vol_id, lnum, le);
        if (!c)
            return le;
        p = c < 0 ? p->rb_left : p->rb_right;
    }
    return nullptr;
}

struct ubi_ltree_entry *ltree_add_entry(struct ubi_device *ubi, int vol_id, int lnum)
{
    auto *le = static_cast<struct ubi_ltree_entry *>(kmalloc(sizeof(struct ubi_ltree_entry), GFP_NOFS));
    if (!le)
        return static_cast<struct ubi_ltree_entry *>(ERR_PTR(-ENOMEM));
    le->holders = 0;
    init_rwsem(&le->mutex);
    le->vol_id = vol_id;
    le->lnum = lnum;
    struct ubi_ltree_entry *le1;
    {
        vx::spin_guard g(ubi->ltree_spin);
        le1 = ltree_lookup(ubi, vol_id, lnum);
        if (!le1) {
            struct rb_node **p = &ubi->ltree.rb_node, *parent = nullptr;
            while (*p) {
                parent = *p;
                auto *e = rb_entry(parent, struct ubi_ltree_entry, node);
                int c = ltree_cmp(vol_id, lnum, e);
                ubi_assert(c != 0);  // looked up under the same lock just before
                p = c < 0 ? &(*p)->rb_left : &(*p)->rb_right;
            }
            rb_link_node(&le->node, parent, p);
            rb_insert_color(&le->node, &ubi->ltree);
        }
        (le1 ? le1 : le)->holders++;
    }
    if (le1) {
        kfree(le);
        return le1;
    }
    return le;
}

void ltree_put(struct ubi_device *ubi, struct ubi_ltree_entry *le, bool write)
{
    bool free_it;
    {
        vx::spin_guard g(ubi->ltree_spin);
        le->holders--;
        ubi_assert(le->holders >= 0);
        if (write)
            up_write(&le->mutex);
        else
            up_read(&le->mutex);
        free_it = le->holders == 0;
        if (free_it)
            rb_erase(&le->node, &ubi->ltree);
    }
    if (free_it)
        kfree(le);
}

/* Holds one LEB's lock, shared or exclusive, for a scope. */
class leb_lock {
  public:
    leb_lock(struct ubi_device *ubi, int vol_id, int lnum, bool write) : ubi_(ubi), write_(write)
    {
        le_ = ltree_add_entry(ubi, vol_id, lnum);
        if (IS_ERR(le_)) {
            err_ = PTR_ERR(le_);
            le_ = nullptr;
            return;
        }
        if (write)
            down_write(&le_->mutex);
        else
            down_read(&le_->mutex);
    }
    /* Exclusive without waiting: err() is nonzero when busy. */
    leb_lock(struct ubi_device *ubi, int vol_id, int lnum) : ubi_(ubi), write_(true)
    {
        le_ = ltree_add_entry(ubi, vol_id, lnum);
        if (IS_ERR(le_)) {
            err_ = PTR_ERR(le_);
            le_ = nullptr;
            return;
        }
        if (down_write_trylock(&le_->mutex))
            return;
        bool free_it;
        {
            vx::spin_guard g(ubi->ltree_spin);
            le_->holders--;
            free_it = le_->holders == 0;
            if (free_it)
                rb_erase(&le_->node, &ubi->ltree);
        }
        if (free_it)
            kfree(le_);
        le_ = nullptr;
        err_ = 1;
    }
    ~leb_lock()
    {
        if (le_)
            ltree_put(ubi_, le_, write_);
    }
    leb_lock(const leb_lock &) = delete;
    leb_lock &operator=(const leb_lock &) = delete;
    int err() const { return err_; }

  private:
    struct ubi_device *ubi_;
    struct ubi_ltree_entry *le_ = nullptr;
    bool write_;
    int err_ = 0;
};

/* The header of a dynamic LEB written now: a new sequence number. */
void fill_vid_hdr(struct ubi_device *ubi, const struct ubi_volume *vol, int lnum, struct ubi_vid_hdr *vid_hdr)
{
    vid_hdr->vol_type = UBI_VID_DYNAMIC;
    vid_hdr->sqnum = ubi_be64(ubi_next_sqnum(ubi));
    vid_hdr->vol_id = ubi_be32(vol->vol_id);
    vid_hdr->lnum = ubi_be32(lnum);
    vid_hdr->compat = vol->vol_id == UBI_LAYOUT_VOLUME_ID ? UBI_COMPAT_REJECT : 0;
    vid_hdr->data_pad = ubi_be32(vol->data_pad);
}

/* Maps an unmapped LEB: a fresh PEB, its VID header, then the data;
 * -EIO moves on to another PEB up to four times. A whole-LEB write (static
 * or atomic) names only the PEB when its data fail. */
int write_fresh(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, struct ubi_vid_hdr *vid_hdr,
                const void *buf, int offset, int len, int *old_out = nullptr, bool whole = false)
{
    int vol_id = vol->vol_id;
    for (int tries = 0;; tries++) {
        /* A fresh PEB comes with fm_eba_sem held shared, so the table
         * never shows the LEB half-mapped; it is released once the
         * mapping is stored or the PEB is given up. */
        int pnum = ubi_wl_get_peb(ubi);
        if (pnum < 0) {
            up_read(&ubi->fm_eba_sem);
            return pnum;
        }
        int err = ubi_io_write_vid_hdr(ubi, pnum, vid_hdr);
        if (err) {
            ubi_warn(ubi, "failed to write VID header to LEB %d:%d, PEB %d", vol_id, lnum, pnum);
        } else if (len > 0) {
            err = ubi_io_write_data(ubi, buf, pnum, offset, len);
            if (err && whole)
                ubi_warn(ubi, "failed to write %d bytes of data to PEB %d", len, pnum);
            else if (err)
                ubi_warn(ubi, "failed to write %d bytes at offset %d of LEB %d:%d, PEB %d", len, offset,
                         vol_id, lnum, pnum);
        }
        if (!err) {
            if (old_out)
                *old_out = vol->leb_map[lnum];
            else
                ubi_assert(vol->leb_map[lnum] < 0);  // only an atomic change replaces a mapping
            vol->leb_map[lnum] = pnum;
            up_read(&ubi->fm_eba_sem);
            return 0;
        }
        up_read(&ubi->fm_eba_sem);
        if (err != -EIO || !ubi->bad_blocks_possible) {
            ubi_ro_mode(ubi);
            return err;
        }
        int err2 = ubi_wl_put_peb(ubi, vol->vol_id, lnum, pnum, 1);
        if (err2 || tries == 3) {
            ubi_ro_mode(ubi);
            return err2 ? err2 : err;
        }
        vid_hdr->sqnum = ubi_be64(ubi_next_sqnum(ubi));
        ubi_msg(ubi, "try another PEB");
    }
}

/* A write into a mapped PEB failed: move what the LEB holds, plus the
 * new data, to a fresh PEB. */
int recover_peb(struct ubi_device *ubi, int pnum, struct ubi_volume *vol, int lnum, const void *buf, int offset,
                int len)
{
    struct ubi_vid_hdr *vid_hdr = ubi_zalloc_vid_hdr(ubi);
    if (!vid_hdr)
        return -ENOMEM;
    int err = 0;
    for (int tries = 0;; tries++) {
        /* fm_eba_sem comes held with the new PEB (see write_fresh). */
        int new_pnum = ubi_wl_get_peb(ubi);
        if (new_pnum < 0) {
            up_read(&ubi->fm_eba_sem);
            err = new_pnum;
            break;
        }
        ubi_msg(ubi, "recover PEB %d, move data to PEB %d", pnum, new_pnum);
        err = ubi_io_read_vid_hdr(ubi, pnum, vid_hdr, 1);
        if (err && err != UBI_IO_BITFLIPS) {
            up_read(&ubi->fm_eba_sem);
            ubi_wl_put_peb(ubi, vol->vol_id, lnum, new_pnum, 1);
            err = err > 0 ? -EIO : err;
            break;
        }
        vid_hdr->sqnum = ubi_be64(ubi_next_sqnum(ubi));
        err = ubi_io_write_vid_hdr(ubi, new_pnum, vid_hdr);
        if (!err) {
            ubi_internal::hold h(ubi->buf_mutex);
            memset(ubi->peb_scratch + offset, 0xFF, len);
            if (offset > 0) {
                int r = ubi_io_read_data(ubi, ubi->peb_scratch, pnum, 0, offset);
                if (r && r != UBI_IO_BITFLIPS) {
                    up_read(&ubi->fm_eba_sem);
                    ubi_wl_put_peb(ubi, vol->vol_id, lnum, new_pnum, 1);
                    err = r;
                    break;
                }
            }
            memcpy(ubi->peb_scratch + offset, buf, len);
            err = ubi_io_write_data(ubi, ubi->peb_scratch, new_pnum, 0, offset + len);
        }
        if (!err) {
            vol->leb_map[lnum] = new_pnum;
            up_read(&ubi->fm_eba_sem);
            ubi_wl_put_peb(ubi, vol->vol_id, lnum, pnum, 1);
            ubi_msg(ubi, "data was successfully recovered");
            break;
        }
        up_read(&ubi->fm_eba_sem);
        ubi_warn(ubi, "failed to write to PEB %d", new_pnum);
        ubi_wl_put_peb(ubi, vol->vol_id, lnum, new_pnum, 1);
        if (tries == 3)
            break;
        ubi_msg(ubi, "try again");
    }
    ubi_free_vid_hdr(ubi, vid_hdr);
    return err;
}

}  // namespace

int ubi_eba_read_leb_sg(struct ubi_device *ubi, struct ubi_volume *vol, struct ubi_sg_list *sgl, int lnum,
                        int offset, int len, int check)
{
    int ret = 0;
    for (;;) {
        if (sgl->list_pos >= UBI_MAX_SG_COUNT) {
            WARN_ON(1);
            return -EINVAL;
        }
        struct scatterlist *sg = &sgl->sg[sgl->list_pos];
        int to_read = min_t(int, len, static_cast<int>(sg->length) - sgl->page_pos);
        ret = ubi_eba_read_leb(ubi, vol, lnum, static_cast<u8 *>(sg_virt(sg)) + sgl->page_pos, offset, to_read,
                               check);
        if (ret < 0)
            return ret;
        offset += to_read;
        len -= to_read;
        if (!len) {
            sgl->page_pos += to_read;
            if (sgl->page_pos == static_cast<int>(sg->length)) {
                sgl->list_pos++;
                sgl->page_pos = 0;
            }
            break;
        }
        sgl->list_pos++;
        sgl->page_pos = 0;
    }
    return ret;
}

void ubi_ro_mode(struct ubi_device *ubi)
{
    if (!ubi->read_only) {
        ubi->read_only = 1;
        ubi_warn(ubi, "switch to read-only mode");
        dump_stack();
    }
}

u64 ubi_next_sqnum(struct ubi_device *ubi)
{
    vx::spin_guard g(ubi->ltree_spin);
    return ubi->sqnum_next++;
}

int ubi_eba_unmap_leb(struct ubi_device *ubi, struct ubi_volume *vol, int lnum)
{
    if (ubi->read_only)
        return -EROFS;
    leb_lock l(ubi, vol->vol_id, lnum, true);
    if (l.err())
        return l.err();
    int pnum = vol->leb_map[lnum];
    if (pnum < 0)
        return 0;
    {
        ubi_internal::read_hold r(ubi->fm_eba_sem);
        vol->leb_map[lnum] = -1;
    }
    return ubi_wl_put_peb(ubi, vol->vol_id, lnum, pnum, 0);
}

int ubi_eba_read_leb(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, void *buf, int offset, int len,
                     int check)
{
    leb_lock l(ubi, vol->vol_id, lnum, false);
    if (l.err())
        return l.err();
    int pnum = vol->leb_map[lnum];
    if (pnum < 0) {
        // Every LEB of a static volume up to used_ebs holds data.
        ubi_assert(vol->vol_type != UBI_VOL_STATIC);
        memset(buf, 0xFF, len);
        return 0;
    }
    if (vol->vol_type == UBI_VOL_DYNAMIC)
        check = 0;
    bool scrub = false;
    u32 crc = 0;
    for (;;) {
        if (check) {
            struct ubi_vid_hdr *vid_hdr = ubi_zalloc_vid_hdr(ubi);
            if (!vid_hdr)
                return -ENOMEM;
            int err = ubi_io_read_vid_hdr(ubi, pnum, vid_hdr, 1);
            if (err == UBI_IO_BITFLIPS) {
                scrub = true;
            } else if (err == UBI_IO_BAD_HDR || err == UBI_IO_BAD_HDR_EBADMSG) {
                ubi_warn(ubi, "corrupted VID header at PEB %d, LEB %d:%d", pnum, vol->vol_id, lnum);
                ubi_free_vid_hdr(ubi, vid_hdr);
                return -EBADMSG;
            } else if (err == UBI_IO_FF || err == UBI_IO_FF_BITFLIPS) {
                ubi_ro_mode(ubi);
                ubi_free_vid_hdr(ubi, vid_hdr);
                return -EINVAL;
            } else if (err < 0) {
                ubi_free_vid_hdr(ubi, vid_hdr);
                return err;
            }
            /* A checked read covers exactly the data the header
             * describes, of a LEB the volume uses. */
            ubi_assert(lnum < static_cast<int>(ubi_be32(vid_hdr->used_ebs)));
            ubi_assert(len == static_cast<int>(ubi_be32(vid_hdr->data_size)));
            crc = ubi_be32(vid_hdr->data_crc);
            ubi_free_vid_hdr(ubi, vid_hdr);
        }
        int err = ubi_io_read_data(ubi, buf, pnum, offset, len);
        if (err == UBI_IO_BITFLIPS) {
            scrub = true;
        } else if (mtd_is_eccerr(err)) {
            if (vol->vol_type == UBI_VOL_DYNAMIC)
                return err;
            scrub = true;
            if (!check) {
                ubi_msg(ubi, "force data checking");
                check = 1;
                continue;
            }
        } else if (err) {
            return err;
        }
        break;
    }
    if (check) {
        u32 crc1 = ubi_crc(buf, len);
        if (crc1 != crc) {
            ubi_warn(ubi, "CRC error: calculated %#08x, must be %#08x", crc1, crc);
            return -EBADMSG;
        }
    }
    return scrub ? ubi_wl_scrub_peb(ubi, pnum) : 0;
}

int ubi_eba_write_leb(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, const void *buf, int offset,
                      int len)
{
    if (ubi->read_only)
        return -EROFS;
    leb_lock l(ubi, vol->vol_id, lnum, true);
    if (l.err())
        return l.err();
    int pnum = vol->leb_map[lnum];
    if (pnum >= 0) {
        int err = ubi_io_write_data(ubi, buf, pnum, offset, len);
        if (err) {
            ubi_warn(ubi, "failed to write data to PEB %d", pnum);
            if (err == -EIO && ubi->bad_blocks_possible)
                err = recover_peb(ubi, pnum, vol, lnum, buf, offset, len);
            if (err)
                ubi_ro_mode(ubi);
        }
        return err;
    }
    struct ubi_vid_hdr *vid_hdr = ubi_zalloc_vid_hdr(ubi);
    if (!vid_hdr)
        return -ENOMEM;
    fill_vid_hdr(ubi, vol, lnum, vid_hdr);
    int err = write_fresh(ubi, vol, lnum, vid_hdr, buf, offset, len);
    ubi_free_vid_hdr(ubi, vid_hdr);
    return err;
}

int ubi_eba_write_leb_st(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, const void *buf, int len,
                         int used_ebs)
{
    if (ubi->read_only)
        return -EROFS;
    // The last LEB is written in whole I/O units; its header keeps the
    // exact length.
    int data_size = len;
    if (lnum == used_ebs - 1)
        len = ALIGN(data_size, ubi->min_io_size);
    else
        ubi_assert(len % ubi->min_io_size == 0);
    struct ubi_vid_hdr *vid_hdr = ubi_zalloc_vid_hdr(ubi);
    if (!vid_hdr)
        return -ENOMEM;
    int err;
    {
        leb_lock l(ubi, vol->vol_id, lnum, true);
        err = l.err();
        if (!err) {
            fill_vid_hdr(ubi, vol, lnum, vid_hdr);
            vid_hdr->vol_type = UBI_VID_STATIC;
            vid_hdr->data_size = ubi_be32(data_size);
            vid_hdr->used_ebs = ubi_be32(used_ebs);
            vid_hdr->data_crc = ubi_be32(ubi_crc(buf, data_size));
            err = write_fresh(ubi, vol, lnum, vid_hdr, buf, 0, len, nullptr, true);
        }
    }
    ubi_free_vid_hdr(ubi, vid_hdr);
    return err;
}

int ubi_eba_atomic_leb_change(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, const void *buf, int len)
{
    if (ubi->read_only)
        return -EROFS;
    if (len == 0) {
        int err = ubi_eba_unmap_leb(ubi, vol, lnum);
        return err ? err : ubi_eba_write_leb(ubi, vol, lnum, nullptr, 0, 0);
    }
    struct ubi_vid_hdr *vid_hdr = ubi_zalloc_vid_hdr(ubi);
    if (!vid_hdr)
        return -ENOMEM;
    int err;
    {
        ubi_internal::hold a(ubi->alc_mutex);
        leb_lock l(ubi, vol->vol_id, lnum, true);
        err = l.err();
        if (!err) {
            fill_vid_hdr(ubi, vol, lnum, vid_hdr);
            vid_hdr->copy_flag = 1;
            vid_hdr->data_size = ubi_be32(len);
            vid_hdr->data_crc = ubi_be32(ubi_crc(buf, len));
            int old;
            err = write_fresh(ubi, vol, lnum, vid_hdr, buf, 0, len, &old, true);
            if (!err) {
                if (old >= 0)
                    err = ubi_wl_put_peb(ubi, vol->vol_id, lnum, old, 0);
            }
        }
    }
    ubi_free_vid_hdr(ubi, vid_hdr);
    return err;
}

namespace {

/* 1 when a read-back failure of a move's target says only that the target
 * is unusable; 0 for the errors the move hands on unchanged. */
int is_error_sane(int err)
{
    if (err == -EIO || err == -ENOMEM || err == -ETIMEDOUT || err == UBI_IO_BAD_HDR || err == UBI_IO_BAD_HDR_EBADMSG)
        return 0;
    return 1;
}

}  // namespace

int ubi_eba_copy_leb(struct ubi_device *ubi, int from, int to, struct ubi_vid_hdr *vid_hdr)
{
    int vol_id = static_cast<int>(ubi_be32(vid_hdr->vol_id));
    int lnum = static_cast<int>(ubi_be32(vid_hdr->lnum));
    int data_size, aldata_size;
    if (vid_hdr->vol_type == UBI_VID_STATIC) {
        data_size = static_cast<int>(ubi_be32(vid_hdr->data_size));
        aldata_size = ALIGN(data_size, ubi->min_io_size);
    } else {
        data_size = aldata_size = ubi->leb_bytes - static_cast<int>(ubi_be32(vid_hdr->data_pad));
    }
    struct ubi_volume *vol;
    {
        vx::spin_guard g(ubi->vols_lock);
        vol = ubi->vols[vol_id2idx(ubi, vol_id)];
    }
    if (!vol)
        return COPY_RACE;
    leb_lock l(ubi, vol_id, lnum);
    if (l.err())
        return COPY_BUSY;
    if (vol->leb_map[lnum] != from)
        return COPY_RACE;
    ubi_internal::hold h(ubi->buf_mutex);
    int err = ubi_io_read_data(ubi, ubi->peb_scratch, from, 0, aldata_size);
    if (err && err != UBI_IO_BITFLIPS) {
        ubi_warn(ubi, "error %d while reading data from PEB %d", err, from);
        return COPY_SRC_READ_ERR;
    }
    if (vid_hdr->vol_type == UBI_VID_DYNAMIC)
        aldata_size = data_size = ubi_calc_data_len(ubi, ubi->peb_scratch, data_size);
    cond_resched();
    u32 crc = ubi_crc(ubi->peb_scratch, data_size);
    cond_resched();
    if (data_size > 0) {
        vid_hdr->copy_flag = 1;
        vid_hdr->data_size = ubi_be32(data_size);
        vid_hdr->data_crc = ubi_be32(crc);
    }
    vid_hdr->sqnum = ubi_be64(ubi_next_sqnum(ubi));
    err = ubi_io_write_vid_hdr(ubi, to, vid_hdr);
    if (err)
        return err == -EIO ? COPY_DST_WRITE_ERR : err;
    cond_resched();
    err = ubi_io_read_vid_hdr(ubi, to, vid_hdr, 1);
    if (err) {
        if (err == UBI_IO_BITFLIPS)
            return COPY_DST_BITFLIPS;
        ubi_warn(ubi, "error %d while reading VID header back from PEB %d", err, to);
        return is_error_sane(err) ? COPY_DST_READ_ERR : err;
    }
    if (data_size > 0) {
        err = ubi_io_write_data(ubi, ubi->peb_scratch, to, 0, aldata_size);
        if (err)
            return err == -EIO ? COPY_DST_WRITE_ERR : err;
        cond_resched();
        memset(ubi->peb_scratch, 0xFF, aldata_size);
        err = ubi_io_read_data(ubi, ubi->peb_scratch, to, 0, aldata_size);
        if (err) {
            if (err == UBI_IO_BITFLIPS)
                return COPY_DST_BITFLIPS;
            ubi_warn(ubi, "error %d while reading data back from PEB %d", err, to);
            return is_error_sane(err) ? COPY_DST_READ_ERR : err;
        }
        cond_resched();
        if (crc != ubi_crc(ubi->peb_scratch, data_size)) {
            ubi_warn(ubi, "read data back from PEB %d and it is different", to);
            return -EINVAL;
        }
    }
    ubi_assert(vol->leb_map[lnum] == from);  // the LEB is still write-locked
    ubi_internal::read_hold r(ubi->fm_eba_sem);
    vol->leb_map[lnum] = to;
    return 0;
}

int ubi_eba_init(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
    spin_lock_init(&ubi->ltree_spin);
    mutex_init(&ubi->alc_mutex);
    ubi->ltree = RB_ROOT;
    ubi->sqnum_next = ai->top_sqnum + 1;
    int num_volumes = ubi->max_vol_count + UBI_INT_VOL_COUNT;
    for (int i = 0; i < num_volumes; i++) {
        struct ubi_volume *vol = ubi->vols[i];
        if (!vol)
            continue;
        cond_resched();
        vol->leb_map = static_cast<int *>(kmalloc_array(vol->reserved_pebs, sizeof(int), GFP_KERNEL));
        if (!vol->leb_map) {
            for (int j = 0; j < i; j++)
                if (ubi->vols[j]) {
                    kfree(ubi->vols[j]->leb_map);
                    ubi->vols[j]->leb_map = nullptr;
                }
            return -ENOMEM;
        }
        for (int j = 0; j < vol->reserved_pebs; j++)
            vol->leb_map[j] = -1;
        struct ubi_ainf_volume *av = ubi_find_av(ai, vol->vol_id);
        if (!av)
            continue;
        /* LEBs beyond the volume's size (a shrink cut short) are
         * erased; the tree is walked by node so unlinking is safe. */
        struct rb_node *rb = rb_first(&av->leb_tree);
        while (rb) {
            auto *aeb = rb_entry(rb, struct ubi_ainf_peb, u.rb);
            rb = rb_next(rb);
            if (aeb->lnum >= vol->reserved_pebs) {
                rb_erase(&aeb->u.rb, &av->leb_tree);
                list_add_tail(&aeb->u.list, &ai->erase_list);
            } else {
                vol->leb_map[aeb->lnum] = aeb->pnum;
            }
        }
    }
    if (ubi->pebs_available < UBI_EBA_RESERVED_PEBS) {
        ubi_warn(ubi, "WARNING: not enough physical eraseblocks (%d < %d), continuing anyway!",
                 ubi->pebs_available, UBI_EBA_RESERVED_PEBS);
        if (ubi->corrupted_pebs)
            ubi_warn(ubi, "%d PEBs are corrupted and not used", ubi->corrupted_pebs);
    }
    int n = ubi->pebs_available < UBI_EBA_RESERVED_PEBS ? ubi->pebs_available : UBI_EBA_RESERVED_PEBS;
    ubi->pebs_available -= n;
    ubi->pebs_reserved += n;
    if (ubi->bad_blocks_possible) {
        ubi_calculate_reserved(ubi);
        if (ubi->pebs_available < ubi->beb_target) {
            ubi->beb_reserved = ubi->pebs_available;
            int lim = ubi->beb_target / 10 > 1 ? ubi->beb_target / 10 : 1;
            if (!(ai->top_sqnum > 0x40000 && ubi->beb_reserved > lim)) {
                ubi_warn(ubi, "cannot reserve enough PEBs for bad PEB handling, reserved %d, need %d",
                         ubi->beb_reserved, ubi->beb_target);
                if (ubi->corrupted_pebs)
                    ubi_warn(ubi, "%d PEBs are corrupted and not used", ubi->corrupted_pebs);
            }
        } else {
            ubi->beb_reserved = ubi->beb_target;
        }
        ubi->pebs_available -= ubi->beb_reserved;
        ubi->pebs_reserved += ubi->beb_reserved;
    }
    return 0;
}

namespace {

/* The LEB table of one volume as an attach information sees it. */
void fill_leb_table(const struct ubi_attach_info *ai, int vol_id, int *tbl, int n)
{
    for (int i = 0; i < n; i++)
        tbl[i] = -1;
    const struct ubi_ainf_volume *av = ubi_find_av(ai, vol_id);
    if (!av)
        return;
    const struct ubi_ainf_peb *aeb;
    ubi_rb_for_each_entry(aeb, &av->leb_tree, u.rb) if (aeb->lnum >= 0 && aeb->lnum < n) tbl[aeb->lnum] = aeb->pnum;
}

}  // namespace

int self_check_eba(struct ubi_device *ubi, struct ubi_attach_info *ai_a, struct ubi_attach_info *ai_b)
{
    for (int i = 0; i < ubi->max_vol_count + UBI_INT_VOL_COUNT; i++) {
        struct ubi_volume *vol = ubi->vols[i];
        if (!vol || !vol->reserved_pebs)
            continue;
        int n = vol->reserved_pebs;
        int *a = static_cast<int *>(kmalloc_array(n, sizeof(int), GFP_KERNEL));
        int *b = static_cast<int *>(kmalloc_array(n, sizeof(int), GFP_KERNEL));
        if (!a || !b) {
            kfree(a);
            kfree(b);
            return -ENOMEM;
        }
        fill_leb_table(ai_a, vol->vol_id, a, n);
        fill_leb_table(ai_b, vol->vol_id, b, n);
        for (int j = 0; j < n; j++)
            if (a[j] != b[j]) {
                ubi_err(ubi, "LEB:%i:%i is PEB:%i instead of %i!", vol->vol_id, j, a[j], b[j]);
                ubi_assert_failed(__func__, __LINE__);
            }
        kfree(a);
        kfree(b);
    }
    return 0;
}
