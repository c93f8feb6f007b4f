// Per-CPU areas. The first chunk holds one unit per possible processor,
// taken from start-up memory: a copy of the image's per-CPU section (the
// static area), a reserved area for modules' static variables and a
// dynamic area. Areas are handed out from an area map per chunk: entry i
// holds the start offset of area i with bit 0 set while it is in use; the
// end marker is the area end with bit 0 set.
#include <asm/page.h>
#include <asm/cacheflush.h>
#include <asm/smp-ops.h>
#include <asm/tlbflush.h>
#include <vexlo/bitmap.h>
#include <vexlo/bitops.h>
#include <vexlo/bootmem.h>
#include <vexlo/bug.h>
#include <vexlo/cpumask.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/kernel.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/mm.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>
#include <vexlo/workqueue.h>

#define PCPU_MIN_UNIT_SIZE (32u << 10)
#define PERCPU_DYNAMIC_EARLY_SIZE (12u << 10)
#define PERCPU_DYNAMIC_EARLY_SLOTS 128
#define PERCPU_MODULE_RESERVE (8u << 10)
#define PERCPU_DYNAMIC_RESERVE (20u << 10)
#define PCPU_SLOT_BASE_SHIFT 5
#define PCPU_EMPTY_POP_PAGES_LOW 2
#define PCPU_EMPTY_POP_PAGES_HIGH 4
#define PCPU_DFL_MAP_ALLOC 16
#define PCPU_ATOMIC_MAP_MARGIN_LOW 32
#define PCPU_ATOMIC_MAP_MARGIN_HIGH 64

#define PAGE_ALIGNED_INT(x) (((unsigned)(x) & (PAGE_SIZE - 1)) == 0)

static unsigned int rounddown_pow_of_two_int(unsigned int n) { return n ? 1u << (31 - __builtin_clz(n)) : 0; }

struct pcpu_chunk {
    struct list_head list;
    int free_size;
    int contig_hint;
    void *base_addr;
    int map_used;
    int map_alloc;
    int *map;
    int first_free;
    struct work_struct map_extend_work;  // enlarges map from task context
    void *data;                          // the vmalloc areas; none for the first chunk
    bool immutable;
    int nr_populated;
    unsigned long populated[];           // pages mapped in every unit
};

extern "C" {

unsigned long __per_cpu_offset[NR_CPUS];
void *pcpu_base_addr;
static int pcpu_unit_pages;
static int pcpu_unit_size;
static int pcpu_nr_units;
static int pcpu_atom_size;
static int pcpu_nr_slots;
static unsigned int pcpu_unit_map[NR_CPUS];
static unsigned long pcpu_unit_offsets[NR_CPUS];
static struct pcpu_chunk *pcpu_first_chunk;
static struct pcpu_chunk *pcpu_reserved_chunk;
static int pcpu_reserved_chunk_limit;
static struct list_head *pcpu_slot;
static int pcpu_nr_empty_pop_pages;
static bool pcpu_async_enabled;
static int pcpu_static_size;
static int pcpu_nr_groups;
static unsigned long pcpu_group_offsets[1];
static size_t pcpu_group_sizes[1];
static unsigned int pcpu_low_unit_cpu, pcpu_high_unit_cpu;
static int pcpu_chunk_struct_size;
static bool pcpu_atomic_alloc_failed;
static DEFINE_MUTEX(pcpu_alloc_mutex);  // chunk creation, population, depopulation, destruction
static void pcpu_balance_workfn(struct work_struct *work);
static struct work_struct pcpu_balance_work;
static DEFINE_SPINLOCK(pcpu_lock);  // guards every chunk's map, the slots and the counters

static int smap[PERCPU_DYNAMIC_EARLY_SLOTS] __initdata;
static int dmap[PERCPU_DYNAMIC_EARLY_SLOTS] __initdata;

static int __pcpu_size_to_slot(int size)
{
    int highbit = fls((unsigned)size);
    return max(highbit - PCPU_SLOT_BASE_SHIFT + 2, 1);
}

static int pcpu_size_to_slot(int size)
{
    if (size == pcpu_unit_size)
        return pcpu_nr_slots - 1;
    return __pcpu_size_to_slot(size);
}

static int pcpu_chunk_slot(const struct pcpu_chunk *chunk)
{
    if (chunk->free_size < (int)sizeof(int) || chunk->contig_hint < (int)sizeof(int))
        return 0;
    return pcpu_size_to_slot(chunk->free_size);
}

static void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot)
{
    int nslot = pcpu_chunk_slot(chunk);
    if (chunk != pcpu_reserved_chunk && oslot != nslot) {
        if (oslot < nslot)
            list_move(&chunk->list, &pcpu_slot[nslot]);
        else
            list_move_tail(&chunk->list, &pcpu_slot[nslot]);
    }
}

// Pages that area i occupies alone: they turn entirely free (or used) with it.
static int pcpu_count_occupied_pages(struct pcpu_chunk *chunk, int i)
{
    int off = chunk->map[i] & ~1;
    int end = chunk->map[i + 1] & ~1;
    if (!PAGE_ALIGNED_INT(off) && i > 0) {
        int prev = chunk->map[i - 1];
        if (!(prev & 1) && prev <= (int)ALIGN_DOWN((unsigned)off, PAGE_SIZE))
            off = (int)ALIGN_DOWN((unsigned)off, PAGE_SIZE);
    }
    if (!PAGE_ALIGNED_INT(end) && i + 1 < chunk->map_used) {
        int next = chunk->map[i + 1];
        int nend = chunk->map[i + 2] & ~1;
        if (!(next & 1) && nend >= (int)ALIGN((unsigned)end, PAGE_SIZE))
            end = (int)ALIGN((unsigned)end, PAGE_SIZE);
    }
    return max((int)(end / (int)PAGE_SIZE) - (int)DIV_ROUND_UP((unsigned)off, PAGE_SIZE), 0);
}

