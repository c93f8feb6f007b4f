/* What each processor is and can do, decided once at start-up; every
 * processor-dependent choice asks these records instead of the hardware. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct cache_desc {
    unsigned int waysize;
    unsigned short sets;
    unsigned char ways;
    unsigned char linesz;
    unsigned char waybit;
    unsigned char flags;
};
#define MIPS_CACHE_NOT_PRESENT 0x00000001

enum cpu_type_enum {
    CPU_UNKNOWN = 0,
    CPU_RMIPS32,
    CPU_RMIPS3300,
    CPU_RMIPS4350,
    CPU_RMIPS4380,
    CPU_RMIPS5000,
    CPU_LAST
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
    enum cpu_type_enum cputype;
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
    unsigned int writecombine;
} __aligned(64);

/* Architecture extensions. */
#define MIPS_ASE_MIPS16     0x00000001
#define MIPS_ASE_MDMX       0x00000002
#define MIPS_ASE_MIPS3D     0x00000004
#define MIPS_ASE_SMARTMIPS  0x00000008
#define MIPS_ASE_DSP        0x00000010
#define MIPS_ASE_MIPSMT     0x00000020
#define MIPS_ASE_DSP2P      0x00000040
#define MIPS_ASE_VZ         0x00000080
#define MIPS_ASE_MSA        0x00000100

/* ISA levels; a level includes the ones below it. */
#define MIPS_CPU_ISA_II     0x00000001
#define MIPS_CPU_ISA_III    0x00000002
#define MIPS_CPU_ISA_IV     0x00000004
#define MIPS_CPU_ISA_V      0x00000008
#define MIPS_CPU_ISA_M32R1  0x00000010
#define MIPS_CPU_ISA_M32R2  0x00000020
#define MIPS_CPU_ISA_M64R1  0x00000040
#define MIPS_CPU_ISA_M64R2  0x00000080
#define MIPS_CPU_ISA_M32R6  0x00000100
#define MIPS_CPU_ISA_M64R6  0x00000200

/* Processor options. */
#define MIPS_CPU_TLB        0x00000001ull
#define MIPS_CPU_4KEX       0x00000002ull
#define MIPS_CPU_4K_CACHE   0x00000008ull
#define MIPS_CPU_FPU        0x00000020ull
#define MIPS_CPU_32FPR      0x00000040ull
#define MIPS_CPU_COUNTER    0x00000080ull
#define MIPS_CPU_WATCH      0x00000100ull
#define MIPS_CPU_DIVEC      0x00000200ull
#define MIPS_CPU_MCHECK     0x00002000ull
#define MIPS_CPU_EJTAG      0x00004000ull
#define MIPS_CPU_LLSC       0x00010000ull
#define MIPS_CPU_VINT       0x00080000ull
#define MIPS_CPU_VEIC       0x00100000ull
#define MIPS_CPU_ULRI       0x00200000ull
#define MIPS_CPU_PCI        0x00400000ull
#define MIPS_CPU_RIXI       0x00800000ull
#define MIPS_CPU_MICROMIPS  0x01000000ull
#define MIPS_CPU_TLBINV     0x02000000ull
#define MIPS_CPU_SEGMENTS   0x04000000ull
#define MIPS_CPU_EVA        0x80000000ull
#define MIPS_CPU_HTW        (1ull << 32)
#define MIPS_CPU_RIXIEX     (1ull << 33)
#define MIPS_CPU_MAAR       (1ull << 34)
#define MIPS_CPU_FRE        (1ull << 35)
#define MIPS_CPU_RW_LLB     (1ull << 36)
#define MIPS_CPU_XPA        (1ull << 37)
#define MIPS_CPU_CDMM       (1ull << 38)

__BEGIN_C
extern struct cpuinfo_mips cpu_data[2];
extern const char *__cpu_name[2];
extern const char *__elf_platform;
extern int mips_fpu_disabled, mips_dsp_disabled, mips_htw_disabled, mips_ftlb_disabled;
extern int mips_has_ftlb_configured;
extern u32 mips_nofpu_msk31;
extern void (*cpu_wait)(void);

void cpu_probe(void);
void cpu_report(void);
void check_wait(void);
void check_bugs32(void);
void r4k_wait(void);
__END_C

#define current_cpu_data cpu_data[0]
#define cpu_has_fpu ((cpu_data[0].options & MIPS_CPU_FPU) != 0)
#define cpu_has_llsc ((cpu_data[0].options & MIPS_CPU_LLSC) != 0)
#define cpu_has_rixi ((cpu_data[0].options & MIPS_CPU_RIXI) != 0)
#define cpu_has_dsp ((cpu_data[0].ases & MIPS_ASE_DSP) != 0)
#define cpu_name_string() __cpu_name[0]
