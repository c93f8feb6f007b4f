/* NOR chips that describe themselves by the common flash query, and those
 * the JEDEC table describes for them: the probed record of a map's chips,
 * the query record, the per-chip-set record and its states, fix-up tables,
 * the generic probe and the command helpers every command set shares. */
#pragma once

#include <vexlo/mtd/map.h>
#include <vexlo/mutex.h>
#include <vexlo/wait.h>

enum flstate_t : u32 {
    FL_READY,
    FL_STATUS,
    FL_CFI_QUERY,
    FL_JEDEC_QUERY,
    FL_ERASING,
    FL_ERASE_SUSPENDING,
    FL_ERASE_SUSPENDED,
    FL_WRITING,
    FL_WRITING_TO_BUFFER,
    FL_OTP_WRITE,
    FL_WRITE_SUSPENDING,
    FL_WRITE_SUSPENDED,
    FL_PM_SUSPENDED,
    FL_SYNCING,
    FL_UNLOADING,
    FL_LOCKING,
    FL_UNLOCKING,
    FL_POINT,
    FL_XIP_WHILE_ERASING,
    FL_XIP_WHILE_WRITING,
    FL_SHUTDOWN,
};

struct flchip {
    unsigned long start;
    int ref_point_counter;
    flstate_t state;
    flstate_t oldstate;
    unsigned int write_suspended : 1;
    unsigned int erase_suspended : 1;
    unsigned long in_progress_block_addr;
    struct mutex mutex;
    wait_queue_head_t wq;
    int word_write_time;
    int buffer_write_time;
    int erase_time;
    int word_write_time_max;
    int buffer_write_time_max;
    int erase_time_max;
    void *priv;
};

/* The program/erase engine that the partitions of one chip set with
 * hardware partitions share (their flchip's priv). */
struct flchip_shared {
    struct mutex lock;
    struct flchip *writing;  // the partition programming, or none
    struct flchip *erasing;  // the partition erasing, or none
};

/* The chip's query table from address 0x10 on, byte for byte. */
struct __attribute__((packed)) cfi_ident {
    u8 qry[3];
    u16 P_ID;
    u16 P_ADR;
    u16 A_ID;
    u16 A_ADR;
    u8 VccMin;
    u8 VccMax;
    u8 VppMin;
    u8 VppMax;
    u8 WordWriteTimeoutTyp;
    u8 BufWriteTimeoutTyp;
    u8 BlockEraseTimeoutTyp;
    u8 ChipEraseTimeoutTyp;
    u8 WordWriteTimeoutMax;
    u8 BufWriteTimeoutMax;
    u8 BlockEraseTimeoutMax;
    u8 ChipEraseTimeoutMax;
    u8 DevSize;
    u16 InterfaceDesc;
    u16 MaxBufWriteSize;
    u8 NumEraseRegions;
    u32 EraseRegionInfo[0];
};
static_assert(sizeof(struct cfi_ident) == 29);
static_assert(__builtin_offsetof(struct cfi_ident, NumEraseRegions) == 28);

struct cfi_private {
    u16 cmdset;
    void *cmdset_priv;
    int interleave;
    int device_type;
    int cfi_mode;
    int addr_unlock1;
    int addr_unlock2;
    struct mtd_device *(*cmdset_setup)(struct map_info *);
    struct cfi_ident *cfiq;
    int mfr, id;
    int numchips;
    struct map_word sector_erase_cmd;
    unsigned long chipshift;
    const char *im_name;
    struct flchip chips[0];
};

#define CFI_MODE_CFI 1
#define CFI_MODE_JEDEC 0

#define CFI_DEVICETYPE_X8 1
#define CFI_DEVICETYPE_X16 2
#define CFI_DEVICETYPE_X32 4

#define CFI_MFR_ANY 0xFFFF
#define CFI_ID_ANY 0xFFFF
#define CFI_MFR_AMD 0x0001
#define CFI_MFR_ATMEL 0x001F
#define CFI_MFR_ST 0x0020
#define CFI_MFR_INTEL 0x0089
#define CFI_MFR_SHARP 0x00B0
#define CFI_MFR_SST 0x00BF
#define CFI_MFR_MACRONIX 0x00C2
#define CFI_MFR_SAMSUNG 0x00EC

