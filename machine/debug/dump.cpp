// The report printed when a run ends badly: both hardware threads'
// registers and the likely return addresses on their stacks, with symbols
// from the image.
#include <cinttypes>

#include "cpu/cpu.h"
#include "machine.h"

namespace rov {

void Machine::dump(FILE *out)
{
    static const char *const names[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3",
                                          "t0",   "t1", "t2", "t3", "t4", "t5", "t6", "t7",
                                          "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7",
                                          "t8",   "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
    Cpu &c = *cpu_;
    for (unsigned t = 0; t < Cpu::kThreads; t++) {
        if (!c.running(t)) {
            std::fprintf(out, "thread %u: held in reset\n", t);
            continue;
        }
        uint32_t pc = c.pc(t);
        std::fprintf(out, "thread %u: pc %08x %s%s, %" PRIu64 " instructions\n", t, pc,
                     symbolize(pc).c_str(), c.waiting(t) ? " (waiting)" : "", c.retired(t));
        for (unsigned r = 0; r < 32; r += 4)
            std::fprintf(out, "  %-4s %08x  %-4s %08x  %-4s %08x  %-4s %08x\n", names[r],
                         c.gpr(t, r), names[r + 1], c.gpr(t, r + 1), names[r + 2],
                         c.gpr(t, r + 2), names[r + 3], c.gpr(t, r + 3));
        std::fprintf(out,
                     "  hi   %08x  lo   %08x  status %08x  cause %08x  epc %08x %s\n"
                     "  badvaddr %08x  entryhi %08x  errorepc %08x\n",
                     c.hi(t), c.lo(t), c.cp0(t, 12, 0), c.cp0(t, 13, 0), c.cp0(t, 14, 0),
                     symbolize(c.cp0(t, 14, 0)).c_str(), c.cp0(t, 8, 0), c.cp0(t, 10, 0),
                     c.cp0(t, 30, 0));
        std::string ra = symbolize(c.gpr(t, 31));
        if (!ra.empty())
            std::fprintf(out, "  ra: %s\n", ra.c_str());
        // The stack: words that point into code are likely return addresses.
        uint32_t sp = c.gpr(t, 29);
        std::fprintf(out, "  stack at %08x:\n", sp);
        unsigned shown = 0;
        for (unsigned i = 0; i < 256 && shown < 16; i++) {
            uint32_t w;
            if (!c.read_virt(t, sp + i * 4, &w, 4))
                break;
            if (i < 8) {
                std::string s = symbolize(w);
                std::fprintf(out, "    %08x: %08x %s\n", sp + i * 4, w, s.c_str());
            } else if (const Symbol *s = symbol_at(w); s && w != s->addr && w >= 0x80000000u) {
                std::fprintf(out, "    %08x: %08x %s\n", sp + i * 4, w, symbolize(w).c_str());
                shown++;
            }
        }
    }
    std::fflush(out);
}

}  // namespace rov
