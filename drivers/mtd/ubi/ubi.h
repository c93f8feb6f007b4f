/* UBI: volumes of logical eraseblocks over the physical eraseblocks of one
 * MTD device. The device record, the on-flash headers and the operations
 * shared by the I/O, attach, volume-table, association and wear-levelling
 * layers. */
#pragma once

#include <vexlo/cdev.h>
#include <vexlo/crc32.h>
#include <vexlo/device.h>
#include <vexlo/err.h>
#include <vexlo/list.h>
#include <vexlo/mtd/mtd.h>
#include <vexlo/mtd/ubi.h>
#include <vexlo/mutex.h>
#include <vexlo/printk.h>
#include <vexlo/rbtree.h>
#include <vexlo/rwsem.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>
#include <vexlo/wait.h>

#define UBI_EC_MAGIC 0x55424923
#define UBI_VID_MAGIC 0x55424921
#define UBI_VERSION 1
#define UBI_HDR_CRC_LEN 60
#define UBI_CRC32_INIT 0xFFFFFFFFU
#define UBI_MAX_ERASECOUNTER 0x7FFFFFFF
#define UBI_MAX_DEVICES 32
#define UBI_MAX_VOLUMES 128
#define UBI_INT_VOL_COUNT 1
#define UBI_VTBL_RECORD_SIZE 172
#define UBI_VOL_NAME_MAX 127
#define UBI_INTERNAL_VOL_START 0x7FFFEFFF
#define UBI_LAYOUT_VOLUME_ID UBI_INTERNAL_VOL_START
#define UBI_LAYOUT_VOLUME_EBS 2
#define UBI_LAYOUT_VOLUME_NAME "layout volume"
#define UBI_VTBL_AUTORESIZE_FLG 0x01
#define UBI_WL_THRESHOLD 4096
#define UBI_WL_RESERVED_PEBS 1
#define UBI_EBA_RESERVED_PEBS 1
#define UBI_IO_RETRIES 3

enum { UBI_VID_DYNAMIC = 1, UBI_VID_STATIC = 2 };
enum { UBI_COMPAT_DELETE = 1, UBI_COMPAT_RO = 2, UBI_COMPAT_PRESERVE = 4, UBI_COMPAT_REJECT = 5 };

enum {
    UBI_IO_FF = 1,
    UBI_IO_FF_BITFLIPS = 2,
    UBI_IO_BAD_HDR = 3,
    UBI_IO_BAD_HDR_EBADMSG = 4,
    UBI_IO_BITFLIPS = 5,
};

/* On-flash records: every multi-byte field is big-endian. */
struct ubi_ec_hdr {
    u32 magic;
    u8 version;
    u8 padding1[3];
    u64 ec;
    u32 vid_hdr_offset;
    u32 data_offset;
    u32 image_seq;
    u8 padding2[32];
    u32 hdr_crc;
} __attribute__((packed));
static_assert(sizeof(struct ubi_ec_hdr) == 64);

struct ubi_vid_hdr {
    u32 magic;
    u8 version;
    u8 vol_type;
    u8 copy_flag;
    u8 compat;
    u32 vol_id;
    u32 lnum;
    u8 padding1[4];
    u32 data_size;
    u32 used_ebs;
    u32 data_pad;
    u32 data_crc;
    u8 padding2[4];
    u64 sqnum;
    u8 padding3[12];
    u32 hdr_crc;
} __attribute__((packed));
static_assert(sizeof(struct ubi_vid_hdr) == 64);
static_assert(__builtin_offsetof(struct ubi_vid_hdr, sqnum) == 40);

struct ubi_vtbl_record {
    u32 reserved_pebs;
    u32 alignment;
    u32 data_pad;
    u8 vol_type;
    u8 upd_marker;
    u16 name_len;
    char name[UBI_VOL_NAME_MAX + 1];
    u8 flags;
    u8 padding[23];
    u32 crc;
} __attribute__((packed));
static_assert(sizeof(struct ubi_vtbl_record) == UBI_VTBL_RECORD_SIZE);
static_assert(__builtin_offsetof(struct ubi_vtbl_record, flags) == 144);

