// Radix tree: node allocation with the per-processor preload pool, growth,
// path creation, lookups, tags with their summaries, chunk iteration, gang
// lookups, deletion with shrinking.
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/kernel.h>
#include <vexlo/notifier.h>
#include <vexlo/percpu.h>
#include <vexlo/preempt.h>
#include <vexlo/radix-tree.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

constexpr gfp_t root_gfp_bits = GFP_BITS_MASK;
constexpr unsigned long cpu_dead = 0x7, cpu_dead_frozen = 0x17;

struct radix_tree_preload {
    int nr;
    struct radix_tree_node *nodes[RADIX_TREE_PRELOAD_SIZE];
};

struct kmem_cache *radix_tree_node_cachep;

inline void *ptr_to_indirect(void *ptr) { return (void *)((unsigned long)ptr | RADIX_TREE_INDIRECT_PTR); }
inline struct radix_tree_node *indirect_to_ptr(void *ptr)
{
    return (struct radix_tree_node *)((unsigned long)ptr & ~RADIX_TREE_INDIRECT_PTR);
}

inline unsigned int node_height(const struct radix_tree_node *node)
{
    return node->path & RADIX_TREE_HEIGHT_MASK;
}

inline gfp_t root_gfp_mask(const struct radix_tree_root *root) { return root->gfp_mask & root_gfp_bits; }

inline void tag_set(struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    node->tags[tag][offset / 32] |= 1u << (offset % 32);
}
inline void tag_clear(struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    node->tags[tag][offset / 32] &= ~(1u << (offset % 32));
}
inline bool tag_get(const struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    return (READ_ONCE(node->tags[tag][offset / 32]) >> (offset % 32)) & 1u;
}
inline bool any_tag_set(const struct radix_tree_node *node, unsigned int tag)
{
    return (node->tags[tag][0] | node->tags[tag][1]) != 0;
}

inline void root_tag_set(struct radix_tree_root *root, unsigned int tag)
{
    root->gfp_mask |= 1u << (RADIX_TREE_ROOT_TAG_SHIFT + tag);
}
inline void root_tag_clear(struct radix_tree_root *root, unsigned int tag)
{
    root->gfp_mask &= ~(1u << (RADIX_TREE_ROOT_TAG_SHIFT + tag));
}
inline void root_tag_clear_all(struct radix_tree_root *root) { root->gfp_mask &= root_gfp_bits; }
inline bool root_tag_get(const struct radix_tree_root *root, unsigned int tag)
{
    return (root->gfp_mask >> (RADIX_TREE_ROOT_TAG_SHIFT + tag)) & 1u;
}

// The first set tag bit at or after offset, or the slot count.
unsigned int next_tag_bit(const struct radix_tree_node *node, unsigned int tag, unsigned int offset)
{
    while (offset < RADIX_TREE_MAP_SIZE) {
        u32 word = READ_ONCE(node->tags[tag][offset / 32]) >> (offset % 32);
        if (word)
            return offset + (unsigned int)__builtin_ctz(word);
        offset = (offset | 31) + 1;
    }
    return RADIX_TREE_MAP_SIZE;
}

inline radix_index_t maxindex(unsigned int height) { return height_to_maxindex[height]; }

}  // namespace

DEFINE_PER_CPU(struct radix_tree_preload, radix_tree_preloads);

namespace {

struct radix_tree_node *radix_tree_node_alloc(struct radix_tree_root *root)
{
    struct radix_tree_node *ret = nullptr;
    gfp_t gfp_mask = root_gfp_mask(root);

    // A tree whose user holds a spinlock draws on the pool it filled before.
    if (!(gfp_mask & GFP_CAN_SLEEP) && !in_interrupt()) {
        struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
        if (rtp->nr) {
            ret = rtp->nodes[rtp->nr - 1];
            rtp->nodes[rtp->nr - 1] = nullptr;
            rtp->nr--;
        }
    }
    if (!ret)
        ret = (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);
    BUG_ON(radix_tree_is_indirect_ptr(ret));
    return ret;
}

void radix_tree_node_free(struct radix_tree_node *node)
{
    call_rcu_sched(&node->rcu_head, radix_tree_node_rcu_free);
}

// Raises the tree until index fits.
int radix_tree_extend(struct radix_tree_root *root, radix_index_t index)
{
    unsigned int height = root->height + 1;
    while (index > maxindex(height))
        height++;

    if (root->rnode == nullptr) {
        root->height = height;
        return 0;
    }
    do {
        struct radix_tree_node *node = radix_tree_node_alloc(root);
        if (!node)
            return -ENOMEM;
        for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
            if (root_tag_get(root, tag))
                tag_set(node, tag, 0);

        unsigned int newheight = root->height + 1;
        BUG_ON(newheight & ~RADIX_TREE_HEIGHT_MASK);
        node->path = newheight;
        node->count = 1;
        node->parent = nullptr;
        void *slot = root->rnode;
        if (newheight > 1) {
            slot = indirect_to_ptr(slot);
            ((struct radix_tree_node *)slot)->parent = node;
        }
        node->slots[0] = slot;
        rcu_assign_pointer(root->rnode, ptr_to_indirect(node));
        root->height = newheight;
    } while (height > root->height);
    return 0;
}

}  // namespace

