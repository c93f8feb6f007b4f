/* UBI on the flash the test run attached as ubi0 (the host-made image of
 * the ubi_image test, or a blank flash in ubi_empty). Without an attached
 * device, as in the run of every suite, the cases have nothing to check. */
#include "ubi.h"

#include <uapi/asm/fcntl.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/notifier.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

namespace {

/* The host image's volume "rootfs" holds IMAGE_BYTES of this pattern. */
constexpr int IMAGE_BYTES = 300000;
u8 image_byte(int i) { return static_cast<u8>(i * 7 + i / 251); }

/* ubi0, attached on the flash's "rootfs" partition on first use (the
 * test image's command line names no MTD device); none without a flash. */
struct ubi_device *attached(void)
{
    struct ubi_device *ubi = ubi_get_device(0);
    if (!ubi) {
        struct mtd_device *mtd = get_mtd_device_nm("rootfs");
        if (IS_ERR(mtd))
            return nullptr;
        ubi_internal::hold h(ubi_devices_mutex);
        if (ubi_attach_mtd_dev(mtd, 0, 0, 0) < 0) {
            put_mtd_device(mtd);
            return nullptr;
        }
        ubi = ubi_get_device(0);
    }
    ubi_put_device(ubi);
    return ubi;
}

bool has_volume(const char *name)
{
    struct ubi_volume_desc *d = ubi_open_volume_nm(0, name, UBI_READONLY);
    if (IS_ERR(d))
        return false;
    ubi_close_volume(d);
    return true;
}

int make_volume(struct ubi_device *ubi, const char *name, long long bytes, int vol_id = UBI_VOL_NUM_AUTO)
{
    struct ubi_mkvol_req req;
    memset(&req, 0, sizeof(req));
    req.vol_id = vol_id;
    req.alignment = 1;
    req.bytes = bytes;
    req.vol_type = UBI_DYNAMIC_VOLUME;
    req.name_len = static_cast<s16>(strlen(name));
    strcpy(req.name, name);
    ubi_internal::hold h(ubi->device_mutex);
    int err = ubi_create_volume(ubi, &req);
    return err ? err : req.vol_id;
}

int remove_volume(struct ubi_device *ubi, int vol_id)
{
    struct ubi_volume_desc *d = ubi_open_volume(0, vol_id, UBI_EXCLUSIVE);
    if (IS_ERR(d))
        return PTR_ERR(d);
    int err;
    {
        ubi_internal::hold h(ubi->device_mutex);
        err = ubi_remove_volume(d, 0);
    }
    ubi_close_volume(d);
    return err;
}

/* Give the volume open as d a new name, as the rename request does;
 * the caller holds device_mutex. */
int rename_one(struct ubi_device *ubi, struct ubi_volume_desc *d, const char *name)
{
    struct ubi_rename_item re;
    memset(&re, 0, sizeof(re));
    re.desc = d;
    re.new_name_len = static_cast<int>(strlen(name));
    strcpy(re.new_name, name);
    LIST_HEAD(items);
    list_add_tail(&re.link, &items);
    return ubi_rename_volumes(ubi, &items);
}

/* Detach ubi0 and attach mtd "rootfs" again: a fresh scan of the flash. */
int reattach(void)
{
    ubi_internal::hold h(ubi_devices_mutex);
    int err = ubi_detach_mtd_dev(0, 0);
    if (err)
        return err;
    struct mtd_device *mtd = get_mtd_device_nm("rootfs");
    if (IS_ERR(mtd))
        return PTR_ERR(mtd);
    err = ubi_attach_mtd_dev(mtd, 0, 0, 0);
    if (err < 0)
        put_mtd_device(mtd);
    return err;
}

/* Where wear levelling keeps a PEB: 'F'ree, 'U'sed, 'S'crub, 'E'rroneous,
 * 'P'rotected, 'W' a pending erase, '-' not known. */
char wl_place(struct ubi_device *ubi, int pnum)
{
    vx::spin_guard g(ubi->wl_spin);
    struct ubi_wl_entry *e = ubi->peb_entries[pnum];
    if (!e)
        return '-';
    auto in = [e](struct rb_root *r) {
        for (struct rb_node *n = rb_first(r); n; n = rb_next(n))
            if (rb_entry(n, struct ubi_wl_entry, u.rb) == e)
                return true;
        return false;
    };
    if (in(&ubi->free_tree))
        return 'F';
    if (in(&ubi->used_tree))
        return 'U';
    if (in(&ubi->scrub_tree))
        return 'S';
    if (in(&ubi->erroneous_tree))
        return 'E';
    for (auto &head : ubi->prot_queue) {
        struct ubi_wl_entry *p;
        list_for_each_entry(p, &head, u.list)
        {
            if (p == e)
                return 'P';
        }
    }
    struct ubi_work *w;
    list_for_each_entry(w, &ubi->work_list, list)
    {
        if (w->e == e)
            return 'W';
    }
    return '?';
}

}  // namespace

