// Dirty pages: their accounting across page flags, page-tree tags, zone
// and backing-device counters; cleaning them for I/O and walking a
// mapping's dirty pages to write them; the dirty limits, the per-device
// share of them, write-bandwidth estimates and the throttling of tasks
// that dirty pages faster than their devices write them.
#include <vexlo/backing-dev.h>
#include <vexlo/cpu.h>
#include <vexlo/writeback.h>
#include <vexlo/cpumask.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/bitops.h>
#include <vexlo/math64.h>
#include <vexlo/mm_area.h>
#include <vexlo/mmzone.h>
#include <vexlo/pagemap.h>
#include <vexlo/pagevec.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/rculist.h>
#include <vexlo/sched.h>
#include <vexlo/swap.h>
#include <vexlo/sysctl.h>
#include <vexlo/timer.h>
#include <vexlo/vmstat.h>

#define MAX_PAUSE ((long)HZ / 5)  // 200 ms
#define DIRTY_POLL_THRESH (128 >> (PAGE_SHIFT - 10))
#define BANDWIDTH_INTERVAL ((unsigned long)HZ / 5)
#define RATELIMIT_CALC_SHIFT 10
#define VM_COMPLETIONS_PERIOD_LEN (3 * HZ)
#define PF_LESS_THROTTLE 0x00100000

namespace {
int ilog2(unsigned long v) { return fls((unsigned int)v) - 1; }
unsigned long roundup_pow_of_two(unsigned long n) { return 1UL << fls((unsigned int)(n - 1)); }
template <typename T> T min3(T a, T b, T c) { return min(min(a, b), c); }
template <typename T> T max3(T a, T b, T c) { return max(max(a, b), c); }
unsigned int num_online_cpus(void)
{
    unsigned int n = 0;
    for (unsigned w : __cpu_online_mask.bits)
        n += (unsigned)__builtin_popcount(w);
    return n ? n : 1;
}
}  // namespace

extern "C" {

// The ratios themselves live with the sysctl tables that show them.
unsigned long dirty_background_bytes;
unsigned long vm_dirty_bytes;
int dirty_writeback_interval = 5 * 100;
int dirty_expire_interval = 30 * 100;
int laptop_mode;
int block_dump;
unsigned long global_dirty_limit;
unsigned long ratelimit_pages = 32;

static DEFINE_PER_CPU(int, bdp_ratelimits);
DEFINE_PER_CPU(int, dirty_throttle_leaks);
static struct fprop_global writeout_completions;
static struct timer_list writeout_period_timer;
static unsigned long writeout_period_time;
static unsigned int bdi_min_ratio;  // sum of every device's min_ratio, under bdi_lock

extern unsigned long dirty_balance_reserve;

/* ---- Dirty limits ---- */

static unsigned long zone_dirtyable_memory(struct zone *zone)
{
    unsigned long nr_pages = zone_page_state(zone, NR_FREE_PAGES);
    nr_pages -= min(nr_pages, zone->dirty_balance_reserve);
    nr_pages += zone_page_state(zone, NR_INACTIVE_FILE);
    nr_pages += zone_page_state(zone, NR_ACTIVE_FILE);
    return nr_pages;
}

static unsigned long global_dirtyable_memory(void)
{
    unsigned long x = global_page_state(NR_FREE_PAGES);
    x -= min(x, dirty_balance_reserve);
    x += global_page_state(NR_INACTIVE_FILE);
    x += global_page_state(NR_ACTIVE_FILE);
    return x + 1;  // never 0
}

static bool less_throttled(struct task_struct *tsk) { return (tsk->flags & PF_LESS_THROTTLE) || tsk->prio < 100; }

void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
    unsigned long available = global_dirtyable_memory();
    unsigned long background, dirty;
    if (vm_dirty_bytes)
        dirty = DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE);
    else
        dirty = (unsigned long)div_u64((u64)vm_dirty_ratio * available, 100);
    if (dirty_background_bytes)
        background = DIV_ROUND_UP(dirty_background_bytes, PAGE_SIZE);
    else
        background = (unsigned long)div_u64((u64)dirty_background_ratio * available, 100);
    if (background >= dirty)
        background = dirty / 2;
    if (less_throttled(current)) {
        background += background / 4;
        dirty += dirty / 4;
    }
    *pbackground = background;
    *pdirty = dirty;
}

bool zone_dirty_ok(struct zone *zone)
{
    unsigned long zone_memory = zone_dirtyable_memory(zone);
    unsigned long limit;
    if (vm_dirty_bytes)
        limit = (unsigned long)div64_u64((u64)DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE) * zone_memory,
                                         global_dirtyable_memory());
    else
        limit = (unsigned long)div_u64((u64)vm_dirty_ratio * zone_memory, 100);
    if (less_throttled(current))
        limit += limit / 4;
    return zone_page_state(zone, NR_FILE_DIRTY) + zone_page_state(zone, NR_UNSTABLE_NFS) +
               zone_page_state(zone, NR_WRITEBACK) <=
           limit;
}

/* ---- Per-device share ---- */

