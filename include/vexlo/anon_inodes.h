/* Files with no place in any directory (event descriptors and the like):
 * each is its own open file and dentry on one shared inode. */
#pragma once

#include <vexlo/compiler.h>

struct file;
struct file_operations;

__BEGIN_C
struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags);
int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags);
__END_C
