// memblock: the start-up map of RAM ranges ("memory") and of the parts taken
// ("reserved"). Regions of a type are sorted by base, never overlap, and
// touching regions of the same node and flags are merged. The zone sizing
// walks the memory ranges; the start-up allocations themselves come from the
// bitmap allocator.
#include <asm/page.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/kernel.h>
#include <vexlo/memblock.h>
#include <vexlo/printk.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

namespace {
struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS];
int memblock_can_resize;

// Caps base + size at the top of the 32-bit space.
phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size)
{
    return *size = min(*size, (phys_addr_t)~base);
}

bool memblock_addrs_overlap(phys_addr_t b1, phys_addr_t s1, phys_addr_t b2, phys_addr_t s2)
{
    return b1 < b2 + s2 && b2 < b1 + s1;
}

long memblock_overlaps_region(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
    for (unsigned long i = 0; i < type->cnt; i++)
        if (memblock_addrs_overlap(base, size, type->regions[i].base, type->regions[i].size))
            return (long)i;
    return -1;
}

const char *type_name(struct memblock_type *type)
{
    if (type == &memblock.memory)
        return "memory";
    if (type == &memblock.reserved)
        return "reserved";
    return "unknown";
}

void memblock_remove_region(struct memblock_type *type, unsigned long r)
{
    type->total_size -= type->regions[r].size;
    memmove(&type->regions[r], &type->regions[r + 1],
            (type->cnt - (r + 1)) * sizeof(type->regions[r]));
    type->cnt--;
    if (type->cnt == 0) {
        WARN_ON(type->total_size != 0);
        type->cnt = 1;
        type->regions[0] = {0, 0, 0, MAX_NUMNODES};
    }
}

// Doubling is refused until resizing is allowed (the board never allows it).
int memblock_double_array(struct memblock_type *type, phys_addr_t new_area_start,
                          phys_addr_t new_area_size)
{
    if (!memblock_can_resize)
        return -1;
    phys_addr_t old_size = type->max * sizeof(struct memblock_region);
    phys_addr_t new_size = old_size << 1;
    phys_addr_t new_alloc_size = PAGE_ALIGN(new_size);
    if (type == &memblock.memory)
        new_area_start = new_area_size = 0;
    phys_addr_t addr = memblock_find_in_range(new_area_start + new_area_size,
                                              memblock.current_limit, new_alloc_size, PAGE_SIZE);
    if (!addr && new_area_size)
        addr = memblock_find_in_range(0, min(new_area_start, memblock.current_limit),
                                      new_alloc_size, PAGE_SIZE);
    if (!addr) {
        printk(KERN_ERR "memblock: Failed to double %s array from %ld to %ld entries !\n",
               type_name(type), (long)type->max, (long)type->max * 2);
        return -1;
    }
    if (memblock_debug)
        printk(KERN_INFO "memblock: %s is doubled to %ld at [%#010llx-%#010llx]", type_name(type),
               (long)type->max * 2, (unsigned long long)addr,
               (unsigned long long)addr + new_size - 1);
    auto *new_array = static_cast<struct memblock_region *>(__va(addr));
    memcpy(new_array, type->regions, old_size);
    memset(new_array + type->max, 0, old_size);
    struct memblock_region *old_array = type->regions;
    type->regions = new_array;
    type->max <<= 1;
    if (old_array != memblock_memory_init_regions && old_array != memblock_reserved_init_regions)
        memblock_free(__pa(old_array), PAGE_ALIGN(old_size));
    BUG_ON(memblock_reserve(addr, new_alloc_size));
    return 0;
}

void memblock_merge_regions(struct memblock_type *type)
{
    unsigned long i = 0;
    while (i < type->cnt - 1) {
        struct memblock_region *this_rgn = &type->regions[i];
        struct memblock_region *next = &type->regions[i + 1];
        if (this_rgn->base + this_rgn->size != next->base || this_rgn->nid != next->nid ||
            this_rgn->flags != next->flags) {
            BUG_ON(this_rgn->base + this_rgn->size > next->base);
            i++;
            continue;
        }
        this_rgn->size += next->size;
        memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
        type->cnt--;
    }
}

