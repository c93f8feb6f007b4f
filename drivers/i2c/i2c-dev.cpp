// /dev/i2c-N: raw reads and writes, combined transfers and SMBus
// transactions on adapter N from user space, each open file with its own
// unregistered client record holding the chosen address.
#include <asm/uaccess.h>
#include <vexlo/cdev.h>
#include <vexlo/fs.h>
#include <vexlo/i2c.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/mm_area.h>
#include <vexlo/module.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

namespace {

constexpr unsigned I2C_MAJOR = 89;
constexpr int I2C_MINORS = 256;
constexpr unsigned MAX_XFER = 8192;

struct i2c_dev {
    struct list_head list;
    struct i2c_adapter *adap;
    struct device *dev;
};

LIST_HEAD(i2c_dev_list);
DEFINE_SPINLOCK(i2c_dev_list_lock);  // guards i2c_dev_list
struct class_ *i2c_dev_class;

struct i2c_dev *i2c_dev_get_by_minor(unsigned index)
{
    vx::spin_guard guard(i2c_dev_list_lock);
    struct i2c_dev *i2c_dev;
    list_for_each_entry(i2c_dev, &i2c_dev_list, list)
        if (i2c_dev->adap->nr == (int)index)
            return i2c_dev;
    return nullptr;
}

struct i2c_dev *get_free_i2c_dev(struct i2c_adapter *adap)
{
    if (adap->nr >= I2C_MINORS) {
        printk(KERN_ERR "i2c-dev: Out of device minors (%d)\n", adap->nr);
        return static_cast<struct i2c_dev *>(ERR_PTR(-ENODEV));
    }
    auto *i2c_dev = static_cast<struct i2c_dev *>(kzalloc(sizeof(struct i2c_dev), GFP_KERNEL));
    if (!i2c_dev)
        return static_cast<struct i2c_dev *>(ERR_PTR(-ENOMEM));
    i2c_dev->adap = adap;
    spin_lock(&i2c_dev_list_lock);
    list_add_tail(&i2c_dev->list, &i2c_dev_list);
    spin_unlock(&i2c_dev_list_lock);
    return i2c_dev;
}

void return_i2c_dev(struct i2c_dev *i2c_dev)
{
    spin_lock(&i2c_dev_list_lock);
    list_del(&i2c_dev->list);
    spin_unlock(&i2c_dev_list_lock);
    kfree(i2c_dev);
}

ssize_t name_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct i2c_dev *i2c_dev = i2c_dev_get_by_minor(MINOR(dev->devt));
    if (!i2c_dev)
        return -ENODEV;
    return sprintf(buf, "%s\n", i2c_dev->adap->name);
}
DEVICE_ATTR_RO(name);

struct attribute *i2c_attrs[] = {&dev_attr_name.attr, nullptr};
const struct attribute_group i2c_group = {.attrs = i2c_attrs};
const struct attribute_group *i2c_groups[] = {&i2c_group, nullptr};

ssize_t i2cdev_read(struct file *file, char *buf, size_t count, loff_t *offset)
{
    auto *client = static_cast<struct i2c_client *>(file->private_data);
    if (count > MAX_XFER)
        count = MAX_XFER;
    char *tmp = static_cast<char *>(kmalloc(count, GFP_KERNEL));
    if (!tmp)
        return -ENOMEM;
    int ret = i2c_master_recv(client, tmp, (int)count);
    if (ret >= 0)
        ret = copy_to_user(buf, tmp, count) ? -EFAULT : ret;
    kfree(tmp);
    return ret;
}

ssize_t i2cdev_write(struct file *file, const char *buf, size_t count, loff_t *offset)
{
    auto *client = static_cast<struct i2c_client *>(file->private_data);
    if (count > MAX_XFER)
        count = MAX_XFER;
    char *tmp = static_cast<char *>(memdup_user(buf, count));
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    int ret = i2c_master_send(client, tmp, (int)count);
    kfree(tmp);
    return ret;
}

// Busy only for clients bound to a driver, on the adapter, its ancestors
// (their direct clients) and the whole multiplexer tree below it.
int i2cdev_check(struct device *dev, void *addrp)
{
    struct i2c_client *client = i2c_verify_client(dev);
    if (!client || client->addr != *static_cast<unsigned int *>(addrp))
        return 0;
    return dev->driver ? -EBUSY : 0;
}