KTEST(ubi, host_image_reads_back)
{
    struct ubi_device *ubi = attached();
    if (!ubi || !has_volume("rootfs"))
        return;
    struct ubi_volume_desc *d = ubi_open_volume_nm(0, "rootfs", UBI_READONLY);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    KT_EXPECT_EQ(t, ubi->vol_total, 2);
    if (IS_ERR(d))
        return;
    struct ubi_volume_info vi;
    ubi_get_volume_info(d, &vi);
    KT_EXPECT_EQ(t, vi.vol_type, UBI_VOL_DYNAMIC);
    KT_EXPECT_EQ(t, vi.size_lebs, 9);
    KT_EXPECT_EQ(t, vi.usable_leb_size, 126976);
    char *buf = static_cast<char *>(vmalloc(vi.usable_leb_size));
    int bad = -1;
    for (int lnum = 0; lnum < vi.size_lebs && bad < 0; lnum++) {
        KT_EXPECT_EQ(t, ubi_leb_read(d, lnum, buf, 0, vi.usable_leb_size, 0), 0);
        for (int k = 0; k < vi.usable_leb_size; k++) {
            int i = lnum * vi.usable_leb_size + k;
            u8 want = i < IMAGE_BYTES ? image_byte(i) : 0xFF;
            if (static_cast<u8>(buf[k]) != want) {
                bad = i;
                break;
            }
        }
    }
    KT_EXPECT_EQ(t, bad, -1);
    /* Reads at an offset and past the volume's end. */
    KT_EXPECT_EQ(t, ubi_leb_read(d, 1, buf, 100, 10, 0), 0);
    KT_EXPECT_EQ(t, static_cast<u8>(buf[0]), image_byte(126976 + 100));
    KT_EXPECT_EQ(t, ubi_leb_read(d, 9, buf, 0, 10, 0), -EINVAL);
    KT_EXPECT_EQ(t, ubi_leb_read(d, 0, buf, 126970, 10, 0), -EINVAL);
    KT_EXPECT_EQ(t, ubi_leb_write(d, 0, buf, 0, 2048), -EROFS);
    vfree(buf);
    ubi_close_volume(d);
}

/* The image's LEB 0 sits in PEB 2, whose first data sector carries an
 * injected correctable flip: reading it schedules a scrub, which moves
 * the data to another PEB intact. */
KTEST(ubi, scrub_moves_flipped_peb)
{
    struct ubi_device *ubi = attached();
    if (!ubi || !has_volume("rootfs"))
        return;
    struct ubi_volume_desc *d = ubi_open_volume_nm(0, "rootfs", UBI_READONLY);
    char buf[64];
    KT_EXPECT_EQ(t, ubi_leb_read(d, 0, buf, 0, sizeof(buf), 0), 0);
    KT_EXPECT_EQ(t, ubi_wl_flush(ubi, -1, -1), 0);
    KT_EXPECT_TRUE(t, d->vol->leb_map[0] != 2);
    KT_EXPECT_EQ(t, wl_place(ubi, 2), 'F');
    KT_EXPECT_EQ(t, ubi->peb_entries[2]->ec, 1);
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(t, ubi_leb_read(d, 0, buf, 0, sizeof(buf), 0), 0);
    for (int i = 0; i < static_cast<int>(sizeof(buf)); i++)
        if (static_cast<u8>(buf[i]) != image_byte(i)) {
            KT_EXPECT_EQ(t, i, -1);
            break;
        }
    ubi_close_volume(d);
}

KTEST(ubi, volume_lifecycle)
{
    struct ubi_device *ubi = attached();
    if (!ubi)
        return;
    int avail = ubi->pebs_available;
    int id = make_volume(ubi, "scratch", 3 * 126976 + 1);
    KT_EXPECT_TRUE(t, id >= 0);
    KT_EXPECT_EQ(t, ubi->pebs_available, avail - 4);
    /* Refusals: the same name, more PEBs than are left. */
    KT_EXPECT_EQ(t, make_volume(ubi, "scratch", 1), -EEXIST);
    KT_EXPECT_EQ(t, make_volume(ubi, "huge", static_cast<long long>(avail) * 126976), -ENOSPC);
    KT_EXPECT_EQ(t, make_volume(ubi, "again", 1, id), -EEXIST);

    struct ubi_volume_desc *d = ubi_open_volume(0, id, UBI_READWRITE);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    KT_EXPECT_TRUE(t, IS_ERR(ubi_open_volume(0, id, UBI_EXCLUSIVE)));
    char *buf = static_cast<char *>(vmalloc(126976)), *back = static_cast<char *>(vmalloc(126976));
    for (int i = 0; i < 4096; i++)
        buf[i] = static_cast<char>(i * 13);
    KT_EXPECT_EQ(t, ubi_is_mapped(d, 1), 0);
    KT_EXPECT_EQ(t, ubi_leb_write(d, 1, buf, 2048, 4096), 0);
    KT_EXPECT_EQ(t, ubi_leb_write(d, 1, buf, 100, 2048), -EINVAL);
    KT_EXPECT_EQ(t, ubi_is_mapped(d, 1), 1);
    KT_EXPECT_EQ(t, ubi_leb_read(d, 1, back, 0, 8192, 0), 0);
    KT_EXPECT_TRUE(t, ubi_check_pattern(back, 0xFF, 2048));
    KT_EXPECT_MEMEQ(t, back + 2048, buf, 4096);
    KT_EXPECT_TRUE(t, ubi_check_pattern(back + 6144, 0xFF, 2048));
    /* Atomic change: new contents, old PEB handed back. */
    int old_pnum = d->vol->leb_map[1];
    memset(buf, 0x5A, 2048);
    KT_EXPECT_EQ(t, ubi_leb_change(d, 1, buf, 2048), 0);
    KT_EXPECT_TRUE(t, d->vol->leb_map[1] != old_pnum);
    KT_EXPECT_EQ(t, ubi_leb_read(d, 1, back, 0, 4096, 0), 0);
    KT_EXPECT_MEMEQ(t, back, buf, 2048);
    KT_EXPECT_TRUE(t, ubi_check_pattern(back + 2048, 0xFF, 2048));
    KT_EXPECT_EQ(t, ubi_leb_unmap(d, 1), 0);
    KT_EXPECT_EQ(t, ubi_leb_read(d, 1, back, 0, 2048, 0), 0);
    KT_EXPECT_TRUE(t, ubi_check_pattern(back, 0xFF, 2048));
    KT_EXPECT_EQ(t, ubi_leb_map(d, 2), 0);
    KT_EXPECT_EQ(t, ubi_is_mapped(d, 2), 1);
    ubi_close_volume(d);

    /* Resize, rename, and the table after a fresh scan. */
    d = ubi_open_volume(0, id, UBI_EXCLUSIVE);
    {
        ubi_internal::hold h(ubi->device_mutex);
        KT_EXPECT_EQ(t, ubi_resize_volume(d, 6), 0);
        KT_EXPECT_EQ(t, ubi->pebs_available, avail - 6);
        KT_EXPECT_EQ(t, ubi_resize_volume(d, 2), 0);
        KT_EXPECT_EQ(t, ubi->pebs_available, avail - 2);
        KT_EXPECT_EQ(t, ubi_resize_volume(d, avail + 3), -ENOSPC);
        KT_EXPECT_EQ(t, rename_one(ubi, d, "renamed"), 0);
    }
    ubi_close_volume(d);
    KT_EXPECT_EQ(t, ubi_wl_flush(ubi, -1, -1), 0);
    KT_EXPECT_EQ(t, reattach(), 0);
    ubi = attached();
    KT_EXPECT_TRUE(t, ubi != nullptr);
    if (!ubi) {
        vfree(buf);
        vfree(back);
        return;
    }
    KT_EXPECT_TRUE(t, !has_volume("scratch"));
    d = ubi_open_volume_nm(0, "renamed", UBI_READONLY);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    if (!IS_ERR(d)) {
        KT_EXPECT_EQ(t, d->vol->reserved_pebs, 2);
        KT_EXPECT_EQ(t, ubi_is_mapped(d, 1), 0);
        ubi_close_volume(d);
    }
    KT_EXPECT_EQ(t, remove_volume(ubi, id), 0);
    KT_EXPECT_TRUE(t, !has_volume("renamed"));
    KT_EXPECT_EQ(t, ubi->pebs_available, avail);
    vfree(buf);
    vfree(back);
}

