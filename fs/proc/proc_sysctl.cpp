/* /proc/sys: the directory tree of registered tunable tables, its inodes,
 * and reads and writes routed to each tunable's handler. */
#include <vexlo/completion.h>
#include <vexlo/cred.h>
#include <vexlo/dcache.h>
#include <vexlo/errno.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/sysctl.h>
#include <vexlo/time.h>
#include "internal.h"

extern "C" {

struct ctl_table sysctl_mount_point[] = {{}};

// Guards every directory's lists and every header's used, count, nreg and
// unregistering.
static DEFINE_SPINLOCK(sysctl_lock);

static struct ctl_dir *sysctl_root_dir;

static struct ctl_dir *new_dir(const char *name, size_t len)
{
    auto *d = static_cast<struct ctl_dir *>(kzalloc(sizeof(struct ctl_dir) + len + 1, GFP_KERNEL));
    if (!d)
        return nullptr;
    memcpy(d->name, name, len);
    d->entry[0].procname = d->name;
    d->entry[0].mode = S_IFDIR | S_IRUGO | S_IXUGO;
    d->header.table = d->entry;
    d->header.count = 1;
    INIT_LIST_HEAD(&d->subdirs);
    INIT_LIST_HEAD(&d->sibling);
    INIT_LIST_HEAD(&d->files);
    INIT_LIST_HEAD(&d->header.subheaders);
    INIT_LIST_HEAD(&d->header.dir_link);
    d->inode_no = get_next_ino();
    return d;
}

/* Caller holds sysctl_lock. */
static struct ctl_dir *find_subdir(struct ctl_dir *dir, const char *name, size_t len)
{
    struct ctl_dir *d;
    list_for_each_entry(d, &dir->subdirs, sibling)
        if (strlen(d->name) == len && !memcmp(d->name, name, len))
            return d;
    return nullptr;
}

static bool is_file_entry(const struct ctl_table *t) { return !t->child; }

static struct ctl_table *find_file(struct ctl_dir *dir, const char *name, size_t len,
                                   struct ctl_table_header **phead)
{
    struct ctl_table_header *h;
    list_for_each_entry(h, &dir->files, dir_link) {
        if (h->unregistering)
            continue;
        for (struct ctl_table *t = h->table; t->procname; t++)
            if (is_file_entry(t) && strlen(t->procname) == len && !memcmp(t->procname, name, len)) {
                *phead = h;
                return t;
            }
    }
    return nullptr;
}

/* Caller holds sysctl_lock; a directory whose last registration went is
 * unlinked from its parent, which may go in turn. */
static void drop_dir_reg(struct ctl_dir *dir)
{
    while (dir && dir != sysctl_root_dir) {
        struct ctl_dir *parent = dir->parent;
        if (--dir->header.nreg == 0) {
            list_del_init(&dir->sibling);
            dir->header.unregistering = reinterpret_cast<struct completion *>(-1);
            if (--dir->header.count == 0)
                kfree(dir);
        }
        dir = parent;
    }
}

/* Finds or makes each directory of a slash-separated path below dir; each
 * directory reached gets one more registration. */
static struct ctl_dir *get_dir_path(struct ctl_dir *dir, const char *path)
{
    spin_lock(&sysctl_lock);
    const char *p = path;
    while (*p) {
        while (*p == '/')
            p++;
        if (!*p)
            break;
        const char *e = strchrnul(p, '/');
        size_t len = static_cast<size_t>(e - p);
        struct ctl_dir *sub = find_subdir(dir, p, len);
        if (!sub) {
            spin_unlock(&sysctl_lock);
            struct ctl_dir *made = new_dir(p, len);
            spin_lock(&sysctl_lock);
            if (!made) {
                spin_unlock(&sysctl_lock);
                return nullptr;
            }
            sub = find_subdir(dir, p, len);
            if (sub) {
                kfree(made);
            } else {
                sub = made;
                sub->parent = dir;
                list_add_tail(&sub->sibling, &dir->subdirs);
                sub->header.parent = dir;
            }
        }
        if (sub->empty) {
            pr_err("sysctl could not get directory: %s %.*s %d\n", path, static_cast<int>(len), p, -EROFS);
            spin_unlock(&sysctl_lock);
            return nullptr;
        }
        dir = sub;
        p = e;
    }
    // The new registration keeps every directory above it in the tree.
    for (struct ctl_dir *d = dir; d && d != sysctl_root_dir; d = d->parent)
        d->header.nreg++;
    spin_unlock(&sysctl_lock);
    return dir;
}

static struct ctl_table_header *register_files(struct ctl_dir *dir, struct ctl_table *table)
{
    if (table == sysctl_mount_point) {
        spin_lock(&sysctl_lock);
        dir->empty = true;
        spin_unlock(&sysctl_lock);
    }
    struct ctl_table_header *head =
        static_cast<struct ctl_table_header *>(kzalloc(sizeof(struct ctl_table_header), GFP_KERNEL));
    if (!head)
        return nullptr;
    head->table = table;
    head->table_arg = table;
    head->count = 1;
    head->nreg = 1;
    head->parent = dir;
    INIT_LIST_HEAD(&head->subheaders);
    INIT_LIST_HEAD(&head->sub_link);
    spin_lock(&sysctl_lock);
    for (struct ctl_table *t = table; t->procname; t++) {
        struct ctl_table_header *other;
        if (is_file_entry(t) &&
            (find_file(dir, t->procname, strlen(t->procname), &other) ||
             find_subdir(dir, t->procname, strlen(t->procname)))) {
            pr_err("sysctl duplicate entry: %s/%s\n", dir->name, t->procname);
            spin_unlock(&sysctl_lock);
            kfree(head);
            return nullptr;
        }
    }
    list_add_tail(&head->dir_link, &dir->files);
    spin_unlock(&sysctl_lock);
    return head;
}

static void unregister_one(struct ctl_table_header *head)
{
    struct completion wait;
    spin_lock(&sysctl_lock);
    init_completion(&wait);
    head->unregistering = &wait;
    if (head->used) {
        spin_unlock(&sysctl_lock);
        wait_for_completion(&wait);
        spin_lock(&sysctl_lock);
    }
    list_del_init(&head->dir_link);
    struct ctl_dir *dir = head->parent;
    head->unregistering = reinterpret_cast<struct completion *>(-1);
    drop_dir_reg(dir);
    if (--head->count == 0)
        kfree(head);
    spin_unlock(&sysctl_lock);
}

/* A table that nests sub-tables under directory entries: one header per
 * level, hung below the first. */
static struct ctl_table_header *register_nested(struct ctl_dir *root, const char *path,
                                                struct ctl_table *table,
                                                struct ctl_table_header *top)
{
    struct ctl_dir *dir = get_dir_path(root, path);
    if (!dir)
        return nullptr;
    struct ctl_table_header *head = register_files(dir, table);
    if (!head) {
        spin_lock(&sysctl_lock);
        drop_dir_reg(dir);
        spin_unlock(&sysctl_lock);
        return nullptr;
    }
    if (!top)
        top = head;
    else
        list_add_tail(&head->sub_link, &top->subheaders);
    for (struct ctl_table *t = table; t->procname; t++) {
        if (!t->child)
            continue;
        if (!register_nested(dir, t->procname, t->child, top)) {
            if (top == head)
                unregister_sysctl_table(head);
            return nullptr;
        }
    }
    return head;
}

struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table)
{
    return register_nested(sysctl_root_dir, path, table, nullptr);
}

struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table)
{
    char buf[256] = "";
    for (; path && path->procname; path++) {
        strlcat(buf, path->procname, sizeof(buf));
        strlcat(buf, "/", sizeof(buf));
    }
    return register_sysctl(buf, table);
}

struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
    static const struct ctl_path null_path[] = {{}};
    return register_sysctl_paths(null_path, table);
}

void unregister_sysctl_table(struct ctl_table_header *header)
{
    if (!header)
        return;
    while (!list_empty(&header->subheaders)) {
        struct ctl_table_header *sub =
            list_first_entry(&header->subheaders, struct ctl_table_header, sub_link);
        list_del_init(&sub->sub_link);
        unregister_one(sub);
    }
    unregister_one(header);
}

void proc_sys_poll_notify(struct ctl_table_poll *poll)
{
    if (!poll)
        return;
    atomic_inc(&poll->event);
    wake_up_interruptible(&poll->wait);
}

void sysctl_head_put(struct ctl_table_header *head)
{
    spin_lock(&sysctl_lock);
    if (--head->count == 0) {
        spin_unlock(&sysctl_lock);
        kfree(head);
        return;
    }
    spin_unlock(&sysctl_lock);
}

/* Enters a call on the header unless it is being unregistered. */
static struct ctl_table_header *sysctl_head_grab(struct ctl_table_header *head)
{
    spin_lock(&sysctl_lock);
    if (head->unregistering) {
        spin_unlock(&sysctl_lock);
        return static_cast<struct ctl_table_header *>(ERR_PTR(-ENOENT));
    }
    head->used++;
    spin_unlock(&sysctl_lock);
    return head;
}

