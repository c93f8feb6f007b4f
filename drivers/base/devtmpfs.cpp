// devtmpfs: the kernel-kept file system of device nodes. The file system
// itself needs the VFS core; until it is there no node is made.
#include "base.h"

extern "C" {

int devtmpfs_init(void) { return 0; }
int devtmpfs_create_node(struct device *dev) { return 0; }
int devtmpfs_delete_node(struct device *dev) { return 0; }

}  // extern "C"

extern "C" {
// Mounting devtmpfs on the root's /dev when the kernel mounts the root.
int devtmpfs_mount(const char *mntdir) { return 0; }
}
