/* The registered part of /proc: entry records kept in per-directory trees
 * sorted by name, their inode numbers, registration, removal, lookup and
 * listing. */
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/idr.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/dcache.h>
#include "internal.h"

extern "C" {

// Guards every entry's children tree and parent pointer; never held across
// a sleep, an allocation or a call into a file system.
static DEFINE_SPINLOCK(proc_subdir_lock);

static DEFINE_IDA(proc_inum_ida);
static DEFINE_SPINLOCK(proc_inum_lock);

#define PROC_DYNAMIC_FIRST 0xF0000000U

/* Shorter names first; equal lengths bytewise. */
static int proc_match(unsigned int len, const char *name, const struct proc_dir_entry *de)
{
    if (len < de->name_len)
        return -1;
    if (len > de->name_len)
        return 1;
    return memcmp(name, de->name, len);
}

static struct proc_dir_entry *pde_subdir_first(struct proc_dir_entry *dir)
{
    struct rb_node *n = rb_first(&dir->children);
    return n ? rb_entry(n, struct proc_dir_entry, sibling_node) : nullptr;
}

static struct proc_dir_entry *pde_subdir_next(struct proc_dir_entry *dir)
{
    struct rb_node *n = rb_next(&dir->sibling_node);
    return n ? rb_entry(n, struct proc_dir_entry, sibling_node) : nullptr;
}

static struct proc_dir_entry *pde_subdir_find(struct proc_dir_entry *dir, const char *name,
                                              unsigned int len)
{
    struct rb_node *node = dir->children.rb_node;
    while (node) {
        struct proc_dir_entry *de = rb_entry(node, struct proc_dir_entry, sibling_node);
        int r = proc_match(len, name, de);
        if (r < 0)
            node = node->rb_left;
        else if (r > 0)
            node = node->rb_right;
        else
            return de;
    }
    return nullptr;
}

static bool pde_subdir_insert(struct proc_dir_entry *dir, struct proc_dir_entry *de)
{
    struct rb_node **link = &dir->children.rb_node, *parent = nullptr;
    while (*link) {
        struct proc_dir_entry *cur = rb_entry(*link, struct proc_dir_entry, sibling_node);
        int r = proc_match(de->name_len, de->name, cur);
        parent = *link;
        if (r < 0)
            link = &(*link)->rb_left;
        else if (r > 0)
            link = &(*link)->rb_right;
        else
            return false;
    }
    rb_link_node(&de->sibling_node, parent, link);
    rb_insert_color(&de->sibling_node, &dir->children);
    return true;
}

/* Caller holds proc_subdir_lock. */
static int __xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
    const char *cp = name;
    struct proc_dir_entry *de = *ret ? *ret : &proc_root;
    const char *next;
    while ((next = strchr(cp, '/')) != nullptr) {
        de = pde_subdir_find(de, cp, static_cast<unsigned>(next - cp));
        if (!de) {
            WARN(1, "name '%s'\n", name);
            return -ENOENT;
        }
        cp = next + 1;
    }
    *residual = cp;
    *ret = de;
    return 0;
}

static int xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
    spin_lock(&proc_subdir_lock);
    int rv = __xlate_proc_name(name, ret, residual);
    spin_unlock(&proc_subdir_lock);
    return rv;
}

int proc_alloc_inum(unsigned int *inum)
{
    int i;
    for (;;) {
        if (!ida_pre_get(&proc_inum_ida, GFP_KERNEL))
            return -ENOMEM;
        unsigned long flags;
        spin_lock_irqsave(&proc_inum_lock, flags);
        int error = ida_get_new_above(&proc_inum_ida, 0, &i);
        spin_unlock_irqrestore(&proc_inum_lock, flags);
        if (error == -EAGAIN)
            continue;
        if (error)
            return error;
        break;
    }
    if (static_cast<unsigned>(i) > UINT_MAX - PROC_DYNAMIC_FIRST) {
        unsigned long flags;
        spin_lock_irqsave(&proc_inum_lock, flags);
        ida_remove(&proc_inum_ida, i);
        spin_unlock_irqrestore(&proc_inum_lock, flags);
        return -ENOSPC;
    }
    *inum = PROC_DYNAMIC_FIRST + static_cast<unsigned>(i);
    return 0;
}

void proc_free_inum(unsigned int inum)
{
    unsigned long flags;
    spin_lock_irqsave(&proc_inum_lock, flags);
    ida_remove(&proc_inum_ida, static_cast<int>(inum - PROC_DYNAMIC_FIRST));
    spin_unlock_irqrestore(&proc_inum_lock, flags);
}

static int proc_notify_change(struct dentry *dentry, struct iattr *iattr)
{
    struct inode *inode = dentry->d_inode;
    struct proc_dir_entry *de = PDE(inode);
    int error = inode_change_ok(inode, iattr);
    if (error)
        return error;
    setattr_copy(inode, iattr);
    mark_inode_dirty(inode);
    de->uid = inode->i_uid;
    de->gid = inode->i_gid;
    de->mode = inode->i_mode;
    return 0;
}

