/* Security hooks of inode creation while no security module is built. */
#include <vexlo/security.h>

extern "C" {

/* No module labels new inodes: there are no initial attributes to store. */
int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
                                 initxattrs initxattrs, void *fs_data)
{
    (void)inode;
    (void)dir;
    (void)qstr;
    (void)initxattrs;
    (void)fs_data;
    return 0;
}
}
