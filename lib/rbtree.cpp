/* Red-black tree rebalancing: insertion and erasure, each in a plain and an
 * augmented form sharing one body. */
#include <vexlo/rbtree_augmented.h>

namespace {

inline rb_node *parent_of(const rb_node *n) { return rb_parent(n); }
inline bool is_black(const rb_node *n) { return n->__rb_parent_color & 1; }
inline bool is_red(const rb_node *n) { return !is_black(n); }
/* A missing child counts as black. */
inline bool node_is_black(const rb_node *n) { return !n || is_black(n); }
inline bool node_is_red(const rb_node *n) { return n && is_red(n); }
inline unsigned long color_of(const rb_node *n) { return n->__rb_parent_color & 1; }

inline void set_parent(rb_node *n, rb_node *p)
{
    n->__rb_parent_color = color_of(n) | (unsigned long)p;
}
inline void set_parent_color(rb_node *n, rb_node *p, unsigned long color)
{
    n->__rb_parent_color = (unsigned long)p | color;
}
inline void set_black(rb_node *n) { n->__rb_parent_color |= RB_BLACK; }

/* Points parent's link to old (or the root) at new. */
inline void change_child(rb_node *old, rb_node *newnode, rb_node *parent, rb_root *root)
{
    if (parent) {
        if (parent->rb_left == old)
            parent->rb_left = newnode;
        else
            parent->rb_right = newnode;
    } else {
        root->rb_node = newnode;
    }
}

/* New takes old's place and colour; old becomes new's child with colour. */
inline void rotate_set_parents(rb_node *old, rb_node *newnode, rb_root *root, unsigned long color)
{
    rb_node *parent = parent_of(old);
    newnode->__rb_parent_color = old->__rb_parent_color;
    set_parent_color(old, newnode, color);
    change_child(old, newnode, parent, root);
}

void dummy_propagate(rb_node *, rb_node *) {}
void dummy_copy(rb_node *, rb_node *) {}
void dummy_rotate(rb_node *, rb_node *) {}

const rb_augment_callbacks dummy_callbacks = {
    .propagate = dummy_propagate,
    .copy = dummy_copy,
    .rotate = dummy_rotate,
};

void insert(rb_node *node, rb_root *root, void (*augment_rotate)(rb_node *, rb_node *))
{
    rb_node *parent = parent_of(node);

    for (;;) {
        if (!parent) {
            /* The top node is black. */
            set_parent_color(node, nullptr, RB_BLACK);
            break;
        }
        if (is_black(parent))
            break;

        rb_node *gparent = parent_of(parent);
        rb_node *tmp = gparent->rb_right;
        if (parent != tmp) {
            /* parent is gparent's left child. */
            if (node_is_red(tmp)) {
                /* Case 1: red uncle, recolour and go up. */
                set_parent_color(tmp, gparent, RB_BLACK);
                set_parent_color(parent, gparent, RB_BLACK);
                node = gparent;
                parent = parent_of(node);
                set_parent_color(node, parent, RB_RED);
                continue;
            }
            tmp = parent->rb_right;
            if (node == tmp) {
                /* Case 2: inner child, rotate left at parent. */
                tmp = node->rb_left;
                parent->rb_right = tmp;
                node->rb_left = parent;
                if (tmp)
                    set_parent_color(tmp, parent, RB_BLACK);
                set_parent_color(parent, node, RB_RED);
                augment_rotate(parent, node);
                parent = node;
                tmp = node->rb_right;
            }
            /* Case 3: outer child, rotate right at gparent. */
            gparent->rb_left = tmp;
            parent->rb_right = gparent;
            if (tmp)
                set_parent_color(tmp, gparent, RB_BLACK);
            rotate_set_parents(gparent, parent, root, RB_RED);
            augment_rotate(gparent, parent);
            break;
        } else {
            tmp = gparent->rb_left;
            if (node_is_red(tmp)) {
                set_parent_color(tmp, gparent, RB_BLACK);
                set_parent_color(parent, gparent, RB_BLACK);
                node = gparent;
                parent = parent_of(node);
                set_parent_color(node, parent, RB_RED);
                continue;
            }
            tmp = parent->rb_left;
            if (node == tmp) {
                tmp = node->rb_right;
                parent->rb_left = tmp;
                node->rb_right = parent;
                if (tmp)
                    set_parent_color(tmp, parent, RB_BLACK);
                set_parent_color(parent, node, RB_RED);
                augment_rotate(parent, node);
                parent = node;
                tmp = node->rb_left;
            }
            gparent->rb_right = tmp;
            parent->rb_left = gparent;
            if (tmp)
                set_parent_color(tmp, gparent, RB_BLACK);
            rotate_set_parents(gparent, parent, root, RB_RED);
            augment_rotate(gparent, parent);
            break;
        }
    }
}

/* Rebalancing after an erase left the subtree under parent one black short
 * (node, when not NULL, is the short side). */
void erase_color(rb_node *parent, rb_root *root, void (*augment_rotate)(rb_node *, rb_node *))
{
    rb_node *node = nullptr, *sibling, *tmp1, *tmp2;

    for (;;) {
        sibling = parent->rb_right;
        if (node != sibling) {
            /* node is parent's left child. */
            if (is_red(sibling)) {
                /* Case 1: red sibling, rotate left at parent. */
                tmp1 = sibling->rb_left;
                parent->rb_right = tmp1;
                sibling->rb_left = parent;
                set_parent_color(tmp1, parent, RB_BLACK);
                rotate_set_parents(parent, sibling, root, RB_RED);
                augment_rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->rb_right;
            if (node_is_black(tmp1)) {
                tmp2 = sibling->rb_left;
                if (node_is_black(tmp2)) {
                    /* Case 2: black sibling with black children. */
                    set_parent_color(sibling, parent, RB_RED);
                    if (is_red(parent)) {
                        set_black(parent);
                    } else {
                        node = parent;
                        parent = parent_of(node);
                        if (parent)
                            continue;
                    }
                    break;
                }
                /* Case 3: rotate right at sibling. */
                tmp1 = tmp2->rb_right;
                sibling->rb_left = tmp1;
                tmp2->rb_right = sibling;
                parent->rb_right = tmp2;
                if (tmp1)
                    set_parent_color(tmp1, sibling, RB_BLACK);
                augment_rotate(sibling, tmp2);
                tmp1 = sibling;
                sibling = tmp2;
            }
            /* Case 4: rotate left at parent. */
            tmp2 = sibling->rb_left;
            parent->rb_right = tmp2;
            sibling->rb_left = parent;
            set_parent_color(tmp1, sibling, RB_BLACK);
            if (tmp2)
                set_parent(tmp2, parent);
            rotate_set_parents(parent, sibling, root, RB_BLACK);
            augment_rotate(parent, sibling);
            break;
        } else {
            sibling = parent->rb_left;
            if (is_red(sibling)) {
                tmp1 = sibling->rb_right;
                parent->rb_left = tmp1;
                sibling->rb_right = parent;
                set_parent_color(tmp1, parent, RB_BLACK);
                rotate_set_parents(parent, sibling, root, RB_RED);
                augment_rotate(parent, sibling);
                sibling = tmp1;
            }
            tmp1 = sibling->rb_left;
            if (node_is_black(tmp1)) {
                tmp2 = sibling->rb_right;
                if (node_is_black(tmp2)) {
                    set_parent_color(sibling, parent, RB_RED);
                    if (is_red(parent)) {
                        set_black(parent);
                    } else {
                        node = parent;
                        parent = parent_of(node);
                        if (parent)
                            continue;
                    }
                    break;
                }
                tmp1 = tmp2->rb_left;
                sibling->rb_right = tmp1;
                tmp2->rb_left = sibling;
                parent->rb_left = tmp2;
                if (tmp1)
                    set_parent_color(tmp1, sibling, RB_BLACK);
                augment_rotate(sibling, tmp2);
                tmp1 = sibling;
                sibling = tmp2;
            }
            tmp2 = sibling->rb_right;
            parent->rb_left = tmp2;
            sibling->rb_right = parent;
            set_parent_color(tmp1, sibling, RB_BLACK);
            if (tmp2)
                set_parent(tmp2, parent);
            rotate_set_parents(parent, sibling, root, RB_BLACK);
            augment_rotate(parent, sibling);
            break;
        }
    }
}

/* Unlinks node; returns where rebalancing must start, or NULL when none is
 * needed. */
rb_node *erase_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *augment)
{
    rb_node *child = node->rb_right;
    rb_node *tmp = node->rb_left;
    rb_node *parent, *rebalance;
    unsigned long pc;

    if (!tmp) {
        /* No left child: the right child (if any) takes node's place. */
        pc = node->__rb_parent_color;
        parent = rb_parent(node);
        change_child(node, child, parent, root);
        if (child) {
            child->__rb_parent_color = pc;
            rebalance = nullptr;
        } else {
            rebalance = (pc & 1) == RB_BLACK ? parent : nullptr;
        }
        tmp = parent;
    } else if (!child) {
        /* Only a left child, which is red: it takes node's place. */
        pc = node->__rb_parent_color;
        tmp->__rb_parent_color = pc;
        parent = rb_parent(node);
        change_child(node, tmp, parent, root);
        rebalance = nullptr;
        tmp = parent;
    } else {
        /* Two children: the in-order successor takes node's place. */
        rb_node *successor = child, *child2;
        tmp = child->rb_left;
        if (!tmp) {
            parent = successor;
            child2 = successor->rb_right;
            augment->copy(node, successor);
        } else {
            do {
                parent = successor;
                successor = tmp;
                tmp = tmp->rb_left;
            } while (tmp);
            child2 = successor->rb_right;
            parent->rb_left = child2;
            successor->rb_right = child;
            set_parent(child, successor);
            augment->copy(node, successor);
            augment->propagate(parent, successor);
        }

        tmp = node->rb_left;
        successor->rb_left = tmp;
        set_parent(tmp, successor);

        pc = node->__rb_parent_color;
        tmp = rb_parent(node);
        change_child(node, successor, tmp, root);

        if (child2) {
            successor->__rb_parent_color = pc;
            set_parent_color(child2, parent, RB_BLACK);
            rebalance = nullptr;
        } else {
            unsigned long pc2 = successor->__rb_parent_color;
            successor->__rb_parent_color = pc;
            rebalance = (pc2 & 1) == RB_BLACK ? parent : nullptr;
        }
        tmp = successor;
    }

    augment->propagate(tmp, nullptr);
    return rebalance;
}

}  // namespace

