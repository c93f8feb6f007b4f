// The resource trees: children of a resource are kept sorted by start and
// never overlap.
#include <vexlo/errno.h>
#include <vexlo/ioport.h>
#include <vexlo/slab.h>

extern "C" {

struct resource ioport_resource = {.start = 0, .end = 0xffff, .name = "PCI IO", .flags = IORESOURCE_IO};
struct resource iomem_resource = {.start = 0, .end = 0xffffffff, .name = "PCI mem", .flags = IORESOURCE_MEM};

int request_resource(struct resource *root, struct resource *n)
{
    if (n->end < n->start || n->start < root->start || n->end > root->end)
        return -EBUSY;
    struct resource **p = &root->child;
    for (;;) {
        struct resource *tmp = *p;
        if (!tmp || tmp->start > n->end) {
            n->sibling = tmp;
            *p = n;
            n->parent = root;
            return 0;
        }
        p = &tmp->sibling;
        if (tmp->end < n->start)
            continue;
        return -EBUSY;
    }
}

// Inserts n under the deepest resource that contains it, adopting the
// children it fully covers.
int insert_resource(struct resource *parent, struct resource *n)
{
    for (;;) {
        struct resource *c = parent->child;
        struct resource *into = nullptr;
        for (; c; c = c->sibling) {
            if (c->start <= n->start && c->end >= n->end && !(c->start == n->start && c->end == n->end)) {
                into = c;
                break;
            }
        }
        if (!into)
            break;
        parent = into;
    }
    if (n->start < parent->start || n->end > parent->end)
        return -EBUSY;
    // Adopt covered children; a partial overlap is a conflict.
    struct resource **p = &parent->child, **ins = nullptr, *first = nullptr, **last = nullptr;
    for (struct resource *c; (c = *p); p = &c->sibling) {
        if (c->end < n->start)
            continue;
        if (c->start > n->end)
            break;
        if (c->start < n->start || c->end > n->end)
            return -EBUSY;
        if (!first) {
            first = c;
            ins = p;
        }
        last = &c->sibling;
    }
    if (!first)
        return request_resource(parent, n);
    n->child = first;
    n->sibling = *last;
    *last = nullptr;
    *ins = n;
    n->parent = parent;
    for (struct resource *c = first; c; c = c->sibling)
        c->parent = n;
    return 0;
}

}  // extern "C"

extern "C" {

// Unlinks a resource; its children move up to its parent in its place.
int release_resource(struct resource *old)
{
    struct resource *parent = old->parent;
    if (!parent)
        return -EINVAL;
    for (struct resource **p = &parent->child; *p; p = &(*p)->sibling) {
        if (*p != old)
            continue;
        struct resource *next = old->sibling;
        if (old->child) {
            struct resource *c = old->child;
            *p = c;
            for (;; c = c->sibling) {
                c->parent = parent;
                if (!c->sibling)
                    break;
            }
            c->sibling = next;
        } else {
            *p = next;
        }
        old->parent = old->sibling = old->child = nullptr;
        return 0;
    }
    return -EINVAL;
}

// A busy region inside the deepest resource that holds it.
struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
                                  const char *name, int flags)
{
    auto *res = static_cast<struct resource *>(kzalloc(sizeof(struct resource), GFP_KERNEL));
    if (!res)
        return nullptr;
    res->name = name;
    res->start = start;
    res->end = start + n - 1;
    res->flags = parent->flags | IORESOURCE_BUSY | flags;
    for (;;) {
        struct resource *into = nullptr;
        for (struct resource *c = parent->child; c; c = c->sibling)
            if (c->start <= res->start && c->end >= res->end && !(c->flags & IORESOURCE_BUSY))
                into = c;
        if (!into)
            break;
        parent = into;
    }
    if (request_resource(parent, res) == 0)
        return res;
    kfree(res);
    return nullptr;
}

void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
    resource_size_t end = start + n - 1;
    for (struct resource *p = parent->child; p;) {
        if (p->start == start && p->end == end && (p->flags & IORESOURCE_BUSY)) {
            release_resource(p);
            kfree(p);
            return;
        }
        if (p->start <= start && p->end >= end) {
            p = p->child;
            continue;
        }
        p = p->sibling;
    }
}

}  // extern "C"
