// The two interval trees of reverse mapping: a file's areas keyed by the
// range of file pages they map, and an anon_vma's chains keyed by the range
// of their area. Augmented red-black trees whose nodes keep the largest
// last index of their subtree.
#include "as_internal.h"

#include <vexlo/rbtree_augmented.h>

namespace {

template <typename Node, typename Traits> struct itree {
    static Node *of(struct rb_node *rb) { return rb ? Traits::from_rb(rb) : nullptr; }
    static unsigned long sub(struct rb_node *rb) { return *Traits::subtree_last(of(rb)); }

    static unsigned long compute(Node *n)
    {
        unsigned long max = Traits::last(n);
        struct rb_node *rb = Traits::rb(n);
        if (rb->rb_left && sub(rb->rb_left) > max)
            max = sub(rb->rb_left);
        if (rb->rb_right && sub(rb->rb_right) > max)
            max = sub(rb->rb_right);
        return max;
    }
    static void propagate(struct rb_node *rb, struct rb_node *stop)
    {
        while (rb != stop) {
            Node *n = of(rb);
            unsigned long v = compute(n);
            if (*Traits::subtree_last(n) == v)
                break;
            *Traits::subtree_last(n) = v;
            rb = rb_parent(rb);
        }
    }
    static void copy(struct rb_node *o, struct rb_node *n)
    {
        *Traits::subtree_last(of(n)) = *Traits::subtree_last(of(o));
    }
    static void rotate(struct rb_node *o, struct rb_node *n)
    {
        *Traits::subtree_last(of(n)) = *Traits::subtree_last(of(o));
        *Traits::subtree_last(of(o)) = compute(of(o));
    }
    static constexpr struct rb_augment_callbacks callbacks = {propagate, copy, rotate};

    static void insert(Node *node, struct rb_root *root)
    {
        struct rb_node **link = &root->rb_node, *parent = nullptr;
        unsigned long start = Traits::start(node), last = Traits::last(node);
        while (*link) {
            parent = *link;
            Node *p = of(parent);
            if (*Traits::subtree_last(p) < last)
                *Traits::subtree_last(p) = last;
            link = start < Traits::start(p) ? &parent->rb_left : &parent->rb_right;
        }
        *Traits::subtree_last(node) = last;
        rb_link_node(Traits::rb(node), parent, link);
        rb_insert_augmented(Traits::rb(node), root, &callbacks);
    }

    static void remove(Node *node, struct rb_root *root)
    {
        rb_erase_augmented(Traits::rb(node), root, &callbacks);
    }

    static Node *subtree_search(Node *node, unsigned long start, unsigned long last)
    {
        for (;;) {
            struct rb_node *rb = Traits::rb(node);
            if (rb->rb_left && sub(rb->rb_left) >= start) {
                node = of(rb->rb_left);
                continue;
            }
            if (Traits::start(node) <= last) {
                if (start <= Traits::last(node))
                    return node;
                if (rb->rb_right && sub(rb->rb_right) >= start) {
                    node = of(rb->rb_right);
                    continue;
                }
            }
            return nullptr;
        }
    }

    static Node *iter_first(struct rb_root *root, unsigned long start, unsigned long last)
    {
        if (!root->rb_node)
            return nullptr;
        Node *node = of(root->rb_node);
        if (*Traits::subtree_last(node) < start)
            return nullptr;
        return subtree_search(node, start, last);
    }

    static Node *iter_next(Node *node, unsigned long start, unsigned long last)
    {
        struct rb_node *rb = Traits::rb(node)->rb_right, *prev;
        for (;;) {
            if (rb && sub(rb) >= start)
                return subtree_search(of(rb), start, last);
            do {
                rb = rb_parent(Traits::rb(node));
                if (!rb)
                    return nullptr;
                prev = Traits::rb(node);
                node = of(rb);
                rb = node ? Traits::rb(node)->rb_right : nullptr;
            } while (prev == rb);
            if (last < Traits::start(node))
                return nullptr;
            if (start <= Traits::last(node))
                return node;
        }
    }
};

template <typename Node, typename Traits>
constexpr struct rb_augment_callbacks itree<Node, Traits>::callbacks;

struct vma_traits {
    static struct vm_area_struct *from_rb(struct rb_node *rb)
    {
        return container_of(rb, struct vm_area_struct, shared.rb);
    }
    static struct rb_node *rb(struct vm_area_struct *v) { return &v->shared.rb; }
    static unsigned long *subtree_last(struct vm_area_struct *v) { return &v->shared.rb_subtree_last; }
    static unsigned long start(struct vm_area_struct *v) { return v->vm_pgoff; }
    static unsigned long last(struct vm_area_struct *v) { return v->vm_pgoff + vma_pages(v) - 1; }
};

struct avc_traits {
    static struct anon_vma_chain *from_rb(struct rb_node *rb) { return container_of(rb, struct anon_vma_chain, rb); }
    static struct rb_node *rb(struct anon_vma_chain *c) { return &c->rb; }
    static unsigned long *subtree_last(struct anon_vma_chain *c) { return &c->rb_subtree_last; }
    static unsigned long start(struct anon_vma_chain *c) { return c->vma->vm_pgoff; }
    static unsigned long last(struct anon_vma_chain *c) { return c->vma->vm_pgoff + vma_pages(c->vma) - 1; }
};

using vtree = itree<struct vm_area_struct, vma_traits>;
using atree = itree<struct anon_vma_chain, avc_traits>;

}  // namespace

extern "C" {

void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root *root) { vtree::insert(node, root); }

// Places node right after prev in tree order, so a child's area made at
// fork is visited just after its parent's.
void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
                                    struct rb_root *root)
{
    struct rb_node **link;
    struct vm_area_struct *parent;
    unsigned long last = vma_traits::last(node);
    if (!prev->shared.rb.rb_right) {
        parent = prev;
        link = &prev->shared.rb.rb_right;
    } else {
        parent = vma_traits::from_rb(prev->shared.rb.rb_right);
        if (parent->shared.rb_subtree_last < last)
            parent->shared.rb_subtree_last = last;
        while (parent->shared.rb.rb_left) {
            parent = vma_traits::from_rb(parent->shared.rb.rb_left);
            if (parent->shared.rb_subtree_last < last)
                parent->shared.rb_subtree_last = last;
        }
        link = &parent->shared.rb.rb_left;
    }
    node->shared.rb_subtree_last = last;
    rb_link_node(&node->shared.rb, &parent->shared.rb, link);
    /* Raise the maxima up to the root before balancing. */
    for (struct rb_node *rb = &parent->shared.rb; rb; rb = rb_parent(rb)) {
        struct vm_area_struct *v = vma_traits::from_rb(rb);
        if (v->shared.rb_subtree_last < last)
            v->shared.rb_subtree_last = last;
    }
    rb_insert_augmented(&node->shared.rb, root, &vtree::callbacks);
}

void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root *root) { vtree::remove(node, root); }

struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root *root, unsigned long start, unsigned long last)
{
    return vtree::iter_first(root, start, last);
}

struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node, unsigned long start,
                                                   unsigned long last)
{
    return vtree::iter_next(node, start, last);
}

void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root *root)
{
    atree::insert(node, root);
}

void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root *root)
{
    atree::remove(node, root);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root *root, unsigned long start,
                                                         unsigned long last)
{
    return atree::iter_first(root, start, last);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node, unsigned long start,
                                                        unsigned long last)
{
    return atree::iter_next(node, start, last);
}

}  // extern "C"
