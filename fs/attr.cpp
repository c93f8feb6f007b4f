// Attribute changes: the checks, copying into the inode, and notify_change.
#include <vexlo/filelock.h>
#include <vexlo/fsnotify.h>
#include <vexlo/fs.h>
#include <vexlo/pagemap.h>
#include "internal.h"

extern "C" {

int inode_newsize_ok(const struct inode *inode, loff_t offset)
{
    if (inode->i_size < offset) {
        if (offset > inode->i_sb->s_maxbytes)
            return -EFBIG;
    } else if (IS_SWAPFILE(inode)) {
        return -ETXTBSY;
    }
    return 0;
}

int inode_change_ok(const struct inode *inode, struct iattr *attr)
{
    unsigned int ia_valid = attr->ia_valid;
    if (ia_valid & ATTR_SIZE) {
        int error = inode_newsize_ok(inode, attr->ia_size);
        if (error)
            return error;
    }
    if (ia_valid & ATTR_FORCE)
        return 0;
    kuid_t fsuid = current_fsuid();
    if ((ia_valid & ATTR_UID) && (fsuid != inode->i_uid || attr->ia_uid != inode->i_uid) && !capable(CAP_CHOWN))
        return -EPERM;
    if ((ia_valid & ATTR_GID) && (fsuid != inode->i_uid || (!in_group_p(attr->ia_gid) && attr->ia_gid != inode->i_gid)) &&
        !capable(CAP_CHOWN))
        return -EPERM;
    if (ia_valid & ATTR_MODE) {
        if (fsuid != inode->i_uid && !capable(CAP_FOWNER))
            return -EPERM;
        // A caller outside the resulting group cannot set set-group-ID.
        if (!in_group_p((ia_valid & ATTR_GID) ? attr->ia_gid : inode->i_gid) && !capable(CAP_FSETID))
            attr->ia_mode &= ~S_ISGID;
    }
    if ((ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) && fsuid != inode->i_uid &&
        !capable(CAP_FOWNER))
        return -EPERM;
    return 0;
}

void setattr_copy(struct inode *inode, const struct iattr *attr)
{
    unsigned int ia_valid = attr->ia_valid;
    if (ia_valid & ATTR_UID)
        inode->i_uid = attr->ia_uid;
    if (ia_valid & ATTR_GID)
        inode->i_gid = attr->ia_gid;
    if (ia_valid & ATTR_ATIME)
        inode->i_atime = timespec_trunc(attr->ia_atime, inode->i_sb->s_time_gran);
    if (ia_valid & ATTR_MTIME)
        inode->i_mtime = timespec_trunc(attr->ia_mtime, inode->i_sb->s_time_gran);
    if (ia_valid & ATTR_CTIME)
        inode->i_ctime = timespec_trunc(attr->ia_ctime, inode->i_sb->s_time_gran);
    if (ia_valid & ATTR_MODE) {
        umode_t mode = attr->ia_mode;
        if (!in_group_p(inode->i_gid) && !capable(CAP_FSETID))
            mode &= ~S_ISGID;
        inode->i_mode = mode;
    }
}

int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode)
{
    struct inode *inode = dentry->d_inode;
    umode_t mode = inode->i_mode;
    unsigned int ia_valid = attr->ia_valid;
    if ((ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) &&
        (IS_IMMUTABLE(inode) || IS_APPEND(inode)))
        return -EPERM;
    struct timespec now = current_fs_time(inode->i_sb);
    attr->ia_ctime = now;
    if (!(ia_valid & ATTR_ATIME_SET))
        attr->ia_atime = now;
    if (!(ia_valid & ATTR_MTIME_SET))
        attr->ia_mtime = now;
    if (ia_valid & ATTR_KILL_PRIV)
        attr->ia_valid &= ~ATTR_KILL_PRIV;
    if ((ia_valid & ATTR_KILL_SUID) && (mode & S_ISUID)) {
        attr->ia_valid |= ATTR_MODE;
        attr->ia_mode = mode & ~S_ISUID;
    }
    if ((ia_valid & ATTR_KILL_SGID) && (mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
        if (!(attr->ia_valid & ATTR_MODE)) {
            attr->ia_valid |= ATTR_MODE;
            attr->ia_mode = inode->i_mode;
        }
        attr->ia_mode &= ~S_ISGID;
    }
    if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
        return 0;
    attr->ia_valid |= ATTR_CTIME;
    int error = try_break_deleg(inode, delegated_inode);
    if (error)
        return error;
    if (inode->i_op->setattr) {
        error = inode->i_op->setattr(dentry, attr);
    } else {
        error = inode_change_ok(inode, attr);
        if (!error) {
            if (attr->ia_valid & ATTR_SIZE && attr->ia_size != i_size_read(inode))
                truncate_setsize(inode, attr->ia_size);
            setattr_copy(inode, attr);
            mark_inode_dirty(inode);
        }
    }
    if (!error)
        fsnotify_change(dentry, attr->ia_valid);
    return error;
}

/* Symbolic links whose text is kept in the first page of the link. */
int __page_symlink(struct inode *inode, const char *symname, int len, int nofs)
{
    struct address_space *mapping = inode->i_mapping;
    struct page *page;
    void *fsdata = nullptr;
    if (len > PAGE_SIZE)
        return -ENAMETOOLONG;
    int err = mapping->a_ops->write_begin(nullptr, mapping, 0, len - 1, AOP_FLAG_UNINTERRUPTIBLE, &page, &fsdata);
    if (err)
        return err;
    memcpy(page_address(page), symname, len - 1);
    err = mapping->a_ops->write_end(nullptr, mapping, 0, len - 1, len - 1, page, fsdata);
    if (err < 0)
        return err;
    if (err < len - 1)
        return -ENOSPC;
    mark_inode_dirty(inode);
    return 0;
}

int page_symlink(struct inode *inode, const char *symname, int len)
{
    return __page_symlink(inode, symname, len, 0);
}

void *page_follow_link_light(struct dentry *dentry, struct walk_state *nd)
{
    struct address_space *mapping = dentry->d_inode->i_mapping;
    struct page *page = read_mapping_page(mapping, 0, nullptr);
    if (IS_ERR(page)) {
        nd_set_link(nd, static_cast<char *>(ERR_CAST(page)));
        return nullptr;
    }
    char *kaddr = static_cast<char *>(kmap(page));
    kaddr[min_t(loff_t, (u32)i_size_read(dentry->d_inode), PAGE_SIZE - 1)] = 0;
    nd_set_link(nd, kaddr);
    return page;
}

void page_put_link(struct dentry *dentry, struct walk_state *nd, void *cookie)
{
    struct page *page = static_cast<struct page *>(cookie);
    if (page) {
        kunmap(page);
        put_page(page);
    }
}

int page_readlink(struct dentry *dentry, char *buffer, int buflen)
{
    struct page *page = read_mapping_page(dentry->d_inode->i_mapping, 0, nullptr);
    if (IS_ERR(page))
        return PTR_ERR(page);
    char *kaddr = static_cast<char *>(kmap(page));
    kaddr[min_t(loff_t, (u32)i_size_read(dentry->d_inode), PAGE_SIZE - 1)] = 0;
    int res = readlink_copy(buffer, buflen, kaddr);
    kunmap(page);
    put_page(page);
    return res;
}

const struct inode_operations page_symlink_inode_operations = {
    .follow_link = page_follow_link_light,
    .readlink = page_readlink,
    .put_link = page_put_link,
};

}  // extern "C"
