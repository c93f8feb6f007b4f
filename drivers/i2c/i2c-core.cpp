// The I2C bus: adapters (bus masters) and clients (chips) as devices on
// the bus "i2c", chip drivers bound by id table, detection, user-space
// instantiation, and transfers serialised on the root adapter's bus lock.
#include <vexlo/i2c.h>
#include <vexlo/idr.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>
#include <vexlo/jiffies.h>
#include <vexlo/module.h>
#include <vexlo/pm.h>
#include <vexlo/rcupdate.h>
#include <vexlo/ratelimit.h>
#include <vexlo/rwsem.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>

extern "C" void __ndelay(unsigned long nsecs);

namespace {

struct i2c_devinfo {
    struct list_head list;
    int busnum;
    struct i2c_board_info board_info;
};

DEFINE_MUTEX(core_lock);  // the number map; adapter/driver announcements
struct idr i2c_adapter_idr;
struct class_compat *i2c_adapter_compat_class;
bool is_registered;

// The board's client tables, by bus number.
DECLARE_RWSEM(__i2c_board_lock);  // guards __i2c_board_list, __i2c_first_dynamic_bus_num
LIST_HEAD(__i2c_board_list);
int __i2c_first_dynamic_bus_num;

const struct i2c_id_entry *i2c_match_id_table(const struct i2c_id_entry *id, const struct i2c_client *client)
{
    while (id->name[0]) {
        if (strcmp(client->name, id->name) == 0)
            return id;
        id++;
    }
    return nullptr;
}

int i2c_device_match(struct device *dev, struct device_driver *drv)
{
    struct i2c_client *client = i2c_verify_client(dev);
    if (!client)
        return 0;
    struct i2c_driver *driver = to_i2c_driver(drv);
    return driver->id_table && i2c_match_id_table(driver->id_table, client) != nullptr;
}

int i2c_device_uevent(struct device *dev, struct kobj_uevent_env *env)
{
    struct i2c_client *client = to_i2c_client(dev);
    if (add_uevent_var(env, "MODALIAS=%s%s", "i2c:", client->name))
        return -ENOMEM;
    return 0;
}

int i2c_device_probe(struct device *dev)
{
    struct i2c_client *client = i2c_verify_client(dev);
    if (!client)
        return 0;
    struct i2c_driver *driver = to_i2c_driver(dev->driver);
    if (!driver->probe || !driver->id_table)
        return -ENODEV;
    if (!device_can_wakeup(&client->dev))
        device_set_wakeup_capable(&client->dev, client->flags & I2C_CLIENT_WAKE);
    int status = dev_pm_domain_attach(&client->dev, true);
    if (status == -EPROBE_DEFER)
        return status;
    status = driver->probe(client, i2c_match_id_table(driver->id_table, client));
    if (status)
        dev_pm_domain_detach(&client->dev, true);
    return status;
}

int i2c_device_remove(struct device *dev)
{
    struct i2c_client *client = i2c_verify_client(dev);
    if (!client || !dev->driver)
        return 0;
    struct i2c_driver *driver = to_i2c_driver(dev->driver);
    int status = driver->remove ? driver->remove(client) : 0;
    dev_pm_domain_detach(&client->dev, true);
    return status;
}

void i2c_device_shutdown(struct device *dev)
{
    struct i2c_client *client = i2c_verify_client(dev);
    if (!client || !dev->driver)
        return;
    struct i2c_driver *driver = to_i2c_driver(dev->driver);
    if (driver->shutdown)
        driver->shutdown(client);
}

void i2c_client_dev_release(struct device *dev) { kfree(to_i2c_client(dev)); }

ssize_t show_name(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%s\n", dev->type == &i2c_client_type ? to_i2c_client(dev)->name : to_i2c_adapter(dev)->name);
}

ssize_t show_modalias(struct device *dev, struct device_attribute *attr, char *buf)
{
    return sprintf(buf, "%s%s\n", "i2c:", to_i2c_client(dev)->name);
}

struct device_attribute dev_attr_name = __ATTR(name, 0444, show_name, nullptr);
struct device_attribute dev_attr_modalias = __ATTR(modalias, 0444, show_modalias, nullptr);

struct attribute *i2c_dev_attrs[] = {&dev_attr_name.attr, &dev_attr_modalias.attr, nullptr};
const struct attribute_group i2c_dev_attr_group = {.attrs = i2c_dev_attrs};
const struct attribute_group *i2c_dev_attr_groups[] = {&i2c_dev_attr_group, nullptr};

struct i2c_adapter *i2c_root_adapter(struct i2c_adapter *adapter)
{
    struct i2c_adapter *parent;
    while ((parent = i2c_parent_is_i2c_adapter(adapter)))
        adapter = parent;
    return adapter;
}

int i2c_check_addr_validity(unsigned short addr, unsigned short flags)
{
    if (flags & I2C_CLIENT_TEN) {
        if (addr > 0x3ff)
            return -EINVAL;
    } else {
        if (addr == 0x00 || addr > 0x7f)
            return -EINVAL;
    }
    return 0;
}

// Addresses a probe may touch: not the reserved ones at either end.
int i2c_check_7bit_addr_validity_strict(unsigned short addr)
{
    if (addr < 0x08 || addr > 0x77)
        return -EINVAL;
    return 0;
}

int __i2c_check_addr_busy(struct device *dev, void *addrp)
{
    struct i2c_client *client = i2c_verify_client(dev);
    int addr = *static_cast<int *>(addrp);
    if (client && client->addr == addr)
        return -EBUSY;
    return 0;
}

int i2c_check_mux_parents(struct i2c_adapter *adapter, int addr)
{
    struct i2c_adapter *parent = i2c_parent_is_i2c_adapter(adapter);
    int result = device_for_each_child(&adapter->dev, &addr, __i2c_check_addr_busy);
    if (!result && parent)
        result = i2c_check_mux_parents(parent, addr);
    return result;
}

int i2c_check_mux_children(struct device *dev, void *addrp)
{
    int result;
    if (dev->type == &i2c_adapter_type)
        result = device_for_each_child(dev, addrp, i2c_check_mux_children);
    else
        result = __i2c_check_addr_busy(dev, addrp);
    return result;
}

int i2c_check_addr_busy(struct i2c_adapter *adapter, int addr)
{
    struct i2c_adapter *parent = i2c_parent_is_i2c_adapter(adapter);
    int result = 0;
    if (parent)
        result = i2c_check_mux_parents(parent, addr);
    if (!result)
        result = device_for_each_child(&adapter->dev, &addr, i2c_check_mux_children);
    return result;
}

bool in_atomic_context() { return in_interrupt() || irqs_disabled(); }

DEFINE_RATELIMIT_STATE(quirk_ratelimit, 5 * HZ, 10);

int i2c_quirk_error(struct i2c_adapter *adap, struct i2c_message *msg, const char *err_msg)
{
    if (__ratelimit(&quirk_ratelimit))
        dev_err(&adap->dev, "adapter quirk: %s (addr 0x%04x, size %u, %s)\n", err_msg, msg->addr, msg->len,
                msg->flags & I2C_M_RD ? "read" : "write");
    return -EOPNOTSUPP;
}

bool i2c_quirk_exceeded(u16 len, u16 max_len) { return max_len && len > max_len; }

int i2c_check_for_quirks(struct i2c_adapter *adap, struct i2c_message *msgs, int num)
{
    const struct i2c_adapter_limits *q = adap->limits;
    int max_num = q->max_num_msgs;
    bool do_len_check = true;
    if (q->flags & I2C_AQ_COMB) {
        max_num = 2;
        if (num == 2) {
            if ((q->flags & I2C_AQ_COMB_WRITE_FIRST) && (msgs[0].flags & I2C_M_RD))
                return i2c_quirk_error(adap, &msgs[0], "1st comb msg must be write");
            if ((q->flags & I2C_AQ_COMB_READ_SECOND) && !(msgs[1].flags & I2C_M_RD))
                return i2c_quirk_error(adap, &msgs[1], "2nd comb msg must be read");
            if ((q->flags & I2C_AQ_COMB_SAME_ADDR) && msgs[0].addr != msgs[1].addr)
                return i2c_quirk_error(adap, &msgs[0], "comb msg only to same addr");
            if (i2c_quirk_exceeded(msgs[0].len, q->max_comb_1st_msg_len))
                return i2c_quirk_error(adap, &msgs[0], "msg too long");
            if (i2c_quirk_exceeded(msgs[1].len, q->max_comb_2nd_msg_len))
                return i2c_quirk_error(adap, &msgs[1], "msg too long");
            do_len_check = false;
        }
    }
    if (i2c_quirk_exceeded(num, max_num))
        return i2c_quirk_error(adap, &msgs[0], "too many messages");
    for (int i = 0; i < num; i++) {
        u16 len = msgs[i].len;
        if (msgs[i].flags & I2C_M_RD) {
            if (do_len_check && i2c_quirk_exceeded(len, q->max_read_len))
                return i2c_quirk_error(adap, &msgs[i], "msg too long");
        } else {
            if (do_len_check && i2c_quirk_exceeded(len, q->max_write_len))
                return i2c_quirk_error(adap, &msgs[i], "msg too long");
        }
    }
    return 0;
}

// Detection of one driver's chips on one adapter.
int i2c_default_probe(struct i2c_adapter *adap, unsigned short addr)
{
    int err;
    union i2c_smbus_buffer dummy;
    if ((addr & ~0x07) != 0x30 && (addr & ~0x0f) != 0x50 && i2c_check_functionality(adap, I2C_FUNC_SMBUS_QUICK))
        err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr);
    else if (i2c_check_functionality(adap, I2C_FUNC_SMBUS_READ_BYTE))
        err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &dummy);
    else {
        dev_warn(&adap->dev, "No suitable probing method supported for address 0x%02X\n", addr);
        err = -EOPNOTSUPP;
    }
    return err >= 0;
}

