/* The driver model on the target: platform naming and matching, driver
 * registration, deferred probing, managed resources, device events and
 * the board's devices. */
#include "base.h"
#include <vexlo/completion.h>
#include <vexlo/kernfs.h>
#include <vexlo/kobj_map.h>
#include <vexlo/module.h>
#include <vexlo/kthread.h>
#include <vexlo/timer.h>
#include <vexlo/ktest.h>
#include <vexlo/platform_device.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/tty.h>

namespace {

struct kobj_uevent_env *device_env(struct device *dev)
{
    auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
    devices_kset->uevent_ops->uevent(devices_kset, &dev->kobj, env);
    return env;
}

bool env_has(struct kobj_uevent_env *env, const char *var)
{
    for (int i = 0; i < env->envp_idx; i++)
        if (strcmp(env->envp[i], var) == 0)
            return true;
    return false;
}

int probes;
int defer_left;
int kt_probe(struct platform_device *pdev)
{
    probes++;
    if (defer_left > 0) {
        defer_left--;
        return -EPROBE_DEFER;
    }
    return 0;
}
int kt_remove(struct platform_device *pdev) { return 0; }

}  // namespace

KTEST(platform, names)
{
    struct platform_device *none = platform_device_alloc("kt-none", PLATFORM_DEVID_NONE);
    struct platform_device *zero = platform_device_alloc("kt-num", 0);
    struct platform_device *auto1 = platform_device_alloc("kt-auto", PLATFORM_DEVID_AUTO);
    struct platform_device *auto2 = platform_device_alloc("kt-auto", PLATFORM_DEVID_AUTO);
    KT_EXPECT_EQ(t, platform_device_add(none), 0);
    KT_EXPECT_EQ(t, platform_device_add(zero), 0);
    KT_EXPECT_EQ(t, platform_device_add(auto1), 0);
    KT_EXPECT_EQ(t, platform_device_add(auto2), 0);
    KT_EXPECT_STREQ(t, dev_name(&none->dev), "kt-none");
    KT_EXPECT_STREQ(t, dev_name(&zero->dev), "kt-num.0");
    KT_EXPECT_STREQ(t, dev_name(&auto1->dev), "kt-auto.0.auto");
    KT_EXPECT_STREQ(t, dev_name(&auto2->dev), "kt-auto.1.auto");
    KT_EXPECT_TRUE(t, none->dev.parent == &platform_bus);

    struct kobj_uevent_env *env = device_env(&zero->dev);
    KT_EXPECT_TRUE(t, env_has(env, "MODALIAS=platform:kt-num"));
    kfree(env);

    platform_device_unregister(auto1);
    KT_EXPECT_EQ(t, auto1 == nullptr, 0);
    struct platform_device *auto3 = platform_device_alloc("kt-auto", PLATFORM_DEVID_AUTO);
    KT_EXPECT_EQ(t, platform_device_add(auto3), 0);
    KT_EXPECT_STREQ(t, dev_name(&auto3->dev), "kt-auto.0.auto");  // the freed number again
    platform_device_unregister(auto3);
    platform_device_unregister(auto2);
    platform_device_unregister(zero);
    platform_device_unregister(none);
}