static void sysctl_head_finish(struct ctl_table_header *head)
{
    spin_lock(&sysctl_lock);
    if (--head->used == 0 && head->unregistering &&
        head->unregistering != reinterpret_cast<struct completion *>(-1))
        complete(head->unregistering);
    spin_unlock(&sysctl_lock);
}

extern const struct inode_operations proc_sys_inode_operations;
extern const struct file_operations proc_sys_file_operations;
extern const struct inode_operations proc_sys_dir_operations;
extern const struct file_operations proc_sys_dir_file_operations;

/* The header reference taken by the caller passes to the inode. */
static struct inode *proc_sys_make_inode(struct super_block *sb, struct ctl_table_header *head,
                                         struct ctl_table *table, struct ctl_dir *dir)
{
    struct inode *inode = new_inode(sb);
    if (!inode) {
        sysctl_head_put(head);
        return nullptr;
    }
    inode->i_ino = table ? get_next_ino() : dir->inode_no;
    struct proc_inode *ei = PROC_I(inode);
    ei->sysctl_head = head;
    ei->sysctl_entry = table;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
    if (table) {
        inode->i_mode = S_IFREG | (table->mode & 0777);
        inode->i_op = &proc_sys_inode_operations;
        inode->i_fop = &proc_sys_file_operations;
    } else {
        inode->i_private = dir;
        inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
        set_nlink(inode, 0);
        if (dir->empty) {
            make_empty_dir_inode(inode);
        } else {
            inode->i_op = &proc_sys_dir_operations;
            inode->i_fop = &proc_sys_dir_file_operations;
        }
    }
    return inode;
}

static struct ctl_dir *inode_dir(struct inode *inode)
{
    struct ctl_dir *d = static_cast<struct ctl_dir *>(inode->i_private);
    return d ? d : sysctl_root_dir;
}

static int proc_sys_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (!dentry->d_inode)
        return 0;
    struct ctl_table_header *h = PROC_I(dentry->d_inode)->sysctl_head;
    return !h || !h->unregistering;
}

static int proc_sys_delete(const struct dentry *dentry)
{
    struct ctl_table_header *h = dentry->d_inode ? PROC_I(dentry->d_inode)->sysctl_head : nullptr;
    return h && h->unregistering;
}

static const struct dentry_operations proc_sys_dentry_operations = {
    .revalidate = proc_sys_revalidate,
    .delete_dentry = proc_sys_delete,
};

static struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    struct ctl_dir *d = inode_dir(dir);
    const char *name = reinterpret_cast<const char *>(dentry->d_name.name);
    size_t len = dentry->d_name.len;
    struct ctl_table_header *head = nullptr;
    struct ctl_table *t = nullptr;
    spin_lock(&sysctl_lock);
    struct ctl_dir *sub = find_subdir(d, name, len);
    if (sub) {
        head = &sub->header;
        head->count++;
    } else {
        t = find_file(d, name, len, &head);
        if (t)
            head->count++;
    }
    spin_unlock(&sysctl_lock);
    if (!head)
        return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
    struct inode *inode = proc_sys_make_inode(dir->i_sb, head, t, sub);
    if (!inode)
        return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
    d_set_d_op(dentry, &proc_sys_dentry_operations);
    d_add(dentry, inode);
    return nullptr;
}

/* Access to a tunable follows its mode: the owner bits for the
 * superuser, the other bits for everyone else. */
