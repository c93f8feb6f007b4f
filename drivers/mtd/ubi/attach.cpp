/* UBI attach scan: read both headers of every PEB once, sort the PEBs
 * into bad, free, to-be-erased and corrupted, and find for every LEB of
 * every volume the PEB that holds its current copy. */
#include "ubi.h"

#include <vexlo/hexdump.h>
#include <vexlo/math64.h>
#include <vexlo/random.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

namespace {

struct ubi_ainf_peb *alloc_aeb(struct ubi_attach_info *ai, int pnum, int ec)
{
    auto *aeb = static_cast<struct ubi_ainf_peb *>(kmem_cache_zalloc(ai->peb_cache, GFP_KERNEL));
    if (!aeb)
        return nullptr;
    aeb->pnum = pnum;
    aeb->ec = ec;
    aeb->vol_id = -1;
    aeb->lnum = -1;
    return aeb;
}

int add_to_list(struct ubi_attach_info *ai, int pnum, int vol_id, int lnum, int ec, int to_head,
                struct list_head *list)
{
    struct ubi_ainf_peb *aeb = alloc_aeb(ai, pnum, ec);
    if (!aeb)
        return -ENOMEM;
    aeb->vol_id = vol_id;
    aeb->lnum = lnum;
    if (to_head)
        list_add(&aeb->u.list, list);
    else
        list_add_tail(&aeb->u.list, list);
    return 0;
}

/* The volume's entry, or the link where a new one with this id goes
 * (larger ids to the left). */
struct ubi_ainf_volume *find_av_link(const struct ubi_attach_info *ai, int vol_id, struct rb_node ***linkp,
                                     struct rb_node **parentp)
{
    auto **p = const_cast<struct rb_node **>(&ai->vol_tree.rb_node);
    struct rb_node *parent = nullptr;
    while (*p) {
        parent = *p;
        auto *av = rb_entry(parent, struct ubi_ainf_volume, rb);
        if (vol_id == av->vol_id)
            return av;
        p = vol_id > av->vol_id ? &parent->rb_left : &parent->rb_right;
    }
    if (linkp) {
        *linkp = p;
        *parentp = parent;
    }
    return nullptr;
}

struct ubi_ainf_volume *add_volume(struct ubi_attach_info *ai, int vol_id, const struct ubi_vid_hdr *vid_hdr)
{
    struct rb_node **p, *parent;
    struct ubi_ainf_volume *av = find_av_link(ai, vol_id, &p, &parent);
    if (av)
        return av;
    av = static_cast<struct ubi_ainf_volume *>(kzalloc(sizeof(*av), GFP_KERNEL));
    if (!av)
        return static_cast<struct ubi_ainf_volume *>(ERR_PTR(-ENOMEM));
    av->vol_id = vol_id;
    av->highest_lnum = av->leb_count = 0;
    av->used_ebs = static_cast<int>(ubi_be32(vid_hdr->used_ebs));
    av->data_pad = static_cast<int>(ubi_be32(vid_hdr->data_pad));
    av->compat = vid_hdr->compat;
    av->vol_type = vid_hdr->vol_type == UBI_VID_DYNAMIC ? UBI_VOL_DYNAMIC : UBI_VOL_STATIC;
    av->leb_tree = RB_ROOT;
    if (vol_id > ai->highest_vol_id)
        ai->highest_vol_id = vol_id;
    rb_link_node(&av->rb, parent, p);
    rb_insert_color(&av->rb, &ai->vol_tree);
    ai->vols_found++;
    return av;
}

int check_av_hdr(struct ubi_device *ubi, int pnum, const struct ubi_vid_hdr *vid_hdr,
                 const struct ubi_ainf_volume *av)
{
    if (!av->leb_count)
        return 0;
    int vol_type = vid_hdr->vol_type == UBI_VID_DYNAMIC ? UBI_VOL_DYNAMIC : UBI_VOL_STATIC;
    const char *why = nullptr;
    if (static_cast<int>(ubi_be32(vid_hdr->vol_id)) != av->vol_id)
        why = "inconsistent vol_id";
    else if (vol_type != av->vol_type)
        why = "inconsistent vol_type";
    else if (static_cast<int>(ubi_be32(vid_hdr->used_ebs)) != av->used_ebs)
        why = "inconsistent used_ebs";
    else if (static_cast<int>(ubi_be32(vid_hdr->data_pad)) != av->data_pad)
        why = "inconsistent data_pad";
    if (!why)
        return 0;
    ubi_err(ubi, "%s", why);
    ubi_err(ubi, "inconsistent VID header at PEB %d", pnum);
    ubi_dump_vid_hdr(vid_hdr);
    ubi_dump_av(av);
    return -EINVAL;
}

}  // namespace

/* Two PEBs claim one LEB: bit 0 set when the second (pnum) is current,
 * bit 1 when bit-flips were seen in the data checked, bit 2 when that
 * data was corrupt. */