/* A power cut during an atomic change leaves a new copy whose data did
 * not all reach the flash: the next attach keeps the old contents. A
 * complete new copy wins. */
KTEST(ubi, atomic_change_survives_cut)
{
    struct ubi_device *ubi = attached();
    if (!ubi)
        return;
    int id = make_volume(ubi, "atomic", 126976);
    KT_EXPECT_TRUE(t, id >= 0);
    struct ubi_volume_desc *d = ubi_open_volume(0, id, UBI_READWRITE);
    char *buf = static_cast<char *>(vmalloc(8192));
    memset(buf, 0x11, 8192);
    KT_EXPECT_EQ(t, ubi_leb_change(d, 0, buf, 8192), 0);
    /* The cut copy: header with the new data's CRC, half of the data. */
    int pnum = ubi_wl_get_peb(ubi);
    up_read(&ubi->fm_eba_sem);
    struct ubi_vid_hdr *vh = ubi_zalloc_vid_hdr(ubi);
    memset(buf, 0x22, 8192);
    vh->vol_type = UBI_VID_DYNAMIC;
    vh->copy_flag = 1;
    vh->vol_id = ubi_be32(id);
    vh->lnum = 0;
    vh->data_size = ubi_be32(8192);
    vh->data_crc = ubi_be32(ubi_crc(buf, 8192));
    vh->sqnum = ubi_be64(ubi_next_sqnum(ubi));
    KT_EXPECT_EQ(t, ubi_io_write_vid_hdr(ubi, pnum, vh), 0);
    KT_EXPECT_EQ(t, ubi_io_write_data(ubi, buf, pnum, 0, 4096), 0);
    ubi_free_vid_hdr(ubi, vh);
    ubi_close_volume(d);
    KT_EXPECT_EQ(t, ubi_wl_flush(ubi, -1, -1), 0);
    KT_EXPECT_EQ(t, reattach(), 0);
    d = ubi_open_volume(0, id, UBI_READWRITE);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    if (IS_ERR(d)) {
        vfree(buf);
        return;
    }
    KT_EXPECT_EQ(t, ubi_leb_read(d, 0, buf, 0, 8192, 0), 0);
    KT_EXPECT_TRUE(t, ubi_check_pattern(buf, 0x11, 8192));
    memset(buf, 0x33, 8192);
    KT_EXPECT_EQ(t, ubi_leb_change(d, 0, buf, 8192), 0);
    ubi_close_volume(d);
    KT_EXPECT_EQ(t, reattach(), 0);
    d = ubi_open_volume(0, id, UBI_READWRITE);
    KT_EXPECT_EQ(t, ubi_leb_read(d, 0, buf, 0, 8192, 0), 0);
    KT_EXPECT_TRUE(t, ubi_check_pattern(buf, 0x33, 8192));
    ubi_close_volume(d);
    struct ubi_device *u = attached();
    KT_EXPECT_EQ(t, remove_volume(u, id), 0);
    vfree(buf);
}

