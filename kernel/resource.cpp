// The resource trees of I/O ports and I/O memory: the children of a node are
// sorted by start, never overlap, and lie within the node.
#include <asm/page.h>
#include <vexlo/bug.h>
#include <vexlo/device.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/ioport.h>
#include <vexlo/kstrtox.h>
#include <vexlo/list.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>
#include <vexlo/wait.h>

extern "C" {

struct resource ioport_resource = {.start = 0, .end = 0xffff, .name = "PCI IO", .flags = IORESOURCE_IO};
struct resource iomem_resource = {.start = 0, .end = 0xffffffff, .name = "PCI mem", .flags = IORESOURCE_MEM};

// Guards both trees.
DEFINE_RWLOCK(resource_lock);
int strict_iomem_checks;

}  // extern "C"

namespace {

// Muxed regions wait here for their holder to let go.
DECLARE_WAIT_QUEUE_HEAD(muxed_resource_wait);

struct resource *alloc_resource(gfp_t flags)
{
    return static_cast<struct resource *>(kzalloc(sizeof(struct resource), flags));
}

void free_resource(struct resource *res) { kfree(res); }

// The depth-first successor of p in its tree.
struct resource *next_resource(struct resource *p, bool sibling_only)
{
    if (sibling_only)
        return p->sibling;
    if (p->child)
        return p->child;
    while (!p->sibling && p->parent)
        p = p->parent;
    return p->sibling;
}

// Places n directly under root; returns the node in the way, if any.
struct resource *__request_resource(struct resource *root, struct resource *n)
{
    resource_size_t start = n->start, end = n->end;
    if (end < start || start < root->start || end > root->end)
        return root;
    struct resource **p = &root->child;
    for (;;) {
        struct resource *tmp = *p;
        if (!tmp || tmp->start > end) {
            n->sibling = tmp;
            *p = n;
            n->parent = root;
            return nullptr;
        }
        p = &tmp->sibling;
        if (tmp->end < start)
            continue;
        return tmp;
    }
}

int __release_resource(struct resource *old)
{
    for (struct resource **p = &old->parent->child; *p; p = &(*p)->sibling) {
        if (*p == old) {
            *p = old->sibling;
            old->parent = nullptr;
            return 0;
        }
    }
    return -EINVAL;
}

// Inserts n as deep as it fits, adopting the siblings it covers.
struct resource *__insert_resource(struct resource *parent, struct resource *n)
{
    struct resource *first, *next;
    for (;; parent = first) {
        first = __request_resource(parent, n);
        if (!first)
            return first;
        if (first == parent)
            return first;
        if (WARN_ON(first == n))  // already in the tree
            return first;
        if (first->start > n->start || first->end < n->end)
            break;
        if (first->start == n->start && first->end == n->end)
            break;
    }
    for (next = first;; next = next->sibling) {
        // A partial overlap cannot be resolved.
        if (next->start < n->start || next->end > n->end)
            return next;
        if (!next->sibling)
            break;
        if (next->sibling->start > n->end)
            break;
    }
    n->parent = parent;
    n->sibling = next->sibling;
    n->child = first;
    next->sibling = nullptr;
    for (next = first; next; next = next->sibling)
        next->parent = n;
    if (parent->child == first) {
        parent->child = n;
    } else {
        next = parent->child;
        while (next->sibling != first)
            next = next->sibling;
        next->sibling = n;
    }
    return nullptr;
}

void __release_child_resources(struct resource *r)
{
    struct resource *p = r->child;
    r->child = nullptr;
    while (p) {
        struct resource *tmp = p;
        p = p->sibling;
        tmp->parent = nullptr;
        tmp->sibling = nullptr;
        __release_child_resources(tmp);
        printk(KERN_DEBUG "release child resource %pR\n", tmp);
        resource_size_t size = resource_size(tmp);
        tmp->start = 0;
        tmp->end = size - 1;
    }
}

}  // namespace

