#include "dev/chip.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cpu/core.h"
#include "cpu/cpu.h"
#include "dev/aon.h"
#include "dev/corereg.h"
#include "dev/genet.h"
#include "dev/intc.h"
#include "dev/m2m.h"
#include "dev/nand.h"
#include "dev/nor.h"
#include "dev/pollwatch.h"
#include "dev/storage.h"
#include "dev/systop.h"
#include "dev/timers.h"
#include "dev/uart.h"
#include "log.h"
#include "machine.h"

namespace rov {

namespace {
constexpr uint32_t kChipBase = 0x10000000;
// Where a NOR bank on chip select n sits on the bus.
constexpr uint32_t nor_phys(unsigned cs) { return 0x18000000u + cs * 0x01000000u; }

// The external-bus chip-select registers as the boot firmware leaves them
// for the NOR banks given: base and size code, and a configuration marking
// the chip select NOR (bit 0) with a 16-bit bus (bit 4) where it has one.
std::vector<StorageBlock::ResetValue> ebi_resets(const MachineConfig &cfg)
{
    std::vector<StorageBlock::ResetValue> r;
    for (const auto &n : cfg.nor) {
        const NorKind *k = nor_kind(n.kind);
        if (!k)
            continue;
        uint32_t code = 0;
        while ((8192u << code) < k->bank_size())
            code++;
        r.push_back({8 * n.cs, nor_phys(n.cs) | code});
        r.push_back({8 * n.cs + 4, 1u | (k->bus_width() == 2 ? 0x10u : 0u)});
    }
    return r;
}
// The lines of a kernel panic: its first, and the last one it prints when it
// stays stopped; a panic that reboots after a delay says so instead, and the
// run ends there rather than spending the delay.
constexpr const char kPanicStart[] = "Kernel panic - not syncing";
constexpr const char kPanicEnd[] = "---[ end Kernel panic - not syncing";
constexpr const char kPanicReboot[] = "Rebooting in ";

// Anywhere in the line: a program's unfinished output line may come first.
bool contains(const std::string &s, const char *text) { return s.find(text) != std::string::npos; }

// A line longer than this keeps only its tail, which is enough to hold any
// of the lines above.
constexpr size_t kLineKeep = 256;
}  // namespace

struct Chip::Impl {
    Machine &m;
    PollWatch watch;
    L1Intc l1;
    L2Intc l2;
    SysTop systop;
    Uart uart0, uart1, uart2;
    Aon aon;
    WakeTimer wktmr;
    TimerBlock timers;
    M2mDma m2m;
    CoreRegs core;
    StorageBlock clkgen, memc, ebi, usb;
    Genet genet;
    NandCtrl nand;
    std::vector<std::unique_ptr<NorBank>> nor;
    std::vector<std::unique_ptr<WatchedDevice>> views;
    std::string console_line;
    bool panicking = false;
    bool deep = false;
    FILE *uart_log = nullptr;
    ~Impl()
    {
        if (uart_log)
            std::fclose(uart_log);
    }

    explicit Impl(Machine &mach)
        : m(mach), uart0("uart0", mach.events()), uart1("uart1", mach.events()),
          uart2("uart2", mach.events()), wktmr(mach.events()), timers(mach.events()),
          m2m(mach.bus(), mach.events()), core(mach.core()),
          // PLL lock indications read 1 (the PLLs lock at once).
          clkgen("clkgen", {{0x114, ~0u, 1}, {0x14c, ~0u, 1}}),
          // DDR PHY never busy; the controller is ready after self-refresh.
          memc("memc", {{0x2028, ~2u, 0}, {0x6010, ~0u, 1}}),
          // The external-bus chip selects read as unconfigured: the NAND
          // controller marks its own chip select.
          ebi("ebi", {}, ebi_resets(mach.config())), usb("usb"), genet(mach.bus(), mach.events()), nand(mach.events())
    {
    }

    void map(uint32_t base, uint32_t size, Device &d)
    {
        views.push_back(std::make_unique<WatchedDevice>(d, base, watch));
        m.bus().map(base, size, views.back().get());
    }

