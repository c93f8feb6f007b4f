// The registry of file-system types, in registration order.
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

}  // extern "C"
