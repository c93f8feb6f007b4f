/* In-kernel cases of reading buffers where their bytes lie: the block
 * reader, text search across pieces, scatter lists and splicing into a
 * pipe. */
#include <net/net_namespace.h>
#include <net/sock.h>
#include <uapi/asm/fcntl.h>
#include <vexlo/err.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/pipe_fs_i.h>
#include <vexlo/scatterlist.h>
#include <vexlo/skbuff.h>
#include <vexlo/slab.h>
#include <vexlo/splice.h>
#include <vexlo/string.h>
#include <vexlo/textsearch.h>

namespace {

// Bytes without a period, so a 12-byte pattern occurs once.
u8 byte_at(int i)
{
    u32 x = (u32)i * 2654435761u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return (u8)x;
}

struct page *frag_pages[4];

// head linear bytes, then fragments of the given sizes at offset 200 of
// fresh pages, then (listlen > 0) one fragment-list member with a linear
// part of listlen bytes. Byte i of the packet is byte_at(i).
struct sk_buff *build(int head, const int *frags, int nfrags, int listlen)
{
    int pos = 0;
    struct sk_buff *skb = alloc_skb((unsigned)head + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    u8 *p = static_cast<u8 *>(skb_put(skb, (unsigned)head));
    for (int i = 0; i < head; i++)
        p[i] = byte_at(pos++);
    for (int f = 0; f < nfrags; f++) {
        struct page *page = alloc_page(GFP_KERNEL);
        frag_pages[f] = page;
        u8 *q = static_cast<u8 *>(page_address(page)) + 200;
        for (int i = 0; i < frags[f]; i++)
            q[i] = byte_at(pos++);
        skb_add_rx_frag(skb, f, page, 200, frags[f], PAGE_SIZE);
    }
    if (listlen) {
        struct sk_buff *l = alloc_skb((unsigned)listlen, GFP_KERNEL);
        u8 *q = static_cast<u8 *>(skb_put(l, (unsigned)listlen));
        for (int i = 0; i < listlen; i++)
            q[i] = byte_at(pos++);
        skb_shinfo(skb)->frag_list = l;
        skb->len += (unsigned)listlen;
        skb->data_len += (unsigned)listlen;
        skb->truesize += l->truesize;
    }
    return skb;
}

const int two_frags[] = {1000, 1000};

}  // namespace

// Blocks come piece by piece, each running to its piece's end even past
// the range, and hold the packet's bytes at the right positions.
KTEST(skbuff_traverse, seq_read_blocks)
{
    struct sk_buff *skb = build(100, two_frags, 2, 300);
    static const struct {
        unsigned from, to;
        unsigned blocks[5];  // expected lengths, 0-terminated
    } cases[] = {
        {0, 2400, {100, 1000, 1000, 300, 0}},
        {0, 600, {100, 1000, 0}},        // ends inside the first fragment
        {50, 1150, {50, 1000, 1000, 0}}, // ends inside the second: its whole block still comes
        {1500, 2400, {600, 300, 0}},     // starts inside the second fragment
        {2200, 2400, {200, 0}},          // only the fragment-list member
        {2400, 2400, {0}},
    };
    for (const auto &c : cases) {
        struct skb_seq_state st;
        skb_prepare_seq_read(skb, c.from, c.to, &st);
        unsigned consumed = 0;
        bool bytes_ok = true;
        int n = 0;
        for (;; n++) {
            const u8 *data;
            unsigned len = skb_seq_read(consumed, &data, &st);
            KT_EXPECT_EQ(t, len, c.blocks[n]);
            if (!len || len != c.blocks[n])
                break;
            for (unsigned i = 0; i < len; i++)
                bytes_ok = bytes_ok && data[i] == byte_at((int)(c.from + consumed + i));
            consumed += len;
        }
        KT_EXPECT_TRUE(t, bytes_ok);
        KT_EXPECT_TRUE(t, st.frag_data == nullptr);  // the end released the mapping
    }
    // Aborting in the middle of a fragment lets its mapping go.
    struct skb_seq_state st;
    const u8 *data;
    skb_prepare_seq_read(skb, 0, 2400, &st);
    KT_EXPECT_EQ(t, skb_seq_read(300, &data, &st), 800u);
    KT_EXPECT_TRUE(t, st.frag_data != nullptr);
    skb_abort_seq_read(&st);
    KT_EXPECT_TRUE(t, st.frag_data == nullptr);
    kfree_skb(skb);
}

// A pattern split over the linear part and a fragment, or over a fragment
// and the fragment list, is found; a match outside the range is not.
KTEST(skbuff_traverse, find_text_across_pieces)
{
    struct sk_buff *skb = build(100, two_frags, 2, 300);
    u8 pat[12];
    static const struct {
        unsigned at, from, to, want;
    } cases[] = {
        {95, 0, 2400, 95},          // linear part into the first fragment
        {95, 40, 2400, 55},         // relative to from
        {2095, 0, 2400, 2095},      // second fragment into the fragment list
        {1500, 0, 1400, UINT_MAX},  // lies past the range
        {1500, 1501, 2400, UINT_MAX},
    };
    for (const auto &c : cases) {
        for (unsigned i = 0; i < sizeof(pat); i++)
            pat[i] = byte_at((int)(c.at + i));
        struct ts_config *conf = textsearch_prepare("kmp", pat, sizeof(pat), GFP_KERNEL, 0);
        KT_EXPECT_TRUE(t, !IS_ERR(conf));
        if (IS_ERR(conf))
            break;
        KT_EXPECT_EQ(t, skb_find_text(skb, c.from, c.to, conf), c.want);
        textsearch_destroy(conf);
    }
    KT_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("kmp", pat, 0, GFP_KERNEL, 0)), -EINVAL);
    KT_EXPECT_EQ(t, PTR_ERR(textsearch_prepare("none", pat, 4, GFP_KERNEL, 0)), -ENOENT);
    kfree_skb(skb);
}