static int pcpu_fit_in_area(struct pcpu_chunk *chunk, int off, int this_size, int size,
                            int align, bool pop_only)
{
    int cand_off = off;
    while (true) {
        int head = (int)ALIGN((unsigned)cand_off, (unsigned)align) - off;
        if (this_size < head + size)
            return -1;
        if (!pop_only)
            return head;
        // Only pages already mapped in every unit will do.
        unsigned long page_start = (unsigned long)(off + head) / PAGE_SIZE;
        unsigned long page_end = DIV_ROUND_UP((unsigned)(off + head + size), PAGE_SIZE);
        unsigned long limit = DIV_ROUND_UP((unsigned)(off + this_size), PAGE_SIZE);
        unsigned long rs = find_next_zero_bit(chunk->populated, limit, page_start);
        if (rs >= page_end)
            return head;
        unsigned long re = find_next_bit(chunk->populated, limit, rs);
        cand_off = (int)(re * PAGE_SIZE);
    }
}

static int pcpu_alloc_area(struct pcpu_chunk *chunk, int size, int align, bool pop_only,
                           int *occ_pages_p)
{
    int oslot = pcpu_chunk_slot(chunk);
    int max_contig = 0;
    bool seen_free = false;
    int i, off, head, tail, this_size;

    for (i = chunk->first_free, off = chunk->map[i]; i < chunk->map_used; i++, off = chunk->map[i]) {
        if (off & 1)
            continue;
        this_size = (chunk->map[i + 1] & ~1) - off;
        head = pcpu_fit_in_area(chunk, off, this_size, size, align, pop_only);
        if (head < 0) {
            if (!seen_free) {
                chunk->first_free = i;
                seen_free = true;
            }
            max_contig = max(this_size, max_contig);
            continue;
        }
        // A small head, or one after a free area, goes to the previous area.
        if (head && (head < (int)sizeof(int) || !(chunk->map[i - 1] & 1))) {
            int *p = &chunk->map[i];
            *p = off += head;
            if (p[-1] & 1)
                chunk->free_size -= head;
            else
                max_contig = max(*p - p[-1], max_contig);
            this_size -= head;
            head = 0;
        }
        tail = this_size - head - size;
        if (tail < (int)sizeof(int)) {
            tail = 0;
            size = this_size - head;
        }
        if (head || tail) {
            int nr_extra = !!head + !!tail;
            memmove(&chunk->map[i + nr_extra], &chunk->map[i],
                    sizeof(chunk->map[0]) * (chunk->map_used - i + 1));
            chunk->map_used += nr_extra;
            if (head) {
                if (!seen_free) {
                    chunk->first_free = i;
                    seen_free = true;
                }
                chunk->map[++i] = off += head;
                max_contig = max(head, max_contig);
            }
            if (tail) {
                chunk->map[i + 1] = off + size;
                max_contig = max(tail, max_contig);
            }
        }
        if (!seen_free)
            chunk->first_free = i + 1;
        if (i + 1 == chunk->map_used)
            chunk->contig_hint = max_contig;
        else
            chunk->contig_hint = max(chunk->contig_hint, max_contig);
        chunk->free_size -= size;
        chunk->map[i] |= 1;
        *occ_pages_p = pcpu_count_occupied_pages(chunk, i);
        pcpu_chunk_relocate(chunk, oslot);
        return off;
    }
    chunk->contig_hint = max_contig;
    pcpu_chunk_relocate(chunk, oslot);
    return -1;
}

static void pcpu_free_area(struct pcpu_chunk *chunk, int freeme, int *occ_pages_p)
{
    int oslot = pcpu_chunk_slot(chunk);
    int off = 0;
    unsigned i = 0, j = (unsigned)chunk->map_used;
    freeme |= 1;
    // Binary search for the area's entry.
    while (i != j) {
        unsigned k = (i + j) / 2;
        off = chunk->map[k];
        if (off < freeme)
            i = k + 1;
        else if (off > freeme)
            j = k;
        else
            i = j = k;
    }
    BUG_ON(off != freeme);
    if ((int)i < chunk->first_free)
        chunk->first_free = (int)i;
    int *p = chunk->map + i;
    *p = off &= ~1;
    chunk->free_size += (p[1] & ~1) - off;
    *occ_pages_p = pcpu_count_occupied_pages(chunk, (int)i);
    int to_free = 0;
    if (!(p[1] & 1))
        to_free++;
    if (i > 0 && !(p[-1] & 1)) {
        to_free++;
        i--;
        p--;
    }
    if (to_free) {
        chunk->map_used -= to_free;
        memmove(p + 1, p + 1 + to_free, (chunk->map_used - i) * sizeof(chunk->map[0]));
    }
    chunk->contig_hint = max(chunk->map[i + 1] - chunk->map[i] - 1, chunk->contig_hint);
    pcpu_chunk_relocate(chunk, oslot);
}

static void *pcpu_chunk_addr(struct pcpu_chunk *chunk, unsigned int cpu, int off)
{
    return static_cast<char *>(chunk->base_addr) + pcpu_unit_offsets[cpu] + off;
}

static void *pcpu_ptr_of(struct pcpu_chunk *chunk, int off)
{
    return static_cast<char *>(chunk->base_addr) + off - static_cast<char *>(pcpu_base_addr) +
           __per_cpu_start;
}

// ---------------------------------------------------------------- chunk memory

// Metadata up to a page comes from kmalloc, larger from vmalloc; freeing
// chooses by the same size rule.
static void *pcpu_mem_zalloc(size_t size)
{
    if (!slab_is_available()) {
        static bool warned;
        if (!warned) {
            warned = true;
            warn_slowpath_null(__FILE__, __LINE__);
        }
        return nullptr;
    }
    if (size <= PAGE_SIZE)
        return kzalloc(size, GFP_MASK_KERNEL);
    return vzalloc(size);
}

static void pcpu_mem_free(void *ptr, size_t size)
{
    if (size <= PAGE_SIZE)
        kfree(ptr);
    else
        vfree(ptr);
}

static void pcpu_schedule_balance_work(void)
{
    if (pcpu_async_enabled)
        schedule_work(&pcpu_balance_work);
}

// New map size when the chunk's map has too few spare entries, else 0.
static int pcpu_need_to_extend(struct pcpu_chunk *chunk, bool is_atomic)
{
    int margin;
    if (is_atomic) {
        margin = 3;
        if (chunk->map_alloc < chunk->map_used + PCPU_ATOMIC_MAP_MARGIN_LOW && pcpu_async_enabled)
            schedule_work(&chunk->map_extend_work);
    } else {
        margin = PCPU_ATOMIC_MAP_MARGIN_HIGH;
    }
    if (chunk->map_alloc >= chunk->map_used + margin)
        return 0;
    int new_alloc = PCPU_DFL_MAP_ALLOC;
    while (new_alloc < chunk->map_used + margin)
        new_alloc *= 2;
    return new_alloc;
}

