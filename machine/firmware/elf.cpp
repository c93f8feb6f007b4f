#include "firmware/elf.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mem/bus.h"

namespace rov {

namespace {

template <typename T> bool get(const uint8_t *data, size_t size, uint64_t off, T &v)
{
    if (off > size || size - off < sizeof(T))
        return false;
    std::memcpy(&v, data + off, sizeof(T));
    return true;
}

struct Ehdr {
    uint8_t ident[16];
    uint16_t type, machine;
    uint32_t version, entry, phoff, shoff, flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct Phdr {
    uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
struct Shdr {
    uint32_t name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
struct Sym {
    uint32_t name, value, size;
    uint8_t info, other;
    uint16_t shndx;
};
static_assert(sizeof(Ehdr) == 52 && sizeof(Phdr) == 32 && sizeof(Shdr) == 40 && sizeof(Sym) == 16);

constexpr uint32_t PT_LOAD = 1, SHT_SYMTAB = 2;

}  // namespace

bool elf_parse(const uint8_t *data, size_t size, ElfImage &out, std::string &err)
{
    Ehdr eh;
    if (!get(data, size, 0, eh) || std::memcmp(eh.ident, "\x7f" "ELF", 4) != 0) {
        err = "not an ELF file";
        return false;
    }
    if (eh.ident[4] != 1 || eh.ident[5] != 1) {
        err = "not a 32-bit little-endian ELF image";
        return false;
    }
    if (eh.machine != 8) {
        err = "not a MIPS image";
        return false;
    }
    if (eh.type != 2) {
        err = "not an executable image";
        return false;
    }
    if (eh.phentsize != sizeof(Phdr) && eh.phnum) {
        err = "bad program header size";
        return false;
    }
    out = ElfImage{};
    out.entry = eh.entry;
    for (unsigned i = 0; i < eh.phnum; i++) {
        Phdr ph;
        if (!get(data, size, uint64_t(eh.phoff) + uint64_t(i) * sizeof ph, ph)) {
            err = "truncated program headers";
            return false;
        }
        if (ph.type != PT_LOAD || ph.memsz == 0)
            continue;
        if (ph.filesz > ph.memsz || uint64_t(ph.offset) + ph.filesz > size) {
            err = "segment outside the file";
            return false;
        }
        ElfImage::Segment s;
        s.vaddr = ph.vaddr;
        s.memsz = ph.memsz;
        s.data.assign(data + ph.offset, data + ph.offset + ph.filesz);
        out.segments.push_back(std::move(s));
    }
    if (out.segments.empty()) {
        err = "no loadable segment";
        return false;
    }

    // Symbols are optional: a stripped image still boots.
    if (eh.shoff && eh.shentsize == sizeof(Shdr)) {
        for (unsigned i = 0; i < eh.shnum; i++) {
            Shdr sh, strh;
            if (!get(data, size, uint64_t(eh.shoff) + uint64_t(i) * sizeof sh, sh))
                break;
            if (sh.type != SHT_SYMTAB || sh.link >= eh.shnum)
                continue;
            if (!get(data, size, uint64_t(eh.shoff) + uint64_t(sh.link) * sizeof strh, strh) ||
                uint64_t(strh.offset) + strh.size > size)
                break;
            for (uint64_t off = 0; off + sizeof(Sym) <= sh.size; off += sizeof(Sym)) {
                Sym sym;
                if (!get(data, size, uint64_t(sh.offset) + off, sym))
                    break;
                unsigned type = sym.info & 15;
                if (sym.shndx == 0 || sym.value == 0 || sym.name >= strh.size)
                    continue;
                if (type != 0 && type != 1 && type != 2)  // NOTYPE, OBJECT, FUNC
                    continue;
                const char *name = reinterpret_cast<const char *>(data + strh.offset + sym.name);
                size_t len = strnlen(name, strh.size - sym.name);
                if (len == 0 || name[0] == '$' || (name[0] == '.' && name[1] == 'L'))
                    continue;
                out.symbols.push_back({std::string(name, len), sym.value, sym.size});
            }
        }
    }
    return true;
}

bool elf_read_file(const std::string &path, ElfImage &out, std::string &err)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        err = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> buf;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        buf.insert(buf.end(), chunk, chunk + n);
    std::fclose(f);
    if (!elf_parse(buf.data(), buf.size(), out, err)) {
        err = path + ": " + err;
        return false;
    }
    return true;
}

bool elf_place(Bus &bus, const ElfImage &img, std::string &err)
{
    for (const auto &s : img.segments) {
        if (s.vaddr < 0x80000000u || s.vaddr >= 0xc0000000u ||
            uint64_t(s.vaddr & 0x1fffffffu) + s.memsz > 0x20000000u) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "segment at 0x%08x is not in kseg0/kseg1", s.vaddr);
            err = buf;
            return false;
        }
        uint32_t pa = kseg_to_phys(s.vaddr);
        bool ok = bus.ram(pa, s.memsz) && bus.write_block(pa, s.data.data(), uint32_t(s.data.size()));
        static const uint8_t zero[65536] = {};
        for (uint32_t off = uint32_t(s.data.size()); ok && off < s.memsz; off += sizeof zero)
            ok = bus.write_block(pa + off, zero, std::min<uint32_t>(sizeof zero, s.memsz - off));
        if (!ok) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "segment at 0x%08x (%u bytes) does not fit in DRAM",
                          s.vaddr, s.memsz);
            err = buf;
            return false;
        }
    }
    return true;
}

}  // namespace rov
