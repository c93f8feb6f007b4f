// Services the raw, ping and option code calls whose owners are not built
// yet. Each is weak: the real definition replaces it at link time.
#include "ipv4_internal.h"

extern "C" {

// IPsec socket policies: no transform framework.
__attribute__((weak)) int xfrm_user_policy(struct sock *, int, u8 *, int) { return -ENOPROTOOPT; }

}  // extern "C"
