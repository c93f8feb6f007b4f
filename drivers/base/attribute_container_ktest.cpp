/* Attribute containers and transport classes over devices of the test:
 * companions only for matching devices, the hooks in their order, the
 * refusal to unregister a container in use, and anonymous classes. */
#include <vexlo/attribute_container.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>

namespace {

int setups, configures, removes;
int kt_setup(struct transport_container *tc, struct device *dev, struct device *cdev) { return ++setups, 0; }
int kt_configure(struct transport_container *tc, struct device *dev, struct device *cdev) { return ++configures, 0; }
int kt_remove(struct transport_container *tc, struct device *dev, struct device *cdev) { return ++removes, 0; }

int kt_match(struct attribute_container *cont, struct device *dev) { return strncmp(dev_name(dev), "kt-tc", 5) == 0; }

ssize_t kt_value_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    buf[0] = '7';
    buf[1] = '\n';
    return 2;
}
struct device_attribute dev_attr_kt_value = __ATTR(kt_value, 0444, kt_value_show, nullptr);
struct device_attribute *kt_attrs[] = {&dev_attr_kt_value, nullptr};

void kt_release(struct device *dev) {}

}  // namespace

KTEST(attribute_container, transport_lifecycle)
{
    static struct transport_class tclass;
    static struct transport_container tcont;
    static struct device served, other;
    memset(&tclass, 0, sizeof(tclass));
    memset(&tcont, 0, sizeof(tcont));
    tclass.class_.name = "kt_transport";
    tclass.setup = kt_setup;
    tclass.configure = kt_configure;
    tclass.remove = kt_remove;
    KT_EXPECT_EQ(t, transport_class_register(&tclass), 0);
    tcont.ac.class_ = &tclass.class_;
    tcont.ac.attrs = kt_attrs;
    tcont.ac.match = kt_match;
    KT_EXPECT_EQ(t, attribute_container_register(&tcont.ac), 0);

    struct device *devs[] = {&served, &other};
    const char *names[] = {"kt-tc0", "kt-plain"};
    for (int i = 0; i < 2; i++) {
        memset(devs[i], 0, sizeof(struct device));
        device_initialize(devs[i]);
        devs[i]->release = kt_release;
        (void)dev_set_name(devs[i], "%s", names[i]);
        KT_EXPECT_EQ(t, device_add(devs[i]), 0);
    }
    setups = configures = removes = 0;
    for (struct device *d : devs) {
        transport_setup_device(d);
        transport_add_device(d);
        transport_configure_device(d);
    }
    KT_EXPECT_TRUE(t, setups == 1 && configures == 1);
    struct device *cdev = attribute_container_find_class_device(&tcont.ac, &served);
    KT_EXPECT_TRUE(t, cdev && strcmp(dev_name(cdev), "kt-tc0") == 0 && device_is_registered(cdev));
    KT_EXPECT_TRUE(t, attribute_container_find_class_device(&tcont.ac, &other) == nullptr);
    KT_EXPECT_TRUE(t, cdev && attribute_container_classdev_to_container(cdev) == &tcont.ac);
    KT_EXPECT_EQ(t, attribute_container_unregister(&tcont.ac), -EBUSY);

    for (struct device *d : devs) {
        transport_remove_device(d);
        transport_destroy_device(d);
    }
    KT_EXPECT_EQ(t, removes, 1);
    KT_EXPECT_TRUE(t, attribute_container_find_class_device(&tcont.ac, &served) == nullptr);
    KT_EXPECT_EQ(t, attribute_container_unregister(&tcont.ac), 0);
    for (struct device *d : devs) {
        device_del(d);
        put_device(d);
    }
    transport_class_unregister(&tclass);
}

KTEST(attribute_container, anonymous_class)
{
    static struct anon_transport_class atc;
    memset(&atc, 0, sizeof(atc));
    atc.tclass.class_.name = "kt_anon";
    atc.tclass.setup = kt_setup;
    atc.tclass.remove = kt_remove;
    atc.tclass.configure = kt_configure;
    atc.container.match = kt_match;
    KT_EXPECT_EQ(t, transport_class_register(&atc.tclass), 0);
    KT_EXPECT_EQ(t, anon_transport_class_register(&atc), 0);
    static struct device dev;
    memset(&dev, 0, sizeof(dev));
    device_initialize(&dev);
    dev.release = kt_release;
    (void)dev_set_name(&dev, "kt-tc-anon");
    KT_EXPECT_EQ(t, device_add(&dev), 0);
    setups = configures = removes = 0;
    transport_setup_device(&dev);
    transport_add_device(&dev);
    transport_configure_device(&dev);
    transport_remove_device(&dev);
    transport_destroy_device(&dev);
    // Setup and remove are the dummy now; configure still runs, once.
    KT_EXPECT_TRUE(t, setups == 0 && removes == 0 && configures == 1);
    anon_transport_class_unregister(&atc);
    transport_class_unregister(&atc.tclass);
    device_del(&dev);
    put_device(&dev);
}