int ubi_compare_lebs(struct ubi_device *ubi, const struct ubi_ainf_peb *aeb, int pnum,
                     const struct ubi_vid_hdr *vid_hdr)
{
    u64 sqnum2 = ubi_be64(vid_hdr->sqnum);
    if (sqnum2 == aeb->sqnum) {
        ubi_err(ubi, "unsupported on-flash UBI format");
        return -EINVAL;
    }
    int second_is_newer = sqnum2 > aeb->sqnum;
    int bitflips = 0, corrupted = 0;
    /* The newer copy wins unless it was written as a whole copy (a move
     * or an atomic change) whose data did not all reach the flash. */
    int check_pnum;
    struct ubi_vid_hdr *vh = nullptr;
    const struct ubi_vid_hdr *check_hdr;
    if (second_is_newer) {
        if (!vid_hdr->copy_flag)
            return 1;
        check_pnum = pnum;
        check_hdr = vid_hdr;
    } else {
        if (!aeb->copy_flag)
            return 0;
        check_pnum = aeb->pnum;
        vh = ubi_zalloc_vid_hdr(ubi);
        if (!vh)
            return -ENOMEM;
        int err = ubi_io_read_vid_hdr(ubi, check_pnum, vh, 0);
        if (err) {
            if (err == UBI_IO_BITFLIPS) {
                bitflips = 1;
            } else {
                ubi_err(ubi, "VID of PEB %d header is bad, but it was OK earlier, err %d", check_pnum, err);
                ubi_free_vid_hdr(ubi, vh);
                return err > 0 ? -EIO : err;
            }
        }
        check_hdr = vh;
    }
    int len = static_cast<int>(ubi_be32(check_hdr->data_size));
    u32 want = ubi_be32(check_hdr->data_crc);
    int result;
    {
        ubi_internal::hold h(ubi->buf_mutex);
        int err = ubi_io_read_data(ubi, ubi->peb_scratch, check_pnum, 0, len);
        if (err && err != UBI_IO_BITFLIPS && !mtd_is_eccerr(err)) {
            ubi_free_vid_hdr(ubi, vh);
            return err;
        }
        if (err == UBI_IO_BITFLIPS)
            bitflips = 1;
        u32 crc = ubi_crc(ubi->peb_scratch, len);
        if (crc != want)
            corrupted = 1;
        /* A good newer copy wins; a corrupt one leaves the older. */
        result = (corrupted ? !second_is_newer : second_is_newer) | (bitflips << 1) | (corrupted << 2);
    }
    ubi_free_vid_hdr(ubi, vh);
    return result;
}

struct ubi_ainf_volume *ubi_find_av(const struct ubi_attach_info *ai, int vol_id)
{
    return find_av_link(ai, vol_id, nullptr, nullptr);
}

void ubi_free_aeb(struct ubi_attach_info *ai, struct ubi_ainf_peb *aeb) { kmem_cache_free(ai->peb_cache, aeb); }

int ubi_add_to_av(struct ubi_device *ubi, struct ubi_attach_info *ai, int pnum, int ec,
                  const struct ubi_vid_hdr *vid_hdr, int bitflips)
{
    int vol_id = static_cast<int>(ubi_be32(vid_hdr->vol_id));
    int lnum = static_cast<int>(ubi_be32(vid_hdr->lnum));
    u64 sqnum = ubi_be64(vid_hdr->sqnum);
    struct ubi_ainf_volume *av = add_volume(ai, vol_id, vid_hdr);
    if (IS_ERR(av))
        return PTR_ERR(av);
    if (ai->top_sqnum < sqnum)
        ai->top_sqnum = sqnum;
    struct rb_node **p = &av->leb_tree.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        auto *aeb = rb_entry(parent, struct ubi_ainf_peb, u.rb);
        if (lnum != aeb->lnum) {
            p = lnum < aeb->lnum ? &parent->rb_left : &parent->rb_right;
            continue;
        }
        if (aeb->sqnum == sqnum && sqnum != 0) {
            ubi_err(ubi, "two LEBs with same sequence number %llu", sqnum);
            ubi_dump_aeb(aeb, 0);
            ubi_dump_vid_hdr(vid_hdr);
            return -EINVAL;
        }
        int cmp = ubi_compare_lebs(ubi, aeb, pnum, vid_hdr);
        if (cmp < 0)
            return cmp;
        if (!(cmp & 1))
            return add_to_list(ai, pnum, vol_id, lnum, ec, cmp & 4, &ai->erase_list);
        int err = check_av_hdr(ubi, pnum, vid_hdr, av);
        if (err)
            return err;
        err = add_to_list(ai, aeb->pnum, aeb->vol_id, aeb->lnum, aeb->ec, cmp & 4, &ai->erase_list);
        if (err)
            return err;
        aeb->ec = ec;
        aeb->pnum = pnum;
        aeb->copy_flag = vid_hdr->copy_flag;
        aeb->sqnum = sqnum;
        aeb->scrub = (cmp & 2) || bitflips;
        if (av->highest_lnum == lnum)
            av->last_data_size = static_cast<int>(ubi_be32(vid_hdr->data_size));
        return 0;
    }
    int err = check_av_hdr(ubi, pnum, vid_hdr, av);
    if (err)
        return err;
    struct ubi_ainf_peb *aeb = alloc_aeb(ai, pnum, ec);
    if (!aeb)
        return -ENOMEM;
    aeb->vol_id = vol_id;
    aeb->lnum = lnum;
    aeb->scrub = bitflips;
    aeb->copy_flag = vid_hdr->copy_flag;
    aeb->sqnum = sqnum;
    if (av->highest_lnum <= lnum) {
        av->highest_lnum = lnum;
        av->last_data_size = static_cast<int>(ubi_be32(vid_hdr->data_size));
    }
    av->leb_count++;
    rb_link_node(&aeb->u.rb, parent, p);
    rb_insert_color(&aeb->u.rb, &av->leb_tree);
    return 0;
}

