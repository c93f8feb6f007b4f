// The terminal core: terminal drivers and their registration, the device
// of each line in the class "tty", and the default settings.
#include <vexlo/init.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/tty.h>

extern "C" {

struct class_ *tty_class;

struct ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = 0,
    .c_cc = {[VINTR] = 0x03, [VQUIT] = 0x1c, [VERASE] = 0x7f, [VKILL] = 0x15, [VMIN] = 1, [VTIME] = 0,
             [VEOL2] = 0, [VSWTC] = 0, [VSTART] = 0x11, [VSTOP] = 0x13, [VSUSP] = 0x1a,
             [VREPRINT] = 0x12, [VDISCARD] = 0x0f, [VWERASE] = 0x17, [VLNEXT] = 0x16, [VEOF] = 0x04},
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

}  // extern "C"

namespace {

DEFINE_MUTEX(tty_mutex);  // guards tty_drivers
LIST_HEAD(tty_drivers);

// Node names of terminal lines live in /dev (console and tty are 0666).
char *tty_devnode(struct device *dev, umode_t *mode)
{
    if (!mode)
        return nullptr;
    if (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2))
        *mode = 0666;
    return nullptr;
}

void tty_line_name(struct tty_driver *driver, int index, char *p)
{
    if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
        strcpy(p, driver->name);
    else
        sprintf(p, "%s%d", driver->name, index + driver->name_base);
}

void destruct_tty_driver(struct kref *kref)
{
    struct tty_driver *driver = container_of(kref, struct tty_driver, kref);
    if (driver->flags & TTY_DRIVER_INSTALLED) {
        for (unsigned i = 0; i < driver->num; i++) {
            if (driver->termios)
                kfree(driver->termios[i]);
            if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
                tty_unregister_device(driver, i);
        }
        list_del(&driver->tty_drivers);
    }
    kfree(driver->ports);
    kfree(driver->termios);
    kfree(driver->ttys);
    kfree(driver);
}

}  // namespace

extern "C" {

struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags)
{
    if (!lines || (flags & TTY_DRIVER_UNNUMBERED_NODE && lines > 1))
        return static_cast<struct tty_driver *>(ERR_PTR(-EINVAL));
    auto *driver = static_cast<struct tty_driver *>(kzalloc(sizeof(struct tty_driver), GFP_KERNEL));
    if (!driver)
        return static_cast<struct tty_driver *>(ERR_PTR(-ENOMEM));
    kref_init(&driver->kref);
    driver->magic = TTY_DRIVER_MAGIC;
    driver->num = lines;
    driver->owner = owner;
    driver->flags = flags;
    INIT_LIST_HEAD(&driver->tty_drivers);
    if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
        driver->ttys = static_cast<struct tty_struct **>(kzalloc(lines * sizeof(void *), GFP_KERNEL));
        driver->termios = static_cast<struct ktermios **>(kzalloc(lines * sizeof(void *), GFP_KERNEL));
        if (!driver->ttys || !driver->termios)
            goto err_free_all;
    }
    if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        driver->ports = static_cast<struct tty_port **>(kzalloc(lines * sizeof(void *), GFP_KERNEL));
        if (!driver->ports)
            goto err_free_all;
    }
    return driver;
err_free_all:
    kfree(driver->ports);
    kfree(driver->ttys);
    kfree(driver->termios);
    kfree(driver);
    return static_cast<struct tty_driver *>(ERR_PTR(-ENOMEM));
}

void put_tty_driver(struct tty_driver *d) { kref_put(&d->kref, destruct_tty_driver); }

void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op) { driver->ops = op; }

// Character-device numbers come with the VFS core; the driver is entered
// in the list of drivers and its lines' devices are made.
int tty_register_driver(struct tty_driver *driver)
{
    mutex_lock(&tty_mutex);
    list_add(&driver->tty_drivers, &tty_drivers);
    mutex_unlock(&tty_mutex);
    if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
        for (unsigned i = 0; i < driver->num; i++) {
            struct device *d = tty_register_device(driver, i, nullptr);
            if (IS_ERR(d)) {
                while (i-- > 0)
                    tty_unregister_device(driver, i);
                mutex_lock(&tty_mutex);
                list_del(&driver->tty_drivers);
                mutex_unlock(&tty_mutex);
                return PTR_ERR(d);
            }
        }
    }
    driver->flags |= TTY_DRIVER_INSTALLED;
    return 0;
}

int tty_unregister_driver(struct tty_driver *driver)
{
    mutex_lock(&tty_mutex);
    list_del(&driver->tty_drivers);
    mutex_unlock(&tty_mutex);
    return 0;
}

struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *device)
{
    return tty_register_device_attr(driver, index, device, nullptr, nullptr);
}

static void tty_device_create_release(struct device *dev) { kfree(dev); }

struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index, struct device *device,
                                        void *drvdata, const struct attribute_group **attr_grp)
{
    char name[64];
    dev_t devt = MKDEV(driver->major, driver->minor_start) + index;
    if (index >= driver->num) {
        printk(KERN_ERR "%s: Attempt to register invalid tty line number (%d)\n", driver->name, index);
        return static_cast<struct device *>(ERR_PTR(-EINVAL));
    }
    tty_line_name(driver, index, name);
    auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
    if (!dev)
        return static_cast<struct device *>(ERR_PTR(-ENOMEM));
    dev->devt = devt;
    dev->class_ = tty_class;
    dev->parent = device;
    dev->release = tty_device_create_release;
    dev_set_name(dev, "%s", name);
    dev->groups = attr_grp;
    dev_set_drvdata(dev, drvdata);
    int retval = device_register(dev);
    if (retval) {
        put_device(dev);
        return static_cast<struct device *>(ERR_PTR(retval));
    }
    return dev;
}

void tty_unregister_device(struct tty_driver *driver, unsigned index)
{
    device_destroy(tty_class, MKDEV(driver->major, driver->minor_start) + index);
}

// Terminal objects come with the open path; until then none is attached.
void tty_kref_put(struct tty_struct *tty) {}
void tty_wakeup(struct tty_struct *tty) {}
void tty_hangup(struct tty_struct *tty) {}
void tty_vhangup(struct tty_struct *tty) {}

static int __init tty_class_init(void)
{
    tty_class = class_create(nullptr, "tty");
    if (IS_ERR(tty_class))
        return PTR_ERR(tty_class);
    tty_class->devnode = tty_devnode;
    return 0;
}
postcore_initcall(tty_class_init);

}  // extern "C"
