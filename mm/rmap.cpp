// Reverse mapping: which page-table entries map a page. File pages are
// found through their mapping's tree of areas; anonymous pages through
// their anon_vma, whose tree holds one chain per area that may map pages
// of it (forked children share their ancestors' anon_vmas through chains).
//
// Lock order: mmap_sem, then a file's i_mmap_rwsem or an anon_vma root's
// rwsem, then the page-table lock.
#include <vexlo/swapops.h>
#include "as_internal.h"

#include <asm/cacheflush.h>
#include <vexlo/printk.h>
#include <vexlo/vmstat.h>

namespace {

struct kmem_cache *anon_vma_cachep, *anon_vma_chain_cachep;

// Map counts change under the page-table lock, which no interrupt handler
// takes, so the counters are updated without saving the interrupt state.
void zone_stat(struct page *page, enum zone_stat_item item, int delta)
{
    if (delta > 0)
        __inc_zone_page_state(page, item);
    else
        __dec_zone_page_state(page, item);
}

void anon_vma_ctor(void *data)
{
    auto *a = static_cast<struct anon_vma *>(data);
    init_rwsem(&a->rwsem);
    atomic_set(&a->refcount, 0);
    a->rb_root = RB_ROOT;
}

void caches()
{
    if (anon_vma_cachep)
        return;
    anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
                                        SLAB_DESTROY_BY_RCU | SLAB_PANIC, anon_vma_ctor);
    anon_vma_chain_cachep =
        kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain), 0, SLAB_PANIC, nullptr);
}

struct anon_vma *anon_vma_alloc()
{
    caches();
    auto *a = static_cast<struct anon_vma *>(kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL));
    if (a) {
        atomic_set(&a->refcount, 1);
        a->degree = 1;
        a->parent = a;
        a->root = a;
    }
    return a;
}

void anon_vma_free(struct anon_vma *a)
{
    // A walker that won a try-lock on the root may still be finishing.
    if (rwsem_is_locked(&a->root->rwsem)) {
        down_write(&a->root->rwsem);
        up_write(&a->root->rwsem);
    }
    kmem_cache_free(anon_vma_cachep, a);
}

struct anon_vma_chain *avc_alloc(gfp_t gfp)
{
    caches();
    return static_cast<struct anon_vma_chain *>(kmem_cache_alloc(anon_vma_chain_cachep, gfp));
}

void avc_free(struct anon_vma_chain *c) { kmem_cache_free(anon_vma_chain_cachep, c); }

void anon_vma_chain_link(struct vm_area_struct *vma, struct anon_vma_chain *avc, struct anon_vma *anon_vma)
{
    avc->vma = vma;
    avc->anon_vma = anon_vma;
    list_add(&avc->same_vma, &vma->anon_vma_chain);
    anon_vma_interval_tree_insert(avc, &anon_vma->rb_root);
}

struct anon_vma *lock_anon_vma_root(struct anon_vma *root, struct anon_vma *anon_vma)
{
    struct anon_vma *new_root = anon_vma->root;
    if (new_root != root) {
        if (root) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_warn("WARNING: anon_vma chain of an area spans two families\n");
            }
            up_write(&root->rwsem);
        }
        root = new_root;
        down_write(&root->rwsem);
    }
    return root;
}

void unlock_anon_vma_root(struct anon_vma *root)
{
    if (root)
        up_write(&root->rwsem);
}

struct anon_vma *page_anon(struct page *page)
{
    unsigned long m = (unsigned long)page->mapping;
    if ((m & 3) != 1)
        return nullptr;
    return (struct anon_vma *)(m - 1);
}

}  // namespace

