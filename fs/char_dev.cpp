// Character device numbers: the registry of reserved ranges with their names,
// and the map from numbers to registered devices that opening a device
// inode consults to find the driver's file operations.
#include <vexlo/cdev.h>
#include <vexlo/fs.h>
#include <vexlo/kobj_map.h>
#include <vexlo/mutex.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>
#include <crypto/internal/services.h>

extern "C" {

static struct kobj_map *cdev_map;
static DEFINE_MUTEX(chrdevs_lock);  // the range registry and cdev_map
static DEFINE_SPINLOCK(cdev_lock);  // inode i_cdev and i_devices links

struct char_device_struct {
    struct char_device_struct *next;
    unsigned int major;
    unsigned int baseminor;
    int minorct;
    char name[64];
    struct cdev *cdev;
};

static struct char_device_struct *chrdevs[CHRDEV_MAJOR_HASH_SIZE];  // sorted chains, under chrdevs_lock

static int major_to_index(unsigned major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

void chrdev_show(struct seq_file *f, long offset)
{
    if (offset < CHRDEV_MAJOR_HASH_SIZE) {
        mutex_lock(&chrdevs_lock);
        for (struct char_device_struct *cd = chrdevs[offset]; cd; cd = cd->next)
            seq_printf(f, "%3d %s\n", cd->major, cd->name);
        mutex_unlock(&chrdevs_lock);
    }
}

static struct char_device_struct *__register_chrdev_region(unsigned int major, unsigned int baseminor,
                                                            int minorct, const char *name)
{
    auto *cd = static_cast<struct char_device_struct *>(kzalloc(sizeof(struct char_device_struct), GFP_KERNEL));
    if (!cd)
        return static_cast<struct char_device_struct *>(ERR_PTR(-ENOMEM));
    int ret = 0;
    struct char_device_struct **cp;
    mutex_lock(&chrdevs_lock);
    if (major == 0) {
        // Dynamic majors from 254 down; 0 is never handed out.
        int i;
        for (i = CHRDEV_MAJOR_HASH_SIZE - 1; i > 0; i--)
            if (chrdevs[i] == nullptr)
                break;
        if (i == 0) {
            ret = -EBUSY;
            goto out;
        }
        major = i;
    }
    cd->major = major;
    cd->baseminor = baseminor;
    cd->minorct = minorct;
    strlcpy(cd->name, name, sizeof(cd->name));
    {
        int i = major_to_index(major);
        for (cp = &chrdevs[i]; *cp; cp = &(*cp)->next)
            if ((*cp)->major > major || ((*cp)->major == major && (((*cp)->baseminor >= baseminor) ||
                                                                     ((*cp)->baseminor + (*cp)->minorct > baseminor))))
                break;
        if (*cp && (*cp)->major == major) {
            int old_min = (*cp)->baseminor;
            int old_max = (*cp)->baseminor + (*cp)->minorct - 1;
            int new_min = baseminor;
            int new_max = baseminor + minorct - 1;
            if (new_min <= old_max && old_min <= new_max) {
                ret = -EBUSY;
                goto out;
            }
        }
    }
    cd->next = *cp;
    *cp = cd;
    mutex_unlock(&chrdevs_lock);
    return cd;
out:
    mutex_unlock(&chrdevs_lock);
    kfree(cd);
    return static_cast<struct char_device_struct *>(ERR_PTR(ret));
}

static struct char_device_struct *__unregister_chrdev_region(unsigned major, unsigned baseminor, int minorct)
{
    struct char_device_struct *cd = nullptr, **cp;
    int i = major_to_index(major);
    mutex_lock(&chrdevs_lock);
    for (cp = &chrdevs[i]; *cp; cp = &(*cp)->next)
        if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct)
            break;
    if (*cp) {
        cd = *cp;
        *cp = cd->next;
    }
    mutex_unlock(&chrdevs_lock);
    return cd;
}

int register_chrdev_region(u32 from, unsigned count, const char *name)
{
    u32 to = from + count;
    u32 n, next;
    for (n = from; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to)
            next = to;
        struct char_device_struct *cd = __register_chrdev_region(MAJOR(n), MINOR(n), next - n, name);
        if (IS_ERR(cd)) {
            to = n;
            for (n = from; n < to; n = next) {
                next = MKDEV(MAJOR(n) + 1, 0);
                kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
            }
            return PTR_ERR(cd);
        }
    }
    return 0;
}

int alloc_chrdev_region(u32 *dev, unsigned baseminor, unsigned count, const char *name)
{
    struct char_device_struct *cd = __register_chrdev_region(0, baseminor, count, name);
    if (IS_ERR(cd))
        return PTR_ERR(cd);
    *dev = MKDEV(cd->major, cd->baseminor);
    return 0;
}

void unregister_chrdev_region(u32 from, unsigned count)
{
    u32 to = from + count;
    u32 n, next;
    for (n = from; n < to; n = next) {
        next = MKDEV(MAJOR(n) + 1, 0);
        if (next > to)
            next = to;
        kfree(__unregister_chrdev_region(MAJOR(n), MINOR(n), next - n));
    }
}

int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops)
{
    struct char_device_struct *cd = __register_chrdev_region(major, baseminor, count, name);
    if (IS_ERR(cd))
        return PTR_ERR(cd);
    int err = -ENOMEM;
    struct cdev *cdev = cdev_alloc();
    if (!cdev)
        goto out2;
    cdev->owner = fops->owner;
    cdev->ops = fops;
    kobject_set_name(&cdev->kobj, "%s", name);
    err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
    if (err)
        goto out;
    cd->cdev = cdev;
    return major ? 0 : cd->major;
out:
    kobject_put(&cdev->kobj);
out2:
    kfree(__unregister_chrdev_region(cd->major, baseminor, count));
    return err;
}

