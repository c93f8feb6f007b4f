/* UBIFS: the log-structured file system on one UBI volume. On-flash node
 * formats, keys, the per-mount record and the in-memory index tree. */
#pragma once

#include <vexlo/backing-dev.h>
#include <vexlo/fs.h>
#include <vexlo/hrtimer.h>
#include <vexlo/list.h>
#include <vexlo/mtd/ubi.h>
#include <vexlo/mutex.h>
#include <vexlo/random.h>
#include <vexlo/rbtree.h>
#include <vexlo/rwsem.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>
#include <vexlo/types.h>
#include <vexlo/wait.h>

/* ---- on-flash format (little-endian, byte-packed) ---- */

#define UBIFS_NODE_MAGIC 0x06101831u
#define UBIFS_SUPER_MAGIC 0x24051905
#define UBIFS_BLOCK_SIZE 4096
#define UBIFS_BLOCK_SHIFT 12
#define UBIFS_MAX_NLEN 255
#define UBIFS_MAX_INO_DATA UBIFS_BLOCK_SIZE
#define UBIFS_MIN_LEB_SZ 15360
#define UBIFS_MIN_LEB_CNT 17
#define UBIFS_MIN_LOG_LEBS 2
#define UBIFS_MIN_BUD_LEBS 3
#define UBIFS_MIN_LPT_LEBS 2
#define UBIFS_MIN_ORPH_LEBS 1
#define UBIFS_MIN_MAIN_LEBS 9
#define UBIFS_MIN_FANOUT 3
#define UBIFS_FORMAT_VERSION 4
#define UBIFS_RO_COMPAT_VERSION 0
#define UBIFS_ROOT_INO 1
#define UBIFS_SB_LNUM 0
#define UBIFS_MST_LNUM 1
#define UBIFS_LOG_LNUM 3
#define UBIFS_SK_LEN 8
#define UBIFS_MAX_KEY_LEN 16
#define UBIFS_S_KEY_BLOCK_BITS 29
#define UBIFS_S_KEY_BLOCK_MASK 0x1FFFFFFFu
#define UBIFS_S_KEY_HASH_MASK UBIFS_S_KEY_BLOCK_MASK
#define UBIFS_KEY_TYPE_SHIFT 29

enum {
    UBIFS_INO_NODE, UBIFS_DATA_NODE, UBIFS_DENT_NODE, UBIFS_XENT_NODE, UBIFS_TRUN_NODE,
    UBIFS_PAD_NODE, UBIFS_SB_NODE, UBIFS_MST_NODE, UBIFS_REF_NODE, UBIFS_IDX_NODE,
    UBIFS_CS_NODE, UBIFS_ORPH_NODE, UBIFS_NODE_TYPES_CNT,
};
enum { UBIFS_NO_NODE_GROUP, UBIFS_IN_NODE_GROUP, UBIFS_LAST_OF_NODE_GROUP };
enum { UBIFS_INO_KEY, UBIFS_DATA_KEY, UBIFS_DENT_KEY, UBIFS_XENT_KEY, UBIFS_TRUN_KEY, UBIFS_INVALID_KEY };
enum { UBIFS_COMPR_NONE, UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB, UBIFS_COMPR_TYPES_CNT };
enum { UBIFS_ITYPE_REG, UBIFS_ITYPE_DIR, UBIFS_ITYPE_LNK, UBIFS_ITYPE_BLK, UBIFS_ITYPE_CHR,
       UBIFS_ITYPE_FIFO, UBIFS_ITYPE_SOCK, UBIFS_ITYPES_CNT };
enum { UBIFS_KEY_HASH_R5, UBIFS_KEY_HASH_TEST };
enum { UBIFS_SIMPLE_KEY_FMT };

/* inode flags */
#define UBIFS_COMPR_FL 0x01
#define UBIFS_SYNC_FL 0x02
#define UBIFS_IMMUTABLE_FL 0x04
#define UBIFS_APPEND_FL 0x08
#define UBIFS_DIRSYNC_FL 0x10
#define UBIFS_XATTR_FL 0x20
/* superblock flags */
#define UBIFS_FLG_BIGLPT 0x02
#define UBIFS_FLG_SPACE_FIXUP 0x04
/* master flags */
#define UBIFS_MST_DIRTY 1
#define UBIFS_MST_NO_ORPHS 2
#define UBIFS_MST_RCVRY 4

#define UBIFS_PADDING_BYTE 0xCE

struct __attribute__((packed)) ubifs_ch {
    u32 magic;
    u32 crc;
    u64 sqnum;
    u32 len;
    u8 node_type;
    u8 group_type;
    u8 padding[2];
};
static_assert(sizeof(struct ubifs_ch) == 24);

struct __attribute__((packed)) ubifs_ino_node {
    struct ubifs_ch ch;
    u8 key[UBIFS_MAX_KEY_LEN];
    u64 creat_sqnum;
    u64 size;
    u64 atime_sec;
    u64 ctime_sec;
    u64 mtime_sec;
    u32 atime_nsec;
    u32 ctime_nsec;
    u32 mtime_nsec;
    u32 nlink;
    u32 uid;
    u32 gid;
    u32 mode;
    u32 flags;
    u32 data_len;
    u32 xattr_cnt;
    u32 xattr_size;
    u8 padding1[4];
    u32 xattr_names;
    u16 compr_type;
    u8 padding2[26];
    u8 data[];
};
static_assert(sizeof(struct ubifs_ino_node) == 160);
static_assert(__builtin_offsetof(struct ubifs_ino_node, nlink) == 92);
static_assert(__builtin_offsetof(struct ubifs_ino_node, compr_type) == 132);

struct __attribute__((packed)) ubifs_data_node {
    struct ubifs_ch ch;
    u8 key[UBIFS_MAX_KEY_LEN];
    u32 size;
    u16 compr_type;
    u8 padding[2];
    u8 data[];
};
static_assert(sizeof(struct ubifs_data_node) == 48);

struct __attribute__((packed)) ubifs_dent_node {
    struct ubifs_ch ch;
    u8 key[UBIFS_MAX_KEY_LEN];
    u64 inum;
    u8 padding1;
    u8 type;
    u16 nlen;
    u8 padding2[4];
    u8 name[];
};
static_assert(sizeof(struct ubifs_dent_node) == 56);

struct __attribute__((packed)) ubifs_trun_node {
    struct ubifs_ch ch;
    u32 inum;
    u8 padding[12];
    u64 old_size;
    u64 new_size;
};
static_assert(sizeof(struct ubifs_trun_node) == 56);

struct __attribute__((packed)) ubifs_pad_node {
    struct ubifs_ch ch;
    u32 pad_len;
};
static_assert(sizeof(struct ubifs_pad_node) == 28);

struct __attribute__((packed)) ubifs_sb_node {
    struct ubifs_ch ch;
    u8 padding[2];
    u8 key_hash;
    u8 key_fmt;
    u32 flags;
    u32 min_io_size;
    u32 leb_size;
    u32 leb_cnt;
    u32 max_leb_cnt;
    u64 max_bud_bytes;
    u32 log_lebs;
    u32 lpt_lebs;
    u32 orph_lebs;
    u32 jhead_cnt;
    u32 fanout;
    u32 lsave_cnt;
    u32 fmt_version;
    u16 default_compr;
    u8 padding1[2];
    u32 rp_uid;
    u32 rp_gid;
    u64 rp_size;
    u32 time_gran;
    u8 uuid[16];
    u32 ro_compat_version;
    u8 padding2[3968];
};
static_assert(sizeof(struct ubifs_sb_node) == 4096);
static_assert(__builtin_offsetof(struct ubifs_sb_node, time_gran) == 104);
static_assert(__builtin_offsetof(struct ubifs_sb_node, ro_compat_version) == 124);

struct __attribute__((packed)) ubifs_mst_node {
    struct ubifs_ch ch;
    u64 highest_inum;
    u64 cmt_no;
    u32 flags;
    u32 log_lnum;
    u32 root_lnum;
    u32 root_offs;
    u32 root_len;
    u32 gc_lnum;
    u32 ihead_lnum;
    u32 ihead_offs;
    u64 index_size;
    u64 total_free;
    u64 total_dirty;
    u64 total_used;
    u64 total_dead;
    u64 total_dark;
    u32 lpt_lnum;
    u32 lpt_offs;
    u32 nhead_lnum;
    u32 nhead_offs;
    u32 ltab_lnum;
    u32 ltab_offs;
    u32 lsave_lnum;
    u32 lsave_offs;
    u32 lscan_lnum;
    u32 empty_lebs;
    u32 idx_lebs;
    u32 leb_cnt;
    u8 padding[344];
};
static_assert(sizeof(struct ubifs_mst_node) == 512);
static_assert(__builtin_offsetof(struct ubifs_mst_node, lpt_lnum) == 120);
static_assert(__builtin_offsetof(struct ubifs_mst_node, leb_cnt) == 164);