extern "C" {

struct resource *request_resource_conflict(struct resource *root, struct resource *n)
{
    write_lock(&resource_lock);
    struct resource *conflict = __request_resource(root, n);
    write_unlock(&resource_lock);
    return conflict;
}

int request_resource(struct resource *root, struct resource *n)
{
    return request_resource_conflict(root, n) ? -EBUSY : 0;
}

// Unlinks a node; its children stay with it.
int release_resource(struct resource *old)
{
    if (!old->parent)
        return -EINVAL;
    write_lock(&resource_lock);
    int retval = __release_resource(old);
    write_unlock(&resource_lock);
    return retval;
}

void release_child_resources(struct resource *r)
{
    write_lock(&resource_lock);
    __release_child_resources(r);
    write_unlock(&resource_lock);
}

struct resource *insert_resource_conflict(struct resource *parent, struct resource *n)
{
    write_lock(&resource_lock);
    struct resource *conflict = __insert_resource(parent, n);
    write_unlock(&resource_lock);
    return conflict;
}

int insert_resource(struct resource *parent, struct resource *n)
{
    return insert_resource_conflict(parent, n) ? -EBUSY : 0;
}

void insert_resource_expand_to_fit(struct resource *root, struct resource *n)
{
    if (n->parent)
        return;
    write_lock(&resource_lock);
    for (;;) {
        struct resource *conflict = __insert_resource(root, n);
        if (!conflict || conflict == root)
            break;
        if (conflict->start < n->start)
            n->start = conflict->start;
        if (conflict->end > n->end)
            n->end = conflict->end;
        printk(KERN_WARNING "Expanded resource %s due to conflict with %s\n", n->name, conflict->name);
    }
    write_unlock(&resource_lock);
}

struct resource *lookup_resource(struct resource *root, resource_size_t start)
{
    struct resource *res;
    read_lock(&resource_lock);
    for (res = root->child; res; res = res->sibling)
        if (res->start == start)
            break;
    read_unlock(&resource_lock);
    return res;
}

resource_size_t resource_alignment(struct resource *res)
{
    switch (res->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
    case IORESOURCE_SIZEALIGN:
        return resource_size(res);
    case IORESOURCE_STARTALIGN:
        return res->start;
    default:
        return 0;
    }
}

int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size)
{
    resource_size_t end = start + size - 1;
    int result = -EBUSY;
    write_lock(&resource_lock);
    struct resource *parent = res->parent;
    if (parent) {
        if (start < parent->start || end > parent->end)
            goto out;
        if (res->sibling && res->sibling->start <= end)
            goto out;
        struct resource *tmp = parent->child;
        if (tmp != res) {
            while (tmp->sibling != res)
                tmp = tmp->sibling;
            if (start <= tmp->end)
                goto out;
        }
    }
    for (struct resource *tmp = res->child; tmp; tmp = tmp->sibling)
        if (tmp->start < start || tmp->end > end)
            goto out;
    res->start = start;
    res->end = end;
    result = 0;
out:
    write_unlock(&resource_lock);
    return result;
}

}  // extern "C"

// ---- Free-range allocation ----

namespace {

struct resource_constraint {
    resource_size_t min, max, align;
    resource_size_t (*alignf)(void *, const struct resource *, resource_size_t, resource_size_t);
    void *alignf_data;
};

resource_size_t simple_align_resource(void *, const struct resource *avail, resource_size_t, resource_size_t)
{
    return avail->start;
}

void resource_clip(struct resource *res, resource_size_t min, resource_size_t max)
{
    if (res->start < min)
        res->start = min;
    if (res->end > max)
        res->end = max;
}

int __find_resource(struct resource *root, struct resource *old, struct resource *n, resource_size_t size,
                    const resource_constraint &c)
{
    struct resource *this_ = root->child;
    struct resource tmp = *n, avail, alloc;

    tmp.start = root->start;
    // Skip past a child sitting right at the root's start.
    if (this_ && this_->start == root->start) {
        tmp.start = (this_ == old) ? old->start : this_->end + 1;
        this_ = this_->sibling;
    }
    for (;;) {
        if (this_)
            tmp.end = (this_ == old) ? this_->end : this_->start - 1;
        else
            tmp.end = root->end;
        if (tmp.end < tmp.start)
            goto next;
        resource_clip(&tmp, c.min, c.max);
        avail.start = c.align ? (tmp.start + c.align - 1) & ~(c.align - 1) : tmp.start;
        avail.end = tmp.end;
        avail.flags = n->flags & ~IORESOURCE_UNSET;
        if (avail.start >= tmp.start) {
            alloc.flags = avail.flags;
            alloc.start = c.alignf(c.alignf_data, &avail, size, c.align);
            alloc.end = alloc.start + size - 1;
            if (alloc.start <= alloc.end && alloc.start >= avail.start && alloc.end <= avail.end &&
                ((alloc.flags ^ avail.flags) & IORESOURCE_TYPE_BITS) == 0 &&
                !((alloc.flags | avail.flags) & IORESOURCE_UNSET)) {
                n->start = alloc.start;
                n->end = alloc.end;
                return 0;
            }
        }
    next:
        if (!this_ || this_->end == root->end)
            break;
        if (this_ != old)
            tmp.start = this_->end + 1;
        this_ = this_->sibling;
    }
    return -EBUSY;
}

int reallocate_resource(struct resource *root, struct resource *old, resource_size_t newsize,
                        const resource_constraint &c)
{
    struct resource n = *old;
    int err;
    write_lock(&resource_lock);
    if ((err = __find_resource(root, old, &n, newsize, c)))
        goto out;
    if (n.start <= old->start && n.end >= old->end) {
        old->start = n.start;
        old->end = n.end;
        goto out;
    }
    if (old->child) {
        err = -EBUSY;
        goto out;
    }
    if (old->start <= n.start && old->end >= n.end) {
        old->start = n.start;
        old->end = n.end;
    } else {
        __release_resource(old);
        *old = n;
        BUG_ON(__request_resource(root, old));
    }
out:
    write_unlock(&resource_lock);
    return err;
}

}  // namespace

