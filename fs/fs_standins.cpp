// Services the file-system core calls before their own subsystems exist:
// file locks, block devices, FIFOs, debugfs, proc and nsfs;
// program execution.
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>

extern "C" {

void buffer_init(void) {}
void proc_root_init(void) {}
void nsfs_init(void) {}
void locks_remove_file(struct file *filp) {}
void locks_remove_posix(struct file *filp, fl_owner_t owner) {}

static int no_device_open(struct inode *inode, struct file *filp) { return -ENXIO; }
const struct file_operations def_blk_fops = {.open = no_device_open};

int kernel_execve(const char *filename, const char *const argv[], const char *const envp[])
{
    return -ENOENT;
}
/* mount(2) for kernel callers: new mounts of a named type and moves. */
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data)
{
    struct path path;
    long ret = kern_path(dir_name, LOOKUP_FOLLOW, &path);
    if (ret)
        return ret;
    if (flags & MS_MOVE) {
        struct path old_path;
        ret = kern_path(dev_name, LOOKUP_FOLLOW, &old_path);
        if (!ret) {
            ret = do_move_mount_path(&path, &old_path);
            path_put(&old_path);
        }
    } else {
        ret = do_new_mount_at(&path, type, flags & ~MS_MOVE, dev_name, data);
    }
    path_put(&path);
    return ret;
}

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent) { return nullptr; }


}  // extern "C"