extern "C" {

radix_index_t height_to_maxindex[RADIX_TREE_MAX_PATH + 1];

void radix_tree_node_rcu_free(struct rcu_head *head)
{
    struct radix_tree_node *node = container_of(head, struct radix_tree_node, rcu_head);
    // Shrinking and deletion can leave only these non-zero; cached nodes
    // must come back empty.
    for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
        tag_clear(node, tag, 0);
    node->slots[0] = nullptr;
    node->count = 0;
    kmem_cache_free(radix_tree_node_cachep, node);
}

void radix_tree_node_ctor(void *arg)
{
    struct radix_tree_node *node = (struct radix_tree_node *)arg;
    memset(node, 0, sizeof(*node));
    INIT_LIST_HEAD(&node->private_list);
}

int __radix_tree_preload(gfp_t gfp_mask)
{
    struct radix_tree_preload *rtp = this_cpu_ptr(&radix_tree_preloads);
    while (rtp->nr < (int)ARRAY_SIZE(rtp->nodes)) {
        struct radix_tree_node *node =
            (struct radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp_mask);
        if (node == nullptr)
            return -ENOMEM;
        // The allocation may have slept and woken on another processor.
        rtp = this_cpu_ptr(&radix_tree_preloads);
        if (rtp->nr < (int)ARRAY_SIZE(rtp->nodes))
            rtp->nodes[rtp->nr++] = node;
        else
            kmem_cache_free(radix_tree_node_cachep, node);
    }
    return 0;
}

int radix_tree_preload(gfp_t gfp_mask)
{
    WARN_ON_ONCE(!(gfp_mask & GFP_CAN_SLEEP));
    return __radix_tree_preload(gfp_mask);
}

int radix_tree_maybe_preload(gfp_t gfp_mask)
{
    if (gfp_mask & GFP_CAN_SLEEP)
        return __radix_tree_preload(gfp_mask);
    return 0;
}

int __radix_tree_create(struct radix_tree_root *root, radix_index_t index,
                        struct radix_tree_node **nodep, void ***slotp)
{
    if (index > maxindex(root->height)) {
        int error = radix_tree_extend(root, index);
        if (error)
            return error;
    }

    struct radix_tree_node *node = nullptr;
    struct radix_tree_node *slot = indirect_to_ptr(root->rnode);
    unsigned int height = root->height;
    unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    unsigned int offset = 0;

    while (height > 0) {
        if (slot == nullptr) {
            slot = radix_tree_node_alloc(root);
            if (!slot)
                return -ENOMEM;
            slot->path = height;
            slot->parent = node;
            if (node) {
                rcu_assign_pointer(node->slots[offset], slot);
                node->count++;
                slot->path |= offset << RADIX_TREE_HEIGHT_SHIFT;
            } else {
                rcu_assign_pointer(root->rnode, ptr_to_indirect(slot));
            }
        }
        offset = (index >> shift) & RADIX_TREE_MAP_MASK;
        node = slot;
        slot = (struct radix_tree_node *)node->slots[offset];
        shift -= RADIX_TREE_MAP_SHIFT;
        height--;
    }

    if (nodep)
        *nodep = node;
    if (slotp)
        *slotp = node ? node->slots + offset : &root->rnode;
    return 0;
}

int radix_tree_insert(struct radix_tree_root *root, radix_index_t index, void *item)
{
    BUG_ON(radix_tree_is_indirect_ptr(item));

    struct radix_tree_node *node;
    void **slot;
    int error = __radix_tree_create(root, index, &node, &slot);
    if (error)
        return error;
    if (*slot != nullptr)
        return -EEXIST;
    rcu_assign_pointer(*slot, item);

    if (node) {
        node->count++;
        BUG_ON(tag_get(node, 0, index & RADIX_TREE_MAP_MASK));
        BUG_ON(tag_get(node, 1, index & RADIX_TREE_MAP_MASK));
    } else {
        BUG_ON(root_tag_get(root, 0));
        BUG_ON(root_tag_get(root, 1));
    }
    return 0;
}

void *__radix_tree_lookup(struct radix_tree_root *root, radix_index_t index,
                          struct radix_tree_node **nodep, void ***slotp)
{
    void *top = rcu_dereference_raw(root->rnode);
    if (top == nullptr)
        return nullptr;

    if (!radix_tree_is_indirect_ptr(top)) {
        if (index > 0)
            return nullptr;
        if (nodep)
            *nodep = nullptr;
        if (slotp)
            *slotp = &root->rnode;
        return top;
    }

    struct radix_tree_node *node = indirect_to_ptr(top);
    // The height comes from the node: a writer may be changing the root's.
    unsigned int height = node_height(node);
    if (index > maxindex(height))
        return nullptr;

    unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    struct radix_tree_node *parent;
    void **slot;
    do {
        parent = node;
        slot = node->slots + ((index >> shift) & RADIX_TREE_MAP_MASK);
        node = (struct radix_tree_node *)rcu_dereference_raw(*slot);
        if (node == nullptr)
            return nullptr;
        shift -= RADIX_TREE_MAP_SHIFT;
        height--;
    } while (height > 0);

    if (nodep)
        *nodep = parent;
    if (slotp)
        *slotp = slot;
    return node;
}

void **radix_tree_lookup_slot(struct radix_tree_root *root, radix_index_t index)
{
    void **slot;
    if (!__radix_tree_lookup(root, index, nullptr, &slot))
        return nullptr;
    return slot;
}

void *radix_tree_lookup(struct radix_tree_root *root, radix_index_t index)
{
    return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void *radix_tree_tag_set(struct radix_tree_root *root, radix_index_t index, unsigned int tag)
{
    unsigned int height = root->height;
    BUG_ON(index > maxindex(height));

    struct radix_tree_node *slot = indirect_to_ptr(root->rnode);
    unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    while (height > 0) {
        unsigned int offset = (index >> shift) & RADIX_TREE_MAP_MASK;
        if (!tag_get(slot, tag, offset))
            tag_set(slot, tag, offset);
        slot = (struct radix_tree_node *)slot->slots[offset];
        BUG_ON(slot == nullptr);
        shift -= RADIX_TREE_MAP_SHIFT;
        height--;
    }
    if (slot && !root_tag_get(root, tag))
        root_tag_set(root, tag);
    return slot;
}

void *radix_tree_tag_clear(struct radix_tree_root *root, radix_index_t index, unsigned int tag)
{
    unsigned int height = root->height;
    if (index > maxindex(height))
        return nullptr;

    struct radix_tree_node *node = nullptr;
    struct radix_tree_node *slot = indirect_to_ptr(root->rnode);
    unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    unsigned int offset = 0;
    while (height > 0) {
        if (slot == nullptr)
            return nullptr;
        offset = (index >> shift) & RADIX_TREE_MAP_MASK;
        node = slot;
        slot = (struct radix_tree_node *)slot->slots[offset];
        shift -= RADIX_TREE_MAP_SHIFT;
        height--;
    }
    if (slot == nullptr)
        return nullptr;

    while (node) {
        if (!tag_get(node, tag, offset))
            return slot;
        tag_clear(node, tag, offset);
        if (any_tag_set(node, tag))
            return slot;
        index >>= RADIX_TREE_MAP_SHIFT;
        offset = index & RADIX_TREE_MAP_MASK;
        node = node->parent;
    }
    // Every level lost the tag: so does the root.
    if (root_tag_get(root, tag))
        root_tag_clear(root, tag);
    return slot;
}

int radix_tree_tag_get(struct radix_tree_root *root, radix_index_t index, unsigned int tag)
{
    if (!root_tag_get(root, tag))
        return 0;
    void *top = rcu_dereference_raw(root->rnode);
    if (top == nullptr)
        return 0;
    if (!radix_tree_is_indirect_ptr(top))
        return index == 0;

    struct radix_tree_node *node = indirect_to_ptr(top);
    unsigned int height = node_height(node);
    if (index > maxindex(height))
        return 0;
    unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    for (;;) {
        if (node == nullptr)
            return 0;
        unsigned int offset = (index >> shift) & RADIX_TREE_MAP_MASK;
        if (!tag_get(node, tag, offset))
            return 0;
        if (height == 1)
            return 1;
        node = (struct radix_tree_node *)rcu_dereference_raw(node->slots[offset]);
        shift -= RADIX_TREE_MAP_SHIFT;
        height--;
    }
}

int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag)
{
    return root_tag_get(root, tag);
}

unsigned long radix_tree_range_tag_if_tagged(struct radix_tree_root *root,
                                             radix_index_t *first_indexp, radix_index_t last_index,
                                             unsigned long nr_to_tag, unsigned int iftag,
                                             unsigned int settag)
{
    unsigned int height = root->height;
    last_index = min(last_index, maxindex(height));
    if (*first_indexp > last_index || !nr_to_tag)
        return 0;
    if (!root_tag_get(root, iftag)) {
        *first_indexp = last_index + 1;
        return 0;
    }
    if (height == 0) {
        *first_indexp = last_index + 1;
        root_tag_set(root, settag);
        return 1;
    }

    unsigned int shift = (height - 1) * RADIX_TREE_MAP_SHIFT;
    struct radix_tree_node *slot = indirect_to_ptr(root->rnode);
    struct radix_tree_node *node = nullptr; // lower end of the path to tag upward
    radix_index_t index = *first_indexp;
    unsigned long tagged = 0;

    for (;;) {
        unsigned int offset = (index >> shift) & RADIX_TREE_MAP_MASK;
        if (slot->slots[offset] && tag_get(slot, iftag, offset)) {
            if (shift) {
                node = slot;
                slot = (struct radix_tree_node *)slot->slots[offset];
                shift -= RADIX_TREE_MAP_SHIFT;
                continue;
            }
            tagged++;
            tag_set(slot, settag, offset);
            radix_index_t tmp_index = index;
            while (node) {
                tmp_index >>= RADIX_TREE_MAP_SHIFT;
                unsigned int tmp_offset = tmp_index & RADIX_TREE_MAP_MASK;
                if (tag_get(node, settag, tmp_offset))
                    break;
                tag_set(node, settag, tmp_offset);
                node = node->parent;
            }
            node = nullptr;
        }
        // Past this slot's range; 32-bit arithmetic wraps to 0 after the last.
        index = ((index >> shift) + 1) << shift;
        if (index > last_index || !index)
            break;
        if (tagged >= nr_to_tag)
            break;
        while (((index >> shift) & RADIX_TREE_MAP_MASK) == 0) {
            slot = slot->parent;
            shift += RADIX_TREE_MAP_SHIFT;
        }
    }
    if (tagged > 0)
        root_tag_set(root, settag);
    *first_indexp = index;
    return tagged;
}

void **radix_tree_next_chunk(struct radix_tree_root *root, struct radix_tree_iter *iter,
                             unsigned int flags)
{
    unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
    if ((flags & RADIX_TREE_ITER_TAGGED) && !root_tag_get(root, tag))
        return nullptr;

    radix_index_t index = iter->next_index;
    if (!index && iter->index)
        return nullptr; // the previous chunk ended at the greatest index

    void *top = rcu_dereference_raw(root->rnode);
    if (!radix_tree_is_indirect_ptr(top)) {
        if (top && !index) {
            iter->index = 0;
            iter->next_index = 1;
            iter->tags = 1;
            return &root->rnode;
        }
        return nullptr;
    }
    struct radix_tree_node *rnode = indirect_to_ptr(top);
    struct radix_tree_node *node;
    unsigned int shift, offset;

restart:
    shift = (node_height(rnode) - 1) * RADIX_TREE_MAP_SHIFT;
    offset = index >> shift;
    if (offset >= RADIX_TREE_MAP_SIZE)
        return nullptr;
    node = rnode;
    for (;;) {
        bool hole = (flags & RADIX_TREE_ITER_TAGGED) ? !tag_get(node, tag, offset)
                                                     : !rcu_dereference_raw(node->slots[offset]);
        if (hole) {
            if (flags & RADIX_TREE_ITER_CONTIG)
                return nullptr;
            if (flags & RADIX_TREE_ITER_TAGGED) {
                offset = next_tag_bit(node, tag, offset + 1);
            } else {
                while (++offset < RADIX_TREE_MAP_SIZE)
                    if (rcu_dereference_raw(node->slots[offset]))
                        break;
            }
            u64 span = (u64)RADIX_TREE_MAP_SIZE << shift;
            u64 next = ((u64)index & ~(span - 1)) + ((u64)offset << shift);
            index = (radix_index_t)next;
            if (!index)
                return nullptr; // wrapped past the greatest index
            if (offset == RADIX_TREE_MAP_SIZE)
                goto restart;
        }
        if (!shift)
            break;
        node = (struct radix_tree_node *)rcu_dereference_raw(node->slots[offset]);
        if (node == nullptr)
            goto restart; // removed under us
        shift -= RADIX_TREE_MAP_SHIFT;
        offset = (index >> shift) & RADIX_TREE_MAP_MASK;
    }

    iter->index = index;
    iter->next_index = (index | RADIX_TREE_MAP_MASK) + 1;
    if (flags & RADIX_TREE_ITER_TAGGED) {
        unsigned int word = offset / 32, bit = offset % 32;
        iter->tags = node->tags[tag][word] >> bit;
        if (word == 0) {
            if (bit)
                iter->tags |= node->tags[tag][1] << (32 - bit);
            iter->next_index = index + 32;
        }
    }
    return node->slots + offset;
}

}  // extern "C"

