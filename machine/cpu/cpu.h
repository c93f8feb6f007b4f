// The RMIPS4380 processor: two hardware threads of MIPS32 release 1 sharing
// one core. This header is the processor's face to the rest of the model;
// the interpreter, CP0 and TLB live behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace rov {

class Machine;

class Cpu {
  public:
    static constexpr unsigned kThreads = 2;

    explicit Cpu(Machine &m);
    ~Cpu();

    // Power-on state: thread 0 at `entry` (kseg0/kseg1 virtual address) with
    // Status.BEV/ERL as after reset, thread 1 held in reset.
    void reset();

    // Runs both threads until the machine stops or the cycle count reaches
    // `until` (virtual time). Devices' events run in between.
    void run(uint64_t until);

    // Instructions retired by each thread.
    uint64_t retired(unsigned t) const;
    // Virtual time in CPU cycles (ahead of the event queue inside a batch).
    uint64_t now() const;
    // Asks the run to stop soon (from a signal handler: async-signal-safe).
    static void request_host_stop();
    // Ends the current batch after this instruction (a device changed
    // something the scheduler must look at).
    void yield();

    // Hardware interrupt lines IP2..IP6 of a thread (level-sensitive).
    void set_irq(unsigned t, unsigned ip, bool level);

    // Register access for the firmware, the debugger and the loader.
    uint32_t gpr(unsigned t, unsigned r) const;
    void set_gpr(unsigned t, unsigned r, uint32_t v);
    uint32_t pc(unsigned t) const;
    void set_pc(unsigned t, uint32_t pc);  // cancels a pending delay slot
    uint32_t hi(unsigned t) const;
    uint32_t lo(unsigned t) const;
    uint32_t cp0(unsigned t, unsigned reg, unsigned sel) const;
    // Writes a CP0 register as MTC0 would (the firmware's entry state).
    void set_cp0(unsigned t, unsigned reg, unsigned sel, uint32_t v);
    bool waiting(unsigned t) const;  // in WAIT

    // Thread power: held in reset (not running), or started at `pc` in
    // kernel mode with the reset state of CP0.
    void hold_in_reset(unsigned t);
    void start_thread(unsigned t, uint32_t pc);
    bool running(unsigned t) const;

    // Intercepts execution: when a thread is about to run the instruction at
    // virtual address `vaddr`, `hook(t)` runs instead; it must set the
    // thread's pc (for a firmware call: to ra). Used by the firmware
    // stand-in, whose entry point the kernel calls like a function.
    using PcHook = std::function<void(unsigned t)>;
    void add_pc_hook(uint32_t vaddr, PcHook hook);

    // Virtual-address access as thread t would make it in kernel mode, for
    // the debugger and dumps. False where nothing is mapped.
    bool read_virt(unsigned t, uint32_t va, void *dst, uint32_t len);
    bool write_virt(unsigned t, uint32_t va, const void *src, uint32_t len);

    // A non-CPU master wrote DRAM: drop predecoded code there.
    void invalidate_code(uint32_t pa, uint32_t len);

    struct Impl;
    Impl &impl() { return *impl_; }  // for the debugger and the tests

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace rov
