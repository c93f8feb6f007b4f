/* In-kernel cases of the per-processor generator and random UUIDs. */
#include <vexlo/ktest.h>
#include <vexlo/percpu.h>
#include <vexlo/jiffies.h>
#include <vexlo/random.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>

DECLARE_PER_CPU(struct rnd_state, net_rand_state);
extern "C" struct timer_list seed_timer;

KTEST(prandom, per_cpu_state_and_uuids)
{
    /* Seeded at start-up: every component above its floor. */
    struct rnd_state *s = this_cpu_ptr(&net_rand_state);
    KT_EXPECT_TRUE(t, s->s1 >= 2 && s->s2 >= 8 && s->s3 >= 16 && s->s4 >= 128);
    struct rnd_state before = *s;
    u32 a = prandom_u32();
    KT_EXPECT_TRUE(t, s->s1 != before.s1 || s->s4 != before.s4);
    *s = before;
    KT_EXPECT_EQ(t, prandom_u32(), a); /* the state alone decides the output */
    prandom_seed(0xffffffff);
    KT_EXPECT_TRUE(t, s->s1 != before.s1);

    for (int round = 0; round < 32; round++) {
        u8 be[16], le[16];
        uuid_be_gen(be);
        uuid_le_gen(le);
        KT_EXPECT_EQ(t, be[6] & 0xf0, 0x40);
        KT_EXPECT_EQ(t, be[8] & 0xc0, 0x80);
        KT_EXPECT_EQ(t, le[7] & 0xf0, 0x40);
        KT_EXPECT_EQ(t, le[8] & 0xc0, 0x80);
    }
}

// Start-up reseeds from the pool once; only the pool's late call reseeds
// again. The timer perturbs the state and comes back in 40 to 79 seconds.
KTEST(prandom, reseeds_and_timer)
{
    struct rnd_state *s = this_cpu_ptr(&net_rand_state);
    struct rnd_state before = *s;
    __prandom_reseed(false);
    KT_EXPECT_MEMEQ(t, s, &before, sizeof(before));
    prandom_reseed_late();
    KT_EXPECT_TRUE(t, memcmp(s, &before, sizeof(before)) != 0);
    KT_EXPECT_TRUE(t, s->s1 >= 2 && s->s2 >= 8 && s->s3 >= 16 && s->s4 >= 128);

    KT_EXPECT_TRUE(t, timer_pending(&seed_timer));
    for (int round = 0; round < 8; round++) {
        before = *s;
        unsigned long now = jiffies;
        __prandom_timer(0);
        long ahead = (long)(seed_timer.expires - now);
        KT_EXPECT_TRUE(t, s->s1 != before.s1);
        if (ahead < 40 * HZ || ahead > 81 * HZ)
            ktest_fail(t, __FILE__, __LINE__, "timer rearmed %ld jiffies ahead", ahead);
    }
}