static int pcpu_extend_area_map(struct pcpu_chunk *chunk, int new_alloc)
{
    size_t new_size = new_alloc * sizeof(int);
    int *new_map = static_cast<int *>(pcpu_mem_zalloc(new_size));
    if (!new_map)
        return -ENOMEM;
    int *old = nullptr;
    size_t old_size = 0;
    unsigned long flags;
    spin_lock_irqsave(&pcpu_lock, flags);
    if (new_alloc <= chunk->map_alloc)
        goto out_unlock;
    old_size = chunk->map_alloc * sizeof(chunk->map[0]);
    old = chunk->map;
    memcpy(new_map, old, old_size);
    chunk->map_alloc = new_alloc;
    chunk->map = new_map;
    new_map = nullptr;
out_unlock:
    spin_unlock_irqrestore(&pcpu_lock, flags);
    // Freeing may reach vmalloc, which must not run under pcpu_lock.
    if (old)
        pcpu_mem_free(old, old_size);
    if (new_map)
        pcpu_mem_free(new_map, new_size);
    return 0;
}

static void pcpu_map_extend_workfn(struct work_struct *work)
{
    struct pcpu_chunk *chunk = container_of(work, struct pcpu_chunk, map_extend_work);
    spin_lock_irq(&pcpu_lock);
    int new_alloc = pcpu_need_to_extend(chunk, false);
    spin_unlock_irq(&pcpu_lock);
    if (new_alloc)
        pcpu_extend_area_map(chunk, new_alloc);
}

static struct pcpu_chunk *pcpu_alloc_chunk(void)
{
    auto *chunk = static_cast<struct pcpu_chunk *>(pcpu_mem_zalloc(pcpu_chunk_struct_size));
    if (!chunk)
        return nullptr;
    chunk->map = static_cast<int *>(pcpu_mem_zalloc(PCPU_DFL_MAP_ALLOC * sizeof(chunk->map[0])));
    if (!chunk->map) {
        pcpu_mem_free(chunk, pcpu_chunk_struct_size);
        return nullptr;
    }
    chunk->map_alloc = PCPU_DFL_MAP_ALLOC;
    chunk->map[0] = 0;
    chunk->map[1] = pcpu_unit_size | 1;
    chunk->map_used = 1;
    INIT_LIST_HEAD(&chunk->list);
    INIT_WORK(&chunk->map_extend_work, pcpu_map_extend_workfn);
    chunk->free_size = pcpu_unit_size;
    chunk->contig_hint = pcpu_unit_size;
    return chunk;
}

static void pcpu_free_chunk(struct pcpu_chunk *chunk)
{
    if (!chunk)
        return;
    pcpu_mem_free(chunk->map, chunk->map_alloc * sizeof(chunk->map[0]));
    pcpu_mem_free(chunk, pcpu_chunk_struct_size);
}

// ---------------------------------------------------------------- chunks in vmalloc space

static unsigned long pcpu_chunk_addr_ul(struct pcpu_chunk *chunk, unsigned int cpu, int page_idx)
{
    return (unsigned long)chunk->base_addr + pcpu_unit_offsets[cpu] + ((unsigned long)page_idx << PAGE_SHIFT);
}

// Pages shared by all population work; used only under pcpu_alloc_mutex.
static struct page **pcpu_get_pages(void)
{
    static struct page **pages;
    if (!pages)
        pages = static_cast<struct page **>(
            pcpu_mem_zalloc(pcpu_nr_units * pcpu_unit_pages * sizeof(pages[0])));
    return pages;
}

static struct page **pcpu_page_slot(struct page **pages, unsigned int cpu, int i)
{
    return &pages[pcpu_unit_map[cpu] * pcpu_unit_pages + i];
}

static void pcpu_free_pages(struct page **pages, int rs, int re)
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_possible(cpu))
            continue;
        for (int i = rs; i < re; i++) {
            struct page *page = *pcpu_page_slot(pages, cpu, i);
            if (page)
                __free_page(page);
        }
    }
}

static void pcpu_flush_tlb_chunk(struct pcpu_chunk *chunk, int rs, int re)
{
    flush_tlb_kernel_range(pcpu_chunk_addr_ul(chunk, pcpu_low_unit_cpu, rs),
                           pcpu_chunk_addr_ul(chunk, pcpu_high_unit_cpu, re));
}

static int pcpu_populate_chunk(struct pcpu_chunk *chunk, int rs, int re)
{
    struct page **pages = pcpu_get_pages();
    if (!pages)
        return -ENOMEM;
    const gfp_t gfp = GFP_MASK_KERNEL | GFP_ZONE_HIGHMEM | GFP_COLD_CACHE;
    unsigned int cpu;
    for (cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_possible(cpu))
            continue;
        for (int i = rs; i < re; i++) {
            struct page **slot = pcpu_page_slot(pages, cpu, i);
            *slot = alloc_pages(gfp, 0);
            if (!*slot) {
                // This processor's pages so far, then every earlier one's.
                while (--i >= rs)
                    __free_page(*pcpu_page_slot(pages, cpu, i));
                for (unsigned int c = 0; c < cpu; c++)
                    if (cpu_possible(c))
                        for (int j = rs; j < re; j++)
                            __free_page(*pcpu_page_slot(pages, c, j));
                return -ENOMEM;
            }
        }
    }
    for (cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_possible(cpu))
            continue;
        int err = map_kernel_range_noflush(pcpu_chunk_addr_ul(chunk, cpu, rs), (unsigned long)(re - rs) << PAGE_SHIFT,
                                           PAGE_KERNEL, pcpu_page_slot(pages, cpu, rs));
        if (err < 0) {
            for (unsigned int c = 0; c < cpu; c++)
                if (cpu_possible(c))
                    unmap_kernel_range_noflush(pcpu_chunk_addr_ul(chunk, c, rs),
                                               (unsigned long)(re - rs) << PAGE_SHIFT);
            pcpu_flush_tlb_chunk(chunk, 0, pcpu_unit_pages);
            pcpu_free_pages(pages, rs, re);
            return -ENOMEM;
        }
        for (int i = rs; i < re; i++)
            (*pcpu_page_slot(pages, cpu, i))->index = (unsigned long)chunk;
    }
    if (__flush_cache_vmap)
        __flush_cache_vmap();
    return 0;
}

