// rov7aze: boots a kernel image on the ROV7aze machine model.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cpu/cpu.h"
#include "dev/chip.h"
#include "dev/systop.h"
#include "firmware/env.h"
#include "log.h"
#include "machine.h"

namespace {

const char kUsage[] =
    "usage: rov7aze [options] IMAGE\n"
    "Boots the ELF kernel IMAGE on the ROV7aze model with the serial console\n"
    "(UART0) on this terminal.\n"
    "\n"
    "  --max-insns=N        stop after N guest instructions (status 2)\n"
    "  --quantum=N          instructions each hardware thread runs per turn\n"
    "                       (default 1024; 1 interleaves them most finely)\n"
    "  --dram=MB            DRAM0 size in MB (default 256, at most 1024)\n"
    "  --trace[=LIST]       trace insn, exc, cp0, dev or all (comma-separated;\n"
    "                       alone: insn,exc,cp0)\n"
    "  --trace-range=LO-HI  trace only pcs in LO..HI\n"
    "  --trace-file=FILE    write the trace to FILE instead of stderr\n"
    "  --profile=FILE       write guest instructions per function to FILE when\n"
    "                       the run ends: by the image's symbols (by address\n"
    "                       for user programs), per hardware thread, kernel\n"
    "                       and user mode apart\n"
    "  --gdb=PORT           wait for gdb-multiarch on 127.0.0.1:PORT\n"
    "  --env NAME=VALUE     set a firmware environment variable\n"
    "  --unset NAME         remove a firmware environment variable\n"
    "  --uart1=HOW, --uart2=HOW  attach UART1/UART2: null, stdio, file:OUT,\n"
    "                       file:OUT,IN or unix:SOCKET (a listening socket)\n"
    "  --uart0=HOW          attach UART0 (default stdio) likewise, or to\n"
    "                       script:FILE: output here, input typed by FILE's\n"
    "                       \"wait TEXT\" and \"send TEXT\" lines in step with the output\n"
    "  --uart-log=FILE      write UART0's register writes (but the transmitted\n"
    "                       data) to FILE: cycle, register, value a line\n"
    "  --reboot-restarts    a chip reset boots the image again instead of ending\n"
    "  --report-stop        name on stderr why the run ended, also after a clean\n"
    "                       power-off, halt or chip reset\n"
    "  --chip-id=ID         the chip family identifier to report (default 0x73620010)\n"
    "  --wake=MS[:BITS]     a wake-up event MS virtual milliseconds into the run:\n"
    "                       sets BITS (default 0x1) in the always-on block's\n"
    "                       wake-up status\n"
    "  --flash=FILE         NAND flash on chip select 0, its contents in FILE\n"
    "                       (made blank when absent)\n"
    "  --flash-chip=NAME    the flash chip: default (256 MiB, 2 KiB pages) or\n"
    "                       mt29f16g (2 GiB, 4 KiB pages)\n"
    "  --flash-no-fw-cfg    the boot firmware leaves the flash configuration 0\n"
    "  --flash-image=OFF:F  program host file F into the flash at byte OFF\n"
    "  --flash-bad=BLOCK    mark BLOCK factory-bad (repeatable)\n"
    "  --flash-worn=BLOCK   every program and erase of BLOCK fails (repeatable)\n"
    "  --flash-flip=ADDR[:BITS]  bit flips in the sector at byte ADDR until its\n"
    "                       block is erased: 1 bit (default) is corrected, more\n"
    "                       are uncorrectable\n"
    "  --flash-power-cut=N  the power goes before the N-th program or erase\n"
    "  --nor=CS:KIND:FILE   NOR flash on chip select CS (1-4), contents in FILE;\n"
    "                       KIND: intel, intel8x2, intelhw, st, amd, amd8, amd8x2, jedec\n"
    "  --nor-fail-erase=OFF the erase of the NOR block at offset OFF fails\n"
    "  --nor-power-cut=N    the power goes before the N-th NOR program or erase\n"
    "  --net=HOW            the Ethernet port's peer: none (default) or\n"
    "                       unix:PATH (raw frames in datagrams to a peer bound at\n"
    "                       PATH, in lock step: see machine/dev/netport.h),\n"
    "                       slirp[:FWD,...] (user-mode network 10.0.2.0/24 with\n"
    "                       DHCP; FWD tcp:HOSTPORT:GUESTPORT or udp:... forwards\n"
    "                       a host loopback port to the box) or tap:NAME (the\n"
    "                       host's TAP device NAME)\n"
    "  --net-pcap=FILE      capture every frame of the port in FILE (pcap)\n"
    "  --net-link=MS:up|down  plug (up) or pull (down) the cable MS virtual\n"
    "                       milliseconds into the run (repeatable)\n"
    "  --net-aneg-us=US     the PHY's auto-negotiation time (default 1000)\n"
    "  --net-ring-stats=FILE  at the end of the run, write the frames each\n"
    "                       transmit ring sent to FILE (\"RING FRAMES\" lines)\n"
    "  --help               this text\n"
    "\n"
    "Exit status: 0 after a power-off, halt or chip reset; 1 after a kernel\n"
    "panic; 2 when the instruction budget ran out; 3 when the guest did\n"
    "something no hardware survives; 4 on a model error; 130 when interrupted\n"
    "by the host (SIGINT or SIGTERM, after a dump of both threads).\n";

// Accepts "--opt=value" and "--opt value".
bool opt(int argc, char **argv, int &i, const char *name, std::string &value)
{
    size_t n = std::strlen(name);
    if (std::strncmp(argv[i], name, n) != 0)
        return false;
    if (argv[i][n] == '=') {
        value = argv[i] + n + 1;
        return true;
    }
    if (argv[i][n] == 0) {
        if (i + 1 >= argc) {
            std::fprintf(stderr, "rov7aze: %s needs a value\n", name);
            std::exit(4);
        }
        value = argv[++i];
        return true;
    }
    return false;
}

uint64_t number(const std::string &s, const char *what)
{
    char *end;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (s.empty() || *end) {
        std::fprintf(stderr, "rov7aze: bad %s: %s\n", what, s.c_str());
        std::exit(4);
    }
    return v;
}

}  // namespace

