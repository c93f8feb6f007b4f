// Associative arrays: the shared walk, lookups and iteration, edits for
// insertion, deletion and clearing, and garbage collection.
#include <vexlo/assoc_array_priv.h>
#include <vexlo/bug.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/kernel.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

#ifndef round_up
#define round_up(x, y) ((((x) - 1) | ((y) - 1)) + 1)
#define round_down(x, y) ((x) & ~((y) - 1))
#endif

namespace {

// The mask of a shortcut's last key chunk: the bits below skip_to_level in
// that chunk. A level on a chunk boundary leaves the whole chunk below it,
// so the chunk is kept whole, as the walk compares it.
inline unsigned long shortcut_last_chunk_mask(int skip_to_level)
{
    int shift = skip_to_level & ASSOC_ARRAY_KEY_CHUNK_MASK;
    return shift ? ~(ULONG_MAX << shift) : ULONG_MAX;
}

inline size_t shortcut_keylen(int level)
{
    return (size_t)(round_up(level, ASSOC_ARRAY_KEY_CHUNK_SIZE) >> ASSOC_ARRAY_KEY_CHUNK_SHIFT);
}

// Calls the iterator on each leaf below root, up to (not past) stop.
int assoc_array_subtree_iterate(const struct assoc_array_ptr *root,
                                const struct assoc_array_ptr *stop,
                                int (*iterator)(const void *leaf, void *iterator_data),
                                void *iterator_data)
{
    const struct assoc_array_shortcut *shortcut;
    const struct assoc_array_node *node;
    const struct assoc_array_ptr *cursor, *ptr, *parent;
    unsigned long has_meta;
    int slot, ret;

    cursor = root;
begin_node:
    if (assoc_array_ptr_is_shortcut(cursor)) {
        shortcut = assoc_array_ptr_to_shortcut(cursor);
        cursor = READ_ONCE(shortcut->next_node);
    }
    node = assoc_array_ptr_to_node(cursor);

    // Leaves first: a split of this node while its branches are walked then
    // shows some leaves twice but never hides one.
    has_meta = 0;
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr = READ_ONCE(node->slots[slot]);
        has_meta |= (unsigned long)ptr;
        if (ptr && assoc_array_ptr_is_leaf(ptr)) {
            ret = iterator(assoc_array_ptr_to_leaf(ptr), iterator_data);
            if (ret)
                return ret;
        }
    }
    if (!(has_meta & ASSOC_ARRAY_PTR_META_TYPE))
        goto finished_node;
    slot = 0;

continue_node:
    node = assoc_array_ptr_to_node(cursor);
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr = READ_ONCE(node->slots[slot]);
        if (assoc_array_ptr_is_meta(ptr)) {
            cursor = ptr;
            goto begin_node;
        }
    }

finished_node:
    parent = READ_ONCE(node->back_pointer);
    slot = node->parent_slot;
    if (parent == stop)
        return 0;
    if (assoc_array_ptr_is_shortcut(parent)) {
        shortcut = assoc_array_ptr_to_shortcut(parent);
        cursor = parent;
        parent = READ_ONCE(shortcut->back_pointer);
        slot = shortcut->parent_slot;
        if (parent == stop)
            return 0;
    }
    cursor = parent;
    slot++;
    goto continue_node;
}

enum assoc_array_walk_status {
    assoc_array_walk_tree_empty,
    assoc_array_walk_found_terminal_node,
    assoc_array_walk_found_wrong_shortcut,
};

struct assoc_array_walk_result {
    struct {
        struct assoc_array_node *node;
        int level;
        int slot;
    } terminal_node;
    struct {
        struct assoc_array_shortcut *shortcut;
        int level;
        int sc_level;
        unsigned long sc_segments;
        unsigned long dissimilarity;
    } wrong_shortcut;
};

enum assoc_array_walk_status assoc_array_walk(const struct assoc_array *array,
                                              const struct assoc_array_ops *ops,
                                              const void *index_key,
                                              struct assoc_array_walk_result *result)
{
    struct assoc_array_shortcut *shortcut;
    struct assoc_array_node *node;
    struct assoc_array_ptr *cursor, *ptr;
    unsigned long sc_segments, dissimilarity, segments;
    int level, sc_level, next_sc_level, slot;

