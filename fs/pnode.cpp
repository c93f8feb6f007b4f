// Mount propagation walks: which mounts receive a mount or an unmount made
// below one mount, and from which peer group a slave gets its events.
#include <vexlo/dcache.h>
#include <vexlo/fs.h>
#include <vexlo/path.h>
#include "pnode.h"

namespace {

struct mount *next_peer(struct mount *p) { return list_entry(p->mnt_share.next, struct mount, mnt_share); }
struct mount *first_slave(struct mount *p) { return list_entry(p->mnt_slave_list.next, struct mount, mnt_slave); }
struct mount *next_slave(struct mount *p) { return list_entry(p->mnt_slave.next, struct mount, mnt_slave); }
bool peers(const struct mount *m1, const struct mount *m2)
{
    return m1->mnt_group_id == m2->mnt_group_id && m1->mnt_group_id;
}

// State of one propagate_mnt, under namespace_sem.
struct mount *last_dest, *last_source, *dest_master;
struct mountpoint *mp;
struct hlist_head *list;

}  // namespace

extern "C" {

// The next receiver after m of events that start at origin.
static struct mount *propagation_next(struct mount *m, struct mount *origin)
{
    if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
        return first_slave(m);
    for (;;) {
        struct mount *master = m->mnt_master;
        if (master == origin->mnt_master) {
            struct mount *next = next_peer(m);
            return next == origin ? nullptr : next;
        }
        if (m->mnt_slave.next != &master->mnt_slave_list)
            return next_slave(m);
        m = master;
    }
}

// One member of each further group (or lone slave) receiving from origin's
// group, walking down the slave trees and back up.
static struct mount *next_group(struct mount *m, struct mount *origin)
{
    for (;;) {
        for (;;) {
            if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
                return first_slave(m);
            struct mount *next = next_peer(m);
            if (m->mnt_group_id == origin->mnt_group_id) {
                if (next == origin)
                    return nullptr;
            } else if (m->mnt_slave.next != &next->mnt_slave) {
                break;
            }
            m = next;
        }
        // m is the last peer of its group.
        for (;;) {
            struct mount *master = m->mnt_master;
            if (m->mnt_slave.next != &master->mnt_slave_list)
                return next_slave(m);
            m = next_peer(master);
            if (master->mnt_group_id == origin->mnt_group_id)
                break;
            if (master->mnt_slave.next == &m->mnt_slave)
                break;
            m = master;
        }
        if (m == origin)
            return nullptr;
    }
}

static int propagate_one(struct mount *m)
{
    if (IS_MNT_NEW(m))
        return 0;
    if (!is_subdir(mp->m_dentry, m->mnt.mnt_root))
        return 0;
    int type;
    // Only equal non-zero group IDs make peers: two slaves outside any
    // group are independent, and their copies must stay so.
    if (peers(m, last_dest)) {
        type = CL_MAKE_SHARED;
    } else {
        struct mount *n, *p;
        for (n = m;; n = p) {
            p = n->mnt_master;
            if (p == dest_master || IS_MNT_MARKED(p))
                break;
        }
        while (last_dest->mnt_master != p) {
            last_source = last_source->mnt_master;
            last_dest = last_source->mnt_parent;
        }
        if (!peers(n, last_dest)) {
            last_source = last_source->mnt_master;
            last_dest = last_source->mnt_parent;
        }
        type = CL_SLAVE;
        if (IS_MNT_SHARED(m))
            type |= CL_MAKE_SHARED;
    }
    struct mount *child = copy_tree(last_source, last_source->mnt.mnt_root, type);
    if (IS_ERR(child))
        return PTR_ERR(child);
    child->mnt.mnt_flags &= ~MNT_LOCKED;
    // Placed below m when the caller commits the copies.
    lock_mount_hash();
    mnt_set_mountpoint(m, mp, child);
    unlock_mount_hash();
    last_dest = m;
    last_source = child;
    if (m->mnt_master != dest_master) {
        lock_mount_hash();
        SET_MNT_MARK(m->mnt_master);
        unlock_mount_hash();
    }
    hlist_add_head(&child->mnt_hash, list);
    return 0;
}

int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt, struct hlist_head *tree_list)
{
    last_dest = dest_mnt;
    last_source = source_mnt;
    dest_master = dest_mnt->mnt_master;
    mp = dest_mp;
    list = tree_list;
    int ret = 0;
    for (struct mount *n = next_peer(dest_mnt); n != dest_mnt; n = next_peer(n)) {
        ret = propagate_one(n);
        if (ret)
            goto out;
    }
    for (struct mount *m = next_group(dest_mnt, dest_mnt); m; m = next_group(m, dest_mnt)) {
        struct mount *n = m;
        do {
            ret = propagate_one(n);
            if (ret)
                goto out;
            n = next_peer(n);
        } while (n != m);
    }
out:
    lock_mount_hash();
    for (struct hlist_node *node = tree_list->first; node; node = node->next) {
        struct mount *child = hlist_entry(node, struct mount, mnt_hash);
        struct mount *m = child->mnt_parent;
        if (m->mnt_master != dest_mnt->mnt_master)
            CLEAR_MNT_MARK(m->mnt_master);
    }
    unlock_mount_hash();
    return ret;
}