static inline u32 ubi_be32(u32 v) { return __builtin_bswap32(v); }
static inline u16 ubi_be16(u16 v) { return __builtin_bswap16(v); }
static inline u64 ubi_be64(u64 v) { return __builtin_bswap64(v); }
static inline u32 ubi_crc(const void *p, size_t len)
{
    return crc32_le(UBI_CRC32_INIT, static_cast<const unsigned char *>(p), len);
}

/* Wear-levelling record of one good PEB: in one of the device's four
 * trees, in a protection-queue list, in the move slots, or held by a
 * pending erase work; never in two places. */
struct ubi_wl_entry {
    union {
        struct rb_node rb;
        struct list_head list;
    } u;
    int ec;
    int pnum;
};

/* Lists of the protection queue: a PEB just handed out waits this many
 * successful erasures before wear levelling may move it. */
#define UBI_PROT_QUEUE_LEN 10

struct ubi_device;

/* A queued piece of background work; the worker always frees it, and
 * with shutdown set releases it without doing it. */
struct ubi_work {
    struct list_head list;
    int (*func)(struct ubi_device *ubi, struct ubi_work *wrk, int shutdown);
    struct ubi_wl_entry *e;
    int vol_id;
    int lnum;
    int torture;
};

extern struct kmem_cache *ubi_wl_entry_slab;

struct ubi_device;
struct dentry;
struct notifier_block;

/* Run-time switches for self-checks and fault emulation, set through the
 * device's debugfs directory; all off when the device is allocated. */
struct debug_switches {
    unsigned chk_gen : 1;
    unsigned chk_io : 1;
    unsigned chk_fastmap : 1;
    unsigned disable_bgt : 1;
    unsigned emulate_bitflips : 1;
    unsigned emulate_io_failures : 1;
    unsigned emulate_power_cut : 2;
    unsigned int cut_countdown;
    unsigned int power_cut_min;
    unsigned int power_cut_max;
    char dir_label[7];
    struct dentry *dfs_dir;
    struct dentry *dfs_chk_gen;
    struct dentry *dfs_chk_io;
    struct dentry *dfs_chk_fastmap;
    struct dentry *dfs_disable_bgt;
    struct dentry *dfs_emulate_bitflips;
    struct dentry *dfs_emulate_io_failures;
    struct dentry *dfs_emulate_power_cut;
    struct dentry *dfs_power_cut_min;
    struct dentry *dfs_power_cut_max;
};

/* Which header write a power-cut check is made for. */
enum { POWER_CUT_EC_WRITE = 0x01, POWER_CUT_VID_WRITE = 0x02 };

struct device;

/* The record is owned through sys_dev: initialised when the record is
 * made, it frees leb_map and the record when its last reference goes
 * (the owner's, every open descriptor's, and char_dev's while a file of
 * the node is open). */
struct ubi_volume {
    struct device sys_dev;  // the volume's node in class "ubi"
    struct cdev char_dev;   // /dev/ubiN_M: the device's major, minor vol_id + 1
    struct ubi_device *device;
    int vol_id;
    int open_count;
    int open_ro;
    int open_rw;
    int open_excl;
    int reserved_pebs;
    int vol_type;
    int usable_leb_size;
    int used_ebs;
    int last_eb_bytes;
    long long used_bytes;
    int alignment;
    int data_pad;
    int name_len;
    char name[UBI_VOL_NAME_MAX + 1];
    int upd_marker;
    int *leb_map;
    // A volume update or atomic LEB change in progress (at most one), for
    // the file that holds the volume exclusively.
    int updating;
    int leb_changing;
    long long upd_total;  // bytes announced
    long long upd_done;   // bytes received, never above upd_total
    int upd_lebs;
    int change_lnum;
    void *upd_buffer;
    int corrupted;
    int direct_write_ok;
    int open_meta;   // a metadata-only user holds the volume open
    int check_done;  // the data CRCs of a static volume were checked since attach
    int registered;  // char_dev and sys_dev are live (volume nodes of a device with a user interface)
};

struct ubi_volume_desc {
    struct ubi_volume *vol;
    int mode;
};

/* One volume of a rename request: its new name, or its removal because
 * another volume of the request takes its name. */