struct cfi_fixup {
    u16 mfr;
    u16 id;
    void (*fixup)(struct mtd_device *mtd);
};

struct chip_probe {
    const char *name;
    int (*probe_chip)(struct map_info *map, u32 base, unsigned long *chip_map, struct cfi_private *cfi);
};

/* The Intel/Sharp extended query table (fixed part; the variable part
 * follows in extra). */
struct __attribute__((packed)) cfi_pri_intelext {
    u8 pri[3];
    u8 MajorVersion;
    u8 MinorVersion;
    u32 FeatureSupport;
    u8 SuspendCmdSupport;
    u16 BlkStatusRegMask;
    u8 VccOptimal;
    u8 VppOptimal;
    u8 NumProtectionFields;
    u16 ProtRegAddr;
    u8 FactProtRegSize;
    u8 UserProtRegSize;
    u8 extra[0];
};
static_assert(sizeof(struct cfi_pri_intelext) == 19);

struct __attribute__((packed)) cfi_intelext_otpinfo {
    u32 ProtRegAddr;
    u16 FactGroups;
    u8 FactProtRegSize;
    u16 UserGroups;
    u8 UserProtRegSize;
};
static_assert(sizeof(struct cfi_intelext_otpinfo) == 10);

struct __attribute__((packed)) cfi_intelext_blockinfo {
    u16 NumIdentBlocks;
    u16 BlockSize;
    u16 MinBlockEraseCycles;
    u8 BitsPerCell;
    u8 BlockCap;
};
static_assert(sizeof(struct cfi_intelext_blockinfo) == 8);

struct __attribute__((packed)) cfi_intelext_regioninfo {
    u16 NumIdentPartitions;
    u8 NumOpAllowed;
    u8 NumOpAllowedSimProgMode;
    u8 NumOpAllowedSimEraseMode;
    u8 NumBlockTypes;
    struct cfi_intelext_blockinfo BlockTypes[0];
};
static_assert(sizeof(struct cfi_intelext_regioninfo) == 6);

struct __attribute__((packed)) cfi_intelext_programming_regioninfo {
    u8 ProgRegShift;
    u8 Reserved1;
    u8 ControlValid;
    u8 Reserved2;
    u8 ControlInvalid;
    u8 Reserved3;
};
static_assert(sizeof(struct cfi_intelext_programming_regioninfo) == 6);

/* The AMD/Fujitsu extended query table. */
struct __attribute__((packed)) cfi_pri_amdstd {
    u8 pri[3];
    u8 MajorVersion;
    u8 MinorVersion;
    u8 SiliconRevision;
    u8 EraseSuspend;
    u8 BlkProt;
    u8 TmpBlkUnprotect;
    u8 BlkProtUnprot;
    u8 SimultaneousOps;
    u8 BurstMode;
    u8 PageMode;
    u8 VppMin;
    u8 VppMax;
    u8 TopBottom;
};
static_assert(sizeof(struct cfi_pri_amdstd) == 16);

struct __attribute__((packed)) cfi_pri_atmel {
    u8 pri[3];
    u8 MajorVersion;
    u8 MinorVersion;
    u8 Features;
    u8 BottomBoot;
    u8 BurstMode;
    u8 PageMode;
};
static_assert(sizeof(struct cfi_pri_atmel) == 9);

__BEGIN_C
struct mtd_device *mtd_do_chip_probe(struct map_info *map, struct chip_probe *cp);
int cfi_qry_present(struct map_info *map, u32 base, struct cfi_private *cfi);
int cfi_qry_mode_on(u32 base, struct map_info *map, struct cfi_private *cfi);
void cfi_qry_mode_off(u32 base, struct map_info *map, struct cfi_private *cfi);
void *cfi_read_pri(struct map_info *map, u16 adr, u16 size, const char *name);
void cfi_fixup(struct mtd_device *mtd, const struct cfi_fixup *fixups);
typedef int (*varsize_frob_t)(struct map_info *map, struct flchip *chip, unsigned long adr, int len, void *thunk);
int cfi_varsize_frob(struct mtd_device *mtd, varsize_frob_t frob, loff_t ofs, size_t len, void *thunk);
/* A chip mode or interleave the command builder cannot handle. */
[[noreturn]] void cfi_geometry_fatal(int chip_mode, int interleave);

