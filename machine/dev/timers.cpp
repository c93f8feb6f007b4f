#include "dev/timers.h"

#include "dev/irq.h"
#include "log.h"

namespace rov {

WakeTimer::WakeTimer(EventQueue &ev) : ev_(ev) { reset(); }

WakeTimer::~WakeTimer() { ev_.cancel(alarm_ev_); }

void WakeTimer::reset()
{
    // The firmware leaves the timer running at 27 MHz.
    ev_.cancel(alarm_ev_);
    alarm_ev_ = 0;
    ctrl_ = 1;
    running_ = true;
    reload_word_ = 27'000'000;
    alarm_ = 0;
    base_secs_ = 0;
    base_cycle_ = ev_.now();
    base_tick_ = 0;
}

uint32_t WakeTimer::period() const
{
    uint32_t p = reload_word_ & kReloadMask;
    return p ? p : 1;
}

uint64_t WakeTimer::elapsed_ticks() const
{
    // Ticks since the last second boundary before base_cycle_.
    uint64_t t = base_tick_;
    if (running_)
        t += (ev_.now() - base_cycle_) / kCyclesPerXtalTick;
    return t;
}

uint32_t WakeTimer::seconds() { return base_secs_ + uint32_t(elapsed_ticks() / period()); }

uint32_t WakeTimer::prescaler()
{
    // Counts down within the second; it shows the full reload value right at
    // the boundary, which readers treat as "reload in progress".
    return period() - uint32_t(elapsed_ticks() % period());
}

void WakeTimer::rebase(uint32_t secs, uint64_t tick_in_second)
{
    base_secs_ = secs;
    base_tick_ = tick_in_second;
    base_cycle_ = ev_.now();
}

void WakeTimer::schedule_alarm()
{
    ev_.cancel(alarm_ev_);
    alarm_ev_ = 0;
    if (!running_)
        return;
    uint32_t now_secs = seconds();
    uint32_t ahead = alarm_ - now_secs;
    if (ahead == 0 || ahead > 0x7fffffff)
        return;  // at or behind the counter: fires only after a wrap
    uint64_t target_tick = uint64_t(alarm_ - base_secs_) * period();
    uint64_t cycles = (target_tick - base_tick_) * kCyclesPerXtalTick;
    alarm_ev_ = ev_.schedule(base_cycle_ + cycles, [this] {
        alarm_ev_ = 0;
        if (on_alarm)
            on_alarm();
    });
}

uint32_t WakeTimer::read(uint32_t offset, unsigned size)
{
    uint32_t v = 0;
    switch (offset & ~3u) {
    case kCtrl:
        v = ctrl_;
        break;
    case kCounter:
        v = seconds();
        break;
    case kAlarm:
        v = alarm_;
        break;
    case kReload:
        v = reload_word_;
        break;
    case kPrescaler:
        v = prescaler();
        break;
    }
    return sub_read(v, offset, size);
}

void WakeTimer::write(uint32_t offset, unsigned size, uint32_t value)
{
    uint32_t word = offset & ~3u;
    uint64_t tick = elapsed_ticks();
    uint32_t secs = base_secs_ + uint32_t(tick / period());
    uint64_t in_second = tick % period();
    switch (word) {
    case kCtrl: {
        ctrl_ = sub_merge(ctrl_, offset, size, value);
        bool run = ctrl_ & 1;
        if (run != running_) {
            rebase(secs, in_second);  // freeze or restart from the same reading
            running_ = run;
        }
        break;
    }
    case kCounter:
        rebase(sub_merge(secs, offset, size, value), in_second);
        break;
    case kAlarm:
        alarm_ = sub_merge(alarm_, offset, size, value);
        break;
    case kReload:
        reload_word_ = sub_merge(reload_word_, offset, size, value);
        rebase(secs, in_second % period());
        break;
    case kPrescaler: {
        uint32_t p = sub_merge(prescaler(), offset, size, value);
        if (p == 0 || p > period())
            p = period();
        rebase(secs, period() - p);
        break;
    }
    default:
        return;
    }
    schedule_alarm();
}

TimerBlock::TimerBlock(EventQueue &ev) : ev_(ev), store_("timer") { reset(); }

void TimerBlock::reset()
{
    store_.reset();
    ctrl_ = kFreeEnable | kCountMask;
    start_ = ev_.now();
}

uint32_t TimerBlock::read(uint32_t offset, unsigned size)
{
    switch (offset & ~3u) {
    case kFreeCtrl:
        return sub_read(ctrl_, offset, size);
    case kFreeCount: {
        uint32_t v = 0;
        if (ctrl_ & kFreeEnable)
            v = uint32_t((ev_.now() - start_) / kCyclesPerXtalTick) & kCountMask;
        return sub_read(v, offset, size);
    }
    }
    return store_.read(offset, size);
}

void TimerBlock::write(uint32_t offset, unsigned size, uint32_t value)
{
    switch (offset & ~3u) {
    case kFreeCtrl:
        // Every write restarts the count from zero (while enabled).
        ctrl_ = sub_merge(ctrl_, offset, size, value);
        start_ = ev_.now();
        return;
    case kFreeCount:
        return;  // read-only
    }
    store_.write(offset, size, value);
}

}  // namespace rov
