// The machine: wires processor, bus, chip and firmware together, boots the
// image and runs it until something ends the run.
#include "machine.h"

#include <algorithm>
#include <cstdlib>

#include "cpu/core.h"
#include "cpu/cpu.h"
#include "debug/gdb.h"
#include "dev/chip.h"
#include "firmware/firmware.h"
#include "log.h"

namespace rov {

const char *stop_reason_name(StopReason r)
{
    switch (r) {
    case StopReason::None: return "running";
    case StopReason::PowerOff: return "power-off";
    case StopReason::Reboot: return "reboot";
    case StopReason::FirmwareExit: return "firmware exit";
    case StopReason::Panic: return "panic";
    case StopReason::Budget: return "instruction budget";
    case StopReason::GuestFault: return "guest fault";
    case StopReason::ModelError: return "model error";
    case StopReason::Stopped: return "stopped";
    }
    return "?";
}

namespace {
// Applies --trace and --trace-range to the processor.
void configure_trace(Cpu::Impl &c, const MachineConfig &cfg, FILE *out)
{
    std::string s = cfg.trace;
    size_t pos = 0;
    while (pos <= s.size() && !s.empty()) {
        size_t comma = s.find(',', pos);
        std::string w = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (w == "insn" || w == "all")
            c.trace_insn = true;
        if (w == "exc" || w == "all")
            c.trace_exc = true;
        if (w == "cp0" || w == "all")
            c.trace_cp0 = true;
        if (w == "dev" || w == "all")
            c.trace_dev = true;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    if (!cfg.trace_range.empty()) {
        char *end;
        c.trace_lo = uint32_t(std::strtoul(cfg.trace_range.c_str(), &end, 0));
        c.trace_hi = *end == '-' ? uint32_t(std::strtoul(end + 1, nullptr, 0)) : c.trace_lo;
    }
    c.trace_out = out;
}
}  // namespace

Machine::Machine(const MachineConfig &cfg)
    : cfg_(cfg), bus_(std::clamp<uint64_t>(cfg.dram0_mb, 1, 1024) << 20)
{
    cpu_ = std::make_unique<Cpu>(*this);
    chip_ = std::make_unique<Chip>(*this);
    firmware_ = std::make_unique<Firmware>(*this);
    if (!cfg_.trace_file.empty()) {
        trace_file_ = std::fopen(cfg_.trace_file.c_str(), "w");
        if (!trace_file_)
            log_msg("cannot write the trace to %s", cfg_.trace_file.c_str());
    }
    if (!cfg_.trace.empty())
        configure_trace(cpu_->impl(), cfg_, trace_file_);
    cpu_->impl().profiling = !cfg_.profile_file.empty();
}

Machine::~Machine()
{
    gdb_.reset();
    if (trace_file_)
        std::fclose(trace_file_);
}

bool Machine::boot()
{
    stop_ = StopReason::None;
    status_ = 0;
    detail_.clear();
    bus_.reset_devices();
    core_ = CoreShared{};
    cpu_->reset();
    return firmware_->load_and_enter();
}

int Machine::run()
{
    if (cfg_.gdb_port && !gdb_) {
        gdb_ = std::make_unique<GdbStub>(*this, cfg_.gdb_port);
        if (!gdb_->wait_for_client())
            return 4;
    }
    for (;;) {
        if (gdb_)
            gdb_->serve();
        else
            cpu_->run(UINT64_MAX);
        if (stop_ == StopReason::Reboot && cfg_.reboot_restarts) {
            log_msg("chip reset: restarting");
            if (!boot())
                return 4;
            continue;
        }
        break;
    }
    if (stop_ != StopReason::PowerOff && stop_ != StopReason::Reboot &&
        stop_ != StopReason::FirmwareExit) {
        std::fprintf(stderr, "rov7aze: %s%s%s\n", stop_reason_name(stop_),
                     detail_.empty() ? "" : ": ", detail_.c_str());
        dump(stderr);
    } else if (cfg_.report_stop) {
        std::fprintf(stderr, "rov7aze: stop: %s%s%s\n", stop_reason_name(stop_),
                     detail_.empty() ? "" : ": ", detail_.c_str());
    }
    if (!cfg_.profile_file.empty()) {
        if (FILE *f = std::fopen(cfg_.profile_file.c_str(), "w")) {
            write_profile(f);
            std::fclose(f);
        } else {
            log_msg("cannot write the profile to %s", cfg_.profile_file.c_str());
        }
    }
    return status_;
}

void Machine::stop(StopReason why, int status, const std::string &detail)
{
    if (stop_ != StopReason::None)
        return;  // the first reason wins
    stop_ = why;
    status_ = status;
    detail_ = detail;
    if (cpu_)
        cpu_->yield();
}

void Machine::set_symbols(std::vector<Symbol> syms)
{
    std::sort(syms.begin(), syms.end(),
              [](const Symbol &a, const Symbol &b) { return a.addr < b.addr; });
    symbols_ = std::move(syms);
}

const Machine::Symbol *Machine::symbol_at(uint32_t addr) const
{
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), addr,
                               [](uint32_t a, const Symbol &s) { return a < s.addr; });
    if (it == symbols_.begin())
        return nullptr;
    --it;
    // Sized symbols must cover the address; unsized ones (assembly labels)
    // reach up to the next symbol.
    if (it->size && addr - it->addr >= it->size)
        return nullptr;
    if (!it->size && addr - it->addr >= 0x10000)
        return nullptr;
    return &*it;
}

std::optional<uint32_t> Machine::symbol_addr(const std::string &name) const
{
    for (const Symbol &s : symbols_)
        if (s.name == name)
            return s.addr;
    return std::nullopt;
}

std::string Machine::symbolize(uint32_t addr) const
{
    const Symbol *s = symbol_at(addr);
    if (!s)
        return "";
    char buf[32];
    std::snprintf(buf, sizeof buf, "+0x%x", addr - s->addr);
    return s->name + buf;
}

}  // namespace rov
