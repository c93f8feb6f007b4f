/* In-kernel cases of page references: tail pages of compound pages count in
 * their head, and references on the pages behind kernel segments. */
#include <vexlo/gfp.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/pagevec.h>
#include <vexlo/printk.h>
#include <vexlo/uio.h>

// A reference on a tail page is the head's; dropping it gives the head
// back its count, and the block frees cleanly afterwards.
KTEST(page_refs, tail_references_count_in_the_head)
{
    struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    KT_EXPECT_TRUE(t, head != nullptr);
    if (!head)
        return;
    for (int i = 1; i < 4; i++) {
        struct page *tail = head + i;
        KT_EXPECT_TRUE(t, __get_page_tail(tail));
        KT_EXPECT_EQ(t, atomic_read(&head->_count), 2);
        KT_EXPECT_EQ(t, atomic_read(&tail->_count), 0);
        put_page(tail);
        KT_EXPECT_EQ(t, atomic_read(&head->_count), 1);
    }
    // A head already on its way out gives no reference through a tail.
    atomic_set(&head->_count, 0);
    KT_EXPECT_TRUE(t, !__get_page_tail(head + 1));
    KT_EXPECT_EQ(t, atomic_read(&head->_count), 0);
    atomic_set(&head->_count, 1);
    __free_pages(head, 2);
}

// Only whole pages are taken; the first other segment ends the run with
// the count of those taken before it.
KTEST(page_refs, kernel_segments_give_their_pages)
{
    char *a = (char *)__get_free_page(GFP_KERNEL), *b = (char *)__get_free_page(GFP_KERNEL);
    KT_EXPECT_TRUE(t, a && b);
    if (!a || !b)
        return;
    const struct {
        struct kvec segs[3];
        int n, taken;
    } cases[] = {
        {{{a, PAGE_SIZE}, {b, PAGE_SIZE}}, 2, 2},
        {{{a, PAGE_SIZE}, {b, 100}, {a, PAGE_SIZE}}, 3, 1},
        {{{a, 2 * PAGE_SIZE}}, 1, 0},
    };
    for (const auto &c : cases) {
        struct page *pages[3] = {};
        int before_a = page_count(virt_to_page(a)), before_b = page_count(virt_to_page(b));
        printk(KERN_INFO "ktest: # expect fault\n");
        int got = get_kernel_pages(c.segs, c.n, 0, pages);
        printk(KERN_INFO "ktest: # expect fault end\n");
        KT_EXPECT_EQ(t, got, c.taken);
        for (int i = 0; i < got; i++) {
            KT_EXPECT_TRUE(t, pages[i] == virt_to_page(c.segs[i].iov_base));
            put_page(pages[i]);
        }
        KT_EXPECT_EQ(t, page_count(virt_to_page(a)), before_a);
        KT_EXPECT_EQ(t, page_count(virt_to_page(b)), before_b);
    }
    struct page *page;
    KT_EXPECT_EQ(t, get_kernel_page((unsigned long)b, 0, &page), 1);
    KT_EXPECT_TRUE(t, page == virt_to_page(b) && page_count(page) == 2);
    put_page(page);
    free_page((unsigned long)a);
    free_page((unsigned long)b);
}
