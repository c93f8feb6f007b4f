// The ROV7aze chip's register blocks: creates every device, maps it on the
// bus and wires its interrupt lines to the level-1 controllers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mem/bus.h"

namespace rov {

class Machine;

class Chip {
  public:
    explicit Chip(Machine &m);
    ~Chip();

    // Level-1 interrupt sources (1-based, as the controllers number them):
    // devices raise and lower their lines here; the controllers drive the
    // processor's IP2 (thread 0 block) and IP3 (thread 1 block).
    void set_irq_source(unsigned source, bool level);

    // Deep-standby and wake bookkeeping the power block needs from the run
    // loop: called when every running thread is in WAIT.
    void all_threads_waiting();

    struct Impl;
    Impl &impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace rov
