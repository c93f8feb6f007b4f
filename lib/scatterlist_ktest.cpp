/* In-kernel cases of scatter lists: table sizes, the page-crossing mapping
 * iterator, copies with skips and short buffers, tables from page arrays. */
#include <vexlo/errno.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/scatterlist.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

KTEST(scatterlist, table_sizes)
{
    static const struct { unsigned int nents; int ret; bool page; } cases[] = {
        {1, 0, false}, {255, 0, false}, {256, 0, true}, {257, -EINVAL, false}, {0, -EINVAL, false},
    };
    for (const auto &c : cases) {
        struct sg_table table;
        KT_EXPECT_EQ(t, sg_alloc_table(&table, c.nents, GFP_KERNEL), c.ret);
        if (c.ret) {
            KT_EXPECT_TRUE(t, !table.sgl && !table.nents && !table.orig_nents);
            continue;
        }
        KT_EXPECT_EQ(t, table.nents, c.nents);
        KT_EXPECT_EQ(t, table.orig_nents, c.nents);
        KT_EXPECT_EQ(t, sg_nents(table.sgl), (int)c.nents);
        KT_EXPECT_TRUE(t, sg_is_last(sg_last(table.sgl, c.nents)));
        KT_EXPECT_EQ(t, !PageSlab(virt_to_head_page(table.sgl)), c.page);  // a whole page, not a slab object
        if (!c.page)
            KT_EXPECT_TRUE(t, ksize(table.sgl) >= c.nents * sizeof(struct scatterlist));
        sg_free_table(&table);
        KT_EXPECT_TRUE(t, !table.sgl);
    }
}

KTEST(scatterlist, end_bit_ends_walk)
{
    struct scatterlist sg[5];
    sg_init_table(sg, 5);
    KT_EXPECT_EQ(t, sg_nents(sg), 5);
    sg_mark_end(&sg[2]);
    KT_EXPECT_EQ(t, sg_nents(sg), 3);
    KT_EXPECT_TRUE(t, sg_next(&sg[2]) == nullptr);
    KT_EXPECT_EQ(t, sg_nents(nullptr), 0);
}

KTEST(scatterlist, mapping_crosses_page)
{
    char *buf = (char *)__get_free_pages(GFP_KERNEL, 1);
    KT_EXPECT_TRUE(t, buf);
    if (!buf)
        return;
    struct scatterlist sg;
    sg_init_table(&sg, 1);
    sg_set_page(&sg, virt_to_page(buf), 200, 4000);
    struct sg_mapping_iter miter;
    sg_miter_start(&miter, &sg, 1, SG_MITER_FROM_SG);
    KT_EXPECT_TRUE(t, sg_miter_next(&miter));
    KT_EXPECT_TRUE(t, miter.addr == buf + 4000);
    KT_EXPECT_EQ(t, miter.length, 96);
    KT_EXPECT_TRUE(t, sg_miter_next(&miter));
    KT_EXPECT_TRUE(t, miter.addr == buf + 4096);
    KT_EXPECT_EQ(t, miter.length, 104);
    KT_EXPECT_TRUE(t, !sg_miter_next(&miter));
    sg_miter_stop(&miter);

    /* An atomic iterator raises the preemption count only while mapped. */
    int before = preempt_count();
    sg_miter_start(&miter, &sg, 1, SG_MITER_ATOMIC | SG_MITER_TO_SG);
    KT_EXPECT_TRUE(t, sg_miter_skip(&miter, 100));
    KT_EXPECT_TRUE(t, sg_miter_next(&miter));
    KT_EXPECT_TRUE(t, miter.addr == buf + 4096 + 4);
    KT_EXPECT_EQ(t, preempt_count(), before + 1);
    sg_miter_stop(&miter);
    KT_EXPECT_EQ(t, preempt_count(), before);
    free_pages((unsigned long)buf, 1);
}

