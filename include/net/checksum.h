/* Internet checksum partial sums (RFC 1071) as the packet code keeps them:
 * 32-bit one's-complement accumulators folded to 16 bits only at the end. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

__BEGIN_C
u32 csum_partial(const void *buff, int len, u32 sum);
u32 csum_partial_copy_nocheck(const void *src, void *dst, int len, u32 sum);
struct sk_buff;
void inet_proto_csum_replace4(u16 *sum, struct sk_buff *skb, u32 from, u32 to, bool pseudohdr);
void inet_proto_csum_replace16(u16 *sum, struct sk_buff *skb, const u32 *from, const u32 *to, bool pseudohdr);
__END_C

static inline u32 csum_add(u32 csum, u32 addend)
{
    u32 res = csum + addend;
    return res + (res < addend);
}

static inline u32 csum_sub(u32 csum, u32 addend) { return csum_add(csum, ~addend); }

static inline u16 csum_fold(u32 csum)
{
    u32 sum = (csum & 0xffff) + (csum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return (u16)~sum;
}

/* A block summed on its own and merged at an odd offset has its bytes in
 * the other lanes of the 16-bit words: swap them within each half. */
static inline u32 csum_block_add(u32 csum, u32 csum2, int offset)
{
    if (offset & 1)
        csum2 = ((csum2 & 0x00FF00FFu) << 8) | ((csum2 >> 8) & 0x00FF00FFu);
    return csum_add(csum, csum2);
}

static inline u32 csum_block_sub(u32 csum, u32 csum2, int offset)
{
    if (offset & 1)
        csum2 = ((csum2 & 0x00FF00FFu) << 8) | ((csum2 >> 8) & 0x00FF00FFu);
    return csum_sub(csum, csum2);
}

static inline u32 csum_unfold(u16 n) { return n; }