int i2c_detect_address(struct i2c_client *temp_client, struct i2c_driver *driver)
{
    struct i2c_adapter *adapter = temp_client->adapter;
    int addr = temp_client->addr;
    if (i2c_check_7bit_addr_validity_strict(addr)) {
        dev_err(&adapter->dev, "Invalid probe address 0x%02x\n", addr);
        return -EINVAL;
    }
    if (i2c_check_addr_busy(adapter, addr))
        return 0;
    if (!i2c_default_probe(adapter, addr))
        return 0;
    struct i2c_board_info info;
    memset(&info, 0, sizeof(info));
    info.addr = addr;
    int err = driver->detect(temp_client, &info);
    if (err)
        return err == -ENODEV ? 0 : err;
    if (info.type[0] == '\0') {
        dev_err(&adapter->dev, "%s detection function provided no name for 0x%x\n", driver->driver.name, addr);
        return 0;
    }
    if (adapter->class_ & I2C_CLASS_DEPRECATED)
        dev_warn(&adapter->dev,
                 "This adapter will soon drop class based instantiation of devices. Please make sure client "
                 "0x%02x gets instantiated by other means. Check 'Documentation/i2c/instantiating-devices' for "
                 "details.\n",
                 info.addr);
    struct i2c_client *client = i2c_new_device(adapter, &info);
    if (client)
        list_add_tail(&client->detected, &driver->clients);
    else
        dev_err(&adapter->dev, "Failed creating %s at 0x%02x\n", info.type, info.addr);
    return 0;
}

