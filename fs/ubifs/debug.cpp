/* Diagnostic dumps of UBIFS nodes. A dump is printed for a node already
 * found bad, so it trusts none of the node's own lengths beyond the buffer
 * that holds it. */
#include "ubifs.h"

#include <vexlo/ctype.h>
#include <vexlo/hexdump.h>
#include <vexlo/sprintf.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/err.h>
#include <vexlo/vmalloc.h>
#include <vexlo/debugfs.h>
#include <asm/uaccess.h>
#include <vexlo/jiffies.h>
#include <vexlo/random.h>
#include <vexlo/slab.h>

static DEFINE_SPINLOCK(dbg_lock);

extern "C" {

const char *dbg_ntype(int type)
{
    static const char *const names[UBIFS_NODE_TYPES_CNT] = {
        "inode node", "data node", "direntry node", "xentry node", "truncate node", "padding node",
        "superblock node", "master node", "reference node", "indexing node", "commit start node",
        "orphan node",
    };
    return type >= 0 && type < UBIFS_NODE_TYPES_CNT ? names[type] : "unknown node";
}

static const char *dbg_gtype(int type)
{
    switch (type) {
    case UBIFS_NO_NODE_GROUP: return "no node group";
    case UBIFS_IN_NODE_GROUP: return "in node group";
    case UBIFS_LAST_OF_NODE_GROUP: return "last of node group";
    default: return "unknown";
    }
}

static const char *dbg_key_type(int t)
{
    switch (t) {
    case UBIFS_INO_KEY: return "inode";
    case UBIFS_DATA_KEY: return "data";
    case UBIFS_DENT_KEY: return "direntry";
    case UBIFS_XENT_KEY: return "xentry";
    case UBIFS_TRUN_KEY: return "truncate";
    default: return "unknown/invalid key";
    }
}

/* The key printer: "(inum, type[, value])". c may be null in dumps made
 * before a mount record exists; the key format is then not checked. */
const char *dbg_snprintf_key(const struct ubifs_info *c, const union ubifs_key *key, char *buf, int len)
{
    int t = key_type(key), n;
    if (c && c->key_fmt != UBIFS_SIMPLE_KEY_FMT) {
        n = snprintf(buf, len, "bad key format %d", c->key_fmt);
    } else {
        switch (t) {
        case UBIFS_INO_KEY:
        case UBIFS_TRUN_KEY:
            n = snprintf(buf, len, "(%lu, %s)", static_cast<unsigned long>(key_inum(key)), dbg_key_type(t));
            break;
        case UBIFS_DENT_KEY:
        case UBIFS_XENT_KEY:
            n = snprintf(buf, len, "(%lu, %s, %#08x)", static_cast<unsigned long>(key_inum(key)),
                         dbg_key_type(t), key_hash_val(key));
            break;
        case UBIFS_DATA_KEY:
            n = snprintf(buf, len, "(%lu, %s, %u)", static_cast<unsigned long>(key_inum(key)), dbg_key_type(t),
                         key_block(key));
            break;
        default:
            n = snprintf(buf, len, "(bad key type: %#08x, %#08x)", key->u32[0], key->u32[1]);
        }
    }
    ubifs_assert(n < len);
    return buf;
}

static void dump_name(const u8 *name, int nlen, int avail)
{
    printk(KERN_ERR "\tname           ");
    if (nlen > UBIFS_MAX_NLEN) {
        printk(KERN_CONT "(bad name length, not printing, bad or corrupted node)");
    } else {
        for (int i = 0; i < nlen && i < avail && name[i]; i++)
            printk(KERN_CONT "%c", isprint(name[i]) ? name[i] : '?');
    }
    printk(KERN_CONT "\n");
}

void ubifs_dump_node(const struct ubifs_info *c, const void *node, int buf_len)
{
    const struct ubifs_ch *ch = static_cast<const struct ubifs_ch *>(node);
    const u8 *bytes = static_cast<const u8 *>(node);
    char kbuf[48];
    union ubifs_key key;

    if (buf_len < UBIFS_CH_SZ || ch->magic != UBIFS_NODE_MAGIC) {
        int n = buf_len < UBIFS_CH_SZ ? (buf_len > 0 ? buf_len : 0) : UBIFS_CH_SZ;
        printk(KERN_ERR "Not a node, first %zu bytes:", static_cast<size_t>(n));
        print_hex_dump(KERN_ERR, "", DUMP_PREFIX_OFFSET, 32, 1, node, n, 1);
        return;
    }
    /* Only the bytes both the node claims and the buffer holds are shown. */
    int len = static_cast<int>(ch->len);
    if (len < 0 || len > buf_len)
        len = buf_len;

    vx::spin_guard g(dbg_lock);
    printk(KERN_ERR "\tmagic          %#x\n", ch->magic);
    printk(KERN_ERR "\tcrc            %#x\n", ch->crc);
    printk(KERN_ERR "\tnode_type      %d (%s)\n", ch->node_type, dbg_ntype(ch->node_type));
    printk(KERN_ERR "\tgroup_type     %d (%s)\n", ch->group_type, dbg_gtype(ch->group_type));
    printk(KERN_ERR "\tsqnum          %llu\n", static_cast<unsigned long long>(ch->sqnum));
    printk(KERN_ERR "\tlen            %u\n", ch->len);

    switch (ch->node_type) {
    case UBIFS_PAD_NODE:
        if (len >= UBIFS_PAD_NODE_SZ)
            printk(KERN_ERR "\tpad_len        %u\n", static_cast<const struct ubifs_pad_node *>(node)->pad_len);
        break;
    case UBIFS_SB_NODE: {
        if (len < UBIFS_SB_NODE_SZ)
            break;
        auto *sup = static_cast<const struct ubifs_sb_node *>(node);
        printk(KERN_ERR "\tkey_hash       %d (%s)\n", sup->key_hash,
               sup->key_hash == 0 ? "R5" : sup->key_hash == 1 ? "test" : "unknown/invalid name hash");
        printk(KERN_ERR "\tkey_fmt        %d (%s)\n", sup->key_fmt,
               sup->key_fmt == 0 ? "simple" : "unknown/invalid format");
        printk(KERN_ERR "\tflags          %#x\n", sup->flags);
        printk(KERN_ERR "\tbig_lpt        %u\n", !!(sup->flags & UBIFS_FLG_BIGLPT));
        printk(KERN_ERR "\tspace_fixup    %u\n", !!(sup->flags & UBIFS_FLG_SPACE_FIXUP));
        printk(KERN_ERR "\tmin_io_size    %u\n", sup->min_io_size);
        printk(KERN_ERR "\tleb_size       %u\n", sup->leb_size);
        printk(KERN_ERR "\tleb_cnt        %u\n", sup->leb_cnt);
        printk(KERN_ERR "\tmax_leb_cnt    %u\n", sup->max_leb_cnt);
        printk(KERN_ERR "\tmax_bud_bytes  %llu\n", static_cast<unsigned long long>(sup->max_bud_bytes));
        printk(KERN_ERR "\tlog_lebs       %u\n", sup->log_lebs);
        printk(KERN_ERR "\tlpt_lebs       %u\n", sup->lpt_lebs);
        printk(KERN_ERR "\torph_lebs      %u\n", sup->orph_lebs);
        printk(KERN_ERR "\tjhead_cnt      %u\n", sup->jhead_cnt);
        printk(KERN_ERR "\tfanout         %u\n", sup->fanout);
        printk(KERN_ERR "\tlsave_cnt      %u\n", sup->lsave_cnt);
        printk(KERN_ERR "\tdefault_compr  %u\n", sup->default_compr);
        printk(KERN_ERR "\trp_size        %llu\n", static_cast<unsigned long long>(sup->rp_size));
        printk(KERN_ERR "\trp_uid         %u\n", sup->rp_uid);
        printk(KERN_ERR "\trp_gid         %u\n", sup->rp_gid);
        printk(KERN_ERR "\tfmt_version    %u\n", sup->fmt_version);
        printk(KERN_ERR "\ttime_gran      %u\n", sup->time_gran);
        const u8 *u = sup->uuid;
        printk(KERN_ERR "\tUUID           %02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x\n",
               u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
        break;
    }
    case UBIFS_MST_NODE: {
        if (len < UBIFS_MST_NODE_SZ)
            break;
        auto *mst = static_cast<const struct ubifs_mst_node *>(node);
        printk(KERN_ERR "\thighest_inum   %llu\n", static_cast<unsigned long long>(mst->highest_inum));
        printk(KERN_ERR "\tcommit number  %llu\n", static_cast<unsigned long long>(mst->cmt_no));
        printk(KERN_ERR "\tflags          %#x\n", mst->flags);
        printk(KERN_ERR "\tlog_lnum       %u\n", mst->log_lnum);
        printk(KERN_ERR "\troot_lnum      %u\n", mst->root_lnum);
        printk(KERN_ERR "\troot_offs      %u\n", mst->root_offs);
        printk(KERN_ERR "\troot_len       %u\n", mst->root_len);
        printk(KERN_ERR "\tgc_lnum        %u\n", mst->gc_lnum);
        printk(KERN_ERR "\tihead_lnum     %u\n", mst->ihead_lnum);
        printk(KERN_ERR "\tihead_offs     %u\n", mst->ihead_offs);
        printk(KERN_ERR "\tindex_size     %llu\n", static_cast<unsigned long long>(mst->index_size));
        printk(KERN_ERR "\tlpt_lnum       %u\n", mst->lpt_lnum);
        printk(KERN_ERR "\tlpt_offs       %u\n", mst->lpt_offs);
        printk(KERN_ERR "\tnhead_lnum     %u\n", mst->nhead_lnum);
        printk(KERN_ERR "\tnhead_offs     %u\n", mst->nhead_offs);
        printk(KERN_ERR "\tltab_lnum      %u\n", mst->ltab_lnum);
        printk(KERN_ERR "\tltab_offs      %u\n", mst->ltab_offs);
        printk(KERN_ERR "\tlsave_lnum     %u\n", mst->lsave_lnum);
        printk(KERN_ERR "\tlsave_offs     %u\n", mst->lsave_offs);
        printk(KERN_ERR "\tlscan_lnum     %u\n", mst->lscan_lnum);
        printk(KERN_ERR "\tleb_cnt        %u\n", mst->leb_cnt);
        printk(KERN_ERR "\tempty_lebs     %u\n", mst->empty_lebs);
        printk(KERN_ERR "\tidx_lebs       %u\n", mst->idx_lebs);
        printk(KERN_ERR "\ttotal_free     %llu\n", static_cast<unsigned long long>(mst->total_free));
        printk(KERN_ERR "\ttotal_dirty    %llu\n", static_cast<unsigned long long>(mst->total_dirty));
        printk(KERN_ERR "\ttotal_used     %llu\n", static_cast<unsigned long long>(mst->total_used));
        printk(KERN_ERR "\ttotal_dead     %llu\n", static_cast<unsigned long long>(mst->total_dead));
        printk(KERN_ERR "\ttotal_dark     %llu\n", static_cast<unsigned long long>(mst->total_dark));
        break;
    }
    case UBIFS_REF_NODE: {
        if (len < UBIFS_REF_NODE_SZ)
            break;
        auto *ref = static_cast<const struct ubifs_ref_node *>(node);
        printk(KERN_ERR "\tlnum           %u\n", ref->lnum);
        printk(KERN_ERR "\toffs           %u\n", ref->offs);
        printk(KERN_ERR "\tjhead          %u\n", ref->jhead);
        break;
    }
    case UBIFS_INO_NODE: {
        if (len < UBIFS_INO_NODE_SZ)
            break;
        auto *ino = static_cast<const struct ubifs_ino_node *>(node);
        key_read(ino->key, &key);
        printk(KERN_ERR "\tkey            %s\n", dbg_snprintf_key(c, &key, kbuf, sizeof(kbuf)));
        printk(KERN_ERR "\tcreat_sqnum    %llu\n", static_cast<unsigned long long>(ino->creat_sqnum));
        printk(KERN_ERR "\tsize           %llu\n", static_cast<unsigned long long>(ino->size));
        printk(KERN_ERR "\tnlink          %u\n", ino->nlink);
        printk(KERN_ERR "\tatime          %lld.%u\n", static_cast<long long>(ino->atime_sec), ino->atime_nsec);
        printk(KERN_ERR "\tmtime          %lld.%u\n", static_cast<long long>(ino->mtime_sec), ino->mtime_nsec);
        printk(KERN_ERR "\tctime          %lld.%u\n", static_cast<long long>(ino->ctime_sec), ino->ctime_nsec);
        printk(KERN_ERR "\tuid            %u\n", ino->uid);
        printk(KERN_ERR "\tgid            %u\n", ino->gid);
        printk(KERN_ERR "\tmode           %u\n", ino->mode);
        printk(KERN_ERR "\tflags          %#x\n", ino->flags);
        printk(KERN_ERR "\txattr_cnt      %u\n", ino->xattr_cnt);
        printk(KERN_ERR "\txattr_size     %u\n", ino->xattr_size);
        printk(KERN_ERR "\txattr_names    %u\n", ino->xattr_names);
        printk(KERN_ERR "\tcompr_type     %#x\n", ino->compr_type);
        printk(KERN_ERR "\tdata len       %u\n", ino->data_len);
        break;
    }
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE: {
        if (len < UBIFS_DENT_NODE_SZ)
            break;
        auto *dent = static_cast<const struct ubifs_dent_node *>(node);
        key_read(dent->key, &key);
        printk(KERN_ERR "\tkey            %s\n", dbg_snprintf_key(c, &key, kbuf, sizeof(kbuf)));
        printk(KERN_ERR "\tinum           %llu\n", static_cast<unsigned long long>(dent->inum));
        printk(KERN_ERR "\ttype           %d\n", dent->type);
        printk(KERN_ERR "\tnlen           %d\n", dent->nlen);
        dump_name(dent->name, dent->nlen, len - UBIFS_DENT_NODE_SZ);
        break;
    }
    case UBIFS_DATA_NODE: {
        if (len < UBIFS_DATA_NODE_SZ)
            break;
        auto *dn = static_cast<const struct ubifs_data_node *>(node);
        key_read(dn->key, &key);
        printk(KERN_ERR "\tkey            %s\n", dbg_snprintf_key(c, &key, kbuf, sizeof(kbuf)));
        printk(KERN_ERR "\tsize           %u\n", dn->size);
        printk(KERN_ERR "\tcompr_typ      %d\n", dn->compr_type);
        printk(KERN_ERR "\tdata size      %d\n", static_cast<int>(ch->len) - UBIFS_DATA_NODE_SZ);
        printk(KERN_ERR "\tdata:\n");
        print_hex_dump(KERN_ERR, "\t", DUMP_PREFIX_OFFSET, 32, 1, dn->data, len - UBIFS_DATA_NODE_SZ, 0);
        break;
    }
    case UBIFS_TRUN_NODE: {
        if (len < UBIFS_TRUN_NODE_SZ)
            break;
        auto *trun = static_cast<const struct ubifs_trun_node *>(node);
        printk(KERN_ERR "\tinum           %u\n", trun->inum);
        printk(KERN_ERR "\told_size       %llu\n", static_cast<unsigned long long>(trun->old_size));
        printk(KERN_ERR "\tnew_size       %llu\n", static_cast<unsigned long long>(trun->new_size));
        break;
    }
    case UBIFS_IDX_NODE: {
        if (len < UBIFS_IDX_NODE_SZ)
            break;
        auto *idx = static_cast<const struct ubifs_idx_node *>(node);
        int n = idx->child_cnt;
        printk(KERN_ERR "\tchild_cnt      %d\n", n);
        printk(KERN_ERR "\tlevel          %d\n", idx->level);
        printk(KERN_ERR "\tBranches:\n");
        int bsz = UBIFS_BRANCH_SZ + UBIFS_SK_LEN;
        for (int i = 0; i < n && i < (c ? c->fanout : n) - 1; i++) {
            if (UBIFS_IDX_NODE_SZ + (i + 1) * bsz > len)
                break;
            auto *br = reinterpret_cast<const struct ubifs_branch *>(idx->branches + i * bsz);
            key_read(br->key, &key);
            printk(KERN_ERR "\t%d: LEB %d:%d len %d key %s\n", i, br->lnum, br->offs, br->len,
                   dbg_snprintf_key(c, &key, kbuf, sizeof(kbuf)));
        }
        break;
    }
    case UBIFS_CS_NODE:
        break;
    case UBIFS_ORPH_NODE: {
        if (len < UBIFS_ORPH_NODE_SZ)
            break;
        auto *orph = static_cast<const struct ubifs_orph_node *>(node);
        printk(KERN_ERR "\tcommit number  %llu\n",
               static_cast<unsigned long long>(orph->cmt_no & ~(1ULL << 63)));
        printk(KERN_ERR "\tlast node flag %llu\n", static_cast<unsigned long long>(orph->cmt_no >> 63));
        int n = (static_cast<int>(ch->len) - UBIFS_ORPH_NODE_SZ) / 8;
        printk(KERN_ERR "\t%d orphan inode numbers:\n", n);
        for (int i = 0; i < n && UBIFS_ORPH_NODE_SZ + (i + 1) * 8 <= len; i++)
            printk(KERN_ERR "\t  ino %llu\n", static_cast<unsigned long long>(orph->inos[i]));
        break;
    }
    default:
        printk(KERN_ERR "node type %d was not recognized\n", ch->node_type);
    }
    (void)bytes;
}

static void dump_scanned_nodes(const struct ubifs_info *c, const struct ubifs_scan_leb *sleb)
{
    struct ubifs_scan_node *snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
        cond_resched();
        printk(KERN_ERR "Dumping node at LEB %d:%d len %d\n", sleb->lnum, snod->offs, snod->len);
        ubifs_dump_node(c, snod->node, snod->len);
    }
}

void ubifs_dump_sleb(const struct ubifs_info *c, const struct ubifs_scan_leb *sleb, int offs)
{
    printk(KERN_ERR "(pid %d) start dumping scanned data from LEB %d:%d\n", current->pid, sleb->lnum, offs);
    dump_scanned_nodes(c, sleb);
}

void ubifs_dump_leb(const struct ubifs_info *c, int lnum)
{
    printk(KERN_ERR "(pid %d) start dumping LEB %d\n", current->pid, lnum);
    void *buf = vmalloc(c->leb_size);
    if (!buf) {
        ubifs_err(c, "cannot allocate memory for dumping LEB %d", lnum);
        return;
    }
    struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, buf, 0);
    if (IS_ERR(sleb)) {
        ubifs_err(c, "scan error %d", static_cast<int>(PTR_ERR(sleb)));
        vfree(buf);
        return;
    }
    printk(KERN_ERR "LEB %d has %d nodes ending at %d\n", lnum, sleb->nodes_cnt, sleb->endpt);
    dump_scanned_nodes(c, sleb);
    printk(KERN_ERR "(pid %d) finish dumping LEB %d\n", current->pid, lnum);
    ubifs_scan_destroy(sleb);
    vfree(buf);
}