static void writeout_period(unsigned long t)
{
    int miss_periods = (int)((jiffies - writeout_period_time) / VM_COMPLETIONS_PERIOD_LEN);
    if (fprop_new_period(&writeout_completions, miss_periods + 1)) {
        writeout_period_time = writeout_period_time + (unsigned long)(miss_periods + 1) * VM_COMPLETIONS_PERIOD_LEN;
        if (!writeout_period_time)
            writeout_period_time = 1;
        mod_timer(&writeout_period_timer, writeout_period_time);
    } else {
        writeout_period_time = 0;
    }
}

static void __bdi_writeout_inc(struct backing_dev_info *bdi)
{
    __inc_bdi_stat(bdi, BDI_WRITTEN);
    __fprop_inc_percpu_max(&writeout_completions, &bdi->completions, (int)bdi->max_prop_frac);
    if (unlikely(!writeout_period_time)) {
        writeout_period_time = jiffies + VM_COMPLETIONS_PERIOD_LEN;
        if (!writeout_period_time)
            writeout_period_time = 1;
        mod_timer(&writeout_period_timer, writeout_period_time);
    }
}

void bdi_writeout_inc(struct backing_dev_info *bdi)
{
    unsigned long flags;
    local_irq_save(flags);
    __bdi_writeout_inc(bdi);
    local_irq_restore(flags);
}

unsigned long bdi_dirty_limit(struct backing_dev_info *bdi, unsigned long dirty)
{
    unsigned long numerator, denominator;
    fprop_fraction_percpu(&writeout_completions, &bdi->completions, &numerator, &denominator);
    u64 bdi_dirty = (u64)(dirty * (100 - bdi_min_ratio) / 100);
    bdi_dirty *= numerator;
    if (denominator)
        bdi_dirty = div_u64(bdi_dirty, (u32)denominator);
    else
        bdi_dirty = 0;
    bdi_dirty += (u64)(dirty * bdi->min_ratio / 100);
    if (bdi_dirty > (u64)(dirty * bdi->max_ratio / 100))
        bdi_dirty = (u64)(dirty * bdi->max_ratio / 100);
    return (unsigned long)bdi_dirty;
}

int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio)
{
    int ret = 0;
    spin_lock_bh(&bdi_lock);
    if (min_ratio > bdi->max_ratio) {
        ret = -EINVAL;
    } else {
        unsigned int old = bdi->min_ratio;
        if (bdi_min_ratio - old + min_ratio < 100) {
            bdi_min_ratio = bdi_min_ratio - old + min_ratio;
            bdi->min_ratio = min_ratio;
        } else {
            ret = -EINVAL;
        }
    }
    spin_unlock_bh(&bdi_lock);
    return ret;
}

int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio)
{
    if (max_ratio > 100)
        return -EINVAL;
    int ret = 0;
    spin_lock_bh(&bdi_lock);
    if (bdi->min_ratio > max_ratio) {
        ret = -EINVAL;
    } else {
        bdi->max_ratio = max_ratio;
        bdi->max_prop_frac = 1024 * max_ratio / 100;
    }
    spin_unlock_bh(&bdi_lock);
    return ret;
}

/* ---- Position ratio and bandwidth estimates ---- */

static unsigned long hard_dirty_limit(unsigned long thresh) { return max(thresh, global_dirty_limit); }

static long long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit)
{
    long long x = div64_s64(((long long)setpoint - (long long)dirty) << RATELIMIT_CALC_SHIFT,
                            (long long)((limit - setpoint) | 1));
    long long pos_ratio = x;
    pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
    pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
    pos_ratio += 1 << RATELIMIT_CALC_SHIFT;
    if (pos_ratio < 0)
        pos_ratio = 0;
    if (pos_ratio > 2 << RATELIMIT_CALC_SHIFT)
        pos_ratio = 2 << RATELIMIT_CALC_SHIFT;
    return pos_ratio;
}

unsigned long bdi_position_ratio(struct backing_dev_info *bdi, unsigned long thresh, unsigned long bg_thresh,
                                 unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty)
{
    unsigned long write_bw = bdi->avg_write_bandwidth;
    unsigned long freerun = (thresh + bg_thresh) / 2;
    unsigned long limit = hard_dirty_limit(thresh);
    if (unlikely(dirty >= limit))
        return 0;
    unsigned long setpoint = (freerun + limit) / 2;
    long long pos_ratio = pos_ratio_polynom(setpoint, dirty, limit);
    if (unlikely(bdi->capabilities & BDI_CAP_STRICTLIMIT)) {
        if (bdi_dirty < 8)
            return (unsigned long)min_t(long long, pos_ratio * 2, 2 << RATELIMIT_CALC_SHIFT);
        if (bdi_dirty >= bdi_thresh)
            return 0;
        unsigned long bdi_bg_thresh = thresh ? (unsigned long)div_u64((u64)bdi_thresh * bg_thresh, (u32)thresh) : 0;
        unsigned long bdi_setpoint = (bdi_thresh + bdi_bg_thresh) / 2;
        if (bdi_setpoint == 0 || bdi_setpoint == bdi_thresh)
            return 0;
        long long bdi_pos_ratio = pos_ratio_polynom(bdi_setpoint, bdi_dirty, bdi_thresh);
        return (unsigned long)min(pos_ratio, bdi_pos_ratio);
    }
    bdi_thresh = min(bdi_thresh, thresh);
    bdi_thresh = max(bdi_thresh, (limit - dirty) / 8);
    unsigned long long x = div_u64((u64)bdi_thresh << 16, (u32)(thresh | 1));
    unsigned long bdi_setpoint = (unsigned long)(setpoint * x >> 16);
    unsigned long span = (unsigned long)((thresh - bdi_thresh + 8 * write_bw) * x >> 16);
    unsigned long x_intercept = bdi_setpoint + span;
    if (bdi_dirty < x_intercept - span / 4) {
        pos_ratio = (long long)div64_u64((u64)pos_ratio * (x_intercept - bdi_dirty), (u64)(span | 1));
    } else {
        pos_ratio /= 4;
    }
    x_intercept = bdi_thresh / 2;
    if (bdi_dirty < x_intercept) {
        if (bdi_dirty > x_intercept / 8)
            pos_ratio = (long long)div_u64((u64)pos_ratio * x_intercept, (u32)bdi_dirty);
        else
            pos_ratio *= 8;
    }
    return (unsigned long)pos_ratio;
}

