/* Regular files: pages are read block by block from the data nodes the
 * index points at; a block without a node is a hole. */
#include "ubifs.h"

#include <vexlo/err.h>
#include <vexlo/mm.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/splice.h>

extern "C" {

/* Reads block `block` of the inode into addr (UBIFS_BLOCK_SIZE bytes):
 * 0, or -ENOENT for a hole (addr zeroed), or an error. */
static int read_block(struct inode *inode, void *addr, unsigned int block, struct ubifs_data_node *dn)
{
    struct ubifs_info *c = static_cast<struct ubifs_info *>(inode->i_sb->s_fs_info);
    union ubifs_key key;
    data_key_init(&key, static_cast<u32>(inode->i_ino), block);
    int err = ubifs_tnc_lookup(c, &key, dn);
    if (err) {
        if (err == -ENOENT)
            memset(addr, 0, UBIFS_BLOCK_SIZE);
        return err;
    }
    int len = static_cast<int>(dn->size);
    if (len <= 0 || len > UBIFS_BLOCK_SIZE)
        goto dump;
    {
        int dlen = static_cast<int>(dn->ch.len) - UBIFS_DATA_NODE_SZ;
        int out_len = UBIFS_BLOCK_SIZE;
        err = ubifs_decompress(c, dn->data, dlen, addr, &out_len, dn->compr_type);
        if (err || out_len != len)
            goto dump;
        /* The rest of a short block reads as zeroes. */
        if (len < UBIFS_BLOCK_SIZE)
            memset(static_cast<u8 *>(addr) + len, 0, UBIFS_BLOCK_SIZE - len);
    }
    return 0;
dump:
    ubifs_err(c, "bad data node (block %u, inode %lu)", block, inode->i_ino);
    ubifs_dump_node(c, dn, UBIFS_MAX_DATA_NODE_SZ);
    return -EINVAL;
}

static int ubifs_readpage(struct file *file, struct page *page)
{
    struct inode *inode = static_cast<struct address_space *>(page->mapping)->host;
    void *addr = kmap(page);
    loff_t i_size = i_size_read(inode);
    unsigned int block = static_cast<unsigned int>(page->index << (PAGE_SHIFT - UBIFS_BLOCK_SHIFT));
    unsigned int beyond = static_cast<unsigned int>((i_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT);
    int err = 0;

    (void)file;
    if (block >= beyond) {
        /* Reading past the end: the page is a hole. */
        memset(addr, 0, PAGE_SIZE);
        goto out;
    }
    {
        auto *dn = static_cast<struct ubifs_data_node *>(kmalloc(UBIFS_MAX_DATA_NODE_SZ, GFP_NOFS));
        if (!dn) {
            err = -ENOMEM;
            goto error;
        }
        for (unsigned int i = 0; i < PAGE_SIZE / UBIFS_BLOCK_SIZE; i++, block++) {
            u8 *p = static_cast<u8 *>(addr) + i * UBIFS_BLOCK_SIZE;
            if (block >= beyond) {
                memset(p, 0, UBIFS_BLOCK_SIZE);
                continue;
            }
            int ret = read_block(inode, p, block, dn);
            if (ret && ret != -ENOENT) {
                err = ret;
                break;
            }
        }
        kfree(dn);
        if (err)
            goto error;
    }
out:
    SetPageUptodate(page);
    ClearPageError(page);
    kunmap(page);
    unlock_page(page);
    return 0;
error:
    SetPageError(page);
    kunmap(page);
    unlock_page(page);
    if (err == -EINVAL || err == -EUCLEAN || err == -EBADMSG)
        err = -EIO;
    return err;
}

const struct address_space_operations ubifs_file_address_operations = {
    .readpage = ubifs_readpage,
};

const struct file_operations ubifs_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .unlocked_ioctl = ubifs_ioctl,
    .mmap = generic_file_readonly_mmap,
    .splice_read = generic_file_splice_read,
};

const struct inode_operations ubifs_file_inode_operations = {
    .getattr = ubifs_getattr,
    .getxattr = ubifs_getxattr,
    .listxattr = ubifs_listxattr,
};

static void *ubifs_follow_link(struct dentry *dentry, struct walk_state *nd)
{
    struct ubifs_inode *ui = ubifs_inode(d_inode(dentry));
    nd_set_link(nd, static_cast<char *>(ui->data));
    return nullptr;
}

const struct inode_operations ubifs_symlink_inode_operations = {
    .follow_link = ubifs_follow_link,
    .readlink = generic_readlink,
    .getattr = ubifs_getattr,
    .getxattr = ubifs_getxattr,
    .listxattr = ubifs_listxattr,
};
}