void memblock_insert_region(struct memblock_type *type, int idx, phys_addr_t base,
                            phys_addr_t size, int nid, unsigned long flags)
{
    BUG_ON(type->cnt >= type->max);
    struct memblock_region *rgn = &type->regions[idx];
    memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
    rgn->base = base;
    rgn->size = size;
    rgn->flags = flags;
    rgn->nid = nid;
    type->cnt++;
    type->total_size += size;
}

int memblock_search(struct memblock_type *type, phys_addr_t addr)
{
    unsigned int left = 0, right = type->cnt;
    do {
        unsigned int mid = (right + left) / 2;
        if (addr < type->regions[mid].base)
            right = mid;
        else if (addr >= type->regions[mid].base + type->regions[mid].size)
            left = mid + 1;
        else
            return (int)mid;
    } while (left < right);
    return -1;
}

int memblock_setclr_flag(phys_addr_t base, phys_addr_t size, int set, unsigned long flag)
{
    struct memblock_type *type = &memblock.memory;
    int start_rgn, end_rgn;
    int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    for (int i = start_rgn; i < end_rgn; i++) {
        if (set)
            type->regions[i].flags |= flag;
        else
            type->regions[i].flags &= ~flag;
    }
    memblock_merge_regions(type);
    return 0;
}

void memblock_dump(struct memblock_type *type, const char *name)
{
    printk(KERN_INFO " %s.cnt  = 0x%lx\n", name, type->cnt);
    for (unsigned long i = 0; i < type->cnt; i++) {
        struct memblock_region *rgn = &type->regions[i];
        char nid_buf[32] = "";
        if (rgn->nid != MAX_NUMNODES)
            snprintf(nid_buf, sizeof(nid_buf), " on node %d", rgn->nid);
        printk(KERN_INFO " %s[%#x]\t[%#016llx-%#016llx], %#llx bytes%s flags: %#lx\n", name,
               (unsigned)i, (unsigned long long)rgn->base,
               (unsigned long long)rgn->base + rgn->size - 1, (unsigned long long)rgn->size,
               nid_buf, rgn->flags);
    }
}
}  // namespace

extern "C" {

struct memblock memblock = {
    .bottom_up = false,
    .current_limit = 0xffffffffu,
    .memory = {.cnt = 1, .max = INIT_MEMBLOCK_REGIONS, .total_size = 0,
               .regions = memblock_memory_init_regions},
    .reserved = {.cnt = 1, .max = INIT_MEMBLOCK_REGIONS, .total_size = 0,
                 .regions = memblock_reserved_init_regions},
};
int memblock_debug;

// Both initial arrays start with one empty region of "no particular node".
static int memblock_init_done;
static void memblock_init_arrays(void)
{
    if (memblock_init_done)
        return;
    memblock_init_done = 1;
    if (memblock.memory.total_size == 0 && memblock.memory.cnt == 1)
        memblock_memory_init_regions[0].nid = MAX_NUMNODES;
    if (memblock.reserved.total_size == 0 && memblock.reserved.cnt == 1)
        memblock_reserved_init_regions[0].nid = MAX_NUMNODES;
}

int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
                       unsigned long flags)
{
    memblock_init_arrays();
    phys_addr_t obase = base;
    phys_addr_t end = base + memblock_cap_size(base, &size);
    if (!size)
        return 0;
    if (type->regions[0].size == 0) {
        WARN_ON(type->cnt != 1 || type->total_size);
        type->regions[0] = {base, size, flags, nid};
        type->total_size = size;
        return 0;
    }
    // First pass counts the parts that need new regions; the second inserts.
    for (int insert = 0; insert < 2; insert++) {
        int nr_new = 0;
        base = obase;
        unsigned long i;
        for (i = 0; i < type->cnt; i++) {
            struct memblock_region *rgn = &type->regions[i];
            phys_addr_t rbase = rgn->base, rend = rbase + rgn->size;
            if (rbase >= end)
                break;
            if (rend <= base)
                continue;
            if (rbase > base) {
                nr_new++;
                if (insert)
                    memblock_insert_region(type, (int)i++, base, rbase - base, nid, flags);
            }
            base = min(rend, end);
        }
        if (base < end) {
            nr_new++;
            if (insert)
                memblock_insert_region(type, (int)i, base, end - base, nid, flags);
        }
        if (!insert) {
            while (type->cnt + nr_new > type->max)
                if (memblock_double_array(type, obase, size) < 0)
                    return -ENOMEM;
        } else {
            memblock_merge_regions(type);
        }
    }
    return 0;
}