struct ubifs_global_debug_info ubifs_dbg;

int ubifs_debugging_init(struct ubifs_info *c)
{
    c->dbg = static_cast<struct ubifs_debug_info *>(kzalloc(sizeof(struct ubifs_debug_info), GFP_KERNEL));
    return c->dbg ? 0 : -ENOMEM;
}

void ubifs_debugging_exit(struct ubifs_info *c)
{
    kfree(c->dbg);
    c->dbg = nullptr;
}

const char *dbg_cstate(int commit_state)
{
    switch (commit_state) {
    case CS_RESTING: return "commit resting";
    case CS_BG_REQUESTED: return "background commit requested";
    case CS_REQUIRED: return "commit required";
    case CS_BG_RUNNING: return "BACKGROUND commit running";
    case CS_RUNNING_REQUIRED: return "commit running and required";
    case CS_BROKEN: return "broken commit";
    default: return "unknown commit state";
    }
}

const char *dbg_jhead(int jhead)
{
    switch (jhead) {
    case GCHD: return "0 (GC)";
    case BASEHD: return "1 (base)";
    case DATAHD: return "2 (data)";
    default: return "unknown journal head";
    }
}

/* The emulation's random numbers: the test's own stream when it set one. */
static u32 pc_random(struct ubifs_debug_info *d)
{
    return d->pc_rnd_own ? prandom_u32_state(&d->pc_rnd) : prandom_u32();
}

/* n chances in m. */
static bool chance(struct ubifs_debug_info *d, unsigned int n, unsigned int m)
{
    return pc_random(d) % m < n;
}

/* Whether the power goes now, for a change of lnum (write: a write or
 * change rather than a map or unmap). */
static int power_cut_emulated(struct ubifs_info *c, int lnum, int write)
{
    struct ubifs_debug_info *d = c->dbg;

    if (!d->pc_cnt) {
        if (chance(d, 1, 2)) {
            unsigned long delay;
            if (chance(d, 1, 2)) {
                d->pc_delay = 1;
                delay = pc_random(d) % 60000;
                d->pc_timeout = jiffies + msecs_to_jiffies(delay);
                ubifs_warn(c, "failing after %lums", delay);
            } else {
                d->pc_delay = 2;
                delay = pc_random(d) % 10000;
                d->pc_cnt_max = delay;
                ubifs_warn(c, "failing after %lu calls", delay);
            }
        }
        d->pc_cnt += 1;
    }
    if (d->pc_delay == 1 && time_before(jiffies, d->pc_timeout))
        return 0;
    if (d->pc_delay == 2 && d->pc_cnt++ < d->pc_cnt_max)
        return 0;

    if (lnum == UBIFS_SB_LNUM) {
        if (write && chance(d, 1, 2))
            return 0;
        if (chance(d, 19, 20))
            return 0;
        ubifs_warn(c, "failing in super block LEB %d", lnum);
    } else if (lnum == UBIFS_MST_LNUM || lnum == UBIFS_MST_LNUM + 1) {
        if (chance(d, 19, 20))
            return 0;
        ubifs_warn(c, "failing in master LEB %d", lnum);
    } else if (lnum >= UBIFS_LOG_LNUM && lnum <= c->log_last) {
        if (write && chance(d, 99, 100))
            return 0;
        if (chance(d, 399, 400))
            return 0;
        ubifs_warn(c, "failing in log LEB %d", lnum);
    } else if (lnum >= c->lpt_first && lnum <= c->lpt_last) {
        if (write && chance(d, 7, 8))
            return 0;
        if (chance(d, 19, 20))
            return 0;
        ubifs_warn(c, "failing in LPT LEB %d", lnum);
    } else if (lnum >= c->orph_first && lnum <= c->orph_last) {
        if (write && chance(d, 1, 2))
            return 0;
        if (chance(d, 9, 10))
            return 0;
        ubifs_warn(c, "failing in orphan LEB %d", lnum);
    } else if (lnum == c->ihead_lnum) {
        if (chance(d, 99, 100))
            return 0;
        ubifs_warn(c, "failing in index head LEB %d", lnum);
    } else if (c->jheads && lnum == c->jheads[GCHD].wbuf.lnum) {
        if (chance(d, 9, 10))
            return 0;
        ubifs_warn(c, "failing in GC head LEB %d", lnum);
    } else if (write && !RB_EMPTY_ROOT(&c->buds) && !ubifs_search_bud(c, lnum)) {
        if (chance(d, 19, 20))
            return 0;
        ubifs_warn(c, "failing in non-bud LEB %d", lnum);
    } else if (c->commit_state == CS_BG_RUNNING || c->commit_state == CS_RUNNING_REQUIRED) {
        if (chance(d, 999, 1000))
            return 0;
        ubifs_warn(c, "failing in bud LEB %d commit running", lnum);
    } else {
        if (chance(d, 9999, 10000))
            return 0;
        ubifs_warn(c, "failing in bud LEB %d commit not running", lnum);
    }

    d->pc_happened = 1;
    ubifs_warn(c, "========== Power cut emulated ==========");
    dump_stack();
    return 1;
}

/* Writes a torn piece of buf: a stretch from a random point to the end of
 * its write unit is garbage, nothing after it reaches the flash. */