KTEST(platform, matching)
{
    static const struct platform_device_id ids[] = {{"kt-other", 7}, {}};
    struct platform_driver by_name = {.probe = kt_probe, .remove = kt_remove, .driver = {.name = "kt-match"}};
    struct platform_driver by_table = {
        .probe = kt_probe, .remove = kt_remove, .driver = {.name = "kt-table"}, .id_table = ids};
    KT_EXPECT_EQ(t, platform_driver_register(&by_name), 0);
    KT_EXPECT_EQ(t, platform_driver_register(&by_table), 0);

    // A table driver never matches by its own name.
    struct platform_device *named = platform_device_alloc("kt-table", 1);
    struct platform_device *listed = platform_device_alloc("kt-other", 1);
    struct platform_device *plain = platform_device_alloc("kt-match", 1);
    KT_EXPECT_EQ(t, platform_device_add(named), 0);
    KT_EXPECT_EQ(t, platform_device_add(listed), 0);
    KT_EXPECT_EQ(t, platform_device_add(plain), 0);
    KT_EXPECT_TRUE(t, named->dev.driver == nullptr);
    KT_EXPECT_TRUE(t, listed->dev.driver == &by_table.driver);
    KT_EXPECT_EQ(t, listed->id_entry->driver_data, 7);
    KT_EXPECT_TRUE(t, plain->dev.driver == &by_name.driver);

    // An override decides alone.
    struct platform_device *over = platform_device_alloc("kt-match", 2);
    over->driver_override = kstrdup("kt-table", GFP_KERNEL);
    KT_EXPECT_EQ(t, platform_device_add(over), 0);
    KT_EXPECT_TRUE(t, over->dev.driver == &by_table.driver);

    // A second driver of the same name on the bus is refused.
    struct platform_driver dup = {.probe = kt_probe, .driver = {.name = "kt-match"}};
    KT_EXPECT_EQ(t, platform_driver_register(&dup), -EBUSY);

    platform_device_unregister(over);
    platform_device_unregister(plain);
    platform_device_unregister(listed);
    platform_device_unregister(named);
    platform_driver_unregister(&by_table);
    platform_driver_unregister(&by_name);
    KT_EXPECT_TRUE(t, driver_find("kt-match", &platform_bus_type) == nullptr);
}

// A probe that defers is retried when another device binds.
KTEST(platform, deferred_probe)
{
    struct platform_driver drv = {.probe = kt_probe, .remove = kt_remove, .driver = {.name = "kt-defer"}};
    probes = 0;
    defer_left = 1;
    KT_EXPECT_EQ(t, platform_driver_register(&drv), 0);
    struct platform_device *a = platform_device_alloc("kt-defer", 1);
    KT_EXPECT_EQ(t, platform_device_add(a), 0);
    KT_EXPECT_TRUE(t, a->dev.driver == nullptr);
    KT_EXPECT_EQ(t, probes, 1);
    struct platform_device *b = platform_device_alloc("kt-defer", 2);
    KT_EXPECT_EQ(t, platform_device_add(b), 0);
    KT_EXPECT_TRUE(t, b->dev.driver == &drv.driver);
    // The retry runs on "deferwq": wait for it to start, then for its probe.
    for (int i = 0; i < 1000 && !a->dev.driver; i++) {
        wait_for_device_probe();
        if (!a->dev.driver)
            msleep(1);
    }
    KT_EXPECT_TRUE(t, a->dev.driver == &drv.driver);
    KT_EXPECT_EQ(t, probes, 3);
    platform_device_unregister(b);
    platform_device_unregister(a);
    platform_driver_unregister(&drv);
}

namespace {
struct completion slow_probe_started, slow_add_done;
bool slow_probe_done;
int slow_probe(struct platform_device *pdev)
{
    complete(&slow_probe_started);
    msleep(20);
    slow_probe_done = true;
    return 0;
}
int slow_register(void *data)
{
    (void)platform_device_add(static_cast<struct platform_device *>(data));
    complete(&slow_add_done);
    return 0;
}
}  // namespace

// A probe running in another task holds back wait_for_device_probe until it ends.
KTEST(platform, probe_wait)
{
    struct platform_driver drv = {.probe = slow_probe, .remove = kt_remove, .driver = {.name = "kt-slow"}};
    init_completion(&slow_probe_started);
    init_completion(&slow_add_done);
    slow_probe_done = false;
    KT_EXPECT_EQ(t, platform_driver_register(&drv), 0);
    struct platform_device *pdev = platform_device_alloc("kt-slow", 1);
    struct task_struct *task = kthread_run(slow_register, pdev, "kt-slow");
    KT_EXPECT_TRUE(t, !IS_ERR(task));
    wait_for_completion(&slow_probe_started);
    KT_EXPECT_EQ(t, driver_probe_done(), -EBUSY);
    wait_for_device_probe();
    KT_EXPECT_TRUE(t, slow_probe_done);
    KT_EXPECT_EQ(t, driver_probe_done(), 0);
    wait_for_completion(&slow_add_done);
    platform_device_unregister(pdev);
    platform_driver_unregister(&drv);
}

