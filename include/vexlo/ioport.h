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
#define IORESOURCE_MEM_64    0x00100000
#define IORESOURCE_WINDOW    0x00200000
#define IORESOURCE_DISABLED  0x10000000
#define IORESOURCE_UNSET     0x20000000
#define IORESOURCE_BUSY      0x80000000

__BEGIN_C
extern struct resource iomem_resource, ioport_resource;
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
