/* File handles: an inode encoded as words a later lookup can resolve. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct inode;
struct dentry;
struct super_block;

#define FILEID_ROOT 0
#define FILEID_INO32_GEN 1
#define FILEID_INO32_GEN_PARENT 2
#define FILEID_INVALID 0xff

/* The words of a file handle in the plain form. */
struct fid {
    union {
        struct {
            u32 ino;
            u32 gen;
            u32 parent_ino;
            u32 parent_gen;
        } i32;
        u32 raw[6];
    };
};

/* How a file system turns its inodes into file handles and back. */
struct export_operations {
    int (*encode_fh)(struct inode *inode, u32 *fh, int *max_len, struct inode *parent);
    struct dentry *(*fh_to_dentry)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
    struct dentry *(*fh_to_parent)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
    struct dentry *(*get_parent)(struct dentry *child);
};

__BEGIN_C
int exportfs_encode_inode_fh(struct inode *inode, u32 *fid, int *max_len, struct inode *parent);
__END_C
