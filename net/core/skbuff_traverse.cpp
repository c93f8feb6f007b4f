// Reading a buffer's bytes where they lie: a block-by-block reader over
// the linear part, the page fragments and the fragment list, that reader as
// the block source of text searches, scatter lists of a byte range, and
// the splicing of a buffer's bytes into a pipe.
#include <net/sock.h>
#include <vexlo/bug.h>
#include <vexlo/pagemap.h>
#include <vexlo/pipe_fs_i.h>
#include <vexlo/scatterlist.h>
#include <vexlo/skbuff.h>
#include <vexlo/splice.h>
#include <vexlo/string.h>
#include <vexlo/textsearch.h>

static_assert(sizeof(struct skb_seq_state) <= sizeof(((struct ts_state *)nullptr)->cb),
              "a search state holds a sequential read");

namespace {

void seq_unmap(struct skb_seq_state *st)
{
    if (st->frag_data) {
        kunmap_atomic(st->frag_data);
        st->frag_data = nullptr;
    }
}

struct skb_seq_state *ts_seq(struct ts_state *state) { return reinterpret_cast<struct skb_seq_state *>(state->cb); }

unsigned int skb_ts_get_next_block(unsigned int offset, const u8 **text, struct ts_config *, struct ts_state *state)
{
    return skb_seq_read(offset, text, ts_seq(state));
}

void skb_ts_finish(struct ts_config *, struct ts_state *state) { skb_abort_seq_read(ts_seq(state)); }

int __skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
    int start = (int)skb_headlen(skb);
    int copy = start - offset;
    int elt = 0;
    if (copy > 0) {
        if (copy > len)
            copy = len;
        // One entry even when the linear part crosses a page: the kernel
        // maps it contiguously.
        sg_set_buf(sg, skb->data + offset, (unsigned)copy);
        elt++;
        if ((len -= copy) == 0)
            return elt;
        offset += copy;
    }
    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        const skb_frag_t *f = &skb_shinfo(skb)->frags[i];
        WARN_ON(start > offset + len);
        int end = start + (int)f->size;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            sg_set_page(&sg[elt], f->page, (unsigned)copy, (unsigned)(f->page_offset + offset - start));
            elt++;
            if ((len -= copy) == 0)
                return elt;
            offset += copy;
        }
        start = end;
    }
    for (struct sk_buff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next) {
        WARN_ON(start > offset + len);
        int end = start + (int)frag->len;
        if ((copy = end - offset) > 0) {
            if (copy > len)
                copy = len;
            elt += __skb_to_sgvec(frag, sg + elt, offset - start, copy);
            if ((len -= copy) == 0)
                return elt;
            offset += copy;
        }
        start = end;
    }
    BUG_ON(len);
    return elt;
}

// Splicing: pieces of a buffer gathered into a page list for the pipe.
struct splice_gather {
    struct splice_pipe_desc *spd;
    struct sock *sk;
    unsigned int offset;  // bytes still to skip
    unsigned int len;     // bytes still wanted
};

// A chunk of the linear part is copied into the sock's page, as much as
// fits there; the copy stands in for it.
struct page *linear_to_page(struct page *page, unsigned int *len, unsigned int *offset, struct sock *sk)
{
    if (!sk)
        return nullptr;
    struct page_frag *pfrag = sk_page_frag(sk);
    if (!sk_page_frag_refill(sk, pfrag))
        return nullptr;
    unsigned int room = (unsigned)pfrag->size - pfrag->offset;
    if (*len > room)
        *len = room;
    memcpy(static_cast<u8 *>(page_address(pfrag->page)) + pfrag->offset,
           static_cast<u8 *>(page_address(page)) + *offset, *len);
    *offset = pfrag->offset;
    pfrag->offset = (u16)(pfrag->offset + *len);
    return pfrag->page;
}

// True when collecting must stop.
bool spd_fill_page(splice_gather &g, struct page *page, unsigned int *len, unsigned int offset, bool linear)
{
    struct splice_pipe_desc *spd = g.spd;
    if (spd->nr_pages == (int)spd->max_pages)
        return true;
    if (linear) {
        page = linear_to_page(page, len, &offset, g.sk);
        if (!page)
            return true;
    }
    if (spd->nr_pages > 0) {
        struct page_part *last = &spd->parts[spd->nr_pages - 1];
        if (spd->pages[spd->nr_pages - 1] == page && last->offset + last->len == offset) {
            last->len += *len;
            return false;
        }
    }
    get_page(page);
    spd->pages[spd->nr_pages] = page;
    spd->parts[spd->nr_pages].len = *len;
    spd->parts[spd->nr_pages].offset = offset;
    spd->parts[spd->nr_pages].private_word = 0;
    spd->nr_pages++;
    return false;
}

bool splice_segment(splice_gather &g, struct page *page, unsigned int poff, unsigned int plen, bool linear)
{
    if (!g.len)
        return true;
    if (g.offset >= plen) {
        g.offset -= plen;
        return false;
    }
    poff += g.offset;
    plen -= g.offset;
    g.offset = 0;
    do {
        unsigned int flen = g.len < plen ? g.len : plen;
        if (spd_fill_page(g, page, &flen, poff, linear))
            return true;
        poff += flen;
        plen -= flen;
        g.len -= flen;
    } while (g.len && plen);
    return false;
}