extern "C" {

// Reused by the area code when it moves pages between areas.
void anon_vma_interval_tree_pre_update_vma(struct vm_area_struct *vma)
{
    struct anon_vma_chain *avc;
    list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
        anon_vma_interval_tree_remove(avc, &avc->anon_vma->rb_root);
}

void anon_vma_interval_tree_post_update_vma(struct vm_area_struct *vma)
{
    struct anon_vma_chain *avc;
    list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
        anon_vma_interval_tree_insert(avc, &avc->anon_vma->rb_root);
}

int __anon_vma_prepare(struct vm_area_struct *vma)
{
    struct mm_struct *mm = vma->vm_mm;
    struct anon_vma_chain *avc = avc_alloc(GFP_KERNEL);
    if (!avc)
        return -ENOMEM;
    struct anon_vma *anon_vma = find_mergeable_anon_vma(vma), *allocated = nullptr;
    if (!anon_vma) {
        anon_vma = anon_vma_alloc();
        if (!anon_vma) {
            avc_free(avc);
            return -ENOMEM;
        }
        allocated = anon_vma;
    }
    down_write(&anon_vma->root->rwsem);
    spin_lock(&mm->page_table_lock);
    if (!vma->anon_vma) {
        vma->anon_vma = anon_vma;
        anon_vma_chain_link(vma, avc, anon_vma);
        anon_vma->degree++;
        allocated = nullptr;
        avc = nullptr;
    }
    spin_unlock(&mm->page_table_lock);
    up_write(&anon_vma->root->rwsem);
    if (allocated)
        put_anon_vma(allocated);
    if (avc)
        avc_free(avc);
    return 0;
}

int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
    struct anon_vma *root = nullptr;
    struct anon_vma_chain *pavc;
    list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma)
    {
        struct anon_vma_chain *avc = avc_alloc(GFP_NOWAIT | GFP_QUIET);
        if (!avc) {
            unlock_anon_vma_root(root);
            root = nullptr;
            avc = avc_alloc(GFP_KERNEL);
            if (!avc) {
                dst->anon_vma = nullptr;
                unlink_anon_vmas(dst);
                return -ENOMEM;
            }
        }
        struct anon_vma *anon_vma = pavc->anon_vma;
        root = lock_anon_vma_root(root, anon_vma);
        anon_vma_chain_link(dst, avc, anon_vma);
        if (!dst->anon_vma && anon_vma != src->anon_vma && anon_vma->degree < 2)
            dst->anon_vma = anon_vma;
    }
    if (dst->anon_vma)
        dst->anon_vma->degree++;
    unlock_anon_vma_root(root);
    return 0;
}

int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
    if (!pvma->anon_vma)
        return 0;
    vma->anon_vma = nullptr;
    if (anon_vma_clone(vma, pvma))
        return -ENOMEM;
    if (vma->anon_vma)
        return 0;
    struct anon_vma *anon_vma = anon_vma_alloc();
    if (!anon_vma)
        goto out_error;
    {
        struct anon_vma_chain *avc = avc_alloc(GFP_KERNEL);
        if (!avc) {
            put_anon_vma(anon_vma);
            goto out_error;
        }
        anon_vma->root = pvma->anon_vma->root;
        anon_vma->parent = pvma->anon_vma;
        atomic_inc(&anon_vma->root->refcount);
        vma->anon_vma = anon_vma;
        down_write(&anon_vma->root->rwsem);
        anon_vma_chain_link(vma, avc, anon_vma);
        anon_vma->parent->degree++;
        up_write(&anon_vma->root->rwsem);
    }
    return 0;
out_error:
    unlink_anon_vmas(vma);
    return -ENOMEM;
}

void unlink_anon_vmas(struct vm_area_struct *vma)
{
    struct anon_vma *root = nullptr;
    struct anon_vma_chain *avc, *next;
    list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma)
    {
        struct anon_vma *anon_vma = avc->anon_vma;
        root = lock_anon_vma_root(root, anon_vma);
        anon_vma_interval_tree_remove(avc, &anon_vma->rb_root);
        if (RB_EMPTY_ROOT(&anon_vma->rb_root)) {
            anon_vma->parent->degree--;
            continue;
        }
        list_del(&avc->same_vma);
        avc_free(avc);
    }
    if (vma->anon_vma)
        vma->anon_vma->degree--;
    unlock_anon_vma_root(root);
    list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma)
    {
        struct anon_vma *anon_vma = avc->anon_vma;
        if (anon_vma->degree)
            __builtin_trap();
        put_anon_vma(anon_vma);
        list_del(&avc->same_vma);
        avc_free(avc);
    }
}

void __put_anon_vma(struct anon_vma *anon_vma)
{
    struct anon_vma *root = anon_vma->root;
    anon_vma_free(anon_vma);
    if (root != anon_vma && atomic_dec_and_test(&root->refcount))
        anon_vma_free(root);
}

struct anon_vma *page_get_anon_vma(struct page *page)
{
    struct anon_vma *anon_vma = page_anon(page);
    if (!anon_vma || page_mapcount(page) <= 0)
        return nullptr;
    if (!atomic_inc_not_zero(&anon_vma->refcount))
        return nullptr;
    if (page_mapcount(page) <= 0) {
        put_anon_vma(anon_vma);
        return nullptr;
    }
    return anon_vma;
}

