// The hardware random-number core: one registered generator at a time is
// current; /dev/hwrng reads it directly and the "hwrng" thread feeds its
// output into the input pool with a credit taken from its quality.
#include <asm/uaccess.h>
#include <vexlo/bug.h>
#include <vexlo/device.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/hw_random.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/kthread.h>
#include <vexlo/miscdevice.h>
#include <vexlo/moduleparam.h>
#include <vexlo/mutex.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>
#include <uapi/asm/fcntl.h>

namespace {

// The larger of 32 bytes and a cache line.
constexpr size_t RNG_BUFFER_SIZE = 64;
constexpr unsigned EARLY_RANDOMNESS = 16;

LIST_HEAD(rng_list);
struct hwrng *current_rng;
struct task_struct *hwrng_fill;
DEFINE_MUTEX(rng_mutex);      // the list and the current pointer
DEFINE_MUTEX(reading_mutex);  // generator reads, data_avail and both buffers
int data_avail;
u8 *rng_buffer, *rng_fillbuf;
unsigned short current_quality;
unsigned short default_quality;

int rng_get_data(struct hwrng *rng, u8 *buffer, size_t size, int wait)
{
    if (rng->read)
        return rng->read(rng, buffer, size, wait);
    if (rng->data_present && !rng->data_present(rng, wait))
        return 0;
    u32 word;
    int n = rng->data_read(rng, &word);
    if (n > 0)
        memcpy(buffer, &word, min_t(size_t, size, sizeof(word)));
    return n;
}

void add_early_randomness(struct hwrng *rng)
{
    vx::mutex_guard hold(reading_mutex);
    int n = rng_get_data(rng, rng_buffer, EARLY_RANDOMNESS, 1);
    if (n > 0)
        add_device_randomness(rng_buffer, n);
}

void cleanup_rng(struct kref *kref)
{
    struct hwrng *rng = container_of(kref, struct hwrng, ref);
    if (rng->cleanup)
        rng->cleanup(rng);
    complete(&rng->cleanup_done);
}

void put_rng_locked(struct hwrng *rng) { kref_put(&rng->ref, cleanup_rng); }

void drop_current_rng(void)
{
    if (!current_rng)
        return;
    put_rng_locked(current_rng);
    current_rng = nullptr;
}

int hwrng_fillfn(void *unused);

// Stops the feeder; the pointer is taken with an exchange so that only one
// caller stops a given thread, and the thread never ends on its own, so
// the task is still there when it is stopped.
void stop_feeder(void)
{
    struct task_struct *t = __atomic_exchange_n(&hwrng_fill, nullptr, __ATOMIC_SEQ_CST);
    if (t)
        kthread_stop(t);
}

// Called without rng_mutex after a generator was made current.
void stop_feeder_if_idle(void)
{
    if (current_quality == 0)
        stop_feeder();
}

void start_khwrngd(void)
{
    hwrng_fill = kthread_run(hwrng_fillfn, nullptr, "hwrng");
    if (IS_ERR(hwrng_fill)) {
        pr_err("hwrng_fill thread creation failed\n");
        hwrng_fill = nullptr;
    }
}

int hwrng_init(struct hwrng *rng)
{
    if (atomic_read(&rng->ref.refcount) == 0) {
        if (rng->init) {
            int ret = rng->init(rng);
            if (ret)
                return ret;
        }
        kref_init(&rng->ref);
        reinit_completion(&rng->cleanup_done);
    } else {
        kref_get(&rng->ref);
    }
    add_early_randomness(rng);
    unsigned q = rng->quality ? rng->quality : default_quality;
    current_quality = q > 1024 ? 1024 : q;
    // A feeder no longer wanted is stopped by the caller once rng_mutex is
    // released (stop_feeder_if_idle): it may be waiting for that mutex.
    if (current_quality > 0 && !hwrng_fill)
        start_khwrngd();
    return 0;
}

int set_current_rng(struct hwrng *rng)
{
    BUG_ON(!mutex_is_locked(&rng_mutex));
    int err = hwrng_init(rng);
    if (err)
        return err;
    drop_current_rng();
    current_rng = rng;
    return 0;
}

struct hwrng *get_current_rng(void)
{
    if (mutex_lock_interruptible(&rng_mutex))
        return static_cast<struct hwrng *>(ERR_PTR(-ERESTARTSYS));
    struct hwrng *rng = current_rng;
    if (rng)
        kref_get(&rng->ref);
    mutex_unlock(&rng_mutex);
    return rng;
}

void put_rng(struct hwrng *rng)
{
    vx::mutex_guard hold(rng_mutex);
    if (rng)
        put_rng_locked(rng);
}

int hwrng_fillfn(void *unused)
{
    while (!kthread_should_stop()) {
        struct hwrng *rng = get_current_rng();
        if (IS_ERR_OR_NULL(rng)) {
            // Nothing to read: wait to be stopped (see stop_feeder).
            while (!kthread_should_stop())
                schedule_timeout_interruptible(HZ);
            break;
        }
        int rc;
        {
            vx::mutex_guard hold(reading_mutex);
            rc = rng_get_data(rng, rng_fillbuf, RNG_BUFFER_SIZE, 1);
        }
        put_rng(rng);
        if (rc <= 0) {
            pr_warn("hwrng: no data available\n");
            msleep_interruptible(10000);
            continue;
        }
        add_hwgenerator_randomness(reinterpret_cast<const char *>(rng_fillbuf), rc,
                                   (size_t(rc) * current_quality * 8) >> 10);
    }
    return 0;
}

int rng_dev_open(struct inode *inode, struct file *filp)
{
    // Only reading makes sense on a generator.
    if ((filp->f_mode & FMODE_READ) == 0)
        return -EINVAL;
    if (filp->f_mode & FMODE_WRITE)
        return -EINVAL;
    return 0;
}

ssize_t rng_dev_read(struct file *filp, char *buf, size_t size, loff_t *offp)
{
    ssize_t ret = 0;
    while (size) {
        struct hwrng *rng = get_current_rng();
        if (IS_ERR(rng)) {
            ret = PTR_ERR(rng);
            break;
        }
        if (!rng) {
            ret = -ENODEV;
            break;
        }
        int err = 0;
        {
            vx::mutex_guard hold(reading_mutex);
            if (!data_avail) {
                int n = rng_get_data(rng, rng_buffer, RNG_BUFFER_SIZE, !(filp->f_flags & O_NONBLOCK));
                if (n < 0)
                    err = n;
                else
                    data_avail = n;
            }
            if (!err && !data_avail) {
                if (filp->f_flags & O_NONBLOCK)
                    err = -EAGAIN;
            } else if (!err) {
                size_t len = min_t(size_t, size_t(data_avail), size);
                data_avail -= len;
                if (copy_to_user(buf + ret, rng_buffer + data_avail, len)) {
                    err = -EFAULT;
                } else {
                    size -= len;
                    ret += len;
                }
            }
        }
        put_rng(rng);
        if (err) {
            // Bytes already delivered win over a later failure.
            if (!ret)
                ret = err;
            break;
        }
        if (need_resched())
            schedule_timeout_interruptible(1);
        if (signal_pending(current)) {
            if (!ret)
                ret = -ERESTARTSYS;
            break;
        }
    }
    return ret;
}

const struct file_operations rng_chrdev_ops = {
    .owner = nullptr,
    .llseek = noop_llseek,
    .read = rng_dev_read,
    .open = rng_dev_open,
};

ssize_t hwrng_attr_current_store(struct device *dev, struct device_attribute *attr, const char *buf,
                                 size_t len)
{
    if (mutex_lock_interruptible(&rng_mutex))
        return -ERESTARTSYS;
    int err = -ENODEV;
    struct hwrng *rng;
    list_for_each_entry(rng, &rng_list, list) {
        if (sysfs_streq(rng->name, buf)) {
            err = 0;
            if (rng != current_rng)
                err = set_current_rng(rng);
            break;
        }
    }
    mutex_unlock(&rng_mutex);
    stop_feeder_if_idle();
    return err ? err : ssize_t(len);
}

ssize_t hwrng_attr_current_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct hwrng *rng = get_current_rng();
    if (IS_ERR(rng))
        return PTR_ERR(rng);
    ssize_t ret = snprintf(buf, PAGE_SIZE, "%s\n", rng ? rng->name : "none");
    put_rng(rng);
    return ret;
}

