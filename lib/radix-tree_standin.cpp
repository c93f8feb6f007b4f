// A least radix tree for the page cache: nodes of 64 slots, tags kept as
// per-node bitmaps and summarised in the parent and in the root's flag
// word; empty nodes are freed on delete, the height never shrinks.
#include <vexlo/errno.h>
#include <vexlo/radix-tree.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

struct radix_tree_node {
    unsigned int count;  // occupied slots
    void *slots[RADIX_TREE_MAP_SIZE];
    u64 tags[RADIX_TREE_MAX_TAGS];
};

namespace {

constexpr unsigned kShift = RADIX_TREE_MAP_SHIFT;
constexpr unsigned long kMask = RADIX_TREE_MAP_SIZE - 1;
constexpr unsigned kRootTagShift = 25;

unsigned long max_index(unsigned int height)
{
    unsigned bits = height * kShift;
    return bits >= 32 ? ~0UL : (1UL << bits) - 1;
}

radix_tree_node *node_alloc(radix_tree_root *root)
{
    return static_cast<radix_tree_node *>(
        kzalloc(sizeof(radix_tree_node), root->gfp_mask & GFP_BITS_MASK & ~(7u << kRootTagShift)));
}

bool root_tag(radix_tree_root *root, unsigned tag) { return root->gfp_mask & (1u << (kRootTagShift + tag)); }
void root_tag_set(radix_tree_root *root, unsigned tag) { root->gfp_mask |= 1u << (kRootTagShift + tag); }
void root_tag_clear(radix_tree_root *root, unsigned tag) { root->gfp_mask &= ~(1u << (kRootTagShift + tag)); }

// Walks to the slot of index, recording the path; NULL when not present.
struct walk {
    radix_tree_node *nodes[7];
    unsigned offs[7];
    int depth;
};

void **descend(radix_tree_root *root, unsigned long index, walk *w)
{
    w->depth = 0;
    if (!root->height || index > max_index(root->height))
        return nullptr;
    radix_tree_node *n = root->rnode;
    for (int level = root->height - 1; n; level--) {
        unsigned off = (index >> (level * kShift)) & kMask;
        w->nodes[w->depth] = n;
        w->offs[w->depth] = off;
        w->depth++;
        if (level == 0)
            return &n->slots[off];
        n = static_cast<radix_tree_node *>(n->slots[off]);
    }
    return nullptr;
}

bool node_any_tag(radix_tree_node *n, unsigned tag) { return n->tags[tag] != 0; }

unsigned int gang(radix_tree_root *root, void **results, unsigned long first, unsigned max, int tag)
{
    unsigned got = 0;
    if (!root->height || !max)
        return 0;
    unsigned long limit = max_index(root->height);
    unsigned long index = first;
    while (got < max && index <= limit) {
        radix_tree_node *n = root->rnode;
        int level = root->height - 1;
        bool advanced = false;
        while (n) {
            unsigned off = (index >> (level * kShift)) & kMask;
            // find the next used (tagged) slot at or after off
            unsigned o = off;
            for (; o < RADIX_TREE_MAP_SIZE; o++)
                if (n->slots[o] && (tag < 0 || ((n->tags[tag] >> o) & 1)))
                    break;
            if (o == RADIX_TREE_MAP_SIZE) {
                // nothing further under this node: move past it
                unsigned long below = max_index(level + 1);
                if (below == ~0UL)
                    return got;
                unsigned long next = (index | below) + 1;
                if (next == 0)
                    return got;
                index = next;
                advanced = true;
                break;
            }
            if (o != off)
                index = (index & ~max_index(level + 1)) | ((unsigned long)o << (level * kShift));
            if (level == 0) {
                results[got++] = n->slots[o];
                if (index == ~0UL)
                    return got;
                index++;
                advanced = true;
                break;
            }
            n = static_cast<radix_tree_node *>(n->slots[o]);
            level--;
        }
        if (!advanced)
            break;
    }
    return got;
}

}  // namespace

