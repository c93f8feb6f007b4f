/* System statistics files: /proc/stat, /proc/loadavg, /proc/softirqs and
 * /proc/interrupts. They read live counters without locks, so values of
 * one read may come from slightly different moments. */
#include <vexlo/cpumask.h>
#include <vexlo/interrupt.h>
#include <vexlo/irq.h>
#include <vexlo/pid.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/time.h>
#include "../../kernel/sched/sched.h"
#include <vexlo/init.h>
#include "internal.h"

extern "C" {

void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
unsigned long nr_iowait_cpu(int cpu);
unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu);
extern u32 irq_err_count;

static u64 cpu_irqs(int cpu)
{
    u64 sum = 0;
    for (int i = 0; i < nr_irqs; i++)
        sum += kstat_irqs_cpu(static_cast<unsigned int>(i), cpu);
    return sum;
}

static void put_times(struct seq_file *p, const u64 *t)
{
    static const int order[] = {CPUTIME_USER, CPUTIME_NICE,    CPUTIME_SYSTEM, CPUTIME_IDLE,  CPUTIME_IOWAIT,
                                CPUTIME_IRQ,  CPUTIME_SOFTIRQ, CPUTIME_STEAL,  CPUTIME_GUEST, CPUTIME_GUEST_NICE};
    for (int idx : order)
        seq_put_decimal_ull(p, ' ', jiffies_64_to_clock_t(t[idx]));
    seq_putc(p, '\n');
}

static int show_stat(struct seq_file *p, void *v)
{
    u64 sum[NR_STATS] = {};
    u64 sum_irq = 0, sum_softirq = 0;
    unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
    struct timespec64 boottime;
    getboottime64(&boottime);
    int i;
    for_each_possible_cpu(i) {
        for (int s = 0; s < NR_STATS; s++)
            sum[s] += kernel_cpustat[i].cpustat[s];
        sum_irq += cpu_irqs(i);
        for (unsigned j = 0; j < NR_SOFTIRQS; j++) {
            unsigned int c = kstat_softirqs_cpu(j, i);
            per_softirq_sums[j] += c;
            sum_softirq += c;
        }
    }
    seq_puts(p, "cpu ");
    put_times(p, sum);
    for_each_online_cpu(i) {
        seq_printf(p, "cpu%d", i);
        put_times(p, kernel_cpustat[i].cpustat);
    }
    seq_printf(p, "intr %llu", static_cast<unsigned long long>(sum_irq));
    for (int j = 0; j < nr_irqs; j++)
        seq_put_decimal_ull(p, ' ', kstat_irqs_usr(static_cast<unsigned int>(j)));
    unsigned long iowait = 0;
    for_each_online_cpu(i)
        iowait += nr_iowait_cpu(i);
    seq_printf(p, "\nctxt %llu\nbtime %lu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
               nr_context_switches(), static_cast<unsigned long>(boottime.tv_sec), total_forks, nr_running(),
               iowait);
    seq_printf(p, "softirq %llu", static_cast<unsigned long long>(sum_softirq));
    for (unsigned j = 0; j < NR_SOFTIRQS; j++)
        seq_put_decimal_ull(p, ' ', per_softirq_sums[j]);
    seq_putc(p, '\n');
    return 0;
}

static int stat_open(struct inode *inode, struct file *file)
{
    size_t size = 1024 + 128 * static_cast<size_t>(hweight32(static_cast<unsigned>(cpu_online_mask->bits[0]))) + 2 * static_cast<size_t>(nr_irqs);
    return single_open_size(file, show_stat, nullptr, size);
}

static const struct file_operations proc_stat_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = stat_open, .release = single_release,
};

#define LOAD_INT(x) ((x) >> 11)
#define LOAD_FRAC(x) LOAD_INT(((x) & 2047) * 100)

static int loadavg_proc_show(struct seq_file *m, void *v)
{
    unsigned long avnrun[3];
    get_avenrun(avnrun, 2048 / 200, 0);
    seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %ld/%d %d\n", LOAD_INT(avnrun[0]), LOAD_FRAC(avnrun[0]),
               LOAD_INT(avnrun[1]), LOAD_FRAC(avnrun[1]), LOAD_INT(avnrun[2]), LOAD_FRAC(avnrun[2]),
               static_cast<long>(nr_running()), nr_threads, init_pid_ns.last_pid);
    return 0;
}

static int loadavg_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, loadavg_proc_show, nullptr);
}

static const struct file_operations loadavg_proc_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = loadavg_proc_open, .release = single_release,
};

static int show_softirqs(struct seq_file *p, void *v)
{
    int i;
    seq_puts(p, "                    ");
    for_each_possible_cpu(i)
        seq_printf(p, "CPU%-8d", i);
    seq_putc(p, '\n');
    for (unsigned j = 0; j < NR_SOFTIRQS; j++) {
        seq_printf(p, "%12s:", softirq_to_name[j]);
        for_each_possible_cpu(i)
            seq_printf(p, " %10u", kstat_softirqs_cpu(j, i));
        seq_putc(p, '\n');
    }
    return 0;
}

static int softirqs_open(struct inode *inode, struct file *file) { return single_open(file, show_softirqs, nullptr); }

static const struct file_operations proc_softirqs_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = softirqs_open, .release = single_release,
};

/* /proc/interrupts: positions 0 to nr_irqs, the last one the summary; the
 * interrupt layer writes each line. */

__attribute__((weak)) int arch_show_interrupts(struct seq_file *p, int prec)
{
    seq_printf(p, "%*s: %10u\n", prec, "ERR", irq_err_count);
    return 0;
}

extern "C" int show_interrupts(struct seq_file *p, void *v);

static void *int_seq_start(struct seq_file *f, loff_t *pos)
{
    if (*pos > nr_irqs)
        return nullptr;
    return pos;
}
static void *int_seq_next(struct seq_file *f, void *v, loff_t *pos)
{
    (*pos)++;
    return *pos > nr_irqs ? nullptr : pos;
}
static void int_seq_stop(struct seq_file *f, void *v) {}

static const struct seq_operations int_seq_ops = {
    .start = int_seq_start, .stop = int_seq_stop, .next = int_seq_next, .show = show_interrupts,
};

static int interrupts_open(struct inode *inode, struct file *filp) { return seq_open(filp, &int_seq_ops); }

static const struct file_operations proc_interrupts_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = interrupts_open, .release = seq_release,
};

static int proc_stat_files_init(void)
{
    proc_create("stat", 0, nullptr, &proc_stat_operations);
    proc_create("loadavg", 0, nullptr, &loadavg_proc_fops);
    proc_create("softirqs", 0, nullptr, &proc_softirqs_operations);
    proc_create("interrupts", 0, nullptr, &proc_interrupts_operations);
    return 0;
}
fs_initcall(proc_stat_files_init);

}  // extern "C"