struct __attribute__((packed)) ubifs_ref_node {
    struct ubifs_ch ch;
    u32 lnum;
    u32 offs;
    u32 jhead;
    u8 padding[28];
};
static_assert(sizeof(struct ubifs_ref_node) == 64);

struct __attribute__((packed)) ubifs_branch {
    u32 lnum;
    u32 offs;
    u32 len;
    u8 key[];
};
static_assert(sizeof(struct ubifs_branch) == 12);

struct __attribute__((packed)) ubifs_idx_node {
    struct ubifs_ch ch;
    u16 child_cnt;
    u16 level;
    u8 branches[];
};
static_assert(sizeof(struct ubifs_idx_node) == 28);

struct __attribute__((packed)) ubifs_cs_node {
    struct ubifs_ch ch;
    u64 cmt_no;
};
static_assert(sizeof(struct ubifs_cs_node) == 32);

struct __attribute__((packed)) ubifs_orph_node {
    struct ubifs_ch ch;
    u64 cmt_no;
    u64 inos[];
};
static_assert(sizeof(struct ubifs_orph_node) == 32);

#define UBIFS_CH_SZ 24
#define UBIFS_INO_NODE_SZ 160
#define UBIFS_DATA_NODE_SZ 48
#define UBIFS_DENT_NODE_SZ 56
#define UBIFS_TRUN_NODE_SZ 56
#define UBIFS_PAD_NODE_SZ 28
#define UBIFS_SB_NODE_SZ 4096
#define UBIFS_MST_NODE_SZ 512
#define UBIFS_REF_NODE_SZ 64
#define UBIFS_IDX_NODE_SZ 28
#define UBIFS_CS_NODE_SZ 32
#define UBIFS_ORPH_NODE_SZ 32
#define UBIFS_BRANCH_SZ 12
#define UBIFS_MAX_DATA_NODE_SZ (UBIFS_DATA_NODE_SZ + UBIFS_BLOCK_SIZE)
#define UBIFS_MAX_INO_NODE_SZ (UBIFS_INO_NODE_SZ + UBIFS_MAX_INO_DATA)
#define UBIFS_MAX_DENT_NODE_SZ (UBIFS_DENT_NODE_SZ + UBIFS_MAX_NLEN + 1)
#define UBIFS_MAX_NODE_SZ UBIFS_MAX_INO_NODE_SZ

/* ---- keys (simple format: inode number, then type and value) ---- */

union ubifs_key {
    u32 u32[2];
};

/* ---- in-memory index tree ---- */

struct ubifs_znode;
struct ubifs_zbranch {
    union ubifs_key key;
    union {
        struct ubifs_znode *znode; /* index levels: the child once loaded */
        void *leaf;                /* leaf level: unused here */
    };
    int lnum;
    int offs;
    int len;
};

/* Bits of ubifs_znode.flags. */
enum { ZNODE_DIRTY, ZNODE_COW, ZNODE_OBSOLETE };

struct ubifs_znode {
    struct ubifs_znode *parent; /* none for the root */
    struct ubifs_znode *cnext;  /* next in the commit list while a commit runs */
    unsigned long flags;
    int iip;                    /* index in the parent */
    int level;
    int child_cnt;
    int key_changed;            /* slot 0 was inserted or its key lowered */
    int lnum, offs, len;        /* where the running commit writes it */
    u32 last_used;              /* seconds stamp of the last lookup through it */
    struct ubifs_zbranch zbranch[];
};

/* The place of an index node of the last committed index that the tree no
 * longer reaches: its space must not be reused before the next commit. */
struct ubifs_old_idx {
    struct rb_node rb;
    int lnum;
    int offs;
};

/* The free and dirty space of one LPT LEB. */
struct ubifs_lpt_lprops {
    int free;
    int dirty;
    unsigned tgc : 1, cmt : 1;
};

/* Overall space statistics of the main area. Used, dead and dark space
 * count non-index LEBs only. */
struct ubifs_lp_stats {
    int empty_lebs;
    int taken_empty_lebs;
    int idx_lebs;
    long long total_free;
    long long total_dirty;
    long long total_used;
    long long total_dead;
    long long total_dark;
};

struct ubifs_lprops;

/* A bounded max-heap of LEB property records. */
#define LPT_HEAP_SZ 256
#define LPROPS_HEAP_CNT 3
struct ubifs_lpt_heap {
    struct ubifs_lprops **entries;
    int count;
    int capacity;
};

/* The dirty index LEBs saved at commit start: records while sorting,
 * then LEB numbers, dirtiest last. */
union ubifs_dirty_idx_ent {
    struct ubifs_lprops *lp;
    long lnum;
};
struct ubifs_dirty_idx {
    union ubifs_dirty_idx_ent *entries;
    int count;
    int capacity;
};

/* Sums over the main area's LEB properties, for checking the master
 * node's statistics against the LPT. */
struct ubifs_lpt_totals {
    long long free, dirty, used;
    int empty_lebs, idx_lebs, lebs;
};

/* ---- scanning ---- */

enum { SCAN_EMPTY_SPACE = 0, SCAN_NODE = -1, SCAN_GARBAGE = -2, SCAN_BAD_PAD_NODE = -3, SCAN_CORRUPT_NODE = -4 };

/* One node found by a scan; node points into the scan buffer. */
struct ubifs_scan_node {
    struct list_head list;
    union ubifs_key key;
    u64 sqnum;
    int type;
    int offs;
    int len;
    void *node;
};

/* The nodes of one scanned LEB, in flash order. */
struct ubifs_scan_leb {
    int lnum;
    int nodes_cnt;
    struct list_head nodes;
    int endpt;
    void *buf;
};

/* ---- write-buffers and journal heads ---- */

struct ubifs_info;

/* Collects the small nodes of one journal head until a whole write unit
 * can go to the flash. Writers hold io_mutex; readers that do not hold it
 * see positions, lengths, contents and the inode list under state_lock. */
struct ubifs_wbuf {
    struct ubifs_info *c;
    void *buf;
    int lnum;      /* -1 while not positioned */
    int offs;      /* flash offset of buf, a multiple of min_io_size */
    int avail_len; /* free bytes in the current write unit */
    int used_len;  /* bytes of buf in use, a multiple of 8 */
    int unit_len;  /* avail_len + used_len */
    int jhead;
    int (*on_flush)(struct ubifs_info *c, int lnum, int free, int pad);
    struct mutex io_mutex;
    spinlock_t state_lock;
    s64 timeout_min, timeout_slack; /* nanoseconds */
    struct hrtimer flush_timer;
    unsigned timer_disabled : 1;
    int flush_due; /* set from timer context */
    int ino_count;
    ino_t *ino_list;
};

enum { GCHD, BASEHD, DATAHD };

struct ubifs_jhead {
    struct ubifs_wbuf wbuf;
    struct list_head buds_list;
    unsigned grouped : 1;
};

/* ---- the log ---- */

/* A LEB the journal writes into, from start on. */
struct ubifs_bud {
    int lnum;
    int start;
    int jhead;
    struct list_head list;
    struct rb_node rb;
};

/* Commit states. */
enum { CS_RESTING, CS_BG_REQUESTED, CS_REQUIRED, CS_BG_RUNNING,
       CS_RUNNING_REQUIRED, CS_BROKEN };

/* ---- orphans ---- */

/* An inode whose last link is gone while it is still in use. */
struct ubifs_orphan {
    struct rb_node rb;
    struct list_head list;     /* all orphans, in order of addition */
    struct list_head new_list; /* added since the last commit start */
    struct ubifs_orphan *cnext;
    struct ubifs_orphan *dnext;
    ino_t inum;
    unsigned fresh : 1, committing : 1, dead : 1;
};

/* ---- budgeting ---- */

