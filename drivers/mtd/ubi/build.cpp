/* UBI devices: the "ubi.mtd=" boot parameter, start-up, attaching and
 * detaching MTD devices, and the table of attached devices. */
#include "ubi.h"

#include <vexlo/init.h>
#include <vexlo/kstrtox.h>
#include <vexlo/kthread.h>
#include <vexlo/moduleparam.h>
#include <vexlo/notifier.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

#define MTD_PARAM_LEN_MAX 64
#define MTD_PARAM_MAX_COUNT 4
#define MAX_MTD_DEVICES 32
#define MAX_MTD_DEV_ATTEMPTS (UBI_MAX_DEVICES)
#define MAX_MTD_BEB_PER1024 768
#define UBI_MTD_CHAR_MAJOR 90

struct ubi_device *ubi_devices[UBI_MAX_DEVICES];
DEFINE_MUTEX(ubi_devices_mutex);
static DEFINE_SPINLOCK(ubi_devices_lock);

namespace {

struct mtd_dev_param {
    char name[MTD_PARAM_LEN_MAX];
    int ubi_num;
    int vid_hdr_offs;
    int max_beb_per1024;
};

struct mtd_dev_param mtd_dev_param[MAX_MTD_DEVICES];
int mtd_devs;

/* A byte count in C notation with an optional K, M or G suffix; -1 when
 * the text is not one. */
int bytes_str_to_int(const char *str)
{
    char *endp;
    unsigned long long result = simple_strtoull(str, &endp, 0);
    if (endp == str || result >= 2147483647ULL) {
        pr_err("UBI error: incorrect bytes count: \"%s\"\n", str);
        return -1;
    }
    switch (*endp) {
    case 'G':
        result *= 1024;
        [[fallthrough]];
    case 'M':
        result *= 1024;
        [[fallthrough]];
    case 'K':
        result *= 1024;
        break;
    case '\0':
        break;
    default:
        pr_err("UBI error: incorrect bytes count: \"%s\"\n", str);
        return -1;
    }
    if (result > 0x7FFFFFFFULL)
        return -1;
    return static_cast<int>(result);
}

int ubi_mtd_param_parse(const char *val, const struct kernel_param *kp)
{
    if (!val)
        return -EINVAL;
    if (mtd_devs == MAX_MTD_DEVICES) {
        pr_err("UBI error: too many parameters, max. is %d\n", MAX_MTD_DEVICES);
        return -EINVAL;
    }
    size_t len = strnlen(val, MTD_PARAM_LEN_MAX);
    if (len == MTD_PARAM_LEN_MAX) {
        pr_err("UBI error: parameter \"%s\" is too long, max. is %d\n", val, MTD_PARAM_LEN_MAX);
        return -EINVAL;
    }
    if (!len) {
        pr_warn("UBI warning: empty 'mtd=' parameter - ignored\n");
        return 0;
    }
    char buf[MTD_PARAM_LEN_MAX];
    strcpy(buf, val);
    if (buf[len - 1] == '\n')
        buf[len - 1] = '\0';
    char *tokens[MTD_PARAM_MAX_COUNT] = {};
    char *pbuf = buf;
    for (int i = 0; i < MTD_PARAM_MAX_COUNT; i++)
        tokens[i] = strsep(&pbuf, ",");
    if (pbuf) {
        pr_err("UBI error: too many arguments at \"%s\"\n", val);
        return -EINVAL;
    }
    struct mtd_dev_param *p = &mtd_dev_param[mtd_devs];
    strcpy(p->name, tokens[0]);
    p->vid_hdr_offs = 0;
    if (tokens[1]) {
        p->vid_hdr_offs = bytes_str_to_int(tokens[1]);
        if (p->vid_hdr_offs < 0)
            return -EINVAL;
    }
    p->max_beb_per1024 = 0;
    if (tokens[2] && kstrtoint(tokens[2], 10, &p->max_beb_per1024)) {
        pr_err("UBI error: bad value for max_beb_per1024 parameter: %s\n", tokens[2]);
        return -EINVAL;
    }
    p->ubi_num = UBI_DEV_NUM_AUTO;
    if (tokens[3] && kstrtoint(tokens[3], 10, &p->ubi_num)) {
        pr_err("UBI error: bad value for ubi_num parameter: %s\n", tokens[3]);
        return -EINVAL;
    }
    mtd_devs++;
    return 0;
}

const struct kernel_param_ops ubi_mtd_param_ops = {0, ubi_mtd_param_parse, nullptr, nullptr};
__module_param_call("ubi.mtd", ubi_mtd, &ubi_mtd_param_ops, nullptr, 0, -1, 0);

struct mtd_device *open_mtd_device(const char *mtd_dev)
{
    char *endp;
    unsigned long long n = simple_strtoull(mtd_dev, &endp, 0);
    if (*endp == '\0' && endp != mtd_dev)
        return get_mtd_device(nullptr, static_cast<int>(n));
    struct mtd_device *mtd = get_mtd_device_nm(mtd_dev);
    /* A character-device path to an MTD node is looked up by the
     * control device's users; at start-up only numbers and names name
     * MTD devices. */
    if (IS_ERR(mtd) && PTR_ERR(mtd) == -ENODEV)
        return static_cast<struct mtd_device *>(ERR_PTR(-EINVAL));
    return mtd;
}

void free_user_volumes(struct ubi_device *ubi)
{
    for (int i = 0; i < ubi->vtbl_bytes / UBI_VTBL_RECORD_SIZE && i < UBI_MAX_VOLUMES; i++)
        if (ubi->vols[i]) {
            ubi_put_volume(ubi->vols[i]);
            ubi->vols[i] = nullptr;
        }
}

int autoresize(struct ubi_device *ubi, int vol_id)
{
    struct ubi_volume *vol = ubi->vols[vol_id];
    int old_reserved_pebs = vol->reserved_pebs;
    if (ubi->read_only) {
        ubi_warn(ubi, "skip auto-resize because of R/O mode");
        return 0;
    }
    ubi->vtbl[vol_id].flags &= ~UBI_VTBL_AUTORESIZE_FLG;
    if (ubi->pebs_available == 0) {
        struct ubi_vtbl_record vtbl_rec;
        memcpy(&vtbl_rec, &ubi->vtbl[vol_id], sizeof(vtbl_rec));
        int err = ubi_change_vtbl_record(ubi, vol_id, &vtbl_rec);
        if (err)
            ubi_err(ubi, "cannot clean auto-resize flag for volume %d", vol_id);
        return err;
    }
    struct ubi_volume_desc desc = {vol, UBI_EXCLUSIVE};
    int err = ubi_resize_volume(&desc, old_reserved_pebs + ubi->pebs_available);
    if (err) {
        ubi_err(ubi, "cannot auto-resize volume %d", vol_id);
        return err;
    }
    ubi_msg(ubi, "volume %d (\"%s\") re-sized from %d to %d LEBs", vol_id, vol->name, old_reserved_pebs,
            vol->reserved_pebs);
    return 0;
}

}  // namespace

