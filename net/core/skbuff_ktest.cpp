/* In-kernel cases of socket buffers: sizing and charging, the linear-part
 * edits, cloning (fast clones and shared data), copies and head expansion,
 * paged data (fragments and fragment list) through the byte walkers,
 * trimming and pulling, checksums and queues. */
#include <net/checksum.h>
#include <vexlo/ktest.h>
#include <vexlo/netdevice.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

void fill_pattern(u8 *p, int n, int seed)
{
    for (int i = 0; i < n; i++)
        p[i] = (u8)(i * 7 + seed);
}

// A buffer of `head` linear bytes, then `nfrags` page fragments of `fragsz`
// bytes each, then (when `listlen` > 0) one fragment-list member of
// `listlen` bytes; every data byte follows fill_pattern over the whole
// packet.
struct sk_buff *paged_skb(int head, int nfrags, int fragsz, int listlen)
{
    int total = head + nfrags * fragsz + listlen;
    auto *flat = static_cast<u8 *>(kmalloc((size_t)total, GFP_KERNEL));
    fill_pattern(flat, total, 3);
    struct sk_buff *skb = alloc_skb((unsigned)head + 64, GFP_KERNEL);
    skb_reserve(skb, 32);
    memcpy(skb_put(skb, (unsigned)head), flat, (size_t)head);
    for (int i = 0; i < nfrags; i++) {
        struct page *page = alloc_page(GFP_KERNEL);
        memcpy(static_cast<u8 *>(page_address(page)) + 100, flat + head + i * fragsz, (size_t)fragsz);
        skb_add_rx_frag(skb, i, page, 100, fragsz, PAGE_SIZE);
    }
    if (listlen) {
        struct sk_buff *l = alloc_skb((unsigned)listlen, GFP_KERNEL);
        memcpy(skb_put(l, (unsigned)listlen), flat + head + nfrags * fragsz, (size_t)listlen);
        skb_shinfo(skb)->frag_list = l;
        skb->len += (unsigned)listlen;
        skb->data_len += (unsigned)listlen;
        skb->truesize += l->truesize;
    }
    kfree(flat);
    return skb;
}

bool bytes_match(struct ktest *t, const struct sk_buff *skb, int from, int seed)
{
    auto *out = static_cast<u8 *>(kmalloc(skb->len + 1, GFP_KERNEL));
    auto *want = static_cast<u8 *>(kmalloc(skb->len + 1 + (unsigned)from, GFP_KERNEL));
    bool ok = skb_copy_bits(skb, 0, out, (int)skb->len) == 0;
    fill_pattern(want, (int)skb->len + from, seed);
    ok = ok && memcmp(out, want + from, skb->len) == 0;
    kfree(out);
    kfree(want);
    return ok;
}

}  // namespace

// Sizing: data areas are rounded to 64 bytes and charged with both records.
KTEST(skbuff, alloc_sizes)
{
    struct {
        unsigned int size;
        int min_tailroom;
    } cases[] = {{0, 0}, {100, 128}, {1500, 1536}};
    for (auto &c : cases) {
        struct sk_buff *skb = alloc_skb(c.size, GFP_KERNEL);
        KT_EXPECT_TRUE(t, skb != nullptr);
        KT_EXPECT_EQ(t, skb_headroom(skb), 0);
        KT_EXPECT_TRUE(t, skb_tailroom(skb) >= c.min_tailroom);
        KT_EXPECT_EQ(t, skb->truesize, (unsigned)skb_tailroom(skb) + 384);
        KT_EXPECT_EQ(t, skb->mac_header, 0xFFFF);
        KT_EXPECT_EQ(t, skb->transport_header, 0xFFFF);
        KT_EXPECT_EQ(t, atomic_read(&skb_shinfo(skb)->dataref), 1);
        kfree_skb(skb);
    }
    kfree_skb(nullptr);
    consume_skb(nullptr);
    // A receive buffer of up to a page is a page fragment with 64 bytes
    // of headroom.
    struct sk_buff *rx = __netdev_alloc_skb(nullptr, 1536, GFP_ATOMIC);
    KT_EXPECT_TRUE(t, rx && rx->head_frag);
    KT_EXPECT_EQ(t, skb_headroom(rx), NET_SKB_PAD);
    KT_EXPECT_EQ(t, rx->truesize, 1792u + 192);
    kfree_skb(rx);
    struct sk_buff *big = __netdev_alloc_skb(nullptr, 1536, GFP_KERNEL);
    KT_EXPECT_TRUE(t, big && !big->head_frag);
    kfree_skb(big);
    int err = 0;
    KT_EXPECT_TRUE(t, alloc_skb_with_frags(0, 69633, 0, &err, GFP_KERNEL) == nullptr);
    KT_EXPECT_EQ(t, err, -EMSGSIZE);
}

