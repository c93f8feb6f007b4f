// Benchmarks of UBI LEB I/O on the model's flash: whole-LEB writes into
// fresh PEBs and whole-LEB reads, in guest instructions per KiB moved.
#include "ubi.h"

#include <vexlo/kbench.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

KTEST(ubi_bench, leb_read_write)
{
    struct ubi_device *ubi = ubi_get_device(0);
    if (!ubi) {
        struct mtd_device *mtd = get_mtd_device_nm("rootfs");
        if (IS_ERR(mtd))
            return;
        ubi_internal::hold h(ubi_devices_mutex);
        if (ubi_attach_mtd_dev(mtd, 0, 0, 0) < 0) {
            put_mtd_device(mtd);
            return;
        }
        ubi = ubi_get_device(0);
    }
    const int lebs = 4;
    struct ubi_mkvol_req req;
    memset(&req, 0, sizeof(req));
    req.vol_id = UBI_VOL_NUM_AUTO;
    req.alignment = 1;
    req.bytes = static_cast<long long>(lebs) * ubi->leb_bytes;
    req.vol_type = UBI_DYNAMIC_VOLUME;
    strcpy(req.name, "bench");
    req.name_len = 5;
    {
        ubi_internal::hold h(ubi->device_mutex);
        KT_EXPECT_EQ(t, ubi_create_volume(ubi, &req), 0);
    }
    /* Erase the free pool first so that the writes measure writing. */
    KT_EXPECT_EQ(t, ubi_wl_flush(ubi, -1, -1), 0);
    struct ubi_volume_desc *d = ubi_open_volume(0, req.vol_id, UBI_READWRITE);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    if (IS_ERR(d)) {
        ubi_put_device(ubi);
        return;
    }
    int len = ubi->leb_bytes;
    char *buf = static_cast<char *>(vmalloc(len));
    memset(buf, 0x3c, len);
    unsigned long kib = static_cast<unsigned long>(lebs) * len / 1024;
    unsigned long start = kbench_now();
    for (int i = 0; i < lebs; i++)
        KT_EXPECT_EQ(t, ubi_leb_write(d, i, buf, 0, len), 0);
    kbench_report("UBI LEB write, per KiB", start, kib);
    start = kbench_now();
    for (int i = 0; i < lebs; i++)
        KT_EXPECT_EQ(t, ubi_leb_read(d, i, buf, 0, len, 0), 0);
    kbench_report("UBI LEB read, per KiB", start, kib);
    vfree(buf);
    ubi_close_volume(d);
    ubi_put_device(ubi);
}
