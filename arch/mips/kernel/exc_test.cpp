// In-kernel cases for the exception and interrupt work: interrupts from the
// count/compare timer and a UART arriving at their numbers, the processor
// lines' masking, the board controller's register effects, kernel-mode
// unaligned accesses emulated, the system-call table's unbuilt slots, TLB
// maintenance and the number allocator.
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/syscall_table.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <vexlo/interrupt.h>
#include <vexlo/irq.h>
#include <vexlo/irqflags.h>
#include <vexlo/ktest.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>

extern "C" {
void mask_mips_irq(struct irq_data *d);
void unmask_mips_irq(struct irq_data *d);
int allocate_irqno(void);
void free_irqno(unsigned int irq);
extern unsigned long irq_map[];
extern u32 irq_err_count;
extern u32 unaligned_instructions;
extern const unsigned long sys_call_table[];
long sys_ni_syscall(void);
long sys_syscall(void);
extern u32 next_cpu[];
int rzd_intc_set_affinity(struct irq_data *d, const struct cpumask_word *mask, bool force);
void rzd_intc_enable(struct irq_data *d);
void rzd_intc_disable(struct irq_data *d);
void rzd_irq_standby_enter(unsigned int wake_irq);
void rzd_irq_standby_exit(void);
}

namespace {

// --- Interrupt delivery ---------------------------------------------------

unsigned timer_ticks, uart_irqs;  // written by the handlers, read through READ_ONCE

int timer_tick(int irq, void *)
{
    timer_ticks++;
    write_c0_compare(read_c0_count() + 2000);  // acknowledges and re-arms
    return IRQ_HANDLED;
}

constexpr unsigned long kUart1 = 0x90406840;  // UART1 in the register window; registers 4 bytes apart
constexpr unsigned kUartIer = 1 * 4, kIerThri = 0x02;

int uart_tx_empty(int irq, void *)
{
    uart_irqs++;
    *(volatile u32 *)(kUart1 + kUartIer) = 0;  // nothing more to send
    return IRQ_HANDLED;
}

template <typename F> bool wait_for(F done)
{
    for (unsigned i = 0; i < 2000000; i++)
        if (done())
            return true;
    return false;
}

KTEST(interrupts, timer_counts_on_line_seven_as_136)
{
    KT_EXPECT_TRUE(t, !irqs_disabled());
    // The line carries the tick: its count rises by itself.
    static unsigned before;
    before = kstat_irqs(136);
    unsigned errs = irq_err_count;
    KT_EXPECT_TRUE(t, read_c0_status() & (1u << 15));
    (void)timer_tick;
    KT_EXPECT_TRUE(t, wait_for([] { return kstat_irqs(136) - before >= 3; }));
    KT_EXPECT_EQ(t, irq_err_count, errs);
    printk("count/compare timer: %u interrupts on 136\n", kstat_irqs(136) - before);
}

KTEST(interrupts, uart_arrives_through_the_level_one_controller)
{
    unsigned before = kstat_irqs(63);
    KT_EXPECT_EQ(t, request_irq(63, uart_tx_empty, 0, "uart-test", nullptr), 0);
    uart_irqs = 0;
    *(volatile u32 *)(kUart1 + kUartIer) = kIerThri;
    KT_EXPECT_TRUE(t, wait_for([] { return READ_ONCE(uart_irqs) >= 1; }));
    free_irq(63, nullptr);
    KT_EXPECT_EQ(t, uart_irqs, 1);
    KT_EXPECT_EQ(t, kstat_irqs(63) - before, 1);
    KT_EXPECT_EQ(t, next_cpu[63], 0);  // affinity {0}: stays on thread 0
}

KTEST(interrupts, processor_line_masks_follow_the_number)
{
    struct {
        unsigned irq;
        u32 bit;
    } cases[] = {{129, 1u << 8}, {130, 1u << 9}, {136, 1u << 15}};
    unsigned long flags = arch_local_irq_save();
    u32 saved = read_c0_status();
    for (auto &c : cases) {
        struct irq_data d = {};
        d.irq = c.irq;
        unmask_mips_irq(&d);
        KT_EXPECT_TRUE(t, read_c0_status() & c.bit);
        mask_mips_irq(&d);
        KT_EXPECT_TRUE(t, !(read_c0_status() & c.bit));
    }
    write_c0_status(saved);
    arch_local_irq_restore(flags);
}

// --- Board controller -------------------------------------------------------

constexpr unsigned long kL1Tp0 = 0x90411400, kL1Tp1 = 0x90411600;
constexpr unsigned kMaskStatus = 0x0c;
u32 mask_status(unsigned long block, unsigned word) { return *(volatile u32 *)(block + kMaskStatus + 4 * word); }

KTEST(l1, affinity_never_picks_an_offline_thread)
{
    // Thread 1 is not online here: a mask naming only it keeps the source
    // on thread 0.
    struct irq_data d = {};
    d.irq = 40;  // word 1, bit 7
    struct cpumask_word only1 = {2}, only0 = {1};
    rzd_intc_set_affinity(&d, &only1, false);
    KT_EXPECT_EQ(t, next_cpu[40], 0);
    KT_EXPECT_EQ(t, mask_status(kL1Tp0, 1) & (1u << 7), 0);
    rzd_intc_disable(&d);
    KT_EXPECT_TRUE(t, mask_status(kL1Tp0, 1) & (1u << 7));
    rzd_intc_set_affinity(&d, &only0, false);
    rzd_intc_disable(&d);
    KT_EXPECT_TRUE(t, mask_status(kL1Tp0, 1) & (1u << 7));
    (void)kL1Tp1;
}

KTEST(l1, numbers_without_sources_touch_no_register)
{
    struct irq_data d = {};
    d.irq = 100;
    u32 before[3] = {mask_status(kL1Tp0, 0), mask_status(kL1Tp0, 1), mask_status(kL1Tp0, 2)};
    struct cpumask_word only0 = {1};
    rzd_intc_enable(&d);
    rzd_intc_disable(&d);
    rzd_intc_set_affinity(&d, &only0, false);
    for (unsigned w = 0; w < 3; w++)
        KT_EXPECT_EQ(t, mask_status(kL1Tp0, w), before[w]);
    KT_EXPECT_EQ(t, next_cpu[100], 0);
}

KTEST(l1, standby_keeps_only_the_wake_source_and_restores)
{
    unsigned long flags = arch_local_irq_save();
    u32 before[3] = {mask_status(kL1Tp0, 0), mask_status(kL1Tp0, 1), mask_status(kL1Tp0, 2)};
    rzd_irq_standby_enter(51);
    KT_EXPECT_EQ(t, mask_status(kL1Tp0, 0), 0xffffffffu);
    KT_EXPECT_EQ(t, mask_status(kL1Tp0, 1), ~(1u << 18));
    KT_EXPECT_EQ(t, mask_status(kL1Tp0, 2), 0xffffffffu);
    rzd_irq_standby_exit();
    for (unsigned w = 0; w < 3; w++)
        KT_EXPECT_EQ(t, mask_status(kL1Tp0, w), before[w]);
    arch_local_irq_restore(flags);
}

KTEST(interrupts, number_allocator_runs_out_with_28)
{
    unsigned long saved[(NR_IRQS + 31) / 32];
    memcpy(saved, irq_map, sizeof saved);
    int got = 0;
    while (allocate_irqno() >= 0)
        got++;
    KT_EXPECT_EQ(t, allocate_irqno(), -28);
    free_irqno(77);
    KT_EXPECT_EQ(t, allocate_irqno(), 77);
    memcpy(irq_map, saved, sizeof saved);
    KT_EXPECT_TRUE(t, got > 0);
}

// --- Unaligned accesses in kernel mode ----------------------------------------

u32 load_word(const void *p)
{
    u32 v;
    __asm__ __volatile__("lw %0, 0(%1)" : "=r"(v) : "r"(p) : "memory");
    return v;
}
u32 load_half(const void *p)
{
    u32 v;
    __asm__ __volatile__("lh %0, 0(%1)" : "=r"(v) : "r"(p) : "memory");
    return v;
}
u32 load_half_unsigned(const void *p)
{
    u32 v;
    __asm__ __volatile__("lhu %0, 0(%1)" : "=r"(v) : "r"(p) : "memory");
    return v;
}
void store_word(void *p, u32 v) { __asm__ __volatile__("sw %0, 0(%1)" ::"r"(v), "r"(p) : "memory"); }
void store_half(void *p, u32 v) { __asm__ __volatile__("sh %0, 0(%1)" ::"r"(v), "r"(p) : "memory"); }

// An unaligned load in the delay slot of a taken branch: execution must go
// on at the branch target, with the loaded value.
u32 load_in_delay_slot(const void *p, u32 *took)
{
    u32 v, flag;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         "li %1, 0\n\t"
                         "beq $0, $0, 1f\n\t"
                         "lw %0, 0(%2)\n\t"
                         "li %1, 2\n"
                         "1:\taddiu %1, %1, 1\n\t"
                         ".set pop"
                         : "=&r"(v), "=&r"(flag)
                         : "r"(p)
                         : "memory");
    *took = flag;
    return v;
}