static void pcpu_depopulate_chunk(struct pcpu_chunk *chunk, int rs, int re)
{
    struct page **pages = pcpu_get_pages();
    if (!pages)
        return;
    if (__flush_cache_vunmap)
        __flush_cache_vunmap();
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_possible(cpu))
            continue;
        for (int i = rs; i < re; i++) {
            struct page *page = vmalloc_to_page(reinterpret_cast<void *>(pcpu_chunk_addr_ul(chunk, cpu, i)));
            if (!page)
                warn_slowpath_null(__FILE__, __LINE__);
            *pcpu_page_slot(pages, cpu, i) = page;
        }
        unmap_kernel_range_noflush(pcpu_chunk_addr_ul(chunk, cpu, rs), (unsigned long)(re - rs) << PAGE_SHIFT);
    }
    // The vmalloc layer flushes the TLB lazily for these ranges.
    pcpu_free_pages(pages, rs, re);
}

static struct pcpu_chunk *pcpu_create_chunk(void)
{
    struct pcpu_chunk *chunk = pcpu_alloc_chunk();
    if (!chunk)
        return nullptr;
    struct vm_struct **vms =
        pcpu_get_vm_areas(pcpu_group_offsets, pcpu_group_sizes, pcpu_nr_groups, (size_t)pcpu_atom_size);
    if (!vms) {
        pcpu_free_chunk(chunk);
        return nullptr;
    }
    chunk->data = vms;
    chunk->base_addr = static_cast<char *>(vms[0]->addr) - pcpu_group_offsets[0];
    return chunk;
}

static void pcpu_destroy_chunk(struct pcpu_chunk *chunk)
{
    if (chunk && chunk->data)
        pcpu_free_vm_areas(static_cast<struct vm_struct **>(chunk->data), pcpu_nr_groups);
    pcpu_free_chunk(chunk);
}

static void pcpu_chunk_populated(struct pcpu_chunk *chunk, int rs, int re)
{
    bitmap_set(chunk->populated, (unsigned)rs, re - rs);
    chunk->nr_populated += re - rs;
    pcpu_nr_empty_pop_pages += re - rs;
}

static void pcpu_chunk_depopulated(struct pcpu_chunk *chunk, int rs, int re)
{
    bitmap_clear(chunk->populated, (unsigned)rs, re - rs);
    chunk->nr_populated -= re - rs;
    pcpu_nr_empty_pop_pages -= re - rs;
}

// Next run [*rs, *re) of unpopulated (or populated) pages from *rs below end.
static bool pcpu_next_run(const struct pcpu_chunk *chunk, bool populated, int *rs, int *re, int end)
{
    unsigned long s = populated ? find_next_bit(chunk->populated, (unsigned long)end, (unsigned long)*rs)
                                : find_next_zero_bit(chunk->populated, (unsigned long)end, (unsigned long)*rs);
    if ((int)s >= end)
        return false;
    unsigned long e = populated ? find_next_zero_bit(chunk->populated, (unsigned long)end, s + 1)
                                : find_next_bit(chunk->populated, (unsigned long)end, s + 1);
    *rs = (int)s;
    *re = (int)min(e, (unsigned long)end);
    return true;
}

// Keeps a few empty populated pages for callers that cannot sleep and
// destroys surplus entirely free chunks.
static void pcpu_balance_workfn(struct work_struct *work)
{
    LIST_HEAD(to_free);
    struct list_head *free_head = &pcpu_slot[pcpu_nr_slots - 1];
    struct pcpu_chunk *chunk, *next;
    mutex_lock(&pcpu_alloc_mutex);
    spin_lock_irq(&pcpu_lock);
    list_for_each_entry_safe(chunk, next, free_head, list)
    {
        if (chunk->immutable)
            warn_slowpath_null(__FILE__, __LINE__);
        // Keep the first one.
        if (chunk == list_first_entry(free_head, struct pcpu_chunk, list))
            continue;
        list_move(&chunk->list, &to_free);
    }
    spin_unlock_irq(&pcpu_lock);
    list_for_each_entry_safe(chunk, next, &to_free, list)
    {
        int rs = 0, re;
        while (pcpu_next_run(chunk, true, &rs, &re, pcpu_unit_pages)) {
            pcpu_depopulate_chunk(chunk, rs, re);
            spin_lock_irq(&pcpu_lock);
            pcpu_chunk_depopulated(chunk, rs, re);
            spin_unlock_irq(&pcpu_lock);
            rs = re;
        }
        pcpu_destroy_chunk(chunk);
    }

    while (true) {
        int nr_to_pop;
        if (pcpu_atomic_alloc_failed) {
            nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
            pcpu_atomic_alloc_failed = false;
        } else {
            nr_to_pop = clamp_t(int, PCPU_EMPTY_POP_PAGES_HIGH - pcpu_nr_empty_pop_pages, 0, PCPU_EMPTY_POP_PAGES_HIGH);
        }
        for (int slot = pcpu_size_to_slot(PAGE_SIZE); slot < pcpu_nr_slots && nr_to_pop; slot++) {
            spin_lock_irq(&pcpu_lock);
            struct pcpu_chunk *found = nullptr;
            list_for_each_entry(chunk, &pcpu_slot[slot], list)
            {
                if (!chunk->immutable && chunk->nr_populated != pcpu_unit_pages) {
                    found = chunk;
                    break;
                }
            }
            spin_unlock_irq(&pcpu_lock);
            if (!found)
                continue;
            int rs = 0, re;
            while (nr_to_pop && pcpu_next_run(found, false, &rs, &re, pcpu_unit_pages)) {
                int nr = min(re - rs, nr_to_pop);
                if (pcpu_populate_chunk(found, rs, rs + nr)) {
                    nr_to_pop = 0;
                    break;
                }
                spin_lock_irq(&pcpu_lock);
                pcpu_chunk_populated(found, rs, rs + nr);
                spin_unlock_irq(&pcpu_lock);
                nr_to_pop -= nr;
                rs += nr;
            }
        }
        if (!nr_to_pop)
            break;
        // Still short: a fresh chunk gives room to populate.
        chunk = pcpu_create_chunk();
        if (!chunk)
            break;
        spin_lock_irq(&pcpu_lock);
        pcpu_chunk_relocate(chunk, -1);
        spin_unlock_irq(&pcpu_lock);
    }
    mutex_unlock(&pcpu_alloc_mutex);
}