int i2c_detect(struct i2c_adapter *adapter, struct i2c_driver *driver)
{
    const unsigned short *address_list = driver->address_list;
    if (!driver->detect || !address_list)
        return 0;
    if (adapter->class_ == I2C_CLASS_DEPRECATED)
        return 0;
    if (!(adapter->class_ & driver->class_))
        return 0;
    auto *temp_client = static_cast<struct i2c_client *>(kzalloc(sizeof(struct i2c_client), GFP_KERNEL));
    if (!temp_client)
        return -ENOMEM;
    temp_client->adapter = adapter;
    int err = 0;
    for (int i = 0; address_list[i] != I2C_CLIENT_END; i++) {
        temp_client->addr = address_list[i];
        err = i2c_detect_address(temp_client, driver);
        if (err)
            break;
    }
    kfree(temp_client);
    return err;
}

int i2c_do_add_adapter(struct i2c_driver *driver, struct i2c_adapter *adap)
{
    i2c_detect(adap, driver);
    if (driver->attach_adapter) {
        dev_warn(&adap->dev, "%s: attach_adapter method is deprecated\n", driver->driver.name);
        dev_warn(&adap->dev, "Please use another way to instantiate your i2c_client\n");
        driver->attach_adapter(adap);
    }
    return 0;
}

int __process_new_adapter(struct device_driver *d, void *data)
{
    return i2c_do_add_adapter(to_i2c_driver(d), static_cast<struct i2c_adapter *>(data));
}

void i2c_scan_static_board_info(struct i2c_adapter *adapter)
{
    down_read(&__i2c_board_lock);
    struct i2c_devinfo *devinfo;
    list_for_each_entry(devinfo, &__i2c_board_list, list)
        if (devinfo->busnum == adapter->nr && !i2c_new_device(adapter, &devinfo->board_info))
            dev_err(&adapter->dev, "Can't create device at 0x%02x\n", devinfo->board_info.addr);
    up_read(&__i2c_board_lock);
}