static void bdi_update_write_bandwidth(struct backing_dev_info *bdi, unsigned long elapsed, unsigned long written)
{
    const unsigned long period = roundup_pow_of_two(3 * HZ);
    unsigned long avg = bdi->avg_write_bandwidth;
    unsigned long old = bdi->write_bandwidth;
    u64 bw = (u64)(written - min(written, bdi->written_stamp)) * HZ;
    if (unlikely(elapsed > period)) {
        bw = div_u64(bw, (u32)elapsed);
        avg = (unsigned long)bw;
        goto out;
    }
    bw += (u64)bdi->write_bandwidth * (period - elapsed);
    bw >>= ilog2(period);
    if (avg > old && old >= (unsigned long)bw)
        avg -= (avg - old) >> 3;
    if (avg < old && old <= (unsigned long)bw)
        avg += (old - avg) >> 3;
out:
    bdi->write_bandwidth = (unsigned long)bw;
    bdi->avg_write_bandwidth = avg;
}

static DEFINE_SPINLOCK(dirty_lock);  // updates of global_dirty_limit

static void update_dirty_limit(unsigned long thresh, unsigned long dirty)
{
    unsigned long limit = global_dirty_limit;
    if (limit < thresh) {
        limit = thresh;
        goto update;
    }
    thresh = max(thresh, dirty);
    if (limit > thresh) {
        limit -= (limit - thresh) >> 5;
        goto update;
    }
    return;
update:
    global_dirty_limit = limit;
}

static void global_update_bandwidth(unsigned long thresh, unsigned long dirty, unsigned long now)
{
    static unsigned long update_time = INITIAL_JIFFIES;
    if (time_before(now, update_time + BANDWIDTH_INTERVAL))
        return;
    spin_lock(&dirty_lock);
    if (time_after_eq(now, update_time + BANDWIDTH_INTERVAL)) {
        update_dirty_limit(thresh, dirty);
        update_time = now;
    }
    spin_unlock(&dirty_lock);
}

static void bdi_update_dirty_ratelimit(struct backing_dev_info *bdi, unsigned long thresh, unsigned long bg_thresh,
                                       unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
                                       unsigned long dirtied, unsigned long elapsed)
{
    unsigned long freerun = (thresh + bg_thresh) / 2;
    unsigned long limit = hard_dirty_limit(thresh);
    unsigned long setpoint = (freerun + limit) / 2;
    unsigned long write_bw = bdi->avg_write_bandwidth;
    unsigned long dirty_ratelimit = bdi->dirty_ratelimit;
    unsigned long dirty_rate = (dirtied - bdi->dirtied_stamp) * HZ / elapsed;
    unsigned long pos_ratio = bdi_position_ratio(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty);
    unsigned long task_ratelimit = (unsigned long)((u64)dirty_ratelimit * pos_ratio >> RATELIMIT_CALC_SHIFT);
    task_ratelimit++;
    unsigned long balanced_dirty_ratelimit = (unsigned long)div_u64((u64)task_ratelimit * write_bw, (u32)(dirty_rate | 1));
    if (unlikely(balanced_dirty_ratelimit > write_bw))
        balanced_dirty_ratelimit = write_bw;
    if (unlikely(bdi->capabilities & BDI_CAP_STRICTLIMIT)) {
        dirty = bdi_dirty;
        if (bdi_dirty < 8)
            setpoint = bdi_dirty + 1;
        else
            setpoint = (bdi_thresh + bdi_dirty_limit(bdi, bg_thresh)) / 2;
    }
    unsigned long step = 0, x;
    if (dirty < setpoint) {
        x = min3(bdi->balanced_dirty_ratelimit, balanced_dirty_ratelimit, task_ratelimit);
        if (dirty_ratelimit < x)
            step = x - dirty_ratelimit;
    } else {
        x = max3(bdi->balanced_dirty_ratelimit, balanced_dirty_ratelimit, task_ratelimit);
        if (dirty_ratelimit > x)
            step = dirty_ratelimit - x;
    }
    unsigned int shift = (unsigned int)(dirty_ratelimit / (2 * step + 1));
    step = shift < BITS_PER_LONG ? step >> shift : 0;
    step = (step + 7) / 8;
    if (dirty_ratelimit < balanced_dirty_ratelimit)
        dirty_ratelimit += step;
    else
        dirty_ratelimit -= step;
    bdi->dirty_ratelimit = max(dirty_ratelimit, 1UL);
    bdi->balanced_dirty_ratelimit = balanced_dirty_ratelimit;
}