// ---------------------------------------------------------------- allocation

static int pcpu_warn_count = 10;

static void *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp)
{
    bool is_atomic = (gfp & GFP_MASK_KERNEL) != GFP_MASK_KERNEL;
    const char *err;
    struct pcpu_chunk *chunk;
    int off, occ_pages, new_alloc;
    unsigned long flags;

    if (align < 2)
        align = 2;
    size = ALIGN(size, 2);
    if (!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE) {
        static bool warned;
        if (!warned) {
            warned = true;
            warn_slowpath_fmt(__FILE__, __LINE__,
                              "illegal size (%zu) or align (%zu) for percpu allocation\n", size,
                              align);
        }
        return nullptr;
    }

    spin_lock_irqsave(&pcpu_lock, flags);
    if (reserved && pcpu_reserved_chunk) {
        chunk = pcpu_reserved_chunk;
        if ((int)size > chunk->contig_hint) {
            err = "alloc from reserved chunk failed";
            goto fail_unlock;
        }
        while ((new_alloc = pcpu_need_to_extend(chunk, is_atomic))) {
            spin_unlock_irqrestore(&pcpu_lock, flags);
            if (is_atomic || pcpu_extend_area_map(chunk, new_alloc) < 0) {
                err = "failed to extend area map of reserved chunk";
                goto fail;
            }
            spin_lock_irqsave(&pcpu_lock, flags);
        }
        off = pcpu_alloc_area(chunk, (int)size, (int)align, is_atomic, &occ_pages);
        if (off >= 0)
            goto area_found;
        err = "alloc from reserved chunk failed";
        goto fail_unlock;
    }
restart:
    for (int slot = pcpu_size_to_slot((int)size); slot < pcpu_nr_slots; slot++) {
        list_for_each_entry(chunk, &pcpu_slot[slot], list)
        {
            if ((int)size > chunk->contig_hint)
                continue;
            new_alloc = pcpu_need_to_extend(chunk, is_atomic);
            if (new_alloc) {
                if (is_atomic)
                    continue;
                spin_unlock_irqrestore(&pcpu_lock, flags);
                if (pcpu_extend_area_map(chunk, new_alloc) < 0) {
                    err = "failed to extend area map";
                    goto fail;
                }
                spin_lock_irqsave(&pcpu_lock, flags);
                // The slots may have changed while the lock was dropped.
                goto restart;
            }
            off = pcpu_alloc_area(chunk, (int)size, (int)align, is_atomic, &occ_pages);
            if (off >= 0)
                goto area_found;
        }
    }
    spin_unlock_irqrestore(&pcpu_lock, flags);
    // No room anywhere: a new chunk, unless the caller cannot sleep.
    if (is_atomic) {
        err = "atomic alloc failed, no space left";
        goto fail;
    }
    mutex_lock(&pcpu_alloc_mutex);
    if (list_empty(&pcpu_slot[pcpu_nr_slots - 1])) {
        chunk = pcpu_create_chunk();
        if (!chunk) {
            mutex_unlock(&pcpu_alloc_mutex);
            err = "failed to allocate new chunk";
            goto fail;
        }
        spin_lock_irqsave(&pcpu_lock, flags);
        pcpu_chunk_relocate(chunk, -1);
        spin_unlock_irqrestore(&pcpu_lock, flags);
    }
    mutex_unlock(&pcpu_alloc_mutex);
    spin_lock_irqsave(&pcpu_lock, flags);
    goto restart;

area_found:
    spin_unlock_irqrestore(&pcpu_lock, flags);
    if (!is_atomic) {
        int page_start = off / (int)PAGE_SIZE;
        int page_end = (int)DIV_ROUND_UP((unsigned)(off + (int)size), PAGE_SIZE);
        mutex_lock(&pcpu_alloc_mutex);
        int rs = page_start, re;
        while (pcpu_next_run(chunk, false, &rs, &re, page_end)) {
            if (chunk->immutable)
                warn_slowpath_null(__FILE__, __LINE__);
            if (pcpu_populate_chunk(chunk, rs, re)) {
                spin_lock_irqsave(&pcpu_lock, flags);
                mutex_unlock(&pcpu_alloc_mutex);
                pcpu_free_area(chunk, off, &occ_pages);
                err = "failed to populate";
                goto fail_unlock;
            }
            spin_lock_irqsave(&pcpu_lock, flags);
            pcpu_chunk_populated(chunk, rs, re);
            spin_unlock_irqrestore(&pcpu_lock, flags);
            rs = re;
        }
        mutex_unlock(&pcpu_alloc_mutex);
    }
    if (chunk != pcpu_reserved_chunk) {
        spin_lock_irqsave(&pcpu_lock, flags);
        pcpu_nr_empty_pop_pages -= occ_pages;
        spin_unlock_irqrestore(&pcpu_lock, flags);
    }
    if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_LOW)
        pcpu_schedule_balance_work();
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu_possible(cpu))
            memset(pcpu_chunk_addr(chunk, cpu, off), 0, size);
    return pcpu_ptr_of(chunk, off);

fail_unlock:
    spin_unlock_irqrestore(&pcpu_lock, flags);
fail:
    if (!is_atomic && pcpu_warn_count) {
        printk(KERN_WARNING "PERCPU: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size,
               align, is_atomic, err);
        dump_stack();
        if (!--pcpu_warn_count)
            printk(KERN_INFO "PERCPU: limit reached, disable warning\n");
    }
    if (is_atomic) {
        // Room in populated pages will be ready for the next attempt.
        pcpu_atomic_alloc_failed = true;
        pcpu_schedule_balance_work();
    }
    return nullptr;
}

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
    return pcpu_alloc(size, align, false, gfp);
}

void *__alloc_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, false, GFP_MASK_KERNEL); }

void *__alloc_reserved_percpu(size_t size, size_t align)
{
    return pcpu_alloc(size, align, true, GFP_MASK_KERNEL);
}

// The chunk serving an address of processor 0's unit layout: the first
// chunk by its range, any other by the index word of its page.
static struct pcpu_chunk *pcpu_chunk_addr_search(void *addr)
{
    char *first_start = static_cast<char *>(pcpu_first_chunk->base_addr);
    char *a = static_cast<char *>(addr);
    if (a >= first_start && a < first_start + pcpu_unit_size) {
        if (pcpu_reserved_chunk && a < first_start + pcpu_reserved_chunk_limit)
            return pcpu_reserved_chunk;
        return pcpu_first_chunk;
    }
    a += pcpu_unit_offsets[raw_smp_processor_id()];
    struct page *page = vmalloc_to_page(a);
    return page ? reinterpret_cast<struct pcpu_chunk *>(page->index) : nullptr;
}

