/* Giving index memory back under pressure: reclaim learns how many clean
 * znodes the mounted file systems hold, and asks for old ones to be freed,
 * whole subtrees at a time, visiting the mounts in turn. With no clean
 * znode anywhere, one mount is asked to commit, which cleans its dirty
 * ones. The shrinker never waits for a file-system lock. */
#include "ubifs.h"

#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/shrinker.h>
#include <vexlo/time.h>

/* Ages in seconds that the passes of one scan ask for, oldest first. */
#define ZNODE_AGE_OLD 20
#define ZNODE_AGE_YOUNG 5

extern "C" {

/* Number of the last pass over the mounts; never 0. Under
 * ubifs_infos_lock. */
static unsigned int shrinker_run_no;

/* Seconds between two stamps, whichever is later: a clock set back must
 * not make every znode look new. */
static u32 znode_age(u32 now, u32 then)
{
    s32 d = static_cast<s32>(now - then);
    return d < 0 ? static_cast<u32>(-d) : static_cast<u32>(d);
}

/* Frees clean znodes of one mount aged at least age seconds, at most
 * about nr; called with umount_mutex and tnc_mutex held. */
static long shrink_tnc(struct ubifs_info *c, long nr, int age, int *contention)
{
    u32 time = static_cast<u32>(get_seconds());
    long total_freed = 0;

    ubifs_assert(mutex_is_locked(&c->umount_mutex));
    ubifs_assert(mutex_is_locked(&c->tnc_mutex));

    if (!c->zroot.znode || c->clean_zn_cnt == 0)
        return 0;

    /* Level order frees old subtrees at their top: a znode is never used
     * later than its children, since lookups stamp every znode they pass. */
    struct ubifs_znode *zprev = nullptr;
    struct ubifs_znode *znode = ubifs_tnc_levelorder_next(c->zroot.znode, nullptr);
    while (znode && total_freed < nr && c->clean_zn_cnt > 0) {
        if (znode->cnext) {
            /* The running commit still writes it out; it is freeable
             * once the commit ends. */
            *contention = 1;
        } else if (!test_bit(ZNODE_DIRTY, &znode->flags) &&
                   znode_age(time, znode->last_used) >= static_cast<u32>(age)) {
            if (znode->parent)
                znode->parent->zbranch[znode->iip].znode = nullptr;
            else
                c->zroot.znode = nullptr;
            long freed = ubifs_destroy_tnc_subtree(znode);
            ubifs_add_clean_zn(c, -freed);
            total_freed += freed;
            /* The walk goes on after the znode visited before it. */
            znode = zprev;
        }
        if (!c->zroot.znode || !znode)
            break;
        zprev = znode;
        znode = ubifs_tnc_levelorder_next(c->zroot.znode, znode);
        cond_resched();
    }
    return total_freed;
}

/* One pass over the mounts, each visited at most once and then moved to
 * the end of the list, freeing up to nr znodes aged at least age. */
static long shrink_tnc_trees(long nr, int age, int *contention)
{
    long freed = 0;

    spin_lock(&ubifs_infos_lock);
    do {
        shrinker_run_no += 1;
    } while (shrinker_run_no == 0);
    unsigned int run_no = shrinker_run_no;

    struct list_head *p = ubifs_infos.next;
    while (p != &ubifs_infos) {
        struct ubifs_info *c = list_entry(p, struct ubifs_info, infos_link);
        /* Mounts visited in this pass sit at the end of the list now. */
        if (c->shrink_run == run_no)
            break;
        if (!mutex_trylock(&c->umount_mutex)) {
            /* An unmount is in progress. */
            *contention = 1;
            p = p->next;
            continue;
        }
        if (!mutex_trylock(&c->tnc_mutex)) {
            mutex_unlock(&c->umount_mutex);
            *contention = 1;
            p = p->next;
            continue;
        }
        /* Holding umount_mutex keeps the mount on the list meanwhile. */
        spin_unlock(&ubifs_infos_lock);
        c->shrink_run = run_no;
        freed += shrink_tnc(c, nr, age, contention);
        mutex_unlock(&c->tnc_mutex);
        spin_lock(&ubifs_infos_lock);
        p = p->next;
        list_move_tail(&c->infos_link, &ubifs_infos);
        mutex_unlock(&c->umount_mutex);
        if (freed >= nr)
            break;
    }
    spin_unlock(&ubifs_infos_lock);
    return freed;
}

/* No clean znode anywhere: asks the first mount with dirty znodes and an
 * idle commit state for a background commit. */
static unsigned long kick_a_thread(void)
{
    spin_lock(&ubifs_infos_lock);
    for (int i = 0; i < 2; i++) {
        struct ubifs_info *c;
        list_for_each_entry(c, &ubifs_infos, infos_link) {
            if (!mutex_trylock(&c->umount_mutex)) {
                /* An unmount is in progress: try again later. */
                spin_unlock(&ubifs_infos_lock);
                return SHRINK_STOP;
            }
            long dirty_zn_cnt = READ_ONCE(c->dirty_zn_cnt);
            if (!dirty_zn_cnt || c->commit_state == CS_BROKEN || c->ro_mounted || c->ro_error) {
                mutex_unlock(&c->umount_mutex);
                continue;
            }
            if (c->commit_state != CS_RESTING) {
                spin_unlock(&ubifs_infos_lock);
                mutex_unlock(&c->umount_mutex);
                return SHRINK_STOP;
            }
            if (i == 1) {
                list_move_tail(&c->infos_link, &ubifs_infos);
                spin_unlock(&ubifs_infos_lock);
                ubifs_request_bg_commit(c);
                mutex_unlock(&c->umount_mutex);
                return SHRINK_STOP;
            }
            mutex_unlock(&c->umount_mutex);
        }
    }
    spin_unlock(&ubifs_infos_lock);
    return 0;
}

unsigned long ubifs_shrink_count(struct shrinker *shrink, struct shrink_request *sc)
{
    (void)shrink;
    (void)sc;
    long clean_zn_cnt = atomic_read(&ubifs_clean_zn_cnt);
    /* The counts may be briefly negative while a commit moves them. */
    return clean_zn_cnt >= 0 ? static_cast<unsigned long>(clean_zn_cnt) : 1;
}

unsigned long ubifs_shrink_scan(struct shrinker *shrink, struct shrink_request *sc)
{
    (void)shrink;
    long nr = static_cast<long>(sc->scan_count);
    int contention = 0;
    long clean_zn_cnt = atomic_read(&ubifs_clean_zn_cnt);

    if (!clean_zn_cnt)
        return kick_a_thread();

    long freed = shrink_tnc_trees(nr, ZNODE_AGE_OLD, &contention);
    if (freed >= nr)
        return static_cast<unsigned long>(freed);
    freed += shrink_tnc_trees(nr - freed, ZNODE_AGE_YOUNG, &contention);
    if (freed >= nr)
        return static_cast<unsigned long>(freed);
    freed += shrink_tnc_trees(nr - freed, 0, &contention);
    if (!freed && contention)
        return SHRINK_STOP;
    return static_cast<unsigned long>(freed);
}

struct shrinker ubifs_shrinker_info = {
    .count_freeable = ubifs_shrink_count,
    .scan_free = ubifs_shrink_scan,
    .seeks = DEFAULT_SEEKS,
};
}
