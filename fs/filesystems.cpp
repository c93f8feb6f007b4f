// The registry of file-system types, in registration order.
#include <asm/uaccess.h>
#include <vexlo/fs.h>
#include <vexlo/sprintf.h>
#include "internal.h"

extern "C" {

static struct file_system_type *file_systems;
static DEFINE_SPINLOCK(file_systems_lock);  // guards file_systems and each type's next

void get_filesystem(struct file_system_type *fs) {}
void put_filesystem(struct file_system_type *fs) {}

static struct file_system_type **find_filesystem(const char *name, unsigned len)
{
    struct file_system_type **p;
    for (p = &file_systems; *p; p = &(*p)->next)
        if (strlen((*p)->name) == len && strncmp((*p)->name, name, len) == 0)
            break;
    return p;
}

int register_filesystem(struct file_system_type *fs)
{
    BUG_ON(strchr(fs->name, '.'));
    if (fs->next)
        return -EBUSY;
    vx::spin_guard g(file_systems_lock);
    struct file_system_type **p = find_filesystem(fs->name, strlen(fs->name));
    if (*p)
        return -EBUSY;
    *p = fs;
    return 0;
}

int unregister_filesystem(struct file_system_type *fs)
{
    {
        vx::spin_guard g(file_systems_lock);
        struct file_system_type **tmp = &file_systems;
        while (*tmp && fs != *tmp)
            tmp = &(*tmp)->next;
        if (!*tmp)
            return -EINVAL;
        *tmp = fs->next;
        fs->next = nullptr;
    }
    synchronize_sched();
    return 0;
}

struct file_system_type *get_fs_type(const char *name)
{
    const char *dot = strchr(name, '.');
    unsigned len = dot ? dot - name : strlen(name);
    struct file_system_type *fs;
    {
        vx::spin_guard g(file_systems_lock);
        fs = *find_filesystem(name, len);
    }
    if (fs && dot && !(fs->fs_flags & FS_HAS_SUBTYPE))
        fs = nullptr;
    return fs;
}

int get_filesystem_list(char *buf)
{
    int len = 0;
    vx::spin_guard g(file_systems_lock);
    for (struct file_system_type *tmp = file_systems; tmp && len < PAGE_SIZE - 80; tmp = tmp->next)
        len += sprintf(buf + len, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
    return len;
}

// sysfs(2): the registered types by index, in registration order.
static long fs_index(const char *uname)
{
    struct filename *name = getname(uname);
    if (IS_ERR(name))
        return PTR_ERR(name);
    long err = -EINVAL;
    {
        vx::spin_guard g(file_systems_lock);
        int index = 0;
        for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next, index++) {
            if (strcmp(tmp->name, name->name) == 0) {
                err = index;
                break;
            }
        }
    }
    putname(name);
    return err;
}

static long fs_name(unsigned int index, char *buf)
{
    struct file_system_type *tmp;
    {
        vx::spin_guard g(file_systems_lock);
        for (tmp = file_systems; tmp; tmp = tmp->next, index--)
            if (index == 0)
                break;
        if (tmp)
            get_filesystem(tmp);
    }
    if (!tmp)
        return -EINVAL;
    long res = copy_to_user(buf, tmp->name, strlen(tmp->name) + 1) ? -EFAULT : 0;
    put_filesystem(tmp);
    return res;
}

static long fs_maxindex(void)
{
    long index = 0;
    vx::spin_guard g(file_systems_lock);
    for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next)
        index++;
    return index;
}

long sys_sysfs(int option, unsigned long arg1, unsigned long arg2)
{
    switch (option) {
    case 1:
        return fs_index((const char *)arg1);
    case 2:
        return fs_name((unsigned int)arg1, (char *)arg2);
    case 3:
        return fs_maxindex();
    default:
        return -EINVAL;
    }
}

}  // extern "C"
