// The model's speed on a compute loop and on a TLB-heavy loop, in guest
// instructions per host second.
#include <ctime>
#include <cstdio>

#include "cpu/cpu.h"
#include "machine.h"

using namespace rov;

static double measure(const char *name, uint64_t insns)
{
    MachineConfig cfg;
    cfg.image = std::string(PROGRAMS) + "/cpu_" + name + ".elf";
    cfg.max_insns = insns;
    Machine m(cfg);
    if (!m.boot())
        return 0;
    // Process CPU time: a busy machine slows the wall clock, not the model.
    std::clock_t c0 = std::clock();
    m.run();
    double s = double(std::clock() - c0) / CLOCKS_PER_SEC;
    uint64_t done = m.cpu().retired(0);
    double rate = done / s;
    std::printf("%-11s %12llu guest instructions in %.3f s of CPU time: %.1f million per second\n", name,
                (unsigned long long)done, s, rate / 1e6);
    return rate;
}

int main()
{
    std::freopen("/dev/null", "w", stderr);  // the budget stop prints a dump
    double a = measure("compute", 1'000'000'000);
    double u = measure("usercompute", 1'000'000'000);
    double b = measure("tlbloop", 300'000'000);
    // The ratios hold better than the rates on a busy host.
    if (a > 0) {
        std::printf("mapped user code: %.0f%% of the kernel-segment speed\n", 100 * u / a);
        std::printf("TLB-heavy loop: %.0f%% of the kernel-segment speed\n", 100 * b / a);
    }
    return a > 0 && u > 0 && b > 0 ? 0 : 1;
}
