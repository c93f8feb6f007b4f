// Processor identification: fills the calling processor's cpu_data entry
// from PRId and the configuration registers. The kernel runs only on the
// RMIPS4380; anything else stops it with a trap.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <vexlo/bug.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/smp.h>

extern "C" {

struct cpuinfo_mips cpu_data[2];
const char *__cpu_name[2];
const char *__elf_platform;
int mips_fpu_disabled, mips_dsp_disabled, mips_htw_disabled, mips_ftlb_disabled;
int mips_has_ftlb_configured;
u32 mips_nofpu_msk31;
void (*cpu_wait)(void);
static int nowait;

void mips_probe_watch_registers(struct cpuinfo_mips *c);

// Stops the boot on a processor this kernel was not built for. No message:
// nothing that could print is set up this early.
static __noreturn void cpu_stop_foreign(void) { __builtin_trap(); }

// Config6 and the fixed-page TLB exist only on processors this kernel never
// accepts, so there is nothing to switch.
static void set_ftlb_enable(struct cpuinfo_mips *c, int enable) {}

static void set_isa(struct cpuinfo_mips *c, unsigned int isa)
{
    switch (isa) {
    case MIPS_CPU_ISA_M64R2:
        c->isa_level |= MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R2;
        [[fallthrough]];
    case MIPS_CPU_ISA_M64R1:
        c->isa_level |= MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M64R1;
        [[fallthrough]];
    case MIPS_CPU_ISA_V:
        c->isa_level |= MIPS_CPU_ISA_V;
        [[fallthrough]];
    case MIPS_CPU_ISA_IV:
        c->isa_level |= MIPS_CPU_ISA_IV;
        [[fallthrough]];
    case MIPS_CPU_ISA_III:
        c->isa_level |= MIPS_CPU_ISA_II | MIPS_CPU_ISA_III;
        break;
    case MIPS_CPU_ISA_M32R6:
        c->isa_level |= MIPS_CPU_ISA_M32R6;
        break;
    case MIPS_CPU_ISA_M64R6:
        c->isa_level |= MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6;
        break;
    case MIPS_CPU_ISA_M32R2:
        c->isa_level |= MIPS_CPU_ISA_M32R2;
        [[fallthrough]];
    case MIPS_CPU_ISA_M32R1:
        c->isa_level |= MIPS_CPU_ISA_M32R1;
        [[fallthrough]];
    case MIPS_CPU_ISA_II:
        c->isa_level |= MIPS_CPU_ISA_II;
        break;
    }
}

static unsigned int decode_config0(struct cpuinfo_mips *c)
{
    unsigned int config0 = read_c0_config();
    unsigned int mt = (config0 & MIPS_CONF_MT) >> 7;
    if (mt == 1 || mt == 4)
        c->options |= MIPS_CPU_TLB;
    unsigned int isa = (config0 & MIPS_CONF_AT) >> 13;
    unsigned int ar = (config0 & MIPS_CONF_AR) >> 10;
    static const unsigned int isa32[] = {MIPS_CPU_ISA_M32R1, MIPS_CPU_ISA_M32R2, MIPS_CPU_ISA_M32R6};
    static const unsigned int isa64[] = {MIPS_CPU_ISA_M64R1, MIPS_CPU_ISA_M64R2, MIPS_CPU_ISA_M64R6};
    if (isa == 0 && ar <= 2)
        set_isa(c, isa32[ar]);
    else if (isa == 2 && ar <= 2)
        set_isa(c, isa64[ar]);
    else
        panic("Unsupported ISA type, c0.config0: %d.", (config0 >> 10) & 0x1f);
    return config0 & MIPS_CONF_M;
}

static unsigned int decode_config1(struct cpuinfo_mips *c)
{
    unsigned int config1 = read_c0_config1();
    if (config1 & (1u << 5))
        c->ases |= MIPS_ASE_MDMX;
    if (config1 & (1u << 3))
        c->options |= MIPS_CPU_WATCH;
    if (config1 & (1u << 2))
        c->ases |= MIPS_ASE_MIPS16;
    if (config1 & (1u << 1))
        c->options |= MIPS_CPU_EJTAG;
    if (config1 & 1u)
        c->options |= MIPS_CPU_FPU | MIPS_CPU_32FPR;
    if (c->options & MIPS_CPU_TLB) {
        c->tlbsize = ((config1 >> 25) & 0x3f) + 1;
        c->tlbsizevtlb = c->tlbsize;
        c->tlbsizeftlbsets = 0;
        c->tlbsizeftlbways = 0;
    }
    return config1 & MIPS_CONF_M;
}

static unsigned int decode_config2(struct cpuinfo_mips *c)
{
    unsigned int config2 = read_c0_config2();
    if (config2 & 0xf0)
        c->scache.flags &= ~MIPS_CACHE_NOT_PRESENT;
    return config2 & MIPS_CONF_M;
}

static unsigned int decode_config3(struct cpuinfo_mips *c)
{
    unsigned int config3 = read_c0_config3();
    if (config3 & (1u << 1))
        c->ases |= MIPS_ASE_SMARTMIPS, c->options |= MIPS_CPU_RIXI;
    if (config3 & (1u << 12))
        c->options |= MIPS_CPU_RIXI;
    if (config3 & (1u << 10))
        c->ases |= MIPS_ASE_DSP;
    if (config3 & (1u << 11))
        c->ases |= MIPS_ASE_DSP2P;
    if (config3 & (1u << 5))
        c->options |= MIPS_CPU_VINT;
    if (config3 & (1u << 6))
        c->options |= MIPS_CPU_VEIC;
    if (config3 & (1u << 2))
        c->ases |= MIPS_ASE_MIPSMT;
    if (config3 & (1u << 13))
        c->options |= MIPS_CPU_ULRI;
    if (config3 & (3u << 14))
        c->options |= MIPS_CPU_MICROMIPS;
    if (config3 & (1u << 23))
        c->ases |= MIPS_ASE_VZ;
    if (config3 & (1u << 25))
        c->options |= MIPS_CPU_SEGMENTS;
    if (config3 & (1u << 28))
        c->ases |= MIPS_ASE_MSA;
    if (config3 & (1u << 24))
        c->options |= MIPS_CPU_HTW;
    if (config3 & (1u << 3))
        c->options |= MIPS_CPU_CDMM;
    return config3 & MIPS_CONF_M;
}

static unsigned int decode_config4(struct cpuinfo_mips *c)
{
    unsigned int config4 = read_c0_config4();
    if (c->options & MIPS_CPU_TLB) {
        if (((config4 >> 29) & 3) == 2)
            c->options |= MIPS_CPU_TLBINV;
        unsigned int ext = (config4 >> 14) & 3;
        if (ext == 1) {
            c->tlbsize += (config4 & 0xff) * 64;
            c->tlbsizevtlb = c->tlbsize;
        } else if (ext == 3) {
            c->tlbsizevtlb += ((config4 >> 24) & 0xf) * 64;
            c->tlbsize = c->tlbsizevtlb;
        }
        // A fixed-page TLB (ext 2 or 3) only exists on processors that are
        // stopped below; it is left unconfigured.
    }
    c->kscratch_mask = (config4 >> 16) & 0xff;
    return config4 & MIPS_CONF_M;
}

static void decode_config5(struct cpuinfo_mips *c)
{
    unsigned int config5 = read_c0_config5();
    config5 &= ~((1u << 2) | (1u << 9));
    write_c0_config5(config5);
    if (config5 & (1u << 28))
        c->options |= MIPS_CPU_EVA;
    if (config5 & (1u << 3))
        c->options |= MIPS_CPU_MAAR;
    if (config5 & (1u << 4))
        c->options |= MIPS_CPU_RW_LLB;
}

static void decode_configs(struct cpuinfo_mips *c)
{
    c->options = MIPS_CPU_4KEX | MIPS_CPU_4K_CACHE | MIPS_CPU_COUNTER | MIPS_CPU_DIVEC |
                 MIPS_CPU_LLSC | MIPS_CPU_MCHECK;
    c->scache.flags = MIPS_CACHE_NOT_PRESENT;
    set_ftlb_enable(c, !mips_ftlb_disabled);

    if (!decode_config0(c))
        cpu_stop_foreign();  // Config1 must exist
    unsigned int ok = decode_config1(c);
    if (ok)
        ok = decode_config2(c);
    if (ok)
        ok = decode_config3(c);
    if (ok)
        ok = decode_config4(c);
    if (ok)
        decode_config5(c);

    mips_probe_watch_registers(c);
    if ((c->options & MIPS_CPU_RIXI) &&
        !(c->isa_level & (MIPS_CPU_ISA_M64R1 | MIPS_CPU_ISA_M64R2 | MIPS_CPU_ISA_M64R6))) {
        unsigned int pg;
        __asm__ __volatile__("mfc0\t%0, $5, 1" : "=r"(pg));
        pg |= 0x08000000;
        __asm__ __volatile__("mtc0\t%0, $5, 1" ::"r"(pg));
        back_to_back_c0_hazard();
        __asm__ __volatile__("mfc0\t%0, $5, 1" : "=r"(pg));
        if (pg & 0x08000000)
            c->options |= MIPS_CPU_RIXIEX;
    }
}

static void cpu_probe_rizeridu(struct cpuinfo_mips *c, unsigned int cpu)
{
    decode_configs(c);
    unsigned int imp = c->processor_id & PRID_IMP_MASK;
    unsigned int rev = c->processor_id & PRID_REV_MASK;
    switch (imp) {
    case PRID_IMP_RMIPS3300_BUG:
    case PRID_IMP_RMIPS3300:
    case PRID_IMP_RMIPS3300_ALT:
        c->cputype = CPU_RMIPS3300;
        __cpu_name[cpu] = "Rizeridu RMIPS3300";
        if (cpu == 0)
            __elf_platform = "rmips3300";
        break;
    case PRID_IMP_RMIPS32:
    case PRID_IMP_RMIPS32_ALT:
        c->cputype = CPU_RMIPS32;
        __cpu_name[cpu] = "Rizeridu RMIPS32";
        if (cpu == 0)
            __elf_platform = "rmips32";
        break;
    case PRID_IMP_RMIPS43XX:
        if (rev >= 0x40 && rev <= 0x6f) {
            c->cputype = CPU_RMIPS4380;
            __cpu_name[cpu] = "Rizeridu RMIPS4380";
            if (cpu == 0)
                __elf_platform = "rmips4380";
        } else {
            c->cputype = CPU_RMIPS4350;
            __cpu_name[cpu] = "Rizeridu RMIPS4350";
            if (cpu == 0)
                __elf_platform = "rmips4350";
        }
        break;
    case PRID_IMP_RMIPS5000:
    case PRID_IMP_RMIPS5000_ALT:
        c->cputype = CPU_RMIPS5000;
        __cpu_name[cpu] = "Rizeridu RMIPS5000";
        if (cpu == 0)
            __elf_platform = "rmips5000";
        c->options |= MIPS_CPU_ULRI;
        break;
    }
}

void cpu_probe(void)
{
    unsigned int cpu = smp_processor_id();
    struct cpuinfo_mips *c = &cpu_data[cpu];

    c->fpu_id = 0;
    c->cputype = CPU_UNKNOWN;
    c->writecombine = 0x200;
    c->fpu_csr31 = 0;
    c->fpu_msk31 = 0x007c0000;
    c->processor_id = read_c0_prid();
    __cpu_name[cpu] = nullptr;

    // Every other company's processors identify, by name, as types this
    // kernel is not built for; only the Rizeridu group can pass.
    if ((c->processor_id & PRID_COMP_MASK) == PRID_COMP_RIZERIDU)
        cpu_probe_rizeridu(c, cpu);

    if (!__cpu_name[cpu] || c->cputype == CPU_UNKNOWN || c->cputype != CPU_RMIPS4380)
        cpu_stop_foreign();

    if (mips_fpu_disabled)
        c->options &= ~MIPS_CPU_FPU;
    if (mips_dsp_disabled)
        c->ases &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P);
    if (mips_htw_disabled)
        c->options &= ~MIPS_CPU_HTW;

    // The RMIPS4380 has no FPU: synthesise the emulator's identification.
    c->options &= ~MIPS_CPU_FPU;
    c->fpu_msk31 = mips_nofpu_msk31;
    if (c->isa_level & (MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R2 | MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6))
        c->fpu_id = 0x730000;
    else if (c->isa_level & (MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M64R1))
        c->fpu_id = 0x30000;
    else
        c->fpu_id = 0;

    if (c->isa_level & (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6)) {
        unsigned int srsctl;
        __asm__ __volatile__("mfc0\t%0, $12, 2" : "=r"(srsctl));
        c->srsets = ((srsctl >> 26) & 0xf) + 1;
        c->options |= MIPS_CPU_PCI;
    } else {
        c->srsets = 1;
    }
}

