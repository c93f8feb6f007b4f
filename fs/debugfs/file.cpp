// Ready-made debugfs files: plain files with default operations, and files
// that show or set one variable in a fixed text format.
#include <asm/uaccess.h>
#include <vexlo/debugfs.h>
#include <vexlo/fs.h>
#include <vexlo/mutex.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {

static ssize_t default_read_file(struct file *file, char *buf, size_t count, loff_t *ppos) { return 0; }
static ssize_t default_write_file(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    return count;
}

extern const struct file_operations debugfs_file_operations;
const struct file_operations debugfs_file_operations = {
    .llseek = noop_llseek,
    .read = default_read_file,
    .write = default_write_file,
    .open = simple_open,
};

#define DEBUGFS_SIMPLE_FOPS(name, get, set, fmt)                                   \
    static int name##_open(struct inode *inode, struct file *file)                \
    {                                                                              \
        return simple_attr_open(inode, file, get, set, fmt);                       \
    }                                                                              \
    static const struct file_operations name = {                                   \
        .llseek = generic_file_llseek,                                             \
        .read = simple_attr_read,                                                  \
        .write = simple_attr_write,                                                \
        .open = name##_open,                                                       \
        .release = simple_attr_release,                                            \
    };

#define DEBUGFS_INT_TYPE(tname, type)                                                    \
    static int debugfs_##tname##_set(void *data, u64 val)                                \
    {                                                                                    \
        *static_cast<type *>(data) = static_cast<type>(val);                             \
        return 0;                                                                        \
    }                                                                                    \
    static int debugfs_##tname##_get(void *data, u64 *val)                               \
    {                                                                                    \
        *val = *static_cast<type *>(data);                                               \
        return 0;                                                                        \
    }

DEBUGFS_INT_TYPE(u8, u8)
DEBUGFS_INT_TYPE(u16, u16)
DEBUGFS_INT_TYPE(u32, u32)
DEBUGFS_INT_TYPE(u64, u64)
DEBUGFS_INT_TYPE(size_t, size_t)

static int debugfs_atomic_t_set(void *data, u64 val)
{
    atomic_set(static_cast<atomic_t *>(data), static_cast<int>(val));
    return 0;
}
static int debugfs_atomic_t_get(void *data, u64 *val)
{
    *val = static_cast<u64>(static_cast<s64>(atomic_read(static_cast<atomic_t *>(data))));
    return 0;
}