KTEST(scatterlist, copies)
{
    char *page = (char *)__get_free_pages(GFP_KERNEL, 1);
    KT_EXPECT_TRUE(t, page);
    if (!page)
        return;
    /* Three pieces: 10 bytes, 5000 bytes over a page boundary, 7 bytes. */
    struct scatterlist sg[3];
    sg_init_table(sg, 3);
    sg_set_buf(&sg[0], page + 8, 10);
    sg_set_buf(&sg[1], page + 100, 5000);
    sg_set_buf(&sg[2], page + 6000, 7);
    static char src[5017], dst[5017];
    for (unsigned int i = 0; i < sizeof(src); i++)
        src[i] = (char)(i * 7 + 3);

    KT_EXPECT_EQ(t, sg_copy_from_buffer(sg, 3, src, sizeof(src)), sizeof(src));
    KT_EXPECT_MEMEQ(t, page + 8, src, 10);
    KT_EXPECT_MEMEQ(t, page + 100, src + 10, 5000);
    KT_EXPECT_MEMEQ(t, page + 6000, src + 5010, 7);

    memset(dst, 0, sizeof(dst));
    KT_EXPECT_EQ(t, sg_copy_to_buffer(sg, 3, dst, 33), 33);  /* the buffer bounds the copy */
    KT_EXPECT_MEMEQ(t, dst, src, 33);
    KT_EXPECT_EQ(t, dst[33], 0);

    static const struct { size_t skip, len, want; } cases[] = {
        {0, 5017, 5017}, {5, 20, 20}, {4100, 5017, 917}, {5016, 4, 1}, {5017, 4, 0}, {9000, 4, 0},
    };
    for (const auto &c : cases) {
        memset(dst, 0, sizeof(dst));
        KT_EXPECT_EQ(t, sg_pcopy_to_buffer(sg, 3, dst, c.len, c.skip), c.want);
        KT_EXPECT_MEMEQ(t, dst, src + (c.skip < sizeof(src) ? c.skip : 0), c.want);
    }
    KT_EXPECT_EQ(t, sg_pcopy_from_buffer(sg, 3, "xyz", 3, 9), 3);
    KT_EXPECT_EQ(t, page[8 + 9], 'x');
    KT_EXPECT_EQ(t, page[100], 'y');
    KT_EXPECT_EQ(t, page[101], 'z');
    free_pages((unsigned long)page, 1);
}

KTEST(scatterlist, table_from_pages)
{
    static const unsigned long pfns[] = {10, 11, 12, 20};
    struct page *pages[4];
    for (unsigned int i = 0; i < 4; i++)
        pages[i] = pfn_to_page(pfns[i]);
    struct sg_table sgt;
    KT_EXPECT_EQ(t, sg_alloc_table_from_pages(&sgt, pages, 4, 100, 16000, GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, sgt.orig_nents, 2);
    KT_EXPECT_EQ(t, page_to_pfn(sg_page(&sgt.sgl[0])), 10);
    KT_EXPECT_EQ(t, sgt.sgl[0].offset, 100);
    KT_EXPECT_EQ(t, sgt.sgl[0].length, 12188);
    KT_EXPECT_EQ(t, page_to_pfn(sg_page(&sgt.sgl[1])), 20);
    KT_EXPECT_EQ(t, sgt.sgl[1].offset, 0);
    KT_EXPECT_EQ(t, sgt.sgl[1].length, 3812);
    KT_EXPECT_TRUE(t, sg_is_last(&sgt.sgl[1]));

    /* The page iterator steps over the four pages the two entries cover. */
    struct sg_page_iter piter;
    unsigned long seen[6];
    unsigned int n = 0;
    for_each_sg_page(sgt.sgl, &piter, sgt.nents, 0) {
        if (n < 6)
            seen[n] = page_to_pfn(sg_page_iter_page(&piter));
        n++;
    }
    KT_EXPECT_EQ(t, n, 4);
    for (unsigned int i = 0; i < 4 && i < n; i++)
        KT_EXPECT_EQ(t, seen[i], pfns[i]);
    sg_free_table(&sgt);
}