struct notifier_block;
int register_reboot_notifier(struct notifier_block *nb);
int unregister_reboot_notifier(struct notifier_block *nb);

struct mtd_device *cfi_cmdset_0001(struct map_info *map, int primary);
struct mtd_device *cfi_cmdset_0002(struct map_info *map, int primary);
struct mtd_device *cfi_cmdset_0020(struct map_info *map, int primary);
__END_C

static inline int cfi_interleave_supported(int i) { return i == 1 || i == 2; }

static inline u32 cfi_build_cmd_addr(u32 cmd_ofs, const struct map_info *map, const struct cfi_private *cfi)
{
    unsigned bankwidth = map->bankwidth;
    unsigned interleave = cfi->interleave;
    unsigned type = cfi->device_type;
    u32 addr = cmd_ofs * type * interleave;
    /* x16 chips answering in x8 mode take their 0xAA-ending unlock
     * addresses with the extra low address bit set. */
    if ((type * interleave) > bankwidth && (cmd_ofs & 0xff) == 0xaa)
        addr |= (type >> 1) * interleave;
    return addr;
}

static inline unsigned long cfi_swab16(unsigned long v) { return ((v & 0xff) << 8) | ((v >> 8) & 0xff); }
static inline unsigned long cfi_swab32(unsigned long v)
{
    return ((v & 0xff) << 24) | ((v & 0xff00) << 8) | ((v >> 8) & 0xff00) | ((v >> 24) & 0xff);
}

static inline struct map_word cfi_build_cmd(u32 cmd, const struct map_info *map, const struct cfi_private *cfi)
{
    int chip_mode = map->bankwidth / cfi->interleave;
    unsigned long onecmd;
    switch (chip_mode) {
    case 1:
        onecmd = cmd & 0xff;
        break;
    case 2:
        onecmd = cmd & 0xffff;
        if (map->swap == 3)
            onecmd = cfi_swab16(onecmd);
        break;
    case 4:
        onecmd = cmd;
        if (map->swap == 3)
            onecmd = cfi_swab32(onecmd);
        break;
    default:
        cfi_geometry_fatal(chip_mode, cfi->interleave);
    }
    if (cfi->interleave == 2)
        onecmd |= onecmd << (chip_mode * 8);
    else if (cfi->interleave != 1)
        cfi_geometry_fatal(chip_mode, cfi->interleave);
    return {{onecmd}};
}
#define CMD(x) cfi_build_cmd((x), map, cfi)

static inline unsigned long cfi_merge_status(struct map_word val, const struct map_info *map,
                                             const struct cfi_private *cfi)
{
    int chip_mode = map->bankwidth / cfi->interleave;
    unsigned long res = val.x[0];
    if (cfi->interleave == 2)
        res |= res >> (chip_mode * 8);
    if (map->swap == 3) {
        if (chip_mode == 2)
            res = cfi_swab16(res & 0xffff);
        else if (chip_mode == 4)
            res = cfi_swab32(res);
    }
    return res;
}
#define MERGESTATUS(x) cfi_merge_status((x), map, cfi)

static inline u32 cfi_send_gen_cmd(u8 cmd, u32 cmd_addr, u32 base, struct map_info *map,
                                   struct cfi_private *cfi, int type, struct map_word *prev_val)
{
    u32 addr = base + cfi_build_cmd_addr(cmd_addr, map, cfi);
    map_write(map, cfi_build_cmd(cmd, map, cfi), addr);
    return addr - base;
}

static inline u8 cfi_read_query(struct map_info *map, u32 addr)
{
    struct map_word val = map_read(map, addr);
    if (map->swap == 3 && map->bankwidth == 2)
        return static_cast<u8>(cfi_swab16(val.x[0]));
    if (map->swap == 3 && map->bankwidth == 4)
        return static_cast<u8>(cfi_swab32(val.x[0]));
    return static_cast<u8>(val.x[0]);
}

static inline u16 cfi_read_query16(struct map_info *map, u32 addr)
{
    struct map_word val = map_read(map, addr);
    if (map->swap == 3 && map->bankwidth == 2)
        return static_cast<u16>(cfi_swab16(val.x[0]));
    if (map->swap == 3 && map->bankwidth == 4)
        return static_cast<u16>(cfi_swab32(val.x[0]));
    return static_cast<u16>(val.x[0]);
}