void __bdi_update_bandwidth(struct backing_dev_info *bdi, unsigned long thresh, unsigned long bg_thresh,
                            unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
                            unsigned long start_time)
{
    unsigned long now = jiffies;
    unsigned long elapsed = now - bdi->bw_time_stamp;
    if (elapsed < BANDWIDTH_INTERVAL)
        return;
    unsigned long dirtied = (unsigned long)percpu_counter_read(&bdi->bdi_stat[BDI_DIRTIED]);
    unsigned long written = (unsigned long)percpu_counter_read(&bdi->bdi_stat[BDI_WRITTEN]);
    if (elapsed > HZ && time_before(bdi->bw_time_stamp, start_time))
        goto snapshot;
    if (thresh) {
        global_update_bandwidth(thresh, dirty, now);
        bdi_update_dirty_ratelimit(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty, dirtied, elapsed);
    }
    bdi_update_write_bandwidth(bdi, elapsed, written);
snapshot:
    bdi->dirtied_stamp = dirtied;
    bdi->written_stamp = written;
    bdi->bw_time_stamp = now;
}

static void bdi_update_bandwidth(struct backing_dev_info *bdi, unsigned long thresh, unsigned long bg_thresh,
                                 unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty,
                                 unsigned long start_time)
{
    if (time_after_eq(bdi->bw_time_stamp + BANDWIDTH_INTERVAL, jiffies))
        return;
    spin_lock(&bdi->wb.list_lock);
    __bdi_update_bandwidth(bdi, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty, start_time);
    spin_unlock(&bdi->wb.list_lock);
}

/* ---- Throttling ---- */

static unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh)
{
    if (thresh > dirty)
        return 1UL << (ilog2(thresh - dirty) >> 1);
    return 1;
}

static long bdi_max_pause(struct backing_dev_info *bdi, unsigned long bdi_dirty)
{
    unsigned long bw = bdi->avg_write_bandwidth;
    unsigned long t = bdi_dirty / (1 + bw / roundup_pow_of_two(1 + HZ / 8));
    t++;
    return (long)min(t, (unsigned long)MAX_PAUSE);
}

static int log2_or_minus1(unsigned long v) { return v ? ilog2(v) : -1; }

static long bdi_min_pause(struct backing_dev_info *bdi, long max_pause, unsigned long task_ratelimit,
                          unsigned long dirty_ratelimit, int *nr_dirtied_pause)
{
    long hi = log2_or_minus1(bdi->avg_write_bandwidth);
    long lo = log2_or_minus1(dirty_ratelimit);
    long t = max(1L, (long)(HZ / 100));
    if (hi > lo)
        t += (hi - lo) * (10 * HZ) / 1024;
    t = min(t, 1 + max_pause / 2);
    long pages = (long)(dirty_ratelimit * t / roundup_pow_of_two(HZ));
    if (pages < DIRTY_POLL_THRESH) {
        t = max_pause;
        pages = (long)(dirty_ratelimit * t / roundup_pow_of_two(HZ));
        if (pages > DIRTY_POLL_THRESH) {
            pages = DIRTY_POLL_THRESH;
            t = HZ * DIRTY_POLL_THRESH / (long)dirty_ratelimit;
        }
    }
    long pause = HZ * pages / ((long)task_ratelimit + 1);
    if (pause > max_pause) {
        t = max_pause;
        pages = (long)(task_ratelimit * t / roundup_pow_of_two(HZ));
    }
    *nr_dirtied_pause = (int)pages;
    return pages >= DIRTY_POLL_THRESH ? 1 + t / 2 : t;
}

