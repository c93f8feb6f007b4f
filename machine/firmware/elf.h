// ELF32 little-endian MIPS images: what the firmware loads and where, and
// the symbol table the debugger and dumps use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine.h"

namespace rov {

class Bus;

struct ElfImage {
    struct Segment {
        uint32_t vaddr, memsz;
        std::vector<uint8_t> data;  // filesz bytes; the rest of memsz is zero
    };
    uint32_t entry = 0;
    std::vector<Segment> segments;
    std::vector<Machine::Symbol> symbols;
};

// Parses an image held in memory. False with a reason on anything malformed.
bool elf_parse(const uint8_t *data, size_t size, ElfImage &out, std::string &err);
bool elf_read_file(const std::string &path, ElfImage &out, std::string &err);

// Physical address of a kernel-segment virtual address (kseg0 or kseg1).
inline uint32_t kseg_to_phys(uint32_t va) { return va & 0x1fffffffu; }

// Copies the segments into DRAM at the physical addresses of their kernel-
// segment virtual addresses. False when a segment is not in kseg0/kseg1 or
// does not fit in DRAM.
bool elf_place(Bus &bus, const ElfImage &img, std::string &err);

}  // namespace rov
