// The hooks between swap and a back end that keeps page copies of its own:
// per-slot bits say which slots the back end holds, stores and loads go
// there first, freed slots and areas are dropped from it.
#include <vexlo/bitops.h>
#include <vexlo/bug.h>
#include <vexlo/debugfs.h>
#include <vexlo/errno.h>
#include <vexlo/frontswap.h>
#include <vexlo/init.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/pagemap.h>
#include <vexlo/plist.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/security.h>
#include <vexlo/string.h>
#include <vexlo/swap.h>
#include <vexlo/swapops.h>

// The registered back end's table (none yet: null).
static struct frontswap_ops *frontswap_ops;

namespace {

unsigned long need_init;  // types turned on before a back end came
bool frontswap_writethrough_enabled;
bool frontswap_tmem_exclusive_gets_enabled;
u64 frontswap_loads, frontswap_succ_stores, frontswap_failed_stores, frontswap_invalidates;

inline void clear_slot(struct swap_info_struct *sis, unsigned long offset)
{
    clear_bit(offset, sis->frontswap_map);
    atomic_dec(&sis->frontswap_pages);
}

}  // namespace

extern "C" {

struct frontswap_ops *frontswap_register_ops(struct frontswap_ops *ops)
{
    struct frontswap_ops *old = frontswap_ops;
    for (unsigned type = 0; type < MAX_SWAPFILES; type++) {
        if (test_and_clear_bit(type, &need_init)) {
            struct swap_info_struct *sis = swap_info[type];
            if (!sis->frontswap_map)
                return static_cast<struct frontswap_ops *>(ERR_PTR(-EINVAL));
            ops->init(type);
        }
    }
    barrier();  // the areas are known to the back end before it is used
    frontswap_ops = ops;
    return old;
}

void frontswap_writethrough(bool enable) { frontswap_writethrough_enabled = enable; }
void frontswap_tmem_exclusive_gets(bool enable) { frontswap_tmem_exclusive_gets_enabled = enable; }

void __frontswap_init(unsigned type, unsigned long *map)
{
    struct swap_info_struct *sis = swap_info[type];
    BUG_ON(sis == nullptr);
    if (WARN_ON(!map))
        return;
    sis->frontswap_map = map;
    if (frontswap_ops)
        frontswap_ops->init(type);
    else {
        BUG_ON(type >= MAX_SWAPFILES);
        set_bit(type, &need_init);
    }
}

bool __frontswap_test(struct swap_info_struct *sis, unsigned long offset)
{
    return frontswap_ops && sis->frontswap_map && test_bit(offset, sis->frontswap_map);
}

int __frontswap_store(struct page *page)
{
    if (!frontswap_ops)
        return -1;
    BUG_ON(!PageLocked(page));
    struct swap_entry entry = {page_private(page)};
    unsigned type = swp_type(entry);
    unsigned long offset = swp_offset(entry);
    struct swap_info_struct *sis = swap_info[type];
    BUG_ON(sis == nullptr);
    bool dup = __frontswap_test(sis, offset);
    int ret = frontswap_ops->store(type, offset, page);
    if (ret == 0) {
        set_bit(offset, sis->frontswap_map);
        frontswap_succ_stores++;
        if (!dup)
            atomic_inc(&sis->frontswap_pages);
    } else {
        frontswap_failed_stores++;
        if (dup) {
            // The back end's older copy must not be given back later.
            clear_slot(sis, offset);
            frontswap_ops->invalidate_page(type, offset);
        }
    }
    if (frontswap_writethrough_enabled)
        ret = -1;  // the device gets the page too
    return ret;
}

int __frontswap_load(struct page *page)
{
    BUG_ON(!PageLocked(page));
    struct swap_entry entry = {page_private(page)};
    unsigned type = swp_type(entry);
    unsigned long offset = swp_offset(entry);
    struct swap_info_struct *sis = swap_info[type];
    BUG_ON(sis == nullptr);
    if (!__frontswap_test(sis, offset))
        return -1;
    int ret = frontswap_ops->load(type, offset, page);
    if (ret == 0) {
        frontswap_loads++;
        if (frontswap_tmem_exclusive_gets_enabled) {
            // The back end gave its copy up: the page is the only one.
            SetPageDirty(page);
            clear_slot(sis, offset);
        }
    }
    return ret;
}

void __frontswap_invalidate_page(unsigned type, unsigned long offset)
{
    struct swap_info_struct *sis = swap_info[type];
    BUG_ON(sis == nullptr);
    if (!__frontswap_test(sis, offset))
        return;
    frontswap_ops->invalidate_page(type, offset);
    clear_slot(sis, offset);
    frontswap_invalidates++;
}

void __frontswap_invalidate_area(unsigned type)
{
    if (frontswap_ops) {
        struct swap_info_struct *sis = swap_info[type];
        BUG_ON(sis == nullptr);
        if (!sis->frontswap_map)
            return;
        frontswap_ops->invalidate_area(type);
        atomic_set(&sis->frontswap_pages, 0);
        memset(sis->frontswap_map, 0, BITS_TO_LONGS(sis->max) * sizeof(long));
    }
    clear_bit(type, &need_init);
}

unsigned long frontswap_curr_pages(void)
{
    unsigned long total = 0;
    spin_lock(&swap_lock);
    struct swap_info_struct *si;
    plist_for_each_entry(si, &swap_active_head, list) total += (unsigned long)atomic_read(&si->frontswap_pages);
    spin_unlock(&swap_lock);
    return total;
}

// Bring pages back from the back end until at most target_pages remain
// there, from the first area whose pages the current task may commit.
void frontswap_shrink(unsigned long target_pages)
{
    int type = -1;
    unsigned long pages_to_unuse = 0;
    spin_lock(&swap_lock);
    unsigned long total = 0;
    struct swap_info_struct *si;
    plist_for_each_entry(si, &swap_active_head, list) total += (unsigned long)atomic_read(&si->frontswap_pages);
    if (total > target_pages) {
        unsigned long to_unuse = total - target_pages;
        plist_for_each_entry(si, &swap_active_head, list) {
            unsigned long si_pages = (unsigned long)atomic_read(&si->frontswap_pages);
            unsigned long unuse = to_unuse < si_pages ? to_unuse : 0;  // 0: all of them
            long vm_pages = (long)(unuse ? unuse : si_pages);
            if (security_vm_enough_memory_mm(static_cast<struct mm_struct *>(current->mm), vm_pages))
                continue;
            vm_unacct_memory(vm_pages);
            type = si->type;
            pages_to_unuse = unuse;
            break;
        }
    }
    spin_unlock(&swap_lock);
    if (type >= 0)
        (void)try_to_unuse((unsigned)type, true, pages_to_unuse);
}

}  // extern "C"

extern "C" int init_frontswap(void)
{
    struct dentry *root = debugfs_create_dir("frontswap", nullptr);
    if (IS_ERR_OR_NULL(root))
        return -ENXIO;
    debugfs_create_u64("loads", 0444, root, &frontswap_loads);
    debugfs_create_u64("succ_stores", 0444, root, &frontswap_succ_stores);
    debugfs_create_u64("failed_stores", 0444, root, &frontswap_failed_stores);
    debugfs_create_u64("invalidates", 0444, root, &frontswap_invalidates);
    return 0;
}
__initcall(init_frontswap);