    cursor = READ_ONCE(array->root);
    if (!cursor)
        return assoc_array_walk_tree_empty;
    level = 0;

jumped:
    segments = ops->get_key_chunk(index_key, level);
    if (assoc_array_ptr_is_shortcut(cursor))
        goto follow_shortcut;

consider_node:
    node = assoc_array_ptr_to_node(cursor);
    slot = (int)((segments >> (level & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK);
    ptr = READ_ONCE(node->slots[slot]);
    if (!assoc_array_ptr_is_meta(ptr)) {
        result->terminal_node.node = node;
        result->terminal_node.level = level;
        result->terminal_node.slot = slot;
        return assoc_array_walk_found_terminal_node;
    }
    if (assoc_array_ptr_is_node(ptr)) {
        cursor = ptr;
        level += ASSOC_ARRAY_LEVEL_STEP;
        if ((level & ASSOC_ARRAY_KEY_CHUNK_MASK) != 0)
            goto consider_node;
        goto jumped;
    }
    cursor = ptr;

follow_shortcut:
    shortcut = assoc_array_ptr_to_shortcut(cursor);
    sc_level = level + ASSOC_ARRAY_LEVEL_STEP;
    BUG_ON(sc_level > shortcut->skip_to_level);
    do {
        // Compare a chunk at a time, trimming the chunk that holds the
        // shortcut's target level.
        if ((sc_level & ASSOC_ARRAY_KEY_CHUNK_MASK) == 0)
            segments = ops->get_key_chunk(index_key, sc_level);
        sc_segments = shortcut->index_key[sc_level >> ASSOC_ARRAY_KEY_CHUNK_SHIFT];
        dissimilarity = segments ^ sc_segments;
        // The chunk holding sc_level also holds the target level: compare
        // only the bits below it. (The end of sc_level's chunk decides, so a
        // level on a chunk boundary starts a chunk rather than ending one.)
        if (round_down(sc_level, ASSOC_ARRAY_KEY_CHUNK_SIZE) + ASSOC_ARRAY_KEY_CHUNK_SIZE >
            shortcut->skip_to_level) {
            int shift = shortcut->skip_to_level & ASSOC_ARRAY_KEY_CHUNK_MASK;
            dissimilarity &= ~(ULONG_MAX << shift);
            next_sc_level = shortcut->skip_to_level;
        } else {
            next_sc_level = round_down(sc_level + ASSOC_ARRAY_KEY_CHUNK_SIZE, ASSOC_ARRAY_KEY_CHUNK_SIZE);
        }
        if (dissimilarity != 0) {
            result->wrong_shortcut.shortcut = shortcut;
            result->wrong_shortcut.level = level;
            result->wrong_shortcut.sc_level = sc_level;
            result->wrong_shortcut.sc_segments = sc_segments;
            result->wrong_shortcut.dissimilarity = dissimilarity;
            return assoc_array_walk_found_wrong_shortcut;
        }
        sc_level = next_sc_level;
    } while (sc_level < shortcut->skip_to_level);

    cursor = READ_ONCE(shortcut->next_node);
    if (((level ^ sc_level) & ~ASSOC_ARRAY_KEY_CHUNK_MASK) != 0) {
        level = sc_level;
        goto jumped;
    }
    level = sc_level;
    goto consider_node;
}

// Frees a subtree at once, with free_object on each leaf when ops is given.
void assoc_array_destroy_subtree(struct assoc_array_ptr *root, const struct assoc_array_ops *ops)
{
    struct assoc_array_shortcut *shortcut;
    struct assoc_array_node *node;
    struct assoc_array_ptr *cursor, *parent = nullptr;
    int slot = -1;

    cursor = root;
    if (!cursor)
        return;

move_to_meta:
    if (assoc_array_ptr_is_shortcut(cursor)) {
        shortcut = assoc_array_ptr_to_shortcut(cursor);
        BUG_ON(shortcut->back_pointer != parent);
        BUG_ON(slot != -1 && shortcut->parent_slot != slot);
        parent = cursor;
        cursor = shortcut->next_node;
        slot = -1;
        BUG_ON(!assoc_array_ptr_is_node(cursor));
    }
    node = assoc_array_ptr_to_node(cursor);
    BUG_ON(node->back_pointer != parent);
    BUG_ON(slot != -1 && node->parent_slot != slot);
    slot = 0;

continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        struct assoc_array_ptr *ptr = node->slots[slot];
        if (!ptr)
            continue;
        if (assoc_array_ptr_is_meta(ptr)) {
            parent = cursor;
            cursor = ptr;
            goto move_to_meta;
        }
        if (ops)
            ops->free_object(assoc_array_ptr_to_leaf(ptr));
    }

    parent = node->back_pointer;
    slot = node->parent_slot;
    kfree(node);
    if (!parent)
        return;
    if (assoc_array_ptr_is_shortcut(parent)) {
        shortcut = assoc_array_ptr_to_shortcut(parent);
        BUG_ON(shortcut->next_node != cursor);
        cursor = parent;
        parent = shortcut->back_pointer;
        slot = shortcut->parent_slot;
        kfree(shortcut);
        if (!parent)
            return;
        BUG_ON(!assoc_array_ptr_is_node(parent));
    }
    cursor = parent;
    node = assoc_array_ptr_to_node(cursor);
    slot++;
    goto continue_node;
}

struct assoc_array_node *new_node()
{
    return (struct assoc_array_node *)kzalloc(sizeof(struct assoc_array_node), GFP_KERNEL);
}

struct assoc_array_shortcut *new_shortcut(size_t keylen)
{
    return (struct assoc_array_shortcut *)kzalloc(
        sizeof(struct assoc_array_shortcut) + keylen * sizeof(unsigned long), GFP_KERNEL);
}

// The pointer that leads to a node or shortcut from above.
struct assoc_array_ptr **parent_link(struct assoc_array *array, struct assoc_array_ptr *back_pointer,
                                     int parent_slot)
{
    if (!back_pointer)
        return &array->root;
    if (assoc_array_ptr_is_node(back_pointer))
        return &assoc_array_ptr_to_node(back_pointer)->slots[parent_slot];
    return &assoc_array_ptr_to_shortcut(back_pointer)->next_node;
}

bool assoc_array_insert_in_empty_tree(struct assoc_array_edit *edit)
{
    struct assoc_array_node *new_n0 = new_node();
    if (!new_n0)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
    edit->leaf_p = &new_n0->slots[0];
    edit->adjust_count_on = new_n0;
    edit->set[0].ptr = &edit->array->root;
    edit->set[0].to = assoc_array_node_to_ptr(new_n0);
    return true;
}

bool assoc_array_insert_into_terminal_node(struct assoc_array_edit *edit,
                                           const struct assoc_array_ops *ops,
                                           const void *index_key,
                                           struct assoc_array_walk_result *result)
{
    struct assoc_array_shortcut *shortcut, *new_s0;
    struct assoc_array_node *node, *new_n0, *new_n1, *side;
    struct assoc_array_ptr *ptr;
    unsigned long dissimilarity, base_seg;
    size_t keylen;
    bool have_meta;
    int level, diff, slot, next_slot, free_slot, i, j;

