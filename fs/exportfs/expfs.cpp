// File handles: the file system's own form when it gives one, else the
// plain inode-number form: inode number and generation, followed by the
// parent's when one is asked for.
#include <vexlo/exportfs.h>
#include <vexlo/fs.h>

extern "C" {

int exportfs_encode_inode_fh(struct inode *inode, u32 *fid, int *max_len, struct inode *parent)
{
    const struct export_operations *nop = inode->i_sb->s_export_op;
    if (nop && nop->encode_fh)
        return nop->encode_fh(inode, fid, max_len, parent);
    int need = parent ? 4 : 2;
    if (*max_len < need) {
        *max_len = need;
        return FILEID_INVALID;
    }
    fid[0] = (u32)inode->i_ino;
    fid[1] = inode->i_generation;
    if (parent) {
        fid[2] = (u32)parent->i_ino;
        fid[3] = parent->i_generation;
    }
    *max_len = need;
    return parent ? FILEID_INO32_GEN_PARENT : FILEID_INO32_GEN;
}

} // extern "C"
