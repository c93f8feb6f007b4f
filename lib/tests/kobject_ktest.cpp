/* Kernel objects, sets and hotplug events on the target. */
#include <vexlo/kobject.h>
#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

namespace {

int released;
void count_release(struct kobject *kobj) { released++; }
struct kobj_type counted_ktype = {.release = count_release, .sysfs_ops = &kobj_sysfs_ops};

// What the set's hook saw of the last event, and how many events it saw.
char seen[UEVENT_BUFFER_SIZE];
int seen_events;
int hook_extra;  // variables the hook adds to each event
const char *filter_out;

int capture_filter(struct kset *kset, struct kobject *kobj)
{
    return !filter_out || strcmp(kobject_name(kobj), filter_out) != 0;
}

int capture_uevent(struct kset *kset, struct kobject *kobj, struct kobj_uevent_env *env)
{
    for (int i = 0; i < hook_extra; i++) {
        int err = add_uevent_var(env, "X%d=%s", i, "v");
        if (err)
            return err;
    }
    seen_events++;
    size_t pos = 0;
    for (int i = 0; i < env->envp_idx; i++)
        pos += snprintf(seen + pos, sizeof(seen) - pos, "%s|", env->envp[i]);
    return 0;
}

const struct kset_uevent_ops capture_ops = {.filter = capture_filter, .uevent = capture_uevent};

}  // namespace

KTEST(kobject, names_and_paths)
{
    struct kset *set = kset_create_and_add("kt_set", &capture_ops, nullptr);
    KT_EXPECT_TRUE(t, set != nullptr);
    struct kobject a = {}, b = {};
    a.kset = set;  // no parent: it lands in the set's directory
    KT_EXPECT_EQ(t, kobject_init_and_add(&a, &counted_ktype, nullptr, "a/%d", 1), 0);
    KT_EXPECT_STREQ(t, kobject_name(&a), "a!1");
    KT_EXPECT_TRUE(t, a.parent == &set->kobj);
    KT_EXPECT_EQ(t, kobject_init_and_add(&b, &counted_ktype, &a, "b"), 0);
    char *path = kobject_get_path(&b, GFP_KERNEL);
    KT_EXPECT_STREQ(t, path, "/kt_set/a!1/b");
    kfree(path);

    // An unnamed ancestor: no path.
    struct kobject unnamed = {}, child = {};
    kobject_init(&unnamed, &counted_ktype);
    kobject_init(&child, &counted_ktype);
    child.parent = &unnamed;
    KT_EXPECT_TRUE(t, kobject_set_name(&child, "c") == 0);
    KT_EXPECT_TRUE(t, kobject_get_path(&child, GFP_KERNEL) == nullptr);
    kfree(child.name);
    child.name = nullptr;

    // Renaming needs a parent and leaves the count as it was.
    int before = atomic_read(&unnamed.kref.refcount);
    KT_EXPECT_EQ(t, kobject_rename(&unnamed, "x"), -EINVAL);
    KT_EXPECT_EQ(t, atomic_read(&unnamed.kref.refcount), before);

    // A second member of one name cannot have a directory beside the
    // first; the first stays the one found, with a reference.
    struct kobject twin = {};
    twin.kset = set;
    KT_EXPECT_EQ(t, kobject_init_and_add(&twin, &counted_ktype, nullptr, "a!1"), -EEXIST);
    struct kobject *found = kset_find_obj(set, "a!1");
    KT_EXPECT_TRUE(t, found == &a);
    KT_EXPECT_EQ(t, atomic_read(&a.kref.refcount), 3);  // own, child b, lookup
    kobject_put(found);

    released = 0;
    kobject_put(&twin);
    kobject_put(&b);
    kobject_put(&a);
    KT_EXPECT_EQ(t, released, 3);
    kset_unregister(set);
}