struct ubi_device *ubi_get_device(int ubi_num)
{
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return nullptr;
    vx::spin_guard g(ubi_devices_lock);
    struct ubi_device *ubi = ubi_devices[ubi_num];
    if (ubi)
        ubi->users++;
    return ubi;
}

void ubi_put_device(struct ubi_device *ubi)
{
    vx::spin_guard g(ubi_devices_lock);
    ubi->users--;
}

int ubi_attach_mtd_dev(struct mtd_device *mtd, int ubi_num, int vid_hdr_offset, int max_beb_per1024)
{
    if (max_beb_per1024 < 0 || max_beb_per1024 > MAX_MTD_BEB_PER1024)
        return -EINVAL;
    for (int i = 0; i < UBI_MAX_DEVICES; i++) {
        struct ubi_device *ubi = ubi_devices[i];
        if (ubi && mtd->index == ubi->mtd->index) {
            ubi_err(ubi, "mtd%d is already attached to ubi%d", mtd->index, i);
            return -EEXIST;
        }
    }
    if (mtd->type == MTD_UBIVOLUME) {
        pr_err("UBI error: refuse attaching mtd%d - it is already emulated on top of UBI\n", mtd->index);
        return -EINVAL;
    }
    if (ubi_num == UBI_DEV_NUM_AUTO) {
        for (ubi_num = 0; ubi_num < UBI_MAX_DEVICES; ubi_num++)
            if (!ubi_devices[ubi_num])
                break;
        if (ubi_num == UBI_MAX_DEVICES) {
            pr_err("UBI error: only %d UBI devices may be created\n", UBI_MAX_DEVICES);
            return -ENFILE;
        }
    } else {
        if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
            return -EINVAL;
        if (ubi_devices[ubi_num]) {
            pr_err("UBI error: ubi%d already exists\n", ubi_num);
            return -EEXIST;
        }
    }
    auto *ubi = static_cast<struct ubi_device *>(kzalloc(sizeof(struct ubi_device), GFP_KERNEL));
    if (!ubi)
        return -ENOMEM;
    ubi->mtd = mtd;
    ubi->ubi_num = ubi_num;
    ubi->vid_hdr_offset = vid_hdr_offset;
    ubi->autoresize_id = -1;
    mutex_init(&ubi->buf_mutex);
    mutex_init(&ubi->device_mutex);
    mutex_init(&ubi->ckvol_mutex);
    spin_lock_init(&ubi->vols_lock);
    init_rwsem(&ubi->fm_eba_sem);
    init_rwsem(&ubi->fm_protect);
    ubi_msg(ubi, "attaching mtd%d", mtd->index);
    int err = ubi_io_geometry(ubi, max_beb_per1024);
    if (err)
        goto out_free;
    err = -ENOMEM;
    ubi->peb_scratch = static_cast<u8 *>(vmalloc(ubi->peb_bytes));
    if (!ubi->peb_scratch)
        goto out_free;
    err = ubi_attach(ubi, 0);
    if (err) {
        ubi_err(ubi, "failed to attach mtd%d, error %d", mtd->index, err);
        goto out_free;
    }
    if (ubi->autoresize_id != -1)
        (void)autoresize(ubi, ubi->autoresize_id);
    snprintf(ubi->dev_label, sizeof(ubi->dev_label), "ubi%d", ubi_num);
    snprintf(ubi->bgt_label, sizeof(ubi->bgt_label), "ubi_bgt%dd", ubi_num);
    init_waitqueue_head(&ubi->bgt_wait);
    err = ubi_cdev_add_device(ubi);
    if (err) {
        ubi_err(ubi, "cannot initialize UBI %s, error %d", ubi->dev_label, err);
        goto out_wl;
    }
    err = ubi_debugfs_init_dev(ubi);
    if (err) {
        ubi_cdev_remove_device(ubi);
        goto out_wl;
    }
    ubi->bgt_task = kthread_create(ubi_thread, ubi, "%s", ubi->bgt_label);
    if (IS_ERR(ubi->bgt_task)) {
        err = PTR_ERR(ubi->bgt_task);
        ubi->bgt_task = nullptr;
        ubi_err(ubi, "cannot spawn \"%s\", error %d", ubi->bgt_label, err);
        ubi_debugfs_exit_dev(ubi);
        ubi_cdev_remove_device(ubi);
        goto out_wl;
    }
    ubi_msg(ubi, "attached mtd%d (name \"%s\", size %llu MiB)", mtd->index, mtd->name,
            static_cast<unsigned long long>(ubi->flash_bytes >> 20));
    ubi_msg(ubi, "PEB size: %d bytes (%d KiB), LEB size: %d bytes", ubi->peb_bytes, ubi->peb_bytes >> 10,
            ubi->leb_bytes);
    ubi_msg(ubi, "min./max. I/O unit sizes: %d/%d, sub-page size %d", ubi->min_io_size, ubi->write_unit_max,
            ubi->hdr_io_size);
    ubi_msg(ubi, "VID header offset: %d (aligned %d), data offset: %d", ubi->vid_hdr_offset,
            ubi->vid_hdr_aligned, ubi->data_offset);
    ubi_msg(ubi, "good PEBs: %d, bad PEBs: %d, corrupted PEBs: %d", ubi->good_pebs, ubi->bad_peb_count,
            ubi->corrupted_pebs);
    ubi_msg(ubi, "user volume: %d, internal volumes: %d, max. volumes count: %d", ubi->vol_total - 1,
            UBI_INT_VOL_COUNT, ubi->max_vol_count);
    ubi_msg(ubi, "max/mean erase counter: %d/%d, WL threshold: %d, image sequence number: %u", ubi->max_ec,
            ubi->avg_ec, UBI_WL_THRESHOLD, ubi->image_seq);
    ubi_msg(ubi, "available PEBs: %d, total reserved PEBs: %d, PEBs reserved for bad PEB handling: %d",
            ubi->pebs_available, ubi->pebs_reserved, ubi->beb_reserved);
    {
        vx::spin_guard g(ubi->wl_spin);
        ubi->bgt_enabled = 1;
        wake_up_process(ubi->bgt_task);
    }
    ubi_devices[ubi_num] = ubi;
    ubi_notify_all(ubi, UBI_EVENT_ADDED, nullptr);
    return ubi_num;
out_wl:
    ubi_wl_close(ubi);
    free_user_volumes(ubi);
    ubi_free_internal_volumes(ubi);
    vfree(ubi->vtbl);
out_free:
    vfree(ubi->peb_scratch);
    kfree(ubi);
    return err;
}

