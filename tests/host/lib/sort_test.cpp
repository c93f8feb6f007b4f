// Sorting, searching, the exception table, option patterns, argument
// vectors and allocated formatting.
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include <vector>

#include "host_names.h"
#include <vexlo/cmdline.h>
#include <vexlo/errno.h>
#include <vexlo/gfp.h>
#include <vexlo/list.h>
#include <vexlo/parser.h>
#include <vexlo/slab.h>
#include <vexlo/sort.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

#include "stubs.h"

namespace {
int calls;
int cmp_int(const void *a, const void *b)
{
    calls++;
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    return x < y ? -1 : x > y;
}

struct rec {
    int key;
    int order;
    char pad[3];
};
int cmp_rec(const void *a, const void *b)
{
    return static_cast<const rec *>(a)->key - static_cast<const rec *>(b)->key;
}
}  // namespace

TEST(Sort, HeapsortArrays)
{
    for (int n : {0, 1, 2, 3, 10, 257}) {
        std::vector<int> v(n);
        unsigned seed = 12345;
        for (int &x : v)
            x = (int)((seed = seed * 1103515245 + 12345) >> 16) % 100;
        std::vector<int> want = v;
        std::sort(want.begin(), want.end());
        calls = 0;
        sort(v.data(), v.size(), sizeof(int), cmp_int, nullptr);
        EXPECT_EQ(v, want) << n;
        if (n < 2)
            EXPECT_EQ(calls, 0);
    }
    // Odd element sizes go through the byte-wise swap.
    rec r[5] = {{5, 0, {}}, {1, 1, {}}, {4, 2, {}}, {1, 3, {}}, {0, 4, {}}};
    sort(r, 5, sizeof(rec), cmp_rec, nullptr);
    int keys[5];
    for (int i = 0; i < 5; i++)
        keys[i] = r[i].key;
    EXPECT_EQ(std::vector<int>(keys, keys + 5), (std::vector<int>{0, 1, 1, 4, 5}));
}

TEST(Sort, Bsearch)
{
    int v[] = {1, 3, 5, 7};
    for (int k : {1, 3, 5, 7}) {
        int *p = static_cast<int *>(vx_bsearch(&k, v, 4, sizeof(int), cmp_int));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(*p, k);
    }
    int k = 4;
    EXPECT_EQ(vx_bsearch(&k, v, 4, sizeof(int), cmp_int), nullptr);
    EXPECT_EQ(vx_bsearch(&k, v, 0, sizeof(int), cmp_int), nullptr);
}

namespace {
struct item {
    int key;
    int seq;
    struct list_head node;
};
int cmp_item(void *priv, struct list_head *a, struct list_head *b)
{
    ++*static_cast<int *>(priv);
    return container_of(a, item, node)->key - container_of(b, item, node)->key;
}
}  // namespace

TEST(Sort, ListSortIsStableAndRelinks)
{
    for (int n : {0, 1, 2, 5, 300, 1000}) {
        std::vector<item> items(n);
        LIST_HEAD(head);
        for (int i = 0; i < n; i++) {
            items[i].key = (i * 7919) % 13;
            items[i].seq = i;
            list_add_tail(&items[i].node, &head);
        }
        int ncalls = 0;
        list_sort(&ncalls, &head, cmp_item);
        int count = 0;
        struct list_head *prev = &head;
        item *last = nullptr;
        for (struct list_head *p = head.next; p != &head; p = p->next) {
            ASSERT_EQ(p->prev, prev);
            item *it = container_of(p, item, node);
            if (last) {
                ASSERT_LE(last->key, it->key);
                if (last->key == it->key)
                    ASSERT_LT(last->seq, it->seq);  // stable
            }
            last = it;
            prev = p;
            count++;
        }
        EXPECT_EQ(head.prev, prev);
        EXPECT_EQ(count, n);
    }
}

