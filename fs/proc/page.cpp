/* /proc/kpagecount and /proc/kpageflags: one 64-bit word per physical
 * page frame, its mapping count or its state bits. */
#include <asm/uaccess.h>
#include <vexlo/bootmem.h>
#include <vexlo/errno.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/mmzone.h>
#include <vexlo/page-flags.h>
#include <vexlo/seq_file.h>
#include <vexlo/init.h>
#include "internal.h"

#define KPMSIZE 8
#define KPF_BUDDY 10
#define KPF_MMAP 11
#define KPF_ANON 12
#define KPF_NOPAGE 20
#define KPF_BALLOON 23
#define KPF_ZERO_PAGE 24
#define PAGE_BUDDY_MAPCOUNT_VALUE (-128)
#define PAGE_BALLOON_MAPCOUNT_VALUE (-256)

extern "C" {

loff_t mem_lseek(struct file *file, loff_t offset, int orig);

/* Page flag number -> exported bit number. */
static const struct {
    unsigned char flag, bit;
} kpf_map[] = {
    {PG_locked, 0},   {PG_error, 1},        {PG_referenced, 2},     {PG_uptodate, 3},    {PG_dirty, 4},
    {PG_lru, 5},      {PG_active, 6},       {PG_slab, 7},           {PG_writeback, 8},   {PG_reclaim, 9},
    {PG_swapcache, 13}, {PG_swapbacked, 14}, {PG_head, 15},         {PG_tail, 16},       {PG_unevictable, 18},
    {PG_reserved, 32}, {PG_mlocked, 33},    {PG_mappedtodisk, 34},  {PG_private, 35},    {PG_private_2, 36},
    {PG_owner_priv_1, 37}, {PG_arch_1, 38},
};

u64 stable_page_flags(struct page *page)
{
    if (!page)
        return 1ULL << KPF_NOPAGE;
    u64 k = page->flags;
    u64 u = 0;
    for (auto &e : kpf_map)
        if (k & (1ULL << e.flag))
            u |= 1ULL << e.bit;
    int mapcount_word = atomic_read(&page->_mapcount);
    if (!(k & (1ULL << PG_slab))) {
        if (mapcount_word == PAGE_BUDDY_MAPCOUNT_VALUE)
            u |= 1ULL << KPF_BUDDY;
        if (mapcount_word == PAGE_BALLOON_MAPCOUNT_VALUE)
            u |= 1ULL << KPF_BALLOON;
        if (mapcount_word >= 0)
            u |= 1ULL << KPF_MMAP;
    }
    if (reinterpret_cast<unsigned long>(page->mapping) & 1)
        u |= 1ULL << KPF_ANON;
    if (is_zero_pfn(page_to_pfn(page)))
        u |= 1ULL << KPF_ZERO_PAGE;
    return u;
}

static ssize_t kpage_read(struct file *file, char *buf, size_t count, loff_t *ppos, bool flags)
{
    u64 *out = reinterpret_cast<u64 *>(buf);
    unsigned long src = static_cast<unsigned long>(*ppos);
    unsigned long pfn = src / KPMSIZE;
    ssize_t ret = 0;
    count = min(static_cast<unsigned long>(count), static_cast<unsigned long>(max_pfn * KPMSIZE - src));
    if (src & KPMSIZE - 1 || count & KPMSIZE - 1)
        return -EINVAL;
    while (count > 0) {
        struct page *ppage = pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
        u64 word;
        if (flags)
            word = stable_page_flags(ppage);
        else if (!ppage || PageSlab(ppage))
            word = 0;
        else
            word = static_cast<u64>(static_cast<s64>(page_mapcount(ppage)));
        if (copy_to_user(out, &word, sizeof(word))) {
            ret = -EFAULT;
            break;
        }
        pfn++;
        out++;
        count -= KPMSIZE;
    }
    *ppos += reinterpret_cast<char *>(out) - buf;
    if (!ret)
        ret = reinterpret_cast<char *>(out) - buf;
    return ret;
}

static ssize_t kpagecount_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    return kpage_read(file, buf, count, ppos, false);
}

static ssize_t kpageflags_read(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    return kpage_read(file, buf, count, ppos, true);
}

static const struct file_operations proc_kpagecount_operations = {
    .llseek = mem_lseek,
    .read = kpagecount_read,
};

static const struct file_operations proc_kpageflags_operations = {
    .llseek = mem_lseek,
    .read = kpageflags_read,
};

static int proc_page_init(void)
{
    proc_create("kpagecount", S_IRUSR, nullptr, &proc_kpagecount_operations);
    proc_create("kpageflags", S_IRUSR, nullptr, &proc_kpageflags_operations);
    return 0;
}
fs_initcall(proc_page_init);

}  // extern "C"
