// The kernel half of the NTP clock discipline: the daemon reports phase
// and frequency errors through adjtimex, and this turns them into the
// length each tick should add; once per second of wall time the
// timekeeper lets it step the leap-second machine, slew the remaining
// phase and the adjtime() offset into the next second, and age the error
// estimates. Scaled values are nanoseconds shifted left by 32. All state
// changes under the timekeeper's lock.
#include <asm/uaccess.h>
#include <uapi/asm/timex.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/kstrtox.h>
#include <vexlo/math64.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>
#include <vexlo/time.h>
#include <vexlo/workqueue.h>

namespace {

constexpr int NTP_SCALE_SHIFT = 32;
constexpr s64 MAXPHASE = 500000000;   // ns
constexpr s64 MAXFREQ = 500000;       // ns/s
constexpr s64 MAXFREQ_SCALED = MAXFREQ << NTP_SCALE_SHIFT;
constexpr long NTP_PHASE_LIMIT = 16000000;  // µs
constexpr int MAXTC = 10;
constexpr long MAXSEC = 2048;
constexpr long MINSEC = 256;
constexpr long MAX_TICKADJ = 500;  // µs per second
// 500 µs a second over 1000 intervals is 500 ns an interval.
constexpr s64 MAX_TICKADJ_SCALED = (s64)MAX_TICKADJ << NTP_SCALE_SHIFT;
constexpr int SHIFT_PLL = 2;
constexpr int SHIFT_FLL = 2;
constexpr s64 PPM_SCALE = (s64)NSEC_PER_USEC << (NTP_SCALE_SHIFT - 16);
constexpr int PPM_SCALEINVSHIFT = 19;
constexpr s64 PPM_SCALEINV = 34359739;
constexpr unsigned int ADJ_OFFSET_READONLY = ADJ_NANO;
constexpr u64 NTP_INTERVAL_FREQ = HZ;

unsigned long tick_usec = USEC_PER_SEC / 100;  // µs per user tick
unsigned long tick_nsec;
u64 tick_length, tick_length_base;
int time_state = TIME_OK;
int time_status = STA_UNSYNC;
s64 time_offset;
long time_constant = 2;
long time_maxerror = NTP_PHASE_LIMIT, time_esterror = NTP_PHASE_LIMIT;
s64 time_freq;
long time_reftime;
long time_adjust;
s64 ntp_tick_adj;

inline s64 clamp_s64(s64 v, s64 lo, s64 hi) { return v < lo ? lo : v > hi ? hi : v; }

// Arithmetic shift right rounding toward zero.
inline s64 shift_right(s64 v, int s) { return v < 0 ? -((-v) >> s) : v >> s; }

void ntp_update_frequency()
{
    u64 second_length = (u64)(tick_usec * 100000u) << NTP_SCALE_SHIFT;
    second_length += ntp_tick_adj;
    second_length += time_freq;
    tick_nsec = (unsigned long)(div_u64(second_length, HZ) >> NTP_SCALE_SHIFT);
    u64 new_base = div_u64(second_length, NTP_INTERVAL_FREQ);
    // Takes effect at once, not at the next second.
    tick_length += new_base - tick_length_base;
    tick_length_base = new_base;
}

s64 ntp_update_offset_fll(s64 offset64, long secs)
{
    time_status &= ~STA_MODE;
    if (secs < MINSEC)
        return 0;
    if (!(time_status & STA_FLL) && secs <= MAXSEC)
        return 0;
    time_status |= STA_MODE;
    return div64_s64(offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL), secs);
}

void ntp_update_offset(long offset)
{
    if (!(time_status & STA_PLL))
        return;
    s64 offset64 = offset;
    if (!(time_status & STA_NANO))
        offset64 *= NSEC_PER_USEC;
    offset64 = clamp_s64(offset64, -MAXPHASE, MAXPHASE);
    long secs = (long)get_seconds() - time_reftime;
    if (time_status & STA_FREQHOLD)
        secs = 0;
    time_reftime = (long)get_seconds();
    s64 freq_adj = ntp_update_offset_fll(offset64, secs);
    if (secs > 1L << (time_constant + 3))
        secs = 1L << (time_constant + 3);
    freq_adj += (offset64 * secs) << (2 * (12 - time_constant));
    time_freq = clamp_s64(freq_adj + time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
    time_offset = div_s64(offset64 << NTP_SCALE_SHIFT, NTP_INTERVAL_FREQ);
}

void process_adj_status(const struct timex *txc)
{
    if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
        time_state = TIME_OK;
        time_status = STA_UNSYNC;
    }
    if (!(time_status & STA_PLL) && (txc->status & STA_PLL))
        time_reftime = (long)get_seconds();
    time_status &= STA_RONLY;
    time_status |= txc->status & ~STA_RONLY;
}