TEST(Extable, SortAndSearch)
{
    exception_table_entry t[] = {
        {0x90000000u, 1}, {0x00001000u, 2}, {0x80000000u, 3}, {0x10000000u, 4}, {0xfffffff0u, 5}};
    sort_extable(t, t + 5);
    u32 order[5];
    for (int i = 0; i < 5; i++)
        order[i] = t[i].insn;
    // Addresses more than 2^31 apart still sort by unsigned value.
    EXPECT_EQ(std::vector<u32>(order, order + 5),
              (std::vector<u32>{0x1000, 0x10000000, 0x80000000u, 0x90000000u, 0xfffffff0u}));
    for (auto &e : t)
        EXPECT_EQ(search_extable(t, t + 4, e.insn), &e);
    EXPECT_EQ(search_extable(t, t + 4, 0x80000004u), nullptr);
    EXPECT_EQ(search_extable(t + 1, t, 0x10000000u), nullptr);
    EXPECT_EQ(search_extable(t, t, 0x1000), t);
    EXPECT_EQ(search_extable(t, t, 0x1001), nullptr);
}

TEST(Parser, MatchToken)
{
    enum { OPT_UID, OPT_MODE, OPT_SIZE, OPT_SHORT, OPT_PCT, OPT_ERR };
    static const struct match_token table[] = {
        {OPT_UID, "uid=%u"},   {OPT_MODE, "mode=%o"}, {OPT_SIZE, "size=%s"},
        {OPT_SHORT, "x%3s"},   {OPT_PCT, "p%%%d"},    {OPT_ERR, nullptr},
    };
    struct {
        const char *text;
        int token;
        const char *piece;
    } cases[] = {
        {"uid=1000", OPT_UID, "1000"}, {"size=10M", OPT_SIZE, "10M"}, {"mode=", OPT_ERR, nullptr},
        {"mode=755", OPT_MODE, "755"}, {"xabcdef", OPT_ERR, nullptr}, {"xabc", OPT_SHORT, "abc"},
        {"p%-4", OPT_PCT, "-4"},       {"uid=1000x", OPT_ERR, nullptr},
    };
    for (auto &c : cases) {
        char text[32];
        vx_strcpy(text, c.text);
        substring_t args[MAX_OPT_ARGS];
        EXPECT_EQ(match_token(text, table, args), c.token) << c.text;
        if (c.piece)
            EXPECT_EQ(std::string(args[0].from, args[0].to), c.piece) << c.text;
    }
    char text[] = "uid=0x10";
    substring_t args[MAX_OPT_ARGS];
    ASSERT_EQ(match_token(text, table, args), OPT_UID);
    int v = 0;
    EXPECT_EQ(match_int(&args[0], &v), 0);
    EXPECT_EQ(v, 16);
    EXPECT_EQ(match_hex(&args[0], &v), 0);
    EXPECT_EQ(v, 16);
    char *dup = match_strdup(&args[0]);
    EXPECT_STREQ(dup, "0x10");
    kfree(dup);
    char four[4];
    EXPECT_EQ(match_strlcpy(four, &args[0], sizeof(four)), 4u);
    EXPECT_STREQ(four, "0x1");
    substring_t none = {text, text};
    EXPECT_EQ(match_int(&none, &v), -EINVAL);
}

TEST(Parser, Wildcard)
{
    struct {
        const char *pattern, *text;
        bool want;
    } cases[] = {
        {"*.ko", "a.ko", true}, {"a?c", "abc", true}, {"a?c", "ac", false},
        {"a*", "a", true},      {"a**", "a", false},  {"*b*c", "abxbc", true},
        {"abc", "abd", false},  {"", "", true},       {"a*c", "abcbd", false},
    };
    for (auto &c : cases)
        EXPECT_EQ(match_wildcard(c.pattern, c.text), c.want) << c.pattern << " " << c.text;
}

TEST(Argv, SplitAndFree)
{
    int before = host_allocations;
    int argc = -1;
    char **argv = argv_split(GFP_KERNEL, "  ls  -l ", &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 2);
    EXPECT_STREQ(argv[0], "ls");
    EXPECT_STREQ(argv[1], "-l");
    EXPECT_EQ(argv[2], nullptr);
    argv_free(argv);
    argv = argv_split(GFP_KERNEL, "", nullptr);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argv[0], nullptr);
    argv_free(argv);
    EXPECT_EQ(host_allocations, before);
}

TEST(Kasprintf, ExactSize)
{
    char *s = kasprintf(GFP_KERNEL, "%s-%d", "abc", 42);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "abc-42");
    kfree(s);
}
