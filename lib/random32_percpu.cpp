// The per-processor generator: the weak start-up seed, perturbation with
// outside entropy, and random UUIDs.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <vexlo/cpumask.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/percpu.h>
#include <vexlo/random.h>
#include <vexlo/irqflags.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>

DEFINE_PER_CPU(struct rnd_state, net_rand_state);

namespace {

// A cheap varying value: the Count register when the processor has a
// usable counter, else the TLB Random register.
u32 get_random_int_weak(void)
{
    u32 prid = read_c0_prid();
    bool counter = (prid & PRID_COMP_MASK) != 0 ||
                   ((cpu_data[0].options & MIPS_CPU_COUNTER) && prid >= 0x450);
    if (counter)
        return read_c0_count();
    u32 imp = (prid & PRID_IMP_MASK) >> 8;
    if (imp == 3 || imp == 6)
        return 0;
    return __read_32bit_c0_register(1, 0);
}

int prandom_init(void)
{
    int i;
    for_each_possible_cpu(i) {
        struct rnd_state *state = &per_cpu(net_rand_state, i);
        u32 weak_seed = ((u32)i + (u32)jiffies) ^ get_random_int_weak();
        prandom_seed_full_state_one(state, weak_seed);
    }
    return 0;
}

}  // namespace

core_initcall(prandom_init);

extern "C" {

// Perturbs the generators from the entropy pool every 40 to 79 seconds.
struct timer_list seed_timer;

void __prandom_timer(unsigned long data)
{
    u32 entropy;
    get_random_bytes(&entropy, sizeof(entropy));
    prandom_seed(entropy);
    u32 r = (u32)(((u64)prandom_u32() * 40) >> 32);
    mod_timer(&seed_timer, jiffies + (40 + r) * HZ);
}

// Seeds every generator from the pool: once early, and again when the pool
// is fully ready. A reseed attempted while one runs (the pool itself may
// ask for one while it is read) is skipped rather than waited for.
void __prandom_reseed(bool late)
{
    static DEFINE_SPINLOCK(lock);
    static bool latch;
    unsigned long flags;
    local_irq_save(flags);
    if (!spin_trylock(&lock)) {
        local_irq_restore(flags);
        return;
    }
    if (!latch || late) {
        latch = true;
        int i;
        for_each_possible_cpu(i) {
            struct rnd_state *state = &per_cpu(net_rand_state, i);
            u32 seeds[4];
            get_random_bytes(seeds, sizeof(seeds));
            state->s1 = __seed(seeds[0], 2U);
            state->s2 = __seed(seeds[1], 8U);
            state->s3 = __seed(seeds[2], 16U);
            state->s4 = __seed(seeds[3], 128U);
            prandom_warmup(state);
        }
    }
    spin_unlock(&lock);
    local_irq_restore(flags);
}

void prandom_reseed_late(void) { __prandom_reseed(true); }

int prandom_reseed(void)
{
    __prandom_reseed(false);
    setup_timer(&seed_timer, __prandom_timer, 0);
    set_timer_slack(&seed_timer, HZ);
    mod_timer(&seed_timer, jiffies + msecs_to_jiffies(40000));
    return 0;
}

u32 prandom_u32(void)
{
    // No lock: an interrupt between the read and the write of the state
    // repeats or skips an output, which is accepted.
    return prandom_u32_state(this_cpu_ptr(&net_rand_state));
}

void prandom_bytes(void *buf, size_t bytes)
{
    prandom_bytes_state(this_cpu_ptr(&net_rand_state), buf, bytes);
}

void prandom_seed(u32 entropy)
{
    int i;
    for_each_possible_cpu(i) {
        struct rnd_state *state = &per_cpu(net_rand_state, i);
        state->s1 = __seed(state->s1 ^ entropy, 2U);
        prandom_warmup(state);
    }
}

void uuid_be_gen(u8 uuid[16])
{
    prandom_bytes(uuid, 16);
    uuid[6] = (uuid[6] & 0x0f) | 0x40; /* version 4 */
    uuid[8] = (uuid[8] & 0x3f) | 0x80; /* RFC 4122 variant */
}

void uuid_le_gen(u8 uuid[16])
{
    prandom_bytes(uuid, 16);
    uuid[7] = (uuid[7] & 0x0f) | 0x40; /* the first fields are byte-reversed */
    uuid[8] = (uuid[8] & 0x3f) | 0x80;
}

}  // extern "C"

late_initcall(prandom_reseed);