KTEST(skbuff, push_pull_put_trim)
{
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
    skb_reserve(skb, 64);
    u8 *p = static_cast<u8 *>(skb_put(skb, 100));
    fill_pattern(p, 100, 0);
    KT_EXPECT_EQ(t, skb->len, 100);
    u8 *h = static_cast<u8 *>(skb_push(skb, 14));
    KT_EXPECT_TRUE(t, h == p - 14);
    KT_EXPECT_EQ(t, skb_headroom(skb), 50);
    KT_EXPECT_TRUE(t, skb_pull(skb, 14) == p);
    KT_EXPECT_TRUE(t, skb_pull(skb, 101) == nullptr);  // one byte too many: nothing changes
    KT_EXPECT_EQ(t, skb->len, 100);
    skb_trim(skb, 200);  // longer: nothing
    KT_EXPECT_EQ(t, skb->len, 100);
    skb_trim(skb, 40);
    KT_EXPECT_EQ(t, skb->len, 40);
    KT_EXPECT_TRUE(t, skb_tail_pointer(skb) == p + 40);
    KT_EXPECT_TRUE(t, skb_pull(skb, 40) != nullptr);
    KT_EXPECT_EQ(t, skb->len, 0);
    // Padding zeroes bytes past the data without counting them.
    skb_put(skb, 10);
    memset(skb->data, 0xAA, 10);
    memset(skb->data + 10, 0x55, 20);
    KT_EXPECT_EQ(t, skb_pad(skb, 20), 0);
    KT_EXPECT_EQ(t, skb->len, 10);
    KT_EXPECT_EQ(t, skb->data[10] | skb->data[29], 0);
    kfree_skb(skb);
}

// Fast clones: the companion record serves the first clone; later clones
// come from the record cache; the pair lives until both are gone.
KTEST(skbuff, clone_and_sharing)
{
    struct sk_buff *skb = alloc_skb_fclone(200, GFP_KERNEL);
    memset(skb_put(skb, 50), 0x5A, 50);
    skb->priority = 7;
    KT_EXPECT_EQ(t, skb->fclone, SKB_FCLONE_ORIG);
    struct sk_buff *c1 = skb_clone(skb, GFP_KERNEL);
    struct sk_buff *c2 = skb_clone(skb, GFP_KERNEL);
    auto *pair = container_of(skb, struct sk_buff_fclones, skb1);
    KT_EXPECT_TRUE(t, c1 == &pair->skb2);
    KT_EXPECT_EQ(t, c2->fclone, SKB_FCLONE_UNAVAILABLE);
    KT_EXPECT_EQ(t, atomic_read(&pair->fclone_ref), 2);
    KT_EXPECT_TRUE(t, c1->data == skb->data && c2->data == skb->data);
    KT_EXPECT_EQ(t, c2->priority, 7);
    KT_EXPECT_EQ(t, atomic_read(&skb_shinfo(skb)->dataref), 3);
    KT_EXPECT_TRUE(t, skb_cloned(skb) && skb_cloned(c1));
    kfree_skb(c1);  // the companion is free again
    KT_EXPECT_EQ(t, atomic_read(&pair->fclone_ref), 1);
    struct sk_buff *c3 = skb_clone(skb, GFP_KERNEL);
    KT_EXPECT_TRUE(t, c3 == &pair->skb2);
    kfree_skb(c2);
    // A clone made private by head expansion keeps the bytes and leaves
    // the original alone.
    KT_EXPECT_EQ(t, pskb_expand_head(c3, 32, 0, GFP_KERNEL), 0);
    KT_EXPECT_TRUE(t, !skb_cloned(c3) && c3->data != skb->data);
    KT_EXPECT_EQ(t, skb_headroom(c3), 32);
    c3->data[0] = 1;
    KT_EXPECT_EQ(t, skb->data[0], 0x5A);
    KT_EXPECT_EQ(t, atomic_read(&skb_shinfo(skb)->dataref), 1);
    kfree_skb(skb);  // the first record goes first: the pair stays for c3
    KT_EXPECT_EQ(t, atomic_read(&pair->fclone_ref), 1);
    kfree_skb(c3);
    // Shared records: users counts references to one record.
    struct sk_buff *s = alloc_skb(10, GFP_KERNEL);
    skb_get(s);
    KT_EXPECT_TRUE(t, skb_shared(s));
    kfree_skb(s);
    KT_EXPECT_TRUE(t, !skb_shared(s));
    kfree_skb(s);
}

