// Firmware images read by name from a fixed list of directories of the root
// file system, one shared in-memory copy per name, and the cache that keeps
// the images devices loaded across system suspend.
#include "base.h"
#include <vexlo/async.h>
#include <vexlo/pm.h>
#include <vexlo/completion.h>
#include <vexlo/firmware.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/kmod.h>
#include <vexlo/moduleparam.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>
#include <vexlo/vmalloc.h>
#include <vexlo/workqueue.h>

// The custom search directory, "firmware_class.path" (first when set).
extern "C" char fw_path_para[256];
char fw_path_para[256];

namespace {

// Option bits of one request.
constexpr unsigned FW_OPT_UEVENT = 1u << 0;
constexpr unsigned FW_OPT_NOWAIT = 1u << 1;
constexpr unsigned FW_OPT_NO_WARN = 1u << 3;

// Status bits of a buffer: done, and failed (a first load that found no
// image; its waiters are woken with an error rather than left waiting).
constexpr unsigned long FW_STATUS_DONE = 1u << 0;
constexpr unsigned long FW_STATUS_ABORT = 1u << 1;

enum { FW_LOADER_NO_CACHE = 0, FW_LOADER_START_CACHE = 1 };

struct firmware_cache {
    spinlock_t lock;  // guards head
    struct list_head head;
    int state;  // under fw_lock
    spinlock_t name_lock;  // guards fw_names
    struct list_head fw_names;
    struct delayed_work work;
    struct notifier_block pm_notify;
};

struct firmware_buf {
    struct kref ref;
    struct list_head list;  // in fw_cache.head, under fw_cache.lock
    struct completion completion;
    struct firmware_cache *fwc;
    unsigned long status;  // under fw_lock
    void *data;
    size_t size;
    char fw_id[];
};

struct fw_cache_entry {
    struct list_head list;
    char name[];
};

struct fw_name_devm {
    unsigned long magic;
    char name[];
};

firmware_cache fw_cache;
DEFINE_MUTEX(fw_lock);  // done status, buffer attachment, cache state

const struct kparam_string fw_path_para_string = {sizeof(fw_path_para), fw_path_para};
const char *const fw_path[] = {fw_path_para, "/lib/firmware/updates/4.1.24", "/lib/firmware/updates",
                               "/lib/firmware/4.1.24", "/lib/firmware"};

int loading_timeout = 60;  // seconds

long firmware_loading_timeout() { return loading_timeout > 0 ? loading_timeout * HZ : MAX_JIFFY_OFFSET; }

// No image is linked into this kernel.
bool fw_get_builtin_firmware(struct firmware *fw, const char *name) { return false; }
bool fw_is_builtin_firmware(const struct firmware *fw) { return false; }

struct firmware_buf *__fw_lookup_buf(const char *fw_name)
{
    struct firmware_buf *tmp;
    list_for_each_entry(tmp, &fw_cache.head, list)
        if (strcmp(tmp->fw_id, fw_name) == 0)
            return tmp;
    return nullptr;
}

struct firmware_buf *fw_lookup_buf(const char *fw_name)
{
    vx::spin_guard guard(fw_cache.lock);
    return __fw_lookup_buf(fw_name);
}

void __fw_free_buf(struct kref *ref)
{
    struct firmware_buf *buf = container_of(ref, struct firmware_buf, ref);
    list_del(&buf->list);
    spin_unlock(&buf->fwc->lock);
    vfree(buf->data);
    kfree(buf);
}

void fw_free_buf(struct firmware_buf *buf)
{
    spin_lock(&buf->fwc->lock);
    if (!kref_put(&buf->ref, __fw_free_buf))
        spin_unlock(&buf->fwc->lock);
}

// 0 with a new buffer in *buf, 1 with an existing one (referenced), or -12.
int fw_lookup_and_allocate_buf(const char *fw_name, struct firmware_buf **buf)
{
    vx::spin_guard guard(fw_cache.lock);
    struct firmware_buf *tmp = __fw_lookup_buf(fw_name);
    if (tmp) {
        kref_get(&tmp->ref);
        *buf = tmp;
        return 1;
    }
    size_t len = strlen(fw_name);
    tmp = static_cast<struct firmware_buf *>(kzalloc(sizeof(*tmp) + len + 1, GFP_ATOMIC));
    if (!tmp) {
        *buf = nullptr;
        return -ENOMEM;
    }
    kref_init(&tmp->ref);
    memcpy(tmp->fw_id, fw_name, len + 1);
    tmp->fwc = &fw_cache;
    init_completion(&tmp->completion);
    list_add(&tmp->list, &fw_cache.head);
    *buf = tmp;
    return 0;
}

void fw_set_page_data(struct firmware_buf *buf, struct firmware *fw)
{
    fw->priv = buf;
    fw->size = buf->size;
    fw->data = static_cast<const u8 *>(buf->data);
}

void firmware_free_data(const struct firmware *fw)
{
    if (!fw->priv) {
        vfree(const_cast<u8 *>(fw->data));
        return;
    }
    fw_free_buf(static_cast<struct firmware_buf *>(fw->priv));
}

void _release_firmware(struct firmware *fw)
{
    if (!fw_is_builtin_firmware(fw))
        firmware_free_data(fw);
    kfree(fw);
}

int fw_read_file(struct device *device, struct firmware_buf *buf, const char *path, struct file *file)
{
    int rc = -EINVAL;
    struct inode *inode = file_inode(file);
    loff_t size = i_size_read(inode);
    char *data = nullptr;
    if (!S_ISREG(inode->i_mode) || size <= 0 || size > INT_MAX)
        goto fail;
    data = static_cast<char *>(vmalloc((unsigned long)size));
    rc = -ENOMEM;
    if (!data)
        goto fail;
    rc = kernel_read(file, 0, data, (unsigned long)size);
    if (rc != size) {
        if (rc > 0)
            rc = -EIO;
        if (rc < 0)
            goto fail;
        // Nothing read: the image stays empty.
        vfree(data);
        fput(file);
        return 0;
    }
    buf->data = data;
    buf->size = (size_t)size;
    fput(file);
    return 0;
fail:
    dev_warn(device, "firmware, attempted to load %s, but failed with error %d\n", path, rc);
    vfree(data);
    fput(file);
    return rc;
}

int fw_get_filesystem_firmware(struct device *device, struct firmware_buf *buf)
{
    char *path = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
    if (!path)
        return -ENOMEM;
    int rc = -ENOENT;
    for (const char *dir : fw_path) {
        if (!dir[0])
            continue;
        snprintf(path, PATH_MAX, "%s/%s", dir, buf->fw_id);
        struct file *file = filp_open(path, O_RDONLY, 0);
        if (IS_ERR(file))  // next directory, result kept
            continue;
        rc = fw_read_file(device, buf, path, file);
        if (rc == 0)
            break;
    }
    kfree(path);
    return rc;
}

// A waiter on a buffer another request is loading: the image, or an error
// when that load failed or a signal came.
int sync_cached_firmware_buf(struct firmware_buf *buf)
{
    int ret = 0;
    mutex_lock(&fw_lock);
    while (!(buf->status & FW_STATUS_DONE)) {
        if (buf->status & FW_STATUS_ABORT) {
            ret = -ENOENT;
            break;
        }
        mutex_unlock(&fw_lock);
        ret = wait_for_completion_interruptible(&buf->completion);
        mutex_lock(&fw_lock);
        if (ret)
            break;
    }
    if (!ret && (buf->status & FW_STATUS_ABORT))
        ret = -ENOENT;
    mutex_unlock(&fw_lock);
    return ret;
}

// 0 when the image must be loaded, 1 when it came from the built-in table
// or a shared buffer, or an error.
int _request_firmware_prepare(struct firmware **firmware_p, const char *name, struct device *device)
{
    struct firmware *firmware = static_cast<struct firmware *>(kzalloc(sizeof(*firmware), GFP_KERNEL));
    *firmware_p = firmware;
    if (!firmware) {
        dev_err(device, "%s: kmalloc(struct firmware) failed\n", "_request_firmware_prepare");
        return -ENOMEM;
    }
    if (fw_get_builtin_firmware(firmware, name))
        return 1;
    struct firmware_buf *buf;
    int ret = fw_lookup_and_allocate_buf(name, &buf);
    firmware->priv = buf;
    if (ret > 0) {
        ret = sync_cached_firmware_buf(buf);
        if (!ret) {
            fw_set_page_data(buf, firmware);
            return 1;
        }
    }
    return ret;
}

int fw_devm_match(struct device *dev, void *res, void *match_data)
{
    auto *fwn = static_cast<struct fw_name_devm *>(res);
    return fwn->magic == (unsigned long)&fw_cache && strcmp(fwn->name, static_cast<const char *>(match_data)) == 0;
}

void fw_name_devm_release(struct device *dev, void *res) {}

int fw_add_devm_name(struct device *dev, const char *name)
{
    if (devres_find(dev, fw_name_devm_release, fw_devm_match, const_cast<char *>(name)))
        return 1;
    size_t len = strlen(name);
    auto *fwn = static_cast<struct fw_name_devm *>(
        devres_alloc(fw_name_devm_release, sizeof(struct fw_name_devm) + len + 1, GFP_KERNEL));
    if (!fwn)
        return -ENOMEM;
    memcpy(fwn->name, name, len + 1);
    fwn->magic = (unsigned long)&fw_cache;
    devres_add(dev, fwn);
    return 0;
}

struct fw_cache_entry *alloc_fw_cache_entry(const char *name)
{
    size_t len = strlen(name);
    auto *fce = static_cast<struct fw_cache_entry *>(kmalloc(sizeof(struct fw_cache_entry) + len + 1, GFP_ATOMIC));
    if (fce)
        memcpy(fce->name, name, len + 1);
    return fce;
}

int __fw_entry_found(const char *name)
{
    struct fw_cache_entry *fce;
    list_for_each_entry(fce, &fw_cache.fw_names, list)
        if (strcmp(fce->name, name) == 0)
            return 1;
    return 0;
}

int fw_cache_piggyback_on_request(const char *name)
{
    struct firmware_buf *buf;
    vx::spin_guard guard(fw_cache.name_lock);
    if (__fw_entry_found(name))
        return 0;
    buf = fw_lookup_buf(name);
    if (!buf)
        return 0;
    struct fw_cache_entry *fce = alloc_fw_cache_entry(name);
    if (fce) {
        list_add(&fce->list, &fw_cache.fw_names);
        kref_get(&buf->ref);
    }
    return 0;
}

int assign_firmware_buf(struct firmware *fw, struct device *device, unsigned opt_flags)
{
    struct firmware_buf *buf = static_cast<struct firmware_buf *>(fw->priv);
    vx::mutex_guard guard(fw_lock);
    if (!buf->size)
        return -ENOENT;
    if (device && (opt_flags & FW_OPT_UEVENT))
        (void)fw_add_devm_name(device, buf->fw_id);
    if (buf->fwc->state == FW_LOADER_START_CACHE)
        fw_cache_piggyback_on_request(buf->fw_id);
    fw_set_page_data(buf, fw);
    return 0;
}

int _request_firmware(const struct firmware **firmware_p, const char *name, struct device *device,
                      unsigned opt_flags)
{
    if (!firmware_p || !name || name[0] == '\0')
        return -EINVAL;
    struct firmware *fw = nullptr;
    int ret = _request_firmware_prepare(&fw, name, device);
    if (ret <= 0)
        goto out;
    ret = 0;
    goto out_done;
out:
    if (ret < 0)
        goto fail;
    if (opt_flags & FW_OPT_NOWAIT) {
        long timeout = usermodehelper_read_lock_wait(firmware_loading_timeout());
        if (!timeout) {
            ret = -EBUSY;
            goto fail_abort;
        }
    } else {
        ret = usermodehelper_read_trylock();
        if (WARN_ON(ret)) {
            dev_err(device, "firmware: %s will not be loaded\n", name);
            goto fail_abort;
        }
    }
    {
        struct firmware_buf *buf = static_cast<struct firmware_buf *>(fw->priv);
        ret = fw_get_filesystem_firmware(device, buf);
        if (ret) {
            if (!(opt_flags & FW_OPT_NO_WARN))
                dev_warn(device, "Direct firmware load for %s failed with error %d\n", name, ret);
            usermodehelper_read_unlock();
            goto fail_abort;
        }
        mutex_lock(&fw_lock);
        buf->status |= FW_STATUS_DONE;
        complete_all(&buf->completion);
        mutex_unlock(&fw_lock);
        ret = assign_firmware_buf(fw, device, opt_flags);
        usermodehelper_read_unlock();
        if (ret)
            goto fail;
    }
out_done:
    *firmware_p = fw;
    return 0;

fail_abort:
    // Those already waiting for this name, and those that find the buffer
    // before it goes, get an error instead of waiting for ever.
    if (fw && fw->priv) {
        struct firmware_buf *buf = static_cast<struct firmware_buf *>(fw->priv);
        mutex_lock(&fw_lock);
        buf->status |= FW_STATUS_ABORT;
        complete_all(&buf->completion);
        mutex_unlock(&fw_lock);
        spin_lock(&fw_cache.lock);
        list_del_init(&buf->list);
        spin_unlock(&fw_cache.lock);
    }
fail:
    if (fw)
        _release_firmware(fw);
    *firmware_p = nullptr;
    return ret;
}

struct firmware_work {
    struct work_struct work;
    struct module *module;
    const char *name;
    struct device *device;
    void *context;
    void (*cont)(const struct firmware *fw, void *context);
    unsigned opt_flags;
};

void request_firmware_work_func(struct work_struct *work)
{
    struct firmware_work *fw_work = container_of(work, struct firmware_work, work);
    const struct firmware *fw;
    (void)_request_firmware(&fw, fw_work->name, fw_work->device, fw_work->opt_flags);
    fw_work->cont(fw, fw_work->context);
    put_device(fw_work->device);
    module_put(fw_work->module);
    kfree(fw_work);
}

// The cache, filled before suspend from the names devices loaded; its jobs
// run in the loader's own asynchronous domain.
ASYNC_DOMAIN_EXCLUSIVE(fw_cache_domain);
struct fw_cache_job {
    struct list_head list;
    struct fw_cache_entry *fce;
};

void __async_dev_cache_fw_image(void *fw_entry, async_cookie_t cookie)
{
    auto *fce = static_cast<struct fw_cache_entry *>(fw_entry);
    const struct firmware *fw;
    int ret = _request_firmware(&fw, fce->name, nullptr, FW_OPT_UEVENT);
    if (!ret) {
        kfree(const_cast<struct firmware *>(fw));  // the buffer's reference stays with the cache
    } else {
        spin_lock(&fw_cache.name_lock);
        list_del(&fce->list);
        spin_unlock(&fw_cache.name_lock);
        kfree(fce);
    }
}

int devm_name_match(struct device *dev, void *res, void *match_data)
{
    return static_cast<struct fw_name_devm *>(res)->magic == (unsigned long)match_data;
}

void dev_create_fw_entry(struct device *dev, void *res, void *data)
{
    auto *fwn = static_cast<struct fw_name_devm *>(res);
    struct fw_cache_entry *fce = alloc_fw_cache_entry(fwn->name);
    if (fce)
        list_add(&fce->list, static_cast<struct list_head *>(data));
}

void dev_cache_fw_image(struct device *dev, struct list_head *todo)
{
    LIST_HEAD(names);
    devres_for_each_res(dev, fw_name_devm_release, devm_name_match, &fw_cache, dev_create_fw_entry, &names);
    struct fw_cache_entry *fce, *tmp;
    list_for_each_entry_safe(fce, tmp, &names, list) {
        list_del(&fce->list);
        spin_lock(&fw_cache.name_lock);
        bool found = __fw_entry_found(fce->name);
        if (!found)
            list_add(&fce->list, &fw_cache.fw_names);
        spin_unlock(&fw_cache.name_lock);
        if (found) {
            kfree(fce);
            continue;
        }
        auto *job = static_cast<struct fw_cache_job *>(kzalloc(sizeof(struct fw_cache_job), GFP_ATOMIC));
        if (!job)
            continue;  // the name stays listed; its buffer is simply not pinned
        job->fce = fce;
        list_add_tail(&job->list, todo);
    }
}

void __device_uncache_fw_images()
{
    spin_lock(&fw_cache.name_lock);
    while (!list_empty(&fw_cache.fw_names)) {
        struct fw_cache_entry *fce = list_first_entry(&fw_cache.fw_names, struct fw_cache_entry, list);
        list_del(&fce->list);
        spin_unlock(&fw_cache.name_lock);
        struct firmware fw = {};
        if (!fw_get_builtin_firmware(&fw, fce->name)) {
            struct firmware_buf *buf = fw_lookup_buf(fce->name);
            if (buf)
                fw_free_buf(buf);
        }
        kfree(fce);
        spin_lock(&fw_cache.name_lock);
    }
    spin_unlock(&fw_cache.name_lock);
}

void device_uncache_fw_images_work(struct work_struct *work) { __device_uncache_fw_images(); }

void device_cache_fw_images()
{
    cancel_delayed_work_sync(&fw_cache.work);
    int old_timeout = loading_timeout;
    loading_timeout = 10;
    LIST_HEAD(todo);
    mutex_lock(&fw_lock);
    fw_cache.state = FW_LOADER_START_CACHE;
    // Every registered device, in the order of addition (parents first).
    spin_lock(&devices_kset->list_lock);
    struct kobject *k;
    list_for_each_entry(k, &devices_kset->list, entry)
        dev_cache_fw_image(kobj_to_dev(k), &todo);
    spin_unlock(&devices_kset->list_lock);
    mutex_unlock(&fw_lock);
    // Scheduled outside fw_lock: a call that cannot be queued runs here, and
    // the request it makes takes fw_lock itself.
    struct fw_cache_job *job, *tmp;
    list_for_each_entry_safe(job, tmp, &todo, list) {
        list_del(&job->list);
        async_schedule_domain(__async_dev_cache_fw_image, job->fce, &fw_cache_domain);
        kfree(job);
    }
    async_synchronize_full_domain(&fw_cache_domain);
    loading_timeout = old_timeout;
}

int fw_pm_notify(struct notifier_block *notify_block, unsigned long mode, void *unused)
{
    switch (mode) {
    case PM_HIBERNATION_PREPARE:
    case PM_SUSPEND_PREPARE:
    case PM_RESTORE_PREPARE:
        device_cache_fw_images();
        break;
    case PM_POST_SUSPEND:
    case PM_POST_HIBERNATION:
    case PM_POST_RESTORE:
        mutex_lock(&fw_lock);
        fw_cache.state = FW_LOADER_NO_CACHE;
        mutex_unlock(&fw_lock);
        queue_delayed_work(system_power_efficient_wq, &fw_cache.work, msecs_to_jiffies(10000));
        break;
    default:
        break;
    }
    return 0;
}

int fw_suspend()
{
    fw_cache.state = FW_LOADER_NO_CACHE;
    return 0;
}

struct syscore_ops fw_syscore_ops = {.suspend = fw_suspend};

}  // namespace

