// The configuration the image was built from, compressed, served as
// /proc/config.gz. The array is marked at both ends so that it can also be
// found in the image file.
#include <asm/uaccess.h>
#include <vexlo/errno.h>
#include <vexlo/kernel.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/module.h>
#include <vexlo/proc_fs.h>
#include <uapi/asm/stat.h>

extern "C" {
extern const unsigned char kernel_config_data[];
extern const unsigned int kernel_config_data_size;
}

namespace {

constexpr size_t MAGIC_SIZE = 8;  // "IKCFG_ST" and "IKCFG_ED"

// The gzip stream: the array less its two markers and the final NUL.
size_t config_gz_size() { return kernel_config_data_size - 2 * MAGIC_SIZE - 1; }

ssize_t ikconfig_read_current(struct file *file, char *buf, size_t len, loff_t *offset)
{
    loff_t pos = *offset;
    size_t avail = config_gz_size();
    if (pos < 0)
        return -EINVAL;
    if (static_cast<u64>(pos) >= avail || !len)
        return 0;
    size_t n = min(len, avail - static_cast<size_t>(pos));
    if (copy_to_user(buf, kernel_config_data + MAGIC_SIZE + pos, n))
        return -EFAULT;
    *offset = pos + static_cast<loff_t>(n);
    return static_cast<ssize_t>(n);
}

const struct file_operations ikconfig_file_ops = {
    .read = ikconfig_read_current,
    .llseek = default_llseek,
};

}  // namespace

extern "C" {

int ikconfig_init(void)
{
    struct proc_dir_entry *entry = proc_create("config.gz", S_IFREG | 0444, nullptr, &ikconfig_file_ops);
    if (!entry)
        return -ENOMEM;
    proc_set_size(entry, static_cast<loff_t>(config_gz_size()));
    return 0;
}

void ikconfig_cleanup(void) { remove_proc_entry("config.gz", nullptr); }

}  // extern "C"

module_init(ikconfig_init);
module_exit(ikconfig_cleanup);