KTEST(skbuff, copy_and_expand)
{
    struct sk_buff *skb = paged_skb(60, 2, 300, 0);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    skb_set_transport_header(skb, 34);
    struct sk_buff *c = skb_copy(skb, GFP_KERNEL);
    KT_EXPECT_TRUE(t, !skb_is_nonlinear(c));
    KT_EXPECT_EQ(t, c->len, skb->len);
    KT_EXPECT_EQ(t, skb_headroom(c), skb_headroom(skb));
    KT_EXPECT_TRUE(t, bytes_match(t, c, 0, 3));
    KT_EXPECT_EQ(t, skb_network_offset(c), 14);
    struct sk_buff *e = skb_copy_expand(skb, 100, 40, GFP_KERNEL);
    KT_EXPECT_EQ(t, skb_headroom(e), 100);
    KT_EXPECT_TRUE(t, skb_tailroom(e) >= 40);
    KT_EXPECT_TRUE(t, bytes_match(t, e, 0, 3));
    KT_EXPECT_EQ(t, skb_network_offset(e), 14);  // offsets moved with the data
    KT_EXPECT_EQ(t, e->mac_header, 100);
    // A partial copy shares the pages.
    struct sk_buff *p = pskb_copy(skb, GFP_KERNEL);
    KT_EXPECT_EQ(t, skb_shinfo(p)->nr_frags, 2);
    KT_EXPECT_TRUE(t, skb_shinfo(p)->frags[0].page == skb_shinfo(skb)->frags[0].page);
    KT_EXPECT_EQ(t, page_count(skb_shinfo(skb)->frags[0].page), 2);
    KT_EXPECT_TRUE(t, bytes_match(t, p, 0, 3));
    kfree_skb(p);
    KT_EXPECT_EQ(t, page_count(skb_shinfo(skb)->frags[0].page), 1);
    // Head expansion of a clone: the linear part becomes private while
    // the fragments stay shared.
    struct sk_buff *cl = skb_clone(skb, GFP_KERNEL);
    KT_EXPECT_EQ(t, pskb_expand_head(cl, 0, 0, GFP_KERNEL), 0);
    KT_EXPECT_TRUE(t, cl->head != skb->head);
    KT_EXPECT_EQ(t, page_count(skb_shinfo(skb)->frags[1].page), 2);
    KT_EXPECT_TRUE(t, bytes_match(t, cl, 0, 3));
    kfree_skb(cl);
    struct sk_buff *r = skb_realloc_headroom(skb, 200);
    KT_EXPECT_TRUE(t, r && skb_headroom(r) >= 200);
    KT_EXPECT_TRUE(t, bytes_match(t, r, 0, 3));
    kfree_skb(r);
    kfree_skb(c);
    kfree_skb(e);
    kfree_skb(skb);
}

