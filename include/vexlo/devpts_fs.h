/* devpts: the slave nodes of pseudo-terminals and their pair numbers. */
#pragma once

#include <vexlo/kdev_t.h>
#include <vexlo/types.h>

struct inode;

__BEGIN_C
int devpts_new_index(struct inode *ptmx_inode);
void devpts_kill_index(struct inode *ptmx_inode, int idx);
void devpts_add_ref(struct inode *ptmx_inode);
void devpts_del_ref(struct inode *ptmx_inode);
struct inode *devpts_pty_new(struct inode *ptmx_inode, dev_t device, int index, void *priv);
void *devpts_get_priv(struct inode *pts_inode);
void devpts_pty_kill(struct inode *inode);
__END_C
