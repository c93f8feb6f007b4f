// The profile written by --profile: guest instructions per function of the
// image, per hardware thread, kernel and user mode apart. User programs
// have no symbols here, so their instructions are grouped by 64-byte block
// of virtual address; kernel addresses outside the image's symbols (loaded
// modules) by 4 KB page.
#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cinttypes>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "cpu/core.h"
#include "cpu/cpu.h"
#include "machine.h"

namespace rov {

namespace {

using Counts = std::map<std::string, uint64_t>;

// C++ names inside the kernel read as they were written.
std::string demangled(const std::string &name)
{
    if (name.rfind("_Z", 0) != 0)
        return name;
    int status = 0;
    char *d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (!d)
        return name;
    std::string r = d;
    std::free(d);
    return r;
}

std::string kernel_name(const Machine &m, uint32_t pc, std::map<uint32_t, std::string> &names)
{
    if (const Machine::Symbol *s = m.symbol_at(pc)) {
        auto it = names.find(s->addr);
        if (it == names.end())
            it = names.emplace(s->addr, demangled(s->name)).first;
        return it->second;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "[kernel 0x%08x page]", pc & ~0xfffu);
    return buf;
}

std::string user_name(uint32_t pc)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "[user 0x%08x-0x%08x]", pc & ~63u, (pc & ~63u) + 63);
    return buf;
}

void section(FILE *out, const char *title, const Counts &c, size_t max_lines,
             const char *unit = "guest instructions")
{
    uint64_t total = 0;
    for (auto &[name, n] : c)
        total += n;
    std::fprintf(out, "%s: %" PRIu64 " %s\n", title, total, unit);
    if (!total)
        return;
    std::vector<std::pair<uint64_t, const std::string *>> rows;
    for (auto &[name, n] : c)
        rows.push_back({n, &name});
    std::sort(rows.begin(), rows.end(),
              [](auto &a, auto &b) { return a.first != b.first ? a.first > b.first : *a.second < *b.second; });
    size_t shown = 0;
    for (auto &[n, name] : rows) {
        if (shown++ == max_lines) {
            std::fprintf(out, "  ... %zu more\n", rows.size() - max_lines);
            break;
        }
        std::fprintf(out, "  %14" PRIu64 " %6.2f%%  %s\n", n, 100.0 * double(n) / double(total),
                     name->c_str());
    }
}

}  // namespace

void Machine::write_profile(FILE *out)
{
    Cpu::Impl &c = cpu_->impl();
    Counts per[Cpu::kThreads][2], all[2];
    std::map<uint32_t, std::string> names;
    for (unsigned t = 0; t < Cpu::kThreads; t++) {
        for (unsigned user = 0; user < 2; user++) {
            for (auto &[pc, n] : c.profile[t][user]) {
                std::string name = user ? user_name(pc) : kernel_name(*this, pc, names);
                per[t][user][name] += n;
                all[user][name] += n;
            }
        }
    }
    std::fprintf(out,
                 "run: %" PRIu64 " guest instructions (thread 0: %" PRIu64 ", thread 1: %" PRIu64
                 "), %.6f s of virtual time\n",
                 c.th[0].retired + c.th[1].retired, c.th[0].retired, c.th[1].retired,
                 double(c.now) / double(kCpuHz));
    std::fprintf(out, "# guest instructions by function: count, share of the section, name\n");
    section(out, "both threads, kernel mode", all[0], SIZE_MAX);
    section(out, "both threads, user mode", all[1], 200);
    char title[64];
    for (unsigned t = 0; t < Cpu::kThreads; t++) {
        for (unsigned user = 0; user < 2; user++) {
            std::snprintf(title, sizeof title, "thread %u, %s mode", t, user ? "user" : "kernel");
            section(out, title, per[t][user], user ? 200 : SIZE_MAX);
        }
    }
    // Who calls what: a small function's instructions (a clear, a copy, a
    // lock) are charged to it above; this says which call sites ran it.
    Counts calls;
    for (auto &[key, n] : c.profile_calls) {
        uint32_t target = uint32_t(key >> 32), ra = uint32_t(key);
        char off[24];
        std::string site;
        if (const Symbol *s = symbol_at(ra - 8)) {
            std::snprintf(off, sizeof off, "+0x%x", ra - 8 - s->addr);
            site = kernel_name(*this, s->addr, names) + off;
        } else {
            std::snprintf(off, sizeof off, "0x%08x", ra - 8);
            site = off;
        }
        calls[kernel_name(*this, target, names) + " <- " + site] += n;
    }
    std::fprintf(out, "# kernel calls: count, share of all calls, callee <- call site\n");
    section(out, "kernel-mode calls", calls, 5000, "calls");
}

}  // namespace rov