int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid)
{
    return memblock_add_range(&memblock.memory, base, size, nid, 0);
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
    if (memblock_debug)
        printk(KERN_INFO "memblock_add: [%#016llx-%#016llx] flags %#02lx %pF\n",
               (unsigned long long)base, (unsigned long long)base + size - 1, 0UL,
               __builtin_return_address(0));
    return memblock_add_range(&memblock.memory, base, size, MAX_NUMNODES, 0);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
    if (memblock_debug)
        printk(KERN_INFO "memblock_reserve: [%#016llx-%#016llx] flags %#02lx %pF\n",
               (unsigned long long)base, (unsigned long long)base + size - 1, 0UL,
               __builtin_return_address(0));
    return memblock_add_range(&memblock.reserved, base, size, MAX_NUMNODES, 0);
}

int memblock_isolate_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
                           int *start_rgn, int *end_rgn)
{
    memblock_init_arrays();
    phys_addr_t end = base + memblock_cap_size(base, &size);
    *start_rgn = *end_rgn = 0;
    if (!size)
        return 0;
    while (type->cnt + 2 > type->max)
        if (memblock_double_array(type, base, size) < 0)
            return -ENOMEM;
    for (unsigned long i = 0; i < type->cnt; i++) {
        struct memblock_region *rgn = &type->regions[i];
        phys_addr_t rbase = rgn->base, rend = rbase + rgn->size;
        if (rbase >= end)
            break;
        if (rend <= base)
            continue;
        if (rbase < base) {
            // Split at base: the lower part goes in front.
            rgn->base = base;
            rgn->size -= base - rbase;
            type->total_size -= base - rbase;
            memblock_insert_region(type, (int)i, rbase, base - rbase, rgn->nid, rgn->flags);
        } else if (rend > end) {
            rgn->base = end;
            rgn->size -= end - rbase;
            type->total_size -= end - rbase;
            memblock_insert_region(type, (int)i--, rbase, end - rbase, rgn->nid, rgn->flags);
        } else {
            if (!*end_rgn)
                *start_rgn = (int)i;
            *end_rgn = (int)i + 1;
        }
    }
    return 0;
}

int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
    int start_rgn, end_rgn;
    int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    for (int i = end_rgn - 1; i >= start_rgn; i--)
        memblock_remove_region(type, (unsigned long)i);
    return 0;
}

int memblock_remove(phys_addr_t base, phys_addr_t size)
{
    return memblock_remove_range(&memblock.memory, base, size);
}

int memblock_free(phys_addr_t base, phys_addr_t size)
{
    if (memblock_debug)
        printk(KERN_INFO "   memblock_free: [%#016llx-%#016llx] %pF\n", (unsigned long long)base,
               (unsigned long long)base + size - 1, __builtin_return_address(0));
    return memblock_remove_range(&memblock.reserved, base, size);
}

int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid)
{
    int start_rgn, end_rgn;
    int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    for (int i = start_rgn; i < end_rgn; i++)
        type->regions[i].nid = nid;
    memblock_merge_regions(type);
    return 0;
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(base, size, 1, MEMBLOCK_HOTPLUG);
}
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
    return memblock_setclr_flag(base, size, 0, MEMBLOCK_HOTPLUG);
}