struct ubi_rename_item {
    int new_name_len;
    char new_name[UBI_VOL_NAME_MAX + 1];
    int to_remove;
    struct ubi_volume_desc *desc;
    struct list_head link;
};

struct ubi_device {
    int ubi_num;
    char dev_label[9];
    int major;  // of /dev/ubiN (minor 0) and its volume nodes (minor id + 1)
    struct cdev *char_dev;    // /dev/ubiN; allocated, as open files may outlive the device
    struct device *sys_dev;   // ubiN in class "ubi", parent of the volume nodes
    int vol_total;
    struct ubi_volume *vols[UBI_MAX_VOLUMES + UBI_INT_VOL_COUNT];
    spinlock_t vols_lock;
    int users;
    u32 image_seq;
    int pebs_reserved;
    int pebs_available;
    int beb_reserved;
    int beb_target;
    int bad_limit;
    int autoresize_id;
    int max_vol_count;
    int vtbl_bytes;
    struct ubi_vtbl_record *vtbl;
    struct mutex device_mutex;
    int max_ec;
    int avg_ec;
    u64 sqnum_next;
    spinlock_t ltree_spin;
    struct rb_root ltree;
    struct mutex alc_mutex;
    struct rw_semaphore fm_eba_sem;
    struct rw_semaphore fm_protect;
    struct ubi_wl_entry **peb_entries;
    struct rb_root used_tree;
    struct rb_root free_tree;
    struct rb_root scrub_tree;
    struct rb_root erroneous_tree;
    int free_pebs;
    struct list_head prot_queue[UBI_PROT_QUEUE_LEN];
    int prot_head;
    spinlock_t wl_spin;
    struct mutex move_mutex;
    struct rw_semaphore work_sem;
    struct ubi_wl_entry *move_src;
    struct ubi_wl_entry *move_dst;
    int move_dst_put;
    struct list_head work_list;
    int work_count;
    int wl_pending;
    struct task_struct *bgt_task;
    int bgt_enabled;
    char bgt_label[13];
    wait_queue_head_t bgt_wait;
    long long flash_bytes;
    int peb_total;
    int peb_bytes;
    int bad_peb_count;
    int good_pebs;
    int corrupted_pebs;
    int erroneous_pebs;
    int erroneous_limit;
    int min_io_size;
    int hdr_io_size;
    int read_only;
    int leb_bytes;
    int data_offset;
    int ec_hdr_bytes;
    int vid_hdr_bytes;
    int vid_hdr_offset;
    int vid_hdr_aligned;
    int vid_hdr_skew;
    unsigned bad_blocks_possible : 1;
    unsigned is_nor : 1;
    int write_unit_max;
    struct mtd_device *mtd;
    u8 *peb_scratch;
    struct mutex buf_mutex;
    struct debug_switches dbg;
    struct mutex ckvol_mutex;  // serialises the one-time check of a volume at open
};

