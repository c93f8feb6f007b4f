/* Sequence files of a network namespace's /proc entries: each finds its
 * namespace as the data of its parent entry. */
#pragma once

#include <vexlo/compiler.h>

struct inode;
struct file;
struct seq_file;
struct seq_operations;
struct net;

/* The start of the private record of a per-namespace sequence file. */
struct seq_net_private {
    struct net *net;
};

__BEGIN_C
int seq_open_net(struct inode *inode, struct file *file, const struct seq_operations *ops, int size);
int single_open_net(struct inode *inode, struct file *file, int (*show)(struct seq_file *, void *));
int seq_release_net(struct inode *inode, struct file *file);
int single_release_net(struct inode *inode, struct file *file);
__END_C

/* The namespace of the reader that opened the file. */
#define seq_file_net(seq) (static_cast<struct seq_net_private *>((seq)->private_)->net)
