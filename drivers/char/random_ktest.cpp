/* The entropy pools on the target. */
#include <vexlo/blkdev.h>
#include <vexlo/irqflags.h>
#include <vexlo/jiffies.h>
#include <vexlo/random.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>

extern "C" {
void get_random_bytes(void *buf, int nbytes);
void generate_random_uuid(unsigned char uuid_out[16]);
unsigned long randomize_range(unsigned long start, unsigned long end, unsigned long len);
int rnd_get_entropy_count(void);
void rnd_add_to_entropy_count(int ent);
void rnd_zap_entropy_counts(void);
}

// The input pool fills asymptotically: a huge credit stops two eighths
// short of the 4096-bit capacity; a debit is taken whole.
KTEST(random, entropy_accounting)
{
    // Interrupts credit the pools too: none may land between the steps.
    unsigned long flags;
    local_irq_save(flags);
    rnd_zap_entropy_counts();
    KT_EXPECT_EQ(t, rnd_get_entropy_count(), 0);
    rnd_add_to_entropy_count(0x7fffffff);
    KT_EXPECT_EQ(t, rnd_get_entropy_count(), 32766 >> 3);
    rnd_add_to_entropy_count(-5);
    KT_EXPECT_EQ(t, rnd_get_entropy_count(), (32766 - 40) >> 3);
    rnd_zap_entropy_counts();
    rnd_add_to_entropy_count(1);  // 6 eighths: less than a bit
    KT_EXPECT_EQ(t, rnd_get_entropy_count(), 0);
    rnd_add_to_entropy_count(1);
    KT_EXPECT_EQ(t, rnd_get_entropy_count(), 1);  // 6 + 5 eighths
    local_irq_restore(flags);
}

KTEST(random, output)
{
    unsigned char a[32], b[32];
    get_random_bytes(a, sizeof(a));
    get_random_bytes(b, sizeof(b));
    KT_EXPECT_TRUE(t, memcmp(a, b, sizeof(a)) != 0);
    for (int i = 0; i < 4; i++) {
        unsigned char u[16];
        generate_random_uuid(u);
        KT_EXPECT_EQ(t, u[6] >> 4, 4);
        KT_EXPECT_EQ(t, u[8] >> 6, 2);
    }
    for (int i = 0; i < 8; i++) {
        unsigned long v = randomize_range(0x10000, 0x90000, 0x1000);
        KT_EXPECT_TRUE(t, v >= 0x10000 && v <= 0x90000 && (v & 4095) == 0);
    }
    KT_EXPECT_EQ(t, randomize_range(0x10000, 0x11000, 0x1000), 0);
}

// A disk gets its timing state with the disk, starting long before boot;
// a completion moves its history to now, and a disk without the state
// feeds nothing.
KTEST(random, disk_timing)
{
    struct gendisk *disk = alloc_disk(1);
    KT_EXPECT_TRUE(t, disk && disk->random);
    if (!disk || !disk->random)
        return;
    struct timer_rand_state *state = disk->random;
    KT_EXPECT_EQ(t, state->last_time, -300000);
    unsigned long flags;
    local_irq_save(flags);
    rnd_zap_entropy_counts();
    disk->random = nullptr;
    add_disk_randomness(disk);
    int without = rnd_get_entropy_count();
    disk->random = state;
    add_disk_randomness(disk);
    long now = (long)jiffies;
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, without, 0);
    KT_EXPECT_EQ(t, state->last_time, now);
    KT_EXPECT_EQ(t, state->last_delta, now + 300000);
    put_disk(disk);
}
