// The network message limiter shared by the data-path warnings.
#include <vexlo/netdevice.h>
#include <vexlo/ratelimit.h>

extern "C" {

// 10 messages per 5 seconds.
DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

int net_ratelimit(void) { return __ratelimit(&net_ratelimit_state); }

}  // extern "C"
