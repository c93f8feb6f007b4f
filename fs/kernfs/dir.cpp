// The kernfs node tree: naming, sibling order, references, creation,
// activation, removal with draining, renames, and the directory view.
#include <vexlo/bug.h>
#include <vexlo/init.h>
#include <vexlo/dcache.h>
#include <vexlo/namei.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include "kernfs_internal.h"

extern "C" {

DEFINE_MUTEX(kernfs_mutex);
DEFINE_SPINLOCK(kernfs_rename_lock);
static char kernfs_pr_cont_buf[PATH_MAX];  // under kernfs_rename_lock
static struct kmem_cache *kernfs_node_cache;

static inline struct kernfs_node *rb_to_kn(struct rb_node *n)
{
    return n ? container_of(n, struct kernfs_node, rb) : nullptr;
}

bool kernfs_active(struct kernfs_node *kn) { return atomic_read(&kn->active) >= 0; }

unsigned int kernfs_name_hash(const char *name, const void *ns)
{
    unsigned long hash = 0;
    for (const char *p = name; *p; p++) {
        unsigned int c = static_cast<unsigned int>(static_cast<int>(static_cast<signed char>(*p)));
        hash = (hash + (c << 4) + (c >> 4)) * 11;
    }
    unsigned int h = static_cast<unsigned int>(hash);
    h ^= (static_cast<unsigned int>(reinterpret_cast<unsigned long>(ns)) * 0x9e370001u) >> 1;
    h &= 0x7fffffffu;
    if (h < 2)
        h += 2;
    if (h >= 0x7fffffffu)
        h = 0x7ffffffeu;
    return h;
}

static int kernfs_name_compare(unsigned int hash, const char *name, const void *ns,
                               const struct kernfs_node *kn)
{
    if (hash != kn->hash)
        return hash < kn->hash ? -1 : 1;
    if (ns != kn->ns)
        return reinterpret_cast<unsigned long>(ns) < reinterpret_cast<unsigned long>(kn->ns) ? -1 : 1;
    return strcmp(name, kn->name);
}

static int kernfs_sd_compare(const struct kernfs_node *left, const struct kernfs_node *right)
{
    return kernfs_name_compare(left->hash, left->name, left->ns, right);
}

static int kernfs_link_sibling(struct kernfs_node *kn)
{
    struct rb_node **node = &kn->parent->dir.children.rb_node;
    struct rb_node *parent = nullptr;
    while (*node) {
        struct kernfs_node *pos = rb_to_kn(*node);
        parent = *node;
        int result = kernfs_sd_compare(kn, pos);
        if (result < 0)
            node = &pos->rb.rb_left;
        else if (result > 0)
            node = &pos->rb.rb_right;
        else
            return -EEXIST;
    }
    rb_link_node(&kn->rb, parent, node);
    rb_insert_color(&kn->rb, &kn->parent->dir.children);
    if (kernfs_type(kn) == KNODE_DIR)
        kn->parent->dir.subdirs++;
    return 0;
}

static bool kernfs_unlink_sibling(struct kernfs_node *kn)
{
    if (RB_EMPTY_NODE(&kn->rb))
        return false;
    if (kernfs_type(kn) == KNODE_DIR)
        kn->parent->dir.subdirs--;
    rb_erase(&kn->rb, &kn->parent->dir.children);
    RB_CLEAR_NODE(&kn->rb);
    return true;
}

struct kernfs_node *kernfs_get_active(struct kernfs_node *kn)
{
    if (!kn)
        return nullptr;
    for (;;) {
        int v = atomic_read(&kn->active);
        if (v < 0)
            return nullptr;
        if (atomic_cmpxchg(&kn->active, v, v + 1) == v)
            return kn;
    }
}

void kernfs_put_active(struct kernfs_node *kn)
{
    if (!kn)
        return;
    int v = atomic_dec_return(&kn->active);
    if (v != KNODE_DEACTIVATED_BIAS)
        return;
    wake_up_all(&kernfs_root_of(kn)->deactivate_waitq);
}

static void kernfs_drain(struct kernfs_node *kn)
{
    struct kernfs_root *root = kernfs_root_of(kn);
    WARN_ON_ONCE(kernfs_active(kn));
    mutex_unlock(&kernfs_mutex);
    wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KNODE_DEACTIVATED_BIAS);
    kernfs_unmap_bin_file(kn);
    mutex_lock(&kernfs_mutex);
}