extern "C" int allocate_resource(struct resource *root, struct resource *n, resource_size_t size,
                                 resource_size_t min, resource_size_t max, resource_size_t align,
                                 resource_size_t (*alignf)(void *, const struct resource *, resource_size_t,
                                                           resource_size_t),
                                 void *alignf_data)
{
    resource_constraint c = {min, max, align, alignf ? alignf : simple_align_resource, alignf_data};
    if (n->parent)
        return reallocate_resource(root, n, size, c);
    write_lock(&resource_lock);
    int err = __find_resource(root, nullptr, n, size, c);
    if (err >= 0 && __request_resource(root, n))
        err = -EBUSY;
    write_unlock(&resource_lock);
    return err;
}

// ---- Regions claimed by drivers ----

extern "C" {

struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
                                  const char *name, int flags)
{
    struct resource *res = alloc_resource(GFP_KERNEL);
    if (!res)
        return nullptr;
    res->name = name;
    res->start = start;
    res->end = start + n - 1;

    write_lock(&resource_lock);
    for (;;) {
        res->flags = (parent->flags & IORESOURCE_TYPE_BITS) | IORESOURCE_BUSY | (u32)flags;
        struct resource *conflict = __request_resource(parent, res);
        if (!conflict)
            break;
        if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
            parent = conflict;
            continue;
        }
        if (conflict->flags & flags & IORESOURCE_MUXED) {
            DECLARE_WAITQUEUE(wait, current);
            add_wait_queue(&muxed_resource_wait, &wait);
            write_unlock(&resource_lock);
            __set_current_state(TASK_UNINTERRUPTIBLE);
            schedule();
            remove_wait_queue(&muxed_resource_wait, &wait);
            write_lock(&resource_lock);
            continue;
        }
        free_resource(res);
        res = nullptr;
        break;
    }
    write_unlock(&resource_lock);
    return res;
}

void __release_region(struct resource *parent, resource_size_t start, resource_size_t n)
{
    resource_size_t end = start + n - 1;
    write_lock(&resource_lock);
    struct resource **p = &parent->child;
    for (;;) {
        struct resource *res = *p;
        if (!res)
            break;
        if (res->start <= start && res->end >= end) {
            if (!(res->flags & IORESOURCE_BUSY)) {
                p = &res->child;
                continue;
            }
            if (res->start != start || res->end != end)
                break;
            *p = res->sibling;
            write_unlock(&resource_lock);
            if (res->flags & IORESOURCE_MUXED)
                wake_up(&muxed_resource_wait);
            free_resource(res);
            return;
        }
        p = &res->sibling;
    }
    write_unlock(&resource_lock);
    printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n", (unsigned long long)start,
           (unsigned long long)end);
}

}  // extern "C"

// ---- Device-managed claims ----

