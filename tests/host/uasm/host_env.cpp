#include "host_env.h"

#include <asm/pgtable.h>
#include <asm/tlbex.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

struct cpuinfo_mips cpu_data[NR_CPUS];
unsigned long cpu_possible_bits[1];
unsigned long ebase;

namespace host {
std::vector<std::string> warnings;
std::string log;
unsigned int cpu;
std::vector<std::pair<unsigned long, unsigned long>> flushes;
uint32_t pwfield, pwfield_mask = 0xffffffff, pwsize, pwctl, pagegrain;
uint32_t vectors[0x100];
}  // namespace host

static void record_flush(unsigned long start, unsigned long end)
{
    host::flushes.emplace_back(start, end);
}
void (*local_flush_icache_range)(unsigned long, unsigned long) = record_flush;

static std::string vformat(const char *fmt, va_list ap)
{
    char buf[512];
    vsnprintf(buf, sizeof(buf), fmt, ap);
    return buf;
}

extern "C" {

unsigned int smp_processor_id(void)
{
    return host::cpu;
}

void panic(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    throw HostPanic{msg};
}

int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string msg = vformat(fmt, ap);
    va_end(ap);
    host::log += msg;
    return (int)msg.size();
}

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    host::warnings.push_back(vformat(fmt, ap));
    va_end(ap);
}

u32 read_c0_pwfield(void) { return host::pwfield; }
void write_c0_pwfield(u32 v) { host::pwfield = v & host::pwfield_mask; }
void write_c0_pwsize(u32 v) { host::pwsize = v; }
void write_c0_pwctl(u32 v) { host::pwctl = v; }
u32 read_c0_pagegrain(void) { return host::pagegrain; }
void back_to_back_c0_hazard(void) {}

/* Never run: the generated handlers jump to their image addresses. */
void tlb_do_page_fault_0(void) {}
void tlb_do_page_fault_1(void) {}

s32 host_image_addr(const void *p)
{
    if (p == pgd_current)
        return (s32)kPgdCurrentAddr;
    if (p == handler_reg_save)
        return (s32)kRegSaveAddr;
    if (p == invalid_pte_table)
        return (s32)kInvalidTableAddr;
    if (p == reinterpret_cast<const void *>(tlb_do_page_fault_0))
        return (s32)kFault0Addr;
    if (p == reinterpret_cast<const void *>(tlb_do_page_fault_1))
        return (s32)kFault1Addr;
    throw HostPanic{"no image address for a kernel object"};
}

}  // extern "C"

namespace host {

void reset_rmips4380()
{
    warnings.clear();
    log.clear();
    flushes.clear();
    cpu = 0;
    pwfield = pwsize = pwctl = pagegrain = 0;
    pwfield_mask = 0xffffffff;
    std::memset(vectors, 0, sizeof(vectors));
    ebase = reinterpret_cast<unsigned long>(vectors);
    cpu_possible_bits[0] = 3;

    for (auto &c : cpu_data) {
        c = {};
        /* PRId: Rizeridu, RMIPS4380 revision 0x40. */
        c.processor_id = 0x0002a040;
        c.isa_level = MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_II;
        /* decode_configs' set, the TLB and watch registers from Config0/1,
         * prefetch from the cache set-up; no FPU. */
        c.options = 0x1228a | MIPS_CPU_TLB | MIPS_CPU_WATCH | MIPS_CPU_EJTAG | MIPS_CPU_PREFETCH;
        c.tlbsize = c.tlbsizevtlb = 32;
        c.dcache.linesz = 64;
        c.icache.linesz = 64;
        c.kscratch_mask = 0;
    }

    scratch_reg = -1;
    pgd_reg = -1;
    kscratch_used_mask = 0;
    tlbex_host_reset();
    page_gen_host_reset();
}

}  // namespace host