static void balance_dirty_pages(struct address_space *mapping, unsigned long pages_dirtied)
{
    struct backing_dev_info *bdi = inode_to_bdi(mapping->host);
    bool strictlimit = bdi->capabilities & BDI_CAP_STRICTLIMIT;
    unsigned long start_time = jiffies;
    unsigned long nr_reclaimable, bdi_dirty = 0, bdi_thresh = 0, background_thresh, dirty_thresh;
    bool dirty_exceeded = false;
    for (;;) {
        unsigned long now = jiffies;
        nr_reclaimable = global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS);
        unsigned long nr_dirty = nr_reclaimable + global_page_state(NR_WRITEBACK);
        global_dirty_limits(&background_thresh, &dirty_thresh);
        unsigned long dirty, thresh, bg_thresh;
        auto bdi_limits = [&]() {
            bdi_thresh = bdi_dirty_limit(bdi, dirty_thresh);
            if (bdi_thresh < 2 * BDI_STAT_BATCH)
                bdi_dirty = (unsigned long)(bdi_stat_sum(bdi, BDI_RECLAIMABLE) + bdi_stat_sum(bdi, BDI_WRITEBACK));
            else
                bdi_dirty = (unsigned long)(bdi_stat(bdi, BDI_RECLAIMABLE) + bdi_stat(bdi, BDI_WRITEBACK));
        };
        if (unlikely(strictlimit)) {
            bdi_limits();
            dirty = bdi_dirty;
            thresh = bdi_thresh;
            bg_thresh = dirty_thresh ? (unsigned long)div_u64((u64)bdi_thresh * background_thresh, (u32)dirty_thresh)
                                     : 0;
        } else {
            dirty = nr_dirty;
            thresh = dirty_thresh;
            bg_thresh = background_thresh;
        }
        // Below the free-run ceiling nobody is throttled.
        if (dirty <= (thresh + bg_thresh) / 2) {
            current->dirty_paused_when = now;
            current->nr_dirtied = 0;
            current->nr_dirtied_pause = (int)dirty_poll_interval(dirty, thresh);
            break;
        }
        if (unlikely(!writeback_in_progress(bdi)))
            bdi_start_background_writeback(bdi);
        if (!strictlimit)
            bdi_limits();
        dirty_exceeded = bdi_dirty > bdi_thresh && (nr_dirty > dirty_thresh || strictlimit);
        if (dirty_exceeded && !bdi->dirty_exceeded)
            bdi->dirty_exceeded = 1;
        bdi_update_bandwidth(bdi, dirty_thresh, background_thresh, nr_dirty, bdi_thresh, bdi_dirty, start_time);
        unsigned long dirty_ratelimit = bdi->dirty_ratelimit;
        unsigned long pos_ratio =
            bdi_position_ratio(bdi, dirty_thresh, background_thresh, nr_dirty, bdi_thresh, bdi_dirty);
        unsigned long task_ratelimit = (unsigned long)((u64)dirty_ratelimit * pos_ratio >> RATELIMIT_CALC_SHIFT);
        long max_pause = bdi_max_pause(bdi, bdi_dirty);
        int nr_dirtied_pause;
        long min_pause = bdi_min_pause(bdi, max_pause, task_ratelimit, dirty_ratelimit, &nr_dirtied_pause);
        long period, pause;
        if (unlikely(task_ratelimit == 0)) {
            period = max_pause;
            pause = max_pause;
            goto pause;
        }
        period = (long)(HZ * pages_dirtied / task_ratelimit);
        pause = period;
        if (current->dirty_paused_when)
            pause -= (long)(now - current->dirty_paused_when);
        if (pause < min_pause) {
            if (pause < -HZ) {
                current->dirty_paused_when = now;
                current->nr_dirtied = 0;
            } else if (period) {
                current->dirty_paused_when += period;
                current->nr_dirtied = 0;
            } else if (current->nr_dirtied_pause <= (int)pages_dirtied) {
                current->nr_dirtied_pause += (int)pages_dirtied;
            }
            break;
        }
        if (unlikely(pause > max_pause)) {
            now += min(pause - max_pause, max_pause);
            pause = max_pause;
        }
    pause:
        __set_current_state(TASK_KILLABLE);
        io_schedule_timeout(pause);
        current->dirty_paused_when = now + pause;
        current->nr_dirtied = 0;
        current->nr_dirtied_pause = nr_dirtied_pause;
        if (task_ratelimit)
            break;
        if (bdi_dirty <= BDI_STAT_BATCH)
            break;
        if (fatal_signal_pending(current))
            break;
    }
    if (!dirty_exceeded && bdi->dirty_exceeded)
        bdi->dirty_exceeded = 0;
    if (writeback_in_progress(bdi))
        return;
    if (laptop_mode)
        return;
    if (nr_reclaimable > background_thresh)
        bdi_start_background_writeback(bdi);
}

void balance_dirty_pages_ratelimited(struct address_space *mapping)
{
    // Every write of a page passes here: in-memory file systems leave at once.
    struct super_block *sb = mapping->host->i_sb;
    struct backing_dev_info *bdi = sb->s_bdi ? sb->s_bdi : &noop_backing_dev_info;
    if (!bdi_cap_account_dirty(bdi))
        return;
    int ratelimit = current->nr_dirtied_pause;
    if (bdi->dirty_exceeded)
        ratelimit = min(ratelimit, 32 >> (PAGE_SHIFT - 10));
    preempt_disable();
    int *p = this_cpu_ptr(&bdp_ratelimits);
    if (unlikely(current->nr_dirtied >= ratelimit))
        *p = 0;
    else if (unlikely(*p >= (int)ratelimit_pages)) {
        *p = 0;
        ratelimit = 0;
    }
    p = this_cpu_ptr(&dirty_throttle_leaks);
    if (*p > 0 && current->nr_dirtied < ratelimit) {
        int nr_pages_dirtied = min(*p, ratelimit - current->nr_dirtied);
        *p -= nr_pages_dirtied;
        current->nr_dirtied += nr_pages_dirtied;
    }
    preempt_enable();
    if (unlikely(current->nr_dirtied >= ratelimit))
        balance_dirty_pages(mapping, (unsigned long)current->nr_dirtied);
}