void i2c_adapter_dev_release(struct device *dev) { complete(&to_i2c_adapter(dev)->dev_released); }

ssize_t i2c_sysfs_new_device(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    struct i2c_adapter *adap = to_i2c_adapter(dev);
    struct i2c_board_info info;
    memset(&info, 0, sizeof(info));
    const char *blank = strchr(buf, ' ');
    if (!blank) {
        dev_err(dev, "%s: Missing parameters\n", "new_device");
        return -EINVAL;
    }
    if (blank - buf > I2C_NAME_SIZE - 1) {
        dev_err(dev, "%s: Invalid device name\n", "new_device");
        return -EINVAL;
    }
    memcpy(info.type, buf, blank - buf);
    char end;
    int res = sscanf(++blank, "%hi%c", &info.addr, &end);
    if (res < 1) {
        dev_err(dev, "%s: Can't parse I2C address\n", "new_device");
        return -EINVAL;
    }
    if (res > 1 && end != '\n') {
        dev_err(dev, "%s: Extra parameters\n", "new_device");
        return -EINVAL;
    }
    struct i2c_client *client = i2c_new_device(adap, &info);
    if (!client)
        return -EINVAL;
    mutex_lock(&adap->userspace_clients_lock);
    list_add_tail(&client->detected, &adap->userspace_clients);
    mutex_unlock(&adap->userspace_clients_lock);
    dev_info(dev, "%s: Instantiated device %s at 0x%02hx\n", "new_device", info.type, info.addr);
    return count;
}

ssize_t i2c_sysfs_delete_device(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    struct i2c_adapter *adap = to_i2c_adapter(dev);
    unsigned short addr;
    char end;
    int res = sscanf(buf, "%hi%c", &addr, &end);
    if (res < 1) {
        dev_err(dev, "%s: Can't parse I2C address\n", "delete_device");
        return -EINVAL;
    }
    if (res > 1 && end != '\n') {
        dev_err(dev, "%s: Extra parameters\n", "delete_device");
        return -EINVAL;
    }
    ssize_t ret = -ENOENT;
    mutex_lock(&adap->userspace_clients_lock);
    struct i2c_client *client, *next;
    list_for_each_entry_safe(client, next, &adap->userspace_clients, detected) {
        if (client->addr == addr) {
            dev_info(dev, "%s: Deleting device %s at 0x%02hx\n", "delete_device", client->name, client->addr);
            list_del(&client->detected);
            i2c_unregister_device(client);
            ret = count;
            break;
        }
    }
    mutex_unlock(&adap->userspace_clients_lock);
    if (ret < 0)
        dev_err(dev, "%s: Can't find device in list\n", "delete_device");
    return ret;
}

struct device_attribute dev_attr_new_device = __ATTR(new_device, 0200, nullptr, i2c_sysfs_new_device);
struct device_attribute dev_attr_delete_device = __ATTR(delete_device, 0200, nullptr, i2c_sysfs_delete_device);

struct attribute *i2c_adapter_attrs[] = {&dev_attr_name.attr, &dev_attr_new_device.attr,
                                         &dev_attr_delete_device.attr, nullptr};
const struct attribute_group i2c_adapter_attr_group = {.attrs = i2c_adapter_attrs};
const struct attribute_group *i2c_adapter_attr_groups[] = {&i2c_adapter_attr_group, nullptr};