static int corrupt_data(const struct ubifs_info *c, const void *buf, unsigned int len, void **out)
{
    unsigned int from = pc_random(c->dbg) % len;
    unsigned int to = min_t(unsigned int, len, UBIFS_ALIGN(from + 1, static_cast<unsigned int>(c->max_write_size)));
    u8 *p = static_cast<u8 *>(kmalloc(len, GFP_NOFS));
    if (!p)
        return -ENOMEM;
    memcpy(p, buf, len);
    bool ffs = chance(c->dbg, 1, 2);
    if (ffs) {
        memset(p + from, 0xFF, to - from);
    } else {
        for (unsigned int i = from; i < to; i++)
            p[i] = static_cast<u8>(pc_random(c->dbg));
    }
    ubifs_warn(c, "filled bytes %u-%u with %s", from, to - 1, ffs ? "0xFFs" : "random data");
    *out = p;
    return static_cast<int>(to);
}

int dbg_leb_write(struct ubifs_info *c, int lnum, const void *buf, int offs, int len)
{
    if (c->dbg->pc_happened)
        return -EROFS;
    if (!power_cut_emulated(c, lnum, 1))
        return ubi_leb_write(c->ubi, lnum, buf, offs, len);
    void *torn = nullptr;
    int failing = corrupt_data(c, buf, len, &torn);
    if (failing < 0)
        return failing;
    ubifs_warn(c, "actually write %d bytes to LEB %d:%d (the buffer was corrupted)", failing, lnum, offs);
    int err = ubi_leb_write(c->ubi, lnum, torn, offs, failing);
    kfree(torn);
    return err ? err : -EROFS;
}

int dbg_leb_change(struct ubifs_info *c, int lnum, const void *buf, int len)
{
    if (c->dbg->pc_happened)
        return -EROFS;
    if (power_cut_emulated(c, lnum, 1))
        return -EROFS;
    int err = ubi_leb_change(c->ubi, lnum, buf, len);
    if (err)
        return err;
    if (power_cut_emulated(c, lnum, 1))
        return -EROFS;
    return 0;
}

/* A map or unmap that the power may cut before or after it is done. */
static int dbg_map_op(struct ubifs_info *c, int lnum, int (*op)(struct ubi_volume_desc *, int))
{
    if (c->dbg->pc_happened)
        return -EROFS;
    if (power_cut_emulated(c, lnum, 0))
        return -EROFS;
    int err = op(c->ubi, lnum);
    if (err)
        return err;
    if (power_cut_emulated(c, lnum, 0))
        return -EROFS;
    return 0;
}

int dbg_leb_unmap(struct ubifs_info *c, int lnum)
{
    return dbg_map_op(c, lnum, ubi_leb_unmap);
}

int dbg_leb_map(struct ubifs_info *c, int lnum)
{
    return dbg_map_op(c, lnum, ubi_leb_map);
}

void ubifs_dump_budget_req(const struct ubifs_budget_req *req)
{
    printk(KERN_ERR "Budgeting request: new_ino %d, dirtied_ino %d\n", req->new_ino, req->dirtied_ino);
    printk(KERN_ERR "\tnew_ino_d   %d, dirtied_ino_d %d\n", req->new_ino_d, req->dirtied_ino_d);
    printk(KERN_ERR "\tnew_page    %d, dirtied_page %d\n", req->new_page, req->dirtied_page);
    printk(KERN_ERR "\tnew_dent    %d, mod_dent     %d\n", req->new_dent, req->mod_dent);
    printk(KERN_ERR "\tidx_growth  %d\n", req->idx_growth);
    printk(KERN_ERR "\tdata_growth %d dd_growth     %d\n", req->data_growth, req->dd_growth);
}

void ubifs_dump_budg(struct ubifs_info *c, const struct ubifs_budget_info *bi)
{
    vx::spin_guard g(c->space_lock);
    vx::spin_guard g2(dbg_lock);
    printk(KERN_ERR "(pid %d) Budgeting info: data budget sum %lld, total budget sum %lld\n", current->pid,
           bi->budg_data_growth + bi->budg_dd_growth,
           bi->budg_data_growth + bi->budg_dd_growth + bi->budg_idx_growth);
    printk(KERN_ERR "\tbudg_data_growth %lld, budg_dd_growth %lld, budg_idx_growth %lld\n", bi->budg_data_growth,
           bi->budg_dd_growth, bi->budg_idx_growth);
    printk(KERN_ERR "\tmin_idx_lebs %d, old_idx_sz %llu, uncommitted_idx %lld\n", bi->min_idx_lebs,
           bi->old_idx_sz, bi->uncommitted_idx);
    printk(KERN_ERR "\tpage_budget %d, inode_budget %d, dent_budget %d\n", bi->page_budget, bi->inode_budget,
           bi->dent_budget);
    printk(KERN_ERR "\tnospace %u, nospace_rp %u\n", bi->nospace, bi->nospace_rp);
    printk(KERN_ERR "\tdark_wm %d, dead_wm %d, max_idx_node_sz %d\n", c->dark_wm, c->dead_wm,
           c->max_idx_node_sz);
    if (bi != &c->budg)
        return; /* a saved copy: the rest is the live state only */
    printk(KERN_ERR "\tfreeable_cnt %d, calc_idx_sz %lld, idx_gc_cnt %d\n", c->freeable_cnt, c->calc_idx_sz,
           c->idx_gc_cnt);
    printk(KERN_ERR "\tdirty_pg_cnt %ld, dirty_zn_cnt %ld, clean_zn_cnt %ld\n", c->dirty_pg_cnt, c->dirty_zn_cnt,
           c->clean_zn_cnt);
    printk(KERN_ERR "\tgc_lnum %d, ihead_lnum %d\n", c->gc_lnum, c->ihead_lnum);
    if (c->jheads) {
        for (int i = 0; i < c->jhead_cnt; i++)
            printk(KERN_ERR "\tjhead %s\t LEB %d\n", dbg_jhead(c->jheads[i].wbuf.jhead), c->jheads[i].wbuf.lnum);
        {
            vx::spin_guard g3(c->buds_lock);
            for (struct rb_node *rb = rb_first(&c->buds); rb; rb = rb_next(rb))
                printk(KERN_ERR "\tbud LEB %d\n", rb_entry(rb, struct ubifs_bud, rb)->lnum);
            struct ubifs_bud *bud;
            list_for_each_entry(bud, &c->old_buds, list) printk(KERN_ERR "\told bud LEB %d\n", bud->lnum);
        }
        printk(KERN_ERR "\tcommit state %d\n", c->commit_state);
    }
    long long available = ubifs_calc_available(c, c->budg.min_idx_lebs);
    long long outstanding = c->budg.budg_data_growth + c->budg.budg_dd_growth;
    long long free = ubifs_get_free_space_nolock(c);
    printk(KERN_ERR "Budgeting predictions:\n");
    printk(KERN_ERR "\tavailable: %lld, outstanding %lld, free %lld\n", available, outstanding, free);
}

void ubifs_dump_lstats(const struct ubifs_lp_stats *lst)
{
    vx::spin_guard g(dbg_lock);
    printk(KERN_ERR "(pid %d) Lprops statistics: empty_lebs %d, idx_lebs  %d\n", current->pid, lst->empty_lebs,
           lst->idx_lebs);
    printk(KERN_ERR "\ttaken_empty_lebs %d, total_free %lld, total_dirty %lld\n", lst->taken_empty_lebs,
           lst->total_free, lst->total_dirty);
    printk(KERN_ERR "\ttotal_used %lld, total_dark %lld, total_dead %lld\n", lst->total_used, lst->total_dark,
           lst->total_dead);
}

void ubifs_dump_lpt_info(struct ubifs_info *c)
{
    vx::spin_guard g(dbg_lock);
    printk(KERN_ERR "(pid %d) dumping LPT information\n", current->pid);
    printk(KERN_ERR "\tlpt_sz:        %lld\n", c->lpt_sz);
    printk(KERN_ERR "\tpnode_sz:      %d\n", c->pnode_sz);
    printk(KERN_ERR "\tnnode_sz:      %d\n", c->nnode_sz);
    printk(KERN_ERR "\tltab_sz:       %d\n", c->ltab_sz);
    printk(KERN_ERR "\tlsave_sz:      %d\n", c->lsave_sz);
    printk(KERN_ERR "\tbig_lpt:       %d\n", c->big_lpt);
    printk(KERN_ERR "\tlpt_hght:      %d\n", c->lpt_hght);
    printk(KERN_ERR "\tpnode_cnt:     %d\n", c->pnode_cnt);
    printk(KERN_ERR "\tnnode_cnt:     %d\n", c->nnode_cnt);
    printk(KERN_ERR "\tdirty_pn_cnt:  %d\n", c->dirty_pn_cnt);
    printk(KERN_ERR "\tdirty_nn_cnt:  %d\n", c->dirty_nn_cnt);
    printk(KERN_ERR "\tlsave_cnt:     %d\n", c->lsave_cnt);
    printk(KERN_ERR "\tspace_bits:    %d\n", c->space_bits);
    printk(KERN_ERR "\tlpt_lnum_bits: %d\n", c->lpt_lnum_bits);
    printk(KERN_ERR "\tlpt_offs_bits: %d\n", c->lpt_offs_bits);
    printk(KERN_ERR "\tlpt_spc_bits:  %d\n", c->lpt_spc_bits);
    printk(KERN_ERR "\tpcnt_bits:     %d\n", c->pcnt_bits);
    printk(KERN_ERR "\tlnum_bits:     %d\n", c->lnum_bits);
    printk(KERN_ERR "\tLPT root is at %d:%d\n", c->lpt_lnum, c->lpt_offs);
    printk(KERN_ERR "\tLPT head is at %d:%d\n", c->nhead_lnum, c->nhead_offs);
    printk(KERN_ERR "\tLPT ltab is at %d:%d\n", c->ltab_lnum, c->ltab_offs);
    if (c->big_lpt)
        printk(KERN_ERR "\tLPT lsave is at %d:%d\n", c->lsave_lnum, c->lsave_offs);
    for (int i = 0; c->ltab && i < c->lpt_lebs; i++)
        printk(KERN_ERR "\tLPT LEB %d free %d dirty %d tgc %d cmt %d\n", i + c->lpt_first, c->ltab[i].free,
               c->ltab[i].dirty, c->ltab[i].tgc, c->ltab[i].cmt);
}

void ubifs_dump_pnode(struct ubifs_info *c, const struct ubifs_pnode *pnode, const struct ubifs_nnode *parent,
                      int iip)
{
    (void)c;
    (void)iip;
    printk(KERN_ERR "(pid %d) dumping pnode:\n", current->pid);
    printk(KERN_ERR "\taddress %zx parent %zx cnext %zx\n", reinterpret_cast<size_t>(pnode),
           reinterpret_cast<size_t>(parent), reinterpret_cast<size_t>(pnode->cnext));
    printk(KERN_ERR "\tflags %lu iip %d level %d num %d\n", pnode->flags, pnode->iip, pnode->level, pnode->num);
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        const struct ubifs_lprops *lp = &pnode->lprops[i];
        printk(KERN_ERR "\t%d: free %d dirty %d flags %d lnum %d\n", i, lp->free, lp->dirty, lp->flags, lp->lnum);
    }
}

static const char *get_dent_type(int type)
{
    switch (type) {
    case UBIFS_ITYPE_REG: return "file";
    case UBIFS_ITYPE_DIR: return "dir";
    case UBIFS_ITYPE_LNK: return "symlink";
    case UBIFS_ITYPE_BLK: return "blkdev";
    case UBIFS_ITYPE_CHR: return "char dev";
    case UBIFS_ITYPE_FIFO: return "fifo";
    case UBIFS_ITYPE_SOCK: return "socket";
    default: return "unknown/invalid type";
    }
}

