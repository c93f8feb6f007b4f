// Attribute files of the object tree: which kernfs operations each kind of
// attribute gets, the one-page text rule, and the file calls the driver
// model uses.
#include <crypto/internal/services.h>
#include <vexlo/bug.h>
#include <vexlo/fs.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include "sysfs_internal.h"

extern "C" {

static const struct sysfs_ops *sysfs_file_ops(struct kernfs_node *kn)
{
    struct kobject *kobj = static_cast<struct kobject *>(kn->parent->priv);
    return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

static int sysfs_kf_seq_show(struct seq_file *sf, void *v)
{
    struct kernfs_open_file *of = kernfs_seq_of(sf);
    struct kobject *kobj = static_cast<struct kobject *>(of->kn->parent->priv);
    const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
    // show writes into a zeroed page of its own; a smaller buffer asks the
    // reader for a larger one.
    if (sf->size - sf->count < PAGE_SIZE) {
        sf->count = sf->size;
        return 0;
    }
    char *buf = sf->buf + sf->count;
    memset(buf, 0, PAGE_SIZE);
    ssize_t count = 0;
    if (ops->show) {
        count = ops->show(kobj, static_cast<struct attribute *>(of->kn->priv), buf);
        if (count < 0)
            return count;
    }
    if (count >= static_cast<ssize_t>(PAGE_SIZE)) {
        printk("fill_read_buffer: %pS returned bad count\n", reinterpret_cast<void *>(ops->show));
        count = PAGE_SIZE - 1;
    }
    sf->count += count;
    return 0;
}

static ssize_t sysfs_kf_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
    struct kobject *kobj = static_cast<struct kobject *>(of->kn->parent->priv);
    if (pos)
        return 0;
    if (WARN_ON_ONCE(buf != of->prealloc_buf))
        return 0;
    ssize_t len = ops->show(kobj, static_cast<struct attribute *>(of->kn->priv), buf);
    if (len < 0)
        return len;
    return min_t(ssize_t, count, len);
}

static ssize_t sysfs_kf_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    const struct sysfs_ops *ops = sysfs_file_ops(of->kn);
    struct kobject *kobj = static_cast<struct kobject *>(of->kn->parent->priv);
    if (!count)
        return 0;
    return ops->store(kobj, static_cast<struct attribute *>(of->kn->priv), buf, count);
}

static ssize_t sysfs_kf_bin_read(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    struct bin_attribute *battr = static_cast<struct bin_attribute *>(of->kn->priv);
    struct kobject *kobj = static_cast<struct kobject *>(of->kn->parent->priv);
    loff_t size = file_inode(of->file)->i_size;
    if (!count)
        return 0;
    if (size) {
        if (pos > size)
            return 0;
        if (pos + static_cast<loff_t>(count) > size)
            count = size - pos;
    }
    if (!battr->read)
        return -EIO;
    return battr->read(of->file, kobj, battr, buf, pos, count);
}

static ssize_t sysfs_kf_bin_write(struct kernfs_open_file *of, char *buf, size_t count, loff_t pos)
{
    struct bin_attribute *battr = static_cast<struct bin_attribute *>(of->kn->priv);
    struct kobject *kobj = static_cast<struct kobject *>(of->kn->parent->priv);
    loff_t size = file_inode(of->file)->i_size;
    if (size) {
        if (size <= pos)
            return -EFBIG;
        count = min_t(ssize_t, count, size - pos);
    }
    if (!count)
        return 0;
    if (!battr->write)
        return -EIO;
    return battr->write(of->file, kobj, battr, buf, pos, count);
}

static int sysfs_kf_bin_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma)
{
    struct bin_attribute *battr = static_cast<struct bin_attribute *>(of->kn->priv);
    struct kobject *kobj = static_cast<struct kobject *>(of->kn->parent->priv);
    return battr->mmap(of->file, kobj, battr, vma);
}

static const struct kernfs_ops sysfs_file_kfops_empty = {};
static const struct kernfs_ops sysfs_file_kfops_ro = {.seq_show = sysfs_kf_seq_show};
static const struct kernfs_ops sysfs_file_kfops_wo = {.write = sysfs_kf_write};
static const struct kernfs_ops sysfs_file_kfops_rw = {.seq_show = sysfs_kf_seq_show, .write = sysfs_kf_write};
static const struct kernfs_ops sysfs_prealloc_kfops_ro = {.read = sysfs_kf_read, .prealloc = true};
static const struct kernfs_ops sysfs_prealloc_kfops_wo = {.prealloc = true, .write = sysfs_kf_write};
static const struct kernfs_ops sysfs_prealloc_kfops_rw = {
    .read = sysfs_kf_read, .prealloc = true, .write = sysfs_kf_write};
static const struct kernfs_ops sysfs_bin_kfops_ro = {.read = sysfs_kf_bin_read};
static const struct kernfs_ops sysfs_bin_kfops_wo = {.write = sysfs_kf_bin_write};
static const struct kernfs_ops sysfs_bin_kfops_rw = {.read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write};
static const struct kernfs_ops sysfs_bin_kfops_mmap = {
    .read = sysfs_kf_bin_read, .write = sysfs_kf_bin_write, .mmap = sysfs_kf_bin_mmap};