namespace {

unsigned int gang_lookup(struct radix_tree_root *root, void **results, radix_index_t first_index,
                         unsigned int max_items, unsigned int flags)
{
    if (unlikely(!max_items))
        return 0;
    struct radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;
    for (slot = radix_tree_iter_init(&iter, first_index);
         slot || (slot = radix_tree_next_chunk(root, &iter, flags));
         slot = radix_tree_next_slot(slot, &iter, flags)) {
        results[ret] = rcu_dereference_raw(*slot);
        if (!results[ret])
            continue;
        if (radix_tree_deref_retry(results[ret])) {
            slot = radix_tree_iter_retry(&iter);
            continue;
        }
        if (++ret == max_items)
            break;
    }
    return ret;
}

}  // namespace

extern "C" {

unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results,
                                    radix_index_t first_index, unsigned int max_items)
{
    return gang_lookup(root, results, first_index, max_items, 0);
}

unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results,
                                        radix_index_t first_index, unsigned int max_items,
                                        unsigned int tag)
{
    return gang_lookup(root, results, first_index, max_items, RADIX_TREE_ITER_TAGGED | tag);
}

unsigned int radix_tree_gang_lookup_slot(struct radix_tree_root *root, void ***results,
                                         radix_index_t *indices, radix_index_t first_index,
                                         unsigned int max_items)
{
    if (unlikely(!max_items))
        return 0;
    struct radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;
    radix_tree_for_each_slot(slot, root, &iter, first_index) {
        results[ret] = slot;
        if (indices)
            indices[ret] = iter.index;
        if (++ret == max_items)
            break;
    }
    return ret;
}