    node = result->terminal_node.node;
    level = result->terminal_node.level;
    edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = (u8)result->terminal_node.slot;

    // Replace a leaf with the same key in place, else take a free slot.
    free_slot = -1;
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        ptr = node->slots[i];
        if (!ptr) {
            free_slot = i;
            continue;
        }
        if (assoc_array_ptr_is_leaf(ptr) && ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key)) {
            edit->leaf_p = &node->slots[i];
            edit->dead_leaf = node->slots[i];
            return true;
        }
    }
    if (free_slot >= 0) {
        edit->leaf_p = &node->slots[free_slot];
        edit->adjust_count_on = node;
        return true;
    }

    // A full node: it is split, or a node or shortcut goes in before it.
    new_n0 = new_node();
    if (!new_n0)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
    new_n1 = new_node();
    if (!new_n1)
        return false;
    edit->new_meta[1] = assoc_array_node_to_ptr(new_n1);

    have_meta = false;
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        ptr = node->slots[i];
        if (assoc_array_ptr_is_meta(ptr)) {
            edit->segment_cache[i] = 0xff;
            have_meta = true;
            continue;
        }
        base_seg = ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level);
        base_seg >>= level & ASSOC_ARRAY_KEY_CHUNK_MASK;
        edit->segment_cache[i] = (u8)(base_seg & ASSOC_ARRAY_FAN_MASK);
    }
    if (have_meta)
        goto split_node;

    dissimilarity = 0;
    base_seg = edit->segment_cache[0];
    for (i = 1; i < ASSOC_ARRAY_FAN_OUT; i++)
        dissimilarity |= edit->segment_cache[i] ^ base_seg;
    if ((dissimilarity & ASSOC_ARRAY_FAN_MASK) == 0) {
        if ((edit->segment_cache[ASSOC_ARRAY_FAN_OUT] ^ base_seg) == 0)
            goto all_leaves_cluster_together;
        goto present_leaves_cluster_but_not_new_leaf;
    }

split_node:
    edit->set[0].to = assoc_array_node_to_ptr(new_n0);
    new_n0->back_pointer = node->back_pointer;
    new_n0->parent_slot = node->parent_slot;
    new_n1->back_pointer = assoc_array_node_to_ptr(new_n0);

do_split_node:
    new_n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
    new_n1->nr_leaves_on_branch = 0;

    // Some slot value occurs twice among the 16 old entries and the new
    // one: those leaves go down into the new child.
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        slot = edit->segment_cache[i];
        if (slot != 0xff)
            for (j = i + 1; j < ASSOC_ARRAY_FAN_OUT + 1; j++)
                if (edit->segment_cache[j] == slot)
                    goto found_slot_for_multiple_occupancy;
    }
    BUG();
found_slot_for_multiple_occupancy:
    BUG_ON(slot >= ASSOC_ARRAY_FAN_OUT);
    new_n1->parent_slot = (u8)slot;

    // Meta pointers keep their slots.
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
        new_n0->slots[i] = assoc_array_ptr_is_meta(node->slots[i]) ? node->slots[i] : nullptr;
    BUG_ON(new_n0->slots[slot] != nullptr);
    new_n0->slots[slot] = assoc_array_node_to_ptr(new_n1);

    free_slot = -1;
    next_slot = 0;
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        if (assoc_array_ptr_is_meta(node->slots[i]))
            continue;
        if (edit->segment_cache[i] == slot) {
            new_n1->slots[next_slot++] = node->slots[i];
            new_n1->nr_leaves_on_branch++;
        } else {
            do {
                free_slot++;
            } while (new_n0->slots[free_slot] != nullptr);
            new_n0->slots[free_slot] = node->slots[i];
        }
    }
    if (edit->segment_cache[ASSOC_ARRAY_FAN_OUT] != slot) {
        do {
            free_slot++;
        } while (new_n0->slots[free_slot] != nullptr);
        edit->leaf_p = &new_n0->slots[free_slot];
        edit->adjust_count_on = new_n0;
    } else {
        edit->leaf_p = &new_n1->slots[next_slot++];
        edit->adjust_count_on = new_n1;
    }
    BUG_ON(next_slot <= 1);

    edit->set_backpointers_to = assoc_array_node_to_ptr(new_n0);
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        if (edit->segment_cache[i] == 0xff) {
            ptr = node->slots[i];
            BUG_ON(assoc_array_ptr_is_leaf(ptr));
            if (assoc_array_ptr_is_node(ptr)) {
                side = assoc_array_ptr_to_node(ptr);
                edit->set_backpointers[i] = &side->back_pointer;
            } else {
                shortcut = assoc_array_ptr_to_shortcut(ptr);
                edit->set_backpointers[i] = &shortcut->back_pointer;
            }
        }
    }
    edit->set[0].ptr = parent_link(edit->array, node->back_pointer, node->parent_slot);
    edit->excised_meta[0] = assoc_array_node_to_ptr(node);
    return true;

