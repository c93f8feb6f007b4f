// The key collector: one work item that frees unreferenced keys, removes
// links to dead, invalidated, revoked and expired keys from keyrings
// (after a grace delay for the last two), re-arms a timer for the next
// expiry, and kills the keys of an unregistered type in three passes.
#include <vexlo/jiffies.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>

#include "internal.h"

extern "C" {
unsigned key_gc_delay = 5 * 60;
struct work_struct key_gc_work;
void key_garbage_collector(struct work_struct *work);
void key_gc_timer_func(unsigned long data);
void key_gc_unused_keys(struct list_head *keys);
}

namespace {

timer_list key_gc_timer;
long key_gc_next_run = KEY_NO_EXPIRY;
struct key_type *key_gc_dead_keytype;

unsigned long key_gc_flags;
constexpr int KEY_GC_KEY_EXPIRED = 0;     // a key expired or was invalidated
constexpr int KEY_GC_REAP_KEYTYPE = 1;    // a key type is to be reaped
constexpr int KEY_GC_REAPING_KEYTYPE = 2; // a key type is being reaped

// The collector's state between passes (only the work item touches it).
LIST_HEAD(graveyard);
u8 gc_state;
constexpr u8 KEY_GC_REAP_AGAIN = 0x01;
constexpr u8 KEY_GC_REAPING_LINKS = 0x02;
constexpr u8 KEY_GC_SET_TIMER = 0x04;
constexpr u8 KEY_GC_REAPING_KEYTYPE_1 = 0x10;
constexpr u8 KEY_GC_REAPING_KEYTYPE_2 = 0x20;
constexpr u8 KEY_GC_REAPING_KEYTYPE_3 = 0x40;
constexpr u8 KEY_GC_FOUND_DEAD_KEY = 0x80;

}  // namespace

extern "C" {

void key_schedule_gc(long gc_at)
{
    long now = key_now();
    if (gc_at <= now) {
        // Already due: the pass must reap links, not only free keys.
        key_schedule_gc_links();
    } else if (test_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags)) {
        schedule_work(&key_gc_work);
    } else if (gc_at < key_gc_next_run) {
        key_gc_next_run = gc_at;
        mod_timer(&key_gc_timer, jiffies + static_cast<unsigned long>(gc_at - now) * HZ);
    }
}

void key_gc_init(void)
{
    INIT_WORK(&key_gc_work, key_garbage_collector);
    setup_timer(&key_gc_timer, key_gc_timer_func, 0);
}

void key_schedule_gc_links(void)
{
    set_bit(KEY_GC_KEY_EXPIRED, &key_gc_flags);
    schedule_work(&key_gc_work);
}

void key_gc_timer_func(unsigned long)
{
    key_gc_next_run = KEY_NO_EXPIRY;
    key_schedule_gc_links();
}

void key_gc_keytype(struct key_type *ktype)
{
    key_gc_dead_keytype = ktype;
    set_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
    smp_mb();
    set_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags);
    schedule_work(&key_gc_work);
    out_of_line_wait_on_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE, bit_wait, TASK_UNINTERRUPTIBLE);
    key_gc_dead_keytype = nullptr;
}

void key_gc_unused_keys(struct list_head *keys)
{
    while (!list_empty(keys)) {
        key *k = list_first_entry(keys, key, graveyard_link);
        list_del(&k->graveyard_link);
        if (key_is_instantiated(k) && k->type->destroy)
            k->type->destroy(k);
        if (test_bit(KF_IN_QUOTA, &k->flags)) {
            vx::spin_guard g(k->user->lock);
            k->user->qnkeys--;
            k->user->qnbytes -= k->quotalen;
        }
        atomic_dec(&k->user->nkeys);
        if (test_bit(KF_INSTANTIATED, &k->flags))
            atomic_dec(&k->user->nikeys);
        key_user_put(k->user);
        kfree(k->description);
        key_free(k);
    }
}