/* What one operation is about to change; budgeting fills the growths. */
struct ubifs_budget_req {
    unsigned int no_writeback : 1;
    unsigned int recompute : 1;
    unsigned int new_page : 1;
    unsigned int dirtied_page : 1;
    unsigned int new_dent : 1;
    unsigned int mod_dent : 1;
    unsigned int new_ino : 1;
    unsigned int new_ino_d : 13;
    unsigned int dirtied_ino : 4;
    unsigned int dirtied_ino_d : 15;
    int idx_growth;
    int data_growth;
    int dd_growth;
};

/* The budgeting state of a mount, under space_lock. */
struct ubifs_budget_info {
    long long budg_idx_growth;
    long long budg_data_growth;
    long long budg_dd_growth;
    long long uncommitted_idx;
    unsigned long long old_idx_sz;
    int min_idx_lebs;
    unsigned int nospace : 1;
    unsigned int nospace_rp : 1;
    int page_budget;
    int inode_budget;
    int dent_budget;
};

/* ---- debugging switches and power-cut emulation ---- */

struct ubifs_debug_info {
    unsigned int chk_gen : 1, chk_index : 1, chk_orph : 1, chk_lprops : 1, chk_fs : 1, tst_rcvry : 1;
    int pc_happened;
    int pc_delay; /* 0 none, 1 by time, 2 by count */
    unsigned long pc_timeout;
    unsigned int pc_cnt, pc_cnt_max;
    /* A test may give the emulation a random stream of its own, so that
     * where the power goes does not hang on how the kernel's shared
     * stream was drawn before. */
    bool pc_rnd_own;
    struct rnd_state pc_rnd;
    int new_ihead_lnum, new_ihead_offs; /* index head the commit layout predicts */
    /* root of the index as of the last commit, for the old-index check */
    struct ubifs_zbranch old_zroot;
    int old_zroot_level;
    unsigned long long old_zroot_sqnum;
    char dfs_dir_name[10];
    struct dentry *dfs_dir;
    struct dfs_handle *dfs_handle;
    /* LPT space self-check: what a layout and its writing used */
    long long chk_lpt_sz, chk_lpt_sz2, chk_lpt_wastage;
    int chk_lpt_lebs, new_nhead_offs;
    /* space before a remount, compared after it */
    struct ubifs_lp_stats saved_lst;
    struct ubifs_budget_info saved_bi;
    long long saved_free;
    int saved_idx_gc_cnt;
};

struct ubifs_global_debug_info {
    unsigned int chk_gen : 1, chk_index : 1, chk_orph : 1, chk_lprops : 1, chk_fs : 1, tst_rcvry : 1;
};

/* ---- the mounted file system ---- */

/* Most data nodes one bulk read gathers, and most pages it fills. */
#define UBIFS_MAX_BULK_READ 32

/* One bulk read: from the data node of key on, the branches of the data
 * nodes of one file that lie back to back in one LEB, read with one flash
 * read into buf. */
struct bu_info {
    union ubifs_key key;
    struct ubifs_zbranch branches[UBIFS_MAX_BULK_READ];
    void *buf;
    int buf_len;
    int gc_seq_seen; /* gc_sequence when the branches were gathered */
    int zbr_cnt;
    int block_cnt;   /* blocks covered from key on, holes included */
    int at_end;      /* no further data node of the file follows */
};

struct ubifs_info {
    struct super_block *vfs_sb;
    struct ubi_volume_desc *ubi;
    struct ubi_volume_info vi;
    struct ubi_device_info di;
    struct list_head infos_link; /* on ubifs_infos, under ubifs_infos_lock */
    unsigned int shrink_run;     /* the last shrinker pass that visited this mount */
    struct mutex umount_mutex;   /* held by unmount; the shrinker only tries it */

    /* geometry */
    int leb_size, leb_start, half_leb_size, leb_cnt, max_leb_cnt, old_leb_cnt;
    int min_io_size, min_io_shift, max_write_size, max_write_shift;
    int log_lebs, lpt_lebs, orph_lebs, main_lebs, main_first;
    int log_last, lpt_first, lpt_last, orph_first, orph_last;
    long long log_bytes, main_bytes, max_bud_bytes;
    int max_bud_cnt;
    int jhead_cnt, fanout, lsave_cnt, key_len;
    int fmt_version, ro_compat_version;
    int key_hash_type, key_fmt;
    u32 (*key_hash)(const char *str, int len);
    int default_compr;
    struct backing_dev_info bdi; /* write-back of this mount's dirty pages and inodes */
    unsigned bdi_ready : 1;
    long long rp_size;
    u32 rp_uid, rp_gid;
    u8 uuid[16];
    int node_len_ranges[UBIFS_NODE_TYPES_CNT][2];
    int max_znode_sz, min_idx_node_sz, max_idx_node_sz;

    /* flags */
    unsigned ro_medium : 1, ro_mounted : 1, ro_error : 1, space_fixup : 1, no_chk_data_crc : 1,
        is_mounting : 1, is_remounting_rw : 1, is_probing : 1, big_lpt : 1, rw_incompat : 1,
        need_recovery : 1, bulk_read : 1;
    int mount_opts_compr; /* -1 when "compr=" was not given */
    int unmount_mode, bulk_read_opt, chk_data_crc_opt;

    /* master node */
    struct ubifs_mst_node *mst_node;
    int mst_offs;
    u64 highest_inum;
    u64 cmt_no;
    u64 max_sqnum;
    int lhead_lnum, ihead_lnum, ihead_offs, lscan_lnum;
    int lpt_lnum, lpt_offs, nhead_lnum, nhead_offs, ltab_lnum, ltab_offs, lsave_lnum, lsave_offs;
    int dark_wm, dead_wm;
    u64 last_sqnum;
    spinlock_t counter_lock;
    int gc_lnum;
    long long bi_idx_size; /* bytes of index on flash */
    struct ubifs_lp_stats lp_stats; /* under space_lock */

    /* LEB-properties tree */
    int lpt_hght, pnode_cnt, nnode_cnt, space_bits, lpt_lnum_bits, lpt_offs_bits, lpt_spc_bits, pcnt_bits,
        lnum_bits, pnode_sz, nnode_sz, ltab_sz, lsave_sz;
    long long lpt_sz;
    struct ubifs_lpt_lprops *ltab;

    /* index */
    struct mutex tnc_mutex;
    struct ubifs_zbranch zroot;
    long clean_zn_cnt, dirty_zn_cnt;
    struct rb_root old_idx;
    int *bottom_up_buf;
    long long calc_idx_sz;

    /* index commit */
    struct ubifs_znode *cmt_list; /* circular through cnext while a commit runs */
    struct ubifs_znode *cmt_next; /* first znode not yet laid out or written */
    int *gap_leb_list;            /* LEBs whose gaps were filled, ended by -1 */
    int *new_idx_lebs;
    int new_idx_leb_cnt, new_idx_leb_next;
    void *index_leb_buf; /* one LEB, read-write mounts */
    int idx_leb_len;
    void *commit_buf;
    unsigned replaying : 1;
    struct rb_root size_tree; /* inode sizes the replay saw, while recovering */
    void *recovered_master;        /* read-only recovery: the master node still to write */
    struct list_head unclean_lebs; /* read-only recovery: LEBs repaired in memory only */
    u64 commit_start_sqnum;        /* the replayed log's commit-start node */

    void *sbuf; /* a node buffer of one LEB, under tnc_mutex when used by the tree */

    /* budgeting and space statistics */
    spinlock_t space_lock;
    struct ubifs_budget_info budg;
    struct rw_semaphore commit_sem;
    int idx_leb_size, leb_overhead;
    int freeable_cnt, categorized_cnt, idx_gc_cnt;
    long dirty_pg_cnt; /* dirty pages holding a page budget, changed atomically */
    long long report_rp_size;
    u64 statfs_blocks;

    /* log, buds and commit state */
    int log_head_lnum, log_head_offs, log_tail_lnum;
    struct mutex log_mutex;
    int log_reserve_bytes;
    struct rb_root buds;
    long long bud_bytes, commit_bud_bytes, bg_bud_bytes;
    spinlock_t buds_lock;
    struct list_head old_buds;
    int ref_node_alsz;
    int commit_state;
    spinlock_t commit_state_lock;
    wait_queue_head_t cmt_wq; /* tasks waiting for a running commit */