present_leaves_cluster_but_not_new_leaf:
    // A takes the node's place, holding the new leaf and, in the shared
    // slot, B: a copy of the old node.
    new_n0->back_pointer = node->back_pointer;
    new_n0->parent_slot = node->parent_slot;
    new_n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
    new_n1->back_pointer = assoc_array_node_to_ptr(new_n0);
    new_n1->parent_slot = edit->segment_cache[0];
    new_n1->nr_leaves_on_branch = node->nr_leaves_on_branch;
    edit->adjust_count_on = new_n0;
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
        new_n1->slots[i] = node->slots[i];
    new_n0->slots[edit->segment_cache[0]] = assoc_array_node_to_ptr(new_n1);
    edit->leaf_p = &new_n0->slots[edit->segment_cache[ASSOC_ARRAY_FAN_OUT]];
    edit->set[0].ptr = parent_link(edit->array, node->back_pointer, node->parent_slot);
    edit->set[0].to = assoc_array_node_to_ptr(new_n0);
    edit->excised_meta[0] = assoc_array_node_to_ptr(node);
    return true;

all_leaves_cluster_together:
    // Old and new leaves all want one slot: a shortcut skips to the level
    // where the keys first differ and the split happens there.
    diff = INT_MAX;
    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        int x = ops->diff_objects(assoc_array_ptr_to_leaf(node->slots[i]), index_key);
        if (x < diff) {
            BUG_ON(x < 0);
            diff = x;
        }
    }
    BUG_ON(diff == INT_MAX);
    BUG_ON(diff < level + ASSOC_ARRAY_LEVEL_STEP);

    keylen = shortcut_keylen(diff);
    new_s0 = new_shortcut(keylen);
    if (!new_s0)
        return false;
    edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s0);
    edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);
    new_s0->back_pointer = node->back_pointer;
    new_s0->parent_slot = node->parent_slot;
    new_s0->next_node = assoc_array_node_to_ptr(new_n0);
    new_n0->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
    new_n0->parent_slot = 0;
    new_n1->back_pointer = assoc_array_node_to_ptr(new_n0);

    new_s0->skip_to_level = level = diff & ~ASSOC_ARRAY_LEVEL_STEP_MASK;
    BUG_ON(level <= 0);
    for (i = 0; i < (int)keylen; i++)
        new_s0->index_key[i] = ops->get_key_chunk(index_key, i * ASSOC_ARRAY_KEY_CHUNK_SIZE);
    new_s0->index_key[keylen - 1] &= shortcut_last_chunk_mask(level);

    for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
        ptr = node->slots[i];
        base_seg = ops->get_object_key_chunk(assoc_array_ptr_to_leaf(ptr), level);
        base_seg >>= level & ASSOC_ARRAY_KEY_CHUNK_MASK;
        edit->segment_cache[i] = (u8)(base_seg & ASSOC_ARRAY_FAN_MASK);
    }
    base_seg = ops->get_key_chunk(index_key, level);
    base_seg >>= level & ASSOC_ARRAY_KEY_CHUNK_MASK;
    edit->segment_cache[ASSOC_ARRAY_FAN_OUT] = (u8)(base_seg & ASSOC_ARRAY_FAN_MASK);
    // Split at the shortcut's level: the shortcut takes the old node's
    // place through the same parent link.
    goto do_split_node;
}

bool assoc_array_insert_mid_shortcut(struct assoc_array_edit *edit,
                                     const struct assoc_array_ops *ops,
                                     struct assoc_array_walk_result *result)
{
    struct assoc_array_shortcut *shortcut, *new_s0, *new_s1;
    struct assoc_array_node *node, *new_n0, *side;
    unsigned long sc_segments, dissimilarity;
    size_t keylen;
    int level, sc_level, diff, sc_slot;

    shortcut = result->wrong_shortcut.shortcut;
    level = result->wrong_shortcut.level;
    sc_level = result->wrong_shortcut.sc_level;
    sc_segments = result->wrong_shortcut.sc_segments;
    dissimilarity = result->wrong_shortcut.dissimilarity;

    // The level of the first difference splits the shortcut; empty pieces
    // are dropped.
    diff = __builtin_ctzl(dissimilarity);
    diff &= ~ASSOC_ARRAY_LEVEL_STEP_MASK;
    diff += sc_level & ~ASSOC_ARRAY_KEY_CHUNK_MASK;

    if (!shortcut->back_pointer) {
        edit->set[0].ptr = &edit->array->root;
    } else if (assoc_array_ptr_is_node(shortcut->back_pointer)) {
        node = assoc_array_ptr_to_node(shortcut->back_pointer);
        edit->set[0].ptr = &node->slots[shortcut->parent_slot];
    } else {
        BUG();
    }
    edit->excised_meta[0] = assoc_array_shortcut_to_ptr(shortcut);

    new_n0 = new_node();
    if (!new_n0)
        return false;
    edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
    edit->adjust_count_on = new_n0;