int i2cdev_check_mux_parents(struct i2c_adapter *adapter, int addr)
{
    struct i2c_adapter *parent = i2c_parent_is_i2c_adapter(adapter);
    int result = device_for_each_child(&adapter->dev, &addr, i2cdev_check);
    if (!result && parent)
        result = i2cdev_check_mux_parents(parent, addr);
    return result;
}

int i2cdev_check_mux_children(struct device *dev, void *addrp)
{
    if (dev->type == &i2c_adapter_type)
        return device_for_each_child(dev, addrp, i2cdev_check_mux_children);
    return i2cdev_check(dev, addrp);
}

int i2cdev_check_addr(struct i2c_adapter *adapter, unsigned int addr)
{
    struct i2c_adapter *parent = i2c_parent_is_i2c_adapter(adapter);
    int result = 0;
    if (parent)
        result = i2cdev_check_mux_parents(parent, addr);
    if (!result)
        result = device_for_each_child(&adapter->dev, &addr, i2cdev_check_mux_children);
    return result;
}

long i2cdev_ioctl_rdwr(struct i2c_client *client, unsigned long arg)
{
    struct i2c_rdwr_args rdwr_arg;
    if (copy_from_user(&rdwr_arg, reinterpret_cast<void *>(arg), sizeof(rdwr_arg)))
        return -EFAULT;
    if (rdwr_arg.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS)
        return -EINVAL;
    auto *rdwr_pa = static_cast<struct i2c_message *>(memdup_user(rdwr_arg.msgs, rdwr_arg.nmsgs * sizeof(struct i2c_message)));
    if (IS_ERR(rdwr_pa))
        return PTR_ERR(rdwr_pa);
    auto **data_ptrs = static_cast<u8 **>(kmalloc(rdwr_arg.nmsgs * sizeof(u8 *) + 1, GFP_KERNEL));
    if (!data_ptrs) {
        kfree(rdwr_pa);
        return -ENOMEM;
    }
    long res = 0;
    unsigned i;
    for (i = 0; i < rdwr_arg.nmsgs; i++) {
        if (rdwr_pa[i].len > MAX_XFER) {
            res = -EINVAL;
            break;
        }
        data_ptrs[i] = rdwr_pa[i].buf;
        rdwr_pa[i].buf = static_cast<u8 *>(memdup_user(data_ptrs[i], rdwr_pa[i].len));
        if (IS_ERR(rdwr_pa[i].buf)) {
            res = PTR_ERR(rdwr_pa[i].buf);
            break;
        }
        if (rdwr_pa[i].flags & I2C_M_RECV_LEN) {
            if (!(rdwr_pa[i].flags & I2C_M_RD) || rdwr_pa[i].buf[0] < 1 ||
                rdwr_pa[i].len < rdwr_pa[i].buf[0] + I2C_SMBUS_BLOCK_MAX) {
                i++;  // its copy is freed below too
                res = -EINVAL;
                break;
            }
            rdwr_pa[i].len = rdwr_pa[i].buf[0];
        }
    }
    if (res < 0) {
        for (unsigned j = 0; j < i; ++j)
            if (!IS_ERR(rdwr_pa[j].buf))
                kfree(rdwr_pa[j].buf);
        kfree(data_ptrs);
        kfree(rdwr_pa);
        return res;
    }
    res = i2c_transfer(client->adapter, rdwr_pa, rdwr_arg.nmsgs);
    while (i-- > 0) {
        if (res >= 0 && (rdwr_pa[i].flags & I2C_M_RD)) {
            if (copy_to_user(data_ptrs[i], rdwr_pa[i].buf, rdwr_pa[i].len))
                res = -EFAULT;
        }
        kfree(rdwr_pa[i].buf);
    }
    kfree(data_ptrs);
    kfree(rdwr_pa);
    return res;
}