extern "C" {

void radix_tree_init(void) {}
int radix_tree_preload(gfp_t gfp_mask) { return 0; }
int radix_tree_maybe_preload(gfp_t gfp_mask) { return 0; }

int radix_tree_insert(struct radix_tree_root *root, unsigned long index, void *item)
{
    // Grow until the index fits.
    while (!root->height || index > max_index(root->height)) {
        if (!root->height) {
            root->rnode = nullptr;
            root->height = 1;
            if (index <= max_index(1))
                break;
            continue;
        }
        radix_tree_node *top = node_alloc(root);
        if (!top)
            return -ENOMEM;
        if (root->rnode) {
            top->slots[0] = root->rnode;
            top->count = 1;
            for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
                if (root_tag(root, t))
                    top->tags[t] |= 1;
        }
        root->rnode = top;
        root->height++;
    }
    radix_tree_node **link = &root->rnode;
    for (int level = root->height - 1;; level--) {
        if (!*link) {
            *link = node_alloc(root);
            if (!*link)
                return -ENOMEM;
        }
        radix_tree_node *n = *link;
        unsigned off = (index >> (level * kShift)) & kMask;
        if (level == 0) {
            if (n->slots[off])
                return -EEXIST;
            n->slots[off] = item;
            n->count++;
            return 0;
        }
        if (!n->slots[off])
            n->count++;
        link = reinterpret_cast<radix_tree_node **>(&n->slots[off]);
    }
}

void **radix_tree_lookup_slot(struct radix_tree_root *root, unsigned long index)
{
    walk w;
    void **slot = descend(root, index, &w);
    return slot && *slot ? slot : nullptr;
}

void *radix_tree_lookup(struct radix_tree_root *root, unsigned long index)
{
    void **slot = radix_tree_lookup_slot(root, index);
    return slot ? *slot : nullptr;
}

int radix_tree_tag_get(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
    walk w;
    void **slot = descend(root, index, &w);
    if (!slot || !*slot)
        return 0;
    return (w.nodes[w.depth - 1]->tags[tag] >> w.offs[w.depth - 1]) & 1;
}

void *radix_tree_tag_set(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
    walk w;
    void **slot = descend(root, index, &w);
    if (!slot || !*slot)
        return nullptr;
    for (int d = 0; d < w.depth; d++)
        w.nodes[d]->tags[tag] |= 1ull << w.offs[d];
    root_tag_set(root, tag);
    return *slot;
}

void *radix_tree_tag_clear(struct radix_tree_root *root, unsigned long index, unsigned int tag)
{
    walk w;
    void **slot = descend(root, index, &w);
    if (!slot || !*slot)
        return nullptr;
    for (int d = w.depth - 1; d >= 0; d--) {
        w.nodes[d]->tags[tag] &= ~(1ull << w.offs[d]);
        if (node_any_tag(w.nodes[d], tag))
            return *slot;
    }
    root_tag_clear(root, tag);
    return *slot;
}

int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag) { return root_tag(root, tag); }

void *radix_tree_delete_item(struct radix_tree_root *root, unsigned long index, void *item)
{
    walk w;
    void **slot = descend(root, index, &w);
    if (!slot || !*slot)
        return nullptr;
    void *old = *slot;
    if (item && old != item)
        return nullptr;
    for (unsigned t = 0; t < RADIX_TREE_MAX_TAGS; t++)
        radix_tree_tag_clear(root, index, t);
    *slot = nullptr;
    for (int d = w.depth - 1; d >= 0; d--) {
        radix_tree_node *n = w.nodes[d];
        if (--n->count)
            break;
        kfree(n);
        if (d == 0)
            root->rnode = nullptr;
        else
            w.nodes[d - 1]->slots[w.offs[d - 1]] = nullptr;
    }
    return old;
}

void *radix_tree_delete(struct radix_tree_root *root, unsigned long index)
{
    return radix_tree_delete_item(root, index, nullptr);
}

unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results,
                                    unsigned long first_index, unsigned int max_items)
{
    return gang(root, results, first_index, max_items, -1);
}

unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results,
                                        unsigned long first_index, unsigned int max_items,
                                        unsigned int tag)
{
    if (!root_tag(root, tag))
        return 0;
    return gang(root, results, first_index, max_items, (int)tag);
}

}  // extern "C"