unsigned int radix_tree_gang_lookup_tag_slot(struct radix_tree_root *root, void ***results,
                                             radix_index_t first_index, unsigned int max_items,
                                             unsigned int tag)
{
    if (unlikely(!max_items))
        return 0;
    struct radix_tree_iter iter;
    void **slot;
    unsigned int ret = 0;
    radix_tree_for_each_tagged(slot, root, &iter, first_index, tag) {
        results[ret] = slot;
        if (++ret == max_items)
            break;
    }
    return ret;
}

}  // extern "C"

namespace {

// One pass of the item search from index; returns where the next pass
// starts (0 when found or wrapped).
radix_index_t locate_in(struct radix_tree_node *slot, void *item, radix_index_t index,
                        radix_index_t *found_index)
{
    unsigned int height = node_height(slot);
    unsigned int shift = height * RADIX_TREE_MAP_SHIFT;
    for (; height > 1; height--) {
        shift -= RADIX_TREE_MAP_SHIFT;
        unsigned int i = (index >> shift) & RADIX_TREE_MAP_MASK;
        for (;;) {
            if (slot->slots[i] != nullptr)
                break;
            index &= ~((1u << shift) - 1);
            index += 1u << shift;
            if (index == 0)
                return 0;
            i++;
            if (i == RADIX_TREE_MAP_SIZE)
                return index;
        }
        slot = (struct radix_tree_node *)rcu_dereference_raw(slot->slots[i]);
        if (slot == nullptr)
            return index;
    }
    for (unsigned int i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
        if (slot->slots[i] == item) {
            *found_index = index + i;
            return 0;
        }
    }
    return index + RADIX_TREE_MAP_SIZE;
}

}  // namespace