ssize_t hwrng_attr_available_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    if (mutex_lock_interruptible(&rng_mutex))
        return -ERESTARTSYS;
    buf[0] = '\0';
    struct hwrng *rng;
    list_for_each_entry(rng, &rng_list, list) {
        strlcat(buf, rng->name, PAGE_SIZE);
        strlcat(buf, " ", PAGE_SIZE);
    }
    strlcat(buf, "\n", PAGE_SIZE);
    mutex_unlock(&rng_mutex);
    return strlen(buf);
}

struct device_attribute dev_attr_rng_current =
    __ATTR(rng_current, 0644, hwrng_attr_current_show, hwrng_attr_current_store);
struct device_attribute dev_attr_rng_available = __ATTR(rng_available, 0444, hwrng_attr_available_show, nullptr);

struct attribute *rng_dev_attrs[] = {&dev_attr_rng_current.attr, &dev_attr_rng_available.attr, nullptr};
const struct attribute_group rng_dev_group = {.attrs = rng_dev_attrs};
const struct attribute_group *rng_dev_groups[] = {&rng_dev_group, nullptr};

struct miscdevice rng_miscdev = {
    .minor = HWRNG_MINOR,
    .name = "hw_random",
    .fops = &rng_chrdev_ops,
    .groups = rng_dev_groups,
    .nodename = "hwrng",
};

