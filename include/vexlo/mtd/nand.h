/* The NAND core: chip model, command and ECC hooks, the bad-block table. */
#pragma once

#include <vexlo/mtd/mtd.h>
#include <vexlo/spinlock.h>
#include <vexlo/wait.h>

/* Opcodes. */
#define NAND_CMD_READ0 0x00
#define NAND_CMD_READ1 0x01
#define NAND_CMD_RNDOUT 0x05
#define NAND_CMD_PAGEPROG 0x10
#define NAND_CMD_READOOB 0x50
#define NAND_CMD_ERASE1 0x60
#define NAND_CMD_STATUS 0x70
#define NAND_CMD_SEQIN 0x80
#define NAND_CMD_RNDIN 0x85
#define NAND_CMD_READID 0x90
#define NAND_CMD_ERASE2 0xd0
#define NAND_CMD_PARAM 0xec
#define NAND_CMD_GET_FEATURES 0xee
#define NAND_CMD_SET_FEATURES 0xef
#define NAND_CMD_RESET 0xff
#define NAND_CMD_LOCK 0x2a
#define NAND_CMD_UNLOCK1 0x23
#define NAND_CMD_UNLOCK2 0x24
#define NAND_CMD_READSTART 0x30
#define NAND_CMD_RNDOUTSTART 0xe0
#define NAND_CMD_CACHEDPROG 0x15
#define NAND_CMD_NONE -1

#define NAND_STATUS_FAIL 0x01
#define NAND_STATUS_READY 0x40
#define NAND_STATUS_WP 0x80

/* cmd_ctrl bits. */
#define NAND_NCE 0x01
#define NAND_CLE 0x02
#define NAND_ALE 0x04
#define NAND_CTRL_CLE (NAND_NCE | NAND_CLE)
#define NAND_CTRL_ALE (NAND_NCE | NAND_ALE)
#define NAND_CTRL_CHANGE 0x80

/* Chip options. */
#define NAND_OPT_BUS16 0x2
#define NAND_OPT_CACHE_PROGRAM 0x8
#define NAND_OPT_READ_NEEDS_READY 0x100
#define NAND_OPT_NO_SUBPAGE_WRITE 0x200
#define NAND_OPT_NO_WP_STATUS 0x400
#define NAND_OPT_ROM 0x800
#define NAND_OPT_SUBPAGE_READ 0x1000
#define NAND_OPT_SKIP_BBT_SCAN 0x10000
#define NAND_OPT_OWN_BUFFERS 0x20000
#define NAND_OPT_SILENT_NODEV 0x40000
#define NAND_OPT_BUSWIDTH_AUTO 0x80000
#define NAND_OPT_BOUNCE_BUFFER 0x100000

/* Bad-block table options. */
#define NAND_BBT_BITS_MASK 0x0000000F
#define NAND_BBT_AT_END 0x00000010
#define NAND_BBT_FIXED_PAGE 0x00000020
#define NAND_BBT_EACH_CHIP 0x00000080
#define NAND_BBT_VERSIONED 0x00000100
#define NAND_BBT_CREATE_SCAN 0x00000200
#define NAND_BBT_CREATE_BLANK 0x00000400
#define NAND_BBT_WRITABLE 0x00002000
#define NAND_BBT_KEEP_BLOCK 0x00004000
#define NAND_BBT_MARKER_TWO_PAGES 0x00008000
#define NAND_BBT_MARKER_LAST_PAGE 0x00010000
#define NAND_BBT_ON_FLASH 0x00020000
#define NAND_BBT_IN_PAGE 0x00040000
#define NAND_BBT_NO_MARKER_WRITE 0x00080000
#define NAND_BBT_ALLOCATED 0x80000000u

enum nand_ecc_modes_t {
    NAND_ECC_NONE = 0,
    NAND_ECC_SOFTWARE = 1,
    NAND_ECC_HARDWARE = 2,
    NAND_ECC_HW_INTERLEAVED = 3,
    NAND_ECC_HW_OOB_AHEAD = 4,
    NAND_ECC_SOFTWARE_BCH = 5,
};

#define NAND_ECC_READ 0
#define NAND_ECC_WRITE 1
#define NAND_ECC_READSYN 2

enum nand_state_t {
    FL_READY = 0,
    FL_ERASING = 4,
    FL_WRITING = 7,
    FL_PM_SUSPENDED = 12,
    FL_SYNCING = 13,
    FL_LOCKING = 15,
    FL_UNLOCKING = 16,
    FL_SHUTDOWN = 20,
    FL_READING = 21,
};

struct nand_chip;
using nand_ecc_layout = nand_ecclayout;