void process_adjtimex_modes(const struct timex *txc, s32 *time_tai)
{
    if (txc->modes & ADJ_STATUS)
        process_adj_status(txc);
    if (txc->modes & ADJ_NANO)
        time_status |= STA_NANO;
    if (txc->modes & ADJ_MICRO)
        time_status &= ~STA_NANO;
    if (txc->modes & ADJ_FREQUENCY) {
        time_freq = (s64)txc->freq * PPM_SCALE;
        time_freq = clamp_s64(time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
    }
    if (txc->modes & ADJ_MAXERROR)
        time_maxerror = txc->maxerror;
    if (txc->modes & ADJ_ESTERROR)
        time_esterror = txc->esterror;
    if (txc->modes & ADJ_TIMECONST) {
        time_constant = txc->constant;
        if (!(time_status & STA_NANO))
            time_constant += 4;
        time_constant = time_constant < 0 ? 0 : time_constant > MAXTC ? MAXTC : time_constant;
    }
    if ((txc->modes & ADJ_TAI) && txc->constant > 0)
        *time_tai = txc->constant;
    if (txc->modes & ADJ_OFFSET)
        ntp_update_offset(txc->offset);
    if (txc->modes & ADJ_TICK)
        tick_usec = txc->tick;
    if (txc->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
        ntp_update_frequency();
}

struct delayed_work sync_cmos_work;

}  // namespace

extern "C" {

extern struct timezone sys_tz;
extern int persistent_clock_is_local;

// The board keeps no writable clock: nothing is stored.
__weak int update_persistent_clock(struct timespec now) { return 0; }

int update_persistent_clock64(struct timespec64 now64)
{
    struct timespec now = {(long)now64.tv_sec, now64.tv_nsec};
    return update_persistent_clock(now);
}

u64 ntp_tick_length(void) { return tick_length; }

void ntp_clear(void)
{
    time_adjust = 0;
    time_status |= STA_UNSYNC;
    time_maxerror = NTP_PHASE_LIMIT;
    time_esterror = NTP_PHASE_LIMIT;
    ntp_update_frequency();
    tick_length = tick_length_base;
    time_offset = 0;
}

// Once per second of wall time, with the new seconds value; returns the
// leap to apply (-1 inserts a second, +1 deletes one).
int second_overflow(unsigned long secs)
{
    int leap = 0;
    switch (time_state) {
    case TIME_OK:
        if (time_status & STA_INS)
            time_state = TIME_INS;
        else if (time_status & STA_DEL)
            time_state = TIME_DEL;
        break;
    case TIME_INS:
        if (!(time_status & STA_INS)) {
            time_state = TIME_OK;
        } else if (secs % 86400 == 0) {
            leap = -1;
            time_state = TIME_OOP;
            printk_deferred(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
        }
        break;
    case TIME_DEL:
        if (!(time_status & STA_DEL)) {
            time_state = TIME_OK;
        } else if ((secs + 1) % 86400 == 0) {
            leap = 1;
            time_state = TIME_WAIT;
            printk_deferred(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
        }
        break;
    case TIME_OOP:
        time_state = TIME_WAIT;
        break;
    case TIME_WAIT:
        if (!(time_status & (STA_INS | STA_DEL)))
            time_state = TIME_OK;
        break;
    }
    time_maxerror += MAXFREQ / NSEC_PER_USEC;
    if (time_maxerror > NTP_PHASE_LIMIT) {
        time_maxerror = NTP_PHASE_LIMIT;
        time_status |= STA_UNSYNC;
    }
    // This second's share of the phase offset.
    tick_length = tick_length_base;
    s64 delta = shift_right(time_offset, SHIFT_PLL + time_constant);
    time_offset -= delta;
    tick_length += delta;
    if (time_adjust) {
        if (time_adjust > MAX_TICKADJ) {
            time_adjust -= MAX_TICKADJ;
            tick_length += MAX_TICKADJ_SCALED;
        } else if (time_adjust < -MAX_TICKADJ) {
            time_adjust += MAX_TICKADJ;
            tick_length -= MAX_TICKADJ_SCALED;
        } else {
            tick_length += (s64)time_adjust << NTP_SCALE_SHIFT;
            time_adjust = 0;
        }
    }
    return leap;
}

int ntp_validate_timex(struct timex *txc)
{
    if (txc->modes & ADJ_ADJTIME) {
        if (!(txc->modes & ADJ_OFFSET_SINGLESHOT & ~ADJ_ADJTIME))
            return -EINVAL;
        if (!(txc->modes & ADJ_OFFSET_READONLY) && !capable(CAP_SYS_TIME))
            return -EPERM;
    } else {
        if (txc->modes && !capable(CAP_SYS_TIME))
            return -EPERM;
        if ((txc->modes & ADJ_TICK) && (txc->tick < 9000 || txc->tick > 11000))
            return -EINVAL;
    }
    if ((txc->modes & ADJ_SETOFFSET) && !capable(CAP_SYS_TIME))
        return -EPERM;
    return 0;
}

int __do_adjtimex(struct timex *txc, struct timespec64 *ts, s32 *time_tai)
{
    if (txc->modes & ADJ_ADJTIME) {
        long save_adjust = time_adjust;
        if (!(txc->modes & ADJ_OFFSET_READONLY)) {
            time_adjust = txc->offset;
            ntp_update_frequency();
        }
        txc->offset = (s32)save_adjust;
    } else {
        if (txc->modes)
            process_adjtimex_modes(txc, time_tai);
        txc->offset = (s32)shift_right(time_offset * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
        if (!(time_status & STA_NANO))
            txc->offset /= (s32)NSEC_PER_USEC;
    }
    int result = time_state;
    if (time_status & (STA_UNSYNC | STA_CLOCKERR))
        result = TIME_ERROR;
    txc->freq = (s32)shift_right((time_freq >> PPM_SCALEINVSHIFT) * PPM_SCALEINV, NTP_SCALE_SHIFT);
    txc->maxerror = (s32)time_maxerror;
    txc->esterror = (s32)time_esterror;
    txc->status = time_status;
    txc->constant = (s32)time_constant;
    txc->precision = 1;
    txc->tolerance = (s32)(MAXFREQ_SCALED / PPM_SCALE);
    txc->tick = (s32)tick_usec;
    txc->tai = *time_tai;
    txc->ppsfreq = txc->jitter = txc->shift = txc->stabil = 0;
    txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;
    txc->time_sec = (s32)ts->tv_sec;
    txc->time_usec = (s32)ts->tv_nsec;
    if (!(time_status & STA_NANO))
        txc->time_usec /= (s32)NSEC_PER_USEC;
    return result;
}

}  // extern "C"

namespace {

// While synchronised, writes the persistent clock about every 11
// minutes, close to the middle of a second.
void sync_cmos_clock(struct work_struct *)
{
    if (time_status & STA_UNSYNC)
        return;
    struct timespec64 now;
    getnstimeofday64(&now);
    int fail = 1;
    long off = now.tv_nsec - NSEC_PER_SEC / 2;
    if (off < 0)
        off = -off;
    if (off <= (long)tick_nsec * 5) {
        struct timespec64 adjust = now;
        if (persistent_clock_is_local)
            adjust.tv_sec -= (s64)sys_tz.tz_minuteswest * 60;
        fail = update_persistent_clock64(adjust);
    }
    struct timespec next;
    next.tv_nsec = (long)(NSEC_PER_SEC / 2 - tick_nsec / 2) - now.tv_nsec;
    if (next.tv_nsec <= 0)
        next.tv_nsec += NSEC_PER_SEC;
    next.tv_sec = (!fail || fail == -ENODEV) ? 659 : 0;
    if (next.tv_nsec >= NSEC_PER_SEC) {
        next.tv_sec++;
        next.tv_nsec -= NSEC_PER_SEC;
    }
    queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, timespec_to_jiffies(&next));
}

int ntp_tick_adj_setup(char *str)
{
    long long v;
    if (kstrtoll(str, 0, &v))
        v = 0;
    ntp_tick_adj = (s64)v << NTP_SCALE_SHIFT;
    return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);

}  // namespace

extern "C" {

void ntp_notify_cmos_timer(void) { queue_delayed_work(system_power_efficient_wq, &sync_cmos_work, 0); }

void ntp_init(void)
{
    INIT_DELAYED_WORK(&sync_cmos_work, sync_cmos_clock);
    ntp_clear();
}

// Leap and error state for tests and the timer report.
int ntp_time_state(void) { return time_state; }

}  // extern "C"