KTEST(kobject, events)
{
    struct kset *set = kset_create_and_add("kt_events", &capture_ops, nullptr);
    struct kobject a = {};
    a.kset = set;
    KT_EXPECT_EQ(t, kobject_init_and_add(&a, &counted_ktype, nullptr, "dev"), 0);

    seen_events = 0;
    u64 seq = uevent_seqnum;
    char extra[] = "DEVPATH_OLD=/old";
    char *envp[] = {extra, nullptr};
    KT_EXPECT_EQ(t, kobject_uevent_env(&a, KOBJ_ADD, envp), 0);
    KT_EXPECT_STREQ(t, seen, "ACTION=add|DEVPATH=/kt_events/dev|SUBSYSTEM=kt_events|DEVPATH_OLD=/old|");
    KT_EXPECT_EQ(t, uevent_seqnum, seq + 1);

    // Suppressed and filtered events are dropped without a number.
    a.uevent_suppress = 1;
    KT_EXPECT_EQ(t, kobject_uevent(&a, KOBJ_CHANGE), 0);
    a.uevent_suppress = 0;
    filter_out = "dev";
    KT_EXPECT_EQ(t, kobject_uevent(&a, KOBJ_CHANGE), 0);
    filter_out = nullptr;
    KT_EXPECT_EQ(t, seen_events, 1);
    KT_EXPECT_EQ(t, uevent_seqnum, seq + 1);

    // No set on the object or above it.
    struct kobject lone = {};
    KT_EXPECT_EQ(t, kobject_init_and_add(&lone, &counted_ktype, nullptr, "kt_lone"), 0);
    KT_EXPECT_EQ(t, kobject_uevent(&lone, KOBJ_ADD), -EINVAL);
    KT_EXPECT_EQ(t, uevent_seqnum, seq + 1);
    kobject_put(&lone);

    // Environment limits: 32 strings fit, 33 do not; the 2048-byte buffer
    // needs room for the last string's NUL.
    hook_extra = 29;  // 3 standard + 29 = 32 strings, no room for SEQNUM
    KT_EXPECT_EQ(t, kobject_uevent(&a, KOBJ_CHANGE), -ENOMEM);
    hook_extra = 28;
    KT_EXPECT_EQ(t, kobject_uevent(&a, KOBJ_CHANGE), 0);
    hook_extra = 0;
    struct kobj_uevent_env *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(*env), GFP_KERNEL));
    char big[UEVENT_BUFFER_SIZE];
    memset(big, 'x', sizeof(big));
    big[UEVENT_BUFFER_SIZE - 1] = '\0';  // 2047 characters need 2048 bytes with the NUL
    KT_EXPECT_EQ(t, add_uevent_var(env, "%s", big), 0);
    env->buflen = 0;
    env->envp_idx = 0;
    big[UEVENT_BUFFER_SIZE - 1] = 'x';
    big[UEVENT_BUFFER_SIZE - 2] = '\0';
    KT_EXPECT_EQ(t, add_uevent_var(env, "%s", big), 0);
    KT_EXPECT_EQ(t, add_uevent_var(env, "%s", "y"), -ENOMEM);  // one byte left: room for a NUL only
    kfree(env);

    // The last put sends the missing "remove" for an object that sent "add".
    seen_events = 0;
    kobject_put(&a);
    KT_EXPECT_EQ(t, seen_events, 1);
    KT_EXPECT_TRUE(t, strncmp(seen, "ACTION=remove|", 14) == 0);
    kset_unregister(set);
}

KTEST(kobject, action_words)
{
    static const struct {
        const char *buf;
        size_t count;
        int ret;
        enum kobject_action action;
    } cases[] = {
        {"add\n", 4, 0, KOBJ_ADD},     {"add", 3, 0, KOBJ_ADD},        {"add\0", 4, 0, KOBJ_ADD},
        {"offline", 7, 0, KOBJ_OFFLINE}, {"ad", 2, -EINVAL, KOBJ_ADD},  {"adds", 4, -EINVAL, KOBJ_ADD},
        {"", 0, -EINVAL, KOBJ_ADD},    {"\n", 1, -EINVAL, KOBJ_ADD},   {"move\n\n", 6, -EINVAL, KOBJ_ADD},
    };
    for (const auto &c : cases) {
        enum kobject_action got = KOBJ_MAX;
        int ret = kobject_action_type(c.buf, c.count, &got);
        if (ret != c.ret || (ret == 0 && got != c.action))
            ktest_fail(t, __FILE__, __LINE__, "'%.*s': %d/%d, expected %d/%d", (int)c.count, c.buf, ret,
                       (int)got, c.ret, (int)c.action);
    }
}