void devm_hwrng_release(struct device *dev, void *res) { hwrng_unregister(*static_cast<struct hwrng **>(res)); }

int devm_hwrng_match(struct device *dev, void *res, void *data)
{
    auto **r = static_cast<struct hwrng **>(res);
    if (WARN_ON(!r || !*r))
        return 0;
    return *r == data;
}

}  // namespace

component_param("rng_core", current_quality, current_quality, ushort, 0644);
component_param("rng_core", default_quality, default_quality, ushort, 0644);

extern "C" {

int hwrng_register(struct hwrng *rng)
{
    if (!rng->name || (!rng->data_read && !rng->read))
        return -EINVAL;
    struct hwrng *old_rng;
    {
        vx::mutex_guard hold(rng_mutex);
        if (!rng_buffer) {
            rng_buffer = static_cast<u8 *>(kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL));
            if (!rng_buffer)
                return -ENOMEM;
        }
        if (!rng_fillbuf) {
            rng_fillbuf = static_cast<u8 *>(kmalloc(RNG_BUFFER_SIZE, GFP_KERNEL));
            if (!rng_fillbuf) {
                kfree(rng_buffer);
                rng_buffer = nullptr;
                return -ENOMEM;
            }
        }
        struct hwrng *tmp;
        list_for_each_entry(tmp, &rng_list, list) {
            if (strcmp(tmp->name, rng->name) == 0)
                return -EEXIST;
        }
        init_completion(&rng->cleanup_done);
        complete(&rng->cleanup_done);
        atomic_set(&rng->ref.refcount, 0);
        old_rng = current_rng;
        if (!old_rng) {
            int err = set_current_rng(rng);
            if (err)
                return err;
        }
        list_add_tail(&rng->list, &rng_list);
        if (old_rng && !rng->init) {
            // A generator that needs no set-up can give the pools a first
            // sample straight away, even while another one is current.
            add_early_randomness(rng);
        }
    }
    stop_feeder_if_idle();
    return 0;
}

void hwrng_unregister(struct hwrng *rng)
{
    mutex_lock(&rng_mutex);
    list_del(&rng->list);
    if (current_rng == rng) {
        drop_current_rng();
        if (!list_empty(&rng_list)) {
            struct hwrng *tail = list_entry(rng_list.prev, struct hwrng, list);
            (void)set_current_rng(tail);
        }
    }
    bool none_left = list_empty(&rng_list);
    mutex_unlock(&rng_mutex);
    if (none_left)
        stop_feeder();
    else
        stop_feeder_if_idle();
    wait_for_completion(&rng->cleanup_done);
}

int devm_hwrng_register(struct device *dev, struct hwrng *rng)
{
    auto **ptr = static_cast<struct hwrng **>(devres_alloc(devm_hwrng_release, sizeof(struct hwrng *), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    int error = hwrng_register(rng);
    if (error) {
        devres_free(ptr);
        return error;
    }
    *ptr = rng;
    devres_add(dev, ptr);
    return 0;
}

void devm_hwrng_unregister(struct device *dev, struct hwrng *rng)
{
    devres_release(dev, devm_hwrng_release, devm_hwrng_match, rng);
}

int __init hwrng_modinit(void)
{
    return misc_register(&rng_miscdev);
}
device_initcall(hwrng_modinit);

// The removal path: there must be no current generator by now.
void unregister_miscdev(void)
{
    {
        vx::mutex_guard hold(rng_mutex);
        BUG_ON(current_rng);
        kfree(rng_buffer);
        kfree(rng_fillbuf);
        rng_buffer = rng_fillbuf = nullptr;
    }
    misc_deregister(&rng_miscdev);
}

void hwrng_modexit(void) { unregister_miscdev(); }

}  // extern "C"
