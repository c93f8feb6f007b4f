// Directories, attribute files and links of the object tree. Stand-in: the
// tree is not shown anywhere yet, so every creation succeeds with nothing
// behind it and every removal does nothing.
#include <vexlo/kobject.h>
#include <vexlo/sysfs.h>

struct kernfs_node {
    int unused;
};

namespace {
struct kernfs_node placeholder_node;
}

extern "C" {

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
    kobj->sd = &placeholder_node;
    return 0;
}
void sysfs_remove_dir(struct kobject *kobj) { kobj->sd = nullptr; }
int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns) { return 0; }
int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent, const void *new_ns) { return 0; }
int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns) { return 0; }
void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns) {}
int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp) { return 0; }
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp) {}
int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups) { return 0; }
void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups) {}
int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name) { return 0; }
void sysfs_remove_link(struct kobject *kobj, const char *name) {}
int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *target, const char *old_name,
                         const char *new_name, const void *new_ns)
{
    return 0;
}
void kernfs_get(struct kernfs_node *kn) {}
void kernfs_put(struct kernfs_node *kn) {}

}  // extern "C"
