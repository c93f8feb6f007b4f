// The per-processor generator: the weak start-up seed, perturbation with
// outside entropy, and random UUIDs.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <vexlo/cpumask.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/percpu.h>
#include <vexlo/random.h>
#include <vexlo/string.h>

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
