/* Virtually contiguous memory: page-granular ranges of the vmalloc window
 * (0xE0000000 to 0xFF1ED000), backed by single pages mapped through the
 * kernel page tables. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/list.h>
#include <vexlo/rbtree.h>
#include <vexlo/rcupdate.h>
#include <vexlo/types.h>

#define VMALLOC_START 0xe0000000UL
#define VMALLOC_END 0xff1ed000UL

/* vm_area flags */
#define VM_IOREMAP 0x00000001
#define VM_ALLOC 0x00000002
#define VM_MAP 0x00000004
#define VM_USERMAP 0x00000008
#define VM_VPAGES 0x00000010
#define VM_UNINITIALIZED 0x00000020
#define VM_NO_GUARD 0x00000040

/* vmap_area flags */
#define VM_LAZY_FREE 0x01
#define VM_LAZY_FREEING 0x02
#define VM_VM_AREA 0x04

struct page;

#ifndef PAGE_KERNEL
/* Kernel data: present, readable, writable, accessed, modified, global,
 * valid, dirty, cacheable. */
#define PAGE_KERNEL 0x3ffu
#endif

struct vm_struct {
    struct vm_struct *next;
    void *addr;
    unsigned long size; /* including the guard page */
    unsigned long flags;
    struct page **pages;
    unsigned int nr_pages;
    phys_addr_t phys_addr;
    const void *caller;
};
#define vm_area vm_struct

struct vmap_area {
    unsigned long va_start;
    unsigned long va_end;
    unsigned long flags;
    struct rb_node rb_node;     /* by address, in vmap_area_root */
    struct list_head list;      /* by address, in vmap_area_list */
    struct list_head purge_list;
    struct vm_struct *vm;
    struct rcu_head rcu_head;
};

__BEGIN_C
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_exec(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_user(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *__vmalloc(unsigned long size, gfp_t gfp_mask, u32 prot);
void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
                           unsigned long end, gfp_t gfp_mask, u32 prot, unsigned long vm_flags,
                           int node, const void *caller);
void vfree(const void *addr);
void *vmap(struct page **pages, unsigned int count, unsigned long flags, u32 prot);
void vunmap(const void *addr);
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
                                unsigned long end);
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                                       unsigned long end, const void *caller);
struct vm_struct *find_vm_area(const void *addr);
struct vm_struct *remove_vm_area(const void *addr);
void free_vm_area(struct vm_struct *area);
int map_vm_area(struct vm_struct *area, u32 prot, struct page **pages);
int map_kernel_range_noflush(unsigned long addr, unsigned long size, u32 prot,
                             struct page **pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
void set_iounmap_nonlazy(void);
void vm_unmap_aliases(void);
void *vm_map_ram(struct page **pages, unsigned int count, int node, u32 prot);
void vm_unmap_ram(const void *mem, unsigned int count);
void vmalloc_sync_all(void);
void vm_area_register_early(struct vm_struct *vm, size_t align);
void vm_area_add_early(struct vm_struct *vm);
bool is_vmalloc_or_module_addr(const void *x);
void vmalloc_init(void);
long vread(char *buf, char *addr, unsigned long count);
long vwrite(char *buf, char *addr, unsigned long count);
/* Reserves an I/O range with its page tables in place; each leaf entry's
 * address (a 32-bit page-table word) goes to ptes[] in order when given. */
struct vm_struct *alloc_vm_area(size_t size, u32 **ptes);
__END_C

/* The window's summary for the memory statistics. */
struct vmalloc_info {
    unsigned long used;
    unsigned long largest_chunk;
};
__BEGIN_C
void get_vmalloc_info(struct vmalloc_info *vmi);
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms,
                                     size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);
__END_C

static inline bool is_vmalloc_addr(const void *x)
{
    unsigned long addr = (unsigned long)x;
    return addr >= VMALLOC_START && addr < VMALLOC_END;
}
