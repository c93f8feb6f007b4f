#include "listing.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

std::vector<uint32_t> load_listing(const std::string &name)
{
    std::ifstream in(std::string(LISTING_DIR) + "/" + name + ".bin", std::ios::binary);
    std::vector<uint32_t> words;
    uint8_t b[4];
    while (in.read(reinterpret_cast<char *>(b), 4))
        words.push_back(b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24);
    return words;
}

/* One disassembled line per word, through llvm-objdump on a raw binary
 * wrapped into an object; empty when the tools are missing. */
static std::vector<std::string> disassemble(const uint32_t *words, size_t n)
{
    char bin[] = "/tmp/uasm-listing-XXXXXX";
    int fd = mkstemp(bin);
    if (fd < 0)
        return {};
    for (size_t i = 0; i < n; i++) {
        uint8_t b[4] = {(uint8_t)words[i], (uint8_t)(words[i] >> 8), (uint8_t)(words[i] >> 16),
                        (uint8_t)(words[i] >> 24)};
        if (write(fd, b, 4) != 4)
            break;
    }
    close(fd);
    std::string obj = std::string(bin) + ".o";
    std::string cmd = std::string(OBJCOPY) +
                      " -I binary -O elf32-tradlittlemips --rename-section .data=.text,code " +
                      bin + " " + obj + " 2>/dev/null && " + OBJDUMP +
                      " -d --no-show-raw-insn --triple=mipsel " + obj + " 2>/dev/null";
    std::vector<std::string> lines(n);
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof(line), f)) {
            unsigned long off;
            char text[200];
            if (sscanf(line, " %lx: %199[^\n]", &off, text) == 2 && off / 4 < n && off % 4 == 0) {
                std::string t = text;
                lines[off / 4] = t.substr(0, t.find(" <")); /* drop symbol guesses */
            }
        }
        pclose(f);
    }
    unlink(bin);
    unlink(obj.c_str());
    return lines;
}

::testing::AssertionResult matches_listing(const std::string &name, const uint32_t *words,
                                           size_t n)
{
    std::vector<uint32_t> want = load_listing(name);
    if (want.empty())
        return ::testing::AssertionFailure() << "listing " << name << " is missing";
    bool same = want.size() == n;
    for (size_t i = 0; same && i < n; i++)
        same = want[i] == words[i];
    if (same)
        return ::testing::AssertionSuccess();

    size_t rows = std::max(want.size(), n);
    std::vector<uint32_t> got(words, words + n);
    auto dg = disassemble(got.data(), got.size());
    auto dw = disassemble(want.data(), want.size());
    std::ostringstream out;
    out << name << ": generated " << n << " words, listing " << want.size() << "\n";
    char buf[200];
    for (size_t i = 0; i < rows; i++) {
        bool differ = i >= n || i >= want.size() || got[i] != want[i];
        snprintf(buf, sizeof(buf), "%c %3zu  %08x %-34s  %08x %s\n", differ ? '!' : ' ', i,
                 i < n ? got[i] : 0, i < dg.size() ? dg[i].c_str() : "",
                 i < want.size() ? want[i] : 0, i < dw.size() ? dw[i].c_str() : "");
        out << buf;
    }
    return ::testing::AssertionFailure() << out.str();
}