__module_param_call("firmware_class.path", fw_path_para, &param_ops_string, &fw_path_para_string, 0644, -1, 0);

extern "C" {

int request_firmware(const struct firmware **firmware_p, const char *name, struct device *device)
{
    __module_get(THIS_MODULE);
    int ret = _request_firmware(firmware_p, name, device, FW_OPT_UEVENT);
    module_put(THIS_MODULE);
    return ret;
}

int request_firmware_direct(const struct firmware **firmware_p, const char *name, struct device *device)
{
    __module_get(THIS_MODULE);
    int ret = _request_firmware(firmware_p, name, device, FW_OPT_UEVENT | FW_OPT_NO_WARN);
    module_put(THIS_MODULE);
    return ret;
}

void release_firmware(const struct firmware *fw)
{
    if (fw)
        _release_firmware(const_cast<struct firmware *>(fw));
}

int request_firmware_nowait(struct module *module, bool uevent, const char *name, struct device *device,
                            gfp_t gfp, void *context, void (*cont)(const struct firmware *fw, void *context))
{
    auto *fw_work = static_cast<struct firmware_work *>(kzalloc(sizeof(struct firmware_work), gfp));
    if (!fw_work)
        return -ENOMEM;
    fw_work->module = module;
    fw_work->name = name;
    fw_work->device = device;
    fw_work->context = context;
    fw_work->cont = cont;
    fw_work->opt_flags = FW_OPT_NOWAIT | (uevent ? FW_OPT_UEVENT : 0);
    if (!try_module_get(module)) {
        kfree(fw_work);
        return -EFAULT;
    }
    get_device(fw_work->device);
    INIT_WORK(&fw_work->work, request_firmware_work_func);
    schedule_work(&fw_work->work);
    return 0;
}

static int __init firmware_class_init(void)
{
    spin_lock_init(&fw_cache.lock);
    INIT_LIST_HEAD(&fw_cache.head);
    fw_cache.state = FW_LOADER_NO_CACHE;
    spin_lock_init(&fw_cache.name_lock);
    INIT_LIST_HEAD(&fw_cache.fw_names);
    INIT_DELAYED_WORK(&fw_cache.work, device_uncache_fw_images_work);
    fw_cache.pm_notify.notifier_call = fw_pm_notify;
    register_pm_notifier(&fw_cache.pm_notify);
    register_syscore_ops(&fw_syscore_ops);
    return 0;
}
fs_initcall(firmware_class_init);

// The cache's suspend and resume steps, for the power-management core and tests.
int fw_cache_pm_event(unsigned long mode) { return fw_pm_notify(&fw_cache.pm_notify, mode, nullptr); }

}  // extern "C"