int i2c_register_adapter(struct i2c_adapter *adap)
{
    int res = 0;
    if (WARN_ON(!is_registered)) {
        res = -EAGAIN;
        goto out_list;
    }
    if (!adap->name[0]) {
        pr_err("i2c-core: Attempt to register an adapter with no name!\n");
        res = -EINVAL;
        goto out_list;
    }
    if (!adap->algo) {
        pr_err("i2c-core: Attempt to register adapter '%s' with no algo!\n", adap->name);
        res = -EINVAL;
        goto out_list;
    }
    rt_mutex_init(&adap->bus_lock);
    mutex_init(&adap->userspace_clients_lock);
    INIT_LIST_HEAD(&adap->userspace_clients);
    if (adap->timeout == 0)
        adap->timeout = HZ;
    init_completion(&adap->dev_released);
    (void)dev_set_name(&adap->dev, "i2c-%d", adap->nr);
    adap->dev.bus = &i2c_bus_type;
    adap->dev.type = &i2c_adapter_type;
    res = device_register(&adap->dev);
    if (res)
        goto out_list;
    pm_runtime_no_callbacks(&adap->dev);
    if (class_compat_create_link(i2c_adapter_compat_class, &adap->dev, adap->dev.parent))
        dev_warn(&adap->dev, "Failed to create compatibility class link\n");

    if (adap->bus_recovery_info) {
        struct i2c_bus_recovery_info *bri = adap->bus_recovery_info;
        if (!bri->recover_bus) {
            dev_err(&adap->dev, "No recover_bus() found, not using recovery\n");
            adap->bus_recovery_info = nullptr;
        } else if (bri->recover_bus == i2c_generic_gpio_recovery) {
            dev_err(&adap->dev, "Invalid SCL gpio, not using recovery\n");  // no GPIOs here
            adap->bus_recovery_info = nullptr;
        } else if (!bri->set_scl || !bri->get_scl) {
            dev_err(&adap->dev, "No {get|set}_gpio() found, not using recovery\n");
            adap->bus_recovery_info = nullptr;
        }
    }
    if (adap->nr < __i2c_first_dynamic_bus_num)
        i2c_scan_static_board_info(adap);
    mutex_lock(&core_lock);
    bus_for_each_drv(&i2c_bus_type, nullptr, adap, __process_new_adapter);
    mutex_unlock(&core_lock);
    return 0;

out_list:
    mutex_lock(&core_lock);
    idr_remove(&i2c_adapter_idr, adap->nr);
    mutex_unlock(&core_lock);
    return res;
}

int __i2c_add_numbered_adapter(struct i2c_adapter *adap)
{
    mutex_lock(&core_lock);
    int id = idr_alloc(&i2c_adapter_idr, adap, adap->nr, adap->nr + 1, GFP_KERNEL);
    mutex_unlock(&core_lock);
    if (id < 0)
        return id == -ENOSPC ? -EBUSY : id;
    return i2c_register_adapter(adap);
}

int __unregister_client(struct device *dev, void *dummy)
{
    struct i2c_client *client = i2c_verify_client(dev);
    if (client && strcmp(client->name, "dummy"))
        i2c_unregister_device(client);
    return 0;
}

int __unregister_dummy(struct device *dev, void *dummy)
{
    struct i2c_client *client = i2c_verify_client(dev);
    if (client)
        i2c_unregister_device(client);
    return 0;
}

int i2c_do_del_adapter(struct i2c_driver *driver, struct i2c_adapter *adapter)
{
    struct i2c_client *client, *_n;
    list_for_each_entry_safe(client, _n, &driver->clients, detected) {
        if (client->adapter == adapter) {
            list_del(&client->detected);
            i2c_unregister_device(client);
        }
    }
    return 0;
}

int __process_removed_adapter(struct device_driver *d, void *data)
{
    return i2c_do_del_adapter(to_i2c_driver(d), static_cast<struct i2c_adapter *>(data));
}

int __process_new_driver(struct device *dev, void *data)
{
    if (dev->type != &i2c_adapter_type)
        return 0;
    return i2c_do_add_adapter(static_cast<struct i2c_driver *>(data), to_i2c_adapter(dev));
}

int __process_removed_driver(struct device *dev, void *data)
{
    if (dev->type == &i2c_adapter_type)
        i2c_do_del_adapter(static_cast<struct i2c_driver *>(data), to_i2c_adapter(dev));
    return 0;
}

int i2c_cmd(struct device *dev, void *_arg)
{
    struct i2c_client *client = i2c_verify_client(dev);
    struct i2c_cmd_arg {
        unsigned cmd;
        void *arg;
    } *arg = static_cast<struct i2c_cmd_arg *>(_arg);
    if (!client || !client->dev.driver)
        return 0;
    struct i2c_driver *driver = to_i2c_driver(client->dev.driver);
    if (driver->command)
        driver->command(client, arg->cmd, arg->arg);
    return 0;
}

// The driver of placeholder clients at a chip's second address.
const struct i2c_id_entry dummy_id[] = {{"dummy", 0}, {}};
int dummy_probe(struct i2c_client *client, const struct i2c_id_entry *id) { return 0; }
int dummy_remove(struct i2c_client *client) { return 0; }
struct i2c_driver dummy_driver = {
    .probe = dummy_probe,
    .remove = dummy_remove,
    .driver = {.name = "dummy"},
    .id_table = dummy_id,
};

}  // namespace

