// File-system services used by start-up and process 1. Stand-ins: no file
// systems exist yet, so every path is missing.
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/mm.h>

struct dentry;

extern "C" {

// The dentry and inode hash tables are made so that their start-up lines
// and memory exist; the caches themselves come with the file-system core.
void vfs_caches_init_early(void)
{
    alloc_large_system_hash("Dentry cache", 4, 0, 13, HASH_EARLY, nullptr, nullptr, 0, 0);
    alloc_large_system_hash("Inode-cache", 4, 0, 14, HASH_EARLY, nullptr, nullptr, 0, 0);
}
void vfs_caches_init(unsigned long mempages) {}
void buffer_init(void) {}
void proc_root_init(void) {}
void nsfs_init(void) {}
void flush_delayed_fput(void) {}
long sys_open(const char *filename, int flags, int mode) { return -ENOENT; }
long sys_dup(unsigned int fildes) { return -EBADF; }
long sys_access(const char *filename, int mode) { return -ENOENT; }
int kernel_execve(const char *filename, const char *const argv[], const char *const envp[])
{
    return -ENOENT;
}
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent) { return nullptr; }

}  // extern "C"