void kernfs_get(struct kernfs_node *kn)
{
    if (kn) {
        WARN_ON(!atomic_read(&kn->count));
        atomic_inc(&kn->count);
    }
}

void kernfs_put(struct kernfs_node *kn)
{
    if (!kn || !atomic_dec_and_test(&kn->count))
        return;
    struct kernfs_root *root = kernfs_root_of(kn);
    for (;;) {
        struct kernfs_node *parent = kn->parent;
        if (atomic_read(&kn->active) != KNODE_DEACTIVATED_BIAS) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_warn("kernfs_put: %s/%s: released with incorrect active_ref %d\n",
                        parent ? parent->name : "", kn->name, atomic_read(&kn->active));
            }
        }
        if (kernfs_type(kn) == KNODE_LINK)
            kernfs_put(kn->symlink.target_kn);
        kfree_const(kn->name);
        if (kn->iattr)
            simple_xattrs_free(&kn->iattr->xattrs);
        kfree(kn->iattr);
        ida_simple_remove(&root->ino_ida, kn->ino);
        kmem_cache_free(kernfs_node_cache, kn);
        kn = parent;
        if (kn) {
            if (atomic_dec_and_test(&kn->count))
                continue;
        } else {
            ida_destroy(&root->ino_ida);
            kfree(root);
        }
        break;
    }
}

struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    struct kernfs_node *parent = kn->parent;
    kernfs_get(parent);
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
    return parent;
}

static int kernfs_name_locked(struct kernfs_node *kn, char *buf, size_t buflen)
{
    return strlcpy(buf, kn->parent ? kn->name : "/", buflen);
}

static char *kernfs_path_locked(struct kernfs_node *kn, char *buf, size_t buflen)
{
    char *p = buf + buflen;
    *--p = '\0';
    do {
        int len = strlen(kn->name);
        if (p - buf < len + 1) {
            buf[0] = '\0';
            return nullptr;
        }
        p -= len;
        memcpy(p, kn->name, len);
        *--p = '/';
        kn = kn->parent;
    } while (kn && kn->parent);
    return p;
}

int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    int ret = kernfs_name_locked(kn, buf, buflen);
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
    return ret;
}

char *kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    char *p;
    if (!kn->parent) {
        p = buflen >= 2 ? strcpy(buf, "/") : nullptr;
        if (!p && buflen)
            buf[0] = '\0';
    } else {
        p = kernfs_path_locked(kn, buf, buflen);
    }
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
    return p;
}

void pr_cont_kernfs_name(struct kernfs_node *kn)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    kernfs_name_locked(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf));
    pr_cont("%s", kernfs_pr_cont_buf);
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
}

void pr_cont_kernfs_path(struct kernfs_node *kn)
{
    unsigned long flags;
    spin_lock_irqsave(&kernfs_rename_lock, flags);
    const char *p = kn->parent ? kernfs_path_locked(kn, kernfs_pr_cont_buf, sizeof(kernfs_pr_cont_buf)) : "/";
    pr_cont("%s", p ? p : "<name too long>");
    spin_unlock_irqrestore(&kernfs_rename_lock, flags);
}

static void kernfs_ns_warning(struct kernfs_node *parent, const char *name)
{
    pr_warn("kernfs: ns %s in '%s' for '%s'\n", kernfs_ns_enabled(parent) ? "required" : "invalid",
            parent->name, name);
    dump_stack();
}

struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, const char *name, umode_t mode,
                                      unsigned flags)
{
    const char *dup = kstrdup_const(name, GFP_KERNEL);
    if (!dup)
        return nullptr;
    auto *kn = static_cast<struct kernfs_node *>(kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL));
    if (!kn)
        goto err_name;
    {
        int ret = ida_simple_get(&root->ino_ida, 1, 0, GFP_KERNEL);
        if (ret < 0)
            goto err_node;
        kn->ino = ret;
    }
    atomic_set(&kn->count, 1);
    atomic_set(&kn->active, KNODE_DEACTIVATED_BIAS);
    RB_CLEAR_NODE(&kn->rb);
    kn->name = dup;
    kn->mode = mode;
    kn->flags = flags;
    return kn;
err_node:
    kmem_cache_free(kernfs_node_cache, kn);
err_name:
    kfree_const(dup);
    return nullptr;
}

struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode,
                                    unsigned flags)
{
    struct kernfs_node *kn = __kernfs_new_node(parent->dir.root, name, mode, flags);
    if (kn) {
        kernfs_get(parent);
        kn->parent = parent;
    }
    return kn;
}

static struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos)
{
    for (;;) {
        if (kernfs_type(pos) != KNODE_DIR)
            break;
        struct rb_node *rbn = rb_first(&pos->dir.children);
        if (!rbn)
            break;
        pos = rb_to_kn(rbn);
    }
    return pos;
}

static struct kernfs_node *kernfs_next_descendant_post(struct kernfs_node *pos, struct kernfs_node *root)
{
    if (!pos)
        return kernfs_leftmost_descendant(root);
    if (pos == root)
        return nullptr;
    struct rb_node *rbn = rb_next(&pos->rb);
    if (rbn)
        return kernfs_leftmost_descendant(rb_to_kn(rbn));
    return pos->parent;
}

static void kernfs_touch_parent(struct kernfs_node *parent)
{
    if (parent && parent->iattr) {
        struct iattr *ia = &parent->iattr->ia_iattr;
        ia->ia_ctime = ia->ia_mtime = current_kernel_time();
    }
}

int kernfs_add_one(struct kernfs_node *kn)
{
    struct kernfs_node *parent = kn->parent;
    int ret;
    mutex_lock(&kernfs_mutex);
    ret = -EINVAL;
    if (kernfs_ns_enabled(parent) != !!kn->ns) {
        kernfs_ns_warning(parent, kn->name);
        goto out_unlock;
    }
    if (kernfs_type(parent) != KNODE_DIR)
        goto out_unlock;
    ret = -ENOENT;
    if (parent->flags & KNODE_EMPTY_DIR)
        goto out_unlock;
    if ((parent->flags & KNODE_ACTIVATED) && !kernfs_active(parent))
        goto out_unlock;
    kn->hash = kernfs_name_hash(kn->name, kn->ns);
    ret = kernfs_link_sibling(kn);
    if (ret)
        goto out_unlock;
    kernfs_touch_parent(parent);
    mutex_unlock(&kernfs_mutex);
    if (!(kernfs_root_of(kn)->flags & KROOT_CREATE_DEACTIVATED))
        kernfs_activate(kn);
    return 0;
out_unlock:
    mutex_unlock(&kernfs_mutex);
    return ret;
}

struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
    if (kernfs_ns_enabled(parent) != !!ns) {
        kernfs_ns_warning(parent, name);
        return nullptr;
    }
    unsigned int hash = kernfs_name_hash(name, ns);
    struct rb_node *node = parent->dir.children.rb_node;
    while (node) {
        struct kernfs_node *kn = rb_to_kn(node);
        int result = kernfs_name_compare(hash, name, ns, kn);
        if (result < 0)
            node = node->rb_left;
        else if (result > 0)
            node = node->rb_right;
        else
            return kn;
    }
    return nullptr;
}

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
    mutex_lock(&kernfs_mutex);
    struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
    kernfs_get(kn);
    mutex_unlock(&kernfs_mutex);
    return kn;
}

struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv)
{
    auto *root = static_cast<struct kernfs_root *>(kzalloc(sizeof(struct kernfs_root), GFP_KERNEL));
    if (!root)
        return static_cast<struct kernfs_root *>(ERR_PTR(-ENOMEM));
    ida_init(&root->ino_ida);
    INIT_LIST_HEAD(&root->supers);
    struct kernfs_node *kn = __kernfs_new_node(root, "", S_IFDIR | 0555, KNODE_DIR);
    if (!kn) {
        ida_destroy(&root->ino_ida);
        kfree(root);
        return static_cast<struct kernfs_root *>(ERR_PTR(-ENOMEM));
    }
    kn->priv = priv;
    kn->dir.root = root;
    root->syscall_ops = scops;
    root->flags = flags;
    root->kn = kn;
    init_waitqueue_head(&root->deactivate_waitq);
    if (!(root->flags & KROOT_CREATE_DEACTIVATED))
        kernfs_activate(kn);
    return root;
}

void kernfs_destroy_root(struct kernfs_root *root) { kernfs_remove(root->kn); }

struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode,
                                         void *priv, const void *ns)
{
    struct kernfs_node *kn = kernfs_new_node(parent, name, mode | S_IFDIR, KNODE_DIR);
    if (!kn)
        return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));
    kn->dir.root = parent->dir.root;
    kn->ns = ns;
    kn->priv = priv;
    int rc = kernfs_add_one(kn);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return static_cast<struct kernfs_node *>(ERR_PTR(rc));
}

struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name)
{
    struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFDIR | 0555, KNODE_DIR);
    if (!kn)
        return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));
    kn->flags |= KNODE_EMPTY_DIR;
    kn->dir.root = parent->dir.root;
    int rc = kernfs_add_one(kn);
    if (!rc)
        return kn;
    kernfs_put(kn);
    return static_cast<struct kernfs_node *>(ERR_PTR(rc));
}

void kernfs_activate(struct kernfs_node *kn)
{
    mutex_lock(&kernfs_mutex);
    struct kernfs_node *pos = nullptr;
    while ((pos = kernfs_next_descendant_post(pos, kn))) {
        if (pos->flags & KNODE_ACTIVATED)
            continue;
        WARN_ON_ONCE(pos->parent && RB_EMPTY_NODE(&pos->rb));
        WARN_ON_ONCE(atomic_read(&pos->active) != KNODE_DEACTIVATED_BIAS);
        atomic_sub(KNODE_DEACTIVATED_BIAS, &pos->active);
        pos->flags |= KNODE_ACTIVATED;
    }
    mutex_unlock(&kernfs_mutex);
}

static void __kernfs_remove(struct kernfs_node *kn)
{
    if (!kn || (kn->parent && RB_EMPTY_NODE(&kn->rb)))
        return;
    struct kernfs_node *pos = nullptr;
    while ((pos = kernfs_next_descendant_post(pos, kn)))
        if (kernfs_active(pos))
            atomic_add(KNODE_DEACTIVATED_BIAS, &pos->active);
    do {
        pos = kernfs_leftmost_descendant(kn);
        kernfs_get(pos);
        if (kn->flags & KNODE_ACTIVATED)
            kernfs_drain(pos);
        else
            WARN_ON_ONCE(atomic_read(&kn->active) != KNODE_DEACTIVATED_BIAS);
        if (!pos->parent || kernfs_unlink_sibling(pos)) {
            kernfs_touch_parent(pos->parent);
            kernfs_put(pos);
        }
        kernfs_put(pos);
    } while (pos != kn);
}

void kernfs_remove(struct kernfs_node *kn)
{
    mutex_lock(&kernfs_mutex);
    __kernfs_remove(kn);
    mutex_unlock(&kernfs_mutex);
}

void kernfs_break_active_protection(struct kernfs_node *kn) { kernfs_put_active(kn); }

void kernfs_unbreak_active_protection(struct kernfs_node *kn) { atomic_inc(&kn->active); }

bool kernfs_remove_self(struct kernfs_node *kn)
{
    bool ret;
    mutex_lock(&kernfs_mutex);
    kernfs_break_active_protection(kn);
    if (!(kn->flags & KNODE_SELF_REMOVING)) {
        kn->flags |= KNODE_SELF_REMOVING;
        __kernfs_remove(kn);
        kn->flags |= KNODE_SELF_REMOVED;
        ret = true;
    } else {
        wait_queue_head_t *waitq = &kernfs_root_of(kn)->deactivate_waitq;
        for (;;) {
            if ((kn->flags & KNODE_SELF_REMOVED) && atomic_read(&kn->active) == KNODE_DEACTIVATED_BIAS)
                break;
            mutex_unlock(&kernfs_mutex);
            wait_event(*waitq, (kn->flags & KNODE_SELF_REMOVED) &&
                                   atomic_read(&kn->active) == KNODE_DEACTIVATED_BIAS);
            mutex_lock(&kernfs_mutex);
        }
        WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
        ret = false;
    }
    kernfs_unbreak_active_protection(kn);
    mutex_unlock(&kernfs_mutex);
    return ret;
}

int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
    if (!parent) {
        pr_warn("kernfs: can not remove '%s', no directory\n", name);
        return -ENOENT;
    }
    mutex_lock(&kernfs_mutex);
    struct kernfs_node *kn = kernfs_find_ns(parent, name, ns);
    if (kn)
        __kernfs_remove(kn);
    mutex_unlock(&kernfs_mutex);
    return kn ? 0 : -ENOENT;
}