namespace {
char order[16];
int norder;
void note_release(struct device *dev, void *res) { order[norder++] = *static_cast<char *>(res); }
void note_other(struct device *dev, void *res) { note_release(dev, res); }
void *add_res(struct device *dev, char tag)
{
    char *p = static_cast<char *>(devres_alloc(note_release, 1, GFP_KERNEL));
    *p = tag;
    devres_add(dev, p);
    return p;
}
}  // namespace

KTEST(devres, release_order_and_groups)
{
    struct device dev = {};
    device_initialize(&dev);
    add_res(&dev, 'A');
    add_res(&dev, 'B');
    void *g1 = devres_open_group(&dev, nullptr, GFP_KERNEL);
    add_res(&dev, 'C');
    void *g2 = devres_open_group(&dev, nullptr, GFP_KERNEL);
    add_res(&dev, 'D');
    devres_close_group(&dev, g2);
    add_res(&dev, 'E');
    devres_close_group(&dev, g1);
    add_res(&dev, 'F');

    // A closed group: only what lies between its markers, newest first.
    norder = 0;
    KT_EXPECT_EQ(t, devres_release_group(&dev, g1), 3);
    order[norder] = 0;
    KT_EXPECT_STREQ(t, order, "EDC");

    // An open group runs to the newest end.
    void *g3 = devres_open_group(&dev, nullptr, GFP_KERNEL);
    add_res(&dev, 'G');
    devres_open_group(&dev, nullptr, GFP_KERNEL);
    add_res(&dev, 'H');
    devres_close_group(&dev, nullptr);  // the newest open group
    norder = 0;
    KT_EXPECT_EQ(t, devres_release_group(&dev, g3), 2);
    order[norder] = 0;
    KT_EXPECT_STREQ(t, order, "HG");

    // A second record of a kind already present is freed, the first kept.
    void *first = devres_alloc(note_other, 1, GFP_KERNEL);
    *static_cast<char *>(first) = 'X';
    KT_EXPECT_TRUE(t, devres_get(&dev, first, nullptr, nullptr) == first);
    void *second = devres_alloc(note_other, 1, GFP_KERNEL);
    KT_EXPECT_TRUE(t, devres_get(&dev, second, nullptr, nullptr) == first);

    norder = 0;
    KT_EXPECT_EQ(t, devres_release_all(&dev), 4);
    order[norder] = 0;
    KT_EXPECT_STREQ(t, order, "XFBA");
    KT_EXPECT_EQ(t, devres_release_all(&dev), 0);
    kfree(dev.kobj.name);
}