extern "C" {

struct bus_type i2c_bus_type = {
    .name = "i2c",
    .match = i2c_device_match,
    .probe = i2c_device_probe,
    .remove = i2c_device_remove,
    .shutdown = i2c_device_shutdown,
};

struct device_type i2c_adapter_type = {
    .groups = i2c_adapter_attr_groups,
    .release = i2c_adapter_dev_release,
};

struct device_type i2c_client_type = {
    .groups = i2c_dev_attr_groups,
    .uevent = i2c_device_uevent,
    .release = i2c_client_dev_release,
};

const struct i2c_id_entry *i2c_match_id(const struct i2c_id_entry *id, const struct i2c_client *client)
{
    return i2c_match_id_table(id, client);
}

struct i2c_client *i2c_verify_client(struct device *dev)
{
    return dev->type == &i2c_client_type ? to_i2c_client(dev) : nullptr;
}

struct i2c_adapter *i2c_verify_adapter(struct device *dev)
{
    return dev->type == &i2c_adapter_type ? to_i2c_adapter(dev) : nullptr;
}

int i2c_register_board_info(int busnum, struct i2c_board_info const *info, unsigned len)
{
    down_write(&__i2c_board_lock);
    if (busnum >= __i2c_first_dynamic_bus_num)
        __i2c_first_dynamic_bus_num = busnum + 1;
    int status = 0;
    for (; len; len--, info++) {
        auto *devinfo = static_cast<struct i2c_devinfo *>(kzalloc(sizeof(struct i2c_devinfo), GFP_KERNEL));
        if (!devinfo) {
            status = -ENOMEM;
            break;
        }
        devinfo->busnum = busnum;
        devinfo->board_info = *info;
        list_add_tail(&devinfo->list, &__i2c_board_list);
    }
    up_write(&__i2c_board_lock);
    return status;
}

struct i2c_client *i2c_new_device(struct i2c_adapter *adap, struct i2c_board_info const *info)
{
    auto *client = static_cast<struct i2c_client *>(kzalloc(sizeof(struct i2c_client), GFP_KERNEL));
    if (!client)
        return nullptr;
    client->adapter = adap;
    client->dev.platform_data = info->platform_data;
    client->dev.fwnode = info->fwnode;
    client->flags = info->flags;
    client->addr = info->addr;
    client->irq = info->irq;
    strlcpy(client->name, info->type, sizeof(client->name));

    int status = i2c_check_addr_validity(client->addr, client->flags);
    if (status) {
        dev_err(&adap->dev, "Invalid %d-bit I2C address 0x%02hx\n", client->flags & I2C_CLIENT_TEN ? 10 : 7,
                client->addr);
        kfree(client);
        return nullptr;
    }
    status = i2c_check_addr_busy(adap, client->addr);
    if (status)
        goto out_err;
    client->dev.parent = &client->adapter->dev;
    client->dev.bus = &i2c_bus_type;
    client->dev.type = &i2c_client_type;
    (void)dev_set_name(&client->dev, "%d-%04x", i2c_adapter_id(adap),
                       client->addr | ((client->flags & I2C_CLIENT_TEN) ? 0xa000 : 0));
    status = device_register(&client->dev);
    if (status) {
        // The registration's reference frees the client through its release.
        dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr,
                status);
        put_device(&client->dev);
        return nullptr;
    }
    return client;

out_err:
    dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr, status);
    kfree(client);
    return nullptr;
}

void i2c_unregister_device(struct i2c_client *client) { device_unregister(&client->dev); }

struct i2c_client *i2c_new_dummy(struct i2c_adapter *adapter, u16 address)
{
    struct i2c_board_info info = {};
    strcpy(info.type, "dummy");
    info.addr = address;
    return i2c_new_device(adapter, &info);
}

int i2c_probe_func_quick_read(struct i2c_adapter *adap, unsigned short addr)
{
    return i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_QUICK, nullptr) >= 0;
}

struct i2c_client *i2c_new_probed_device(struct i2c_adapter *adap, struct i2c_board_info *info,
                                         unsigned short const *addr_list,
                                         int (*probe)(struct i2c_adapter *, unsigned short addr))
{
    if (!probe)
        probe = i2c_default_probe;
    int i;
    for (i = 0; addr_list[i] != I2C_CLIENT_END; i++) {
        if (i2c_check_7bit_addr_validity_strict(addr_list[i]) < 0) {
            dev_warn(&adap->dev, "Invalid 7-bit address 0x%02x\n", addr_list[i]);
            continue;
        }
        if (i2c_check_addr_busy(adap, addr_list[i]))
            continue;
        if (probe(adap, addr_list[i]))
            break;
    }
    if (addr_list[i] == I2C_CLIENT_END)
        return nullptr;
    info->addr = addr_list[i];
    return i2c_new_device(adap, info);
}