int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
                     const void *new_ns)
{
    if (!kn->parent)
        return -EINVAL;
    mutex_lock(&kernfs_mutex);
    int error = -ENOENT;
    const char *old_name = nullptr;
    struct kernfs_node *old_parent;
    if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KNODE_EMPTY_DIR))
        goto out;
    error = 0;
    if (kn->parent == new_parent && kn->ns == new_ns && strcmp(kn->name, new_name) == 0)
        goto out;
    error = -EEXIST;
    if (kernfs_find_ns(new_parent, new_name, new_ns))
        goto out;
    if (strcmp(kn->name, new_name) != 0) {
        error = -ENOMEM;
        new_name = kstrdup_const(new_name, GFP_KERNEL);
        if (!new_name)
            goto out;
    } else {
        new_name = nullptr;
    }
    kernfs_unlink_sibling(kn);
    kernfs_get(new_parent);
    {
        unsigned long flags;
        spin_lock_irqsave(&kernfs_rename_lock, flags);
        old_parent = kn->parent;
        kn->parent = new_parent;
        kn->ns = new_ns;
        if (new_name) {
            old_name = kn->name;
            kn->name = new_name;
        }
        spin_unlock_irqrestore(&kernfs_rename_lock, flags);
    }
    kn->hash = kernfs_name_hash(kn->name, kn->ns);
    kernfs_link_sibling(kn);
    kernfs_put(old_parent);
    kfree_const(old_name);
    error = 0;
out:
    mutex_unlock(&kernfs_mutex);
    return error;
}

/* The directory view. */

static int kernfs_dop_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    if (!dentry->d_inode)
        return 0;
    struct kernfs_node *kn = kernfs_dentry_node(dentry);
    mutex_lock(&kernfs_mutex);
    bool ok = kernfs_active(kn) && kernfs_dentry_node(dentry->d_parent) == kn->parent &&
              strcmp(reinterpret_cast<const char *>(dentry->d_name.name), kn->name) == 0 &&
              !(kn->parent && kernfs_ns_enabled(kn->parent) && kernfs_info(dentry->d_sb)->ns != kn->ns);
    mutex_unlock(&kernfs_mutex);
    return ok ? 1 : 0;
}

static void kernfs_dop_release(struct dentry *dentry) { kernfs_put(kernfs_dentry_node(dentry)); }

const struct dentry_operations kernfs_dops = {
    .revalidate = kernfs_dop_revalidate,
    .release = kernfs_dop_release,
};

struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry)
{
    if (dentry->d_sb->s_op == &kernfs_sops)
        return kernfs_dentry_node(dentry);
    return nullptr;
}

static struct dentry *kernfs_iop_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    struct kernfs_node *parent = kernfs_dentry_node(dentry->d_parent);
    struct dentry *ret = nullptr;
    mutex_lock(&kernfs_mutex);
    const void *ns = kernfs_ns_enabled(parent) ? kernfs_info(dir->i_sb)->ns : nullptr;
    struct kernfs_node *kn = kernfs_find_ns(parent, reinterpret_cast<const char *>(dentry->d_name.name), ns);
    if (kn && kernfs_active(kn)) {
        kernfs_get(kn);
        dentry->d_fsdata = kn;
        struct inode *inode = kernfs_get_inode(dir->i_sb, kn);
        ret = inode ? d_splice_alias(inode, dentry) : static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
    }
    mutex_unlock(&kernfs_mutex);
    return ret;
}

static int kernfs_iop_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    struct kernfs_node *parent = static_cast<struct kernfs_node *>(dir->i_private);
    struct kernfs_syscall_ops *scops = kernfs_root_of(parent)->syscall_ops;
    if (!scops || !scops->mkdir)
        return -EPERM;
    if (!kernfs_get_active(parent))
        return -ENODEV;
    int ret = scops->mkdir(parent, reinterpret_cast<const char *>(dentry->d_name.name), mode);
    kernfs_put_active(parent);
    return ret;
}

static int kernfs_iop_rmdir(struct inode *dir, struct dentry *dentry)
{
    struct kernfs_node *kn = kernfs_dentry_node(dentry);
    struct kernfs_syscall_ops *scops = kernfs_root_of(kn)->syscall_ops;
    if (!scops || !scops->rmdir)
        return -EPERM;
    if (!kernfs_get_active(kn))
        return -ENODEV;
    int ret = scops->rmdir(kn);
    kernfs_put_active(kn);
    return ret;
}

static int kernfs_iop_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                             struct dentry *new_dentry)
{
    struct kernfs_node *kn = kernfs_dentry_node(old_dentry);
    struct kernfs_node *new_parent = static_cast<struct kernfs_node *>(new_dir->i_private);
    struct kernfs_syscall_ops *scops = kernfs_root_of(kn)->syscall_ops;
    if (!scops || !scops->rename)
        return -EPERM;
    if (!kernfs_get_active(kn))
        return -ENODEV;
    if (!kernfs_get_active(new_parent)) {
        kernfs_put_active(kn);
        return -ENODEV;
    }
    int ret = scops->rename(kn, new_parent, reinterpret_cast<const char *>(new_dentry->d_name.name));
    kernfs_put_active(new_parent);
    kernfs_put_active(kn);
    return ret;
}