extern "C" {

void rb_insert_color(rb_node *node, rb_root *root) { insert(node, root, dummy_rotate); }

void __rb_insert_augmented(rb_node *node, rb_root *root,
                           void (*augment_rotate)(rb_node *old, rb_node *newnode))
{
    insert(node, root, augment_rotate);
}

void rb_erase(rb_node *node, rb_root *root)
{
    rb_node *rebalance = erase_augmented(node, root, &dummy_callbacks);
    if (rebalance)
        erase_color(rebalance, root, dummy_rotate);
}

void rb_erase_augmented(rb_node *node, rb_root *root, const rb_augment_callbacks *augment)
{
    rb_node *rebalance = erase_augmented(node, root, augment);
    if (rebalance)
        erase_color(rebalance, root, augment->rotate);
}

void __rb_erase_color(rb_node *parent, rb_root *root,
                      void (*augment_rotate)(rb_node *old, rb_node *newnode))
{
    erase_color(parent, root, augment_rotate);
}

rb_node *rb_first(const rb_root *root)
{
    rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_left)
        n = n->rb_left;
    return n;
}

rb_node *rb_last(const rb_root *root)
{
    rb_node *n = root->rb_node;
    if (!n)
        return nullptr;
    while (n->rb_right)
        n = n->rb_right;
    return n;
}

