// Virtual time. The processor clock (540 MHz) is the unit: every retired
// instruction advances time by one cycle, CP0 Count runs at half that rate,
// and every device schedules its work (character times, timer alarms, DMA
// latencies) on this one queue, so a run is the same every time.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <unordered_map>
#include <vector>

namespace rov {

constexpr uint64_t kCpuHz = 540'000'000;

class EventQueue {
  public:
    using Callback = std::function<void()>;
    using Id = uint64_t;

    uint64_t now() const { return now_; }
    // Time of the earliest pending event, or UINT64_MAX.
    uint64_t next() const { return heap_.empty() ? UINT64_MAX : heap_.top().when; }

    // Runs `cb` when time reaches `when` (cycles). Events at the same time run
    // in the order they were scheduled.
    Id schedule(uint64_t when, Callback cb);
    Id schedule_in(uint64_t delta, Callback cb) { return schedule(now_ + delta, std::move(cb)); }
    void cancel(Id id);

    // Advances time to `t` (never backwards), running every event due by then.
    void advance_to(uint64_t t);
    // Runs the events due now.
    void run_due() { advance_to(now_); }

    void clear();

  private:
    struct Ev {
        uint64_t when, seq;
        Id id;
        bool operator>(const Ev &o) const { return when != o.when ? when > o.when : seq > o.seq; }
    };
    uint64_t now_ = 0, seq_ = 0;
    std::priority_queue<Ev, std::vector<Ev>, std::greater<Ev>> heap_;
    // Pending callbacks by id; ids are never reused, so cancelling an event
    // that already ran is harmless.
    std::unordered_map<Id, Callback> callbacks_;
    Id next_id_ = 1;
};

// Converts device clock ticks to CPU cycles (rounded up) and back.
constexpr uint64_t ticks_to_cycles(uint64_t ticks, uint64_t hz)
{
    return (ticks * kCpuHz + hz - 1) / hz;
}
constexpr uint64_t cycles_to_ticks(uint64_t cycles, uint64_t hz)
{
    return (cycles * hz) / kCpuHz;
}

}  // namespace rov