// The byte walkers over linear part, fragments and fragment list.
KTEST(skbuff, fragments_and_walks)
{
    struct sk_buff *skb = paged_skb(40, 5, 100, 70);
    KT_EXPECT_EQ(t, skb->len, 40 + 500 + 70);
    KT_EXPECT_EQ(t, skb_headlen(skb), 40);
    KT_EXPECT_TRUE(t, bytes_match(t, skb, 0, 3));
    u8 buf[64];
    KT_EXPECT_EQ(t, skb_copy_bits(skb, 600, buf, 11), -EFAULT);  // past the end
    KT_EXPECT_EQ(t, skb_copy_bits(skb, 530, buf, 20), 0);       // across fragment and list
    u8 want[700];
    fill_pattern(want, 700, 3);
    KT_EXPECT_MEMEQ(t, buf, want + 530, 20);
    // Writing through the walker then reading back.
    u8 patch[30];
    memset(patch, 0xEE, sizeof(patch));
    KT_EXPECT_EQ(t, skb_store_bits(skb, 130, patch, 30), 0);
    KT_EXPECT_EQ(t, skb_copy_bits(skb, 125, buf, 40), 0);
    KT_EXPECT_EQ(t, buf[4], want[129]);
    KT_EXPECT_EQ(t, buf[5], 0xEE);
    KT_EXPECT_EQ(t, buf[34], 0xEE);
    KT_EXPECT_EQ(t, buf[35], want[160]);
    KT_EXPECT_EQ(t, skb_store_bits(skb, 130, want + 130, 30), 0);
    // The checksum walk equals the sum of the flat bytes.
    KT_EXPECT_EQ(t, csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)), csum_fold(csum_partial(want, 610, 0)));
    KT_EXPECT_EQ(t, csum_fold(skb_checksum(skb, 33, 401, 0)), csum_fold(csum_partial(want + 33, 401, 0)));
    // Pulling paged bytes into the linear part.
    KT_EXPECT_TRUE(t, pskb_may_pull(skb, 250));
    KT_EXPECT_TRUE(t, skb_headlen(skb) >= 250);
    KT_EXPECT_TRUE(t, bytes_match(t, skb, 0, 3));
    // Trimming inside the fifth fragment keeps four whole ones and a cut
    // fifth, and frees the list.
    struct sk_buff *tr = paged_skb(40, 5, 100, 70);
    KT_EXPECT_EQ(t, pskb_trim(tr, 40 + 450), 0);
    KT_EXPECT_EQ(t, skb_shinfo(tr)->nr_frags, 5);
    KT_EXPECT_EQ(t, skb_shinfo(tr)->frags[4].size, 50);
    KT_EXPECT_TRUE(t, skb_shinfo(tr)->frag_list == nullptr);
    KT_EXPECT_TRUE(t, bytes_match(t, tr, 0, 3));
    // Linearising takes everything, list included.
    struct sk_buff *lin = paged_skb(40, 2, 100, 30);
    KT_EXPECT_EQ(t, skb_linearize(lin), 0);
    KT_EXPECT_TRUE(t, !skb_is_nonlinear(lin) && skb_shinfo(lin)->nr_frags == 0 && !skb_has_frag_list(lin));
    KT_EXPECT_TRUE(t, bytes_match(t, lin, 0, 3));
    // Splitting inside a fragment gives both halves a page reference.
    struct sk_buff *sp = paged_skb(40, 2, 100, 0);
    struct sk_buff *tail = alloc_skb(0, GFP_KERNEL);
    skb_split(sp, tail, 90);
    KT_EXPECT_EQ(t, sp->len, 90);
    KT_EXPECT_EQ(t, tail->len, 150);
    KT_EXPECT_EQ(t, page_count(skb_shinfo(sp)->frags[0].page), 2);
    KT_EXPECT_TRUE(t, bytes_match(t, sp, 0, 3));
    KT_EXPECT_TRUE(t, bytes_match(t, tail, 90, 3));
    kfree_skb(sp);
    kfree_skb(tail);
    kfree_skb(lin);
    kfree_skb(tr);
    kfree_skb(skb);
}

KTEST(skbuff, checksums)
{
    // A block merged at an odd offset is byte-swapped before the add.
    const u8 abc[3] = {0x12, 0x34, 0x56};
    u32 whole = csum_partial(abc, 3, 0);
    u32 merged = csum_block_add(csum_partial(abc, 1, 0), csum_partial(abc + 1, 2, 0), 1);
    KT_EXPECT_EQ(t, csum_fold(whole), csum_fold(merged));
    // Pulling a complete-checksum buffer keeps the sum of what remains.
    struct sk_buff *skb = paged_skb(64, 1, 200, 0);
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = skb_checksum(skb, 0, (int)skb->len, 0);
    skb_pull_rcsum(skb, 14);
    KT_EXPECT_EQ(t, csum_fold(skb->csum), csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)));
    // Partial-checksum bounds.
    unsigned int hl = skb_headlen(skb);
    KT_EXPECT_TRUE(t, skb_partial_csum_set(skb, (u16)(hl - 2), 0));
    KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_PARTIAL);
    KT_EXPECT_TRUE(t, !skb_partial_csum_set(skb, (u16)(hl - 2), 1));
    // A device that cannot checksum: the copy stores the folded sum.
    KT_EXPECT_TRUE(t, skb_partial_csum_set(skb, 10, 6));
    memset(skb->data + 16, 0, 2);
    auto *flat = static_cast<u8 *>(kmalloc(skb->len, GFP_KERNEL));
    skb_copy_and_csum_dev(skb, flat);
    KT_EXPECT_EQ(t, csum_fold(csum_partial(flat + 10, (int)skb->len - 10, 0)), 0);
    // Completing it in place gives the same bytes.
    KT_EXPECT_EQ(t, skb_checksum_help(skb), 0);
    KT_EXPECT_EQ(t, skb->ip_summed, CHECKSUM_NONE);
    u8 field[2];
    KT_EXPECT_EQ(t, skb_copy_bits(skb, 16, field, 2), 0);
    KT_EXPECT_MEMEQ(t, field, flat + 16, 2);
    kfree(flat);
    kfree_skb(skb);
}