struct nand_controller {
    spinlock_t lock;
    struct nand_chip *active;
    wait_queue_head_t wq;
};

struct nand_ecc_ctrl {
    int mode;
    int steps;
    int step_size;
    int step_bytes;
    int total_bytes;
    int strength;
    int pre_pad;
    int post_pad;
    struct nand_ecclayout *layout;
    void *priv;
    void (*hw_control)(struct mtd_device *mtd, int mode);
    int (*calculate)(struct mtd_device *mtd, const u8 *dat, u8 *ecc_code);
    int (*correct)(struct mtd_device *mtd, u8 *dat, u8 *read_ecc, u8 *calc_ecc);
    int (*read_page_raw)(struct mtd_device *mtd, struct nand_chip *chip, u8 *buf, int oob_required, int page);
    int (*write_page_raw)(struct mtd_device *mtd, struct nand_chip *chip, const u8 *buf, int oob_required);
    int (*read_page)(struct mtd_device *mtd, struct nand_chip *chip, u8 *buf, int oob_required, int page);
    int (*read_subpage)(struct mtd_device *mtd, struct nand_chip *chip, u32 offs, u32 len, u8 *buf, int page);
    int (*write_subpage)(struct mtd_device *mtd, struct nand_chip *chip, u32 offset, u32 data_len,
                         const u8 *data_buf, int oob_required);
    int (*write_page)(struct mtd_device *mtd, struct nand_chip *chip, const u8 *buf, int oob_required);
    int (*write_oob_raw)(struct mtd_device *mtd, struct nand_chip *chip, int page);
    int (*read_oob_raw)(struct mtd_device *mtd, struct nand_chip *chip, int page);
    int (*read_oob)(struct mtd_device *mtd, struct nand_chip *chip, int page);
    int (*write_oob)(struct mtd_device *mtd, struct nand_chip *chip, int page);
};

struct nand_buffers {
    u8 *ecc_calc;
    u8 *ecc_code;
    u8 *data_buf;
};

struct nand_bbt_descr {
    int options;
    int pages[8];
    int pattern_offset;
    int version_offset;
    u8 versions[8];
    int pattern_len;
    int max_blocks;
    int reserved_code;
    const u8 *pattern;
};

struct nand_chip {
    void *read_reg;
    void *write_reg;

    u8 (*read_byte)(struct mtd_device *mtd);
    u16 (*read_word)(struct mtd_device *mtd);
    void (*write_byte)(struct mtd_device *mtd, u8 byte);
    void (*write_buf)(struct mtd_device *mtd, const u8 *buf, int len);
    void (*read_buf)(struct mtd_device *mtd, u8 *buf, int len);
    void (*select_chip)(struct mtd_device *mtd, int chip);
    int (*block_bad)(struct mtd_device *mtd, loff_t ofs, int getchip);
    int (*block_markbad)(struct mtd_device *mtd, loff_t ofs);
    void (*cmd_ctrl)(struct mtd_device *mtd, int dat, unsigned int ctrl);
    int (*decode_geometry)(struct mtd_device *mtd, const u8 *id_data);
    int (*ready)(struct mtd_device *mtd);
    void (*cmdfunc)(struct mtd_device *mtd, unsigned command, int column, int page_addr);
    int (*waitfunc)(struct mtd_device *mtd, struct nand_chip *chip);
    int (*erase)(struct mtd_device *mtd, int page);
    int (*scan_bbt)(struct mtd_device *mtd);
    int (*error_status)(struct mtd_device *mtd, struct nand_chip *chip, int state, int status, int page);
    int (*write_page)(struct mtd_device *mtd, struct nand_chip *chip, u32 offset, int data_len,
                      const u8 *buf, int oob_required, int page, int raw);
    int (*set_features)(struct mtd_device *mtd, struct nand_chip *chip, int feature_addr, u8 *subfeature_para);
    int (*get_features)(struct mtd_device *mtd, struct nand_chip *chip, int feature_addr, u8 *subfeature_para);
    int (*setup_read_retry)(struct mtd_device *mtd, int retry_mode);

    int command_delay_us;
    unsigned int options;
    unsigned int bbt_options;
    int page_shift;
    int block_shift;
    int bbt_block_shift;
    int chip_shift;
    int chip_count;
    u64 chip_size;
    int page_mask;
    int cached_page;
    unsigned int cached_page_bitflips;
    int subpage_size;
    u8 bits_per_cell;
    u16 required_ecc_strength;
    u16 required_ecc_step;
    int default_timing_mode;
    int bad_marker_pos;
    int bad_marker_min_bits;
    int onfi_version;
    int jedec_version;
    u8 param_page[512];
    int read_retry_count;
    int state;
    u8 *oob_buf;
    struct nand_controller *controller;
    struct nand_ecc_ctrl ecc;
    struct nand_buffers *buffers;
    struct nand_controller own_controller;
    u8 *bbt;
    struct nand_bbt_descr *main_bbt_descr;
    struct nand_bbt_descr *mirror_bbt_descr;
    struct nand_bbt_descr *marker_descr;
    void *priv;
};

