// Notification hooks with no notification core behind them yet: nobody can
// watch a file, so there is no one to tell.
#include <vexlo/fsnotify.h>

extern "C" {

__weak void fsnotify_open(struct file *file) {}
__weak void fsnotify_modify(struct file *file) {}
__weak void fsnotify_xattr(struct dentry *dentry) {}

}  // extern "C"