#define ubi_msg(ubi, fmt, ...) pr_notice("ubi%d: " fmt "\n", (ubi)->ubi_num, ##__VA_ARGS__)
#define ubi_warn(ubi, fmt, ...) \
    pr_warn("ubi%d warning: %s: " fmt "\n", (ubi)->ubi_num, __func__, ##__VA_ARGS__)
#define ubi_err(ubi, fmt, ...) \
    pr_err("ubi%d error: %s: " fmt "\n", (ubi)->ubi_num, __func__, ##__VA_ARGS__)

/* Attach information: what the scan found, thrown away once the device
 * is built. PEB entries come from the attach's own slab cache. */
struct ubi_ainf_peb {
    int ec;
    int pnum;
    int vol_id;
    int lnum;
    unsigned scrub : 1;
    unsigned copy_flag : 1;
    u64 sqnum;
    // In its volume's LEB tree, or in one of the four lists; never both.
    union {
        struct rb_node rb;
        struct list_head list;
    } u;
};

struct ubi_ainf_volume {
    int vol_id;
    int highest_lnum;
    int leb_count;
    int vol_type;
    int used_ebs;
    int last_data_size;
    int data_pad;
    int compat;
    struct rb_node rb;         // in vol_tree
    struct rb_root leb_tree;   // ubi_ainf_peb entries by lnum, smaller to the left
};

struct kmem_cache;

struct ubi_attach_info {
    struct rb_root vol_tree;  // volumes by vol_id, larger to the left
    struct list_head corrupted_list;
    struct list_head free_list;
    struct list_head erase_list;
    struct list_head foreign_list;
    int corrupted_count;
    int empty_count;
    int foreign_count;
    int bad_count;
    int maybe_bad_count;
    int vols_found;
    int highest_vol_id;
    int is_empty;
    int min_ec;
    int max_ec;
    u64 top_sqnum;
    int avg_ec;
    u64 ec_total;
    int ec_samples;
    struct kmem_cache *peb_cache;
};

/* In-order walks of the attach trees: volumes from the highest id down,
 * a volume's PEBs from the lowest LEB up. The body must not unlink. */
#define ubi_rb_for_each_entry(pos, root, member)                                                           \
    for (struct rb_node *ubi_rb_n_ = rb_first(root);                                                       \
         ubi_rb_n_ && ((pos) = rb_entry(ubi_rb_n_, __typeof__(*(pos)), member), true); ubi_rb_n_ = rb_next(ubi_rb_n_))

__BEGIN_C
/* Flash I/O. */
int ubi_io_geometry(struct ubi_device *ubi, int max_beb_per1024);
int ubi_io_read(const struct ubi_device *ubi, void *buf, int pnum, int offset, int len);
int ubi_io_write(struct ubi_device *ubi, const void *buf, int pnum, int offset, int len);
int ubi_io_read_data(const struct ubi_device *ubi, void *buf, int pnum, int offset, int len);
int ubi_io_write_data(struct ubi_device *ubi, const void *buf, int pnum, int offset, int len);
int ubi_io_sync_erase(struct ubi_device *ubi, int pnum, int torture);
int ubi_io_is_bad(const struct ubi_device *ubi, int pnum);
int ubi_io_mark_bad(const struct ubi_device *ubi, int pnum);
int ubi_io_read_ec_hdr(struct ubi_device *ubi, int pnum, struct ubi_ec_hdr *ec_hdr, int report);
int ubi_io_write_ec_hdr(struct ubi_device *ubi, int pnum, struct ubi_ec_hdr *ec_hdr);
int ubi_io_read_vid_hdr(struct ubi_device *ubi, int pnum, struct ubi_vid_hdr *vid_hdr, int report);
int ubi_io_write_vid_hdr(struct ubi_device *ubi, int pnum, struct ubi_vid_hdr *vid_hdr);
int ubi_check_pattern(const void *buf, u8 patt, int size);
int ubi_self_check_all_ff(struct ubi_device *ubi, int pnum, int offset, int len);
struct ubi_vid_hdr *ubi_zalloc_vid_hdr(const struct ubi_device *ubi);
void ubi_free_vid_hdr(const struct ubi_device *ubi, struct ubi_vid_hdr *vid_hdr);

/* Attach scan. */
int ubi_attach(struct ubi_device *ubi, int force_scan);
int ubi_add_to_av(struct ubi_device *ubi, struct ubi_attach_info *ai, int pnum, int ec,
                  const struct ubi_vid_hdr *vid_hdr, int bitflips);
struct ubi_ainf_volume *ubi_find_av(const struct ubi_attach_info *ai, int vol_id);
int ubi_compare_lebs(struct ubi_device *ubi, const struct ubi_ainf_peb *aeb, int pnum,
                     const struct ubi_vid_hdr *vid_hdr);
void ubi_remove_av(struct ubi_attach_info *ai, struct ubi_ainf_volume *av);
void ubi_free_aeb(struct ubi_attach_info *ai, struct ubi_ainf_peb *aeb);
void ubi_update_reserved(struct ubi_device *ubi);
/* The scan alone (no volume table, wear levelling or association), and
 * the self-check of its result; used by attach and by the self-checks. */
struct ubi_attach_info *ubi_scan_all(struct ubi_device *ubi);
void ubi_destroy_ai(struct ubi_attach_info *ai);
int self_check_ai(struct ubi_device *ubi, struct ubi_attach_info *ai);
int self_check_eba(struct ubi_device *ubi, struct ubi_attach_info *ai_a, struct ubi_attach_info *ai_b);
struct ubi_ainf_peb *ubi_early_get_peb(struct ubi_device *ubi, struct ubi_attach_info *ai);
int ubi_calc_data_len(const struct ubi_device *ubi, const void *buf, int length);
int ubi_check_volume(struct ubi_device *ubi, int vol_id);
void ubi_calculate_reserved(struct ubi_device *ubi);

/* Volume records: made with their device reference, dropped through it. */
struct ubi_volume *ubi_alloc_volume(void);
static inline void ubi_put_volume(struct ubi_volume *vol) { put_device(&vol->sys_dev); }

/* Volume table. */
int ubi_read_volume_table(struct ubi_device *ubi, struct ubi_attach_info *ai);
int ubi_change_vtbl_record(struct ubi_device *ubi, int idx, struct ubi_vtbl_record *vtbl_rec);
int ubi_vtbl_rename_volumes(struct ubi_device *ubi, struct list_head *rename_list);
int vtbl_check(const struct ubi_device *ubi, const struct ubi_vtbl_record *vtbl);
void ubi_free_internal_volumes(struct ubi_device *ubi);

/* Eraseblock association. */
int ubi_eba_init(struct ubi_device *ubi, struct ubi_attach_info *ai);
int ubi_eba_read_leb(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, void *buf, int offset,
                     int len, int check);
int ubi_eba_read_leb_sg(struct ubi_device *ubi, struct ubi_volume *vol, struct ubi_sg_list *sgl, int lnum,
                        int offset, int len, int check);
int ubi_eba_write_leb(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, const void *buf,
                      int offset, int len);
int ubi_eba_atomic_leb_change(struct ubi_device *ubi, struct ubi_volume *vol, int lnum,
                              const void *buf, int len);
int ubi_eba_unmap_leb(struct ubi_device *ubi, struct ubi_volume *vol, int lnum);
int ubi_eba_write_leb_st(struct ubi_device *ubi, struct ubi_volume *vol, int lnum, const void *buf, int len,
                         int used_ebs);

/* Volume update and atomic LEB change. */
int ubi_start_update(struct ubi_device *ubi, struct ubi_volume *vol, long long bytes);
int ubi_more_update_data(struct ubi_device *ubi, struct ubi_volume *vol, const void *buf, int count);
int ubi_start_leb_change(struct ubi_device *ubi, struct ubi_volume *vol, const struct ubi_leb_change_req *req);
int ubi_more_leb_change_data(struct ubi_device *ubi, struct ubi_volume *vol, const void *buf, int count);
int ubi_eba_copy_leb(struct ubi_device *ubi, int from, int to, struct ubi_vid_hdr *vid_hdr);
u64 ubi_next_sqnum(struct ubi_device *ubi);
void ubi_ro_mode(struct ubi_device *ubi);

/* A broken consistency rule: reported with a stack trace, and the caller
 * carries on. */
void ubi_assert_failed(const char *func, unsigned line);
#define ubi_assert(expr)                                \
    do {                                                \
        if (!(expr))                                    \
            ubi_assert_failed(__func__, __LINE__);      \
    } while (0)

/* Results of ubi_eba_copy_leb other than 0 and negative errors. */
enum { COPY_RACE = 1, COPY_SRC_READ_ERR, COPY_DST_READ_ERR, COPY_DST_WRITE_ERR, COPY_DST_BITFLIPS, COPY_BUSY };

/* Wear levelling. */
int ubi_wl_init(struct ubi_device *ubi, struct ubi_attach_info *ai);
void ubi_wl_close(struct ubi_device *ubi);
int ubi_wl_get_peb(struct ubi_device *ubi);
int ubi_wl_put_peb(struct ubi_device *ubi, int vol_id, int lnum, int pnum, int torture);
int ubi_wl_scrub_peb(struct ubi_device *ubi, int pnum);
int ubi_wl_flush(struct ubi_device *ubi, int vol_id, int lnum);
int ubi_thread(void *u);

/* Volumes. */
int ubi_create_volume(struct ubi_device *ubi, struct ubi_mkvol_req *req);
int ubi_remove_volume(struct ubi_volume_desc *desc, int no_vtbl);
int ubi_resize_volume(struct ubi_volume_desc *desc, int reserved_pebs);
int ubi_rename_volumes(struct ubi_device *ubi, struct list_head *rename_list);
int ubi_add_volume(struct ubi_device *ubi, struct ubi_volume *vol);
void ubi_free_volume(struct ubi_device *ubi, struct ubi_volume *vol);
int self_check_volume(struct ubi_device *ubi, int vol_id);

/* Character devices. */
int ubi_cdev_init(void);
void ubi_cdev_exit(void);
void ubi_exit(void);
int ubi_cdev_add_device(struct ubi_device *ubi);
void ubi_cdev_remove_device(struct ubi_device *ubi);
int ubi_cdev_add_volume(struct ubi_device *ubi, struct ubi_volume *vol);
void ubi_cdev_remove_volume(struct ubi_device *ubi, struct ubi_volume *vol);
struct ubi_device *ubi_get_by_major(int major);

/* Volume notifications. */
void ubi_do_get_device_info(struct ubi_device *ubi, struct ubi_device_info *di);
void ubi_do_get_volume_info(struct ubi_device *ubi, struct ubi_volume *vol, struct ubi_volume_info *vi);
int ubi_volume_notify(struct ubi_device *ubi, struct ubi_volume *vol, int ntype);
int ubi_notify_all(struct ubi_device *ubi, int ntype, struct notifier_block *nb);
int ubi_enumerate_volumes(struct notifier_block *nb);
int ubi_major2num(int major);

/* Debugging aids. */
int ubi_debugfs_init(void);
void ubi_debugfs_exit(void);
int ubi_debugfs_init_dev(struct ubi_device *ubi);
void ubi_debugfs_exit_dev(struct ubi_device *ubi);
int ubi_dbg_power_cut(struct ubi_device *ubi, int caller);
void ubi_dump_flash(struct ubi_device *ubi, int pnum, int offset, int len);
void ubi_dump_ec_hdr(const struct ubi_ec_hdr *ec_hdr);
void ubi_dump_vid_hdr(const struct ubi_vid_hdr *vid_hdr);
void ubi_dump_vol_info(const struct ubi_volume *vol);
void ubi_dump_vtbl_record(const struct ubi_vtbl_record *r, int idx);
void ubi_dump_av(const struct ubi_ainf_volume *av);
void ubi_dump_aeb(const struct ubi_ainf_peb *aeb, int type);
void ubi_dump_mkvol_req(const struct ubi_mkvol_req *req);

/* Devices. */
extern struct ubi_device *ubi_devices[UBI_MAX_DEVICES];
extern struct mutex ubi_devices_mutex;
int ubi_attach_mtd_dev(struct mtd_device *mtd, int ubi_num, int vid_hdr_offset, int max_beb_per1024);
int ubi_detach_mtd_dev(int ubi_num, int force);
struct ubi_device *ubi_get_device(int ubi_num);
void ubi_put_device(struct ubi_device *ubi);
__END_C

static inline int vol_id2idx(const struct ubi_device *ubi, int vol_id)
{
    return vol_id >= UBI_INTERNAL_VOL_START ? vol_id - UBI_INTERNAL_VOL_START + ubi->max_vol_count
                                            : vol_id;
}

namespace ubi_internal {
class hold {
  public:
    explicit hold(struct mutex &m) : m_(m) { mutex_lock(&m_); }
    ~hold() { mutex_unlock(&m_); }
    hold(const hold &) = delete;
    hold &operator=(const hold &) = delete;

  private:
    struct mutex &m_;
};

/* Holds a read-write semaphore shared for a scope. */
class read_hold {
  public:
    explicit read_hold(struct rw_semaphore &s) : s_(s) { down_read(&s_); }
    ~read_hold() { up_read(&s_); }
    read_hold(const read_hold &) = delete;
    read_hold &operator=(const read_hold &) = delete;

  private:
    struct rw_semaphore &s_;
};
}  // namespace ubi_internal