KTEST(unaligned, kernel_accesses_are_emulated)
{
    u8 buf[16] __aligned(4);
    for (unsigned i = 0; i < 16; i++)
        buf[i] = (u8)(0x10 + i);
    u32 count = unaligned_instructions;

    KT_EXPECT_EQ(t, load_word(buf + 1), 0x14131211u);
    KT_EXPECT_EQ(t, load_word(buf + 3), 0x16151413u);
    buf[5] = 0x80;
    buf[6] = 0xff;
    KT_EXPECT_EQ(t, load_half(buf + 5), 0xffffff80u);
    KT_EXPECT_EQ(t, load_half_unsigned(buf + 5), 0xff80u);
    store_word(buf + 9, 0xa1b2c3d4u);
    KT_EXPECT_EQ(t, buf[9], 0xd4);
    KT_EXPECT_EQ(t, buf[12], 0xa1);
    KT_EXPECT_EQ(t, buf[13], 0x1d);
    store_half(buf + 1, 0x5566);
    KT_EXPECT_EQ(t, buf[1], 0x66);
    KT_EXPECT_EQ(t, buf[2], 0x55);
    u32 took;
    KT_EXPECT_EQ(t, load_in_delay_slot(buf + 9, &took), 0xa1b2c3d4u);
    KT_EXPECT_EQ(t, took, 1);
    KT_EXPECT_EQ(t, unaligned_instructions - count, 7);
}