namespace {

/* Erase a PEB taken from the erase list and give it a fresh EC header
 * with its counter plus one. */
int early_erase_peb(struct ubi_device *ubi, int pnum, int ec)
{
    if (static_cast<long long>(ec) + 1 >= UBI_MAX_ERASECOUNTER) {
        ubi_err(ubi, "erase counter overflow at PEB %d, EC %d", pnum, ec);
        return -EINVAL;
    }
    auto *ec_hdr = static_cast<struct ubi_ec_hdr *>(kzalloc(ubi->ec_hdr_bytes, GFP_KERNEL));
    if (!ec_hdr)
        return -ENOMEM;
    ec_hdr->ec = ubi_be64(static_cast<u64>(ec) + 1);
    int err = ubi_io_sync_erase(ubi, pnum, 0);
    if (err >= 0)
        err = ubi_io_write_ec_hdr(ubi, pnum, ec_hdr);
    kfree(ec_hdr);
    return err;
}

}  // namespace

struct ubi_ainf_peb *ubi_early_get_peb(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
    if (!list_empty(&ai->free_list)) {
        auto *aeb = list_first_entry(&ai->free_list, struct ubi_ainf_peb, u.list);
        list_del(&aeb->u.list);
        return aeb;
    }
    /* Take PEBs from the erase list, erase them and write a fresh EC
     * header; the erase counter is unknown for some, so use the mean. */
    struct ubi_ainf_peb *aeb, *tmp;
    list_for_each_entry_safe(aeb, tmp, &ai->erase_list, u.list)
    {
        if (aeb->ec == -1)
            aeb->ec = ai->avg_ec;
        if (early_erase_peb(ubi, aeb->pnum, aeb->ec))
            continue;
        aeb->ec++;
        list_del(&aeb->u.list);
        return aeb;
    }
    ubi_err(ubi, "no free eraseblocks");
    return static_cast<struct ubi_ainf_peb *>(ERR_PTR(-ENOSPC));
}

void ubi_remove_av(struct ubi_attach_info *ai, struct ubi_ainf_volume *av)
{
    while (struct rb_node *rb = rb_first(&av->leb_tree)) {
        auto *aeb = rb_entry(rb, struct ubi_ainf_peb, u.rb);
        rb_erase(rb, &av->leb_tree);
        list_add_tail(&aeb->u.list, &ai->erase_list);
    }
    rb_erase(&av->rb, &ai->vol_tree);
    kfree(av);
    ai->vols_found--;
}

int ubi_check_volume(struct ubi_device *ubi, int vol_id)
{
    struct ubi_volume *vol = ubi->vols[vol_id];
    if (!vol || vol->vol_type != UBI_VOL_STATIC)
        return 0;
    void *buf = vmalloc(static_cast<unsigned long>(vol->usable_leb_size));
    if (!buf)
        return -ENOMEM;
    int err = 0;
    for (int i = 0; i < vol->used_ebs; i++) {
        cond_resched();
        int size = i == vol->used_ebs - 1 ? vol->last_eb_bytes : vol->usable_leb_size;
        err = ubi_eba_read_leb(ubi, vol, i, buf, 0, size, 1);
        if (err) {
            if (mtd_is_eccerr(err))
                err = 1;
            break;
        }
    }
    vfree(buf);
    return err;
}

int ubi_calc_data_len(const struct ubi_device *ubi, const void *buf, int length)
{
    const u8 *b = static_cast<const u8 *>(buf);
    int i;
    for (i = length - 1; i >= 0; i--)
        if (b[i] != 0xFF)
            break;
    return ALIGN(i + 1, ubi->min_io_size);
}

void ubi_calculate_reserved(struct ubi_device *ubi)
{
    ubi->beb_target = ubi->bad_limit - ubi->bad_peb_count;
    if (ubi->beb_target < 0) {
        if (ubi->bad_peb_count)
            ubi_warn(ubi, "number of bad PEBs (%d) is above the expected limit (%d), not reserving any PEBs for bad PEB handling, will use available PEBs (if any)",
                     ubi->bad_peb_count, ubi->bad_limit);
        ubi->beb_target = 0;
    }
}