extern "C" {

radix_index_t radix_tree_locate_item(struct radix_tree_root *root, void *item)
{
    radix_index_t index = 0, found_index = ~(radix_index_t)0;
    do {
        rcu_read_lock();
        void *top = rcu_dereference_raw(root->rnode);
        if (!radix_tree_is_indirect_ptr(top)) {
            rcu_read_unlock();
            if (top == item)
                found_index = 0;
            break;
        }
        struct radix_tree_node *node = indirect_to_ptr(top);
        if (index > maxindex(node_height(node))) {
            rcu_read_unlock();
            break;
        }
        index = locate_in(node, item, index, &found_index);
        rcu_read_unlock();
        // Yielding between passes waits for the scheduler; nothing else runs here.
    } while (index != 0 && found_index == ~(radix_index_t)0);
    return found_index;
}

bool __radix_tree_delete_node(struct radix_tree_root *root, struct radix_tree_node *node)
{
    bool deleted = false;
    do {
        if (node->count) {
            if (node == indirect_to_ptr(root->rnode)) {
                // Shrink: while the top node holds only slot 0, lift it.
                while (root->height > 0) {
                    struct radix_tree_node *to_free = (struct radix_tree_node *)root->rnode;
                    BUG_ON(!radix_tree_is_indirect_ptr(to_free));
                    to_free = indirect_to_ptr(to_free);
                    if (to_free->count != 1 || !to_free->slots[0])
                        break;
                    void *slot = to_free->slots[0];
                    if (root->height > 1) {
                        ((struct radix_tree_node *)slot)->parent = nullptr;
                        slot = ptr_to_indirect(slot);
                    }
                    root->rnode = slot;
                    root->height--;
                    // A reader still on the old slot 0 sees a stale mark and retries.
                    if (root->height == 0)
                        *((unsigned long *)&to_free->slots[0]) |= RADIX_TREE_INDIRECT_PTR;
                    radix_tree_node_free(to_free);
                }
                if (root->height == 0)
                    deleted = true;
            }
            return deleted;
        }

        struct radix_tree_node *parent = node->parent;
        if (parent) {
            unsigned int offset = node->path >> RADIX_TREE_HEIGHT_SHIFT;
            parent->slots[offset] = nullptr;
            parent->count--;
        } else {
            root_tag_clear_all(root);
            root->height = 0;
            root->rnode = nullptr;
        }
        radix_tree_node_free(node);
        deleted = true;
        node = parent;
    } while (node);
    return deleted;
}

void *radix_tree_delete_item(struct radix_tree_root *root, radix_index_t index, void *item)
{
    struct radix_tree_node *node;
    void **slot;
    void *entry = __radix_tree_lookup(root, index, &node, &slot);
    if (!entry)
        return nullptr;
    if (item && entry != item)
        return nullptr;
    if (!node) {
        root_tag_clear_all(root);
        root->rnode = nullptr;
        return entry;
    }
    unsigned int offset = index & RADIX_TREE_MAP_MASK;
    for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
        if (tag_get(node, tag, offset))
            radix_tree_tag_clear(root, index, tag);
    node->slots[offset] = nullptr;
    node->count--;
    __radix_tree_delete_node(root, node);
    return entry;
}

void *radix_tree_delete(struct radix_tree_root *root, radix_index_t index)
{
    return radix_tree_delete_item(root, index, nullptr);
}

int radix_tree_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    int cpu = (int)(long)hcpu;
    if (action == cpu_dead || action == cpu_dead_frozen) {
        struct radix_tree_preload *rtp = &per_cpu(radix_tree_preloads, cpu);
        while (rtp->nr) {
            kmem_cache_free(radix_tree_node_cachep, rtp->nodes[rtp->nr - 1]);
            rtp->nodes[rtp->nr - 1] = nullptr;
            rtp->nr--;
        }
    }
    return NOTIFY_OK;
}

void radix_tree_init(void)
{
    radix_tree_node_cachep =
        kmem_cache_create("radix_tree_node", sizeof(struct radix_tree_node), 0,
                          SLAB_PANIC | SLAB_RECLAIM_ACCOUNT, radix_tree_node_ctor);
    for (unsigned int i = 0; i < ARRAY_SIZE(height_to_maxindex); i++) {
        unsigned int width = i * RADIX_TREE_MAP_SHIFT;
        height_to_maxindex[i] = width >= RADIX_TREE_INDEX_BITS ? ~0u : (1u << width) - 1;
    }
    // The processor-hotplug notifier chain comes with hotplug itself; until
    // then no processor goes away and radix_tree_callback has no caller.
}

}  // extern "C"