// --- System-call table ----------------------------------------------------------

KTEST(syscall, table_slots)
{
    auto slot = [](unsigned nr) { return sys_call_table[nr - SYSCALL_BASE]; };
    KT_EXPECT_EQ(t, slot(4000), (unsigned long)sys_syscall);
    KT_EXPECT_EQ(t, slot(4017), (unsigned long)sys_ni_syscall);  // empty
    KT_EXPECT_EQ(t, slot(4355), (unsigned long)sys_ni_syscall);
    for (unsigned nr = 4000; nr < 4000 + SYSCALL_COUNT; nr++)
        KT_EXPECT_TRUE(t, slot(nr) != 0);
    KT_EXPECT_EQ(t, sys_ni_syscall(), -89);
}

// --- TLB maintenance ------------------------------------------------------------

// Mapped kernel addresses nothing else uses while the cases run (the board's
// wired entry covers 0xc0000000-0xdfffffff).
constexpr unsigned long kScratchVa = 0xf0000000;

int probe(unsigned long entryhi)
{
    write_c0_entryhi(entryhi);
    __asm__ __volatile__("ssnop\n\tssnop\n\ttlbp\n\tssnop\n\tssnop\n\tssnop" ::: "memory");
    return (int)read_c0_index();
}

KTEST(tlb, flushes_leave_unique_entries_and_keep_wired)
{
    unsigned long flags = arch_local_irq_save();
    unsigned long old_hi = read_c0_entryhi();
    int wired = (int)read_c0_wired();
    int size = cpu_data[0].tlbsize;

    // A kernel page entry, then its flush.
    write_c0_entryhi(kScratchVa);
    write_c0_entrylo0((0x100000 >> 6) | 0x7);
    write_c0_entrylo1(1);
    __asm__ __volatile__("ssnop\n\tssnop\n\ttlbwr\n\tssnop\n\tssnop\n\tssnop" ::: "memory");
    KT_EXPECT_TRUE(t, probe(kScratchVa) >= wired);
    local_flush_tlb_one(kScratchVa);
    KT_EXPECT_TRUE(t, probe(kScratchVa) < 0);

    local_flush_tlb_all();
    bool unique = true;
    for (int i = wired; i < size; i++) {
        write_c0_index(i);
        __asm__ __volatile__("ssnop\n\tssnop\n\ttlbr\n\tssnop\n\tssnop\n\tssnop" ::: "memory");
        unique &= read_c0_entryhi() == unique_entryhi(i);
    }
    KT_EXPECT_TRUE(t, unique);
    KT_EXPECT_EQ(t, (int)read_c0_wired(), wired);
    write_c0_entryhi(old_hi);
    arch_local_irq_restore(flags);
}