/* Called with vols_lock held, after PEBs went back to the pool. */
void ubi_update_reserved(struct ubi_device *ubi)
{
    int need = ubi->beb_target - ubi->beb_reserved;
    if (need <= 0 || ubi->pebs_available == 0)
        return;
    if (need > ubi->pebs_available)
        need = ubi->pebs_available;
    ubi->pebs_available -= need;
    ubi->beb_reserved += need;
    ubi->pebs_reserved += need;
    ubi_msg(ubi, "reserved more %d PEBs for bad PEB handling", need);
}

namespace {

/* Data behind a corrupt VID header over a good EC header: all 0xFF (or
 * unreadable) means the header write was cut short and the PEB can be
 * erased (0); anything else is kept for inspection (1). */
int check_corruption(struct ubi_device *ubi, const struct ubi_vid_hdr *vid_hdr, int pnum)
{
    ubi_internal::hold h(ubi->buf_mutex);
    memset(ubi->peb_scratch, 0, ubi->leb_bytes);
    int r = ubi_io_read_data(ubi, ubi->peb_scratch, pnum, 0, ubi->leb_bytes);
    if (r == UBI_IO_BITFLIPS || mtd_is_eccerr(r))
        return 0;
    if (r < 0)
        return r;
    if (ubi_check_pattern(ubi->peb_scratch, 0xFF, ubi->leb_bytes))
        return 0;
    ubi_err(ubi, "PEB %d contains corrupted VID header, and the data does not contain all 0xFF", pnum);
    ubi_err(ubi, "this may be a non-UBI PEB or a severe VID header corruption which requires manual inspection");
    ubi_dump_vid_hdr(vid_hdr);
    pr_err("hexdump of PEB %d offset %d, length %d\n", pnum, ubi->data_offset, ubi->leb_bytes);
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, ubi->peb_scratch, static_cast<size_t>(ubi->leb_bytes),
                   true);
    return 1;
}