long i2cdev_ioctl_smbus(struct i2c_client *client, unsigned long arg)
{
    struct i2c_smbus_args data_arg;
    if (copy_from_user(&data_arg, reinterpret_cast<void *>(arg), sizeof(data_arg)))
        return -EFAULT;
    if (data_arg.size > I2C_SMBUS_I2C_BLOCK_DATA)
        return -EINVAL;
    if (data_arg.read_write != I2C_SMBUS_READ && data_arg.read_write != I2C_SMBUS_WRITE)
        return -EINVAL;
    if (data_arg.size == I2C_SMBUS_QUICK ||
        (data_arg.size == I2C_SMBUS_BYTE && data_arg.read_write == I2C_SMBUS_WRITE))
        return i2c_smbus_xfer(client->adapter, client->addr, client->flags, data_arg.read_write, data_arg.command,
                              data_arg.size, nullptr);
    if (!data_arg.data)
        return -EINVAL;
    size_t datasize;
    if (data_arg.size == I2C_SMBUS_BYTE_DATA || data_arg.size == I2C_SMBUS_BYTE)
        datasize = sizeof(u8);
    else if (data_arg.size == I2C_SMBUS_WORD_DATA || data_arg.size == I2C_SMBUS_PROC_CALL)
        datasize = sizeof(u16);
    else
        datasize = sizeof(union i2c_smbus_buffer);
    union i2c_smbus_buffer temp = {};
    if (data_arg.size == I2C_SMBUS_PROC_CALL || data_arg.size == I2C_SMBUS_BLOCK_PROC_CALL ||
        data_arg.size == I2C_SMBUS_I2C_BLOCK_DATA || data_arg.read_write == I2C_SMBUS_WRITE) {
        if (copy_from_user(&temp, data_arg.data, datasize))
            return -EFAULT;
    }
    if (data_arg.size == I2C_SMBUS_I2C_BLOCK_BROKEN) {
        data_arg.size = I2C_SMBUS_I2C_BLOCK_DATA;
        if (data_arg.read_write == I2C_SMBUS_READ)
            temp.block[0] = I2C_SMBUS_BLOCK_MAX;
    }
    long res = i2c_smbus_xfer(client->adapter, client->addr, client->flags, data_arg.read_write, data_arg.command,
                              data_arg.size, &temp);
    if (!res && (data_arg.size == I2C_SMBUS_PROC_CALL || data_arg.size == I2C_SMBUS_BLOCK_PROC_CALL ||
                 data_arg.read_write == I2C_SMBUS_READ)) {
        if (copy_to_user(data_arg.data, &temp, datasize))
            return -EFAULT;
    }
    return res;
}

long i2cdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *client = static_cast<struct i2c_client *>(file->private_data);
    switch (cmd) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        if (arg > 0x3ff || (!(client->flags & I2C_M_TEN) && arg > 0x7f))
            return -EINVAL;
        if (cmd == I2C_SLAVE && i2cdev_check_addr(client->adapter, arg))
            return -EBUSY;
        client->addr = (unsigned short)arg;
        return 0;
    case I2C_TENBIT:
        if (arg)
            client->flags |= I2C_M_TEN;
        else
            client->flags &= ~I2C_M_TEN;
        return 0;
    case I2C_PEC:
        if (arg)
            client->flags |= I2C_CLIENT_PEC;
        else
            client->flags &= ~I2C_CLIENT_PEC;
        return 0;
    case I2C_FUNCS: {
        u32 funcs = i2c_get_functionality(client->adapter);
        return copy_to_user(reinterpret_cast<void *>(arg), &funcs, sizeof(funcs)) ? -EFAULT : 0;
    }
    case I2C_RDWR:
        return i2cdev_ioctl_rdwr(client, arg);
    case I2C_SMBUS:
        return i2cdev_ioctl_smbus(client, arg);
    case I2C_RETRIES:
        client->adapter->retries = (int)arg;
        break;
    case I2C_TIMEOUT:
        client->adapter->timeout = (int)msecs_to_jiffies(arg * 10);
        break;
    default:
        return -ENOTTY;
    }
    return 0;
}

int i2cdev_open(struct inode *inode, struct file *file)
{
    unsigned int minor = iminor(inode);
    struct i2c_dev *i2c_dev = i2c_dev_get_by_minor(minor);
    if (!i2c_dev)
        return -ENODEV;
    struct i2c_adapter *adap = i2c_get_adapter(minor);
    if (!adap)
        return -ENODEV;
    auto *client = static_cast<struct i2c_client *>(kzalloc(sizeof(struct i2c_client), GFP_KERNEL));
    if (!client) {
        i2c_put_adapter(adap);
        return -ENOMEM;
    }
    snprintf(client->name, I2C_NAME_SIZE, "i2c-dev %d", adap->nr);
    client->adapter = adap;
    file->private_data = client;
    return 0;
}

