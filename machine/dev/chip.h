// The ROV7aze chip's register blocks: creates every device, maps it on the
// bus and wires its interrupt lines to the level-1 controllers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mem/bus.h"

namespace rov {

class Machine;
class L1Intc;
class L2Intc;
class Uart;
class Aon;
class WakeTimer;
class TimerBlock;
class M2mDma;
class SysTop;
class PollWatch;
class NandCtrl;
class Genet;

class Chip {
  public:
    explicit Chip(Machine &m);
    ~Chip();

    // Level-1 interrupt sources (1-based, as the controllers number them):
    // devices raise and lower their lines here; the controllers drive the
    // processor's IP2 (thread 0 block) and IP3 (thread 1 block).
    void set_irq_source(unsigned source, bool level);

    // Deep-standby and wake bookkeeping the power block needs from the run
    // loop: called when every running thread is in WAIT. A requested deep
    // standby powers the threads down here (none is left running until the
    // wake-up); a cold-boot standby ends the run.
    void all_threads_waiting();
    // True while the chip is powered down in deep standby.
    bool in_deep_standby() const;

    // Attaches the UARTs' host sides from the configuration; false (with a
    // message) when an attachment cannot be opened.
    bool attach_uarts(std::string &error);
    // Puts the configured NAND flash (if any) on chip select 0: opens its
    // file, programs the given images into it and arms the injected faults.
    bool attach_flash(std::string &error);
    // Puts the configured NOR banks on their chip selects.
    bool attach_nor(std::string &error);
    // Connects the Ethernet port to its configured peer and capture file.
    bool attach_net(std::string &error);

    // A wake-up event at virtual time `cycle`: sets `bits` in the always-on
    // block's wake-up status (for test runs of standby).
    void schedule_wake(uint64_t cycle, uint32_t bits);

    L1Intc &l1();
    L2Intc &l2();
    Uart &uart(unsigned n);
    Aon &aon();
    WakeTimer &wktmr();
    TimerBlock &timers();
    M2mDma &m2m();
    SysTop &systop();
    NandCtrl &nand();
    Genet &genet();
    PollWatch &poll_watch();

    struct Impl;
    Impl &impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace rov
