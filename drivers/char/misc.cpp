// Miscellaneous character devices: major 10 shared by small drivers, each
// owning one minor. The registry hands out dynamic minors, makes the nodes
// in the "misc" class, routes opens to the owner and lists them in /proc/misc.
#include <vexlo/bug.h>
#include <vexlo/cdev.h>
#include <vexlo/device.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/kdev_t.h>
#include <vexlo/kmod.h>
#include <vexlo/miscdevice.h>
#include <vexlo/module.h>
#include <vexlo/mutex.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

LIST_HEAD(misc_list);
// Dynamic minors in use: bit i stands for minor 63 - i.
u64 misc_minors;
DEFINE_MUTEX(misc_mtx);
struct class_ *misc_class;
constexpr int DYNAMIC_MINORS = 64;

struct miscdevice *misc_find(int minor)
{
    struct miscdevice *c;
    list_for_each_entry(c, &misc_list, list) {
        if (c->minor == minor)
            return c;
    }
    return nullptr;
}

void *misc_seq_start(struct seq_file *seq, loff_t *pos)
{
    mutex_lock(&misc_mtx);
    return seq_list_start(&misc_list, *pos);
}

void *misc_seq_next(struct seq_file *seq, void *v, loff_t *pos) { return seq_list_next(v, &misc_list, pos); }

void misc_seq_stop(struct seq_file *seq, void *v) { mutex_unlock(&misc_mtx); }

int misc_seq_show(struct seq_file *seq, void *v)
{
    const struct miscdevice *p = list_entry(static_cast<struct list_head *>(v), struct miscdevice, list);
    seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
    return 0;
}

const struct seq_operations misc_seq_ops = {
    .start = misc_seq_start,
    .stop = misc_seq_stop,
    .next = misc_seq_next,
    .show = misc_seq_show,
};

int misc_seq_open(struct inode *inode, struct file *file) { return seq_open(file, &misc_seq_ops); }

const struct file_operations misc_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = misc_seq_open,
    .release = seq_release,
};

}  // namespace

extern "C" {

int misc_open(struct inode *inode, struct file *file)
{
    int minor = iminor(inode);
    vx::mutex_guard hold(misc_mtx);
    const struct file_operations *new_fops = nullptr;
    struct miscdevice *c = misc_find(minor);
    if (c && try_module_get(c->fops->owner))
        new_fops = c->fops;
    if (!new_fops) {
        mutex_unlock(&misc_mtx);
        __request_module(true, "char-major-%d-%d", MISC_MAJOR, minor);
        mutex_lock(&misc_mtx);
        c = misc_find(minor);
        if (c && try_module_get(c->fops->owner))
            new_fops = c->fops;
        if (!new_fops)
            return -ENODEV;
    }
    // The record is the device's own view of itself; its open may use it.
    file->private_data = c;
    if (file->f_op && file->f_op->owner)
        module_put(file->f_op->owner);
    file->f_op = new_fops;
    if (file->f_op->open)
        return file->f_op->open(inode, file);
    return 0;
}

const struct file_operations misc_fops = {
    .owner = nullptr,
    .llseek = noop_llseek,
    .open = misc_open,
};

int misc_register(struct miscdevice *misc)
{
    INIT_LIST_HEAD(&misc->list);
    vx::mutex_guard hold(misc_mtx);
    if (misc->minor == MISC_DYNAMIC_MINOR) {
        // A fixed registration may already sit on a minor below 64; the
        // dynamic set does not know it, so the list is asked as well to keep
        // two devices off one number.
        int i = 0;
        for (; i < DYNAMIC_MINORS; i++) {
            if (!(misc_minors & (1ULL << i)) && !misc_find(DYNAMIC_MINORS - 1 - i))
                break;
        }
        if (i >= DYNAMIC_MINORS)
            return -EBUSY;
        misc->minor = DYNAMIC_MINORS - 1 - i;
        misc_minors |= 1ULL << i;
    } else if (misc_find(misc->minor)) {
        return -EBUSY;
    }
    dev_t dev = MKDEV(MISC_MAJOR, misc->minor);
    misc->this_device = device_create_with_groups(misc_class, misc->parent, dev, misc, misc->groups,
                                                  "%s", misc->name);
    if (IS_ERR(misc->this_device)) {
        int err = PTR_ERR(misc->this_device);
        if (misc->minor < DYNAMIC_MINORS) {
            int i = DYNAMIC_MINORS - 1 - misc->minor;
            misc_minors &= ~(1ULL << i);
        }
        return err;
    }
    list_add(&misc->list, &misc_list);
    return 0;
}

int misc_deregister(struct miscdevice *misc)
{
    if (WARN_ON(list_empty(&misc->list)))
        return -EINVAL;
    vx::mutex_guard hold(misc_mtx);
    list_del(&misc->list);
    device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
    if (misc->minor < DYNAMIC_MINORS)
        misc_minors &= ~(1ULL << (DYNAMIC_MINORS - 1 - misc->minor));
    return 0;
}

char *misc_devnode(struct device *dev, umode_t *mode)
{
    auto *c = static_cast<struct miscdevice *>(dev_get_drvdata(dev));
    if (mode && c->mode)
        *mode = c->mode;
    if (c->nodename)
        return kstrdup(c->nodename, GFP_KERNEL);
    return nullptr;
}

int __init misc_init(void)
{
    struct proc_dir_entry *ret = proc_create("misc", 0, nullptr, &misc_proc_fops);
    misc_class = class_create(nullptr, "misc");
    int err = PTR_ERR(misc_class);
    if (IS_ERR(misc_class))
        goto fail_remove;
    err = -EIO;
    if (__register_chrdev(MISC_MAJOR, 0, 256, "misc", &misc_fops) < 0) {
        printk("unable to get major %d for misc devices\n", MISC_MAJOR);
        class_destroy(misc_class);
        goto fail_remove;
    }
    misc_class->devnode = misc_devnode;
    return 0;
fail_remove:
    if (ret)
        remove_proc_entry("misc", nullptr);
    return err;
}
subsys_initcall(misc_init);

}  // extern "C"