    /* orphans */
    struct rb_root orphan_tree;
    struct list_head orphan_list, orphan_new;
    struct ubifs_orphan *orphan_cnext, *orphan_dnext;
    spinlock_t orphan_lock;
    void *orphan_buf;
    int new_orphans, committing_orphans, total_orphans, orphan_limit;
    int orphan_head_lnum, orphan_head_offs;
    int no_orphans;

    struct ubifs_debug_info *dbg;

    /* journal heads and their write-buffers */
    struct ubifs_jhead *jheads;
    int wbufs_need_sync;
    struct task_struct *bg_thread;
    int bg_thread_wanted;

    /* LEB properties of the main area, held in the LEB-properties tree and
     * read from flash as lookups pass, under lp_mutex; the loaded records
     * are sorted into categories: three heaps (dirty, dirty index, free)
     * and four lists */
    struct ubifs_nnode *lpt_root_node;
    void *lpt_node_buf;                       /* one pnode or nnode */
    void *lpt_leb_buf;                        /* one LEB, set when writing */
    struct ubifs_lpt_lprops *ltab_commit_copy; /* set when writing */
    int *lsave;                               /* big model, set when writing */
    int lpt_dirty_flags;                      /* LTAB_DIRTY, LSAVE_DIRTY */
    int lpt_free_check_due;
    int dirty_pn_cnt, dirty_nn_cnt;
    struct ubifs_cnode *lpt_commit_list;
    struct mutex lp_mutex;
    int pnodes_in_memory;
    struct ubifs_lpt_heap lpt_heaps[LPROPS_HEAP_CNT];
    struct list_head uncat_list, empty_list, freeable_list, frdi_idx_list;
    struct ubifs_dirty_idx dirty_idx_lnums; /* saved at index commit start */

    /* garbage collection */
    struct list_head idx_gc_list;
    int last_gced_lnum;
    int gc_sequence; /* advanced by GC after each LEB it empties */
    void *leb_buf; /* one LEB, under the GC head's write-buffer mutex */

    /* journal reservations */
    struct mutex write_reserve_mutex;
    void *write_reserve_buf;
    int jnl_ready; /* heads and buffers set up for writing */

    /* bulk read: the shared record and buffer, under bu_mutex */
    struct mutex bu_mutex;
    struct bu_info bu;
    void *bu_buf;
    int max_bu_buf_len;
};

#define LPROPS_NC static_cast<int>(0x80000001)
#define LPROPS_CAT_MASK 15
#define LPROPS_TAKEN 0x10
#define LPROPS_INDEX 0x20
enum { LPROPS_UNCAT, LPROPS_DIRTY, LPROPS_DIRTY_IDX, LPROPS_FREE, LPROPS_EMPTY, LPROPS_FREEABLE,
       LPROPS_FRDI_IDX };
#define MIN_WRITE_SZ 56

/* The space of one main-area LEB: free bytes at its end, dirty bytes
 * (obsolete nodes and padding) and its flags (category in the low bits).
 * A record in a list category is linked through list, one in a heap
 * category knows its heap position. */
struct ubifs_lprops {
    int free;
    int dirty;
    int flags;
    int lnum;
    union {
        struct list_head list;
        int hpos;
    };
};

/* The LEB-properties tree in memory: nnodes with four branches over
 * pnodes with four records. A node's flags hold the bits below. */
enum { CNODE_DIRTY = 0, CNODE_OBSOLETE = 1, CNODE_COW = 2 };
enum { LTAB_DIRTY = 1, LSAVE_DIRTY = 2 };
#define UBIFS_LPT_FANOUT 4
#define UBIFS_LPT_FANOUT_SHIFT 2
enum { UBIFS_LPT_PNODE, UBIFS_LPT_NNODE, UBIFS_LPT_LTAB, UBIFS_LPT_LSAVE, UBIFS_LPT_NOT_A_NODE = 15 };

struct ubifs_nnode;
struct ubifs_cnode {
    struct ubifs_nnode *parent;
    struct ubifs_cnode *cnext;
    unsigned long flags;
    int iip;
    int level;
    int num;
};

struct ubifs_pnode {
    struct ubifs_nnode *parent;
    struct ubifs_cnode *cnext;
    unsigned long flags;
    int iip;
    int level;
    int num;
    struct ubifs_lprops lprops[UBIFS_LPT_FANOUT];
};

struct ubifs_nbranch {
    int lnum; /* 0: never written, a subtree of empty LEBs */
    int offs;
    union {
        struct ubifs_nnode *nnode;
        struct ubifs_pnode *pnode;
        struct ubifs_cnode *cnode;
    };
};

struct ubifs_nnode {
    struct ubifs_nnode *parent;
    struct ubifs_cnode *cnext;
    unsigned long flags;
    int iip;
    int level;
    int num;
    struct ubifs_nbranch nbranch[UBIFS_LPT_FANOUT];
};

/* An index LEB garbage-collected since the last commit. */
struct ubifs_gced_idx_leb {
    struct list_head list;
    int lnum;
    int unmap;
};

/* Results of collecting one LEB. */
enum { LEB_FREED, LEB_FREED_IDX, LEB_RETAINED };

/* What a scan of the LEB properties asks of the scanner. */
enum { LPT_SCAN_CONTINUE = 0, LPT_SCAN_ADD = 1, LPT_SCAN_STOP = 2 };
typedef int (*ubifs_lpt_scan_callback)(struct ubifs_info *c, const struct ubifs_lprops *lprops, int in_tree,
                                       void *data);

/* ---- messages ---- */

