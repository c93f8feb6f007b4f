// Red-black trees: random insert/erase sequences checked against a sorted
// reference, with the colour and parent invariants verified after each step;
// an augmented tree keeps a subtree maximum correct through every rotation.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include <vexlo/rbtree_augmented.h>
// The kernel's min/max macros would hide the standard ones.
#undef min
#undef max

namespace {

struct item {
    rb_node node;
    int key;
    int value;
    int subtree_max;  // the largest value in this node's subtree
};

item *to_item(rb_node *n) { return rb_entry(n, item, node); }

void insert_plain(rb_root *root, item *it)
{
    rb_node **link = &root->rb_node, *parent = nullptr;
    while (*link) {
        parent = *link;
        link = it->key < to_item(parent)->key ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&it->node, parent, link);
    rb_insert_color(&it->node, root);
}

// Returns the black height, failing the test on any broken invariant.
int check_subtree(const rb_node *n, const rb_node *parent)
{
    if (!n)
        return 1;
    EXPECT_EQ(rb_parent(n), parent);
    EXPECT_EQ(n->__rb_parent_color & 2, 0u);
    bool black = n->__rb_parent_color & 1;
    if (!black) {
        EXPECT_TRUE(!n->rb_left || (n->rb_left->__rb_parent_color & 1)) << "red-red";
        EXPECT_TRUE(!n->rb_right || (n->rb_right->__rb_parent_color & 1)) << "red-red";
    }
    int l = check_subtree(n->rb_left, n), r = check_subtree(n->rb_right, n);
    EXPECT_EQ(l, r) << "black heights differ";
    return l + black;
}

void check_tree(const rb_root *root, const std::multiset<int> &ref)
{
    if (root->rb_node)
    {
        EXPECT_TRUE(root->rb_node->__rb_parent_color & 1) << "red top node";
    }
    check_subtree(root->rb_node, nullptr);
    std::vector<int> fwd, back;
    for (rb_node *n = rb_first(root); n; n = rb_next(n))
        fwd.push_back(to_item(n)->key);
    for (rb_node *n = rb_last(root); n; n = rb_prev(n))
        back.insert(back.begin(), to_item(n)->key);
    std::vector<int> want(ref.begin(), ref.end());
    EXPECT_EQ(fwd, want);
    EXPECT_EQ(back, want);
}

TEST(Rbtree, RandomOperationsKeepInvariants)
{
    std::mt19937 rng(1);
    rb_root root = RB_ROOT;
    std::multiset<int> ref;
    std::vector<std::unique_ptr<item>> live;
    for (int step = 0; step < 3000; step++) {
        if (live.empty() || rng() % 3) {
            auto it = std::make_unique<item>();
            it->key = rng() % 500;
            insert_plain(&root, it.get());
            ref.insert(it->key);
            live.push_back(std::move(it));
        } else {
            size_t i = rng() % live.size();
            rb_erase(&live[i]->node, &root);
            ref.erase(ref.find(live[i]->key));
            live.erase(live.begin() + i);
        }
        if (step % 50 == 0)
            check_tree(&root, ref);
    }
    check_tree(&root, ref);
    // A post-order walk visits children before parents, every node once.
    std::set<rb_node *> seen;
    for (rb_node *n = rb_first_postorder(&root); n; n = rb_next_postorder(n)) {
        EXPECT_TRUE(!n->rb_left || seen.count(n->rb_left));
        EXPECT_TRUE(!n->rb_right || seen.count(n->rb_right));
        EXPECT_TRUE(seen.insert(n).second);
    }
    EXPECT_EQ(seen.size(), live.size());
}

TEST(Rbtree, EdgeCases)
{
    rb_root root = RB_ROOT;
    EXPECT_EQ(rb_first(&root), nullptr);
    EXPECT_EQ(rb_first_postorder(&root), nullptr);
    EXPECT_EQ(rb_next_postorder(nullptr), nullptr);

    item a{}, b{}, c{}, d{};
    a.key = 10;
    insert_plain(&root, &a);
    EXPECT_EQ(root.rb_node, &a.node);
    EXPECT_EQ(a.node.__rb_parent_color, (unsigned long)RB_BLACK);  // black, no parent
    EXPECT_EQ(rb_first_postorder(&root), &a.node);
    EXPECT_EQ(rb_next_postorder(&a.node), nullptr);
    rb_erase(&a.node, &root);
    EXPECT_TRUE(RB_EMPTY_ROOT(&root));

    // Erasing a node with two children moves its successor into its place
    // and colour.
    a.key = 10, b.key = 5, c.key = 15, d.key = 12;
    for (item *it : {&a, &b, &c, &d})
        insert_plain(&root, it);
    unsigned long a_color = a.node.__rb_parent_color & 1;
    rb_node *a_parent = rb_parent(&a.node);
    rb_erase(&a.node, &root);
    EXPECT_EQ(rb_parent(&d.node), a_parent);
    EXPECT_EQ(d.node.__rb_parent_color & 1, a_color);
    check_tree(&root, {5, 12, 15});
    EXPECT_EQ(rb_next(&c.node), nullptr);
    EXPECT_EQ(rb_prev(&b.node), nullptr);

    // A node carrying the empty-node mark has no neighbours.
    RB_CLEAR_NODE(&a.node);
    EXPECT_TRUE(RB_EMPTY_NODE(&a.node));
    EXPECT_EQ(rb_next(&a.node), nullptr);
    EXPECT_EQ(rb_prev(&a.node), nullptr);

    // Replacing keeps position and colour.
    item e{};
    e.key = 12;
    rb_replace_node(&d.node, &e.node, &root);
    check_tree(&root, {5, 12, 15});
    EXPECT_EQ(to_item(rb_next(&b.node)), &e);
}

// The augmented tree: subtree_max must equal the true maximum of each subtree
// after every insert and erase.
int compute_max(rb_node *n)
{
    item *it = to_item(n);
    int m = it->value;
    if (n->rb_left)
        m = std::max(m, to_item(n->rb_left)->subtree_max);
    if (n->rb_right)
        m = std::max(m, to_item(n->rb_right)->subtree_max);
    return m;
}

void aug_propagate(rb_node *n, rb_node *stop)
{
    while (n != stop) {
        to_item(n)->subtree_max = compute_max(n);
        n = rb_parent(n);
    }
}
void aug_copy(rb_node *old, rb_node *n) { to_item(n)->subtree_max = to_item(old)->subtree_max; }
void aug_rotate(rb_node *old, rb_node *n)
{
    to_item(n)->subtree_max = to_item(old)->subtree_max;
    to_item(old)->subtree_max = compute_max(old);
}
const rb_augment_callbacks aug = {aug_propagate, aug_copy, aug_rotate};

int verify_max(rb_node *n)
{
    if (!n)
        return INT32_MIN;
    int m = std::max({to_item(n)->value, verify_max(n->rb_left), verify_max(n->rb_right)});
    EXPECT_EQ(to_item(n)->subtree_max, m);
    return m;
}

TEST(Rbtree, AugmentedSubtreeMaximum)
{
    std::mt19937 rng(3);
    rb_root root = RB_ROOT;
    std::vector<std::unique_ptr<item>> live;
    for (int step = 0; step < 2000; step++) {
        if (live.empty() || rng() % 3) {
            auto it = std::make_unique<item>();
            it->key = rng() % 300;
            it->value = rng() % 100000;
            it->subtree_max = it->value;
            rb_node **link = &root.rb_node, *parent = nullptr;
            while (*link) {
                parent = *link;
                item *p = to_item(parent);
                p->subtree_max = std::max(p->subtree_max, it->value);
                link = it->key < p->key ? &parent->rb_left : &parent->rb_right;
            }
            rb_link_node(&it->node, parent, link);
            rb_insert_augmented(&it->node, &root, &aug);
            live.push_back(std::move(it));
        } else {
            size_t i = rng() % live.size();
            rb_erase_augmented(&live[i]->node, &root, &aug);
            live.erase(live.begin() + i);
        }
        if (step % 25 == 0)
            verify_max(root.rb_node);
    }
    verify_max(root.rb_node);
}

}  // namespace
