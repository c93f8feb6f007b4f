// The network message limiter shared by the data-path warnings.
#include <vexlo/netdevice.h>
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

}  // extern "C"