int ubi_detach_mtd_dev(int ubi_num, int force)
{
    if (ubi_num < 0 || ubi_num >= UBI_MAX_DEVICES)
        return -EINVAL;
    struct ubi_device *ubi;
    {
        vx::spin_guard g(ubi_devices_lock);
        ubi = ubi_devices[ubi_num];
        if (!ubi)
            return -EINVAL;
        if (ubi->users) {
            if (!force)
                return -EBUSY;
            ubi_err(ubi, "%s reference count %d, destroy anyway", ubi->dev_label, ubi->users);
        }
        ubi_devices[ubi_num] = nullptr;
    }
    ubi_notify_all(ubi, UBI_EVENT_REMOVED, nullptr);
    ubi_msg(ubi, "detaching mtd%d", ubi->mtd->index);
    if (ubi->bgt_task)
        kthread_stop(ubi->bgt_task);
    ubi_debugfs_exit_dev(ubi);
    ubi_cdev_remove_device(ubi);
    ubi_wl_close(ubi);
    free_user_volumes(ubi);
    ubi_free_internal_volumes(ubi);
    vfree(ubi->vtbl);
    vfree(ubi->peb_scratch);
    put_mtd_device(ubi->mtd);
    ubi_msg(ubi, "mtd%d is detached", ubi->mtd->index);
    kfree(ubi);
    return 0;
}