struct i2c_client *i2c_use_client(struct i2c_client *client)
{
    if (client && get_device(&client->dev))
        return client;
    return nullptr;
}

void i2c_release_client(struct i2c_client *client)
{
    if (client)
        put_device(&client->dev);
}

void i2c_clients_command(struct i2c_adapter *adap, unsigned int cmd, void *arg)
{
    struct {
        unsigned cmd;
        void *arg;
    } cmd_arg = {cmd, arg};
    device_for_each_child(&adap->dev, &cmd_arg, i2c_cmd);
}

void i2c_lock_adapter(struct i2c_adapter *adapter) { rt_mutex_lock(&i2c_root_adapter(adapter)->bus_lock); }
void i2c_unlock_adapter(struct i2c_adapter *adapter) { rt_mutex_unlock(&i2c_root_adapter(adapter)->bus_lock); }

int i2c_add_adapter(struct i2c_adapter *adapter)
{
    mutex_lock(&core_lock);
    int id = idr_alloc(&i2c_adapter_idr, adapter, __i2c_first_dynamic_bus_num, 0, GFP_KERNEL);
    mutex_unlock(&core_lock);
    if (id < 0)
        return id;
    adapter->nr = id;
    return i2c_register_adapter(adapter);
}

int i2c_add_numbered_adapter(struct i2c_adapter *adap)
{
    if (adap->nr == -1)
        return i2c_add_adapter(adap);
    return __i2c_add_numbered_adapter(adap);
}

void i2c_del_adapter(struct i2c_adapter *adap)
{
    mutex_lock(&core_lock);
    struct i2c_adapter *found = static_cast<struct i2c_adapter *>(idr_find(&i2c_adapter_idr, adap->nr));
    mutex_unlock(&core_lock);
    if (found != adap)
        return;
    mutex_lock(&core_lock);
    bus_for_each_drv(&i2c_bus_type, nullptr, adap, __process_removed_adapter);
    mutex_unlock(&core_lock);

    mutex_lock(&adap->userspace_clients_lock);
    struct i2c_client *client, *next;
    list_for_each_entry_safe(client, next, &adap->userspace_clients, detected) {
        list_del(&client->detected);
        i2c_unregister_device(client);
    }
    mutex_unlock(&adap->userspace_clients_lock);

    // Real clients first: their drivers may still use the dummies.
    device_for_each_child(&adap->dev, nullptr, __unregister_client);
    device_for_each_child(&adap->dev, nullptr, __unregister_dummy);

    class_compat_remove_link(i2c_adapter_compat_class, &adap->dev, adap->dev.parent);
    init_completion(&adap->dev_released);
    device_unregister(&adap->dev);
    wait_for_completion(&adap->dev_released);

    mutex_lock(&core_lock);
    idr_remove(&i2c_adapter_idr, adap->nr);
    mutex_unlock(&core_lock);
    memset(&adap->dev, 0, sizeof(adap->dev));
}

int i2c_for_each_dev(void *data, int (*fn)(struct device *, void *))
{
    mutex_lock(&core_lock);
    int res = bus_for_each_dev(&i2c_bus_type, nullptr, data, fn);
    mutex_unlock(&core_lock);
    return res;
}

int i2c_register_driver(struct module *owner, struct i2c_driver *driver)
{
    if (WARN_ON(!is_registered))
        return -EAGAIN;
    driver->driver.owner = owner;
    driver->driver.bus = &i2c_bus_type;
    int res = driver_register(&driver->driver);
    if (res)
        return res;
    INIT_LIST_HEAD(&driver->clients);
    i2c_for_each_dev(driver, __process_new_driver);
    return 0;
}

void i2c_del_driver(struct i2c_driver *driver)
{
    i2c_for_each_dev(driver, __process_removed_driver);
    driver_unregister(&driver->driver);
}

struct i2c_adapter *i2c_get_adapter(int nr)
{
    mutex_lock(&core_lock);
    auto *adapter = static_cast<struct i2c_adapter *>(idr_find(&i2c_adapter_idr, nr));
    if (adapter && !try_module_get(adapter->owner))
        adapter = nullptr;
    mutex_unlock(&core_lock);
    return adapter;
}