    Uart &uart(unsigned n) { return n == 0 ? uart0 : n == 1 ? uart1 : uart2; }

    void console_output(uint8_t c)
    {
        if (c == '\n') {
            if (contains(console_line, kPanicStart))
                panicking = true;
            if (contains(console_line, kPanicEnd))
                m.stop(StopReason::Panic, 1, console_line);
            console_line.clear();
        } else if (c != '\r') {
            if (console_line.size() >= 2 * kLineKeep)
                console_line.erase(0, console_line.size() - kLineKeep);
            console_line.push_back(char(c));
            // "Rebooting in N seconds.." is not followed by a newline before
            // the delay starts.
            if (panicking && contains(console_line, kPanicReboot) &&
                console_line.size() > 2 && console_line.compare(console_line.size() - 2, 2, "..") == 0)
                m.stop(StopReason::Panic, 1, console_line);
        }
    }

    void deep_wake()
    {
        if (!deep)
            return;
        deep = false;
        aon.set_wake_time(wktmr.seconds(), wktmr.prescaler());
        // Memory changed while the chip was off is not resumed into: the
        // firmware starts afresh, as from cold-boot standby.
        if (aon.check_resume(m.bus()) == Aon::ResumeCheck::Mismatch) {
            m.stop(StopReason::Reboot, 0, "deep standby wake-up: memory authentication failed, cold boot");
            return;
        }
        auto entry = m.symbol_addr("s3_reentry");
        if (!entry) {
            m.stop(StopReason::GuestFault, 1, "deep standby wake-up: the image has no s3_reentry");
            return;
        }
        // The boot firmware resumes the kernel; the second thread stays in
        // reset until the kernel releases it again.
        m.cpu().start_thread(0, *entry);
    }
};

Chip::Chip(Machine &m) : impl_(std::make_unique<Impl>(m))
{
    Impl &c = *impl_;
    c.map(L1Intc::kBase0, L1Intc::kSize, c.l1.block(0));
    c.map(L1Intc::kBase1, L1Intc::kSize, c.l1.block(1));
    c.map(L2Intc::kBase, L2Intc::kSize, c.l2);
    c.map(SysTop::kBase, SysTop::kSize, c.systop);
    for (unsigned i = 0; i < 3; i++)
        c.map(Uart::kBase[i], Uart::kSize, c.uart(i));
    c.map(Aon::kBase, Aon::kSize, c.aon);
    c.map(WakeTimer::kBase, WakeTimer::kSize, c.wktmr);
    c.map(TimerBlock::kBase, TimerBlock::kSize, c.timers);
    c.map(M2mDma::kBase, M2mDma::kSize, c.m2m);
    c.map(CoreRegs::kBase, CoreRegs::kSize, c.core);
    c.map(kChipBase + 0x420000, 0x1000, c.clkgen);
    c.map(kChipBase + 0x3b0000, 0x10000, c.memc);
    c.map(kChipBase + 0x410800, 0x200, c.ebi);
    c.map(Genet::kBase, Genet::kSize, c.genet);
    c.map(kChipBase + 0x480000, 0x1000, c.usb);
    c.map(NandCtrl::kBase, NandCtrl::kSize, c.nand);

    // Interrupt wiring.
    c.l1.out(0).connect([&m](bool level) { m.cpu().set_irq(0, 2, level); });
    c.l1.out(1).connect([&m](bool level) { m.cpu().set_irq(1, 3, level); });
    c.l2.out.connect([this](bool level) { set_irq_source(L2Intc::kL1Source, level); });
    for (unsigned i = 0; i < 3; i++)
        c.uart(i).irq.connect(
            [this, i](bool level) { set_irq_source(Uart::kIrq[i], level); });
    c.aon.irq.connect([this](bool level) {
        set_irq_source(Aon::kL1Source, level);
        if (level && impl_->deep)
            impl_->m.events().schedule_in(0, [this] { impl_->deep_wake(); });
    });
    c.genet.irq0.connect([this](bool level) { set_irq_source(Genet::kIrq0, level); });
    c.genet.irq1.connect([this](bool level) { set_irq_source(Genet::kIrq1, level); });
    // A magic packet is the GENET's wake-up source of the always-on block.
    c.genet.on_magic_packet = [&c] { c.aon.raise_wake(1u << 6); };
    c.wktmr.on_alarm = [&c] { c.aon.raise_wake(Aon::kWakeTimerBit); };
    c.nand.irq.connect([&c](bool level) { c.l2.set_source(NandCtrl::kL2Bit, level); });
    c.systop.on_chip_reset = [&m] { m.stop(StopReason::Reboot, 0, "chip reset"); };
    c.uart0.on_output = [&c](uint8_t ch) { c.console_output(ch); };
    // --uart-log: UART0's register writes, one a line: cycle, register, value.
    if (!m.config().uart_log.empty()) {
        c.uart_log = std::fopen(m.config().uart_log.c_str(), "w");
        if (!c.uart_log)
            log_msg("uart log %s: %s", m.config().uart_log.c_str(), std::strerror(errno));
        else
            c.uart0.on_register_write = [&c, &m](const char *reg, uint8_t v) {
                std::fprintf(c.uart_log, "%llu %s 0x%02x\n", (unsigned long long)m.events().now(), reg, v);
            };
    }

    // --trace=dev (or all) traces every register access, to the trace file.
    const std::string &tr = m.config().trace;
    for (size_t pos = 0; pos <= tr.size();) {
        size_t comma = tr.find(',', pos);
        std::string w = tr.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (w == "dev" || w == "all")
            c.watch.trace_to(&m.cpu().impl().trace_out);
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
}

Chip::~Chip() = default;

void Chip::set_irq_source(unsigned source, bool level) { impl_->l1.set_source(source, level); }

bool Chip::attach_uarts(std::string &error)
{
    for (unsigned i = 0; i < 3; i++) {
        std::string err;
        auto port = HostPort::open(impl_->m.config().uart_attach[i], i, err);
        if (!port) {
            error = "uart" + std::to_string(i) + ": " + err;
            return false;
        }
        Machine &m = impl_->m;
        port->on_quit = [&m] { m.stop(StopReason::Stopped, 0, "quit from the terminal"); };
        if (auto *script = dynamic_cast<ScriptPort *>(port.get())) {
            script->clock = [&m] { return m.events().now(); };
            script->on_stuck = [&m](const std::string &why) { m.stop(StopReason::Budget, 2, why); };
            script->on_stop = [&m] { m.stop(StopReason::PowerOff, 0, "input script: stop"); };
        }
        impl_->uart(i).attach(std::move(port));
    }
    return true;
}

bool Chip::attach_flash(std::string &error)
{
    Impl &c = *impl_;
    const MachineConfig &cfg = c.m.config();
    if (!attach_nor(error))
        return false;
    if (cfg.flash_file.empty() || c.nand.chip())
        return true;
    const NandGeometry *g = nand_geometry(cfg.flash_chip);
    if (!g) {
        error = "no flash chip configuration named " + cfg.flash_chip;
        return false;
    }
    auto chip = NandChip::open(cfg.flash_file, *g, error);
    if (!chip)
        return false;
    for (const auto &[off, path] : cfg.flash_images) {
        FILE *f = std::fopen(path.c_str(), "rb");
        if (!f) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        std::vector<uint8_t> buf(g->page);
        uint64_t at = off;
        size_t n;
        while ((n = std::fread(buf.data(), 1, g->page, f)) > 0) {
            if (at + n > g->size) {
                std::fclose(f);
                error = path + ": does not fit on the flash at " + std::to_string(off);
                return false;
            }
            std::fill(buf.begin() + n, buf.end(), 0xff);
            chip->program(at, buf.data(), g->page);
            at += g->page;
        }
        std::fclose(f);
    }
    c.nand.attach(std::move(chip), cfg.flash_fw_cfg);
    for (uint64_t b : cfg.flash_bad)
        c.nand.mark_factory_bad(b);
    for (uint64_t b : cfg.flash_worn)
        c.nand.set_worn(b);
    for (auto [addr, bits] : cfg.flash_flips)
        c.nand.inject_flip(addr, bits);
    if (cfg.flash_power_cut) {
        Machine &m = c.m;
        c.nand.power_cut_at(cfg.flash_power_cut, [&m] { m.stop(StopReason::PowerOff, 0, "flash power cut"); });
    }
    return true;
}

bool Chip::attach_nor(std::string &error)
{
    Impl &c = *impl_;
    const MachineConfig &cfg = c.m.config();
    if (!c.nor.empty())
        return true;
    for (const auto &n : cfg.nor) {
        const NorKind *k = nor_kind(n.kind);
        if (!k) {
            error = "no NOR flash kind named " + n.kind;
            return false;
        }
        auto bank = NorBank::open(*k, n.file, c.m.events(), error);
        if (!bank)
            return false;
        for (uint32_t off : cfg.nor_fail_erase)
            bank->fail_erase(off);
        if (cfg.nor_power_cut) {
            Machine &m = c.m;
            bank->power_cut_at(cfg.nor_power_cut, [&m] { m.stop(StopReason::PowerOff, 0, "NOR flash power cut"); });
        }
        c.map(nor_phys(n.cs), k->bank_size(), *bank);
        c.nor.push_back(std::move(bank));
    }
    return true;
}

bool Chip::attach_net(std::string &error)
{
    Impl &c = *impl_;
    const MachineConfig &cfg = c.m.config();
    auto port = NetPort::open(cfg.net, error);
    if (!port)
        return false;
    Machine &m = c.m;
    port->on_failure = [&m](const std::string &why) { m.stop(StopReason::ModelError, 4, why); };
    port->virtual_ns = [&m] { return m.events().now() * 1000 / (kCpuHz / 1000000); };
    if (!cfg.net_pcap.empty() && !c.genet.open_pcap(cfg.net_pcap, error))
        return false;
    c.genet.phy().aneg_cycles = cfg.net_aneg_us * (kCpuHz / 1000000);
    c.genet.ring_stats_path = cfg.net_ring_stats;
    c.genet.attach(std::move(port));
    for (auto [cycle, up] : cfg.net_link)
        m.events().schedule(cycle, [&c, up = up] { c.genet.phy().set_partner(up); });
    return true;
}

void Chip::all_threads_waiting()
{
    Impl &c = *impl_;
    switch (c.aon.requested()) {
    case Aon::Standby::Deep:
        c.aon.clear_request();
        c.m.cpu().hold_in_reset(0);
        c.m.cpu().hold_in_reset(1);
        c.deep = true;
        // The external bus loses its supply with the chip.
        for (auto &bank : c.nor)
            bank->power_cycle();
        if (c.aon.wake_pending())
            c.m.events().schedule_in(0, [&c] { c.deep_wake(); });
        break;
    case Aon::Standby::ColdBoot:
        c.aon.clear_request();
        c.m.stop(StopReason::PowerOff, 0, "cold-boot standby");
        break;
    default:
        break;  // passive standby and plain idling wait for an interrupt
    }
}

bool Chip::in_deep_standby() const { return impl_->deep; }

void Chip::schedule_wake(uint64_t cycle, uint32_t bits)
{
    Impl &c = *impl_;
    c.m.events().schedule(cycle, [&c, bits] { c.aon.raise_wake(bits); });
}

L1Intc &Chip::l1() { return impl_->l1; }
L2Intc &Chip::l2() { return impl_->l2; }
Uart &Chip::uart(unsigned n) { return impl_->uart(n); }
Aon &Chip::aon() { return impl_->aon; }
WakeTimer &Chip::wktmr() { return impl_->wktmr; }
TimerBlock &Chip::timers() { return impl_->timers; }
M2mDma &Chip::m2m() { return impl_->m2m; }
SysTop &Chip::systop() { return impl_->systop; }
NandCtrl &Chip::nand() { return impl_->nand; }
Genet &Chip::genet() { return impl_->genet; }
PollWatch &Chip::poll_watch() { return impl_->watch; }

}  // namespace rov
