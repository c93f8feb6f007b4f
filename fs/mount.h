/* Mounts inside the file-system core. */
#pragma once

#include <vexlo/fs.h>
#include <vexlo/fs_pin.h>
#include <vexlo/list.h>
#include <vexlo/llist.h>
#include <vexlo/workqueue.h>
#include <vexlo/mount.h>
#include <vexlo/proc_ns.h>
#include <vexlo/wait.h>

struct mnt_namespace {
    atomic_t count;
    struct ns_common ns;    // its namespace file
    struct mount *root;
    struct list_head list;  // every mount of the namespace, under namespace_sem
    u64 seq;
    u64 event;              // the global event count at its last change
    wait_queue_head_t poll; // readers of the mount listings polling for changes
};

struct mountpoint {
    struct hlist_node m_hash;
    struct dentry *m_dentry;
    struct hlist_head m_list;
    int m_count;
};

// One per processor: only the sums mean anything, exact for references
// under mount_lock and for writers while MNT_WRITE_HOLD is set.
struct mnt_pcp {
    int mnt_count;    // references
    int mnt_writers;  // write accesses held
};

struct mount {
    struct hlist_node mnt_hash;  // on the mount hash, keyed by parent and mount point
    struct mount *mnt_parent;
    struct dentry *mnt_mountpoint;
    struct vfsmount mnt;
    union {
        struct rcu_head mnt_rcu;        // deferred free, or the final clean-up as task work
        struct llist_node mnt_llist;    // on delayed_mntput_list
    };
    struct mnt_pcp *mnt_pcp;  // references and write accesses, counted per processor
    struct list_head mnt_mounts;  // children
    struct list_head mnt_child;   // in the parent's mnt_mounts
    struct list_head mnt_instance;  // in the super block's s_mounts
    const char *mnt_devname;
    struct list_head mnt_list;  // in the namespace's list, or a private one while copied or unmounted
    struct mnt_namespace *mnt_ns;
    struct mountpoint *mnt_mp;
    struct hlist_node mnt_mp_list;
    int mnt_id;
    int mnt_group_id;
    struct list_head mnt_share;       // ring of the peer group
    struct list_head mnt_slave_list;  // slaves of this mount
    struct list_head mnt_slave;       // in the master's mnt_slave_list
    struct mount *mnt_master;
    struct list_head mnt_expire;      // on an expiry list
    int mnt_expiry_mark;
    struct hlist_head mnt_pins;      // pins to kill before the mount goes, under pin_lock
    struct fs_pin mnt_umount;        // holds the old mount point once unmounted
    struct dentry *mnt_ex_mountpoint;  // the mount point it left, referenced until mnt_umount dies
    u32 mnt_fsnotify_mask;                // union of the masks of its notification marks
    struct hlist_head mnt_fsnotify_marks; // its notification marks, under mnt_root's d_lock
};

// How umount_tree takes a subtree down.
enum umount_tree_flags {
    UMOUNT_SYNC = 1,       // now: lock-free walks must not keep a reference
    UMOUNT_PROPAGATE = 2,  // with what the mounts propagate to
    UMOUNT_CONNECTED = 4,  // children stay on their (also unmounted) parents
};

static inline struct mount *real_mount(struct vfsmount *mnt) { return container_of(mnt, struct mount, mnt); }
static inline int mnt_has_parent(struct mount *mnt) { return mnt != mnt->mnt_parent; }

__BEGIN_C
extern struct rw_semaphore namespace_sem;
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
unsigned int read_mount_seq(void);
bool mount_seq_retry(unsigned int seq);
int legitimize_mnt(struct vfsmount *mnt, unsigned int seq);
void touch_mnt_namespace(struct mnt_namespace *ns);
bool our_mnt(struct vfsmount *mnt);
bool __is_local_mountpoint(struct dentry *dentry);
int mnt_get_count(struct mount *mnt);
int mnt_get_writers(struct mount *mnt);
__END_C
