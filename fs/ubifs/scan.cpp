/* Scanning a LEB: the nodes it holds from a given offset, checked one by
 * one, with padding skipped and the rest of the LEB required to be
 * erased. Used by the master-node search and, with writing, by replay,
 * recovery and garbage collection. */
#include "ubifs.h"

#include <vexlo/hexdump.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

extern "C" {

void ubifs_scanned_corruption(const struct ubifs_info *c, int lnum, int offs, const void *buf)
{
    ubifs_err(c, "corruption at LEB %d:%d", lnum, offs);
    int len = c->leb_size - offs;
    if (len > 8192)
        len = 8192;
    ubifs_err(c, "first %d bytes from LEB %d:%d", len, lnum, offs);
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 4, buf, len, 1);
}

int ubifs_scan_a_node(const struct ubifs_info *c, void *buf, int len, int lnum, int offs, int quiet)
{
    auto *ch = static_cast<struct ubifs_ch *>(buf);
    u32 magic;
    memcpy(&magic, buf, 4);
    if (magic == 0xFFFFFFFFu)
        return SCAN_EMPTY_SPACE;
    if (magic != UBIFS_NODE_MAGIC) {
        int pad = 0, lim = len < UBIFS_PAD_NODE_SZ ? len : UBIFS_PAD_NODE_SZ;
        const u8 *p = static_cast<const u8 *>(buf);
        while (pad < lim && p[pad] == UBIFS_PADDING_BYTE)
            pad++;
        if (len <= 0 || !pad || (pad & 7))
            return SCAN_GARBAGE;
        return pad;
    }
    if (len < UBIFS_CH_SZ)
        return SCAN_GARBAGE;
    if (ubifs_check_node(c, buf, lnum, offs, quiet, 1))
        return SCAN_CORRUPT_NODE;
    if (ch->node_type != UBIFS_PAD_NODE)
        return SCAN_NODE;
    int pad_len = static_cast<int>(static_cast<struct ubifs_pad_node *>(buf)->pad_len);
    int node_len = static_cast<int>(ch->len);
    if (pad_len < 0 || offs + node_len + pad_len > c->leb_size) {
        if (!quiet) {
            ubifs_err(c, "bad pad node at LEB %d:%d", lnum, offs);
            ubifs_dump_node(c, buf, len);
        }
        return SCAN_BAD_PAD_NODE;
    }
    if ((node_len + pad_len) & 7) {
        if (!quiet)
            ubifs_err(c, "bad padding length %d - %d", offs, offs + node_len + pad_len);
        return SCAN_BAD_PAD_NODE;
    }
    return node_len + pad_len;
}

struct ubifs_scan_leb *ubifs_start_scan(const struct ubifs_info *c, int lnum, int offs, void *sbuf)
{
    auto *sleb = static_cast<struct ubifs_scan_leb *>(kzalloc(sizeof(struct ubifs_scan_leb), GFP_NOFS));
    if (!sleb)
        return static_cast<struct ubifs_scan_leb *>(ERR_PTR(-ENOMEM));
    sleb->lnum = lnum;
    INIT_LIST_HEAD(&sleb->nodes);
    sleb->buf = sbuf;
    int err = ubifs_leb_read(c, lnum, static_cast<u8 *>(sbuf) + offs, offs, c->leb_size - offs, 0);
    if (err && err != -EBADMSG) {
        ubifs_err(c, "cannot read %d bytes from LEB %d:%d, error %d", c->leb_size - offs, lnum, offs, err);
        kfree(sleb);
        return static_cast<struct ubifs_scan_leb *>(ERR_PTR(err));
    }
    return sleb;
}

void ubifs_end_scan(const struct ubifs_info *c, struct ubifs_scan_leb *sleb, int lnum, int offs)
{
    (void)lnum;
    ubifs_assert(offs % c->min_io_size == 0);
    sleb->endpt = UBIFS_ALIGN(offs, c->min_io_size);
}