int i2cdev_release(struct inode *inode, struct file *file)
{
    auto *client = static_cast<struct i2c_client *>(file->private_data);
    i2c_put_adapter(client->adapter);
    kfree(client);
    file->private_data = nullptr;
    return 0;
}

const struct file_operations i2cdev_fops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = i2cdev_read,
    .write = i2cdev_write,
    .unlocked_ioctl = i2cdev_ioctl,
    .open = i2cdev_open,
    .release = i2cdev_release,
};

int i2cdev_attach_adapter(struct device *dev, void *dummy)
{
    if (dev->type != &i2c_adapter_type)
        return 0;
    struct i2c_adapter *adap = to_i2c_adapter(dev);
    struct i2c_dev *i2c_dev = get_free_i2c_dev(adap);
    if (IS_ERR(i2c_dev))
        return (int)PTR_ERR(i2c_dev);
    i2c_dev->dev = device_create(i2c_dev_class, &adap->dev, MKDEV(I2C_MAJOR, adap->nr), nullptr, "i2c-%d", adap->nr);
    if (IS_ERR(i2c_dev->dev)) {
        int res = (int)PTR_ERR(i2c_dev->dev);
        return_i2c_dev(i2c_dev);
        return res;
    }
    return 0;
}

int i2cdev_detach_adapter(struct device *dev, void *dummy)
{
    if (dev->type != &i2c_adapter_type)
        return 0;
    struct i2c_adapter *adap = to_i2c_adapter(dev);
    struct i2c_dev *i2c_dev = i2c_dev_get_by_minor(adap->nr);
    if (!i2c_dev)
        return 0;
    return_i2c_dev(i2c_dev);
    device_destroy(i2c_dev_class, MKDEV(I2C_MAJOR, adap->nr));
    return 0;
}

int i2cdev_notifier_call(struct notifier_block *nb, unsigned long action, void *data)
{
    struct device *dev = static_cast<struct device *>(data);
    switch (action) {
    case BUS_NOTIFY_ADD_DEVICE:
        return i2cdev_attach_adapter(dev, nullptr);
    case BUS_NOTIFY_DEL_DEVICE:
        return i2cdev_detach_adapter(dev, nullptr);
    }
    return 0;
}

struct notifier_block i2cdev_notifier = {.notifier_call = i2cdev_notifier_call};

}  // namespace

extern "C" {

static int __init i2c_dev_init(void)
{
    printk(KERN_INFO "i2c /dev entries driver\n");
    int res = __register_chrdev(I2C_MAJOR, 0, I2C_MINORS, "i2c", &i2cdev_fops);
    if (res)
        goto out;
    i2c_dev_class = class_create(THIS_MODULE, "i2c-dev");
    if (IS_ERR(i2c_dev_class)) {
        res = (int)PTR_ERR(i2c_dev_class);
        goto out_unreg_chrdev;
    }
    i2c_dev_class->dev_groups = i2c_groups;
    res = bus_register_notifier(&i2c_bus_type, &i2cdev_notifier);
    if (res)
        goto out_unreg_class;
    i2c_for_each_dev(nullptr, i2cdev_attach_adapter);
    return 0;

out_unreg_class:
    class_destroy(i2c_dev_class);
out_unreg_chrdev:
    __unregister_chrdev(I2C_MAJOR, 0, I2C_MINORS, "i2c");
out:
    printk(KERN_ERR "%s: Driver Initialisation failed\n", "drivers/i2c/i2c-dev.cpp");
    return res;
}
device_initcall(i2c_dev_init);

void i2c_dev_exit(void)
{
    (void)bus_unregister_notifier(&i2c_bus_type, &i2cdev_notifier);
    i2c_for_each_dev(nullptr, i2cdev_detach_adapter);
    class_destroy(i2c_dev_class);
    __unregister_chrdev(I2C_MAJOR, 0, I2C_MINORS, "i2c");
}

}  // extern "C"
