// Miscellaneous devices before their subsystem exists: each registration
// claims its minor of major 10 and makes its node in the "misc" class.
#include <vexlo/cdev.h>
#include <vexlo/device.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/miscdevice.h>
#include <vexlo/mutex.h>

extern "C" {

#define MISC_MAJOR 10
static DEFINE_MUTEX(misc_mtx);
static struct class_ misc_class = {.name = "misc"};
static bool misc_class_up;

int misc_register(struct miscdevice *misc)
{
    mutex_lock(&misc_mtx);
    int err = 0;
    if (!misc_class_up) {
        err = class_register(&misc_class);
        if (err)
            goto out;
        misc_class_up = true;
    }
    err = __register_chrdev(MISC_MAJOR, misc->minor, 1, misc->name, misc->fops);
    if (err < 0)
        goto out;
    misc->this_device = device_create(&misc_class, nullptr, MKDEV(MISC_MAJOR, misc->minor), misc, "%s", misc->name);
    if (IS_ERR(misc->this_device)) {
        err = PTR_ERR(misc->this_device);
        __unregister_chrdev(MISC_MAJOR, misc->minor, 1, misc->name);
    } else {
        err = 0;
    }
out:
    mutex_unlock(&misc_mtx);
    return err;
}

int misc_deregister(struct miscdevice *misc)
{
    mutex_lock(&misc_mtx);
    device_destroy(&misc_class, MKDEV(MISC_MAJOR, misc->minor));
    __unregister_chrdev(MISC_MAJOR, misc->minor, 1, misc->name);
    mutex_unlock(&misc_mtx);
    return 0;
}

}  // extern "C"
