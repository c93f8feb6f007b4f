/* Device register access: memory-mapped only, plain loads and stores on
 * this little-endian processor (byte-swapped for the big-endian forms).
 * Drivers add barriers where they need ordering. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

__BEGIN_C
extern unsigned long mips_io_port_base;

unsigned int ioread8(void *addr);
unsigned int ioread16(void *addr);
unsigned int ioread16be(void *addr);
unsigned int ioread32(void *addr);
unsigned int ioread32be(void *addr);
void iowrite8(u8 value, void *addr);
void iowrite16(u16 value, void *addr);
void iowrite16be(u16 value, void *addr);
void iowrite32(u32 value, void *addr);
void iowrite32be(u32 value, void *addr);
void ioread8_rep(void *addr, void *buf, unsigned long count);
void ioread16_rep(void *addr, void *buf, unsigned long count);
void ioread32_rep(void *addr, void *buf, unsigned long count);
void iowrite8_rep(void *addr, const void *buf, unsigned long count);
void iowrite16_rep(void *addr, const void *buf, unsigned long count);
void iowrite32_rep(void *addr, const void *buf, unsigned long count);
void *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void *addr);
void __iowrite32_copy(void *to, const void *from, size_t count);
void __iowrite64_copy(void *to, const void *from, size_t count);
__END_C

static inline u32 __raw_readl(const volatile void *addr) { return *(const volatile u32 *)addr; }
static inline void __raw_writel(u32 v, volatile void *addr) { *(volatile u32 *)addr = v; }
#define readb(a) (*(const volatile u8 *)(a))
#define readw(a) (*(const volatile u16 *)(a))
#define readl(a) __raw_readl(a)
#define writeb(v, a) (*(volatile u8 *)(a) = (v))
#define writew(v, a) (*(volatile u16 *)(a) = (v))
#define writel(v, a) __raw_writel((v), (a))
