// Pins: the first killer of a pin runs its kill operation; later killers
// wait, uninterruptibly, until that kill has removed the pin.
#include <vexlo/fs.h>
#include <vexlo/fs_pin.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include "mount.h"

extern "C" {

static DEFINE_SPINLOCK(pin_lock);  // every s_list and m_list link

void pin_remove(struct fs_pin *pin)
{
    spin_lock(&pin_lock);
    hlist_del_init(&pin->m_list);
    hlist_del_init(&pin->s_list);
    spin_unlock(&pin_lock);
    spin_lock_irq(&pin->wait.lock);
    pin->done = 1;
    __wake_up_locked(&pin->wait, TASK_NORMAL, 0);
    spin_unlock_irq(&pin->wait.lock);
}

void pin_insert_group(struct fs_pin *pin, struct vfsmount *m, struct hlist_head *p)
{
    spin_lock(&pin_lock);
    if (p)
        hlist_add_head(&pin->s_list, p);
    hlist_add_head(&pin->m_list, &real_mount(m)->mnt_pins);
    spin_unlock(&pin_lock);
}

void pin_insert(struct fs_pin *pin, struct vfsmount *m) { pin_insert_group(pin, m, &m->mnt_sb->s_pins); }

// Called inside an RCU read-side section, which it ends.
void pin_kill(struct fs_pin *p)
{
    if (!p) {
        rcu_read_unlock();
        return;
    }
    DEFINE_WAIT(wait);
    spin_lock_irq(&p->wait.lock);
    if (!p->done) {
        p->done = -1;
        spin_unlock_irq(&p->wait.lock);
        rcu_read_unlock();
        p->kill(p);
        return;
    }
    if (p->done > 0) {
        spin_unlock_irq(&p->wait.lock);
        rcu_read_unlock();
        return;
    }
    // Someone else is killing it: wait for the removal.
    list_add(&wait.task_list, &p->wait.task_list);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        spin_unlock_irq(&p->wait.lock);
        rcu_read_unlock();
        schedule();
        rcu_read_lock();
        if (list_empty(&wait.task_list))
            break;
        spin_lock_irq(&p->wait.lock);
        if (p->done > 0) {
            list_del_init(&wait.task_list);
            spin_unlock_irq(&p->wait.lock);
            break;
        }
    }
    __set_current_state(TASK_RUNNING);
    rcu_read_unlock();
}

static struct fs_pin *first_pin(struct hlist_node *n, bool mount_list)
{
    if (!n)
        return nullptr;
    return mount_list ? hlist_entry(n, struct fs_pin, m_list) : hlist_entry(n, struct fs_pin, s_list);
}

void mnt_pin_kill(struct vfsmount *m)
{
    struct mount *mnt = real_mount(m);
    for (;;) {
        rcu_read_lock();
        struct fs_pin *p = first_pin(READ_ONCE(mnt->mnt_pins.first), true);
        if (!p) {
            rcu_read_unlock();
            break;
        }
        pin_kill(p);
    }
}

void group_pin_kill(struct hlist_head *head)
{
    for (;;) {
        rcu_read_lock();
        struct fs_pin *p = first_pin(READ_ONCE(head->first), false);
        if (!p) {
            rcu_read_unlock();
            break;
        }
        pin_kill(p);
    }
}

}  // extern "C"