static int test_perm(int mode, int op)
{
    if (current_cred()->euid == 0)
        mode >>= 6;
    if ((op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
        return 0;
    return -EACCES;
}

static int proc_sys_permission(struct inode *inode, int mask)
{
    struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    if ((mask & MAY_EXEC) && S_ISREG(inode->i_mode))
        return -EACCES;
    if (!table)
        return (mask & MAY_WRITE) ? -EACCES : 0;
    struct ctl_table_header *head = sysctl_head_grab(PROC_I(inode)->sysctl_head);
    if (IS_ERR(head))
        return PTR_ERR(head);
    int error = test_perm(table->mode, mask);
    sysctl_head_finish(head);
    return error;
}

static int proc_sys_setattr(struct dentry *dentry, struct iattr *attr)
{
    if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
        return -EPERM;
    int error = inode_change_ok(dentry->d_inode, attr);
    if (error)
        return error;
    setattr_copy(dentry->d_inode, attr);
    mark_inode_dirty(dentry->d_inode);
    return 0;
}

static int proc_sys_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = dentry->d_inode;
    struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    generic_fillattr(inode, stat);
    if (table)
        stat->mode = (stat->mode & S_IFMT) | (table->mode & 0777);
    return 0;
}

static ssize_t proc_sys_call_handler(struct file *filp, char *buf, size_t count, loff_t *ppos,
                                     int write)
{
    struct inode *inode = file_inode(filp);
    struct ctl_table_header *head = sysctl_head_grab(PROC_I(inode)->sysctl_head);
    struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    if (IS_ERR(head))
        return PTR_ERR(head);
    ssize_t error = -EPERM;
    if (test_perm(table->mode, write ? MAY_WRITE : MAY_READ) == 0) {
        error = -EINVAL;
        if (table->proc_handler) {
            size_t res = count;
            error = table->proc_handler(table, write, buf, &res, ppos);
            if (!error)
                error = static_cast<ssize_t>(res);
        }
    }
    sysctl_head_finish(head);
    return error;
}

static ssize_t proc_sys_read(struct file *filp, char *buf, size_t count, loff_t *ppos)
{
    return proc_sys_call_handler(filp, buf, count, ppos, 0);
}

static ssize_t proc_sys_write(struct file *filp, const char *buf, size_t count, loff_t *ppos)
{
    return proc_sys_call_handler(filp, const_cast<char *>(buf), count, ppos, 1);
}

static int proc_sys_open(struct inode *inode, struct file *filp)
{
    struct ctl_table *table = PROC_I(inode)->sysctl_entry;
    if (table->poll)
        filp->private_data = reinterpret_cast<void *>(
            static_cast<unsigned long>(atomic_read(&table->poll->event)));
    return 0;
}

const struct file_operations proc_sys_file_operations = {
    .llseek = default_llseek,
    .read = proc_sys_read,
    .write = proc_sys_write,
    .open = proc_sys_open,
};

const struct inode_operations proc_sys_inode_operations = {
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

/* Subdirectories first, then the files of each table in registration
 * order. */
static int proc_sys_readdir(struct file *file, struct dir_context *ctx)
{
    struct ctl_dir *dir = inode_dir(file_inode(file));
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        struct dentry *parent = file->f_path.dentry->d_parent;
        if (!dir_emit(ctx, "..", 2, parent->d_inode->i_ino, DT_DIR))
            return 0;
        ctx->pos = 2;
    }
    char name[64];
    for (;;) {
        loff_t skip = ctx->pos - 2;
        unsigned type = DT_UNKNOWN;
        u64 ino = 0;
        bool found = false;
        spin_lock(&sysctl_lock);
        struct ctl_dir *d;
        list_for_each_entry(d, &dir->subdirs, sibling) {
            if (skip-- == 0) {
                strlcpy(name, d->name, sizeof(name));
                type = DT_DIR;
                ino = d->inode_no;
                found = true;
                break;
            }
        }
        if (!found) {
            struct ctl_table_header *h;
            list_for_each_entry(h, &dir->files, dir_link) {
                if (h->unregistering)
                    continue;
                for (struct ctl_table *t = h->table; t->procname && !found; t++) {
                    if (is_file_entry(t) && skip-- == 0) {
                        strlcpy(name, t->procname, sizeof(name));
                        type = DT_REG;
                        ino = 1;
                        found = true;
                    }
                }
                if (found)
                    break;
            }
        }
        spin_unlock(&sysctl_lock);
        if (!found)
            return 0;
        if (!dir_emit(ctx, name, static_cast<int>(strlen(name)), ino, type))
            return 0;
        ctx->pos++;
    }
}

const struct file_operations proc_sys_dir_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_sys_readdir,
};

const struct inode_operations proc_sys_dir_operations = {
    .lookup = proc_sys_lookup,
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

void proc_sys_init(void)
{
    sysctl_root_dir = new_dir("", 0);
    if (!sysctl_root_dir)
        return;
    sysctl_root_dir->header.nreg = 1;
    struct proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
    if (!proc_sys_root)
        return;
    proc_sys_root->inode_ops = &proc_sys_dir_operations;
    proc_sys_root->file_ops = &proc_sys_dir_file_operations;
    proc_sys_root->nlink = 0;
    sysctl_init();
}

}  // extern "C"
