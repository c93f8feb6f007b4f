// Hang diagnostics: many of the kernel's waits on a register have no
// time-out, so a register that never gives the expected answer stalls a
// boot silently. The chip notes every register read; a guest that reads the
// same register, getting the same value, over and over with no other
// register access in between is reported ("register X polled N times") at
// a threshold and at every tenfold count after it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "mem/bus.h"

namespace rov {

class PollWatch {
  public:
    static constexpr uint64_t kThreshold = 100'000;

    void read(uint32_t pa, uint32_t value, const char *block, uint32_t offset);
    void other_access() { count_ = 0, next_report_ = kThreshold; }
    // The last report made, for tests.
    const std::string &last_report() const { return report_; }

    // Device tracing (--trace=dev): accesses go to *out, or to the standard
    // error while that is null.
    void trace_to(FILE *const *out) { trace_out_ = out, tracing_ = true; }
    FILE *trace() const { return tracing_ ? (*trace_out_ ? *trace_out_ : stderr) : nullptr; }

  private:
    uint32_t pa_ = 0, value_ = 0;
    uint64_t count_ = 0, next_report_ = kThreshold;
    std::string report_;
    bool tracing_ = false;
    FILE *const *trace_out_ = nullptr;
};

// A block as the bus sees it: forwards to the real block, tells the watcher
// about each access and, when device tracing is on, traces it.
class WatchedDevice : public Device {
  public:
    WatchedDevice(Device &inner, uint32_t base, PollWatch &watch)
        : inner_(inner), base_(base), watch_(watch)
    {
    }
    const char *name() const override { return inner_.name(); }
    uint32_t read(uint32_t offset, unsigned size) override
    {
        uint32_t v = inner_.read(offset, size);
        watch_.read(base_ + offset, v, inner_.name(), offset);
        if (FILE *f = watch_.trace())
            std::fprintf(f, "dev %s +0x%x read%u -> 0x%x\n", inner_.name(), offset,
                         size, v);
        return v;
    }
    void write(uint32_t offset, unsigned size, uint32_t value) override
    {
        watch_.other_access();
        if (FILE *f = watch_.trace())
            std::fprintf(f, "dev %s +0x%x write%u 0x%x\n", inner_.name(), offset,
                         size, value);
        inner_.write(offset, size, value);
    }
    void reset() override { inner_.reset(); }

  private:
    Device &inner_;
    uint32_t base_;
    PollWatch &watch_;
};

}  // namespace rov
