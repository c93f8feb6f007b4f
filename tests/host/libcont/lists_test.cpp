// Priority lists against a stable-sorted reference, with the priority ring
// checked after every step; lock-free stacks under concurrent pushers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include <vexlo/llist.h>
#include <vexlo/plist.h>
#undef min
#undef max

static int warnings;
extern "C" void warn_slowpath_null(const char *, int) { ++warnings; }

namespace {

struct pnode {
    plist_node n;
    int serial;
};

// The node order, and the ring: exactly the first node of each priority.
void check(plist_head *head, const std::vector<pnode *> &want)
{
    std::vector<pnode *> got;
    plist_node *pos;
    plist_for_each(pos, head) got.push_back(container_of(pos, pnode, n));
    ASSERT_EQ(got, want);
    std::vector<plist_node *> ring_want;
    for (size_t i = 0; i < want.size(); i++)
        if (i == 0 || want[i - 1]->n.prio != want[i]->n.prio)
            ring_want.push_back(&want[i]->n);
    for (auto *p : want) {
        // A ring of one node is that node's own empty link.
        bool on_ring = !list_empty(&p->n.prio_list) || (ring_want.size() == 1 && p == want[0]);
        ASSERT_EQ(on_ring, std::find(ring_want.begin(), ring_want.end(), &p->n) != ring_want.end());
    }
    if (ring_want.empty())
        return;
    // Walking the ring from the first node visits the firsts in order.
    plist_node *r = ring_want[0];
    for (size_t i = 0; i < ring_want.size(); i++) {
        ASSERT_EQ(r, ring_want[i]);
        r = list_entry(r->prio_list.next, plist_node, prio_list);
    }
    ASSERT_EQ(r, ring_want[0]);
}

}  // namespace

TEST(Plist, EdgeCases)
{
    plist_head head;
    plist_head_init(&head);
    pnode a{}, b{}, c{}, d{};
    int prios[] = {5, 3, 5, 1};
    pnode *nodes[] = {&a, &b, &c, &d};
    for (int i = 0; i < 4; i++) {
        plist_node_init(&nodes[i]->n, prios[i]);
        plist_add(&nodes[i]->n, &head);
    }
    check(&head, {&d, &b, &a, &c});
    plist_requeue(&b.n, &head);  // the only node of its priority: no change
    check(&head, {&d, &b, &a, &c});
    plist_requeue(&a.n, &head);  // behind the other 5
    check(&head, {&d, &b, &c, &a});
    plist_del(&c.n, &head);  // a takes c's ring place
    check(&head, {&d, &b, &a});
    EXPECT_TRUE(plist_node_empty(&c.n));
    EXPECT_EQ(warnings, 0);
    plist_add(&a.n, &head);  // still linked: a warning, inserted anyway
    EXPECT_EQ(warnings, 2);
}

TEST(Plist, RandomAgainstStableSort)
{
    std::mt19937 rng(7);
    std::vector<pnode> pool(300);
    std::vector<pnode *> model;  // stable by (prio, insertion)
    plist_head head;
    plist_head_init(&head);
    int serial = 0;
    for (auto &p : pool)
        plist_node_init(&p.n, 0);
    for (int step = 0; step < 4000; step++) {
        pnode *p = &pool[rng() % pool.size()];
        bool linked = !plist_node_empty(&p->n);
        int op = rng() % 3;
        if (!linked) {
            p->n.prio = int(rng() % 12) - 6;
            p->serial = serial++;
            plist_add(&p->n, &head);
            auto at = std::upper_bound(model.begin(), model.end(), p, [](pnode *x, pnode *y) {
                return x->n.prio < y->n.prio;
            });
            model.insert(at, p);
        } else if (op == 0) {
            plist_requeue(&p->n, &head);
            model.erase(std::find(model.begin(), model.end(), p));
            auto at = std::upper_bound(model.begin(), model.end(), p, [](pnode *x, pnode *y) {
                return x->n.prio < y->n.prio;
            });
            model.insert(at, p);
        } else {
            plist_del(&p->n, &head);
            model.erase(std::find(model.begin(), model.end(), p));
        }
        check(&head, model);
        if (HasFatalFailure())
            FAIL() << "at step " << step;
    }
}

TEST(Llist, PushPopReverse)
{
    LLIST_HEAD(head);
    EXPECT_EQ(llist_del_first(&head), nullptr);
    llist_node n[4];
    EXPECT_TRUE(llist_add(&n[0], &head));
    EXPECT_FALSE(llist_add(&n[1], &head));
    n[2].next = &n[3];  // a chain of two pushed at once
    EXPECT_FALSE(llist_add_batch(&n[2], &n[3], &head));
    llist_node *all = llist_del_all(&head);
    EXPECT_TRUE(llist_empty(&head));
    std::vector<llist_node *> order;
    for (llist_node *p = llist_reverse_order(all); p; p = p->next)
        order.push_back(p);
    EXPECT_EQ(order, (std::vector<llist_node *>{&n[0], &n[1], &n[3], &n[2]}));
    EXPECT_EQ(llist_reverse_order(nullptr), nullptr);
}

TEST(Llist, ConcurrentPushersOneConsumer)
{
    constexpr int per_thread = 20000, threads = 4;
    std::vector<llist_node> nodes(per_thread * threads);
    LLIST_HEAD(head);
    std::vector<std::thread> pushers;
    std::atomic<int> popped{0};
    std::vector<char> seen(nodes.size());
    std::atomic<bool> done{false};
    std::thread consumer([&] {
        for (;;) {
            llist_node *n = llist_del_first(&head);
            if (n) {
                seen[n - nodes.data()]++;
                popped++;
            } else if (done) {
                break;
            }
        }
    });
    for (int t = 0; t < threads; t++)
        pushers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i++)
                llist_add(&nodes[t * per_thread + i], &head);
        });
    for (auto &th : pushers)
        th.join();
    done = true;
    consumer.join();
    while (llist_node *n = llist_del_first(&head)) {
        seen[n - nodes.data()]++;
        popped++;
    }
    EXPECT_EQ(popped, per_thread * threads);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), (long)nodes.size());
}