/* Many changes of one LEB spread the erasures over the free PEBs. */
KTEST(ubi, write_storm_spreads_wear)
{
    struct ubi_device *ubi = attached();
    if (!ubi)
        return;
    int id = make_volume(ubi, "storm", 126976);
    struct ubi_volume_desc *d = ubi_open_volume(0, id, UBI_READWRITE);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    if (IS_ERR(d))
        return;
    char buf[2048];
    KT_EXPECT_EQ(t, ubi_wl_flush(ubi, -1, -1), 0);
    int before = ubi->max_ec;
    for (int i = 0; i < 40; i++) {
        memset(buf, i, sizeof(buf));
        KT_EXPECT_EQ(t, ubi_leb_change(d, 0, buf, sizeof(buf)), 0);
    }
    KT_EXPECT_EQ(t, ubi_wl_flush(ubi, -1, -1), 0);
    /* 40 erasures, but no PEB erased more than once more than before. */
    KT_EXPECT_TRUE(t, ubi->max_ec <= before + 1);
    KT_EXPECT_EQ(t, ubi_leb_read(d, 0, buf, 0, sizeof(buf), 0), 0);
    KT_EXPECT_TRUE(t, ubi_check_pattern(buf, 39, sizeof(buf)));
    ubi_close_volume(d);
    KT_EXPECT_EQ(t, remove_volume(ubi, id), 0);
}

/* A layout-volume LEB numbered beyond the table's two copies is refused
 * at attach (it has no slot); once it is gone the table's lost second
 * copy is rebuilt from the first. */
KTEST(ubi, layout_leb_beyond_copies_refused)
{
    struct ubi_device *ubi = attached();
    if (!ubi)
        return;
    struct ubi_volume *layout = ubi->vols[vol_id2idx(ubi, UBI_LAYOUT_VOLUME_ID)];
    KT_EXPECT_EQ(t, ubi_eba_unmap_leb(ubi, layout, 1), 0);
    int pnum = ubi_wl_get_peb(ubi);
    up_read(&ubi->fm_eba_sem);
    struct ubi_vid_hdr *vh = ubi_zalloc_vid_hdr(ubi);
    vh->vol_type = UBI_VID_DYNAMIC;
    vh->vol_id = ubi_be32(UBI_LAYOUT_VOLUME_ID);
    vh->compat = UBI_COMPAT_REJECT;
    vh->lnum = ubi_be32(5);
    vh->sqnum = ubi_be64(ubi_next_sqnum(ubi));
    KT_EXPECT_EQ(t, ubi_io_write_vid_hdr(ubi, pnum, vh), 0);
    ubi_free_vid_hdr(ubi, vh);
    KT_EXPECT_EQ(t, ubi_wl_flush(ubi, -1, -1), 0);
    struct mtd_device *mtd = ubi->mtd;
    int peb_bytes = ubi->peb_bytes;
    KT_EXPECT_EQ(t, reattach(), -EINVAL);
    KT_EXPECT_TRUE(t, ubi_get_device(0) == nullptr);
    struct erase_info ei;
    memset(&ei, 0, sizeof(ei));
    ei.mtd = mtd;
    ei.addr = static_cast<u64>(pnum) * peb_bytes;
    ei.len = peb_bytes;
    KT_EXPECT_EQ(t, mtd_erase(mtd, &ei), 0);
    KT_EXPECT_EQ(t, ei.state, MTD_ERASE_DONE);
    KT_EXPECT_TRUE(t, attached() != nullptr);
    ubi = attached();
    if (ubi) {
        layout = ubi->vols[vol_id2idx(ubi, UBI_LAYOUT_VOLUME_ID)];
        KT_EXPECT_TRUE(t, layout->leb_map[0] >= 0 && layout->leb_map[1] >= 0);
    }
}

namespace {

/* What a volume notifier was told, in order. */
struct event_log {
    int n;
    int type[16];
    int vol_id[16];
    int size_lebs[16];
    char name[16][24];
};
event_log notified;

int record_event(struct notifier_block *nb, unsigned long type, void *ptr)
{
    auto *ev = static_cast<struct ubi_volume_event *>(ptr);
    if (notified.n < 16) {
        int i = notified.n++;
        notified.type[i] = static_cast<int>(type);
        notified.vol_id[i] = ev->vi.vol_id;
        notified.size_lebs[i] = ev->vi.size_lebs;
        strncpy(notified.name[i], ev->vi.name, sizeof(notified.name[i]) - 1);
    }
    return NOTIFY_OK;
}

struct notifier_block recorder = {record_event, nullptr, 0};

}  // namespace

/* A volume's life as its users are told it: the volumes already there
 * when a notifier registers, then creation, resize, rename, an update
 * through the volume's node (and an empty one), and removal; with the
 * open modes a volume allows side by side and opening by node path. */