struct anon_vma *page_lock_anon_vma_read(struct page *page)
{
    struct anon_vma *anon_vma = page_anon(page);
    if (!anon_vma || page_mapcount(page) <= 0)
        return nullptr;
    struct anon_vma *root = anon_vma->root;
    if (down_read_trylock(&root->rwsem)) {
        if (page_mapcount(page) <= 0) {
            up_read(&root->rwsem);
            return nullptr;
        }
        return anon_vma;
    }
    if (!atomic_inc_not_zero(&anon_vma->refcount))
        return nullptr;
    if (page_mapcount(page) <= 0) {
        put_anon_vma(anon_vma);
        return nullptr;
    }
    down_read(&root->rwsem);
    if (atomic_dec_and_test(&anon_vma->refcount)) {
        up_read(&root->rwsem);
        __put_anon_vma(anon_vma);
        return nullptr;
    }
    return anon_vma;
}

void page_unlock_anon_vma_read(struct anon_vma *anon_vma) { up_read(&anon_vma->root->rwsem); }

// ---- Map counts ----

void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
    if (!vma->anon_vma)
        __builtin_trap();
    __SetPageSwapBacked(page);  // a new page: nobody else sees its flags yet
    atomic_set(&page->_mapcount, 0);
    zone_stat(page, NR_ANON_PAGES, 1);
    page->mapping = (void *)((unsigned long)vma->anon_vma + 1);
    page->index = linear_page_index(vma, address);
}

void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int exclusive)
{
    if (atomic_inc_and_test(&page->_mapcount)) {
        zone_stat(page, NR_ANON_PAGES, 1);
        if (!PageAnon(page)) {
            struct anon_vma *a = exclusive ? vma->anon_vma : vma->anon_vma->root;
            page->mapping = (void *)((unsigned long)a + 1);
            page->index = linear_page_index(vma, address);
        }
    }
}

void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
    do_page_add_anon_rmap(page, vma, address, 0);
}

void page_add_file_rmap(struct page *page)
{
    if (atomic_inc_and_test(&page->_mapcount))
        zone_stat(page, NR_FILE_MAPPED, 1);
}

void page_remove_rmap(struct page *page)
{
    if (!atomic_add_negative(-1, &page->_mapcount))
        return;
    zone_stat(page, PageAnon(page) ? NR_ANON_PAGES : NR_FILE_MAPPED, -1);
    if (PageMlocked(page))
        clear_page_mlock(page);
}

void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
    page->mapping = (void *)((unsigned long)vma->anon_vma + 1);
}

// ---- Addresses ----

unsigned long vma_address(struct page *page, struct vm_area_struct *vma)
{
    return vma->vm_start + ((page->index - vma->vm_pgoff) << PAGE_SHIFT);
}

unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma)
{
    if (PageAnon(page)) {
        struct anon_vma *pa = page_anon(page);
        if (!vma->anon_vma || !pa || vma->anon_vma->root != pa->root)
            return -EFAULT;
    } else if (page->mapping) {
        if (!vma->vm_file || vma->vm_file->f_mapping != page->mapping)
            return -EFAULT;
    } else {
        return -EFAULT;
    }
    unsigned long address = vma_address(page, vma);
    if (address < vma->vm_start || address >= vma->vm_end)
        return -EFAULT;
    return address;
}

pgd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address)
{
    pgd_t *pmd = pgd_offset(mm, address);
    return pgd_none(*pmd) ? nullptr : pmd;
}

pte_t *__page_check_address(struct page *page, struct mm_struct *mm, unsigned long address, int sync)
{
    pgd_t *pmd = mm_find_pmd(mm, address);
    if (!pmd)
        return nullptr;
    pte_t *pte = pte_offset(pmd, address);
    if (!sync && !pte_present(*pte))
        return nullptr;
    spin_lock(&mm->page_table_lock);
    if (pte_present(*pte) && pte_pfn(*pte) == page_to_pfn(page))
        return pte;
    spin_unlock(&mm->page_table_lock);
    return nullptr;
}

int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma)
{
    unsigned long address = vma_address(page, vma);
    if (address < vma->vm_start || address >= vma->vm_end)
        return 0;
    pte_t *pte = __page_check_address(page, vma->vm_mm, address, 1);
    if (!pte)
        return 0;
    spin_unlock(&vma->vm_mm->page_table_lock);
    return 1;
}

