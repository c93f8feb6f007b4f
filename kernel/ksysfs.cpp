// The kernel's own directory in the object tree, "kernel", which other
// file systems put their mount points in, with its kernel-wide settings:
// the uevent sequence number and helper, the file-capability switch, the
// expedited-RCU switch, and the image's notes (its build-ID note).
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/kobject.h>
#include <vexlo/kstrtox.h>
#include <vexlo/printk.h>
#include <vexlo/security.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/sysfs.h>

extern "C" {
extern int rcu_expedited;
extern const char __start_notes[], __stop_notes[];
}

namespace {

ssize_t uevent_seqnum_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%llu\n", static_cast<unsigned long long>(uevent_seqnum));
}

ssize_t uevent_helper_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", uevent_helper);
}

ssize_t uevent_helper_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
    if (count + 1 > UEVENT_HELPER_PATH_LEN)
        return -ENOENT;
    memcpy(uevent_helper, buf, count);
    uevent_helper[count] = '\0';
    if (count && uevent_helper[count - 1] == '\n')
        uevent_helper[count - 1] = '\0';
    return static_cast<ssize_t>(count);
}

ssize_t fscaps_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", file_caps_enabled);
}

ssize_t rcu_expedited_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", rcu_expedited);
}

ssize_t rcu_expedited_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
    if (kstrtoint(buf, 0, &rcu_expedited))
        return -EINVAL;
    return static_cast<ssize_t>(count);
}

struct kobj_attribute uevent_seqnum_attr = __ATTR_RO(uevent_seqnum);
struct kobj_attribute uevent_helper_attr = __ATTR_RW(uevent_helper);
struct kobj_attribute fscaps_attr = __ATTR_RO(fscaps);
struct kobj_attribute rcu_expedited_attr = __ATTR_RW(rcu_expedited);

struct attribute *kernel_attrs[] = {
    &uevent_seqnum_attr.attr, &uevent_helper_attr.attr, &fscaps_attr.attr, &rcu_expedited_attr.attr, nullptr,
};

const struct attribute_group kernel_attr_group = {.name = nullptr, .is_visible = nullptr, .attrs = kernel_attrs,
                                                  .bin_attrs = nullptr};

// The sysfs layer bounds the range by the file's size, the notes' length.
ssize_t notes_read(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
    memcpy(buf, __start_notes + off, count);
    return static_cast<ssize_t>(count);
}

struct bin_attribute notes_attr = {.attr = {.name = "notes", .mode = 0444}, .read = notes_read};

}  // namespace

extern "C" {

struct kobject *kernel_kobj;

static int __init ksysfs_init(void)
{
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    if (!kernel_kobj) {
        printk(KERN_WARNING "ksysfs: cannot create the kernel directory\n");
        return -ENOMEM;
    }
    int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
    if (!error) {
        notes_attr.size = static_cast<size_t>(__stop_notes - __start_notes);
        error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
        if (error)
            sysfs_remove_group(kernel_kobj, &kernel_attr_group);
    }
    if (error) {
        kobject_put(kernel_kobj);
        kernel_kobj = nullptr;
        return error;
    }
    return 0;
}
core_initcall(ksysfs_init);

}  // extern "C"