static int proc_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = dentry->d_inode;
    struct proc_dir_entry *de = PDE(inode);
    if (de && de->nlink)
        set_nlink(inode, de->nlink);
    generic_fillattr(inode, stat);
    return 0;
}

static const struct inode_operations proc_file_inode_operations = {
    .setattr = proc_notify_change,
};

struct dentry *proc_lookup_de(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry)
{
    spin_lock(&proc_subdir_lock);
    de = pde_subdir_find(de, reinterpret_cast<const char *>(dentry->d_name.name), dentry->d_name.len);
    if (de) {
        pde_get(de);
        spin_unlock(&proc_subdir_lock);
        struct inode *inode = proc_get_inode(dir->i_sb, de);
        if (!inode)
            return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
        d_set_d_op(dentry, &proc_simple_dentry_operations);
        d_add(dentry, inode);
        return nullptr;
    }
    spin_unlock(&proc_subdir_lock);
    return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
}

struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    return proc_lookup_de(PDE(dir), dir, dentry);
}

/* "." and ".." at positions 0 and 1. */
static bool proc_emit_dots(struct file *file, struct dir_context *ctx)
{
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        struct dentry *d = file->f_path.dentry;
        spin_lock(&d->d_lock);
        u64 ino = d->d_parent->d_inode->i_ino;
        spin_unlock(&d->d_lock);
        if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

int proc_readdir_de(struct proc_dir_entry *de, struct file *file, struct dir_context *ctx)
{
    if (!proc_emit_dots(file, ctx))
        return 0;
    spin_lock(&proc_subdir_lock);
    de = pde_subdir_first(de);
    for (loff_t i = ctx->pos - 2; de && i > 0; i--)
        de = pde_subdir_next(de);
    if (!de) {
        spin_unlock(&proc_subdir_lock);
        return 0;
    }
    do {
        struct proc_dir_entry *next;
        pde_get(de);
        spin_unlock(&proc_subdir_lock);
        if (!dir_emit(ctx, de->name, de->name_len, de->inode_no, de->mode >> 12)) {
            pde_put(de);
            return 0;
        }
        spin_lock(&proc_subdir_lock);
        ctx->pos++;
        next = pde_subdir_next(de);
        pde_put(de);
        de = next;
    } while (de);
    spin_unlock(&proc_subdir_lock);
    return 1;
}

int proc_readdir(struct file *file, struct dir_context *ctx)
{
    return proc_readdir_de(PDE(file_inode(file)), file, ctx);
}

static const struct file_operations proc_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_readdir,
};

static const struct inode_operations proc_dir_inode_operations = {
    .lookup = proc_lookup,
    .setattr = proc_notify_change,
    .getattr = proc_getattr,
};

/* A name that reads as a process number below 4294967280. */
static bool name_is_pid(const char *fn, unsigned len)
{
    if (len == 0 || (fn[0] == '0' && len > 1))
        return false;
    unsigned long long v = 0;
    for (unsigned i = 0; i < len; i++) {
        if (fn[i] < '0' || fn[i] > '9')
            return false;
        if (i + 1 < len && v * 10 + (fn[i] - '0') >= 429496728ULL)
            return false;
        v = v * 10 + (fn[i] - '0');
    }
    return true;
}

static int proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp)
{
    int ret = proc_alloc_inum(&dp->inode_no);
    if (ret)
        return ret;
    spin_lock(&proc_subdir_lock);
    dp->parent = dir;
    if (!pde_subdir_insert(dir, dp)) {
        WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
        spin_unlock(&proc_subdir_lock);
        proc_free_inum(dp->inode_no);
        return -EEXIST;
    }
    spin_unlock(&proc_subdir_lock);
    return 0;
}

static struct proc_dir_entry *__proc_create(struct proc_dir_entry **parent, const char *name,
                                            umode_t mode, unsigned int nlink)
{
    const char *fn;
    if (xlate_proc_name(name, parent, &fn) != 0)
        return nullptr;
    size_t qlen = strlen(fn);
    if (qlen > 255 || qlen == 0) {
        WARN(1, "name len %u\n", static_cast<unsigned>(qlen));
        return nullptr;
    }
    if (*parent == &proc_root && name_is_pid(fn, static_cast<unsigned>(qlen))) {
        WARN(1, "create '/proc/%s' by hand\n", fn);
        return nullptr;
    }
    if (is_empty_pde(*parent)) {
        WARN(1, "attempt to add to permanently empty directory");
        return nullptr;
    }
    auto *ent = static_cast<struct proc_dir_entry *>(
        kzalloc(sizeof(struct proc_dir_entry) + qlen + 1, GFP_KERNEL));
    if (!ent)
        return nullptr;
    memcpy(ent->name, fn, qlen + 1);
    ent->name_len = static_cast<u8>(qlen);
    ent->mode = mode;
    ent->nlink = nlink;
    ent->children = RB_ROOT;
    spin_lock_init(&ent->unload_lock);
    INIT_LIST_HEAD(&ent->openers);
    atomic_set(&ent->ref_count, 1);
    return ent;
}

struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest)
{
    struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFLNK | S_IRUGO | S_IWUGO | S_IXUGO, 1);
    if (!ent)
        return nullptr;
    ent->size = static_cast<loff_t>(strlen(dest));
    ent->data = kstrdup(dest, GFP_KERNEL);
    if (!ent->data) {
        kfree(ent);
        return nullptr;
    }
    ent->inode_ops = &proc_link_inode_operations;
    if (proc_register(parent, ent) < 0) {
        kfree(ent->data);
        kfree(ent);
        return nullptr;
    }
    return ent;
}

struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                       void *data)
{
    if (mode == 0)
        mode = S_IRUGO | S_IXUGO;
    struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
    if (!ent)
        return nullptr;
    ent->data = data;
    ent->file_ops = &proc_dir_operations;
    ent->inode_ops = &proc_dir_inode_operations;
    parent->nlink++;
    if (proc_register(parent, ent) < 0) {
        kfree(ent);
        parent->nlink--;
        return nullptr;
    }
    return ent;
}

struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent)
{
    return proc_mkdir_data(name, mode, parent, nullptr);
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
    return proc_mkdir_data(name, 0, parent, nullptr);
}

struct proc_dir_entry *proc_create_mount_point(const char *name)
{
    struct proc_dir_entry *parent = nullptr;
    struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | S_IRUGO | S_IXUGO, 2);
    if (!ent)
        return nullptr;
    if (proc_register(parent, ent) < 0) {
        kfree(ent);
        return nullptr;
    }
    return ent;
}

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                        const struct file_operations *proc_fops, void *data)
{
    if (S_ISDIR(mode)) {
        WARN_ON(1);
        return nullptr;
    }
    if ((mode & S_IFMT) == 0)
        mode |= S_IFREG;
    if (!S_ISREG(mode)) {
        WARN_ON(1);
        return nullptr;
    }
    BUG_ON(proc_fops == nullptr);
    if ((mode & S_IALLUGO) == 0)
        mode |= S_IRUGO;
    struct proc_dir_entry *pde = __proc_create(&parent, name, mode, 1);
    if (!pde)
        return nullptr;
    pde->file_ops = proc_fops;
    pde->data = data;
    pde->inode_ops = &proc_file_inode_operations;
    if (proc_register(parent, pde) < 0) {
        kfree(pde);
        return nullptr;
    }
    return pde;
}

void proc_set_size(struct proc_dir_entry *de, loff_t size) { de->size = size; }

void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid)
{
    de->uid = uid;
    de->gid = gid;
}

void pde_put(struct proc_dir_entry *pde)
{
    if (atomic_dec_and_test(&pde->ref_count)) {
        proc_free_inum(pde->inode_no);
        if (S_ISLNK(pde->mode))
            kfree(pde->data);
        kfree(pde);
    }
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
    struct proc_dir_entry *de = nullptr;
    const char *fn = name;
    spin_lock(&proc_subdir_lock);
    if (__xlate_proc_name(name, &parent, &fn) != 0) {
        spin_unlock(&proc_subdir_lock);
        return;
    }
    unsigned len = static_cast<unsigned>(strlen(fn));
    de = pde_subdir_find(parent, fn, len);
    if (de)
        rb_erase(&de->sibling_node, &parent->children);
    spin_unlock(&proc_subdir_lock);
    if (!de) {
        WARN(1, "name '%s'\n", name);
        return;
    }
    proc_entry_rundown(de);
    if (S_ISDIR(de->mode))
        parent->nlink--;
    de->nlink = 0;
    struct proc_dir_entry *left = pde_subdir_first(de);
    WARN(left != nullptr, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n",
         "remove_proc_entry", de->parent->name, de->name, left ? left->name : "");
    pde_put(de);
}

int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
    struct proc_dir_entry *root = nullptr, *de, *next;
    const char *fn = name;
    spin_lock(&proc_subdir_lock);
    if (__xlate_proc_name(name, &parent, &fn) != 0) {
        spin_unlock(&proc_subdir_lock);
        return -ENOENT;
    }
    root = pde_subdir_find(parent, fn, static_cast<unsigned>(strlen(fn)));
    if (!root) {
        spin_unlock(&proc_subdir_lock);
        return -ENOENT;
    }
    rb_erase(&root->sibling_node, &parent->children);
    de = root;
    for (;;) {
        next = pde_subdir_first(de);
        if (next) {
            rb_erase(&next->sibling_node, &de->children);
            de = next;
            continue;
        }
        spin_unlock(&proc_subdir_lock);
        proc_entry_rundown(de);
        next = de->parent;
        if (S_ISDIR(de->mode))
            next->nlink--;
        de->nlink = 0;
        if (de == root)
            break;
        pde_put(de);
        spin_lock(&proc_subdir_lock);
        de = next;
    }
    pde_put(root);
    return 0;
}

void proc_remove(struct proc_dir_entry *de)
{
    if (de)
        remove_proc_subtree(de->name, de->parent);
}

void *PDE_DATA(const struct inode *inode) { return PDE(inode)->data; }

void *proc_get_parent_data(const struct inode *inode)
{
    struct proc_dir_entry *de = PDE(inode);
    return de->parent->data;
}

}  // extern "C"