// Index: low 32 bits walk type_a, high 32 bits the gaps of type_b.
void __next_mem_range(u64 *idx, int nid, struct memblock_type *type_a,
                      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
                      int *out_nid)
{
    u32 idx_a = (u32)*idx, idx_b = (u32)(*idx >> 32);
    if (nid == MAX_NUMNODES) {
        WARN_ONCE(1, "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n");
        nid = NUMA_NO_NODE;
    }
    for (; idx_a < type_a->cnt; idx_a++) {
        struct memblock_region *m = &type_a->regions[idx_a];
        phys_addr_t m_start = m->base, m_end = m->base + m->size;
        if (!m->size)
            continue;
        if (nid != NUMA_NO_NODE && nid != m->nid)
            continue;
        if (!type_b) {
            if (out_start)
                *out_start = m_start;
            if (out_end)
                *out_end = m_end;
            if (out_nid)
                *out_nid = m->nid;
            idx_a++;
            *idx = (u32)idx_a | (u64)idx_b << 32;
            return;
        }
        for (; idx_b < type_b->cnt + 1; idx_b++) {
            phys_addr_t r_start = idx_b ? type_b->regions[idx_b - 1].base +
                                              type_b->regions[idx_b - 1].size
                                        : 0;
            phys_addr_t r_end =
                idx_b < type_b->cnt ? type_b->regions[idx_b].base : (phys_addr_t)0xffffffffu;
            if (r_start >= m_end)
                break;
            if (m_start < r_end) {
                if (out_start)
                    *out_start = max(m_start, r_start);
                if (out_end)
                    *out_end = min(m_end, r_end);
                if (out_nid)
                    *out_nid = m->nid;
                if (m_end <= r_end)
                    idx_a++;
                else
                    idx_b++;
                *idx = (u32)idx_a | (u64)idx_b << 32;
                return;
            }
        }
    }
    *idx = ULLONG_MAX;
}

void __next_mem_range_rev(u64 *idx, int nid, struct memblock_type *type_a,
                          struct memblock_type *type_b, phys_addr_t *out_start,
                          phys_addr_t *out_end, int *out_nid)
{
    int idx_a = (int)(u32)*idx, idx_b = (int)(u32)(*idx >> 32);
    if (nid == MAX_NUMNODES) {
        WARN_ONCE(1, "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n");
        nid = NUMA_NO_NODE;
    }
    if (*idx == ULLONG_MAX) {
        idx_a = (int)type_a->cnt - 1;
        idx_b = type_b ? (int)type_b->cnt : 0;
    }
    for (; idx_a >= 0; idx_a--) {
        struct memblock_region *m = &type_a->regions[idx_a];
        phys_addr_t m_start = m->base, m_end = m->base + m->size;
        if (!m->size)
            continue;
        if (nid != NUMA_NO_NODE && nid != m->nid)
            continue;
        if (!type_b) {
            if (out_start)
                *out_start = m_start;
            if (out_end)
                *out_end = m_end;
            if (out_nid)
                *out_nid = m->nid;
            idx_a--;
            *idx = (u32)idx_a | (u64)(u32)idx_b << 32;
            return;
        }
        for (; idx_b >= 0; idx_b--) {
            phys_addr_t r_start = idx_b ? type_b->regions[idx_b - 1].base +
                                              type_b->regions[idx_b - 1].size
                                        : 0;
            phys_addr_t r_end =
                idx_b < (int)type_b->cnt ? type_b->regions[idx_b].base : (phys_addr_t)0xffffffffu;
            if (r_end <= m_start)
                break;
            if (m_end > r_start) {
                if (out_start)
                    *out_start = max(m_start, r_start);
                if (out_end)
                    *out_end = min(m_end, r_end);
                if (out_nid)
                    *out_nid = m->nid;
                if (m_start >= r_start)
                    idx_a--;
                else
                    idx_b--;
                *idx = (u32)idx_a | (u64)(u32)idx_b << 32;
                return;
            }
        }
    }
    *idx = ULLONG_MAX;
}

void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
                          unsigned long *out_end_pfn, int *out_nid)
{
    struct memblock_type *type = &memblock.memory;
    struct memblock_region *r;
    while (++*idx < (int)type->cnt) {
        r = &type->regions[*idx];
        if (PFN_UP(r->base) >= PFN_DOWN(r->base + r->size))
            continue;
        if (nid == MAX_NUMNODES || nid == r->nid)
            break;
    }
    if (*idx >= (int)type->cnt) {
        *idx = -1;
        return;
    }
    if (out_start_pfn)
        *out_start_pfn = PFN_UP(r->base);
    if (out_end_pfn)
        *out_end_pfn = PFN_DOWN(r->base + r->size);
    if (out_nid)
        *out_nid = r->nid;
}

phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                        phys_addr_t end, int nid)
{
    if (end == MEMBLOCK_ALLOC_ACCESSIBLE)
        end = memblock.current_limit;
    start = max(start, (phys_addr_t)PAGE_SIZE);  // the first page is never handed out
    end = max(start, end);
    u64 i;
    phys_addr_t this_start, this_end;
    for_each_free_mem_range_reverse(i, nid, &this_start, &this_end, nullptr)
    {
        this_start = clamp_t(phys_addr_t, this_start, start, end);
        this_end = clamp_t(phys_addr_t, this_end, start, end);
        if (this_end < size)
            continue;
        phys_addr_t cand = ALIGN_DOWN(this_end - size, align);
        if (cand >= this_start)
            return cand;
    }
    return 0;
}

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                   phys_addr_t align)
{
    return memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE);
}

phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                 phys_addr_t end)
{
    if (!align)
        align = 64;
    phys_addr_t found = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE);
    if (found && !memblock_reserve(found, size))
        return found;
    return 0;
}

int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn)
{
    struct memblock_type *type = &memblock.memory;
    int mid = memblock_search(type, PFN_PHYS(pfn));
    if (mid == -1)
        return -1;
    *start_pfn = PFN_DOWN(type->regions[mid].base);
    *end_pfn = PFN_DOWN(type->regions[mid].base + type->regions[mid].size);
    return type->regions[mid].nid;
}

bool memblock_is_memory(phys_addr_t addr) { return memblock_search(&memblock.memory, addr) != -1; }
bool memblock_is_reserved(phys_addr_t addr)
{
    return memblock_search(&memblock.reserved, addr) != -1;
}

bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
    int idx = memblock_search(&memblock.memory, base);
    phys_addr_t end = base + memblock_cap_size(base, &size);
    if (idx == -1)
        return false;
    return memblock.memory.regions[idx].base <= base &&
           memblock.memory.regions[idx].base + memblock.memory.regions[idx].size >= end;
}

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
    memblock_cap_size(base, &size);
    return memblock_overlaps_region(&memblock.reserved, base, size) >= 0;
}

phys_addr_t memblock_phys_mem_size(void) { return memblock.memory.total_size; }
phys_addr_t memblock_start_of_DRAM(void) { return memblock.memory.regions[0].base; }
phys_addr_t memblock_end_of_DRAM(void)
{
    int idx = (int)memblock.memory.cnt - 1;
    return memblock.memory.regions[idx].base + memblock.memory.regions[idx].size;
}
void memblock_set_current_limit(phys_addr_t limit) { memblock.current_limit = limit; }
phys_addr_t memblock_get_current_limit(void) { return memblock.current_limit; }
void memblock_allow_resize(void) { memblock_can_resize = 1; }

void memblock_enforce_memory_limit(phys_addr_t limit)
{
    if (!limit)
        return;
    phys_addr_t max_addr = (phys_addr_t)~0u;
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
        struct memblock_region *r = &memblock.memory.regions[i];
        if (limit <= r->size) {
            max_addr = r->base + limit;
            break;
        }
        limit -= r->size;
    }
    memblock_remove_range(&memblock.memory, max_addr, (phys_addr_t)~0u);
    memblock_remove_range(&memblock.reserved, max_addr, (phys_addr_t)~0u);
}

void memblock_trim_memory(phys_addr_t align)
{
    for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
        struct memblock_region *r = &memblock.memory.regions[i];
        phys_addr_t start = ALIGN(r->base, align);
        phys_addr_t end = ALIGN_DOWN(r->base + r->size, align);
        if (start >= end) {
            memblock_remove_region(&memblock.memory, i);
            i--;
            continue;
        }
        memblock.memory.total_size -= r->size - (end - start);
        r->base = start;
        r->size = end - start;
    }
}

void __memblock_dump_all(void)
{
    printk(KERN_INFO "MEMBLOCK configuration:\n");
    printk(KERN_INFO " memory size = %#llx reserved size = %#llx\n",
           (unsigned long long)memblock.memory.total_size,
           (unsigned long long)memblock.reserved.total_size);
    memblock_dump(&memblock.memory, "memory");
    memblock_dump(&memblock.reserved, "reserved");
}

static int early_memblock(char *p)
{
    if (p && strstr(p, "debug"))
        memblock_debug = 1;
    return 0;
}
}  // extern "C"

#ifndef VEXLO_HOST
#include <vexlo/init.h>
early_param("memblock", early_memblock);
#endif
