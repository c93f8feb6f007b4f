/* The fast, non-cryptographic generator: a four-component combined
 * Tausworthe generator (taus113) with one state per processor. Callers that
 * need unpredictability use the entropy pool instead. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct rnd_state {
    u32 s1, s2, s3, s4;
};

__BEGIN_C
u32 prandom_u32_state(struct rnd_state *state);
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes);
void prandom_warmup(struct rnd_state *state);
/* Seeds all four components from one value with the 69069 multiplier. */
void prandom_seed_full_state_one(struct rnd_state *state, u32 seed);
__END_C

/* Keeps a component above the value below which it degenerates. */
static inline u32 __seed(u32 x, u32 m) { return (x < m) ? x + m : x; }

/* Per-processor generator state and random UUIDs. */
__BEGIN_C
u32 prandom_u32(void);
/* Bytes from the entropy pools. */
void get_random_bytes(void *buf, int nbytes);
/* Called for every handled interrupt: its timing feeds the pools. */
void add_interrupt_randomness(int irq, int irq_flags);
/* Device data mixed in without credit; hardware generator output with a
 * credit of the given bits (waits while the input pool is nearly full). */
void add_device_randomness(const void *buf, unsigned int size);
void add_hwgenerator_randomness(const char *buffer, size_t count, size_t entropy);
/* The timing history of one source of events (a disk, or all input):
 * jiffies of the last event and the last two deltas. */
struct timer_rand_state {
    long last_time;
    long last_delta, last_delta2;
    unsigned dont_count_entropy : 1;
};

/* A disk's timing state, and the timing of its completions. */
struct gendisk;
void rand_initialize_disk(struct gendisk *disk);
void add_disk_randomness(struct gendisk *disk);
void prandom_bytes(void *buf, size_t bytes);
void prandom_seed(u32 entropy);
void __prandom_reseed(bool late);
void prandom_reseed_late(void);
void __prandom_timer(unsigned long data);
void uuid_le_gen(u8 uuid[16]);
void uuid_be_gen(u8 uuid[16]);
__END_C