void i2c_put_adapter(struct i2c_adapter *adap)
{
    if (adap)
        module_put(adap->owner);
}

int __i2c_transfer(struct i2c_adapter *adap, struct i2c_message *msgs, int num)
{
    if (adap->limits && i2c_check_for_quirks(adap, msgs, num))
        return -EOPNOTSUPP;
    unsigned long orig_jiffies = jiffies;
    int ret = 0;
    for (int tries = 0; tries <= adap->retries; tries++) {
        ret = adap->algo->master_xfer(adap, msgs, num);
        if (ret != -EAGAIN)
            break;
        if (time_after(jiffies, orig_jiffies + adap->timeout))
            break;
    }
    return ret;
}

int i2c_transfer(struct i2c_adapter *adap, struct i2c_message *msgs, int num)
{
    if (!adap->algo->master_xfer)
        return -EOPNOTSUPP;
    if (in_atomic_context()) {
        if (!rt_mutex_trylock(&i2c_root_adapter(adap)->bus_lock))
            return -EAGAIN;
    } else {
        i2c_lock_adapter(adap);
    }
    int ret = __i2c_transfer(adap, msgs, num);
    i2c_unlock_adapter(adap);
    return ret;
}

int i2c_master_send(const struct i2c_client *client, const char *buf, int count)
{
    struct i2c_message msg = {client->addr, (u16)(client->flags & I2C_M_TEN), (u16)count,
                          reinterpret_cast<u8 *>(const_cast<char *>(buf))};
    int ret = i2c_transfer(client->adapter, &msg, 1);
    return ret == 1 ? count : ret;
}

int i2c_master_recv(const struct i2c_client *client, char *buf, int count)
{
    struct i2c_message msg = {client->addr, (u16)((client->flags & I2C_M_TEN) | I2C_M_RD), (u16)count,
                          reinterpret_cast<u8 *>(buf)};
    int ret = i2c_transfer(client->adapter, &msg, 1);
    return ret == 1 ? count : ret;
}

int i2c_recover_bus(struct i2c_adapter *adap)
{
    if (!adap->bus_recovery_info)
        return -EOPNOTSUPP;
    return adap->bus_recovery_info->recover_bus(adap);
}

int i2c_generic_scl_recovery(struct i2c_adapter *adap)
{
    struct i2c_bus_recovery_info *bri = adap->bus_recovery_info;
    int i = 0, val = 1, ret = 0;
    bri->set_scl(adap, val);
    if (bri->prepare_recovery)
        bri->prepare_recovery(adap);
    // Nine clock pulses, each in two half-periods of 5 us.
    while (i++ < 18) {
        if (val) {
            if (bri->get_sda && bri->get_sda(adap))
                break;
            if (!bri->get_scl(adap)) {
                dev_err(&adap->dev, "SCL is stuck low, exit recovery\n");
                ret = -EBUSY;
                break;
            }
        }
        val = !val;
        bri->set_scl(adap, val);
        __ndelay(5000);
    }
    if (bri->unprepare_recovery)
        bri->unprepare_recovery(adap);
    return ret;
}

// Clock lines on GPIOs cannot be served: this configuration has no GPIOs.
int i2c_generic_gpio_recovery(struct i2c_adapter *adap)
{
    dev_err(&adap->dev, "Can't get SCL gpio: %d\n", adap->bus_recovery_info->scl_gpio);
    return -EDESTADDRREQ;
}

static int __init i2c_init(void)
{
    idr_init(&i2c_adapter_idr);
    int retval = bus_register(&i2c_bus_type);
    if (retval)
        return retval;
    is_registered = true;
    i2c_adapter_compat_class = class_compat_register("i2c-adapter");
    if (!i2c_adapter_compat_class) {
        retval = -ENOMEM;
        goto bus_err;
    }
    retval = i2c_add_driver(&dummy_driver);
    if (retval)
        goto class_err;
    return 0;
class_err:
    class_compat_unregister(i2c_adapter_compat_class);
bus_err:
    is_registered = false;
    bus_unregister(&i2c_bus_type);
    return retval;
}
postcore_initcall(i2c_init);

void i2c_exit(void)
{
    i2c_del_driver(&dummy_driver);
    class_compat_unregister(i2c_adapter_compat_class);
    bus_unregister(&i2c_bus_type);
    is_registered = false;
    // Users that looked the bus up under a sched-RCU read side are done.
    synchronize_sched();
}

}  // extern "C"
