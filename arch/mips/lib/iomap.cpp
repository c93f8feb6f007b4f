// The exported register accessors: one load or store each, the repeated
// forms at one address, and the word copies to device memory.
#include <asm/io.h>

namespace {
template <typename T> void read_rep(void *addr, void *buf, unsigned long count)
{
    T *dst = static_cast<T *>(buf);
    for (unsigned long i = 0; (long)count > 0 && i < count; i++)
        dst[i] = *(volatile T *)addr;
}
template <typename T> void write_rep(void *addr, const void *buf, unsigned long count)
{
    const T *src = static_cast<const T *>(buf);
    for (unsigned long i = 0; (long)count > 0 && i < count; i++)
        *(volatile T *)addr = src[i];
}
}  // namespace

extern "C" {

unsigned long mips_io_port_base;

unsigned int ioread8(void *addr) { return *(volatile u8 *)addr; }
unsigned int ioread16(void *addr) { return *(volatile u16 *)addr; }
unsigned int ioread16be(void *addr) { return __builtin_bswap16(*(volatile u16 *)addr); }
unsigned int ioread32(void *addr) { return *(volatile u32 *)addr; }
unsigned int ioread32be(void *addr) { return __builtin_bswap32(*(volatile u32 *)addr); }
void iowrite8(u8 value, void *addr) { *(volatile u8 *)addr = value; }
void iowrite16(u16 value, void *addr) { *(volatile u16 *)addr = value; }
void iowrite16be(u16 value, void *addr) { *(volatile u16 *)addr = __builtin_bswap16(value); }
void iowrite32(u32 value, void *addr) { *(volatile u32 *)addr = value; }
void iowrite32be(u32 value, void *addr) { *(volatile u32 *)addr = __builtin_bswap32(value); }

void ioread8_rep(void *addr, void *buf, unsigned long count) { read_rep<u8>(addr, buf, count); }
void ioread16_rep(void *addr, void *buf, unsigned long count) { read_rep<u16>(addr, buf, count); }
void ioread32_rep(void *addr, void *buf, unsigned long count) { read_rep<u32>(addr, buf, count); }
void iowrite8_rep(void *addr, const void *buf, unsigned long count) { write_rep<u8>(addr, buf, count); }
void iowrite16_rep(void *addr, const void *buf, unsigned long count) { write_rep<u16>(addr, buf, count); }
void iowrite32_rep(void *addr, const void *buf, unsigned long count) { write_rep<u32>(addr, buf, count); }

// Ports below 0x10000 sit at mips_io_port_base + port; others have none.
void *ioport_map(unsigned long port, unsigned int nr)
{
    if (port >= 0x10000)
        return nullptr;
    return (void *)(mips_io_port_base + port);
}

void ioport_unmap(void *addr) {}

void __iowrite32_copy(void *to, const void *from, size_t count)
{
    volatile u32 *dst = static_cast<volatile u32 *>(to);
    const u32 *src = static_cast<const u32 *>(from);
    for (size_t i = 0; i < count; i++)
        dst[i] = src[i];
}

void __iowrite64_copy(void *to, const void *from, size_t count) { __iowrite32_copy(to, from, 2 * count); }

}  // extern "C"