void ubifs_dump_inode(struct ubifs_info *c, const struct inode *inode)
{
    const struct ubifs_inode *ui = ubifs_inode(inode);
    printk(KERN_ERR "Dump in-memory inode:\n");
    printk(KERN_ERR "\tinode          %lu\n", inode->i_ino);
    printk(KERN_ERR "\tsize           %llu\n", static_cast<unsigned long long>(i_size_read(inode)));
    printk(KERN_ERR "\tnlink          %u\n", inode->i_nlink);
    printk(KERN_ERR "\tuid            %u\n", static_cast<unsigned int>(inode->i_uid));
    printk(KERN_ERR "\tgid            %u\n", static_cast<unsigned int>(inode->i_gid));
    printk(KERN_ERR "\tatime          %u.%u\n", static_cast<unsigned int>(inode->i_atime.tv_sec),
           static_cast<unsigned int>(inode->i_atime.tv_nsec));
    printk(KERN_ERR "\tmtime          %u.%u\n", static_cast<unsigned int>(inode->i_mtime.tv_sec),
           static_cast<unsigned int>(inode->i_mtime.tv_nsec));
    printk(KERN_ERR "\tctime          %u.%u\n", static_cast<unsigned int>(inode->i_ctime.tv_sec),
           static_cast<unsigned int>(inode->i_ctime.tv_nsec));
    printk(KERN_ERR "\tcreat_sqnum    %llu\n", static_cast<unsigned long long>(ui->creat_sqnum));
    printk(KERN_ERR "\txattr_size     %u\n", ui->xattr_size);
    printk(KERN_ERR "\txattr_cnt      %u\n", ui->xattr_cnt);
    printk(KERN_ERR "\txattr_names    %u\n", ui->xattr_names);
    printk(KERN_ERR "\tdirty          %u\n", ui->dirty);
    printk(KERN_ERR "\txattr          %u\n", ui->xattr);
    printk(KERN_ERR "\tbulk_read      %u\n", ui->bulk_read);
    printk(KERN_ERR "\tsynced_i_size  %llu\n", static_cast<unsigned long long>(ui->synced_i_size));
    printk(KERN_ERR "\tui_size        %llu\n", static_cast<unsigned long long>(ui->ui_size));
    printk(KERN_ERR "\tflags          %d\n", static_cast<int>(ui->flags));
    printk(KERN_ERR "\tcompr_type     %d\n", ui->compr_type);
    printk(KERN_ERR "\tlast_page_read %lu\n", ui->last_page_read);
    printk(KERN_ERR "\tread_in_a_row  %lu\n", ui->read_in_a_row);
    printk(KERN_ERR "\tdata_len       %d\n", ui->data_len);
    if (!S_ISDIR(inode->i_mode))
        return;
    printk(KERN_ERR "List of directory entries:\n");
    ubifs_assert(!mutex_is_locked(&c->tnc_mutex));
    union ubifs_key key;
    dent_key_init_hash(&key, static_cast<u32>(inode->i_ino), 0);
    int count = 2;
    struct ubifs_dent_node *dent = ubifs_tnc_next_ent(c, &key, nullptr, 0);
    while (!IS_ERR(dent)) {
        printk(KERN_ERR "\t%d: %s (%s)\n", count++, reinterpret_cast<const char *>(dent->name),
               get_dent_type(dent->type));
        struct ubifs_dent_node *next =
            ubifs_tnc_next_ent(c, &key, reinterpret_cast<const char *>(dent->name), dent->nlen);
        kfree(dent);
        dent = next;
    }
    if (PTR_ERR(dent) != -ENOENT)
        printk(KERN_ERR "error %ld\n", PTR_ERR(dent));
}

/* Free space as budgeting sees it, with the freeable LEBs left out: they
 * are only known once their records were read. */
static long long free_space_without_freeable(struct ubifs_info *c)
{
    vx::spin_guard g(c->space_lock);
    int freeable_cnt = c->freeable_cnt;
    c->freeable_cnt = 0;
    long long free = ubifs_get_free_space_nolock(c);
    c->freeable_cnt = freeable_cnt;
    return free;
}

void dbg_save_space_info(struct ubifs_info *c)
{
    struct ubifs_debug_info *d = c->dbg;
    if (!d)
        return;
    {
        vx::spin_guard g(c->space_lock);
        d->saved_lst = c->lp_stats;
        d->saved_bi = c->budg;
        d->saved_idx_gc_cnt = c->idx_gc_cnt;
    }
    d->saved_free = free_space_without_freeable(c);
}

int dbg_check_space_info(struct ubifs_info *c)
{
    struct ubifs_debug_info *d = c->dbg;
    if (!d)
        return 0;
    long long free = free_space_without_freeable(c);
    if (free == d->saved_free)
        return 0;
    ubifs_err(c, "free space changed from %lld to %lld", d->saved_free, free);
    ubifs_msg(c, "saved lprops statistics dump");
    ubifs_dump_lstats(&d->saved_lst);
    ubifs_msg(c, "saved budgeting info dump");
    ubifs_dump_budg(c, &d->saved_bi);
    ubifs_msg(c, "saved idx_gc_cnt %d", d->saved_idx_gc_cnt);
    ubifs_msg(c, "current lprops statistics dump");
    struct ubifs_lp_stats lst;
    ubifs_get_lp_stats(c, &lst);
    ubifs_dump_lstats(&lst);
    ubifs_msg(c, "current budgeting info dump");
    ubifs_dump_budg(c, &c->budg);
    dump_stack();
    return -EINVAL;
}

