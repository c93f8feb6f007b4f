/* The taus113 generator's steps and byte output. */
#include <vexlo/random.h>

namespace {

inline u32 taus(u32 s, unsigned a, unsigned b, u32 c, unsigned d)
{
    return ((s & c) << d) ^ (((s << a) ^ s) >> b);
}

}  // namespace

extern "C" {

u32 prandom_u32_state(struct rnd_state *state)
{
    state->s1 = taus(state->s1, 6U, 13U, 4294967294U, 18U);
    state->s2 = taus(state->s2, 2U, 27U, 4294967288U, 2U);
    state->s3 = taus(state->s3, 13U, 21U, 4294967280U, 7U);
    state->s4 = taus(state->s4, 3U, 12U, 4294967168U, 13U);
    return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

void prandom_bytes_state(struct rnd_state *state, void *buf, size_t bytes)
{
    u8 *ptr = static_cast<u8 *>(buf);
    /* Whole outputs in little-endian order at any alignment, then the low
     * bytes of one more output, least significant first. */
    while (bytes >= sizeof(u32)) {
        u32 r = prandom_u32_state(state);
        ptr[0] = r;
        ptr[1] = r >> 8;
        ptr[2] = r >> 16;
        ptr[3] = r >> 24;
        ptr += sizeof(u32);
        bytes -= sizeof(u32);
    }
    if (bytes > 0) {
        u32 rem = prandom_u32_state(state);
        do {
            *ptr++ = (u8)rem;
            bytes--;
            rem >>= 8;
        } while (bytes > 0);
    }
}

void prandom_warmup(struct rnd_state *state)
{
    for (int i = 0; i < 10; i++)
        prandom_u32_state(state);
}

void prandom_seed_full_state_one(struct rnd_state *state, u32 seed)
{
    state->s1 = __seed(seed * 69069U, 2U);
    state->s2 = __seed(state->s1 * 69069U, 8U);
    state->s3 = __seed(state->s2 * 69069U, 16U);
    state->s4 = __seed(state->s3 * 69069U, 128U);
    prandom_warmup(state);
}

}
