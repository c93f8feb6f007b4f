/* Intrusive red-black trees. The node lives inside the user's object; the
 * user walks the tree to find the insertion point and compares keys; the tree
 * code only links, recolours and rotates.
 *
 * Each tree belongs to a user that serialises changes with its own lock. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/kernel.h>
#include <vexlo/types.h>

/* Three words: the parent's address with the colour in bit 0 (0 red,
 * 1 black), then the right and left children. Nodes are at least 4-byte
 * aligned. */
struct rb_node {
    unsigned long __rb_parent_color;
    struct rb_node *rb_right;
    struct rb_node *rb_left;
} __aligned(sizeof(long));

struct rb_root {
    struct rb_node *rb_node;
};

#define RB_RED 0
#define RB_BLACK 1

#define rb_parent(r) ((struct rb_node *)((r)->__rb_parent_color & ~3UL))
#define RB_ROOT (rb_root{nullptr})
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define RB_EMPTY_ROOT(root) ((root)->rb_node == nullptr)

/* A node not in any tree points at itself. */
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = (unsigned long)(node))

__BEGIN_C
void rb_insert_color(struct rb_node *node, struct rb_root *root);
void rb_erase(struct rb_node *node, struct rb_root *root);

struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);

struct rb_node *rb_first_postorder(const struct rb_root *root);
struct rb_node *rb_next_postorder(const struct rb_node *node);

/* New takes old's place, parent, children and colour, without rebalancing:
 * their keys must compare equal. */
void rb_replace_node(struct rb_node *victim, struct rb_node *newnode, struct rb_root *root);
__END_C

/* Links node as a red leaf under parent at *rb_link; rb_insert_color then
 * rebalances. */
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent,
                                struct rb_node **rb_link)
{
    node->__rb_parent_color = (unsigned long)parent;
    node->rb_left = node->rb_right = nullptr;
    *rb_link = node;
}