int main(int argc, char **argv)
{
    rov::MachineConfig cfg;
    std::vector<std::pair<uint64_t, uint32_t>> wakes;  // (cycle, wake-up status bits)
    std::optional<uint32_t> chip_id;
    for (int i = 1; i < argc; i++) {
        std::string v;
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (opt(argc, argv, i, "--max-insns", v)) {
            cfg.max_insns = number(v, "instruction count");
        } else if (opt(argc, argv, i, "--quantum", v)) {
            cfg.quantum = number(v, "quantum");
            if (cfg.quantum < 1) {
                std::fprintf(stderr, "rov7aze: the quantum must be at least 1\n");
                return 4;
            }
        } else if (opt(argc, argv, i, "--dram", v)) {
            cfg.dram0_mb = number(v, "DRAM size");
            if (cfg.dram0_mb < 1 || cfg.dram0_mb > 1024) {
                std::fprintf(stderr, "rov7aze: DRAM size must be 1 to 1024 MB\n");
                return 4;
            }
        } else if (opt(argc, argv, i, "--trace-range", v)) {
            cfg.trace_range = v;
        } else if (opt(argc, argv, i, "--profile", v)) {
            cfg.profile_file = v;
        } else if (opt(argc, argv, i, "--trace-file", v)) {
            cfg.trace_file = v;
        } else if (!std::strcmp(argv[i], "--trace")) {
            cfg.trace = "insn,exc,cp0";
        } else if (!std::strncmp(argv[i], "--trace=", 8)) {
            cfg.trace = argv[i] + 8;
        } else if (opt(argc, argv, i, "--gdb", v)) {
            cfg.gdb_port = int(number(v, "port"));
        } else if (opt(argc, argv, i, "--env", v)) {
            std::string err;
            if (!rov::env_option_set(cfg, v, err)) {
                std::fprintf(stderr, "rov7aze: %s\n", err.c_str());
                return 4;
            }
        } else if (opt(argc, argv, i, "--unset", v)) {
            std::string err;
            if (!rov::env_option_unset(cfg, v, err)) {
                std::fprintf(stderr, "rov7aze: %s\n", err.c_str());
                return 4;
            }
        } else if (opt(argc, argv, i, "--uart-log", v)) {
            cfg.uart_log = v;
        } else if (opt(argc, argv, i, "--uart0", v)) {
            cfg.uart_attach[0] = v;
        } else if (opt(argc, argv, i, "--uart1", v)) {
            cfg.uart_attach[1] = v;
        } else if (opt(argc, argv, i, "--uart2", v)) {
            cfg.uart_attach[2] = v;
        } else if (opt(argc, argv, i, "--wake", v)) {
            size_t colon = v.find(':');
            uint64_t ms = number(v.substr(0, colon), "wake time");
            uint32_t bits = colon == std::string::npos ? 1 : uint32_t(number(v.substr(colon + 1), "wake bits"));
            wakes.push_back({ms * (rov::kCpuHz / 1000), bits});
        } else if (opt(argc, argv, i, "--chip-id", v)) {
            chip_id = uint32_t(number(v, "chip id"));
        } else if (opt(argc, argv, i, "--flash-chip", v)) {
            cfg.flash_chip = v;
        } else if (!std::strcmp(argv[i], "--flash-no-fw-cfg")) {
            cfg.flash_fw_cfg = false;
        } else if (opt(argc, argv, i, "--flash-image", v)) {
            size_t colon = v.find(':');
            if (colon == std::string::npos) {
                std::fprintf(stderr, "rov7aze: --flash-image wants OFFSET:FILE\n");
                return 4;
            }
            cfg.flash_images.push_back({number(v.substr(0, colon), "flash offset"), v.substr(colon + 1)});
        } else if (opt(argc, argv, i, "--flash-bad", v)) {
            cfg.flash_bad.push_back(number(v, "block"));
        } else if (opt(argc, argv, i, "--flash-worn", v)) {
            cfg.flash_worn.push_back(number(v, "block"));
        } else if (opt(argc, argv, i, "--flash-flip", v)) {
            size_t colon = v.find(':');
            unsigned bits = colon == std::string::npos ? 1 : unsigned(number(v.substr(colon + 1), "bit count"));
            cfg.flash_flips.push_back({number(v.substr(0, colon), "flash address"), bits});
        } else if (opt(argc, argv, i, "--flash-power-cut", v)) {
            cfg.flash_power_cut = number(v, "command count");
        } else if (opt(argc, argv, i, "--nor-fail-erase", v)) {
            cfg.nor_fail_erase.push_back(uint32_t(number(v, "NOR offset")));
        } else if (opt(argc, argv, i, "--nor-power-cut", v)) {
            cfg.nor_power_cut = number(v, "command count");
        } else if (opt(argc, argv, i, "--nor", v)) {
            size_t c1 = v.find(':'), c2 = c1 == std::string::npos ? c1 : v.find(':', c1 + 1);
            if (c2 == std::string::npos) {
                std::fprintf(stderr, "rov7aze: --nor wants CS:KIND:FILE\n");
                return 4;
            }
            uint64_t cs = number(v.substr(0, c1), "chip select");
            if (cs < 1 || cs > 4) {
                std::fprintf(stderr, "rov7aze: NOR chip selects are 1 to 4\n");
                return 4;
            }
            cfg.nor.push_back({unsigned(cs), v.substr(c1 + 1, c2 - c1 - 1), v.substr(c2 + 1)});
        } else if (opt(argc, argv, i, "--net-pcap", v)) {
            cfg.net_pcap = v;
        } else if (opt(argc, argv, i, "--net-link", v)) {
            size_t colon = v.find(':');
            std::string what = colon == std::string::npos ? "" : v.substr(colon + 1);
            if (what != "up" && what != "down") {
                std::fprintf(stderr, "rov7aze: --net-link wants MS:up or MS:down\n");
                return 4;
            }
            cfg.net_link.push_back({number(v.substr(0, colon), "milliseconds") * (rov::kCpuHz / 1000), what == "up"});
        } else if (opt(argc, argv, i, "--net-ring-stats", v)) {
            cfg.net_ring_stats = v;
        } else if (opt(argc, argv, i, "--net-aneg-us", v)) {
            cfg.net_aneg_us = number(v, "microseconds");
        } else if (opt(argc, argv, i, "--net", v)) {
            cfg.net = v;
        } else if (opt(argc, argv, i, "--flash", v)) {
            cfg.flash_file = v;
        } else if (!std::strcmp(argv[i], "--reboot-restarts")) {
            cfg.reboot_restarts = true;
        } else if (!std::strcmp(argv[i], "--report-stop")) {
            cfg.report_stop = true;
        } else if (argv[i][0] == '-' && argv[i][1]) {
            std::fprintf(stderr, "rov7aze: unknown option %s (see --help)\n", argv[i]);
            return 4;
        } else if (cfg.image.empty()) {
            cfg.image = argv[i];
        } else {
            std::fprintf(stderr, "rov7aze: more than one image given\n");
            return 4;
        }
    }
    if (cfg.image.empty()) {
        std::fputs(kUsage, stderr);
        return 4;
    }
    if (cfg.dram0_mb < 1 || cfg.dram0_mb > 1024) {
        std::fprintf(stderr, "rov7aze: DRAM size must be 1 to 1024 MB\n");
        return 4;
    }
    cfg.interactive = isatty(0);

    // An interrupt from the host ends the run with a dump of where the
    // guest was; a second one ends the model at once.
    struct sigaction sa {};
    sa.sa_handler = [](int) { rov::Cpu::request_host_stop(); };
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    rov::Machine m(cfg);
    if (!m.boot())
        return 4;
    if (chip_id)
        m.chip().systop().chip_id = *chip_id;
    for (auto [cycle, bits] : wakes)
        m.chip().schedule_wake(cycle, bits);
    return m.run();
}