int scan_peb(struct ubi_device *ubi, struct ubi_attach_info *ai, int pnum, struct ubi_ec_hdr *ech,
             struct ubi_vid_hdr *vidh)
{
    long long ec = -1;
    int bitflips = 0, ec_err = 0;
    int err = ubi_io_is_bad(ubi, pnum);
    if (err < 0)
        return err;
    if (err) {
        ai->bad_count++;
        return 0;
    }
    err = ubi_io_read_ec_hdr(ubi, pnum, ech, 0);
    if (err < 0)
        return err;
    switch (err) {
    case 0:
        break;
    case UBI_IO_BITFLIPS:
        bitflips = 1;
        break;
    case UBI_IO_FF:
        ai->empty_count++;
        return add_to_list(ai, pnum, -1, -1, -1, 0, &ai->erase_list);
    case UBI_IO_FF_BITFLIPS:
        ai->empty_count++;
        return add_to_list(ai, pnum, -1, -1, -1, 1, &ai->erase_list);
    case UBI_IO_BAD_HDR:
    case UBI_IO_BAD_HDR_EBADMSG:
        ec_err = err;
        ec = -1;
        bitflips = 1;
        break;
    default:
        ubi_err(ubi, "'ubi_io_read_ec_hdr()' returned unknown code %d", err);
        return -EINVAL;
    }
    if (!ec_err) {
        if (ech->version != UBI_VERSION) {
            ubi_err(ubi, "this UBI version is %d, image version is %d", UBI_VERSION, ech->version);
            return -EINVAL;
        }
        ec = static_cast<long long>(ubi_be64(ech->ec));
        if (ec > UBI_MAX_ERASECOUNTER) {
            ubi_err(ubi, "erase counter overflow, max is %d", UBI_MAX_ERASECOUNTER);
            ubi_dump_ec_hdr(ech);
            return -EINVAL;
        }
        u32 seq = ubi_be32(ech->image_seq);
        if (!ubi->image_seq)
            ubi->image_seq = seq;
        if (seq && ubi->image_seq != seq) {
            ubi_err(ubi, "bad image sequence number %d in PEB %d, expected %d", seq, pnum, ubi->image_seq);
            ubi_dump_ec_hdr(ech);
            return -EINVAL;
        }
    }
    err = ubi_io_read_vid_hdr(ubi, pnum, vidh, 0);
    if (err < 0)
        return err;
    switch (err) {
    case 0:
        break;
    case UBI_IO_BITFLIPS:
        bitflips = 1;
        break;
    case UBI_IO_BAD_HDR_EBADMSG:
    case UBI_IO_BAD_HDR:
        if (err == UBI_IO_BAD_HDR_EBADMSG && ec_err == UBI_IO_BAD_HDR_EBADMSG)
            ai->maybe_bad_count++;
        if (ec_err) {
            err = add_to_list(ai, pnum, -1, -1, -1, 1, &ai->erase_list);
        } else {
            int corrupt = check_corruption(ubi, vidh, pnum);
            if (corrupt < 0)
                return corrupt;
            if (corrupt) {
                ai->corrupted_count++;
                err = add_to_list(ai, pnum, -1, -1, static_cast<int>(ec), 1, &ai->corrupted_list);
            } else {
                err = add_to_list(ai, pnum, -1, -1, static_cast<int>(ec), 1, &ai->erase_list);
            }
        }
        if (err)
            return err;
        goto adjust_mean_ec;
    case UBI_IO_FF_BITFLIPS:
        err = add_to_list(ai, pnum, -1, -1, static_cast<int>(ec), 1, &ai->erase_list);
        if (err)
            return err;
        goto adjust_mean_ec;
    case UBI_IO_FF:
        if (ec_err || bitflips)
            err = add_to_list(ai, pnum, -1, -1, static_cast<int>(ec), 1, &ai->erase_list);
        else
            err = add_to_list(ai, pnum, -1, -1, static_cast<int>(ec), 0, &ai->free_list);
        if (err)
            return err;
        goto adjust_mean_ec;
    default:
        ubi_err(ubi, "'ubi_io_read_vid_hdr()' returned unknown code %d", err);
        return -EINVAL;
    }
    {
        int vol_id = static_cast<int>(ubi_be32(vidh->vol_id));
        int lnum = static_cast<int>(ubi_be32(vidh->lnum));
        if (vol_id > UBI_MAX_VOLUMES && vol_id != UBI_LAYOUT_VOLUME_ID) {
            switch (vidh->compat) {
            case UBI_COMPAT_DELETE:
                if (vol_id != 0x7FFFF000 && vol_id != 0x7FFFF001)
                    ubi_msg(ubi, "\"delete\" compatible internal volume %d:%d found, will remove it", vol_id,
                            lnum);
                return add_to_list(ai, pnum, vol_id, lnum, static_cast<int>(ec), 1, &ai->erase_list);
            case UBI_COMPAT_RO:
                ubi_msg(ubi, "read-only compatible internal volume %d:%d found, switch to read-only mode",
                        vol_id, lnum);
                ubi->read_only = 1;
                break;
            case UBI_COMPAT_PRESERVE:
                ubi_msg(ubi, "\"preserve\" compatible internal volume %d:%d found", vol_id, lnum);
                ai->foreign_count++;
                return add_to_list(ai, pnum, vol_id, lnum, static_cast<int>(ec), 0, &ai->foreign_list);
            case UBI_COMPAT_REJECT:
                ubi_err(ubi, "incompatible internal volume %d:%d found", vol_id, lnum);
                return -EINVAL;
            }
        }
        if (ec_err) {
            ubi_warn(ubi, "valid VID header but corrupted EC header at PEB %d", pnum);
            return ubi_add_to_av(ubi, ai, pnum, -1, vidh, bitflips);
        }
        err = ubi_add_to_av(ubi, ai, pnum, static_cast<int>(ec), vidh, bitflips);
        if (err)
            return err;
    }
adjust_mean_ec:
    if (!ec_err) {
        ai->ec_total += ec;
        ai->ec_samples++;
        if (ec > ai->max_ec)
            ai->max_ec = static_cast<int>(ec);
        if (ec < ai->min_ec)
            ai->min_ec = static_cast<int>(ec);
    }
    return 0;
}

/* PEB entries go back to the slab, volumes are freed, then the slab
 * itself goes. */
void destroy_ai(struct ubi_attach_info *ai)
{
    struct ubi_ainf_peb *aeb, *tmp;
    struct list_head *lists[] = {&ai->corrupted_list, &ai->free_list, &ai->erase_list, &ai->foreign_list};
    for (auto *l : lists)
        list_for_each_entry_safe(aeb, tmp, l, u.list)
        {
            list_del(&aeb->u.list);
            kmem_cache_free(ai->peb_cache, aeb);
        }
    struct rb_node *vn = rb_first_postorder(&ai->vol_tree);
    while (vn) {
        auto *av = rb_entry(vn, struct ubi_ainf_volume, rb);
        vn = rb_next_postorder(vn);
        struct rb_node *pn = rb_first_postorder(&av->leb_tree);
        while (pn) {
            aeb = rb_entry(pn, struct ubi_ainf_peb, u.rb);
            pn = rb_next_postorder(pn);
            kmem_cache_free(ai->peb_cache, aeb);
        }
        kfree(av);
    }
    if (ai->peb_cache)
        kmem_cache_destroy(ai->peb_cache);
    kfree(ai);
}

int late_analysis(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
    int n = ubi->peb_total - ai->bad_count - ai->foreign_count;
    if (ai->corrupted_count) {
        ubi_err(ubi, "%d PEBs are corrupted and preserved", ai->corrupted_count);
        pr_err("Corrupted PEBs are:");
        struct ubi_ainf_peb *aeb;
        list_for_each_entry(aeb, &ai->corrupted_list, u.list) pr_cont(" %d", aeb->pnum);
        pr_cont("\n");
        if (ai->corrupted_count >= (n / 20 ? n / 20 : 8)) {
            ubi_err(ubi, "too many corrupted PEBs, refusing");
            return -EINVAL;
        }
    }
    if (ai->empty_count + ai->maybe_bad_count == n) {
        if (ai->maybe_bad_count > 2) {
            ubi_err(ubi, "MTD device is not UBI-formatted and possibly contains non-UBI data - refusing it");
            return -EINVAL;
        }
        ai->is_empty = 1;
        ubi_msg(ubi, "empty MTD device detected");
        get_random_bytes(&ubi->image_seq, sizeof(ubi->image_seq));
    }
    return 0;
}

