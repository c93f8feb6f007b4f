/* The processor description of /proc/cpuinfo: one block per online
 * processor. */
#include <asm/cpu-info.h>
#include <asm/rov7aze.h>
#include <vexlo/cpumask.h>
#include <vexlo/init.h>
#include <vexlo/notifier.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/sprintf.h>

extern "C" {

extern unsigned long rzd_adj_cpu_khz;
char *mips_get_machine_name(void);

// What a /proc/cpuinfo notifier gets: the output file and the processor.
struct proc_cpuinfo_notifier_args {
    struct seq_file *m;
    unsigned long n;
};

RAW_NOTIFIER_HEAD(proc_cpuinfo_chain);  // registration at start-up only

int register_proc_cpuinfo_notifier(struct notifier_block *nb)
{
    return raw_notifier_chain_register(&proc_cpuinfo_chain, nb);
}

int proc_cpuinfo_notifier_call_chain(unsigned long val, void *v)
{
    return raw_notifier_call_chain(&proc_cpuinfo_chain, val, v);
}

static int show_cpuinfo(struct seq_file *m, void *v)
{
    unsigned long n = reinterpret_cast<unsigned long>(v) - 1;
    const struct cpuinfo_mips *c = &cpu_data[n];
    if (!cpu_online(n))
        return 0;
    if (n == 0) {
        seq_printf(m, "system type\t\t: %s\n", get_system_type());
        if (mips_get_machine_name())
            seq_printf(m, "machine\t\t\t: %s\n", mips_get_machine_name());
    }
    seq_printf(m, "processor\t\t: %ld\n", static_cast<long>(n));
    char fmt[64];
    snprintf(fmt, sizeof(fmt), "cpu model\t\t: %%s V%%d.%%d%s\n",
             (c->options & MIPS_CPU_FPU) ? "  FPU V%d.%d" : "");
    seq_printf(m, fmt, __cpu_name[n], (c->processor_id >> 4) & 0x0f, c->processor_id & 0x0f,
               (c->fpu_id >> 4) & 0x0f, c->fpu_id & 0x0f);
    seq_printf(m, "BogoMIPS\t\t: %u.%02u\n", c->udelay_val / 500, (c->udelay_val / 5) % 100);
    unsigned long khz = rzd_adj_cpu_khz;
    seq_printf(m, "cpu MHz\t\t\t: %lu.%03lu\n", khz / 1000, khz % 1000);
    seq_printf(m, "wait instruction\t: %s\n", cpu_wait ? "yes" : "no");
    seq_printf(m, "microsecond timers\t: %s\n", (c->options & MIPS_CPU_COUNTER) ? "yes" : "no");
    seq_printf(m, "tlb_entries\t\t: %d\n", c->tlbsize);
    seq_printf(m, "extra interrupt vector\t: %s\n", (c->options & MIPS_CPU_DIVEC) ? "yes" : "no");
    seq_printf(m, "hardware watchpoint\t: %s", (c->options & MIPS_CPU_WATCH) ? "yes, " : "no\n");
    if (c->options & MIPS_CPU_WATCH) {
        seq_printf(m, "count: %d, address/irw mask: [", c->watch_reg_count);
        for (int i = 0; i < c->watch_reg_count && i < 4; i++)
            seq_printf(m, "%s0x%04x", i ? ", " : "", c->watch_reg_masks[i]);
        seq_printf(m, "]\n");
    }
    seq_printf(m, "isa\t\t\t:");
    if (!(c->isa_level & (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6)))
        seq_printf(m, " mips1");
    static const char *const isa_names[] = {" mips2", " mips3", " mips4", " mips5"};
    for (int i = 0; i < 4; i++)
        if (c->isa_level & (1u << i))
            seq_puts(m, isa_names[i]);
    seq_printf(m, " mips32r1");
    if (c->isa_level & MIPS_CPU_ISA_M32R6)
        seq_printf(m, " mips32r6");
    if (c->isa_level & MIPS_CPU_ISA_M64R6)
        seq_printf(m, " mips64r6");
    seq_printf(m, "\n");
    seq_printf(m, "ASEs implemented\t:");
    static const struct { u32 bit; const char *name; } ases[] = {
        {MIPS_ASE_MIPS16, " mips16"}, {MIPS_ASE_MDMX, " mdmx"}, {MIPS_ASE_MIPS3D, " mips3d"},
        {MIPS_ASE_SMARTMIPS, " smartmips"}, {MIPS_ASE_DSP, " dsp"}, {MIPS_ASE_DSP2P, " dsp2"},
        {MIPS_ASE_MIPSMT, " mt"}, {MIPS_ASE_VZ, " vz"},
    };
    for (const auto &a : ases)
        if (c->ases & a.bit)
            seq_puts(m, a.name);
    if (c->options & MIPS_CPU_EVA)
        seq_printf(m, " eva");
    if (c->options & MIPS_CPU_HTW)
        seq_printf(m, " htw");
    if (c->options & MIPS_CPU_XPA)
        seq_printf(m, " xpa");
    seq_printf(m, "\n");
    seq_printf(m, "shadow register sets\t: %d\n", c->srsets);
    seq_printf(m, "kscratch registers\t: %d\n", __builtin_popcount(c->kscratch_mask));
    seq_printf(m, "package\t\t\t: %d\n", c->package);
    seq_printf(m, "core\t\t\t: %d\n", c->core);
    // This core raises no virtual-coherency exceptions.
    seq_printf(m, "VCE%c exceptions\t\t: %s\n", 'D', "not available");
    seq_printf(m, "VCE%c exceptions\t\t: %s\n", 'I', "not available");
    // Registered parts add their own lines to this processor's block.
    struct proc_cpuinfo_notifier_args proc_cpuinfo_notifier_args = {m, n};
    raw_notifier_call_chain(&proc_cpuinfo_chain, 0, &proc_cpuinfo_notifier_args);
    seq_printf(m, "\n");
    return 0;
}

static void *c_start(struct seq_file *m, loff_t *pos)
{
    unsigned long i = static_cast<unsigned long>(*pos);
    return i < 2 ? reinterpret_cast<void *>(i + 1) : nullptr;
}

static void *c_next(struct seq_file *m, void *v, loff_t *pos)
{
    ++*pos;
    return c_start(m, pos);
}

static void c_stop(struct seq_file *m, void *v) {}

const struct seq_operations cpuinfo_op = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = show_cpuinfo,
};

static int cpuinfo_open(struct inode *inode, struct file *file) { return seq_open(file, &cpuinfo_op); }

static const struct file_operations proc_cpuinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = cpuinfo_open,
    .release = seq_release,
};

static int proc_cpuinfo_init(void)
{
    proc_create("cpuinfo", 0, nullptr, &proc_cpuinfo_operations);
    return 0;
}
fs_initcall(proc_cpuinfo_init);

}  // extern "C"