rb_node *rb_next(const rb_node *node)
{
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->rb_right) {
        node = node->rb_right;
        while (node->rb_left)
            node = node->rb_left;
        return const_cast<rb_node *>(node);
    }
    rb_node *parent;
    while ((parent = rb_parent(node)) && node == parent->rb_right)
        node = parent;
    return parent;
}

rb_node *rb_prev(const rb_node *node)
{
    if (RB_EMPTY_NODE(node))
        return nullptr;
    if (node->rb_left) {
        node = node->rb_left;
        while (node->rb_right)
            node = node->rb_right;
        return const_cast<rb_node *>(node);
    }
    rb_node *parent;
    while ((parent = rb_parent(node)) && node == parent->rb_left)
        node = parent;
    return parent;
}

void rb_replace_node(rb_node *victim, rb_node *newnode, rb_root *root)
{
    rb_node *parent = rb_parent(victim);
    change_child(victim, newnode, parent, root);
    if (victim->rb_left)
        set_parent(victim->rb_left, newnode);
    if (victim->rb_right)
        set_parent(victim->rb_right, newnode);
    *newnode = *victim;
}

}

namespace {

rb_node *left_deepest(const rb_node *node)
{
    for (;;) {
        if (node->rb_left)
            node = node->rb_left;
        else if (node->rb_right)
            node = node->rb_right;
        else
            return const_cast<rb_node *>(node);
    }
}

}  // namespace

extern "C" {

rb_node *rb_next_postorder(const rb_node *node)
{
    if (!node)
        return nullptr;
    rb_node *parent = rb_parent(node);
    /* After a left child comes its sibling subtree, if any. */
    if (parent && node == parent->rb_left && parent->rb_right)
        return left_deepest(parent->rb_right);
    return parent;
}

rb_node *rb_first_postorder(const rb_root *root)
{
    if (!root->rb_node)
        return nullptr;
    return left_deepest(root->rb_node);
}

}
