/* In-kernel cases of the associative array with 64-bit keys: node splits,
 * shortcuts (including one that ends on a key-chunk boundary), collapses on
 * deletion and garbage collection, checked against a plain table. */
#include <vexlo/assoc_array_priv.h>
#include <vexlo/err.h>
#include <vexlo/ktest.h>
#include <vexlo/random.h>
#include <vexlo/string.h>

namespace {

struct aobj {
    u32 key[2];
    int refs; /* the array's reference plus any the gc iterator took */
    bool live;
};

constexpr unsigned int pool_size = 120;
aobj pool[pool_size];
int frees;

unsigned long get_key_chunk(const void *index_key, int level)
{
    const u32 *k = (const u32 *)index_key;
    return level < 64 ? k[level / 32] : 0;
}
unsigned long get_object_key_chunk(const void *object, int level)
{
    return get_key_chunk(((const aobj *)object)->key, level);
}
bool compare_object(const void *object, const void *index_key)
{
    return memcmp(((const aobj *)object)->key, index_key, 8) == 0;
}
int diff_objects(const void *object, const void *index_key)
{
    const u32 *a = ((const aobj *)object)->key, *b = (const u32 *)index_key;
    for (int i = 0; i < 2; i++)
        if (a[i] != b[i])
            return i * 32 + __builtin_ctz(a[i] ^ b[i]);
    return -1;
}
void free_object(void *object)
{
    aobj *o = (aobj *)object;
    o->refs--;
    frees++;
}

const struct assoc_array_ops ops = {
    .get_key_chunk = get_key_chunk,
    .get_object_key_chunk = get_object_key_chunk,
    .compare_object = compare_object,
    .diff_objects = diff_objects,
    .free_object = free_object,
};

bool insert(struct assoc_array *a, aobj *o)
{
    struct assoc_array_edit *edit = assoc_array_insert(a, &ops, o->key, o);
    if (IS_ERR(edit))
        return false;
    assoc_array_apply_edit(edit);
    o->refs++;
    return true;
}

bool remove(struct assoc_array *a, const u32 *key)
{
    struct assoc_array_edit *edit = assoc_array_delete(a, &ops, key);
    if (!edit || IS_ERR(edit))
        return false;
    assoc_array_apply_edit(edit);
    return true;
}

int count_leaf(const void *object, void *data)
{
    (*(int *)data)++;
    return 0;
}

/* Every live object is found and no other; the counts agree. */
bool consistent(struct assoc_array *a, unsigned int n)
{
    unsigned int live = 0;
    for (unsigned int i = 0; i < n; i++) {
        void *found = assoc_array_find(a, &ops, pool[i].key);
        if (pool[i].live ? found != &pool[i] : found != nullptr)
            return false;
        live += pool[i].live;
    }
    int leaves = 0;
    assoc_array_iterate(a, count_leaf, &leaves);
    return (unsigned int)leaves == live && a->nr_leaves_on_tree == live;
}

bool keep_even(void *object, void *data)
{
    aobj *o = (aobj *)object;
    bool keep = ((o - pool) & 1) == 0 && !*(bool *)data;
    if (keep)
        o->refs++; /* the old tree's copy is put when it is freed */
    else
        o->live = false;
    return keep;
}

void reset(unsigned int n, u32 lo, u32 step_hi)
{
    for (unsigned int i = 0; i < n; i++)
        pool[i] = {{lo, (u32)i * step_hi}, 0, false};
}

}  // namespace

