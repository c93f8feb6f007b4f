// The chip's 27 MHz time bases, both running in virtual time.
//
// WakeTimer (0x408e80, always on): a seconds counter advanced by a prescaler
// that counts down from its reload value (27,000,000) once per second, a run
// bit, and an alarm that fires when the counter reaches it.
//
// TimerBlock (0x406600): the general-purpose timer block, of which the model
// gives behaviour to the free-running 30-bit count at +0x9c, restarted by
// writes to its control word at +0x8c; the other words are plain storage.
#pragma once

#include <cstdint>
#include <functional>

#include "clock.h"
#include "dev/storage.h"

namespace rov {

constexpr uint64_t kXtalHz = 27'000'000;
constexpr uint64_t kCyclesPerXtalTick = kCpuHz / kXtalHz;
static_assert(kCpuHz % kXtalHz == 0, "the crystal divides the processor clock");

class WakeTimer : public Device {
  public:
    static constexpr uint32_t kBase = 0x10408e80, kSize = 0x80;
    static constexpr uint32_t kCtrl = 0x00, kCounter = 0x04, kAlarm = 0x08, kReload = 0x0c,
                              kPrescaler = 0x10;
    static constexpr uint32_t kReloadMask = 0x1ffffff;

    explicit WakeTimer(EventQueue &ev);
    ~WakeTimer() override;
    const char *name() const override { return "wktmr"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // The counter and prescaler now (for the always-on block's wake time).
    uint32_t seconds();
    uint32_t prescaler();

    // Called when the counter reaches the alarm.
    std::function<void()> on_alarm;

  private:
    uint32_t period() const;  // prescaler ticks per second
    uint64_t elapsed_ticks() const;
    void rebase(uint32_t secs, uint64_t tick_in_second);
    void schedule_alarm();

    EventQueue &ev_;
    bool running_ = true;
    uint32_t ctrl_ = 1, reload_word_ = 27'000'000, alarm_ = 0;
    // While running: the counter was base_secs_ at cycle base_cycle_
    // (a second boundary shifted by base_tick_ ticks). Stopped: frozen values.
    uint32_t base_secs_ = 0;
    uint64_t base_cycle_ = 0, base_tick_ = 0;
    EventQueue::Id alarm_ev_ = 0;
};

class TimerBlock : public Device {
  public:
    static constexpr uint32_t kBase = 0x10406600, kSize = 0x100;
    static constexpr uint32_t kFreeCtrl = 0x8c, kFreeCount = 0x9c;
    static constexpr uint32_t kCountMask = 0x3fffffff;
    static constexpr uint32_t kFreeEnable = 0x80000000;

    explicit TimerBlock(EventQueue &ev);
    const char *name() const override { return "timer"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

  private:
    EventQueue &ev_;
    StorageBlock store_;
    uint32_t ctrl_ = kFreeEnable | kCountMask;
    uint64_t start_ = 0;  // cycle at which the count was 0
};

}  // namespace rov
