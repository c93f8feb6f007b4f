// The network message limiter shared by the data-path warnings, address
// parsing, and incremental updates of transport checksums.
#include <net/checksum.h>
#include <vexlo/netdevice.h>
#include <vexlo/skbuff.h>
#include <vexlo/ratelimit.h>

extern "C" {

// 10 messages per 5 seconds.
DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

int net_ratelimit(void) { return __ratelimit(&net_ratelimit_state); }

// A dotted-decimal IPv4 address, in network order: up to four numbers
// separated by dots; parsing stops at anything else.
u32 in_aton(const char *str)
{
    u32 l = 0;
    for (int i = 0; i < 4; i++) {
        l <<= 8;
        if (*str != '\0') {
            unsigned val = 0;
            while (*str >= '0' && *str <= '9')
                val = val * 10 + unsigned(*str++ - '0');
            l |= val & 0xff;
            if (*str != '\0')
                str++;
        }
    }
    return __builtin_bswap32(l);
}

// A field of the packet changed from `from` to `to` (RFC 1624). A checksum
// the device completes holds the uncomplemented pseudo-header sum, which
// changes only for pseudo-header fields.
void inet_proto_csum_replace4(u16 *sum, struct sk_buff *skb, u32 from, u32 to, bool pseudohdr)
{
    u32 diff = csum_add(~from, to);
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        *sum = csum_fold(csum_add(~csum_unfold(*sum), diff));
        if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
            skb->csum = ~csum_add(~skb->csum, diff);
    } else if (pseudohdr) {
        *sum = (u16)~csum_fold(csum_add(csum_unfold(*sum), diff));
    }
}

void inet_proto_csum_replace16(u16 *sum, struct sk_buff *skb, const u32 *from, const u32 *to, bool pseudohdr)
{
    u32 block[8] = {~from[0], ~from[1], ~from[2], ~from[3], to[0], to[1], to[2], to[3]};
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        *sum = csum_fold(csum_partial(block, sizeof(block), ~csum_unfold(*sum)));
        if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
            skb->csum = ~csum_partial(block, sizeof(block), ~skb->csum);
    } else if (pseudohdr) {
        *sum = (u16)~csum_fold(csum_partial(block, sizeof(block), csum_unfold(*sum)));
    }
}

}  // extern "C"