    level += ASSOC_ARRAY_LEVEL_STEP;
    if (diff > level) {
        keylen = shortcut_keylen(diff);
        new_s0 = new_shortcut(keylen);
        if (!new_s0)
            return false;
        edit->new_meta[1] = assoc_array_shortcut_to_ptr(new_s0);
        edit->set[0].to = assoc_array_shortcut_to_ptr(new_s0);
        new_s0->back_pointer = shortcut->back_pointer;
        new_s0->parent_slot = shortcut->parent_slot;
        new_s0->next_node = assoc_array_node_to_ptr(new_n0);
        new_s0->skip_to_level = diff;
        new_n0->back_pointer = assoc_array_shortcut_to_ptr(new_s0);
        new_n0->parent_slot = 0;
        memcpy(new_s0->index_key, shortcut->index_key, keylen * sizeof(unsigned long));
        new_s0->index_key[keylen - 1] &= shortcut_last_chunk_mask(diff);
    } else {
        edit->set[0].to = assoc_array_node_to_ptr(new_n0);
        new_n0->back_pointer = shortcut->back_pointer;
        new_n0->parent_slot = (u8)shortcut->parent_slot;
    }

    side = assoc_array_ptr_to_node(shortcut->next_node);
    new_n0->nr_leaves_on_branch = side->nr_leaves_on_branch;

    sc_slot = (int)((sc_segments >> (diff & ASSOC_ARRAY_KEY_CHUNK_MASK)) & ASSOC_ARRAY_FAN_MASK);

    level = diff + ASSOC_ARRAY_LEVEL_STEP;
    if (level < shortcut->skip_to_level) {
        keylen = shortcut_keylen(shortcut->skip_to_level);
        new_s1 = new_shortcut(keylen);
        if (!new_s1)
            return false;
        edit->new_meta[2] = assoc_array_shortcut_to_ptr(new_s1);
        new_s1->back_pointer = assoc_array_node_to_ptr(new_n0);
        new_s1->parent_slot = sc_slot;
        new_s1->next_node = shortcut->next_node;
        new_s1->skip_to_level = shortcut->skip_to_level;
        new_n0->slots[sc_slot] = assoc_array_shortcut_to_ptr(new_s1);
        memcpy(new_s1->index_key, shortcut->index_key, keylen * sizeof(unsigned long));
        edit->set[1].ptr = &side->back_pointer;
        edit->set[1].to = assoc_array_shortcut_to_ptr(new_s1);
    } else {
        // The parent slot is stored before the back pointer, so a reader
        // climbing from the target sees a consistent pair.
        new_n0->slots[sc_slot] = shortcut->next_node;
        edit->set_parent_slot[0].p = &side->parent_slot;
        edit->set_parent_slot[0].to = (u8)sc_slot;
        edit->set[1].ptr = &side->back_pointer;
        edit->set[1].to = assoc_array_node_to_ptr(new_n0);
    }
    edit->leaf_p = &new_n0->slots[sc_slot == 0 ? 1 : 0];
    return true;
}

void assoc_array_rcu_cleanup(struct rcu_head *head)
{
    struct assoc_array_edit *edit = container_of(head, struct assoc_array_edit, rcu);
    if (edit->dead_leaf)
        edit->ops->free_object(assoc_array_ptr_to_leaf(edit->dead_leaf));
    for (struct assoc_array_ptr *p : edit->excised_meta)
        if (p)
            kfree(assoc_array_ptr_to_node(p));
    if (edit->excised_subtree) {
        BUG_ON(assoc_array_ptr_is_leaf(edit->excised_subtree));
        if (assoc_array_ptr_is_node(edit->excised_subtree))
            assoc_array_ptr_to_node(edit->excised_subtree)->back_pointer = nullptr;
        else
            assoc_array_ptr_to_shortcut(edit->excised_subtree)->back_pointer = nullptr;
        assoc_array_destroy_subtree(edit->excised_subtree, edit->ops_for_excised_subtree);
    }
    kfree(edit);
}

struct assoc_array_delete_collapse_context {
    struct assoc_array_node *node;
    const void *skip_leaf;
    int slot;
};

int assoc_array_delete_collapse_iterator(const void *leaf, void *iterator_data)
{
    struct assoc_array_delete_collapse_context *collapse =
        (struct assoc_array_delete_collapse_context *)iterator_data;
    if (leaf == collapse->skip_leaf)
        return 0;
    BUG_ON(collapse->slot >= ASSOC_ARRAY_FAN_OUT);
    collapse->node->slots[collapse->slot++] = assoc_array_leaf_to_ptr(leaf);
    return 0;
}

struct assoc_array_edit *new_edit(struct assoc_array *array, const struct assoc_array_ops *ops)
{
    struct assoc_array_edit *edit =
        (struct assoc_array_edit *)kzalloc(sizeof(struct assoc_array_edit), GFP_KERNEL);
    if (edit) {
        edit->array = array;
        edit->ops = ops;
    }
    return edit;
}

}  // namespace

