/*
 * What the start-up code generators (micro-assembler, TLB handlers, page
 * routines) need from the rest of the kernel: the processor description, the
 * cache back end, the processor masks, the kernel log and panic.
 *
 * The processor description, the processor masks, the instruction-cache
 * operation and the exception base are declared here as the least the
 * generators use; they are to be unified with the processor-description
 * header (cpu-info.h), the cpumask header, the cache back end and the
 * exception set-up once those exist, and this file then shrinks to includes
 * of them. Names and field order follow the processor description the rest
 * of the kernel uses.
 */
#pragma once

#include <vexlo/bug.h>
#include <vexlo/compiler.h>
#include <vexlo/printk.h>
#include <vexlo/types.h>
#ifndef VEXLO_HOST
#include <vexlo/cpumask.h>
#endif

#include <asm/page.h>
#ifndef VEXLO_HOST
#include <asm/mipsregs.h>
#include <vexlo/smp.h>
#endif

/* Processor option bits (cpuinfo_mips.options). */
#define MIPS_CPU_TLB 0x00000001ull
#define MIPS_CPU_4KEX 0x00000002ull
#define MIPS_CPU_4K_CACHE 0x00000008ull
#define MIPS_CPU_COUNTER 0x00000080ull
#define MIPS_CPU_WATCH 0x00000100ull
#define MIPS_CPU_DIVEC 0x00000200ull
#define MIPS_CPU_CACHE_CDEX_P 0x00000800ull
#define MIPS_CPU_CACHE_CDEX_S 0x00001000ull
#define MIPS_CPU_MCHECK 0x00002000ull
#define MIPS_CPU_EJTAG 0x00004000ull
#define MIPS_CPU_LLSC 0x00010000ull
#define MIPS_CPU_PREFETCH 0x00040000ull
#define MIPS_CPU_HTW (1ull << 32)

/* ISA level bits (cpuinfo_mips.isa_level). */
#define MIPS_CPU_ISA_II 0x001
#define MIPS_CPU_ISA_III 0x002
#define MIPS_CPU_ISA_IV 0x004
#define MIPS_CPU_ISA_V 0x008
#define MIPS_CPU_ISA_M32R1 0x010
#define MIPS_CPU_ISA_M32R2 0x020
#define MIPS_CPU_ISA_M64R1 0x040
#define MIPS_CPU_ISA_M64R2 0x080
#define MIPS_CPU_ISA_M32R6 0x100
#define MIPS_CPU_ISA_M64R6 0x200

struct cache_desc {
    unsigned int waysize;
    unsigned short sets;
    unsigned char ways;
    unsigned char linesz;
    unsigned char waybit;
    unsigned char flags;
};

struct cpuinfo_mips {
    u32 asid_cache;
    u32 ases;
    u64 options;
    u32 udelay_val;
    u32 processor_id;
    u32 fpu_id;
    u32 fpu_csr31;
    u32 fpu_msk31;
    u32 msa_id;
    u32 cputype;
    u32 isa_level;
    int tlbsize;
    int tlbsizevtlb;
    int tlbsizeftlbsets;
    int tlbsizeftlbways;
    struct cache_desc icache, dcache, scache, tcache;
    int srsets;
    int package;
    int core;
    int watch_reg_count;
    int watch_reg_use_cnt;
    u16 watch_reg_masks[4];
    u8 kscratch_mask;
    u32 writecombine;
};

/* Coprocessor-0 register numbers the generated code names. */
#define C0_INDEX 0
#define C0_ENTRYLO0 2
#define C0_ENTRYLO1 3
#define C0_CONTEXT 4
#define C0_PWFIELD 5 /* select 6 */
#define C0_PWSIZE 5  /* select 7 */
#define C0_PWCTL 6   /* select 6 */
#define C0_BADVADDR 8
#define C0_PAGEGRAIN 5 /* select 1 */
#define C0_KSCRATCH 31

#ifndef NR_CPUS
#define NR_CPUS 2
#endif

__BEGIN_C

extern struct cpuinfo_mips cpu_data[NR_CPUS];
/* One-word bitmap of the possible processors (bits 0 and 1). */
#ifdef VEXLO_HOST
extern unsigned long cpu_possible_bits[];
#else
#define cpu_possible_bits (__cpu_possible_mask.bits)
#endif
/* Exception base: the refill handler is copied to its first 256 bytes. */
extern unsigned long ebase;
/* Instruction-cache maintenance, filled by the cache back end. */
extern void (*local_flush_icache_range)(unsigned long start, unsigned long end);

#ifdef VEXLO_HOST
/* The host tests stand in for the processor number and the walker's
 * coprocessor-0 registers. */
unsigned int smp_processor_id(void);
u32 read_c0_pwfield(void);
void write_c0_pwfield(u32 v);
void write_c0_pwsize(u32 v);
void write_c0_pwctl(u32 v);
u32 read_c0_pagegrain(void);
void back_to_back_c0_hazard(void);
#endif

__END_C

#define current_cpu_data cpu_data[smp_processor_id()]

static inline unsigned int num_possible_cpus(void)
{
    return (unsigned int)__builtin_popcountl(cpu_possible_bits[0]);
}

#ifdef VEXLO_HOST
/* Host tests map the kernel objects the generated code names to the
 * addresses they have in the image. */
__BEGIN_C
s32 host_image_addr(const void *p);
__END_C
#define image_addr(p) host_image_addr(p)
#else
#define image_addr(p) ((s32)(unsigned long)(p))

static inline u32 read_c0_pwfield(void)
{
    u32 v;
    __asm__ __volatile__("mfc0 %0, $5, 6" : "=r"(v));
    return v;
}
static inline void write_c0_pwfield(u32 v) { __asm__ __volatile__("mtc0 %z0, $5, 6" ::"Jr"(v)); }
static inline void write_c0_pwsize(u32 v) { __asm__ __volatile__("mtc0 %z0, $5, 7" ::"Jr"(v)); }
static inline void write_c0_pwctl(u32 v) { __asm__ __volatile__("mtc0 %z0, $6, 6" ::"Jr"(v)); }
static inline u32 read_c0_pagegrain(void)
{
    u32 v;
    __asm__ __volatile__("mfc0 %0, $5, 1" : "=r"(v));
    return v;
}
#endif
