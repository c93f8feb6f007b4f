/* Pins: objects that must be killed before a mount or a super block may go
 * away; killers find them through the group and mount lists. */
#pragma once

#include <vexlo/list.h>
#include <vexlo/wait.h>

struct vfsmount;

struct fs_pin {
    wait_queue_head_t wait;  // tasks waiting for a kill in progress
    int done;                // 0 alive, -1 being killed, 1 removed
    struct hlist_node s_list;  // in a group list, under pin_lock
    struct hlist_node m_list;  // in the mount's mnt_pins, under pin_lock
    void (*kill)(struct fs_pin *);  // tears the owner down; ends with pin_remove
};

static inline void init_fs_pin(struct fs_pin *p, void (*kill)(struct fs_pin *))
{
    init_waitqueue_head(&p->wait);
    p->done = 0;
    p->s_list.next = nullptr;
    p->s_list.pprev = nullptr;
    p->m_list.next = nullptr;
    p->m_list.pprev = nullptr;
    p->kill = kill;
}

__BEGIN_C
void pin_remove(struct fs_pin *pin);
void pin_insert_group(struct fs_pin *pin, struct vfsmount *m, struct hlist_head *p);
void pin_insert(struct fs_pin *pin, struct vfsmount *m);
void pin_kill(struct fs_pin *pin);
void mnt_pin_kill(struct vfsmount *m);
void group_pin_kill(struct hlist_head *p);
__END_C