extern "C" int register_reboot_notifier(struct notifier_block *nb);

namespace {

/* The NAND layer's reboot hook takes the chip for good: stop every
 * device's background work first, so that no erase or move is left
 * waiting for the chip and the restart goes ahead. */
int ubi_reboot_notifier(struct notifier_block *nb, unsigned long event, void *unused)
{
    for (int i = 0; i < UBI_MAX_DEVICES; i++) {
        struct ubi_device *ubi = ubi_get_device(i);
        if (!ubi)
            continue;
        {
            vx::spin_guard g(ubi->wl_spin);
            ubi->bgt_enabled = 0;
        }
        /* Waits for a work in progress; no new one starts after this. */
        down_write(&ubi->work_sem);
        ubi_put_device(ubi);
    }
    return NOTIFY_DONE;
}

struct notifier_block ubi_reboot_nb = {ubi_reboot_notifier, nullptr, 1};

}  // namespace

static int __init ubi_init(void)
{
    if (mtd_devs > UBI_MAX_DEVICES) {
        pr_err("UBI error: too many MTD devices, maximum is %d\n", UBI_MAX_DEVICES);
        return -EINVAL;
    }
    int err = ubi_cdev_init();
    if (!err) {
        ubi_wl_entry_slab = kmem_cache_create("ubi_wl_entry_slab", sizeof(struct ubi_wl_entry), 0, 0, nullptr);
        if (!ubi_wl_entry_slab) {
            err = -ENOMEM;
            ubi_cdev_exit();
        }
    }
    if (!err) {
        err = ubi_debugfs_init();
        if (err) {
            kmem_cache_destroy(ubi_wl_entry_slab);
            ubi_wl_entry_slab = nullptr;
            ubi_cdev_exit();
        }
    }
    if (err) {
        pr_err("UBI error: cannot initialize UBI, error %d\n", err);
        return err;
    }
    register_reboot_notifier(&ubi_reboot_nb);
    for (int i = 0; i < mtd_devs; i++) {
        struct mtd_dev_param *p = &mtd_dev_param[i];
        cond_resched();
        struct mtd_device *mtd = open_mtd_device(p->name);
        if (IS_ERR(mtd)) {
            pr_err("UBI error: cannot open mtd %s, error %d\n", p->name, static_cast<int>(PTR_ERR(mtd)));
            continue;
        }
        int err;
        {
            ubi_internal::hold h(ubi_devices_mutex);
            err = ubi_attach_mtd_dev(mtd, p->ubi_num, p->vid_hdr_offs, p->max_beb_per1024);
        }
        if (err < 0) {
            pr_err("UBI error: cannot attach mtd%d\n", mtd->index);
            put_mtd_device(mtd);
        }
    }
    return 0;
}
late_initcall(ubi_init);

extern "C" int unregister_reboot_notifier(struct notifier_block *nb);

/* Unload: every device detached by force, then the registrations of
 * ubi_init undone in reverse order. */
void ubi_exit(void)
{
    for (int i = 0; i < UBI_MAX_DEVICES; i++) {
        ubi_internal::hold h(ubi_devices_mutex);
        if (ubi_devices[i])
            (void)ubi_detach_mtd_dev(i, 1);
    }
    unregister_reboot_notifier(&ubi_reboot_nb);
    ubi_debugfs_exit();
    kmem_cache_destroy(ubi_wl_entry_slab);
    ubi_wl_entry_slab = nullptr;
    ubi_cdev_exit();
}