void sysfs_warn_dup(struct kernfs_node *parent, const char *name)
{
    char *buf = static_cast<char *>(kzalloc(PATH_MAX, GFP_KERNEL));
    const char *path = buf ? kernfs_path(parent, buf, PATH_MAX) : nullptr;
    pr_warn("sysfs: cannot create duplicate filename '%s/%s'\n", path ? path : "(null)", name);
    dump_stack();
    kfree(buf);
}

int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, bool is_bin,
                           umode_t mode, const void *ns)
{
    const struct kernfs_ops *ops;
    loff_t size;
    if (!is_bin) {
        struct kobject *kobj = static_cast<struct kobject *>(parent->priv);
        const struct sysfs_ops *sysfs_ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
        if (WARN(!sysfs_ops, KERN_ERR "missing sysfs attribute operations for kobject: %s\n", kobj->name))
            return -EINVAL;
        if (sysfs_ops->show && sysfs_ops->store)
            ops = (mode & ATTR_PREALLOC) ? &sysfs_prealloc_kfops_rw : &sysfs_file_kfops_rw;
        else if (sysfs_ops->show)
            ops = (mode & ATTR_PREALLOC) ? &sysfs_prealloc_kfops_ro : &sysfs_file_kfops_ro;
        else if (sysfs_ops->store)
            ops = (mode & ATTR_PREALLOC) ? &sysfs_prealloc_kfops_wo : &sysfs_file_kfops_wo;
        else
            ops = &sysfs_file_kfops_empty;
        size = PAGE_SIZE;
    } else {
        const struct bin_attribute *battr = reinterpret_cast<const struct bin_attribute *>(attr);
        if (battr->mmap)
            ops = &sysfs_bin_kfops_mmap;
        else if (battr->read && battr->write)
            ops = &sysfs_bin_kfops_rw;
        else if (battr->read)
            ops = &sysfs_bin_kfops_ro;
        else if (battr->write)
            ops = &sysfs_bin_kfops_wo;
        else
            ops = &sysfs_file_kfops_empty;
        size = battr->size;
    }
    struct kernfs_node *kn = __kernfs_create_file(parent, attr->name, mode & 0777, size, ops,
                                                  const_cast<struct attribute *>(attr), ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, attr->name);
        return PTR_ERR(kn);
    }
    return 0;
}

int sysfs_add_file(struct kernfs_node *parent, const struct attribute *attr, bool is_bin)
{
    return sysfs_add_file_mode_ns(parent, attr, is_bin, attr->mode, nullptr);
}

int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
    BUG_ON(!kobj || !kobj->sd || !attr);
    return sysfs_add_file_mode_ns(kobj->sd, attr, false, attr->mode, ns);
}

int sysfs_create_files(struct kobject *kobj, const struct attribute **ptr)
{
    int err = 0;
    int i;
    for (i = 0; ptr[i] && !err; i++)
        err = sysfs_create_file(kobj, ptr[i]);
    if (err)
        while (--i >= 0)
            sysfs_remove_file(kobj, ptr[i]);
    return err;
}

int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
    struct kernfs_node *parent;
    if (group) {
        parent = kernfs_find_and_get(kobj->sd, group);
    } else {
        parent = kobj->sd;
        kernfs_get(parent);
    }
    if (!parent)
        return -ENOENT;
    int error = sysfs_add_file(parent, attr, false);
    kernfs_put(parent);
    return error;
}

int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode)
{
    struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
    if (!kn)
        return -ENOENT;
    struct iattr newattrs = {};
    newattrs.ia_mode = (mode & S_IALLUGO) | (kn->mode & ~S_IALLUGO);
    newattrs.ia_valid = ATTR_MODE;
    int rc = kernfs_setattr(kn, &newattrs);
    kernfs_put(kn);
    return rc;
}

void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns)
{
    kernfs_remove_by_name_ns(kobj->sd, attr->name, ns);
}

bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr)
{
    struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, attr->name);
    if (WARN_ON_ONCE(!kn))
        return false;
    bool ret = kernfs_remove_self(kn);
    kernfs_put(kn);
    return ret;
}

void sysfs_remove_files(struct kobject *kobj, const struct attribute **ptr)
{
    for (int i = 0; ptr[i]; i++)
        sysfs_remove_file(kobj, ptr[i]);
}

void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group)
{
    struct kernfs_node *parent;
    if (group) {
        parent = kernfs_find_and_get(kobj->sd, group);
    } else {
        parent = kobj->sd;
        kernfs_get(parent);
    }
    if (parent) {
        kernfs_remove_by_name(parent, attr->name);
        kernfs_put(parent);
    }
}

int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
    BUG_ON(!kobj || !kobj->sd || !attr);
    return sysfs_add_file(kobj->sd, &attr->attr, true);
}

void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
    kernfs_remove_by_name(kobj->sd, attr->attr.name);
}

void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr)
{
    struct kernfs_node *kn = kobj->sd, *tmp;
    if (kn && dir)
        kn = kernfs_find_and_get(kn, dir);
    else
        kernfs_get(kn);
    if (kn && attr) {
        tmp = kernfs_find_and_get(kn, attr);
        kernfs_put(kn);
        kn = tmp;
    }
    if (kn) {
        kernfs_notify(kn);
        kernfs_put(kn);
    }
}

}  // extern "C"
