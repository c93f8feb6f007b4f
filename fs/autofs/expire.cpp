// Expiry: finding what under an automount has gone unused for the mount's
// timeout, and handing it to the daemon to unmount.
#include <asm/uaccess.h>
#include <vexlo/errno.h>
#include <vexlo/jiffies.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/string.h>
#include "autofs_i.h"

namespace {

// The time the latest scan started: a chosen entry's last use is set to
// it when its expiry ends, so a failed unmount is not retried before
// another full timeout.
unsigned long expire_now;

bool positive_hashed(struct dentry *d) { return d_really_is_positive(d) && !d_unhashed(d); }

bool autofs4_can_expire(struct dentry *dentry, unsigned long timeout, int do_now)
{
    struct autofs_entry_info *ino = autofs4_dentry_ino(dentry);
    if (!ino)
        return false;
    if (!do_now && (!timeout || !time_after_eq(expire_now, ino->last_used + timeout)))
        return false;
    return true;
}

// Whether what is mounted on dentry is in use (nothing mounted counts as
// busy).
bool autofs4_mount_busy(struct vfsmount *mnt, struct dentry *dentry)
{
    struct path path = {mnt, dentry};
    bool busy = true;
    path_get(&path);
    if (!follow_down_one(&path))
        goto done;
    // A nested indirect automount is expired from its own mount.
    if (is_autofs4_dentry(path.dentry) && autofs4_sbi(path.dentry->d_sb)->type == AUTOFS_TYPE_INDIRECT)
        goto done;
    if (!may_umount_tree(path.mnt)) {
        autofs4_dentry_ino(dentry)->last_used = jiffies;
        goto done;
    }
    busy = false;
done:
    path_put(&path);
    return busy;
}

// The next child of root after prev that is positive and hashed, with a
// reference; prev's reference goes.
struct dentry *get_next_positive_subdir(struct dentry *prev, struct dentry *root)
{
    struct autofs_sbi *sbi = autofs4_sbi(root->d_sb);
    struct dentry *q = nullptr;
    {
        vx::spin_guard g(sbi->lookup_lock);
        vx::spin_guard rg(root->d_lock);
        struct list_head *next = prev ? prev->d_child.next : root->d_subdirs.next;
        for (; next != &root->d_subdirs; next = next->next) {
            struct dentry *d = list_entry(next, struct dentry, d_child);
            vx::spin_guard dg(d->d_lock);
            if (d_count(d) && positive_hashed(d)) {
                q = dget_dlock(d);
                break;
            }
        }
    }
    dput(prev);
    return q;
}

// The next positive dentry of root's subtree after prev (root itself
// first), parents before children, with a reference; prev's goes.
//
// Child lists change under their parent's d_lock, so each list is read
// with its owner locked, a candidate is examined under its own lock
// (parent before child), and only a referenced dentry is ever left for
// the next step. Everything visited is pinned: prev by our reference,
// its ancestors by their children's parent references. A dentry that is
// not positive and hashed is passed over with what hangs below it.
struct dentry *get_next_positive_dentry(struct dentry *prev, struct dentry *root)
{
    if (!prev)
        return dget(root);
    struct autofs_sbi *sbi = autofs4_sbi(root->d_sb);
    struct dentry *found = nullptr;
    {
        vx::spin_guard g(sbi->lookup_lock);
        struct dentry *p = prev;
        spin_lock(&p->d_lock);
        struct list_head *next = p->d_subdirs.next;
        for (;;) {
            if (next == &p->d_subdirs) {
                // This level is done: carry on after p in its parent.
                if (p == root) {
                    spin_unlock(&p->d_lock);
                    break;
                }
                struct dentry *parent = p->d_parent;
                spin_unlock(&p->d_lock);
                spin_lock(&parent->d_lock);
                if (p->d_parent != parent) {
                    // Renamed away meanwhile: its place in the walk is gone.
                    spin_unlock(&parent->d_lock);
                    break;
                }
                next = p->d_child.next;
                p = parent;
                continue;
            }
            struct dentry *q = list_entry(next, struct dentry, d_child);
            spin_lock(&q->d_lock);
            if (positive_hashed(q)) {
                found = dget_dlock(q);
                spin_unlock(&q->d_lock);
                spin_unlock(&p->d_lock);
                break;
            }
            spin_unlock(&q->d_lock);
            next = next->next;
        }
    }
    dput(prev);
    return found;
}

// A direct or offset mount: busy while anything under it is in use, or
// before its timeout.
bool autofs4_direct_busy(struct vfsmount *mnt, struct dentry *top, unsigned long timeout, int do_now)
{
    if (!may_umount_tree(mnt)) {
        struct autofs_entry_info *ino = autofs4_dentry_ino(top);
        if (ino)
            ino->last_used = jiffies;
        return true;
    }
    return !autofs4_can_expire(top, timeout, do_now);
}

// A tree without a mount at its top: busy while anyone is in any part
// of it, or before the top's timeout.
bool autofs4_tree_busy(struct vfsmount *mnt, struct dentry *top, unsigned long timeout, int do_now)
{
    struct autofs_entry_info *top_ino = autofs4_dentry_ino(top);
    if (!positive_hashed(top))
        return true;
    struct dentry *p = nullptr;
    while ((p = get_next_positive_dentry(p, top))) {
        bool busy;
        if (d_mountpoint(p)) {
            busy = autofs4_mount_busy(mnt, p);
        } else {
            struct autofs_entry_info *ino = autofs4_dentry_ino(p);
            unsigned int ino_count = ino ? atomic_read(&ino->count) : 0;
            // The walk's own references: one here, one more on the top.
            ino_count += p == top ? 2 : 1;
            busy = d_count(p) > ino_count;
        }
        if (busy) {
            top_ino->last_used = jiffies;
            dput(p);
            return true;
        }
    }
    return !autofs4_can_expire(top, timeout, do_now);
}

// The first unused, timed-out mount point of the subtree, with a
// reference.
struct dentry *autofs4_check_leaves(struct vfsmount *mnt, struct dentry *parent, unsigned long timeout, int do_now)
{
    struct dentry *p = nullptr;
    while ((p = get_next_positive_dentry(p, parent))) {
        if (d_mountpoint(p) && !autofs4_mount_busy(mnt, p) && autofs4_can_expire(p, timeout, do_now))
            return p;
    }
    return nullptr;
}

// What of the entry may expire: the entry, a mount point below it, or
// null. Called with fs_lock held and a reference on dentry.
struct dentry *should_expire(struct dentry *dentry, struct vfsmount *mnt, unsigned long timeout, int how)
{
    int do_now = how & AUTOFS_EXP_IMMEDIATE;
    int exp_leaves = how & AUTOFS_EXP_LEAVES;
    struct autofs_entry_info *ino = autofs4_dentry_ino(dentry);
    if (!ino || (ino->flags & AUTOFS_INF_PENDING))
        return nullptr;
    if (d_mountpoint(dentry)) {
        if (autofs4_mount_busy(mnt, dentry))
            return nullptr;
        return autofs4_can_expire(dentry, timeout, do_now) ? dentry : nullptr;
    }
    // A link is never busy: only its age counts.
    if (d_really_is_positive(dentry) && d_is_symlink(dentry))
        return autofs4_can_expire(dentry, timeout, do_now) ? dentry : nullptr;
    if (simple_empty(dentry))
        return nullptr;
    // Someone walking in it.
    if (d_count(dentry) > (unsigned)atomic_read(&ino->count) + 1)
        return nullptr;
    if (!exp_leaves)
        return autofs4_tree_busy(mnt, dentry, timeout, do_now) ? nullptr : dentry;
    struct dentry *expired = autofs4_check_leaves(mnt, dentry, timeout, do_now);
    if (expired == dentry)
        dput(dentry);
    return expired;
}

// Marks the chosen entry expiring (fs_lock held): walkers now wait for
// the expiry to end.
void start_expiry(struct autofs_entry_info *ino)
{
    ino->flags |= AUTOFS_INF_EXPIRING;
    smp_mb();
    ino->flags &= ~AUTOFS_INF_NO_RCU;
    reinit_completion(&ino->expire_done);
}

void end_expiry(struct autofs_sbi *sbi, struct autofs_entry_info *ino)
{
    vx::spin_guard g(sbi->fs_lock);
    ino->last_used = expire_now;
    ino->flags &= ~AUTOFS_INF_EXPIRING;
    complete_all(&ino->expire_done);
}

} // namespace