struct nand_flash_id_entry {
    const char *name;
    u8 id[8];  // full-ID rows: the ID bytes; generic rows: the device ID in id[1]
    unsigned int pagesize;
    unsigned int chipsize;
    unsigned int erasesize;
    unsigned int options;
    u16 id_len;
    u16 oobsize;
    u16 ecc_strength;
    u16 ecc_step;
    int onfi_timing_mode_default;
};

struct nand_manuf_entry {
    int id;
    const char *name;
};

#define NAND_MFR_TOSHIBA 0x98
#define NAND_MFR_SAMSUNG 0xec
#define NAND_MFR_FUJITSU 0x04
#define NAND_MFR_NATIONAL 0x8f
#define NAND_MFR_RENESAS 0x07
#define NAND_MFR_STMICRO 0x20
#define NAND_MFR_HYNIX 0xad
#define NAND_MFR_MICRON 0x2c
#define NAND_MFR_AMD 0x01
#define NAND_MFR_MACRONIX 0xc2
#define NAND_MFR_EON 0x92
#define NAND_MFR_SANDISK 0x45
#define NAND_MFR_INTEL 0x89
#define NAND_MFR_ATO 0x9b

static inline struct nand_chip *mtd_to_nand(struct mtd_device *mtd)
{
    return static_cast<struct nand_chip *>(mtd->priv);
}

/* One ONFI asynchronous SDR timing mode, in picoseconds. */
struct nand_sdr_timings {
    u32 tALH_min;
    u32 tADL_min;
    u32 tALS_min;
    u32 tAR_min;
    u32 tCEA_max;
    u32 tCEH_min;
    u32 tCH_min;
    u32 tCHZ_max;
    u32 tCLH_min;
    u32 tCLR_min;
    u32 tCLS_min;
    u32 tCOH_min;
    u32 tCS_min;
    u32 tDH_min;
    u32 tDS_min;
    u32 tFEAT_max;
    u32 tIR_min;
    u32 tITC_max;
    u32 tRC_min;
    u32 tREA_max;
    u32 tREH_min;
    u32 tRHOH_min;
    u32 tRHW_min;
    u32 tRHZ_max;
    u32 tRLOH_min;
    u32 tRP_min;
    u32 tRR_min;
    u64 tRST_max;
    u32 tWB_max;
    u32 tWC_min;
    u32 tWH_min;
    u32 tWHR_min;
    u32 tWP_min;
    u32 tWW_min;
};

__BEGIN_C
const struct nand_sdr_timings *onfi_async_timing_mode_to_sdr_timings(int mode);
extern struct nand_flash_id_entry nand_flash_ids[];
extern struct nand_manuf_entry nand_manuf_ids[];

int nand_scan(struct mtd_device *mtd, int maxchips);
int nand_scan_ident(struct mtd_device *mtd, int maxchips, struct nand_flash_id_entry *table);
int nand_scan_tail(struct mtd_device *mtd);
void nand_set_defaults(struct nand_chip *chip, int busw);
void nand_release(struct mtd_device *mtd);
void nand_wait_ready(struct mtd_device *mtd);
int nand_erase_nand(struct mtd_device *mtd, struct erase_info *instr, int allowbbt);
int nand_lock(struct mtd_device *mtd, loff_t ofs, u64 len);
int nand_unlock(struct mtd_device *mtd, loff_t ofs, u64 len);
int nand_default_bbt(struct mtd_device *mtd);
int nand_scan_bbt(struct mtd_device *mtd, struct nand_bbt_descr *bd);
int nand_isbad_bbt(struct mtd_device *mtd, loff_t offs, int allowbbt);
int nand_isreserved_bbt(struct mtd_device *mtd, loff_t offs);
int nand_markbad_bbt(struct mtd_device *mtd, loff_t offs);
int __nand_calculate_ecc(const u8 *dat, unsigned int eccsize, u8 *ecc_code);
int nand_calculate_ecc(struct mtd_device *mtd, const u8 *dat, u8 *ecc_code);
int __nand_correct_data(u8 *buf, u8 *read_ecc, u8 *calc_ecc, unsigned int eccsize);
int nand_correct_data(struct mtd_device *mtd, u8 *buf, u8 *read_ecc, u8 *calc_ecc);
__END_C
