/* Swap areas, their records and the page-table form of a swap entry. */
#pragma once

#include <vexlo/swap.h>
#include <vexlo/mm_area.h>
#include <vexlo/list.h>
#include <vexlo/plist.h>
#include <vexlo/spinlock.h>
#include <vexlo/fs.h>
#include <vexlo/workqueue.h>

/* A swap entry in a page table: present clear, the area's type in bits
 * 8-12 and the slot offset in bits 13-31 (so at most 0x80000 slots). */
#define SWP_PTE_TYPE_SHIFT 8
#define SWP_PTE_OFFSET_SHIFT 13
#define SWP_PTE_MAX_OFFSET 0x7FFFFUL
static inline pte_t swp_entry_to_pte(struct swap_entry e)
{
    return __pte((u32)((swp_type(e) << SWP_PTE_TYPE_SHIFT) | (swp_offset(e) << SWP_PTE_OFFSET_SHIFT)));
}
static inline struct swap_entry pte_to_swp_entry(pte_t p)
{
    return swp_entry((pte_val(p) >> SWP_PTE_TYPE_SHIFT) & 0x1f, pte_val(p) >> SWP_PTE_OFFSET_SHIFT);
}
static inline bool is_swap_pte(pte_t p) { return !pte_none(p) && !pte_present(p); }

/* Count bytes of the swap map. */
#define SWAP_MAP_MAX 0x3e
#define SWAP_MAP_BAD 0x3f
#define SWAP_HAS_CACHE 0x40
#define COUNT_CONTINUED 0x80
#define SWAP_MAP_SHMEM 0xbf

/* Area flags. */
#define SWP_USED 0x001
#define SWP_WRITEOK 0x002
#define SWP_DISCARDABLE 0x004
#define SWP_SOLIDSTATE 0x010
#define SWP_CONTINUED 0x020
#define SWP_BLKDEV 0x040
#define SWP_FILE 0x080
#define SWP_AREA_DISCARD 0x100
#define SWP_PAGE_DISCARD 0x200
#define SWP_SCANNING 0x400

/* Flags of swapon. */
#define SWAP_FLAG_PRIO_MASK 0x7fff
#define SWAP_FLAG_PREFER 0x8000
#define SWAP_FLAG_DISCARD 0x10000
#define SWAP_FLAG_DISCARD_ONCE 0x20000
#define SWAP_FLAG_DISCARD_PAGES 0x40000
#define SWAP_FLAGS_VALID 0x7ffff

#define SWAPFILE_CLUSTER 256
#define MAX_SWAP_BADPAGES 637

/* A run of slots stored in consecutive device pages. */
struct swap_extent {
    struct list_head link;
    u32 start_page;
    u32 nr_pages;
    u64 start_block;
};

/* Slot clusters of a solid-state area: the word's low 24 bits are a count
 * of slots in use, or the next cluster while the cluster is on a list. */
#define SWAPFILE_CLUSTER 256
#define CLUSTER_FLAG_FREE 1      /* on the free list */
#define CLUSTER_FLAG_NEXT_NULL 2 /* an empty list's head or tail */

/* The cluster a processor allocates from, and its next slot to try. */
struct percpu_cluster {
    u32 index;
    unsigned int next;
};

struct block_device;
struct file;

/* One swap area. The map, bounds and counters are under `lock`. */
struct swap_info_struct {
    unsigned long flags;
    short prio;
    struct plist_node list;       /* in swap_active_head */
    struct plist_node avail_list; /* in swap_avail_head */
    signed char type;
    unsigned int max;
    unsigned char *swap_map;
    unsigned int lowest_bit;
    unsigned int highest_bit;
    unsigned int pages;
    unsigned int inuse_pages;
    unsigned int cluster_next;
    unsigned int cluster_nr;
    struct swap_extent *curr_extent;
    struct swap_extent first_swap_extent;
    struct block_device *bdev;
    struct file *swap_file;
    unsigned int old_block_size;
    unsigned long *frontswap_map;
    atomic_t frontswap_pages;
    spinlock_t lock;
    u32 *cluster_info; /* solid-state areas only */
    u32 free_head, free_tail;
    u32 discard_head, discard_tail;
    struct percpu_cluster *percpu_cluster;
    struct work_struct discard_work;
};

__BEGIN_C
extern struct swap_info_struct *swap_info[MAX_SWAPFILES];
extern unsigned int nr_swapfiles;
extern spinlock_t swap_lock;                 /* swap_info, the active list */
extern struct plist_head swap_active_head;  /* writable areas by priority */
extern spinlock_t mmlist_lock;
struct swap_info_struct *page_swap_info(struct page *page);
sector_t map_swap_page(struct page *page, struct block_device **bdev);
int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages,
                    sector_t start_block);
int try_to_unuse(unsigned int type, bool frontswap, unsigned long pages_to_unuse);
struct address_space *__page_file_mapping(struct page *page);
unsigned long __page_file_index(struct page *page);
long sys_swapon(const char *specialfile, int swap_flags);
long sys_swapoff(const char *specialfile);
int swap_entry_count(struct swap_entry entry);
void free_swap_count_continuations(struct swap_info_struct *si);
int generic_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, sector_t *span);
__END_C