#define ubifs_msg(c, fmt, ...) \
    printk(KERN_NOTICE "UBIFS (ubi%d:%d): " fmt "\n", (c)->vi.ubi_num, (c)->vi.vol_id, ##__VA_ARGS__)
#define ubifs_err(c, fmt, ...)                                                                          \
    printk(KERN_ERR "UBIFS error (ubi%d:%d pid %d): %s: " fmt "\n", (c)->vi.ubi_num, (c)->vi.vol_id, \
           current->pid, __func__, ##__VA_ARGS__)
#define ubifs_warn(c, fmt, ...)                                                                           \
    printk(KERN_WARNING "UBIFS warning (ubi%d:%d pid %d): %s: " fmt "\n", (c)->vi.ubi_num,            \
           (c)->vi.vol_id, current->pid, __func__, ##__VA_ARGS__)
#define ubifs_assert(expr)                                                                           \
    do {                                                                                             \
        if (unlikely(!(expr))) {                                                                     \
            printk(KERN_CRIT "UBIFS assert failed in %s at %u (pid %d)\n", __func__, __LINE__,       \
                   current->pid);                                                                    \
            dump_stack();                                                                            \
        }                                                                                            \
    } while (0)

/* ---- the inode ---- */

struct ubifs_inode {
    struct inode vfs_inode;
    u64 creat_sqnum;
    unsigned int xattr_size, xattr_cnt, xattr_names;
    unsigned int flags;
    int compr_type;
    loff_t synced_i_size, ui_size;
    struct mutex ui_mutex;
    spinlock_t synced_size_lock; /* guards synced_i_size */
    int data_len;
    void *data; /* inline data: link target, device number or xattr value */
    u64 deletion_cmtno; /* commit number when the last link went */
    unsigned int dirty : 1;
    unsigned int xattr : 1; /* this inode holds an extended attribute's value */
    unsigned int bulk_read : 1; /* sequential reads are read in bulk */
    unsigned long last_page_read;
    unsigned long read_in_a_row; /* sequential page reads so far */
};

static inline struct ubifs_inode *ubifs_inode(const struct inode *inode)
{
    return container_of(const_cast<struct inode *>(inode), struct ubifs_inode, vfs_inode);
}

__BEGIN_C
/* io.cpp */
void ubifs_ro_mode(struct ubifs_info *c, int err);
[[nodiscard]] int ubifs_leb_read(const struct ubifs_info *c, int lnum, void *buf, int offs, int len,
                                 int even_ebadmsg);
[[nodiscard]] int ubifs_is_mapped(const struct ubifs_info *c, int lnum);
[[nodiscard]] int ubifs_check_node(const struct ubifs_info *c, const void *buf, int lnum, int offs,
                                   int quiet, int must_chk_crc);
[[nodiscard]] int ubifs_read_node(const struct ubifs_info *c, void *buf, int type, int len, int lnum,
                                  int offs);
void ubifs_init_node_ranges(struct ubifs_info *c);
[[nodiscard]] int ubifs_leb_write(struct ubifs_info *c, int lnum, const void *buf, int offs, int len);
[[nodiscard]] int ubifs_leb_change(struct ubifs_info *c, int lnum, const void *buf, int len);
[[nodiscard]] int ubifs_leb_unmap(struct ubifs_info *c, int lnum);
[[nodiscard]] int ubifs_leb_map(struct ubifs_info *c, int lnum);
u64 next_sqnum(struct ubifs_info *c);
void ubifs_prepare_node(struct ubifs_info *c, void *node, int len, int pad);
void ubifs_prep_grp_node(struct ubifs_info *c, void *node, int len, int last);
void ubifs_pad(const struct ubifs_info *c, void *buf, int pad);
[[nodiscard]] int ubifs_write_node(struct ubifs_info *c, void *buf, int len, int lnum, int offs);
[[nodiscard]] int ubifs_read_node_wbuf(struct ubifs_wbuf *wbuf, void *buf, int type, int len, int lnum,
                                       int offs);
[[nodiscard]] int ubifs_wbuf_init(struct ubifs_info *c, struct ubifs_wbuf *wbuf);
void ubifs_wbuf_free(struct ubifs_wbuf *wbuf);
int ubifs_wbuf_seek_nolock(struct ubifs_wbuf *wbuf, int lnum, int offs);
[[nodiscard]] int ubifs_wbuf_write_nolock(struct ubifs_wbuf *wbuf, void *buf, int len);
[[nodiscard]] int ubifs_wbuf_sync_nolock(struct ubifs_wbuf *wbuf);
void ubifs_wbuf_add_ino_nolock(struct ubifs_wbuf *wbuf, ino_t inum);
int wbuf_has_ino(struct ubifs_wbuf *wbuf, ino_t inum);
[[nodiscard]] int ubifs_sync_wbufs_by_inode(struct ubifs_info *c, struct inode *inode);
[[nodiscard]] int ubifs_bg_wbufs_sync(struct ubifs_info *c);

/* log.cpp, commit.cpp, master.cpp */
[[nodiscard]] int ubifs_add_bud_to_log(struct ubifs_info *c, int jhead, int lnum, int offs);
void ubifs_add_bud(struct ubifs_info *c, struct ubifs_bud *bud);
struct ubifs_bud *ubifs_search_bud(struct ubifs_info *c, int lnum);
struct ubifs_wbuf *ubifs_get_wbuf(struct ubifs_info *c, int lnum);
[[nodiscard]] int ubifs_log_start_commit(struct ubifs_info *c, int *ltail_lnum);
[[nodiscard]] int ubifs_log_end_commit(struct ubifs_info *c, int ltail_lnum);
[[nodiscard]] int ubifs_log_post_commit(struct ubifs_info *c, int old_ltail_lnum);
[[nodiscard]] int ubifs_consolidate_log(struct ubifs_info *c);
void ubifs_log_init(struct ubifs_info *c);
void ubifs_free_buds(struct ubifs_info *c);
void ubifs_commit_required(struct ubifs_info *c);
void ubifs_request_bg_commit(struct ubifs_info *c);
[[nodiscard]] int ubifs_write_master(struct ubifs_info *c);
/* Self-check that bud_bytes is the sum over the heads' buds. */
[[nodiscard]] int dbg_check_bud_bytes(struct ubifs_info *c);

/* orphan.cpp */
[[nodiscard]] int ubifs_add_orphan(struct ubifs_info *c, ino_t inum);
void ubifs_delete_orphan(struct ubifs_info *c, ino_t inum);
int ubifs_orphan_start_commit(struct ubifs_info *c);
[[nodiscard]] int ubifs_orphan_end_commit(struct ubifs_info *c);
[[nodiscard]] int ubifs_mount_orphans(struct ubifs_info *c, int unclean, int read_only);
[[nodiscard]] int ubifs_clear_orphans(struct ubifs_info *c);
void ubifs_orphans_init(struct ubifs_info *c);
void ubifs_free_orphans(struct ubifs_info *c);
/* Self-check that every unlinked inode in the index is a known orphan;
 * the second is its per-leaf step. */
[[nodiscard]] int dbg_check_orphans(struct ubifs_info *c);
int dbg_orphan_check(struct ubifs_info *c, struct ubifs_zbranch *zbr, void *priv);

/* budget.cpp */
[[nodiscard]] int ubifs_budget_space(struct ubifs_info *c, struct ubifs_budget_req *req);
void ubifs_release_budget(struct ubifs_info *c, struct ubifs_budget_req *req);
void ubifs_release_dirty_inode_budget(struct ubifs_info *c, struct ubifs_inode *ui);
void ubifs_convert_page_budget(struct ubifs_info *c);
int ubifs_calc_min_idx_lebs(struct ubifs_info *c);
long long ubifs_calc_available(const struct ubifs_info *c, int min_idx_lebs);
long long ubifs_reported_space(const struct ubifs_info *c, long long free);
long long ubifs_get_free_space_nolock(struct ubifs_info *c);
long long ubifs_get_free_space(struct ubifs_info *c);

/* gc.cpp */
int ubifs_garbage_collect(struct ubifs_info *c, int anyway);
int ubifs_garbage_collect_leb(struct ubifs_info *c, struct ubifs_lprops *lp);
[[nodiscard]] int ubifs_gc_start_commit(struct ubifs_info *c);
[[nodiscard]] int ubifs_gc_end_commit(struct ubifs_info *c);
int ubifs_get_idx_gc_leb(struct ubifs_info *c);
void ubifs_destroy_idx_gc(struct ubifs_info *c);

/* commit.cpp */
int ubifs_run_commit(struct ubifs_info *c);
int ubifs_bg_commit(struct ubifs_info *c);
[[nodiscard]] int dbg_old_index_check_init(struct ubifs_info *c, const struct ubifs_zbranch *zroot);
[[nodiscard]] int dbg_check_old_index(struct ubifs_info *c, const struct ubifs_zbranch *zroot);
int ubifs_gc_should_commit(struct ubifs_info *c);

/* lprops.cpp */
int ubifs_categorize_lprops(const struct ubifs_info *c, const struct ubifs_lprops *lprops);
int ubifs_calc_dark(const struct ubifs_info *c, int spc);
void ubifs_add_to_cat(struct ubifs_info *c, struct ubifs_lprops *lprops, int cat);
void ubifs_remove_from_cat(struct ubifs_info *c, struct ubifs_lprops *lprops, int cat);
void ubifs_replace_cat(struct ubifs_info *c, struct ubifs_lprops *old_lprops, struct ubifs_lprops *new_lprops);
void ubifs_ensure_cat(struct ubifs_info *c, struct ubifs_lprops *lprops);
const struct ubifs_lprops *ubifs_change_lp(struct ubifs_info *c, const struct ubifs_lprops *lp, int free, int dirty,
                                           int flags, int idx_gc_cnt);
[[nodiscard]] int ubifs_change_one_lp(struct ubifs_info *c, int lnum, int free, int dirty, int flags_set,
                                      int flags_clean, int idx_gc_cnt);
[[nodiscard]] int ubifs_update_one_lp(struct ubifs_info *c, int lnum, int free, int dirty, int flags_set,
                                      int flags_clean);
[[nodiscard]] int ubifs_read_one_lp(struct ubifs_info *c, int lnum, struct ubifs_lprops *lp);
void ubifs_get_lp_stats(struct ubifs_info *c, struct ubifs_lp_stats *lst);
void ubifs_release_lprops(struct ubifs_info *c);
const struct ubifs_lprops *ubifs_fast_find_free(struct ubifs_info *c);
const struct ubifs_lprops *ubifs_fast_find_empty(struct ubifs_info *c);
const struct ubifs_lprops *ubifs_fast_find_freeable(struct ubifs_info *c);
const struct ubifs_lprops *ubifs_fast_find_frdi_idx(struct ubifs_info *c);
[[nodiscard]] int dbg_check_cats(struct ubifs_info *c);
void dbg_check_heap(struct ubifs_info *c, struct ubifs_lpt_heap *heap, int cat, int add_pos);
[[nodiscard]] int dbg_check_lprops(struct ubifs_info *c);
void ubifs_dump_heap(struct ubifs_info *c, struct ubifs_lpt_heap *heap, int cat);
void ubifs_dump_lprop(const struct ubifs_info *c, const struct ubifs_lprops *lp);
void ubifs_dump_lprops(struct ubifs_info *c);
void ubifs_lprops_stats_from_master(struct ubifs_info *c);

/* find.cpp */
[[nodiscard]] int ubifs_find_dirty_leb(struct ubifs_info *c, struct ubifs_lprops *ret_lp, int min_space,
                                       int pick_free);
[[nodiscard]] int ubifs_find_free_space(struct ubifs_info *c, int min_space, int *offs, int squeeze);
[[nodiscard]] int ubifs_find_free_leb_for_idx(struct ubifs_info *c);
[[nodiscard]] int ubifs_save_dirty_idx_lnums(struct ubifs_info *c);
[[nodiscard]] int ubifs_find_dirty_idx_leb(struct ubifs_info *c);
[[nodiscard]] int ubifs_tnc_start_commit(struct ubifs_info *c, struct ubifs_zbranch *zroot);
[[nodiscard]] int ubifs_tnc_end_commit(struct ubifs_info *c);
struct ubifs_znode *find_first_dirty(struct ubifs_znode *znode);
[[nodiscard]] int fill_gap(struct ubifs_info *c, int lnum, int gap_start, int gap_end, int *dirt);
[[nodiscard]] int free_unused_idx_lebs(struct ubifs_info *c);
[[nodiscard]] int ubifs_replay_journal(struct ubifs_info *c);
[[nodiscard]] int ubifs_validate_entry(struct ubifs_info *c, const struct ubifs_dent_node *dent);
[[nodiscard]] int ubifs_create_dflt(struct ubifs_info *c);

/* journal.cpp */
[[nodiscard]] int ubifs_jnl_update(struct ubifs_info *c, const struct inode *dir, const struct qstr *nm,
                                   const struct inode *inode, int deletion, int xent);
[[nodiscard]] int ubifs_jnl_write_data(struct ubifs_info *c, const struct inode *inode, const union ubifs_key *key,
                                       const void *buf, int len);
[[nodiscard]] int ubifs_jnl_write_inode(struct ubifs_info *c, const struct inode *inode);
[[nodiscard]] int ubifs_jnl_delete_inode(struct ubifs_info *c, const struct inode *inode);
[[nodiscard]] int ubifs_jnl_rename(struct ubifs_info *c, const struct inode *old_dir, const struct dentry *old_dentry,
                                   const struct inode *new_dir, const struct dentry *new_dentry, int sync);
[[nodiscard]] int ubifs_jnl_truncate(struct ubifs_info *c, const struct inode *inode, loff_t old_size,
                                     loff_t new_size);
[[nodiscard]] int ubifs_jnl_delete_xattr(struct ubifs_info *c, const struct inode *host, const struct inode *inode,
                                         const struct qstr *nm);
[[nodiscard]] int ubifs_jnl_change_xattr(struct ubifs_info *c, const struct inode *inode, const struct inode *host);
[[nodiscard]] int ubifs_sync_all_wbufs(struct ubifs_info *c);

/* scan.cpp */
void ubifs_scanned_corruption(const struct ubifs_info *c, int lnum, int offs, const void *buf);
int ubifs_scan_a_node(const struct ubifs_info *c, void *buf, int len, int lnum, int offs, int quiet);
struct ubifs_scan_leb *ubifs_start_scan(const struct ubifs_info *c, int lnum, int offs, void *sbuf);
void ubifs_end_scan(const struct ubifs_info *c, struct ubifs_scan_leb *sleb, int lnum, int offs);
[[nodiscard]] int ubifs_add_snod(const struct ubifs_info *c, struct ubifs_scan_leb *sleb, void *buf, int offs);
void ubifs_scan_destroy(struct ubifs_scan_leb *sleb);
struct ubifs_scan_leb *ubifs_scan(const struct ubifs_info *c, int lnum, int offs, void *sbuf, int quiet);

/* debug.cpp */
void ubifs_dump_node(const struct ubifs_info *c, const void *node, int buf_len);
const char *dbg_ntype(int type);
const char *dbg_snprintf_key(const struct ubifs_info *c, const union ubifs_key *key, char *buf, int len);
void ubifs_dump_sleb(const struct ubifs_info *c, const struct ubifs_scan_leb *sleb, int offs);
void ubifs_dump_leb(const struct ubifs_info *c, int lnum);
extern struct ubifs_global_debug_info ubifs_dbg;
int dbg_debugfs_init(void);
void dbg_debugfs_exit(void);
[[nodiscard]] int dbg_debugfs_init_fs(struct ubifs_info *c);
void dbg_debugfs_exit_fs(struct ubifs_info *c);
void ubifs_dump_budget_req(const struct ubifs_budget_req *req);
void ubifs_dump_budg(struct ubifs_info *c, const struct ubifs_budget_info *bi);
[[nodiscard]] int ubifs_debugging_init(struct ubifs_info *c);
void ubifs_debugging_exit(struct ubifs_info *c);
const char *dbg_cstate(int commit_state);
const char *dbg_jhead(int jhead);
int dbg_leb_write(struct ubifs_info *c, int lnum, const void *buf, int offs, int len);
int dbg_leb_change(struct ubifs_info *c, int lnum, const void *buf, int len);
int dbg_leb_unmap(struct ubifs_info *c, int lnum);
int dbg_leb_map(struct ubifs_info *c, int lnum);
/* Callbacks of the whole-index walk: one per level-0 branch, one per
 * znode; a non-zero result stops the walk. */
typedef int (*dbg_leaf_callback)(struct ubifs_info *c, struct ubifs_zbranch *zbr, void *priv);
typedef int (*dbg_znode_callback)(struct ubifs_info *c, struct ubifs_znode *znode, void *priv);
[[nodiscard]] int dbg_walk_index(struct ubifs_info *c, dbg_leaf_callback leaf_cb, dbg_znode_callback znode_cb,
                                 void *priv);
[[nodiscard]] int dbg_check_key_order(struct ubifs_info *c, const struct ubifs_zbranch *zbr1,
                                      const struct ubifs_zbranch *zbr2);
[[nodiscard]] int dbg_check_idx_size(struct ubifs_info *c, long long idx_size);
[[nodiscard]] int dbg_check_filesystem(struct ubifs_info *c);
int check_leaf(struct ubifs_info *c, struct ubifs_zbranch *zbr, void *priv);
[[nodiscard]] int dbg_check_dir(struct ubifs_info *c, const struct inode *dir);
[[nodiscard]] int dbg_check_inode_size(struct ubifs_info *c, const struct inode *inode, loff_t size);
[[nodiscard]] int dbg_check_data_nodes_order(struct ubifs_info *c, struct list_head *head);
[[nodiscard]] int dbg_check_nondata_nodes_order(struct ubifs_info *c, struct list_head *head);
int dump_znode(struct ubifs_info *c, struct ubifs_znode *znode, void *priv);
int ubifs_dump_index(struct ubifs_info *c);
/* Called with tnc_mutex held. */
void ubifs_dump_tnc(struct ubifs_info *c);

/* key.cpp */
u32 key_r5_hash(const char *s, int len);
u32 key_test_hash(const char *s, int len);

/* sb.cpp, master.cpp */
[[nodiscard]] int ubifs_read_superblock(struct ubifs_info *c);
[[nodiscard]] int ubifs_check_log_room(struct ubifs_info *c);
[[nodiscard]] int ubifs_write_sb_node(struct ubifs_info *c, struct ubifs_sb_node *sup);
[[nodiscard]] int ubifs_fixup_free_space(struct ubifs_info *c);
[[nodiscard]] int ubifs_read_master(struct ubifs_info *c);

/* lpt.cpp */
void do_calc_lpt_geom(struct ubifs_info *c);
[[nodiscard]] int ubifs_calc_lpt_geom(struct ubifs_info *c);
[[nodiscard]] int ubifs_create_dflt_lpt(struct ubifs_info *c, int *main_lebs, int lpt_first, int *lpt_lebs,
                                        int *big_lpt);
void pack_bits(u8 **addr, int *pos, u32 val, int nrbits);
u32 ubifs_unpack_bits(const u8 **addr, int *pos, int nrbits);
void ubifs_pack_pnode(struct ubifs_info *c, void *buf, const struct ubifs_pnode *pnode);
void ubifs_pack_nnode(struct ubifs_info *c, void *buf, const struct ubifs_nnode *nnode);
void ubifs_pack_ltab(struct ubifs_info *c, void *buf, const struct ubifs_lpt_lprops *ltab);
void ubifs_pack_lsave(struct ubifs_info *c, void *buf, const int *lsave);
[[nodiscard]] int ubifs_unpack_nnode(const struct ubifs_info *c, const void *buf, struct ubifs_nnode *nnode);
[[nodiscard]] int check_lpt_type(const struct ubifs_info *c, const u8 **addr, int *pos, int type);
int ubifs_calc_nnode_num_from_parent(const struct ubifs_info *c, const struct ubifs_nnode *parent, int iip);
int ubifs_calc_pnode_num_from_parent(const struct ubifs_info *c, const struct ubifs_nnode *parent, int iip);
void set_ltab(struct ubifs_info *c, int lnum, int free, int dirty);
[[nodiscard]] int ubifs_lpt_totals(struct ubifs_info *c, struct ubifs_lpt_totals *t);
[[nodiscard]] int ubifs_read_nnode(struct ubifs_info *c, struct ubifs_nnode *parent, int iip);
struct ubifs_nnode *ubifs_get_nnode(struct ubifs_info *c, struct ubifs_nnode *parent, int iip);
struct ubifs_pnode *ubifs_get_pnode(struct ubifs_info *c, struct ubifs_nnode *parent, int iip);
struct ubifs_lprops *ubifs_lpt_lookup(struct ubifs_info *c, int lnum);
struct ubifs_lprops *ubifs_lpt_lookup_dirty(struct ubifs_info *c, int lnum);
struct ubifs_nnode *dirty_cow_nnode(struct ubifs_info *c, struct ubifs_nnode *nnode);
void ubifs_add_lpt_dirt(struct ubifs_info *c, int lnum, int dirty);
void ubifs_add_nnode_dirt(struct ubifs_info *c, struct ubifs_nnode *nnode);
struct ubifs_pnode *pnode_lookup(struct ubifs_info *c, int i);
struct ubifs_nnode *next_nnode(struct ubifs_info *c, struct ubifs_nnode *nnode, int *hght);
struct ubifs_nnode *ubifs_first_nnode(struct ubifs_info *c, int *hght);
[[nodiscard]] int ubifs_lpt_scan_nolock(struct ubifs_info *c, int start_lnum, int end_lnum,
                                        ubifs_lpt_scan_callback scan_cb, void *data);
[[nodiscard]] int ubifs_lpt_init(struct ubifs_info *c, int rd, int wr);
void ubifs_lpt_free(struct ubifs_info *c, int wr_only);
[[nodiscard]] int dbg_check_lpt_nodes(struct ubifs_info *c, struct ubifs_cnode *cnode, int row, int col);
/* Whether the LEB-properties tree can be written to flash: only while the
 * file system is mounted for writing. */
static inline bool ubifs_lpt_writable(const struct ubifs_info *c) { return c->lpt_leb_buf != nullptr; }
/* Whether the LEB records are in memory to be looked up and changed: at
 * every mount, read-only ones included, whose changes stay in memory.
 * Set-ups of the index alone, without them, count no space. */
static inline bool ubifs_lpt_loaded(const struct ubifs_info *c) { return c->ltab != nullptr; }

/* lpt_commit.cpp */
[[nodiscard]] int ubifs_lpt_start_commit(struct ubifs_info *c);
[[nodiscard]] int ubifs_lpt_end_commit(struct ubifs_info *c);
[[nodiscard]] int ubifs_lpt_post_commit(struct ubifs_info *c);
int need_write_all(struct ubifs_info *c);
void lpt_tgc_start(struct ubifs_info *c);
[[nodiscard]] int alloc_lpt_leb(struct ubifs_info *c, int *lnum);
[[nodiscard]] int realloc_lpt_leb(struct ubifs_info *c, int *lnum);
void upd_ltab(struct ubifs_info *c, int lnum, int free, int dirty);
void free_obsolete_cnodes(struct ubifs_info *c);
int is_a_node(const struct ubifs_info *c, const u8 *buf, int len);
[[nodiscard]] int lpt_gc(struct ubifs_info *c);
[[nodiscard]] int dbg_chk_lpt_free_spc(struct ubifs_info *c);
[[nodiscard]] int dbg_check_ltab(struct ubifs_info *c);
[[nodiscard]] int dbg_chk_lpt_sz(struct ubifs_info *c, int action, int len);
void ubifs_dump_lstats(const struct ubifs_lp_stats *lst);
void ubifs_dump_lpt_info(struct ubifs_info *c);
void ubifs_dump_lpt_lebs(const struct ubifs_info *c);
void ubifs_dump_pnode(struct ubifs_info *c, const struct ubifs_pnode *pnode, const struct ubifs_nnode *parent,
                      int iip);
void ubifs_dump_inode(struct ubifs_info *c, const struct inode *inode);
void dbg_save_space_info(struct ubifs_info *c);
[[nodiscard]] int dbg_check_space_info(struct ubifs_info *c);
[[nodiscard]] int dbg_check_synced_i_size(const struct ubifs_info *c, struct inode *inode);

/* compress.cpp */
int ubifs_compressors_init(void);
void ubifs_compressors_exit(void);
[[nodiscard]] int ubifs_decompress(const struct ubifs_info *c, const void *buf, int len, void *out,
                                   int *out_len, int compr_type);
bool ubifs_compr_present(int compr_type);
void ubifs_compress(const struct ubifs_info *c, const void *in_buf, int in_len, void *out_buf, int *out_len,
                    int *compr_type);
const char *ubifs_compr_name(int compr_type);

/* recovery.cpp */
[[nodiscard]] int ubifs_recover_master_node(struct ubifs_info *c);
[[nodiscard]] int ubifs_write_rcvrd_mst_node(struct ubifs_info *c);
struct ubifs_scan_leb *ubifs_recover_leb(struct ubifs_info *c, int lnum, int offs, void *sbuf, int jhead);
struct ubifs_scan_leb *ubifs_recover_log_leb(struct ubifs_info *c, int lnum, int offs, void *sbuf);
[[nodiscard]] int ubifs_recover_inl_heads(struct ubifs_info *c, void *sbuf);
[[nodiscard]] int ubifs_clean_lebs(struct ubifs_info *c, void *sbuf);
[[nodiscard]] int ubifs_rcvry_gc_commit(struct ubifs_info *c);
void ubifs_free_unclean_lebs(struct ubifs_info *c);
[[nodiscard]] int ubifs_recover_size_accum(struct ubifs_info *c, const union ubifs_key *key, int deletion,
                                           loff_t new_size);
[[nodiscard]] int ubifs_recover_size(struct ubifs_info *c);
void ubifs_destroy_size_tree(struct ubifs_info *c);

/* super.cpp: every mounted file system, for the shrinker */
extern struct list_head ubifs_infos;
extern spinlock_t ubifs_infos_lock;

/* shrinker.cpp */
struct shrinker;
struct shrink_request;
extern struct shrinker ubifs_shrinker_info;
unsigned long ubifs_shrink_count(struct shrinker *shrink, struct shrink_request *sc);
unsigned long ubifs_shrink_scan(struct shrinker *shrink, struct shrink_request *sc);

/* tnc.cpp */
/* Clean znodes in memory over every mount; briefly negative while a
 * count is moved between mounts and the total. */
extern atomic_t ubifs_clean_zn_cnt;
/* Moves n znodes into (or out of, n negative) the clean counts, under
 * tnc_mutex. */
static inline void ubifs_add_clean_zn(struct ubifs_info *c, long n)
{
    c->clean_zn_cnt += n;
    atomic_add(static_cast<int>(n), &ubifs_clean_zn_cnt);
}
[[nodiscard]] int ubifs_search_zbranch(const struct ubifs_znode *znode, const union ubifs_key *key, int *n);
[[nodiscard]] struct ubifs_znode *ubifs_load_znode(struct ubifs_info *c, struct ubifs_zbranch *zbr,
                                                   struct ubifs_znode *parent, int iip);
[[nodiscard]] int ubifs_tnc_read_node(struct ubifs_info *c, const struct ubifs_zbranch *zbr, void *node);
struct ubifs_znode *ubifs_tnc_levelorder_next(struct ubifs_znode *zr, struct ubifs_znode *znode);
struct ubifs_znode *ubifs_tnc_postorder_first(struct ubifs_znode *znode);
struct ubifs_znode *ubifs_tnc_postorder_next(struct ubifs_znode *znode);
long ubifs_destroy_tnc_subtree(struct ubifs_znode *znode);
[[nodiscard]] int ubifs_tnc_init_root(struct ubifs_info *c);
void ubifs_tnc_close(struct ubifs_info *c);
[[nodiscard]] int ubifs_tnc_lookup(struct ubifs_info *c, const union ubifs_key *key, void *node);
[[nodiscard]] int ubifs_tnc_get_bu_keys(struct ubifs_info *c, struct bu_info *bu);
[[nodiscard]] int ubifs_tnc_bulk_read(struct ubifs_info *c, struct bu_info *bu);
[[nodiscard]] int ubifs_tnc_lookup_nm(struct ubifs_info *c, const union ubifs_key *key, void *node,
                                      const char *name, int nlen);
/* Steps (*zn, *n) to the next level-0 branch in key order, loading what is
 * not in memory; -ENOENT past the last. */
int tnc_next(struct ubifs_info *c, struct ubifs_znode **zn, int *n);
[[nodiscard]] struct ubifs_dent_node *ubifs_tnc_next_ent(struct ubifs_info *c, union ubifs_key *key,
                                                         const char *name, int nlen);
[[nodiscard]] int ubifs_lookup_level0(struct ubifs_info *c, const union ubifs_key *key, struct ubifs_znode **zn,
                                      int *n);
[[nodiscard]] int ubifs_tnc_add(struct ubifs_info *c, const union ubifs_key *key, int lnum, int offs, int len);
[[nodiscard]] int ubifs_tnc_add_nm(struct ubifs_info *c, const union ubifs_key *key, int lnum, int offs, int len,
                                   const char *name, int nlen);
[[nodiscard]] int ubifs_tnc_remove(struct ubifs_info *c, const union ubifs_key *key);
[[nodiscard]] int ubifs_tnc_remove_nm(struct ubifs_info *c, const union ubifs_key *key, const char *name, int nlen);
[[nodiscard]] int ubifs_tnc_remove_range(struct ubifs_info *c, const union ubifs_key *from_key,
                                         const union ubifs_key *to_key);
[[nodiscard]] int ubifs_tnc_remove_ino(struct ubifs_info *c, ino_t inum);
[[nodiscard]] int ubifs_tnc_replace(struct ubifs_info *c, const union ubifs_key *key, int old_lnum, int old_offs,
                                    int lnum, int offs, int len);
void destroy_old_idx(struct ubifs_info *c);
struct ubifs_zbranch *committed_branch(struct ubifs_info *c, struct ubifs_znode *znode);
[[nodiscard]] int insert_old_idx_znode(struct ubifs_info *c, struct ubifs_znode *znode);
struct ubifs_znode *lookup_znode(struct ubifs_info *c, const union ubifs_key *key, int level, int lnum, int offs);
[[nodiscard]] int is_idx_node_in_tnc(struct ubifs_info *c, const union ubifs_key *key, int level, int lnum,
                                     int offs);
[[nodiscard]] int dbg_check_tnc(struct ubifs_info *c, int extra);
void ubifs_dump_znode(const struct ubifs_info *c, const struct ubifs_znode *znode);
[[nodiscard]] int ubifs_tnc_has_node(struct ubifs_info *c, const union ubifs_key *key, int level, int lnum, int offs,
                                     int is_idx);
[[nodiscard]] int ubifs_dirty_idx_node(struct ubifs_info *c, const union ubifs_key *key, int level, int lnum,
                                       int offs);
[[nodiscard]] int ubifs_tnc_locate(struct ubifs_info *c, const union ubifs_key *key, void *node,
                                   int *lnum, int *offs);

/* super.cpp, dir.cpp, file.cpp, xattr.cpp */
struct inode *ubifs_iget(struct super_block *sb, unsigned long inum);
extern const struct inode_operations ubifs_dir_inode_operations;
extern const struct file_operations ubifs_dir_operations;
extern const struct inode_operations ubifs_file_inode_operations;
extern const struct file_operations ubifs_file_operations;
extern const struct address_space_operations ubifs_file_address_operations;
extern const struct inode_operations ubifs_symlink_inode_operations;
ssize_t ubifs_getxattr(struct dentry *dentry, const char *name, void *buf, size_t size);
ssize_t ubifs_listxattr(struct dentry *dentry, char *buffer, size_t size);
int ubifs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int ubifs_removexattr(struct dentry *dentry, const char *name);
int ubifs_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int ubifs_dir_release(struct inode *dir, struct file *file);
int ubifs_setattr(struct dentry *dentry, struct iattr *attr);
int ubifs_fsync(struct file *file, loff_t start, loff_t end, int datasync);
void do_attr_changes(struct inode *inode, const struct iattr *attr);
struct inode *ubifs_new_inode(struct ubifs_info *c, struct inode *dir, umode_t mode);
void ubifs_set_inode_flags(struct inode *inode);
u32 ubifs2ioctl(unsigned int ubifs_flags);
long ubifs_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
[[nodiscard]] int ubifs_init_security(struct inode *dir, struct inode *inode, const struct qstr *qstr);
extern const struct xattr_handler *ubifs_xattr_handlers[];
__END_C

/* key helpers */
static inline u32 key_inum(const union ubifs_key *k) { return k->u32[0]; }
static inline int key_type(const union ubifs_key *k) { return k->u32[1] >> UBIFS_KEY_TYPE_SHIFT; }
static inline u32 key_hash_val(const union ubifs_key *k) { return k->u32[1] & UBIFS_S_KEY_HASH_MASK; }
static inline u32 key_block(const union ubifs_key *k) { return k->u32[1] & UBIFS_S_KEY_BLOCK_MASK; }
static inline void ino_key_init(union ubifs_key *k, u32 inum)
{
    k->u32[0] = inum;
    k->u32[1] = UBIFS_INO_KEY << UBIFS_KEY_TYPE_SHIFT;
}
static inline void data_key_init(union ubifs_key *k, u32 inum, u32 block)
{
    k->u32[0] = inum;
    k->u32[1] = block | (UBIFS_DATA_KEY << UBIFS_KEY_TYPE_SHIFT);
}
static inline void dent_key_init_hash(union ubifs_key *k, u32 inum, u32 hash)
{
    k->u32[0] = inum;
    k->u32[1] = hash | (UBIFS_DENT_KEY << UBIFS_KEY_TYPE_SHIFT);
}
static inline void dent_key_init(const struct ubifs_info *c, union ubifs_key *k, u32 inum, const char *nm, int len)
{
    dent_key_init_hash(k, inum, c->key_hash(nm, len));
}
static inline void xent_key_init_hash(union ubifs_key *k, u32 inum, u32 hash)
{
    k->u32[0] = inum;
    k->u32[1] = hash | (UBIFS_XENT_KEY << UBIFS_KEY_TYPE_SHIFT);
}
static inline void xent_key_init(const struct ubifs_info *c, union ubifs_key *k, u32 inum, const char *nm, int len)
{
    xent_key_init_hash(k, inum, c->key_hash(nm, len));
}
static inline void key_read(const void *from, union ubifs_key *to)
{
    memcpy(to, from, UBIFS_SK_LEN);
}
static inline int keys_cmp(const union ubifs_key *a, const union ubifs_key *b)
{
    if (a->u32[0] != b->u32[0])
        return a->u32[0] < b->u32[0] ? -1 : 1;
    if (a->u32[1] != b->u32[1])
        return a->u32[1] < b->u32[1] ? -1 : 1;
    return 0;
}
static inline int keys_eq(const union ubifs_key *a, const union ubifs_key *b) { return keys_cmp(a, b) == 0; }
static inline int is_hash_key(const union ubifs_key *k)
{
    int t = key_type(k);
    return t == UBIFS_DENT_KEY || t == UBIFS_XENT_KEY;
}

#define UBIFS_ALIGN(x, a) (((x) + (a)-1) & ~((a)-1))

static inline int dbg_is_tst_rcvry(const struct ubifs_info *c)
{
    return ubifs_dbg.tst_rcvry || (c->dbg && c->dbg->tst_rcvry);
}

/* The result of an index change: its error, or with the change made, what
 * the index self-check finds. */
static inline int dbg_check_tnc_after(struct ubifs_info *c, int err)
{
    return err ? err : dbg_check_tnc(c, 0);
}