void throttle_vm_writeout(gfp_t gfp_mask)
{
    unsigned long background_thresh, dirty_thresh;
    for (;;) {
        global_dirty_limits(&background_thresh, &dirty_thresh);
        dirty_thresh = hard_dirty_limit(dirty_thresh);
        dirty_thresh += dirty_thresh / 10;
        if (global_page_state(NR_UNSTABLE_NFS) + global_page_state(NR_WRITEBACK) <= dirty_thresh)
            break;
        congestion_wait(BLK_RW_ASYNC, HZ / 10);
        if ((gfp_mask & (__GFP_FS | __GFP_IO)) != (__GFP_FS | __GFP_IO))
            break;
    }
}

/* ---- Tunables ---- */

static void writeback_set_ratelimit_now(void) { writeback_set_ratelimit(); }

void writeback_set_ratelimit(void)
{
    unsigned long background_thresh, dirty_thresh;
    global_dirty_limits(&background_thresh, &dirty_thresh);
    global_dirty_limit = dirty_thresh;
    ratelimit_pages = dirty_thresh / ((unsigned long)num_online_cpus() * 32);
    if (ratelimit_pages < 16)
        ratelimit_pages = 16;
}

int dirty_background_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        dirty_background_bytes = 0;
    return ret;
}

int dirty_background_bytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        dirty_background_ratio = 0;
    return ret;
}

int dirty_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int old_ratio = vm_dirty_ratio;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_ratio != old_ratio) {
        writeback_set_ratelimit_now();
        vm_dirty_bytes = 0;
    }
    return ret;
}

int dirty_bytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    unsigned long old_bytes = vm_dirty_bytes;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_bytes != old_bytes) {
        writeback_set_ratelimit_now();
        vm_dirty_ratio = 0;
    }
    return ret;
}

int dirty_writeback_centisecs_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                      loff_t *ppos)
{
    // A value that does not parse is refused, not reported as taken.
    return proc_dointvec(table, write, buffer, lenp, ppos);
}

/* ---- Laptop mode ---- */

void laptop_mode_timer_fn(unsigned long data)
{
    struct backing_dev_info *bdi = reinterpret_cast<struct backing_dev_info *>(data);
    long nr_pages = (long)(global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS));
    if (bdi_has_dirty_io(bdi))
        bdi_start_writeback(bdi, nr_pages, WB_REASON_LAPTOP_TIMER);
}

void laptop_io_completion(struct backing_dev_info *info)
{
    mod_timer(&info->laptop_mode_wb_timer, jiffies + (unsigned long)laptop_mode);
}

void laptop_sync_completion(void)
{
    struct backing_dev_info *bdi;
    rcu_read_lock();
    list_for_each_entry_rcu(bdi, &bdi_list, bdi_list)
        del_timer(&bdi->laptop_mode_wb_timer);
    rcu_read_unlock();
}

// A processor coming or going changes each one's share of the dirty limit.
static int ratelimit_handler(struct notifier_block *self, unsigned long action, void *hcpu)
{
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
    case CPU_DYING:
        writeback_set_ratelimit();
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

static struct notifier_block ratelimit_nb = {
    .notifier_call = ratelimit_handler,
};

void __init page_writeback_init(void)
{
    writeback_set_ratelimit();
    register_cpu_notifier(&ratelimit_nb);
    fprop_global_init(&writeout_completions, GFP_KERNEL);
    setup_timer(&writeout_period_timer, writeout_period, 0);
}

/* ---- Dirty marks and their accounting ---- */

void account_page_dirtied(struct page *page, struct address_space *mapping)
{
    if (mapping_cap_account_dirty(mapping)) {
        struct backing_dev_info *bdi = inode_to_bdi(mapping->host);
        __inc_zone_state(page_zone(page), NR_FILE_DIRTY);
        __inc_zone_state(page_zone(page), NR_DIRTIED);
        __inc_bdi_stat(bdi, BDI_RECLAIMABLE);
        __inc_bdi_stat(bdi, BDI_DIRTIED);
        current->nr_dirtied++;
        (*this_cpu_ptr(&bdp_ratelimits))++;
    }
}

void account_page_cleaned(struct page *page, struct address_space *mapping)
{
    if (mapping_cap_account_dirty(mapping)) {
        mod_zone_page_state(page_zone(page), NR_FILE_DIRTY, -1);
        struct backing_dev_info *bdi = inode_to_bdi(mapping->host);
        __dec_bdi_stat(bdi, BDI_RECLAIMABLE);
    }
}

int __set_page_dirty_no_writeback(struct page *page)
{
    if (!PageDirty(page))
        return !TestSetPageDirty(page);
    return 0;
}

int __set_page_dirty_nobuffers(struct page *page)
{
    if (TestSetPageDirty(page))
        return 0;
    struct address_space *mapping = static_cast<struct address_space *>(page_mapping(page));
    if (!mapping)
        return 1;
    unsigned long flags;
    spin_lock_irqsave(&mapping->tree_lock, flags);
    BUG_ON(page_mapping(page) != mapping);
    WARN_ON_ONCE(!PagePrivate(page) && !PageUptodate(page));
    account_page_dirtied(page, mapping);
    radix_tree_tag_set(&mapping->page_tree, page->index, PAGECACHE_TAG_DIRTY);
    spin_unlock_irqrestore(&mapping->tree_lock, flags);
    if (mapping->host)
        __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
    return 1;
}

void account_page_redirty(struct page *page)
{
    struct address_space *mapping = static_cast<struct address_space *>(page->mapping);
    if (mapping && mapping_cap_account_dirty(mapping)) {
        current->nr_dirtied--;
        mod_zone_page_state(page_zone(page), NR_DIRTIED, -1);
        __dec_bdi_stat(inode_to_bdi(mapping->host), BDI_DIRTIED);
    }
}

int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page)
{
    wbc->pages_skipped++;
    int ret = __set_page_dirty_nobuffers(page);
    account_page_redirty(page);
    return ret;
}