int is_vma_temporary_stack(struct vm_area_struct *vma)
{
    if (!(vma->vm_flags & VM_GROWSDOWN))
        return 0;
    return (vma->vm_flags & (VM_SEQ_READ | VM_RAND_READ)) == (VM_SEQ_READ | VM_RAND_READ);
}

// ---- The walk ----

int rmap_walk(struct page *page, struct rmap_walk_control *rwc)
{
    int ret = SWAP_AGAIN;
    unsigned long pgoff = page->index;
    if (PageAnon(page)) {
        struct anon_vma *anon_vma;
        if (rwc->anon_lock) {
            anon_vma = rwc->anon_lock(page);
        } else {
            anon_vma = page_anon(page);
            if (anon_vma)
                down_read(&anon_vma->root->rwsem);
        }
        if (!anon_vma)
            return ret;
        struct anon_vma_chain *avc;
        anon_vma_interval_tree_foreach(avc, &anon_vma->rb_root, pgoff, pgoff)
        {
            struct vm_area_struct *vma = avc->vma;
            if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
                continue;
            ret = rwc->rmap_one(page, vma, vma_address(page, vma), rwc->arg);
            if (ret != SWAP_AGAIN)
                break;
            if (rwc->done && rwc->done(page))
                break;
        }
        up_read(&anon_vma->root->rwsem);
        return ret;
    }
    struct address_space *mapping = (struct address_space *)page->mapping;
    if (!mapping)
        return ret;
    down_read(&mapping->i_mmap_rwsem);
    struct vm_area_struct *vma;
    vma_interval_tree_foreach(vma, &mapping->i_mmap, pgoff, pgoff)
    {
        if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
            continue;
        ret = rwc->rmap_one(page, vma, vma_address(page, vma), rwc->arg);
        if (ret != SWAP_AGAIN)
            break;
        if (rwc->done && rwc->done(page))
            break;
    }
    up_read(&mapping->i_mmap_rwsem);
    return ret;
}

}  // extern "C"

namespace {

struct referenced_arg {
    int mapcount;
    int referenced;
    unsigned long vm_flags;
};

int page_referenced_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
{
    auto *pra = static_cast<referenced_arg *>(arg);
    struct mm_struct *mm = vma->vm_mm;
    pte_t *pte = __page_check_address(page, mm, address, 0);
    if (!pte)
        return SWAP_AGAIN;
    if (vma->vm_flags & VM_LOCKED) {
        spin_unlock(&mm->page_table_lock);
        pra->vm_flags |= VM_LOCKED;
        return SWAP_FAIL;
    }
    int referenced = 0;
    if (ptep_clear_flush_young(vma, address, pte) && !(vma->vm_flags & VM_SEQ_READ))
        referenced++;
    spin_unlock(&mm->page_table_lock);
    if (referenced) {
        pra->referenced++;
        pra->vm_flags |= vma->vm_flags;
    }
    if (!--pra->mapcount)
        return SWAP_SUCCESS;
    return SWAP_AGAIN;
}

int page_mkclean_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
{
    struct mm_struct *mm = vma->vm_mm;
    pte_t *pte = __page_check_address(page, mm, address, 1);
    if (!pte)
        return SWAP_AGAIN;
    if (pte_dirty(*pte) || pte_write(*pte)) {
        if (flush_cache_page)
            flush_cache_page(vma, address, pte_pfn(*pte));
        pte_t entry = ptep_clear_flush(vma, address, pte);
        entry = pte_mkclean(pte_wrprotect(entry));
        set_pte_at(mm, address, pte, entry);
        (*static_cast<int *>(arg))++;
    }
    spin_unlock(&mm->page_table_lock);
    return SWAP_AGAIN;
}

bool invalid_mkclean_vma(struct vm_area_struct *vma, void *) { return !(vma->vm_flags & VM_SHARED); }

int try_to_unmap_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
{
    unsigned int flags = (unsigned int)(unsigned long)arg;
    struct mm_struct *mm = vma->vm_mm;
    pte_t *pte = __page_check_address(page, mm, address, 0);
    if (!pte)
        return SWAP_AGAIN;
    if (!(flags & TTU_IGNORE_MLOCK)) {
        if (vma->vm_flags & VM_LOCKED) {
            spin_unlock(&mm->page_table_lock);
            if (down_read_trylock(&mm->mmap_sem)) {
                int ret = SWAP_AGAIN;
                if (vma->vm_flags & VM_LOCKED) {
                    mlock_vma_page(page);
                    ret = SWAP_MLOCK;
                }
                up_read(&mm->mmap_sem);
                return ret;
            }
            return SWAP_AGAIN;
        }
        if ((flags & TTU_ACTION_MASK) == TTU_MUNLOCK) {
            spin_unlock(&mm->page_table_lock);
            return SWAP_AGAIN;
        }
    }
    if (!(flags & TTU_IGNORE_ACCESS) && ptep_clear_flush_young(vma, address, pte)) {
        spin_unlock(&mm->page_table_lock);
        return SWAP_FAIL;
    }
    if (flush_cache_page)
        flush_cache_page(vma, address, page_to_pfn(page));
    pte_t pteval = ptep_clear_flush(vma, address, pte);
    if (pte_dirty(pteval))
        set_page_dirty(page);
    if (get_mm_rss(mm) > mm->hiwater_rss)
        mm->hiwater_rss = get_mm_rss(mm);
    if (PageAnon(page)) {
        // The page table keeps the slot instead of the page; the page is
        // in the swap cache, put there by reclaim.
        struct swap_entry entry = {page_private(page)};
        if (!PageSwapCache(page) || swap_duplicate(entry) < 0) {
            set_pte_at(mm, address, pte, pteval);
            spin_unlock(&mm->page_table_lock);
            return SWAP_FAIL;
        }
        if (list_empty(&mm->mmlist)) {
            spin_lock(&mmlist_lock);
            if (list_empty(&mm->mmlist))
                list_add(&mm->mmlist, &init_mm.mmlist);
            spin_unlock(&mmlist_lock);
        }
        add_mm_counter(mm, MM_ANONPAGES, -1);
        add_mm_counter(mm, MM_SWAPENTS, 1);
        set_pte_at(mm, address, pte, swp_entry_to_pte(entry));
    } else {
        add_mm_counter(mm, MM_FILEPAGES, -1);
    }
    page_remove_rmap(page);
    put_page(page);
    spin_unlock(&mm->page_table_lock);
    return SWAP_AGAIN;
}

int page_not_mapped(struct page *page) { return page_mapcount(page) == 0; }

bool invalid_migration_vma(struct vm_area_struct *vma, void *) { return is_vma_temporary_stack(vma); }

}  // namespace

