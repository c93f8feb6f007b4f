// The resource trees: children of a resource are kept sorted by start and
// never overlap.
#include <vexlo/errno.h>
#include <vexlo/ioport.h>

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
