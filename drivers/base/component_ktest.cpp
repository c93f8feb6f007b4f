/* Components: a master with a three-part match list binds when the last
 * part arrives in any order; a failing part rolls back those bound before
 * it; removing a part takes the aggregate down and adding it back binds it
 * again; the match list's growth. */
#include <vexlo/component.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>

namespace {

struct device parts[3], master_dev;
char bind_log[32];
int nlog;
int fail_part = -1;
int master_binds, master_unbinds;

int part_index(struct device *dev) { return (int)(dev - parts); }

int part_bind(struct device *comp, struct device *master, void *data)
{
    int i = part_index(comp);
    if (i == fail_part)
        return -EIO;
    bind_log[nlog++] = (char)('a' + i);
    return 0;
}

void part_unbind(struct device *comp, struct device *master, void *data) { bind_log[nlog++] = (char)('A' + part_index(comp)); }

const struct component_ops part_ops = {.bind = part_bind, .unbind = part_unbind};

int master_bind(struct device *dev)
{
    master_binds++;
    return component_bind_all(dev, nullptr);
}

void master_unbind(struct device *dev)
{
    master_unbinds++;
    component_unbind_all(dev, nullptr);
}

const struct component_master_ops mops = {.bind = master_bind, .unbind = master_unbind};

int compare_dev(struct device *dev, void *data) { return dev == data; }

void kt_release(struct device *dev) {}

void init_dev(struct device *dev, const char *name)
{
    memset(dev, 0, sizeof(*dev));
    device_initialize(dev);
    dev->release = kt_release;
    (void)dev_set_name(dev, "%s", name);
}

}  // namespace

KTEST(component, bind_order_and_teardown)
{
    init_dev(&master_dev, "kt-master");
    const char *names[] = {"kt-part0", "kt-part1", "kt-part2"};
    for (int i = 0; i < 3; i++)
        init_dev(&parts[i], names[i]);
    struct component_match *match = nullptr;
    for (int i = 0; i < 3; i++)
        component_match_add(&master_dev, &match, compare_dev, &parts[i]);
    nlog = 0;
    master_binds = master_unbinds = 0;
    fail_part = -1;
    KT_EXPECT_EQ(t, component_master_add_with_match(&master_dev, &mops, match), 0);
    KT_EXPECT_EQ(t, component_add(&parts[2], &part_ops), 0);
    KT_EXPECT_EQ(t, component_add(&parts[0], &part_ops), 0);
    KT_EXPECT_EQ(t, master_binds, 0);
    KT_EXPECT_EQ(t, component_add(&parts[1], &part_ops), 0);
    KT_EXPECT_EQ(t, master_binds, 1);
    bind_log[nlog] = 0;
    KT_EXPECT_STREQ(t, bind_log, "abc");  // match-list order, not registration order

    nlog = 0;
    component_del(&parts[1], &part_ops);
    bind_log[nlog] = 0;
    KT_EXPECT_STREQ(t, bind_log, "CBA");
    KT_EXPECT_EQ(t, master_unbinds, 1);

    // Part 1 fails to bind: part 0 is unbound again, the master waits.
    nlog = 0;
    fail_part = 1;
    KT_EXPECT_EQ(t, component_add(&parts[1], &part_ops), -EIO);  // not kept
    bind_log[nlog] = 0;
    KT_EXPECT_STREQ(t, bind_log, "aA");
    fail_part = -1;
    nlog = 0;
    KT_EXPECT_EQ(t, component_add(&parts[1], &part_ops), 0);
    bind_log[nlog] = 0;
    KT_EXPECT_STREQ(t, bind_log, "abc");

    component_master_del(&master_dev, &mops);
    for (int i = 0; i < 3; i++)
        component_del(&parts[i], &part_ops);
    devres_release_all(&master_dev);
}

KTEST(component, match_list_growth)
{
    init_dev(&master_dev, "kt-master2");
    struct component_match *match = nullptr;
    for (int i = 0; i < 15; i++)
        component_match_add(&master_dev, &match, compare_dev, &parts[0]);
    struct component_match *first = match;
    KT_EXPECT_EQ(t, *reinterpret_cast<size_t *>(match), 15);  // capacity
    component_match_add(&master_dev, &match, compare_dev, &parts[0]);
    KT_EXPECT_TRUE(t, match != first);
    KT_EXPECT_EQ(t, *reinterpret_cast<size_t *>(match), 31);
    // Registering the master keeps exactly what the list holds.
    KT_EXPECT_EQ(t, component_master_add_with_match(&master_dev, &mops, match), 0);
    component_master_del(&master_dev, &mops);
    devres_release_all(&master_dev);
}
