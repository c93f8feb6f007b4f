// Services the raw, ping and option code calls whose owners are not built
// yet. Each is weak: the real definition replaces it at link time.
#include "ipv4_internal.h"

extern "C" {

// IPsec socket policies: no transform framework.
__attribute__((weak)) int xfrm_user_policy(struct sock *, int, u8 *, int) { return -ENOPROTOOPT; }

// IPsec output policy: with no policies every route stays as it is.
__attribute__((weak)) struct dst_entry *xfrm_lookup_route(struct net *, struct dst_entry *dst_orig,
                                                          const struct flowi4 *, const struct sock *, int)
{
    return dst_orig;
}

}  // extern "C"