KTEST(assoc_array, clusters_and_chunk_boundary_shortcut)
{
    struct assoc_array a;
    /* Keys equal in their first 32 bits and 4 above: the seventeenth insert
     * makes a shortcut whose target level is 32 or more. */
    static const struct { u32 lo, step_hi; } layouts[] = {
        {0x12345678, 1 << 0},  /* first difference at bit 32: a chunk boundary */
        {0x12345678, 1 << 4},  /* at bit 36 */
        {0xabcdef01, 1 << 8},  /* at bit 40 */
    };
    for (const auto &l : layouts) {
        assoc_array_init(&a);
        reset(24, l.lo, l.step_hi);
        for (unsigned int i = 0; i < 24; i++) {
            KT_EXPECT_TRUE(t, insert(&a, &pool[i]));
            pool[i].live = true;
        }
        KT_EXPECT_TRUE(t, consistent(&a, 24));
        KT_EXPECT_TRUE(t, assoc_array_ptr_is_shortcut(
                              assoc_array_ptr_to_node(a.root)->slots[l.lo & 15]) ||
                          assoc_array_ptr_is_shortcut(a.root));
        /* Replacing in place keeps the counts; the old object is put later. */
        static aobj twin;
        twin = pool[3];
        twin.refs = 0;
        KT_EXPECT_TRUE(t, insert(&a, &twin));
        rcu_barrier();
        KT_EXPECT_EQ(t, pool[3].refs, 0);
        KT_EXPECT_EQ(t, a.nr_leaves_on_tree, 24);
        KT_EXPECT_TRUE(t, assoc_array_find(&a, &ops, pool[3].key) == &twin);
        KT_EXPECT_TRUE(t, remove(&a, twin.key));
        pool[3].live = false;
        for (unsigned int i = 0; i < 24; i++) {
            if (pool[i].live) {
                KT_EXPECT_TRUE(t, remove(&a, pool[i].key));
                pool[i].live = false;
            }
            KT_EXPECT_TRUE(t, consistent(&a, 24));
        }
        KT_EXPECT_TRUE(t, a.root == nullptr);
        KT_EXPECT_EQ(t, a.nr_leaves_on_tree, 0);
        rcu_barrier();
    }

    /* Sixteen leaves sharing a slot and a new key in another: a node with
     * the new leaf and a child holding the old sixteen, at the root. */
    assoc_array_init(&a);
    reset(17, 0x5, 1);
    for (unsigned int i = 0; i < 16; i++) {
        insert(&a, &pool[i]);
        pool[i].live = true;
    }
    pool[16].key[0] = 0x6;
    insert(&a, &pool[16]);
    pool[16].live = true;
    KT_EXPECT_TRUE(t, consistent(&a, 17));
    /* Deleting one of the 17 collapses back into a single node. */
    KT_EXPECT_TRUE(t, remove(&a, pool[16].key));
    pool[16].live = false;
    KT_EXPECT_TRUE(t, consistent(&a, 17));
    rcu_barrier();
    struct assoc_array_node *root = assoc_array_ptr_to_node(a.root);
    for (unsigned int i = 0; i < 16; i++)
        KT_EXPECT_TRUE(t, assoc_array_ptr_is_leaf(root->slots[i]));
    assoc_array_destroy(&a, &ops);
}

KTEST(assoc_array, random_against_model_and_gc)
{
    struct assoc_array a;
    assoc_array_init(&a);
    struct rnd_state rs;
    prandom_seed_full_state_one(&rs, 99);
    for (unsigned int i = 0; i < pool_size; i++) {
        u32 r = prandom_u32_state(&rs);
        /* Few distinct low words, so keys cluster and shortcuts form. */
        pool[i] = {{(r & 3) * 0x11111111u, prandom_u32_state(&rs) & 0x0f0f00ffu}, 0, false};
        for (unsigned int j = 0; j < i; j++)
            if (!memcmp(pool[j].key, pool[i].key, 8))
                pool[i].key[1] ^= 0x100000u * (i + 1);
    }
    for (unsigned int step = 0; step < 1500 && !t->failures; step++) {
        unsigned int i = prandom_u32_state(&rs) % pool_size;
        if (!pool[i].live) {
            KT_EXPECT_TRUE(t, insert(&a, &pool[i]));
            pool[i].live = true;
        } else {
            KT_EXPECT_TRUE(t, remove(&a, pool[i].key));
            pool[i].live = false;
        }
        KT_EXPECT_TRUE(t, !remove(&a, (const u32[]){0xdeadbeef, 1}));
        if (step % 8 == 0)
            KT_EXPECT_TRUE(t, consistent(&a, pool_size));
        if (t->failures)
            ktest_fail(t, __FILE__, __LINE__, "at step %u", step);
    }
    for (unsigned int i = 0; i < pool_size; i++)
        if (!pool[i].live) {
            insert(&a, &pool[i]);
            pool[i].live = true;
        }
    rcu_barrier();
    bool drop_all = false;
    KT_EXPECT_EQ(t, assoc_array_gc(&a, &ops, keep_even, &drop_all), 0);
    rcu_barrier();
    KT_EXPECT_TRUE(t, consistent(&a, pool_size));
    for (unsigned int i = 0; i < pool_size; i++)
        KT_EXPECT_EQ(t, pool[i].refs, pool[i].live ? 1 : 0);
    drop_all = true;
    KT_EXPECT_EQ(t, assoc_array_gc(&a, &ops, keep_even, &drop_all), 0);
    rcu_barrier();
    KT_EXPECT_TRUE(t, a.root == nullptr);
    KT_EXPECT_EQ(t, a.nr_leaves_on_tree, 0);
    KT_EXPECT_TRUE(t, assoc_array_clear(&a, &ops) == nullptr);
}