// The board's devices after start-up: the UARTs' device bound to the
// serial driver, the Ethernet controller registered, ttyS0 in the class
// "tty" as 4:64.
KTEST(board, devices)
{
    struct device *ser = bus_find_device_by_name(&platform_bus_type, nullptr, "serial8250.0");
    KT_EXPECT_TRUE(t, ser != nullptr);
    if (ser) {
        KT_EXPECT_TRUE(t, ser->driver && strcmp(ser->driver->name, "serial8250") == 0);
        put_device(ser);
    }
    struct device *genet = bus_find_device_by_name(&platform_bus_type, nullptr, "vivgenet.0");
    KT_EXPECT_TRUE(t, genet != nullptr);
    if (genet) {
        struct platform_device *pdev = to_platform_device(genet);
        KT_EXPECT_EQ(t, pdev->num_resources, 3);
        KT_EXPECT_EQ(t, pdev->resource[0].start, 0x10430000u);
        KT_EXPECT_EQ(t, platform_get_irq(pdev, 1), 26);
        put_device(genet);
    }
    dev_t devt = MKDEV(TTY_MAJOR, 64);
    struct device *tty = class_find_device(tty_class, nullptr, &devt, [](struct device *d, const void *p) {
        return (int)(d->devt == *static_cast<const dev_t *>(p));
    });
    KT_EXPECT_TRUE(t, tty != nullptr);
    if (tty) {
        KT_EXPECT_STREQ(t, dev_name(tty), "ttyS0");
        KT_EXPECT_TRUE(t, tty->parent == ser);
        struct kobj_uevent_env *env = device_env(tty);
        KT_EXPECT_TRUE(t, env_has(env, "MAJOR=4"));
        KT_EXPECT_TRUE(t, env_has(env, "MINOR=64"));
        KT_EXPECT_TRUE(t, env_has(env, "DEVNAME=ttyS0"));
        kfree(env);
        put_device(tty);
    }
}

namespace {
struct kobject map_a, map_b, map_base;
int base_calls;
struct kobject *get_a(dev_t, int *, void *) { return &map_a; }
struct kobject *get_b(dev_t, int *, void *) { return &map_b; }
struct kobject *get_base(dev_t, int *, void *)
{
    base_calls++;
    return &map_base;
}
DEFINE_MUTEX(map_lock);
}  // namespace

// The narrowest registration serves a number; the fallback covers every
// number from 1 up; a range over more than 255 majors wraps the buckets.
KTEST(devmap, lookup)
{
    struct kobj_map *map = kobj_map_init(get_base, &map_lock);
    int index;
    KT_EXPECT_TRUE(t, kobj_lookup(map, 0, &index) == nullptr);
    KT_EXPECT_EQ(t, base_calls, 0);
    KT_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(4, 64), &index) == &map_base);
    KT_EXPECT_EQ(t, base_calls, 1);
    KT_EXPECT_EQ(t, kobj_map(map, MKDEV(4, 0), 256, nullptr, get_a, nullptr, nullptr), 0);
    KT_EXPECT_EQ(t, kobj_map(map, MKDEV(4, 64), 1, nullptr, get_b, nullptr, nullptr), 0);
    KT_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(4, 64), &index) == &map_b);
    KT_EXPECT_EQ(t, index, 0);
    KT_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(4, 65), &index) == &map_a);
    KT_EXPECT_EQ(t, index, 65);
    kobj_unmap(map, MKDEV(4, 64), 1);
    KT_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(4, 64), &index) == &map_a);
    // 300 majors from 10: major 10 + 255 shares major 10's bucket.
    KT_EXPECT_EQ(t, kobj_map(map, MKDEV(10, 0), 300ul << MINORBITS, nullptr, get_b, nullptr, nullptr), 0);
    KT_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(265, 3), &index) == &map_b);
    KT_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(309, 0), &index) == &map_b);
    KT_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(310, 0), &index) == &map_base);

    // A narrower entry whose module is going away is passed over; a live
    // owner is pinned only while its get routine runs.
    static struct module going, live;
    going.state = MODULE_STATE_GOING;
    atomic_set(&going.refcnt, 1);
    live.state = MODULE_STATE_LIVE;
    atomic_set(&live.refcnt, 1);
    KT_EXPECT_EQ(t, kobj_map(map, MKDEV(4, 70), 1, &going, get_b, nullptr, nullptr), 0);
    KT_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(4, 70), &index) == &map_a);
    KT_EXPECT_EQ(t, kobj_map(map, MKDEV(4, 71), 1, &live, get_b, nullptr, nullptr), 0);
    KT_EXPECT_TRUE(t, kobj_lookup(map, MKDEV(4, 71), &index) == &map_b);
    KT_EXPECT_EQ(t, atomic_read(&live.refcnt), 1);
}