int ubifs_add_snod(const struct ubifs_info *c, struct ubifs_scan_leb *sleb, void *buf, int offs)
{
    auto *ch = static_cast<struct ubifs_ch *>(buf);
    auto *snod = static_cast<struct ubifs_scan_node *>(kmalloc(sizeof(struct ubifs_scan_node), GFP_NOFS));
    if (!snod)
        return -ENOMEM;
    snod->sqnum = ch->sqnum;
    snod->type = ch->node_type;
    snod->offs = offs;
    snod->len = static_cast<int>(ch->len);
    snod->node = buf;
    switch (ch->node_type) {
    case UBIFS_INO_NODE:
    case UBIFS_DENT_NODE:
    case UBIFS_XENT_NODE:
    case UBIFS_DATA_NODE:
        /* Nodes that carry their key at the same place. */
        key_read(static_cast<u8 *>(buf) + UBIFS_CH_SZ, &snod->key);
        break;
    case UBIFS_IDX_NODE: {
        auto *idx = static_cast<struct ubifs_idx_node *>(buf);
        key_read(idx->branches + UBIFS_BRANCH_SZ, &snod->key);
        break;
    }
    default:
        snod->key.u32[0] = snod->key.u32[1] = 0;
        snod->key.u32[1] = static_cast<u32>(UBIFS_INVALID_KEY) << UBIFS_KEY_TYPE_SHIFT;
        break;
    }
    list_add_tail(&snod->list, &sleb->nodes);
    sleb->nodes_cnt++;
    return 0;
}

void ubifs_scan_destroy(struct ubifs_scan_leb *sleb)
{
    while (!list_empty(&sleb->nodes)) {
        struct ubifs_scan_node *snod = list_first_entry(&sleb->nodes, struct ubifs_scan_node, list);
        list_del(&snod->list);
        kfree(snod);
    }
    kfree(sleb);
}

struct ubifs_scan_leb *ubifs_scan(const struct ubifs_info *c, int lnum, int offs, void *sbuf, int quiet)
{
    int len = c->leb_size - offs;
    u8 *buf = static_cast<u8 *>(sbuf) + offs;
    struct ubifs_scan_leb *sleb = ubifs_start_scan(c, lnum, offs, sbuf);
    int err;
    if (IS_ERR(sleb))
        return sleb;

    while (len >= 8) {
        cond_resched();
        int ret = ubifs_scan_a_node(c, buf, len, lnum, offs, quiet);
        if (ret > 0) {
            offs += ret;
            buf += ret;
            len -= ret;
            continue;
        }
        if (ret == SCAN_EMPTY_SPACE)
            break;
        switch (ret) {
        case SCAN_GARBAGE:
            ubifs_err(c, "garbage");
            goto corrupted;
        case SCAN_NODE:
            break;
        default:
            ubifs_err(c, "bad node");
            goto corrupted;
        }
        err = ubifs_add_snod(c, sleb, buf, offs);
        if (err) {
            ubifs_err(c, "LEB %d scanning failed, error %d", lnum, err);
            ubifs_scan_destroy(sleb);
            return static_cast<struct ubifs_scan_leb *>(ERR_PTR(err));
        }
        int node_len = UBIFS_ALIGN(static_cast<int>(reinterpret_cast<struct ubifs_ch *>(buf)->len), 8);
        offs += node_len;
        buf += node_len;
        len -= node_len;
    }
    if (offs % c->min_io_size) {
        if (!quiet)
            ubifs_err(c, "empty space starts at non-aligned offset %d", offs);
        goto corrupted;
    }
    ubifs_end_scan(c, sleb, lnum, offs);
    for (; len > 4; offs += 4, buf += 4, len -= 4) {
        u32 w;
        memcpy(&w, buf, 4);
        if (w != 0xFFFFFFFFu)
            break;
    }
    for (; len; offs++, buf++, len--) {
        if (*buf != 0xFF) {
            if (!quiet)
                ubifs_err(c, "corrupt empty space at LEB %d:%d", lnum, offs);
            goto corrupted;
        }
    }
    return sleb;

corrupted:
    if (!quiet) {
        ubifs_scanned_corruption(c, lnum, offs, buf);
        ubifs_err(c, "LEB %d scanning failed", lnum);
    }
    ubifs_scan_destroy(sleb);
    return static_cast<struct ubifs_scan_leb *>(ERR_PTR(-EUCLEAN));
}
}