extern "C" {

struct dentry *autofs4_expire_direct(struct super_block *sb, struct vfsmount *mnt, struct autofs_sbi *sbi, int how)
{
    int do_now = how & AUTOFS_EXP_IMMEDIATE;
    struct dentry *root = dget(sb->s_root);
    if (!root)
        return nullptr;
    expire_now = jiffies;
    unsigned long timeout = sbi->expire_timeout;
    struct autofs_entry_info *ino = autofs4_dentry_ino(root);
    spin_lock(&sbi->fs_lock);
    if (!(ino->flags & AUTOFS_INF_PENDING) && !autofs4_direct_busy(mnt, root, timeout, do_now)) {
        // Decide again once every lock-free walker has left.
        ino->flags |= AUTOFS_INF_NO_RCU;
        spin_unlock(&sbi->fs_lock);
        synchronize_sched();
        spin_lock(&sbi->fs_lock);
        if (!autofs4_direct_busy(mnt, root, timeout, do_now)) {
            start_expiry(ino);
            spin_unlock(&sbi->fs_lock);
            return root;
        }
        ino->flags &= ~AUTOFS_INF_NO_RCU;
    }
    spin_unlock(&sbi->fs_lock);
    dput(root);
    return nullptr;
}

struct dentry *autofs4_expire_indirect(struct super_block *sb, struct vfsmount *mnt, struct autofs_sbi *sbi,
                                       int how)
{
    struct dentry *root = sb->s_root;
    if (!root)
        return nullptr;
    expire_now = jiffies;
    unsigned long timeout = sbi->expire_timeout;
    struct dentry *dentry = nullptr;
    struct dentry *expired = nullptr;
    struct autofs_entry_info *ino = nullptr;
    while ((dentry = get_next_positive_subdir(dentry, root))) {
        spin_lock(&sbi->fs_lock);
        ino = autofs4_dentry_ino(dentry);
        expired = (ino->flags & AUTOFS_INF_NO_RCU) ? nullptr : should_expire(dentry, mnt, timeout, how);
        if (!expired) {
            spin_unlock(&sbi->fs_lock);
            continue;
        }
        ino = autofs4_dentry_ino(expired);
        ino->flags |= AUTOFS_INF_NO_RCU;
        spin_unlock(&sbi->fs_lock);
        synchronize_sched();
        spin_lock(&sbi->fs_lock);
        if (should_expire(expired, mnt, timeout, how)) {
            if (expired != dentry)
                dput(dentry);
            goto found;
        }
        ino->flags &= ~AUTOFS_INF_NO_RCU;
        if (expired != dentry)
            dput(expired);
        spin_unlock(&sbi->fs_lock);
    }
    return nullptr;

found:
    start_expiry(ino);
    spin_unlock(&sbi->fs_lock);
    {
        // The next scan starts after the chosen one, so siblings are
        // offered in turn.
        vx::spin_guard g(sbi->lookup_lock);
        struct dentry *parent = expired->d_parent;
        vx::spin_guard pg(parent->d_lock);
        vx::spin_guard dg(expired->d_lock);
        list_move(&parent->d_subdirs, &expired->d_child);
    }
    return expired;
}

int autofs4_expire_wait(struct dentry *dentry, int rcu_walk)
{
    struct autofs_sbi *sbi = autofs4_sbi(dentry->d_sb);
    struct autofs_entry_info *ino = autofs4_dentry_ino(dentry);
    if (!ino || !(READ_ONCE(ino->flags) & (AUTOFS_INF_EXPIRING | AUTOFS_INF_NO_RCU)))
        return 0;
    if (rcu_walk)
        return -ECHILD;
    spin_lock(&sbi->fs_lock);
    if (ino->flags & AUTOFS_INF_EXPIRING) {
        spin_unlock(&sbi->fs_lock);
        int status = autofs4_wait(sbi, dentry, NFY_NONE);
        wait_for_completion(&ino->expire_done);
        if (d_unhashed(dentry))
            return -EAGAIN;
        return status;
    }
    spin_unlock(&sbi->fs_lock);
    return 0;
}

int autofs4_do_expire_multi(struct super_block *sb, struct vfsmount *mnt, struct autofs_sbi *sbi, int how)
{
    struct dentry *dentry = autofs_type_trigger(sbi->type) ? autofs4_expire_direct(sb, mnt, sbi, how)
                                                           : autofs4_expire_indirect(sb, mnt, sbi, how);
    if (!dentry)
        return -EAGAIN;
    struct autofs_entry_info *ino = autofs4_dentry_ino(dentry);
    int ret = autofs4_wait(sbi, dentry, NFY_EXPIRE);
    end_expiry(sbi, ino);
    dput(dentry);
    return ret;
}

int autofs4_expire_multi(struct super_block *sb, struct vfsmount *mnt, struct autofs_sbi *sbi, int *arg)
{
    int how = 0;
    if (arg && get_user(how, arg))
        return -EFAULT;
    return autofs4_do_expire_multi(sb, mnt, sbi, how);
}

int autofs4_expire_run(struct super_block *sb, struct vfsmount *mnt, struct autofs_sbi *sbi,
                       struct autofs_pkt_expire *pkt_p)
{
    struct autofs_pkt_expire pkt;
    memset(&pkt, 0, sizeof(pkt));
    pkt.hdr.proto_version = sbi->version;
    pkt.hdr.type = AUTOFS_PTYPE_EXPIRE;
    struct dentry *dentry = autofs4_expire_indirect(sb, mnt, sbi, 0);
    if (!dentry)
        return -EAGAIN;
    pkt.len = dentry->d_name.len;
    memcpy(pkt.name, dentry->d_name.name, pkt.len);
    pkt.name[pkt.len] = '\0';
    int ret = 0;
    if (copy_to_user(pkt_p, &pkt, sizeof(pkt)))
        ret = -EFAULT;
    // The daemon unmounts by itself: the expiry ends here either way.
    end_expiry(sbi, autofs4_dentry_ino(dentry));
    dput(dentry);
    return ret;
}

} // extern "C"