KTEST(ubi, volume_notifications_and_open_modes)
{
    struct ubi_device *ubi = attached();
    if (!ubi)
        return;
    memset(&notified, 0, sizeof(notified));
    KT_EXPECT_EQ(t, ubi_register_volume_notifier(&recorder, 0), 0);
    KT_EXPECT_EQ(t, notified.n, ubi->vol_total - 1);
    for (int i = 0; i < notified.n; i++)
        KT_EXPECT_EQ(t, notified.type[i], UBI_EVENT_ADDED);

    notified.n = 0;
    int id = make_volume(ubi, "notified", 2LL * ubi->leb_bytes);
    KT_EXPECT_TRUE(t, id >= 0);
    if (id < 0) {
        ubi_unregister_volume_notifier(&recorder);
        return;
    }
    struct ubi_volume_desc *d = ubi_open_volume(0, id, UBI_EXCLUSIVE);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    {
        ubi_internal::hold h(ubi->device_mutex);
        KT_EXPECT_EQ(t, ubi_resize_volume(d, 3), 0);
        KT_EXPECT_EQ(t, rename_one(ubi, d, "renotified"), 0);
    }
    ubi_close_volume(d);

    /* The open modes side by side. */
    struct ubi_volume_desc *rw = ubi_open_volume(0, id, UBI_READWRITE);
    KT_EXPECT_TRUE(t, !IS_ERR(rw));
    KT_EXPECT_EQ(t, PTR_ERR(ubi_open_volume(0, id, UBI_READWRITE)), -EBUSY);
    struct ubi_volume_desc *ro = ubi_open_volume(0, id, UBI_READONLY);
    struct ubi_volume_desc *meta = ubi_open_volume(0, id, UBI_METAONLY);
    KT_EXPECT_TRUE(t, !IS_ERR(ro) && !IS_ERR(meta));
    KT_EXPECT_EQ(t, PTR_ERR(ubi_open_volume(0, id, UBI_METAONLY)), -EBUSY);
    KT_EXPECT_EQ(t, PTR_ERR(ubi_open_volume(0, id, UBI_EXCLUSIVE)), -EBUSY);
    KT_EXPECT_EQ(t, PTR_ERR(ubi_open_volume(0, id, 5)), -EINVAL);
    struct ubi_volume_desc *opened[] = {rw, ro, meta};
    for (struct ubi_volume_desc *x : opened)
        if (!IS_ERR(x))
            ubi_close_volume(x);

    /* An update through the volume's node, then an empty one. */
    KT_EXPECT_EQ(t, sys_mknod("/ubi_kt_vol", S_IFCHR | 0600, new_encode_dev(MKDEV(ubi->major, id + 1))), 0);
    KT_EXPECT_EQ(t, sys_mknod("/ubi_kt_dev", S_IFCHR | 0600, new_encode_dev(MKDEV(ubi->major, 0))), 0);
    KT_EXPECT_EQ(t, PTR_ERR(ubi_open_volume_path("/ubi_kt_dev", UBI_READONLY)), -ENODEV);
    KT_EXPECT_EQ(t, PTR_ERR(ubi_open_volume_path("/", UBI_READONLY)), -EINVAL);
    struct ubi_volume_desc *byp = ubi_open_volume_path("/ubi_kt_vol", UBI_READONLY);
    KT_EXPECT_TRUE(t, !IS_ERR(byp));
    if (!IS_ERR(byp)) {
        KT_EXPECT_EQ(t, byp->vol->vol_id, id);
        ubi_close_volume(byp);
    }
    struct file *f = filp_open("/ubi_kt_vol", O_RDWR, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        int n = 3000;
        char *buf = static_cast<char *>(vmalloc(n));
        memset(buf, 0x5a, n);
        long long bytes = n;
        loff_t pos = 0;
        KT_EXPECT_EQ(t, vfs_ioctl(f, UBI_VOL_UPDATE, reinterpret_cast<unsigned long>(&bytes)), 0);
        KT_EXPECT_EQ(t, notified.n, 3);  // not yet told: the data is still coming
        KT_EXPECT_EQ(t, __kernel_write(f, buf, 1000, &pos), 1000);
        KT_EXPECT_EQ(t, __kernel_write(f, buf, 2000, &pos), 2000);
        bytes = 0;
        KT_EXPECT_EQ(t, vfs_ioctl(f, UBI_VOL_UPDATE, reinterpret_cast<unsigned long>(&bytes)), 0);
        vfree(buf);
        filp_close(f, nullptr);
    }
    sys_unlink("/ubi_kt_vol");
    sys_unlink("/ubi_kt_dev");
    KT_EXPECT_EQ(t, remove_volume(ubi, id), 0);

    const int want[] = {UBI_EVENT_ADDED, UBI_EVENT_RESIZED, UBI_EVENT_RENAMED, UBI_EVENT_UPDATED,
                        UBI_EVENT_UPDATED, UBI_EVENT_REMOVED};
    KT_EXPECT_EQ(t, notified.n, 6);
    for (int i = 0; i < 6 && i < notified.n; i++) {
        KT_EXPECT_EQ(t, notified.type[i], want[i]);
        KT_EXPECT_EQ(t, notified.vol_id[i], id);
    }
    KT_EXPECT_STREQ(t, notified.name[0], "notified");
    KT_EXPECT_EQ(t, notified.size_lebs[1], 3);
    KT_EXPECT_STREQ(t, notified.name[2], "renotified");

    /* Once unregistered, nothing more is told. */
    KT_EXPECT_EQ(t, ubi_unregister_volume_notifier(&recorder), 0);
    KT_EXPECT_EQ(t, ubi_unregister_volume_notifier(&recorder), -ENOENT);
    notified.n = 0;
    id = make_volume(ubi, "quiet", ubi->leb_bytes);
    KT_EXPECT_TRUE(t, id >= 0 && remove_volume(ubi, id) == 0);
    KT_EXPECT_EQ(t, notified.n, 0);
}

/* A read into a scatter list fills its entries in order across reads and
 * leaves the cursor where the next read goes on. */
KTEST(ubi, scatter_list_read)
{
    struct ubi_device *ubi = attached();
    if (!ubi || !has_volume("rootfs"))
        return;
    struct ubi_volume_desc *d = ubi_open_volume_nm(0, "rootfs", UBI_READONLY);
    if (IS_ERR(d))
        return;
    auto *sgl = static_cast<struct ubi_sg_list *>(kzalloc(sizeof(struct ubi_sg_list), GFP_KERNEL));
    u8 *a = static_cast<u8 *>(kmalloc(100, GFP_KERNEL)), *b = static_cast<u8 *>(kmalloc(200, GFP_KERNEL));
    sg_init_table(sgl->sg, UBI_MAX_SG_COUNT);
    sg_set_buf(&sgl->sg[0], a, 100);
    sg_set_buf(&sgl->sg[1], b, 200);
    KT_EXPECT_EQ(t, ubi_leb_read_sg(d, 0, sgl, 0, 150, 0), 0);
    KT_EXPECT_TRUE(t, sgl->list_pos == 1 && sgl->page_pos == 50);
    KT_EXPECT_EQ(t, ubi_leb_read_sg(d, 1, sgl, 0, 150, 0), 0);
    KT_EXPECT_TRUE(t, sgl->list_pos == 2 && sgl->page_pos == 0);
    bool same = a[0] == image_byte(0) && a[99] == image_byte(99) && b[0] == image_byte(100) &&
                b[49] == image_byte(149);
    for (int i = 0; i < 150; i++)
        same = same && b[50 + i] == image_byte(126976 + i);
    KT_EXPECT_TRUE(t, same);
    kfree(a);
    kfree(b);
    kfree(sgl);
    ubi_close_volume(d);
}