#define DEBUGFS_RW_VARIANTS(tname, getfn, setfn, fmt)                              \
    DEBUGFS_SIMPLE_FOPS(fops_##tname, getfn, setfn, fmt)                           \
    DEBUGFS_SIMPLE_FOPS(fops_##tname##_ro, getfn, nullptr, fmt)                    \
    DEBUGFS_SIMPLE_FOPS(fops_##tname##_wo, nullptr, setfn, fmt)                    \
    static const struct file_operations *fops_##tname##_for(umode_t mode)          \
    {                                                                              \
        if (!(mode & S_IWUGO))                                                     \
            return &fops_##tname##_ro;                                             \
        if (!(mode & S_IRUGO))                                                     \
            return &fops_##tname##_wo;                                             \
        return &fops_##tname;                                                      \
    }

DEBUGFS_RW_VARIANTS(u8, debugfs_u8_get, debugfs_u8_set, "%llu\n")
DEBUGFS_RW_VARIANTS(u16, debugfs_u16_get, debugfs_u16_set, "%llu\n")
DEBUGFS_RW_VARIANTS(u32, debugfs_u32_get, debugfs_u32_set, "%llu\n")
DEBUGFS_RW_VARIANTS(u64, debugfs_u64_get, debugfs_u64_set, "%llu\n")
DEBUGFS_RW_VARIANTS(x8, debugfs_u8_get, debugfs_u8_set, "0x%02llx\n")
DEBUGFS_RW_VARIANTS(x16, debugfs_u16_get, debugfs_u16_set, "0x%04llx\n")
DEBUGFS_RW_VARIANTS(x32, debugfs_u32_get, debugfs_u32_set, "0x%08llx\n")
DEBUGFS_RW_VARIANTS(atomic_t, debugfs_atomic_t_get, debugfs_atomic_t_set, "%lld\n")
DEBUGFS_SIMPLE_FOPS(fops_x64, debugfs_u64_get, debugfs_u64_set, "0x%016llx\n")
DEBUGFS_SIMPLE_FOPS(fops_size_t, debugfs_size_t_get, debugfs_size_t_set, "%llu\n")

struct dentry *debugfs_create_u8(const char *name, umode_t mode, struct dentry *parent, u8 *value)
{
    return debugfs_create_file(name, mode, parent, value, fops_u8_for(mode));
}
struct dentry *debugfs_create_u16(const char *name, umode_t mode, struct dentry *parent, u16 *value)
{
    return debugfs_create_file(name, mode, parent, value, fops_u16_for(mode));
}
struct dentry *debugfs_create_u32(const char *name, umode_t mode, struct dentry *parent, u32 *value)
{
    return debugfs_create_file(name, mode, parent, value, fops_u32_for(mode));
}
struct dentry *debugfs_create_u64(const char *name, umode_t mode, struct dentry *parent, u64 *value)
{
    return debugfs_create_file(name, mode, parent, value, fops_u64_for(mode));
}
struct dentry *debugfs_create_x8(const char *name, umode_t mode, struct dentry *parent, u8 *value)
{
    return debugfs_create_file(name, mode, parent, value, fops_x8_for(mode));
}
struct dentry *debugfs_create_x16(const char *name, umode_t mode, struct dentry *parent, u16 *value)
{
    return debugfs_create_file(name, mode, parent, value, fops_x16_for(mode));
}
struct dentry *debugfs_create_x32(const char *name, umode_t mode, struct dentry *parent, u32 *value)
{
    return debugfs_create_file(name, mode, parent, value, fops_x32_for(mode));
}
struct dentry *debugfs_create_x64(const char *name, umode_t mode, struct dentry *parent, u64 *value)
{
    return debugfs_create_file(name, mode, parent, value, &fops_x64);
}
struct dentry *debugfs_create_size_t(const char *name, umode_t mode, struct dentry *parent, size_t *value)
{
    return debugfs_create_file(name, mode, parent, value, &fops_size_t);
}
struct dentry *debugfs_create_atomic_t(const char *name, umode_t mode, struct dentry *parent, atomic_t *value)
{
    return debugfs_create_file(name, mode, parent, value, fops_atomic_t_for(mode));
}

static ssize_t read_file_bool(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    u32 *val = static_cast<u32 *>(file->private_data);
    char buf[3] = {*val ? 'Y' : 'N', '\n', 0};
    return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

static ssize_t write_file_bool(struct file *file, const char *user_buf, size_t count, loff_t *ppos)
{
    char buf[32];
    size_t buf_size = min(count, sizeof(buf) - 1);
    u32 *val = static_cast<u32 *>(file->private_data);
    if (copy_from_user(buf, user_buf, buf_size))
        return -EFAULT;
    buf[buf_size] = '\0';
    if (buf[0] == 'y' || buf[0] == 'Y' || buf[0] == '1')
        *val = 1;
    else if (buf[0] == 'n' || buf[0] == 'N' || buf[0] == '0')
        *val = 0;
    return count;
}

static const struct file_operations fops_bool = {
    .llseek = default_llseek,
    .read = read_file_bool,
    .write = write_file_bool,
    .open = simple_open,
};

struct dentry *debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent, u32 *value)
{
    return debugfs_create_file(name, mode, parent, value, &fops_bool);
}

static ssize_t read_file_blob(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    auto *blob = static_cast<struct debugfs_blob_wrapper *>(file->private_data);
    return simple_read_from_buffer(user_buf, count, ppos, blob->data, blob->size);
}

static const struct file_operations fops_blob = {
    .llseek = default_llseek,
    .read = read_file_blob,
    .open = simple_open,
};

struct dentry *debugfs_create_blob(const char *name, umode_t mode, struct dentry *parent,
                                   struct debugfs_blob_wrapper *blob)
{
    return debugfs_create_file(name, mode, parent, blob, &fops_blob);
}

struct array_data {
    u32 *array;
    u32 elements;
};

static int u32_array_open(struct inode *inode, struct file *file)
{
    auto *data = static_cast<struct array_data *>(inode->i_private);
    size_t size = data->elements * 11 + 1;
    char *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    size_t len = 0;
    buf[0] = 0;
    for (u32 i = 0; i < data->elements; i++)
        len += scnprintf(buf + len, size - len, "%u%c", data->array[i], i + 1 == data->elements ? '\n' : ' ');
    file->private_data = buf;
    return nonseekable_open(inode, file);
}

static ssize_t u32_array_read(struct file *file, char *buf, size_t len, loff_t *ppos)
{
    const char *text = static_cast<const char *>(file->private_data);
    return simple_read_from_buffer(buf, len, ppos, text, strlen(text));
}

static int u32_array_release(struct inode *inode, struct file *file)
{
    kfree(file->private_data);
    return 0;
}

static const struct file_operations u32_array_fops = {
    .llseek = no_llseek,
    .read = u32_array_read,
    .open = u32_array_open,
    .release = u32_array_release,
};

struct dentry *debugfs_create_u32_array(const char *name, umode_t mode, struct dentry *parent, u32 *array,
                                        u32 elements)
{
    auto *data = static_cast<struct array_data *>(kmalloc(sizeof(struct array_data), GFP_KERNEL));
    if (!data)
        return nullptr;
    data->array = array;
    data->elements = elements;
    return debugfs_create_file(name, mode, parent, data, &u32_array_fops);
}

}  // extern "C"