// One entry per overlapped piece of every member, the last one marked.
KTEST(skbuff_traverse, sgvec_entries)
{
    struct sk_buff *skb = build(100, two_frags, 2, 300);
    struct scatterlist sg[8];
    memset(sg, 0, sizeof(sg));
    sg[3].page_link = SG_CHAIN_BIT;  // a stale chain mark on the last entry goes
    KT_EXPECT_EQ(t, skb_to_sgvec(skb, sg, 0, 2400), 4);
    KT_EXPECT_TRUE(t, sg_page(&sg[1]) == frag_pages[0] && sg[1].offset == 200 && sg[1].length == 1000);
    KT_EXPECT_TRUE(t, sg_page(&sg[2]) == frag_pages[1] && sg[2].length == 1000);
    KT_EXPECT_TRUE(t, sg_virt(&sg[0]) == skb->data && sg[0].length == 100);
    KT_EXPECT_TRUE(t, sg_virt(&sg[3]) == skb_shinfo(skb)->frag_list->data && sg[3].length == 300);
    KT_EXPECT_TRUE(t, sg_is_last(&sg[3]) && !sg_is_chain(&sg[3]) && !sg_is_last(&sg[2]));

    memset(sg, 0, sizeof(sg));
    KT_EXPECT_EQ(t, skb_to_sgvec_nomark(skb, sg, 150, 1000), 2);  // inside both fragments
    KT_EXPECT_TRUE(t, sg[0].offset == 250 && sg[0].length == 950 && sg[1].offset == 200 && sg[1].length == 50);
    KT_EXPECT_TRUE(t, !sg_is_last(&sg[1]));
    kfree_skb(skb);
}

// A shared head is copied into the sock's page, fragments go by reference;
// offsets skip whole pieces and the length stops inside one.
KTEST(skbuff_traverse, splice_into_pipe)
{
    struct proto p = {};
    p.obj_size = sizeof(struct sock);
    strscpy(p.name, "KTSPLICE", sizeof(p.name));
    struct sock *sk = sk_alloc(&init_net, PF_UNSPEC, GFP_KERNEL, &p);
    KT_EXPECT_TRUE(t, sk != nullptr);
    if (!sk)
        return;
    sock_init_data(nullptr, sk);
    struct pipe_inode_info *pipe = alloc_pipe_info();
    pipe->readers = 1;

    struct sk_buff *skb = build(100, two_frags, 2, 0);
    skb->sk = sk;  // no charge: the buffer only names its sock
    struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
    lock_sock(sk);
    KT_EXPECT_EQ(t, skb_splice_bits(skb, 60, pipe, 1200, SPLICE_F_NONBLOCK), 1200);
    release_sock(sk);
    KT_EXPECT_EQ(t, pipe->nr_full, 3u);
    struct pipe_buf *b = pipe->slots;
    KT_EXPECT_TRUE(t, b[0].page == sk->sk_frag.page && b[0].len == 40 && b[0].offset == 0);
    KT_EXPECT_TRUE(t, b[1].page == frag_pages[0] && b[1].offset == 200 && b[1].len == 1000);
    KT_EXPECT_TRUE(t, b[2].page == frag_pages[1] && b[2].offset == 200 && b[2].len == 160);
    KT_EXPECT_TRUE(t, b[0].ops == &nosteal_pipe_buf_ops);
    bool copied = true;
    const u8 *c = static_cast<const u8 *>(page_address(b[0].page));
    for (int i = 0; i < 40; i++)
        copied = copied && c[i] == byte_at(60 + i);
    KT_EXPECT_TRUE(t, copied);
    KT_EXPECT_EQ(t, (int)sk->sk_frag.offset, 40);

    // Past the end of the buffer nothing is collected.
    KT_EXPECT_EQ(t, skb_splice_bits(skb, 2100, pipe, 10, SPLICE_F_NONBLOCK), 0);
    skb->sk = nullptr;
    kfree_skb(clone);
    kfree_skb(skb);
    free_pipe_info(pipe);
    sk_common_release(sk);
}
