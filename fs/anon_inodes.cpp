// Anonymous-inode files: every event descriptor is a file of its own on the
// one inode of the internal "anon_inodefs" mount. The dentry carries only the
// name shown in descriptor links; the object hangs off the file's private data.
#include <vexlo/anon_inodes.h>
#include <vexlo/dcache.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/mount.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>

extern "C" {

bool try_module_get(struct module *m);
void module_put(struct module *m);

#define ANON_INODE_FS_MAGIC 0x09041934

static struct vfsmount *anon_inode_mnt;
static struct inode *anon_inode_inode;

static char *anon_inodefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
    return dynamic_dname(dentry, buffer, buflen, "anon_inode:%s", dentry->d_name.name);
}

static const struct dentry_operations anon_inodefs_dentry_operations = {
    .dname = anon_inodefs_dname,
};

static struct dentry *anon_inodefs_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
                                         void *data)
{
    return mount_pseudo(fs_type, "anon_inode:", nullptr, &anon_inodefs_dentry_operations, ANON_INODE_FS_MAGIC);
}

static struct file_system_type anon_inode_fs_type = {
    .name = "anon_inodefs",
    .mount = anon_inodefs_mount,
    .kill_sb = kill_anon_super,
};

struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags)
{
    if (IS_ERR_OR_NULL(anon_inode_inode))
        return static_cast<struct file *>(ERR_PTR(-ENODEV));
    if (fops->owner && !try_module_get(fops->owner))
        return static_cast<struct file *>(ERR_PTR(-ENOENT));

    struct qstr this_name;
    this_name.name = reinterpret_cast<const unsigned char *>(name);
    this_name.len = static_cast<u32>(strlen(name));
    this_name.hash = 0;
    struct path path;
    struct file *file;
    path.dentry = d_alloc_pseudo(anon_inode_mnt->mnt_sb, &this_name);
    if (!path.dentry) {
        file = static_cast<struct file *>(ERR_PTR(-ENOMEM));
        goto err_module;
    }
    path.mnt = mntget(anon_inode_mnt);
    // Every file holds its own reference on the shared inode.
    ihold(anon_inode_inode);
    d_instantiate(path.dentry, anon_inode_inode);

    file = alloc_file(&path, OPEN_FMODE(flags), fops);
    if (IS_ERR(file)) {
        path_put(&path);
        goto err_module;
    }
    file->f_mapping = anon_inode_inode->i_mapping;
    file->f_flags = flags & (O_ACCMODE | O_NONBLOCK);
    file->private_data = priv;
    return file;

err_module:
    if (fops->owner)
        module_put(fops->owner);
    return file;
}

int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags)
{
    int fd = get_unused_fd_flags(flags);
    if (fd < 0)
        return fd;
    struct file *file = anon_inode_getfile(name, fops, priv, flags);
    if (IS_ERR(file)) {
        put_unused_fd(fd);
        return static_cast<int>(PTR_ERR(file));
    }
    fd_install(fd, file);
    return fd;
}

static int __init anon_inode_init(void)
{
    anon_inode_mnt = kern_mount(&anon_inode_fs_type);
    if (IS_ERR(anon_inode_mnt))
        panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
    anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
    if (IS_ERR(anon_inode_inode))
        panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
    return 0;
}

fs_initcall(anon_inode_init);

}  // extern "C"
