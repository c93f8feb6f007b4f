// The firmware's environment variables: the board's defaults, then the
// overrides given on the model's command line (--env NAME=VALUE,
// --unset NAME). DRAM0_SIZE also sizes the emulated memory.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace rov {

struct MachineConfig;

// The default environment of the emulated board (DRAM0_SIZE from
// `dram0_mb`).
std::map<std::string, std::string> default_env(uint64_t dram0_mb);

// The environment as the kernel sees it: defaults, then overrides.
std::map<std::string, std::string> build_env(const MachineConfig &cfg);

// Command-line options: "--env NAME=VALUE" and "--unset NAME". A DRAM0_SIZE
// value that reads as a number of megabytes (decimal, 0x hexadecimal or 0
// octal, as the kernel reads it) also sets the memory size; one that does
// not is passed to the kernel as given. False with `error` set for a
// malformed option or an unsupported memory size.
bool env_option_set(MachineConfig &cfg, const std::string &arg, std::string &error);
bool env_option_unset(MachineConfig &cfg, const std::string &name, std::string &error);

// Memory sizes the model can give DRAM0, in MB.
constexpr uint64_t kMinDram0Mb = 1, kMaxDram0Mb = 1024;

}  // namespace rov
