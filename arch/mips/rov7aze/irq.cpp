// The chip's level-1 interrupt controller: one register block per hardware
// thread, 96 sources in three words. Every source is unmasked in exactly
// one block; after each interrupt a source whose affinity allows it moves to
// the other thread. Registers sit in the fixed window at 0x90000000.
#include <asm/mipsregs.h>
#include <vexlo/irq.h>
#include <vexlo/irqflags.h>
#include <vexlo/smp.h>

extern "C" {
void mips_cpu_irq_init(void);
// Online test of a hardware thread (the multiprocessor core's).
__weak int cpu_is_online(unsigned int cpu);

u32 next_cpu[NR_IRQS];
u32 rzd_irq_state[3];
}

namespace {

constexpr unsigned long kWindow = 0x90000000UL;
constexpr u32 kBlock[2] = {0x411400, 0x411600};
constexpr u32 kStatus = 0x00, kMaskStatus = 0x0c, kMaskSet = 0x18, kMaskClear = 0x24;
constexpr unsigned kL1Sources = 96, kL1Irqs = 128;

inline volatile u32 *reg(u32 offset) { return (volatile u32 *)(kWindow + offset); }
inline u32 rd(u32 offset) { return *reg(offset); }
// Each mask write is read back so it has reached the controller.
inline void wr(u32 offset, u32 v)
{
    *reg(offset) = v;
    (void)*reg(offset);
}

bool online(unsigned int cpu) { return cpu == 0 || (cpu_is_online && cpu_is_online(cpu)); }

inline u32 word_of(unsigned irq) { return (irq - 1) / 32; }
inline u32 bit_of(unsigned irq) { return 1u << ((irq - 1) % 32); }

void check_irq(unsigned irq)
{
    if (irq < 1 || irq > kL1Irqs)
        __asm__ __volatile__("break 12");
}

bool in_affinity(unsigned irq, unsigned cpu)
{
    const struct irq_desc *d = irq_to_desc(irq);
    return d && (d->irq_data.affinity.bits & (1UL << cpu));
}

}  // namespace

extern "C" {

void rzd_intc_enable(struct irq_data *d)
{
    unsigned irq = d->irq;
    check_irq(irq);
    if (irq > kL1Sources)
        return;
    wr(kBlock[next_cpu[irq] ? 1 : 0] + kMaskClear + 4 * word_of(irq), bit_of(irq));
}

void rzd_intc_disable(struct irq_data *d)
{
    unsigned irq = d->irq;
    check_irq(irq);
    if (irq > kL1Sources)
        return;
    wr(kBlock[0] + kMaskSet + 4 * word_of(irq), bit_of(irq));
    if (online(1))
        wr(kBlock[1] + kMaskSet + 4 * word_of(irq), bit_of(irq));
}

int rzd_intc_set_affinity(struct irq_data *d, const struct cpumask_word *mask, bool force)
{
    unsigned irq = d->irq;
    vx::irq_guard guard;
    unsigned target = (mask->bits & 1) ? 0 : 1;
    // Only an online thread may take the source.
    if (!online(target))
        target = 0;
    if (irq >= 1 && irq <= kL1Sources) {
        wr(kBlock[target ^ 1] + kMaskSet + 4 * word_of(irq), bit_of(irq));
        wr(kBlock[target] + kMaskClear + 4 * word_of(irq), bit_of(irq));
    }
    if (irq < NR_IRQS)
        next_cpu[irq] = target;
    return 0;
}

const struct irq_chip rzd_intc_type = {
    .name = "RZD L1",
    .irq_ack = rzd_intc_disable,
    .irq_mask = rzd_intc_disable,
    .irq_mask_ack = rzd_intc_disable,
    .irq_unmask = rzd_intc_enable,
    .irq_set_affinity = rzd_intc_set_affinity,
};

void flip_tp(unsigned int irq)
{
    unsigned this_cpu = smp_processor_id(), other = this_cpu ^ 1;
    if (!in_affinity(irq, other) || !online(other))
        return;
    next_cpu[irq] = other;
    if (irq >= 1 && irq <= kL1Sources) {
        wr(kBlock[this_cpu] + kMaskSet + 4 * word_of(irq), bit_of(irq));
        wr(kBlock[other] + kMaskClear + 4 * word_of(irq), bit_of(irq));
    }
}

void rzd_intc_dispatch(u32 block)
{
    for (u32 w = 0; w < 3; w++) {
        u32 pending = rd(block + kStatus + 4 * w) & ~rd(block + kMaskStatus + 4 * w);
        while (pending) {
            unsigned b = 31 - __builtin_clz(pending & -pending);
            pending &= pending - 1;
            unsigned irq = 32 * w + b + 1;
            do_IRQ(irq);
            flip_tp(irq);
        }
    }
}

void plat_irq_dispatch(void)
{
    u32 pending = ((read_c0_cause() & read_c0_status()) >> 8) & 0xff;
    while (pending) {
        unsigned i = 31 - __builtin_clz(pending & -pending);
        pending &= pending - 1;
        if (i == 2) {
            clear_c0_status(1u << 10);
            rzd_intc_dispatch(kBlock[0]);
            set_c0_status(1u << 10);
        } else if (i == 3) {
            clear_c0_status(1u << 11);
            rzd_intc_dispatch(kBlock[1]);
            set_c0_status(1u << 11);
        } else {
            do_IRQ(129 + i);
        }
    }
}

void arch_init_irq(void)
{
    mips_cpu_irq_init();
    for (u32 w = 0; w < 3; w++) {
        wr(kBlock[0] + kMaskSet + 4 * w, 0xffffffffu);
        if (online(1))
            wr(kBlock[1] + kMaskSet + 4 * w, 0xffffffffu);
    }
    write_c0_status(read_c0_status() & 0xffff00feu);
    for (unsigned irq = 1; irq <= kL1Irqs; irq++)
        irq_set_chip_and_handler_name(irq, &rzd_intc_type, handle_level_irq, nullptr);
    irq_default_affinity.bits = 1;
    set_c0_status(1u << 10);
    wr(0x406600, 0x70000);
    wr(0x411010, 0xffffffffu);
    wr(0x411008, 0xffffffffu);
}

void rzd_irq_standby_enter(unsigned int wake_irq)
{
    for (u32 w = 0; w < 3; w++) {
        rzd_irq_state[w] = rd(kBlock[0] + kMaskStatus + 4 * w);
        wr(kBlock[0] + kMaskSet + 4 * w, 0xffffffffu);
    }
    if (wake_irq >= 1 && wake_irq <= kL1Sources)
        wr(kBlock[0] + kMaskClear + 4 * word_of(wake_irq), bit_of(wake_irq));
}

void rzd_irq_standby_exit(void)
{
    for (u32 w = 0; w < 3; w++) {
        wr(kBlock[0] + kMaskSet + 4 * w, 0xffffffffu);
        wr(kBlock[0] + kMaskClear + 4 * w, ~rzd_irq_state[w]);
    }
}

}  // extern "C"