KTEST(skbuff, queues)
{
    struct sk_buff_head q;
    skb_queue_head_init(&q);
    KT_EXPECT_TRUE(t, skb_dequeue(&q) == nullptr);
    struct sk_buff *a = alloc_skb(1, GFP_KERNEL), *b = alloc_skb(1, GFP_KERNEL), *c = alloc_skb(1, GFP_KERNEL);
    skb_queue_tail(&q, b);
    skb_queue_head(&q, a);
    skb_append(b, c, &q);
    KT_EXPECT_EQ(t, skb_queue_len(&q), 3);
    KT_EXPECT_TRUE(t, skb_dequeue_tail(&q) == c);
    KT_EXPECT_TRUE(t, skb_dequeue(&q) == a);
    KT_EXPECT_TRUE(t, a->next == nullptr && a->prev == nullptr);
    skb_insert(b, a, &q);
    skb_unlink(b, &q);
    KT_EXPECT_TRUE(t, skb_peek(&q) == a);
    kfree_skb(b);
    kfree_skb(c);
    skb_queue_purge(&q);
    KT_EXPECT_TRUE(t, skb_queue_empty(&q));
}

// Two stacked 802.1Q tags in the packet: popping removes the outer one and
// makes the inner one the out-of-band tag; pushing puts it back.
KTEST(skbuff, vlan_tags)
{
    const u8 frame[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x81, 0x00, 0x00, 0x05,
                        0x81, 0x00, 0x00, 0x07, 0x08, 0x00, 0xAB, 0xCD};
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
    skb_reserve(skb, 16);
    memcpy(skb_put(skb, sizeof(frame)), frame, sizeof(frame));
    skb_reset_mac_header(skb);
    skb->protocol = htons(ETH_P_8021Q);
    KT_EXPECT_EQ(t, skb_vlan_pop(skb), 0);
    KT_EXPECT_EQ(t, skb->len, sizeof(frame) - 8);
    KT_EXPECT_EQ(t, skb->vlan_tci, 7 | VLAN_TAG_PRESENT);
    KT_EXPECT_EQ(t, skb->vlan_proto, htons(ETH_P_8021Q));
    KT_EXPECT_EQ(t, skb->protocol, htons(ETH_P_IP));
    const u8 popped[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0x00, 0xAB, 0xCD};
    KT_EXPECT_MEMEQ(t, skb->data, popped, sizeof(popped));
    KT_EXPECT_EQ(t, skb_vlan_push(skb, htons(ETH_P_8021AD), 9), 0);
    KT_EXPECT_EQ(t, skb->len, sizeof(frame) - 4);
    const u8 pushed[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x81, 0x00, 0x00, 0x07, 0x08, 0x00};
    KT_EXPECT_MEMEQ(t, skb->data, pushed, sizeof(pushed));
    KT_EXPECT_EQ(t, skb->vlan_tci, 9 | VLAN_TAG_PRESENT);
    kfree_skb(skb);
}

// A page the allocator handed out from the emergency reserves carries the
// all-ones marker; buffers built on such a page, given one as a fragment,
// or given such a head by coalescing, are marked so that only socks that
// serve reclaim may take them.
KTEST(skbuff, reserve_pages_mark_buffers)
{
    for (int reserve = 0; reserve < 2; reserve++) {
        struct page *page = alloc_page(GFP_KERNEL);
        KT_EXPECT_TRUE(t, page != nullptr);
        if (!page)
            return;
        if (reserve)
            page->index = ~0UL;

        struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
        get_page(page);
        skb_add_rx_frag(skb, 0, page, 0, 100, PAGE_SIZE);
        KT_EXPECT_EQ(t, (int)skb->pfmemalloc, reserve);
        kfree_skb(skb);

        get_page(page);
        struct sk_buff *built = build_skb(page_address(page), 2048);
        KT_EXPECT_EQ(t, (int)built->head_frag, 1);
        KT_EXPECT_EQ(t, (int)built->pfmemalloc, reserve);
        skb_put(built, 100);
        // Too long for the tailroom of `to`: the page head moves over.
        struct sk_buff *to = alloc_skb(0, GFP_KERNEL);
        bool stolen = false;
        int delta;
        KT_EXPECT_TRUE(t, skb_try_coalesce(to, built, &stolen, &delta));
        KT_EXPECT_TRUE(t, stolen);
        KT_EXPECT_EQ(t, (int)to->pfmemalloc, reserve);
        kfree_skb_partial(built, stolen);
        kfree_skb(to);
        put_page(page);
    }
}
