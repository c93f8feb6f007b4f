#include <vexlo/ktest.h>
#include <vexlo/slab.h>

#include "rhashtable_cases.h"

namespace {
struct kcheck {
    ktest *t;
    void operator()(bool ok, const char *what) const
    {
        if (!ok)
            ktest_fail(t, __FILE__, __LINE__, "%s", what);
    }
};

rht_cases::item *pool_alloc(unsigned int n)
{
    return static_cast<rht_cases::item *>(kcalloc(n, sizeof(rht_cases::item), GFP_KERNEL));
}
} // namespace

KTEST(rhashtable, init) { rht_cases::init_case(kcheck{t}); }

KTEST(rhashtable, grow_shrink)
{
    rht_cases::item *pool = pool_alloc(64);
    rht_cases::grow_shrink_case(kcheck{t}, pool);
    kfree(pool);
}

KTEST(rhashtable, limit)
{
    rht_cases::item *pool = pool_alloc(129);
    rht_cases::limit_case(kcheck{t}, pool);
    kfree(pool);
}

KTEST(rhashtable, walk)
{
    rht_cases::item *pool = pool_alloc(60);
    rht_cases::walk_case(kcheck{t}, pool);
    kfree(pool);
}

KTEST(rhashtable, random_against_reference)
{
    rht_cases::item *pool = pool_alloc(600);
    rht_cases::property_case(kcheck{t}, pool, 600, 4000, 12345);
    kfree(pool);
}