/* With chk_gen on, the general self-checks pass on the live device and
 * catch each corruption planted in the attach information, a volume
 * record or the volume table. */
KTEST(ubi, general_self_checks_catch_corruption)
{
    struct ubi_device *ubi = attached();
    if (!ubi)
        return;
    ubi->dbg.chk_gen = 1;
    ubi->dbg.disable_bgt = 1;
    KT_EXPECT_EQ(t, ubi_wl_flush(ubi, -1, -1), 0);
    int id = make_volume(ubi, "selfcheck", 3 * ubi->leb_bytes);
    KT_EXPECT_TRUE(t, id >= 0);
    KT_EXPECT_EQ(t, ubi->read_only, 0);

    /* The attach information of a fresh scan, then three plantings. */
    struct ubi_attach_info *ai = ubi_scan_all(ubi);
    KT_EXPECT_TRUE(t, !IS_ERR(ai));
    if (!IS_ERR(ai)) {
        KT_EXPECT_EQ(t, self_check_ai(ubi, ai), 0);
        struct ubi_ainf_volume *av = ubi_find_av(ai, UBI_LAYOUT_VOLUME_ID);
        KT_EXPECT_TRUE(t, av != nullptr);
        if (av) {
            av->leb_count++;
            KT_EXPECT_EQ(t, self_check_ai(ubi, ai), -EINVAL);
            av->leb_count--;
            auto *aeb = rb_entry(rb_first(&av->leb_tree), struct ubi_ainf_peb, u.rb);
            aeb->sqnum++;
            KT_EXPECT_EQ(t, self_check_ai(ubi, ai), -EINVAL);
            aeb->sqnum--;
            /* A PEB that no list or volume refers to. */
            rb_erase(&aeb->u.rb, &av->leb_tree);
            av->leb_count--;
            int highest = av->highest_lnum;
            av->highest_lnum = 0;
            if (aeb->lnum == 0)  // keep the remaining copy the highest
                av->highest_lnum = 1;
            KT_EXPECT_EQ(t, self_check_ai(ubi, ai), -EINVAL);
            av->highest_lnum = highest;
            struct rb_node **link = &av->leb_tree.rb_node, *parent = nullptr;
            while (*link) {
                parent = *link;
                link = aeb->lnum < rb_entry(parent, struct ubi_ainf_peb, u.rb)->lnum ? &parent->rb_left
                                                                                     : &parent->rb_right;
            }
            rb_link_node(&aeb->u.rb, parent, link);
            rb_insert_color(&aeb->u.rb, &av->leb_tree);
            av->leb_count++;
            KT_EXPECT_EQ(t, self_check_ai(ubi, ai), 0);
        }
        ubi_destroy_ai(ai);
    }

    /* A volume record that disagrees with itself or with its table. */
    if (id >= 0) {
        struct ubi_volume *vol = ubi->vols[id];
        KT_EXPECT_EQ(t, self_check_volume(ubi, id), 0);
        vol->used_bytes += 1;
        KT_EXPECT_EQ(t, self_check_volume(ubi, id), -EINVAL);
        vol->used_bytes -= 1;
        vol->name[0] ^= 1;
        KT_EXPECT_EQ(t, self_check_volume(ubi, id), -EINVAL);
        vol->name[0] ^= 1;
        KT_EXPECT_EQ(t, self_check_volume(ubi, id), 0);

        /* The in-memory table: a bad CRC, then a sound CRC over a bad
         * data_pad. */
        struct ubi_vtbl_record saved = ubi->vtbl[id];
        ubi->vtbl[id].data_pad = ubi_be32(1);
        KT_EXPECT_EQ(t, vtbl_check(ubi, ubi->vtbl), 1);
        ubi->vtbl[id].crc = ubi_be32(ubi_crc(&ubi->vtbl[id], UBI_VTBL_RECORD_SIZE - 4));
        KT_EXPECT_EQ(t, vtbl_check(ubi, ubi->vtbl), -EINVAL);
        ubi->vtbl[id] = saved;
        KT_EXPECT_EQ(t, vtbl_check(ubi, ubi->vtbl), 0);
        KT_EXPECT_EQ(t, remove_volume(ubi, id), 0);
    }
    KT_EXPECT_EQ(t, ubi->read_only, 0);
    ubi->dbg.chk_gen = 0;
    ubi->dbg.disable_bgt = 0;
}

/* ubi_flush runs the pending erase of the named LEB's old PEB and leaves
 * other LEBs' work queued; an open holds the volume's device node. */
