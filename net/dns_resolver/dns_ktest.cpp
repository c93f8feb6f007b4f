// The resolver's query checks and name comparison.
#include <vexlo/errno.h>
#include <vexlo/ktest.h>

#include "internal.h"

extern "C" bool dns_resolver_cmp(const struct key *key, const struct key_match_data *match_data);

KTEST(dns_resolver, query_arguments)
{
    char *result = nullptr;
    KT_EXPECT_EQ(t, dns_query(nullptr, "ab", 2, nullptr, &result, nullptr), -EINVAL);
    static char long_name[257];
    for (int i = 0; i < 256; i++)
        long_name[i] = 'a';
    KT_EXPECT_EQ(t, dns_query(nullptr, long_name, 256, nullptr, &result, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, dns_query("", "abc", 3, nullptr, &result, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, dns_query(nullptr, nullptr, 3, nullptr, &result, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, dns_query(nullptr, "abc", 3, nullptr, nullptr, nullptr), -EINVAL);
    KT_EXPECT_TRUE(t, result == nullptr);
}

KTEST(dns_resolver, name_comparison)
{
    struct {
        const char *a, *b;
        bool match;
    } cases[] = {
        {"example.test", "example.test", true}, {"Example.TEST.", "example.test", true},
        {"example.test", "EXAMPLE.test.", true}, {"example.test", "example.tes", false},
        {".", ".", true}, {"a.", "b", false},
    };
    for (auto &c : cases) {
        key k = {};
        k.description = const_cast<char *>(c.a);
        key_match_data m = {};
        m.raw_data = c.b;
        KT_EXPECT_EQ(t, dns_resolver_cmp(&k, &m), c.match);
    }
}