extern "C" {

int assoc_array_iterate(const struct assoc_array *array,
                        int (*iterator)(const void *object, void *iterator_data), void *iterator_data)
{
    struct assoc_array_ptr *root = READ_ONCE(array->root);
    if (!root)
        return 0;
    return assoc_array_subtree_iterate(root, nullptr, iterator, iterator_data);
}

void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops,
                       const void *index_key)
{
    struct assoc_array_walk_result result;
    if (assoc_array_walk(array, ops, index_key, &result) != assoc_array_walk_found_terminal_node)
        return nullptr;
    struct assoc_array_node *node = result.terminal_node.node;
    for (int slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        struct assoc_array_ptr *ptr = READ_ONCE(node->slots[slot]);
        if (ptr && assoc_array_ptr_is_leaf(ptr)) {
            void *leaf = assoc_array_ptr_to_leaf(ptr);
            if (ops->compare_object(leaf, index_key))
                return leaf;
        }
    }
    return nullptr;
}

void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops)
{
    assoc_array_destroy_subtree(array->root, ops);
    array->root = nullptr;
}

struct assoc_array_edit *assoc_array_insert(struct assoc_array *array,
                                            const struct assoc_array_ops *ops,
                                            const void *index_key, void *object)
{
    BUG_ON(assoc_array_ptr_is_meta((struct assoc_array_ptr *)object));
    struct assoc_array_edit *edit = new_edit(array, ops);
    if (!edit)
        return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
    edit->leaf = assoc_array_leaf_to_ptr(object);
    edit->adjust_count_by = 1;

    struct assoc_array_walk_result result;
    bool ok = false;
    switch (assoc_array_walk(array, ops, index_key, &result)) {
    case assoc_array_walk_tree_empty:
        ok = assoc_array_insert_in_empty_tree(edit);
        break;
    case assoc_array_walk_found_terminal_node:
        ok = assoc_array_insert_into_terminal_node(edit, ops, index_key, &result);
        break;
    case assoc_array_walk_found_wrong_shortcut:
        ok = assoc_array_insert_mid_shortcut(edit, ops, &result);
        break;
    }
    if (ok)
        return edit;
    assoc_array_cancel_edit(edit);
    return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
}

void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object)
{
    BUG_ON(!object);
    edit->leaf = assoc_array_leaf_to_ptr(object);
}

struct assoc_array_edit *assoc_array_delete(struct assoc_array *array,
                                            const struct assoc_array_ops *ops,
                                            const void *index_key)
{
    struct assoc_array_walk_result result;
    struct assoc_array_node *node, *new_n0;
    struct assoc_array_ptr *ptr;
    int slot, i;

    struct assoc_array_edit *edit = new_edit(array, ops);
    if (!edit)
        return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
    edit->adjust_count_by = -1;

    if (assoc_array_walk(array, ops, index_key, &result) != assoc_array_walk_found_terminal_node)
        goto not_found;
    node = result.terminal_node.node;
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr = node->slots[slot];
        if (ptr && assoc_array_ptr_is_leaf(ptr) &&
            ops->compare_object(assoc_array_ptr_to_leaf(ptr), index_key))
            goto found_leaf;
    }
not_found:
    assoc_array_cancel_edit(edit);
    return nullptr;

found_leaf:
    BUG_ON(array->nr_leaves_on_tree <= 0);
    edit->dead_leaf = node->slots[slot];
    edit->set[0].ptr = &node->slots[slot];
    edit->set[0].to = nullptr;
    edit->adjust_count_on = node;

    // The last leaf: the whole tree goes.
    if (array->nr_leaves_on_tree == 1) {
        edit->set[1].ptr = &array->root;
        edit->set[1].to = nullptr;
        edit->adjust_count_on = nullptr;
        edit->excised_subtree = array->root;
        return edit;
    }

    // Collapse this node, and ancestors that are small enough, into one.
    if (node->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT + 1) {
        bool has_meta = false;
        for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
            if (assoc_array_ptr_is_meta(node->slots[i])) {
                has_meta = true;
                break;
            }

        struct assoc_array_node *parent = node;
        for (;;) {
            ptr = parent->back_pointer;
            if (!ptr)
                break;
            if (assoc_array_ptr_is_shortcut(ptr)) {
                ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
                if (!ptr)
                    break;
            }
            struct assoc_array_node *grandparent = assoc_array_ptr_to_node(ptr);
            if (grandparent->nr_leaves_on_branch > ASSOC_ARRAY_FAN_OUT + 1)
                break;
            parent = grandparent;
        }

        if (has_meta || parent != node) {
            node = parent;
            new_n0 = new_node();
            if (!new_n0) {
                assoc_array_cancel_edit(edit);
                return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
            }
            edit->new_meta[0] = assoc_array_node_to_ptr(new_n0);
            new_n0->back_pointer = node->back_pointer;
            new_n0->parent_slot = node->parent_slot;
            new_n0->nr_leaves_on_branch = node->nr_leaves_on_branch;
            edit->adjust_count_on = new_n0;

            struct assoc_array_delete_collapse_context collapse;
            collapse.node = new_n0;
            collapse.skip_leaf = assoc_array_ptr_to_leaf(edit->dead_leaf);
            collapse.slot = 0;
            assoc_array_subtree_iterate(assoc_array_node_to_ptr(node), node->back_pointer,
                                        assoc_array_delete_collapse_iterator, &collapse);
            BUG_ON((unsigned long)collapse.slot != new_n0->nr_leaves_on_branch - 1);

            edit->set[1].ptr = parent_link(array, node->back_pointer, node->parent_slot);
            edit->set[1].to = assoc_array_node_to_ptr(new_n0);
            edit->excised_subtree = assoc_array_node_to_ptr(node);
        }
    }
    return edit;
}

