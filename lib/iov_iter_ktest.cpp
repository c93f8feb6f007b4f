/* In-kernel cases of the I/O cursor over kernel buffers and page pieces:
 * empty segments, segment boundaries, inspection, the range check of
 * single-range imports and page pinning. */
#include <asm/page.h>
#include <vexlo/errno.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/uio.h>
#include <net/checksum.h>

KTEST(iov_iter, kernel_segments)
{
    static char a[5], b[7], c[3], src[20], dst[20];
    const struct kvec vec[] = {{a, 5}, {nullptr, 0}, {b, 7}, {c, 3}};
    struct iov_iter i;
    iov_iter_kvec(&i, WRITE | ITER_KVEC, vec, 4, 15);
    for (int k = 0; k < 20; k++)
        src[k] = (char)('a' + k);

    KT_EXPECT_EQ(t, copy_to_iter(src, 0, &i), 0); /* nothing asked: nothing changes */
    KT_EXPECT_EQ(t, i.count, 15);
    KT_EXPECT_EQ(t, copy_to_iter(src, 5, &i), 5);
    /* Standing at the end of a segment moves to the next with offset 0,
     * and the empty one after it is skipped by the next copy. */
    KT_EXPECT_TRUE(t, i.kvec == &vec[1] && i.iov_offset == 0 && i.nr_segs == 3);
    KT_EXPECT_EQ(t, iov_iter_single_seg_count(&i), 0);
    KT_EXPECT_EQ(t, copy_to_iter(src + 5, 8, &i), 8);
    KT_EXPECT_TRUE(t, i.kvec == &vec[3] && i.iov_offset == 1 && i.count == 2);
    KT_EXPECT_EQ(t, copy_to_iter(src + 13, 20, &i), 2); /* clamped to the count */
    KT_EXPECT_EQ(t, copy_to_iter(src, 1, &i), 0);      /* exhausted */
    KT_EXPECT_MEMEQ(t, a, "abcde", 5);
    KT_EXPECT_MEMEQ(t, b, "fghijkl", 7);
    KT_EXPECT_MEMEQ(t, c, "mno", 3);

    iov_iter_kvec(&i, READ | ITER_KVEC, vec, 4, 15);
    iov_iter_advance(&i, 3);
    KT_EXPECT_EQ(t, iov_iter_single_seg_count(&i), 2);
    struct iov_iter copy;
    const void *dup = dup_iter(&copy, &i, GFP_KERNEL);
    KT_EXPECT_TRUE(t, dup && dup != vec && copy.count == 12);
    KT_EXPECT_EQ(t, copy_from_iter(dst, 12, &copy), 12);
    KT_EXPECT_MEMEQ(t, dst, "defghijklmno", 12);
    kfree(dup);
    KT_EXPECT_EQ(t, iov_iter_zero(4, &i), 4);
    KT_EXPECT_MEMEQ(t, a, "abc\0\0", 5);
    KT_EXPECT_MEMEQ(t, b, "\0\0hijkl", 7);

    /* Three pieces crossing a page boundary each touch two pages. */
    char *base = (char *)0x80100000;
    const struct kvec span[] = {{base + 4090, 10}, {base + 3 * 4096 - 1, 2}, {base + 5 * 4096 - 3, 8}};
    iov_iter_kvec(&i, READ | ITER_KVEC, span, 3, 20);
    KT_EXPECT_EQ(t, iov_iter_npages(&i, 4), 4);
    KT_EXPECT_EQ(t, iov_iter_npages(&i, 100), 6);
    KT_EXPECT_EQ(t, iov_iter_alignment(&i) & 3, 3);
    size_t start;
    struct page *pg;
    KT_EXPECT_EQ(t, iov_iter_get_pages(&i, &pg, 100, 1, &start), -EFAULT);
}

