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

/* The key printer: "(inum, type[, value])". */
static const char *dbg_snprintf_key(const union ubifs_key *key, char *buf, int len)
{
    int t = key_type(key);
    switch (t) {
    case UBIFS_INO_KEY:
        snprintf(buf, len, "(%lu, %s)", static_cast<unsigned long>(key_inum(key)), dbg_key_type(t));
        break;
    case UBIFS_DENT_KEY:
    case UBIFS_XENT_KEY:
        snprintf(buf, len, "(%lu, %s, %#08x)", static_cast<unsigned long>(key_inum(key)), dbg_key_type(t),
                 key_hash_val(key));
        break;
    case UBIFS_DATA_KEY:
        snprintf(buf, len, "(%lu, %s, %u)", static_cast<unsigned long>(key_inum(key)), dbg_key_type(t),
                 key_block(key));
        break;
    default:
        snprintf(buf, len, "(bad key type: %#08x, %#08x)", key->u32[0], key->u32[1]);
    }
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
        printk(KERN_ERR "\tkey            %s\n", dbg_snprintf_key(&key, kbuf, sizeof(kbuf)));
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
        printk(KERN_ERR "\tkey            %s\n", dbg_snprintf_key(&key, kbuf, sizeof(kbuf)));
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
        printk(KERN_ERR "\tkey            %s\n", dbg_snprintf_key(&key, kbuf, sizeof(kbuf)));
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
                   dbg_snprintf_key(&key, kbuf, sizeof(kbuf)));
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
}