const struct inode_operations kernfs_dir_iops = {
    .lookup = kernfs_iop_lookup,
    .permission = kernfs_iop_permission,
    .mkdir = kernfs_iop_mkdir,
    .rmdir = kernfs_iop_rmdir,
    .rename = kernfs_iop_rename,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .setxattr = kernfs_iop_setxattr,
    .getxattr = kernfs_iop_getxattr,
    .listxattr = kernfs_iop_listxattr,
    .removexattr = kernfs_iop_removexattr,
};

static struct kernfs_node *kernfs_dir_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
                                          struct kernfs_node *pos)
{
    if (pos) {
        bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
        kernfs_put(pos);
        if (!valid)
            pos = nullptr;
    }
    if (!pos && hash > 1 && hash < INT_MAX) {
        struct rb_node *node = parent->dir.children.rb_node;
        while (node) {
            pos = rb_to_kn(node);
            if (hash < pos->hash)
                node = node->rb_left;
            else if (hash > pos->hash)
                node = node->rb_right;
            else
                break;
        }
    }
    while (pos && (!kernfs_active(pos) || pos->ns != ns))
        pos = rb_to_kn(rb_next(&pos->rb));
    return pos;
}

static struct kernfs_node *kernfs_dir_next_pos(const void *ns, struct kernfs_node *parent, loff_t hash,
                                               struct kernfs_node *pos)
{
    pos = kernfs_dir_pos(ns, parent, hash, pos);
    if (pos) {
        do
            pos = rb_to_kn(rb_next(&pos->rb));
        while (pos && (!kernfs_active(pos) || pos->ns != ns));
    }
    return pos;
}

// "." and ".." at positions 0 and 1.
static bool kernfs_emit_dots(struct file *file, struct dir_context *ctx)
{
    struct dentry *dentry = file->f_path.dentry;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, dentry->d_inode->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, dentry->d_parent->d_inode->i_ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

static int kernfs_fop_readdir(struct file *file, struct dir_context *ctx)
{
    struct dentry *dentry = file->f_path.dentry;
    struct kernfs_node *parent = kernfs_dentry_node(dentry);
    struct kernfs_node *pos = static_cast<struct kernfs_node *>(file->private_data);
    const void *ns = nullptr;
    if (!kernfs_emit_dots(file, ctx))
        return 0;
    mutex_lock(&kernfs_mutex);
    if (kernfs_ns_enabled(parent))
        ns = kernfs_info(dentry->d_sb)->ns;
    for (pos = kernfs_dir_pos(ns, parent, ctx->pos, pos); pos;
         pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
        const char *name = pos->name;
        unsigned int type = pos->mode >> 12;
        int len = strlen(name);
        ino_t ino = pos->ino;
        ctx->pos = pos->hash;
        file->private_data = pos;
        kernfs_get(pos);
        mutex_unlock(&kernfs_mutex);
        if (!dir_emit(ctx, name, len, ino, type))
            return 0;
        mutex_lock(&kernfs_mutex);
    }
    mutex_unlock(&kernfs_mutex);
    file->private_data = nullptr;
    ctx->pos = INT_MAX;
    return 0;
}

static loff_t kernfs_dir_fop_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file_inode(file);
    mutex_lock(&inode->i_mutex);
    loff_t ret = generic_file_llseek(file, offset, whence);
    mutex_unlock(&inode->i_mutex);
    return ret;
}

static int kernfs_dir_fop_release(struct inode *inode, struct file *filp)
{
    kernfs_put(static_cast<struct kernfs_node *>(filp->private_data));
    return 0;
}

const struct file_operations kernfs_dir_fops = {
    .llseek = kernfs_dir_fop_llseek,
    .read = generic_read_dir,
    .iterate = kernfs_fop_readdir,
    .release = kernfs_dir_fop_release,
};

void __init kernfs_init(void)
{
    kernfs_node_cache = kmem_cache_create("kernfs_node_cache", sizeof(struct kernfs_node), 0, SLAB_PANIC, nullptr);
    kernfs_file_init();
}

}  // extern "C"
