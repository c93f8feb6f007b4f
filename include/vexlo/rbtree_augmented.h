/* Red-black trees whose nodes keep a value computed from their subtree (the
 * largest interval end, the largest free gap): the tree calls back after
 * every structural change so the user can recompute it. */
#pragma once

#include <vexlo/rbtree.h>

struct rb_augment_callbacks {
    /* Recompute node's value and its ancestors', stopping before stop. */
    void (*propagate)(struct rb_node *node, struct rb_node *stop);
    /* New takes old's place: give it old's value. */
    void (*copy)(struct rb_node *old, struct rb_node *newnode);
    /* After a rotation in which new took old's place. */
    void (*rotate)(struct rb_node *old, struct rb_node *newnode);
};

__BEGIN_C
void __rb_insert_augmented(struct rb_node *node, struct rb_root *root,
                           void (*augment_rotate)(struct rb_node *old, struct rb_node *newnode));
void __rb_erase_color(struct rb_node *parent, struct rb_root *root,
                      void (*augment_rotate)(struct rb_node *old, struct rb_node *newnode));
void rb_erase_augmented(struct rb_node *node, struct rb_root *root,
                        const struct rb_augment_callbacks *augment);
__END_C

static inline void rb_insert_augmented(struct rb_node *node, struct rb_root *root,
                                       const struct rb_augment_callbacks *augment)
{
    __rb_insert_augmented(node, root, augment->rotate);
}