int dbg_check_synced_i_size(const struct ubifs_info *c, struct inode *inode)
{
    if (!(ubifs_dbg.chk_gen || (c->dbg && c->dbg->chk_gen)) || !S_ISREG(inode->i_mode))
        return 0;
    struct ubifs_inode *ui = ubifs_inode(inode);
    vx::mutex_guard g(ui->ui_mutex);
    if (ui->ui_size != ui->synced_i_size && !ui->dirty) {
        ubifs_err(c, "ui_size is %lld, synced_i_size is %lld, but inode is clean",
                  static_cast<long long>(ui->ui_size), static_cast<long long>(ui->synced_i_size));
        ubifs_err(c, "i_ino %lu, i_mode %#x, i_size %lld", inode->i_ino, inode->i_mode,
                  static_cast<long long>(i_size_read(inode)));
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

}  // extern "C"

/* ---- debugfs ---- */

/* What a per-mount file points at: the mount while it lasts. Open files
 * hold a reference, so a file still open after the unmount finds the
 * mount gone instead of a freed record. */
/* What a mount's debugging files reach their mount through. The files
 * carry only the handle's number: an open that races with the unmount may
 * still hold the file's inode after the handle is gone, and finds no
 * handle by that number instead of a freed one. */
struct dfs_handle {
    struct list_head link; /* in dfs_handles while the mount has its files */
    unsigned long id;
    struct ubifs_info *c; /* null once the mount is going */
    int refs;             /* the mount's own and one per open file */
};

static DEFINE_MUTEX(dfs_mutex);
static LIST_HEAD(dfs_handles);
static unsigned long dfs_last_id;
static struct dentry *dfs_rootdir;

enum { DFS_CHK_GEN, DFS_CHK_INDEX, DFS_CHK_ORPH, DFS_CHK_LPROPS, DFS_CHK_FS, DFS_TST_RCVRY, DFS_RO_ERROR,
       DFS_DUMP_LPROPS, DFS_DUMP_BUDG, DFS_DUMP_TNC };

static const char *const dfs_names[] = {"chk_general", "chk_index", "chk_orphans", "chk_lprops",
                                        "chk_fs", "tst_recovery", "ro_error", "dump_lprops",
                                        "dump_budg", "dump_tnc"};

/* The switch a file stands for, in a global or per-mount record. */
template <typename D> static int get_switch(const D *d, int which)
{
    switch (which) {
    case DFS_CHK_GEN: return d->chk_gen;
    case DFS_CHK_INDEX: return d->chk_index;
    case DFS_CHK_ORPH: return d->chk_orph;
    case DFS_CHK_LPROPS: return d->chk_lprops;
    case DFS_CHK_FS: return d->chk_fs;
    default: return d->tst_rcvry;
    }
}

template <typename D> static void set_switch(D *d, int which, int val)
{
    switch (which) {
    case DFS_CHK_GEN: d->chk_gen = val; break;
    case DFS_CHK_INDEX: d->chk_index = val; break;
    case DFS_CHK_ORPH: d->chk_orph = val; break;
    case DFS_CHK_LPROPS: d->chk_lprops = val; break;
    case DFS_CHK_FS: d->chk_fs = val; break;
    default: d->tst_rcvry = val; break;
    }
}

/* "1..." is 1, "0..." is 0; anything else (an empty write too) -EINVAL. */
static int interpret_user_input(const char *u, size_t count)
{
    char buf[8];
    size_t len = min_t(size_t, count, sizeof(buf) - 1);
    if (len == 0)
        return -EINVAL;
    if (copy_from_user(buf, u, len))
        return -EFAULT;
    if (buf[0] == '1')
        return 1;
    if (buf[0] == '0')
        return 0;
    return -EINVAL;
}

static ssize_t provide_user_output(int val, char *u, size_t count, loff_t *ppos)
{
    char buf[3] = {static_cast<char>(val ? '1' : '0'), '\n', '\0'};
    return simple_read_from_buffer(u, count, ppos, buf, 2);
}

/* Which file: its index is kept in the name table order. */
static int dfs_which(const struct file *file)
{
    const char *name = reinterpret_cast<const char *>(file->f_path.dentry->d_name.name);
    for (int i = 0; i < static_cast<int>(ARRAY_SIZE(dfs_names)); i++)
        if (!strcmp(name, dfs_names[i]))
            return i;
    return -1;
}

static void put_handle(struct dfs_handle *h)
{
    if (--h->refs == 0)
        kfree(h);
}

static int dfs_file_open(struct inode *inode, struct file *file)
{
    unsigned long id = reinterpret_cast<unsigned long>(inode->i_private);
    struct dfs_handle *h = nullptr, *pos;
    vx::mutex_guard g(dfs_mutex);
    list_for_each_entry(pos, &dfs_handles, link)
        if (pos->id == id)
            h = pos;
    if (!h || !h->c)
        return -ENODEV;
    h->refs++;
    file->private_data = h;
    return nonseekable_open(inode, file);
}

static int dfs_file_release(struct inode *inode, struct file *file)
{
    (void)inode;
    vx::mutex_guard g(dfs_mutex);
    put_handle(static_cast<struct dfs_handle *>(file->private_data));
    return 0;
}

static ssize_t dfs_file_read(struct file *file, char *u, size_t count, loff_t *ppos)
{
    auto *h = static_cast<struct dfs_handle *>(file->private_data);
    int which = dfs_which(file), val;
    {
        vx::mutex_guard g(dfs_mutex);
        struct ubifs_info *c = h->c;
        if (!c)
            return -ENODEV;
        if (which == DFS_RO_ERROR)
            val = c->ro_error;
        else if (which >= 0 && which <= DFS_TST_RCVRY)
            val = get_switch(c->dbg, which);
        else
            return -EINVAL;
    }
    return provide_user_output(val, u, count, ppos);
}

static ssize_t dfs_file_write(struct file *file, const char *u, size_t count, loff_t *ppos)
{
    (void)ppos;
    auto *h = static_cast<struct dfs_handle *>(file->private_data);
    int which = dfs_which(file);
    vx::mutex_guard g(dfs_mutex);
    struct ubifs_info *c = h->c;
    if (!c)
        return -ENODEV;
    switch (which) {
    case DFS_DUMP_BUDG:
        ubifs_dump_budg(c, &c->budg);
        return count;
    case DFS_DUMP_LPROPS:
        ubifs_dump_lprops(c);
        return count;
    case DFS_DUMP_TNC: {
        vx::mutex_guard g2(c->tnc_mutex);
        ubifs_dump_tnc(c);
        return count;
    }
    default:
        break;
    }
    int val = interpret_user_input(u, count);
    if (val < 0)
        return val;
    if (which == DFS_RO_ERROR)
        c->ro_error = !!val;
    else if (which >= 0 && which <= DFS_TST_RCVRY)
        set_switch(c->dbg, which, val);
    else
        return -EINVAL;
    return count;
}

static const struct file_operations dfs_fops = {
    .llseek = no_llseek,
    .read = dfs_file_read,
    .write = dfs_file_write,
    .open = dfs_file_open,
    .release = dfs_file_release,
};

static ssize_t dfs_global_file_read(struct file *file, char *u, size_t count, loff_t *ppos)
{
    int which = dfs_which(file);
    if (which < 0 || which > DFS_TST_RCVRY)
        return -EINVAL;
    return provide_user_output(get_switch(&ubifs_dbg, which), u, count, ppos);
}

static ssize_t dfs_global_file_write(struct file *file, const char *u, size_t count, loff_t *ppos)
{
    (void)ppos;
    int which = dfs_which(file);
    if (which < 0 || which > DFS_TST_RCVRY)
        return -EINVAL;
    int val = interpret_user_input(u, count);
    if (val < 0)
        return val;
    set_switch(&ubifs_dbg, which, val);
    return count;
}

static const struct file_operations dfs_global_fops = {
    .llseek = default_llseek,
    .read = dfs_global_file_read,
    .write = dfs_global_file_write,
};

extern "C" {

int dbg_debugfs_init(void)
{
    const char *fname = "ubifs";
    struct dentry *dent = debugfs_create_dir(fname, nullptr);
    int err;
    if (IS_ERR_OR_NULL(dent))
        goto out;
    dfs_rootdir = dent;
    for (int i = 0; i <= DFS_TST_RCVRY; i++) {
        fname = dfs_names[i];
        dent = debugfs_create_file(fname, 0600, dfs_rootdir, nullptr, &dfs_global_fops);
        if (IS_ERR_OR_NULL(dent))
            goto out_remove;
    }
    return 0;

out_remove:
    debugfs_remove_recursive(dfs_rootdir);
    dfs_rootdir = nullptr;
out:
    err = dent ? static_cast<int>(PTR_ERR(dent)) : -ENODEV;
    printk(KERN_ERR "UBIFS error (pid %d): cannot create \"%s\" debugfs file or directory, error %d\n",
           current->pid, fname, err);
    return err;
}

void dbg_debugfs_exit(void)
{
    debugfs_remove_recursive(dfs_rootdir);
    dfs_rootdir = nullptr;
}

int dbg_debugfs_init_fs(struct ubifs_info *c)
{
    struct ubifs_debug_info *d = c->dbg;
    const char *fname;
    struct dentry *dent;
    int err, n;

    n = snprintf(d->dfs_dir_name, sizeof(d->dfs_dir_name), "ubi%d_%d", c->vi.ubi_num, c->vi.vol_id);
    if (n >= static_cast<int>(sizeof(d->dfs_dir_name))) {
        fname = "ubi%d_%d";
        err = -EINVAL;
        goto out;
    }
    {
        auto *h = static_cast<struct dfs_handle *>(kzalloc(sizeof(struct dfs_handle), GFP_KERNEL));
        if (!h) {
            fname = d->dfs_dir_name;
            err = -ENOMEM;
            goto out;
        }
        h->c = c;
        h->refs = 1;
        vx::mutex_guard g(dfs_mutex);
        h->id = ++dfs_last_id;
        list_add_tail(&h->link, &dfs_handles);
        d->dfs_handle = h;
    }
    fname = d->dfs_dir_name;
    dent = debugfs_create_dir(fname, dfs_rootdir);
    if (IS_ERR_OR_NULL(dent))
        goto out_dent;
    d->dfs_dir = dent;
    for (int i = 0; i < static_cast<int>(ARRAY_SIZE(dfs_names)); i++) {
        /* In the order of the switches, then the dumps. */
        static const int order[] = {DFS_DUMP_LPROPS, DFS_DUMP_BUDG, DFS_DUMP_TNC, DFS_CHK_GEN, DFS_CHK_INDEX,
                                    DFS_CHK_ORPH, DFS_CHK_LPROPS, DFS_CHK_FS, DFS_TST_RCVRY, DFS_RO_ERROR};
        int which = order[i];
        fname = dfs_names[which];
        umode_t mode = which >= DFS_DUMP_LPROPS ? 0200 : 0600;
        dent = debugfs_create_file(fname, mode, d->dfs_dir, reinterpret_cast<void *>(d->dfs_handle->id),
                                   &dfs_fops);
        if (IS_ERR_OR_NULL(dent))
            goto out_remove;
    }
    return 0;

out_remove:
    debugfs_remove_recursive(d->dfs_dir);
    d->dfs_dir = nullptr;
out_dent:
    err = dent ? static_cast<int>(PTR_ERR(dent)) : -ENODEV;
    {
        vx::mutex_guard g(dfs_mutex);
        list_del(&d->dfs_handle->link);
        d->dfs_handle->c = nullptr;
        put_handle(d->dfs_handle);
        d->dfs_handle = nullptr;
    }
out:
    ubifs_err(c, "cannot create \"%s\" debugfs file or directory, error %d", fname, err);
    return err;
}

void dbg_debugfs_exit_fs(struct ubifs_info *c)
{
    struct ubifs_debug_info *d = c->dbg;
    if (!d)
        return;
    debugfs_remove_recursive(d->dfs_dir);
    d->dfs_dir = nullptr;
    if (d->dfs_handle) {
        vx::mutex_guard g(dfs_mutex);
        list_del(&d->dfs_handle->link);
        d->dfs_handle->c = nullptr;
        put_handle(d->dfs_handle);
        d->dfs_handle = nullptr;
    }
}
}

/* ---- index self-checks and dumps ---- */

namespace {

bool chk_index_on(const struct ubifs_info *c)
{
    return ubifs_dbg.chk_index || (c->dbg && c->dbg->chk_index);
}

bool chk_gen_on(const struct ubifs_info *c)
{
    return ubifs_dbg.chk_gen || (c->dbg && c->dbg->chk_gen);
}

bool chk_fs_on(const struct ubifs_info *c)
{
    return ubifs_dbg.chk_fs || (c->dbg && c->dbg->chk_fs);
}

/* Bytes an entry of name length nlen takes in its directory's size: the
 * entry node, the name and its terminating zero. */
long long calc_dent_size(int nlen)
{
    return UBIFS_ALIGN(UBIFS_DENT_NODE_SZ + nlen + 1, 8);
}

/* Bytes an extended attribute's value of length len adds to its host's
 * attribute size: the inode node holding it, with a terminating zero. */
long long calc_xattr_bytes(long long len)
{
    return UBIFS_ALIGN(UBIFS_INO_NODE_SZ + len + 1, 8);
}

/* The number of the first structural rule the znode zbr points at breaks,
 * 0 if none, or an error met while reading entries. */
int znode_rule_broken(struct ubifs_info *c, const struct ubifs_zbranch *zbr)
{
    const struct ubifs_znode *znode = zbr->znode, *zp = znode->parent;
    int n, err;

    if (znode->child_cnt <= 0 || znode->child_cnt > c->fanout)
        return 1;
    if (znode->level < 0)
        return 2;
    if (znode->iip < 0 || znode->iip >= c->fanout)
        return 3;
    if (zbr->len == 0 && !test_bit(ZNODE_DIRTY, &znode->flags))
        return 4;
    if (test_bit(ZNODE_DIRTY, &znode->flags) && zp) {
        /* The commit cleans a child before its parent without the mutex:
         * only a child still dirty after the parent was seen clean is
         * wrong. */
        smp_mb();
        if (!test_bit(ZNODE_DIRTY, &zp->flags)) {
            smp_mb();
            if (test_bit(ZNODE_DIRTY, &znode->flags))
                return 5;
        }
    }
    if (zp) {
        const union ubifs_key *min, *max;
        if (znode->level != zp->level - 1)
            return 6;
        if (!ubifs_search_zbranch(zp, &zbr->key, &n))
            return 7;
        if (znode->iip >= zp->child_cnt)
            return 8;
        if (znode->iip != n && keys_cmp(&zp->zbranch[n].key, &zp->zbranch[znode->iip].key))
            return 9;
        min = &zbr->key;
        if (keys_cmp(min, &znode->zbranch[0].key) > 0)
            return 10;
        if (znode->iip + 1 < zp->child_cnt) {
            max = &zp->zbranch[znode->iip + 1].key;
            if (keys_cmp(max, &znode->zbranch[znode->child_cnt - 1].key) < 0)
                return 11;
        }
    } else if (zbr != &c->zroot) {
        return 12;
    }
    for (n = 1; n < znode->child_cnt; n++) {
        int cmp = keys_cmp(&znode->zbranch[n - 1].key, &znode->zbranch[n].key);
        if (cmp > 0)
            return 13;
        if (cmp == 0) {
            if (!is_hash_key(&znode->zbranch[n].key))
                return 14;
            /* While replaying, an entry may still point at a node that is
             * gone: names are compared only on a settled index. */
            if (znode->level != 0 || c->replaying)
                continue;
            err = dbg_check_key_order(c, &znode->zbranch[n - 1], &znode->zbranch[n]);
            if (err < 0)
                return err;
            if (err)
                return 15;
        }
    }
    for (n = 0; n < znode->child_cnt; n++) {
        const struct ubifs_zbranch *b = &znode->zbranch[n];
        bool child = znode->level > 0 && b->znode;
        if (!child && (!b->lnum || !b->len))
            return 16;
        if (child && b->lnum && !b->len)
            return 17;
        if (child && !b->lnum && b->len)
            return 18;
        if (child && !b->lnum && b->offs)
            return 19;
        if (child && b->znode->parent != znode)
            return 20;
    }
    return 0;
}

/* Checks one in-memory znode against the branch that points at it (its
 * parent's branch at its iip, or the root branch). */
int dbg_check_znode(struct ubifs_info *c, const struct ubifs_zbranch *zbr, const struct ubifs_znode *znode)
{
    /* A branch that points elsewhere makes the znode a stray. */
    int err = zbr->znode == znode ? znode_rule_broken(c, zbr) : 12;
    if (err <= 0)
        return err;
    ubifs_err(c, "failed, error %d", err);
    ubifs_msg(c, "dump of the znode");
    ubifs_dump_znode(c, znode);
    if (znode->parent) {
        ubifs_msg(c, "dump of the parent znode");
        ubifs_dump_znode(c, znode->parent);
    }
    dump_stack();
    return -EINVAL;
}

}  // namespace

extern "C" {

void ubifs_dump_znode(const struct ubifs_info *c, const struct ubifs_znode *znode)
{
    const struct ubifs_zbranch *zbr =
        znode->parent ? &znode->parent->zbranch[znode->iip] : &c->zroot;
    char kbuf[48];

    vx::spin_guard g(dbg_lock);
    printk(KERN_ERR "znode %p, LEB %d:%d len %d parent %p iip %d level %d child_cnt %d flags %lx\n",
           static_cast<const void *>(znode), zbr->lnum, zbr->offs, zbr->len,
           static_cast<const void *>(znode->parent), znode->iip, znode->level, znode->child_cnt, znode->flags);
    if (znode->child_cnt <= 0 || znode->child_cnt > c->fanout)
        return;
    printk(KERN_ERR "zbranches:\n");
    for (int n = 0; n < znode->child_cnt; n++) {
        zbr = &znode->zbranch[n];
        if (znode->level > 0)
            printk(KERN_ERR "\t%d: znode %p LEB %d:%d len %d key %s\n", n, static_cast<const void *>(zbr->znode),
                   zbr->lnum, zbr->offs, zbr->len, dbg_snprintf_key(c, &zbr->key, kbuf, sizeof(kbuf)));
        else
            printk(KERN_ERR "\t%d: LNC %p LEB %d:%d len %d key %s\n", n, zbr->leaf, zbr->lnum, zbr->offs,
                   zbr->len, dbg_snprintf_key(c, &zbr->key, kbuf, sizeof(kbuf)));
    }
}

void ubifs_dump_tnc(struct ubifs_info *c)
{
    printk(KERN_ERR "\n");
    printk(KERN_ERR "(pid %d) start dumping TNC tree\n", current->pid);
    /* The shrinker may have freed the whole tree, root included: then
     * nothing is in memory to dump. */
    struct ubifs_znode *root = c->zroot.znode;
    if (root) {
        struct ubifs_znode *znode = ubifs_tnc_levelorder_next(root, nullptr);
        int level = znode->level;
        printk(KERN_ERR "== Level %d ==\n", level);
        for (; znode; znode = ubifs_tnc_levelorder_next(root, znode)) {
            if (level != znode->level) {
                level = znode->level;
                printk(KERN_ERR "== Level %d ==\n", level);
            }
            ubifs_dump_znode(c, znode);
        }
    }
    printk(KERN_ERR "(pid %d) finish dumping TNC tree\n", current->pid);
}

int dump_znode(struct ubifs_info *c, struct ubifs_znode *znode, void *priv)
{
    (void)priv;
    ubifs_dump_znode(c, znode);
    return 0;
}

int ubifs_dump_index(struct ubifs_info *c)
{
    return dbg_walk_index(c, nullptr, dump_znode, nullptr);
}

int dbg_check_key_order(struct ubifs_info *c, const struct ubifs_zbranch *zbr1, const struct ubifs_zbranch *zbr2)
{
    union ubifs_key key;
    char kbuf[48], kbuf2[48];
    int err, nlen1, nlen2, cmp;

    ubifs_assert(!keys_cmp(&zbr1->key, &zbr2->key));
    auto *dent1 = static_cast<struct ubifs_dent_node *>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    auto *dent2 = static_cast<struct ubifs_dent_node *>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    if (!dent1 || !dent2) {
        err = -ENOMEM;
        goto out_free;
    }
    err = ubifs_tnc_read_node(c, zbr1, dent1);
    if (err)
        goto out_free;
    err = ubifs_validate_entry(c, dent1);
    if (err)
        goto out_free;
    err = ubifs_tnc_read_node(c, zbr2, dent2);
    if (err)
        goto out_free;
    err = ubifs_validate_entry(c, dent2);
    if (err)
        goto out_free;

    /* The index must name each node by its own key. */
    err = 1;
    key_read(dent1->key, &key);
    if (keys_cmp(&zbr1->key, &key)) {
        ubifs_err(c, "1st entry at %d:%d has key %s", zbr1->lnum, zbr1->offs,
                  dbg_snprintf_key(c, &key, kbuf, sizeof(kbuf)));
        ubifs_err(c, "but it should have key %s according to tnc",
                  dbg_snprintf_key(c, &zbr1->key, kbuf2, sizeof(kbuf2)));
        ubifs_dump_node(c, dent1, UBIFS_MAX_DENT_NODE_SZ);
        goto out_free;
    }
    key_read(dent2->key, &key);
    if (keys_cmp(&zbr2->key, &key)) {
        ubifs_err(c, "2nd entry at %d:%d has key %s", zbr2->lnum, zbr2->offs,
                  dbg_snprintf_key(c, &key, kbuf, sizeof(kbuf)));
        ubifs_err(c, "but it should have key %s according to tnc",
                  dbg_snprintf_key(c, &zbr2->key, kbuf2, sizeof(kbuf2)));
        ubifs_dump_node(c, dent2, UBIFS_MAX_DENT_NODE_SZ);
        goto out_free;
    }

    nlen1 = dent1->nlen;
    nlen2 = dent2->nlen;
    cmp = memcmp(dent1->name, dent2->name, min_t(int, nlen1, nlen2));
    if (cmp < 0 || (cmp == 0 && nlen1 < nlen2)) {
        err = 0;
        goto out_free;
    }
    if (cmp == 0 && nlen1 == nlen2)
        ubifs_err(c, "2 xent/dent nodes with the same name");
    else
        ubifs_err(c, "bad order of colliding key %s", dbg_snprintf_key(c, &key, kbuf, sizeof(kbuf)));
    ubifs_msg(c, "first node at %d:%d\n", zbr1->lnum, zbr1->offs);
    ubifs_dump_node(c, dent1, UBIFS_MAX_DENT_NODE_SZ);
    ubifs_msg(c, "second node at %d:%d\n", zbr2->lnum, zbr2->offs);
    ubifs_dump_node(c, dent2, UBIFS_MAX_DENT_NODE_SZ);

out_free:
    kfree(dent2);
    kfree(dent1);
    return err;
}

int dbg_check_tnc(struct ubifs_info *c, int extra)
{
    long clean_cnt = 0, dirty_cnt = 0;
    int err;

    if (!chk_index_on(c))
        return 0;
    ubifs_assert(mutex_is_locked(&c->tnc_mutex));
    if (!c->zroot.znode)
        return 0;
    struct ubifs_znode *znode = ubifs_tnc_postorder_first(c->zroot.znode);
    while (znode) {
        const struct ubifs_zbranch *zbr =
            znode->parent ? &znode->parent->zbranch[znode->iip] : &c->zroot;
        err = dbg_check_znode(c, zbr, znode);
        if (err)
            return err;
        if (extra) {
            if (test_bit(ZNODE_DIRTY, &znode->flags))
                dirty_cnt += 1;
            else
                clean_cnt += 1;
        }

        struct ubifs_znode *next = ubifs_tnc_postorder_next(znode);
        if (!next)
            break;
        /* Colliding entries may run on from one level-0 znode into the
         * next: their names must keep their order across the edge. */
        int last = znode->child_cnt - 1;
        if (znode->level == 0 && next->level == 0 && !c->replaying && last >= 0 &&
            !keys_cmp(&znode->zbranch[last].key, &next->zbranch[0].key)) {
            err = dbg_check_key_order(c, &znode->zbranch[last], &next->zbranch[0]);
            if (err < 0)
                return err;
            if (err) {
                ubifs_msg(c, "first znode");
                ubifs_dump_znode(c, znode);
                ubifs_msg(c, "second znode");
                ubifs_dump_znode(c, next);
                return -EINVAL;
            }
        }
        znode = next;
    }
    if (extra) {
        if (clean_cnt != c->clean_zn_cnt) {
            ubifs_err(c, "incorrect clean_zn_cnt %ld, calculated %ld", c->clean_zn_cnt, clean_cnt);
            return -EINVAL;
        }
        if (dirty_cnt != c->dirty_zn_cnt) {
            ubifs_err(c, "incorrect dirty_zn_cnt %ld, calculated %ld", c->dirty_zn_cnt, dirty_cnt);
            return -EINVAL;
        }
    }
    return 0;
}

int dbg_walk_index(struct ubifs_info *c, dbg_leaf_callback leaf_cb, dbg_znode_callback znode_cb, void *priv)
{
    struct ubifs_znode *znode, *child;
    struct ubifs_zbranch *zbr;
    int err = 0;

    vx::mutex_guard g(c->tnc_mutex);
    if (!c->zroot.znode) {
        znode = ubifs_load_znode(c, &c->zroot, nullptr, 0);
        if (IS_ERR(znode)) {
            c->zroot.znode = nullptr;
            return static_cast<int>(PTR_ERR(znode));
        }
    }
    /* Down to the lowest, leftmost znode; every znode is then visited
     * after its children. */
    znode = c->zroot.znode;
    for (;;) {
        while (znode->level > 0) {
            zbr = &znode->zbranch[0];
            child = zbr->znode;
            if (!child) {
                child = ubifs_load_znode(c, zbr, znode, 0);
                if (IS_ERR(child))
                    return static_cast<int>(PTR_ERR(child));
            }
            znode = child;
        }
        for (;;) {
            cond_resched();
            if (znode_cb) {
                err = znode_cb(c, znode, priv);
                if (err) {
                    ubifs_err(c, "znode checking function returned error %d", err);
                    ubifs_dump_znode(c, znode);
                    goto out_dump;
                }
            }
            if (leaf_cb && znode->level == 0) {
                for (int idx = 0; idx < znode->child_cnt; idx++) {
                    zbr = &znode->zbranch[idx];
                    err = leaf_cb(c, zbr, priv);
                    if (err) {
                        ubifs_err(c, "leaf checking function returned error %d, for leaf at LEB %d:%d", err,
                                  zbr->lnum, zbr->offs);
                        goto out_dump;
                    }
                }
            }
            if (!znode->parent)
                return 0;
            int idx = znode->iip + 1;
            znode = znode->parent;
            if (idx < znode->child_cnt) {
                zbr = &znode->zbranch[idx];
                child = zbr->znode;
                if (!child) {
                    child = ubifs_load_znode(c, zbr, znode, idx);
                    if (IS_ERR(child))
                        return static_cast<int>(PTR_ERR(child));
                }
                znode = child;
                break; /* down its leftmost path again */
            }
            /* The parent's last child is done: the parent is next. */
        }
    }

out_dump:
    zbr = znode->parent ? &znode->parent->zbranch[znode->iip] : &c->zroot;
    ubifs_msg(c, "dump of znode at LEB %d:%d", zbr->lnum, zbr->offs);
    ubifs_dump_znode(c, znode);
    return err;
}

}  // extern "C"

namespace {

int add_size(struct ubifs_info *c, struct ubifs_znode *znode, void *priv)
{
    auto *idx_size = static_cast<long long *>(priv);
    *idx_size += UBIFS_ALIGN(UBIFS_IDX_NODE_SZ + znode->child_cnt * (UBIFS_BRANCH_SZ + c->key_len), 8);
    return 0;
}

}  // namespace

extern "C" {

int dbg_check_idx_size(struct ubifs_info *c, long long idx_size)
{
    long long calc = 0;

    if (!chk_index_on(c))
        return 0;
    int err = dbg_walk_index(c, nullptr, add_size, &calc);
    if (err) {
        ubifs_err(c, "error %d while walking the index", err);
        return err;
    }
    if (calc != idx_size) {
        ubifs_err(c, "index size check failed: calculated size is %lld, should be %lld", calc, idx_size);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

}  // extern "C"

/* ---- order of garbage collection's node lists ---- */

extern "C" {

int dbg_check_data_nodes_order(struct ubifs_info *c, struct list_head *head)
{
    struct ubifs_scan_node *sa, *sb;

    if (!chk_gen_on(c))
        return 0;
    for (struct list_head *cur = head->next; cur->next != head; cur = cur->next) {
        cond_resched();
        sa = container_of(cur, struct ubifs_scan_node, list);
        sb = container_of(cur->next, struct ubifs_scan_node, list);
        if (sa->type != UBIFS_DATA_NODE) {
            ubifs_err(c, "bad node type %d", sa->type);
            ubifs_dump_node(c, sa->node, sa->len);
            return -EINVAL;
        }
        if (sb->type != UBIFS_DATA_NODE) {
            ubifs_err(c, "bad node type %d", sb->type);
            ubifs_dump_node(c, sb->node, sb->len);
            return -EINVAL;
        }
        unsigned long inuma = key_inum(&sa->key), inumb = key_inum(&sb->key);
        if (inuma < inumb)
            continue;
        if (inuma > inumb) {
            ubifs_err(c, "larger inum %lu goes before inum %lu", inuma, inumb);
            goto error_dump;
        }
        {
            u32 blka = key_block(&sa->key), blkb = key_block(&sb->key);
            if (blka > blkb) {
                ubifs_err(c, "larger block %u goes before %u", blka, blkb);
                goto error_dump;
            }
            if (blka == blkb) {
                ubifs_err(c, "two data nodes for the same block");
                goto error_dump;
            }
        }
    }
    return 0;

error_dump:
    ubifs_dump_node(c, sa->node, sa->len);
    ubifs_dump_node(c, sb->node, sb->len);
    return -EINVAL;
}

int dbg_check_nondata_nodes_order(struct ubifs_info *c, struct list_head *head)
{
    struct ubifs_scan_node *sa, *sb;

    if (!chk_gen_on(c))
        return 0;
    for (struct list_head *cur = head->next; cur->next != head; cur = cur->next) {
        cond_resched();
        sa = container_of(cur, struct ubifs_scan_node, list);
        sb = container_of(cur->next, struct ubifs_scan_node, list);
        if (sa->type != UBIFS_INO_NODE && sa->type != UBIFS_DENT_NODE && sa->type != UBIFS_XENT_NODE) {
            ubifs_err(c, "bad node type %d", sa->type);
            ubifs_dump_node(c, sa->node, sa->len);
            return -EINVAL;
        }
        /* Inode nodes come first, the longer ones before the shorter. */
        if (sa->type == UBIFS_INO_NODE) {
            if (sb->type == UBIFS_INO_NODE && sa->len < sb->len) {
                ubifs_err(c, "smaller inode node goes first");
                goto error_dump;
            }
            continue;
        }
        if (sb->type == UBIFS_INO_NODE) {
            ubifs_err(c, "non-inode node goes before inode node");
            goto error_dump;
        }
        {
            unsigned long inuma = key_inum(&sa->key), inumb = key_inum(&sb->key);
            if (inuma < inumb)
                continue;
            if (inuma > inumb) {
                ubifs_err(c, "larger inum %lu goes before inum %lu", inuma, inumb);
                goto error_dump;
            }
            u32 hasha = key_hash_val(&sa->key), hashb = key_hash_val(&sb->key);
            if (hasha > hashb) {
                ubifs_err(c, "larger hash %u goes before %u", hasha, hashb);
                goto error_dump;
            }
        }
    }
    return 0;

error_dump:
    ubifs_msg(c, "dumping first node");
    ubifs_dump_node(c, sa->node, sa->len);
    ubifs_msg(c, "dumping second node");
    ubifs_dump_node(c, sb->node, sb->len);
    return -EINVAL;
}

}  // extern "C"

/* ---- the whole-file-system check ---- */

/* What the check learns of one inode: the values its inode records, and
 * the ones the entries and data found in the index imply. */
struct fsck_inode {
    struct rb_node rb;
    ino_t inum;
    umode_t mode;
    unsigned int nlink;
    unsigned int xattr_cnt;
    int references;
    int calc_cnt;
    long long size;
    unsigned int xattr_sz;
    long long calc_sz;
    long long calc_xcnt;
    long long calc_xsz;
    unsigned int xattr_nms;
    long long calc_xnms;
    /* The cached inode the recorded values came from, held until the
     * check ends: dropping it under the index mutex could write it. */
    struct inode *cached;
};

struct fsck_data {
    struct rb_root inodes;
};

namespace {

struct fsck_inode *search_inode(struct fsck_data *fsckd, ino_t inum)
{
    struct rb_node *p = fsckd->inodes.rb_node;
    while (p) {
        auto *fscki = rb_entry(p, struct fsck_inode, rb);
        if (inum < fscki->inum)
            p = p->rb_left;
        else if (inum > fscki->inum)
            p = p->rb_right;
        else
            return fscki;
    }
    return nullptr;
}

/* The record of the inode of ino, created from its cached inode if there
 * is one, else from the node. */
struct fsck_inode *add_inode(struct ubifs_info *c, struct fsck_data *fsckd, const struct ubifs_ino_node *ino)
{
    union ubifs_key key;
    key_read(ino->key, &key);
    ino_t inum = key_inum(&key);
    unsigned long highest;
    {
        vx::spin_guard g(c->counter_lock);
        highest = static_cast<unsigned long>(c->highest_inum);
    }
    if (inum > highest) {
        ubifs_err(c, "too high inode number, max. is %lu", highest);
        return static_cast<struct fsck_inode *>(ERR_PTR(-EINVAL));
    }

    struct rb_node **p = &fsckd->inodes.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        auto *f = rb_entry(parent, struct fsck_inode, rb);
        if (inum < f->inum)
            p = &(*p)->rb_left;
        else if (inum > f->inum)
            p = &(*p)->rb_right;
        else
            return f;
    }

    auto *fscki = static_cast<struct fsck_inode *>(kzalloc(sizeof(struct fsck_inode), GFP_NOFS));
    if (!fscki)
        return static_cast<struct fsck_inode *>(ERR_PTR(-ENOMEM));
    struct inode *inode = c->vfs_sb ? ilookup(c->vfs_sb, inum) : nullptr;
    if (inode && (inode->i_state & I_NEW)) {
        /* Still being read in: the node is all there is. */
        fscki->cached = inode;
        inode = nullptr;
    }
    fscki->inum = inum;
    if (!inode) {
        fscki->nlink = ino->nlink;
        fscki->size = static_cast<long long>(ino->size);
        fscki->xattr_cnt = ino->xattr_cnt;
        fscki->xattr_sz = ino->xattr_size;
        fscki->xattr_nms = ino->xattr_names;
        fscki->mode = static_cast<umode_t>(ino->mode);
    } else {
        const struct ubifs_inode *ui = ubifs_inode(inode);
        fscki->nlink = inode->i_nlink;
        fscki->size = i_size_read(inode);
        fscki->xattr_cnt = ui->xattr_cnt;
        fscki->xattr_sz = ui->xattr_size;
        fscki->xattr_nms = ui->xattr_names;
        fscki->mode = inode->i_mode;
        fscki->cached = inode;
    }
    if (S_ISDIR(fscki->mode)) {
        fscki->calc_sz = UBIFS_INO_NODE_SZ;
        fscki->calc_cnt = 2;
    }
    rb_link_node(&fscki->rb, parent, p);
    rb_insert_color(&fscki->rb, &fsckd->inodes);
    return fscki;
}

/* The record of inode inum, its node looked up in the index (which the
 * caller holds) when there is none yet. */
struct fsck_inode *read_add_inode(struct ubifs_info *c, struct fsck_data *fsckd, ino_t inum)
{
    struct fsck_inode *fscki = search_inode(fsckd, inum);
    if (fscki)
        return fscki;

    union ubifs_key key;
    struct ubifs_znode *znode;
    int n;
    ino_key_init(&key, static_cast<u32>(inum));
    int err = ubifs_lookup_level0(c, &key, &znode, &n);
    if (!err) {
        ubifs_err(c, "inode %lu not found in index", static_cast<unsigned long>(inum));
        return static_cast<struct fsck_inode *>(ERR_PTR(-ENOENT));
    }
    if (err < 0) {
        ubifs_err(c, "error %d while looking up inode %lu", err, static_cast<unsigned long>(inum));
        return static_cast<struct fsck_inode *>(ERR_PTR(err));
    }
    const struct ubifs_zbranch *zbr = &znode->zbranch[n];
    if (zbr->len < UBIFS_INO_NODE_SZ) {
        ubifs_err(c, "bad node %lu node length %d", static_cast<unsigned long>(inum), zbr->len);
        return static_cast<struct fsck_inode *>(ERR_PTR(-EINVAL));
    }
    auto *ino = static_cast<struct ubifs_ino_node *>(kmalloc(zbr->len, GFP_NOFS));
    if (!ino)
        return static_cast<struct fsck_inode *>(ERR_PTR(-ENOMEM));
    err = ubifs_tnc_read_node(c, zbr, ino);
    if (err) {
        ubifs_err(c, "cannot read inode node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
        kfree(ino);
        return static_cast<struct fsck_inode *>(ERR_PTR(err));
    }
    fscki = add_inode(c, fsckd, ino);
    kfree(ino);
    if (IS_ERR(fscki))
        ubifs_err(c, "error %ld while adding inode %lu node", PTR_ERR(fscki), static_cast<unsigned long>(inum));
    return fscki;
}

/* Every recorded value against what the index implies, in inode-number
 * order; the node of the first inode found wrong is dumped. */
int check_inodes(struct ubifs_info *c, struct fsck_data *fsckd)
{
    union ubifs_key key;
    struct ubifs_znode *znode;
    struct ubifs_zbranch zbr;
    struct fsck_inode *fscki = nullptr;
    int n, err;

    for (struct rb_node *this_rb = rb_first(&fsckd->inodes); this_rb; this_rb = rb_next(this_rb)) {
        fscki = rb_entry(this_rb, struct fsck_inode, rb);
        unsigned long inum = static_cast<unsigned long>(fscki->inum);
        cond_resched();
        if (S_ISDIR(fscki->mode)) {
            if (fscki->inum == UBIFS_ROOT_INO && fscki->references != 0) {
                ubifs_err(c, "root inode %lu has non-zero (%d) direntries which refer it", inum,
                          fscki->references);
                goto out_dump;
            }
            if (fscki->inum != UBIFS_ROOT_INO && fscki->references != 1) {
                ubifs_err(c, "directory inode %lu has %d direntries which refer it, but should be 1", inum,
                          fscki->references);
                goto out_dump;
            }
            if (fscki->calc_sz != fscki->size) {
                ubifs_err(c, "directory inode %lu size is %lld, but calculated size is %lld", inum, fscki->size,
                          fscki->calc_sz);
                goto out_dump;
            }
            if (fscki->calc_cnt != static_cast<int>(fscki->nlink)) {
                ubifs_err(c, "directory inode %lu nlink is %d, but calculated nlink is %d", inum,
                          static_cast<int>(fscki->nlink), fscki->calc_cnt);
                goto out_dump;
            }
        } else if (fscki->references != static_cast<int>(fscki->nlink)) {
            ubifs_err(c, "inode %lu nlink is %d, but calculated nlink is %d", inum, static_cast<int>(fscki->nlink),
                      fscki->references);
            goto out_dump;
        }
        if (fscki->xattr_sz != fscki->calc_xsz) {
            ubifs_err(c, "inode %lu has xattr size %u, but calculated size is %lld", inum, fscki->xattr_sz,
                      fscki->calc_xsz);
            goto out_dump;
        }
        if (fscki->xattr_cnt != fscki->calc_xcnt) {
            ubifs_err(c, "inode %lu has %u xattrs, but calculated count is %lld", inum, fscki->xattr_cnt,
                      fscki->calc_xcnt);
            goto out_dump;
        }
        if (fscki->xattr_nms != fscki->calc_xnms) {
            ubifs_err(c, "inode %lu has xattr names' size %u, but calculated names' size is %lld", inum,
                      fscki->xattr_nms, fscki->calc_xnms);
            goto out_dump;
        }
    }
    return 0;

out_dump:
    ino_key_init(&key, static_cast<u32>(fscki->inum));
    {
        vx::mutex_guard g(c->tnc_mutex);
        err = ubifs_lookup_level0(c, &key, &znode, &n);
        if (err > 0)
            zbr = znode->zbranch[n];
    }
    if (!err) {
        ubifs_err(c, "inode %lu not found in index", static_cast<unsigned long>(fscki->inum));
        return -ENOENT;
    }
    if (err < 0) {
        ubifs_err(c, "error %d while looking up inode %lu", err, static_cast<unsigned long>(fscki->inum));
        return err;
    }
    {
        auto *ino = static_cast<struct ubifs_ino_node *>(kmalloc(zbr.len, GFP_NOFS));
        if (!ino)
            return -ENOMEM;
        err = ubifs_tnc_read_node(c, &zbr, ino);
        if (err) {
            ubifs_err(c, "cannot read inode node at LEB %d:%d, error %d", zbr.lnum, zbr.offs, err);
            kfree(ino);
            return err;
        }
        ubifs_msg(c, "dump of the inode %lu sitting in LEB %d:%d", static_cast<unsigned long>(fscki->inum), zbr.lnum,
                  zbr.offs);
        ubifs_dump_node(c, ino, zbr.len);
        kfree(ino);
    }
    return -EINVAL;
}

void free_inodes(struct fsck_data *fsckd)
{
    struct rb_node *rb;
    while ((rb = rb_first(&fsckd->inodes))) {
        auto *fscki = rb_entry(rb, struct fsck_inode, rb);
        rb_erase(rb, &fsckd->inodes);
        if (fscki->cached)
            iput(fscki->cached);
        kfree(fscki);
    }
}

}  // namespace

extern "C" {

int check_leaf(struct ubifs_info *c, struct ubifs_zbranch *zbr, void *priv)
{
    auto *fsckd = static_cast<struct fsck_data *>(priv);
    struct fsck_inode *fscki, *fscki1;
    int type = key_type(&zbr->key), err;

    if (zbr->len < UBIFS_CH_SZ) {
        ubifs_err(c, "bad leaf length %d (LEB %d:%d)", zbr->len, zbr->lnum, zbr->offs);
        return -EINVAL;
    }
    void *node = kmalloc(zbr->len, GFP_NOFS);
    if (!node)
        return -ENOMEM;
    err = ubifs_tnc_read_node(c, zbr, node);
    if (err) {
        ubifs_err(c, "cannot read leaf node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
        goto out_free;
    }

    if (type == UBIFS_INO_KEY) {
        fscki = add_inode(c, fsckd, static_cast<const struct ubifs_ino_node *>(node));
        if (IS_ERR(fscki)) {
            err = static_cast<int>(PTR_ERR(fscki));
            ubifs_err(c, "error %d while adding inode node", err);
            goto out_dump;
        }
        goto out;
    }
    if (type != UBIFS_DATA_KEY && type != UBIFS_DENT_KEY && type != UBIFS_XENT_KEY) {
        ubifs_err(c, "unexpected node type %d at LEB %d:%d", type, zbr->lnum, zbr->offs);
        err = -EINVAL;
        goto out_dump;
    }
    {
        u64 last_sqnum;
        {
            vx::spin_guard g(c->counter_lock);
            last_sqnum = c->last_sqnum;
        }
        if (static_cast<const struct ubifs_ch *>(node)->sqnum > last_sqnum) {
            ubifs_err(c, "too high sequence number, max. is %llu", static_cast<unsigned long long>(last_sqnum));
            err = -EINVAL;
            goto out_dump;
        }
    }

    if (type == UBIFS_DATA_KEY) {
        auto *dn = static_cast<const struct ubifs_data_node *>(node);
        ubifs_assert(zbr->len >= UBIFS_DATA_NODE_SZ);
        ino_t inum = key_inum(&zbr->key);
        fscki = read_add_inode(c, fsckd, inum);
        if (IS_ERR(fscki)) {
            err = static_cast<int>(PTR_ERR(fscki));
            ubifs_err(c, "error %d while processing data node and trying to find inode node %lu", err,
                      static_cast<unsigned long>(inum));
            goto out_dump;
        }
        long long blk_offs = static_cast<long long>(key_block(&zbr->key)) << UBIFS_BLOCK_SHIFT;
        blk_offs += dn->size;
        if (blk_offs > fscki->size) {
            ubifs_err(c, "data node at LEB %d:%d is not within inode size %lld", zbr->lnum, zbr->offs,
                      fscki->size);
            err = -EINVAL;
            goto out_dump;
        }
    } else {
        auto *dent = static_cast<const struct ubifs_dent_node *>(node);
        ubifs_assert(zbr->len >= UBIFS_DENT_NODE_SZ);
        err = ubifs_validate_entry(c, dent);
        if (err)
            goto out_dump;
        ino_t inum = static_cast<ino_t>(dent->inum);
        fscki = read_add_inode(c, fsckd, inum);
        if (IS_ERR(fscki)) {
            err = static_cast<int>(PTR_ERR(fscki));
            ubifs_err(c, "error %d while processing entry node and trying to find inode node %lu", err,
                      static_cast<unsigned long>(inum));
            goto out_dump;
        }
        fscki->references += 1;
        inum = key_inum(&zbr->key);
        fscki1 = read_add_inode(c, fsckd, inum);
        if (IS_ERR(fscki1)) {
            err = static_cast<int>(PTR_ERR(fscki1));
            ubifs_err(c, "error %d while processing entry node and trying to find parent inode node %lu", err,
                      static_cast<unsigned long>(inum));
            goto out_dump;
        }
        int nlen = dent->nlen;
        if (type == UBIFS_XENT_KEY) {
            fscki1->calc_xcnt += 1;
            fscki1->calc_xsz += calc_dent_size(nlen);
            fscki1->calc_xsz += calc_xattr_bytes(fscki->size);
            fscki1->calc_xnms += nlen;
        } else {
            fscki1->calc_sz += calc_dent_size(nlen);
            if (dent->type == UBIFS_ITYPE_DIR)
                fscki1->calc_cnt += 1;
        }
    }

out:
    kfree(node);
    return 0;

out_dump:
    ubifs_msg(c, "dump of node at LEB %d:%d", zbr->lnum, zbr->offs);
    ubifs_dump_node(c, node, zbr->len);
out_free:
    kfree(node);
    return err;
}

int dbg_check_filesystem(struct ubifs_info *c)
{
    struct fsck_data fsckd;

    if (!chk_fs_on(c))
        return 0;
    fsckd.inodes = RB_ROOT;
    int err = dbg_walk_index(c, check_leaf, nullptr, &fsckd);
    if (!err)
        err = check_inodes(c, &fsckd);
    if (err) {
        ubifs_err(c, "file-system check failed with error %d", err);
        dump_stack();
    }
    free_inodes(&fsckd);
    return err;
}

int dbg_check_dir(struct ubifs_info *c, const struct inode *dir)
{
    unsigned int nlink = 2;
    union ubifs_key key;
    struct ubifs_dent_node *dent, *pdent = nullptr;
    const char *nm = nullptr;
    int nlen = 0;
    loff_t size = UBIFS_INO_NODE_SZ;

    if (!chk_gen_on(c) || !S_ISDIR(dir->i_mode))
        return 0;
    dent_key_init_hash(&key, static_cast<u32>(dir->i_ino), 0);
    for (;;) {
        dent = ubifs_tnc_next_ent(c, &key, nm, nlen);
        if (IS_ERR(dent)) {
            int err = static_cast<int>(PTR_ERR(dent));
            kfree(pdent);
            if (err == -ENOENT)
                break;
            return err;
        }
        size += calc_dent_size(dent->nlen);
        if (dent->type == UBIFS_ITYPE_DIR)
            nlink += 1;
        kfree(pdent);
        pdent = dent;
        key_read(dent->key, &key);
        nm = reinterpret_cast<const char *>(dent->name);
        nlen = dent->nlen;
    }
    if (i_size_read(dir) != size) {
        ubifs_err(c, "directory inode %lu has size %llu, but calculated size is %llu", dir->i_ino,
                  static_cast<unsigned long long>(i_size_read(dir)), static_cast<unsigned long long>(size));
        ubifs_dump_inode(c, dir);
        dump_stack();
        return -EINVAL;
    }
    if (dir->i_nlink != nlink) {
        ubifs_err(c, "directory inode %lu has nlink %u, but calculated nlink is %u", dir->i_ino, dir->i_nlink,
                  nlink);
        ubifs_dump_inode(c, dir);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

int dbg_check_inode_size(struct ubifs_info *c, const struct inode *inode, loff_t size)
{
    union ubifs_key from_key, to_key, *key;
    struct ubifs_znode *znode;
    int n, err;

    if (!S_ISREG(inode->i_mode) || !chk_gen_on(c))
        return 0;
    u64 block = (static_cast<u64>(size) + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT;
    ubifs_assert(block < (1ULL << UBIFS_S_KEY_BLOCK_BITS));
    data_key_init(&from_key, static_cast<u32>(inode->i_ino), static_cast<u32>(block) & UBIFS_S_KEY_BLOCK_MASK);
    data_key_init(&to_key, static_cast<u32>(inode->i_ino), UBIFS_S_KEY_BLOCK_MASK);
    {
        vx::mutex_guard g(c->tnc_mutex);
        err = ubifs_lookup_level0(c, &from_key, &znode, &n);
        if (err < 0)
            return err;
        if (err) {
            key = &from_key;
        } else {
            err = tnc_next(c, &znode, &n);
            if (err == -ENOENT)
                return 0;
            if (err < 0)
                return err;
            key = &znode->zbranch[n].key;
            if (keys_cmp(key, &from_key) < 0 || keys_cmp(key, &to_key) > 0)
                return 0;
        }
        ubifs_err(c, "inode %lu has size %lld, but there are data at offset %lld", inode->i_ino,
                  static_cast<long long>(size), static_cast<long long>(key_block(key)) * UBIFS_BLOCK_SIZE);
    }
    ubifs_dump_inode(c, inode);
    dump_stack();
    return -EINVAL;
}

}  // extern "C"

/* ---- the old-index check ---- */

namespace {

int check_old_idx_node(struct ubifs_info *c, const struct ubifs_zbranch *zbr, int iip,
                       const struct ubifs_idx_node *parent, const union ubifs_key *lower,
                       const union ubifs_key *upper)
{
    int bsz = UBIFS_BRANCH_SZ + c->key_len, err = 0;
    auto *idx = static_cast<struct ubifs_idx_node *>(kmalloc(c->max_idx_node_sz, GFP_NOFS));
    if (!idx)
        return -ENOMEM;
    int ret = ubifs_read_node(c, idx, UBIFS_IDX_NODE, zbr->len, zbr->lnum, zbr->offs);
    if (ret) {
        ubifs_err(c, "failed, error %d", ret);
        kfree(idx);
        return ret;
    }
    int cnt = idx->child_cnt;
    union ubifs_key first, last;
    if (cnt < 1 || cnt > c->fanout) {
        err = 1;
        goto out_dump;
    }
    key_read(idx->branches + UBIFS_BRANCH_SZ, &first);
    key_read(idx->branches + (cnt - 1) * bsz + UBIFS_BRANCH_SZ, &last);
    if (!parent) {
        if (c->dbg->old_zroot_level >= 0 && idx->level != c->dbg->old_zroot_level) {
            err = 2;
            goto out_dump;
        }
        if (c->dbg->old_zroot_level >= 0 && idx->ch.sqnum != c->dbg->old_zroot_sqnum) {
            err = 3;
            goto out_dump;
        }
        lower = &first;
    } else {
        if (idx->level != parent->level - 1) {
            err = 3;
            goto out_dump;
        }
        if (idx->ch.sqnum >= parent->ch.sqnum) {
            err = 4;
            goto out_dump;
        }
    }
    if (keys_cmp(&first, lower) < 0) {
        err = 5;
        goto out_dump;
    }
    {
        int cmp = keys_cmp(&last, upper);
        if (cmp > 0) {
            err = 6;
            goto out_dump;
        }
        if (cmp == 0 && !is_hash_key(&last)) {
            err = 7;
            goto out_dump;
        }
    }
    if (idx->level > 0) {
        for (int i = 0; i < cnt && !err; i++) {
            auto *br = reinterpret_cast<const struct ubifs_branch *>(idx->branches + i * bsz);
            struct ubifs_zbranch child = {};
            union ubifs_key lo, hi;
            key_read(br->key, &lo);
            if (i + 1 < cnt)
                key_read(idx->branches + (i + 1) * bsz + UBIFS_BRANCH_SZ, &hi);
            else
                hi = *upper;
            child.lnum = static_cast<int>(br->lnum);
            child.offs = static_cast<int>(br->offs);
            child.len = static_cast<int>(br->len);
            cond_resched();
            err = check_old_idx_node(c, &child, i, idx, &lo, &hi);
        }
    }
    kfree(idx);
    return err;

out_dump:
    ubifs_msg(c, "dumping index node (iip=%d)", iip);
    ubifs_dump_node(c, idx, zbr->len);
    if (parent) {
        ubifs_msg(c, "dumping parent index node");
        ubifs_dump_node(c, parent, c->max_idx_node_sz);
    }
    ubifs_err(c, "failed, error %d", err);
    kfree(idx);
    return -EINVAL;
}

}  // namespace

extern "C" {

int dbg_old_index_check_init(struct ubifs_info *c, const struct ubifs_zbranch *zroot)
{
    struct ubifs_debug_info *d = c->dbg;
    if (!d)
        return 0;
    d->old_zroot = *zroot;
    d->old_zroot.znode = nullptr;
    d->old_zroot_level = -1;
    auto *idx = static_cast<struct ubifs_idx_node *>(kmalloc(c->max_idx_node_sz, GFP_NOFS));
    if (!idx)
        return -ENOMEM;
    int err = ubifs_read_node(c, idx, UBIFS_IDX_NODE, zroot->len, zroot->lnum, zroot->offs);
    if (!err) {
        d->old_zroot_level = idx->level;
        d->old_zroot_sqnum = idx->ch.sqnum;
    }
    kfree(idx);
    return err;
}

int dbg_check_old_index(struct ubifs_info *c, const struct ubifs_zbranch *zroot)
{
    struct ubifs_debug_info *d = c->dbg;
    if (!d)
        return 0;
    if (!chk_index_on(c)) {
        /* Remember the root all the same, so that a check switched on
         * later walks the index recovery would use. */
        d->old_zroot = *zroot;
        d->old_zroot.znode = nullptr;
        d->old_zroot_level = -1;
        return 0;
    }
    union ubifs_key upper;
    upper.u32[0] = 0xFFFFFF00;
    upper.u32[1] = 0xFFFFFFFF;
    int err = check_old_idx_node(c, &d->old_zroot, 0, nullptr, nullptr, &upper);
    if (err)
        return err;
    return dbg_old_index_check_init(c, zroot);
}

}  // extern "C"