KTEST(tlb, temporary_entries_run_out_with_28)
{
    unsigned long flags = arch_local_irq_save();
    int saved = temp_tlb_entry;
    int room = temp_tlb_entry - (int)read_c0_wired();
    int added = 0;
    while (add_temporary_entry(0, 0, kScratchVa + added * 0x2000, 0) == 0)
        added++;
    KT_EXPECT_EQ(t, added, room);
    KT_EXPECT_EQ(t, add_temporary_entry(0, 0, kScratchVa + 0x800000, 0), -28);
    temp_tlb_entry = saved;
    local_flush_tlb_all();
    arch_local_irq_restore(flags);
}

// --- Cache maintenance -------------------------------------------------------------

KTEST(cache, flush_requests)
{
    static u32 code[32] __aligned(64);
    KT_EXPECT_EQ(t, rzd_cacheflush((unsigned long)code, sizeof code, 0x80000001u), 0);
    KT_EXPECT_EQ(t, rzd_cacheflush((unsigned long)code, sizeof code, 2), 0);
    KT_EXPECT_EQ(t, sys_cacheflush(0x80000000, 0, 3), 0);  // nothing to do, whatever the address
    KT_EXPECT_TRUE(t, dcache_size >= 4096 && icache_size >= 4096);
    KT_EXPECT_EQ(t, shm_align_mask, dcache_size / cpu_data[0].dcache.ways - 1);
}

}  // namespace

#include <asm/io.h>

namespace {

KTEST(io, accessors_and_byte_order)
{
    static u32 reg[4] __aligned(4);
    reg[0] = 0x1234;
    KT_EXPECT_EQ(t, ioread16be(reg), 0x3412);
    KT_EXPECT_EQ(t, ioread32(reg), 0x1234);
    iowrite32be(0x11223344, reg + 1);
    const u8 *b = (const u8 *)(reg + 1);
    KT_EXPECT_TRUE(t, b[0] == 0x11 && b[1] == 0x22 && b[2] == 0x33 && b[3] == 0x44);
    u16 in[3];
    reg[2] = 0xabcd;
    ioread16_rep(reg + 2, in, 3);
    KT_EXPECT_TRUE(t, in[0] == 0xabcd && in[2] == 0xabcd);
    const u8 out[3] = {1, 2, 3};
    iowrite8_rep(reg + 3, out, 3);
    KT_EXPECT_EQ(t, *(u8 *)(reg + 3), 3);  // the last of the three stores
    KT_EXPECT_TRUE(t, ioport_map(0x10000, 1) == nullptr);
    KT_EXPECT_EQ(t, (unsigned long)ioport_map(0x20, 1), mips_io_port_base + 0x20);
}

}  // namespace

#include <asm/ptrace.h>
#include <vexlo/printk.h>

namespace {

// Whether the kernel log holds text (the report lines are checked as they
// were written, from a frame with recognisable values).
bool log_has(const char *text)
{
    const char *buf = log_buf_addr_get();
    u32 len = log_buf_len_get(), n = strlen(text);
    for (u32 i = 0; buf && i + n <= len; i++)
        if (memcmp(buf + i, text, n) == 0)
            return true;
    return false;
}

KTEST(oops, register_report_format)
{
    struct pt_regs regs = {};
    for (unsigned i = 0; i < 32; i++)
        regs.regs[i] = 0x7e570000 + i;
    regs.hi = 0x7e57aaaa;
    regs.lo = 0x7e57bbbb;
    regs.cp0_epc = 0x7e57cccc;
    regs.cp0_status = 0x10000013;
    regs.cp0_cause = 2 << 2;  // a TLB load exception: BadVA is shown
    regs.cp0_badvaddr = 0x7e57dddd;
    __show_regs(&regs);
    static const char *const lines[] = {
        "$ 0   : 00000000 7e570001 7e570002 7e570003",
        "$ 4   : 7e570004 7e570005 7e570006 7e570007",
        "$24   : 7e570018 7e570019                  ",
        "$28   : 7e57001c 7e57001d 7e57001e 7e57001f",
        "Hi    : 7e57aaaa",
        "Lo    : 7e57bbbb",
        "epc   : 7e57cccc",
        "ra    : 7e57001f",
        "Status: 10000013\tUSER EXL IE ",
        "Cause : 00000008",
        "BadVA : 7e57dddd",
        "PrId  : ",
    };
    for (const char *l : lines)
        if (!log_has(l))
            ktest_fail(t, __FILE__, __LINE__, "report line '%s' missing", l);
}

}  // namespace