bool splice_one(splice_gather &g, struct sk_buff *skb)
{
    // A head shared with clones or not carved from a page is copied: the
    // pipe may hold its pages long after the buffer is gone.
    if (splice_segment(g, virt_to_page(skb->data), (unsigned)((unsigned long)skb->data & ~PAGE_MASK), skb_headlen(skb),
                       skb_head_is_locked(skb)))
        return true;
    for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++) {
        const skb_frag_t *f = &skb_shinfo(skb)->frags[i];
        if (splice_segment(g, f->page, f->page_offset, f->size, false))
            return true;
    }
    return false;
}

}  // namespace

extern "C" {

void skb_prepare_seq_read(struct sk_buff *skb, unsigned int from, unsigned int to, struct skb_seq_state *st)
{
    st->lower_offset = from;
    st->upper_offset = to;
    st->root_skb = st->cur_skb = skb;
    st->frag_idx = st->stepped_offset = 0;
    st->frag_data = nullptr;
}

// The next contiguous block at consumed bytes into the range: its address
// in *data and its length, which runs to the end of the piece even past
// the range's end; 0 when the range or the buffer is used up.
unsigned int skb_seq_read(unsigned int consumed, const u8 **data, struct skb_seq_state *st)
{
    unsigned int abs_offset = consumed + st->lower_offset;
    if (unlikely(abs_offset >= st->upper_offset)) {
        seq_unmap(st);
        return 0;
    }
    for (;;) {
        unsigned int limit = skb_headlen(st->cur_skb) + st->stepped_offset;
        if (abs_offset < limit && !st->frag_data) {
            *data = st->cur_skb->data + (abs_offset - st->stepped_offset);
            return limit - abs_offset;
        }
        if (st->frag_idx == 0 && !st->frag_data)
            st->stepped_offset += skb_headlen(st->cur_skb);
        while (st->frag_idx < skb_shinfo(st->cur_skb)->nr_frags) {
            const skb_frag_t *f = &skb_shinfo(st->cur_skb)->frags[st->frag_idx];
            limit = f->size + st->stepped_offset;
            if (abs_offset < limit) {
                if (!st->frag_data)
                    st->frag_data = static_cast<u8 *>(kmap_atomic(f->page));
                *data = st->frag_data + f->page_offset + (abs_offset - st->stepped_offset);
                return limit - abs_offset;
            }
            seq_unmap(st);
            st->frag_idx++;
            st->stepped_offset += f->size;
        }
        seq_unmap(st);
        if (st->root_skb == st->cur_skb && skb_has_frag_list(st->root_skb)) {
            st->cur_skb = skb_shinfo(st->root_skb)->frag_list;
            st->frag_idx = 0;
        } else if (st->cur_skb->next) {
            st->cur_skb = st->cur_skb->next;
            st->frag_idx = 0;
        } else {
            return 0;
        }
    }
}

void skb_abort_seq_read(struct skb_seq_state *st) { seq_unmap(st); }

unsigned int skb_find_text(struct sk_buff *skb, unsigned int from, unsigned int to, struct ts_config *config)
{
    struct ts_state state;
    config->get_next_block = skb_ts_get_next_block;
    config->finish = skb_ts_finish;
    skb_prepare_seq_read(skb, from, to, ts_seq(&state));
    unsigned int ret = textsearch_find(config, &state);
    config->finish(config, &state);
    return ret <= to - from ? ret : UINT_MAX;
}

int skb_to_sgvec_nomark(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
    return __skb_to_sgvec(skb, sg, offset, len);
}

int skb_to_sgvec(struct sk_buff *skb, struct scatterlist *sg, int offset, int len)
{
    int nsg = __skb_to_sgvec(skb, sg, offset, len);
    if (nsg > 0)
        sg_mark_end(&sg[nsg - 1]);
    return nsg;
}

void sock_spd_release(struct splice_pipe_desc *spd, unsigned int i) { put_page(spd->pages[i]); }

// Called with the sock lock held; the lock is let go while the pipe is
// fed, so the pipe's lock is never taken under it.
int skb_splice_bits(struct sk_buff *skb, unsigned int offset, struct pipe_inode_info *pipe, unsigned int len,
                    unsigned int flags)
{
    struct page *pages[MAX_SKB_FRAGS];
    struct page_part parts[MAX_SKB_FRAGS];
    struct splice_pipe_desc spd = {};
    spd.pages = pages;
    spd.parts = parts;
    spd.max_pages = MAX_SKB_FRAGS;
    spd.flags = flags;
    spd.ops = &nosteal_pipe_buf_ops;
    spd.release_page = sock_spd_release;
    splice_gather g = {&spd, skb->sk, offset, len};

    if (!splice_one(g, skb) && g.len) {
        for (struct sk_buff *frag = skb_shinfo(skb)->frag_list; frag && g.len; frag = frag->next)
            if (splice_one(g, frag))
                break;
    }
    if (!spd.nr_pages)
        return 0;
    struct sock *sk = skb->sk;
    if (sk)
        release_sock(sk);
    int ret = (int)splice_to_pipe(pipe, &spd);
    if (sk)
        lock_sock(sk);
    return ret;
}

}  // extern "C"