void free_percpu(void *ptr)
{
    if (!ptr)
        return;
    // Back to the base-relative address in the first chunk's units.
    char *addr = static_cast<char *>(ptr) - __per_cpu_start + static_cast<char *>(pcpu_base_addr);
    unsigned long flags;
    spin_lock_irqsave(&pcpu_lock, flags);
    struct pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
    BUG_ON(!chunk);
    int off = (int)(addr - static_cast<char *>(chunk->base_addr));
    int occ_pages;
    pcpu_free_area(chunk, off, &occ_pages);
    if (chunk != pcpu_reserved_chunk)
        pcpu_nr_empty_pop_pages += occ_pages;
    // An entirely free chunk beside another one: one of them can go.
    if (chunk->free_size == pcpu_unit_size) {
        struct pcpu_chunk *pos;
        list_for_each_entry(pos, &pcpu_slot[pcpu_nr_slots - 1], list)
        {
            if (pos != chunk) {
                pcpu_schedule_balance_work();
                break;
            }
        }
    }
    spin_unlock_irqrestore(&pcpu_lock, flags);
}

bool is_kernel_percpu_address(unsigned long addr)
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_possible(cpu))
            continue;
        unsigned long start = (unsigned long)__per_cpu_start + __per_cpu_offset[cpu];
        if (addr >= start && addr < start + (unsigned long)pcpu_static_size)
            return true;
    }
    return false;
}

phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
    unsigned long a = (unsigned long)addr;
    unsigned long first_low = (unsigned long)pcpu_base_addr + pcpu_unit_offsets[pcpu_low_unit_cpu];
    unsigned long first_high = (unsigned long)pcpu_base_addr + pcpu_unit_offsets[pcpu_high_unit_cpu] + pcpu_unit_size;
    bool in_first_chunk = false;
    if (a >= first_low && a < first_high) {
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
            if (!cpu_possible(cpu))
                continue;
            unsigned long start = (unsigned long)pcpu_base_addr + pcpu_unit_offsets[cpu];
            if (a >= start && a < start + pcpu_unit_size) {
                in_first_chunk = true;
                break;
            }
        }
    }
    if (in_first_chunk && !is_vmalloc_addr(addr))
        return __pa(addr);
    return ((phys_addr_t)page_to_pfn(vmalloc_to_page(addr)) << PAGE_SHIFT) + offset_in_page(addr);
}

// ---------------------------------------------------------------- first chunk

struct pcpu_group_info {
    int nr_units;
    unsigned long base_offset;
    unsigned int *cpu_map;
};

struct pcpu_alloc_info {
    size_t static_size;
    size_t reserved_size;
    size_t dyn_size;
    size_t unit_size;
    size_t atom_size;
    size_t alloc_size;
    size_t __ai_size;
    int nr_groups;
    struct pcpu_group_info groups[1];
};

// A start-up description for nr_groups groups and nr_units units in all,
// in one block of start-up memory with the CPU maps behind the groups;
// every unit starts without a processor.
struct pcpu_alloc_info *__init pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
    size_t base_size = ALIGN(sizeof(struct pcpu_alloc_info) + (nr_groups - 1) * sizeof(struct pcpu_group_info),
                             __alignof__(unsigned int));
    size_t ai_size = base_size + nr_units * sizeof(unsigned int);
    void *ptr = __alloc_bootmem_nopanic(PFN_ALIGN(ai_size), 64, BOOTMEM_GOAL);
    if (!ptr)
        return nullptr;
    memset(ptr, 0, PFN_ALIGN(ai_size));
    auto *ai = static_cast<struct pcpu_alloc_info *>(ptr);
    auto *unit_map = reinterpret_cast<unsigned int *>(static_cast<char *>(ptr) + base_size);
    ai->groups[0].cpu_map = unit_map;
    for (int unit = 0; unit < nr_units; unit++)
        unit_map[unit] = NR_CPUS;
    ai->nr_groups = nr_groups;
    ai->__ai_size = PFN_ALIGN(ai_size);
    return ai;
}

void __init pcpu_free_alloc_info(struct pcpu_alloc_info *ai) { free_bootmem(__pa(ai), ai->__ai_size); }

// The first chunk's units come from start-up memory.
void *__init pcpu_dfl_fc_alloc(unsigned int, size_t size, size_t align)
{
    return __alloc_bootmem_nopanic(size, align, BOOTMEM_GOAL);
}

void __init pcpu_dfl_fc_free(void *ptr, size_t size) { free_bootmem(__pa(ptr), size); }

static unsigned int nr_possible_cpus(void)
{
    unsigned int n = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        n += cpu_possible(cpu);
    return n;
}

static int digits(unsigned int v)
{
    int d = 1;
    while (v >= 10) {
        v /= 10;
        d++;
    }
    return d;
}

static void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai)
{
    int group_width = digits((unsigned)ai->nr_groups), cpu_width = digits(nr_possible_cpus());
    char empty_str[] = "--------";
    empty_str[min_t(int, cpu_width, (int)sizeof(empty_str) - 1)] = '\0';
    int upa = (int)(ai->alloc_size / ai->unit_size);
    int width = upa * (cpu_width + 1) + group_width + 3;
    int apl = (int)rounddown_pow_of_two_int((unsigned)max(60 / width, 1));
    printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size,
           ai->reserved_size, ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size,
           ai->atom_size);
    for (int group = 0; group < ai->nr_groups; group++) {
        const struct pcpu_group_info *gi = &ai->groups[group];
        int unit = 0, unit_end = 0;
        for (int alloc_end = 0; alloc_end < gi->nr_units / upa + (gi->nr_units % upa != 0);
             alloc_end++) {
            if (!(alloc_end % apl))
                printk(KERN_CONT "\n%spcpu-alloc: ", lvl);
            printk(KERN_CONT "[%0*d] ", group_width, group);
            for (unit_end += upa; unit < unit_end; unit++)
                if (gi->cpu_map[unit] != NR_CPUS)
                    printk(KERN_CONT "%0*d ", cpu_width, gi->cpu_map[unit]);
                else
                    printk(KERN_CONT "%s ", empty_str);
        }
    }
    printk(KERN_CONT "\n");
}