void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name)
{
    struct char_device_struct *cd = __unregister_chrdev_region(major, baseminor, count);
    if (cd && cd->cdev)
        cdev_del(cd->cdev);
    kfree(cd);
}

/* The references an open holds: the owner module, then the kobject. */
static struct kobject *cdev_get(struct cdev *p)
{
    struct module *owner = p->owner;
    if (owner && !try_module_get(owner))
        return nullptr;
    struct kobject *kobj = kobject_get(&p->kobj);
    if (!kobj && owner)
        module_put(owner);
    return kobj;
}

void cdev_put(struct cdev *p)
{
    if (p) {
        struct module *owner = p->owner;
        kobject_put(&p->kobj);
        if (owner)
            module_put(owner);
    }
}

int chrdev_open(struct inode *inode, struct file *filp)
{
    struct cdev *p;
    struct cdev *new_ = nullptr;
    int ret = 0;

    spin_lock(&cdev_lock);
    p = inode->i_cdev;
    if (!p) {
        spin_unlock(&cdev_lock);
        int idx;
        struct kobject *kobj = kobj_lookup(cdev_map, inode->i_rdev, &idx);
        if (!kobj)
            return -ENXIO;
        new_ = container_of(kobj, struct cdev, kobj);
        spin_lock(&cdev_lock);
        p = inode->i_cdev;
        if (!p) {
            inode->i_cdev = p = new_;
            list_add(&inode->i_devices, &p->list);
            new_ = nullptr;
        } else if (!cdev_get(p)) {
            ret = -ENXIO;
        }
    } else if (!cdev_get(p)) {
        ret = -ENXIO;
    }
    spin_unlock(&cdev_lock);
    cdev_put(new_);
    if (ret)
        return ret;

    ret = -ENXIO;
    const struct file_operations *fops = p->ops;
    if (!fops || (fops->owner && !try_module_get(fops->owner)))
        goto out_cdev_put;
    if (filp->f_op && filp->f_op->owner)
        module_put(filp->f_op->owner);
    filp->f_op = fops;
    if (filp->f_op->open) {
        ret = filp->f_op->open(inode, filp);
        if (ret)
            goto out_cdev_put;
    }
    return 0;
out_cdev_put:
    cdev_put(p);
    return ret;
}

void cd_forget(struct inode *inode)
{
    spin_lock(&cdev_lock);
    list_del_init(&inode->i_devices);
    inode->i_cdev = nullptr;
    spin_unlock(&cdev_lock);
}

static void cdev_purge(struct cdev *cdev)
{
    spin_lock(&cdev_lock);
    while (!list_empty(&cdev->list)) {
        struct inode *inode = container_of(cdev->list.next, struct inode, i_devices);
        list_del_init(&inode->i_devices);
        inode->i_cdev = nullptr;
    }
    spin_unlock(&cdev_lock);
}

static struct kobject *exact_match(u32 dev, int *part, void *data)
{
    return &static_cast<struct cdev *>(data)->kobj;
}

static int exact_lock(u32 dev, void *data)
{
    return cdev_get(static_cast<struct cdev *>(data)) ? 0 : -1;
}

int cdev_add(struct cdev *p, u32 dev, unsigned count)
{
    p->dev = dev;
    p->count = count;
    int error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
    if (error)
        return error;
    kobject_get(p->kobj.parent);
    return 0;
}

static void cdev_unmap(u32 dev, unsigned count) { kobj_unmap(cdev_map, dev, count); }

void cdev_del(struct cdev *p)
{
    cdev_unmap(p->dev, p->count);
    kobject_put(&p->kobj);
}

static void cdev_default_release(struct kobject *kobj)
{
    struct cdev *p = container_of(kobj, struct cdev, kobj);
    struct kobject *parent = kobj->parent;
    cdev_purge(p);
    kobject_put(parent);
}

static void cdev_dynamic_release(struct kobject *kobj)
{
    struct cdev *p = container_of(kobj, struct cdev, kobj);
    struct kobject *parent = kobj->parent;
    cdev_purge(p);
    kfree(p);
    kobject_put(parent);
}

static struct kobj_type ktype_cdev_default = {.release = cdev_default_release};
static struct kobj_type ktype_cdev_dynamic = {.release = cdev_dynamic_release};

struct cdev *cdev_alloc(void)
{
    auto *p = static_cast<struct cdev *>(kzalloc(sizeof(struct cdev), GFP_KERNEL));
    if (p) {
        INIT_LIST_HEAD(&p->list);
        kobject_init(&p->kobj, &ktype_cdev_dynamic);
    }
    return p;
}

void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
    memset(cdev, 0, sizeof *cdev);
    INIT_LIST_HEAD(&cdev->list);
    kobject_init(&cdev->kobj, &ktype_cdev_default);
    cdev->ops = fops;
}

static struct kobject *base_probe(u32 dev, int *part, void *data)
{
    if (request_module("char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
        request_module("char-major-%d", MAJOR(dev));
    return nullptr;
}

void __init chrdev_init(void) { cdev_map = kobj_map_init(base_probe, &chrdevs_lock); }

const struct file_operations def_chr_fops = {
    .llseek = noop_llseek,
    .open = chrdev_open,
};

}  // extern "C"