struct assoc_array_edit *assoc_array_clear(struct assoc_array *array,
                                           const struct assoc_array_ops *ops)
{
    if (!array->root)
        return nullptr;
    struct assoc_array_edit *edit = new_edit(array, ops);
    if (!edit)
        return (struct assoc_array_edit *)ERR_PTR(-ENOMEM);
    edit->set[1].ptr = &array->root;
    edit->set[1].to = nullptr;
    edit->excised_subtree = array->root;
    edit->ops_for_excised_subtree = ops;
    return edit;
}

void assoc_array_apply_edit(struct assoc_array_edit *edit)
{
    smp_wmb();
    if (edit->leaf_p)
        *edit->leaf_p = edit->leaf;
    smp_wmb();
    for (auto &s : edit->set_parent_slot)
        if (s.p)
            *s.p = s.to;
    smp_wmb();
    for (auto *bp : edit->set_backpointers)
        if (bp)
            *bp = edit->set_backpointers_to;
    smp_wmb();
    for (auto &s : edit->set)
        if (s.ptr)
            *s.ptr = s.to;

    if (edit->array->root == nullptr) {
        edit->array->nr_leaves_on_tree = 0;
    } else if (edit->adjust_count_on) {
        struct assoc_array_node *node = edit->adjust_count_on;
        for (;;) {
            node->nr_leaves_on_branch += edit->adjust_count_by;
            struct assoc_array_ptr *ptr = node->back_pointer;
            if (!ptr)
                break;
            if (assoc_array_ptr_is_shortcut(ptr)) {
                ptr = assoc_array_ptr_to_shortcut(ptr)->back_pointer;
                if (!ptr)
                    break;
            }
            BUG_ON(!assoc_array_ptr_is_node(ptr));
            node = assoc_array_ptr_to_node(ptr);
        }
        edit->array->nr_leaves_on_tree += edit->adjust_count_by;
    }
    call_rcu_sched(&edit->rcu, assoc_array_rcu_cleanup);
}

void assoc_array_cancel_edit(struct assoc_array_edit *edit)
{
    for (struct assoc_array_ptr *ptr : edit->new_meta)
        if (ptr)
            kfree((void *)__assoc_array_ptr_to_meta(ptr));
    kfree(edit);
}