KTEST(ubi, flush_of_one_leb_and_open_references)
{
    struct ubi_device *ubi = attached();
    if (!ubi)
        return;
    ubi->dbg.disable_bgt = 1;
    KT_EXPECT_EQ(t, ubi_wl_flush(ubi, -1, -1), 0);
    int id = make_volume(ubi, "flushone", 4 * ubi->leb_bytes);
    KT_EXPECT_TRUE(t, id >= 0);
    if (id < 0) {
        ubi->dbg.disable_bgt = 0;
        return;
    }
    struct ubi_volume_desc *d = ubi_open_volume(0, id, UBI_READWRITE);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    if (IS_ERR(d))
        return;
    struct kref &ref = d->vol->sys_dev.kobj.kref;
    int held = atomic_read(&ref.refcount);
    struct ubi_volume_desc *d2 = ubi_open_volume(0, id, UBI_READONLY);
    KT_EXPECT_EQ(t, atomic_read(&ref.refcount), held + 1);
    ubi_close_volume(d2);
    KT_EXPECT_EQ(t, atomic_read(&ref.refcount), held);

    char *buf = static_cast<char *>(vmalloc(ubi->min_io_size));
    memset(buf, 0x5A, ubi->min_io_size);
    KT_EXPECT_EQ(t, ubi_leb_write(d, 1, buf, 0, ubi->min_io_size), 0);
    KT_EXPECT_EQ(t, ubi_leb_write(d, 2, buf, 0, ubi->min_io_size), 0);
    int p1 = d->vol->leb_map[1], p2 = d->vol->leb_map[2];
    KT_EXPECT_EQ(t, ubi_leb_unmap(d, 1), 0);
    KT_EXPECT_EQ(t, ubi_leb_unmap(d, 2), 0);
    KT_EXPECT_EQ(t, wl_place(ubi, p1), 'W');
    KT_EXPECT_EQ(t, ubi_flush(0, id, 2), 0);
    KT_EXPECT_EQ(t, wl_place(ubi, p2), 'F');
    KT_EXPECT_EQ(t, wl_place(ubi, p1), 'W');
    KT_EXPECT_EQ(t, ubi_flush(0, id + 1, 1), 0);  // another volume's LEB 1
    KT_EXPECT_EQ(t, wl_place(ubi, p1), 'W');
    KT_EXPECT_EQ(t, ubi_flush(0, id, -1), 0);
    KT_EXPECT_EQ(t, wl_place(ubi, p1), 'F');
    vfree(buf);
    ubi_close_volume(d);
    KT_EXPECT_EQ(t, remove_volume(ubi, id), 0);
    ubi->dbg.disable_bgt = 0;
}

/* The life of a PEB in wear levelling, with the background thread held:
 * a PEB handed out stays protected for ten erasures; a free PEB worn 4096
 * erasures beyond the least worn used one queues a move, 4095 does not;
 * and an erasure that would take a counter past its limit fails and
 * leaves the device read-only. */
KTEST(ubi, wear_levelling_protection_threshold_and_limit)
{
    struct ubi_device *ubi = attached();
    if (!ubi)
        return;
    ubi->dbg.disable_bgt = 1;
    KT_EXPECT_EQ(t, ubi_wl_flush(ubi, -1, -1), 0);
    int id = make_volume(ubi, "wlq", 4 * ubi->leb_bytes);
    KT_EXPECT_TRUE(t, id >= 0);
    struct ubi_volume_desc *d =
        id >= 0 ? ubi_open_volume(0, id, UBI_READWRITE) : static_cast<struct ubi_volume_desc *>(ERR_PTR(-ENODEV));
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    if (IS_ERR(d)) {
        ubi->dbg.disable_bgt = 0;
        return;
    }
    char *buf = static_cast<char *>(vmalloc(ubi->min_io_size));
    memset(buf, 0x3C, ubi->min_io_size);
    auto write_unmap = [&](int lnum) {
        KT_EXPECT_EQ(t, ubi_leb_write(d, lnum, buf, 0, ubi->min_io_size), 0);
        int p = d->vol->leb_map[lnum];
        KT_EXPECT_EQ(t, ubi_leb_unmap(d, lnum), 0);
        return p;
    };

    KT_EXPECT_EQ(t, ubi_leb_write(d, 0, buf, 0, ubi->min_io_size), 0);
    int p0 = d->vol->leb_map[0];
    KT_EXPECT_EQ(t, wl_place(ubi, p0), 'P');
    for (int i = 1; i <= 10; i++) {
        write_unmap(1);
        KT_EXPECT_EQ(t, ubi_flush(0, id, 1), 0);
        KT_EXPECT_EQ(t, wl_place(ubi, p0), i < 10 ? 'P' : 'U');
    }

    KT_EXPECT_EQ(t, ubi_leb_write(d, 2, buf, 0, ubi->min_io_size), 0);
    KT_EXPECT_EQ(t, ubi_leb_write(d, 3, buf, 0, ubi->min_io_size), 0);
    int p2 = d->vol->leb_map[2], p3 = d->vol->leb_map[3];
    KT_EXPECT_EQ(t, ubi_leb_unmap(d, 2), 0);
    KT_EXPECT_EQ(t, ubi_leb_unmap(d, 3), 0);
    {
        vx::spin_guard g(ubi->wl_spin);
        int low = rb_entry(rb_first(&ubi->used_tree), struct ubi_wl_entry, u.rb)->ec;
        // Each erasure adds one to the counter set here.
        ubi->peb_entries[p2]->ec = low + UBI_WL_THRESHOLD - 2;
        ubi->peb_entries[p3]->ec = low + UBI_WL_THRESHOLD - 1;
    }
    KT_EXPECT_EQ(t, ubi_flush(0, id, 2), 0);
    KT_EXPECT_EQ(t, ubi->wl_pending, 0);
    KT_EXPECT_EQ(t, ubi_flush(0, id, 3), 0);
    KT_EXPECT_EQ(t, ubi->wl_pending, 1);
    KT_EXPECT_EQ(t, ubi_wl_flush(ubi, -1, -1), 0);  // runs the move
    KT_EXPECT_EQ(t, ubi->wl_pending, 0);
    KT_EXPECT_EQ(t, ubi->read_only, 0);
    KT_EXPECT_EQ(t, ubi_leb_read(d, 0, buf, 0, ubi->min_io_size, 0), 0);
    KT_EXPECT_TRUE(t, ubi_check_pattern(buf, 0x3C, ubi->min_io_size));

    int p1 = write_unmap(1);
    {
        vx::spin_guard g(ubi->wl_spin);
        ubi->peb_entries[p1]->ec = UBI_MAX_ERASECOUNTER;
    }
    KT_EXPECT_EQ(t, ubi_flush(0, id, 1), -EINVAL);
    KT_EXPECT_EQ(t, ubi->read_only, 1);
    KT_EXPECT_TRUE(t, ubi->peb_entries[p1] == nullptr);
    vfree(buf);
    ubi_close_volume(d);
    KT_EXPECT_EQ(t, reattach(), 0);
    ubi = attached();
    if (ubi)
        KT_EXPECT_EQ(t, remove_volume(ubi, id), 0);
}