namespace {
char intf_log[16];
int intf_add(struct device *dev, struct class_interface *)
{
    strcat(intf_log, dev_name(dev) + 3);  // "kt-a" -> "a"
    return 0;
}
void intf_remove(struct device *dev, struct class_interface *)
{
    strcat(intf_log, "-");
}
bool has_child(struct kobject *dir, const char *name)
{
    struct kernfs_node *kn = kernfs_find_and_get(dir->sd, name);
    kernfs_put(kn);
    return kn != nullptr;
}
const struct device_type kt_odd_type = {.name = "kt-odd"};
}  // namespace

// A class: its string attribute, devices placed under /sys/dev/char when it
// names no number directory, interfaces told of existing devices in the
// order they were added, iteration filtered by device type, compat links.
KTEST(class, interfaces_iteration_and_compat)
{
    static struct class_attribute_string ver = {
        {{.name = "kt-version", .mode = 0444}, show_class_attr_string, nullptr}, "3.1"};
    static struct class_attribute attrs[] = {ver.attr, {}};
    static struct class_ cls = {.name = "kt-class", .class_attrs = attrs};
    int reg = class_register(&cls);
    KT_EXPECT_EQ(t, reg, 0);
    if (reg)
        return;
    KT_EXPECT_TRUE(t, cls.dev_kobj == sysfs_dev_char_kobj);
    KT_EXPECT_TRUE(t, has_child(&cls.p->subsys.kobj, "kt-version"));
    char buf[16];
    KT_EXPECT_EQ(t, show_class_attr_string(&cls, &ver.attr, buf), 4);
    KT_EXPECT_STREQ(t, buf, "3.1\n");

    struct device *a = device_create(&cls, nullptr, MKDEV(250, 1), nullptr, "kt-a");
    struct device *b = device_create(&cls, nullptr, MKDEV(250, 2), nullptr, "kt-b");
    struct device *c = device_create(&cls, nullptr, MKDEV(250, 3), nullptr, "kt-c");
    KT_EXPECT_TRUE(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(c));
    KT_EXPECT_TRUE(t, has_child(sysfs_dev_char_kobj, "250:2"));
    a->type = c->type = &kt_odd_type;

    intf_log[0] = '\0';
    struct class_interface intf = {.class_ = &cls, .add_dev = intf_add, .remove_dev = intf_remove};
    KT_EXPECT_EQ(t, class_interface_register(&intf), 0);
    KT_EXPECT_STREQ(t, intf_log, "abc");
    struct class_interface none = {};
    KT_EXPECT_EQ(t, class_interface_register(&none), -ENODEV);

    // After b, of the odd type only: c.
    struct class_dev_iter iter;
    class_dev_iter_init(&iter, &cls, b, &kt_odd_type);
    KT_EXPECT_TRUE(t, class_dev_iter_next(&iter) == c);
    KT_EXPECT_TRUE(t, class_dev_iter_next(&iter) == nullptr);
    class_dev_iter_exit(&iter);

    struct class_compat *compat = class_compat_register("kt-compat");
    KT_EXPECT_TRUE(t, compat != nullptr);
    KT_EXPECT_EQ(t, class_compat_create_link(compat, a, b), 0);
    KT_EXPECT_TRUE(t, has_child(compat->kobj, "kt-a"));
    KT_EXPECT_TRUE(t, has_child(&a->kobj, "device"));
    class_compat_remove_link(compat, a, b);
    KT_EXPECT_TRUE(t, !has_child(compat->kobj, "kt-a"));
    KT_EXPECT_TRUE(t, !has_child(&a->kobj, "device"));
    class_compat_unregister(compat);

    class_interface_unregister(&intf);
    KT_EXPECT_STREQ(t, intf_log, "abc---");
    device_destroy(&cls, MKDEV(250, 3));
    device_destroy(&cls, MKDEV(250, 2));
    device_destroy(&cls, MKDEV(250, 1));
    class_unregister(&cls);
}