namespace {

struct region_devres {
    struct resource *parent;
    resource_size_t start, n;
};

void devm_region_release(struct device *, void *res)
{
    auto *this_ = static_cast<region_devres *>(res);
    __release_region(this_->parent, this_->start, this_->n);
}

int devm_region_match(struct device *, void *res, void *match_data)
{
    auto *this_ = static_cast<region_devres *>(res), *match = static_cast<region_devres *>(match_data);
    return this_->parent == match->parent && this_->start == match->start && this_->n == match->n;
}

void devm_resource_release(struct device *, void *ptr) { release_resource(*static_cast<struct resource **>(ptr)); }

int devm_resource_match(struct device *, void *res, void *data)
{
    return *static_cast<struct resource **>(res) == data;
}

}  // namespace

extern "C" {

struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
                                       resource_size_t n, const char *name)
{
    auto *dr = static_cast<region_devres *>(devres_alloc(devm_region_release, sizeof(region_devres), GFP_KERNEL));
    if (!dr)
        return nullptr;
    dr->parent = parent;
    dr->start = start;
    dr->n = n;
    struct resource *res = __request_region(parent, start, n, name, 0);
    if (res)
        devres_add(dev, dr);
    else
        devres_free(dr);
    return res;
}

void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start, resource_size_t n)
{
    region_devres match = {parent, start, n};
    __release_region(parent, start, n);
    WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match));
}

int devm_request_resource(struct device *dev, struct resource *root, struct resource *n)
{
    auto **ptr = static_cast<struct resource **>(
        devres_alloc(devm_resource_release, sizeof(struct resource *), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    *ptr = n;
    struct resource *conflict = request_resource_conflict(root, n);
    if (conflict) {
        dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", n, conflict->name, conflict);
        devres_free(ptr);
        return -EBUSY;
    }
    devres_add(dev, ptr);
    return 0;
}

void devm_release_resource(struct device *dev, struct resource *n)
{
    WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, n));
}

}  // extern "C"

// ---- Walks and checks over the memory tree ----

namespace {

// The next node at or after [res->start, res->end] with exactly the given
// flags (and name), clipped to it. first_level_only keeps to the root's
// direct children.
int find_next_iomem_res(struct resource *res, const char *name, bool first_level_only)
{
    resource_size_t start = res->start, end = res->end;
    BUG_ON(start >= end);
    struct resource *p;
    read_lock(&resource_lock);
    for (p = iomem_resource.child; p; p = next_resource(p, first_level_only)) {
        if (p->flags != res->flags)
            continue;
        if (name && (!p->name || strcmp(p->name, name)))
            continue;
        if (p->start > end) {
            p = nullptr;
            break;
        }
        if (p->end >= start && p->start < end)
            break;
    }
    read_unlock(&resource_lock);
    if (!p)
        return -1;
    if (res->start < p->start)
        res->start = p->start;
    if (res->end > p->end)
        res->end = p->end;
    return 0;
}

}  // namespace

extern "C" {

int walk_iomem_res(const char *name, unsigned long flags, u64 start, u64 end, void *arg,
                   int (*func)(u64, u64, void *))
{
    struct resource res;
    res.start = start;
    res.end = end;
    res.flags = flags;
    u64 orig_end = res.end;
    int ret = -1;
    while (res.start < res.end && !find_next_iomem_res(&res, name, false)) {
        ret = func(res.start, res.end, arg);
        if (ret)
            break;
        if (res.end == 0xffffffffu)
            break;
        res.start = res.end + 1;
        res.end = orig_end;
    }
    return ret;
}

int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(u64, u64, void *))
{
    struct resource res;
    res.start = start;
    res.end = end;
    res.flags = IORESOURCE_MEM | IORESOURCE_BUSY;
    u64 orig_end = res.end;
    int ret = -1;
    while (res.start < res.end && !find_next_iomem_res(&res, "System RAM", true)) {
        ret = func(res.start, res.end, arg);
        if (ret)
            break;
        if (res.end == 0xffffffffu)
            break;
        res.start = res.end + 1;
        res.end = orig_end;
    }
    return ret;
}

int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *))
{
    struct resource res;
    u64 orig_end = ((u64)(start_pfn + nr_pages) << PAGE_SHIFT) - 1;
    res.start = (u64)start_pfn << PAGE_SHIFT;
    res.end = orig_end;
    res.flags = IORESOURCE_MEM | IORESOURCE_BUSY;
    int ret = -1;
    while (res.start < res.end && !find_next_iomem_res(&res, "System RAM", true)) {
        unsigned long pfn = (res.start + PAGE_SIZE - 1) >> PAGE_SHIFT;
        unsigned long end_pfn = ((u64)res.end + 1) >> PAGE_SHIFT;
        if (end_pfn > pfn)
            ret = func(pfn, end_pfn - pfn, arg);
        if (ret)
            break;
        if (res.end == 0xffffffffu)
            break;
        res.start = res.end + 1;
        res.end = orig_end;
    }
    return ret;
}

