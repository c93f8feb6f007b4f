/* In-kernel cases of reference-counted lists: a node deleted under an
 * iterator stays linked, is skipped by others and is put when the iterator
 * moves on; an iterator cannot start at a node already released. */
#include <vexlo/klist.h>
#include <vexlo/ktest.h>

namespace {

struct kitem {
    struct klist_node node;
    int id;
    int puts;
};

int gets;

void kget(struct klist_node *n) { gets++; }
void kput(struct klist_node *n) { container_of(n, struct kitem, node)->puts++; }

/* The ids a fresh iterator sees, as decimal digits. */
int walk(struct klist *k)
{
    struct klist_iter it;
    int seen = 0;
    klist_iter_init(k, &it);
    while (struct klist_node *n = klist_next(&it))
        seen = seen * 10 + container_of(n, struct kitem, node)->id;
    klist_iter_exit(&it);
    return seen;
}

}  // namespace

KTEST(klist, delete_under_iterator)
{
    struct klist k;
    klist_init(&k, kget, kput);
    static struct kitem it[5];
    for (int i = 0; i < 5; i++)
        it[i] = {{}, i + 1, 0};
    gets = 0;
    klist_add_tail(&it[1].node, &k);
    klist_add_head(&it[0].node, &k);
    klist_add_behind(&it[3].node, &it[1].node);
    klist_add_before(&it[2].node, &it[3].node);
    KT_EXPECT_EQ(t, gets, 4);
    KT_EXPECT_EQ(t, walk(&k), 1234);

    struct klist_iter iter;
    klist_iter_init(&k, &iter);
    klist_next(&iter);
    KT_EXPECT_TRUE(t, klist_next(&iter) == &it[1].node);
    klist_del(&it[1].node); /* the iterator still holds it */
    KT_EXPECT_EQ(t, it[1].puts, 0);
    KT_EXPECT_TRUE(t, klist_node_attached(&it[1].node));
    KT_EXPECT_EQ(t, walk(&k), 134); /* dead: skipped by others */
    KT_EXPECT_TRUE(t, klist_next(&iter) == &it[2].node);
    KT_EXPECT_EQ(t, it[1].puts, 1); /* released as the iterator moved on */
    KT_EXPECT_TRUE(t, !klist_node_attached(&it[1].node));
    klist_iter_exit(&iter);

    /* An iterator cannot start at a node whose count reached zero. */
    struct klist_iter from;
    klist_iter_init_node(&k, &from, &it[1].node);
    KT_EXPECT_TRUE(t, from.i_cur == nullptr);
    KT_EXPECT_TRUE(t, klist_next(&from) == &it[0].node);
    klist_iter_exit(&from);
    klist_iter_init_node(&k, &from, &it[2].node);
    KT_EXPECT_TRUE(t, klist_next(&from) == &it[3].node);
    klist_iter_exit(&from);

    klist_remove(&it[3].node); /* nobody else holds it: returns at once */
    KT_EXPECT_EQ(t, it[3].puts, 1);
    klist_del(&it[0].node);
    klist_del(&it[2].node);
    KT_EXPECT_EQ(t, walk(&k), 0);
    KT_EXPECT_TRUE(t, list_empty(&k.k_list));
}