int set_page_dirty(struct page *page)
{
    struct address_space *mapping = static_cast<struct address_space *>(page_mapping(page));
    if (likely(mapping)) {
        // The reclaim bit doubles as the readahead mark: a re-dirtied page
        // is not on its way out.
        if (test_bit(PG_reclaim, &page->flags))
            clear_bit(PG_reclaim, &page->flags);
        int (*spd)(struct page *) = mapping->a_ops->set_page_dirty;
        return (spd ? spd : __set_page_dirty_nobuffers)(page);
    }
    if (!PageDirty(page))
        return !TestSetPageDirty(page);
    return 0;
}

int set_page_dirty_lock(struct page *page)
{
    lock_page(page);
    int ret = set_page_dirty(page);
    unlock_page(page);
    return ret;
}

int clear_page_dirty_for_io(struct page *page)
{
    struct address_space *mapping = static_cast<struct address_space *>(page_mapping(page));
    BUG_ON(!PageLocked(page));
    if (mapping && mapping_cap_account_dirty(mapping)) {
        // Stores through user mappings reach the page first; the page lock
        // keeps a fault from dirtying it again in between.
        if (page_mkclean(page))
            set_page_dirty(page);
        if (TestClearPageDirty(page)) {
            mod_zone_page_state(page_zone(page), NR_FILE_DIRTY, -1);
            __dec_bdi_stat(inode_to_bdi(mapping->host), BDI_RECLAIMABLE);
            return 1;
        }
        return 0;
    }
    return TestClearPageDirty(page);
}

int test_clear_page_writeback(struct page *page)
{
    struct address_space *mapping = static_cast<struct address_space *>(page_mapping(page));
    int ret;
    if (mapping) {
        struct backing_dev_info *bdi = inode_to_bdi(mapping->host);
        unsigned long flags;
        spin_lock_irqsave(&mapping->tree_lock, flags);
        ret = test_and_clear_bit(PG_writeback, &page->flags);
        if (ret) {
            radix_tree_tag_clear(&mapping->page_tree, page_index(page), PAGECACHE_TAG_WRITEBACK);
            if (bdi_cap_account_writeback(bdi)) {
                __dec_bdi_stat(bdi, BDI_WRITEBACK);
                __bdi_writeout_inc(bdi);
            }
        }
        spin_unlock_irqrestore(&mapping->tree_lock, flags);
    } else {
        ret = test_and_clear_bit(PG_writeback, &page->flags);
    }
    if (ret) {
        mod_zone_page_state(page_zone(page), NR_WRITEBACK, -1);
        mod_zone_page_state(page_zone(page), NR_WRITTEN, 1);
    }
    return ret;
}

int __test_set_page_writeback(struct page *page, bool keep_write)
{
    struct address_space *mapping = static_cast<struct address_space *>(page_mapping(page));
    int ret;
    if (mapping) {
        struct backing_dev_info *bdi = inode_to_bdi(mapping->host);
        unsigned long flags;
        spin_lock_irqsave(&mapping->tree_lock, flags);
        ret = test_and_set_bit(PG_writeback, &page->flags);
        if (!ret) {
            radix_tree_tag_set(&mapping->page_tree, page_index(page), PAGECACHE_TAG_WRITEBACK);
            if (bdi_cap_account_writeback(bdi))
                __inc_bdi_stat(bdi, BDI_WRITEBACK);
        }
        if (!PageDirty(page))
            radix_tree_tag_clear(&mapping->page_tree, page_index(page), PAGECACHE_TAG_DIRTY);
        if (!keep_write)
            radix_tree_tag_clear(&mapping->page_tree, page_index(page), PAGECACHE_TAG_TOWRITE);
        spin_unlock_irqrestore(&mapping->tree_lock, flags);
    } else {
        ret = test_and_set_bit(PG_writeback, &page->flags);
    }
    if (!ret)
        mod_zone_page_state(page_zone(page), NR_WRITEBACK, 1);
    return ret;
}

int mapping_tagged(struct address_space *mapping, int tag)
{
    return radix_tree_tagged(&mapping->page_tree, (unsigned)tag);
}

void wait_for_stable_page(struct page *page)
{
    struct address_space *mapping = static_cast<struct address_space *>(page->mapping);
    if (!mapping || !(inode_to_bdi(mapping->host)->capabilities & BDI_CAP_STABLE_WRITES))
        return;
    wait_on_page_writeback(page);
}