extern "C" {

int page_referenced(struct page *page, int is_locked, void *memcg, unsigned long *vm_flags)
{
    *vm_flags = 0;
    if (!page_mapcount(page) || !page->mapping)
        return 0;
    bool we_locked = false;
    if (!is_locked && !PageAnon(page)) {
        if (!trylock_page(page))
            return 1;
        we_locked = true;
    }
    referenced_arg pra = {page_mapcount(page), 0, 0};
    struct rmap_walk_control rwc = {};
    rwc.arg = &pra;
    rwc.rmap_one = page_referenced_one;
    rwc.anon_lock = page_lock_anon_vma_read;
    rmap_walk(page, &rwc);
    *vm_flags = pra.vm_flags;
    if (we_locked)
        unlock_page(page);
    return pra.referenced;
}

int page_mkclean(struct page *page)
{
    if (!PageLocked(page))
        __builtin_trap();
    if (!page_mapcount(page) || !page->mapping)
        return 0;
    int cleaned = 0;
    struct rmap_walk_control rwc = {};
    rwc.arg = &cleaned;
    rwc.rmap_one = page_mkclean_one;
    rwc.invalid_vma = invalid_mkclean_vma;
    rmap_walk(page, &rwc);
    return cleaned;
}

int try_to_unmap(struct page *page, unsigned int flags)
{
    struct rmap_walk_control rwc = {};
    rwc.arg = (void *)(unsigned long)flags;
    rwc.rmap_one = try_to_unmap_one;
    rwc.done = page_not_mapped;
    rwc.anon_lock = page_lock_anon_vma_read;
    if ((flags & TTU_MIGRATION) && PageAnon(page))
        rwc.invalid_vma = invalid_migration_vma;
    int ret = rmap_walk(page, &rwc);
    if (ret != SWAP_MLOCK && !page_mapcount(page))
        ret = SWAP_SUCCESS;
    return ret;
}

int try_to_munlock(struct page *page)
{
    struct rmap_walk_control rwc = {};
    rwc.arg = (void *)(unsigned long)TTU_MUNLOCK;
    rwc.rmap_one = try_to_unmap_one;
    rwc.done = page_not_mapped;
    rwc.anon_lock = page_lock_anon_vma_read;
    return rmap_walk(page, &rwc);
}

void anon_vma_init(void) { caches(); }

}  // extern "C"