static struct pcpu_chunk *__init pcpu_boot_chunk(void *base_addr, int *map, int start, int size)
{
    auto *chunk = static_cast<struct pcpu_chunk *>(alloc_bootmem(pcpu_chunk_struct_size));
    INIT_LIST_HEAD(&chunk->list);
    INIT_WORK(&chunk->map_extend_work, pcpu_map_extend_workfn);
    bitmap_set(chunk->populated, 0, pcpu_unit_pages);
    chunk->base_addr = base_addr;
    chunk->map = map;
    chunk->map_alloc = PERCPU_DYNAMIC_EARLY_SLOTS;
    chunk->immutable = true;
    chunk->nr_populated = pcpu_unit_pages;
    chunk->free_size = size;
    chunk->contig_hint = size;
    chunk->map[0] = 1;
    chunk->map[1] = start;
    chunk->map[2] = (start + size) | 1;
    chunk->map_used = 2;
    return chunk;
}

#define PCPU_SETUP_BUG_ON(cond)                                                      \
    do {                                                                             \
        if (cond) {                                                                  \
            printk(KERN_EMERG "PERCPU: failed to initialize, %s", #cond);             \
            printk(KERN_EMERG "PERCPU: cpu_possible_mask=%*pb\n", nr_cpu_ids,          \
                   cpumask_bits(cpu_possible_mask));                                 \
            pcpu_dump_alloc_info(KERN_EMERG, ai);                                     \
            BUG();                                                                   \
        }                                                                            \
    } while (0)

static int __init pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr)
{
    size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
    PCPU_SETUP_BUG_ON(ai->nr_groups <= 0);
    PCPU_SETUP_BUG_ON(!ai->static_size);
    PCPU_SETUP_BUG_ON((unsigned long)__per_cpu_start & ~PAGE_MASK);
    PCPU_SETUP_BUG_ON(!base_addr);
    PCPU_SETUP_BUG_ON((unsigned long)base_addr & ~PAGE_MASK);
    PCPU_SETUP_BUG_ON(ai->unit_size < size_sum);
    PCPU_SETUP_BUG_ON(ai->unit_size & ~PAGE_MASK);
    PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE);
    PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE);

    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        pcpu_unit_map[cpu] = UINT_MAX;
    int unit = 0;
    for (int group = 0; group < ai->nr_groups; group++, unit += ai->groups[group - 1].nr_units) {
        const struct pcpu_group_info *gi = &ai->groups[group];
        for (int i = 0; i < gi->nr_units; i++) {
            unsigned int cpu = gi->cpu_map[i];
            if (cpu == NR_CPUS)
                continue;
            PCPU_SETUP_BUG_ON(cpu >= (unsigned)nr_cpu_ids);
            PCPU_SETUP_BUG_ON(!cpu_possible(cpu));
            PCPU_SETUP_BUG_ON(pcpu_unit_map[cpu] != UINT_MAX);
            pcpu_unit_map[cpu] = (unsigned)(unit + i);
            pcpu_unit_offsets[cpu] = gi->base_offset + i * ai->unit_size;
        }
    }
    pcpu_nr_units = unit;
    pcpu_low_unit_cpu = pcpu_high_unit_cpu = NR_CPUS;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_possible(cpu))
            continue;
        if (pcpu_low_unit_cpu == NR_CPUS || pcpu_unit_offsets[cpu] < pcpu_unit_offsets[pcpu_low_unit_cpu])
            pcpu_low_unit_cpu = cpu;
        if (pcpu_high_unit_cpu == NR_CPUS || pcpu_unit_offsets[cpu] > pcpu_unit_offsets[pcpu_high_unit_cpu])
            pcpu_high_unit_cpu = cpu;
    }
    // Further chunks reserve their units in vmalloc space with the same
    // group layout.
    pcpu_nr_groups = ai->nr_groups;
    pcpu_group_offsets[0] = ai->groups[0].base_offset;
    pcpu_group_sizes[0] = (size_t)ai->groups[0].nr_units * ai->unit_size;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu_possible(cpu))
            PCPU_SETUP_BUG_ON(pcpu_unit_map[cpu] == UINT_MAX);

    pcpu_dump_alloc_info(KERN_DEBUG, ai);
    pcpu_unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
    pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
    pcpu_atom_size = (int)ai->atom_size;
    pcpu_static_size = (int)ai->static_size;
    pcpu_chunk_struct_size =
        (int)(sizeof(struct pcpu_chunk) + BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long));
    INIT_WORK(&pcpu_balance_work, pcpu_balance_workfn);
    pcpu_nr_slots = __pcpu_size_to_slot(pcpu_unit_size) + 2;
    pcpu_slot = static_cast<struct list_head *>(
        alloc_bootmem(pcpu_nr_slots * sizeof(pcpu_slot[0])));
    for (int i = 0; i < pcpu_nr_slots; i++)
        INIT_LIST_HEAD(&pcpu_slot[i]);

    // The static chunk: the static area in use, the reserved area free.
    int reserved_limit = (int)(ai->static_size + ai->reserved_size);
    struct pcpu_chunk *schunk =
        pcpu_boot_chunk(base_addr, smap, (int)ai->static_size, (int)ai->reserved_size);
    pcpu_reserved_chunk = schunk;
    pcpu_reserved_chunk_limit = reserved_limit;

    struct pcpu_chunk *dchunk = pcpu_boot_chunk(base_addr, dmap, reserved_limit, (int)ai->dyn_size);
    pcpu_first_chunk = dchunk;
    pcpu_nr_empty_pop_pages = pcpu_count_occupied_pages(dchunk, 1);
    pcpu_chunk_relocate(pcpu_first_chunk, -1);
    pcpu_base_addr = base_addr;
    return 0;
}

