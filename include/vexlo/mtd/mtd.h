/* The MTD device model: one record per raw flash device (a chip, a
 * partition window of one, or a block device standing in for one), the
 * table of registered devices, and the checked wrappers every user of a
 * device calls instead of the driver's slots. */
#pragma once

#include <uapi/mtd/mtd-abi.h>
#include <vexlo/device.h>
#include <vexlo/err.h>
#include <vexlo/mutex.h>
#include <vexlo/notifier.h>
#include <vexlo/types.h>

struct module;
struct backing_dev_info;
struct kvec;

#define MTD_ABSENT 0
#define MTD_RAM 1
#define MTD_ROM 2
#define MTD_NORFLASH 3
#define MTD_NANDFLASH 4
#define MTD_DATAFLASH 6
#define MTD_UBIVOLUME 7
#define MTD_MLCNANDFLASH 8

#define MTD_WRITEABLE 0x400
#define MTD_BIT_WRITEABLE 0x800
#define MTD_NO_ERASE 0x1000
#define MTD_POWERUP_LOCK 0x2000

#define MTD_ERASE_PENDING 0x01
#define MTD_ERASING 0x02
#define MTD_ERASE_SUSPEND 0x04
#define MTD_ERASE_DONE 0x08
#define MTD_ERASE_FAILED 0x10
#define MTD_FAIL_ADDR_UNKNOWN (~0ULL)

struct mtd_device;

struct erase_info {
    struct mtd_device *mtd;
    u64 addr;
    u64 len;
    u64 fail_addr;
    u32 time;
    u32 retries;
    u32 dev;
    u32 cell;
    void (*callback)(struct erase_info *self);
    unsigned long priv;
    u8 state;
    struct erase_info *next;
};

enum {
    MTD_OPS_PLACE_OOB = 0,
    MTD_OPS_AUTO_OOB = 1,
    MTD_OPS_RAW = 2,
};

struct mtd_oob_ops {
    unsigned int mode;
    size_t len;
    size_t retlen;
    size_t ooblen;
    size_t oobretlen;
    u32 ooboffs;
    u8 *datbuf;
    u8 *oobbuf;
};

#define MTD_MAX_OOBFREE_ENTRIES_LARGE 32
#define MTD_MAX_ECCPOS_ENTRIES_LARGE 640

struct nand_oobfree {
    u32 offset;
    u32 length;
};

struct nand_ecclayout {
    u32 eccbytes;
    u32 eccpos[MTD_MAX_ECCPOS_ENTRIES_LARGE];
    u32 oobavail;
    struct nand_oobfree oobfree[MTD_MAX_OOBFREE_ENTRIES_LARGE];
};

struct mtd_erase_region_info {
    u64 offset;
    u32 erasesize;
    u32 numblocks;
    unsigned long *lockmap;
};

struct mtd_device {
    u8 type;
    u32 flags;
    u64 size;
    u32 erasesize;
    u32 writesize;
    u32 writebufsize;
    u32 oobsize;
    u32 oobavail;
    u32 erasesize_shift;
    u32 writesize_shift;
    u32 erasesize_mask;
    u32 writesize_mask;
    u32 bitflip_threshold;
    const char *name;
    int index;
    struct nand_ecclayout *ecclayout;
    u32 ecc_step_size;
    u32 ecc_strength;
    int numeraseregions;
    struct mtd_erase_region_info *eraseregions;

