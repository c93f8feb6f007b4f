/* Controls of the transform framework's services in the test image: the
 * in-kernel cases choose what the services answer and read how often, and
 * with what, the packet paths asked them. Outside a case the services
 * answer as the image without tests does. */
#pragma once

#include <net/xfrm.h>

struct xfrm_test_ctl {
    unsigned int refuse;   // bit d: policy checks of direction word d fail
    int lookup_err;        // answer of output lookups (0: the route given)
    int icmp_lookup_err;   // of lookups for ICMP errors
    int decode_err;        // of flow decoding (0: the flow below)
    struct flowi4 decoded;
    bool refuse_forward;   // forwarded packets find no bundle
    // What was asked.
    unsigned int checks, lookups, icmp_lookups, decodes, forwards;
    struct sock *checked_sk;  // of the last policy check
    int checked_dir;
    u8 checked_proto;         // protocol of the network header it saw
};

extern struct xfrm_test_ctl xfrm_test;

/* Answers as without tests and zero counts; with policies the namespace
 * counts one policy of each table direction, so the paths ask. */
void xfrm_test_reset(bool policies);

/* Holds a case's controls and puts everything back when it ends. */
struct XfrmTestScope {
    explicit XfrmTestScope(bool policies) { xfrm_test_reset(policies); }
    ~XfrmTestScope() { xfrm_test_reset(false); }
    XfrmTestScope(const XfrmTestScope &) = delete;
    XfrmTestScope &operator=(const XfrmTestScope &) = delete;
};
