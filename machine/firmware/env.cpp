#include "firmware/env.h"

#include <cstdlib>

#include "machine.h"

namespace rov {

std::map<std::string, std::string> default_env(uint64_t dram0_mb)
{
    return {
        {"DRAM0_SIZE", std::to_string(dram0_mb)},
        {"DRAM1_SIZE", "0"},
        {"CFE_BOARDNAME", "VEMU7362"},
        {"BOOT_FLAGS", "console=ttyS0,115200"},
        {"ETH0_HWADDR", "00:10:18:ab:cd:ef"},
        {"ETH0_PHY", "INT"},
        {"FLASH_TYPE", "NAND"},
    };
}

std::map<std::string, std::string> build_env(const MachineConfig &cfg)
{
    auto env = default_env(cfg.dram0_mb);
    // With a flash attached the firmware knows where the kernel partition
    // lies; the root partition is the rest of the chip.
    if (!cfg.flash_file.empty()) {
        env["VEXLO_PART_STARTAD"] = "0x00100000";
        env["VEXLO_PART_SIZE"] = "0x00800000";
    }
    for (const auto &[name, value] : cfg.env) {
        if (value)
            env[name] = *value;
        else
            env.erase(name);
    }
    return env;
}

namespace {

bool valid_name(const std::string &name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (c == '=' || c == '\0')
            return false;
    return true;
}

// The whole text as an unsigned number with its base from the prefix.
bool parse_number(const std::string &text, uint64_t &out)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (*end != '\0')
        return false;
    out = v;
    return true;
}

}  // namespace

bool env_option_set(MachineConfig &cfg, const std::string &arg, std::string &error)
{
    size_t eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    if (eq == std::string::npos || !valid_name(name)) {
        error = "--env wants NAME=VALUE, not '" + arg + "'";
        return false;
    }
    std::string value = arg.substr(eq + 1);
    if (name == "DRAM0_SIZE") {
        uint64_t mb;
        if (parse_number(value, mb)) {
            if (mb < kMinDram0Mb || mb > kMaxDram0Mb) {
                error = "DRAM0_SIZE " + value + ": the model gives DRAM0 " +
                        std::to_string(kMinDram0Mb) + " to " + std::to_string(kMaxDram0Mb) + " MB";
                return false;
            }
            cfg.dram0_mb = mb;
        }
    }
    cfg.env[name] = value;
    return true;
}

bool env_option_unset(MachineConfig &cfg, const std::string &name, std::string &error)
{
    if (!valid_name(name)) {
        error = "--unset wants a variable name, not '" + name + "'";
        return false;
    }
    cfg.env[name] = std::nullopt;
    return true;
}

}  // namespace rov
