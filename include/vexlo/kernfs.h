/* The in-memory node tree pseudo file systems are built on: directories,
 * attribute files and symbolic links, shown through the VFS on demand. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/err.h>
#include <vexlo/idr.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/rbtree.h>
#include <vexlo/types.h>
#include <vexlo/wait.h>

struct file;
struct dentry;
struct inode;
struct iattr;
struct seq_file;
struct super_block;
struct file_system_type;
struct vm_area_struct;
struct vm_operations_struct;
struct kernfs_open_node;
struct kernfs_iattrs;

typedef unsigned short umode_t;

enum kernfs_node_type : unsigned short {
    KNODE_DIR = 0x0001,
    KNODE_FILE = 0x0002,
    KNODE_LINK = 0x0004,
};
#define KNODE_TYPE_MASK 0x000f
#define KNODE_ACTIVATED 0x0010
#define KNODE_NS 0x0020
#define KNODE_HAS_SEQ_SHOW 0x0040
#define KNODE_HAS_MMAP 0x0080
#define KNODE_SELF_REMOVING 0x0400
#define KNODE_SELF_REMOVED 0x0800
#define KNODE_EMPTY_DIR 0x1000

#define KNODE_DEACTIVATED_BIAS (INT_MIN + 1)

#define KROOT_CREATE_DEACTIVATED 0x0001
#define KROOT_EXTRA_OPEN_PERM_CHECK 0x0002

struct kernfs_elem_dir {
    unsigned long subdirs;
    struct rb_root children;  // under kernfs_mutex
    struct kernfs_root *root;
};
struct kernfs_elem_symlink {
    struct kernfs_node *target_kn;
};
struct kernfs_elem_attr {
    const struct kernfs_ops *ops;
    struct kernfs_open_node *open;  // under kernfs_open_file_mutex and kernfs_open_node_lock
    loff_t size;
    struct kernfs_node *notify_next;  // under kernfs_notify_lock
};

struct kernfs_node {
    atomic_t count;
    atomic_t active;
    struct kernfs_node *parent;  // with name: under kernfs_mutex and kernfs_rename_lock
    const char *name;
    struct rb_node rb;
    const void *ns;
    unsigned int hash;
    union {
        struct kernfs_elem_dir dir;
        struct kernfs_elem_symlink symlink;
        struct kernfs_elem_attr attr;
    };
    void *priv;
    unsigned short flags;
    umode_t mode;
    unsigned int ino;
    struct kernfs_iattrs *iattr;
};

struct kernfs_syscall_ops {
    int (*remount_fs)(struct kernfs_root *root, int *flags, char *data);
    int (*show_options)(struct seq_file *sf, struct kernfs_root *root);
    int (*mkdir)(struct kernfs_node *parent, const char *name, umode_t mode);
    int (*rmdir)(struct kernfs_node *kn);
    int (*rename)(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name);
};

struct kernfs_root {
    struct kernfs_node *kn;
    unsigned int flags;
    struct ida ino_ida;
    struct kernfs_syscall_ops *syscall_ops;
    struct list_head supers;  // of kernfs_super_info, under kernfs_mutex
    wait_queue_head_t deactivate_waitq;
};

struct kernfs_open_file {
    struct kernfs_node *kn;
    struct file *file;
    void *priv;
    struct mutex mutex;
    int event;
    struct list_head list;
    char *prealloc_buf;
    size_t atomic_write_len;
    bool mmapped;
    const struct vm_operations_struct *vm_ops;
    /* The text a seq_show produced at position 0, served to later reads. */
    char *seq_buf;
    size_t seq_len;
};

struct kernfs_ops {
    int (*seq_show)(struct seq_file *sf, void *v);
    void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
    void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
    void (*seq_stop)(struct seq_file *sf, void *v);
    ssize_t (*read)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
    size_t atomic_write_len;
    bool prealloc;
    ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
    int (*mmap)(struct kernfs_open_file *of, struct vm_area_struct *vma);
};

static inline enum kernfs_node_type kernfs_type(const struct kernfs_node *kn)
{
    return static_cast<enum kernfs_node_type>(kn->flags & KNODE_TYPE_MASK);
}
static inline void kernfs_enable_ns(struct kernfs_node *kn) { kn->flags |= KNODE_NS; }
static inline bool kernfs_ns_enabled(const struct kernfs_node *kn) { return kn->flags & KNODE_NS; }

__BEGIN_C
extern struct mutex kernfs_mutex;

/* The open file a seq_show runs for. */
struct kernfs_open_file *kernfs_seq_of(struct seq_file *sf);

struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv);
void kernfs_destroy_root(struct kernfs_root *root);
struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode,
                                         void *priv, const void *ns);
struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name);
struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode,
                                         loff_t size, const struct kernfs_ops *ops, void *priv,
                                         const void *ns);
struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name,
                                       struct kernfs_node *target);
struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode,
                                    unsigned flags);
int kernfs_add_one(struct kernfs_node *kn);
void kernfs_activate(struct kernfs_node *kn);
void kernfs_remove(struct kernfs_node *kn);
int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns);
bool kernfs_remove_self(struct kernfs_node *kn);
void kernfs_break_active_protection(struct kernfs_node *kn);
void kernfs_unbreak_active_protection(struct kernfs_node *kn);
int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
                     const void *new_ns);

struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name, const void *ns);
struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns);
void kernfs_get(struct kernfs_node *kn);
void kernfs_put(struct kernfs_node *kn);
struct kernfs_node *kernfs_get_active(struct kernfs_node *kn);
void kernfs_put_active(struct kernfs_node *kn);
struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn);
unsigned int kernfs_name_hash(const char *name, const void *ns);

int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen);
char *kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen);
void pr_cont_kernfs_name(struct kernfs_node *kn);
void pr_cont_kernfs_path(struct kernfs_node *kn);

void kernfs_notify(struct kernfs_node *kn);
void kernfs_unmap_bin_file(struct kernfs_node *kn);
int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);

struct dentry *kernfs_mount_ns(struct file_system_type *fs_type, int flags, struct kernfs_root *root,
                               unsigned long magic, bool *new_sb_created, const void *ns);
void kernfs_kill_sb(struct super_block *sb);
struct super_block *kernfs_pin_sb(struct kernfs_root *root, const void *ns);
const void *kernfs_super_ns(struct super_block *sb);
struct kernfs_root *kernfs_root_from_sb(struct super_block *sb);
struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry);
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn);

void kernfs_init(void);
__END_C

static inline struct kernfs_node *kernfs_find_and_get(struct kernfs_node *kn, const char *name)
{
    return kernfs_find_and_get_ns(kn, name, nullptr);
}
static inline struct kernfs_node *kernfs_create_dir(struct kernfs_node *parent, const char *name,
                                                    umode_t mode, void *priv)
{
    return kernfs_create_dir_ns(parent, name, mode, priv, nullptr);
}
static inline int kernfs_remove_by_name(struct kernfs_node *parent, const char *name)
{
    return kernfs_remove_by_name_ns(parent, name, nullptr);
}