int region_is_ram(resource_size_t start, unsigned long size)
{
    resource_size_t end = start + size - 1;
    int ret = -1;
    read_lock(&resource_lock);
    for (struct resource *p = iomem_resource.child; p; p = p->sibling) {
        if (p->end < start)
            continue;
        if (p->start > end)
            break;
        if (p->start <= start && end <= p->end) {
            ret = (p->flags == (IORESOURCE_MEM | IORESOURCE_BUSY) && p->name && !strcmp(p->name, "System RAM"))
                      ? 1
                      : 0;
            break;
        }
    }
    read_unlock(&resource_lock);
    return ret;
}

int iomem_map_sanity_check(resource_size_t addr, unsigned long size)
{
    int err = 0;
    resource_size_t last = addr + size - 1;
    read_lock(&resource_lock);
    for (struct resource *p = iomem_resource.child; p; p = next_resource(p, false)) {
        if (p->start >= addr + size || p->end < addr)
            continue;
        // A node covering every page of the range is fine.
        if ((p->start >> PAGE_SHIFT) <= (addr >> PAGE_SHIFT) && (p->end >> PAGE_SHIFT) >= (last >> PAGE_SHIFT))
            continue;
        if (p->flags & IORESOURCE_BUSY)
            continue;
        printk(KERN_WARNING "resource sanity check: requesting [mem %#010llx-%#010llx], which spans more than %s %pR\n",
               (unsigned long long)addr, (unsigned long long)last, p->name, p);
        err = -1;
        break;
    }
    read_unlock(&resource_lock);
    return err;
}

int iomem_is_exclusive(u64 addr)
{
    if (!strict_iomem_checks)
        return 0;
    addr &= PAGE_MASK;
    u64 size = PAGE_SIZE;
    int err = 0;
    read_lock(&resource_lock);
    for (struct resource *p = iomem_resource.child; p; p = next_resource(p, false)) {
        if (p->start >= addr + size)
            break;
        if (p->end < addr)
            continue;
        if ((p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE)) {
            err = 1;
            break;
        }
    }
    read_unlock(&resource_lock);
    return err;
}

struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size)
{
    auto *entry = static_cast<struct resource_entry *>(kzalloc(sizeof(struct resource_entry) + extra_size, GFP_KERNEL));
    if (entry) {
        INIT_LIST_HEAD(&entry->node);
        entry->res = res ? res : &entry->__res;
    }
    return entry;
}

void resource_list_free(struct list_head *head)
{
    struct resource_entry *entry, *tmp;
    list_for_each_entry_safe(entry, tmp, head, node)
    {
        list_del(&entry->node);
        kfree(entry);
    }
}

}  // extern "C"

// ---- Boot-time claims ----

namespace {

// Claims [start, end] as busy nodes directly under root, skipping the parts
// existing children already cover.
void __reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end,
                                 const char *name)
{
    struct resource *res = alloc_resource(GFP_ATOMIC);
    if (!res)
        return;
    res->name = name;
    res->start = start;
    res->end = end;
    res->flags = IORESOURCE_BUSY;
    struct resource *conflict = __request_resource(root, res);
    if (!conflict)
        return;
    free_resource(res);
    if (conflict == root)
        return;
    if (conflict->start > start)
        __reserve_region_with_split(root, start, conflict->start - 1, name);
    if (conflict->end < end)
        __reserve_region_with_split(root, conflict->end + 1, end, name);
}

}  // namespace

extern "C" void reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end,
                                          const char *name)
{
    int abort = 0;
    write_lock(&resource_lock);
    if (root->start > start || root->end < end) {
        printk(KERN_ERR "resource: requested range [0x%llx-0x%llx] not in root %pr\n", (unsigned long long)start,
               (unsigned long long)end, root);
        if (start > root->end || end < root->start) {
            abort = 1;
        } else {
            if (end > root->end)
                end = root->end;
            if (start < root->start)
                start = root->start;
            printk(KERN_ERR "resource: fixing request to [0x%llx-0x%llx]\n", (unsigned long long)start,
                   (unsigned long long)end);
        }
        dump_stack();
    }
    if (!abort)
        __reserve_region_with_split(root, start, end, name);
    write_unlock(&resource_lock);
}

