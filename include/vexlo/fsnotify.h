/* File-system notification hooks: the events the file layer reports to
 * watchers. */
#pragma once

#include <vexlo/compiler.h>

struct dentry;
struct file;

__BEGIN_C
void fsnotify_open(struct file *file);
void fsnotify_modify(struct file *file);
void fsnotify_xattr(struct dentry *dentry);
__END_C
