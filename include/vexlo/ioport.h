/* Resources: ranges of I/O memory, interrupts or DMA channels, kept in a
 * tree under a root per kind. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

typedef u32 resource_size_t;

struct resource {
    resource_size_t start;
    resource_size_t end;
    const char *name;
    unsigned long flags;
    struct resource *parent, *sibling, *child;
};

#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_IO        0x00000100
#define IORESOURCE_MEM       0x00000200
#define IORESOURCE_REG       0x00000300
#define IORESOURCE_IRQ       0x00000400
#define IORESOURCE_DMA       0x00000800
#define IORESOURCE_BUS       0x00001000
#define IORESOURCE_PREFETCH  0x00002000
#define IORESOURCE_SIZEALIGN 0x00040000
#define IORESOURCE_STARTALIGN 0x00080000
#define IORESOURCE_MEM_64    0x00100000
#define IORESOURCE_WINDOW    0x00200000
#define IORESOURCE_MUXED     0x00400000
#define IORESOURCE_EXCLUSIVE 0x08000000
#define IORESOURCE_DISABLED  0x10000000
#define IORESOURCE_UNSET     0x20000000
#define IORESOURCE_BUSY      0x80000000

#include <vexlo/list.h>

/* An entry of a list of resources; res points at __res unless another
 * node was given. */
struct resource_entry {
    struct list_head node;
    struct resource *res;
    resource_size_t offset;
    struct resource __res;
};

struct device;
struct seq_operations;
struct file_operations;

__BEGIN_C
extern struct resource iomem_resource, ioport_resource;
extern int strict_iomem_checks;
extern const struct seq_operations resource_op;
extern const struct file_operations proc_ioports_operations, proc_iomem_operations;
struct resource *request_resource_conflict(struct resource *root, struct resource *new_res);
struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res);
void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res);
void release_child_resources(struct resource *r);
int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size,
                      resource_size_t min, resource_size_t max, resource_size_t align,
                      resource_size_t (*alignf)(void *, const struct resource *, resource_size_t,
                                                resource_size_t),
                      void *alignf_data);
int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size);
struct resource *lookup_resource(struct resource *root, resource_size_t start);
resource_size_t resource_alignment(struct resource *res);
int walk_iomem_res(const char *name, unsigned long flags, u64 start, u64 end, void *arg,
                   int (*func)(u64, u64, void *));
int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(u64, u64, void *));
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *));
int region_is_ram(resource_size_t start, unsigned long size);
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
int iomem_is_exclusive(u64 addr);
void reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end,
                               const char *name);
struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size);
void resource_list_free(struct list_head *head);
struct resource *__devm_request_region(struct device *dev, struct resource *parent,
                                       resource_size_t start, resource_size_t n, const char *name);
void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start,
                           resource_size_t n);
int devm_request_resource(struct device *dev, struct resource *root, struct resource *new_res);
void devm_release_resource(struct device *dev, struct resource *new_res);
int request_resource(struct resource *root, struct resource *new_res);
int insert_resource(struct resource *parent, struct resource *new_res);
int release_resource(struct resource *old);
struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
                                  const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);
__END_C

#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))
#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))

static inline resource_size_t resource_size(const struct resource *res)
{
    return res->end - res->start + 1;
}
