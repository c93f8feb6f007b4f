// Tree nodes holding only shadow entries: listed for the shrinker when
// their last page goes, unlisted when a page comes back, and freed with
// their shadows by the shrinker's scan.
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/pagemap.h>
#include <vexlo/shrinker.h>
#include <vexlo/slab.h>
#include <vexlo/workingset.h>

namespace {

const struct address_space_operations scratch_aops = {};

struct scratch_cache {
    struct super_block *sb;
    struct inode *inode;
    struct address_space *m;
    bool make()
    {
        sb = static_cast<struct super_block *>(kzalloc(sizeof(*sb), GFP_KERNEL));
        inode = static_cast<struct inode *>(kzalloc(sizeof(*inode), GFP_KERNEL));
        m = static_cast<struct address_space *>(kzalloc(sizeof(*m), GFP_KERNEL));
        if (!sb || !inode || !m)
            return false;
        sb->cleancache_poolid = -1;
        inode->i_sb = sb;
        inode->i_mapping = m;
        m->host = inode;
        m->a_ops = &scratch_aops;
        INIT_RADIX_TREE(&m->page_tree, GFP_MASK_ATOMIC);
        spin_lock_init(&m->tree_lock);
        return true;
    }
    ~scratch_cache()
    {
        kfree(m);
        kfree(inode);
        kfree(sb);
    }
    struct page *add(unsigned long index)
    {
        struct page *page = alloc_page(GFP_KERNEL);
        if (page && add_to_page_cache_locked(page, m, index, GFP_KERNEL)) {
            __free_page(page);
            page = nullptr;
        }
        return page;
    }
    // Reclaim's removal, leaving a shadow (or nothing), and the page freed.
    void evict(struct page *page, bool leave_shadow)
    {
        void *shadow = leave_shadow ? reinterpret_cast<void *>((page->index << 3) | 2) : nullptr;
        spin_lock_irq(&m->tree_lock);
        __delete_from_page_cache(page, shadow);
        spin_unlock_irq(&m->tree_lock);
        put_page(page);
        put_page(page);
    }
};

}  // namespace

KTEST(workingset, shadow_nodes_listed_and_freed)
{
    scratch_cache c;
    KT_EXPECT_TRUE(t, c.make());
    if (!c.m)
        return;
    unsigned long listed = list_lru_count(&workingset_shadow_nodes);
    // Two leaves: slots 0-63 and 64-127.
    struct page *pages[66] = {};
    bool ok = true;
    for (unsigned long i = 0; i < 66; i++)
        ok = ok && (pages[i] = c.add(i)) != nullptr;
    KT_EXPECT_TRUE(t, ok);
    if (!ok)
        return;
    for (unsigned long i = 0; i < 64; i++)
        c.evict(pages[i], true);
    c.evict(pages[64], true);
    // The first leaf has only shadows; the second still a page.
    KT_EXPECT_EQ(t, list_lru_count(&workingset_shadow_nodes), listed + 1);
    KT_EXPECT_EQ(t, c.m->nrshadows, 65ul);

    // A page back in a listed node takes it off the list; its eviction
    // puts it back. Removing the second leaf's page without a shadow leaves
    // shadows alone there too.
    struct page *back = c.add(5);
    KT_EXPECT_TRUE(t, back != nullptr);
    KT_EXPECT_EQ(t, list_lru_count(&workingset_shadow_nodes), listed);
    if (back)
        c.evict(back, true);
    c.evict(pages[65], false);
    KT_EXPECT_EQ(t, list_lru_count(&workingset_shadow_nodes), listed + 2);

    // The scan frees both nodes and every shadow in them.
    struct shrink_request sc = {GFP_KERNEL, listed + 64, 0, nullptr};
    KT_EXPECT_TRUE(t, scan_shadow_nodes(nullptr, &sc) >= 2);
    KT_EXPECT_EQ(t, c.m->nrshadows, 0ul);
    KT_EXPECT_TRUE(t, c.m->page_tree.rnode == nullptr);
    KT_EXPECT_TRUE(t, find_get_entry(c.m, 10) == nullptr);
}
