// Cases for the interfaces no system call reaches: grace periods of lock
// services and the in-memory attribute sets' allocation limits.
#include <net/net_namespace.h>
#include <vexlo/filelock.h>
#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/xattr.h>

KTEST(grace, two_managers_and_repeated_end)
{
    struct lock_manager a, b;
    INIT_LIST_HEAD(&a.list);
    INIT_LIST_HEAD(&b.list);
    KT_EXPECT_TRUE(t, !locks_in_grace(&init_net));
    locks_start_grace(&init_net, &a);
    locks_start_grace(&init_net, &b);
    locks_end_grace(&a);
    KT_EXPECT_TRUE(t, locks_in_grace(&init_net));
    locks_end_grace(&a); // a second end changes nothing
    KT_EXPECT_TRUE(t, locks_in_grace(&init_net));
    locks_end_grace(&b);
    KT_EXPECT_TRUE(t, !locks_in_grace(&init_net));
}

KTEST(simple_xattr, limits_and_listing)
{
    KT_EXPECT_TRUE(t, simple_xattr_alloc(nullptr, 0xfffffff0u) == nullptr);
    struct simple_xattrs set;
    simple_xattrs_init(&set);
    KT_EXPECT_EQ(t, simple_xattr_set(&set, "trusted.a", "xy", 2, 0), 0);
    KT_EXPECT_EQ(t, simple_xattr_set(&set, "user.b", nullptr, 0, 0), 0); // empty, not removed
    KT_EXPECT_EQ(t, simple_xattr_get(&set, "user.b", nullptr, 0), 0);
    char buf[32];
    KT_EXPECT_EQ(t, simple_xattr_list(&set, buf, sizeof(buf)), (ssize_t)17);
    KT_EXPECT_EQ(t, simple_xattr_list(&set, buf, 10), (ssize_t)-ERANGE);
    KT_EXPECT_EQ(t, simple_xattr_remove(&set, "user.b"), 0);
    KT_EXPECT_EQ(t, simple_xattr_remove(&set, "user.b"), -ENODATA);
    simple_xattrs_free(&set);
}