// The first chunk's layout: unit size from the areas' sizes, then the
// number of units per allocation that wastes fewest units without needing
// more allocations. All possible processors form one group here.
static struct pcpu_alloc_info *__init pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size,
                                                           size_t atom_size)
{
    size_t static_size = (size_t)(__per_cpu_end - __per_cpu_start);
    size_t size_sum = PFN_ALIGN(static_size + reserved_size + max(dyn_size, (size_t)PERCPU_DYNAMIC_EARLY_SIZE));
    dyn_size = size_sum - static_size - reserved_size;
    size_t min_unit_size = max(size_sum, (size_t)PCPU_MIN_UNIT_SIZE);
    size_t alloc_size = ALIGN(min_unit_size, atom_size);
    int max_upa = (int)(alloc_size / min_unit_size);
    while (alloc_size % max_upa || (alloc_size / max_upa) & ~PAGE_MASK)
        max_upa--;
    int nr_cpus = (int)nr_possible_cpus();

    int last_allocs = INT_MAX, best_upa = 0;
    for (int upa = max_upa; upa; upa--) {
        if (alloc_size % upa || (alloc_size / upa) & ~PAGE_MASK)
            continue;
        int allocs = (nr_cpus + upa - 1) / upa;
        int wasted = allocs * upa - nr_cpus;
        if (wasted > nr_cpus / 3)
            continue;
        if (allocs > last_allocs)
            break;
        last_allocs = allocs;
        best_upa = upa;
    }
    int upa = best_upa;
    int nr_units = (int)ALIGN(nr_cpus, upa);

    struct pcpu_alloc_info *ai = pcpu_alloc_alloc_info(1, nr_units);
    if (!ai)
        return nullptr;
    ai->static_size = static_size;
    ai->reserved_size = reserved_size;
    ai->dyn_size = dyn_size;
    ai->unit_size = alloc_size / upa;
    ai->atom_size = atom_size;
    ai->alloc_size = alloc_size;
    ai->groups[0].nr_units = nr_units;
    ai->groups[0].base_offset = 0;
    unsigned int u = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu_possible(cpu))
            ai->groups[0].cpu_map[u++] = cpu;
    return ai;
}

static int __init pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size)
{
    struct pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, dyn_size, atom_size);
    if (!ai)
        return -ENOMEM;
    size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
    size_t areas_size = PFN_ALIGN(ai->nr_groups * sizeof(void *));
    auto **areas = static_cast<char **>(__alloc_bootmem_nopanic(areas_size, 64, 0));
    int rc = -ENOMEM;
    char *base = reinterpret_cast<char *>(ULONG_MAX);
    unsigned long max_distance = 0;
    if (!areas)
        goto out_free;
    memset(areas, 0, areas_size);

    // Each group's units in one block; the lowest block is the base.
    for (int group = 0; group < ai->nr_groups; group++) {
        struct pcpu_group_info *gi = &ai->groups[group];
        unsigned int cpu = NR_CPUS;
        for (int i = 0; i < gi->nr_units && cpu == NR_CPUS; i++)
            cpu = gi->cpu_map[i];
        BUG_ON(cpu == NR_CPUS);
        char *ptr = static_cast<char *>(pcpu_dfl_fc_alloc(cpu, gi->nr_units * ai->unit_size, atom_size));
        if (!ptr)
            goto out_free_areas;
        areas[group] = ptr;
        if (ptr < base)
            base = ptr;
    }
    // Fill the units with the image's section; give back what lies past
    // the areas, and unused units whole.
    for (int group = 0; group < ai->nr_groups; group++) {
        struct pcpu_group_info *gi = &ai->groups[group];
        char *ptr = areas[group];
        for (int i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
            if (gi->cpu_map[i] == NR_CPUS) {
                pcpu_dfl_fc_free(ptr, ai->unit_size);
                continue;
            }
            memcpy(ptr, __per_cpu_start, ai->static_size);
            if (ai->unit_size > size_sum)
                pcpu_dfl_fc_free(ptr + size_sum, ai->unit_size - size_sum);
        }
    }
    for (int group = 0; group < ai->nr_groups; group++) {
        ai->groups[group].base_offset = (unsigned long)(areas[group] - base);
        max_distance = max(max_distance, (unsigned long)ai->groups[group].base_offset);
    }
    max_distance += ai->unit_size;
    // Later chunks place their groups the same distance apart in the
    // vmalloc window; too wide a spread leaves them little room.
    if (max_distance > (VMALLOC_END - VMALLOC_START) * 3 / 4)
        printk(KERN_WARNING "PERCPU: max_distance=0x%zx too large for vmalloc space 0x%lx\n",
               (size_t)max_distance, VMALLOC_END - VMALLOC_START);
    printk(KERN_INFO "PERCPU: Embedded %zu pages/cpu @%p s%zu r%zu d%zu u%zu\n",
           size_sum >> PAGE_SHIFT, base, ai->static_size, ai->reserved_size, ai->dyn_size,
           ai->unit_size);
    rc = pcpu_setup_first_chunk(ai, base);
    goto out_free;

out_free_areas:
    for (int group = 0; group < ai->nr_groups; group++)
        if (areas[group])
            pcpu_dfl_fc_free(areas[group], ai->groups[group].nr_units * ai->unit_size);
out_free:
    pcpu_free_alloc_info(ai);
    if (areas)
        free_bootmem(__pa(areas), areas_size);
    return rc;
}

void __init setup_per_cpu_areas(void)
{
    if (pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, PAGE_SIZE) < 0)
        panic("Failed to initialize percpu areas.");
    unsigned long delta = (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        __per_cpu_offset[cpu] = delta + pcpu_unit_offsets[cpu];
}

// Once slab works the first chunk's maps move into kmalloc memory.
void __init percpu_init_late(void)
{
    struct pcpu_chunk *target_chunks[] = {pcpu_first_chunk, pcpu_reserved_chunk};
    for (struct pcpu_chunk *chunk : target_chunks) {
        if (!chunk)
            continue;
        size_t size = PERCPU_DYNAMIC_EARLY_SLOTS * sizeof(chunk->map[0]);
        int *map = static_cast<int *>(kzalloc(size, GFP_MASK_KERNEL));
        BUG_ON(!map);
        unsigned long flags;
        spin_lock_irqsave(&pcpu_lock, flags);
        memcpy(map, chunk->map, size);
        chunk->map = map;
        spin_unlock_irqrestore(&pcpu_lock, flags);
    }
}

static int __init percpu_enable_async(void)
{
    pcpu_async_enabled = true;
    return 0;
}
subsys_initcall(percpu_enable_async);

static int __init percpu_alloc_setup(char *str)
{
    if (!str)
        return -EINVAL;
    printk(KERN_WARNING "PERCPU: unknown allocator %s specified\n", str);
    return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);

}  // extern "C"
