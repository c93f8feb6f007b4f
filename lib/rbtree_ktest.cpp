/* In-kernel cases of the red-black tree: a pseudo-random sequence of
 * inserts and erases with the invariants checked on the target. */
#include <vexlo/ktest.h>
#include <vexlo/rbtree.h>

namespace {

struct kitem {
    rb_node node;
    u32 key;
    bool linked;
};

void kinsert(rb_root *root, kitem *it)
{
    rb_node **link = &root->rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        link = it->key < rb_entry(parent, kitem, node)->key ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&it->node, parent, link);
    rb_insert_color(&it->node, root);
}

/* The black height, or -1 when an invariant is broken. */
int black_height(const rb_node *n, const rb_node *parent)
{
    if (!n)
        return 1;
    if (rb_parent(n) != parent)
        return -1;
    bool black = n->__rb_parent_color & 1;
    if (!black && ((n->rb_left && !(n->rb_left->__rb_parent_color & 1)) ||
                   (n->rb_right && !(n->rb_right->__rb_parent_color & 1))))
        return -1;
    int l = black_height(n->rb_left, n), r = black_height(n->rb_right, n);
    if (l < 0 || l != r)
        return -1;
    return l + black;
}

kitem items[200];

}  // namespace

KTEST(rbtree, random_sequence)
{
    rb_root root = RB_ROOT;
    u32 x = 1;
    unsigned linked = 0;
    for (auto &it : items)
        it.linked = false;
    for (int step = 0; step < 2000; step++) {
        x = x * 1664525 + 1013904223;
        kitem &it = items[(x >> 8) % 200];
        if (it.linked) {
            rb_erase(&it.node, &root);
            linked--;
        } else {
            it.key = x >> 20;
            kinsert(&root, &it);
            linked++;
        }
        it.linked = !it.linked;
    }
    KT_EXPECT_TRUE(t, black_height(root.rb_node, nullptr) > 0 || linked == 0);
    unsigned n = 0;
    u32 prev = 0;
    for (rb_node *p = rb_first(&root); p; p = rb_next(p), n++) {
        KT_EXPECT_TRUE(t, rb_entry(p, kitem, node)->key >= prev);
        prev = rb_entry(p, kitem, node)->key;
    }
    KT_EXPECT_EQ(t, n, linked);
}