void set_unknown_ec(struct list_head *l, int ec)
{
    struct ubi_ainf_peb *aeb;
    list_for_each_entry(aeb, l, u.list) if (aeb->ec == -1) aeb->ec = ec;
}

}  // namespace

namespace {

/* The self-check's helpers report under its name. */
#define ai_err(ubi, fmt, ...) pr_err("ubi%d error: self_check_ai: " fmt "\n", (ubi)->ubi_num, ##__VA_ARGS__)

/* A "bad attaching information about LEB" failure of self_check_ai. */
int bad_aeb(struct ubi_device *ubi, const struct ubi_ainf_volume *av, const struct ubi_ainf_peb *aeb)
{
    ai_err(ubi, "bad attaching information about LEB %d", aeb->lnum);
    ubi_dump_aeb(aeb, 0);
    ubi_dump_av(av);
    dump_stack();
    return -EINVAL;
}

int bad_av(struct ubi_device *ubi, const struct ubi_ainf_volume *av)
{
    ai_err(ubi, "bad attaching information about volume %d", av->vol_id);
    ubi_dump_av(av);
    dump_stack();
    return -EINVAL;
}

int bad_vid(struct ubi_device *ubi, const struct ubi_ainf_volume *av, const struct ubi_vid_hdr *vidh)
{
    ubi_dump_av(av);
    ubi_dump_vid_hdr(vidh);
    dump_stack();
    return -EINVAL;
}

/* The highest-numbered LEB of a scanned volume: the tree's last. */
const struct ubi_ainf_peb *last_leb(const struct ubi_ainf_volume *av)
{
    struct rb_node *rb = rb_last(&av->leb_tree);
    return rb ? rb_entry(rb, struct ubi_ainf_peb, u.rb) : nullptr;
}

/* The bookkeeping of the scan against itself and against the flash. */
int check_ai_fields(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
    int vols_found = 0;
    struct ubi_ainf_volume *av;
    ubi_rb_for_each_entry(av, &ai->vol_tree, rb)
    {
        cond_resched();
        vols_found++;
        if (ai->is_empty) {
            ai_err(ubi, "bad is_empty flag");
            return bad_av(ubi, av);
        }
        if (av->vol_id < 0 || av->highest_lnum < 0 || av->leb_count < 0 || av->vol_type < 0 || av->used_ebs < 0 ||
            av->data_pad < 0 || av->last_data_size < 0) {
            ai_err(ubi, "negative values");
            return bad_av(ubi, av);
        }
        if (av->vol_id >= UBI_MAX_VOLUMES && av->vol_id < UBI_INTERNAL_VOL_START) {
            ai_err(ubi, "bad vol_id");
            return bad_av(ubi, av);
        }
        if (av->vol_id > ai->highest_vol_id) {
            ai_err(ubi, "highest_vol_id is %d, but vol_id %d is there", ai->highest_vol_id, av->vol_id);
            return -EINVAL;
        }
        if (av->vol_type != UBI_VOL_DYNAMIC && av->vol_type != UBI_VOL_STATIC) {
            ai_err(ubi, "bad vol_type");
            return bad_av(ubi, av);
        }
        if (av->data_pad > ubi->leb_bytes / 2) {
            ai_err(ubi, "bad data_pad");
            return bad_av(ubi, av);
        }
        int leb_count = 0;
        struct ubi_ainf_peb *aeb;
        ubi_rb_for_each_entry(aeb, &av->leb_tree, u.rb)
        {
            cond_resched();
            leb_count++;
            if (aeb->pnum < 0 || aeb->ec < 0) {
                ai_err(ubi, "negative values");
                return bad_aeb(ubi, av, aeb);
            }
            if (aeb->ec < ai->min_ec) {
                ai_err(ubi, "bad ai->min_ec (%d), %d found", ai->min_ec, aeb->ec);
                return bad_aeb(ubi, av, aeb);
            }
            if (aeb->ec > ai->max_ec) {
                ai_err(ubi, "bad ai->max_ec (%d), %d found", ai->max_ec, aeb->ec);
                return bad_aeb(ubi, av, aeb);
            }
            if (aeb->pnum >= ubi->peb_total) {
                ai_err(ubi, "too high PEB number %d, total PEBs %d", aeb->pnum, ubi->peb_total);
                return bad_aeb(ubi, av, aeb);
            }
            if (av->vol_type == UBI_VOL_STATIC) {
                if (aeb->lnum >= av->used_ebs) {
                    ai_err(ubi, "bad lnum or used_ebs");
                    return bad_aeb(ubi, av, aeb);
                }
            } else if (av->used_ebs != 0) {
                ai_err(ubi, "non-zero used_ebs");
                return bad_aeb(ubi, av, aeb);
            }
            if (aeb->lnum > av->highest_lnum) {
                ai_err(ubi, "incorrect highest_lnum or lnum");
                return bad_aeb(ubi, av, aeb);
            }
        }
        if (av->leb_count != leb_count) {
            ai_err(ubi, "bad leb_count, %d objects in the tree", leb_count);
            return bad_av(ubi, av);
        }
        const struct ubi_ainf_peb *last = last_leb(av);
        if (last && last->lnum != av->highest_lnum) {
            ai_err(ubi, "bad highest_lnum");
            return bad_aeb(ubi, av, last);
        }
    }
    if (vols_found != ai->vols_found) {
        ai_err(ubi, "bad ai->vols_found %d, should be %d", ai->vols_found, vols_found);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

/* Every scanned PEB's VID header, read again, must say what the scan
 * recorded. */
int check_ai_headers(struct ubi_device *ubi, struct ubi_attach_info *ai, struct ubi_vid_hdr *vidh)
{
    struct ubi_ainf_volume *av;
    ubi_rb_for_each_entry(av, &ai->vol_tree, rb)
    {
        const struct ubi_ainf_peb *last = last_leb(av);
        struct ubi_ainf_peb *aeb;
        ubi_rb_for_each_entry(aeb, &av->leb_tree, u.rb)
        {
            cond_resched();
            int err = ubi_io_read_vid_hdr(ubi, aeb->pnum, vidh, 1);
            if (err && err != UBI_IO_BITFLIPS) {
                ai_err(ubi, "VID header is not OK (%d)", err);
                if (err > 0)
                    err = -EIO;
                return err;
            }
            int vol_type = vidh->vol_type == UBI_VID_DYNAMIC ? UBI_VOL_DYNAMIC : UBI_VOL_STATIC;
            if (av->vol_type != vol_type) {
                ai_err(ubi, "bad vol_type");
                return bad_vid(ubi, av, vidh);
            }
            if (aeb->sqnum != ubi_be64(vidh->sqnum)) {
                ai_err(ubi, "bad sqnum %llu", aeb->sqnum);
                return bad_vid(ubi, av, vidh);
            }
            if (av->vol_id != static_cast<int>(ubi_be32(vidh->vol_id))) {
                ai_err(ubi, "bad vol_id %d", av->vol_id);
                return bad_vid(ubi, av, vidh);
            }
            if (av->compat != vidh->compat) {
                ai_err(ubi, "bad compat %d", vidh->compat);
                return bad_vid(ubi, av, vidh);
            }
            if (aeb->lnum != static_cast<int>(ubi_be32(vidh->lnum))) {
                ai_err(ubi, "bad lnum %d", aeb->lnum);
                return bad_vid(ubi, av, vidh);
            }
            if (av->used_ebs != static_cast<int>(ubi_be32(vidh->used_ebs))) {
                ai_err(ubi, "bad used_ebs %d", av->used_ebs);
                return bad_vid(ubi, av, vidh);
            }
            if (av->data_pad != static_cast<int>(ubi_be32(vidh->data_pad))) {
                ai_err(ubi, "bad data_pad %d", av->data_pad);
                return bad_vid(ubi, av, vidh);
            }
            if (aeb != last)
                continue;
            if (av->highest_lnum != static_cast<int>(ubi_be32(vidh->lnum))) {
                ai_err(ubi, "bad highest_lnum %d", av->highest_lnum);
                return bad_vid(ubi, av, vidh);
            }
            if (av->last_data_size != static_cast<int>(ubi_be32(vidh->data_size))) {
                ai_err(ubi, "bad last_data_size %d", av->last_data_size);
                return bad_vid(ubi, av, vidh);
            }
        }
    }
    return 0;
}

/* Every good PEB is in exactly one place: a volume or one of the lists. */
int check_ai_coverage(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
    auto *seen = static_cast<u8 *>(kzalloc(static_cast<size_t>(ubi->peb_total), GFP_KERNEL));
    if (!seen)
        return -ENOMEM;
    int err = 0;
    for (int pnum = 0; pnum < ubi->peb_total && !err; pnum++) {
        err = ubi_io_is_bad(ubi, pnum);
        if (err > 0) {
            seen[pnum] = 1;
            err = 0;
        }
    }
    struct ubi_ainf_peb *aeb;
    struct ubi_ainf_volume *av;
    ubi_rb_for_each_entry(av, &ai->vol_tree, rb) ubi_rb_for_each_entry(aeb, &av->leb_tree, u.rb) if (aeb->pnum >= 0 && aeb->pnum < ubi->peb_total) seen[aeb->pnum] = 1;
    struct list_head *lists[] = {&ai->free_list, &ai->corrupted_list, &ai->erase_list, &ai->foreign_list};
    for (auto *l : lists)
        list_for_each_entry(aeb, l, u.list) if (aeb->pnum >= 0 && aeb->pnum < ubi->peb_total) seen[aeb->pnum] = 1;
    for (int pnum = 0; pnum < ubi->peb_total && !err; pnum++)
        if (!seen[pnum]) {
            ai_err(ubi, "PEB %d is not referred", pnum);
            err = 1;
        }
    kfree(seen);
    if (err > 0) {
        dump_stack();
        err = -EINVAL;
    }
    return err;
}

}  // namespace

int self_check_ai(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
    if (!ubi->dbg.chk_gen)
        return 0;
    int err = check_ai_fields(ubi, ai);
    if (err)
        return err;
    struct ubi_vid_hdr *vidh = ubi_zalloc_vid_hdr(ubi);
    if (!vidh)
        return -ENOMEM;
    err = check_ai_headers(ubi, ai, vidh);
    ubi_free_vid_hdr(ubi, vidh);
    return err ? err : check_ai_coverage(ubi, ai);
}

void ubi_destroy_ai(struct ubi_attach_info *ai) { destroy_ai(ai); }

struct ubi_attach_info *ubi_scan_all(struct ubi_device *ubi)
{
    auto *ai = static_cast<struct ubi_attach_info *>(kzalloc(sizeof(struct ubi_attach_info), GFP_KERNEL));
    if (!ai)
        return static_cast<struct ubi_attach_info *>(ERR_PTR(-ENOMEM));
    ai->vol_tree = RB_ROOT;
    INIT_LIST_HEAD(&ai->corrupted_list);
    INIT_LIST_HEAD(&ai->free_list);
    INIT_LIST_HEAD(&ai->erase_list);
    INIT_LIST_HEAD(&ai->foreign_list);
    ai->min_ec = UBI_MAX_ERASECOUNTER;
    ai->peb_cache = kmem_cache_create("ubi_aeb_slab_cache", sizeof(struct ubi_ainf_peb), 0, 0, nullptr);
    if (!ai->peb_cache) {
        kfree(ai);
        return static_cast<struct ubi_attach_info *>(ERR_PTR(-ENOMEM));
    }
    int err = -ENOMEM;
    auto *ech = static_cast<struct ubi_ec_hdr *>(kzalloc(ubi->ec_hdr_bytes, GFP_KERNEL));
    struct ubi_vid_hdr *vidh = ubi_zalloc_vid_hdr(ubi);
    if (ech && vidh) {
        err = 0;
        for (int pnum = 0; pnum < ubi->peb_total && !err; pnum++) {
            cond_resched();
            err = scan_peb(ubi, ai, pnum, ech, vidh);
        }
    }
    kfree(ech);
    ubi_free_vid_hdr(ubi, vidh);
    if (err) {
        destroy_ai(ai);
        return static_cast<struct ubi_attach_info *>(ERR_PTR(err));
    }
    ubi_msg(ubi, "scanning is finished");
    if (ai->ec_samples)
        ai->avg_ec = static_cast<int>(div_u64(ai->ec_total, ai->ec_samples));
    err = late_analysis(ubi, ai);
    if (err) {
        destroy_ai(ai);
        return static_cast<struct ubi_attach_info *>(ERR_PTR(err));
    }
    set_unknown_ec(&ai->free_list, ai->avg_ec);
    set_unknown_ec(&ai->corrupted_list, ai->avg_ec);
    set_unknown_ec(&ai->erase_list, ai->avg_ec);
    struct ubi_ainf_volume *av;
    ubi_rb_for_each_entry(av, &ai->vol_tree, rb)
    {
        struct ubi_ainf_peb *aeb;
        ubi_rb_for_each_entry(aeb, &av->leb_tree, u.rb) if (aeb->ec == -1) aeb->ec = ai->avg_ec;
    }
    err = self_check_ai(ubi, ai);
    if (err) {
        destroy_ai(ai);
        return static_cast<struct ubi_attach_info *>(ERR_PTR(err));
    }
    return ai;
}

int ubi_attach(struct ubi_device *ubi, int force_scan)
{
    struct ubi_attach_info *ai = ubi_scan_all(ubi);
    if (IS_ERR(ai))
        return PTR_ERR(ai);
    ubi->bad_peb_count = ai->bad_count;
    ubi->good_pebs = ubi->peb_total - ai->bad_count;
    ubi->corrupted_pebs = ai->corrupted_count;
    ubi->max_ec = ai->max_ec;
    ubi->avg_ec = ai->avg_ec;
    int err = ubi_read_volume_table(ubi, ai);
    if (!err) {
        err = ubi_wl_init(ubi, ai);
        if (err) {
            ubi_free_internal_volumes(ubi);
            vfree(ubi->vtbl);
            ubi->vtbl = nullptr;
        } else {
            err = ubi_eba_init(ubi, ai);
            if (err)
                ubi_wl_close(ubi);
        }
    }
    destroy_ai(ai);
    return err;
}