void key_garbage_collector(struct work_struct *)
{
    long now = key_now();
    long limit = now > static_cast<long>(key_gc_delay) ? now - key_gc_delay : key_gc_delay;
    long new_timer = KEY_NO_EXPIRY;
    key_type *dead = key_gc_dead_keytype;

    gc_state = static_cast<u8>((gc_state & (KEY_GC_REAPING_KEYTYPE_1 | KEY_GC_REAPING_KEYTYPE_2)) << 1);
    if (test_and_clear_bit(KEY_GC_KEY_EXPIRED, &key_gc_flags))
        gc_state |= KEY_GC_REAPING_LINKS | KEY_GC_SET_TIMER;
    if (test_and_clear_bit(KEY_GC_REAP_KEYTYPE, &key_gc_flags))
        gc_state |= KEY_GC_REAPING_KEYTYPE_1;
    dead = key_gc_dead_keytype;

    spin_lock(&key_serial_lock);
    rb_node *cursor = rb_first(&key_serial_tree);
    while (cursor) {
        key *k = rb_entry(cursor, key, serial_node);
        cursor = rb_next(cursor);

        if (atomic_read(&k->usage) == 0) {
            rb_erase(&k->serial_node, &key_serial_tree);
            spin_unlock(&key_serial_lock);
            list_add_tail(&k->graveyard_link, &graveyard);
            gc_state |= KEY_GC_REAP_AGAIN;
            cond_resched();
            spin_lock(&key_serial_lock);
            continue;
        }
        if ((gc_state & KEY_GC_REAPING_KEYTYPE_1) && k->type == dead) {
            gc_state |= KEY_GC_FOUND_DEAD_KEY;
            set_bit(KF_DEAD, &k->flags);
            k->perm = 0;
            goto skip_dead_key;
        }
        if ((gc_state & KEY_GC_SET_TIMER) && k->expiry > limit && k->expiry < new_timer)
            new_timer = k->expiry;
        if ((gc_state & KEY_GC_REAPING_KEYTYPE_2) && k->type == dead)
            gc_state |= KEY_GC_FOUND_DEAD_KEY;
        if (((gc_state & KEY_GC_REAPING_LINKS) || (gc_state & KEY_GC_REAPING_KEYTYPE_2)) &&
            k->type == &key_type_keyring) {
            spin_unlock(&key_serial_lock);
            keyring_gc(k, limit);
            cond_resched();
            spin_lock(&key_serial_lock);
            continue;
        }
        if ((gc_state & KEY_GC_REAPING_KEYTYPE_3) && k->type == dead) {
            spin_unlock(&key_serial_lock);
            {
                vx::rwsem_write_guard g(k->sem);
                k->type = &key_type_dead;
                if (dead->destroy)
                    dead->destroy(k);
                memset(&k->payload, 0xbd, sizeof(k->payload));
            }
            cond_resched();
            spin_lock(&key_serial_lock);
            continue;
        }
    skip_dead_key:
        if (test_tsk_need_resched(current)) {
            spin_unlock(&key_serial_lock);
            cond_resched();
            spin_lock(&key_serial_lock);
        }
    }
    spin_unlock(&key_serial_lock);

    if ((gc_state & KEY_GC_SET_TIMER) && new_timer != KEY_NO_EXPIRY)
        key_schedule_gc(new_timer + key_gc_delay);

    if ((gc_state & KEY_GC_REAPING_KEYTYPE_2) || !list_empty(&graveyard)) {
        synchronize_rcu();
        if (!list_empty(&graveyard))
            key_gc_unused_keys(&graveyard);
    }

    if (gc_state & (KEY_GC_REAPING_KEYTYPE_1 | KEY_GC_REAPING_KEYTYPE_2)) {
        if (!(gc_state & KEY_GC_FOUND_DEAD_KEY)) {
            gc_state &= ~(KEY_GC_REAPING_KEYTYPE_1 | KEY_GC_REAPING_KEYTYPE_2);
            gc_state |= KEY_GC_REAPING_KEYTYPE_3;
        } else {
            gc_state |= KEY_GC_REAP_AGAIN;
        }
    }
    if (gc_state & KEY_GC_REAPING_KEYTYPE_3) {
        smp_mb();
        clear_bit(KEY_GC_REAPING_KEYTYPE, &key_gc_flags);
        wake_up_bit(&key_gc_flags, KEY_GC_REAPING_KEYTYPE);
    }
    if (gc_state & KEY_GC_REAP_AGAIN)
        schedule_work(&key_gc_work);
}

}  // extern "C"