KTEST(iov_iter, page_pieces_and_ranges)
{
    // Two pages of their own: a reference taken on a page must be one its
    // owner counts, which the tail of an order-1 block is not.
    char *mem = (char *)__get_free_page(GFP_KERNEL), *mem1 = (char *)__get_free_page(GFP_KERNEL);
    KT_EXPECT_TRUE(t, mem && mem1);
    if (!mem || !mem1)
        return;
    struct page *p0 = virt_to_page(mem), *p1 = virt_to_page(mem1);
    const struct bio_vec bv[] = {{p0, 100, 4000}, {p1, 50, 8}};
    struct iov_iter i;
    iov_iter_bvec(&i, WRITE | ITER_BVEC, bv, 2, 150);
    static char src[150];
    for (int k = 0; k < 150; k++)
        src[k] = (char)k;
    KT_EXPECT_EQ(t, copy_to_iter(src, 150, &i), 150);
    KT_EXPECT_MEMEQ(t, mem + 4000, src, 100);
    KT_EXPECT_MEMEQ(t, mem1 + 8, src + 100, 50);

    iov_iter_bvec(&i, READ | ITER_BVEC, bv, 2, 150);
    iov_iter_advance(&i, 100);
    KT_EXPECT_EQ(t, iov_iter_alignment(&i), 50 | 8);
    size_t start;
    struct page *pg;
    int before = page_count(p1);
    KT_EXPECT_EQ(t, iov_iter_get_pages(&i, &pg, 1000, 4, &start), 50);
    KT_EXPECT_TRUE(t, pg == p1 && start == 8);
    KT_EXPECT_EQ(t, page_count(p1), before + 1);
    put_page(p1);
    free_page((unsigned long)mem);
    free_page((unsigned long)mem1);

    /* A single range: clamped, then checked against the address limit. */
    struct iovec iov;
    KT_EXPECT_EQ(t, import_single_range(READ, (void *)0x1000, 0x80000000u, &iov, &i), 0);
    KT_EXPECT_EQ(t, i.count, 0x7ffff000);
    KT_EXPECT_TRUE(t, i.type & ITER_KVEC); /* the kernel limit passes kernel buffers */
    unsigned long saved = current_thread_info()->addr_limit;
    current_thread_info()->addr_limit = 0x80000000;
    KT_EXPECT_EQ(t, import_single_range(READ, (void *)0x1000, 0x80000000u, &iov, &i), -EFAULT);
    KT_EXPECT_EQ(t, import_single_range(READ, (void *)0x1000, 64, &iov, &i), 0);
    KT_EXPECT_TRUE(t, iter_is_iovec(&i));
    current_thread_info()->addr_limit = saved;
}

// The checksumming copies add each piece at its offset within the call, so
// any split of the same bytes folds to the sum over the bytes in one piece,
// whichever kind of segment holds them and whatever sum the caller brings.
KTEST(iov_iter, checksum_copies_fold_like_one_piece)
{
    static const unsigned splits[][4] = {{8, 0, 0, 0}, {3, 5, 0, 0}, {1, 0, 6, 1}, {5, 1, 1, 1}};
    char *mem = (char *)__get_free_page(GFP_KERNEL);
    KT_EXPECT_TRUE(t, mem != nullptr);
    if (!mem)
        return;
    static char src[8], back[8];
    for (int k = 0; k < 8; k++)
        src[k] = (char)(0x91 + 37 * k);
    const u32 start = 0x1234;
    const u16 want = csum_fold(csum_partial(src, 8, start));
    for (const auto &split : splits) {
        for (int kind = 0; kind < 2; kind++) {
            bool pages = kind == 1;
            struct kvec kv[4];
            struct bio_vec bv[4];
            unsigned at = 0;
            for (int s = 0; s < 4; s++) {
                // Each piece starts at an odd place in the page, its own spot.
                kv[s] = {mem + 101 + 16 * s, split[s]};
                bv[s] = {virt_to_page(mem), split[s], 101u + 16 * s};
                at += split[s];
            }
            struct iov_iter i;
            if (pages)
                iov_iter_bvec(&i, WRITE | ITER_BVEC, bv, 4, 8);
            else
                iov_iter_kvec(&i, WRITE | ITER_KVEC, kv, 4, 8);
            u32 to = start, from = start;
            size_t n_to = csum_and_copy_to_iter(src, 20, &to, &i);
            if (pages)
                iov_iter_bvec(&i, READ | ITER_BVEC, bv, 4, 8);
            else
                iov_iter_kvec(&i, READ | ITER_KVEC, kv, 4, 8);
            memset(back, 0, sizeof(back));
            size_t n_from = csum_and_copy_from_iter(back, 8, &from, &i);
            if (at != 8 || n_to != 8 || n_from != 8 || csum_fold(to) != want || csum_fold(from) != want ||
                memcmp(back, src, 8) != 0)
                ktest_fail(t, __FILE__, __LINE__, "split %u/%u/%u/%u %s: %zu/%zu bytes, folds %x/%x want %x",
                           split[0], split[1], split[2], split[3], pages ? "pages" : "kernel", n_to, n_from,
                           csum_fold(to), csum_fold(from), want);
        }
    }
    free_page((unsigned long)mem);
}

// A user piece that faults counts as not copied and adds nothing; the walk
// stops there. Under the user limit a kernel address fails the range check.
KTEST(iov_iter, checksum_copy_stops_at_a_refused_user_piece)
{
    static char buf[16], dst[16];
    unsigned long saved = current_thread_info()->addr_limit;
    current_thread_info()->addr_limit = 0x80000000;
    struct iovec iov[2] = {{buf, 6}, {buf + 8, 6}};
    struct iov_iter i;
    iov_iter_init(&i, READ, iov, 2, 12);
    u32 sum = 0x55;
    size_t n = csum_and_copy_from_iter(dst, 12, &sum, &i);
    current_thread_info()->addr_limit = saved;
    KT_EXPECT_EQ(t, n, 0);
    KT_EXPECT_EQ(t, sum, 0x55);
    KT_EXPECT_EQ(t, i.count, 12);
}