    int (*_erase)(struct mtd_device *mtd, struct erase_info *instr);
    int (*_point)(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, void **virt,
                  resource_size_t *phys);
    int (*_unpoint)(struct mtd_device *mtd, loff_t from, size_t len);
    unsigned long (*_get_unmapped_area)(struct mtd_device *mtd, unsigned long len,
                                        unsigned long offset, unsigned long flags);
    int (*_read)(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
    int (*_write)(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
    int (*_panic_write)(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
    int (*_read_oob)(struct mtd_device *mtd, loff_t from, struct mtd_oob_ops *ops);
    int (*_write_oob)(struct mtd_device *mtd, loff_t to, struct mtd_oob_ops *ops);
    int (*_get_fact_prot_info)(struct mtd_device *mtd, size_t len, size_t *retlen, struct otp_info *buf);
    int (*_read_fact_prot_reg)(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
    int (*_get_user_prot_info)(struct mtd_device *mtd, size_t len, size_t *retlen, struct otp_info *buf);
    int (*_read_user_prot_reg)(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
    int (*_write_user_prot_reg)(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, u8 *buf);
    int (*_lock_user_prot_reg)(struct mtd_device *mtd, loff_t from, size_t len);
    int (*_writev)(struct mtd_device *mtd, const struct kvec *vecs, unsigned long count, loff_t to,
                   size_t *retlen);
    void (*_sync)(struct mtd_device *mtd);
    int (*_lock)(struct mtd_device *mtd, loff_t ofs, u64 len);
    int (*_unlock)(struct mtd_device *mtd, loff_t ofs, u64 len);
    int (*_is_locked)(struct mtd_device *mtd, loff_t ofs, u64 len);
    int (*_block_isreserved)(struct mtd_device *mtd, loff_t ofs);
    int (*_block_isbad)(struct mtd_device *mtd, loff_t ofs);
    int (*_block_markbad)(struct mtd_device *mtd, loff_t ofs);
    int (*_suspend)(struct mtd_device *mtd);
    void (*_resume)(struct mtd_device *mtd);
    void (*_reboot)(struct mtd_device *mtd);
    int (*_get_device)(struct mtd_device *mtd);
    void (*_put_device)(struct mtd_device *mtd);

    struct backing_dev_info *backing_dev_info;
    struct notifier_block reboot_notifier;
    struct mtd_ecc_stats ecc_stats;
    int subpage_shift;
    void *priv;
    struct module *owner;
    struct device dev;
    int usecount;
};

struct mtd_notifier {
    void (*add)(struct mtd_device *mtd);
    void (*remove)(struct mtd_device *mtd);
    struct list_head list;
};

__BEGIN_C
extern struct mutex mtd_table_mutex;
extern struct class_ mtd_class;
extern const struct file_operations mtd_fops;

[[nodiscard]] int add_mtd_device(struct mtd_device *mtd);
[[nodiscard]] int del_mtd_device(struct mtd_device *mtd);
int mtd_device_unregister(struct mtd_device *master);
struct mtd_device *get_mtd_device(struct mtd_device *mtd, int num);
struct mtd_device *get_mtd_device_nm(const char *name);
[[nodiscard]] int __get_mtd_device(struct mtd_device *mtd);
void put_mtd_device(struct mtd_device *mtd);
void __put_mtd_device(struct mtd_device *mtd);
void register_mtd_user(struct mtd_notifier *new_);
int unregister_mtd_user(struct mtd_notifier *old);
struct mtd_device *__mtd_next_device(int i);
void *mtd_kmalloc_up_to(const struct mtd_device *mtd, size_t *size);

int mtd_erase(struct mtd_device *mtd, struct erase_info *instr);
int mtd_point(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, void **virt,
              resource_size_t *phys);
int mtd_unpoint(struct mtd_device *mtd, loff_t from, size_t len);
unsigned long mtd_get_unmapped_area(struct mtd_device *mtd, unsigned long len, unsigned long offset,
                                    unsigned long flags);
int mtd_read(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
int mtd_write(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
int mtd_panic_write(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
int mtd_read_oob(struct mtd_device *mtd, loff_t from, struct mtd_oob_ops *ops);
int mtd_write_oob(struct mtd_device *mtd, loff_t to, struct mtd_oob_ops *ops);
int mtd_get_fact_prot_info(struct mtd_device *mtd, size_t len, size_t *retlen, struct otp_info *buf);
int mtd_read_fact_prot_reg(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
int mtd_get_user_prot_info(struct mtd_device *mtd, size_t len, size_t *retlen, struct otp_info *buf);
int mtd_read_user_prot_reg(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
int mtd_write_user_prot_reg(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, u8 *buf);
int mtd_lock_user_prot_reg(struct mtd_device *mtd, loff_t from, size_t len);
int mtd_writev(struct mtd_device *mtd, const struct kvec *vecs, unsigned long count, loff_t to,
               size_t *retlen);
int mtd_lock(struct mtd_device *mtd, loff_t ofs, u64 len);
int mtd_unlock(struct mtd_device *mtd, loff_t ofs, u64 len);
int mtd_is_locked(struct mtd_device *mtd, loff_t ofs, u64 len);
int mtd_block_isreserved(struct mtd_device *mtd, loff_t ofs);
int mtd_block_isbad(struct mtd_device *mtd, loff_t ofs);
int mtd_block_markbad(struct mtd_device *mtd, loff_t ofs);
void mtd_sync(struct mtd_device *mtd);
int mtd_suspend(struct mtd_device *mtd);
void mtd_resume(struct mtd_device *mtd);

/* File systems on MTD devices (drivers/mtd/mtdsuper.cpp). */
struct file_system_type;
struct super_block;
struct dentry;
struct dentry *mount_mtd(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
                         int (*fill_super)(struct super_block *, void *, int));
void kill_mtd_super(struct super_block *sb);

/* Partitions (drivers/mtd/mtdpart.cpp). */
void mtd_erase_callback(struct erase_info *instr);
int mtd_is_partition(const struct mtd_device *mtd);
u64 mtd_get_device_size(const struct mtd_device *mtd);
int mtd_add_partition(struct mtd_device *master, const char *name, long long offset, long long length);
int mtd_del_partition(struct mtd_device *master, int partno);
int del_mtd_partitions(struct mtd_device *master);
__END_C

static inline bool mtd_is_bitflip(int err) { return err == -EUCLEAN; }
static inline bool mtd_is_eccerr(int err) { return err == -EBADMSG; }
static inline bool mtd_is_bitflip_or_eccerr(int err) { return mtd_is_bitflip(err) || mtd_is_eccerr(err); }
static inline bool mtd_can_have_bb(const struct mtd_device *mtd) { return mtd->_block_isbad != nullptr; }
static inline struct mtd_device *dev_to_mtd(struct device *dev)
{
    return static_cast<struct mtd_device *>(dev->driver_data);
}
