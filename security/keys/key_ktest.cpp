// Kernel-side key operations no system call reaches directly: type
// registration and removal with the collector's three passes, quota
// charging flags, double instantiation and lookups of unreferenced keys.
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>
#include <vexlo/workqueue.h>

#include "internal.h"

namespace {

int destroyed;
void test_destroy(key *k)
{
    destroyed++;
    user_destroy(k);
}

key_type ktest_type = {
    .name = "ktest_type",
    .def_datalen = 0,
    .preparse = user_preparse,
    .free_preparse = user_free_preparse,
    .instantiate = generic_key_instantiate,
    .destroy = test_destroy,
    .describe = user_describe,
    .read = user_read,
};

key *ktest_alloc(key_type *type, const char *desc, unsigned long flags)
{
    return key_alloc(type, desc, 4321, 4321, current->cred, KEY_POS_ALL, flags);
}

}  // namespace

KTEST(keys, register_and_unregister_type)
{
    KT_EXPECT_EQ(t, register_key_type(&ktest_type), 0);
    KT_EXPECT_EQ(t, register_key_type(&ktest_type), -EEXIST);

    key *held = ktest_alloc(&ktest_type, "held", KA_NOT_IN_QUOTA);
    KT_EXPECT_TRUE(t, !IS_ERR(held));
    if (IS_ERR(held))
        return;
    KT_EXPECT_EQ(t, key_instantiate_and_link(held, "abc", 3, nullptr, nullptr), 0);
    KT_EXPECT_EQ(t, key_instantiate_and_link(held, "xyz", 3, nullptr, nullptr), -EBUSY);
    KT_EXPECT_EQ(t, held->datalen, 3);

    destroyed = 0;
    unregister_key_type(&ktest_type);
    // The key survives as a dead, empty key of the "dead" type.
    KT_EXPECT_TRUE(t, held->type == &key_type_dead);
    KT_EXPECT_TRUE(t, test_bit(KF_DEAD, &held->flags));
    KT_EXPECT_EQ(t, held->perm, 0);
    KT_EXPECT_EQ(t, destroyed, 1);
    KT_EXPECT_EQ(t, key_validate(held), -EKEYREVOKED);
    key_put(held);

    // Removing a type without keys ends at once.
    KT_EXPECT_EQ(t, register_key_type(&ktest_type), 0);
    unregister_key_type(&ktest_type);
    KT_EXPECT_TRUE(t, IS_ERR(key_type_lookup("ktest_type")));
}

KTEST(keys, quota_flags_and_serials)
{
    key *k = ktest_alloc(&key_type_user, "free", KA_NOT_IN_QUOTA);
    KT_EXPECT_TRUE(t, !IS_ERR(k) && !test_bit(KF_IN_QUOTA, &k->flags));
    if (IS_ERR(k))
        return;
    KT_EXPECT_TRUE(t, k->serial >= 3);
    KT_EXPECT_EQ(t, key_payload_reserve(k, 30000), 0);  // never refused for quota

    key *q = ktest_alloc(&key_type_user, "charged", 0);
    KT_EXPECT_TRUE(t, !IS_ERR(q) && test_bit(KF_IN_QUOTA, &q->flags));
    if (!IS_ERR(q)) {
        KT_EXPECT_EQ(t, q->quotalen, strlen("charged") + 1);
        KT_EXPECT_EQ(t, key_payload_reserve(q, 30000), -EDQUOT);
        KT_EXPECT_EQ(t, key_payload_reserve(q, 100), 0);
        KT_EXPECT_EQ(t, q->quotalen, strlen("charged") + 1 + 100);
        // Negating with a keyring whose link cannot be prepared still
        // negates the key and reports the link's error.
        key *notring = ktest_alloc(&key_type_user, "notring", KA_NOT_IN_QUOTA);
        KT_EXPECT_EQ(t, key_reject_and_link(q, 10, EKEYREJECTED, notring, nullptr), -ENOTDIR);
        KT_EXPECT_TRUE(t, test_bit(KF_NEGATIVE, &q->flags));
        KT_EXPECT_EQ(t, wait_for_key_construction(q, false), -EKEYREJECTED);
        key_put(notring);
        key_put(q);
    }

    key_serial_t serial = k->serial;
    key *found = key_lookup(serial);
    KT_EXPECT_TRUE(t, found == k);
    key_put(found);
    // After the last reference the key is never handed out again, even
    // while it is still in the tree.
    flush_work(&key_gc_work);
    atomic_dec(&k->usage);
    KT_EXPECT_EQ(t, PTR_ERR(key_lookup(serial)), -ENOKEY);
    atomic_inc(&k->usage);
    key_put(k);
}