namespace {

/* A VID header of a dynamic volume that only the attach bookkeeping
 * sees (no copy flag, so no data is read to settle a duplicate). */
void fake_vid(struct ubi_vid_hdr *h, int vol_id, int lnum, u64 sqnum, int data_size)
{
    memset(h, 0, sizeof(*h));
    h->vol_type = UBI_VID_DYNAMIC;
    h->vol_id = ubi_be32(vol_id);
    h->lnum = ubi_be32(lnum);
    h->sqnum = ubi_be64(sqnum);
    h->data_size = ubi_be32(data_size);
}

int last_erase_pnum(const struct ubi_attach_info *ai)
{
    if (list_empty(&ai->erase_list))
        return -1;
    return list_last_entry(&ai->erase_list, struct ubi_ainf_peb, u.list)->pnum;
}

}  // namespace

/* The attach information's trees: LEBs walk in number order, volumes
 * from the highest id down; of two copies of a LEB the higher sequence
 * number stays and the other goes to the tail of the erase list; equal
 * sequence numbers refuse; removing a volume hands its PEBs to the erase
 * list in LEB order. */
KTEST(ubi, attach_trees_order_and_duplicates)
{
    struct ubi_device *ubi = attached();
    if (!ubi)
        return;
    struct ubi_attach_info *ai = ubi_scan_all(ubi);
    KT_EXPECT_TRUE(t, !IS_ERR(ai));
    if (IS_ERR(ai))
        return;
    struct ubi_vid_hdr h;
    struct {
        int vol_id, lnum;
        u64 sqnum;
        int pnum, err, erased;  // erased: the PEB now at the erase list's tail, or -1 for unchanged
    } steps[] = {
        {120, 5, 100, 1000, 0, -1},       {120, 2, 101, 1001, 0, -1},      {120, 8, 102, 1002, 0, -1},
        {120, 2, 99, 1003, 0, 1003},      // older copy: erased
        {120, 5, 200, 1004, 0, 1000},     // newer copy: the old one erased
        {120, 8, 102, 1005, -EINVAL, -1}, // same sequence number twice
        {121, 0, 0, 1006, 0, -1},         {121, 0, 0, 1007, -EINVAL, -1},  // both unnumbered
    };
    for (auto &s : steps) {
        int before = last_erase_pnum(ai);
        fake_vid(&h, s.vol_id, s.lnum, s.sqnum, 100 + s.lnum);
        KT_EXPECT_EQ(t, ubi_add_to_av(ubi, ai, s.pnum, 7, &h, 0), s.err);
        KT_EXPECT_EQ(t, last_erase_pnum(ai), s.erased < 0 ? before : s.erased);
    }
    struct ubi_ainf_volume *av = ubi_find_av(ai, 120);
    KT_EXPECT_TRUE(t, av != nullptr);
    if (av) {
        KT_EXPECT_EQ(t, av->leb_count, 3);
        KT_EXPECT_EQ(t, av->highest_lnum, 8);
        KT_EXPECT_EQ(t, av->last_data_size, 108);
        int want_lnum[] = {2, 5, 8}, want_pnum[] = {1001, 1004, 1002}, i = 0;
        struct ubi_ainf_peb *aeb;
        ubi_rb_for_each_entry(aeb, &av->leb_tree, u.rb)
        {
            KT_EXPECT_TRUE(t, i < 3);
            if (i >= 3)
                break;
            KT_EXPECT_EQ(t, aeb->lnum, want_lnum[i]);
            KT_EXPECT_EQ(t, aeb->pnum, want_pnum[i]);
            i++;
        }
    }
    int prev = INT_MAX, count = 0;
    struct ubi_ainf_volume *v;
    ubi_rb_for_each_entry(v, &ai->vol_tree, rb)
    {
        KT_EXPECT_TRUE(t, v->vol_id < prev);
        prev = v->vol_id;
        count++;
    }
    KT_EXPECT_EQ(t, count, ai->vols_found);
    if (av) {
        int found = ai->vols_found;
        ubi_remove_av(ai, av);
        KT_EXPECT_EQ(t, ai->vols_found, found - 1);
        KT_EXPECT_TRUE(t, ubi_find_av(ai, 120) == nullptr);
        int want[] = {1002, 1004, 1001}, i = 0;
        struct ubi_ainf_peb *aeb;
        list_for_each_entry_reverse(aeb, &ai->erase_list, u.list)
        {
            if (i == 3)
                break;
            KT_EXPECT_EQ(t, aeb->pnum, want[i]);
            i++;
        }
    }
    ubi_destroy_ai(ai);
}