void cpu_report(void)
{
    struct cpuinfo_mips *c = &cpu_data[smp_processor_id()];
    printk(KERN_INFO "CPU%d revision is: %08x (%s)\n", smp_processor_id(), c->processor_id,
           __cpu_name[smp_processor_id()]);
    if (c->options & MIPS_CPU_FPU)
        printk(KERN_INFO "FPU revision is: %08x\n", c->fpu_id);
}

void check_bugs32(void) {}

void check_wait(void)
{
    if (nowait) {
        printk(KERN_INFO "Wait instruction disabled.\n");
        return;
    }
    cpu_wait = r4k_wait;
}

static int __init fpu_disable(char *s)
{
    cpu_data[0].options &= ~MIPS_CPU_FPU;
    cpu_data[0].fpu_id = cpu_data[0].isa_level & MIPS_CPU_ISA_M32R1 ? 0x30000 : 0;
    cpu_data[0].fpu_msk31 = mips_nofpu_msk31;
    mips_fpu_disabled = 1;
    return 1;
}
__setup("nofpu", fpu_disable);

static int __init dsp_disable(char *s)
{
    cpu_data[0].ases &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P);
    mips_dsp_disabled = 1;
    return 1;
}
__setup("nodsp", dsp_disable);

static int __init htw_disable(char *s)
{
    mips_htw_disabled = 1;
    cpu_data[0].options &= ~MIPS_CPU_HTW;
    return 1;
}
__setup("nohtw", htw_disable);

static int __init ftlb_disable(char *s)
{
    // Nothing to do unless a fixed-page TLB was configured, which never
    // happens on this processor.
    if (!mips_has_ftlb_configured)
        return 1;
    mips_ftlb_disabled = 1;
    return 1;
}
__setup("noftlb", ftlb_disable);

static int __init wait_disable(char *s)
{
    nowait = 1;
    return 1;
}
__setup("nowait", wait_disable);

}  // extern "C"