int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
                   bool (*iterator)(void *object, void *iterator_data), void *iterator_data)
{
    struct assoc_array_shortcut *shortcut, *new_s;
    struct assoc_array_node *node, *new_n;
    struct assoc_array_ptr *cursor, *ptr;
    struct assoc_array_ptr *new_root, *new_parent, **new_ptr_pp;
    unsigned long nr_leaves_on_tree;
    int slot, nr_free, next_slot, i;
    size_t keylen;

    if (!array->root)
        return 0;
    struct assoc_array_edit *edit = new_edit(array, ops);
    if (!edit)
        return -ENOMEM;
    edit->ops_for_excised_subtree = ops;
    edit->set[0].ptr = &array->root;
    edit->excised_subtree = array->root;

    new_root = new_parent = nullptr;
    new_ptr_pp = &new_root;
    cursor = array->root;

descend:
    if (assoc_array_ptr_is_shortcut(cursor)) {
        shortcut = assoc_array_ptr_to_shortcut(cursor);
        keylen = shortcut_keylen(shortcut->skip_to_level);
        size_t size = sizeof(struct assoc_array_shortcut) + keylen * sizeof(unsigned long);
        new_s = (struct assoc_array_shortcut *)kmalloc(size, GFP_KERNEL);
        if (!new_s)
            goto enomem;
        memcpy(new_s, shortcut, size);
        new_s->back_pointer = new_parent;
        new_s->parent_slot = shortcut->parent_slot;
        new_s->next_node = nullptr;
        *new_ptr_pp = new_parent = assoc_array_shortcut_to_ptr(new_s);
        new_ptr_pp = &new_s->next_node;
        cursor = shortcut->next_node;
    }
    node = assoc_array_ptr_to_node(cursor);
    new_n = new_node();
    if (!new_n)
        goto enomem;
    new_n->back_pointer = new_parent;
    new_n->parent_slot = node->parent_slot;
    *new_ptr_pp = new_parent = assoc_array_node_to_ptr(new_n);
    new_ptr_pp = nullptr;
    slot = 0;

continue_node:
    for (; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr = node->slots[slot];
        if (!ptr)
            continue;
        if (assoc_array_ptr_is_leaf(ptr)) {
            // The iterator takes its own reference on kept objects.
            if (iterator(assoc_array_ptr_to_leaf(ptr), iterator_data))
                new_n->slots[slot] = ptr;
            continue;
        }
        new_ptr_pp = &new_n->slots[slot];
        cursor = ptr;
        goto descend;
    }

    new_n->nr_leaves_on_branch = 0;
    nr_free = 0;
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        ptr = new_n->slots[slot];
        if (!ptr)
            nr_free++;
        else if (assoc_array_ptr_is_leaf(ptr))
            new_n->nr_leaves_on_branch++;
    }

    // Fold small children into this node.
    next_slot = 0;
    for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++) {
        struct assoc_array_shortcut *s;
        struct assoc_array_node *child;
        ptr = new_n->slots[slot];
        if (!ptr || assoc_array_ptr_is_leaf(ptr))
            continue;
        s = nullptr;
        if (assoc_array_ptr_is_shortcut(ptr)) {
            s = assoc_array_ptr_to_shortcut(ptr);
            ptr = s->next_node;
        }
        child = assoc_array_ptr_to_node(ptr);
        new_n->nr_leaves_on_branch += child->nr_leaves_on_branch;
        if (child->nr_leaves_on_branch <= (unsigned long)nr_free + 1) {
            // A shortcut before a child this small was reaped on the way up.
            BUG_ON(s);
            new_n->slots[slot] = nullptr;
            nr_free++;
            if (slot < next_slot)
                next_slot = slot;
            for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++) {
                struct assoc_array_ptr *p = child->slots[i];
                if (!p)
                    continue;
                BUG_ON(assoc_array_ptr_is_meta(p));
                while (new_n->slots[next_slot])
                    next_slot++;
                BUG_ON(next_slot >= ASSOC_ARRAY_FAN_OUT);
                new_n->slots[next_slot++] = p;
                nr_free--;
            }
            kfree(child);
        }
    }
    nr_leaves_on_tree = new_n->nr_leaves_on_branch;

    // A node holding a single shortcut and nothing else goes; the shortcut
    // joins its parent (and a preceding shortcut goes too).
    if (nr_free == ASSOC_ARRAY_FAN_OUT - 1) {
        for (slot = 0; slot < ASSOC_ARRAY_FAN_OUT; slot++)
            if ((ptr = new_n->slots[slot]))
                break;
        if (assoc_array_ptr_is_meta(ptr) && assoc_array_ptr_is_shortcut(ptr)) {
            new_s = assoc_array_ptr_to_shortcut(ptr);
            new_parent = new_n->back_pointer;
            slot = new_n->parent_slot;
            kfree(new_n);
            if (!new_parent) {
                new_s->back_pointer = nullptr;
                new_s->parent_slot = 0;
                new_root = ptr;
                goto gc_complete;
            }
            if (assoc_array_ptr_is_shortcut(new_parent)) {
                struct assoc_array_shortcut *s = assoc_array_ptr_to_shortcut(new_parent);
                new_parent = new_s->back_pointer = s->back_pointer;
                slot = new_s->parent_slot = s->parent_slot;
                kfree(s);
                if (!new_parent) {
                    new_s->back_pointer = nullptr;
                    new_s->parent_slot = 0;
                    new_root = ptr;
                    goto gc_complete;
                }
            }
            new_s->back_pointer = new_parent;
            new_s->parent_slot = slot;
            new_n = assoc_array_ptr_to_node(new_parent);
            new_n->slots[slot] = ptr;
            goto ascend_old_tree;
        }
    }

    // A shortcut leading to a node of leaves only goes.
    ptr = new_n->back_pointer;
    if (!ptr)
        goto gc_complete;
    if (assoc_array_ptr_is_shortcut(ptr)) {
        new_s = assoc_array_ptr_to_shortcut(ptr);
        new_parent = new_s->back_pointer;
        slot = new_s->parent_slot;
        // Only a node of leaves may move up: a child of it sits in the slot
        // of its keys at this node's own level.
        bool only_leaves = true;
        for (i = 0; i < ASSOC_ARRAY_FAN_OUT; i++)
            if (assoc_array_ptr_is_meta(new_n->slots[i]))
                only_leaves = false;
        if (only_leaves && new_n->nr_leaves_on_branch <= ASSOC_ARRAY_FAN_OUT) {
            new_n->back_pointer = new_parent;
            new_n->parent_slot = (u8)slot;
            kfree(new_s);
            if (!new_parent) {
                new_root = assoc_array_node_to_ptr(new_n);
                goto gc_complete;
            }
            assoc_array_ptr_to_node(new_parent)->slots[slot] = assoc_array_node_to_ptr(new_n);
        }
    } else {
        new_parent = ptr;
    }
    new_n = assoc_array_ptr_to_node(new_parent);

ascend_old_tree:
    ptr = node->back_pointer;
    if (assoc_array_ptr_is_shortcut(ptr)) {
        shortcut = assoc_array_ptr_to_shortcut(ptr);
        slot = shortcut->parent_slot;
        cursor = shortcut->back_pointer;
        if (!cursor)
            goto gc_complete;
    } else {
        slot = node->parent_slot;
        cursor = ptr;
    }
    BUG_ON(!cursor);
    node = assoc_array_ptr_to_node(cursor);
    slot++;
    goto continue_node;

gc_complete:
    // Nothing kept: the array becomes empty rather than one empty node.
    if (new_root && assoc_array_ptr_is_node(new_root) &&
        assoc_array_ptr_to_node(new_root)->nr_leaves_on_branch == 0) {
        kfree(assoc_array_ptr_to_node(new_root));
        new_root = nullptr;
    }
    edit->set[0].to = new_root;
    assoc_array_apply_edit(edit);
    array->nr_leaves_on_tree = new_root ? nr_leaves_on_tree : 0;
    return 0;

enomem:
    // The partial copy shares its leaves with the live array: records only.
    assoc_array_destroy_subtree(new_root, nullptr);
    kfree(edit);
    return -ENOMEM;
}

}  // extern "C"