/* ---- Writing a mapping's dirty pages ---- */

#define WRITEBACK_TAG_BATCH 4096

void tag_pages_for_writeback(struct address_space *mapping, unsigned long first, unsigned long end)
{
    unsigned long tagged;
    radix_index_t start = (radix_index_t)first;
    do {
        spin_lock_irq(&mapping->tree_lock);
        tagged = radix_tree_range_tag_if_tagged(&mapping->page_tree, &start, (radix_index_t)end, WRITEBACK_TAG_BATCH,
                                                PAGECACHE_TAG_DIRTY, PAGECACHE_TAG_TOWRITE);
        spin_unlock_irq(&mapping->tree_lock);
        WARN_ON_ONCE(tagged > WRITEBACK_TAG_BATCH);
        cond_resched();
    } while (tagged >= WRITEBACK_TAG_BATCH && start);
}

int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc,
                      int (*writepage)(struct page *, struct writeback_control *, void *), void *data)
{
    int ret = 0, done = 0, cycled;
    struct pagevec pvec;
    unsigned long index, end, done_index, writeback_index = 0;
    bool range_whole = false;
    int tag;
    pagevec_init(&pvec, 0);
    if (wbc->range_cyclic) {
        writeback_index = mapping->writeback_index;
        index = writeback_index;
        cycled = index == 0;
        end = ~0UL;
    } else {
        index = (unsigned long)(wbc->range_start >> PAGE_CACHE_SHIFT);
        end = (unsigned long)(wbc->range_end >> PAGE_CACHE_SHIFT);
        if (wbc->range_start == 0 && wbc->range_end == LLONG_MAX)
            range_whole = true;
        cycled = 1;
    }
    tag = (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) ? PAGECACHE_TAG_TOWRITE : PAGECACHE_TAG_DIRTY;
retry:
    if (tag == PAGECACHE_TAG_TOWRITE)
        tag_pages_for_writeback(mapping, index, end);
    done_index = index;
    while (!done && index <= end) {
        unsigned want = (unsigned)min(end - index, (unsigned long)PAGEVEC_SIZE - 1) + 1;
        unsigned nr_pages = pagevec_lookup_tag(&pvec, mapping, &index, tag, want);
        if (nr_pages == 0)
            break;
        for (unsigned i = 0; i < nr_pages; i++) {
            struct page *page = pvec.pages[i];
            if (page->index > end) {
                done = 1;
                break;
            }
            done_index = page->index;
            lock_page(page);
            if (unlikely(page->mapping != mapping)) {
            continue_unlock:
                unlock_page(page);
                continue;
            }
            if (!PageDirty(page))
                goto continue_unlock;
            if (PageWriteback(page)) {
                if (wbc->sync_mode != WB_SYNC_NONE)
                    wait_on_page_writeback(page);
                else
                    goto continue_unlock;
            }
            BUG_ON(PageWriteback(page));
            if (!clear_page_dirty_for_io(page))
                goto continue_unlock;
            ret = (*writepage)(page, wbc, data);
            if (unlikely(ret)) {
                if (ret == AOP_WRITEPAGE_ACTIVATE) {
                    unlock_page(page);
                    ret = 0;
                } else {
                    done_index = page->index + 1;
                    done = 1;
                    break;
                }
            }
            // A spent budget ends the pass; the next one starts after this page.
            if (--wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
                done_index = page->index + 1;
                done = 1;
                break;
            }
        }
        pagevec_release(&pvec);
        cond_resched();
    }
    if (!cycled && !done) {
        cycled = 1;
        index = 0;
        end = writeback_index - 1;
        goto retry;
    }
    if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
        mapping->writeback_index = done_index;
    return ret;
}

static int __writepage(struct page *page, struct writeback_control *wbc, void *data)
{
    struct address_space *mapping = static_cast<struct address_space *>(data);
    int ret = mapping->a_ops->writepage(page, wbc);
    // A page kept active is no write error.
    if (ret < 0)
        mapping_set_error(mapping, ret);
    return ret;
}

int generic_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    if (!mapping->a_ops->writepage)
        return 0;
    return write_cache_pages(mapping, wbc, __writepage, mapping);
}

int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    if (wbc->nr_to_write <= 0)
        return 0;
    if (mapping->a_ops->writepages)
        return mapping->a_ops->writepages(mapping, wbc);
    return generic_writepages(mapping, wbc);
}

int write_one_page(struct page *page, int wait)
{
    struct address_space *mapping = static_cast<struct address_space *>(page->mapping);
    int ret = 0;
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 1;
    BUG_ON(!PageLocked(page));
    if (wait)
        wait_on_page_writeback(page);
    if (clear_page_dirty_for_io(page)) {
        get_page(page);
        ret = mapping->a_ops->writepage(page, &wbc);
        if (ret == 0 && wait) {
            wait_on_page_writeback(page);
            if (PageError(page))
                ret = -EIO;
        }
        put_page(page);
    } else {
        unlock_page(page);
    }
    return ret;
}

}  // extern "C"
