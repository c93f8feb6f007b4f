/* The kernel services the generators call, stood in for on the host: a
 * panic becomes a C++ exception the tests catch, warnings and log lines are
 * recorded, and kernel objects get the addresses they would have in the
 * image. A kernel BUG stays a trap (death tests see it). */
#pragma once

#include <asm/gen-env.h>

#include <cstdint>
#include <string>
#include <vector>

struct HostPanic {
    std::string msg;
};

/* Fixed image addresses of the objects the generated code names. The low
 * halves of the two data addresses are 0x8000 or more, so their high halves
 * must be rounded up. */
constexpr uint32_t kPgdCurrentAddr = 0x8040a9c0;
constexpr uint32_t kRegSaveAddr = 0x80419a40;
constexpr uint32_t kFault0Addr = 0x80012340;
constexpr uint32_t kFault1Addr = 0x800123c0;
constexpr uint32_t kInvalidTableAddr = 0x80502000;

extern "C" void tlbex_host_reset(void);
extern "C" void page_gen_host_reset(void);

namespace host {
extern std::vector<std::string> warnings;
extern std::string log;
extern unsigned int cpu;
/* Instruction-cache flushes requested, as [start, end) pairs. */
extern std::vector<std::pair<unsigned long, unsigned long>> flushes;
/* The walker's coprocessor-0 registers and PageGrain. */
extern uint32_t pwfield, pwfield_mask, pwsize, pwctl, pagegrain;
/* The exception base the refill handler is copied to. */
extern uint32_t vectors[0x100];

/* Resets every record and the processor description to the RMIPS4380 with
 * two possible processors, and the generators' own state. */
void reset_rmips4380();
}  // namespace host
