// The kernel's own directory in the object tree, "kernel", which other
// file systems put their mount points in.
#include <vexlo/init.h>
#include <vexlo/kobject.h>
#include <vexlo/printk.h>

extern "C" {

struct kobject *kernel_kobj;

static int __init ksysfs_init(void)
{
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    if (!kernel_kobj) {
        printk(KERN_WARNING "ksysfs: cannot create the kernel directory\n");
        return -ENOMEM;
    }
    return 0;
}
core_initcall(ksysfs_init);

}  // extern "C"