namespace {

constexpr int kMaxReserve = 4;
struct resource reserve[kMaxReserve];

// "reserve=start,count[,start,count...]": ranges no driver may claim.
int reserve_setup(char *str)
{
    static int reserved;
    for (;;) {
        unsigned int io_start, io_num;
        char *comma = strchr(str, ',');
        if (!comma)
            break;
        *comma = '\0';
        bool ok = kstrtouint(str, 0, &io_start) == 0;
        str = comma + 1;
        comma = strchr(str, ',');
        if (comma)
            *comma = '\0';
        if (!ok || kstrtouint(str, 0, &io_num) != 0 || reserved >= kMaxReserve)
            break;
        struct resource *res = reserve + reserved;
        res->name = "reserved";
        res->start = io_start;
        res->end = io_start + io_num - 1;
        res->flags = IORESOURCE_BUSY;
        struct resource *parent = io_start < 0x10000 ? &ioport_resource : &iomem_resource;
        res->flags |= parent->flags & IORESOURCE_TYPE_BITS;
        res->child = nullptr;
        if (request_resource(parent, res) == 0)
            reserved++;
        if (!comma)
            break;
        str = comma + 1;
    }
    return 1;
}

int strict_iomem(char *str)
{
    if (strstr(str, "relaxed"))
        strict_iomem_checks = 0;
    if (strstr(str, "strict"))
        strict_iomem_checks = 1;
    return 1;
}

}  // namespace

__setup("reserve=", reserve_setup);
__setup("iomem=", strict_iomem);

// ---- /proc/ioports and /proc/iomem ----

namespace {

constexpr int kMaxIoresourceLevel = 5;

void *r_next(struct seq_file *m, void *v, loff_t *pos)
{
    (*pos)++;
    return next_resource(static_cast<struct resource *>(v), false);
}

// The read lock is held from start to stop: writers wait for a whole read.
void *r_start(struct seq_file *m, loff_t *pos)
{
    auto *p = static_cast<struct resource *>(m->private_);
    read_lock(&resource_lock);
    for (loff_t l = 0, ll = *pos + 1; p && l < ll; l++)
        p = next_resource(p, false);
    // The root itself is never shown: position 0 is its first child.
    return p;
}

void r_stop(struct seq_file *m, void *v) { read_unlock(&resource_lock); }

int r_show(struct seq_file *m, void *v)
{
    auto *root = static_cast<struct resource *>(m->private_);
    auto *r = static_cast<struct resource *>(v);
    struct resource *p;
    int width = root->end < 0x10000 ? 4 : 8;
    int depth = 0;
    for (p = r->parent; p && p != root; p = p->parent)
        if (++depth > kMaxIoresourceLevel) {
            depth = kMaxIoresourceLevel;
            break;
        }
    seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, (unsigned long long)r->start, width,
               (unsigned long long)r->end, r->name ? r->name : "<BAD>");
    return 0;
}

}  // namespace

extern "C" {

const struct seq_operations resource_op = {.start = r_start, .stop = r_stop, .next = r_next, .show = r_show};

// The open operations of the two files: each reads one tree.
int ioports_open(struct inode *inode, struct file *file)
{
    int res = seq_open(file, &resource_op);
    if (!res)
        static_cast<struct seq_file *>(file->private_data)->private_ = &ioport_resource;
    return res;
}

int iomem_open(struct inode *inode, struct file *file)
{
    int res = seq_open(file, &resource_op);
    if (!res)
        static_cast<struct seq_file *>(file->private_data)->private_ = &iomem_resource;
    return res;
}

const struct file_operations proc_ioports_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = ioports_open, .release = seq_release};
const struct file_operations proc_iomem_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = iomem_open, .release = seq_release};

struct proc_dir_entry;
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                               const struct file_operations *proc_fops, void *data);

}  // extern "C"

namespace {

int ioresources_init(void)
{
    proc_create_data("ioports", 0, nullptr, &proc_ioports_operations, nullptr);
    proc_create_data("iomem", 0, nullptr, &proc_iomem_operations, nullptr);
    return 0;
}

}  // namespace

device_initcall(ioresources_init);