int propagate_mount_busy(struct mount *mnt, int refcnt)
{
    struct mount *parent = mnt->mnt_parent;
    if (mnt == parent)
        return mnt_get_count(mnt) > refcnt;
    if (!list_empty(&mnt->mnt_mounts) || mnt_get_count(mnt) > refcnt)
        return 1;
    for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        struct mount *child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
        if (child && list_empty(&child->mnt_mounts) && mnt_get_count(child) > 1)
            return 1;
    }
    return 0;
}

void propagate_mount_unlock(struct mount *mnt)
{
    struct mount *parent = mnt->mnt_parent;
    BUG_ON(parent == mnt);
    for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        struct mount *child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
        if (child)
            child->mnt.mnt_flags &= ~MNT_LOCKED;
    }
}

// A locked receiver goes only when the mount it sits on goes too.
static void mark_umount_candidates(struct mount *mnt)
{
    struct mount *parent = mnt->mnt_parent;
    BUG_ON(parent == mnt);
    for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        struct mount *child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
        if (child && (!IS_MNT_LOCKED(child) || IS_MNT_MARKED(m)))
            SET_MNT_MARK(child);
    }
}

static void __propagate_umount(struct mount *mnt)
{
    struct mount *parent = mnt->mnt_parent;
    BUG_ON(parent == mnt);
    for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        struct mount *child = __lookup_mnt_last(&m->mnt, mnt->mnt_mountpoint);
        if (!child || !IS_MNT_MARKED(child))
            continue;
        CLEAR_MNT_MARK(child);
        // A receiver with mounts of its own stays.
        if (list_empty(&child->mnt_mounts)) {
            list_del_init(&child->mnt_child);
            child->mnt.mnt_flags |= MNT_UMOUNT;
            list_move_tail(&child->mnt_list, &mnt->mnt_list);
        }
    }
}

int propagate_umount(struct list_head *kill)
{
    struct mount *mnt;
    for (struct list_head *e = kill->prev; e != kill; e = e->prev) {
        mnt = list_entry(e, struct mount, mnt_list);
        mark_umount_candidates(mnt);
    }
    list_for_each_entry(mnt, kill, mnt_list) __propagate_umount(mnt);
    return 0;
}

int get_dominating_id(struct mount *mnt, const struct path *root)
{
    for (struct mount *m = mnt->mnt_master; m; m = m->mnt_master) {
        struct mount *d = m;
        do {
            if (d->mnt_ns == mnt->mnt_ns && is_path_reachable(d, d->mnt.mnt_root, root))
                return d->mnt_group_id;
            d = next_peer(d);
        } while (d != m);
    }
    return 0;
}

}  // extern "C"
